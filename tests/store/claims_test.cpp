// Execution claims, take-overs, heartbeats and the effect journal, on real store files; the races run on
// real threads over two store handles of one file.
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "store/job_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace testing;
using namespace std::chrono_literals;

using ClaimTest = JobStoreTest;

// The separator and the decimal form of the version are part of a stored format: a launched job
// carries its fingerprint in resume_fingerprint, and a claim compares it again. Changing the
// hashed layout would make jobs already stored fail their claim as inconsistent.
TEST(ResumeFingerprintTest, HashesPlanHashZeroByteModelIDAndDecimalVersion) {
  // Digests computed apart from this code.
  EXPECT_EQ(resumeFingerprint("4f30", "m-1", 7), "623aa58bec8ffabea030341ce533aed4181a60299ad5faa90afb51ebaaaea141");
  // Blank inputs and version 0 still give a digest, so this function refuses nothing. A blank
  // stored fingerprint is turned away later, by the claim.
  EXPECT_EQ(resumeFingerprint("", "", 0), "db3426e878068d28d269b6c87172322ce5372b65756d0789001d34835f601c03");
}

// Each case launches a fresh job, breaks one sealed column with a direct UPDATE and claims it.
// Every refusal must match the same sentinel error while its text names the group of checks that
// failed, and must leave the row as it was.
TEST_F(ClaimTest, RefusesAJobWhoseSealedSnapshotIsIncompleteOrInconsistent) {
  const std::string missing =
      "incomplete job execution snapshot: missing raw/hash/fingerprint/revisions or launcher contract";
  const std::string inconsistent = "incomplete job execution snapshot: execution snapshot bindings are inconsistent";
  auto plan = fixturePlan();
  // A second real plan supplies a hash that is well formed but belongs elsewhere, so the cases
  // using it can fail only on the comparison, not on a blank or malformed value.
  auto other = fixturePlan("ORDERS");
  struct Case {
    std::string name;
    std::string set;   // assignments applied to the launched job
    std::string text;  // the whole error text, or its beginning when `prefix`
    bool prefix = false;
  };
  // The first six cases stop at the presence checks, where a blank string, revision 0 and launcher
  // contract 13 count as missing just like NULL. The next four have every value present but
  // disagree with each other: a fingerprint made for version kFixtureModelVersion + 1, for
  // instance, is a valid digest that does not belong to this job. The last two get texts of their
  // own, for the plan hash and for a snapshot that cannot be decoded.
  for (const Case& c : std::vector<Case>{
           {"no snapshot", "resolved_destination_json=NULL", missing},
           {"blank plan hash", "destination_plan_hash='   '", missing},
           {"blank fingerprint", "resume_fingerprint=''", missing},
           {"source revision 0", "source_connection_revision=0", missing},
           {"no target revision", "target_connection_revision=NULL", missing},
           {"launcher contract 13", "launcher_contract_version=13", missing},
           {"fingerprint of another plan",
            "resume_fingerprint=" + sqlText(resumeFingerprint(other.Hash, "m1", kFixtureModelVersion)), inconsistent},
           {"fingerprint of another version",
            "resume_fingerprint=" + sqlText(resumeFingerprint(plan.Hash, "m1", kFixtureModelVersion + 1)),
            inconsistent},
           {"job of another model", "model_id='m2'", inconsistent},
           {"revision other than the plan's", "target_connection_revision=4", inconsistent},
           {"plan hash of another plan", "destination_plan_hash=" + sqlText(other.Hash),
            "incomplete job execution snapshot: execution destination plan hash does not match persisted binding"},
           {"truncated snapshot", "resolved_destination_json='{\"format_version\":1,'",
            "incomplete job execution snapshot: decode execution snapshot: ", true},
       }) {
    SCOPED_TRACE(c.name);
    std::string id = insertLaunchedJob(plan);
    exec("UPDATE transfer_jobs SET " + c.set + " WHERE id=" + sqlText(id));
    // Taken after the tampering UPDATE, so the comparison at the end of the loop covers only what
    // the claim itself did.
    std::string before = row(id);
    auto r = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
    ASSERT_FALSE(r);
    // The match goes through is() because the error carries a detail text around the sentinel; a
    // plain comparison is used further down where the sentinel comes back bare.
    EXPECT_TRUE(is(r.error(), ErrIncompleteJobExecutionSnapshot()));
    // Behind this prefix comes the decoder's own message, which the test leaves open; the other
    // texts are compared whole.
    if (c.prefix) EXPECT_THAT(r, HasErrorText(StartsWith(c.text)));
    else EXPECT_THAT(r, ErrorText(c.text));
    EXPECT_EQ(row(id), before);
  }
}

// Invalid arguments and an unknown job have different texts. The empty job id belongs to the first
// group: it is reported as an invalid claim, not as a job that was not found.
TEST_F(ClaimTest, RefusesInvalidArgumentsAndUnknownJobs) {
  std::string id = insertLaunchedJob();
  // An owner made only of blanks counts as no owner, and a lease must be longer than zero; both 0s
  // and -1s are refused.
  for (auto [job, owner, lease] : std::vector<std::tuple<std::string, std::string, Duration>>{
           {"", "runner-a", kLease}, {id, " \t", kLease}, {id, "runner-a", 0s}, {id, "runner-a", -1s}}) {
    auto r = jobs->ClaimExecution(ctx, job, owner, lease, T0);
    ASSERT_THAT(r, ErrorText("jobs: claim execution: invalid claim"));
  }
  auto r = jobs->ClaimExecution(ctx, "nope", "runner-a", kLease, T0);
  ASSERT_THAT(r, ErrorText("jobs: not found: nope"));
  // Fence 0 with status pending shows that no refused call used up a fence number, so the first
  // successful claim will still get fence 1.
  EXPECT_EQ(one("SELECT status, execution_fence FROM transfer_jobs WHERE id=" + sqlText(id)), "pending|0");
}

TEST_F(ClaimTest, AClaimStartsThePendingJobAndASecondClaimFindsTheLeaseHeld) {
  std::string id = insertLaunchedJob();
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  CVX_ASSERT_OK(claim);
  EXPECT_EQ(claim->Owner, "runner-a");
  EXPECT_EQ(claim->Fence, 1);
  EXPECT_EQ(claim->LeaseUntil, T0 + kLease);
  // One claim fills all of these columns together with the status. The start trigger of a current
  // store refuses a move to running without an owner or with fence 0, so the status cannot be
  // written first and the rest later. The lease end 10:00:30 is T0 plus the 30 seconds of kLease.
  EXPECT_EQ(one("SELECT status, started_at, runner_contract_version, execution_owner, execution_fence, "
                "execution_lease_until, heartbeat_at, launch_request_id IS NOT NULL FROM transfer_jobs WHERE id=" +
                sqlText(id)),
            "running|2026-05-01T10:00:00Z|14|runner-a|1|2026-05-01T10:00:30Z|2026-05-01T10:00:00Z|1");

  // Even the holder cannot claim again while its lease runs; it has to renew through
  // HeartbeatExecution. At T0 + 29s one second of the lease is left.
  for (const std::string owner : {"runner-a", "runner-b"}) {
    auto again = jobs->ClaimExecution(ctx, id, owner, kLease, T0 + 29s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrJobExecutionLeaseHeld());
  }
  // A finished job is never claimed again.
  exec("UPDATE transfer_jobs SET status='completed' WHERE id=" + sqlText(id));
  // An hour later the lease is long over, so it is the final status that refuses this claim. The
  // error is the same as for a live lease, and callers cannot tell the two apart by it.
  auto done = jobs->ClaimExecution(ctx, id, "runner-b", kLease, T0 + 1h);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ErrJobExecutionLeaseHeld());
}

TEST_F(ClaimTest, ASnapshotThatTheClaimStatementDoesNotAcceptLeavesThePendingJob) {
  // The decoded plan checks out, but the stored snapshot lacks a destination display name, which the
  // compare-and-set also requires.
  auto plan = fixturePlan();
  plan.Destination.DisplayName = "";
  // The hash is computed again after the name is blanked. With the old hash the claim would stop
  // at the plan hash comparison and never reach the condition this test is about.
  plan.Hash = assurance::CanonicalDestinationPlanHash(plan).value();
  // If the codec will not encode such a plan, the stored state cannot be built this way, and the
  // test is skipped instead of failing.
  if (!assurance::MarshalExecutionSnapshot(plan)) GTEST_SKIP() << "the plan codec refuses the shape itself";
  std::string id = insertLaunchedJob(plan);
  std::string before = row(id);
  auto r = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_FALSE(r);
  // Equality with the bare sentinel separates this path from the wrapped errors of the earlier
  // checks: the statement matched no row and has no detail to add.
  EXPECT_EQ(r.error(), ErrIncompleteJobExecutionSnapshot());  // unwrapped
  EXPECT_EQ(row(id), before);
}

// Runs `claimers` threads, half on each store handle, all claiming the job at `now`.
struct RaceOutcome {
  // The four counters add up to the number of claimers, and claims holds one entry for each
  // claimed. A loser may end in held or in lost depending on timing, so the tests check only the
  // sum of those two.
  int claimed = 0, held = 0, lost = 0, other = 0;
  std::vector<domain::ExecutionClaim> claims;
};
RaceOutcome race(std::shared_ptr<Store> a, std::shared_ptr<Store> b, const std::string& id, Instant now, int claimers) {
  JobRepository ra(std::move(a)), rb(std::move(b));
  // All threads spin on this flag until the last one has been created; without it the first thread
  // could finish its claim before the others exist, and there would be no race.
  std::atomic<bool> go{false};
  std::mutex mu;
  RaceOutcome out;
  std::vector<std::jthread> threads;
  for (int i = 0; i < claimers; ++i) {
    // The index is captured by value because the loop goes on changing it, everything else by
    // reference. Those references stay valid because the threads are joined before this function
    // returns.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      JobRepository& repo = i % 2 ? rb : ra;
      auto r = repo.ClaimExecution(Context(), id, "runner-" + std::to_string(i), 30s, now);
      // The lock is taken only after the claim has returned. Holding it around the call would run
      // the claims one after another and hide any fault in their exclusion.
      std::lock_guard lk(mu);
      if (r) {
        ++out.claimed;
        out.claims.push_back(*r);
      } else if (r.error() == ErrJobExecutionLeaseHeld()) {
        ++out.held;
      } else if (r.error() == ErrJobExecutionLeaseLost()) {
        ++out.lost;
      } else {
        // An unexpected error is counted and recorded as a test failure with its text, while the
        // thread runs on to its end.
        ++out.other;
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so after this line no thread touches the outcome and it can be
  // returned without the mutex. It has to follow the release of the flag, or the join would wait
  // forever.
  threads.clear();
  return out;
}

TEST_F(ClaimTest, ManyClaimersOfOnePendingJobGiveOneClaimWithFenceOne) {
  std::string id = insertLaunchedJob();
  // A second handle on the same file means that the exclusion must come from the database; a lock
  // inside one Store object would not be enough to pass.
  auto second = openStore();
  auto out = race(store, second, id, T0, 12);
  ASSERT_EQ(out.claimed, 1);
  // One claimed plus eleven held or lost makes twelve, which leaves no room for any other error.
  EXPECT_EQ(out.held + out.lost, 11);
  EXPECT_EQ(out.claims[0].Fence, 1);
  EXPECT_EQ(one("SELECT status, execution_owner, execution_fence FROM transfer_jobs WHERE id=" + sqlText(id)),
            "running|" + out.claims[0].Owner + "|1");
}

// The end of a lease is exclusive: 1 ms before it the job is still held, and at exactly that time
// it can be taken over. The second half shows that the raised fence, not the clock, shuts out the
// old owner.
TEST_F(ClaimTest, AtALeaseEndEqualToNowTheJobIsTakenOverAndTheOldOwnerIsFencedOut) {
  std::string id = insertLaunchedJob();
  auto first = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(first);
  Instant end = T0 + kLease;

  auto early = jobs->ClaimExecution(ctx, id, "runner-b", kLease, end - 1ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ErrJobExecutionLeaseHeld());

  auto taken = jobs->ClaimExecution(ctx, id, "runner-b", kLease, end);
  CVX_ASSERT_OK(taken);
  EXPECT_EQ(taken->Owner, "runner-b");
  // The take-over raises the fence from 1 to 2, which is what makes the claim still in the old
  // runner's hands stale.
  EXPECT_EQ(taken->Fence, 2);
  EXPECT_EQ(taken->LeaseUntil, end + kLease);
  // The start time stays that of the first claim, since a take-over continues the same run; only
  // the heartbeat moves to the time of the new claim.
  EXPECT_EQ(one("SELECT status, started_at, heartbeat_at FROM transfer_jobs WHERE id=" + sqlText(id)),
            "running|2026-05-01T10:00:00Z|2026-05-01T10:00:30Z");

  // The old claim can neither renew nor open a marker, even with a time inside its former lease.
  std::string before = row(id);
  // This time is T0 + 20s, when the old lease was still running. A check of the time alone would
  // let the call pass; it is refused because owner and fence no longer match the row.
  auto beat = jobs->HeartbeatExecution(ctx, id, end - 10s, kLease, *first);
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error(), ErrJobExecutionLeaseLost());
  auto begun = effects->Begin(ctx, id, first->Owner, first->Fence, "action", "CREATE_SCHEMA:h:0", "", end + 1s);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), ErrJobExecutionLeaseLost());
  EXPECT_EQ(row(id), before);

  // The new owner renews.
  auto renewed = jobs->HeartbeatExecution(ctx, id, end + 10s, kLease, *taken);
  CVX_ASSERT_OK(renewed);
  // The new end counts from the time of the heartbeat, not from the former end: T0 + 30s + 10s +
  // 30s gives T0 + 70s.
  EXPECT_EQ(renewed->LeaseUntil, end + 10s + kLease);
}

TEST_F(ClaimTest, ManyClaimersOfAnExpiredJobRaiseTheFenceOnce) {
  std::string id = insertLaunchedJob();
  ASSERT_TRUE(jobs->ClaimExecution(ctx, id, "runner-dead", kLease, T0));
  auto second = openStore();
  // At T0 + 60s the dead runner's lease, which ended at T0 + 30s, is over for all twelve. The
  // first winner sets the end to T0 + 90s, so the others find a live lease, and the fence goes
  // from 1 to 2 and no further.
  auto out = race(store, second, id, T0 + 1min, 12);
  ASSERT_EQ(out.claimed, 1);
  EXPECT_EQ(out.held + out.lost, 11);
  EXPECT_EQ(out.claims[0].Fence, 2);
  EXPECT_EQ(one("SELECT execution_owner, execution_fence FROM transfer_jobs WHERE id=" + sqlText(id)),
            out.claims[0].Owner + "|2");
}

TEST_F(ClaimTest, HeartbeatsRenewOnlyTheLiveClaimAndNeverMoveTimesBackwards) {
  std::string id = insertLaunchedJob();
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(claim);

  auto renewed = jobs->HeartbeatExecution(ctx, id, T0 + 10s, kLease, *claim);
  CVX_ASSERT_OK(renewed);
  EXPECT_EQ(renewed->LeaseUntil, T0 + 40s);
  // A shorter lease than the remaining one keeps the later end.
  auto shorter = jobs->HeartbeatExecution(ctx, id, T0 + 11s, 5s, *claim);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->LeaseUntil, T0 + 40s);
  EXPECT_EQ(one("SELECT heartbeat_at FROM transfer_jobs WHERE id=" + sqlText(id)), "2026-05-01T10:00:11Z");

  // An effect marker written with a later time must not cost the claim its next heartbeat.
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "ddl", "MIGRATION:h", R"({"state":"intent"})", T0 + 20s));
  // The call's time lies before the heartbeat the marker has just stored, T0 + 20s. It must still
  // succeed: the lease end moves to T0 + 45s and heartbeat_at keeps the later value.
  auto afterMarker = jobs->HeartbeatExecution(ctx, id, T0 + 15s, kLease, *claim);
  CVX_ASSERT_OK(afterMarker);
  EXPECT_EQ(afterMarker->LeaseUntil, T0 + 45s);
  EXPECT_EQ(one("SELECT heartbeat_at FROM transfer_jobs WHERE id=" + sqlText(id)), "2026-05-01T10:00:20Z");

  std::string before = row(id);
  struct Case {
    std::string name;
    domain::ExecutionClaim claim;
    Instant now;
    Duration lease;
  };
  // Five cases run at T0 + 16s, well inside the lease, so each fails on its one wrong value; the
  // last has the right owner and fence but comes exactly at the lease end. A zero lease is
  // reported here as a lost lease, whereas ClaimExecution calls it an invalid claim.
  for (const Case& c : std::vector<Case>{
           {"another owner", {"runner-b", 1, {}}, T0 + 16s, kLease},
           {"another fence", {"runner-a", 2, {}}, T0 + 16s, kLease},
           {"blank owner", {" ", 1, {}}, T0 + 16s, kLease},
           {"fence 0", {"runner-a", 0, {}}, T0 + 16s, kLease},
           {"no lease", {"runner-a", 1, {}}, T0 + 16s, 0s},
           {"lease end equal to now", {"runner-a", 1, {}}, T0 + 45s, kLease},
       }) {
    auto r = jobs->HeartbeatExecution(ctx, id, c.now, c.lease, c.claim);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrJobExecutionLeaseLost()) << c.name;
  }
  EXPECT_EQ(row(id), before);

  // A cancelled job's runner learns it from its next heartbeat.
  ASSERT_EQ(jobs->CancelRunning(ctx, id).value(), true);
  // T0 + 21s is inside the lease and the claim is unchanged, so only the cancelled status can
  // cause the refusal.
  auto cancelled = jobs->HeartbeatExecution(ctx, id, T0 + 21s, kLease, *claim);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ErrJobExecutionLeaseLost());
}

// After an open ddl marker nobody can know whether the effect took place, so an expired lease does
// not pass to the next claimer. The refused claim still writes: it marks the job interrupted, sets
// the completion time to its own time and leaves owner and fence as the dead runner's.
TEST_F(ClaimTest, AnExpiredLeaseOverAnUncertainEffectInterruptsTheJob) {
  struct Case {
    std::string name;
    std::string effect;  // how the dead owner left the row
  };
  for (const Case& c : std::vector<Case>{
           {"open ddl marker", "effect_phase='ddl', effect_marker='MIGRATION:h'"},
           {"phase without marker", "effect_phase='action', effect_marker=NULL"},
       }) {
    SCOPED_TRACE(c.name);
    std::string id = insertLaunchedJob();
    ASSERT_TRUE(jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0));
    // The row is edited directly because Begin refuses a blank marker and so could not leave a
    // phase without one. That state too is treated as uncertain, even though its phase is action.
    exec("UPDATE transfer_jobs SET " + c.effect + " WHERE id=" + sqlText(id));
    auto r = jobs->ClaimExecution(ctx, id, "runner-b", kLease, T0 + kLease);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrJobExecutionRequiresReconciliation());
    EXPECT_EQ(one("SELECT status, completed_at, error_summary, execution_owner, execution_fence FROM transfer_jobs "
                  "WHERE id=" +
                  sqlText(id)),
              "interrupted|2026-05-01T10:00:30Z|execution lease expired after an effect marker; reconciliation "
              "required|runner-a|1");
    // Once interrupted, the job answers later claims like any job that cannot be claimed; the
    // reconciliation error is given only by the claim that finds the expired lease.
    auto again = jobs->ClaimExecution(ctx, id, "runner-c", kLease, T0 + 1h);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ErrJobExecutionLeaseHeld());
  }
}

// Unlike a ddl marker, an open action marker lets the job be taken over, because the new owner can
// enter the same action again. Phase, marker and checkpoint survive the claim and tell it where to
// go on.
TEST_F(ClaimTest, AnOpenActionMarkerIsInheritedByTheNewClaimOnly) {
  std::string id = insertLaunchedJob();
  auto a = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(a);
  const std::string marker = "CREATE_SCHEMA:hash:0";
  const std::string intent = R"({"action":"CREATE_SCHEMA","plan_hash":"hash","state":"intent"})";
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "action", marker, intent, T0 + 1s));
  // True already under the claim that began the action: the answer says that this marker is open
  // for this owner and fence, not that an earlier runner left it.
  EXPECT_EQ(effects->IsResumedAction(ctx, id, "runner-a", 1, marker).value(), true);

  auto b = jobs->ClaimExecution(ctx, id, "runner-b", kLease, T0 + kLease);
  CVX_ASSERT_OK(b);
  EXPECT_EQ(b->Fence, 2);
  EXPECT_EQ(
      one("SELECT effect_phase, effect_marker, execution_checkpoint_json FROM transfer_jobs WHERE id=" + sqlText(id)),
      "action|" + marker + "|" + intent);
  EXPECT_EQ(effects->IsResumedAction(ctx, id, "runner-b", 2, marker).value(), true);
  // The old owner with its old fence gets false although the marker is still open, and so does the
  // new owner asking for another marker.
  EXPECT_EQ(effects->IsResumedAction(ctx, id, "runner-a", 1, marker).value(), false);
  EXPECT_EQ(effects->IsResumedAction(ctx, id, "runner-b", 2, "CREATE_SCHEMA:hash:1").value(), false);

  // The new owner re-enters the action and settles it.
  Instant t = T0 + kLease + 1s;
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-b", 2, "action", marker, intent, t));
  const std::string done =
      R"({"action":"CREATE_SCHEMA","plan_hash":"hash","postcondition":"namespace_present_and_usable",)"
      R"("state":"complete"})";
  // Complete sets the phase back to none and clears the marker, but keeps the completion
  // checkpoint in place of the intent. Its time, T0 + 32s, becomes the heartbeat.
  ASSERT_TRUE(effects->Complete(ctx, id, "runner-b", 2, marker, done, t + 1s));
  EXPECT_EQ(one("SELECT effect_phase, effect_marker IS NULL, execution_checkpoint_json, heartbeat_at FROM "
                "transfer_jobs WHERE id=" +
                sqlText(id)),
            "none|1|" + done + "|2026-05-01T10:00:32Z");
  EXPECT_EQ(effects->IsResumedAction(ctx, id, "runner-b", 2, marker).value(), false);
}

// ---- The effect journal ----

using EffectJournalTest = JobStoreTest;

TEST_F(EffectJournalTest, RefusesBadArgumentsBeforeTouchingTheStore) {
  std::string id = insertLaunchedJob();
  ASSERT_TRUE(jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0));
  std::string before = row(id);
  struct Case {
    std::string name, job, owner;
    std::int64_t fence;
    std::string phase, marker, checkpoint, text;
  };
  const std::string transition = "execution effect: invalid marker transition";
  // The job is under a live claim, so each case is refused for its one bad argument alone. The
  // value none is the idle state of the column and cannot be begun as a phase.
  for (const Case& c : std::vector<Case>{
           {"phase none", id, "runner-a", 1, "none", "M", "", transition},
           {"blank marker", id, "runner-a", 1, "ddl", " \n", "", transition},
           {"fence 0", id, "runner-a", 0, "ddl", "M", "", transition},
           {"no owner", id, "", 1, "ddl", "M", "", transition},
           {"no job", "", "runner-a", 1, "ddl", "M", "", transition},
           {"checkpoint not json", id, "runner-a", 1, "ddl", "M", "{not json}", "execution effect: invalid checkpoint"},
       }) {
    auto r = effects->Begin(ctx, c.job, c.owner, c.fence, c.phase, c.marker, c.checkpoint, T0 + 1s);
    ASSERT_THAT(r, ErrorText(c.text)) << c.name;
  }
  // An empty checkpoint is refused here, while Begin accepts one: a completion has to record its
  // outcome.
  for (const std::string checkpoint : {"", "{not json}"}) {
    auto r = effects->Complete(ctx, id, "runner-a", 1, "M", checkpoint, T0 + 1s);
    ASSERT_THAT(r, ErrorText("execution effect: invalid completion"));
  }
  EXPECT_EQ(row(id), before);

  // Without a store, Begin and Complete answer with their usual argument errors, and only
  // IsResumedAction has a text that names the repository.
  ExecutionEffectRepository none(nullptr);
  EXPECT_THAT(none.Begin(ctx, id, "runner-a", 1, "ddl", "M", "", T0), ErrorText(transition));
  EXPECT_THAT(none.Complete(ctx, id, "runner-a", 1, "M", "{}", T0), ErrorText("execution effect: invalid completion"));
  EXPECT_THAT(none.IsResumedAction(ctx, id, "runner-a", 1, "M"), ErrorText("execution effect: repository unavailable"));
}

TEST_F(EffectJournalTest, OneOpenMarkerAtATimeUnderALiveClaim) {
  std::string id = insertLaunchedJob();
  ASSERT_TRUE(jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0));
  const std::string ddl = "MIGRATION:hash";

  // Without checkpoint the column stays NULL; the heartbeat takes the call's time.
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "ddl", ddl, "", T0 + 1s));
  EXPECT_EQ(one("SELECT effect_phase, effect_marker, execution_checkpoint_json, heartbeat_at FROM transfer_jobs "
                "WHERE id=" +
                sqlText(id)),
            "ddl|MIGRATION:hash|NULL|2026-05-01T10:00:01Z");
  std::string open = row(id);
  // While the ddl marker is open, nothing else can begin, not even the same ddl marker again. The
  // claim itself is alive, yet the error is the lost lease, so this sentinel also stands for a
  // transition the row does not allow.
  for (auto [phase, marker] : std::vector<std::pair<std::string, std::string>>{
           {"action", "CREATE_SCHEMA:hash:0"}, {"ddl", ddl}, {"ddl", "MIGRATION:other"}}) {
    auto r = effects->Begin(ctx, id, "runner-a", 1, phase, marker, "{}", T0 + 2s);
    ASSERT_FALSE(r) << phase << " " << marker;
    EXPECT_EQ(r.error(), ErrJobExecutionLeaseLost());
  }
  // Complete must name the marker that is open; a wrong name closes nothing and leaves the
  // heartbeat where it was.
  auto wrong = effects->Complete(ctx, id, "runner-a", 1, "MIGRATION:other", "{}", T0 + 2s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrJobExecutionLeaseLost());
  EXPECT_EQ(row(id), open);
  ASSERT_TRUE(effects->Complete(ctx, id, "runner-a", 1, ddl, R"({"state":"complete"})", T0 + 3s));

  // The same action marker may be begun twice under one claim.
  const std::string action = "CREATE_SCHEMA:hash:0";
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "action", action, R"({"n":1})", T0 + 4s));
  // Entering the same action again replaces its checkpoint, here n 1 by n 2.
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "action", action, R"({"n":2})", T0 + 5s));
  EXPECT_EQ(one("SELECT execution_checkpoint_json FROM transfer_jobs WHERE id=" + sqlText(id)), R"({"n":2})");

  // At the lease end nothing more is written.
  std::string before = row(id);
  auto begun = effects->Begin(ctx, id, "runner-a", 1, "action", action, "{}", T0 + kLease);
  auto completed = effects->Complete(ctx, id, "runner-a", 1, action, "{}", T0 + kLease);
  ASSERT_FALSE(begun);
  ASSERT_FALSE(completed);
  EXPECT_EQ(begun.error(), ErrJobExecutionLeaseLost());
  EXPECT_EQ(completed.error(), ErrJobExecutionLeaseLost());
  EXPECT_EQ(row(id), before);
}

// ---- Fenced writes of the execution ----

using FencedWriteTest = JobStoreTest;

TEST_F(FencedWriteTest, WritesOfTheClaimLandAfterACancellationAndAreRefusedAfterATakeOver) {
  std::string id = insertLaunchedJob();
  auto a = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(a);
  domain::JobTableResult table;
  table.JobID = id;
  table.TableName = "CLIENT";
  table.Status = "completed";
  table.RowsRead = 3;
  std::vector<domain::JobTableVerification> checks{
      {.TableName = "CLIENT", .Status = "passed", .SourceCount = 3, .TargetCount = 3}};

  // A user's cancellation: the final status stays, the results still land.
  ASSERT_EQ(jobs->CancelRunning(ctx, id).value(), true);
  // The call succeeds although the status stays cancelled. Cancelling leaves owner and fence in
  // place, so the runner can still deliver what it has done.
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "completed", *a));
  ASSERT_TRUE(jobs->UpdateResults(ctx, id, 3, 3, 120, "", *a));
  ASSERT_TRUE(jobs->UpdateVerification(ctx, id, checks, *a));
  ASSERT_TRUE(jobs->AddTableResult(ctx, table, *a));
  EXPECT_EQ(one("SELECT status, total_rows_read, duration_ms, error_summary, "
                "json_extract(verification_json,'$[0].table_name') FROM transfer_jobs WHERE id=" +
                sqlText(id)),
            "cancelled|3|120|NULL|CLIENT");
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_results WHERE job_id=" + sqlText(id)), "1");

  // A take-over of another running job: the old claim's writes are refused and change nothing.
  std::string other = insertLaunchedJob();
  auto old = jobs->ClaimExecution(ctx, other, "runner-a", kLease, T0);
  ASSERT_TRUE(old);
  auto fresh = jobs->ClaimExecution(ctx, other, "runner-b", kLease, T0 + kLease);
  ASSERT_TRUE(fresh);
  // AddTableResult takes no job id of its own; it reads the job from the result, so this field has
  // to follow the job under test.
  table.JobID = other;
  std::string before = row(other);
  // The braced list makes all six calls before the first check. The last one pairs the current
  // fence 2 with an empty owner, which shows that a matching fence alone is not enough.
  for (const auto& r : {jobs->UpdateStatus(ctx, other, "failed", *old), jobs->UpdateStatus(ctx, other, "running", *old),
                        jobs->UpdateResults(ctx, other, 1, 1, 1, "boom", *old),
                        jobs->UpdateVerification(ctx, other, checks, *old), jobs->AddTableResult(ctx, table, *old),
                        jobs->UpdateStatus(ctx, other, "failed", domain::ExecutionClaim{"", 2, {}})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrJobExecutionLeaseLost());
  }
  EXPECT_EQ(row(other), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_results WHERE job_id=" + sqlText(other)), "0");

  // The new claim's writes land.
  ASSERT_TRUE(jobs->UpdateResults(ctx, other, 5, 4, 10, "partiel", *fresh));
  ASSERT_TRUE(jobs->AddTableResult(ctx, table, *fresh));
  ASSERT_TRUE(jobs->UpdateStatus(ctx, other, "partial", *fresh));
  EXPECT_EQ(one("SELECT status, total_rows_written, error_summary FROM transfer_jobs WHERE id=" + sqlText(other)),
            "partial|4|partiel");

  // Unknown jobs are reported as such.
  table.JobID = "nope";
  // A missing job is told apart from a stale claim, although in both cases the fenced write finds
  // no row to change.
  for (const auto& r :
       {jobs->UpdateStatus(ctx, "nope", "failed", *fresh), jobs->UpdateResults(ctx, "nope", 1, 1, 1, "", *fresh),
        jobs->UpdateVerification(ctx, "nope", {}, *fresh), jobs->AddTableResult(ctx, table, *fresh)}) {
    ASSERT_THAT(r, ErrorText("jobs: not found: nope"));
  }
}

}  // namespace
}  // namespace cvx::store
