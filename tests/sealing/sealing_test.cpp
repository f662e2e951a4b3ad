/*
 * Checks password sealing and the loading of the sealing key through the functions themselves, on
 * a folder on disk and an environment variable. The first two tests use fixed keys in memory:
 * first round trips, then texts that must be refused. The KeyTest cases share a folder and the
 * CVX_SEALING_KEY variable, and both are reset before a case so that it cannot find the key of the
 * one before. A key the loader creates is loaded a second time to show that it was stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "sealing/sealing.hpp"
#include "support/matchers.hpp"

namespace cvx::sealing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Repeats or cuts the text to fill the key, so a 32-byte text is taken byte for byte. The text
// must not be empty, because the index is taken modulo its size.
Key keyOf(std::string_view text) {
  Key k;
  for (size_t i = 0; i < kKeySize; ++i) k.bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
  return k;
}

const Key kKey = keyOf("0123456789abcdef0123456789ABCDEF");

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(SealingTest, SealsToNonceCiphertextAndTagInLowerHex) {
  // One byte, plain ASCII, multi-byte UTF-8 and a long text. Lengths here are bytes, not
  // characters.
  for (std::string pw : {std::string("x"), std::string("secret"), std::string("pässwörd ✓"), std::string(300, 'z')}) {
    auto a = encryptPassword(kKey, pw);
    auto b = encryptPassword(kKey, pw);
    ASSERT_TRUE(a && b);
    // Two digits per password byte, plus 56 digits (28 bytes) for nonce and tag: "secret" gives 2
    // * 6 + 56 = 68.
    EXPECT_EQ(a->size(), 2 * pw.size() + 56) << pw;
    EXPECT_TRUE(lowerHex(*a));
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_EQ(*decryptPassword(kKey, *a), pw);
    EXPECT_EQ(*decryptPassword(kKey, *b), pw);
    std::string upper = *a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Sealing writes lower case, but opening must take upper case digits as well.
    EXPECT_EQ(*decryptPassword(kKey, upper), pw);
    EXPECT_TRUE(hasSealedShape(*a));
  }
  // An empty password is not sealed: it stays empty both ways, with no nonce or tag.
  EXPECT_EQ(*encryptPassword(kKey, ""), "");
  EXPECT_EQ(*decryptPassword(kKey, ""), "");
}

TEST(SealingTest, RefusesWhatDoesNotOpen) {
  std::string sealed = *encryptPassword(kKey, "secret");
  std::string changed = sealed;
  // The new digit is still hexadecimal, so the text decodes and the refusal has to come from the
  // decryption itself.
  changed[30] = changed[30] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string text;
    Key key;
    std::string prefix;
  };
  // Each text must fail at its own stage. Removing one of 68 digits leaves an odd count, which is
  // no hex text. 22 digits are 11 bytes and too short, while 24 digits (12 bytes) pass the length
  // check and fail only when opened.
  std::vector<Case> cases = {
      {"one digit changed", changed, kKey, "crypto: decrypt: "},
      {"one digit removed", sealed.substr(1), kKey, "crypto: hex decode: "},
      {"another key", sealed, keyOf("another key, 32 bytes long......"), "crypto: decrypt: "},
      {"not hexadecimal", "secret in clear", kKey, "crypto: hex decode: "},
      {"22 digits", std::string(22, 'a'), kKey, "crypto: ciphertext too short"},
      {"24 digits", std::string(24, 'a'), kKey, "crypto: decrypt: "},
      {"54 digits", std::string(54, 'a'), kKey, "crypto: decrypt: "},
      {"56 digits", std::string(56, 'a'), kKey, "crypto: decrypt: "},
  };
  for (const auto& c : cases) {
    auto r = decryptPassword(c.key, c.text);
    ASSERT_THAT(r, HasErrorText(StartsWith(c.prefix))) << c.name;
    // A refusal must quote neither the password nor the text it was given; "secret in clear" tests
    // the latter.
    EXPECT_THAT(r, HasErrorText(Not(HasSubstr("secret")))) << c.name;
  }
  // 56 digits would be the seal of an empty password, which is never made, so the shortest shape
  // is 58 digits. An odd count or a digit outside hexadecimal is refused too.
  EXPECT_FALSE(hasSealedShape(std::string(56, 'a')));
  EXPECT_TRUE(hasSealedShape(std::string(58, 'A')));
  EXPECT_FALSE(hasSealedShape(std::string(59, 'a')));
  EXPECT_FALSE(hasSealedShape(std::string(57, 'a') + "g"));
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests out of this folder.
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("cvx_key_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    ::unsetenv("CVX_SEALING_KEY");
  }
  void TearDown() override { ::unsetenv("CVX_SEALING_KEY"); }
  std::string file() const { return (folder_ / "sealing.key").string(); }
  void writeFile(std::string_view bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode is set.
    std::ofstream(file(), std::ios::binary) << bytes;
    ::chmod(file().c_str(), mode);
  }
  std::filesystem::path folder_;
};

TEST_F(KeyTest, ResolvesTheKey) {
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    std::optional<std::string> fileBytes;
    mode_t mode = 0600;
    Missing missing = Missing::Create;
    std::string error;  // a part of the refusal; empty: a key
  };
  std::string k32(32, 'k');
  std::vector<Case> cases = {
      {"the variable", std::string(32, 'v'), std::nullopt},
      {"the variable before the file", std::string(32, 'v'), k32},
      {"the variable of another length", std::string(31, 'v'), std::nullopt, 0600, Missing::Create,
       "sealing: CVX_SEALING_KEY must hold exactly 32 bytes, it holds 31"},
      {"the file", std::nullopt, k32},
      {"a file of another length", std::nullopt, std::string(33, 'k'), 0600, Missing::Create,
       "must hold exactly 32 bytes, it holds 33"},
      {"a file others may read", std::nullopt, k32, 0644, Missing::Create,
       "may be read by group or others (mode 644); make it 0600"},
      {"no key, creation allowed", std::nullopt, std::nullopt},
      {"no key, creation refused", std::nullopt, std::nullopt, 0600, Missing::Refuse, "sealing: the key file "},
  };
  for (const auto& c : cases) {
    // The framework calls SetUp once per test, not per case. Without this call, a key file left by
    // an earlier case would answer for "no key".
    SetUp();
    if (c.variable) ::setenv("CVX_SEALING_KEY", c.variable->c_str(), 1);
    if (c.fileBytes) writeFile(*c.fileBytes, c.mode);
    auto key = loadKey(folder_.string(), c.missing);
    if (!c.error.empty()) {
      ASSERT_THAT(key, HasErrorText(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(key) << c.name << ": " << key.error().text();
    // The variable holds 'v' and the file 'k', so the bytes show which source won when both are
    // set.
    if (c.variable) EXPECT_EQ(key->bytes, keyOf(*c.variable).bytes) << c.name;
    else if (c.fileBytes) EXPECT_EQ(key->bytes, keyOf(*c.fileBytes).bytes) << c.name;
    else {
      // Created: 32 bytes, owner-only, and read back the same at the next start.
      struct stat st {};
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, 32);
      // With Refuse, this load cannot create a key, so success proves that the file was read.
      auto again = loadKey(folder_.string(), Missing::Refuse);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->bytes, key->bytes);
    }
  }
}

TEST_F(KeyTest, TheDataFolderIsCreatedOwnerOnly) {
  // This folder does not exist yet, so data_folder has to create it as well as the one below it.
  auto home = folder_ / "config";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto dir = data_folder();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_THAT(dir, IsOkAndHolds((home / "Corvane").string()));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace cvx::sealing
