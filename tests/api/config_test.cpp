// The configuration endpoints through the server on a real store: SMTP settings and their sealed password,
// the export of the whole store or of a selection, and the import with its format and conflict choices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handlers/config.hpp"
#include "catalog_records.hpp"
#include "store/schedules.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using cvx::testing::Compact;
using cvx::testing::JSONAnswer;
using cvx::testing::Settled;

// A body that does not parse gives a default Json instead of stopping the test, so the parse error
// itself is lost. Checks that need the exact answer use JSONAnswer on the whole reply.
json::Json parsed(const cvx::testing::HttpReply& reply) { return json::parse(reply.body).value_or(json::Json()); }

// Each test gets a new fixture object, so its own store, repositories and server. SetUp puts the
// repositories into deps, start() builds the server from them, and seed() is called by the tests
// that need records. The helpers sql() and exec() go to the store directly, past the endpoints, to
// check or upset what is stored.
class ConfigEndpoints : public ::testing::Test {
 protected:
  // The repositories share one store, so records written by seed() are what the endpoints read.
  // deps must be filled before start(), which makes the handler from it.
  void SetUp() override {
    auto s = data.store();
    deps.configRepo = std::make_shared<store::ConfigRepository>(s, data.key());
    deps.modelRepo = std::make_shared<store::ModelRepository>(s, data.key());
    deps.connectionRepo = std::make_shared<store::ConnectionRepository>(s, data.key());
    deps.scheduleRepo = std::make_shared<store::ScheduleRepository>(s);
    deps.importRepo = std::make_shared<configexport::ConfigurationImportRepository>(s);
    start();
  }
  // The old server is let go before its successor is built. A test that changes deps has to call
  // this again for the change to reach a handler, as the import test does after dropping
  // importRepo.
  void start() {
    api.reset();
    RouterConfig config;
    config.ConfigHandler = NewConfigHandler(deps);
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }
  // Two connections, a third one unused, a model between the first two and its schedule.
  void seed() {
    // Each of the three passwords contains "secret", so one substring check covers them in an
    // export. They are created in the order source, dest, spare, which differs from their order by
    // name, so the export's ordering shows.
    source = cvx::testing::AddConnection(data, "source", "mysql", "source-secret");
    dest = cvx::testing::AddConnection(data, "dest", "postgresql", "dest-secret");
    spare = cvx::testing::AddConnection(data, "spare", "mariadb", "spare-secret");
    model = cvx::testing::AddModel(data, "M", source, dest);
    domain::Schedule s;
    s.ModelID = model;
    s.CronExpression = "0 9 * * 1-5";
    s.Enabled = true;
    schedule = deps.scheduleRepo->Create(Context{}, s).value().ID;
  }
  // Reads the first column of a one-row query as text. SQL NULL comes back as the word "NULL",
  // which keeps it apart from an empty string; a query that should treat the two alike needs
  // COALESCE.
  std::string sql(const std::string& query) {
    auto lease = data.store()->lease(Context{});
    EXPECT_TRUE(lease);
    std::optional<std::string> v;
    auto r = lease->query_row(Context{}, query).scan(&v);
    CVX_EXPECT_OK(r);
    return v.value_or("NULL");
  }
  // The ASSERT macros leave this helper, not the test that called it, so a failed statement is
  // reported and the caller still runs on.
  void exec(const std::string& query) {
    auto lease = data.store()->lease(Context{});
    ASSERT_TRUE(lease);
    auto r = lease->exec(Context{}, query);
    CVX_ASSERT_OK(r);
  }
  // A request with the token and the given Content-Type (the fixture's own requests say JSON).
  cvx::testing::HttpReply postTyped(const std::string& target, const std::string& contentType,
                                    const std::string& body) {
    auto reply =
        cvx::testing::HttpRequest(api->port(), "POST", target,
                                  {{"Authorization", "Bearer " + api->token()}, {"Content-Type", contentType}}, body);
    // After a failed request the caller gets a default HttpReply, so its own checks run and fail
    // without reading an absent value.
    CVX_EXPECT_OK(reply);
    return reply.value_or(cvx::testing::HttpReply{});
  }

  // The text with each drawn id replaced by the record's name in angle brackets; in YAML, whether an id
  // is quoted depends on its digits, so a quoted one is written bare.
  std::string named(std::string text, bool yaml = false) {
    // The quoted form comes first: replacing the bare id first would leave the quotes behind, as
    // in "<model>" with its quotes instead of <model>. An empty id is passed over, because
    // find("") succeeds at position 0 each time and the loop would not end; this matters when
    // seed() has not set the ids.
    for (const auto& [id, name] : {std::pair{source, "source"}, std::pair{dest, "dest"}, std::pair{spare, "spare"},
                                   std::pair{model, "model"}, std::pair{schedule, "schedule"}})
      for (const std::string& form : yaml ? std::vector<std::string>{"\"" + id + "\"", id} : std::vector{id})
        for (size_t at; !id.empty() && (at = text.find(form)) != std::string::npos;)
          text.replace(at, form.size(), std::string("<") + name + ">");
    return text;
  }

  // Members are destroyed in reverse order, so the server in api goes before the repositories in
  // deps and the store in data that it works on. Keep data first and api after deps.
  cvx::testing::TestStore data;
  ConfigHandlerDeps deps;
  std::unique_ptr<cvx::testing::TestAPI> api;
  std::string source, dest, spare, model, schedule;
};

// Follows one password through saving, masking, keeping and clearing. After each change the stored
// column is read as well, since the answer alone shows the mask and not what was written.
TEST_F(ConfigEndpoints, SMTPPasswordStaysInTheStore) {
  // With nothing saved yet the endpoint answers defaults, and the password key is absent, not
  // empty or masked.
  EXPECT_THAT(api->Get("/api/config/smtp"), JSONAnswer(200, R"({"host":"","port":0,"username":"",
      "security_type":"none","recipient_email":"","enabled":false})"));

  auto saved = api->Put("/api/config/smtp", R"({"host":"smtp.example","port":587,"username":"me","password":"secret",
      "security_type":"tls","recipient_email":"ops@example","enabled":true})");
  // The mask has four characters while the password has six, so its length does not follow the
  // password. The same text is expected from the PUT and from the later GET.
  const char* masked = R"({"host":"smtp.example","port":587,"username":"me","password":"****",
      "security_type":"tls","recipient_email":"ops@example","enabled":true})";
  EXPECT_THAT(saved, JSONAnswer(200, masked));
  // Kept for the comparison below as well as for this check: the column must not hold the password
  // in plain text.
  std::string sealed = sql("SELECT password FROM smtp_config WHERE id = 1");
  EXPECT_THAT(sealed, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_THAT(api->Get("/api/config/smtp"), JSONAnswer(200, masked));

  // Sending the mask back means "keep the password". The new host shows that the rest of the
  // request was applied; the unchanged column shows that "****" was not itself sealed and stored
  // as a new password.
  auto kept = api->Put("/api/config/smtp", R"({"host":"smtp2.example","port":587,"username":"me","password":"****",
      "security_type":"tls","recipient_email":"ops@example","enabled":true})");
  EXPECT_EQ(parsed(kept)["password"], "****");
  EXPECT_EQ(parsed(kept)["host"], "smtp2.example");
  EXPECT_EQ(sql("SELECT password FROM smtp_config WHERE id = 1"), sealed);

  // An empty password clears the stored one, unlike the mask, which keeps it. Afterwards the key
  // disappears from both the PUT and the GET answer.
  auto cleared = api->Put("/api/config/smtp", R"({"host":"smtp2.example","password":""})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_FALSE(parsed(cleared).contains("password"));
  EXPECT_FALSE(parsed(api->Get("/api/config/smtp")).contains("password"));
  // COALESCE lets the column be either NULL or empty; without it a NULL would come back from sql()
  // as the text "NULL" and fail.
  EXPECT_THAT(sql("SELECT COALESCE(password, '') FROM smtp_config WHERE id = 1"), ::testing::IsEmpty());

  // Both refusals carry the reason in the error text: the parser's position for a broken body, the
  // field's name for a wrong type. The port given as "587" in quotes is not converted to a number.
  EXPECT_THAT(
      api->Put("/api/config/smtp", "{"),
      JSONAnswer(400, R"({"error":"invalid request body: invalid JSON: parse error at line 1, column 2: )"
                      R"(syntax error while parsing object key - unexpected end of input; expected string literal"})"));
  EXPECT_THAT(api->Put("/api/config/smtp", R"({"port":"587"})"),
              JSONAnswer(400, R"({"error":"invalid request body: field \"port\": expected an integer"})"));
}

TEST_F(ConfigEndpoints, ExportOfEverythingCarriesNoPassword) {
  seed();
  // An empty object names no selection and no format, which means the whole store as JSON.
  auto reply = api->Post("/api/config/export", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // Compared as text, so indentation, key order and the missing final newline count. The
  // connections come by name, dest, source, spare, although they were created as source, dest,
  // spare. batch_size is 10000 although AddModel sets none.
  EXPECT_EQ(named(reply.body), R"({
  "version": 2,
  "models": [
    {
      "id": "<model>",
      "name": "M",
      "source_connection_id": "<source>",
      "dest_connection_id": "<dest>",
      "max_concurrency": 0,
      "batch_size": 10000,
      "destination_namespace": {
        "mode": "default",
        "create_policy": "require_existing",
        "origin": "user"
      },
      "tables": [
        {
          "table_name": "CLIENT",
          "create_table": true,
          "preserve_indexes": false,
          "sort_order": 0
        }
      ]
    }
  ],
  "connections": [
    {
      "id": "<dest>",
      "name": "dest",
      "sgbd_type": "postgresql",
      "host": "127.0.0.1",
      "port": 5432,
      "username": "u",
      "database_name": "db",
      "pool_max_idle": 0,
      "pool_max_open": 0,
      "pool_max_lifetime_sec": 0,
      "timeout_sec": 0
    },
    {
      "id": "<source>",
      "name": "source",
      "sgbd_type": "mysql",
      "host": "127.0.0.1",
      "port": 5432,
      "username": "u",
      "database_name": "db",
      "pool_max_idle": 0,
      "pool_max_open": 0,
      "pool_max_lifetime_sec": 0,
      "timeout_sec": 0
    },
    {
      "id": "<spare>",
      "name": "spare",
      "sgbd_type": "mariadb",
      "host": "127.0.0.1",
      "port": 5432,
      "username": "u",
      "database_name": "db",
      "pool_max_idle": 0,
      "pool_max_open": 0,
      "pool_max_lifetime_sec": 0,
      "timeout_sec": 0
    }
  ],
  "schedules": [
    {
      "id": "<schedule>",
      "model_id": "<model>",
      "cron_expression": "0 9 * * 1-5",
      "enabled": true
    }
  ]
})");
  EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("secret")));

  auto yaml = api->Post("/api/config/export", R"({"format":"yaml"})");
  EXPECT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.header("Content-Type"), "application/x-yaml");
  // Passing true makes named() strip the quotes a YAML id may carry. The hosts stay quoted here,
  // and unlike the JSON export this text ends with a newline.
  EXPECT_EQ(named(yaml.body, true), R"(version: 2
models:
    -   id: <model>
        name: M
        source_connection_id: <source>
        dest_connection_id: <dest>
        max_concurrency: 0
        batch_size: 10000
        destination_namespace:
            mode: default
            create_policy: require_existing
            origin: user
        tables:
            -   table_name: CLIENT
                create_table: true
                preserve_indexes: false
                sort_order: 0
connections:
    -   id: <dest>
        name: dest
        sgbd_type: postgresql
        host: "127.0.0.1"
        port: 5432
        username: u
        database_name: db
        pool_max_idle: 0
        pool_max_open: 0
        pool_max_lifetime_sec: 0
        timeout_sec: 0
    -   id: <source>
        name: source
        sgbd_type: mysql
        host: "127.0.0.1"
        port: 5432
        username: u
        database_name: db
        pool_max_idle: 0
        pool_max_open: 0
        pool_max_lifetime_sec: 0
        timeout_sec: 0
    -   id: <spare>
        name: spare
        sgbd_type: mariadb
        host: "127.0.0.1"
        port: 5432
        username: u
        database_name: db
        pool_max_idle: 0
        pool_max_open: 0
        pool_max_lifetime_sec: 0
        timeout_sec: 0
schedules:
    -   id: <schedule>
        model_id: <model>
        cron_expression: 0 9 * * 1-5
        enabled: true
)");
  EXPECT_THAT(yaml.body, ::testing::Not(::testing::HasSubstr("secret")));
}

// References are followed from a schedule to its model and from a model to its connections, and a
// record reached twice appears once.
TEST_F(ConfigEndpoints, ASelectionBringsWhatItReferencesOnce) {
  seed();
  // A list absent from the document counts as empty. Schedules have no name in the export, so they
  // are listed by id.
  auto names = [](const json::Json& doc, const char* list) {
    std::vector<std::string> out;
    for (const auto& r : doc.value(list, json::Json::array())) out.push_back(r.value("name", r.value("id", "")));
    return out;
  };
  // The same schedule id is sent twice and comes back once. It brings model M, which brings its
  // two connections, source before dest.
  auto one =
      parsed(api->Post("/api/config/export", R"({"schedule_ids":[")" + schedule + R"(",")" + schedule + R"("]})"));
  EXPECT_EQ(names(one, "connections"), (std::vector<std::string>{"source", "dest"}));
  EXPECT_EQ(names(one, "models"), std::vector<std::string>{"M"});
  EXPECT_EQ(names(one, "schedules"), std::vector<std::string>{schedule});

  // Connections asked for come first in the order of the request, spare then dest; the model then
  // adds source, and dest is not repeated. The model's schedule is not brought along, and its list
  // is absent instead of empty.
  auto mixed = parsed(api->Post("/api/config/export", R"({"connection_ids":[")" + spare + R"(",")" + dest +
                                                          R"("],"model_ids":[")" + model + R"("]})"));
  EXPECT_EQ(names(mixed, "connections"), (std::vector<std::string>{"spare", "dest", "source"}));
  EXPECT_FALSE(mixed.contains("schedules"));

  // An id that is not found answers 404 and names the kind of record; a malformed request answers
  // 400. Refusing the unknown key "models" matters because "{}" exports everything: if the key
  // were ignored, a misspelt selection would export the whole store.
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"unknown connection", "POST", "/api/config/export", R"({"connection_ids":["x"]})", 404,
           R"({"error":"export selection not found: connection \"x\""})"},
          {"unknown model", "POST", "/api/config/export", R"({"model_ids":["x"]})", 404,
           R"({"error":"export selection not found: model \"x\""})"},
          {"unknown schedule", "POST", "/api/config/export", R"({"schedule_ids":["x"]})", 404,
           R"({"error":"export selection not found: schedule \"x\""})"},
          {"other format", "POST", "/api/config/export", R"({"format":"xml"})", 400,
           R"({"error":"unsupported format: must be \"json\" or \"yaml\": field \"format\" is \"xml\", expected one of json, yaml"})"},
          {"unknown key", "POST", "/api/config/export", R"({"models":[]})", 400,
           R"({"error":"invalid request body: unknown field \"models\""})"},
          {"second value", "POST", "/api/config/export", "{} {}", 400,
           R"({"error":"invalid request body: multiple JSON values are not supported"})"},
      });
}

TEST_F(ConfigEndpoints, AModelWhoseConnectionIsGoneCannotBeExported) {
  seed();
  exec("PRAGMA foreign_keys=OFF");
  exec("DELETE FROM connections WHERE id = '" + source + "'");
  exec("PRAGMA foreign_keys=ON");
  // The same broken reference is met on two paths with different messages: the full export names
  // the model and which side is missing, while the selection below names the id it could not
  // follow. Both answer 409.
  EXPECT_THAT(api->Post("/api/config/export", "{}"),
              JSONAnswer(409, json::dump(json::Json{{"error", "export graph orphan: model \"" + model +
                                                                  "\" references missing source connection"}})));
  EXPECT_THAT(
      api->Post("/api/config/export", R"({"model_ids":[")" + model + R"("]})"),
      JSONAnswer(409,
                 json::dump(json::Json{{"error", "export graph orphan: referenced connection \"" + source + "\""}})));
}

TEST_F(ConfigEndpoints, ImportOfAnExportedDocumentRenamesWhatIsTaken) {
  seed();
  std::string doc = api->Post("/api/config/export", "{}").body;
  // No conflict_resolution is given, and the result shows that this means renaming. The document
  // goes back into the store it came from, so each of its four names is taken.
  auto reply = api->Post("/api/config/import", doc);
  // Schedules have no name and so give no warning. An export carries no passwords, so the three
  // new connections are reported as lacking one, under their new names.
  EXPECT_THAT(reply, JSONAnswer(200, R"json({"connections_created":3,"models_created":1,"schedules_created":1,
      "skipped":0,"overwritten":0,
      "warnings":["connection \"dest\" renamed to \"dest (imported)\"",
                  "connection \"source\" renamed to \"source (imported)\"",
                  "connection \"spare\" renamed to \"spare (imported)\"",
                  "model \"M\" renamed to \"M (imported)\""],
      "missing_passwords":["dest (imported)","source (imported)","spare (imported)"]
})json"));
  // Three seeded connections and three renamed copies.
  EXPECT_EQ(deps.connectionRepo->List(Context{})->size(), 6u);
}

// The calls that succeed use skip, so repeated imports of the same document add nothing and the
// count at the end can still be three.
TEST_F(ConfigEndpoints, ImportChoosesItsFormatAndChecksTheDocumentFirst) {
  seed();
  std::string yaml = api->Post("/api/config/export", R"({"format":"yaml"})").body;
  std::string json = api->Post("/api/config/export", "{}").body;
  // Reduces a reply to its status and error text; the text is empty when the answer has no "error"
  // key, which is how success looks in the pairs below.
  auto answer = [&](const std::string& target, const std::string& contentType, const std::string& body) {
    auto reply = postTyped(target, contentType, body);
    return std::pair{reply.status, parsed(reply).value("error", "")};
  };
  using ::testing::Pair;
  using ::testing::StartsWith;
  // The query parameter wins over the Content-Type: the YAML text is read as JSON and fails.
  EXPECT_THAT(answer("/api/config/import?format=json", "text/yaml", yaml),
              Pair(400, StartsWith("invalid configuration: ")));
  EXPECT_THAT(answer("/api/config/import?format=xml", "application/json", json),
              Pair(400, "unsupported configuration format \"xml\""));
  // The media type is matched whatever its case, and the charset parameter does not disturb it.
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=skip", "Text/YAML; charset=utf-8", yaml), Pair(200, ""));
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=skip", "application/x-yaml", yaml), Pair(200, ""));
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=skip", "text/plain", yaml), Pair(200, ""));  // detected
  // The reverse of the first case: format=yaml in the query overrides a Content-Type that says
  // JSON.
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=skip&format=yaml", "application/json", yaml),
              Pair(200, ""));
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=merge", "application/json", json),
              Pair(400, "invalid conflict_resolution: must be \"rename\", \"overwrite\", or \"skip\""));
  // Both the document and the conflict choice are wrong here, and the document's error is the one
  // answered. The case above, with a sound document, reaches the check of the choice.
  EXPECT_THAT(answer("/api/config/import?conflict_resolution=merge", "application/json", "{\"version\":2,"),
              Pair(400, StartsWith("invalid configuration: ")));
  // The byte 0xFF never occurs in UTF-8, so this one-byte body fails before any parsing error
  // could be named.
  EXPECT_THAT(answer("/api/config/import", "application/json", "\xff"),
              Pair(400, "configuration payload contains invalid UTF-8"));
  // 33554433 is 32 * 1024 * 1024 + 1, one byte over 32 MiB.
  EXPECT_THAT(answer("/api/config/import", "application/json", std::string(33554433, ' ')),
              Pair(400, "configuration payload is too large"));
  EXPECT_EQ(deps.connectionRepo->List(Context{})->size(), 3u);  // skip imported nothing new

  // Without the repository the endpoint must answer 500 instead of failing on the null pointer.
  // start() is needed to build a handler from the changed deps.
  deps.importRepo.reset();
  start();
  EXPECT_THAT(api->Post("/api/config/import", json),
              JSONAnswer(500, R"({"error":"configuration import repository unavailable"})"));
}

TEST_F(ConfigEndpoints, ImportRefusalsAreMappedByKind) {
  seed();
  auto doc = json::parse(api->Post("/api/config/export", "{}").body).value();
  // Each case edits its own copy, so the second one starts again from the unchanged export.
  auto hfsqlDest = doc;
  for (auto& c : hfsqlDest["connections"])
    if (c["name"] == "dest") c["sgbd_type"] = "hfsql";
  // dest is the model's destination, so making it HFSQL makes model[0] invalid. This kind of
  // refusal answers 422 with "code" and "message", not with "error".
  EXPECT_THAT(api->Post("/api/config/import", json::dump(hfsqlDest)),
              JSONAnswer(422, R"({"code":"TARGET_SGBD_UNSUPPORTED",
      "message":"configuration import invalid: model[0] \"M\": target SGBD unsupported: HFSQL can only be used as a source connection"})"));

  // No model uses spare, so the refusal comes from the changed type alone: mariadb is stored,
  // oracle is in the document, and overwrite may not change one into the other.
  auto typeChange = doc;
  for (auto& c : typeChange["connections"])
    if (c["name"] == "spare") c["sgbd_type"] = "oracle";
  EXPECT_THAT(
      api->Post("/api/config/import?conflict_resolution=overwrite", json::dump(typeChange)),
      JSONAnswer(
          409,
          R"({"error":"configuration import conflict: connection \"spare\" cannot change SGBD type from \"mariadb\" to \"oracle\" during overwrite"})"));
  // Neither refused import left a connection behind.
  EXPECT_EQ(deps.connectionRepo->List(Context{})->size(), 3u);
}

}  // namespace
}  // namespace cvx::api
