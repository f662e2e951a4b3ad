// Retry authorization over jobs launched by the launch ledger: refusals in order, the restricted child,
// repeats, duplicate-row guards and the claim of a child.
#include "store/retries.hpp"

#include "assurance/plan.hpp"
#include "store/jobs.hpp"
#include "store/launches.hpp"
#include "store/table_progress.hpp"
#include "store/launch_ledger_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::HasSubstr;

// Launches real jobs through the launch ledger, rewrites their rows with SQL to look like ended or
// killed runs, then asks for retries and checks the answer against the stored rows. The helpers
// chain: failedParent returns the id of a launched job marked failed, retry authorizes a child of
// it, and childObjects decodes which tables that child's plan holds. They share the fixture's
// store and clock. A parent must stop being live before a retry is asked for, because only a
// failed, partial or interrupted one is accepted.
class RetriesTest : public testing::LaunchLedgerFixture {
 protected:
  // A launched job ended failed, with results (table, status, rows written).
  std::string failedParent(const std::vector<assurance::TableRequest>& tables,
                           const std::vector<std::tuple<std::string, std::string, int>>& results) {
    auto auth = preflight(tables);
    auto job =
        JobLaunchRepository(store, [this] { return clock; }).AuthorizeAndCreate(ctx, request(auth, generateID()));
    CVX_EXPECT_OK(job);
    // A fatal assertion cannot be used in a function that returns a value, so a failed launch is
    // recorded above and an empty id goes back to the caller.
    if (!job) return "";
    // Without a WHERE this empties the outbox for all jobs, so the parent's launch leaves nothing
    // waiting for dispatch.
    exec("DELETE FROM job_dispatch_outbox");
    exec("UPDATE transfer_jobs SET status = 'failed' WHERE id = '" + job->ID + "'");
    for (const auto& [table, status, rows] : results) {
      exec(
          cvx::sprintf("INSERT INTO job_table_results (id, job_id, table_name, status, rows_written) "
                       "VALUES ('%s', '%s', '%s', '%s', %d)",
                       generateID(), job->ID, table, status, rows));
    }
    return job->ID;
  }
  // The id is the retry request key. Leaving it at the default makes a second call on the same
  // parent a repeat of the first, so a test that wants a separate request must pass another key.
  Result<domain::TransferJob> retry(const std::string& parent, std::vector<std::string> tables, std::string id = "r1") {
    return RetryLaunchRepository(store, [this] { return clock; }).AuthorizeRetry(ctx, {parent, id, tables});
  }
  std::vector<std::string> childObjects(const domain::TransferJob& child) {
    // Decoding takes both the stored plan and its hash. A snapshot that does not decode fails the
    // test and yields an empty list.
    auto snap = assurance::DecodeExecutionSnapshot(json::dump(*child.ExecutionSnapshot->ResolvedDestination),
                                                   child.ExecutionSnapshot->DestinationPlanHash);
    CVX_EXPECT_OK(snap);
    std::vector<std::string> out;
    if (snap && snap->Plan.Objects) {
      for (const auto& o : *snap->Plan.Objects) out.push_back(o.Name);
    }
    return out;
  }
};

// The parent has a completed and b failed, so an empty selection resolves to b alone.
TEST_F(RetriesTest, WithoutNamesTheChildHoldsTheUnfinishedTablesAndRepeatsAreIdempotent) {
  auto parent = failedParent({{"a", "", "create"}, {"b", "", "create"}}, {{"a", "completed", 0}, {"b", "failed", 0}});
  auto child = retry(parent, {});
  CVX_ASSERT_OK(child);
  EXPECT_EQ(child->ParentJobID, parent);
  EXPECT_EQ(childObjects(*child), std::vector<std::string>{"b"});
  // The child's plan holds fewer tables than the parent's, so it must carry a hash of its own
  // rather than the inherited one.
  EXPECT_NE(child->ExecutionSnapshot->DestinationPlanHash,
            text("SELECT destination_plan_hash FROM transfer_jobs WHERE id = '" + parent + "'"));
  EXPECT_THAT(text("SELECT audit_snapshot_json FROM transfer_jobs WHERE id = '" + child->ID + "'"),
              HasSubstr(R"("tables":[{"table_name":"b","create_table":true,"preserve_indexes":true}])"));
  EXPECT_EQ(text("SELECT launch_request_id FROM transfer_jobs WHERE id = '" + child->ID + "'"), "retry:" + child->ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id = '" + child->ID + "'"), 1);

  // Same parent, same key and same empty selection return the existing child. Naming b under that
  // key is refused although the empty selection also resolved to b: the request is compared as it
  // was asked, not by the tables it leads to. The final count of 2 is the parent plus one child.
  auto again = retry(parent, {});
  CVX_ASSERT_OK(again);
  EXPECT_EQ(again->ID, child->ID);
  EXPECT_THAT(retry(parent, {"b"}), ErrorText("retry launch: replay payload mismatch"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 2);

  // End to end: the dispatcher's claim starts the child.
  auto claim = JobRepository(store).ClaimExecution(ctx, child->ID, "runner", std::chrono::seconds(30), cvx::now());
  CVX_ASSERT_OK(claim);
  EXPECT_EQ(text("SELECT status FROM transfer_jobs WHERE id = '" + child->ID + "'"), "running");
  // The family is busy while the child runs.
  EXPECT_THAT(retry(parent, {}, "r2"), ErrorText("retry launch: a retry is already in progress"));
}

TEST_F(RetriesTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::string setup;  // SQL on the parent ('$' stands for its id)
    std::vector<std::string> tables;
    std::string want;
  };
  // Each case departs from a retryable parent in one respect, so the message identifies the check
  // that refused. A hash of one space counts as no snapshot, and in the last case the job itself
  // stays failed while its only table result becomes completed, which leaves nothing to select.
  const std::vector<Case> cases = {
      {"blank name", "", {"a", " "}, "retry launch: invalid table selection"},
      {"duplicate name", "", {"a", "a"}, "retry launch: invalid table selection"},
      {"completed parent",
       "UPDATE transfer_jobs SET status='completed' WHERE id='$'",
       {},
       "retry launch: parent must be terminal failed, partial or interrupted"},
      {"no snapshot",
       "UPDATE transfer_jobs SET destination_plan_hash=' ' WHERE id='$'",
       {},
       "retry launch: this transfer predates the destination plan format and cannot be retried; start a new "
       "transfer from the model"},
      {"effect marker",
       "UPDATE transfer_jobs SET effect_marker='m' WHERE id='$'",
       {},
       "retry launch: parent has uncertain effects and requires reconciliation"},
      {"unknown table", "", {"zz"}, "retry launch: selection is not bound to parent snapshot"},
      {"all done",
       "UPDATE job_table_results SET status='completed' WHERE job_id='$'",
       {},
       "retry launch: aucune table à reprendre, toutes ont déjà été transférées"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parent for each case keeps one case's SQL from affecting the next.
    auto parent = failedParent({{"a", "", "create"}}, {{"a", "failed", 0}});
    if (!c.setup.empty()) {
      std::string sql = c.setup;
      // Only the first '$' is replaced, so a setup statement must contain exactly one; with none,
      // find returns npos and replace throws.
      sql.replace(sql.find('$'), 1, parent);
      exec(sql);
    }
    EXPECT_THAT(retry(parent, c.tables), ErrorText(c.want));
    // The count covers the whole store, so it also proves that no earlier case left a child
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE parent_job_id IS NOT NULL"), 0);
  }
  // A blank parent is refused as missing before any lookup, while an unknown id gets as far as the
  // lookup, whose own error text is left open here.
  EXPECT_THAT(retry(" ", {}), ErrorText("retry launch: parent and retry_request_id are required"));
  EXPECT_THAT(retry("x", {}), ErrorText(HasSubstr("retry launch: parent: ")));
}

TEST_F(RetriesTest, RowsWrittenInTheFamilyBlockAppendButNotReplace) {
  for (const char* mode : {"append", "replace"}) {
    SCOPED_TRACE(mode);
    // Only the mode of a changes between the two passes; its 120 rows written stay the same.
    auto parent = failedParent({{"a", "", assurance::TableMode(mode)}, {"b", "", "create"}},
                               {{"a", "failed", 120}, {"b", "failed", 0}});
    // An earlier child of the family wrote 30 more rows and failed.
    auto first = retry(parent, {"b"}, std::string("early-") + mode);
    CVX_ASSERT_OK(first);
    // The first child has to end, or the next retry would be refused because one is already in
    // progress.
    exec("UPDATE transfer_jobs SET status='failed' WHERE id='" + first->ID + "'");
    // The rows are recorded for a under the child, although that child was launched for b. The
    // refusal below must therefore add up the family: 120 from the parent and 30 from the child
    // give 150.
    exec("INSERT INTO job_table_results (id, job_id, table_name, status, rows_written) VALUES ('" + generateID() +
         "', '" + first->ID + "', 'a', 'failed', 30)");
    auto r = retry(parent, {"a"}, std::string("late-") + mode);
    if (std::string(mode) == "append") {
      EXPECT_THAT(r, ErrorText(HasSubstr("pour a (150 ligne(s)) ; relancer")));
    } else {
      CVX_ASSERT_OK(r);
      // The same 150 rows do not block replace mode, and the child holds just the named table.
      EXPECT_EQ(childObjects(*r), std::vector<std::string>{"a"});
    }
  }
}

// No result rows are given, so what the tables wrote can be known only from their progress rows.
TEST_F(RetriesTest, AKilledJobsMigrationMarkerIsSettledByTheRetryFromWhatItsTablesCommitted) {
  auto parent = failedParent({{"a", "", "append"}, {"b", "", "create"}}, {});
  // Killed during the load: interrupted, its migration marker open, its tables' progress and no result.
  exec(
      "UPDATE transfer_jobs SET status='interrupted', effect_phase='ddl', effect_marker='MIGRATION:' || "
      "destination_plan_hash, execution_checkpoint_json='{\"state\":\"intent\"}' WHERE id='" +
      parent + "'");
  CVX_ASSERT_OK(NewTableProgressRepository(store));
  // Read and committed counts differ on purpose: the refusal must quote the 120 committed rows,
  // not the 130 read.
  exec("INSERT INTO job_table_progress (job_id, table_name, appended, rows_read, rows_committed) VALUES ('" + parent +
       "', 'a', 1, 130, 120)");
  exec("INSERT INTO job_table_progress (job_id, table_name, created) VALUES ('" + parent + "', 'b', 1)");
  // Phase and marker are joined into one string, with a NULL marker shown as empty, so a settled
  // parent reads "none|".
  const std::string marker =
      "SELECT effect_phase || '|' || COALESCE(effect_marker, '') FROM transfer_jobs WHERE id='" + parent + "'";
  const std::string open = text(marker);

  // The appended rows would be written twice: refused, and the refusal changes nothing.
  EXPECT_THAT(retry(parent, {}), ErrorText(HasSubstr("pour a (120 ligne(s)) ; relancer")));
  EXPECT_EQ(text(marker), open);
  // The fourth field of the request is a second list of table names, and a repeated name in it is
  // refused just as in the selection.
  EXPECT_THAT(RetryLaunchRepository(store).AuthorizeRetry(ctx, {parent, "e0", {}, {"a", "a"}}),
              ErrorText("retry launch: invalid table selection"));

  // Naming a in the fourth field lifts the refusal for its 120 appended rows. The selection is
  // still empty, so the child takes both unfinished tables.
  auto child = RetryLaunchRepository(store).AuthorizeRetry(ctx, {parent, "e1", {}, {"a"}});
  CVX_ASSERT_OK(child);
  EXPECT_EQ(childObjects(*child), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(marker), "none|");
  // Settling writes the committed counts into the parent's checkpoint; b was created but has no
  // committed rows, hence 0.
  EXPECT_THAT(text("SELECT execution_checkpoint_json FROM transfer_jobs WHERE id='" + parent + "'"),
              HasSubstr(R"("committed_rows":{"a":120,"b":0})"));
  // The choice is kept in the child's own checkpoint.
  EXPECT_THAT(text("SELECT execution_checkpoint_json FROM transfer_jobs WHERE id='" + child->ID + "'"),
              HasSubstr(R"("empty_tables":["a"])"));
  // The same retry key with another choice is another request.
  EXPECT_THAT(retry(parent, {}, "e1"), ErrorText("retry launch: replay payload mismatch"));
}

}  // namespace
}  // namespace cvx::store
