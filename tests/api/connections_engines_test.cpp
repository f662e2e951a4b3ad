// The connection endpoints that reach an engine, and the table preview, on PostgreSQL, MariaDB, Firebird 3
// (the servers of scripts/test-servers), a SQLite file and the stand-in HFSQL driver; and the answers chosen
// for adapter failures, with a scripted adapter where no engine here can fail that way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/connections_fixture.hpp"
#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "driver/hfsql/hfsql.hpp"
#include "support/engines/targets.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using cvx::testing::HttpReply;
using json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The eight-byte PNG signature and two more bytes, not a full picture. The golden previews hold it
// as iVBORw0KGgoBAg== with image/png and size_bytes 10, so a change here changes them for each
// engine. The length is passed explicitly and must follow the literal.
const std::string kPNG("\x89PNG\r\n\x1A\n\x01\x02", 10);

// Encodes byte by byte, so "é" in UTF-8 becomes %C3%A9 and "+5" becomes %2B5, where a bare plus
// could be read as a space. The loop takes unsigned char because a negative char would give a
// negative index into hex.
std::string percent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: 0x2B gives '2' and 'B'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One engine's database holding the fixture tables, and the saved connection's settings for it.
struct EngineDB {
  std::string engine;
  domain::Connection conn;  // without id
  // Pasted into the CREATE TABLE text as the type of the data column, so it must be spelt as the
  // engine's SQL expects it.
  std::string blobType;
  // Runs one statement directly on the database, not through the API, with "?" marking the
  // arguments whatever the engine.
  std::function<Result<void>(std::string_view sql, std::vector<sql::Arg>)> exec;
};

// "?" placeholders made "$1", "$2" ... on PostgreSQL.
std::string placeholders(const std::string& engine, std::string_view sql) {
  // The other engines take the text unchanged. On PostgreSQL the scan does not know about quotes,
  // so a "?" inside a string literal would be numbered too; such text has to be passed as an
  // argument. "VALUES (?, ?)" becomes "VALUES ($1, $2)".
  if (engine != "postgresql") return std::string(sql);
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

// The order matters: api_parent and its row must exist before api_child refers to them. The golden
// texts depend on the names, types and order of these definitions, so a change here has to be
// carried into both golden maps.
Result<void> fillFixture(EngineDB& db) {
  Result<void> filled;
  auto run = [&](std::string_view sql, std::vector<sql::Arg> args = {}) {
    if (!filled) return;  // the first failure ends the fill
    // The statement is put before the engine's error, since the same text runs on several engines
    // and may fail on one of them.
    if (auto r = db.exec(sql, std::move(args)); !r) filled = fail(errorf("%s: %w", sql, r.error()));
  };
  run("CREATE TABLE api_parent (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(20))");
  // This table gives the structure and preview tests their variety: a key, a nullable foreign key,
  // a text with a default and a length, and a blob whose type name differs by engine.
  run("CREATE TABLE api_child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER, name VARCHAR(20) DEFAULT 'x', "
      "data " +
      db.blobType + ", CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES api_parent (id))");
  run("CREATE INDEX ix_child_name ON api_child (name)");
  run("CREATE TABLE api_text (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(40))");
  run("INSERT INTO api_parent (id, label) VALUES (1, 'un')");
  // The picture is bound as an argument because its bytes are not valid text and could not be
  // written portably in the SQL.
  run("INSERT INTO api_child (id, parent_id, name, data) VALUES (1, 1, 'a', ?)",
      {sql::Value(Bytes(kPNG.begin(), kPNG.end()))});
  // The NULLs are written out. Leaving name out of the column list would store its default 'x'
  // instead, and the preview tests expect a row with NULL in each column but the key.
  run("INSERT INTO api_child (id, parent_id, name, data) VALUES (2, NULL, NULL, NULL)");
  // Texts that break careless quoting: a quote, a final backslash, both together, a condition in
  // SQL form, characters beyond ASCII, and a plain one. Each is bound, so it is stored exactly as
  // written here.
  const char* texts[] = {"O'Brien", "back\\", "a\\'b", "' OR '1'='1", "café €", "plain"};
  for (int i = 0; i < 6; ++i) {
    // Ids follow the array from 1, so "O'Brien" is row 1 and "plain" is row 6.
    // FiltersFindExactlyTheirRows names rows by these ids, so new texts belong at the end.
    run("INSERT INTO api_text (id, v) VALUES (?, ?)", {sql::Value(std::int64_t{i + 1}), sql::Value(texts[i])});
  }
  return filled;
}

// The stand-in HFSQL fixture: a SQLite file reached through the SQLite adapter to fill it.
struct HFSQLFile {
  std::filesystem::path dir;
  std::unique_ptr<driver::Driver> sqlite;
  // The adapter is closed before its directory is removed. Both members are checked because
  // hfsqlFile() can give up after making the directory but before connecting, and this destructor
  // then does the cleaning.
  ~HFSQLFile() {
    if (sqlite) (void)sqlite->Close();  // teardown
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string path() const { return (dir / "data.sqlite").string(); }
};

// Makes the file once and keeps it until the program ends, so the returned pointer stays valid and
// the caller does not own it. A failure leaves the static pointer null, and the next call starts
// afresh with a new directory.
Result<HFSQLFile*> hfsqlFile() {
  static std::unique_ptr<HFSQLFile> f;
  if (f) return f.get();
  auto made = std::make_unique<HFSQLFile>();
  char tmpl[] = "/tmp/cvx_api_hfsql_XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
  // array and not a pointer to a literal.
  if (!::mkdtemp(tmpl)) return fail("mkdtemp");
  made->dir = tmpl;
  made->sqlite = std::move(*driver::NewDriver("sqlite"));
  driver::ConnectionConfig cfg;
  cfg.SGBDType = domain::SGBDType("sqlite");
  cfg.Database = made->path();
  if (auto c = made->sqlite->Connect(Context(), cfg); !c) return fail(c.error());
  // Stored only after Connect succeeded. On the early returns above, the local owner removes what
  // was already made.
  f = std::move(made);
  return f.get();
}

// The engine's fixture database, made on first use; null when its server is not set.
Result<EngineDB*> engineDB(const std::string& engine) {
  // Shared by the tests of this process, so they see the same tables and must leave the fixture
  // rows as they are. A null entry records that an engine has no server, and later calls return it
  // without asking again. Errors are not recorded.
  static std::map<std::string, std::unique_ptr<EngineDB>> all;
  if (auto it = all.find(engine); it != all.end()) return it->second.get();
  auto db = std::make_unique<EngineDB>();
  db->engine = engine;
  db->conn.Name = "fixture-" + engine;
  db->conn.SGBDType = domain::SGBDType(engine);
  db->conn.TimeoutSec = 10;
  std::shared_ptr<sql::DB> pool;
  // The saved connection names the driver hfsql while the filling goes through the SQLite adapter,
  // and both use the same file. That is how the tests have known rows without writing through the
  // driver they test.
  if (engine == "hfsql") {
    auto file = hfsqlFile();
    if (!file) return fail(file.error());
    HFSQLFile* f = *file;
    db->conn.Host = "127.0.0.1";
    db->conn.Username = "admin";
    db->conn.DatabaseName = f->path();
    db->blobType = "'Binaire'";
    pool = f->sqlite->DB();
  } else {
    auto target = cvx::testing::engine_target(engine);
    if (!target) return fail(target.error());
    cvx::testing::EngineTarget* t = *target;
    // Null without an error means that no server is set; the caller decides whether that is a skip
    // or a failure. It is stored first, so the next test of this engine finds it in the map.
    if (!t) return (all[engine] = nullptr).get();
    if (engine == "sqlite") {
      db->conn.DatabaseName = (t->sqlite_dir / "db.sqlite").string();
    } else {
      // The API is given the settings of the same scratch database that the pool below fills, so
      // its answers can be compared with fillFixture's rows.
      driver::ConnectionConfig cfg = t->scratch->config(engine);
      db->conn.Host = cfg.Host;
      db->conn.Port = cfg.Port;
      db->conn.Username = cfg.Username;
      db->conn.Password = cfg.Password;
      db->conn.DatabaseName = cfg.Database;
    }
    db->blobType = engine == "postgresql" ? "bytea" : "BLOB";
    pool = t->drv->DB();
  }
  // The pool is captured by value as a shared pointer, so it lives as long as this function is
  // kept. The statement's result is dropped and its error passed on.
  db->exec = [pool, engine](std::string_view sql, std::vector<sql::Arg> args) -> Result<void> {
    auto r = pool->exec(Context(), placeholders(engine, sql), sql::Args(args));
    if (!r) return fail(r.error());
    return {};
  };
  // The tables are filled before the entry goes into the map, so a database that was only partly
  // filled is not handed to later tests.
  if (auto r = fillFixture(*db); !r) return fail(r.error());
  return (all[engine] = std::move(db)).get();
}

// Runs each of its tests once per engine. The database behind db is shared between tests, while
// the connection saved under id is made anew by each SetUp.
class EngineEndpoints : public api::testing::ConnectionHandlerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // The base is set up first because the save() below goes through what it prepares.
    ConnectionHandlerTest::SetUp();
    auto found = engineDB(GetParam());
    CVX_ASSERT_OK(found);
    db = *found;
    // A missing server skips the test, or fails it when servers are required, so that such a run
    // cannot pass with engines left out. Either way gtest does not run the test body.
    if (!db) {
      const char* env = cvx::testing::engine_env(GetParam());
      if (cvx::testing::servers_required()) FAIL() << env << " is not set";
      GTEST_SKIP() << env << " is not set";
    }
    id = save(db->conn);
  }

  // Only "test" is a POST, with an empty body, and its query is ignored; the other names are read
  // with GET.
  HttpReply at(const std::string& what, const std::string& query = "") {
    if (what == "test") return api->Post("/api/connections/" + id + "/test", "");
    return get(id, what, query);
  }
  HttpReply preview(const std::string& query) { return at("table-preview", query); }

  // The ids of the rows a filtered preview of api_text finds.
  std::vector<std::int64_t> filtered(const std::string& column, const std::string& value) {
    // The value is percent-encoded but the column is pasted as it is, so column names must be fit
    // for a URL. The limit of 50 is above the table's six rows, so a filter that lets too much
    // through shows in the result.
    auto r = preview("table=api_text&limit=50&filter_column=" + column + "&filter_value=" + percent(value));
    EXPECT_EQ(r.status, 200) << value << ": " << r.body;
    std::vector<std::int64_t> ids;
    Json j = body(r);
    for (const auto& row : j["rows"]) {
      for (auto it = row.begin(); it != row.end(); ++it) {
        // Firebird answers with "ID" and the other engines with "id", so the key is compared in
        // lower case.
        if (unicode::to_lower(it.key()) == "id") ids.push_back(it.value().get<std::int64_t>());
      }
    }
    // The order of the rows is not part of what is checked, so the ids are sorted before the
    // comparison.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  EngineDB* db = nullptr;
  std::string id;
};

// A connection that fails is still a successful request: the answer is 200, and the outcome is in
// "success" and "error".
TEST_P(EngineEndpoints, TestAnswersSuccessOrTheEngineText) {
  auto good = at("test", "");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "{\"success\":true}\n");
  if (GetParam() == "sqlite") {
    // A file: a test and a listing read it without writing a byte, and a missing one is refused, not made.
    auto bytes = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken as the file's full content, so a change of a single byte by the two calls below would
    // be seen.
    const std::string before = bytes(db->conn.DatabaseName);
    EXPECT_EQ(at("test", "").status, 200);
    EXPECT_EQ(at("tables", "").status, 200);
    EXPECT_EQ(bytes(db->conn.DatabaseName), before);
    // A sibling path in the same existing directory, so the file is the one thing missing. SQLite
    // by default creates a missing file when it opens one, which is why the test also checks that
    // no file has appeared and that the error names the path.
    domain::Connection missing = db->conn;
    missing.Name += "-missing";
    missing.DatabaseName = (std::filesystem::path(db->conn.DatabaseName).parent_path() / "missing.sqlite").string();
    auto answer = api->Post("/api/connections/" + save(missing) + "/test", "");
    EXPECT_EQ(answer.status, 200);
    Json j = body(answer);
    EXPECT_EQ(j["success"], false) << answer.body;
    EXPECT_NE(j["error"].get<std::string>().find(missing.DatabaseName), std::string::npos) << answer.body;
    EXPECT_FALSE(std::filesystem::exists(missing.DatabaseName));
    // The refusal case for SQLite is done above. The one below changes a port, which means nothing
    // to a file.
    return;
  }

  // A copy under its own name, saved beside the connection from SetUp, which stays usable.
  domain::Connection refused = db->conn;
  refused.Name += "-refused";
  if (GetParam() == "hfsql") refused.DatabaseName += ".missing";
  else refused.Port = 1;  // nothing listens there
  auto bad = api->Post("/api/connections/" + save(refused) + "/test", "");
  EXPECT_EQ(bad.status, 200);
  Json j = body(bad);
  EXPECT_EQ(j["success"], false) << bad.body;
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  // "success" and "error" are the whole answer.
  EXPECT_EQ(j.size(), 2u);
}

TEST_P(EngineEndpoints, TablesAndDatabases) {
  auto tables = at("tables", "");
  ASSERT_EQ(tables.status, 200) << tables.body;
  std::vector<std::string> names;
  Json listed = body(tables);
  // Firebird reports unquoted names in capitals, so the names are lowered before comparing.
  for (const auto& n : listed["tables"]) names.push_back(unicode::to_lower(n.get<std::string>()));
  // A superset, because the scratch database may hold more: NotANumberAndInfinities adds api_real
  // to the PostgreSQL one.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"api_parent", "api_child", "api_text"}));

  // The listing of databases, and the choice of another one, are tested on these two engines; the
  // others end here.
  if (GetParam() != "postgresql" && GetParam() != "mariadb") return;
  auto databases = at("databases", "");
  ASSERT_EQ(databases.status, 200) << databases.body;
  EXPECT_THAT(body(databases)["databases"], ::testing::Contains(Json(db->conn.DatabaseName)));

  // `database` lists another database than the saved one.
  auto server = cvx::testing::server_from_env(cvx::testing::engine_env(GetParam()));
  // A second database on the same server, reached through the saved connection with just its name
  // replaced.
  auto other = cvx::testing::ScratchDb::create(GetParam(), *server);
  CVX_ASSERT_OK(other);
  auto pool = cvx::testing::open_pool(*other);
  // Its single table makes the check exact: if the database parameter were ignored, the answer
  // would list the api_ tables instead.
  cvx::testing::exec_all(*pool, {"CREATE TABLE only_there (x INTEGER)"});
  auto there = at("tables", "database=" + other->name);
  (void)pool->close();  // the other database is dropped next
  // EXPECT and not ASSERT, so that a wrong answer still reaches the drop at the end.
  EXPECT_EQ(there.status, 200) << there.body;
  EXPECT_EQ(body(there)["tables"], Json::array({"only_there"}));
  (void)other->drop();  // teardown
}

// The engines word a missing table differently, but the answer must be the same bytes for each,
// with a code that clients can test.
TEST_P(EngineEndpoints, MissingTablesAre404) {
  const std::string notFound = R"({"code":"table_not_found","error":"table does not exist"})"
                               "\n";
  auto schema = at("table-schema", "table=api_nope");
  EXPECT_EQ(schema.status, 404) << schema.body;
  EXPECT_EQ(schema.body, notFound);
  // The plain and the typed preview must refuse alike.
  for (const char* form : {"", "&cell_format=typed-v1"}) {
    auto r = preview(std::string("table=api_nope") + form);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body, notFound);
  }
  // An empty name counts as a missing parameter, answered with 400, and not as a table that was
  // not found.
  auto required = at("table-schema", "table=");
  EXPECT_EQ(required.status, 400);
  EXPECT_EQ(required.body, "{\"error\":\"table query parameter is required\"}\n");
}

// Each filter must compare the text exactly as stored, whatever the engine's rules for quotes and
// backslashes, and must find the column whatever its case.
TEST_P(EngineEndpoints, FiltersFindExactlyTheirRows) {
  struct Case {
    std::string column, value;
    std::vector<std::int64_t> ids;
  };
  // The fourth value, if pasted into the SQL, would make the condition true for all six rows; it
  // must find row 4 alone. An empty value finds nothing, so it is not taken as "no filter". A lone
  // backslash finds nothing although rows 2 and 3 contain one, so the match is on the whole value.
  // "+5" on the id is compared as a number and finds row 5.
  const Case cases[] = {
      {"v", "O'Brien", {1}}, {"V", "back\\", {2}}, {"v", "a\\'b", {3}}, {"v", "' OR '1'='1", {4}},
      {"v", "café €", {5}},  {"v", "", {}},        {"v", "\\", {}},     {"ID", "+5", {5}},
  };
  for (const Case& c : cases) EXPECT_EQ(filtered(c.column, c.value), c.ids) << c.column << "=" << c.value;

  // An unknown column is the caller's mistake and answers 400 with its own code, which keeps it
  // apart from a filter that matches no row.
  auto noColumn = preview("table=api_text&filter_column=nope&filter_value=1");
  EXPECT_EQ(noColumn.status, 400);
  EXPECT_EQ(noColumn.body, R"({"code":"invalid_preview_filter","error":"filter column does not exist"})"
                           "\n");
}

// The plain and typed answers of one table (a key, a foreign key but on HFSQL, a blob, a row of NULLs).
TEST_P(EngineEndpoints, PreviewGolden) {
  // The first text of each pair is the plain answer, the second the typed one. The raw strings are
  // pieces of a single line, joined by the compiler, so a cut may fall inside a word. "columns"
  // keeps the table's order while the keys of a row are sorted. Firebird's names are in capitals,
  // and HFSQL's parent_id has no foreign key.
  const std::map<std::string, std::pair<std::string, std::string>> golden = {
      {"postgresql",
       {R"j({"columns":["id","parent_id","name","data"],"count":2,"rows":[{"data":"iVBORw0KGgoBAg==","id":1,"nam)j"
        R"j(e":"a","parent_id":1},{"data":null,"id":2,"name":null,"parent_id":null}]})j",
        R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[{"name":"id","data_type":"integer","go_t)j"
        R"j(ype":"int64","nullable":false,"max_length":0,"precision":32,"scale":0,"roles":["primary_key"],"forei)j"
        R"j(gn_keys":[]},{"name":"parent_id","data_type":"integer","go_type":"int64","nullable":true,"max_length)j"
        R"j(":0,"precision":32,"scale":0,"roles":["foreign_key"],"foreign_keys":[{"name":"fk_child_parent","colu)j"
        R"j(mns":["parent_id"],"referenced_table":"api_parent","referenced_columns":["id"],"on_update":"NO ACTIO)j"
        R"j(N","on_delete":"NO ACTION","origin":"catalog","confidence":1}]},{"name":"name","data_type":"characte)j"
        R"j(r varying","go_type":"string","nullable":true,"max_length":20,"precision":0,"scale":0,"roles":[],"fo)j"
        R"j(reign_keys":[]},{"name":"data","data_type":"bytea","go_type":"[]byte","nullable":true,"max_length":0)j"
        R"j(,"precision":0,"scale":0,"roles":[],"foreign_keys":[]}],"rows":[{"cells":{"data":{"kind":"image","st)j"
        R"j(ate":"available","source_type":"bytea","media":{"mime_type":"image/png","size_bytes":10,"base64":"iV)j"
        R"j(BORw0KGgoBAg=="}},"id":{"kind":"integer","state":"available","raw":"1","source_type":"integer"},"nam)j"
        R"j(e":{"kind":"short_text","state":"available","raw":"a","source_type":"character varying"},"parent_id")j"
        R"j(:{"kind":"integer","state":"available","raw":"1","source_type":"integer"}}},{"cells":{"data":{"kind")j"
        R"j(:"null","state":"available","source_type":"bytea"},"id":{"kind":"integer","state":"available","raw":)j"
        R"j("2","source_type":"integer"},"name":{"kind":"null","state":"available","source_type":"character vary)j"
        R"j(ing"},"parent_id":{"kind":"null","state":"available","source_type":"integer"}}}],"count":2})j"}},
      {"mariadb",
       {R"j({"columns":["id","parent_id","name","data"],"count":2,"rows":[{"data":"iVBORw0KGgoBAg==","id":1,"nam)j"
        R"j(e":"a","parent_id":1},{"data":null,"id":2,"name":null,"parent_id":null}]})j",
        R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[{"name":"id","data_type":"int(11)","go_t)j"
        R"j(ype":"int64","nullable":false,"max_length":0,"precision":10,"scale":0,"roles":["primary_key"],"forei)j"
        R"j(gn_keys":[]},{"name":"parent_id","data_type":"int(11)","go_type":"int64","nullable":true,"max_length)j"
        R"j(":0,"precision":10,"scale":0,"roles":["foreign_key"],"foreign_keys":[{"name":"fk_child_parent","colu)j"
        R"j(mns":["parent_id"],"referenced_table":"api_parent","referenced_columns":["id"],"on_update":"RESTRICT)j"
        R"j(","on_delete":"RESTRICT","origin":"catalog","confidence":1}]},{"name":"name","data_type":"varchar(20)j"
        R"j()","go_type":"string","nullable":true,"max_length":20,"precision":0,"scale":0,"roles":[],"foreign_ke)j"
        R"j(ys":[]},{"name":"data","data_type":"blob","go_type":"[]byte","nullable":true,"max_length":65535,"pre)j"
        R"j(cision":0,"scale":0,"roles":[],"foreign_keys":[]}],"rows":[{"cells":{"data":{"kind":"image","state":)j"
        R"j("available","source_type":"blob","media":{"mime_type":"image/png","size_bytes":10,"base64":"iVBORw0K)j"
        R"j(GgoBAg=="}},"id":{"kind":"integer","state":"available","raw":"1","source_type":"int(11)"},"name":{"k)j"
        R"j(ind":"short_text","state":"available","raw":"a","source_type":"varchar(20)"},"parent_id":{"kind":"in)j"
        R"j(teger","state":"available","raw":"1","source_type":"int(11)"}}},{"cells":{"data":{"kind":"null","sta)j"
        R"j(te":"available","source_type":"blob"},"id":{"kind":"integer","state":"available","raw":"2","source_t)j"
        R"j(ype":"int(11)"},"name":{"kind":"null","state":"available","source_type":"varchar(20)"},"parent_id":{)j"
        R"j("kind":"null","state":"available","source_type":"int(11)"}}}],"count":2})j"}},
      {"firebird",
       {R"j({"columns":["ID","PARENT_ID","NAME","DATA"],"count":2,"rows":[{"DATA":"iVBORw0KGgoBAg==","ID":1,"NAM)j"
        R"j(E":"a","PARENT_ID":1},{"DATA":null,"ID":2,"NAME":null,"PARENT_ID":null}]})j",
        R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[{"name":"ID","data_type":"INTEGER","go_t)j"
        R"j(ype":"int64","nullable":false,"max_length":4,"precision":0,"scale":0,"roles":["primary_key"],"foreig)j"
        R"j(n_keys":[]},{"name":"PARENT_ID","data_type":"INTEGER","go_type":"int64","nullable":true,"max_length")j"
        R"j(:4,"precision":0,"scale":0,"roles":["foreign_key"],"foreign_keys":[{"name":"FK_CHILD_PARENT","column)j"
        R"j(s":["PARENT_ID"],"referenced_table":"API_PARENT","referenced_columns":["ID"],"on_update":"RESTRICT",)j"
        R"j("on_delete":"RESTRICT","origin":"catalog","confidence":1}]},{"name":"NAME","data_type":"VARCHAR","go)j"
        R"j(_type":"string","nullable":true,"max_length":20,"precision":0,"scale":0,"roles":[],"foreign_keys":[])j"
        R"j(},{"name":"DATA","data_type":"BLOB","go_type":"[]byte","nullable":true,"max_length":8,"precision":0,)j"
        R"j("scale":0,"roles":[],"foreign_keys":[]}],"rows":[{"cells":{"DATA":{"kind":"image","state":"available)j"
        R"j(","source_type":"BLOB","media":{"mime_type":"image/png","size_bytes":10,"base64":"iVBORw0KGgoBAg=="})j"
        R"j(},"ID":{"kind":"integer","state":"available","raw":"1","source_type":"INTEGER"},"NAME":{"kind":"shor)j"
        R"j(t_text","state":"available","raw":"a","source_type":"VARCHAR"},"PARENT_ID":{"kind":"integer","state")j"
        R"j(:"available","raw":"1","source_type":"INTEGER"}}},{"cells":{"DATA":{"kind":"null","state":"available)j"
        R"j(","source_type":"BLOB"},"ID":{"kind":"integer","state":"available","raw":"2","source_type":"INTEGER")j"
        R"j(},"NAME":{"kind":"null","state":"available","source_type":"VARCHAR"},"PARENT_ID":{"kind":"null","sta)j"
        R"j(te":"available","source_type":"INTEGER"}}}],"count":2})j"}},
      {"sqlite",
       {R"j({"columns":["id","parent_id","name","data"],"count":2,"rows":[{"data":"iVBORw0KGgoBAg==","id":1,"nam)j"
        R"j(e":"a","parent_id":1},{"data":null,"id":2,"name":null,"parent_id":null}]})j",
        R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[{"name":"id","data_type":"INTEGER","go_t)j"
        R"j(ype":"int64","nullable":false,"max_length":0,"precision":0,"scale":0,"roles":["primary_key","auto_in)j"
        R"j(crement"],"foreign_keys":[]},{"name":"parent_id","data_type":"INTEGER","go_type":"int64","nullable":)j"
        R"j(true,"max_length":0,"precision":0,"scale":0,"roles":["foreign_key"],"foreign_keys":[{"name":"fk_api_)j"
        R"j(child_0","columns":["parent_id"],"referenced_table":"api_parent","referenced_columns":["id"],"on_upd)j"
        R"j(ate":"NO ACTION","on_delete":"NO ACTION","origin":"catalog","confidence":1}]},{"name":"name","data_t)j"
        R"j(ype":"VARCHAR(20)","go_type":"string","nullable":true,"max_length":20,"precision":0,"scale":0,"roles)j"
        R"j(":[],"foreign_keys":[]},{"name":"data","data_type":"BLOB","go_type":"[]byte","nullable":true,"max_le)j"
        R"j(ngth":0,"precision":0,"scale":0,"roles":[],"foreign_keys":[]}],"rows":[{"cells":{"data":{"kind":"ima)j"
        R"j(ge","state":"available","source_type":"BLOB","media":{"mime_type":"image/png","size_bytes":10,"base6)j"
        R"j(4":"iVBORw0KGgoBAg=="}},"id":{"kind":"integer","state":"available","raw":"1","source_type":"INTEGER")j"
        R"j(},"name":{"kind":"short_text","state":"available","raw":"a","source_type":"VARCHAR(20)"},"parent_id")j"
        R"j(:{"kind":"integer","state":"available","raw":"1","source_type":"INTEGER"}}},{"cells":{"data":{"kind")j"
        R"j(:"null","state":"available","source_type":"BLOB"},"id":{"kind":"integer","state":"available","raw":")j"
        R"j(2","source_type":"INTEGER"},"name":{"kind":"null","state":"available","source_type":"VARCHAR(20)"},")j"
        R"j(parent_id":{"kind":"null","state":"available","source_type":"INTEGER"}}}],"count":2})j"}},
      {"hfsql",
       {R"j({"columns":["id","parent_id","name","data"],"count":2,"rows":[{"data":"iVBORw0KGgoBAg==","id":1,"nam)j"
        R"j(e":"a","parent_id":1},{"data":null,"id":2,"name":null,"parent_id":null}]})j",
        R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[{"name":"id","data_type":"INTEGER","go_t)j"
        R"j(ype":"int64","nullable":false,"max_length":0,"precision":0,"scale":0,"roles":["primary_key","auto_in)j"
        R"j(crement"],"foreign_keys":[]},{"name":"parent_id","data_type":"INTEGER","go_type":"int64","nullable":)j"
        R"j(true,"max_length":0,"precision":0,"scale":0,"roles":[],"foreign_keys":[]},{"name":"name","data_type")j"
        R"j(:"VARCHAR","go_type":"string","nullable":true,"max_length":20,"precision":0,"scale":0,"roles":[],"fo)j"
        R"j(reign_keys":[]},{"name":"data","data_type":"LONGVARBINARY","go_type":"[]byte","nullable":true,"max_l)j"
        R"j(ength":0,"precision":0,"scale":0,"roles":[],"foreign_keys":[]}],"rows":[{"cells":{"data":{"kind":"im)j"
        R"j(age","state":"available","source_type":"LONGVARBINARY","media":{"mime_type":"image/png","size_bytes")j"
        R"j(:10,"base64":"iVBORw0KGgoBAg=="}},"id":{"kind":"integer","state":"available","raw":"1","source_type")j"
        R"j(:"INTEGER"},"name":{"kind":"short_text","state":"available","raw":"a","source_type":"VARCHAR"},"pare)j"
        R"j(nt_id":{"kind":"integer","state":"available","raw":"1","source_type":"INTEGER"}}},{"cells":{"data":{)j"
        R"j("kind":"null","state":"available","source_type":"LONGVARBINARY"},"id":{"kind":"integer","state":"ava)j"
        R"j(ilable","raw":"2","source_type":"INTEGER"},"name":{"kind":"null","state":"available","source_type":")j"
        R"j(VARCHAR"},"parent_id":{"kind":"null","state":"available","source_type":"INTEGER"}}}],"count":2})j"}},
  };
  auto plain = preview("table=api_child");
  EXPECT_EQ(plain.status, 200);
  // at() throws for an engine without an entry, so an engine added to the suite needs a text here
  // and in TableStructureGolden. The answer ends with a newline that the golden text leaves out.
  EXPECT_EQ(plain.body, golden.at(GetParam()).first + "\n");
  auto typed = preview("table=api_child&cell_format=typed-v1");
  EXPECT_EQ(typed.status, 200);
  // In the typed form, values travel as text: the id is "raw":"1" where the plain form has the
  // number 1. A NULL becomes a cell of kind "null" without "raw".
  EXPECT_EQ(typed.body, golden.at(GetParam()).second + "\n");
  // "count" is the number of rows in the answer, here 1, not the two rows of the table.
  auto one = preview("table=api_child&cell_format=typed-v1&limit=1");
  EXPECT_EQ(body(one)["count"], 1);
}

// The table structure as the adapters read it: capitalised keys, lower-case foreign keys, null for an absent
// default and for absent lists.
TEST_P(EngineEndpoints, TableStructureGolden) {
  // The names in these texts partly come from the engine. Firebird numbers unnamed constraints in
  // order of creation: NOT NULL and key of api_parent take 1 and 2, those of api_child 3 and 4,
  // hence INTEG_4. An unnamed constraint added earlier in fillFixture would shift it. MariaDB adds
  // an index named after the foreign key and gives an absent default as the text "NULL", while
  // SQLite adds "Affinity" and "child_table".
  const std::map<std::string, std::string> golden = {
      {"postgresql",
       R"j({"Name":"api_child","Columns":[{"Name":"id","DataType":"integer","GoType":"int64","IsNullable":false)j"
       R"j(,"IsPrimaryKey":true,"IsAutoIncr":false,"MaxLength":0,"Precision":32,"Scale":0,"DefaultValue":null},)j"
       R"j({"Name":"parent_id","DataType":"integer","GoType":"int64","IsNullable":true,"IsPrimaryKey":false,"Is)j"
       R"j(AutoIncr":false,"MaxLength":0,"Precision":32,"Scale":0,"DefaultValue":null},{"Name":"name","DataType)j"
       R"j(":"character varying","GoType":"string","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"M)j"
       R"j(axLength":20,"Precision":0,"Scale":0,"DefaultValue":"'x'::character varying"},{"Name":"data","DataTy)j"
       R"j(pe":"bytea","GoType":"[]byte","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":)j"
       R"j(0,"Precision":0,"Scale":0,"DefaultValue":null}],"Indexes":[{"Name":"api_child_pkey","Columns":["id"])j"
       R"j(,"IsUnique":true,"IsPrimary":true,"AfterLoad":false,"NullableColumns":null},{"Name":"ix_child_name",)j"
       R"j("Columns":["name"],"IsUnique":false,"IsPrimary":false,"AfterLoad":false,"NullableColumns":null}],"Fo)j"
       R"j(reignKeys":[{"name":"fk_child_parent","columns":["parent_id"],"referenced_table":"api_parent","refer)j"
       R"j(enced_columns":["id"],"on_update":"NO ACTION","on_delete":"NO ACTION","origin":"catalog","confidence)j"
       R"j(":1}],"PrimaryKeyInferred":false})j"},
      {"mariadb",
       R"j({"Name":"api_child","Columns":[{"Name":"id","DataType":"int(11)","GoType":"int64","IsNullable":false)j"
       R"j(,"IsPrimaryKey":true,"IsAutoIncr":false,"MaxLength":0,"Precision":10,"Scale":0,"DefaultValue":null},)j"
       R"j({"Name":"parent_id","DataType":"int(11)","GoType":"int64","IsNullable":true,"IsPrimaryKey":false,"Is)j"
       R"j(AutoIncr":false,"MaxLength":0,"Precision":10,"Scale":0,"DefaultValue":"NULL"},{"Name":"name","DataTy)j"
       R"j(pe":"varchar(20)","GoType":"string","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLe)j"
       R"j(ngth":20,"Precision":0,"Scale":0,"DefaultValue":"'x'"},{"Name":"data","DataType":"blob","GoType":"[])j"
       R"j(byte","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":65535,"Precision":0,"Sca)j"
       R"j(le":0,"DefaultValue":"NULL"}],"Indexes":[{"Name":"fk_child_parent","Columns":["parent_id"],"IsUnique)j"
       R"j(":false,"IsPrimary":false,"AfterLoad":false,"NullableColumns":null},{"Name":"ix_child_name","Columns)j"
       R"j(":["name"],"IsUnique":false,"IsPrimary":false,"AfterLoad":false,"NullableColumns":null},{"Name":"PRI)j"
       R"j(MARY","Columns":["id"],"IsUnique":true,"IsPrimary":true,"AfterLoad":false,"NullableColumns":null}],")j"
       R"j(ForeignKeys":[{"name":"fk_child_parent","columns":["parent_id"],"referenced_table":"api_parent","ref)j"
       R"j(erenced_columns":["id"],"on_update":"RESTRICT","on_delete":"RESTRICT","origin":"catalog","confidence)j"
       R"j(":1}],"PrimaryKeyInferred":false})j"},
      {"firebird",
       R"j({"Name":"API_CHILD","Columns":[{"Name":"ID","DataType":"INTEGER","GoType":"int64","IsNullable":false)j"
       R"j(,"IsPrimaryKey":true,"IsAutoIncr":false,"MaxLength":4,"Precision":0,"Scale":0,"DefaultValue":null},{)j"
       R"j("Name":"PARENT_ID","DataType":"INTEGER","GoType":"int64","IsNullable":true,"IsPrimaryKey":false,"IsA)j"
       R"j(utoIncr":false,"MaxLength":4,"Precision":0,"Scale":0,"DefaultValue":null},{"Name":"NAME","DataType":)j"
       R"j("VARCHAR","GoType":"string","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":20)j"
       R"j(,"Precision":0,"Scale":0,"DefaultValue":"'x'"},{"Name":"DATA","DataType":"BLOB","GoType":"[]byte","I)j"
       R"j(sNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":8,"Precision":0,"Scale":0,"Defau)j"
       R"j(ltValue":null}],"Indexes":[{"Name":"INTEG_4","Columns":["ID"],"IsUnique":true,"IsPrimary":true,"Afte)j"
       R"j(rLoad":false,"NullableColumns":null},{"Name":"IX_CHILD_NAME","Columns":["NAME"],"IsUnique":false,"Is)j"
       R"j(Primary":false,"AfterLoad":false,"NullableColumns":null}],"ForeignKeys":[{"name":"FK_CHILD_PARENT",")j"
       R"j(columns":["PARENT_ID"],"referenced_table":"API_PARENT","referenced_columns":["ID"],"on_update":"REST)j"
       R"j(RICT","on_delete":"RESTRICT","origin":"catalog","confidence":1}],"PrimaryKeyInferred":false})j"},
      {"sqlite",
       R"j({"Name":"api_child","Columns":[{"Name":"id","DataType":"INTEGER","GoType":"int64","IsNullable":false)j"
       R"j(,"IsPrimaryKey":true,"IsAutoIncr":true,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null,"Af)j"
       R"j(finity":"INTEGER"},{"Name":"parent_id","DataType":"INTEGER","GoType":"int64","IsNullable":true,"IsPr)j"
       R"j(imaryKey":false,"IsAutoIncr":false,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null,"Affini)j"
       R"j(ty":"INTEGER"},{"Name":"name","DataType":"VARCHAR(20)","GoType":"string","IsNullable":true,"IsPrimar)j"
       R"j(yKey":false,"IsAutoIncr":false,"MaxLength":20,"Precision":0,"Scale":0,"DefaultValue":"'x'","Affinity)j"
       R"j(":"TEXT"},{"Name":"data","DataType":"BLOB","GoType":"[]byte","IsNullable":true,"IsPrimaryKey":false,)j"
       R"j("IsAutoIncr":false,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null,"Affinity":"BLOB"}],"In)j"
       R"j(dexes":[{"Name":"ix_child_name","Columns":["name"],"IsUnique":false,"IsPrimary":false,"AfterLoad":fa)j"
       R"j(lse,"NullableColumns":null}],"ForeignKeys":[{"name":"fk_api_child_0","child_table":"api_child","colu)j"
       R"j(mns":["parent_id"],"referenced_table":"api_parent","referenced_columns":["id"],"on_update":"NO ACTIO)j"
       R"j(N","on_delete":"NO ACTION","origin":"catalog","confidence":1}],"PrimaryKeyInferred":false})j"},
      {"hfsql",
       R"j({"Name":"api_child","Columns":[{"Name":"id","DataType":"INTEGER","GoType":"int64","IsNullable":false)j"
       R"j(,"IsPrimaryKey":true,"IsAutoIncr":true,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null},{")j"
       R"j(Name":"parent_id","DataType":"INTEGER","GoType":"int64","IsNullable":true,"IsPrimaryKey":false,"IsAu)j"
       R"j(toIncr":false,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null},{"Name":"name","DataType":")j"
       R"j(VARCHAR","GoType":"string","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":20,)j"
       R"j("Precision":0,"Scale":0,"DefaultValue":null},{"Name":"data","DataType":"LONGVARBINARY","GoType":"[]b)j"
       R"j(yte","IsNullable":true,"IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":0,"Precision":0,"Scale":0)j"
       R"j(,"DefaultValue":null}],"Indexes":[{"Name":"PK_api_child","Columns":["id"],"IsUnique":true,"IsPrimary)j"
       R"j(":true,"AfterLoad":false,"NullableColumns":null},{"Name":"IDX_api_child_parent_id","Columns":["paren)j"
       R"j(t_id"],"IsUnique":false,"IsPrimary":false,"AfterLoad":false,"NullableColumns":null},{"Name":"IDX_api)j"
       R"j(_child_name","Columns":["name"],"IsUnique":false,"IsPrimary":false,"AfterLoad":false,"NullableColumn)j"
       R"j(s":null}],"ForeignKeys":null,"PrimaryKeyInferred":false})j"},
  };
  auto r = at("table-schema", "table=api_child");
  // ASSERT, because an error answer compared with the long golden text would hide its own message.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, golden.at(GetParam()) + "\n");
}

// The lambda uses the engine's name as the test's suffix, as in TablesAndDatabases/sqlite. gtest
// allows only letters, digits and underscores there, so an engine's name has to keep to these.
INSTANTIATE_TEST_SUITE_P(Engines, EngineEndpoints,
                         ::testing::Values("postgresql", "mariadb", "firebird", "sqlite", "hfsql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace cvx::api

namespace cvx::api {
namespace {

// A stand-in HFSQL file of one test, filled through the SQLite adapter; switches go in its settings table.
class HFSQLEndpoints : public testing::ConnectionHandlerTest {
 protected:
  // A file of its own for each test, not the shared one of hfsqlFile(), because a switch written
  // for one test would change what the driver answers in the others.
  void SetUp() override {
    ConnectionHandlerTest::SetUp();
    char tmpl[] = "/tmp/cvx_api_hfsql_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = std::move(*driver::NewDriver("sqlite"));
    driver::ConnectionConfig cfg;
    cfg.SGBDType = domain::SGBDType("sqlite");
    cfg.Database = dir + "/data.sqlite";
    ASSERT_TRUE(file->Connect(Context(), cfg));
    // Made empty, so the driver behaves normally until a test inserts a switch. The inserts in the
    // tests rely on this table being there.
    exec("CREATE TABLE _standin_settings (name TEXT PRIMARY KEY, value TEXT)");
    domain::Connection c;
    c.Name = "hfsql";
    c.SGBDType = domain::SGBDType(domain::SGBDType::HFSQL);
    c.Host = "127.0.0.1";
    c.Username = "admin";
    c.DatabaseName = cfg.Database;
    // Short, so that the test with a hanging catalogue gets its answer soon.
    c.TimeoutSec = 1;
    id = save(c);
  }
  // The directory is removed last, after the adapter and the base fixture are done with the file.
  // The adapter may be null when SetUp stopped early.
  void TearDown() override {
    if (file) (void)file->Close();  // teardown
    ConnectionHandlerTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  // A failed statement ends this helper, not the test, so the message carries the SQL to show
  // which step went wrong.
  void exec(const std::string& sql) {
    auto r = file->ExecSQL(Context(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  std::string dir, id;
  std::unique_ptr<driver::Driver> file;
};

TEST_F(HFSQLEndpoints, RemoteCatalogueUnavailable) {
  // Created while the catalogue is still readable, so there is a table to list and an empty
  // database is not the cause of the refusal.
  exec("CREATE TABLE t1 (x INTEGER)");
  exec("INSERT INTO _standin_settings VALUES ('HANG_TABLES', '30')");  // every catalogue read hangs
  auto r = get(id, "tables");
  // A catalogue that does not answer in time has its own status and code, so a client can tell it
  // from an empty list. Only the start of the error text is compared.
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(body(r)["code"], "HFSQL_REMOTE_CATALOG_UNAVAILABLE");
  EXPECT_THAT(body(r)["error"].get<std::string>(), StartsWith("hfsql: catalogue distant indisponible"));
}

TEST_F(HFSQLEndpoints, AnInferredKeyInTheStructure) {
  // IDclients is declared without PRIMARY KEY, and the structure still reports it as the key.
  exec("CREATE TABLE clients (IDclients INTEGER NOT NULL, nom VARCHAR(20))");
  exec("INSERT INTO clients VALUES (1, 'a'), (2, 'b')");
  auto r = get(id, "table-schema", "table=clients");
  EXPECT_EQ(r.status, 200);
  // "PrimaryKeyInferred" is true here, against false for api_child, whose key is declared. The
  // inferred column also gets IsPrimaryKey, IsAutoIncr and an entry PK_clients, so the flag at the
  // end is what tells a client that the key was deduced.
  EXPECT_EQ(
      r.body,
      R"j({"Name":"clients","Columns":[{"Name":"IDclients","DataType":"INTEGER","GoType":"int64",)j"
      R"j("IsNullable":false,"IsPrimaryKey":true,"IsAutoIncr":true,"MaxLength":0,"Precision":0,"Scale":0,)j"
      R"j("DefaultValue":null},{"Name":"nom","DataType":"VARCHAR","GoType":"string","IsNullable":true,)j"
      R"j("IsPrimaryKey":false,"IsAutoIncr":false,"MaxLength":20,"Precision":0,"Scale":0,"DefaultValue":null}],)j"
      R"j("Indexes":[{"Name":"PK_clients","Columns":["IDclients"],"IsUnique":true,"IsPrimary":true,)j"
      R"j("AfterLoad":false,"NullableColumns":null},{"Name":"IDX_clients_nom","Columns":["nom"],"IsUnique":false,)j"
      R"j("IsPrimary":false,"AfterLoad":false,"NullableColumns":null}],"ForeignKeys":null,"PrimaryKeyInferred":true})j"
      "\n");
}

// One value that cannot be read must cost its own row and not the whole preview.
TEST_F(HFSQLEndpoints, RowsThatCannotBeReadAreKept) {
  exec("CREATE TABLE ventes (id INTEGER PRIMARY KEY, jour 'Date')");
  // The first row has a date and will fail; the second has NULL, so there is no date to spoil and
  // it must come through.
  exec("INSERT INTO ventes VALUES (1, '2024-01-15')");
  exec("INSERT INTO ventes VALUES (2, NULL)");
  exec("INSERT INTO _standin_settings VALUES ('INVALID_DATES', '1')");  // every date comes back with month 0
  auto plain = get(id, "table-preview", "table=ventes");
  EXPECT_EQ(plain.status, 200) << plain.body;
  // The failed row keeps its place and is counted. In the plain form it is an object with the
  // single key _preview_error in place of its columns.
  EXPECT_EQ(plain.body,
            R"({"columns":["id","jour"],"count":2,"rows":[{"_preview_error":"row_scan_failed"},{"id":2,"jour":null}]})"
            "\n");
  auto typed = get(id, "table-preview", "table=ventes&cell_format=typed-v1");
  EXPECT_EQ(typed.status, 200) << typed.body;
  Json t = body(typed);
  EXPECT_EQ(t["count"], 2);
  // The typed form puts an "error" object where "cells" would be, so a reader has to look for it
  // before using the cells.
  EXPECT_EQ(t["rows"][0], Json::parse(R"({"error":{"code":"row_scan_failed"}})"));
  EXPECT_EQ(t["rows"][1]["cells"]["jour"]["kind"], "null");
}

using PostgresPreview = testing::ConnectionHandlerTest;

// Floating-point values that JSON numbers cannot express, and the way each preview form writes
// them. It is tied to PostgreSQL and so is not a parameterised test; it repeats the check for a
// missing server itself.
TEST_F(PostgresPreview, NotANumberAndInfinities) {
  auto found = engineDB("postgresql");
  CVX_ASSERT_OK(found);
  EngineDB* db = *found;
  if (!db) {
    if (cvx::testing::servers_required()) FAIL() << "CVX_TEST_PG is not set";
    GTEST_SKIP() << "CVX_TEST_PG is not set";
  }
  // Created in the scratch database that the EngineEndpoints tests on PostgreSQL also use, so its
  // name must not be one of theirs.
  ASSERT_TRUE(db->exec("CREATE TABLE api_real (id INTEGER PRIMARY KEY, r REAL, d DOUBLE PRECISION)", {}));
  // The special values are spread over a REAL and a DOUBLE PRECISION column, and 0.1 is stored in
  // both, since the two widths are read differently.
  ASSERT_TRUE(
      db->exec("INSERT INTO api_real VALUES (1, 'NaN', 'Infinity'), (2, '-Infinity', 0.1), (3, 0.1, 1e-7)", {}));
  std::string id = save(db->conn);
  auto plain = get(id, "table-preview", "table=api_real");
  EXPECT_EQ(plain.status, 200);
  // NaN and the infinities are strings here, the others numbers. The REAL 0.1 must come out as
  // 0.1; widened to a double without care it would show as 0.10000000149011612.
  EXPECT_EQ(plain.body, R"({"columns":["id","r","d"],"count":3,"rows":[{"d":"+Inf","id":1,"r":"NaN"},)"
                        R"({"d":0.1,"id":2,"r":"-Inf"},{"d":1e-7,"id":3,"r":0.1}]})"
                        "\n");
  auto typed = get(id, "table-preview", "table=api_real&cell_format=typed-v1");
  EXPECT_EQ(typed.status, 200);
  Json t = body(typed);
  std::vector<std::string> raws;
  for (const auto& row : t["rows"]) {
    // r before d, row by row, which is the order the list below expects.
    raws.push_back(row["cells"]["r"]["raw"].get<std::string>());
    raws.push_back(row["cells"]["d"]["raw"].get<std::string>());
    // NaN and the infinities keep the kind of their column; the special value shows in "raw"
    // alone.
    EXPECT_EQ(row["cells"]["r"]["kind"], "decimal");
  }
  // Rows in order: NaN and +Inf, -Inf and 0.1, 0.1 and 0.0000001. The typed form writes the last
  // one without an exponent, where the plain form has 1e-7.
  EXPECT_EQ(raws, (std::vector<std::string>{"NaN", "+Inf", "-Inf", "0.1", "0.1", "0.0000001"}));
}

}  // namespace
}  // namespace cvx::api
