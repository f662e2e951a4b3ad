// The self-update's checks: versions, the feed, packages signed with minisign by a test key, and the
// installation into a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "shell/update.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(Versions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.10", "1.2.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2", "1.2.0", 0},
      {"1.3.0-beta.1", "1.3.0", -1},
      {"1.3.0-beta.2", "1.3.0-beta.10", -1},
      {"1.3.0-alpha", "1.3.0-beta", -1},
      {"1.3.0-1", "1.3.0-alpha", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
  for (const char* bad : {"", "1..2", "1.x", "../1", "1.2-", "1/2"}) EXPECT_FALSE(IsVersion(bad)) << bad;
}

TEST(Feed, OffersOnlyANewerVersion) {
  const std::string feed = R"({"version":"1.3.0","notes":"Nouveautés","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://example.com/corvane-1.3.0.tar.gz","signature":"c2ln"}}})";
  auto offer = ParseFeed(feed, "1.2.0");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(
      json::dump((*offer)->Info()),
      R"({"available":true,"version":"1.3.0","current_version":"1.2.0","date":"2026-12-01T10:00:00Z","notes":"Nouveautés"})");
  EXPECT_EQ((*offer)->url, "https://example.com/corvane-1.3.0.tar.gz");
  for (const char* current : {"1.3.0", "1.4.0"}) {
    auto none = ParseFeed(feed, current);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << current;
  }
  auto other = ParseFeed(R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "1.0.0");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(ParseFeed("[]", "1.0.0"));
  EXPECT_FALSE(ParseFeed(R"({"version":"../../x"})", "1.0.0"));
}

// Two minisign keys and a package, made by Debian's minisign in a private folder.
class Signed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("cvx-update-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"good", "other"}) {
      std::string base = (dir_ / name).string();
      ASSERT_EQ(Shell("minisign -G -W -f -p " + base + ".pub -s " + base + ".key"), 0);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static UpdateKey Key(const char* name) {
    auto key = ParseUpdateKey(base64_encode(Read(dir_ / (std::string(name) + ".pub"))));
    EXPECT_TRUE(key) << key.error().text();
    return *key;
  }
  // Base64 of the signature file of `data` by `key`, with `comment` trusted; `legacy` for the unhashed form.
  static std::string Sign(const std::string& data, const char* key, const std::string& comment, bool legacy = false) {
    fs::path file = dir_ / "package";
    Write(file, data);
    fs::remove(dir_ / "package.minisig");
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / key).string() +
                          ".key -m " + file.string() + " -t '" + comment + "'";
    EXPECT_EQ(Shell("echo | " + command), 0) << command;
    return base64_encode(Read(dir_ / "package.minisig"));
  }

  static inline fs::path dir_;
};

TEST_F(Signed, OnlyTheBuildsKeyOverTheExactBytesAndTheOfferedVersion) {
  const std::string data = "package bytes\n";
  const UpdateKey key = Key("good");
  const std::string comment = "file:corvane-1.3.0-linux-x86_64.tar.gz";
  EXPECT_TRUE(VerifyPackage(key, Sign(data, "good", comment), data, "1.3.0"));
  EXPECT_TRUE(VerifyPackage(key, Sign(data, "good", comment, true), data, "1.3.0"));

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string version;
  };
  std::string changed = data;
  changed[0] ^= 1;
  const std::string sig = Sign(data, "good", comment);
  // The signature file with its trusted comment edited.
  std::string file = Read(dir_ / "package.minisig");
  size_t at = file.find("1.3.0");
  std::string edited = file;
  edited.replace(at, 5, "1.4.0");
  const Case refused[] = {
      {"a changed byte", sig, changed, "1.3.0"},
      {"another key", Sign(data, "other", comment), data, "1.3.0"},
      {"another version named", Sign(data, "good", "file:corvane-1.3.0-linux-x86_64.tar.gz"), data, "1.3"},
      {"a longer version named", Sign(data, "good", "file:corvane-1.3.01.tar.gz"), data, "1.3.0"},
      {"an edited trusted comment", base64_encode(edited), data, "1.4.0"},
      {"no signature", "", data, "1.3.0"},
  };
  for (const auto& c : refused) EXPECT_FALSE(VerifyPackage(key, c.signature, c.data, c.version)) << c.what;
}

// A tar archive made by tar from the listed files of `from`.
std::string Tar(const fs::path& from, const std::string& members) {
  fs::path out = from.parent_path() / (from.filename().string() + ".tar.gz");
  EXPECT_EQ(Shell("tar -czf " + out.string() + " -C " + from.string() + " " + members), 0);
  return Read(out);
}

TEST(Install, NewVersionFolderThenTheLinkSwitched) {
  fs::path root = fs::temp_directory_path() / ("cvx-install-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "1.2.0");
  Write(root / "1.2.0" / "corvane", "old");
  fs::create_directory_symlink("1.2.0", root / "current");
  EXPECT_EQ(InstallationRoot((root / "1.2.0" / "corvane").string()), root.string());
  EXPECT_EQ(InstallationRoot((root / "current" / "corvane").string()), root.string());
  // A build tree or a package manager's folder is not an installation of ours.
  EXPECT_FALSE(InstallationRoot(fs::absolute("/usr/bin/env").string()));

  fs::path pkg = root.parent_path() / ("cvx-pkg-" + std::to_string(getpid()));
  fs::remove_all(pkg);
  fs::create_directories(pkg / "sub");
  Write(pkg / "corvane", "new shell");
  Write(pkg / "corvane-backend", "new backend");
  Write(pkg / "sub" / "x", "nested");
  fs::create_symlink("/etc/passwd", pkg / "link");

  struct Case {
    const char* what;
    std::string members;
  };
  for (const Case& c :
       {Case{"a path", "corvane sub/x"}, Case{"a folder", "corvane sub"}, Case{"a link", "corvane link"},
        Case{"a parent", "corvane ../" + pkg.filename().string() + "/corvane"}}) {
    EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", Tar(pkg, c.members))) << c.what;
    EXPECT_FALSE(fs::exists(root / "1.3.0")) << c.what;
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0") << c.what;
  }
  EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", "not an archive"));

  ASSERT_TRUE(InstallPackage(root.string(), "1.3.0", Tar(pkg, "corvane corvane-backend")));
  EXPECT_EQ(Read(root / "1.3.0" / "corvane"), "new shell");
  EXPECT_EQ(Read(root / "1.3.0" / "corvane-backend"), "new backend");
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  EXPECT_EQ(Read(root / "1.2.0" / "corvane"), "old");
  // The same version twice is refused.
  EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", Tar(pkg, "corvane")));
  fs::remove_all(root);
  fs::remove_all(pkg);
}

}  // namespace
}  // namespace cvx::shell
