// Password sealing: AES-256-GCM under the installation's 32-byte key, and the loader of that key.
//
// A sealed text is the 12-byte nonce, the ciphertext and the 16-byte tag, as lower-case hexadecimal
// (2n + 56 digits for an n-byte password). The empty password stays the empty text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx::sealing {

inline constexpr size_t kKeySize = 32;
inline constexpr std::string_view kKeyVariable = "CVX_SEALING_KEY";
inline constexpr std::string_view kKeyFileName = "sealing.key";

// The installation's sealing key. Never printed.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
};

// Seals a password; "" for "". Errors: "crypto: new cipher: %w", "crypto: new GCM: %w",
// "crypto: generate nonce: %w".
Result<std::string> encryptPassword(const Key& key, std::string_view clear);
// Opens a sealed text (hexadecimal digits of either case); "" for "". Errors: "crypto: hex decode: %w",
// "crypto: ciphertext too short", "crypto: decrypt: %w", and the cipher errors of sealing.
Result<std::string> decryptPassword(const Key& key, std::string_view sealed);

// Whether a stored text has the form of a sealed one: an even number of hexadecimal digits, at least 58.
bool hasSealedShape(std::string_view text);

// What loadKey may do when neither the variable nor the key file exists.
enum class Missing {
  Create,  // create the key file with 32 random bytes (a store without sealed values)
  Refuse,  // fail naming the file (a store that holds sealed values, or a program that only reads)
};

// The key from CVX_SEALING_KEY (its bytes), else from the file sealing.key in `folder`, which must be a
// regular file readable by its owner only. Either must hold exactly 32 bytes.
Result<Key> loadKey(const std::string& folder, Missing missing);

}  // namespace cvx::sealing
