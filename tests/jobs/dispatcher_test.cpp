// The launch dispatcher's rounds on a real store file, with a job runner that records what it is handed.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/dispatcher.hpp"
#include "store/job_fixture.hpp"

namespace cvx::jobs {
namespace {

using namespace std::chrono_literals;
using store::testing::sqlText;

// Records the jobs handed to it; refuses them while `refuse` is set.
class FakeRunner {
 public:
  // The returned callable captures this, so the runner has to outlive each dispatcher that holds
  // it; the fixture below keeps it as a member. A refusal returns its error before anything is
  // recorded, so Started() lists accepted jobs only.
  ClaimedJobStarter Starter() {
    return [this](const domain::ExecutionClaim& claim, const domain::TransferJob& job) -> Result<void> {
      std::lock_guard lock(mu_);
      if (refuse) return fail("runner: job must be durably claimed before dispatch");
      started_.push_back({claim, job});
      return {};
    };
  }
  struct Start {
    domain::ExecutionClaim claim;
    domain::TransferJob job;
  };
  // Hands out a copy taken under the lock, so a test can count and index the starts while a
  // dispatcher thread is still adding to them.
  std::vector<Start> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Written without the lock, so change it only while no dispatcher thread is running; the one
  // test that sets it calls Round on its own thread.
  bool refuse = false;

 private:
  std::mutex mu_;
  std::vector<Start> started_;
};

// Runs dispatchers against the base fixture's store. Each call of Dispatcher() builds a new object
// over the same repositories and runner, so what one round leaves for a later dispatcher can only
// have come through the store.
class DispatcherTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    shared = std::make_shared<store::JobRepository>(store);
    launches = std::make_shared<store::JobLaunchRepository>(store);
  }
  LaunchDispatcher Dispatcher(DispatcherOptions options = {}) {
    return LaunchDispatcher(launches, shared, runner.Starter(), std::move(options));
  }
  // state|lease owner|attempts of the job's dispatch row, "<none>" without one.
  std::string Outbox(const std::string& id) {
    // In SQLite, joining NULL to a string gives NULL, so the owner needs COALESCE or a row without
    // one would lose its state and attempts too. A row dispatched at its first attempt, its owner
    // cleared, reads "dispatched||1".
    return one(
        "SELECT state || '|' || COALESCE(lease_owner, '') || '|' || attempts FROM job_dispatch_outbox "
        "WHERE job_id=" +
        sqlText(id));
  }
  std::string Status(const std::string& id) {
    // The summary is guarded against NULL in the same way: a running job without one reads
    // "running|".
    return one("SELECT status || '|' || COALESCE(error_summary, '') FROM transfer_jobs WHERE id=" + sqlText(id));
  }

  std::shared_ptr<store::JobRepository> shared;
  std::shared_ptr<store::JobLaunchRepository> launches;
  FakeRunner runner;
  // Tests and dispatchers share one process, so this is the owner that the dispatchers write on
  // rows and claims.
  const std::string owner = DispatcherOwner();
};

TEST(DispatcherOwnerTest, IsTheContractPrefixFollowedByTheProcessID) {
  EXPECT_EQ(DispatcherOwner(), "desktop-contract-14-" + std::to_string(::getpid()));
}

TEST(ShouldAcknowledgeDispatchWithoutLaunchTest, LaunchesOnlyWhatNobodyRuns) {
  const Instant now = parse_rfc3339("2026-05-01T10:00:00Z").value();
  struct Case {
    std::string status;
    std::optional<Instant> lease;
    bool acknowledge;
  };
  // The lease matters for a running job only, and its end is exclusive: one nanosecond after now
  // still counts as held, while a lease ending exactly now has lapsed and the job is launched. A
  // pending job is launched even with a lease in the future, and a job in a final status is
  // acknowledged even with a lapsed one.
  for (const Case& c : std::vector<Case>{
           {"pending", std::nullopt, false},
           {"pending", now + 1h, false},
           {"running", std::nullopt, false},
           {"running", now + 1ns, true},
           {"running", now, false},
           {"running", now - 1s, false},
           {"completed", std::nullopt, true},
           {"failed", std::nullopt, true},
           {"cancelled", std::nullopt, true},
           {"partial", std::nullopt, true},
           {"interrupted", now - 1s, true},
       }) {
    domain::TransferJob job;
    job.Status = domain::JobStatus(c.status);
    job.ExecutionLeaseUntil = c.lease;
    EXPECT_EQ(shouldAcknowledgeDispatchWithoutLaunch(now, job), c.acknowledge)
        << c.status << " " << (c.lease ? format_rfc3339(*c.lease) : "no lease");
  }
}

TEST_F(DispatcherTest, ARoundEndsEachKindOfRowAsItMust) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // answers the job id
    std::string status;                    // status|summary after the round
    std::string row;                       // the dispatch row after the round
    std::size_t starts;
  };
  const std::string incomplete = std::string(kIncompleteSnapshotSummary);
  std::vector<Case> cases{
      {"incomplete snapshot",
       [&] {
         std::string id = insertLaunchedJob();
         // Overwriting the fingerprint makes the round treat the snapshot as incomplete. The job
         // is then failed with the summary and its row is removed instead of marked dispatched, so
         // a later round has nothing to pick up.
         exec("UPDATE transfer_jobs SET resume_fingerprint='' WHERE id=" + sqlText(id));
         return id;
       },
       "failed|" + incomplete, "<none>", 0},
      {"completed job",
       [&] {
         std::string id = insertLaunchedJob();
         // The row was claimed before the job's status was looked at, so it ends with one attempt
         // counted although nothing was started.
         exec("UPDATE transfer_jobs SET status='completed' WHERE id=" + sqlText(id));
         return id;
       },
       "completed|", "dispatched||1", 0},
      {"live lease",
       [&] {
         std::string id = insertLaunchedJob();
         // Claimed ten seconds before the round and still held at T0. The round has to acknowledge
         // the row and leave the claim as it is, which the count after the loop checks through the
         // owner and the fence of 1.
         EXPECT_TRUE(jobs->ClaimExecution(ctx, id, "runner-elsewhere", kLease, T0 - 10s));
         return id;
       },
       "running|", "dispatched||1", 0},
      {"pending job", [&] { return insertLaunchedJob(); }, "running|", "dispatched||1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by earlier cases would compete for the round, so each case starts with an empty
    // outbox. The runner's list is not emptied, hence the difference against `before` further
    // down.
    exec("DELETE FROM job_dispatch_outbox");
    std::size_t before = runner.Started().size();
    std::string id = c.prepare();
    Dispatcher().Round(ctx, T0);
    EXPECT_EQ(Status(id), c.status);
    EXPECT_EQ(Outbox(id), c.row);
    EXPECT_EQ(runner.Started().size() - before, c.starts);
  }
  // The live lease stays with its holder.
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_jobs WHERE execution_owner='runner-elsewhere' AND execution_fence=1"),
            "1");
}

TEST_F(DispatcherTest, TheRunnerIsHandedTheJobAsClaimed) {
  std::string id = insertLaunchedJob();
  Dispatcher().Round(ctx, T0);
  auto started = runner.Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].claim.Owner, owner);
  EXPECT_EQ(started[0].claim.Fence, 1);
  // The lease is counted from the instant passed to Round, not from the wall clock, which lets the
  // test compare it exactly.
  EXPECT_EQ(started[0].claim.LeaseUntil, T0 + 30s);
  EXPECT_EQ(started[0].job.ID, id);
  // The job record handed over is the row after the claim: already running, with the same owner,
  // fence and lease as the claim beside it.
  EXPECT_EQ(started[0].job.Status, "running");
  EXPECT_EQ(started[0].job.ExecutionOwner, owner);
  EXPECT_EQ(started[0].job.ExecutionFence, 1);
  EXPECT_EQ(started[0].job.ExecutionLeaseUntil, T0 + 30s);
  // Nothing is left to dispatch.
  Dispatcher().Round(ctx, T0 + 1s);
  EXPECT_EQ(runner.Started().size(), 1u);
}

TEST_F(DispatcherTest, ARefusedJobsRowIsClaimedAgainOnceItsLeaseHasLapsed) {
  std::string id = insertLaunchedJob();
  runner.refuse = true;
  Dispatcher().Round(ctx, T0);
  // The round leased the row and claimed the job before the runner refused, so two leases are now
  // open: one on the row and one of 30 s on the job.
  EXPECT_EQ(Outbox(id), "leased|" + owner + "|1");
  runner.refuse = false;
  // At 14 s the row's lease still holds and the round passes it by; at 15 s it has lapsed and the
  // row is taken again, which makes the attempts 2.
  Dispatcher().Round(ctx, T0 + 14s);
  EXPECT_EQ(Outbox(id), "leased|" + owner + "|1");
  // The job's own claim is still live then: the row is acknowledged without a second claim.
  Dispatcher().Round(ctx, T0 + 15s);
  EXPECT_EQ(Outbox(id), "dispatched||2");
  EXPECT_EQ(one("SELECT execution_fence FROM transfer_jobs WHERE id=" + sqlText(id)), "1");
  EXPECT_TRUE(runner.Started().empty());
}

TEST_F(DispatcherTest, PendingLaunchesStartOnePerRoundOldestRowFirst) {
  std::vector<std::string> ids{insertLaunchedJob(), insertLaunchedJob(), insertLaunchedJob()};
  // The times are deliberately out of step with the insertion order: :30, :40 and :20 give the
  // order third, first, second. Had the rows been stamped in the order they were inserted, the
  // test could not tell the two orders apart.
  exec("UPDATE job_dispatch_outbox SET updated_at='2026-05-01T09:59:30Z' WHERE job_id=" + sqlText(ids[0]));
  exec("UPDATE job_dispatch_outbox SET updated_at='2026-05-01T09:59:40Z' WHERE job_id=" + sqlText(ids[1]));
  exec("UPDATE job_dispatch_outbox SET updated_at='2026-05-01T09:59:20Z' WHERE job_id=" + sqlText(ids[2]));
  auto d = Dispatcher();
  d.Round(ctx, T0);
  // Three rows are ready, yet one round starts a single job; the rounds that follow bring one more
  // each until the fourth finds nothing.
  EXPECT_EQ(runner.Started().size(), 1u);
  d.Round(ctx, T0 + 500ms);
  d.Round(ctx, T0 + 1s);
  d.Round(ctx, T0 + 1500ms);
  auto started = runner.Started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].job.ID, ids[2]);
  EXPECT_EQ(started[1].job.ID, ids[0]);
  EXPECT_EQ(started[2].job.ID, ids[1]);
}

TEST_F(DispatcherTest, TheTaskStartsQueuedJobsAndSweepsPeriodically) {
  std::string pending = insertLaunchedJob();
  // A job dispatched by a process that has ended: its row is done and its lease lapsed long ago.
  std::string abandoned = insertLaunchedJob();
  CVX_ASSERT_OK(jobs->ClaimExecution(ctx, abandoned, "desktop-contract-14-1", kLease, T0));
  // With the row already dispatched no round will pick this job up, so only the sweep can end it.
  exec("UPDATE job_dispatch_outbox SET state='dispatched', lease_owner=NULL WHERE job_id=" + sqlText(abandoned));

  // The callback runs on the dispatcher's thread, so the list it fills is guarded.
  std::mutex mu;
  std::vector<std::string> told;  // the jobs the sweep announced as ended
  auto interrupted = [&](const std::string& id) {
    std::lock_guard lock(mu);
    told.push_back(id);
  };
  auto [task, stop] = with_cancel(ctx);
  std::jthread loop(
      [&, task = task] { Dispatcher({.tick = 5ms, .sweepPeriod = 50ms, .interrupted = interrupted}).Run(task); });
  // Waits for both effects, the start of the queued job and the end of the abandoned one, and
  // gives up after 5 s so that a missing one fails the expectations below instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         (runner.Started().empty() || Status(abandoned).starts_with("running")))
    std::this_thread::sleep_for(5ms);
  // Run watches its context and is given no stop token, so the cancel has to come before the join
  // or the join would not return.
  stop();
  loop.join();
  ASSERT_EQ(runner.Started().size(), 1u);
  EXPECT_EQ(runner.Started()[0].job.ID, pending);
  EXPECT_EQ(Status(abandoned), "interrupted|" + std::string(store::kExpiredExecutionSummary));
  EXPECT_EQ(Status(pending), "running|");
  std::lock_guard lock(mu);
  EXPECT_EQ(told, std::vector<std::string>{abandoned});
}

// With a tick far away, each wake starts one round: a wake given before the task waits is kept, and one given
// while it waits starts the next launch at once.
TEST_F(DispatcherTest, AWakeStartsARoundWithoutWaitingForTheTick) {
  auto [task, stop] = with_cancel(ctx);
  LaunchDispatcher dispatcher = Dispatcher({.tick = std::chrono::hours(1)});
  // Returns the count as it stands once n is reached or 5 s have passed, so both too few and too
  // many starts show in the comparison.
  auto startedWithin = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner.Started().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return runner.Started().size();
  };
  // Inserted before the task runs: the test's own connection would meet the task's write lock.
  std::string first = insertLaunchedJob();
  std::string second = insertLaunchedJob();
  dispatcher.Wake();
  std::jthread loop([&, task = task] { dispatcher.Run(task); });
  EXPECT_EQ(startedWithin(1), 1u);
  // Leaves time for an unwanted second start to show; the second job is queued and would be taken
  // by any further round.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner.Started().size(), 1u);  // one round per wake
  dispatcher.Wake();
  EXPECT_EQ(startedWithin(2), 2u);
  stop();
  loop.join();
  ASSERT_EQ(runner.Started().size(), 2u);
  // Two launches of the same instant go by their ids: either may start first.
  std::vector<std::string> started{runner.Started()[0].job.ID, runner.Started()[1].job.ID};
  std::sort(started.begin(), started.end());
  std::vector<std::string> launched{first, second};
  std::sort(launched.begin(), launched.end());
  EXPECT_EQ(started, launched);
}

TEST_F(DispatcherTest, TheTaskEndsWhenItsContextIsCancelled) {
  auto [task, stop] = with_cancel(ctx);
  std::jthread loop([&, task = task] { Dispatcher().Run(task); });
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  stop();
  loop.join();
  // The measured time spans the join, so it covers the whole way from the cancel to the return of
  // Run.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
}

}  // namespace
}  // namespace cvx::jobs
