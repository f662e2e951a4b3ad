/*
 * Seals passwords into hexadecimal text with AES-256-GCM, opens them again, and finds or creates
 * the key that both directions need. loadKey comes first: an environment variable wins over the
 * key file, which is created only when the caller permits it. The Key it returns goes to
 * encryptPassword or decryptPassword, and each builds its own OpenSSL context through newGCM, so
 * no cipher state is carried from one call to the next. Failures come back as Result errors, with
 * OpenSSL's reason added by opensslError where a library call failed.
 */
#include "sealing/sealing.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace cvx::sealing {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Reports the oldest code in this thread's OpenSSL error queue, then empties the queue so that a
// later failure does not pick up a stale reason.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(cvx::sprintf("%s: %s", what, buf));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The AES-256-GCM context for the key, ready for a 12-byte nonce.
Result<CipherCtx> newGCM(const Key& key, bool seal, const std::uint8_t* nonce) {
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  if (!cipher) return fail(errorf("crypto: new cipher: %w", opensslError("aes-256-gcm unavailable")));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(errorf("crypto: new GCM: %w", opensslError("cipher context")));
  // The first init only selects the cipher. The nonce length has to be set before the second init,
  // which supplies the key and reads the nonce with that length.
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1) return fail(errorf("crypto: new cipher: %w", opensslError("init")));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
    return fail(errorf("crypto: new GCM: %w", opensslError("nonce size")));
  ok = seal ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce)
            : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce);
  if (ok != 1) return fail(errorf("crypto: new cipher: %w", opensslError("key")));
  return ctx;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes are taken raw, with no trimming and no decoding: a key written as 64 hexadecimal
// digits is refused for its length.
Result<Key> keyFromBytes(std::string_view bytes, std::string_view source) {
  if (bytes.size() != kKeySize)
    return fail(cvx::sprintf("sealing: %s must hold exactly %d bytes, it holds %d", source, kKeySize, bytes.size()));
  Key k;
  std::memcpy(k.bytes.data(), bytes.data(), kKeySize);
  return k;
}

Result<Key> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(cvx::sprintf("sealing: open key file %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(cvx::sprintf("sealing: key file %s is not a regular file", path));
  }
  // Any permission bit for group or others refuses the file: mode 0640 leaves 040 after the mask
  // and is shown as 640.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(cvx::sprintf("sealing: key file %s may be read by group or others (mode %s); make it 0600", path,
                             cvx::sprintf("%d%d%d", (st.st_mode >> 6) & 7, (st.st_mode >> 3) & 7, st.st_mode & 7)));
  }
  // Room for one byte more than a key, so that a longer file is noticed: 32 bytes and a final
  // newline give 33, which keyFromBytes refuses.
  std::string data(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(cvx::sprintf("sealing: read key file %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero padding, so that a short file is judged by the bytes really read.
  data.resize(got);
  auto key = keyFromBytes(data, cvx::sprintf("key file %s", path));
  OPENSSL_cleanse(data.data(), data.size());
  return key;
}

// Creates the key file exclusively; another process that won the race leaves its file to read.
Result<bool> createKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(cvx::sprintf("sealing: create key file %s: %s", path, std::strerror(errno)));
  }
  std::uint8_t bytes[kKeySize];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(errorf("sealing: generate key: %w", opensslError("random source")));
  }
  // fsync runs only after a complete write; a short write counts as a failure.
  bool ok = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && ::fsync(fd) == 0;
  // Saved at once, because the close and unlink that follow may change errno.
  int e = errno;
  OPENSSL_cleanse(bytes, sizeof bytes);
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return fail(cvx::sprintf("sealing: write key file %s: %s", path, std::strerror(e)));
  }
  return true;
}

}  // namespace

// Each call draws a new random nonce, so sealing the same password twice gives different texts.
// GCM must not reuse a nonce under one key.
Result<std::string> encryptPassword(const Key& key, std::string_view clear) {
  if (clear.empty()) return std::string();
  std::uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return fail(errorf("crypto: generate nonce: %w", opensslError("random source")));
  auto ctx = CVX_TRY(newGCM(key, true, nonce));
  // Nonce, ciphertext and tag share one buffer. An 8-byte password takes 12 + 8 + 16 = 36 bytes,
  // hence 72 digits.
  Bytes out(kNonceSize + clear.size() + kTagSize);
  std::memcpy(out.data(), nonce, kNonceSize);
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const std::uint8_t*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + clear.size()) != 1)
    return fail(errorf("crypto: new GCM: %w", opensslError("seal")));
  return hex_encode(out);
}

Result<std::string> decryptPassword(const Key& key, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto raw = hex_decode(sealed);
  if (!raw) return fail(errorf("crypto: hex decode: %w", raw.error()));
  if (raw->size() < kNonceSize) return fail("crypto: ciphertext too short");
  auto ctx = CVX_TRY(newGCM(key, false, raw->data()));
  if (raw->size() < kNonceSize + kTagSize)
    return fail(errorf("crypto: decrypt: %w", Error("message authentication failed")));
  // What remains between nonce and tag; the size check above keeps this subtraction from wrapping
  // round.
  size_t n = raw->size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &len, raw->data() + kNonceSize,
                        static_cast<int>(n)) != 1)
    return fail(errorf("crypto: decrypt: %w", Error("message authentication failed")));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), raw->data() + kNonceSize + n) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()) + len, &fin) != 1) {
    // The tag is verified only in the final step, when `out` already holds decrypted bytes, so
    // they are wiped before the error is returned.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return fail(errorf("crypto: decrypt: %w", Error("message authentication failed")));
  }
  return out;
}

// 58 digits is a one-byte password: 2 * (12 + 1 + 16). Only the form is tested; whether the text
// opens is known after decryptPassword.
bool hasSealedShape(std::string_view text) {
  if (text.size() < 58 || text.size() % 2 != 0) return false;
  for (char c : text)
    if (!isHexDigit(c)) return false;
  return true;
}

Result<Key> loadKey(const std::string& folder, Missing missing) {
  // A variable that is set but empty still counts as set: it fails on its length and the key file
  // is not consulted.
  if (const char* v = std::getenv(std::string(kKeyVariable).c_str()); v != nullptr)
    return keyFromBytes(v, kKeyVariable);
  std::string path = folder + "/" + std::string(kKeyFileName);
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is refused by
  // readKeyFile's O_NOFOLLOW instead of leading to creation.
  if (::lstat(path.c_str(), &st) == 0) return readKeyFile(path);
  if (errno != ENOENT) return fail(cvx::sprintf("sealing: inspect key file %s: %s", path, std::strerror(errno)));
  if (missing == Missing::Refuse)
    return fail(cvx::sprintf("sealing: the key file %s is missing and %s is not set", path, kKeyVariable));
  CVX_TRY(createKeyFile(path));  // false: another process created it meanwhile
  // Read back from disk even after creating it, so that processes racing here end up with the key
  // of the one file that won.
  return readKeyFile(path);
}

}  // namespace cvx::sealing
