// The answers the connection endpoints and the preview choose for each adapter outcome, with a scripted
// adapter: engine failures, HFSQL's listing sentinels, the preview's parameters and its row reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/connections_fixture.hpp"
#include "api/scripted_driver.hpp"
#include "base/format.hpp"
#include "driver/hfsql/hfsql.hpp"

namespace cvx::api {
namespace {

using cvx::testing::HttpReply;
using json::Json;
using testing::Script;
using testing::ScriptedDriver;

// Runs HTTP requests through the real router and handler while the engine side is played by a
// ScriptedDriver. A test writes the outcomes it wants into `script`, sends a request with `call`,
// then compares the status and the exact body and reads back what the adapter recorded in that
// same `script`: how often it was made and closed, which queries it ran. The connections
// themselves are real rows in the store, so the saved type and database name reach the handler as
// they normally would. Because results and counters live in one object, a fresh `Script` has to be
// assigned before a request whose counts should start from zero.
class ScriptedEndpoints : public testing::ConnectionHandlerTest {
 protected:
  // The base must run first, since it creates the repository that `saveOf` writes to. Replacing
  // `drivers` afterwards still takes effect, because the handler was given a lambda that reads
  // that member at each request rather than a copy of the factory.
  void SetUp() override {
    ConnectionHandlerTest::SetUp();
    drivers = [this](std::string_view) -> Result<std::unique_ptr<driver::Driver>> {
      // A failed `factory` stands for a type no driver can be built for, so no ScriptedDriver
      // exists and `script.made` stays at 0.
      if (!factory) return fail(factory.error());
      return std::unique_ptr<driver::Driver>(std::make_unique<ScriptedDriver>(script));
    };
    id = saveOf("mysql");
  }

  // The counter keeps names distinct within a test: the fixture's own connection is "mysql1", and
  // a later `saveOf("hfsql")` is named "hfsql2". The database "saved_db" is the one expected when
  // a request names none.
  std::string saveOf(const std::string& type) {
    domain::Connection c;
    c.Name = type + std::to_string(++saved);
    c.SGBDType = domain::SGBDType(type);
    c.Host = "h";
    c.Username = "u";
    c.DatabaseName = "saved_db";
    return save(c);
  }

  // The operation `what` ("test", "tables", "table-preview" ...) of the connection `on` (the fixture's own by
  // default).
  HttpReply call(const std::string& what, const std::string& query, const std::string& on = "") {
    // An empty `on` selects the connection saved in SetUp, which has type "mysql".
    const std::string& target = on.empty() ? id : on;
    // The connection test is the one operation sent as a POST; `query` is ignored for it.
    if (what == "test") return api->Post("/api/connections/" + target + "/test", "");
    return get(target, what, query);
  }

  Script script;
  // Starts as a success, so adapters are built until a test assigns a failure.
  Result<void> factory;
  std::string id;
  int saved = 0;
};

TEST_F(ScriptedEndpoints, EngineFailuresAndTheAdapterClosedOnEveryWay) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::string op;
    std::string query;
    int status;
    std::string answer;
  };
  // A failed connection test is still a 200, with the failure in the body, whereas the same
  // connect failure on "databases" is a 500. The HFSQL sentinel gets no special status on a MySQL
  // connection, even wrapped, and error 1146 on the schema turns into a 404 with a code instead of
  // the engine's text.
  const Case cases[] = {
      {"test succeeds", [](Script&) {}, "test", "", 200, R"({"success":true})"},
      {"test connect fails", [](Script& s) { s.connect = fail("dial tcp: refused"); }, "test", "", 200,
       R"({"success":false,"error":"dial tcp: refused"})"},
      {"test ping fails", [](Script& s) { s.ping = fail("gone"); }, "test", "", 200,
       R"({"success":false,"error":"ping failed: gone"})"},
      {"databases",
       [](Script& s) {
         s.databases = std::vector<std::string>{"a", "b"};
       },
       "databases", "", 200, R"({"databases":["a","b"]})"},
      {"databases connect fails", [](Script& s) { s.connect = fail("refused"); }, "databases", "", 500,
       R"({"error":"connection failed: refused"})"},
      {"databases list fails", [](Script& s) { s.databases = fail("denied"); }, "databases", "", 500,
       R"({"error":"failed to list databases: denied"})"},
      {"tables list fails", [](Script& s) { s.tables = fail("boom"); }, "tables", "", 500,
       R"({"error":"failed to list tables: boom"})"},
      {"the HFSQL sentinel on MySQL",
       [](Script& s) { s.tables = fail(errorf("mysql: %w", driver::ErrHFSQLRemoteCatalogUnavailable())); }, "tables",
       "", 500, R"({"error":"failed to list tables: mysql: hfsql: catalogue distant indisponible"})"},
      {"schema fails", [](Script& s) { s.schema = fail("timeout"); }, "table-schema", "table=t", 500,
       R"({"error":"failed to get table schema: timeout"})"},
      {"schema of a missing table", [](Script& s) { s.schema = fail("Error 1146: Table 'd.t' doesn't exist"); },
       "table-schema", "table=t", 404, R"({"code":"table_not_found","error":"table does not exist"})"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's failures and counters before `setup` applies its own change.
    script = Script();
    c.setup(script);
    auto r = call(c.op, c.query);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The expected text leaves out the newline that ends each JSON body, so it is added here; the
    // comparison is byte for byte, key order included.
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    EXPECT_EQ(script.made, 1) << c.name;
    // Holds for the connect failures too: an adapter that was made must be closed even if it never
    // connected.
    EXPECT_EQ(script.closes, 1) << c.name;
  }
}

TEST_F(ScriptedEndpoints, RefusedBeforeAnyEngineWork) {
  struct Case {
    const char* name;
    std::string op;
    std::string query;
    int status;
    std::string answer;
  };
  // A `table` that is present but empty is refused in the same way as a missing one.
  const Case cases[] = {
      {"schema without table", "table-schema", "", 400, R"({"error":"table query parameter is required"})"},
      {"preview without table", "table-preview", "table=", 400, R"({"error":"table query parameter is required"})"},
      {"preview in another format", "table-preview", "table=t&cell_format=typed-v2", 400,
       R"({"code":"unsupported_cell_format","error":"unsupported cell format"})"},
  };
  for (const Case& c : cases) {
    script = Script();
    auto r = call(c.op, c.query);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    // The parameters are checked before the factory is called, so a bad request costs no
    // connection.
    EXPECT_EQ(script.made, 0) << c.name;
  }
  // Set after the loop, as it makes every later adapter creation fail. The answer is a 400, and
  // the quotes around the type in the error are gone from the body.
  factory = fail("unsupported driver type: \"mysql\"");
  auto r = call("databases", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unsupported driver type: mysql\"}\n");
}

TEST_F(ScriptedEndpoints, TablesOfHFSQLAndTheChosenDatabase) {
  std::string hfsql = saveOf("hfsql");
  // Wrapping with %w checks that the sentinel is recognised inside a longer error, and that the
  // whole message, prefix included, reaches the client.
  script.tables = fail(errorf("hfsql: list: %w", driver::ErrHFSQLRemoteCatalogUnavailable()));
  auto remote = call("tables", "", hfsql);
  EXPECT_EQ(remote.status, 422);
  EXPECT_EQ(remote.body,
            "{\"code\":\"HFSQL_REMOTE_CATALOG_UNAVAILABLE\",\"error\":\"hfsql: list: hfsql: catalogue distant "
            "indisponible\"}\n");

  script = Script();
  // The other sentinel is also a 422, but its body carries no `code` field.
  script.tables = fail(errorf("%w — renseignez le dossier", driver::ErrHFSQLTableDiscoveryIncomplete()));
  auto classic = call("tables", "", hfsql);
  EXPECT_EQ(classic.status, 422);
  EXPECT_EQ(classic.body,
            "{\"error\":\"hfsql: configuration de découverte des tables incomplète — renseignez le dossier\"}\n");

  script = Script();
  script.tables = std::vector<std::string>{"t"};
  EXPECT_EQ(call("tables", "database=other").body, "{\"tables\":[\"t\"]}\n");
  // An empty `database` counts as absent and falls back to the saved name.
  EXPECT_EQ(call("tables", "database=").status, 200);
  // The script is deliberately not reset between the two calls, so the list holds both connections
  // in order: "other" from the query, then "saved_db".
  EXPECT_EQ(script.connectedDatabases, (std::vector<std::string>{"other", "saved_db"}));
}

TEST_F(ScriptedEndpoints, PreviewParametersAndQueries) {
  driver::TableSchema schema;
  schema.Name = "t";
  driver::ColumnInfo idCol;
  idCol.Name = "id";
  idCol.DataType = "int";
  idCol.GoType = "int64";
  driver::ColumnInfo nameCol;
  nameCol.Name = "name";
  nameCol.DataType = "varchar(20)";
  nameCol.GoType = "string";
  schema.Columns = std::vector<driver::ColumnInfo>{idCol, nameCol};
  // The two lengths sit on either side of the limit for a filter value: 256 characters are
  // accepted, 257 are refused.
  const std::string v257(257, 'v');
  const std::string v256(256, 'v');
  const std::string filterRequired =
      R"({"code":"invalid_preview_filter","error":"filter_column and filter_value are required"})";
  struct Case {
    std::string query;
    int status;
    std::string sql;     // the query run, when 200
    std::string answer;  // the body, when not 200
  };
  // A limit outside the accepted range becomes 5 rather than being clamped: 51 gives 5, not 50.
  // "+7" and "1e3" also give 5, while "007" reads as 7. The filter column matches without regard
  // to case but is written as the schema spells it, so `ID` becomes `id`. On the int column 42
  // goes in bare, while 4'2 is quoted with its quote doubled. An empty value is a valid filter, an
  // empty column is not, and the first of repeated values wins.
  const Case cases[] = {
      {"limit=50", 200, "SELECT * FROM `t` LIMIT 50", ""},
      {"limit=51", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=0", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=-1", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=%2B7", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=1e3", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=abc", 200, "SELECT * FROM `t` LIMIT 5", ""},
      {"limit=007", 200, "SELECT * FROM `t` LIMIT 7", ""},
      {"filter_column=ID&filter_value=42", 200, "SELECT * FROM `t` WHERE `id` = 42 LIMIT 5", ""},
      {"filter_column=id&filter_value=4%272", 200, "SELECT * FROM `t` WHERE `id` = '4''2' LIMIT 5", ""},
      {"filter_column=name&filter_value=", 200, "SELECT * FROM `t` WHERE `name` = '' LIMIT 5", ""},
      {"filter_column=name&filter_value=a%5C", 200, "SELECT * FROM `t` WHERE `name` = 'a\\\\' LIMIT 5", ""},
      {"filter_column=name&filter_value=" + v256, 200, "SELECT * FROM `t` WHERE `name` = '" + v256 + "' LIMIT 5", ""},
      {"filter_column=name&filter_value=a&filter_value=b", 200, "SELECT * FROM `t` WHERE `name` = 'a' LIMIT 5", ""},
      {"filter_column=name", 400, "", filterRequired},
      {"filter_value=x", 400, "", filterRequired},
      {"filter_column=&filter_value=x", 400, "", filterRequired},
      {"filter_column=name&filter_value=" + v257, 400, "", filterRequired},
      {"filter_column=nope&filter_value=1", 400, "",
       R"({"code":"invalid_preview_filter","error":"filter column does not exist"})"},
  };
  for (const Case& c : cases) {
    script = Script();
    script.engine = "mariadb";
    script.schema = schema;
    auto r = call("table-preview", "table=t&" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(script.queries, std::vector<std::string>{c.sql}) << c.query;
      EXPECT_EQ(r.body, "{\"columns\":[],\"count\":0,\"rows\":[]}\n") << c.query;
    } else {
      EXPECT_EQ(r.body, c.answer + "\n") << c.query;
      // A refused filter must never reach the engine as a query.
      EXPECT_TRUE(script.queries.empty()) << c.query;
    }
    // One close is expected for the refused filters as well, so the adapter already exists when
    // they are rejected, unlike the refusals made before any engine work.
    EXPECT_EQ(script.closes, 1) << c.query;
  }
}

TEST_F(ScriptedEndpoints, PreviewRowsFailuresAndForms) {
  // Three rows, of which the second fails to scan: `scanFails` runs parallel to `rows`. The schema
  // has a name but no columns.
  auto fill = [](Script& s) {
    s.columns = std::vector<std::string>{"id", "d"};
    s.rows = {{sql::Value(std::int64_t{1}), sql::Value(WallTime{2025, 3, 7})},
              {sql::Value(std::int64_t{2}), sql::Value(nullptr)},
              {sql::Value(std::int64_t{3}), sql::Value(nullptr)}};
    s.scanFails = {false, true, false};
    driver::TableSchema schema;
    schema.Name = "t";
    s.schema = schema;
  };
  script = Script();
  fill(script);
  auto plain = call("table-preview", "table=t");
  EXPECT_EQ(plain.status, 200);
  // A row that cannot be read becomes a marker in its place, so the count stays 3 and the third
  // row still follows. A NULL is written as null, which keeps it distinct from a failed row.
  EXPECT_EQ(plain.body, R"({"columns":["id","d"],"count":3,"rows":[{"d":"2025-03-07T00:00:00Z","id":1},)"
                        R"({"_preview_error":"row_scan_failed"},{"d":null,"id":3}]})"
                        "\n");
  EXPECT_EQ(script.cursorCloses, 1);

  script = Script();
  fill(script);
  auto typed = call("table-preview", "table=t&cell_format=typed-v1");
  EXPECT_EQ(typed.status, 200);
  Json j = body(typed);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["rows"][1], Json::parse(R"({"error":{"code":"row_scan_failed"}})"));
  // With no column in the schema to describe "d", the typed form reports its kind as "unknown" and
  // keeps the value as raw text, in a different layout from the plain form's timestamp.
  EXPECT_EQ(j["rows"][0]["cells"]["d"]["kind"], "unknown");
  EXPECT_EQ(j["rows"][0]["cells"]["d"]["raw"], "2025-03-07 00:00:00 +0000 UTC");

  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    const char* query;
    int status;
    std::string answer;
  };
  // An error that ends the iteration discards the rows already read and answers 500, unlike a
  // single row's scan failure. The cause "lost" is withheld there, as is "timeout" when the typed
  // form lacks its structure, while a refused query passes its text on.
  const Case cases[] = {
      {"iteration error", [](Script& s) { s.iterationErr = fail("lost"); }, "table=t", 500,
       R"({"code":"preview_iteration_failed","error":"failed to read table preview"})"},
      {"query refused", [](Script& s) { s.stream = fail("syntax error"); }, "table=t", 500,
       R"({"error":"failed to query table: syntax error"})"},
      {"query on a missing table", [](Script& s) { s.stream = fail("ERROR: relation \"t\" does not exist"); },
       "table=t", 404, R"({"code":"table_not_found","error":"table does not exist"})"},
      {"columns fail", [](Script& s) { s.columns = fail("gone"); }, "table=t", 500,
       R"({"error":"failed to get columns: gone"})"},
      {"structure of the typed form fails", [](Script& s) { s.schema = fail("timeout"); },
       "table=t&cell_format=typed-v1", 500, R"({"error":"failed to get table schema"})"},
      {"structure of the filter fails", [](Script& s) { s.schema = fail("no such table: t"); },
       "table=t&filter_column=id&filter_value=1", 404, R"({"code":"table_not_found","error":"table does not exist"})"},
  };
  for (const Case& c : cases) {
    script = Script();
    fill(script);
    // Runs after `fill` so that the case's failure replaces the working result.
    c.setup(script);
    auto r = call("table-preview", c.query);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    EXPECT_EQ(script.closes, 1) << c.name;
  }
}

TEST_F(ScriptedEndpoints, FirebirdReadsTheStructureFirst) {
  std::string fb = saveOf("firebird");
  script.engine = "firebird";
  // The request has no filter and asks for the plain form, yet the schema failure alone decides
  // the answer: a 404, with no query sent.
  script.schema = fail("Dynamic SQL Error; Table unknown; T");
  auto missing = call("table-preview", "table=t", fb);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(script.queries.empty());

  script = Script();
  script.engine = "firebird";
  driver::TableSchema schema;
  schema.Name = "CLIENTS";
  driver::ColumnInfo code;
  code.Name = "CODE";
  code.DataType = "VARCHAR";
  schema.Columns = std::vector<driver::ColumnInfo>{code};
  script.schema = schema;
  auto r = call("table-preview", "table=clients&filter_column=code&filter_value=a%27b&limit=3", fb);
  EXPECT_EQ(r.status, 200) << r.body;
  // The lower-case names in the request are replaced by the schema's own, `clients` by `CLIENTS`
  // and `code` by `CODE`. The decoded value a'b has its quote doubled, and the row limit is
  // written as ROWS 3 instead of LIMIT 3.
  EXPECT_EQ(script.queries, std::vector<std::string>{"SELECT * FROM `CLIENTS` WHERE `CODE` = 'a''b' ROWS 3"});
}

}  // namespace
}  // namespace cvx::api
