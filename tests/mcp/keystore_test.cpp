// The read-only view of the saved connections, over stores written by the backend's store code.
#include "mcp/keystore/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/encoding.hpp"
#include "saved_store.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {
namespace {

using ::testing::StartsWith;

using mcp::keystore::ConnectionFull;
using mcp::keystore::ListConnections;
using mcp::keystore::ResolveConnection;

// Joined in list order, so one comparison checks both which connections came back and their order.
std::string names(const std::vector<mcp::keystore::ConnectionSummary>& list) {
  std::string out;
  for (const auto& c : list) out += (out.empty() ? "" : ",") + c.Name;
  return out;
}

TEST(Keystore, TheStoreIsCorvaneDbInTheDataFolderAndIsNeverCreated) {
  SavedStore s;
  auto list = ListConnections();
  ASSERT_THAT(list, ErrorText("database not found: " + s.dbPath()));
  auto one = ResolveConnection("x");
  ASSERT_THAT(one, ErrorText("database not found: " + s.dbPath()));
  // Two failed reads have run by now; neither may have made so much as the data folder.
  EXPECT_FALSE(std::filesystem::exists(s.folder()));

  // Without XDG_CONFIG_HOME the path falls back to .config under HOME. The block below ends the
  // HOME override before the variable is taken away altogether.
  EnvVar noXdg("XDG_CONFIG_HOME", std::nullopt);
  {
    EnvVar home("HOME", s.root());
    auto path = mcp::keystore::resolveDBPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, s.root() + "/.config/Corvane/corvane.db");
  }
  EnvVar noHome("HOME", std::nullopt);
  list = ListConnections();
  ASSERT_THAT(
      list,
      ErrorText("resolve db path: resolving home directory: data folder: neither XDG_CONFIG_HOME nor HOME is set"));
}

TEST(Keystore, ListsByNameInByteOrderWithNullPortAndDatabaseAsZeroAndEmpty) {
  SavedStore s;
  s.create();
  auto empty = ListConnections();
  CVX_ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // Byte order puts Alpha (A is 0x41) before alpha (a is 0x61), and beta last, although beta is
  // added first.
  s.add("beta", "hb", 4900, "u", "pw");
  s.add("Alpha", "ha", 4901, "u", "pw");
  std::string alpha = s.add("alpha", "hl", 4902, "u", "pw", "base");
  s.exec("UPDATE connections SET port = NULL, database_name = NULL WHERE id = '" + alpha + "'");
  auto list = ListConnections();
  CVX_ASSERT_OK(list);
  EXPECT_EQ(names(*list), "Alpha,alpha,beta");
  EXPECT_EQ(json::dump(list->at(1).to_json()),
            R"({"id":")" + alpha + R"(","name":"alpha","sgbd_type":"hfsql","host":"hl","port":0,"database_name":""})");

  // Only the key column may hold a null, SQLite keeping that old quirk for text keys.
  s.exec("UPDATE connections SET id = NULL WHERE id = '" + alpha + "'");
  // One unreadable row fails the whole list instead of being skipped.
  list = ListConnections();
  ASSERT_THAT(list, HasErrorText(StartsWith("scan connection: ")));
}

TEST(Keystore, ResolvesOneConnectionWithItsSecretsOpened) {
  SavedStore s;
  s.create();
  // Semicolons and braces mean something in an ODBC connection string; resolving must hand the
  // password back with both untouched.
  std::string id = s.add("src", "h", 4900, "admin", "s3cret;{x}", "db", "/data/base", "fichier");
  s.closeStore();
  auto c = ResolveConnection(id);
  CVX_ASSERT_OK(c);
  EXPECT_EQ(c->Name, "src");
  EXPECT_EQ(c->Host, "h");
  EXPECT_EQ(c->Port, 4900);
  EXPECT_EQ(c->DatabaseName, "db");
  EXPECT_EQ(c->Username, "admin");
  EXPECT_EQ(c->Password, "s3cret;{x}");
  EXPECT_EQ(c->HFSQLBasePath, "/data/base");
  EXPECT_EQ(c->HFSQLPassword, "fichier");
}

TEST(Keystore, ResolutionFailuresNameTheirCause) {
  // A value sealed under this second key is well-formed and long enough, so opening it with the
  // store's own key fails at authentication and not earlier.
  sealing::Key other;
  other.bytes.fill(7);
  auto foreign = sealing::encryptPassword(other, "pw");
  ASSERT_TRUE(foreign);

  struct Case {
    const char* what;
    // Runs after the row is saved and before it is resolved, so it can spoil the row by its id or
    // the key file by its path.
    std::function<void(SavedStore&, const std::string& id)> arrange;
    std::string id;     // empty: the saved one
    std::string error;  // empty: resolves; "@" stands for the key file's path
    std::string password = "pw";
  };
  const Case cases[] = {
      {"an empty password opens nothing and needs no key",
       [](SavedStore& s, const std::string& id) {
         // One secret becomes empty and the other NULL, covering both forms of no password; with
         // the key file gone, opening either would fail.
         s.exec("UPDATE connections SET password = '', hfsql_password = NULL WHERE id = '" + id + "'");
         std::filesystem::remove(s.keyPath());
       },
       "", "", ""},
      {"odd-length hex",
       [](SavedStore& s, const std::string& id) {
         s.exec("UPDATE connections SET password = 'abc' WHERE id = '" + id + "'");
       },
       "", "decrypt password: hex decode: encoding/hex: odd length hex string"},
      {"22 hex digits",
       [](SavedStore& s, const std::string& id) {
         // Valid hex of even length, 11 bytes once decoded: it passes the hex step and fails on
         // length.
         s.exec("UPDATE connections SET password = '00112233445566778899aa' WHERE id = '" + id + "'");
       },
       "", "decrypt password: ciphertext too short"},
      {"sealed under another key",
       [&](SavedStore& s, const std::string& id) {
         s.exec("UPDATE connections SET password = '" + *foreign + "' WHERE id = '" + id + "'");
       },
       "", "decrypt password: decrypt: message authentication failed"},
      {"a clear hfsql password is refused, never passed on",
       [](SavedStore& s, const std::string& id) {
         // Six letters pass the length check that stops 'abc', so the complaint is about the s,
         // which is no hex digit.
         s.exec("UPDATE connections SET hfsql_password = 'secret' WHERE id = '" + id + "'");
       },
       "", "decrypt hfsql password: hex decode: encoding/hex: invalid byte"},
      {"no key", [](SavedStore& s, const std::string&) { std::filesystem::remove(s.keyPath()); }, "",
       "decrypt password: sealing: the key file @ is missing and CVX_SEALING_KEY is not set"},
      {"a key file others may read", [](SavedStore& s, const std::string&) { ::chmod(s.keyPath().c_str(), 0644); }, "",
       "decrypt password: sealing: key file @ may be read by group or others (mode 644); make it 0600"},
      {"an unknown id", [](SavedStore&, const std::string&) {}, "nope", "connection not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavedStore s;
    s.create();
    // Both secrets are sealed here. When the key itself is unusable the error names the password,
    // the first one opened; the hfsql wording appears once that one has opened.
    std::string id = s.add("src", "h", 4900, "u", "pw", "db", "", "fpw");
    c.arrange(s, id);
    auto r = ResolveConnection(c.id.empty() ? id : c.id);
    if (c.error.empty()) {
      CVX_ASSERT_OK(r);
      EXPECT_EQ(r->Password, c.password);
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = c.error;
    // The path is known only once the store object exists, so the table holds a mark in its place;
    // the first one found is replaced, and a message without it is compared as it stands.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, s.keyPath());
    EXPECT_THAT(r, ErrorText(want));
  }
}

TEST(Keystore, TheKeyMayComeFromTheVariable) {
  SavedStore s;
  s.create();
  std::string id = s.add("src", "h", 4900, "u", "pw");
  std::filesystem::remove(s.keyPath());
  // The variable carries the key's raw bytes, not a hex or other text form.
  EnvVar key(std::string(sealing::kKeyVariable),
             std::string(reinterpret_cast<const char*>(s.key().bytes.data()), s.key().bytes.size()));
  auto r = ResolveConnection(id);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->Password, "pw");
  EXPECT_FALSE(std::filesystem::exists(s.keyPath()));  // never created
}

// The backend keeps its store open in WAL mode; reading beside it takes no write lock and changes nothing.
TEST(Keystore, ReadsBesideTheBackendAndLeavesTheFileAsItWas) {
  SavedStore s;
  s.create();
  std::string id = s.add("src", "h", 4900, "u", "pw");
  // With the log present, the backend's connection is still open while the list is read.
  ASSERT_TRUE(std::filesystem::exists(s.dbPath() + "-wal"));
  auto list = ListConnections();
  CVX_ASSERT_OK(list);
  EXPECT_EQ(names(*list), "src");
  // A write of the backend between two reads is seen, and is not blocked by the reader.
  s.add("two", "h", 4900, "u", "pw");
  list = ListConnections();
  CVX_ASSERT_OK(list);
  EXPECT_EQ(names(*list), "src,two");

  s.closeStore();
  // SQLite's last connection to close writes the log back and deletes both side files, so a reader
  // left open by the lists above would show up here.
  ASSERT_FALSE(std::filesystem::exists(s.dbPath() + "-wal"));
  ASSERT_FALSE(std::filesystem::exists(s.dbPath() + "-shm"));
  // Taken after the close, because writing the log back may change the main file.
  auto before = std::filesystem::last_write_time(s.dbPath());
  auto size = std::filesystem::file_size(s.dbPath());
  list = ListConnections();
  CVX_ASSERT_OK(list);
  EXPECT_EQ(names(*list), "src,two");
  auto c = ResolveConnection(id);
  CVX_ASSERT_OK(c);
  EXPECT_EQ(std::filesystem::last_write_time(s.dbPath()), before);
  EXPECT_EQ(std::filesystem::file_size(s.dbPath()), size);
  // A reader of a WAL database without its side files has SQLite make them: an empty log and the shared
  // index, private like the store.
  EXPECT_EQ(std::filesystem::file_size(s.dbPath() + "-wal"), 0u);
  for (const char* side : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((s.dbPath() + side).c_str(), &st), 0) << side;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
  }
}

TEST(Keystore, APathWithURICharactersIsReadAsAPath) {
  SavedStore s;
  // In an SQLite URI the question mark would start the query mode=rwc, the hash a fragment, and
  // %20 would turn into a blank.
  EnvVar xdg("XDG_CONFIG_HOME", s.root() + "/a?mode=rwc#b%20 c");
  auto path = mcp::keystore::resolveDBPath();
  ASSERT_TRUE(path);
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  {
    auto st = store::Store::New(*path);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Migrate());
    ASSERT_TRUE((*st)->Close());
  }
  auto list = ListConnections();
  CVX_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  // Read as a URI, the path would stop at the question mark and mode=rwc would create a file named
  // a in the root.
  EXPECT_FALSE(std::filesystem::exists(s.root() + "/a"));
}

}  // namespace
}  // namespace cvx::testing
