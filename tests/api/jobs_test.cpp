// The job endpoints through the real server on a real store: launch, detail, cancel, history, clear, list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "jobs/runner.hpp"
#include "api/handlers/transfers.hpp"
#include "api/jobs_fixture.hpp"
#include "api/stand_in_records.hpp"
#include "support/matchers.hpp"
#include "transfer/recording_hub.hpp"

namespace cvx::api {
namespace {

using cvx::testing::JSONAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

// Padding makes the names line up with their order: 4 gives "h04" and 44 gives "h44" for the
// prefix "h".
std::string twoDigits(std::string prefix, int n) { return prefix + (n < 10 ? "0" : "") + std::to_string(n); }

// A body that is not JSON fails the test with its text and yields a null value, so the caller's
// own checks still run.
json::Json bodyOf(const cvx::testing::HttpReply& reply) {
  auto j = json::parse(reply.body);
  EXPECT_TRUE(j) << reply.body;
  return j.value_or(json::Json());
}

// A collaborator of the job detail that answers what it is given.
template <class T>
struct Scripted {
  // When set, it wins over answer. Both are read at each call, so a test can change them after the
  // server is up.
  std::optional<Error> failure;
  T answer{};
  Result<T> get() const {
    if (failure) return fail(*failure);
    return answer;
  }
};

// Ignores the job ID and gives the same rows for any job, which suits tests with a single job.
struct ScriptedSummaries : RejectedRowSummarizer, Scripted<std::vector<domain::RejectedRowSummary>> {
  Result<std::vector<domain::RejectedRowSummary>> Summaries(const Context&, const std::string&) override {
    return get();
  }
};
struct ScriptedFindings : FindingLister, Scripted<std::vector<domain::JobFinding>> {
  Result<std::vector<domain::JobFinding>> ListByJob(const Context&, const std::string&) override { return get(); }
};
struct ScriptedPhases : PhaseLister, Scripted<std::map<std::string, domain::TablePhases>> {
  Result<std::map<std::string, domain::TablePhases>> ListByJob(const Context&, const std::string&) override {
    return get();
  }
};

// Runs something just before handing the cancellation on (a job that finishes meanwhile).
struct InterceptingRunner : jobs::JobRunner {
  std::shared_ptr<jobs::JobRunner> inner;
  // Called while the cancel request is being handled, after the handler has decided to pass it on
  // and before the real runner sees it. Left empty, it changes nothing.
  std::function<void()> before;
  Result<void> CancelJob(const std::string& id) override {
    if (before) before();
    return inner->CancelJob(id);
  }
};

// SetUp prepares the store and the runner but starts no server. Each test calls serve() when its
// collaborators are ready, and may call it again for a server with a different set.
class JobEndpoints : public cvx::testing::JobStoreFixture {
 protected:
  void SetUp() override {
    JobStoreFixture::SetUp();
    // The transfer function has an empty body, so no data is moved and job states change through
    // what the test does.
    runner = jobs::NewTransferJobRunner(jobs::RunnerJobs(jobs), logging::Logger(),
                                        [](const Context&, const domain::TransferJob&) {});
    intercepting->inner = runner;
  }

  // The server with a transfer handler built by `build` from the record made here.
  void serve(const std::function<void(TransferHandlerRecord&)>& build = nullptr) {
    // The handler gets the intercepting runner, not the real one, so that a test can act in the
    // middle of a cancellation.
    handler = NewTransferHandler(jobs, models, connections, intercepting, hub, logging::Logger());
    handler->WithJobLaunchAuthorizer(StoredJobLaunches(launches));
    // Applied before the handler goes into the router configuration, so the server starts with its
    // collaborators already attached.
    if (build) build(*handler);
    RouterConfig config;
    config.ModelHandler = std::make_shared<cvx::testing::NoModels>();
    config.TransferHandler = handler;
    // On a second call the new server is built before the previous one is destroyed by this
    // assignment.
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  std::shared_ptr<transfer::testing::RecordingHub> hub = std::make_shared<transfer::testing::RecordingHub>();
  std::shared_ptr<jobs::TransferJobRunner> runner;
  // Created by its initialiser, before SetUp runs, because SetUp fills in its inner runner.
  std::shared_ptr<InterceptingRunner> intercepting = std::make_shared<InterceptingRunner>();
  std::shared_ptr<TransferHandlerRecord> handler;
  // Declared last so that the server is destroyed first, before the handler, runner and hub it
  // uses and before the fixture's store.
  std::unique_ptr<cvx::testing::TestAPI> api;
};

TEST_F(JobEndpoints, LaunchRecordsOnePendingJobPerLaunchRequest) {
  serve();
  auto auth = authorize();
  auto first = api->Post("/api/jobs", launchBody(auth, "launch-1"));
  ASSERT_EQ(first.status, 202) << first.body;
  auto job = bodyOf(first);
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["model_id"], model.ID);
  EXPECT_EQ(job["triggered_by"], "manual");
  // The same launch request ID is a replay: it answers 202 with the first job's ID instead of
  // reporting the token as consumed.
  auto again = api->Post("/api/jobs", launchBody(auth, "launch-1"));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(bodyOf(again)["id"], job["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 1);
  // The replay must not add a dispatch row either, or the single job would be queued twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox"), 1);

  // The token is consumed: another launch request with it is refused.
  EXPECT_THAT(
      api->Post("/api/jobs", launchBody(auth, "launch-2")),
      JSONAnswer(409, R"({"error":"preflight authorization already consumed","code":"PREFLIGHT_ALREADY_CONSUMED"})"));
}

TEST_F(JobEndpoints, LaunchRequestsAreReadExactly) {
  serve();
  // The refusal names what the reader found after its fixed start.
  auto exact = [](std::string detail) {
    return R"({"error":"request must contain exactly the launch authorization fields)" + detail +
           R"(","code":"PREFLIGHT_TOKEN_INVALID"})";
  };
  // Version 0, an empty token and an absent model_id share this one message: for the handler, a
  // key left out is the same as a zero or empty value.
  const std::string required =
      R"({"error":"model_id, model_version, preflight_token, plan_hash and launch_request_id are required","code":"PREFLIGHT_TOKEN_INVALID"})";
  // The token and hash are made up, which is enough because these cases are refused for the shape
  // of the body.
  const std::string full = launchBody({"tok", "hash"}, "l1");
  std::string sixth = full;
  // Position 1 is just after the opening brace, so the text becomes {"priority":1,"model_id":...
  // and remains valid JSON with one key too many.
  sixth.insert(1, R"("priority":1,)");
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"sixth key", "POST", "/api/jobs", sixth, 400, exact(R"(: unknown field \"priority\")")},
          {"two objects", "POST", "/api/jobs", full + full, 400, exact(": multiple JSON values")},
          {"empty body", "POST", "/api/jobs", "", 400,
           exact(": invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
                 "end of input; expected '[', '{', or a literal")},
          {"a text for the version", "POST", "/api/jobs",
           R"({"model_id":"m","model_version":"1","preflight_token":"t","plan_hash":"h","launch_request_id":"l"})", 400,
           exact(R"(: field \"model_version\": expected an integer)")},
          {"version 0", "POST", "/api/jobs",
           R"({"model_id":"m","model_version":0,"preflight_token":"t","plan_hash":"h","launch_request_id":"l"})", 400,
           required},
          {"empty token", "POST", "/api/jobs",
           R"({"model_id":"m","model_version":1,"preflight_token":"","plan_hash":"h","launch_request_id":"l"})", 400,
           required},
          {"missing id", "POST", "/api/jobs",
           R"({"model_version":1,"preflight_token":"t","plan_hash":"h","launch_request_id":"l"})", 400, required},
      });
}

// These bodies are well formed, so the refusals come from the launch itself, and each must keep
// its own status and code.
TEST_F(JobEndpoints, LaunchRefusalsGoThroughTheLaunchMapping) {
  serve();
  auto expired = authorize();
  // The authorization is dated issued, so at launch it is 301 seconds old, against 10 seconds with
  // the default clock. That age must already count as expired.
  launchClock = issued + std::chrono::seconds(301);
  auto reply = api->Post("/api/jobs", launchBody(expired, "late"));
  EXPECT_EQ(reply.status, 410) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("code":"PREFLIGHT_EXPIRED")"));

  // The clock is still 301 seconds ahead, yet an unknown token is reported as invalid rather than
  // expired.
  auto wrong = api->Post("/api/jobs", launchBody({"not-a-token", "hash"}, "bad"));
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_THAT(wrong.body, HasSubstr(R"("code":"PREFLIGHT_TOKEN_INVALID")"));
  // Blank texts are not trimmed here: the store judges them.
  auto blank = api->Post("/api/jobs", launchBody({" ", " "}, " "));
  EXPECT_EQ(blank.status, 400) << blank.body;
  // A single space is not empty, so the message about required fields would mean that the handler
  // had trimmed it.
  EXPECT_THAT(blank.body, Not(HasSubstr("are required")));
  // None of the three refusals may leave a job row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 0);
}

TEST(JobLaunchWithoutAuthorizer, AnswersUnavailable) {
  cvx::testing::TestStore data;
  auto jobs = std::make_shared<store::JobRepository>(data.store());
  RouterConfig config;
  // The model, connection, runner and hub arguments can be null here because both requests are
  // answered for want of an authorizer, without using them.
  config.TransferHandler = NewTransferHandler(jobs, nullptr, nullptr, nullptr, nullptr, logging::Logger());
  cvx::testing::TestAPI api(std::move(config));
  EXPECT_THAT(
      api.Post("/api/jobs",
               R"({"model_id":"m","model_version":1,"preflight_token":"t","plan_hash":"h","launch_request_id":"l"})"),
      JSONAnswer(
          503,
          R"({"error":"atomic preflight authorization is unavailable","code":"PREFLIGHT_AUTHORIZATION_UNAVAILABLE"})"));
  // Job x does not exist, yet the answer is 503 and not 404: the lack of an authorizer is reported
  // first.
  EXPECT_THAT(
      api.Post("/api/transfers/x/retry", R"({"retry_request_id":"r"})"),
      JSONAnswer(503, R"({"error":"retry authorization unavailable","code":"RETRY_AUTHORIZATION_UNAVAILABLE"})"));
}

TEST_F(JobEndpoints, DetailDegradesWithItsOptionalCollaborators) {
  addJob("j1", "completed", 1);
  // Two tables on purpose: the scripted phases name only clients, so orders shows what a result
  // without phases looks like.
  exec(
      "INSERT INTO job_table_results (id, job_id, table_name, status, rows_read, rows_written, duration_ms) VALUES "
      "('r1', 'j1', 'clients', 'completed', 10, 10, 120000), ('r2', 'j1', 'orders', 'completed', 10, 10, 100)");
  const Error broken("store: disk I/O error");
  struct Case {
    std::string name;
    std::optional<bool> summaries, findings, phases;  // absent: no collaborator; false: failing; true: answering
    // The expected presence of each optional part of the answer, whatever its content.
    bool wantPhases, wantPerformance, wantOutcome;
    bool noPhaseRows = false;  // the phase lister answers without rows
  };
  // The outcome survives collaborators that are not attached but disappears when attached findings
  // or summaries fail, since it would then rest on unknown counts. Performance follows the phase
  // rows. In "findings fail", for example, phases and performance are present and the outcome is
  // not.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt, false, false, true},
      {"phases answer", std::nullopt, std::nullopt, true, true, true, true},
      {"phases fail", std::nullopt, std::nullopt, false, false, false, true},
      // Computed from the table results alone, which name no phases: nothing slow to report.
      {"phases without rows", std::nullopt, std::nullopt, true, false, false, true, true},
      {"findings fail", std::nullopt, false, true, true, true, false},
      {"summaries fail", false, true, std::nullopt, false, false, false},
      {"all answer", true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    auto summaries = std::make_shared<ScriptedSummaries>();
    auto findings = std::make_shared<ScriptedFindings>();
    auto phases = std::make_shared<ScriptedPhases>();
    summaries->answer = {domain::RejectedRowSummary{.TableName = "clients", .Total = 1, .Pending = 1}};
    phases->answer = {{"clients", domain::TablePhases{4000, 500, 500}}};
    // Comparing an optional with false holds only when it contains false; an absent value is not
    // equal to false, so that case sets no failure.
    if (c.summaries == false) summaries->failure = broken;
    if (c.findings == false) findings->failure = broken;
    if (c.phases == false) phases->failure = broken;
    if (c.noPhaseRows) phases->answer.clear();
    // These conditions test presence, not the value inside: a collaborator marked false is still
    // attached, and fails when it is called.
    serve([&](TransferHandlerRecord& h) {
      if (c.summaries) h.WithRejectedRowSummaries(summaries);
      if (c.findings) h.WithFindings(findings);
      if (c.phases) h.WithPhases(phases);
    });
    auto reply = api->Get("/api/jobs/j1");
    // A failing collaborator costs its own part of the answer, never the status.
    ASSERT_EQ(reply.status, 200) << c.name << " " << reply.body;
    auto job = bodyOf(reply);
    const auto& results = job["table_results"];
    ASSERT_EQ(results.size(), 2u) << c.name;
    EXPECT_EQ(results[0].contains("phases"), c.wantPhases) << c.name;
    EXPECT_FALSE(results[1].contains("phases")) << c.name;  // no phases were recorded for it
    EXPECT_EQ(job.contains("performance"), c.wantPerformance) << c.name;
    EXPECT_EQ(job.contains("outcome"), c.wantOutcome) << c.name;
    // Absent both when no collaborator is attached and when it fails, so a client cannot mistake a
    // failure for a job without refused rows.
    EXPECT_EQ(job.contains("rejected_row_summaries"), c.summaries == true) << c.name;
  }
}

TEST_F(JobEndpoints, DetailAnswer) {
  addJob("j1", "completed", 1);
  // Fills the columns that addJob leaves out, so the golden body has fixed values for them.
  exec(
      "UPDATE transfer_jobs SET completed_at='2026-01-01 10:00:09', total_rows_read=10, total_rows_written=10, "
      "duration_ms=120000, triggered_by='manual' WHERE id='j1'");
  exec(
      "INSERT INTO job_table_results (id, job_id, table_name, status, rows_read, rows_written, duration_ms) VALUES "
      "('r1', 'j1', 'clients', 'completed', 10, 10, 120000)");
  auto phases = std::make_shared<ScriptedPhases>();
  // The three phases add up to the table's 120000 ms, which is why other_percent is 0. The exact
  // shares are 75, 12.5 and 12.5; the answer shows the halves as 13 each and read as 74, so that
  // the total stays 100.
  phases->answer = {{"clients", domain::TablePhases{90000, 15000, 15000}}};
  serve([&](TransferHandlerRecord& h) { h.WithPhases(phases); });
  auto reply = api->Get("/api/jobs/j1");
  EXPECT_EQ(reply.status, 200);
  // Compares the whole body, so a new, renamed or dropped field shows up here. The model ID is
  // spliced in because the store assigns it. With 10 rows in 120000 ms, ms_per_row is 12000, and
  // the only table has a share of 100.
  EXPECT_EQ(reply.body, cvx::testing::GoldenBody(R"({"id":"j1","model_id":")" + model.ID + R"(","status":"completed",
      "started_at":"2026-01-01T10:00:01Z","completed_at":"2026-01-01T10:00:09Z","total_rows_read":10,
      "total_rows_written":10,"duration_ms":120000,"triggered_by":"manual","table_results":[{"id":"r1","job_id":"j1",
      "table_name":"clients","status":"completed","rows_read":10,"rows_written":10,"duration_ms":120000,
      "phases":{"read_ms":90000,"convert_ms":15000,"write_ms":15000}}],"tables_succeeded":0,"tables_failed":0,
      "runner_contract_version":0,"execution_fence":0,"effect_phase":"none","outcome":{"code":"validated",
      "rejected_rows_to_handle":0,"open_findings":0,"adaptations":0,"failed_verifications":0,"verified_tables":0,
      "excluded_rows":0,"ignored_findings":0,"resolved_findings":0},"performance":[{"table_name":"clients",
      "duration_ms":120000,"rows":10,"ms_per_row":12000,"share_percent":100,"read_percent":74,"convert_percent":13,
      "write_percent":13,"other_percent":0,"dominant":"read","message":"Lecture de la source : 74 % du temps de cette table (mesuré). La lenteur vient donc de la source ou du chemin jusqu'à elle plutôt que de la destination (écriture : 13 %). Hypothèse à vérifier : des colonnes mémo ou texte long lues ligne par ligne par le pilote de la source. Si la source est sur un autre poste ou sur un réseau, relancer cette table depuis une machine proche du serveur source permet de le vérifier."}]})"))
      << reply.body;
  cvx::testing::ExpectAnswers(*api, {
                                        {"unknown", "GET", "/api/jobs/nope", "", 404, R"({"error":"job not found"})"},
                                    });
}

TEST_F(JobEndpoints, CancellingAPendingJobRemovesItsDispatchRowSilently) {
  serve();
  // Launched through the ledger rather than added with addJob, because the dispatch row must exist
  // for its removal to mean something.
  auto job = launch("l1");
  auto reply = api->Post("/api/jobs/" + job.ID + "/cancel", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(bodyOf(reply)["status"], "cancelled");
  EXPECT_TRUE(bodyOf(reply).contains("completed_at"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox"), 0);
  // The job had not started, so the interface is told nothing.
  EXPECT_TRUE(hub->messages.empty());
  // Cancelled is final: neither route cancels it again.
  cvx::testing::ExpectAnswers(*api,
                              {
                                  {"jobs route", "POST", "/api/jobs/" + job.ID + "/cancel", "", 400,
                                   R"({"error":"only pending or running jobs can be cancelled"})"},
                                  {"transfers route", "POST", "/api/transfers/" + job.ID + "/cancel", "", 400,
                                   R"({"error":"only pending or running jobs can be cancelled"})"},
                                  {"unknown", "POST", "/api/jobs/nope/cancel", "", 404, R"({"error":"job not found"})"},
                              });
}

TEST_F(JobEndpoints, CancellingARunningJobTellsTheInterfaceOnce) {
  serve();
  auto job = launch("l1");
  // The claim is what makes the job running; its value is not needed because the cancellation goes
  // through the endpoint.
  claimed(job.ID);
  auto reply = api->Post("/api/transfers/" + job.ID + "/cancel", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(bodyOf(reply)["status"], "cancelled");
  auto logs = hub->of("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "INFO");
  EXPECT_EQ(logs[0]["message"], "Transfer job " + job.ID + " cancelled by user");
  EXPECT_EQ(logs[0]["fields"], json::Json::object({{"job_id", job.ID}}));
  std::string ts = logs[0]["timestamp"];
  EXPECT_TRUE(parse_rfc3339(ts).has_value()) << ts;
  EXPECT_EQ(ts.find('.'), std::string::npos) << ts;  // whole seconds
  // Counts messages of every kind, so the log line must be the only thing sent.
  EXPECT_EQ(hub->messages.size(), 1u);
}

TEST_F(JobEndpoints, ARunningJobThatFinishedMeanwhileIsNoLongerRunning) {
  serve();
  auto job = launch("l1");
  auto claim = claimed(job.ID);
  // Completes the job with the claim that owns it, between the handler's check and the runner's
  // cancellation. The lambda refers to local variables, which is fine because the request ends
  // before the test does.
  intercepting->before = [&] { CVX_ASSERT_OK(jobs->UpdateStatus(ctx, job.ID, "completed", claim)); };
  // A 409 and not the 400 for finished jobs: the handler saw a running job and lost the race
  // afterwards.
  EXPECT_THAT(api->Post("/api/jobs/" + job.ID + "/cancel", ""),
              JSONAnswer(409, R"({"error":"job is no longer running"})"));
  // The cancellation did not take effect, so it must not be announced.
  EXPECT_TRUE(hub->messages.empty());
}

TEST_F(JobEndpoints, HistoryPagesAModelsJobs) {
  serve();
  // The index is also the start second, so h44 is the newest job and h00 the oldest.
  for (int i = 0; i < 45; ++i) addJob(twoDigits("h", i), "completed", i);
  auto page = [&](const std::string& query) {
    return bodyOf(api->Get("/api/models/" + model.ID + "/history" + query));
  };

  // Out-of-range values are replaced, not refused: page 0 becomes 1 and page size -5 becomes 20.
  auto first = page("?page=0&pageSize=-5");
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["page_size"], 20);
  EXPECT_EQ(first["total"], 45);
  EXPECT_EQ(first["model_id"], model.ID);
  ASSERT_EQ(first["jobs"].size(), 20u);
  EXPECT_EQ(first["jobs"][0]["id"], "h44");  // newest first

  // Two pages of 20 cover h44 down to h05, leaving the five jobs h04 to h00, while total still
  // counts all 45.
  auto third = page("?page=3&pageSize=20");
  ASSERT_EQ(third["jobs"].size(), 5u);
  EXPECT_EQ(third["jobs"][0]["id"], "h04");
  EXPECT_EQ(third["total"], 45);

  // A page past the end is an empty list with status 200, and its number is echoed as asked.
  EXPECT_THAT(api->Get("/api/models/" + model.ID + "/history?page=9"),
              JSONAnswer(200, R"({"page":9,"page_size":20,"total":45,"model_id":")" + model.ID + R"(","jobs":[]})"));
  EXPECT_THAT(api->Get("/api/models/nope/history"), JSONAnswer(404, R"({"error":"model not found"})"));
}

TEST_F(JobEndpoints, ClearingKeepsRetriedParentsAndPartialJobs) {
  serve();
  addJob("failed-parent", "failed", 1);
  // This row names failed-parent as its parent, and that reference is what protects the failed job
  // from being cleared.
  addJob("retry-child", "pending", 2, "failed-parent");
  addJob("partial", "partial", 3);
  addJob("done", "completed", 4);
  addJob("cancelled", "cancelled", 5);
  EXPECT_THAT(api->Delete("/api/transfers/history"), JSONAnswer(200, R"({"status":"cleared"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE id IN ('failed-parent','retry-child','partial')"), 3);
  // Together the two counts show that the three expected jobs remain and nothing else does: of
  // five rows, done and cancelled are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 3);
}

TEST_F(JobEndpoints, ListsAtMostFiftyRecentJobs) {
  serve();
  // With no jobs the body is an empty array, not null.
  EXPECT_THAT(api->Get("/api/jobs"), JSONAnswer(200, "[]"));
  for (int i = 0; i < 55; ++i) addJob(twoDigits("r", i), "completed", i);
  auto list = bodyOf(api->Get("/api/jobs"));
  // Of 55 jobs the newest 50 are returned, r54 down to r05.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], "r54");
}

// Refused rows per job: one job has some, the other none; a summary that cannot be read leaves
// the list answering without it.
struct SummariesByJob : RejectedRowSummarizer {
  std::map<std::string, std::vector<domain::RejectedRowSummary>> byJob;
  std::optional<Error> failure;
  Result<std::vector<domain::RejectedRowSummary>> Summaries(const Context&, const std::string& id) override {
    if (failure) return fail(*failure);
    // Indexing adds an empty list for an unknown job, so that job simply has no refused rows.
    return byJob[id];
  }
};

TEST_F(JobEndpoints, ListTellsEachJobsRefusedRows) {
  addJob("with", "completed", 1);
  // Starts one second after the other job, so it comes first in the list.
  addJob("clean", "completed", 2);
  auto summaries = std::make_shared<SummariesByJob>();
  summaries->byJob["with"] = {domain::RejectedRowSummary{.TableName = "clients", .Total = 10, .Pending = 10}};
  serve([&](TransferHandlerRecord& h) { h.WithRejectedRowSummaries(summaries); });
  auto list = bodyOf(api->Get("/api/jobs"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "clean");
  // An empty summary is left out of the job entirely rather than sent as an empty array.
  EXPECT_FALSE(list[0].contains("rejected_row_summaries"));
  EXPECT_EQ(list[1]["rejected_row_summaries"][0]["pending"], 10);

  // The server shares this object, so the failure applies to the next request without calling
  // serve() again.
  summaries->failure = Error("store: disk I/O error");
  auto degraded = api->Get("/api/jobs");
  ASSERT_EQ(degraded.status, 200) << degraded.body;
  // Index 1 is the job whose refused rows were listed a moment ago: the key disappears, but the
  // job stays in the list.
  EXPECT_FALSE(bodyOf(degraded)[1].contains("rejected_row_summaries"));
}

}  // namespace
}  // namespace cvx::api
