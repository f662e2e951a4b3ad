// The runner of claimed jobs on a real store: a job claimed through the store, an execution function that
// waits on its context, and a short heartbeat period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "jobs/runner.hpp"
#include "api/jobs_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::jobs {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds or the time is up; whether it held.
template <class Pred>
bool eventually(Pred pred, Duration limit = 10s) {
  // The steady clock keeps the limit independent of changes to the system time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, in case the thread was held up in its sleep while the
  // condition became true. The predicate runs many times on the test's thread, so it must do its
  // own locking.
  return pred();
}

// The runner's store, failing the heartbeats it is told to fail with a store error.
struct FlakyJobs : RunnerJobStore {
  // Set by the fixture's SetUp; calls that are not made to fail are forwarded here.
  std::shared_ptr<RunnerJobStore> inner;
  // Heartbeats still to fail. It also counts down while failAlways is set, and a value of zero or
  // below fails nothing by itself.
  std::atomic<int> failNext{0};
  std::atomic<bool> failAlways{false};
  // Counts attempts, including those that fail, and is raised before the store is asked.
  std::atomic<int> beats{0};

  Result<domain::ExecutionClaim> HeartbeatExecution(const Context& ctx, const std::string& jobID, Instant now,
                                                    Duration lease, const domain::ExecutionClaim& claim) override {
    ++beats;
    if (failAlways || failNext > 0) {
      --failNext;
      return fail("jobs: heartbeat: database is locked");
    }
    return inner->HeartbeatExecution(ctx, jobID, now, lease, claim);
  }
  Result<bool> CancelRunning(const Context& ctx, const std::string& jobID) override {
    return inner->CancelRunning(ctx, jobID);
  }
  Result<void> ReleaseExecution(const Context& ctx, const std::string& jobID, const domain::ExecutionClaim& claim,
                                Instant now) override {
    return inner->ReleaseExecution(ctx, jobID, claim, now);
  }
};

// An execution function that records its job and waits for its context to end (or to be released).
struct ScriptedExecution {
  // Guards job and endedAt, which the execution writes while the test reads them. The released
  // flag is atomic and needs no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<domain::TransferJob> job;
  // Set only when the context had ended by the time the wait was over; a run that was merely
  // released leaves it empty.
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  std::atomic<bool> released{false};

  // The returned function keeps a pointer to this object, so the object must outlive the run; the
  // fixture's TearDown waits for that.
  JobStartFunc func() {
    return [this](const Context& ctx, const domain::TransferJob& j) {
      {
        // Held just for the assignment. Keeping it during the wait below would block the test from
        // reading the job while the execution runs.
        std::lock_guard lock(mu);
        job = j;
      }
      while (!ctx.done() && !released) ctx.wait_for(5ms);
      std::lock_guard lock(mu);
      if (ctx.done()) endedAt = std::chrono::steady_clock::now();
      cv.notify_all();
    };
  }
  bool cancelled() {
    std::lock_guard lock(mu);
    return endedAt.has_value();
  }
};

// Ties the scripted execution, the flaky store and one runner together. A test may first set
// failures on the store, then calls start(), which returns once the execution is running, and then
// watches beats, exec and Tracks.
class Runner : public testing::JobStoreFixture {
 protected:
  void SetUp() override {
    JobStoreFixture::SetUp();
    // Comes after the base SetUp, because it wraps the repository which that step provides.
    flaky->inner = RunnerJobs(jobs);
  }
  // Lets the execution return and waits until the runner has dropped the job, since its thread
  // still uses exec. A test that never called start() has no runner here and skips the wait.
  void TearDown() override {
    exec.released = true;
    if (runner && !jobID.empty()) {
      EXPECT_TRUE(eventually([&] { return !runner->Tracks(jobID); }));
    }
  }

  // A launched job claimed with the given lease, started on a runner of the given timing.
  void start(RunnerTiming timing, Duration claimLease = 30s) {
    // The job is read again after the claim because StartClaimedJob wants a running job, and the
    // copy from the launch predates the claim. claimLease is the lease granted at first, whereas
    // timing.lease is what the runner asks for when it renews.
    auto job = launch("l1");
    jobID = job.ID;
    claim = claimed(job.ID, "runner-a", claimLease);
    auto read = jobs->GetByID(ctx, job.ID);
    ASSERT_TRUE(read) << read.error().text();
    runner = NewTransferJobRunner(flaky, logging::Logger(), exec.func(), timing);
    CVX_ASSERT_OK(runner->StartClaimedJob(claim.Owner, claim.Fence, claim.LeaseUntil, *read));
    // After this wait a test can dereference exec.job, and the execution is known to have been
    // entered.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(exec.mu);
      return exec.job.has_value();
    }));
  }

  // Created with the fixture, so failures can be set before start() and hit the very first
  // heartbeats.
  std::shared_ptr<FlakyJobs> flaky = std::make_shared<FlakyJobs>();
  ScriptedExecution exec;
  std::shared_ptr<TransferJobRunner> runner;
  std::string jobID;
  domain::ExecutionClaim claim;
};

// Each case breaks one of the three conditions, status, owner or fence, and keeps the other two
// valid, so every check is exercised on its own.
TEST_F(Runner, RefusesAJobThatIsNotDurablyClaimed) {
  auto job = launch("l1");
  auto r = NewTransferJobRunner(flaky, logging::Logger(), exec.func());
  struct Case {
    std::string name, owner, status;
    std::int64_t fence;
  };
  for (const Case& c : std::vector<Case>{{"pending", "runner-a", "pending", 1},
                                         {"no owner", "", "running", 1},
                                         {"fence 0", "runner-a", "running", 0}}) {
    domain::TransferJob j = job;
    j.Status = domain::JobStatus(c.status);
    EXPECT_THAT(r->StartClaimedJob(c.owner, c.fence, now() + 30s, j),
                ErrorText("runner: job must be durably claimed before dispatch"))
        << c.name;
    EXPECT_FALSE(r->Tracks(job.ID)) << c.name;
  }
  // A refused job must not reach the execution function either.
  std::lock_guard lock(exec.mu);
  EXPECT_FALSE(exec.job.has_value());
}

TEST_F(Runner, HandsTheClaimToTheExecutionAndRenewsIt) {
  start({.heartbeatPeriod = 50ms, .lease = 30s});
  {
    std::lock_guard lock(exec.mu);
    EXPECT_EQ(exec.job->ExecutionOwner, claim.Owner);
    EXPECT_EQ(exec.job->ExecutionFence, claim.Fence);
    EXPECT_EQ(exec.job->ExecutionLeaseUntil, claim.LeaseUntil);
  }
  EXPECT_TRUE(runner->Tracks(jobID));
  ASSERT_TRUE(eventually([&] { return flaky->beats >= 3; }));
  auto read = jobs->GetByID(ctx, jobID);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->HeartbeatAt.has_value());
  EXPECT_GT(*read->ExecutionLeaseUntil, claim.LeaseUntil);  // renewed with the claim the store returned
  EXPECT_FALSE(exec.cancelled());

  // The execution returns: its entry goes, and the heartbeat stops.
  exec.released = true;
  ASSERT_TRUE(eventually([&] { return !runner->Tracks(jobID); }));
  int beats = flaky->beats;
  // Four periods of 50 ms: a heartbeat that was still running would raise the count in this time.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(flaky->beats, beats);
}

TEST_F(Runner, ATakeOverCancelsWithinOnePeriod) {
  start({.heartbeatPeriod = 100ms, .lease = 2s}, 2s);
  // A second process's store handle takes the job over once the lease is over (its clock says so).
  auto other = store::Store::New(data.path());
  ASSERT_TRUE(other) << other.error().text();
  store::JobRepository otherJobs(*other);
  // The time passed in lies an hour past the lease, so the claim succeeds at once without waiting
  // out the 2 s. From then on, heartbeats with the first claim are refused.
  auto taken = otherJobs.ClaimExecution(ctx, jobID, "runner-b", 30s, claim.LeaseUntil + 1h);
  ASSERT_TRUE(taken) << taken.error().text();
  // Taken after the takeover. If the cancellation comes even earlier, the difference is negative
  // and still passes.
  auto at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return exec.cancelled(); }, 2s));
  std::lock_guard lock(exec.mu);
  EXPECT_LT(*exec.endedAt - at, 400ms);  // one period, with room for a busy machine
}

TEST_F(Runner, AStoreErrorCancelsNothingWhileTheLeaseRuns) {
  // Set before start(), so the first two beats fail. Waiting for five beats shows that the runner
  // kept trying after the errors.
  flaky->failNext = 2;
  start({.heartbeatPeriod = 50ms, .lease = 30s});
  ASSERT_TRUE(eventually([&] { return flaky->beats >= 5; }));
  EXPECT_FALSE(exec.cancelled());
  EXPECT_TRUE(runner->Tracks(jobID));
}

TEST_F(Runner, WithoutRenewalTheJobEndsWhenTheGrantedLeaseHasPassed) {
  flaky->failAlways = true;
  auto started = std::chrono::steady_clock::now();
  // The 30 s are never granted, as no heartbeat succeeds; what counts is the 1 s of the original
  // claim. The start time is taken before the claim, so the real end lies slightly after leaseEnd,
  // which the upper margin absorbs.
  start({.heartbeatPeriod = 50ms, .lease = 30s}, 1s);
  auto leaseEnd = started + 1s;
  ASSERT_TRUE(eventually([&] { return exec.cancelled(); }, 5s));
  std::lock_guard lock(exec.mu);
  EXPECT_GE(*exec.endedAt, leaseEnd - 100ms);
  EXPECT_LT(*exec.endedAt, leaseEnd + 500ms);
}

// Uses its own runner, so TearDown does not wait for it; the wait on Tracks below does, and also
// keeps the captured promise alive until the execution is over.
TEST_F(Runner, AnExceptionFromTheExecutionRemovesItsEntry) {
  auto job = launch("l1");
  claim = claimed(job.ID);
  auto read = jobs->GetByID(ctx, job.ID);
  ASSERT_TRUE(read);
  std::promise<Context> seen;
  auto r = NewTransferJobRunner(flaky, logging::Logger(), [&](const Context& c, const domain::TransferJob&) {
    // Passes the context out before throwing, so that the test can still examine it when the
    // execution is gone.
    seen.set_value(c);
    throw std::runtime_error("boom");
  });
  CVX_ASSERT_OK(r->StartClaimedJob(claim.Owner, claim.Fence, claim.LeaseUntil, *read));
  auto jobCtx = seen.get_future().get();
  EXPECT_TRUE(eventually([&] { return !r->Tracks(job.ID); }));
  EXPECT_TRUE(jobCtx.wait_for(5s));  // and its context is cancelled
}

TEST_F(Runner, CancelEndsTheContextAndMarksTheJob) {
  start({.heartbeatPeriod = 50ms, .lease = 30s});
  CVX_ASSERT_OK(runner->CancelJob(jobID));
  EXPECT_TRUE(eventually([&] { return exec.cancelled(); }));
  auto read = jobs->GetByID(ctx, jobID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, "cancelled");
  // Cancelled already: no longer running, recognised by identity.
  auto again = runner->CancelJob(jobID);
  ASSERT_FALSE(again);
  // Compares the error itself rather than its text, the way a caller would tell this case from
  // other failures.
  EXPECT_TRUE(again.error() == ErrJobNoLongerRunning());
}

TEST_F(Runner, ACancelledJobIsClearableOnceItsExecutionHasStopped) {
  start({.heartbeatPeriod = 50ms, .lease = 30s});
  CVX_ASSERT_OK(runner->CancelJob(jobID));
  // History is cleared only after the runner has dropped the job; clearing earlier would race with
  // an execution that is still winding down.
  ASSERT_TRUE(eventually([&] { return !runner->Tracks(jobID); }));
  CVX_ASSERT_OK(jobs->DeleteClearableHistory(ctx));
  EXPECT_THAT(jobs->GetByID(ctx, jobID), ErrorText("jobs: not found: " + jobID));
}

}  // namespace
}  // namespace cvx::jobs
