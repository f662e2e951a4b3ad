/*
 * Checks how the results of a run reach the job store: the failure summary line, the telemetry
 * attributes, the per-table rows with their children, and the final snapshot of the job. The first
 * two are plain function tests. The others share a fixture that launches and claims a real job,
 * binds the configuration to the same plan, and hands a prepared report to the persisting
 * functions. They then read the outcome back through the repositories, through raw SQL, and
 * through log lines captured in memory. The claim matters throughout, since the store refuses
 * table results written under another fence.
 */
#include "jobs/results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/execution_fixture.hpp"
#include "jobs/plan_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::jobs {
namespace {

using store::testing::JobStoreTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogLines;
using testing::planFor;

// The number of error texts (e1, e2, ...) is independent of the number of failed tables, so a case
// can have failures without texts or texts without failures.
transfer::MigrationReport reportWith(int failed, int succeeded, int errors) {
  transfer::MigrationReport r;
  r.TablesFailed = failed;
  r.TablesSucceeded = succeeded;
  for (int i = 1; i <= errors; ++i) r.Errors.push_back("e" + std::to_string(i));
  return r;
}

// The cases fix the precedence: a run error hides the report completely, and a report with no
// failed table gives an empty summary even when it lists errors. At most five texts are joined,
// and the rest are only counted: seven errors give e1 to e5 and then 7 - 5 = "+2 more".
TEST(TransferJobFailureSummary, NamesTheRunErrorElseTheFailedTables) {
  struct Case {
    std::string name;
    std::optional<transfer::MigrationReport> report;
    std::optional<Error> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"a run error wins", reportWith(2, 4, 7), Error("connection reset"), "connection reset"},
      {"no failed table, errors listed", reportWith(0, 4, 3), std::nullopt, ""},
      {"failed tables without errors", reportWith(1, 3, 0), std::nullopt, "1 table(s) failed, 3 completed"},
      {"five errors", reportWith(1, 3, 5), std::nullopt, "1 table(s) failed, 3 completed: e1; e2; e3; e4; e5"},
      {"seven errors", reportWith(2, 4, 7), std::nullopt,
       "2 table(s) failed, 4 completed: e1; e2; e3; e4; e5; +2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent report is passed as a null pointer, which the function must accept both with and
    // without a run error.
    EXPECT_EQ(transferJobFailureSummary(c.report ? &*c.report : nullptr, c.err), c.want);
  }
}

TEST(TransferJobTelemetryArgs, AreTheSixAttributesInOrder) {
  std::vector<std::string> seen;
  // Dumping the value as JSON makes its type part of the comparison: texts appear in quotes and
  // numbers bare, so a table count sent as "3" would fail.
  for (const auto& a : transferJobTelemetryArgs("j1", "m1", "sqlite", "postgresql", 3, 1250)) {
    seen.push_back(a.key + "=" + a.value.ToJSON().dump());
  }
  EXPECT_THAT(seen, ElementsAre("job_id=\"j1\"", "model_id=\"m1\"", "source=\"sqlite\"", "target=\"postgresql\"",
                                "tables=3", "duration=1250"));
}

// A claimed job of the plan's three tables, and the configuration bound to its plan.
class JobResultsTest : public JobStoreTest {
 protected:
  // The order counts: the job is launched from the plan, the claim needs the job's ID, and the
  // configuration takes its destinations from that same plan together with its hash.
  // PersistTableResults finds target objects through this configuration, so a table outside the
  // three planned names cannot be resolved.
  void SetUp() override {
    JobStoreTest::SetUp();
    plan = planFor("postgresql", "appdb", "schema", "public", {"CLIENT", "ORDERS", "ITEMS"});
    jobID = insertLaunchedJob(plan);
    claim = jobs->ClaimExecution(ctx, jobID, "owner-a", kLease, cvx::now()).value();
    CVX_ASSERT_OK(
        config.ApplyExecutionDestinationSnapshotBound(assurance::MarshalExecutionSnapshot(plan).value(), plan.Hash));
    rejected = std::shared_ptr<store::RejectedRowRepository>(store::NewRejectedRowRepository(store).value());
    phases = std::shared_ptr<store::PhaseRepository>(store::NewPhaseRepository(store).value());
    findings = std::shared_ptr<store::FindingRepository>(store::NewFindingRepository(store).value());
  }

  // Hands out raw pointers in the order jobs, rejected rows, phases, findings. The fixture's
  // shared pointers keep the repositories alive for the duration of the call.
  JobResultStores stores() { return {jobs.get(), rejected.get(), phases.get(), findings.get()}; }
  // A new logger for each call, but they all append to the one shared vector, so a test sees the
  // output of its calls in order.
  logging::Logger logger() { return logging::Logger(std::make_shared<LogLines>(lines)); }

  // CLIENT completed with a rejected row, phases and two findings; ORDERS blocked by its parent; UNPLANNED
  // has no destination object.
  static transfer::MigrationReport report() {
    transfer::MigrationReport r;
    transfer::TableResult client;
    client.TableName = "CLIENT";
    client.RowsRead = 10;
    client.RowsWritten = 9;
    // Chosen to tell truncation from rounding: 2,999,999,999 ns is 2999.999... ms, and the stored
    // value must be 2999, not 3000.
    client.DurationMs = 2'999'999'999;  // nanoseconds
    // Two errors, of which only the first one's message and SQL are expected on the stored table
    // row.
    client.Errors = {{1, "1-10", "value too long", "INSERT INTO x"}, {2, "11-20", "second", ""}};
    client.RejectedRows = {
        {7, {{"id", 7}}, {{"id", 7}, {"name", "x"}}, "length", "name", "too long", "Raccourcir", true}};
    // Neither status used here ("applied", "resolved") survives storage: both come back as "open".
    // The severity "info" comes back as "action_required", while "adapted" is kept.
    client.Findings = {{"type_adapted", "info", "applied", "Type adapté", {}},
                       {"length", "adapted", "resolved", "Longueur", {{"column", "name"}}}};
    client.Phases = domain::TablePhases{1, 2, 3};
    transfer::TableResult orders;
    orders.TableName = "ORDERS";
    // The stored status is coarser than the reported one: a blocked table is read back as
    // "failed".
    orders.Status = std::string(transfer::TableStatus::BlockedDependency);
    orders.RowsRead = 4;
    transfer::TableResult unplanned;
    unplanned.TableName = "UNPLANNED";
    unplanned.RowsRead = 100;
    unplanned.RowsWritten = 100;
    // The order is relied on: the tests read CLIENT at index 0 and ORDERS at index 1, and one test
    // drops UNPLANNED by removing the last entry.
    r.TableResults = {client, orders, unplanned};
    return r;
  }

  assurance::DestinationPlan plan;
  std::string jobID;
  domain::ExecutionClaim claim;
  transfer::MigrationConfig config;
  std::shared_ptr<store::RejectedRowRepository> rejected;
  std::shared_ptr<store::PhaseRepository> phases;
  std::shared_ptr<store::FindingRepository> findings;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

// Totals cover tables that cannot be stored as well: read 10 + 4 + 100 = 114, written 9 + 0 + 100
// = 109, although only CLIENT and ORDERS get a row.
TEST_F(JobResultsTest, StoresEachNameableTableWithItsChildrenAndCountsEveryTable) {
  RowTotals totals = PersistTableResults(report(), config, jobID, claim, logger(), stores());
  EXPECT_EQ(totals.RowsRead, 114);
  EXPECT_EQ(totals.RowsWritten, 109);

  domain::TransferJob job = jobs->GetByID(ctx, jobID).value();
  ASSERT_EQ(job.TableResults.size(), 2u);
  const domain::JobTableResult& client = job.TableResults[0];
  EXPECT_EQ(client.TableName, "CLIENT");
  EXPECT_EQ(client.Status.str(), "completed");
  EXPECT_EQ(client.DurationMs, 2999);
  EXPECT_EQ(client.ErrorMessage, "value too long");
  EXPECT_EQ(client.ErrorSQL, "INSERT INTO x");
  EXPECT_EQ(client.TargetCatalog, "appdb");
  EXPECT_EQ(client.TargetNamespace, "public");
  EXPECT_EQ(client.TargetObject, "CLIENT");
  EXPECT_EQ(client.TargetDisplayName, plan.Destination.DisplayName + ".CLIENT");
  EXPECT_EQ(job.TableResults[1].TableName, "ORDERS");
  EXPECT_EQ(job.TableResults[1].Status.str(), "failed");

  auto rows = rejected->List(ctx, jobID, {}).value();
  ASSERT_EQ(rows.Rows.size(), 1u);
  EXPECT_EQ(rows.Rows[0].TableName, "CLIENT");
  EXPECT_EQ(rows.Rows[0].RowNumber, 7);
  EXPECT_EQ(rows.Rows[0].Recommendation, "Raccourcir");
  EXPECT_TRUE(rows.Rows[0].Replayable);

  auto stored = findings->ListByJob(ctx, jobID).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Severity.str() + "/" + stored[0].Status.str(), "action_required/open");  // unknown severity
  EXPECT_EQ(stored[1].Severity.str() + "/" + stored[1].Status.str(), "adapted/open");          // unknown status
  auto times = phases->ListByJob(ctx, jobID).value();
  ASSERT_EQ(times.count("CLIENT"), 1u);
  EXPECT_EQ(times["CLIENT"].WriteMs, 3);

  // Exactly one line is allowed, so CLIENT and ORDERS must be stored without complaint. The
  // backslashes in the last pattern match the quotes around the table name as escaped inside the
  // logged error text.
  EXPECT_THAT(*lines,
              ElementsAre(AllOf(HasSubstr("ERROR failed to persist table result"), HasSubstr("table=\"UNPLANNED\""),
                                HasSubstr("resolve persisted target result \\\"UNPLANNED\\\""))));
}

TEST_F(JobResultsTest, ARefusedTableResultWritesNoChildren) {
  domain::ExecutionClaim lost = claim;
  // Only the fence differs; the owner and the lease stay as granted. That alone must make the
  // store refuse the write.
  lost.Fence += 1;  // another execution's claim
  RowTotals totals = PersistTableResults(report(), config, jobID, lost, logger(), stores());
  EXPECT_EQ(totals.RowsRead, 114);  // still counted
  EXPECT_TRUE(jobs->GetByID(ctx, jobID).value().TableResults.empty());
  EXPECT_EQ(rejected->List(ctx, jobID, {}).value().Total, 0);
  EXPECT_TRUE(findings->ListByJob(ctx, jobID).value().empty());
  EXPECT_TRUE(phases->ListByJob(ctx, jobID).value().empty());
  // Two, not three: CLIENT and ORDERS are refused by the store, while UNPLANNED already fails at
  // resolving its target and logs a different error.
  EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                          [](const std::string& l) {
                            return l.starts_with("ERROR failed to persist table result") &&
                                   l.find("job execution lease is lost") != std::string::npos;
                          }),
            2);
  // Empty child tables could also come from writes that were tried and refused, so the log is
  // needed to tell the two apart.
  EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                          [](const std::string& l) { return l.find("local_only") != std::string::npos; }),
            0);  // no child write was attempted
}

TEST_F(JobResultsTest, AbsentChildRepositoriesAreSkippedSilently) {
  transfer::MigrationReport r = report();
  // Drops UNPLANNED, whose resolve error would otherwise log a line and spoil the check that
  // nothing is logged.
  r.TableResults.pop_back();
  PersistTableResults(r, config, jobID, claim, logger(), {jobs.get(), nullptr, nullptr, nullptr});
  EXPECT_EQ(jobs->GetByID(ctx, jobID).value().TableResults.size(), 2u);
  EXPECT_TRUE(lines->empty());
  transfer::MigrationReport none;
  EXPECT_EQ(PersistTableResults(none, config, jobID, claim, logger(), stores()).RowsRead, 0);
}

TEST_F(JobResultsTest, TheResultSnapshotCarriesTotalsSummaryAndVerifications) {
  transfer::MigrationReport r;
  transfer::TableVerification a;
  a.TableName = "CLIENT";
  a.Status = "passed";
  a.SourceCount = 10;
  a.TargetCount = 10;
  a.ChecksumMatch = true;
  a.KeyRangeMatch = true;
  a.KeyColumn = "id";
  a.SourceKeyMin = 1;
  // Copies the first verification, so the two differ just in table name, status and difference.
  transfer::TableVerification b = a;
  b.TableName = "ORDERS";
  b.Status = "failed";
  b.Difference = 2;
  r.Verifications = {a, b};
  StoreResultSnapshotWriter writer(*jobs);
  persistJobResultSnapshot(writer, jobID, 20, 18, 1500, "1 table(s) failed, 1 completed", &r, claim);
  domain::TransferJob job = jobs->GetByID(ctx, jobID).value();
  EXPECT_EQ(job.TotalRowsRead, 20);
  EXPECT_EQ(job.TotalRowsWritten, 18);
  EXPECT_EQ(job.DurationMs, 1500);
  EXPECT_EQ(job.ErrorSummary, "1 table(s) failed, 1 completed");
  ASSERT_EQ(job.Verifications.size(), 2u);
  EXPECT_EQ(job.Verifications[1].Difference, 2);
  EXPECT_EQ(job.Verifications[0].KeyColumn, "id");
  ASSERT_TRUE(job.Verifications[0].CheckedAt.has_value());
  // Equal times show that one timestamp is taken for the whole snapshot, not one per table.
  EXPECT_EQ(job.Verifications[0].CheckedAt, job.Verifications[1].CheckedAt);
  // SQLite's instr gives 0 when the text does not occur, so the stored JSON has no such member
  // even though ChecksumMatch was set.
  EXPECT_EQ(one("SELECT instr(verification_json, 'checksum') FROM transfer_jobs WHERE id='" + jobID + "'"), "0");

  // A second write under the same claim replaces the first: no verifications become an empty
  // array, and an empty summary becomes SQL NULL, clearing the earlier text. COALESCE turns that
  // NULL into a visible word.
  transfer::MigrationReport empty;
  persistJobResultSnapshot(writer, jobID, 0, 0, 0, "", &empty, claim);
  EXPECT_EQ(one("SELECT verification_json FROM transfer_jobs WHERE id='" + jobID + "'"), "[]");
  EXPECT_EQ(one("SELECT COALESCE(error_summary, '<null>') FROM transfer_jobs WHERE id='" + jobID + "'"), "<null>");
}

}  // namespace
}  // namespace cvx::jobs
