// The configuration document in both formats: whatever is accepted is written again and read back alike.
#include "configexport/document.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cvx::configexport::Format;
  std::string_view payload = cvx::fuzz::text(data, size);
  for (std::string_view name : {Format::JSON, Format::YAML}) {
    Format format(name);
    auto doc = cvx::configexport::Unmarshal(payload, format);
    if (!doc) continue;
    auto written = cvx::configexport::Marshal(*doc, format);
    cvx::fuzz::require(written.has_value());
    auto back = cvx::configexport::Unmarshal(*written, format);
    cvx::fuzz::require(back.has_value());
    auto again = cvx::configexport::Marshal(*back, format);
    cvx::fuzz::require(again.has_value() && *again == *written);
  }
  return 0;
}
