// Table phases on a real store file: the upsert under the claim fence, the list per job, the cascade.
#include "store/job_fixture.hpp"
#include "store/phases.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Exercises the per-table timings of a job against a real store file. Setup creates the
// repository, inserts a launched job and claims it for runner-a, because a write goes through only
// with the claim that currently holds the job. The tests write through that claim and read back
// through the listing or plain SQL.
class PhaseTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    auto r = NewPhaseRepository(store);
    CVX_ASSERT_OK(r);
    phases = std::move(*r);
    CVX_ASSERT_OK(NewPhaseRepository(store));  // a second creation is harmless
    job = insertLaunchedJob();
    auto c = jobs->ClaimExecution(ctx, job, "runner-a", kLease, T0);
    CVX_ASSERT_OK(c);
    claim = *c;
  }

  std::string listed(const std::string& id) {
    std::string out;
    auto list = phases->ListByJob(ctx, id).value();
    for (const auto& [t, p] : list) out += cvx::sprintf("%s:%d/%d/%d ", t, p.ReadMs, p.ConvertMs, p.WriteMs);
    return out;
  }

  std::unique_ptr<PhaseRepository> phases;
  std::string job;
  domain::ExecutionClaim claim;
};

TEST_F(PhaseTest, UpsertKeepsOneRowPerTableWithTheLastValues) {
  EXPECT_THAT(phases->ListByJob(ctx, job), IsOkAndHolds(IsEmpty()));
  CVX_ASSERT_OK(phases->ReplaceForTable(ctx, job, "T1", {1, 2, 3}, claim));
  CVX_ASSERT_OK(phases->ReplaceForTable(ctx, job, "T2", {4, 5, 6}, claim));
  // The second write for T1 replaces all three values and leaves T2 alone. The last value, 2^40 =
  // 1099511627776, does not fit in 32 bits, so a narrower column or binding would show here.
  CVX_ASSERT_OK(phases->ReplaceForTable(ctx, job, "T1", {7, 8, std::int64_t{1} << 40}, claim));
  EXPECT_EQ(listed(job), "T1:7/8/1099511627776 T2:4/5/6 ");
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_phases"), "2");
}

TEST_F(PhaseTest, FencedWritesAreRefusedAfterATakeOver) {
  // An hour after T0 runner-b can take the job over, which makes the claim from setup stale.
  auto taken = jobs->ClaimExecution(ctx, job, "runner-b", kLease, T0 + 1h);
  CVX_ASSERT_OK(taken);
  EXPECT_THAT(phases->ReplaceForTable(ctx, job, "T1", {1, 2, 3}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  // An unknown job gives the same error as a lost lease, not one of its own.
  EXPECT_THAT(phases->ReplaceForTable(ctx, "no-such-job", "T1", {1, 2, 3}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  EXPECT_EQ(listed(job), "");
  CVX_EXPECT_OK(phases->ReplaceForTable(ctx, job, "T1", {1, 2, 3}, *taken));
  EXPECT_EQ(listed(job), "T1:1/2/3 ");
}

TEST_F(PhaseTest, DeletingTheJobDeletesItsPhases) {
  CVX_ASSERT_OK(phases->ReplaceForTable(ctx, job, "T1", {1, 2, 3}, claim));
  ASSERT_NO_FATAL_FAILURE(deleteJobThroughStore(job));
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_phases"), "0");
}

}  // namespace
}  // namespace cvx::store
