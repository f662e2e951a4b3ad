// The composed backend in this process: a real store, the router behind a real server, a WebSocket client
// that presents the run's token, a base log and a telemetry reporter that record what reaches them.
#include "app/composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "store/job_fixture.hpp"
#include "store/launches.hpp"
#include "store/migrations.hpp"
#include "support/api/api_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::app {
namespace {

using namespace std::chrono_literals;
using ::cvx::testing::LogLines;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the composed service over a temporary store and a real local server, then follows records
// and job changes to the places they should reach: the base log, the recent problems, telemetry
// and WebSocket clients. A test first prepares the store with Exec or InsertLaunchedJob, then
// calls Compose, and only then uses Get or Listen, which need the running server. FakeReporter
// turns errors, fatals and warnings into prefixed lines and ignores the other calls. Background
// work runs only in the test that starts it, under a context that TearDown cancels.
class FakeReporter : public telemetry::Reporter {
 public:
  void ReportAnalytics(std::string_view) override {}
  void ReportError(std::string_view message, const telemetry::EventContext&) override {
    Add("error " + std::string(message));
  }
  void ReportFatal(std::string_view message, std::string_view, const telemetry::EventContext&) override {
    Add("fatal " + std::string(message));
  }
  void ReportLaunch() override {}
  void ReportWarning(std::string_view message, const telemetry::EventContext&) override {
    Add("warning " + std::string(message));
  }
  void SetEnabled(bool) override {}
  void StartHeartbeat(const Context&) override {}
  // Returns a copy made under the lock, so a test can inspect it while other threads go on
  // reporting.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void Add(std::string r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<std::string> reports_;
};

class CompositionTest : public ::testing::Test {
 protected:
  void Exec(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    // A fatal check leaves only this helper; the calling test carries on with its next statement.
    ASSERT_TRUE(lease);
    CVX_ASSERT_OK(store::execSQL(lease->conn(), sql));
  }
  std::string One(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    EXPECT_TRUE(lease);
    std::string v;
    auto r = lease->query_row(ctx, sql).scan(&v);
    // A failed query comes back as text, so the caller's comparison fails and shows the cause.
    return r ? v : "error: " + r.error().text();
  }
  // Changes to the schema have to be made before this call, because composing prepares the tables
  // of the optional repositories.
  void Compose() {
    f.Log = logging::Logger(base);
    f.Store = data.store();
    f.SealingKey = data.key();
    f.Token = "run-token";
    f.CORS = {"corvane://localhost"};
    c = ComposeService(f, {.Reporter = reporter});
    // Port 0 lets the system choose a free port; the helpers ask the server for the one it got.
    auto server = http::Server::Listen(http::ServerOptions{.port = 0}, c.Router);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    server_->Start();
  }
  void TearDown() override {
    // The server is absent when a test stopped before or inside Compose. Otherwise it closes
    // before the background context is cancelled.
    if (server_) server_->Close();
    StopBackground();
  }
  testing::HttpReply Get(const std::string& target) {
    auto r = testing::HttpRequest(server_->port(), "GET", target, {{"Authorization", "Bearer run-token"}});
    EXPECT_TRUE(r) << r.error().text();
    // A failed request yields an empty reply, so the test goes on and its own checks fail as well.
    return r ? *r : testing::HttpReply{};
  }
  // A pending job of model m1 as a launch writes it, with its sealed snapshot and its dispatch row.
  void InsertLaunchedJob(const std::string& id) {
    // The fixture rows go in once, so a test can insert several jobs that share model m1.
    if (One("SELECT COUNT(*) FROM transfer_models") == "0") Exec(store::testing::kJobFixtureRows);
    auto plan = store::testing::fixturePlan();
    // Snapshot, hash, fingerprint and both connection revisions are taken from the same plan so
    // that they agree with each other. Change the plan rather than a single value here.
    Exec(cvx::sprintf(
        "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, resolved_destination_json, "
        "destination_plan_hash, resume_fingerprint, source_connection_revision, target_connection_revision, "
        "launcher_contract_version, runner_contract_version, effect_phase, launch_request_id) "
        "VALUES (%s, 'm1', 'pending', 'manual', %s, %s, %s, %d, %d, 14, 0, 'none', %s)",
        store::testing::sqlText(id), store::testing::sqlText(assurance::MarshalExecutionSnapshot(plan).value()),
        store::testing::sqlText(plan.Hash),
        store::testing::sqlText(store::resumeFingerprint(plan.Hash, plan.ModelID, plan.ModelVersion)),
        plan.SourceConnectionRevision, plan.TargetConnectionRevision, store::testing::sqlText("launch-" + id)));
  }
  // A WebSocket client admitted with the run's token.
  std::unique_ptr<testing::WsClient> Listen() {
    auto ws = testing::WsClient::Connect(server_->port());
    EXPECT_TRUE(ws) << ws.error().text();
    if (!ws) return nullptr;
    // The token goes in the first message after connecting, and the reply is awaited so that the
    // caller gets a client whose token was accepted.
    EXPECT_TRUE((*ws)->Write(R"({"type":"auth","token":"run-token"})"));
    EXPECT_THAT((*ws)->Read(2000ms), IsOkAndHolds(R"({"type":"auth_ok"})"));
    return std::move(*ws);
  }
  // The messages read until one holds `text` (that one included), or until nothing comes for 2 s.
  static std::vector<std::string> ReadUntil(testing::WsClient& ws, const std::string& text) {
    std::vector<std::string> out;
    while (true) {
      // The 2 s limit applies to each message, not to the whole call. After a timeout the last
      // entry is not a match, which is why callers examine back().
      auto m = ws.Read(2000ms);
      if (!m) return out;
      out.push_back(*m);
      if (m->find(text) != std::string::npos) return out;
    }
  }

  const Context ctx;
  // Members are destroyed in reverse order: the server goes before the composition, and the
  // composition before the store it uses.
  testing::TestStore data;
  std::shared_ptr<LogLines> base = std::make_shared<LogLines>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  Foundation f;
  Composition c;
  std::unique_ptr<http::Server> server_;
  // The context goes to StartBackground and the function beside it cancels that context.
  // Cancelling is also fine when nothing was started.
  std::pair<Context, CancelFunc> background = with_cancel(Context::background());
  void StopBackground() { background.second(); }
};

TEST_F(CompositionTest, AnOptionalRepositoryWhoseTableCannotBePreparedIsLeftOutWithItsErrorOnTheBaseLogOnly) {
  Exec("DROP TABLE IF EXISTS job_findings");
  // With a view holding the name, preparing the table fails while the rest of the store keeps
  // working.
  Exec("CREATE VIEW job_findings AS SELECT 1 AS id");
  Compose();
  std::vector<std::string> errors;
  for (const auto& l : base->Lines())
    if (l.starts_with("ERROR")) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(base->Lines());
  EXPECT_THAT(errors[0], ::testing::StartsWith("ERROR job findings unavailable error=\"findings: create table: "));
  // The failure shows up neither among the recent problems nor in telemetry, only in the base log
  // checked above.
  EXPECT_THAT(c.Logs->List(ctx), IsEmpty());
  EXPECT_THAT(reporter->Reports(), IsEmpty());
  // The finding and repair routes are unknown paths; the rejected rows' stay.
  for (const char* target : {"/api/transfers/j1/findings/f1/alignment", "/api/transfers/j1/schema-repair"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    // An unknown path and an unknown job both answer 404, so the body decides: without
    // JOB_NOT_FOUND, no handler looked for the job.
    EXPECT_THAT(r.body, Not(HasSubstr("JOB_NOT_FOUND"))) << target;
  }
  EXPECT_THAT(Get("/api/transfers/j1/rejected-rows").body, HasSubstr("JOB_NOT_FOUND"));
}

// The counterpart of the test above: with an untouched store the same paths reach their handlers,
// which look for j1 and report it missing.
TEST_F(CompositionTest, TheReviewRoutesExistWithTheirRepositories) {
  Compose();
  for (const char* target : {"/api/transfers/j1/findings/f1/alignment", "/api/transfers/j1/schema-repair",
                             "/api/transfers/j1/rejected-rows"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_THAT(r.body, HasSubstr("JOB_NOT_FOUND")) << target;
  }
}

TEST_F(CompositionTest, AWarningAfterStartReachesTheEventClientsTheRecentProblemsAndTelemetry) {
  Compose();
  // The client has to be connected before the warning is logged, since the test expects it as a
  // live message.
  auto ws = Listen();
  ASSERT_TRUE(ws);
  // The client is admitted once its token is read.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.Hub->ClientCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  c.Logger.Warn("disk almost full", "free_mb", 12);
  std::vector<std::string> got = ReadUntil(*ws, "disk almost full");
  ASSERT_FALSE(got.empty());
  // The last message read is the one that matched, so the level is checked on the warning itself.
  EXPECT_THAT(got.back(), HasSubstr(R"("level":"WARN")"));
  auto kept = c.Logs->List(ctx);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().Message, "disk almost full");
  EXPECT_THAT(reporter->Reports(), Contains(HasSubstr("warning")));
  EXPECT_THAT(reporter->Reports(), Contains(HasSubstr("disk almost full")));
  EXPECT_THAT(base->Lines(), Contains("WARN disk almost full free_mb=12"));
  auto listed = Get("/api/logs");
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, HasSubstr(R"("message":"disk almost full")"));
  // The process-wide logger is the same chain.
  logging::Default().Error("store close error");
  EXPECT_EQ(c.Logs->List(ctx).back().Message, "store close error");
  // An INFO record stays in the base log.
  c.Logger.Info("scheduler started");
  // The newest kept record is still the error logged before, which shows that the INFO record was
  // not added.
  EXPECT_EQ(c.Logs->List(ctx).back().Message, "store close error");
  EXPECT_THAT(base->Lines(), Contains("INFO scheduler started"));
}

TEST_F(CompositionTest, TheCancellationNoticeReachesTheEventClientsOnly) {
  // The job has to exist before it can be claimed, and the claim below has to be in place before
  // the cancellation is requested.
  InsertLaunchedJob("j-run");
  // Running under another process's live claim: the cancellation goes through the store.
  CVX_ASSERT_OK(
      store::JobRepository(data.store()).ClaimExecution(ctx, "j-run", "desktop-contract-14-1", 30s, cvx::now()));
  Compose();
  auto ws = Listen();
  ASSERT_TRUE(ws);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.Hub->ClientCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto r =
      testing::HttpRequest(server_->port(), "POST", "/api/jobs/j-run/cancel", {{"Authorization", "Bearer run-token"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Other messages may arrive first; reading stops at the notice, which is then the last entry.
  auto got = ReadUntil(*ws, "cancelled by user");
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back(), HasSubstr(R"("message":"Transfer job j-run cancelled by user")"));
  EXPECT_THAT(got.back(), HasSubstr(R"("level":"INFO")"));
  // The notice is an INFO message to the event clients, so neither the recent problems nor
  // telemetry receives it.
  EXPECT_THAT(c.Logs->List(ctx), IsEmpty());
  EXPECT_THAT(reporter->Reports(), IsEmpty());
  // Reads the stored row as well, as the notice alone would not prove that the job was ended.
  EXPECT_EQ(One("SELECT status FROM transfer_jobs WHERE id='j-run'"), "cancelled");
}

TEST_F(CompositionTest, TheCatalogueRecordsAnswerThroughTheComposedRouter) {
  Compose();
  // No job or model is inserted by this test; the listings still have to answer 200, which shows
  // that their routes are connected to the store.
  for (const char* target :
       {"/api/connections", "/api/schedules", "/api/transfer-schemas?model_id=m1", "/api/config/smtp", "/api/logs"}) {
    EXPECT_EQ(Get(target).status, 200) << target;
  }
  EXPECT_EQ(Get("/api/migrations/m1").body, "{\"error\":\"migration not found\"}\n");
}

TEST_F(CompositionTest, TheBackgroundStartEndsTheJobsLeftRunningBeforeAnythingIsDispatched) {
  InsertLaunchedJob("j-left");
  // Claimed by an earlier run of the backend, whose lease lapsed; its dispatch is long done.
  CVX_ASSERT_OK(store::JobRepository(data.store())
                    .ClaimExecution(ctx, "j-left", "desktop-contract-14-1", 30s, cvx::now() - 1min));
  // The claim above was taken one minute ago for 30 s, so it ran out 30 s before this point.
  Compose();
  auto ws = Listen();
  ASSERT_TRUE(ws);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.Hub->ClientCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Called once the client is admitted, so that the completion message is not missed. The row is
  // read straight afterwards, so the job must be ended by the time this returns.
  c.StartBackground(background.first);
  EXPECT_EQ(One("SELECT status || '|' || error_summary FROM transfer_jobs WHERE id='j-left'"),
            "interrupted|" + std::string(store::kExpiredExecutionSummary));
  // Announced once, in the completion message, with its status; nothing more comes for it.
  std::vector<std::string> completions;
  // No message holds this text, so the call collects everything until 2 s pass in silence. That
  // way a second completion would be caught too.
  for (const std::string& m : ReadUntil(*ws, "\"no such message\"")) {
    if (m.find(R"("type":"completion")") != std::string::npos) completions.push_back(m);
  }
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_THAT(completions[0], HasSubstr(R"("job_id":"j-left")"));
  EXPECT_THAT(completions[0], HasSubstr(R"("status":"interrupted")"));
}

}  // namespace
}  // namespace cvx::app
