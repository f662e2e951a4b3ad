// libFuzzer entry: Unmarshal of any bytes, in both formats, returns without crashing, and whatever it accepts
// is written again by Marshal and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configexport/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cvx::configexport::Format;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {Format::JSON, Format::YAML}) {
    Format format(name);
    auto doc = cvx::configexport::Unmarshal(payload, format);
    if (!doc) continue;
    auto written = cvx::configexport::Marshal(*doc, format);
    if (!written) __builtin_trap();
    if (!cvx::configexport::Unmarshal(*written, format)) __builtin_trap();
  }
  return 0;
}
