// The launch ledger on a migrated store: authorizations issued by a real preflight over the store's
// repository, then launched, replayed and refused.
#include <cstdio>
#include <string>
#include <thread>

#include "assurance/fakes.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "store/launches.hpp"
#include "store/models.hpp"
#include "store/preflight_authorizations.hpp"
#include "store/launch_ledger_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::HasSubstr;

using LaunchLedgerTest = testing::LaunchLedgerFixture;

TEST_F(LaunchLedgerTest, ALaunchCreatesOnePendingJobAndItsReplayChangesNothing) {
  auto auth = preflight({"T"});
  auto job = repo().AuthorizeAndCreate(ctx, request(auth, "L1"));
  CVX_ASSERT_OK(job);
  EXPECT_EQ(job->Status.str(), "pending");
  EXPECT_EQ(job->TriggeredBy.str(), "manual");
  ASSERT_TRUE(job->ExecutionSnapshot);
  // The fingerprint is recomputed from the plan hash, model ID and model version, so the stored
  // one must depend on the same three inputs.
  EXPECT_EQ(job->ExecutionSnapshot->ResumeFingerprint, resumeFingerprint(auth.second, model.ID, model.Version));
  EXPECT_EQ(job->ExecutionSnapshot->LauncherContractVersion, 14);
  // One job, one outbox row and one consumed authorization; the third number stays 0 because the
  // request names no schedule.
  EXPECT_EQ(counts(), "1|1|0|1");
  // A model without table rows is audited with the plan's objects.
  EXPECT_THAT(text("SELECT audit_snapshot_json FROM transfer_jobs"),
              HasSubstr(R"("tables":[{"table_name":"T","create_table":true,"preserve_indexes":true}])"));
  EXPECT_EQ(text("SELECT consumed_request_id FROM destination_preflights"), "L1");

  // Same token and same request ID: the launch answers with the committed job although its
  // authorization is already consumed.
  auto again = repo().AuthorizeAndCreate(ctx, request(auth, "L1"));
  CVX_ASSERT_OK(again);
  EXPECT_EQ(again->ID, job->ID);
  EXPECT_EQ(again->ExecutionSnapshot->DestinationPlanHash, auth.second);
  EXPECT_EQ(counts(), "1|1|0|1");

  // The committed job can be claimed for execution.
  EXPECT_THAT(repo().ClaimDispatch(ctx, "d", clock, std::chrono::seconds(15)), IsOkAndHolds(job->ID));
}

// Each case takes a fresh authorization, spoils one thing through setup, and must end in a
// JobLaunchError with the given code and message and with nothing written or consumed.
TEST_F(LaunchLedgerTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(domain::JobLaunchRequest&)> setup;  // runs before the launch
    std::string code, message;
  };
  // A setup changes the request, the clock or the rows behind the authorization. The expiry case
  // puts the clock at exactly issued + 300 s and is refused, so an authorization is no longer
  // valid at the instant it expires.
  const std::vector<Case> cases = {
      {"missing field", [](auto& r) { r.LaunchRequestID = ""; }, "PREFLIGHT_TOKEN_INVALID",
       "launch authorization fields are required"},
      {"bad trigger", [](auto& r) { r.TriggeredBy = domain::TriggeredBy("cron"); }, "JOB_LAUNCH_FAILED",
       "invalid launch trigger"},
      {"unknown token", [](auto& r) { r.PreflightToken = "nope"; }, "PREFLIGHT_TOKEN_INVALID",
       "preflight token is invalid"},
      {"other plan hash", [](auto& r) { r.PlanHash = std::string(64, '0'); }, "PREFLIGHT_TOKEN_INVALID",
       "preflight bindings do not match request"},
      {"expiry equal to now", [this](auto&) { clock = issued + std::chrono::seconds(300); }, "PREFLIGHT_EXPIRED",
       "preflight authorization expired"},
      {"model edited", [this](auto&) { exec("UPDATE transfer_models SET version = version + 1"); },
       "PREFLIGHT_PLAN_STALE", "model version changed"},
      {"connection edited",
       [this](auto&) { exec("UPDATE connections SET revision = revision + 1 WHERE id = '" + destID + "'"); },
       "PREFLIGHT_PLAN_STALE", "connection revision changed"},
      {"schedule without occurrence", [](auto& r) { r.ScheduleID = "s1"; }, "JOB_LAUNCH_FAILED",
       "scheduled occurrence binding is incomplete"},
      {"occurrence without schedule", [](auto& r) { r.OccurrenceUTC = cvx::now(); }, "JOB_LAUNCH_FAILED",
       "scheduled occurrence binding is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM destination_preflights");
    // Takes back the clock change of the expiry case before the next authorization is used.
    clock = issued + std::chrono::seconds(10);
    // The preflight and the request come before setup, so they hold the old version and revision
    // when a setup edits the model or the connection. Taken afterwards they would match the edited
    // rows and the stale cases would launch.
    auto auth = preflight({"T"});
    auto r = request(auth, "L");
    c.setup(r);
    auto job = repo().AuthorizeAndCreate(ctx, r);
    ASSERT_FALSE(job);
    const JobLaunchError* e = as<JobLaunchError>(job.error());
    ASSERT_TRUE(e) << job.error().text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    // The last number shows that a refusal leaves the authorization unconsumed.
    EXPECT_EQ(counts(), "0|0|0|0");
    // Puts back the version and the revisions that the two edit cases raise.
    exec("UPDATE transfer_models SET version = " + std::to_string(model.Version));
    exec("UPDATE connections SET revision = 1");
  }
}

TEST_F(LaunchLedgerTest, ConsumedTokensAndReplayBindings) {
  auto first = preflight({"T"});
  // The vector type is spelled out because a bare list of two string literals could also be read
  // as an iterator pair for the other overload's vector, which makes the call ambiguous.
  auto second = preflight(std::vector<std::string>{"T", "U"});
  // The hashes must differ, or the replay of L1 with the second authorization would not present
  // different bindings.
  ASSERT_NE(first.second, second.second);
  CVX_ASSERT_OK(repo().AuthorizeAndCreate(ctx, request(first, "L1")));
  EXPECT_THAT(repo().AuthorizeAndCreate(ctx, request(first, "L2")),
              ErrorText("preflight authorization already consumed"));
  // L1 already has a job under the first plan. Reusing the ID with another authorization is an
  // error and does not answer with that job.
  EXPECT_THAT(repo().AuthorizeAndCreate(ctx, request(second, "L1")),
              ErrorText("launch replay bindings differ from the committed authorization"));
  // Two authorizations are stored but one is consumed, so the refused replay did not use up the
  // second.
  EXPECT_EQ(counts(), "1|1|0|1");
}

TEST_F(LaunchLedgerTest, AScheduledOccurrenceIsCommittedOnceAndReplayed) {
  auto auth = preflight({"T"});
  Instant occurrence = parse_rfc3339("2026-01-01T09:00:00Z").value();
  auto r = request(auth, "schedule:s1:2026-01-01T09:00:00Z");
  r.ScheduleID = "s1";
  r.OccurrenceUTC = occurrence;
  r.TriggeredBy = domain::TriggeredBy("scheduler");
  auto job = repo().AuthorizeAndCreate(ctx, r);
  CVX_ASSERT_OK(job);
  EXPECT_EQ(job->TriggeredBy.str(), "scheduler");
  // With a schedule and an occurrence on the request, the launch also commits one occurrence row
  // beside the job, the outbox row and the consumed authorization.
  EXPECT_EQ(counts(), "1|1|1|1");
  auto replay = repo().AuthorizeAndCreate(ctx, r);
  CVX_ASSERT_OK(replay);
  EXPECT_EQ(replay->ID, job->ID);
  EXPECT_EQ(counts(), "1|1|1|1");
  // The lookup goes by schedule and instant alone, without the token or the request ID, and must
  // lead to the same job.
  auto found = repo().FindScheduledOccurrence(ctx, "s1", occurrence);
  CVX_ASSERT_OK(found);
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Job->ID, job->ID);
}

TEST_F(LaunchLedgerTest, AnInternalAuthorizationIsStoredAndConsumedInTheLaunch) {
  auto auth = preflight({"T"});
  std::string planJSON = text("SELECT plan_json FROM destination_preflights");
  // The preflight served to make a token and a plan. With its row gone, the launch has to rely on
  // the authorization carried in the request.
  exec("DELETE FROM destination_preflights");
  auto r = request(auth, "L1");
  // The digest is the SHA-256 of the token in the same request. The expiry at issued + 60 s lies
  // ahead of the clock, which stands at issued + 10 s.
  r.InternalAuthorization = domain::JobLaunchAuthorization{
      .TokenDigest = sha256_hex(auth.first),
      .PlanHash = auth.second,
      .ModelID = model.ID,
      .ModelVersion = r.ModelVersion,
      .SourceConnectionRevision = revision(sourceID),
      .TargetConnectionRevision = revision(destID),
      .IssuedAt = issued,
      .ExpiresAt = issued + std::chrono::seconds(60),
      .PlanJSON = json::parse(planJSON).value(),
  };
  auto bad = r;
  // This digest has the length of a SHA-256 in hex but does not belong to the token.
  bad.InternalAuthorization->TokenDigest = std::string(64, 'a');
  EXPECT_THAT(repo().AuthorizeAndCreate(ctx, bad), ErrorText("internal scheduler authorization is invalid"));
  CVX_ASSERT_OK(repo().AuthorizeAndCreate(ctx, r));
  // The final 1 counts an authorization that was not in the table before the launch, so the launch
  // both stored and consumed it.
  EXPECT_EQ(counts(), "1|1|0|1");
}

// Two handles on one file, one token: the write lock taken first serialises them and one job results.
TEST_F(LaunchLedgerTest, TwoHandlesLaunchingOneTokenGiveOneJob) {
  auto auth = preflight({"T"});
  std::string path = ::testing::TempDir() + "launch_ledger_" + generateID() + ".db";
  // The copy carries the unconsumed authorization along, and both handles then open this one file.
  exec("VACUUM INTO '" + path + "'");
  std::vector<std::shared_ptr<Store>> handles;
  for (int i = 0; i < 2; ++i) {
    auto h = Store::New(path);
    ASSERT_TRUE(h) << h.error().text();
    handles.push_back(*h);
  }
  // Both slots exist before the threads start, so each thread writes its own element and the
  // vector never reallocates under them.
  std::vector<Result<domain::TransferJob>> results(2, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      results[i] = JobLaunchRepository(handles[i], [this] {
                     return clock;
                   }).AuthorizeAndCreate(Context::background(), request(auth, "L" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  // Either launch may win. The request IDs differ (L0 and L1), so the loser is not a replay of the
  // winner.
  EXPECT_EQ(int(bool(results[0])) + int(bool(results[1])), 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_THAT(r, ErrorText("preflight authorization already consumed"));
    }
  }
  auto lease = handles[0]->lease(ctx);
  ASSERT_TRUE(lease);
  // The rows are counted through a handle on the copied file, since that is where the launches
  // were committed.
  EXPECT_THAT(queryInt(lease->conn(), "SELECT COUNT(*) FROM transfer_jobs"), IsOkAndHolds(1));
  EXPECT_THAT(queryInt(lease->conn(), "SELECT COUNT(*) FROM job_dispatch_outbox"), IsOkAndHolds(1));
  // The lease goes back before the stores are dropped, and the file is removed after both.
  lease->release();
  handles.clear();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace cvx::store
