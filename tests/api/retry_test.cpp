// Retry, replay and dry run of a job through the real server: retries on a real store over jobs launched
// through the launch ledger, replays and dry runs with the real routing service on PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/transfers.hpp"
#include "api/jobs_fixture.hpp"
#include "api/stand_in_records.hpp"
#include "assurance/plan.hpp"
#include "driver/engines/servers.hpp"
#include "services/routing.hpp"
#include "store/retries.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using cvx::testing::JSONAnswer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A body that is not JSON is recorded as a failure showing the text, and a default value comes
// back so the caller goes on.
json::Json bodyOf(const cvx::testing::HttpReply& reply) {
  auto j = json::parse(reply.body);
  EXPECT_TRUE(j) << reply.body;
  return j.value_or(json::Json());
}

// Keys come in the object's own iteration order, which the dry-run test compares as a list.
// Anything but an object gives an empty list.
std::vector<std::string> keysOf(const json::Json& j) {
  std::vector<std::string> keys;
  if (!j.is_object()) return keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The transfer handler is the one under test; NoModels only fills the model handler's slot.
std::unique_ptr<cvx::testing::TestAPI> serveTransfers(std::shared_ptr<TransferHandlerRecord> handler) {
  RouterConfig config;
  config.ModelHandler = std::make_shared<cvx::testing::NoModels>();
  config.TransferHandler = std::move(handler);
  return std::make_unique<cvx::testing::TestAPI>(std::move(config));
}

class RetryEndpoints : public cvx::testing::JobStoreFixture {
 protected:
  // The base SetUp goes first, since the handler below is built on its store and repositories.
  void SetUp() override {
    JobStoreFixture::SetUp();
    handler = NewTransferHandler(jobs, models, connections, nullptr, nullptr, logging::Logger());
    handler->WithRetryLaunchAuthorizer(
        StoredRetryLaunches(std::make_shared<store::RetryLaunchRepository>(data.store())));
    api = serveTransfers(handler);
  }

  // A launched job that ended failed with its one table unfinished; no dispatch row left.
  std::string failedParent() {
    auto job = launch(store::generateID());
    // This empties the whole outbox, not just this job's rows, so call it before launching a job
    // that must still be dispatched.
    exec("DELETE FROM job_dispatch_outbox");
    exec("UPDATE transfer_jobs SET status = 'failed' WHERE id = '" + job.ID + "'");
    exec(
        cvx::sprintf("INSERT INTO job_table_results (id, job_id, table_name, status, rows_written) VALUES ('%s', '%s', "
                     "'clients', 'failed', 0)",
                     store::generateID(), job.ID));
    return job.ID;
  }

  std::shared_ptr<TransferHandlerRecord> handler;
  std::unique_ptr<cvx::testing::TestAPI> api;
};

// Both routes must decode the body with the same strictness. An absent request id carries a code
// of its own, while a malformed body answers with the decoding error alone.
TEST_F(RetryEndpoints, RequestErrors) {
  const std::string parent = failedParent();
  const std::string required = R"({"error":"retry_request_id is required","code":"RETRY_REQUEST_ID_REQUIRED"})";
  for (const std::string route : {"/retry", "/retry-failed"}) {
    SCOPED_TRACE(route);
    const std::string target = "/api/transfers/" + parent + route;
    cvx::testing::ExpectAnswers(
        *api, {
                  {"no body", "POST", target, "", 400, required},
                  {"empty object", "POST", target, "{}", 400, required},
                  {"undeclared key", "POST", target, R"({"retry_request_id":"r","x":1})", 400,
                   R"({"error":"invalid request body: unknown field \"x\""})"},
                  {"two objects", "POST", target, R"({"retry_request_id":"r"}{})", 400,
                   R"({"error":"invalid request body: multiple JSON values"})"},
                  {"names not a list", "POST", target, R"({"retry_request_id":"r","table_names":"clients"})", 400,
                   R"({"error":"invalid request body: field \"table_names\": expected a list"})"},
              });
  }
  // The parent is still the one job: ten refused requests made no child.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 1);
}

// The request id is the key of a retry. The first post under k1 makes a child, the same payload
// under k1 finds it again on either route, and a different payload under k1 is refused.
TEST_F(RetryEndpoints, BothRoutesMakeOneChildThatTheDispatcherClaims) {
  const std::string parent = failedParent();
  auto first = api->Post("/api/transfers/" + parent + "/retry", R"({"retry_request_id":"k1"})");
  ASSERT_EQ(first.status, 202) << first.body;
  auto child = bodyOf(first);
  EXPECT_EQ(child["parent_job_id"], parent);
  EXPECT_EQ(child["status"], "pending");

  // The same request on the other route answers the same child.
  auto again =
      api->Post("/api/transfers/" + parent + "/retry-failed", R"({"retry_request_id":"k1","table_names":["clients"]})");
  ASSERT_EQ(again.status, 409) << again.body;  // another selection under the same key
  EXPECT_THAT(again, JSONAnswer(409, R"({"error":"retry launch: replay payload mismatch","code":"RETRY_UNSAFE"})"));
  // Without table_names the payload equals the first one, so the answer is 202 again with the
  // child made then.
  auto same = api->Post("/api/transfers/" + parent + "/retry-failed", R"({"retry_request_id":"k1"})");
  ASSERT_EQ(same.status, 202) << same.body;
  EXPECT_EQ(bodyOf(same)["id"], child["id"]);
  // The parent and one child, after three posts under k1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 2);

  const std::string childID = child["id"].get<std::string>();
  // The claim moves the child from pending to running, which the busy check further down depends
  // on.
  auto claim = claimed(childID);
  EXPECT_EQ(claim.Owner, "runner-a");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE id = '" + childID + "' AND status = 'running'"), 1);

  // While the child runs, the family is busy: the store's refusal as it stands.
  for (const std::string route : {"/retry", "/retry-failed"}) {
    // A new key, k2, so this cannot be answered as a repeat of k1 and has to meet the check on
    // running retries.
    EXPECT_THAT(api->Post("/api/transfers/" + parent + route, R"({"retry_request_id":"k2"})"),
                JSONAnswer(409, R"({"error":"retry launch: a retry is already in progress","code":"RETRY_UNSAFE"})"))
        << route;
  }
}

// A parent in the wrong status and a parent that does not exist both answer 409 with RETRY_UNSAFE;
// the unknown id is not turned into a 404.
TEST_F(RetryEndpoints, EveryAuthorizationFailureIsARefusal) {
  const std::string completed = launch("done").ID;
  exec("UPDATE transfer_jobs SET status = 'completed' WHERE id = '" + completed + "'");
  EXPECT_THAT(
      api->Post("/api/transfers/" + completed + "/retry", R"({"retry_request_id":"k"})"),
      JSONAnswer(
          409,
          R"({"error":"retry launch: parent must be terminal failed, partial or interrupted","code":"RETRY_UNSAFE"})"));
  auto missing = api->Post("/api/transfers/nope/retry", R"({"retry_request_id":"k"})");
  EXPECT_EQ(missing.status, 409) << missing.body;
  // The match stops after "parent: " because the rest is the lookup's own error text.
  EXPECT_THAT(missing.body, HasSubstr(R"("error":"retry launch: parent: )"));
  EXPECT_THAT(missing.body, HasSubstr(R"("code":"RETRY_UNSAFE")"));
}

// Records what reaches it and answers what it was given.
class ScriptedRoutingService : public DestinationRoutingService {
 public:
  // The replay and dry-run tests ask for a preflight only, so the two namespace operations answer
  // with an error.
  Result<NamespaceListResult> ListNamespaces(const Context&, const std::string&,
                                             const driver::NamespacePageRequest&) override {
    return fail("unused");
  }
  Result<DestinationPreflightResult> PreflightModel(const Context&, const std::string& modelID,
                                                    std::int64_t version) override {
    // Requests arrive on the server's threads, so the call list and the answer are used under the
    // lock.
    std::lock_guard lock(mu);
    // One entry per call, model id then version, as in "<id> 1".
    calls.push_back(modelID + " " + std::to_string(version));
    return answer;
  }
  Result<ns::ResolveResult> ResolveNamespace(const Context&, const std::string&,
                                             const domain::DestinationNamespace&) override {
    return fail("unused");
  }

  std::mutex mu;
  std::vector<std::string> calls;
  // Set it before the service is handed to a handler; until then a preflight succeeds with empty
  // fields.
  Result<DestinationPreflightResult> answer = DestinationPreflightResult{};
};

// Keeps each record as "LEVEL message key=value ...".
class RecordingLog final : public logging::Handler, public std::enable_shared_from_this<RecordingLog> {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& record) const override {
    std::string line = logging::LevelText(record.level) + " " + record.message;
    // Values are dumped as JSON, so text appears in quotes: model_id="m1". Expected lines must
    // carry those quotes.
    for (const auto& a : record.attrs) line += " " + a.key + "=" + json::dump(a.value.ToJSON());
    std::lock_guard lock(mu);
    lines.push_back(line);
    return {};
  }
  // Derived loggers write into this same list, and the attributes bound to them are dropped.
  // shared_from_this needs the object to be owned by a shared_ptr, as `log` is.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  // Hands over the lines and leaves the list empty, so a second call shows only what came later.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }

 private:
  // Handle is const in the interface, so the lock and the lines have to be mutable.
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

// A model between two connections of a PostgreSQL scratch database, preflighted by the real routing service.
class ReplayEndpoints : public cvx::testing::JobStoreFixture {
 protected:
  // One scratch database serves the whole suite; the job store, by contrast, is set up again for
  // each test.
  static void SetUpTestSuite() {
    scratch_ = cvx::testing::create_fixture("CVX_TEST_PG", "postgresql", {"CREATE TABLE public.clients(id int)"});
  }
  static void TearDownTestSuite() { cvx::testing::drop_fixture(scratch_); }

  void SetUp() override {
    CVX_NEED_SERVER("CVX_TEST_PG", server);
    // An assertion in the suite's set-up does not reach the tests, so the pointer is checked here
    // before its name is read.
    ASSERT_NE(scratch_, nullptr);
    JobStoreFixture::SetUp();
    // Source and destination are the same server and database and differ by name only; the address
    // of the loop variable tells which one is being filled.
    for (auto* c : {&pgSource, &pgDest}) {
      domain::Connection conn;
      conn.Name = c == &pgSource ? "pg source" : "pg dest";
      conn.SGBDType = domain::SGBDType("postgresql");
      conn.Host = server.host;
      conn.Port = server.port;
      conn.Username = server.user;
      conn.Password = server.password;
      conn.DatabaseName = scratch_->name;
      conn.TimeoutSec = 5;
      auto saved = connections->Create(ctx, conn);
      ASSERT_TRUE(saved) << saved.error().text();
      *c = *saved;
    }
    domain::TransferModel m;
    m.Name = "Replayed";
    m.SourceConnectionID = pgSource.ID;
    m.DestConnectionID = pgDest.ID;
    m.MaxConcurrency = 1;
    domain::ModelTable t;
    t.TableName = "clients";
    t.CreateTable = true;
    m.Tables = std::vector{t};
    auto saved = models->Create(ctx, m);
    ASSERT_TRUE(saved) << saved.error().text();
    // The stored copy is kept, since the preflights need the ID and the version the store gave it.
    pgModel = *saved;
    liveLaunches = std::make_shared<store::JobLaunchRepository>(data.store());
    // The routing service and the launch ledger share one store, so a token issued by the first
    // can be redeemed by the second.
    routing = services::NewProductionDestinationRoutingService(
        connections, models, nullptr, store::NewPreflightAuthorizationRepository(data.store()));
  }

  // Passing a null service or withLauncher = false builds a handler that lacks that collaborator,
  // for the 503 answers. Its log goes to `log`.
  std::shared_ptr<TransferHandlerRecord> handler(std::shared_ptr<DestinationRoutingService> service,
                                                 bool withLauncher = true) {
    auto h = NewTransferHandler(jobs, models, connections, nullptr, nullptr, logging::Logger(log));
    if (withLauncher) h->WithJobLaunchAuthorizer(StoredJobLaunches(liveLaunches));
    h->WithDestinationRoutingService(std::move(service));
    return h;
  }

  // A job of the PostgreSQL model launched from a real preflight, then claimed ("running") or put in the
  // given status.
  std::string launchedJob(const std::string& status) {
    // The launch is tied to a preflight: its token and plan hash go into the request, and
    // AuthorizeAndCreate checks them before making the job.
    auto preflight = routing->PreflightModel(ctx, pgModel.ID, pgModel.Version);
    EXPECT_TRUE(preflight) << preflight.error().text();
    if (!preflight) return "";
    domain::JobLaunchRequest req;
    req.ModelID = pgModel.ID;
    req.ModelVersion = pgModel.Version;
    req.PreflightToken = preflight->PreflightToken;
    req.PlanHash = preflight->PlanHash;
    // A fresh id for each launch, so that two jobs of one test are not taken for the same request.
    req.LaunchRequestID = store::generateID();
    auto job = liveLaunches->AuthorizeAndCreate(ctx, req);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return "";
    // "running" goes through a real claim and "pending" stays as launched. Any other status is
    // written over the row after its dispatch entry is dropped, so a finished job is not left
    // waiting for a runner.
    if (status == "running") {
      claimed(job->ID);
    } else if (status != "pending") {
      exec("DELETE FROM job_dispatch_outbox");
      exec("UPDATE transfer_jobs SET status = '" + status + "' WHERE id = '" + job->ID + "'");
    }
    return job->ID;
  }

  // A job row of the PostgreSQL model written directly: no launch, no audit snapshot.
  std::string plainJob(const std::string& status) {
    const std::string id = store::generateID();
    exec("INSERT INTO transfer_jobs (id, model_id, status, started_at) VALUES ('" + id + "', '" + pgModel.ID + "', '" +
         status + "', '2026-01-01 10:00:00')");
    return id;
  }

  // For a query giving one row with one text column; a failed scan is reported and leaves the
  // result empty.
  std::string text(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    EXPECT_TRUE(lease);
    std::string out;
    auto r = lease->query_row(ctx, sql).scan(&out);
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  // Removes the model row behind the store's back (its jobs keep pointing at it).
  void removeModelInPlainSQL(const std::string& id) {
    sqlite3* db = nullptr;
    // A connection of its own: SQLite leaves foreign keys unenforced by default on a new
    // connection, so the delete goes through although jobs still refer to the model.
    ASSERT_EQ(sqlite3_open(data.path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, ("DELETE FROM transfer_models WHERE id = '" + id + "'").c_str(), nullptr, nullptr, &err);
    // The message is copied before it is freed. On success `err` stays null, which sqlite3_free
    // accepts.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    // Checked last, because a failed ASSERT returns at once and would leave the connection open.
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Static, because the suite-wide set-up and tear-down have no test object to work on.
  static inline cvx::testing::ScratchDb* scratch_ = nullptr;
  cvx::testing::ServerUrl server;
  domain::Connection pgSource, pgDest;
  domain::TransferModel pgModel;
  std::shared_ptr<services::ProductionDestinationRoutingService> routing;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  // The launch ledger on the real clock, as the routing service issues its tokens on it.
  std::shared_ptr<store::JobLaunchRepository> liveLaunches;
};

// Replay refuses the two unfinished statuses with 400 and accepts the five finished ones, making a
// new pending job that names the old one as its parent.
TEST_F(ReplayEndpoints, OnlyFinishedJobsAreReplayed) {
  auto api = serveTransfers(handler(routing));
  const std::string refused = R"({"error":"seuls les jobs terminés peuvent être rejoués"})";
  for (const std::string status : {"pending", "running"}) {
    EXPECT_THAT(api->Post("/api/transfers/" + launchedJob(status) + "/replay", ""), JSONAnswer(400, refused)) << status;
  }
  EXPECT_THAT(api->Post("/api/transfers/nope/replay", ""), JSONAnswer(404, R"({"error":"job not found"})"));
  EXPECT_THAT(api->Post("/api/transfers/nope/dry-run", ""), JSONAnswer(404, R"({"error":"job not found"})"));

  for (const std::string status : {"partial", "completed", "failed", "cancelled", "interrupted"}) {
    SCOPED_TRACE(status);
    const std::string old = launchedJob(status);
    auto reply = api->Post("/api/transfers/" + old + "/replay", "");
    ASSERT_EQ(reply.status, 202) << reply.body;
    auto job = bodyOf(reply);
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["parent_job_id"], old);
    EXPECT_EQ(job["triggered_by"], "manual");
    const std::string id = job["id"].get<std::string>();
    EXPECT_EQ(text("SELECT parent_job_id FROM transfer_jobs WHERE id = '" + id + "'"), old);
    // The whole value must match: the replayed job's id between "replay:" and 19 digits. The id in
    // the key ties the launch to its origin.
    EXPECT_THAT(text("SELECT launch_request_id FROM transfer_jobs WHERE id = '" + id + "'"),
                MatchesRegex("replay:" + old + ":[0-9]{19}"));
    // A dispatch row shows that the replay is queued like a launch and not merely recorded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id = '" + id + "'"), 1);
  }
}

// With the model gone for both jobs, the two answers reveal the order: the job without a snapshot
// gets 400, so that check ran before the model was looked up, and the job with one gets 404.
TEST_F(ReplayEndpoints, TheAuditSnapshotIsCheckedBeforeTheModel) {
  auto api = serveTransfers(handler(routing));
  const std::string bare = plainJob("completed");
  const std::string kept = launchedJob("completed");
  // Removed only now, because launchedJob needs the model for its preflight.
  removeModelInPlainSQL(pgModel.ID);

  const std::string noSnapshot = R"({"error":"ce job ne contient pas les informations nécessaires pour être rejoué"})";
  const std::string gone = R"({"error":"le modèle associé n'existe plus"})";
  cvx::testing::ExpectAnswers(
      *api, {
                {"no snapshot", "POST", "/api/transfers/" + bare + "/replay", "", 400, noSnapshot},
                {"model removed", "POST", "/api/transfers/" + kept + "/replay", "", 404, gone},
                {"dry run, model removed", "POST", "/api/transfers/" + kept + "/dry-run", "", 404, gone},
            });
}

TEST_F(ReplayEndpoints, DryRunShowsThePreflightWithoutItsLaunchFields) {
  auto api = serveTransfers(handler(routing));
  // A running job on purpose: replay refuses it, a dry run does not.
  const std::string running = launchedJob("running");
  const std::int64_t before = count("SELECT COUNT(*) FROM transfer_jobs");
  auto reply = api->Post("/api/transfers/" + running + "/dry-run", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = bodyOf(reply);
  // The exact list in order, so a preflight token slipping into the answer would fail here.
  EXPECT_EQ(keysOf(body),
            (std::vector<std::string>{"api_version", "model_id", "model_name", "destination", "actions", "collisions",
                                      "permissions", "warnings", "plan_hash", "expires_at"}));
  EXPECT_EQ(body["api_version"], "v1");
  EXPECT_EQ(body["model_id"], pgModel.ID);
  EXPECT_EQ(body["model_name"], "Replayed");
  // Compared as dumped text, which pins the order of the fields too. The scratch name appears
  // twice, as the database and in the display name.
  EXPECT_EQ(json::dump(body["destination"]),
            cvx::sprintf(R"({"dialect":"postgresql","database":"%s","namespace_kind":"schema","namespace":"public",)"
                         R"("selection_mode":"default","create_policy":"require_existing","display_name":"%s.public",)"
                         R"("identifier_limit":63})",
                         scratch_->name, scratch_->name));
  EXPECT_EQ(body["plan_hash"].get<std::string>().size(), 64u);
  // Same count as before the call: a dry run creates no job.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), before);
}

// Three ways to get no preflight or launch: the service fails (502), the launcher is absent or the
// service is absent (503). Replay and dry run use different codes for the same cause.
TEST_F(ReplayEndpoints, PreflightFailuresAndMissingCollaborators) {
  const std::string done = launchedJob("completed");
  auto stale = std::make_shared<ScriptedRoutingService>();
  stale->answer = fail(assurance::preflightError("PREFLIGHT_PLAN_STALE", "model version changed"));
  auto api = serveTransfers(handler(stale));
  const std::string base = "/api/transfers/" + done;
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"replay", "POST", base + "/replay", "", 502,
           R"({"error":"le pré-vol a échoué: [PREFLIGHT_PLAN_STALE] model version changed","code":"REPLAY_PREFLIGHT_FAILED"})"},
          {"dry run", "POST", base + "/dry-run", "", 502,
           R"({"error":"le pré-vol a échoué: [PREFLIGHT_PLAN_STALE] model version changed","code":"DRY_RUN_FAILED"})"},
      });
  // One preflight per request, both for version 1 of the model, which has not been changed since
  // it was created.
  EXPECT_EQ(stale->calls, (std::vector<std::string>{pgModel.ID + " 1", pgModel.ID + " 1"}));
  const std::string failure = R"( error="[PREFLIGHT_PLAN_STALE] model version changed")";
  EXPECT_EQ(log->taken(),
            (std::vector<std::string>{"ERROR replay preflight failed model_id=\"" + pgModel.ID + "\"" + failure,
                                      "ERROR dry-run preflight failed model_id=\"" + pgModel.ID + "\"" + failure}));

  // The preflight service is real here, so the absent launcher is what gives the 503.
  auto noLauncher = serveTransfers(handler(routing, false));
  EXPECT_THAT(noLauncher->Post(base + "/replay", ""),
              JSONAnswer(503, R"({"error":"lanceur indisponible","code":"REPLAY_UNAVAILABLE"})"));
  auto noService = serveTransfers(handler(nullptr));
  cvx::testing::ExpectAnswers(*noService,
                              {
                                  {"replay", "POST", base + "/replay", "", 503,
                                   R"({"error":"service de pré-vol non disponible","code":"REPLAY_UNAVAILABLE"})"},
                                  {"dry run", "POST", base + "/dry-run", "", 503,
                                   R"({"error":"service de pré-vol non disponible","code":"DRY_RUN_UNAVAILABLE"})"},
                              });
}

// The preflight succeeds, so the refusal comes from the launch itself and keeps the launch's
// status and code instead of REPLAY_PREFLIGHT_FAILED.
TEST_F(ReplayEndpoints, ARefusedLaunchGoesThroughTheLaunchMapping) {
  const std::string done = launchedJob("completed");
  // A preflight whose token the store never issued.
  auto forged = std::make_shared<ScriptedRoutingService>();
  DestinationPreflightResult r;
  r.PreflightToken = "not-a-token";
  // 64 characters, the length of a real plan hash, which leaves the token as the thing at fault.
  r.PlanHash = std::string(64, 'a');
  forged->answer = r;
  auto api = serveTransfers(handler(forged));
  auto reply = api->Post("/api/transfers/" + done + "/replay", "");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("code":"PREFLIGHT_TOKEN_INVALID")"));
  auto lines = log->taken();
  // launchedJob calls the repositories directly and not the handler, so the replay's line is alone
  // in the log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR replay launch failed model_id=\"" + pgModel.ID + "\" error="));
  // No job has a parent: the refused replay left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE parent_job_id IS NOT NULL"), 0);
}

}  // namespace
}  // namespace cvx::api
