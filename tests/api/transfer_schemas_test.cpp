// The transfer-schema endpoints through the server on a real store: rule checks in their order, names,
// the hints carried over or cleared on update, deletion of an active schema, and the answers' shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handlers/transfer_schemas.hpp"
#include "catalog_records.hpp"
#include "store/models.hpp"

namespace cvx::api {
namespace {

using cvx::testing::AnswerCase;
using cvx::testing::Compact;
using cvx::testing::JSONAnswer;
using cvx::testing::Settled;

// Sends create, read, update, delete and list requests for transfer schemas to a server on a real
// store, then checks the answers and what was kept. The set-up gives each test two models over the
// same pair of connections, so a test can tell what is bound to one model from what is shared. The
// helpers go through the endpoints as well; only the active schema of a model is set directly in
// the store. The recording log is passed to the handler so that failures can be read back.
class TransferSchemaEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = cvx::testing::AddConnection(data, "source", "mysql");
    std::string dst = cvx::testing::AddConnection(data, "dest", "postgresql");
    modelA = cvx::testing::AddModel(data, "A", src, dst);
    modelB = cvx::testing::AddModel(data, "B", src, dst);
    RouterConfig config;
    config.TransferSchemaHandler =
        NewTransferSchemaHandler(std::make_shared<store::SQLiteTransferSchemaRepo>(data.store()), log.logger());
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  // Creates a schema of the model and returns its id.
  std::string create(const std::string& model, const std::string& name, const std::string& rules = "") {
    // rules is a raw piece of JSON that starts with its own comma and is placed after the name.
    // Model and name are inserted unescaped, so they must not contain quotes or backslashes.
    auto reply =
        api->Post("/api/transfer-schemas", R"({"model_id":")" + model + R"(","name":")" + name + "\"" + rules + "}");
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto j = json::parse(reply.body);
    // An unusable answer gives an empty id; the status check above has then already reported the
    // failure.
    return j && j->contains("id") ? (*j)["id"].get<std::string>() : std::string();
  }
  size_t count(const std::string& model) {
    auto j = json::parse(api->Get("/api/transfer-schemas?model_id=" + model).body);
    // Anything but an array counts as 0, so a refused request looks the same as an empty list.
    return j && j->is_array() ? j->size() : 0;
  }
  // Reads the schema again by id, so it shows what was stored and not what an update answered.
  json::Json hints(const std::string& id) {
    auto j = json::parse(api->Get("/api/transfer-schemas/" + id).body);
    return j ? (*j)["index_hints"] : json::Json();
  }

  // Declared before api, and so destroyed after it: the server's handler works on this store and
  // this log.
  cvx::testing::TestStore data;
  cvx::testing::RecordingLog log;
  std::unique_ptr<cvx::testing::TestAPI> api;
  std::string modelA, modelB;
};

TEST_F(TransferSchemaEndpoints, RulesAreCheckedInOrderBeforeAnythingIsStored) {
  // The type goes through json::dump, which adds the quotes and escapes the content, so any text
  // can be tried as a type.
  auto mapping = [](const std::string& type) {
    return R"(,"column_mappings":[{"table_name":"T","column_name":"c","target_type":)" + json::dump(type) + "}]";
  };
  struct Case {
    // Also sent as the schema's name, so it must be unique: two accepted cases with one name would
    // make the second a 409.
    std::string name;
    std::string rules;
    int status;
    std::string error;  // empty when accepted
  } cases[] = {
      {"blank type", mapping("   "), 400, "column mapping for T.c has empty target type"},
      {"statement smuggled in", mapping("INT); DROP TABLE x; --"), 400,
       R"(column mapping for T.c has an invalid target type "INT); DROP TABLE x; --": one type name is expected, with no other clause)"},
      {"second column", mapping("INT, b INT"), 400,
       R"(column mapping for T.c has an invalid target type "INT, b INT": one type name is expected, with no other clause)"},
      {"length", mapping("VARCHAR(255)"), 201, ""},
      {"precision", mapping(" NUMERIC(12,2) "), 201, ""},
      {"enum literals", mapping("ENUM('a','b')"), 201, ""},
      {"identity words", mapping("BIGINT GENERATED ALWAYS AS IDENTITY"), 201, ""},
      {"transformation", R"(,"transformations":[{"table_name":"T","source_column":"c","kind":"rename"}])", 400,
       "column transformation: rename for T.c requires a target column"},
      {"index hint numbered from 1",
       R"(,"index_hints":[{"table_name":"T","column_name":"a"},{"table_name":"T","column_name":""}])", 400,
       "index hint 2 must name a table and a column"},
      {"mapping checked before transformations",
       mapping(" ") + R"(,"transformations":[{"table_name":"T","source_column":"c","kind":"rename"}])", 400,
       "column mapping for T.c has empty target type"},
      {"transformations checked before hints",
       R"(,"transformations":[{"table_name":"T","source_column":"c","kind":"rename"}],"index_hints":[{}])", 400,
       "column transformation: rename for T.c requires a target column"},
  };
  // Counts the accepted cases, four as the table stands. The final comparison with the stored
  // number shows that a refused request left nothing behind.
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = api->Post("/api/transfer-schemas",
                           R"({"model_id":")" + modelA + R"(","name":")" + c.name + "\"" + c.rules + "}");
    if (c.status == 201) {
      EXPECT_EQ(reply.status, 201) << reply.body;
      ++accepted;
    } else {
      // The expected answer is built as JSON and then dumped, because some of the messages contain
      // quotes that need escaping.
      EXPECT_THAT(reply, JSONAnswer(c.status, json::dump(json::Json{{"error", c.error}})));
    }
  }
  EXPECT_EQ(count(modelA), static_cast<size_t>(accepted));
}

TEST_F(TransferSchemaEndpoints, AnswersTheStoredSchemaWithItsListsAndTimes) {
  // Sends an id of its own, which must not be used, and a hint with only a columns list, whose
  // first entry "a" must come back as column_name.
  auto reply = api->Post("/api/transfer-schemas", R"({"id":"mine","model_id":")" + modelA + R"(","name":"Base",
      "index_hints":[{"table_name":"T","columns":["a","b"],"unique":true}]})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  // Ids and times differ on each run, so Settled puts a fixed mark in their place. Lists that were
  // not sent do not look alike: column_mappings is null, whereas transformations is an empty
  // array.
  EXPECT_EQ(Settled(reply.body, {"id", "model_id", "created_at", "updated_at"}), Compact(R"({
      "id":"<drawn>","model_id":"<drawn>","name":"Base","column_mappings":null,"transformations":[],
      "index_hints":[{"table_name":"T","column_name":"a","columns":["a","b"],"unique":true}],
      "created_at":"<drawn>","updated_at":"<drawn>"})"));
  auto created = json::parse(reply.body).value();
  EXPECT_NE(created["id"], "mine");
  EXPECT_THAT(
      created["created_at"].get<std::string>(),
      ::testing::MatchesRegex(R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z)"));
  // The read answer is the stored record, the same as the created one.
  auto id = created["id"].get<std::string>();
  EXPECT_EQ(json::parse(api->Get("/api/transfer-schemas/" + id).body).value(), created);
}

TEST_F(TransferSchemaEndpoints, NamesAreUniqueWithinAModel) {
  create(modelA, "Base");
  EXPECT_THAT(
      api->Post("/api/transfer-schemas", R"({"model_id":")" + modelA + R"(","name":"Base"})"),
      JSONAnswer(409, R"({"error":"Un schéma nommé « Base » existe déjà pour ce modèle : choisissez un autre nom.",
                                  "code":"NAME_ALREADY_USED"})"));
  // The same name under the other model is accepted, as create expects a 201; the renaming below
  // shows that an update is held to the same rule as a creation.
  create(modelB, "Base");
  std::string other = create(modelA, "Other");
  EXPECT_THAT(
      api->Put("/api/transfer-schemas/" + other, R"({"name":"Base"})"),
      JSONAnswer(409, R"({"error":"Un schéma nommé « Base » existe déjà pour ce modèle : choisissez un autre nom.",
                                  "code":"NAME_ALREADY_USED"})"));
}

TEST_F(TransferSchemaEndpoints, UpdateCarriesHintsOverUnlessGivenAndKeepsTheModel) {
  std::string id = create(modelA, "Base", R"(,"index_hints":[{"table_name":"T","column_name":"a"}])");
  json::Json stored = hints(id);
  ASSERT_EQ(stored.size(), 1u);

  // Sends the other model's id and no hints: the schema must stay with model A and keep the hints
  // it had.
  auto reply = api->Put("/api/transfer-schemas/" + id,
                        R"({"model_id":")" + modelB + R"(","name":"Renamed","created_at":"2020-01-02T03:04:05Z"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body).value();
  EXPECT_EQ(answer["id"], id);
  EXPECT_EQ(answer["model_id"], modelA);
  EXPECT_EQ(answer["created_at"], "2020-01-02T03:04:05Z");  // echoed as sent
  EXPECT_EQ(answer["index_hints"], stored);
  EXPECT_EQ(answer["transformations"], json::Json::array());
  // Checked in the store as well as in the answer, since an answer could show the hints without
  // their having been saved.
  EXPECT_EQ(hints(id), stored);
  auto read = json::parse(api->Get("/api/transfer-schemas/" + id).body).value();
  EXPECT_EQ(read["model_id"], modelA);
  EXPECT_EQ(read["name"], "Renamed");
  EXPECT_EQ(read["updated_at"], answer["updated_at"]);
  EXPECT_NE(read["updated_at"], read["created_at"]);  // a revision strictly later than the creation

  // An explicit null is treated like a missing field and keeps the hints; only the empty array
  // sent next clears them.
  ASSERT_EQ(api->Put("/api/transfer-schemas/" + id, R"({"name":"Renamed","index_hints":null})").status, 200);
  EXPECT_EQ(hints(id), stored);
  ASSERT_EQ(api->Put("/api/transfer-schemas/" + id, R"({"name":"Renamed","index_hints":[]})").status, 200);
  EXPECT_EQ(hints(id), json::Json::array());
}

TEST_F(TransferSchemaEndpoints, ActiveSchemaIsKeptUntilDeselected) {
  std::string id = create(modelA, "Base");
  store::ModelRepository models(data.store(), data.key());
  auto m = models.GetByID(Context{}, modelA).value();
  // Set through the repository, so the test does not depend on the model endpoints, which this
  // server is not given.
  m.ActiveSchemaID = id;
  ASSERT_TRUE(models.Update(Context{}, m));

  EXPECT_THAT(api->Delete("/api/transfer-schemas/" + id),
              JSONAnswer(409, R"({"error":"active transfer schema must be deselected before deletion"})"));
  // Read again so that the second update starts from the record as now stored, not from the
  // earlier copy.
  m = models.GetByID(Context{}, modelA).value();
  m.ActiveSchemaID.clear();
  ASSERT_TRUE(models.Update(Context{}, m));
  auto deleted = api->Delete("/api/transfer-schemas/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The id is the one just deleted, so read, update and delete must all answer 404. Listing an
  // unknown model is not an error and gives an empty array. The last case names a schema that does
  // not exist and still gets 400, so the body is checked before the schema is looked up.
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"deleted twice", "DELETE", "/api/transfer-schemas/" + id, "", 404,
           R"({"error":"transfer schema not found"})"},
          {"read after delete", "GET", "/api/transfer-schemas/" + id, "", 404,
           R"({"error":"transfer schema not found"})"},
          {"update of a missing schema", "PUT", "/api/transfer-schemas/" + id, R"({"name":"x"})", 404,
           R"({"error":"transfer schema not found"})"},
          {"list without model", "GET", "/api/transfer-schemas", "", 400,
           R"({"error":"model_id query parameter is required"})"},
          {"list of an unknown model", "GET", "/api/transfer-schemas?model_id=nope", "", 200, "[]"},
          {"unreadable body", "POST", "/api/transfer-schemas", "{", 400,
           R"({"error":"invalid JSON body: invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
          {"wrong kind of value", "PUT", "/api/transfer-schemas/x", R"({"name":7})", 400,
           R"({"error":"invalid JSON body: field \"name\": expected a text"})"},
      });
}

TEST_F(TransferSchemaEndpoints, StoreFailuresAreLoggedAndAnsweredWithAFixedText) {
  // The model id has no record in the store, so the request passes the rule checks and fails at
  // the insert.
  EXPECT_THAT(api->Post("/api/transfer-schemas", R"({"model_id":"no-such-model","name":"Base"})"),
              JSONAnswer(500, R"({"error":"failed to create transfer schema"})"));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logging::Level::Error);
  EXPECT_EQ(entries[0].message, "failed to create transfer schema");
  // The cause goes only into the log entry, with the step that failed at its start; the client
  // sees just the fixed text.
  EXPECT_THAT(entries[0].attrs["error"].get<std::string>(), ::testing::StartsWith("transfer_schemas: insert: "));
}

}  // namespace
}  // namespace cvx::api
