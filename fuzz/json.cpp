// The JSON readers: what they accept is written, and the written text reads back to the same text.
#include "base/json.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx;
  std::string_view input = fuzz::text(data, size);
  if (auto v = json::parse_exact(input)) {
    std::string written = json::dump(*v);
    auto back = json::parse_exact(written);
    fuzz::require(back.has_value() && json::dump(*back) == written);
    (void)json::canonical_dump(*v);
    (void)json::dump(*v, {.indent = 2, .escape_html = false});
  }
  if (auto v = json::parse_strict(input)) {
    auto back = json::parse(json::dump(*v));
    fuzz::require(back.has_value());
  }
  (void)json::parse(input);
  return 0;
}
