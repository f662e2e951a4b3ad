// The dispatch outbox and the schedule occurrences on a migrated store: the order of eligible rows, leases,
// the compatible take-over and its contract filter, completion, and occurrence lookups.
#include "store/launches.hpp"

#include <string>

#include "domain/model.hpp"
#include "store/models.hpp"
#include "store/repos_fixture.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::store {
namespace {

using testing::RepoFixture;
using testing::testKey;

using ::cvx::testing::at;

// The expected lease ends below are the claim time plus these 15 seconds, such as 11:00:00 to
// 11:00:15.
const auto kLease = std::chrono::seconds(15);

// Outbox rows are inserted directly instead of through a launch, so a test can choose their state,
// owner and timestamps. Time is passed to each claim and completion, which keeps the expected rows
// exact.
class LaunchesTest : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    domain::TransferModel m;
    m.Name = "M";
    m.SourceConnectionID = sourceID;
    m.DestConnectionID = destID;
    auto r = ModelRepository(store, testKey()).Create(ctx, m);
    ASSERT_TRUE(r) << r.error().text();
    modelID = r->ID;
  }
  // A pending job with an outbox row in the given state.
  void queue(const std::string& job, const std::string& updatedAt, const std::string& state = "pending",
             const std::string& owner = "", const std::string& leaseUntil = "") {
    addJob(job, modelID, "pending");
    // An empty owner or lease end is stored as SQL NULL and not as an empty text. Those two values
    // bring their own quotes, which is why their placeholders have none.
    exec(
        cvx::sprintf("INSERT INTO job_dispatch_outbox (job_id, state, lease_owner, lease_until, updated_at) "
                     "VALUES ('%s', '%s', %s, %s, '%s')",
                     job, state, owner.empty() ? std::string("NULL") : "'" + owner + "'",
                     leaseUntil.empty() ? std::string("NULL") : "'" + leaseUntil + "'", updatedAt));
  }
  std::string outbox(const std::string& job) {
    // COALESCE is needed because joining a NULL with || would make the whole line NULL.
    return text(
        "SELECT state || '|' || COALESCE(lease_owner, 'NULL') || '|' || COALESCE(lease_until, 'NULL') || '|' "
        "|| attempts || '|' || updated_at FROM job_dispatch_outbox WHERE job_id = '" +
        job + "'");
  }
  JobLaunchRepository repo() { return JobLaunchRepository(store); }
  std::string modelID;
  // Owners that begin with the prefix count as dispatchers; the number after it tells one from
  // another.
  const std::string dispatcher = DispatcherOwnerPrefix() + "4242";
};

TEST_F(LaunchesTest, ClaimTakesTheOldestRowAsATimeThenTheJobID) {
  // As texts "…:00.5Z" sorts after "…:00Z" but before "…:00.25Z"; as times .25 comes first.
  queue("c", "2026-01-01T10:00:00.5Z");
  queue("b", "2026-01-01T10:00:00.25Z");
  queue("a", "2026-01-01T10:00:00.25Z");
  queue("d", "2026-01-01T10:00:00Z");
  Instant now = at("2026-01-01T11:00:00Z");
  // d is first at :00 and c last at :00.5. The tie at :00.25 goes to a before b by job ID,
  // although b was queued earlier.
  for (const char* want : {"d", "a", "b", "c"}) {
    EXPECT_THAT(repo().ClaimDispatch(ctx, "other", now, kLease), IsOkAndHolds(want));
  }
  // The four leases run until 11:00:15, and even their own holder cannot claim them again at
  // 11:00:00.
  EXPECT_THAT(repo().ClaimDispatch(ctx, "other", now, kLease), IsOkAndHolds(""));
  // A claim sets the owner and the lease end, counts one attempt and moves updated_at to the claim
  // time.
  EXPECT_EQ(outbox("d"), "leased|other|2026-01-01T11:00:15Z|1|2026-01-01T11:00:00Z");
}

TEST_F(LaunchesTest, ARunningLeaseIsKeptUntilItEnds) {
  queue("a", "2026-01-01T10:00:00Z", "leased", "first", "2026-01-01T10:00:15.5Z");
  // The lease ends at 15.5 s: a claim at 15.25 s gets nothing, and one at exactly 15.5 s succeeds.
  // Compared as texts, "15.5Z" and "15.25Z" would still need care, so the fractions have different
  // lengths.
  EXPECT_THAT(repo().ClaimDispatch(ctx, "second", at("2026-01-01T10:00:15.25Z"), kLease), IsOkAndHolds(""));
  EXPECT_THAT(repo().ClaimDispatch(ctx, "second", at("2026-01-01T10:00:15.5Z"), kLease), IsOkAndHolds("a"));
  // The attempt count is 1, so the claim that came too early added none.
  EXPECT_EQ(outbox("a"), "leased|second|2026-01-01T10:00:30.5Z|1|2026-01-01T10:00:15.5Z");
}

// Three rows separate the rules: foreign is leased by a plain owner, peer by another dispatcher,
// and old is pending but carries a different contract version.
TEST_F(LaunchesTest, TheDispatcherTakesOverForeignLeasesOfItsContractOnly) {
  Instant now = at("2026-01-01T10:00:01Z");
  queue("foreign", "2026-01-01T10:00:00Z", "leased", "someone", "2026-01-01T11:00:00Z");
  queue("peer", "2026-01-01T10:00:00Z", "leased", DispatcherOwnerPrefix() + "1", "2026-01-01T11:00:00Z");
  queue("old", "2026-01-01T09:00:00Z");
  // With the earliest time, old would be first in line, so its contract is what makes the
  // dispatcher pass over it.
  exec("UPDATE transfer_jobs SET launcher_contract_version = 13 WHERE id = 'old'");
  // A plain owner never takes a running lease.
  EXPECT_THAT(repo().ClaimDispatch(ctx, "someone-else", now, kLease), IsOkAndHolds("old"));
  // Makes old claimable again after the plain owner took it, so that the dispatcher has to skip it
  // and not merely find it leased.
  exec("UPDATE job_dispatch_outbox SET state = 'pending', lease_owner = NULL WHERE job_id = 'old'");
  EXPECT_THAT(repo().ClaimDispatch(ctx, dispatcher, now, kLease), IsOkAndHolds("foreign"));
  EXPECT_EQ(outbox("foreign"), "leased|" + dispatcher + "|2026-01-01T10:00:16Z|1|2026-01-01T10:00:01Z");
  // What remains is its own new lease, the lease of a peer dispatcher and the job of the other
  // contract, and none of them may be taken.
  EXPECT_THAT(repo().ClaimDispatch(ctx, dispatcher, now, kLease), IsOkAndHolds(""));
}

TEST_F(LaunchesTest, InvalidClaimsAndCompletion) {
  // A claim needs an owner and a lease longer than zero.
  EXPECT_THAT(repo().ClaimDispatch(ctx, "", cvx::now(), kLease), ErrorText("dispatch outbox: invalid claim"));
  EXPECT_THAT(repo().ClaimDispatch(ctx, "o", cvx::now(), Duration::zero()),
              ErrorText("dispatch outbox: invalid claim"));

  queue("a", "2026-01-01T10:00:00Z");
  Instant now = at("2026-01-01T10:00:00Z");
  // The row is still pending, so there is no lease to complete.
  EXPECT_THAT(repo().CompleteDispatch(ctx, "a", "o", now), ErrorText("dispatch outbox: lease lost"));
  ASSERT_THAT(repo().ClaimDispatch(ctx, "o", now, kLease), IsOkAndHolds("a"));
  EXPECT_THAT(repo().CompleteDispatch(ctx, "a", "p", now), ErrorText("dispatch outbox: lease lost"));
  // The holder completes even after its lease ran out, as long as nobody leased it since.
  CVX_EXPECT_OK(repo().CompleteDispatch(ctx, "a", "o", at("2026-01-01T10:01:00Z")));
  // Completion clears the owner and the lease end but keeps the attempt count.
  EXPECT_EQ(outbox("a"), "dispatched|NULL|NULL|1|2026-01-01T10:01:00Z");
  // A dispatched row is final: its former holder cannot complete it twice, and the claim below
  // does not offer it again.
  EXPECT_THAT(repo().CompleteDispatch(ctx, "a", "o", now), ErrorText("dispatch outbox: lease lost"));
  EXPECT_THAT(repo().ClaimDispatch(ctx, "o", now, kLease), IsOkAndHolds(""));
}

TEST_F(LaunchesTest, FindScheduledOccurrence) {
  Instant occurrence = at("2026-01-01T09:00:00Z");
  // An empty schedule ID is an error, unlike an unknown one, which succeeds with Found false.
  EXPECT_THAT(repo().FindScheduledOccurrence(ctx, "", occurrence),
              ErrorText("scheduled occurrence: repository unavailable"));
  auto none = repo().FindScheduledOccurrence(ctx, "s1", occurrence);
  CVX_ASSERT_OK(none);
  EXPECT_FALSE(none->Found);

  addJob("j1", modelID, "pending");
  exec(
      "INSERT INTO schedule_occurrences (schedule_id, occurrence_utc, launch_request_id, plan_hash, job_id, state) "
      "VALUES ('s1', '2026-01-01T09:00:00Z', 'schedule:s1:2026-01-01T09:00:00Z', 'h', 'j1', 'committed')");
  auto found = repo().FindScheduledOccurrence(ctx, "s1", occurrence);
  CVX_ASSERT_OK(found);
  EXPECT_TRUE(found->Found);
  ASSERT_TRUE(found->Job);
  EXPECT_EQ(found->Job->ID, "j1");
  // The instant must match exactly; one second later there is no occurrence.
  EXPECT_FALSE(repo().FindScheduledOccurrence(ctx, "s1", occurrence + std::chrono::seconds(1))->Found);

  // The occurrence outlives its job. Found then stays true while Job is empty, so a caller must
  // test Job before using it.
  exec("DELETE FROM transfer_jobs WHERE id = 'j1'");
  auto orphan = repo().FindScheduledOccurrence(ctx, "s1", occurrence);
  CVX_ASSERT_OK(orphan);
  EXPECT_TRUE(orphan->Found);
  EXPECT_FALSE(orphan->Job);
}

}  // namespace
}  // namespace cvx::store
