// One fuzz target: the entry libFuzzer calls with each input, also driven by the corpus replay program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace cvx::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that does not hold: stops the run where the fuzzer or the replay sees it.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace cvx::fuzz
