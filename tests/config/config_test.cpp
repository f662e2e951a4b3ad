// The settings' three layers and the data folder.
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/matchers.hpp"

namespace cvx::config {

// Lets googletest print a readable Config when a comparison fails. It must stay in the type's
// namespace and outside the unnamed one, because it is found by argument-dependent lookup, which
// ignores using-directives.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{port " << c.Port << ", level \"" << c.LogLevel << "\", db \"" << c.DBPath << "\", dev " << c.DevMode
      << ", telemetry " << c.TelemetryEnabled << "}";
}

namespace {

namespace fs = std::filesystem;

// Both Reset and TearDown walk this list; a variable used by a case but missing here would leak
// into the cases after it.
const char* const kVariables[] = {"CVX_PORT", "CVX_LOG_LEVEL", "CVX_DB_PATH", "CVX_DEV_MODE", "CVX_TELEMETRY_ENABLED"};

// A fresh home with its own XDG_CONFIG_HOME, and no CVX_ variable set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new home, and no variable left from an earlier case.
  void Reset() {
    // The root is empty only before the first home exists; later calls delete the previous home
    // before making another.
    if (!root_.empty()) TearDown();
    std::string pattern = (fs::path(::testing::TempDir()) / "cvx_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    for (const char* name : kVariables) ::unsetenv(name);
  }

  // Where the data folder is expected while XDG_CONFIG_HOME is set as in Reset; computing the path
  // creates nothing.
  std::string dataDir() const { return (root_ / "xdg" / "Corvane").string(); }

  fs::path root_;
};

struct Case {
  std::string name;
  // An optional keeps a missing file apart from one that exists and is empty; both must give the
  // defaults.
  std::optional<std::string> file;  // config.toml's text; none: no file
  std::vector<std::pair<const char*, const char*>> env;
  // Expected fields; DBPath empty means the data folder's corvane.db.
  std::int64_t port = 0;
  // This and the initial values around it are the defaults Load must produce, so a case names only
  // the fields that differ.
  std::string level = "INFO";
  std::string db;
  bool dev = false;
  bool telemetry = true;
  std::string error;  // when set, Load fails with this text (after the file's quoted path and ": ")
};

TEST_F(ConfigTest, LoadsTheThreeLayers) {
  // A port variable counts only if its whole text is a signed 64-bit integer: "+42" gives 42,
  // while " 42", "abc" and a twenty-digit number leave the lower layer's value. For the two
  // switches "1" turns on, as does "true" for dev mode, and "yes", "TRUE" and " 1" turn off even
  // when the file says true. An empty variable is treated as unset. A wrongly typed key in the
  // file fails the load even if a variable would override it, yet unknown keys and a port inside a
  // section are ignored.
  const std::vector<Case> cases = {
      {.name = "defaults"},
      {.name = "empty file", .file = ""},
      {.name = "every key from the file",
       .file = "port = 8080\nlog_level = 'debug'\ndb_path = '/x/y.db'\ndev_mode = true\ntelemetry_enabled = false\n",
       .port = 8080,
       .level = "debug",
       .db = "/x/y.db",
       .dev = true,
       .telemetry = false},
      {.name = "non-numeric port variable keeps the file's",
       .file = "port = 8080",
       .env = {{"CVX_PORT", "abc"}},
       .port = 8080},
      {.name = "port variable wins", .file = "port = 8080", .env = {{"CVX_PORT", "9000"}}, .port = 9000},
      {.name = "negative port variable", .file = "port = 8080", .env = {{"CVX_PORT", "-1"}}, .port = -1},
      {.name = "signed port variable", .env = {{"CVX_PORT", "+42"}}, .port = 42},
      {.name = "port variable with a blank is ignored", .env = {{"CVX_PORT", " 42"}}},
      {.name = "port variable beyond 64 bits is ignored", .env = {{"CVX_PORT", "99999999999999999999"}}},
      {.name = "empty variables change nothing",
       .file = "port = 7\ndev_mode = true",
       .env = {{"CVX_PORT", ""}, {"CVX_DEV_MODE", ""}, {"CVX_LOG_LEVEL", ""}, {"CVX_DB_PATH", ""}},
       .port = 7,
       .dev = true},
      {.name = "telemetry digit 1 turns it on",
       .file = "telemetry_enabled = false",
       .env = {{"CVX_TELEMETRY_ENABLED", "1"}}},
      {.name = "telemetry word yes turns it off",
       .file = "telemetry_enabled = true",
       .env = {{"CVX_TELEMETRY_ENABLED", "yes"}},
       .telemetry = false},
      {.name = "dev mode TRUE in capitals is off", .file = "dev_mode = true", .env = {{"CVX_DEV_MODE", "TRUE"}}},
      {.name = "dev mode 1 with a leading blank is off", .file = "dev_mode = true", .env = {{"CVX_DEV_MODE", " 1"}}},
      {.name = "dev mode true", .env = {{"CVX_DEV_MODE", "true"}}, .dev = true},
      {.name = "level and path variables as they stand",
       .env = {{"CVX_LOG_LEVEL", " warning "}, {"CVX_DB_PATH", ":memory:"}},
       .level = " warning ",
       .db = ":memory:"},
      {.name = "only unknown keys", .file = "colour = 'blue'\n[section]\nport = 'x'\n"},
      {.name = "port as a string",
       .file = "port = '8080'",
       .error = "toml: line 1: key \"port\": expected an integer, got a string"},
      {.name = "telemetry as a string",
       .file = "\ntelemetry_enabled = 'no'",
       .error = "toml: line 2: key \"telemetry_enabled\": expected a boolean, got a string"},
      {.name = "level as a number",
       .file = "log_level = 3",
       .error = "toml: line 1: key \"log_level\": expected a string, got an integer"},
      {.name = "not TOML", .file = "port = \n", .error = "toml: line 1"},
      {.name = "the variable does not mend a bad file",
       .file = "port = true",
       .env = {{"CVX_PORT", "1"}},
       .error = "key \"port\": expected an integer, got a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own home, since a config file or variable from the case before would
    // change the result.
    Reset();
    std::string path = (root_ / "config.toml").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Load reads it. Without a file the path simply does not exist, which is not an error.
    if (c.file) std::ofstream(path) << *c.file;
    for (auto [name, value] : c.env) ::setenv(name, value, 1);
    auto got = Load(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The temporary path differs on each run, so the prefix is built here and the cases hold
      // only the part after it.
      std::string prefix = "loading config file \"" + path + "\": ";
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    } else {
      // The whole record is compared, so a layer that disturbs a field the case does not mention
      // is caught too.
      Config want{.Port = c.port,
                  .LogLevel = c.level,
                  .DBPath = c.db.empty() ? dataDir() + "/corvane.db" : c.db,
                  .DevMode = c.dev,
                  .TelemetryEnabled = c.telemetry};
      ASSERT_THAT(got, IsOkAndHolds(want));
    }
  }
}

// With neither home variable set, looking up the data folder fails, as DataFolderFailures shows. A
// successful load therefore proves that the lookup is skipped once the path is given.
TEST_F(ConfigTest, DatabasePathFromTheVariableNeverNeedsTheDataFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  ::setenv("CVX_DB_PATH", "/data/store.db", 1);
  // An empty path means there is no file layer; only the defaults and the variables apply.
  auto got = Load("");
  ASSERT_THAT(got, IsOkAndHolds(::testing::Field(&Config::DBPath, "/data/store.db")));
  EXPECT_FALSE(fs::exists(dataDir()));
}

// A missing file is accepted, but a path that exists and cannot be read as a file must be
// reported, not replaced by defaults.
TEST_F(ConfigTest, UnreadableFileFails) {
  std::string path = (root_ / "config.toml").string();
  fs::create_directory(path);  // present but not a file
  auto got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text().rfind("loading config file \"" + path + "\": ", 0), 0u) << got.error().text();
}

TEST_F(ConfigTest, DataFolderIsCreatedPrivateAndHoldsTheFile) {
  // Asking for the file's path creates the folder as a side effect, which the stat below relies
  // on; the file itself is not needed.
  ASSERT_THAT(ConfigFilePath(), IsOkAndHolds(dataDir() + "/config.toml"));
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // Only the owner may enter, since the mask keeps the nine permission bits and they must equal
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_THAT(AppDataDir(), IsOkAndHolds(dataDir()));  // a second call finds it
}

TEST_F(ConfigTest, DataFolderFailures) {
  // Without a home the default database path cannot be computed.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_THAT(AppDataDir(), ErrorText(::testing::StartsWith("resolving home directory: ")));
  // Each level adds its own prefix, so Load's text is that of AppDataDir behind "resolving app
  // data directory: ".
  EXPECT_THAT(Load(""), ErrorText(::testing::StartsWith("resolving app data directory: resolving home directory: ")));

  // A regular file where the folder's parent should be.
  std::ofstream(root_ / "blocker") << "x";
  ::setenv("XDG_CONFIG_HOME", (root_ / "blocker").c_str(), 1);
  // No folder can be created beneath a regular file. The message must quote the full folder, and
  // the system's reason after it is left unchecked.
  std::string folder = (root_ / "blocker" / "Corvane").string();
  EXPECT_THAT(ConfigFilePath(), ErrorText(::testing::StartsWith("creating app data directory \"" + folder + "\": ")));
}

}  // namespace
}  // namespace cvx::config
