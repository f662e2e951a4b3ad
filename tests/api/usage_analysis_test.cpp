// The usage-event, schema analysis and retired migration endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "api/handlers/analytics.hpp"
#include "api/handlers/analyze.hpp"
#include "api/handlers/migrations.hpp"
#include "support/api/api_fixture.hpp"
#include "telemetry/client.hpp"

namespace cvx::api {
namespace {

using cvx::testing::JSONAnswer;

// Posts requests to routers that carry a single handler each and checks status and body, for usage
// events, schema analysis and the retired migration routes. RecordingReporter stands behind the
// usage-event handler and keeps the events that got past its name check, while its other hooks do
// nothing. AnalyzeEndpoint holds one router for its tests and turns replies into JSON, so that two
// analyses can be compared with each other. The migration test expects fixed refusals whatever is
// posted.
class RecordingReporter : public telemetry::Reporter {
 public:
  void ReportAnalytics(std::string_view event) override {
    // Requests may be served on another thread than the test's, so the list is changed under the
    // lock.
    std::lock_guard lock(mu);
    // Stores a copy, since the view need not outlive the call.
    events.emplace_back(event);
  }
  void ReportError(std::string_view, const telemetry::EventContext&) override {}
  void ReportFatal(std::string_view, std::string_view, const telemetry::EventContext&) override {}
  void ReportLaunch() override {}
  void ReportWarning(std::string_view, const telemetry::EventContext&) override {}
  void SetEnabled(bool) override {}
  void StartHeartbeat(const Context&) override {}

  std::mutex mu;
  std::vector<std::string> events;
};

TEST(UsageEvents, OnlyTheAllowedNameIsPassedOn) {
  auto reporter = std::make_shared<RecordingReporter>();
  RouterConfig config;
  // The test keeps its own reference to the reporter, which lets it read the recorded events after
  // the router has taken the configuration.
  config.AnalyticsHandler = NewAnalyticsHandler(reporter);
  cvx::testing::TestAPI api(std::move(config));

  auto ok = api.Post("/api/analytics/event", R"({"event_type":"support_requested"})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  // The second row differs from the allowed name only in capitals and a trailing space, so the
  // check neither trims nor folds case. In the last row the body is the single character "[", and
  // the parser reports the missing text at column 2.
  cvx::testing::ExpectAnswers(
      api,
      {
          {"other name", "POST", "/api/analytics/event", R"({"event_type":"page_viewed"})", 400,
           R"({"error":"event_type is not allowed"})"},
          {"compared exactly", "POST", "/api/analytics/event", R"({"event_type":"Support_Requested "})", 400,
           R"({"error":"event_type is not allowed"})"},
          {"no name", "POST", "/api/analytics/event", "{}", 400, R"({"error":"event_type is required"})"},
          {"unreadable", "POST", "/api/analytics/event", "[", 400,
           R"({"error":"invalid JSON body: invalid JSON: parse error at line 1, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      });
  // Five events were posted and one is recorded: the four refused ones never reached the reporter,
  // and the accepted one was passed on once.
  EXPECT_EQ(reporter->events, std::vector<std::string>{"support_requested"});
}

TEST(UsageEvents, TelemetrySwitchedOffDoesNotChangeTheAnswer) {
  telemetry::ClientOptions options;
  options.service_origin = "";
  options.machine_id_path = "/nonexistent";
  RouterConfig config;
  // A real client, built with false as its third argument, takes the place of the recorder.
  config.AnalyticsHandler = NewAnalyticsHandler(telemetry::Client::New("test", "seed", false, options));
  cvx::testing::TestAPI api(std::move(config));
  // The same 204 as with a recording reporter: the status tells the caller that the name was
  // accepted, not that anything was delivered.
  EXPECT_EQ(api.Post("/api/analytics/event", R"({"event_type":"support_requested"})").status, 204);
}

class AnalyzeEndpoint : public ::testing::Test {
 protected:
  AnalyzeEndpoint() {
    RouterConfig config;
    config.AnalyzeHandler = NewAnalyzeHandler();
    // Built in the constructor body because the router takes over a configuration that must be
    // complete by then.
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }
  json::Json analyze(const json::Json& body) {
    auto reply = api->Post("/api/analyze", json::dump(body));
    // EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value. The reply body is printed on failure.
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A reply that is not JSON becomes a null value, which the caller's comparison then has to
    // judge.
    return json::parse(reply.body).value_or(json::Json());
  }
  std::unique_ptr<cvx::testing::TestAPI> api;
};

// One table with two columns. In the expected analysis below, IDCLIENT (type 1, size 8) is
// reported as IDAuto8, while NOM (type 2, size 50) raises no incompatibility.
const char* kSmallCSV =
    "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposée;TypeCle;Composition\n"
    "CLIENT;IDCLIENT;1;8;OUI;NON;UNIQUE;\n"
    "CLIENT;NOM;2;50;NON;NON;;\n";

// Two kinds of refusal are told apart: 400 when the request itself is unusable, 422 when the
// request is readable but its text cannot be analysed. Blank and absent input share one code, so
// whitespace counts as empty. The bodies differ in shape as well: a malformed body answers with
// "error" alone, the others with "code" and "message".
TEST_F(AnalyzeEndpoint, RefusalsCarryTheirCodes) {
  cvx::testing::ExpectAnswers(
      *api, {
                {"blank input", "POST", "/api/analyze", R"({"input":" \n\t "})", 400,
                 R"({"code":"EMPTY_INPUT","message":"input field is required and must not be empty"})"},
                {"no input", "POST", "/api/analyze", R"({"targetDb":"mysql"})", 400,
                 R"({"code":"EMPTY_INPUT","message":"input field is required and must not be empty"})"},
                {"unreadable body", "POST", "/api/analyze", "{", 400,
                 R"({"error":"invalid request body: invalid JSON: parse error at line 1, column 2: syntax error while )"
                 R"(parsing object key - unexpected end of input; expected string literal"})"},
                {"a number for the input", "POST", "/api/analyze", R"({"input":5})", 400,
                 R"({"error":"invalid request body: field \"input\": expected a text"})"},
                {"short CSV line", "POST", "/api/analyze",
                 R"({"input":"Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee\nT;A;2;5;NON\n","format":"csv"})",
                 422, R"({"code":"PARSE_ERROR","message":"ligne 2 : nombre de colonnes insuffisant"})"},
                {"unknown format", "POST", "/api/analyze", R"({"input":"x","format":"xml"})", 422,
                 R"({"code":"INVALID_FORMAT","message":"format explicite non reconnu : \"xml\""})"},
            });
}

TEST_F(AnalyzeEndpoint, TheTargetComesFromEitherKeyForm) {
  json::Json assumed = analyze({{"input", kSmallCSV}});  // no target: PostgreSQL
  json::Json mysql = analyze({{"input", kSmallCSV}, {"targetDb", "mysql"}});
  // Shows first that the target changes the result; if the two analyses were equal, the
  // comparisons below would prove nothing.
  EXPECT_NE(mysql, assumed);
  // With both keys present and different, target_db wins: the answer is the MySQL one, not the
  // Oracle one.
  EXPECT_EQ(analyze({{"input", kSmallCSV}, {"target_db", "mysql"}, {"targetDb", "oracle"}}), mysql);
  // A present but empty target_db means no target, never the other form.
  EXPECT_EQ(analyze({{"input", kSmallCSV}, {"target_db", ""}, {"targetDb", "mysql"}}), assumed);
  // Null counts as absent, unlike the empty text above, so targetDb is used here.
  EXPECT_EQ(analyze({{"input", kSmallCSV}, {"target_db", nullptr}, {"targetDb", "mysql"}}), mysql);
}

// The result of kSmallCSV for the assumed destination.
const char* kSmallCSVAnalysis = R"json({
  "inventory":{"tableCount":1,"columnCount":2,"viewCount":0,"storedProcedureCount":0,"triggerCount":0},
  "incompatibilities":[{"table":"CLIENT","column":"IDCLIENT","hfsqlType":"IDAuto8",
    "problem":"Le type IDAuto HFSQL nécessite un mécanisme d'auto-incrémentation",
    "solution":"Utiliser SERIAL ou BIGSERIAL (GENERATED ALWAYS AS IDENTITY recommandé)","severity":"moderate"}],
  "criticalIncompatibilityCount":0,
  "tableScores":[{"table":"CLIENT","level":"moderate","reasons":["Contient 1 incompatibilité(s) de types"]}],
  "globalScore":"moderate",
  "targetRecommendation":{"targetDb":"PostgreSQL",
    "reason":"Requêtes complexes, types riches et hébergement cloud (AWS/Azure/GCP) — défaut Corvane."},
  "durationEstimate":{"diagnostic":"24h","migrationTest":"3-5 jours","production":"À planifier"},
  "topRisks":[{"risk":"Informations manquantes dans le schéma source",
               "action":"Compléter les métadonnées (taille estimée, nombre d'enregistrements)"},
              {"risk":"1 incompatibilités modérées nécessitant des adaptations de types",
               "action":"Préparer les scripts de conversion de types"}],
  "missingInfo":["Taille estimée non renseignée"]})json";

// Pins the complete result, with figures that depend on one another: the single moderate
// incompatibility makes CLIENT moderate, that makes the global score moderate, the critical count
// stays 0, and the second risk repeats the count of 1.
TEST_F(AnalyzeEndpoint, AnswersTheAnalyzersResult) {
  // Posts directly instead of through analyze(), because the matcher needs the whole reply to
  // check status and body together.
  auto reply = api->Post("/api/analyze", json::dump(json::Json{{"input", kSmallCSV}}));
  EXPECT_THAT(reply, JSONAnswer(200, kSmallCSVAnalysis));
}

// A launch gets the same 410 with a JSON body and with none, so the refusal does not depend on
// what was sent. A status request gets 404 instead, and its body carries no code.
TEST(RetiredMigrations, LaunchIsRetiredAndNoStatusIsEverFound) {
  RouterConfig config;
  config.MigrationHandler =
      NewMigrationHandler(std::make_shared<DefaultMigrationRunner>(logging::Logger()), logging::Logger());
  cvx::testing::TestAPI api(std::move(config));
  cvx::testing::ExpectAnswers(
      api,
      {
          {"launch", "POST", "/api/migrations", R"({"source":"x"})", 410,
           R"({"error":"raw migration launch is retired; create or import a model and use POST /api/jobs","code":"MIGRATION_MODEL_REQUIRED"})"},
          {"launch without body", "POST", "/api/migrations", "", 410,
           R"({"error":"raw migration launch is retired; create or import a model and use POST /api/jobs","code":"MIGRATION_MODEL_REQUIRED"})"},
          {"status", "GET", "/api/migrations/x", "", 404, R"({"error":"migration not found"})"},
      });
}

}  // namespace
}  // namespace cvx::api
