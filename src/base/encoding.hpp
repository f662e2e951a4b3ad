// Random values, identifiers and byte encodings (OpenSSL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cvx {

using Bytes = std::vector<std::uint8_t>;

// n bytes from the system's secure random source.
Bytes random_bytes(size_t n);
// A record identifier: 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_id();
// A random (version 4) UUID in canonical lower-case form.
std::string new_uuid();

std::string hex_encode(std::string_view bytes);
inline std::string hex_encode(const Bytes& b) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Result<Bytes> hex_decode(std::string_view hex);

std::string base64_encode(std::string_view bytes);
inline std::string base64_encode(const Bytes& b) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Result<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
Result<Bytes> base64url_decode(std::string_view text);

// SHA-256 digest as raw bytes, and as lower-case hexadecimal.
Bytes sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace cvx
