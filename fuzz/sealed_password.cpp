// Opening any text as a sealed password fails cleanly or gives a text that seals and opens again unchanged.
#include "sealing/sealing.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx;
  sealing::Key key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string_view input = fuzz::text(data, size);
  (void)sealing::hasSealedShape(input);
  auto clear = sealing::decryptPassword(key, input);
  if (clear) {
    auto sealed = sealing::encryptPassword(key, *clear);
    fuzz::require(sealed.has_value());
    auto again = sealing::decryptPassword(key, *sealed);
    fuzz::require(again.has_value() && *again == *clear);
  }
  return 0;
}
