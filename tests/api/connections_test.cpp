// Saved connections through their endpoints on a real store: answer forms, defaults, password keeping,
// refusals; the missing-table test on engines' texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/connections_fixture.hpp"
#include "driver/hfsql/hfsql.hpp"
#include "sql/errors.hpp"
#include "store/models.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using json::Json;
using ::testing::MatchesRegex;

using ConnectionEndpoints = testing::ConnectionHandlerTest;
using cvx::testing::HttpReply;

// MatchesRegex must match the whole text, so a "T" between date and time, a fraction of a second
// or a zone suffix fails. The brackets and counts need a GoogleTest built with a full regex
// engine; its simple built-in one does not know them.
constexpr const char* kStoreTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Keys come in the order Json iterates them, and callers compare the result with a plain vector.
// The expected lists are not alphabetical, so both the set of keys and their order in the answer
// are checked.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One request covers several rules of creation: a zero counts as not given, a positive value is
// kept, and neither an unknown key nor text after the closing brace causes a refusal.
TEST_F(ConnectionEndpoints, CreateAppliesDefaultsAndNeverAnswersPasswords) {
  auto r = api->Post(
      "/api/connections",
      R"({"name":"pg","sgbd_type":"postgresql","host":"db","username":"u","password":"p","hfsql_password":"hp",)"
      R"("pool_max_open":0,"timeout_sec":9,"unknown":true} trailing)");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  Json j = body(r);
  // The full list shows what is left out as well: neither password has a key, and fields that were
  // not sent, such as the port or the database name, are absent rather than empty or 0.
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"id", "name", "sgbd_type", "host", "username", "pool_max_idle", "pool_max_open",
                                      "pool_max_lifetime_sec", "timeout_sec", "created_at", "updated_at"}));
  // The idle count and the lifetime were not sent and get 5 and 300. The next line differs: the
  // open count was sent as 0 and still becomes 10, while the 9 sent for the time-out stays.
  EXPECT_EQ(j["pool_max_idle"], 5);
  EXPECT_EQ(j["pool_max_open"], 10);
  EXPECT_EQ(j["pool_max_lifetime_sec"], 300);
  EXPECT_EQ(j["timeout_sec"], 9);
  EXPECT_THAT(j["created_at"].get<std::string>(), MatchesRegex(kStoreTime));
  // The quotes are part of the search, since a bare p occurs in "pg" and in the pool keys.
  EXPECT_EQ(r.body.find("\"p\""), std::string::npos);

  // The answer cannot show passwords, so the record is read through the repository. This also
  // proves that the default of 10 was saved, not just added to the answer, and that an HFSQL
  // password is kept even for a PostgreSQL connection.
  auto stored = repo->GetForConnect(Context(), j["id"].get<std::string>());
  CVX_ASSERT_OK(stored);
  EXPECT_EQ(stored->PoolMaxOpen, 10);
  EXPECT_EQ(stored->Password, "p");
  EXPECT_EQ(stored->HFSQLPassword, "hp");
}

// Update differs from creation on zeros: they are stored as sent and no default replaces them.
// Passwords are the exception to "as sent", because an absent or empty one leaves the stored value
// alone.
TEST_F(ConnectionEndpoints, UpdateStoresAsSentAndKeepsEmptyPasswords) {
  domain::Connection c;
  c.Name = "hf";
  c.SGBDType = domain::SGBDType(domain::SGBDType::HFSQL);
  c.Host = "srv";
  c.Username = "admin";
  c.Password = "p1";
  c.HFSQLPassword = "h1";
  // Starts above zero so that the 0 read back after an update proves that the update wrote it.
  c.PoolMaxOpen = 10;
  std::string id = save(c);
  // Read before the updates, to have the creation time that each answer must still carry.
  auto created = repo->GetByID(Context(), id);
  ASSERT_TRUE(created);

  // The steps run in order on one record, so each expectation includes what earlier steps stored:
  // "p2" from the third step is still wanted in the fourth, which sends only the HFSQL password.
  struct Step {
    const char* passwords;  // the password keys of the body
    std::string wantPassword, wantHFSQL;
  };
  const Step steps[] = {
      {"", "p1", "h1"},
      {R"(,"password":"")", "p1", "h1"},
      {R"(,"password":"p2")", "p2", "h1"},
      {R"(,"hfsql_password":"h2")", "p2", "h2"},
      {R"(,"password":"p3","hfsql_password":"h3")", "p3", "h3"},
  };
  for (const Step& s : steps) {
    // The password part is pasted in just before the closing brace, which is why a non-empty one
    // starts with a comma. The body leaves out hfsql_mode, yet the answer must give
    // "client_server".
    auto r = api->Put("/api/connections/" + id,
                      std::string(R"({"name":"hf","sgbd_type":"hfsql","host":"srv","username":"admin",)") +
                          R"("pool_max_idle":0,"pool_max_open":0,"pool_max_lifetime_sec":0,"timeout_sec":0)" +
                          s.passwords + "}");
    ASSERT_EQ(r.status, 200) << s.passwords << r.body;
    Json j = body(r);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "name", "sgbd_type", "host", "username", "hfsql_mode",
                                                   "pool_max_idle", "pool_max_open", "pool_max_lifetime_sec",
                                                   "timeout_sec", "created_at", "updated_at"}));
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["pool_max_open"], 0);
    EXPECT_EQ(j["hfsql_mode"], "client_server");
    EXPECT_EQ(j["created_at"], format_store(created->CreatedAt));
    // Both passwords are checked at each step, so a change to one that disturbs the other is
    // caught.
    auto stored = repo->GetForConnect(Context(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Password, s.wantPassword) << s.passwords;
    EXPECT_EQ(stored->HFSQLPassword, s.wantHFSQL) << s.passwords;
    EXPECT_EQ(stored->PoolMaxOpen, 0);
    EXPECT_EQ(stored->TimeoutSec, 0);
  }
}

// Each refusal is compared as a complete body, so a change to a message, an error code or the JSON
// escaping fails here. Clients see these texts, and they should change only on purpose.
TEST_F(ConnectionEndpoints, Refusals) {
  domain::Connection c;
  c.Name = "taken";
  c.SGBDType = domain::SGBDType(domain::SGBDType::MySQL);
  c.Host = "h";
  c.Username = "u";
  // Two records are needed for the name conflict on update: "other" tries to become "taken". The
  // updates sent to takenID itself all fail on their body, before a name could matter.
  std::string takenID = save(c);
  c.Name = "other";
  std::string otherID = save(c);

  // A body with nothing to refuse, so that when an update fails with it, the id is the cause.
  const std::string valid = R"({"name":"n","sgbd_type":"mysql","host":"h","username":"u","password":"x"})";
  // The op picks the request: "create", "update" and "delete" are named, and anything else is sent
  // as a connection test. The id stays empty for creation, whose path has none.
  struct Case {
    const char* name;
    const char* op;
    std::string id, body;
    int status;
    std::string answer;
  };
  // Several bodies break more than one rule and so fix the order of the checks. A port sent as
  // text is reported although the name is missing too, so key types come before required fields. A
  // classic connection with neither path is told about the analysis, not the folder. PostgreSQL
  // without host and user is told about the host. The largest 64-bit time-out must be refused by
  // its range; cut to 32 bits it would have become -1.
  const Case cases[] = {
      {"invalid JSON", "create", "", "{", 400,
       R"({"error":"invalid JSON body: invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
      {"not an object", "update", takenID, "[1]", 400, R"({"error":"invalid JSON body: expected an object"})"},
      {"a key of the wrong kind", "create", "", R"({"port":"5432"})", 400,
       R"({"error":"invalid JSON body: field \"port\": expected an integer"})"},
      {"a fraction for an integer", "create", "", R"({"name":"n","sgbd_type":"sqlite","pool_max_idle":1.5})", 400,
       R"({"error":"invalid JSON body: field \"pool_max_idle\": expected an integer"})"},
      {"a number for a text", "create", "", R"({"name":"n","sgbd_type":"sqlite","database_name":5})", 400,
       R"({"error":"invalid JSON body: field \"database_name\": expected a text"})"},
      {"no name", "create", "", R"({"sgbd_type":"mysql"})", 400, R"({"error":"connection name is required"})"},
      {"bad type", "create", "", R"({"name":"n","sgbd_type":"db2"})", 400,
       R"({"error":"invalid SGBD type: field \"sgbd_type\" is \"db2\", expected one of hfsql, mysql, mariadb, )"
       R"(postgresql, neon, supabase, sqlserver, oracle, firebird, sqlite"})"},
      {"bad mode", "create", "", R"({"name":"n","sgbd_type":"hfsql","hfsql_mode":"x"})", 400,
       R"({"error":"invalid HFSQL mode: field \"hfsql_mode\" is \"x\", expected one of client_server, classic"})"},
      {"classic without folder", "create", "",
       R"({"name":"n","sgbd_type":"hfsql","hfsql_mode":"classic","hfsql_analysis_path":"/a.wdd"})", 400,
       R"({"error":"HFSQL Classic data directory is required"})"},
      {"classic without analysis", "create", "", R"({"name":"n","sgbd_type":"hfsql","hfsql_mode":"classic"})", 400,
       R"({"error":"HFSQL Classic analysis path is required"})"},
      {"sqlite without file", "create", "", R"({"name":"n","sgbd_type":"sqlite"})", 400,
       R"({"error":"SQLite file path is required"})"},
      {"sqlite in memory", "create", "", R"({"name":"n","sgbd_type":"sqlite","database_name":":memory:"})", 400,
       R"({"error":"SQLite connection requires a persistent file path"})"},
      {"no host", "create", "", R"({"name":"n","sgbd_type":"postgresql"})", 400, R"({"error":"host is required"})"},
      {"port out of range", "create", "", R"({"name":"n","sgbd_type":"mysql","host":"h","username":"u","port":70000})",
       400, R"j({"error":"port must be between 1 and 65535 (0 for the default)"})j"},
      {"time-out that an int cannot hold", "update", takenID,
       R"({"name":"n","sgbd_type":"mysql","host":"h","username":"u","timeout_sec":9223372036854775807})", 400,
       R"j({"error":"timeout_sec must be between 1 and 3600 (0 for the default)"})j"},
      {"no user", "update", takenID, R"({"name":"n","sgbd_type":"postgresql","host":"h"})", 400,
       R"({"error":"username is required"})"},
      {"name taken on create", "create", "", R"({"name":"taken","sgbd_type":"mysql","host":"h","username":"u"})", 409,
       R"({"error":"Une connexion nommée « taken » existe déjà : choisissez un autre nom.","code":"NAME_ALREADY_USED"})"},
      {"name taken on update", "update", otherID, R"({"name":"taken","sgbd_type":"mysql","host":"h","username":"u"})",
       409,
       R"({"error":"Une connexion nommée « taken » existe déjà : choisissez un autre nom.","code":"NAME_ALREADY_USED"})"},
      {"update of an unknown id", "update", "nope", valid, 404, R"({"error":"connection not found"})"},
      {"delete of an unknown id", "delete", "nope", "", 404, R"({"error":"connection not found"})"},
      {"test of an unknown id", "test", "nope", "", 404, R"({"error":"connection not found"})"},
  };
  // This c hides the connection declared above. No case is expected to change the store, so the
  // cases do not depend on each other's order.
  for (const Case& c : cases) {
    const std::string op = c.op, one = "/api/connections/" + c.id;
    HttpReply r = op == "create"   ? api->Post("/api/connections", c.body)
                  : op == "update" ? api->Put(one, c.body)
                  : op == "delete" ? api->Delete(one)
                                   : api->Post(one + "/test", "");
    EXPECT_EQ(r.status, c.status) << c.name;
    // The handlers end a JSON body with a line feed, which the table leaves out.
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
  }

  // No route reaches an operation without its id; called directly, each refuses it.
  using H = ConnectionHandler;
  // Calling through member pointers skips the router, so the request carries no id from a path.
  // The pointers must share one signature for the braced list to compile.
  for (auto op : {&H::Update, &H::Delete, &H::Test, &H::Databases, &H::Tables, &H::TableSchema, &H::TablePreview}) {
    http::Request req;
    // A table name and a valid body are given to every operation, so that a missing table or a bad
    // body cannot be the reason for the 400.
    req.query = "table=t";
    req.body = valid;
    auto r = ((*handler).*op)(req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"connection id is required\"}\n");
  }
}

// Follows the list from empty to two connections and back to one. An empty store must answer an
// empty array, not null.
TEST_F(ConnectionEndpoints, ListAndDelete) {
  auto empty = api->Get("/api/connections");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  domain::Connection c;
  c.SGBDType = domain::SGBDType(domain::SGBDType::PostgreSQL);
  c.Host = "h";
  c.Username = "u";
  c.Password = "secret-password";
  c.Port = 5432;
  // Saved as "b" then "a", so the list below, with "a" first, shows sorting by name rather than
  // order of creation. One has port 5432 and the other 0, to compare a port that is shown with one
  // that is left out.
  c.Name = "b";
  std::string b = save(c);
  c.Name = "a";
  c.Port = 0;
  std::string a = save(c);

  // A connection that a model uses cannot be deleted.
  store::ModelRepository models(data->store(), data->key());
  domain::TransferModel m;
  m.Name = "m";
  m.SourceConnectionID = a;
  m.DestConnectionID = b;
  auto model = models.Create(Context(), m);
  CVX_ASSERT_OK(model);

  auto list = api->Get("/api/connections");
  ASSERT_EQ(list.status, 200);
  Json j = body(list);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "a");
  EXPECT_FALSE(j[0].contains("port"));
  EXPECT_EQ(j[1]["port"], 5432);
  // Searches the raw text, which would also catch a password under an unexpected key.
  EXPECT_EQ(list.body.find("secret-password"), std::string::npos);

  const std::string used = "/api/connections/" + a;
  // The store's refusal reaches the client as a 500 with a general text that does not mention the
  // model.
  auto refused = api->Delete(used);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"failed to delete connection\"}\n");

  // With the model gone, the same request succeeds, which shows that the model was the only
  // obstacle. Connection "b" must remain.
  ASSERT_TRUE(models.Delete(Context(), model->ID));
  auto deleted = api->Delete(used);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(body(api->Get("/api/connections")).size(), 1u);
}

// These errors carry text only, with no engine code, so the words alone decide. The negative cases
// are close to the positive ones: "does not exist" counts for a relation but not for a database or
// a column, and "inconnu" needs more than "fichier" before it.
TEST(MissingRelation, EngineTexts) {
  struct Case {
    const char* text;
    bool missing;
  };
  const Case cases[] = {
      // PostgreSQL
      {"postgres: get table schema: ERROR: relation \"nope\" does not exist (SQLSTATE 42P01)", true},
      {"ERROR: relation \"public.nope\" does not exist", true},
      // MySQL and MariaDB
      {"Error 1146 (42S02): Table 'cvx_t_1.nope' doesn't exist", true},
      {"mysql: Unknown table 'nope' in information_schema", true},
      // SQLite
      {"sqlite: no such table: nope", true},
      // Firebird
      {"Dynamic SQL Error; SQL error code = -204; Table unknown; NOPE; At line 1, column 15 (SQLSTATE 42S02)", true},
      {"firebird: table \"NOPE\" does not exist", true},
      {"Column unknown; X; is not defined", true},
      {"GDS error 335544580 28000002", true},
      // SQL Server
      {"[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Invalid object name 'dbo.nope'. (SQLSTATE 42S02)", true},
      // Oracle
      {"ORA-00942: table or view does not exist", true},
      // HFSQL
      {"[PC SOFT][HFSQL] Fichier de données inconnu : <NOPE>", true},
      {"hfsql: fichier de donnees 'nope' inconnu", true},
      // Other failures
      {"connection refused", false},
      {"permission denied for table nope", false},
      {"database \"x\" does not exist", false},
      {"column \"x\" does not exist (SQLSTATE 42703)", false},
      {"fichier inconnu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMissingRelationError(Error(c.text)), c.missing) << c.text;
  // Context added by callers must not hide the cause.
  EXPECT_TRUE(isMissingRelationError(wrap(Error("relation \"t\" does not exist"), "wrapped")));
}

// An engine's code decides before its words: a missing column worded with "relation … does not exist" is not a
// missing table, a missing table is one whatever the server's language.
TEST(MissingRelation, EngineCodesComeFirst) {
  // The message is chosen to mislead or to be of no help, so the result has to come from sqlstate
  // or number.
  struct Case {
    sql::EngineError e;
    bool missing;
  };
  // PostgreSQL's 42703 is an undefined column and wins over the word "relation"; 42P01 is an
  // undefined table and is enough for a German text. MySQL's pair works the same way by number:
  // 1146 is a missing table, 1054 an unknown column even though its text contains "doesn't exist".
  const Case cases[] = {
      {{.engine = "postgres", .message = "ERROR: column \"x\" of relation \"t\" does not exist", .sqlstate = "42703"},
       false},
      {{.engine = "postgres", .message = "FEHLER: Relation »t« existiert nicht", .sqlstate = "42P01"}, true},
      {{.engine = "mysql", .message = "Error 1146: Table 'db.t' n'existe pas", .number = 1146}, true},
      {{.engine = "mysql", .message = "Error 1054: Unknown column 'x' in 'table t doesn't exist'", .number = 1054},
       false},
      {{.engine = "odbc", .message = "[HFSQL] Fichier de données inconnu", .sqlstate = "42S02"}, true},
      // SQLite's generic code leaves the words to decide.
      {{.engine = "sqlite", .message = "SQL logic error: no such table: t (1)", .number = 1}, true},
  };
  // The error is wrapped before the test, so its code has to survive the added context.
  for (const Case& c : cases)
    EXPECT_EQ(isMissingRelationError(sql::engine_error(c.e).wrap("get table schema")), c.missing) << c.e.message;
}

}  // namespace
}  // namespace cvx::api
