// The API's real answers against the API reference: a saved connection, model, schedule and transfer schema
// read back through the server, each answer checked against the schema the document gives its route and
// status, including the answers that the handlers build on the spot.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "api/handlers/analyze.hpp"
#include "api/handlers/config.hpp"
#include "api/handlers/connections.hpp"
#include "api/handlers/findings.hpp"
#include "api/handlers/logs.hpp"
#include "api/handlers/models.hpp"
#include "api/handlers/rejected_rows.hpp"
#include "api/handlers/schedules.hpp"
#include "api/handlers/schema_repair.hpp"
#include "api/handlers/transfer_schemas.hpp"
#include "api/handlers/transfers.hpp"
#include "api/jobs_fixture.hpp"
#include "api/review_fixture.hpp"
#include "base/json.hpp"
#include "store/log_store.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/rejected_rows.hpp"
#include "store/schedules.hpp"
#include "store/transfer_schemas.hpp"
#include "support/api/api_fixture.hpp"

namespace cvx::api {
namespace {

using json::Json;

// Loaded at the first call and shared by all tests in the process; a file that cannot be read or
// parsed throws there. It is handed out as const because yaml-cpp's non-const lookup can add the
// key it looks for, which would change the document for later tests.
const YAML::Node& document() {
  static const YAML::Node doc = YAML::LoadFile(CVX_API_DOCS "/openapi.yaml");
  return doc;
}

// The node a local "$ref" ("#/components/<kind>/<name>") names.
YAML::Node resolve(const YAML::Node& node) {
  // A node without a reference is returned as it is, so callers can pass any schema through here
  // without looking first.
  if (!node.IsMap() || !node["$ref"]) return node;
  constexpr std::string_view kLocal = "#/components/";
  const std::string ref = node["$ref"].as<std::string>();
  // A reference elsewhere gives a null node. It is not a map, so check finds no rule in it.
  if (!ref.starts_with(kLocal)) return YAML::Node();
  const std::string rest = ref.substr(kLocal.size());
  const size_t slash = rest.find('/');
  const YAML::Node& doc = document();
  // For "#/components/schemas/Connection" the rest is "schemas/Connection" and the slash is at 7,
  // giving the kind "schemas" and the name "Connection". The result is resolved again, since a
  // component may itself be a reference; such a chain has to end.
  return resolve(doc["components"][rest.substr(0, slash)][rest.substr(slash + 1)]);
}

// A whole number passes as "integer" and as "number", while 1.5 passes only as "number". A type
// name outside this list fits no value, so a misspelt type in the document shows up as a
// difference.
bool hasType(const Json& v, const std::string& type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

// The ways a value breaks a schema, each with the path to it. Reads the subset of JSON Schema the
// document uses: $ref, type (one or a list), const, enum, required, properties (a key not declared is an
// error unless additionalProperties allows it), items, oneOf, allOf.
void check(const Json& v, const YAML::Node& schemaNode, const std::string& at, std::vector<std::string>& out) {
  // Differences are added to out and the walk goes on, so one call can report several. A schema
  // that is not a map sets no rule.
  const YAML::Node s = resolve(schemaNode);
  if (!s.IsMap()) return;
  if (s["allOf"]) {
    for (const auto& part : s["allOf"]) {
      // Each part's own keys are checked; undeclared keys are judged over the union below.
      const YAML::Node p = resolve(part);
      // yaml-cpp iterates over an absent node as if it were empty, so a part without "required" or
      // "properties" needs no test of its own.
      for (const auto& r : p["required"])
        if (v.is_object() && !v.contains(r.as<std::string>())) out.push_back(at + ": lacks " + r.as<std::string>());
      for (const auto& prop : p["properties"]) {
        auto key = prop.first.as<std::string>();
        // An absent property is passed over here; only "required" makes its absence a difference.
        if (v.is_object() && v.contains(key)) check(v.at(key), prop.second, at + "." + key, out);
      }
    }
    return;
  }
  // Each form is tried with its own error list, because a form that does not fit is no difference
  // as long as another one does. One fitting form is enough. When none fits, a single line is
  // reported and the details of each attempt are dropped.
  if (s["oneOf"]) {
    size_t matching = 0;
    for (const auto& option : s["oneOf"]) {
      std::vector<std::string> errors;
      check(v, option, at, errors);
      if (errors.empty()) ++matching;
    }
    if (matching == 0) out.push_back(at + ": matches none of its forms");
    return;
  }
  if (const auto t = s["type"]) {
    bool ok = false;
    // A list of types is how the document allows null: [integer, "null"] accepts 3 and null but
    // not 1.5.
    if (t.IsSequence()) {
      for (const auto& one : t) ok = ok || hasType(v, one.as<std::string>());
    } else {
      ok = hasType(v, t.as<std::string>());
    }
    // Stops at a wrong type, since the later rules would only repeat the same mistake in other
    // words. An id of 1 where a string is wanted gives one line.
    if (!ok) {
      out.push_back(at + ": not of type " + YAML::Dump(t) + ": " + json::dump(v));
      return;
    }
  }
  // Constants are compared as text, so a value that is not a string never equals one.
  if (s["const"] && (!v.is_string() || v.get<std::string>() != s["const"].as<std::string>()))
    out.push_back(at + ": not " + s["const"].as<std::string>());
  // Only strings are compared with the list. A null that the type allows therefore passes even
  // when the list does not name it.
  if (s["enum"] && v.is_string()) {
    bool listed = false;
    for (const auto& e : s["enum"]) listed = listed || e.as<std::string>() == v.get<std::string>();
    if (!listed) out.push_back(at + ": " + v.get<std::string>() + " is not listed");
  }
  if (v.is_object() && s["properties"]) {
    for (const auto& r : s["required"])
      if (!v.contains(r.as<std::string>())) out.push_back(at + ": lacks " + r.as<std::string>());
    // Closed unless the document opens it: an absent additionalProperties counts as false, which
    // is stricter than JSON Schema's own default and is what reveals a field that a handler
    // answers but nobody documented. Both true and a nested schema open the object; the values of
    // undeclared keys are then not checked.
    const bool open = s["additionalProperties"] &&
                      !(s["additionalProperties"].IsScalar() && s["additionalProperties"].as<std::string>() == "false");
    for (const auto& [key, value] : v.items()) {
      if (const auto prop = s["properties"][key]) check(value, prop, at + "." + key, out);
      else if (!open) out.push_back(at + ": " + key + " is not declared");
    }
  }
  if (v.is_array() && s["items"]) {
    // The index becomes part of the path, as in "answer.tags[0]". An empty array passes without
    // its item schema being read, so tests need at least one element for the items to be checked.
    for (size_t i = 0; i < v.size(); ++i) check(v[i], s["items"], at + "[" + std::to_string(i) + "]", out);
  }
}

// The ways an answer breaks the schema the document gives its route and status.
std::vector<std::string> answerDifferences(const std::string& method, const std::string& path,
                                           const cvx::testing::HttpReply& reply) {
  // The path is the document's template, such as "/api/connections/{id}", not the address that was
  // requested, and the method is in lower case, as OpenAPI writes it.
  const YAML::Node op = document()["paths"][path][method];
  if (!op) return {"no such operation"};
  const YAML::Node response = resolve(op["responses"][std::to_string(reply.status)]);
  if (!response) return {"status " + std::to_string(reply.status) + " is not documented"};
  const YAML::Node content = response["content"];
  // A response documented without content, such as a 204, must have an empty body.
  if (!content) return reply.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"a body"};
  const YAML::Node media = content["application/json"];
  if (!media) return {};  // a text or CSV answer
  const YAML::Node schema = media["schema"];
  auto body = json::parse(reply.body);
  if (!body) return {"not JSON: " + reply.body};
  std::vector<std::string> out;
  check(*body, schema, "answer", out);
  return out;
}

// Tests the checker itself. If it overlooked differences, the contract tests below would pass
// whatever the server answered.
TEST(ContractAnswers, AnAnswerThatBreaksItsSchemaIsReported) {
  // "null" is quoted so that YAML reads it as the name of a type and not as a null value; the
  // quotes come back in the expected message.
  const YAML::Node schema = YAML::Load(R"(
type: object
required: [id, tags]
properties:
  id: {type: string}
  size: {type: [integer, "null"]}
  tags: {type: array, items: {type: string, enum: [a, b]}}
)");
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // The first two values conform, the second without the optional size. Each of the others breaks
  // one rule and must give exactly one line, so a duplicate or follow-up report fails too.
  const std::vector<Case> cases = {
      {R"({"id":"1","size":null,"tags":["a"]})", {}},
      {R"({"id":"1","tags":[]})", {}},
      {R"({"tags":[]})", {"answer: lacks id"}},
      {R"({"id":1,"tags":[]})", {"answer.id: not of type string: 1"}},
      {R"({"id":"1","size":1.5,"tags":[]})", {"answer.size: not of type [integer, \"null\"]: 1.5"}},
      {R"({"id":"1","tags":["c"]})", {"answer.tags[0]: c is not listed"}},
      {R"({"id":"1","tags":[],"extra":true})", {"answer: extra is not declared"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> out;
    check(*json::parse(c.value), schema, "answer", out);
    EXPECT_EQ(out, c.want);
  }
}

// Sends the request and checks its answer against the document; returns the answer's body.
Json expectDocumented(cvx::testing::TestAPI& api, const std::string& method, const std::string& path,
                      const std::string& target, const std::string& body, int status) {
  // The document needs the method in lower case and the request in upper case, so callers give the
  // document's form.
  std::string upper = method;
  // The cast avoids undefined behaviour: toupper accepts only values of unsigned char and EOF, and
  // a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cvx::testing::HttpReply reply = api.Do(upper, target, body);
  // Placed before the checks so that a failure shows the request and the full answer.
  SCOPED_TRACE(upper + " " + target + " -> " + reply.body);
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(answerDifferences(method, path, reply), std::vector<std::string>{});
  auto parsed = json::parse(reply.body);
  // A body that does not parse, such as the empty one of a 204, gives a default Json instead of
  // stopping the test.
  return parsed ? *parsed : Json();
}

// Runs the real handlers and repositories on a test store behind one server. SetUp builds the
// handlers, then hands their configuration to the server, and each test sends its requests through
// expectDocumented.
class ContractAnswersServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = data.store();
    ASSERT_TRUE(store);
    // Kept as a member because tests also save models directly, and shared with the handlers so
    // that both see the same records.
    models = std::make_shared<store::ModelRepository>(store, data.key());
    RouterConfig config;
    config.ConnectionHandler = NewConnectionHandler(
        std::make_shared<store::ConnectionRepository>(store, data.key()),
        [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return fail("no engine in this test"); });
    config.ModelHandler = NewModelHandler(models, nullptr, nullptr, nullptr, nullptr, nullptr, logging::Default());
    config.ScheduleHandler =
        NewScheduleHandler(std::make_shared<store::ScheduleRepository>(store), nullptr, ScheduleHandlerOptions{});
    config.TransferSchemaHandler =
        NewTransferSchemaHandler(std::make_shared<store::SQLiteTransferSchemaRepo>(store), logging::Default());
    // Gives the log list one entry, including a field of its own, because an empty list would
    // leave the entry's schema unread.
    logs->Append({"log", "WARN", "disk nearly full", "2026-01-01T00:00:00.000000000Z", {{"free", 1}}});
    config.LogHandler = NewLogHandler(logs, "");
    config.AnalyzeHandler = NewAnalyzeHandler();
    config.ConfigHandler =
        NewConfigHandler({.configRepo = std::make_shared<store::ConfigRepository>(store, data.key()),
                          .modelRepo = models,
                          .connectionRepo = std::make_shared<store::ConnectionRepository>(store, data.key()),
                          .scheduleRepo = std::make_shared<store::ScheduleRepository>(store)});
    // The configuration is moved into the server, so handlers must be set before this line.
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  Json expectDocumented(const std::string& method, const std::string& path, const std::string& target,
                        const std::string& body, int status) {
    // The qualification is needed: this method hides the free function of the same name, and an
    // unqualified call would find only the method. Before "::" the name means the namespace, not
    // the member api.
    return api::expectDocumented(*api, method, path, target, body, status);
  }

  // Members are destroyed in reverse order, so the server goes first and the store it works on
  // goes last.
  cvx::testing::TestStore data;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<store::InMemoryLogStore> logs = store::NewInMemoryLogStore();
  std::unique_ptr<cvx::testing::TestAPI> api;
};

// The order follows the dependencies: a connection, a model on it, then a transfer schema and a
// schedule for that model. Ids from earlier answers build the later requests, and deletion goes
// the other way.
TEST_F(ContractAnswersServer, SavedRecordsAndTheAnswersAroundThemAreAsDocumented) {
  // The path is pasted into the JSON without escaping, so it must not contain a quote or a
  // backslash.
  const std::string file = data.dataDir() + "/source.db";
  Json created = expectDocumented("post", "/api/connections", "/api/connections",
                                  R"({"name":"src","sgbd_type":"sqlite","database_name":")" + file + R"("})", 201);
  const std::string connectionID = created.value("id", "");
  ASSERT_FALSE(connectionID.empty());
  expectDocumented("get", "/api/connections", "/api/connections", "", 200);
  expectDocumented("put", "/api/connections/{id}", "/api/connections/" + connectionID,
                   R"({"name":"src2","sgbd_type":"sqlite","database_name":")" + file + R"("})", 200);
  // Refusals are checked as well, since error answers have a documented form of their own.
  expectDocumented("post", "/api/connections", "/api/connections", R"({"name":""})", 400);

  // Saved through the repository instead of a request, so only the answers that read it are
  // compared with the document. One connection serves as both source and destination.
  domain::TransferModel m;
  m.Name = "m";
  m.SourceConnectionID = connectionID;
  m.DestConnectionID = connectionID;
  m.MaxConcurrency = 1;
  m.DestinationNamespace = {"default", "", "require_existing", "user"};
  // The table and the foreign key are there to put an element in each list, so that the item
  // schemas are compared with real content.
  m.Tables = std::vector<domain::ModelTable>{{.TableName = "t", .CreateTable = true}};
  m.ForeignKeys = {{"fk", "t", std::vector<std::string>{"a"}, "p", std::vector<std::string>{"id"}, "many_to_one"}};
  auto model = models->Create(Context::background(), m);
  ASSERT_TRUE(model) << model.error().text();
  const std::string modelPath = "/api/models/" + model->ID;
  expectDocumented("get", "/api/models", "/api/models", "", 200);
  expectDocumented("get", "/api/models/{id}", modelPath, "", 200);
  expectDocumented("get", "/api/models/{id}", "/api/models/nope", "", 404);
  expectDocumented("get", "/api/models/{id}/history", modelPath + "/history", "", 200);

  // The mapping and the index hint serve the same purpose, while the transformations stay empty.
  // The answer's id is what the model's active schema is set to below.
  Json schema = expectDocumented("post", "/api/transfer-schemas", "/api/transfer-schemas",
                                 R"({"model_id":")" + model->ID +
                                     R"(","name":"s","column_mappings":[{"table_name":"t","column_name":"c",)"
                                     R"("target_type":"TEXT","is_custom":true}],"transformations":[],)"
                                     R"("index_hints":[{"table_name":"t","column_name":"c","unique":true}]})",
                                 201);
  const std::string schemaID = schema.value("id", "");
  expectDocumented("get", "/api/transfer-schemas", "/api/transfer-schemas?model_id=" + model->ID, "", 200);
  expectDocumented("get", "/api/transfer-schemas/{id}", "/api/transfer-schemas/" + schemaID, "", 200);
  expectDocumented("put", "/api/models/{id}/active-schema", modelPath + "/active-schema",
                   R"({"schema_id":")" + schemaID + R"("})", 200);

  // The expression is a valid five-field cron, 03:00 each day. The later "nope" covers the
  // refusal.
  Json sched = expectDocumented("post", "/api/schedules", "/api/schedules",
                                R"({"model_id":")" + model->ID + R"(","cron_expression":"0 3 * * *"})", 201);
  const std::string scheduleID = sched.value("id", "");
  expectDocumented("get", "/api/schedules", "/api/schedules", "", 200);
  expectDocumented("post", "/api/schedules/{id}/toggle", "/api/schedules/" + scheduleID + "/toggle", "", 200);
  expectDocumented("post", "/api/schedules", "/api/schedules",
                   R"({"model_id":")" + model->ID + R"(","cron_expression":"nope"})", 400);
  expectDocumented("delete", "/api/schedules/{id}", "/api/schedules/" + scheduleID, "", 200);
  // The model goes before its connection, because the store refuses to delete a connection that a
  // model uses. The statuses differ by route: 200 with a body here, 204 with none for the
  // connection.
  expectDocumented("delete", "/api/models/{id}", modelPath, "", 200);
  expectDocumented("delete", "/api/connections/{id}", "/api/connections/" + connectionID, "", 204);
}

TEST_F(ContractAnswersServer, TheServiceAnswersAreAsDocumented) {
  expectDocumented("get", "/api/logs", "/api/logs", "", 200);
  expectDocumented("get", "/api/logs/export", "/api/logs/export", "", 404);
  expectDocumented("delete", "/api/logs", "/api/logs", "", 200);
  // Read before this test saves any settings, so the answer without stored values is held to the
  // schema too.
  expectDocumented("get", "/api/config/smtp", "/api/config/smtp", "", 200);
  expectDocumented("put", "/api/config/smtp", "/api/config/smtp",
                   R"({"host":"smtp.example.org","port":587,"username":"u","password":"p","security_type":"tls",)"
                   R"("recipient_email":"a@example.org","enabled":true})",
                   200);
  // The route still exists but only answers 410, and the document has to say so.
  expectDocumented("post", "/api/migrations", "/api/migrations", "", 410);
  expectDocumented("post", "/api/analyze", "/api/analyze", R"({"input":""})", 400);
  // The input is a JSON document carried as a string inside the JSON body, hence the escaped
  // quotes.
  expectDocumented("post", "/api/analyze", "/api/analyze",
                   R"({"input":"{\"tables\":[{\"name\":\"CLIENT\",\"columns\":[{\"name\":\"ID\",)"
                   R"(\"type\":\"Identifiant automatique\"},{\"name\":\"NOM\",\"type\":\"Texte\",\"size\":50}]}]}"})",
                   200);
}

class ContractJobAnswers : public cvx::testing::JobStoreFixture {};

TEST_F(ContractJobAnswers, JobAnswersAreAsDocumented) {
  auto handler = NewTransferHandler(jobs, models, connections, nullptr, nullptr, logging::Logger());
  // Has to be set before the launch below, whose body carries an authorization obtained from the
  // fixture.
  handler->WithJobLaunchAuthorizer(StoredJobLaunches(launches));
  RouterConfig config;
  config.TransferHandler = handler;
  cvx::testing::TestAPI api(std::move(config));

  Json job = expectDocumented(api, "post", "/api/jobs", "/api/jobs", launchBody(authorize(), "launch-1"), 202);
  const std::string id = job.value("id", "");
  // The following addresses are built from this id; an empty one would send them to other routes
  // and hide the real failure.
  ASSERT_FALSE(id.empty());
  // A model id alone is not enough to launch: the authorization is missing, so the documented 400
  // is expected.
  expectDocumented(api, "post", "/api/jobs", "/api/jobs", R"({"model_id":"m"})", 400);
  expectDocumented(api, "get", "/api/jobs", "/api/jobs", "", 200);
  expectDocumented(api, "get", "/api/jobs/{id}", "/api/jobs/" + id, "", 200);
  expectDocumented(api, "get", "/api/jobs/{id}", "/api/jobs/nope", "", 404);
  expectDocumented(api, "get", "/api/models/{id}/history", "/api/models/" + model.ID + "/history", "", 200);
  // The job is cancelled here with a 200; the second request, for the same job through the
  // transfers route, must then be refused with 400. Clearing the history comes last because the
  // reads above need the job.
  expectDocumented(api, "post", "/api/jobs/{id}/cancel", "/api/jobs/" + id + "/cancel", "", 200);
  expectDocumented(api, "post", "/api/transfers/{id}/cancel", "/api/transfers/" + id + "/cancel", "", 400);
  expectDocumented(api, "delete", "/api/transfers/history", "/api/transfers/history", "", 200);
}

class ContractReviewAnswers : public cvx::testing::ReviewStoreTest {};

TEST_F(ContractReviewAnswers, ReviewAnswersAreAsDocumented) {
  // Opening the repository can fail, so the result is tested before its content is moved into the
  // shared pointer that the handler needs.
  auto rows = store::NewRejectedRowRepository(data.store());
  ASSERT_TRUE(rows);
  RouterConfig config;
  config.TransferHandler = std::make_shared<cvx::testing::UnusedTransfers>();
  config.RejectedRowHandler =
      NewRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository>(std::move(*rows)), jobs, nullptr, logger);
  config.FindingHandler = NewFindingHandler(StoredFindings(findings), jobs, nullptr, logger);
  // This handler and the two before it get null for some collaborators. Replay, alignment and
  // schema repair are expected to answer 503 below, which puts the form of those refusals under
  // test.
  config.SchemaRepairHandler = NewSchemaRepairHandler(jobs, nullptr, nullptr, logger);
  cvx::testing::TestAPI api(std::move(config));

  // The job must exist before the rejected row and the finding that refer to it. The SQL below
  // repeats the id "j1", so the two have to change together.
  const std::string job = addJob("j1", "completed");
  // Written as SQL to set the row's exact state: replayable, pending, without an override. Its
  // price "x" is the invalid number that the PATCH below replaces with 1.5.
  exec(
      "INSERT INTO job_rejected_rows (id, job_id, table_name, row_number, key_json, values_json, category, "
      "column_name, error, recommendation, replayable, status, override_json, replay_error, created_at, updated_at) "
      "VALUES ('r1', 'j1', 'T', 1, '{\"id\":1}', '{\"id\":1,\"price\":\"x\"}', 'invalid_number', 'price', "
      "'refused', 'Corrigez', 1, 'pending', '', '', '2026-05-01 10:00:00', '2026-05-01 10:00:00')");
  const std::string finding = addFinding(job, "foreign_key_refused", "action_required", "open", {{"k", "v"}});
  const std::string base = "/api/transfers/" + job;

  expectDocumented(api, "get", "/api/transfers/{id}/rejected-rows", base + "/rejected-rows", "", 200);
  expectDocumented(api, "get", "/api/transfers/{id}/rejected-rows", "/api/transfers/nope/rejected-rows", "", 404);
  expectDocumented(api, "patch", "/api/transfers/{id}/rejected-rows/{rowId}", base + "/rejected-rows/r1",
                   R"({"override":{"price":"1.5"}})", 200);
  expectDocumented(api, "get", "/api/transfers/{id}/rejected-rows/export", base + "/rejected-rows/export?table=T", "",
                   200);
  expectDocumented(api, "post", "/api/transfers/{id}/rejected-rows/replay", base + "/rejected-rows/replay",
                   R"({"table_name":"T"})", 503);
  // Requested before the finding is ignored, so that it is still open at this point.
  expectDocumented(api, "get", "/api/transfers/{id}/findings/{findingId}/alignment",
                   base + "/findings/" + finding + "/alignment", "", 503);
  expectDocumented(api, "post", "/api/transfers/{id}/findings/{findingId}/ignore",
                   base + "/findings/" + finding + "/ignore", R"({"confirm":true})", 200);
  // A fixed word stands where the other routes have the job's id, so the router must prefer it to
  // {id}; otherwise it would look for a job of that name.
  expectDocumented(api, "get", "/api/transfers/schema-repair-engines", "/api/transfers/schema-repair-engines", "", 200);
  expectDocumented(api, "get", "/api/transfers/{id}/schema-repair", base + "/schema-repair", "", 503);
}

}  // namespace
}  // namespace cvx::api
