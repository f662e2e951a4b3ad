// Where the backend's port file lies, and which folders it refuses.
#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/matchers.hpp"

namespace cvx {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh folder and removes XDG_RUNTIME_DIR for each test, then restores the
// caller's environment.
class PortFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer rather than a path's
    // constant text.
    std::string pattern = (fs::path(::testing::TempDir()) / "cvx_paths_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only variables that were set are saved; TearDown unsets both first, so one that was absent
    // ends up absent again.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", root_.c_str(), 1);
    // Must agree with the folder name that port_file_path builds from the effective user id, since
    // the tests plant obstacles at this path.
    own_ = root_ / ("corvane-" + std::to_string(::geteuid()));
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, own_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PortFilePathTest, RuntimeFolderWins) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  // The runtime folder is only used to build the path; the check below shows that the fallback
  // folder was not created on the way.
  EXPECT_THAT(port_file_path(), IsOkAndHolds("/run/user/1234/corvane.port"));
  EXPECT_FALSE(fs::exists(own_));
}

TEST_F(PortFilePathTest, OwnPrivateFolderInTheTemporaryFolder) {
  ASSERT_THAT(port_file_path(), IsOkAndHolds((own_ / "corvane.port").string()));
  // lstat does not follow links, so a link in place of the folder would fail the directory check.
  struct stat st {};
  ASSERT_EQ(::lstat(own_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(port_file_path(), IsOkAndHolds((own_ / "corvane.port").string()));  // found again
}

TEST_F(PortFilePathTest, RefusesAFolderSomeoneElseCouldUse) {
  struct Case {
    const char* name;
    // Puts the unacceptable object at own before port_file_path runs; root offers room for
    // anything else it needs.
    std::function<void(const fs::path& own, const fs::path& root)> plant;
    const char* error;
  };
  // The first case sets its mode with chmod because the mode given to mkdir is reduced by the
  // process's umask.
  const Case cases[] = {
      {"open to others",
       [](const fs::path& own, const fs::path&) {
         ::mkdir(own.c_str(), 0700);
         ::chmod(own.c_str(), 0777);
       },
       "is open to other users"},
      {"readable by the group", [](const fs::path& own, const fs::path&) { ::mkdir(own.c_str(), 0750); },
       "is open to other users"},
      {"a link to another folder",
       [](const fs::path& own, const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", own);
       },
       "is not a folder"},
      {"a regular file", [](const fs::path& own, const fs::path&) { std::ofstream(own) << "x"; }, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case planted. For a link this removes the link itself and leaves
    // its target in place.
    fs::remove_all(own_, ec);
    c.plant(own_, root_);
    EXPECT_THAT(port_file_path(), ErrorText(::testing::HasSubstr(c.error)));
  }
}

}  // namespace
}  // namespace cvx
