/*
 * Runs whole job executions against a store file and live test servers and checks what they leave
 * behind: the job row, the effect marker, the lease, the logged errors and the announced
 * completion. A test seals a plan, launches and claims a job from it, alters the record, the store
 * or the collaborators, and passes the claimed record to the function that jobExecFn returns.
 * Scripted cases replace the driver factory or the migration runner to force one outcome, while
 * the last tests move rows for real. Cases of one table share the store, so each takes a new job.
 */
#include "jobs/execution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/capabilities.hpp"
#include "jobs/destination_actions.hpp"
#include "jobs/execution_fixture.hpp"
#include "support/matchers.hpp"
#include "transfer/forwarding_driver.hpp"

namespace cvx::jobs {
namespace {

using ::testing::AllOf;
using testing::ExecutionTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::sqlText;
using ::testing::StartsWith;

// The three rows here are the 3 that the real runs expect as read, written and counted on the
// destination.
const std::vector<std::string> kClientTable = {
    "CREATE TABLE CLIENT (id INTEGER PRIMARY KEY, name TEXT)",
    "INSERT INTO CLIENT VALUES (1, 'Ada'), (2, 'Blaise'), (3, 'Carl')",
};

domain::DestinationNamespace defaultSelection() {
  return {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
}

// A report of tables with these statuses, ten rows read and written each.
transfer::MigrationReport reportOf(const std::vector<std::pair<std::string, std::string>>& tables) {
  // Only the table counts and errors are filled in, no row totals. The totals expected on the job
  // are therefore sums over the tables: A1 failed and A2 cancelled give 20 rows read, one failed
  // table and one error, since a cancelled table counts neither as succeeded nor as failed.
  transfer::MigrationReport r;
  for (const auto& [name, status] : tables) {
    transfer::TableResult t;
    t.TableName = name;
    t.Status = status;
    t.RowsRead = 10;
    t.RowsWritten = status == "completed" ? 10 : 0;
    if (status == "completed") r.TablesSucceeded++;
    if (status == "failed") {
      r.TablesFailed++;
      r.Errors.push_back(name + " refused");
    }
    r.TableResults.push_back(t);
  }
  return r;
}

// Jobs of model m1 from a SQLite file into a scratch database of the PostgreSQL test server.
class PostgresExecutionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    // Without a server the skip returns from SetUp and the test body does not run, but TearDown
    // still does. That is why `db` is optional and checked before it is dropped.
    auto s = cvx::testing::server_from_env("CVX_TEST_PG");
    if (!s) GTEST_SKIP() << "CVX_TEST_PG is not set";
    server = *s;
    auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
    ASSERT_TRUE(scratch) << scratch.error().text();
    db = *scratch;
    source = sqliteSource(kClientTable);
    dest = serverDestination(server, "postgresql", db->name);
  }
  void TearDown() override {
    if (db) (void)db->drop();  // a scratch database left behind is harmless
    ExecutionTest::TearDown();
  }

  // A plan appending nothing: the tables are created in "public" of the scratch database.
  assurance::DestinationPlan plan(const std::vector<std::string>& tables = {"CLIENT"}) {
    // The schema "public" is already there in the scratch database, so the existing-namespace
    // defaults of livePlan are right for this destination.
    auto destination =
        target::NewResolvedDestination("postgresql", db->name, "schema", "public", "default", "require_existing");
    return livePlan(source, dest, destination.value(), defaultSelection(), db->name, tables);
  }

  // Runs the execution on the calling thread, so the job row, the log lines and the hub can be
  // read as soon as it returns. The collaborators are taken by value because jobExecFn consumes
  // them.
  void execute(const domain::TransferJob& job, JobExecutionCollaborators c, const Context& ctx = Context()) {
    jobExecFn(std::move(c))(ctx, job);
  }

  cvx::testing::ServerUrl server;
  std::optional<cvx::testing::ScratchDb> db;
  domain::Connection source;
  domain::Connection dest;
};

// Each case breaks one step before the first effect on the destination, in about the order in
// which an execution goes through them.
TEST_F(PostgresExecutionTest, EarlyFailuresEndFailedWithTheirSummaryAndNoCompletion) {
  struct Case {
    std::string name;
    std::function<void(domain::TransferJob&, JobExecutionCollaborators&)> arrange;
    std::string summary;  // a prefix; "<none>" when no summary is written
    std::string logLine;  // a prefix of the ERROR line
    std::string restore;  // SQL on the store that undoes the arrangement
  };
  const std::string sourceID = source.ID;
  const std::string destID = dest.ID;
  const std::vector<Case> cases = {
      {"no snapshot", [](domain::TransferJob& j, auto&) { j.ExecutionSnapshot.reset(); },
       "missing persisted destination execution snapshot", "ERROR missing persisted destination execution snapshot"},
      {"another hash",
       [](domain::TransferJob& j, auto&) { j.ExecutionSnapshot->DestinationPlanHash = std::string(64, '0'); },
       "invalid persisted execution plan: execution destination plan hash does not match persisted binding",
       "ERROR invalid persisted execution plan"},
      {"deleted source connection",
       [&](domain::TransferJob&, auto&) {
         // The row is renamed and not deleted, so the lookup by id fails while everything needed
         // to undo it stays in the store.
         store::testing::execFile(path, "UPDATE connections SET id='gone' WHERE id=" + sqlText(sourceID));
       },
       "failed to load source connection: ", "ERROR failed to load source connection",
       "UPDATE connections SET id=" + sqlText(sourceID) + " WHERE id='gone'"},
      {"destination edited since the launch",
       [&](domain::TransferJob&, auto&) {
         // The plan was sealed with the earlier revision; one step up is enough for the execution
         // to see the connection as edited.
         store::testing::execFile(path, "UPDATE connections SET revision=revision+1 WHERE id=" + sqlText(destID));
       },
       "connection revision drift detected before execution", "ERROR invalid immutable execution snapshot",
       "UPDATE connections SET revision=revision-1 WHERE id=" + sqlText(destID)},
      {"stale transfer schema",
       [](domain::TransferJob& j, auto&) {
         // No transfer schema with this id is stored, so the lookup fails before the update time
         // can matter.
         j.AuditSnapshot->ActiveSchemaID = "ts-gone";
         j.AuditSnapshot->ActiveSchemaUpdatedAt = cvx::now();
       },
       "sealed transfer schema \"ts-gone\"", "ERROR sealed transfer schema is unavailable or stale"},
      {"unknown destination engine",
       [](domain::TransferJob&, JobExecutionCollaborators& c) {
         // The source engine passes through and only the destination's name is replaced, so that
         // creating the source adapter succeeds and the failure falls on the target.
         c.NewDriver = [](std::string_view sgbd) { return driver::NewDriver(sgbd == "sqlite" ? sgbd : "db2"); };
       },
       "failed to create target driver: ", "ERROR failed to create target driver"},
      {"destination unreachable",
       [&](domain::TransferJob&, auto&) {
         // Changes the port but leaves the revision alone. Otherwise the revision check would end
         // the job before a connection was tried.
         store::testing::execFile(path, "UPDATE connections SET port=1 WHERE id=" + sqlText(destID));
       },
       "failed to connect to target: ", "ERROR failed to connect to target",
       "UPDATE connections SET port=" + std::to_string(server.port) + " WHERE id=" + sqlText(destID)},
      {"plan gone stale",
       [&](domain::TransferJob&, auto&) {
         // The sealed plan creates CLIENT, so a table of that name makes the repeated preflight
         // disagree with it. Nothing removes the table again, so this case has to stay last: later
         // ones would find the plan stale as well.
         cvx::testing::exec_all(*cvx::testing::open_pool(*db), {R"(CREATE TABLE public."CLIENT" (id integer))"});
       },
       "[PREFLIGHT_PLAN_STALE]", "ERROR execution preflight became stale before first effect"},
  };
  const assurance::DestinationPlan sealed = plan();
  keepFinalMoments();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::TransferJob job = launchAndClaim(sealed);
    JobExecutionCollaborators collab = collaborators();
    lines->clear();
    // Runs after the claim. Changes to `job` reach the execution through the record passed to it
    // and are not written to the store, while changes by SQL are found when the execution reads
    // the store.
    c.arrange(job, collab);
    execute(job, collab);
    domain::TransferJob after = stored(job.ID);
    EXPECT_EQ(after.Status.str(), "failed");
    EXPECT_THAT(after.ErrorSummary, StartsWith(c.summary));
    // whoever reads the final status reads its summary with it
    EXPECT_EQ(finalMoment(job.ID), standing(after));
    // No effect marker was left open, because the failures come before the destination is changed.
    EXPECT_EQ(after.EffectPhase.str(), "none");
    EXPECT_THAT(linesStarting("ERROR"), ::testing::ElementsAre(StartsWith(c.logLine)));
    EXPECT_THAT(hub->of("completion"), IsEmpty());
    // The connections are shared by all cases, so their rows must be back in order before the next
    // job is launched.
    if (!c.restore.empty()) store::testing::execFile(path, c.restore);
  }
}

// The plan holds an action that its dialect does not allow, and the execution must refuse it
// although the plan's hash is valid.
TEST_F(PostgresExecutionTest, CreateDatabaseOnMariaDBIsRefusedBeforeConnecting) {
  // Carries the address of the PostgreSQL server under the engine name mariadb, which does no harm
  // because the refusal is expected before any connection.
  domain::Connection maria = serverDestination(server, "mariadb", "shop");
  ensureModel(source, maria);
  auto destination =
      target::NewResolvedDestination("mariadb", "shop", "catalog", "shop", "default", "require_existing");
  // Written by hand because livePlan would connect to the destination in order to build it.
  assurance::DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = source.ID;
  p.SourceConnectionRevision = source.Revision;
  p.TargetConnectionID = maria.ID;
  p.TargetConnectionRevision = maria.Revision;
  p.ModelID = "m1";
  p.ModelVersion = 1;
  p.Dialect = "mariadb";
  p.Destination = destination->View().value();
  p.Selection = defaultSelection();
  p.Objects = std::vector<assurance::PlannedObject>{{"shop", "", "CLIENT", "", "create", false, "none"}};
  p.Actions = std::vector<assurance::Action>{{"CREATE_DATABASE", "shop", "", "", "database_present"},
                                             {"CREATE_TABLE", "shop", "", "CLIENT", "table_present"}};
  // Comes after all the other fields because the hash is computed over the plan; a field changed
  // later would make the execution reject the plan for its hash instead of its action.
  p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
  domain::TransferJob job = launchAndClaim(p);
  int connects = 0;
  JobExecutionCollaborators c = collaborators();
  c.NewDriver = [&](std::string_view sgbd) -> Result<std::unique_ptr<driver::Driver>> {
    if (sgbd == "mariadb") ++connects;
    return driver::NewDriver(sgbd);
  };
  execute(job, c);
  domain::TransferJob after = stored(job.ID);
  EXPECT_EQ(after.Status.str(), "failed");
  // This refusal puts its reason in the log only; the job fails with an empty summary.
  EXPECT_EQ(after.ErrorSummary, "");
  EXPECT_THAT(linesStarting("ERROR"),
              ::testing::ElementsAre(StartsWith("ERROR CREATE_DATABASE is forbidden for target dialect")));
  EXPECT_THAT(linesStarting("ERROR")[0], HasSubstr("dialect=\"mariadb\""));
  EXPECT_THAT(hub->of("completion"), IsEmpty());
}

// The run's outcome, scripted.
TEST_F(PostgresExecutionTest, TheRunOutcomeDecidesStatusSummaryAndCompletion) {
  // One row gives what the replaced migration returns or does, and the rest is what the job row,
  // the marker and the hub must show afterwards.
  struct Case {
    std::string name;
    // Gives the run's outcome; may cancel the job's context or change the job's row first.
    std::function<transfer::FullMigration::Outcome(const std::string& jobID, const std::function<void()>& cancel)> run;
    std::string status;  // "running": none written
    std::string summary;
    std::int64_t rowsRead;
    std::size_t tableRows;
    std::string completion;  // the completion's status, empty for none
    bool warned = false;
    std::string marker = "none";  // the effect record's phase after the run, and the state it was closed with
    std::string closedState = "complete";
  };
  const auto tables = std::vector<std::string>{"A1", "A2", "A3", "A4"};
  const std::vector<Case> cases = {
      {"no report and an error",
       [](const std::string&, auto&) {
         // Without a report there are no tables to sum, so the totals stay at 0 and the error text
         // becomes the summary.
         return transfer::FullMigration::Outcome{std::nullopt, Error("source lost")};
       },
       "interrupted", "source lost", 0, 0, "interrupted", false, "none", "interrupted"},
      {"no table succeeded",
       [](const std::string&, auto&) {
         // With a failure and no completed table the job is failed, not partial. The cancelled
         // table appears in the rows and totals but not in the summary's counts.
         return transfer::FullMigration::Outcome{reportOf({{"A1", "failed"}, {"A2", "cancelled"}}), std::nullopt};
       },
       "failed", "1 table(s) failed, 0 completed: A1 refused", 20, 2, "failed", true},
      {"three and one",
       [](const std::string&, auto&) {
         // Three completed tables beside one failure make the job partial: 4 x 10 rows read, and
         // only the failed table's error in the summary.
         return transfer::FullMigration::Outcome{
             reportOf({{"A1", "completed"}, {"A2", "completed"}, {"A3", "failed"}, {"A4", "completed"}}), std::nullopt};
       },
       "partial", "1 table(s) failed, 3 completed: A3 refused", 40, 4, "partial", true},
      {"all completed",
       [](const std::string&, auto&) {
         return transfer::FullMigration::Outcome{reportOf({{"A1", "completed"}}), std::nullopt};
       },
       "completed", "", 10, 1, "completed"},
      {"cancelled during the run",
       [](const std::string&, const std::function<void()>& cancel) {
         // Only the context is cancelled and nobody asked for the job to end. The job keeps its
         // running status and its open marker, and no completion is announced, yet the totals and
         // summary reached so far are stored.
         cancel();
         return transfer::FullMigration::Outcome{reportOf({{"A1", "completed"}, {"A2", "cancelled"}}),
                                                 Error("context canceled")};
       },
       "running", "context canceled", 20, 2, "", false, "ddl", "intent"},
      {"cancelled by a request",
       [this](const std::string& id, const std::function<void()>& cancel) {
         // Here the request is put in the store before the context is cancelled. The job ends as
         // cancelled, its marker is closed with that state and the completion is announced,
         // although the migration returns the same outcome as in the case before.
         EXPECT_EQ(jobs->CancelRunning(Context(), id).value(), true);
         cancel();
         return transfer::FullMigration::Outcome{reportOf({{"A1", "completed"}, {"A2", "cancelled"}}),
                                                 Error("context canceled")};
       },
       "cancelled", "context canceled", 20, 2, "cancelled", false, "none", "cancelled"},
      {"marker completion refused",
       [this](const std::string& id, auto&) {
         // Ends the lease while the migration is running. All tables completed, but the marker can
         // no longer be completed under a lost lease, so the job ends interrupted with that error
         // as its summary.
         store::testing::execFile(
             path, "UPDATE transfer_jobs SET execution_lease_until='2000-01-01 00:00:00' WHERE id=" + sqlText(id));
         return transfer::FullMigration::Outcome{reportOf({{"A1", "completed"}}), std::nullopt};
       },
       "interrupted", "job execution lease is lost", 10, 1, "interrupted", false, "none", "interrupted"},
  };
  // The plan covers four tables even where a scripted report names fewer; the replaced runner
  // checks that all four were selected.
  const assurance::DestinationPlan sealed = plan(tables);
  keepFinalMoments();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::TransferJob job = launchAndClaim(sealed);
    auto [ctx, cancel] = with_cancel(Context());
    JobExecutionCollaborators collab = collaborators();
    std::string markerDuringRun;
    // Stands in for the migration at the point where it would run. The binding `cancel` is copied
    // into the lambda so that a case can cancel the context of its own job.
    collab.RunMigration = [&, cancel = cancel](const Context&, transfer::FullMigration& m) {
      markerDuringRun = stored(job.ID).EffectPhase.str() + " " + stored(job.ID).EffectMarker;
      EXPECT_EQ(m.SelectedTables.size(), tables.size());
      EXPECT_EQ(m.Tables.JobID, job.ID);
      return c.run(job.ID, [cancel] { cancel(); });
    };
    // The hub and the log belong to the fixture, so what earlier cases left would be counted in
    // this one.
    hub->messages.clear();
    lines->clear();
    execute(job, collab, ctx);
    // The marker has to be in the store before the migration begins: should the process die during
    // the run, the next owner can see from it that the destination may have been changed.
    EXPECT_EQ(markerDuringRun, "ddl MIGRATION:" + sealed.Hash);
    domain::TransferJob after = stored(job.ID);
    EXPECT_EQ(after.Status.str(), c.status);
    EXPECT_EQ(after.ErrorSummary, c.summary);
    EXPECT_EQ(after.TotalRowsRead, c.rowsRead);
    EXPECT_EQ(after.TableResults.size(), c.tableRows);
    // whoever reads the final status reads the totals and summary with it (a cancel request ends the job first)
    if (c.status != "cancelled") {
      // A job left running has no recorded final moment. For the others the copy made by the
      // trigger must equal the row as it stands now, so nothing may be written in a later
      // statement.
      EXPECT_EQ(finalMoment(job.ID), c.status == "running" ? "<none>" : standing(after));
    }
    // the stored table counts are the ones the completion announces
    std::int64_t succeeded = 0, failed = 0;
    // Counts again from the stored table rows, so the job's own counts are checked against
    // independent data: the three-and-one case gives 3 and 1.
    for (const auto& r : after.TableResults) {
      if (r.Status == "completed") ++succeeded;
      if (r.Status == "failed") ++failed;
    }
    EXPECT_EQ(after.TablesSucceeded, succeeded);
    EXPECT_EQ(after.TablesFailed, failed);
    EXPECT_EQ(after.EffectPhase.str(), c.marker);
    EXPECT_EQ(store::testing::queryOne(path,
                                       "SELECT json_extract(execution_checkpoint_json, '$.state') FROM "
                                       "transfer_jobs WHERE id=" +
                                           sqlText(job.ID)),
              c.closedState);
    auto completions = hub->of("completion");
    if (c.completion.empty()) {
      EXPECT_THAT(completions, IsEmpty());
    } else {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0]["status"], c.completion);
      EXPECT_EQ(completions[0]["job_id"], job.ID);
      EXPECT_EQ(completions[0]["total_rows_read"], c.rowsRead);
      // The key is left out when there is no summary, not sent empty, so its presence is what is
      // compared.
      EXPECT_EQ(completions[0].contains("error_summary"), !c.summary.empty());
      EXPECT_EQ(completions[0]["tables_succeeded"], after.TablesSucceeded);
      EXPECT_EQ(completions[0]["tables_failed"], after.TablesFailed);
    }
    EXPECT_EQ(linesStarting("WARN transfer job completed with failures").size(), c.warned ? 1u : 0u);
  }
}

// Another owner takes the job in the middle of a run. Nothing that the first owner still tries to
// write may land, neither on the job row nor in the tables beside it.
TEST_F(PostgresExecutionTest, ATakenOverExecutionLandsNoWrite) {
  domain::TransferJob job = launchAndClaim(plan({"A1"}));
  JobExecutionCollaborators collab = collaborators();
  collab.RunMigration = [&](const Context&, transfer::FullMigration&) {
    // The new owner and the raised fence no longer match the claim in the running execution's
    // record, and its writes are checked against that claim.
    store::testing::execFile(path,
                             "UPDATE transfer_jobs SET execution_owner='owner-b', "
                             "execution_fence=execution_fence+1 WHERE id=" +
                                 sqlText(job.ID));
    transfer::MigrationReport r = reportOf({{"A1", "failed"}});
    // The report carries a rejected row, a finding and phases so that there is something to write
    // to each repository. With an empty report the empty lists below would prove nothing.
    r.TableResults[0].RejectedRows = {{1, {}, {}, "type", "c", "bad", "fix", true}};
    r.TableResults[0].Findings = {{"k", "adapted", "applied", "m", {}}};
    r.TableResults[0].Phases = domain::TablePhases{1, 1, 1};
    return transfer::FullMigration::Outcome{r, std::nullopt};
  };
  execute(job, collab);
  domain::TransferJob after = stored(job.ID);
  // The job still belongs to its new owner: the old execution neither ended it nor added totals or
  // a summary.
  EXPECT_EQ(after.Status.str(), "running");
  EXPECT_EQ(after.ExecutionOwner, "owner-b");
  EXPECT_EQ(after.TotalRowsRead, 0);
  EXPECT_EQ(after.ErrorSummary, "");
  EXPECT_TRUE(after.TableResults.empty());
  EXPECT_EQ(rejected->List(Context(), job.ID, {}).value().Total, 0);
  EXPECT_TRUE(findings->ListByJob(Context(), job.ID).value().empty());
  EXPECT_TRUE(phases->ListByJob(Context(), job.ID).value().empty());
}

// A job is clearable the moment its status is final, on every way its execution ends: the status write ends
// the lease (a trigger on the store records whether it had ended as the final status landed).
TEST_F(PostgresExecutionTest, AFinalStatusEndsTheLeaseWithIt) {
  // Fires when a job leaves the running status and compares the lease end in the new row with the
  // current time. It records 1 only if the lease had ended by the statement that wrote the status;
  // a second update ending it later would leave 0.
  store::testing::execFile(path,
                           "CREATE TABLE final_leases (job_id TEXT, status TEXT, lease_over INTEGER);"
                           "CREATE TRIGGER final_lease AFTER UPDATE OF status ON transfer_jobs "
                           "WHEN OLD.status = 'running' AND NEW.status <> 'running' BEGIN "
                           "INSERT INTO final_leases VALUES (NEW.id, NEW.status, "
                           "julianday(NEW.execution_lease_until) <= julianday('now')); END;");
  struct Case {
    std::string name;
    std::function<void(domain::TransferJob&)> arrange;
    // Empty for the early failure, which ends before a migration would be started; the
    // collaborators then keep their default runner.
    std::function<transfer::FullMigration::Outcome()> run;
    std::string seen;  // status|lease over, as the final status landed
  };
  const std::vector<Case> cases = {
      {"an early failure", [](domain::TransferJob& j) { j.ExecutionSnapshot.reset(); }, nullptr, "failed|1"},
      {"a failed run", nullptr,
       [] {
         return transfer::FullMigration::Outcome{std::nullopt, Error("source lost")};
       },
       "interrupted|1"},
      {"a panic in the run", nullptr, []() -> transfer::FullMigration::Outcome { throw std::runtime_error("boom"); },
       "interrupted|1"},
      {"all completed", nullptr,
       [] {
         return transfer::FullMigration::Outcome{reportOf({{"A1", "completed"}}), std::nullopt};
       },
       "completed|1"},
  };
  const assurance::DestinationPlan sealed = plan({"A1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The claim lasts far longer than a case takes, so a lease found to be over was ended by the
    // status write and did not just run out.
    domain::TransferJob job = launchAndClaim(sealed);  // a lease of 60 s
    if (c.arrange) c.arrange(job);
    JobExecutionCollaborators collab = collaborators();
    if (c.run) collab.RunMigration = [&](const Context&, transfer::FullMigration&) { return c.run(); };
    execute(job, collab);
    EXPECT_EQ(store::testing::queryOne(
                  path, "SELECT status || '|' || lease_over FROM final_leases WHERE job_id = " + sqlText(job.ID)),
              c.seen);
    // Clearing right after the run shows the effect in practice: the job is gone at once, so the
    // lookup by its id fails.
    CVX_ASSERT_OK(jobs->DeleteClearableHistory(Context()));
    EXPECT_THAT(jobs->GetByID(Context(), job.ID), ErrorText("jobs: not found: " + job.ID));
  }
}

// The step in which the exception is thrown decides the status. Before the migration the
// destination is untouched and the job is failed; during it the state of the destination is open
// and the job is interrupted.
TEST_F(PostgresExecutionTest, AnExceptionIsStoppedWithTheStatusOfItsStep) {
  const assurance::DestinationPlan sealed = plan();
  struct Case {
    std::string name;
    std::function<void(JobExecutionCollaborators&)> arrange;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"creating the source adapter",
       [](JobExecutionCollaborators& c) {
         c.NewDriver = [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> {
           throw std::runtime_error("boom");
         };
       },
       "failed"},
      {"the run",
       [](JobExecutionCollaborators& c) {
         c.RunMigration = [](const Context&, transfer::FullMigration&) -> transfer::FullMigration::Outcome {
           throw std::runtime_error("boom");
         };
       },
       "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::TransferJob job = launchAndClaim(sealed);
    JobExecutionCollaborators collab = collaborators();
    c.arrange(collab);
    lines->clear();
    // The exception must not leave the execution function. It is turned into a status, the summary
    // "panic: " with the exception's text, and a single error line, and no completion is
    // announced.
    EXPECT_NO_THROW(execute(job, collab));
    domain::TransferJob after = stored(job.ID);
    EXPECT_EQ(after.Status.str(), c.status);
    EXPECT_EQ(after.ErrorSummary, "panic: boom");
    EXPECT_THAT(linesStarting("ERROR"), ::testing::ElementsAre(AllOf(StartsWith("ERROR [PANIC] jobExecFn panicked"),
                                                                     HasSubstr("recover=\"boom\""))));
    EXPECT_THAT(hub->of("completion"), IsEmpty());
  }
}

// ---- real runs ----

// The destination adapter's connections and closes, as "connect <database> idle=<n>" and "close"; the
// adapter's target inspection passes through.
class ConnectionLog final : public transfer::testing::ForwardingDriver,
                            public driver::TargetObjectInspector,
                            public driver::TargetObjectSchemaInspector {
 public:
  // The base class is initialized before the members, so `inner` is copied for it first and moved
  // only into inner_. Moving it in the base initializer would leave inner_ empty.
  ConnectionLog(std::shared_ptr<driver::Driver> inner, std::shared_ptr<std::vector<std::string>> log)
      : ForwardingDriver(inner), inner_(std::move(inner)), log_(std::move(log)) {}
  Result<void> Connect(const Context& ctx, const driver::ConnectionConfig& c) override {
    // Logged before the call is passed on, so an attempt that fails appears in the list too.
    log_->push_back("connect " + c.Database + " idle=" + std::to_string(c.MaxIdleConns));
    return ForwardingDriver::Connect(ctx, c);
  }
  Result<void> Close() override {
    log_->push_back("close");
    return ForwardingDriver::Close();
  }
  // The wrapper has to offer the inspection interfaces itself, or it would hide them from code
  // that asks the driver for them. The inner adapter's capability is used unchecked, so wrap only
  // adapters that have it.
  Result<bool> TargetTableExists(const Context& ctx, const target::ObjectRef& ref) override {
    return driver::Capability<driver::TargetObjectInspector>(*inner_)->TargetTableExists(ctx, ref);
  }
  Result<driver::TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    return driver::Capability<driver::TargetObjectSchemaInspector>(*inner_)->GetTargetTableSchema(ctx, ref);
  }

 private:
  std::shared_ptr<driver::Driver> inner_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// Gives -1 when the connection fails, which no real count can equal. The table name is passed on
// as written, so the caller quotes it where the engine needs that, as in sales."CLIENT".
std::int64_t countRows(const driver::ConnectionConfig& cfg, const std::string& table) {
  auto d = driver::NewDriver(cfg.SGBDType.str()).value();
  if (!d->Connect(Context(), cfg)) return -1;
  std::int64_t n = cvx::testing::count_through(*d, table);
  (void)d->Close();  // only releases the connections
  return n;
}

// Neither the database nor the schema exists at the start, so the execution has to create both
// before the table, each in the place where the engine allows it.
TEST_F(PostgresExecutionTest, SQLiteIntoANewPostgreSQLDatabaseAndSchema) {
  const std::string name = db->name + "_new";
  domain::Connection target = serverDestination(server, "postgresql", name);
  auto destination =
      target::NewResolvedDestination("postgresql", name, "schema", "sales", "explicit", "create_if_missing");
  const domain::DestinationNamespace selection{
      .Mode = "explicit", .Name = "sales", .CreatePolicy = "create_if_missing", .Origin = "user"};
  // The plan is built over "postgres" because the target database cannot be connected to yet; the
  // two false values tell the preflight that database and schema are missing.
  const assurance::DestinationPlan sealed =
      livePlan(source, target, destination.value(), selection, "postgres", {"CLIENT"}, false, false);
  ASSERT_TRUE(sealed.Actions.has_value());
  // Three workers instead of the default two, so that the idle count in the log can be traced to
  // this audit value.
  domain::TransferJob job = launchAndClaim(sealed, auditOf(sealed, 3));
  auto connections = std::make_shared<std::vector<std::string>>();
  JobExecutionCollaborators collab = collaborators();
  // Only the destination's adapter is wrapped; the SQLite source is returned as it is and leaves
  // nothing in the log.
  collab.NewDriver = [connections](std::string_view sgbd) -> Result<std::unique_ptr<driver::Driver>> {
    auto d = CVX_TRY(driver::NewDriver(sgbd));
    if (sgbd != "postgresql") return d;
    return std::unique_ptr<driver::Driver>(
        std::make_unique<ConnectionLog>(std::shared_ptr<driver::Driver>(std::move(d)), connections));
  };
  execute(job, collab);

  // The bootstrap database first, then the created one; the pool keeps one idle connection per worker.
  ASSERT_GE(connections->size(), 3u);
  // A PostgreSQL connection is bound to one database, so the created one needs a new connection
  // after the first is closed. Only the first three entries are fixed; what the run does after
  // them is left open.
  EXPECT_THAT(std::vector<std::string>(connections->begin(), connections->begin() + 3),
              ::testing::ElementsAre("connect postgres idle=3", "close", "connect " + name + " idle=3"));
  domain::TransferJob after = stored(job.ID);
  EXPECT_EQ(after.Status.str(), "completed") << after.ErrorSummary;
  EXPECT_EQ(after.TotalRowsRead, 3);
  EXPECT_EQ(after.TotalRowsWritten, 3);
  EXPECT_EQ(after.EffectPhase.str(), "none");
  ASSERT_EQ(after.TableResults.size(), 1u);
  EXPECT_EQ(after.TableResults[0].TargetNamespace, "sales");
  EXPECT_EQ(after.TableResults[0].TargetCatalog, name);
  auto completions = hub->of("completion");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["status"], "completed");
  EXPECT_EQ(completions[0]["total_rows_written"], 3);
  EXPECT_FALSE(completions[0].contains("error_summary"));
  EXPECT_EQ(countRows(cvx::testing::config_for(server, "postgresql", name), "sales.\"CLIENT\""), 3);
  EXPECT_THAT(linesStarting("ERROR"), IsEmpty());

  // The scratch database's own drop does not cover this one, so the test removes it, connected to
  // "postgres" because PostgreSQL refuses to drop the database in use by the session.
  auto d = driver::NewDriver("postgresql").value();
  ASSERT_TRUE(d->Connect(Context(), cvx::testing::config_for(server, "postgresql", "postgres")));
  EXPECT_TRUE(d->ExecSQL(Context(), "DROP DATABASE \"" + name + "\""));
  (void)d->Close();  // only releases the connections
}

// A job taken over from an attempt that stopped inside its CREATE_DATABASE action: the new owner settles the
// marker (the database exists), does not create the database again, and goes on with the schema.
TEST_F(PostgresExecutionTest, ATakenOverJobReconcilesItsOpenDatabaseActionThenRunsTheRest) {
  const std::string name = db->name + "_resumed";
  domain::Connection target = serverDestination(server, "postgresql", name);
  auto destination =
      target::NewResolvedDestination("postgresql", name, "schema", "sales", "explicit", "create_if_missing");
  const domain::DestinationNamespace selection{
      .Mode = "explicit", .Name = "sales", .CreatePolicy = "create_if_missing", .Origin = "user"};
  const assurance::DestinationPlan sealed =
      livePlan(source, target, destination.value(), selection, "postgres", {"CLIENT"}, false, false);
  const ActionBatch actions = ActionBatch::Of(sealed);
  // Takes the database action from the plan itself and derives the marker from it, so the open
  // marker is the one an execution of this plan would have written.
  const IndexedAction database = actions.Only({"CREATE_DATABASE"}).Actions.at(0);
  const std::string marker = ActionMarker(database, sealed.Hash);
  struct Case {
    std::string name;
    std::string openMarker;
    std::string status;
  };
  // The second marker has the right action name and hash but ends in an index that the plan does
  // not hold. It must not be settled by resemblance: the job stops as interrupted.
  const std::vector<Case> cases = {
      {"the marker of the sealed plan", marker, "completed"},
      {"a marker the plan does not hold", "CREATE_DATABASE:" + sealed.Hash + ":7", "interrupted"},
  };
  auto admin = driver::NewDriver("postgresql").value();
  ASSERT_TRUE(admin->Connect(Context(), cvx::testing::config_for(server, "postgresql", "postgres")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier attempt: its lease ran out a minute ago, with the marker open and the database created.
    const Instant earlier = cvx::now() - std::chrono::seconds(120);
    domain::TransferJob first = launchAndClaim(sealed, std::nullopt, "owner-a", earlier);
    // Begun one second after the claim, well inside the 60 s lease, under the owner and fence of
    // that claim.
    CVX_ASSERT_OK(effects->Begin(Context(), first.ID, "owner-a", first.ExecutionFence, "action", c.openMarker, "",
                                 earlier + std::chrono::seconds(1)));
    // Does what the earlier attempt had done on the server before it stopped. An execution that
    // simply repeated the action would now fail, because the database exists.
    ASSERT_TRUE(admin->ExecSQL(Context(), "CREATE DATABASE \"" + name + "\""));
    // Possible because the first lease ended 60 s ago. The job is read again afterwards, since
    // `first` still carries the old owner and fence.
    auto claim = jobs->ClaimExecution(Context(), first.ID, "owner-b", std::chrono::seconds(60), cvx::now());
    ASSERT_TRUE(claim) << claim.error().text();
    domain::TransferJob job = stored(first.ID);
    ASSERT_EQ(job.EffectMarker, c.openMarker);
    lines->clear();
    hub->messages.clear();
    execute(job, collaborators());

    domain::TransferJob after = stored(job.ID);
    EXPECT_EQ(after.Status.str(), c.status) << after.ErrorSummary;
    if (c.status == "completed") {
      EXPECT_EQ(after.EffectPhase.str(), "none");
      EXPECT_EQ(after.TotalRowsWritten, 3);
      EXPECT_EQ(hub->of("completion").size(), 1u);
    } else {
      EXPECT_EQ(after.EffectMarker, c.openMarker);  // left for an operator
      // As with the refused action above, the reason is found in the log and not in the summary.
      EXPECT_EQ(after.ErrorSummary, "");
      EXPECT_THAT(linesStarting("ERROR"),
                  ::testing::ElementsAre(AllOf(StartsWith("ERROR resumed destination action reconciliation failed"),
                                               HasSubstr("resumed destination action marker does not match sealed "
                                                         "plan"))));
      EXPECT_THAT(hub->of("completion"), IsEmpty());
    }
    // Both cases use the same database name, so it has to be gone before the next one creates it.
    EXPECT_TRUE(admin->ExecSQL(Context(), "DROP DATABASE \"" + name + "\""));
  }
  (void)admin->Close();  // only releases the connections
}

// Built on the base fixture and not on the PostgreSQL one, so it needs only the MariaDB server.
TEST_F(ExecutionTest, SQLiteIntoANewMariaDBCatalogue) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  domain::Connection source = sqliteSource(kClientTable);
  // The process id keeps test runs on the same server from using each other's database.
  const std::string name = "cvx_t_exec_" + std::to_string(::getpid());
  domain::Connection target = serverDestination(server, "mariadb", name);
  // In MariaDB the namespace is the database itself, so the same name stands for both.
  auto destination = target::NewResolvedDestination("mariadb", name, "catalog", name, "explicit", "create_if_missing");
  const domain::DestinationNamespace selection{
      .Mode = "explicit", .Name = name, .CreatePolicy = "create_if_missing", .Origin = "user"};
  // The missing catalogue is stated as a missing namespace while the database counts as present.
  // That keeps CREATE_DATABASE, which is refused for this dialect, out of the plan. The connection
  // is made without a database because the catalogue does not exist yet.
  const assurance::DestinationPlan sealed =
      livePlan(source, target, destination.value(), selection, "", {"CLIENT"}, true, false);
  domain::TransferJob job = launchAndClaim(sealed);
  jobExecFn(collaborators())(Context(), job);

  domain::TransferJob after = stored(job.ID);
  EXPECT_EQ(after.Status.str(), "completed") << after.ErrorSummary;
  EXPECT_EQ(after.TotalRowsWritten, 3);
  ASSERT_EQ(hub->of("completion").size(), 1u);
  EXPECT_EQ(countRows(cvx::testing::config_for(server, "mariadb", name), "CLIENT"), 3);

  auto d = driver::NewDriver("mariadb").value();
  // Connects without naming a database, as the server-level connection is enough to drop the
  // catalogue.
  ASSERT_TRUE(d->Connect(Context(), cvx::testing::config_for(server, "mariadb", "")));
  EXPECT_TRUE(d->ExecSQL(Context(), "DROP DATABASE `" + name + "`"));
  (void)d->Close();  // only releases the connections
}

}  // namespace
}  // namespace cvx::jobs
