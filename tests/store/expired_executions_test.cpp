// The end of running jobs whose execution lease ran out with nobody left to renew it.
#include <vector>

#include "store/job_fixture.hpp"

namespace cvx::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using ::testing::UnorderedElementsAre;

using ExpiredExecutionsTest = JobStoreTest;

TEST_F(ExpiredExecutionsTest, EndsOnlyRunningJobsWithoutALiveLease) {
  const Instant sweep = T0 + 1min;
  struct Case {
    std::string name;
    std::string status;
    std::string lease;  // SQL text or NULL
    std::string after;  // status|summary after the sweep
  };
  const std::string ended = std::string("interrupted|") + std::string(kExpiredExecutionSummary);
  std::vector<Case> cases{
      {"lease ended", "running", "'2026-05-01T10:00:30Z'", ended},
      {"lease ends at the sweep", "running", "'2026-05-01T10:01:00Z'", ended},
      {"lease in the plain form", "running", "'2026-05-01 10:00:59'", ended},
      {"no lease", "running", "NULL", ended},
      {"empty lease", "running", "''", ended},
      {"live lease", "running", "'2026-05-01T10:01:00.5Z'", "running|NULL"},
      {"pending with an old lease", "pending", "'2026-05-01T09:00:00Z'", "pending|NULL"},
      {"completed with an old lease", "completed", "'2026-05-01T09:00:00Z'", "completed|NULL"},
      {"cancelled without lease", "cancelled", "NULL", "cancelled|NULL"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::string id = insertLaunchedJob();
    if (c.status == "running") CVX_ASSERT_OK(jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0));
    else exec("UPDATE transfer_jobs SET status=" + sqlText(c.status) + " WHERE id=" + sqlText(id));
    exec("UPDATE transfer_jobs SET execution_lease_until=" + c.lease + " WHERE id=" + sqlText(id));
    ids.push_back(id);
  }
  std::vector<std::string> endedIDs;
  auto n = jobs->InterruptExpiredExecutions(ctx, sweep, &endedIDs);
  CVX_ASSERT_OK(n);
  EXPECT_EQ(*n, 5);
  // The ids of the jobs it ended, for their announcement.
  EXPECT_THAT(endedIDs, UnorderedElementsAre(ids[0], ids[1], ids[2], ids[3], ids[4]));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = sqlText(ids[i]);
    EXPECT_EQ(one("SELECT status || '|' || COALESCE(error_summary, 'NULL') FROM transfer_jobs WHERE id=" + id),
              cases[i].after);
    if (cases[i].after == ended) {
      EXPECT_EQ(one("SELECT completed_at FROM transfer_jobs WHERE id=" + id), "2026-05-01 10:01:00");
      // The claim stays on the row.
      EXPECT_EQ(one("SELECT execution_owner || '|' || execution_fence FROM transfer_jobs WHERE id=" + id),
                "runner-a|1");
    }
  }
  // A second sweep finds nothing left.
  EXPECT_THAT(jobs->InterruptExpiredExecutions(ctx, sweep), IsOkAndHolds(0));
}

TEST_F(ExpiredExecutionsTest, ALeaseTakenOverByAnotherOwnerKeepsTheJobRunning) {
  std::string id = insertLaunchedJob();
  CVX_ASSERT_OK(jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0));
  // runner-a stopped; runner-b takes the job over once the lease has lapsed, from its own handle.
  JobRepository other(openStore());
  auto taken = other.ClaimExecution(ctx, id, "runner-b", kLease, T0 + 40s);
  CVX_ASSERT_OK(taken);
  EXPECT_THAT(jobs->InterruptExpiredExecutions(ctx, T0 + 50s), IsOkAndHolds(0));
  EXPECT_EQ(one("SELECT status || '|' || execution_owner || '|' || execution_fence FROM transfer_jobs WHERE id=" +
                sqlText(id)),
            "running|runner-b|2");
  // Once runner-b stops renewing, the job ends.
  EXPECT_THAT(jobs->InterruptExpiredExecutions(ctx, T0 + 70s), IsOkAndHolds(1));
  EXPECT_EQ(one("SELECT status FROM transfer_jobs WHERE id=" + sqlText(id)), "interrupted");
}

TEST_F(ExpiredExecutionsTest, TheWritesOfAnExecutionWindingDownStillLand) {
  std::string id = insertLaunchedJob();
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  CVX_ASSERT_OK(claim);
  EXPECT_THAT(jobs->InterruptExpiredExecutions(ctx, T0 + 31s), IsOkAndHolds(1));
  // The late results of the same claim are kept; its late status does not replace the final one.
  CVX_ASSERT_OK(jobs->UpdateResults(ctx, id, 10, 8, 1200, "", *claim));
  CVX_ASSERT_OK(jobs->UpdateStatus(ctx, id, "completed", *claim));
  EXPECT_EQ(one("SELECT status || '|' || total_rows_written FROM transfer_jobs WHERE id=" + sqlText(id)),
            "interrupted|8");
}

}  // namespace
}  // namespace cvx::store
