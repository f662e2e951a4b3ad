// The source type analysis: in the background after creating a model with an HFSQL source (behind the
// stand-in ODBC driver), and on demand.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/models_fixture.hpp"

namespace cvx::api::testing {
namespace {

using H = ModelHandler;

// Creates models whose HFSQL source is a small SQLite file and checks each outcome on three sides:
// the HTTP answer, the messages kept by the hub and the log. SetUp writes the source file and
// registers its connection, hfsqlModel builds the request, and hub->wait holds a test until the
// background task has spoken. A test that changes the connection reader, the driver factory or the
// time limit calls build() afterwards and before the next request. The hub keeps its messages
// across those rebuilds, so later checks count on from the earlier ones.
class TypeAnalysisAPI : public ModelAPI {
 protected:
  void SetUp() override {
    // The base set-up has to run first: the path and the connection registered below rely on its
    // `dir` and its store.
    ModelAPI::SetUp();
    hfPath = dir + "/hf.sqlite";
    // The quoted texts are SQLite column type names. SQLite accepts free text there, so the
    // columns can carry HFSQL type names.
    sqliteExec(hfPath,
               "CREATE TABLE client(IDClient 'Identifiant automatique 8' PRIMARY KEY, nom 'Texte(50)', "
               "notes 'Mémo texte', actif 'Booléen');"
               "CREATE TABLE commande(IDCommande 'Identifiant automatique 8' PRIMARY KEY, quand 'Date');");
    hfSource = connection("HFSQL", "hfsql", hfPath);
  }

  Json hfsqlModel(const std::string& name) {
    // A list holding one name/value pair becomes a JSON object, so `tables` is
    // [{"table_name":"client"},{"table_name":"commande"}].
    return createBody(name, {{"source_connection_id", hfSource},
                             {"tables", Json::array({{{"table_name", "client"}}, {{"table_name", "commande"}}})}});
  }

  std::string hfPath, hfSource;
};

TEST_F(TypeAnalysisAPI, CreatingAnHFSQLModelReportsTheBackgroundAnalysis) {
  auto r = call(&H::Create, "", hfsqlModel("Stock").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = bodyOf(r)["id"];
  // "running" was sent before the answer came back.
  auto sent = hub->snapshot();
  // At least one, not exactly one: the background task may already have added its final message
  // when the snapshot is taken.
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "type_analysis_status"}, {"model_id", id}, {"status", "running"}}));

  sent = hub->wait(2);
  ASSERT_EQ(sent.size(), 2u) << logs->all();
  // Comparing the dumped text instead of a Json value also pins the order of the fields and the
  // way numbers are written.
  EXPECT_EQ(json::dump(sent[1]), R"({"type":"type_analysis_status","model_id":")" + id +
                                     R"(","status":"completed","compatibility_percentage":100,"critical_count":0,)"
                                     R"("warning_count":2,"info_count":0})");
  EXPECT_TRUE(logs->has("INFO background type analysis completed model_id=\"" + id + "\" compatibility_pct=100"))
      << logs->all();

  // Another source sends nothing.
  std::string maria = connection("MariaDB", "mariadb", "db", "127.0.0.1", 1);
  r = call(&H::Create, "", createBody("Autre", {{"source_connection_id", maria}}).dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // A message that must not come cannot be waited for. The pause gives a wrongly started analysis
  // time to send, and the count must stay at the 2 messages of the first model.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hub->snapshot().size(), 2u);
}

TEST_F(TypeAnalysisAPI, FailuresBeforeTheTaskSendNothingAndFailuresInsideItSendFailed) {
  // The destination read fails after the pair check read it.
  auto scripted = std::make_shared<ScriptedConnections>();
  scripted->inner = reader;
  scripted->failID = pgDest;
  // The first read of pgDest succeeds and the second fails, so creation passes its check and only
  // the preparation of the analysis is hit.
  scripted->failFrom = 2;
  build(scripted);
  auto r = call(&H::Create, "", hfsqlModel("Sans cible").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(logs->has("WARN background analysis: failed to get destination connection model_id=")) << logs->all();
  // Not even "running" was sent, because the destination is read before the task announces itself.
  EXPECT_TRUE(hub->snapshot().empty());

  // An exception escaping the analysis is caught and reported once.
  factory = [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { throw std::runtime_error("boom"); };
  build();
  r = call(&H::Create, "", hfsqlModel("Panique").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = bodyOf(r)["id"];
  // The first model sent nothing, so these two messages both belong to this one: "running" at
  // index 0 and "failed" at index 1.
  auto sent = hub->wait(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Json{{"type", "type_analysis_status"}, {"model_id", id}, {"status", "failed"}}));
  EXPECT_TRUE(logs->has("ERROR background analysis panicked model_id=\"" + id + "\" recover=\"boom\"")) << logs->all();

  // A source that cannot be reached: "failed" without counts.
  factory = [](std::string_view type) { return driver::NewDriver(type); };
  build();
  // Creating the model still answers 201 without the source file; only the analysis needs to open
  // it.
  std::filesystem::remove(hfPath);
  r = call(&H::Create, "", hfsqlModel("Injoignable").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // Two messages remain from the previous model, so this one's are at indexes 2 and 3.
  sent = hub->wait(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["status"], "failed");
  EXPECT_FALSE(sent[3].contains("critical_count"));
  EXPECT_TRUE(logs->has("WARN background type analysis failed model_id=")) << logs->all();
}

TEST_F(TypeAnalysisAPI, OnDemandAnswersTheResultOrTheAnalysisFailure) {
  auto r = call(&H::Create, "", hfsqlModel("Stock").dump());
  std::string id = bodyOf(r)["id"];
  // Lets the background analysis finish first, so that it cannot overlap the requests and the
  // changes to the source file below.
  hub->wait(2);

  r = analyze(id);
  ASSERT_EQ(r.status, 200) << r.body;
  Json result = bodyOf(r);
  EXPECT_EQ(result["model_id"], id);
  EXPECT_EQ(result["source_sgbd"], "hfsql");
  EXPECT_EQ(result["target_sgbd"], "postgresql");
  EXPECT_EQ(result["tables_analyzed"], 2);
  EXPECT_EQ(result["columns"].size(), 2u);

  EXPECT_EQ(analyze("missing").body, "{\"error\":\"model not found\"}\n");

  // A catalogue that hangs past the (lowered) limit.
  sqliteExec(hfPath,
             "CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, value TEXT);"
             "INSERT INTO _standin_settings VALUES('HANG_QUERY', '30'), ('HANG_QUERY_MATCH', 'WHERE 1=0');");
  // Set before build(), which hands the limit to the new handler.
  analysisLimit = std::chrono::seconds(1);
  build();
  r = analyze(id);
  // The model has two tables, yet the message counts 0 introspected and 1 skipped: time ran out on
  // the first, and the other appears in neither count.
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(r.body,
            "{\"code\":\"ANALYSIS_TIMEOUT\",\"message\":\"analysis timed out after introspecting 0 tables (1 "
            "skipped)\"}\n");

  // The hang settings live in this same file, so removing it ends the hang too and leaves a plain
  // connection failure.
  std::filesystem::remove(hfPath);
  r = analyze(id);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(bodyOf(r)["code"], "SOURCE_CONNECTION_FAILED");
  // Only the prefix is fixed; the rest of the message comes from the driver.
  EXPECT_TRUE(bodyOf(r)["message"].get<std::string>().starts_with("failed to connect to source: ")) << r.body;

  auto scripted = std::make_shared<ScriptedConnections>();
  scripted->inner = reader;
  scripted->failID = hfSource;
  scripted->failText = "connections: not found: " + hfSource;
  build(scripted);
  EXPECT_EQ(analyze(id).body, "{\"error\":\"source connection not found\"}\n");
  // The handler shares this object, so the new text takes effect without another build(). The
  // answer hides the read error, and the log names the connection.
  scripted->failText = "connections: read: disk I/O error";
  EXPECT_EQ(analyze(id).body, "{\"error\":\"failed to get source connection\"}\n");
  EXPECT_TRUE(logs->has("ERROR failed to get source connection for type analysis connection_id=\"" + hfSource))
      << logs->all();
}

}  // namespace
}  // namespace cvx::api::testing
