// The destination routing endpoints through the real server with a recording service, and the two error
// mappings (routing failures, refused launches) as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers/respond.hpp"
#include "api/handlers/routing.hpp"
#include "assurance/plan.hpp"
#include "namespace/resolver.hpp"
#include "store/launches.hpp"
#include "api/stand_in_records.hpp"
#include "support/api/api_fixture.hpp"

namespace cvx::api {
namespace {

using cvx::testing::AnswerCase;
using cvx::testing::JSONAnswer;

// Builds an ns::Error from a plain string code and hides it inside the general Error type, the
// form in which the mapping receives it. Taking a string lets a row use a code such as
// NAMESPACE_SOMETHING_NEW to reach the fallback branch. The optional cause puts a second error
// beneath the typed one.
Error nsErr(std::string code, std::string message, std::optional<Error> cause = std::nullopt) {
  return Error::typed(ns::Error{ns::ErrorCode(code), std::move(message), std::move(cause)});
}

// The status and the exact body of an answer built in process.
MATCHER_P2(Answers, status, golden, "answers " + ::testing::PrintToString(status) + " " + std::string(golden)) {
  *result_listener << "status " << arg.status << " body " << arg.body;
  // Status and body must both match. The listener line above prints the actual pair, so a failed
  // row shows which half differs.
  return arg.status == status && arg.body == cvx::testing::GoldenBody(golden);
}

// One row for either mapping test: the error that goes in, then the status and body that must come
// out. The name serves only to identify the row in a failure message.
struct MappingCase {
  std::string name;
  Error err;
  int status;
  std::string body;
};

// Pins the precedence as well as the codes. A deadline wins wherever it sits in the chain:
// NAMESPACE_NOT_FOUND with a deadline beneath it gives 504, not 404, so the deadline test must
// come before the namespace code is looked at. Unknown codes differ by family: an unknown
// namespace code gives 422 and keeps its message, while an unknown preflight code gives 500 with a
// fixed text, so "hidden" must not appear in the body.
TEST(WriteDestinationRoutingError, MapsEveryRowFirstMatchFirst) {
  // An untyped error with two uses. As the cause of a typed error it must change neither status
  // nor body, so its text stays out of the answer; wrapped on its own it matches no typed row and
  // falls to the generic 500.
  const Error storeFailure("models: query: disk I/O error");
  const std::vector<MappingCase> cases = {
      {"deadline", DeadlineExceeded(), 504,
       R"({"error":"destination routing timed out","code":"NAMESPACE_RESOLUTION_TIMEOUT"})"},
      {"wrapped deadline", wrap(DeadlineExceeded(), "list namespaces"), 504,
       R"({"error":"destination routing timed out","code":"NAMESPACE_RESOLUTION_TIMEOUT"})"},
      {"deadline beneath a namespace error of another code",
       nsErr("NAMESPACE_NOT_FOUND", "connection not found", DeadlineExceeded()), 504,
       R"({"error":"destination routing timed out","code":"NAMESPACE_RESOLUTION_TIMEOUT"})"},
      {"cancelled", wrap(Canceled(), "resolve"), 408,
       R"({"error":"destination routing canceled","code":"NAMESPACE_RESOLUTION_CANCELED"})"},
      {"namespace not found", nsErr("NAMESPACE_NOT_FOUND", "model not found", storeFailure), 404,
       R"({"error":"model not found","code":"NAMESPACE_NOT_FOUND"})"},
      {"namespace permission", nsErr("NAMESPACE_PERMISSION_DENIED", "namespace permission denied"), 403,
       R"({"error":"namespace permission denied","code":"NAMESPACE_PERMISSION_DENIED"})"},
      {"namespace timeout code", nsErr("NAMESPACE_RESOLUTION_TIMEOUT", "slow"), 504,
       R"({"error":"slow","code":"NAMESPACE_RESOLUTION_TIMEOUT"})"},
      {"namespace canceled code", nsErr("NAMESPACE_RESOLUTION_CANCELED", "stopped"), 408,
       R"({"error":"stopped","code":"NAMESPACE_RESOLUTION_CANCELED"})"},
      {"namespace unsupported", wrap(nsErr("TARGET_SGBD_UNSUPPORTED", "namespace listing unavailable"), "x"), 422,
       R"({"error":"namespace listing unavailable","code":"TARGET_SGBD_UNSUPPORTED"})"},
      {"unknown namespace code", nsErr("NAMESPACE_SOMETHING_NEW", "new"), 422,
       R"({"error":"new","code":"NAMESPACE_SOMETHING_NEW"})"},
      {"preflight invalid", assurance::preflightError("PREFLIGHT_INVALID", "bad", storeFailure), 400,
       R"({"error":"bad","code":"PREFLIGHT_INVALID"})"},
      {"collision", assurance::preflightError("PREFLIGHT_COLLISION", "collision"), 409,
       R"({"error":"collision","code":"PREFLIGHT_COLLISION"})"},
      {"stale", assurance::preflightError("PREFLIGHT_PLAN_STALE", "model version changed"), 409,
       R"({"error":"model version changed","code":"PREFLIGHT_PLAN_STALE"})"},
      {"denied", assurance::preflightError("PREFLIGHT_PERMISSION_DENIED", "d"), 403,
       R"({"error":"d","code":"PREFLIGHT_PERMISSION_DENIED"})"},
      {"blocked", assurance::preflightError("PREFLIGHT_PERMISSION_BLOCKED", "b"), 403,
       R"({"error":"b","code":"PREFLIGHT_PERMISSION_BLOCKED"})"},
      {"unknown permission", assurance::preflightError("PREFLIGHT_PERMISSION_UNKNOWN", "u"), 403,
       R"({"error":"u","code":"PREFLIGHT_PERMISSION_UNKNOWN"})"},
      {"authorization store", assurance::preflightError("PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE", "s"), 503,
       R"({"error":"s","code":"PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE"})"},
      {"unknown preflight code", assurance::preflightError("PREFLIGHT_NEW", "hidden"), 500,
       R"({"error":"destination routing failed","code":"DESTINATION_ROUTING_FAILED"})"},
      {"codes compare exactly", assurance::preflightError("preflight_collision", "hidden"), 500,
       R"({"error":"destination routing failed","code":"DESTINATION_ROUTING_FAILED"})"},
      {"store error", wrap(storeFailure, "load model"), 500,
       R"({"error":"destination routing failed","code":"DESTINATION_ROUTING_FAILED"})"},
  };
  // The mapping function is called directly, with no server involved. EXPECT_THAT does not stop
  // the loop, so one run reports every row that fails.
  for (const auto& c : cases) {
    EXPECT_THAT(writeDestinationRoutingError(c.err), Answers(c.status, c.body)) << c.name;
  }
}

// Unlike the routing table, an unrecognised launch code is answered with 409 and keeps its
// message; only an error that carries no launch error at all gets the generic 500 text.
// JobLaunchError, built directly in its own row, is a separate type from what
// store::jobLaunchError returns, and must map the same way: PREFLIGHT_EXPIRED is 410 through both.
TEST(WriteJobLaunchError, MapsTheStoreErrorThenTheHandlersOwn) {
  // Appears as a cause in the invalid token row, where the 400 must be unaffected, and alone in
  // the last row, where nothing typed is found.
  const Error storeFailure("launches: begin: database is locked");
  const std::vector<MappingCase> cases = {
      {"model", store::jobLaunchError("MODEL_NOT_FOUND", "Modèle introuvable"), 404,
       R"({"error":"Modèle introuvable","code":"MODEL_NOT_FOUND"})"},
      {"token invalid with a store cause",
       store::jobLaunchError("PREFLIGHT_TOKEN_INVALID", "preflight token is invalid", storeFailure), 400,
       R"({"error":"preflight token is invalid","code":"PREFLIGHT_TOKEN_INVALID"})"},
      {"expired", store::jobLaunchError("PREFLIGHT_EXPIRED", "expiré"), 410,
       R"({"error":"expiré","code":"PREFLIGHT_EXPIRED"})"},
      {"permission", store::jobLaunchError("PREFLIGHT_PERMISSION_UNKNOWN", "p"), 403,
       R"({"error":"p","code":"PREFLIGHT_PERMISSION_UNKNOWN"})"},
      {"unsupported", store::jobLaunchError("TARGET_SGBD_UNSUPPORTED", "t"), 422,
       R"({"error":"t","code":"TARGET_SGBD_UNSUPPORTED"})"},
      {"failed", store::jobLaunchError("JOB_LAUNCH_FAILED", "f"), 500, R"({"error":"f","code":"JOB_LAUNCH_FAILED"})"},
      {"validation", store::jobLaunchError("TARGET_VALIDATION_UNAVAILABLE", "v"), 500,
       R"({"error":"v","code":"TARGET_VALIDATION_UNAVAILABLE"})"},
      {"authorization", store::jobLaunchError("PREFLIGHT_AUTHORIZATION_UNAVAILABLE", "a"), 503,
       R"({"error":"a","code":"PREFLIGHT_AUTHORIZATION_UNAVAILABLE"})"},
      {"stale", store::jobLaunchError("PREFLIGHT_PLAN_STALE", "s"), 409,
       R"({"error":"s","code":"PREFLIGHT_PLAN_STALE"})"},
      {"consumed", wrap(store::jobLaunchError("PREFLIGHT_ALREADY_CONSUMED", "déjà utilisé"), "launch"), 409,
       R"({"error":"déjà utilisé","code":"PREFLIGHT_ALREADY_CONSUMED"})"},
      {"any other code", store::jobLaunchError("SOMETHING_ELSE", "x"), 409, R"({"error":"x","code":"SOMETHING_ELSE"})"},
      {"the handlers' own", Error::typed(JobLaunchError{"PREFLIGHT_EXPIRED", "expiré"}), 410,
       R"({"error":"expiré","code":"PREFLIGHT_EXPIRED"})"},
      {"no launch error", storeFailure, 500, R"({"error":"job launch failed","code":"JOB_LAUNCH_FAILED"})"},
  };
  // The consumed row is wrapped in "launch", yet the expected body holds only the inner message,
  // so the mapping has to look through the wrapping instead of printing the outer error.
  for (const auto& c : cases) EXPECT_THAT(writeJobLaunchError(c.err), Answers(c.status, c.body)) << c.name;
}

// Records what reaches it and answers what it was given.
class RecordingRoutingService : public DestinationRoutingService {
 public:
  // Writes the call as one line of text that tests compare whole. Limit 5 with cursor abc becomes
  // "list c1 5 abc"; an empty cursor leaves a trailing space, as in "list c1 0 ".
  Result<NamespaceListResult> ListNamespaces(const Context&, const std::string& connectionID,
                                             const driver::NamespacePageRequest& page) override {
    // Held until the return value has been copied, so it covers both the record and the read of
    // the answer. Tests assign the answer fields without this lock, so an answer has to be set
    // before the request that needs it is sent.
    std::lock_guard lock(mu);
    calls.push_back("list " + connectionID + " " + std::to_string(page.Limit) + " " + page.Cursor);
    return listAnswer;
  }
  // Model m1 with version 7 is recorded as "preflight m1 7". The record is made before the answer
  // is returned, so a call that answers with a failure is recorded too.
  Result<DestinationPreflightResult> PreflightModel(const Context&, const std::string& modelID,
                                                    std::int64_t version) override {
    std::lock_guard lock(mu);
    calls.push_back("preflight " + modelID + " " + std::to_string(version));
    return preflightAnswer;
  }
  Result<ns::ResolveResult> ResolveNamespace(const Context&, const std::string& connectionID,
                                             const domain::DestinationNamespace& s) override {
    std::lock_guard lock(mu);
    // The four parts of the choice are joined by slashes with nothing trimmed, so spaces in a name
    // and empty parts stay visible. A choice with only the mode bogus is recorded as "resolve c1
    // bogus///".
    calls.push_back("resolve " + connectionID + " " + s.Mode.str() + "/" + s.Name + "/" + s.CreatePolicy.str() + "/" +
                    s.Origin.str());
    return resolveAnswer;
  }

  // Returns the recorded calls and leaves the list empty in one locked step. Each assertion
  // therefore sees only what arrived since the previous one, and a test can check several batches
  // in turn.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Guards the list of calls, which the service methods append to while serving requests and the
  // test body drains through taken().
  std::mutex mu;
  std::vector<std::string> calls;
  // All three answers start as successes holding default values, so a test that only looks at the
  // status or the recorded calls gets 200 without preparing anything.
  Result<NamespaceListResult> listAnswer = NamespaceListResult{};
  Result<DestinationPreflightResult> preflightAnswer = DestinationPreflightResult{};
  Result<ns::ResolveResult> resolveAnswer = ns::ResolveResult{};
};

RouterConfig routingConfig(std::shared_ptr<DestinationRoutingService> service) {
  RouterConfig config;
  config.ConnectionHandler = std::make_shared<cvx::testing::NoConnections>();
  config.ModelHandler = std::make_shared<cvx::testing::NoModels>();
  config.DestinationRoutingHandler = NewDestinationRoutingHandler(std::move(service));
  return config;
}

// Gives each test its own server and its own recorder, so neither calls nor answers carry over
// between tests.
class RoutingEndpoints : public ::testing::Test {
 protected:
  // The service is declared further down but is already built here, because member initialisers
  // run before the constructor body.
  RoutingEndpoints() { api = std::make_unique<cvx::testing::TestAPI>(routingConfig(service)); }
  // The handler shares ownership of this object. The test keeps its own pointer so that it can
  // change answers and read calls while the server is up.
  std::shared_ptr<RecordingRoutingService> service = std::make_shared<RecordingRoutingService>();
  std::unique_ptr<cvx::testing::TestAPI> api;
};

// Covers both sides of the limit rule: what is refused before the service is called, and which
// number reaches the service when the limit is accepted.
TEST_F(RoutingEndpoints, LimitIsANonNegativeDecimalWithoutUpperBound) {
  const std::string bad = R"({"error":"limit must be a non-negative integer","code":"NAMESPACE_INVALID_CURSOR"})";
  cvx::testing::ExpectAnswers(*api, {
                                        {"negative", "GET", "/api/connections/c1/namespaces?limit=-1", "", 400, bad},
                                        {"letters", "GET", "/api/connections/c1/namespaces?limit=abc", "", 400, bad},
                                        {"fraction", "GET", "/api/connections/c1/namespaces?limit=1.5", "", 400, bad},
                                    });
  // A refused limit must stop in the handler. A 400 sent after the service had already been asked
  // would fail here.
  EXPECT_TRUE(service->taken().empty());

  // A missing limit, an empty one and an explicit 0 all arrive as 0, so the service cannot tell
  // them apart. 1000 arrives unchanged, which shows that the handler does not cap it.
  for (const char* target : {"/api/connections/c1/namespaces", "/api/connections/c1/namespaces?limit=",
                             "/api/connections/c1/namespaces?limit=0", "/api/connections/c1/namespaces?limit=1000"}) {
    EXPECT_EQ(api->Get(target).status, 200) << target;
  }
  EXPECT_THAT(service->taken(), ::testing::ElementsAre("list c1 0 ", "list c1 0 ", "list c1 0 ", "list c1 1000 "));
  // The calls above were drained, so the next check sees this request alone, with its cursor
  // passed on as sent.
  EXPECT_EQ(api->Get("/api/connections/c1/namespaces?limit=5&cursor=abc").status, 200);
  EXPECT_THAT(service->taken(), ::testing::ElementsAre("list c1 5 abc"));
}

// Items and NextCursor are left unset at first: the body must still hold "items":[] but no
// next_cursor key at all.
TEST_F(RoutingEndpoints, AnEmptyPageHasItemsAndNoCursor) {
  NamespaceListResult page;
  page.ConnectionID = "c1";
  page.ConnectionRevision = 3;
  // The engine is reported as given and is separate from the dialect used for the capabilities:
  // here neon goes with the postgresql set.
  page.Engine = "neon";
  page.Capabilities = *target::CapabilitiesForDialect(target::Dialect("postgresql"));
  service->listAnswer = page;
  EXPECT_THAT(api->Get("/api/connections/c1/namespaces"),
              JSONAnswer(200, R"({"api_version":"v1","data":{"connection_id":"c1","connection_revision":3,
                  "engine":"neon","capabilities":{"target_supported":true,"kind":"schema","selectable":true,
                  "can_create":true,"supports_listing":true,"default_resolution":"connected_principal",
                  "ui_label":"Schéma PostgreSQL cible"},"items":[]}})"));

  // The second half fills both fields, so the cursor key must now appear.
  page.Items = {driver::NamespaceInfo{"public"}};
  page.NextCursor = "next";
  // listAnswer holds a copy of the page, so the changed page has to be assigned again.
  service->listAnswer = page;
  auto reply = api->Get("/api/connections/c1/namespaces");
  // The searched text ends with a closing brace, which also pins next_cursor as the last key,
  // directly after items.
  EXPECT_NE(reply.body.find(R"("items":[{"name":"public"}],"next_cursor":"next"})"), std::string::npos) << reply.body;
}

// Unknown keys are refused at both levels, and so is anything after the first object. In the two
// objects row the first one would be accepted alone, so the 400 comes from the trailing {}.
TEST_F(RoutingEndpoints, ResolutionBodyIsReadExactly) {
  const std::string bad = R"({"error":"invalid request body","code":"NAMESPACE_INVALID_IDENTIFIER"})";
  const std::string path = "/api/connections/c1/namespaces/resolve";
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"empty", "POST", path, "", 400, bad},
          {"extra key at the top", "POST", path, R"({"destination_namespace":{"mode":"default"},"x":1})", 400, bad},
          {"extra key inside", "POST", path, R"({"destination_namespace":{"mode":"default","schema":"a"}})", 400, bad},
          {"two objects", "POST", path, R"({"destination_namespace":{}} {})", 400, bad},
          {"wrong kind", "POST", path, R"({"destination_namespace":{"name":3}})", 400, bad},
      });
  EXPECT_TRUE(service->taken().empty());

  // The choice is passed as sent, unvalidated.
  EXPECT_EQ(api->Post(path, R"({"destination_namespace":{"mode":"explicit","name":" Sales ",
      "create_policy":"create_if_missing","origin":"user"}})")
                .status,
            200);
  // An unknown mode still gets 200 because the recording service accepts it; the handler leaves
  // judging the mode to the service.
  EXPECT_EQ(api->Post(path, R"({"destination_namespace":{"mode":"bogus"}})").status, 200);
  // The spaces around Sales must survive, and the parts left out of the second request arrive as
  // empty strings.
  EXPECT_THAT(service->taken(),
              ::testing::ElementsAre("resolve c1 explicit/ Sales /create_if_missing/user", "resolve c1 bogus///"));
}

// This answer uses keys such as ConnectionID, where the namespace list uses connection_id, so the
// two bodies cannot share one expectation.
TEST_F(RoutingEndpoints, ResolutionAnswerUsesFieldNamesAndAnEmptyDestination) {
  ns::ResolveResult result;
  result.ConnectionID = "c1";
  result.ConnectionRevision = 2;
  result.Capabilities = *target::CapabilitiesForDialect(target::Dialect("sqlite"));
  // A filled destination, path included, is set on purpose: the expected body shows
  // "Destination":{}, so none of these values may reach the client.
  result.Destination =
      *target::NewResolvedDestination(target::Dialect("sqlite"), "/tmp/x.db", target::NamespaceKind("none"), "",
                                      target::SelectionMode("default"), target::CreatePolicy("require_existing"));
  result.Exists = true;
  result.CanUse = true;
  service->resolveAnswer = result;
  EXPECT_THAT(api->Post("/api/connections/c1/namespaces/resolve", R"({"destination_namespace":{}})"),
              JSONAnswer(200, R"({"api_version":"v1","data":{"ConnectionID":"c1","ConnectionRevision":2,
                  "Capabilities":{"target_supported":true,"kind":"none","selectable":false,"can_create":false,
                  "supports_listing":false,"default_resolution":"none",
                  "ui_label":"Aucun espace cible supplémentaire"},"Destination":{},"Exists":true,"CanUse":true}})"));

  // The same route with a failing service: the mapping table's 404 must also come out through the
  // server, without the text of the cause.
  service->resolveAnswer = fail(nsErr("NAMESPACE_NOT_FOUND", "connection not found", Error("connections: x")));
  EXPECT_THAT(api->Post("/api/connections/c1/namespaces/resolve", R"({"destination_namespace":{}})"),
              JSONAnswer(404, R"({"error":"connection not found","code":"NAMESPACE_NOT_FOUND"})"));
}

// Every refusal gives the same message, even an extra key beside a valid version or a version sent
// as text. An empty object is treated like version 0.
TEST_F(RoutingEndpoints, PreflightNeedsAPositiveVersionAlone) {
  const std::string bad = R"({"error":"model_version must be positive","code":"MODEL_VERSION_REQUIRED"})";
  const std::string path = "/api/models/m1/destination-preflight";
  cvx::testing::ExpectAnswers(*api, {
                                        {"zero", "POST", path, R"({"model_version":0})", 400, bad},
                                        {"negative", "POST", path, R"({"model_version":-2})", 400, bad},
                                        {"empty object", "POST", path, "{}", 400, bad},
                                        {"extra key", "POST", path, R"({"model_version":1,"force":true})", 400, bad},
                                        {"text", "POST", path, R"({"model_version":"1"})", 400, bad},
                                    });
  EXPECT_TRUE(service->taken().empty());

  // Values are chosen to be distinct, such as revision 4 and version 7, so that swapped fields
  // would show in the body.
  DestinationPreflightResult result;
  result.Destination.Dialect = target::Dialect("postgresql");
  result.Destination.Database = "shop";
  result.Destination.NamespaceKind = target::NamespaceKind("schema");
  result.Destination.Namespace = "public";
  result.Destination.SelectionMode = target::SelectionMode("default");
  result.Destination.CreatePolicy = target::CreatePolicy("require_existing");
  result.Destination.DisplayName = "shop.public";
  result.Destination.IdentifierLimit = 63;
  result.ConnectionRevision = 4;
  result.ModelVersion = 7;
  // Four lists are set to empty explicitly, and the body below must show each one as [].
  result.Actions = std::vector<assurance::Action>{};
  result.Collisions = std::vector<assurance::PlannedObject>{};
  result.Permissions = std::vector<assurance::PermissionDecision>{};
  result.Warnings = std::vector<std::string>{};
  result.PlanHash = "abc";
  result.PreflightToken = "tok";
  // The parsed time must be written back as exactly the same text, in UTC with a trailing Z and no
  // fraction.
  result.ExpiresAt = *parse_rfc3339("2026-01-02T03:04:05Z");
  service->preflightAnswer = result;
  auto reply = api->Post(path, R"({"model_version":7})");
  EXPECT_EQ(reply.status, 200);
  // Checks that destination is the first key inside data. If the key were missing, find would
  // return npos, substr would give the whole body and the comparison would fail.
  EXPECT_EQ(reply.body.substr(0, reply.body.find("\"destination\"")), R"({"api_version":"v1","data":{)");
  // Adjacent literals join into one text that runs to the end of the body, so the order of these
  // keys is fixed and a new key among them would break the match.
  EXPECT_NE(reply.body.find(R"("connection_revision":4,"model_version":7,"actions":[],"collisions":[],)"
                            R"("permissions":[],"warnings":[],"plan_hash":"abc","preflight_token":"tok",)"
                            R"("expires_at":"2026-01-02T03:04:05Z"}})"),
            std::string::npos)
      << reply.body;
  // Exactly one call is expected: the refused requests above left no trace, and the version
  // arrives as the number sent.
  EXPECT_THAT(service->taken(), ::testing::ElementsAre("preflight m1 7"));

  // Replaces the success with a failure for the same request, to show that a stale plan comes back
  // as 409 with its own message.
  service->preflightAnswer = fail(assurance::preflightError("PREFLIGHT_PLAN_STALE", "model version changed"));
  EXPECT_THAT(api->Post(path, R"({"model_version":7})"),
              JSONAnswer(409, R"({"error":"model version changed","code":"PREFLIGHT_PLAN_STALE"})"));
}

// Each request is also malformed: limit=-1, a lone brace and an empty body would all give 400 with
// a service present. Getting 503 shows that the missing service is checked before any input is
// parsed.
TEST(RoutingWithoutService, AnswersUnavailableBeforeReadingTheRequest) {
  // A null service still yields a handler with its routes in place, so clients get the 503 body
  // below from all three endpoints.
  cvx::testing::TestAPI api(routingConfig(nullptr));
  const std::string unavailable =
      R"({"error":"destination routing service unavailable","code":"DESTINATION_ROUTING_UNAVAILABLE"})";
  cvx::testing::ExpectAnswers(api,
                              {
                                  {"list", "GET", "/api/connections/c1/namespaces?limit=-1", "", 503, unavailable},
                                  {"resolve", "POST", "/api/connections/c1/namespaces/resolve", "{", 503, unavailable},
                                  {"preflight", "POST", "/api/models/m1/destination-preflight", "", 503, unavailable},
                              });
}

}  // namespace
}  // namespace cvx::api
