// The migration run with scripted table outcomes over real SQLite source files: report JSON and job status,
// pipeline orderings, the three execution paths, totals, introspection, events, and the cancelled run.
#include "transfer/migration/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>

#include "support/matchers.hpp"
#include "transfer/migration/fixture.hpp"

namespace cvx::transfer {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Without a single success the job is failed, even when no table was attempted (0/0). Success
// alone gives completed, and a mix such as 2/1 gives partial.
TEST(DeriveJobStatus, FromTheCountsOfAFinishedRun) {
  struct Case {
    int succeeded, failed;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{0, 0, "failed"}, {0, 4, "failed"}, {3, 0, "completed"}, {2, 1, "partial"}}) {
    EXPECT_EQ(DeriveJobStatus(c.succeeded, c.failed), c.status) << c.succeeded << "/" << c.failed;
  }
}

// The text is compared whole, field order included. It also shows which fields depend on their
// value: errors and dependency_level appear for the child and not for the parent, which has no
// error and level 0.
TEST(MigrationReport, JSONWithTimesInNanosecondsAndEmptyListsLeftOut) {
  MigrationReport r;
  r.StartTime = *parse_rfc3339("2026-03-04T10:00:00.123456789Z");
  r.EndTime = *parse_rfc3339("2026-03-04T10:00:02.5Z");
  // From 0.123456789 s to 2.5 s is 2.376543211 s, printed as the whole number 2376543211.
  r.Duration = r.EndTime - r.StartTime;
  r.TablesAttempted = 2;
  r.TablesSucceeded = 1;
  r.TablesFailed = 1;
  r.TotalRows = 7;
  r.BytesTransferred = 300;
  // No status is given here: the "completed" in the expected text is the default of a TableResult.
  TableResult ok{.TableName = "parent", .RowsWritten = 7, .BytesWritten = 300};
  TableResult blocked{.TableName = "child", .Status = "blocked_dependency", .DependencyLevel = 1};
  blocked.Errors.push_back({.Error = "not executed: parent table \"parent\" did not complete"});
  r.TableResults = {ok, blocked};
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"start_time":"2026-03-04T10:00:00.123456789Z","end_time":"2026-03-04T10:00:02.5Z",)"
            R"("duration":2376543211,"tables_attempted":2,"tables_succeeded":1,"tables_failed":1,)"
            R"("total_rows_transferred":7,"bytes_transferred":300,"table_results":[)"
            R"({"table_name":"parent","status":"completed","rows_read":0,"rows_written":7,"bytes_written":300,)"
            R"("duration_ms":0},{"table_name":"child","status":"blocked_dependency","rows_read":0,"rows_written":0,)"
            R"("bytes_written":0,"duration_ms":0,"errors":[{"batch_number":0,"row_range":"","error":)"
            R"("not executed: parent table \"parent\" did not complete","sql":""}],"dependency_level":1}]})");

  // These lists are filled after the first dump, which showed that empty ones do not appear at
  // all. The verification has no key-range result, and its JSON has no field for it either.
  r.Verifications.push_back({.TableName = "parent", .Status = "failed"});
  r.Errors = {"table \"x\" transfer failed"};
  const json::Json j = r.to_json();
  EXPECT_EQ(json::dump(j["verifications"]), R"([{"table_name":"parent","status":"failed","source_count":0,)"
                                            R"("target_count":0,"difference":0}])");
  EXPECT_EQ(json::dump(j["errors"]), R"(["table \"x\" transfer failed"])");
}

// Reduces the pipelines to their source names so that an order can be compared as a list of words.
std::vector<std::string> names(const std::vector<TableSettings*>& ps) {
  std::vector<std::string> out;
  for (const TableSettings* p : ps) out.push_back(p->SourceTableName);
  return out;
}

TEST(PipelineOrder, ParentsFirstAndPlanOrder) {
  // The vector gets its full size at once and is not resized later, so the pointers taken to its
  // elements below stay valid.
  std::vector<TableSettings> ps(4);
  const std::vector<std::string> given = {"C", "B", "A", "X"};
  std::vector<TableSettings*> ptrs;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    ps[i].SourceTableName = ps[i].TableName = given[i];
    ptrs.push_back(&ps[i]);
  }
  DependencyPlan plan;
  // The plan and the pipelines do not match exactly, on purpose: "Gone" has a level but no
  // pipeline, and X has a pipeline but no level. Both orderings must pass over the first and keep
  // the second.
  plan.Levels = {{"A", "Gone"}, {"B"}, {"C"}};
  plan.Parents = {{"A", {}}, {"B", {"A"}}, {"C", {"B", "Gone"}}, {"X", {}}};
  // C is asked for first but needs B, and B needs A, so the three come out reversed; X needs
  // nothing and stays at the end.
  EXPECT_THAT(names(orderParentsFirst(ptrs, plan)), ElementsAre("A", "B", "C", "X"));
  // Independent tables keep their order; a cycle ends at the table seen again.
  EXPECT_THAT(names(orderParentsFirst(ptrs, DependencyPlan{})), ElementsAre("C", "B", "A", "X"));
  DependencyPlan cycle;
  cycle.Parents = {{"C", {"B"}}, {"B", {"C"}}};
  // Starting at C, its parent B is visited first; B's parent C has already been seen, so B is
  // placed and C after it. A and X have no entry in this plan and keep their order.
  EXPECT_THAT(names(orderParentsFirst(ptrs, cycle)), ElementsAre("B", "C", "A", "X"));

  pipelineOrder byPlan = orderPipelinesByPlan(ptrs, plan);
  EXPECT_THAT(names(byPlan.pipelines), ElementsAre("A", "B", "C", "X"));
  // A level is kept only for tables that have both a level and a pipeline, so neither "Gone" nor X
  // is in the map.
  EXPECT_EQ(byPlan.levels, (std::map<std::string, int, std::less<>>{{"A", 0}, {"B", 1}, {"C", 2}}));
}

// What the scripted pipeline of a table gives.
struct Script {
  std::string status = "completed";  // the result's status, "" for no result
  std::string error;                 // an error beside it
  std::int64_t rows = 1;
  std::int64_t unwritten = 0;
  std::vector<std::string> unwrittenRanges;
};

// A run over a SQLite source file whose table pipelines follow scripts. The destination is an unconnected
// PostgreSQL adapter (append mode: nothing is sent to it) or a SQLite file.
struct ScriptedRun {
  // Must be declared before source: members are initialised in the order of declaration, and
  // source is built from files.source.
  SourceFiles files;
  std::shared_ptr<CountingSource> source;
  FullMigration m;
  std::map<std::string, Script> scripts;
  // Guards ran and seen, which the pipelines of several workers may fill at the same time. The
  // tests read both after Run has returned.
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<PipelineSettings> seen;  // copies of the run's and the table's settings as each table ran
  std::function<void(const std::string&)> onTable;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  // Prepares the run without starting it. A test then sets its scripts, selection and switches,
  // and calls m.Run.
  explicit ScriptedRun(const std::vector<std::string>& tables, std::string_view dest = "postgresql", int workers = 1)
      : files(tables), source(std::make_shared<CountingSource>(files.source)) {
    driver::ConnectionConfig d;
    if (dest == "sqlite") {
      d = sqliteFile(files.dir / "dest.sqlite");
      m.Tables.DestDriver = connectDriver(d);
    } else {
      d.Host = "127.0.0.1";
      d.Database = "appdb";
      m.Tables.DestDriver = std::shared_ptr<driver::Driver>(*driver::NewDriver(dest));
    }
    m.Config = configInto(files.dir / "source.sqlite", dest, d);
    m.Config.WorkerCount = workers;
    m.Tables.SourceDriver = source;
    // The logger writes into the same list of lines that logged reads, so records can be checked
    // after the run.
    m.Tables.Logger = logging::Logger(std::make_shared<LogLines>(lines));
    m.Tables.Hub = hub;
    m.Tables.JobID = "job-7";
    // Takes the place of the real table pipeline. The function holds the address of this object,
    // so the object must stay where it was built; the mutex member already rules out copying and
    // moving it.
    m.executePipeline = [this](const Context& ctx, const RunSettings& r, const TableSettings& t) {
      const PipelineSettings p{r, t};
      // The hook runs outside the lock, before the table is noted in ran. A test can therefore act
      // in the middle of a table, for example cancel the run, and the table still counts as run.
      if (onTable) onTable(p.TableName);
      Script s;
      {
        std::lock_guard lock(mu);
        ran.push_back(p.TableName);
        seen.push_back(p);
        // A table without a script gets the default one: completed, one row, no error.
        if (auto it = scripts.find(p.TableName); it != scripts.end()) s = it->second;
      }
      Pipeline::Outcome out;
      // The error and the result are set independently, so a script can give a result, an error,
      // or both, and the run's handling of each can be tested.
      if (!s.error.empty()) out.Err = Error(s.error);
      if (!s.status.empty()) {
        // Ten bytes a row keep the byte totals easy to follow: two rows count as 20.
        out.Table = TableResult{
            .TableName = p.TableName, .Status = s.status, .RowsWritten = s.rows, .BytesWritten = 10 * s.rows};
        out.Table->UnwrittenCount = s.unwritten;
        out.Table->UnwrittenRanges = s.unwrittenRanges;
      }
      return out;
    };
  }
  // The body of a destructor runs before the members are destroyed, so the destination is closed
  // while the source files object still exists.
  ~ScriptedRun() { (void)m.Tables.DestDriver->Close(); }

  // Keyed by table name, because the order of the results depends on how the run was executed.
  std::map<std::string, int> levels(const MigrationReport& r) const {
    std::map<std::string, int> out;
    for (const auto& t : r.TableResults) out[t.TableName] = t.DependencyLevel;
    return out;
  }
  // Matching by prefix lets a test name a message without its attributes.
  std::vector<std::string> logged(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : *lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

// The cases differ in how the order comes about: parents pulled forward for one worker, level by
// level for several, and plan order for a SQLite destination. The levels must be the same on all
// these paths, and both tables of a cycle get level 0.
TEST(MigrationRun, ExecutionPaths) {
  struct Case {
    std::string name;
    std::vector<std::string> tables;
    std::string dest;
    int workers;
    std::string sourceMode;  // "classic": a classic-mode HFSQL source over the same file
    std::vector<std::string> order;
    std::map<std::string, int> levels;
    std::vector<std::string> warnings;
  };
  const std::string cap = "WARN file database writes are serialized; capping worker concurrency to 1";
  const std::string unordered =
      "WARN table dependencies could not be ordered; running tables in source order without parent checks";
  const std::vector<Case> cases = {
      {"one worker with a plan",
       shopTables,
       "postgresql",
       1,
       "",
       {"z_customers", "a_orders", "b_lines", "m_notes"},
       {{"z_customers", 0}, {"a_orders", 1}, {"b_lines", 2}, {"m_notes", 0}},
       {}},
      {"one worker with a cycle",
       cycleTables,
       "postgresql",
       1,
       "",
       {"cyc_a", "cyc_b"},
       {{"cyc_a", 0}, {"cyc_b", 0}},
       {}},
      {"four workers with a cycle", cycleTables, "postgresql", 4, "", {}, {{"cyc_a", 0}, {"cyc_b", 0}}, {}},
      {"four workers",
       shopTables,
       "postgresql",
       4,
       "",
       {},  // parallel: order within a level is free
       {{"z_customers", 0}, {"a_orders", 1}, {"b_lines", 2}, {"m_notes", 0}},
       {}},
      {"SQLite with eight workers",
       shopTables,
       "sqlite",
       8,
       "",
       {"m_notes", "z_customers", "a_orders", "b_lines"},
       {{"z_customers", 0}, {"a_orders", 1}, {"b_lines", 2}, {"m_notes", 0}},
       {cap}},
      {"classic HFSQL with eight workers",
       shopTables,
       "postgresql",
       8,
       "classic",
       {"z_customers", "a_orders", "b_lines", "m_notes"},
       {{"z_customers", 0}, {"a_orders", 1}, {"b_lines", 2}, {"m_notes", 0}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run(c.tables, c.dest, c.workers);
    // Only the description of the source changes; the tables still come from the SQLite file. A
    // classic HFSQL source with eight workers must run in the one-worker order, and without the
    // warning about capping.
    if (c.sourceMode == "classic") {
      run.m.Config.Source.SGBDType = domain::SGBDType("hfsql");
      run.m.Config.Source.HFSQLMode = driver::HFSQLMode("classic");
    }
    auto out = run.m.Run(Context());
    ASSERT_FALSE(out.Err) << out.Err->text();
    ASSERT_TRUE(out.Report);
    // With several workers the tables of one level can start in any order, so those cases leave
    // the list empty and rest on the levels.
    if (!c.order.empty()) {
      EXPECT_EQ(run.ran, c.order);
    }
    EXPECT_EQ(run.levels(*out.Report), c.levels);
    // All the scripts are the default ones, so each table that has a level must also count as
    // succeeded.
    EXPECT_EQ(out.Report->TablesSucceeded, static_cast<int>(c.levels.size()));
    // Warnings by message, their attributes cut off.
    std::vector<std::string> warnings;
    // The cut is at whichever attribute comes first. An absent one gives npos, the largest value,
    // so min picks the other, and a line with neither is kept whole.
    for (const auto& l : *run.lines)
      if (l.starts_with("WARN"))
        warnings.push_back(l.substr(0, std::min(l.find(" configured_workers="), l.find(" error="))));
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings == std::vector<std::string>{unordered}) {
      EXPECT_THAT(run.logged(unordered).at(0), HasSubstr("local_only=true"));
    }
    if (c.dest == "sqlite") {
      // The record states the count that was configured, 8, although the run goes on with one
      // worker.
      EXPECT_THAT(run.logged(cap).at(0), HasSubstr("configured_workers=8"));
    }
  }
}

TEST(MigrationRun, TablesOfALevelReadASQLiteSourceAtOnce) {
  // Each table keeps its source cursor open until the other one has opened its own: on the source adapter's
  // single connection the second cursor would wait for the first until its context ends.
  ScriptedRun run({"CREATE TABLE t1 (id INTEGER PRIMARY KEY)", "CREATE TABLE t2 (id INTEGER PRIMARY KEY)",
                   "INSERT INTO t1 VALUES (1)", "INSERT INTO t2 VALUES (2)"},
                  "postgresql", 2);
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  std::vector<const driver::Driver*> sources;
  // Replaces the scripted pipeline set by the constructor, so neither the scripts nor ran play a
  // part in this test.
  run.m.executePipeline = [&](const Context& ctx, const RunSettings& r, const TableSettings& p) {
    Pipeline::Outcome out;
    // Limits how long opening the cursor may take, so that a blocked second cursor ends as an
    // error instead of hanging the test.
    auto [bounded, cancel] = with_timeout(ctx, std::chrono::seconds(5));
    // The adapter is asked for through the settings, as the run may give a table one of its own in
    // place of the shared one.
    auto rows = p.source(r)->StreamRows(bounded, "SELECT id FROM " + p.SourceTableName);
    if (!rows) {
      out.Err = rows.error();
      return out;
    }
    bool both = false;
    {
      std::unique_lock lock(mu);
      ++open;
      sources.push_back(p.source(r).get());
      cv.notify_all();
      // The wait gives up the lock, which lets the other table in to raise the count. The second
      // table finds open == 2 and goes straight on; the first wakes and goes on too, both cursors
      // still open.
      both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return open == 2; });
    }
    EXPECT_TRUE((*rows)->Next());
    (void)(*rows)->Close();  // the one row was read
    // If the other table never arrived, the status is failed and the count of two successes below
    // does not come out.
    out.Table = TableResult{.TableName = p.TableName, .Status = both ? "completed" : "failed", .RowsWritten = 1};
    return out;
  };
  auto out = run.m.Run(Context());
  ASSERT_TRUE(out.Report) << out.Err->text();
  EXPECT_EQ(out.Report->TablesSucceeded, 2);
  ASSERT_EQ(sources.size(), 2u);
  // Neither table may have read through the shared adapter. The stored pointers are only compared,
  // never followed, so it does not matter whether those adapters still exist.
  EXPECT_NE(sources[0], run.m.Tables.SourceDriver.get());
  EXPECT_NE(sources[1], run.m.Tables.SourceDriver.get());
  // Back on the shared adapter once the tables ended; it still answers.
  auto rows = run.m.Tables.SourceDriver->StreamRows(Context(), "SELECT id FROM t1");
  ASSERT_TRUE(rows) << rows.error().text();
  (void)(*rows)->Close();  // only its opening matters
}

// Runs the same four tables with three batch sizes and a selection, then once without a selection,
// and looks at the settings each pipeline was handed.
TEST(MigrationRun, PipelinesGetTheRunsSettings) {
  for (int batch : {0, -3, 200}) {
    SCOPED_TRACE(batch);
    ScriptedRun run(shopTables, "sqlite");
    run.m.Config.BatchSize = batch;
    // The configuration has this switch on, yet a_orders and m_notes end with it off below: once
    // tables are selected, the selection's own switches decide.
    run.m.Config.PreserveIndexes = true;
    // Selected names match trimmed and without case.
    run.m.SelectedTables = {{.TableName = " A_ORDERS ", .CreateTable = true},
                            {.TableName = "b_lines", .PreserveIndexes = true},
                            {.TableName = "M_notes"},
                            {.TableName = "z_customers", .CreateTable = true, .PreserveIndexes = true}};
    auto out = run.m.Run(Context());
    ASSERT_TRUE(out.Report) << out.Err->text();
    ASSERT_EQ(run.seen.size(), 4u);
    std::map<std::string, std::pair<bool, bool>> options;
    for (const PipelineSettings& p : run.seen) {
      options[p.TableName] = {p.Options.CreateTable, p.Options.PreserveIndexes};
      // Zero and negative sizes fall back to 5000; 200 is taken as given.
      EXPECT_EQ(p.BatchSize, batch == 200 ? 200 : 5000);
      EXPECT_EQ(p.SourceTableName, p.TableName);
      EXPECT_EQ(p.TargetObject.Name(), p.TableName);
      EXPECT_TRUE(p.IsolateRejectedRows);
      EXPECT_EQ(p.JobID, "job-7");
      EXPECT_EQ(p.Progress, run.m.Tables.Progress);
      EXPECT_TRUE(p.Options.HFSQLPassword.empty());
      ASSERT_TRUE(p.SourceSchema);
      EXPECT_EQ(p.SourceSchema->Name, p.TableName);
      // The replace-mode tables of the run; the append-mode tables are outside it.
      std::vector<std::string> plan;
      for (const auto& o : p.PlanTables) plan.push_back(o.Name());
      // All four pipelines get this same list, b_lines and m_notes too, although they are not on
      // it themselves. It holds the two tables selected with CreateTable.
      EXPECT_THAT(plan, ElementsAre("a_orders", "z_customers"));
    }
    EXPECT_EQ(options, (std::map<std::string, std::pair<bool, bool>>{{"a_orders", {true, false}},
                                                                     {"b_lines", {false, true}},
                                                                     {"m_notes", {false, false}},
                                                                     {"z_customers", {true, true}}}));
  }
  // Without a selection every table takes the configuration's switches.
  ScriptedRun run(shopTables, "sqlite");
  // CreateTable is not set here, so all the tables are in append mode and the list of replaced
  // tables must be empty for each of them.
  run.m.Config.PreserveIndexes = true;
  ASSERT_TRUE(run.m.Run(Context()).Report);
  ASSERT_EQ(run.seen.size(), 4u);
  for (const PipelineSettings& p : run.seen) {
    EXPECT_FALSE(p.Options.CreateTable);
    EXPECT_TRUE(p.Options.PreserveIndexes);
    EXPECT_TRUE(p.PlanTables.empty());
  }
}

// A failed table's errors say how many rows are missing at the destination and where, the first three
// ranges named.
TEST(MigrationRun, AFailedTableNamesItsMissingRows) {
  ScriptedRun run(shopTables);
  run.scripts["m_notes"] = {.status = "failed", .rows = 800, .unwritten = 150};
  // Four ranges go in, and three come out followed by "...". The count is that of all four: 50 +
  // 50 + 25 + 25 = 150.
  run.scripts["m_notes"].unwrittenRanges = {"101-150", "301-350", "501-525", "701-725"};
  auto out = run.m.Run(Context());
  ASSERT_TRUE(out.Report);
  // No table depends on m_notes, so no line about tables that were not executed follows.
  EXPECT_THAT(out.Report->Errors,
              ElementsAre("table \"m_notes\" transfer failed: 150 row(s) not written (rows 101-150, 301-350, "
                          "501-525, ...)"));
}

TEST(MigrationRun, TotalsAndErrorsInOrder) {
  // One worker, parents first: z_customers fails, so a_orders and then b_lines are withheld; m_notes is
  // cancelled by its pipeline.
  ScriptedRun run(shopTables);
  // Rows written before the failure still count, so the totals below are 2 rows and 2 x 10 = 20
  // bytes.
  run.scripts["z_customers"] = {.status = "failed", .error = "boom", .rows = 2};
  run.scripts["m_notes"] = {.status = "cancelled", .rows = 0};
  auto out = run.m.Run(Context());
  ASSERT_TRUE(out.Report);
  const MigrationReport& r = *out.Report;
  EXPECT_EQ(run.ran, (std::vector<std::string>{"z_customers", "m_notes"}));
  EXPECT_EQ(r.TablesAttempted, 4);
  EXPECT_EQ(r.TablesSucceeded, 0);
  // The failed table and the two withheld ones make three. The cancelled m_notes is in neither
  // count, which is why 0 + 3 is one less than the 4 attempted.
  EXPECT_EQ(r.TablesFailed, 3);
  EXPECT_EQ(r.TotalRows, 2);
  EXPECT_EQ(r.BytesTransferred, 20);
  // The withheld tables share one line with their number, and the cancelled table adds none.
  EXPECT_THAT(r.Errors, ElementsAre("table \"z_customers\" transfer failed",
                                    "2 table(s) not executed: a parent table did not complete"));
  ASSERT_EQ(r.TableResults.size(), 4u);
  EXPECT_EQ(r.TableResults[1].Status, "blocked_dependency");
  ASSERT_EQ(r.TableResults[1].Errors.size(), 1u);
  EXPECT_EQ(r.TableResults[1].Errors[0].Error, "not executed: parent table \"z_customers\" did not complete");
  // b_lines names a_orders, the parent it was waiting for, although a_orders was itself withheld
  // and the failure began in z_customers.
  EXPECT_EQ(r.TableResults[2].Errors[0].Error, "not executed: parent table \"a_orders\" did not complete");
  EXPECT_EQ(run.logged("WARN table not executed because its parent table did not complete").size(), 2u);
  EXPECT_THAT(run.logged("WARN table not executed")[0], HasSubstr("local_only=true"));
  // The text "boom" is in the log record; the report's line for the run says only that the
  // transfer failed.
  EXPECT_THAT(run.logged("ERROR table transfer failed, continuing with remaining tables"),
              ElementsAre("ERROR table transfer failed, continuing with remaining tables table=\"z_customers\" "
                          "error=\"boom\" local_only=true"));
}

// Two kinds of error are compared under one and four workers: m_notes gives an error without a
// result, z_customers an error beside a completed result. The first must become a failed table,
// the second must not.
TEST(MigrationRun, ResultsMadeForPipelinesThatGaveNone) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    ScriptedRun run(shopTables, "postgresql", workers);
    run.scripts["m_notes"] = {.status = "", .error = "pipeline: snapshot identity"};
    run.scripts["z_customers"] = {.status = "completed", .error = "post-transfer warning", .rows = 3};
    auto out = run.m.Run(Context());
    ASSERT_TRUE(out.Report);
    const MigrationReport& r = *out.Report;
    // Results are looked up by name because their position changes with the number of workers.
    // What find returns is used unchecked, so ask only for tables of the run.
    auto of = [&](std::string_view t) { return *std::ranges::find(r.TableResults, t, &TableResult::TableName); };
    const TableResult notes = of("m_notes");
    EXPECT_EQ(notes.Status, "failed");
    ASSERT_EQ(notes.Errors.size(), 1u);
    // The result made by the run has the pipeline's error text and default values in the other
    // fields of the entry.
    EXPECT_EQ(notes.Errors[0], (BatchError{.Error = "pipeline: snapshot identity"}));
    // A result beside an error is kept as returned.
    EXPECT_EQ(of("z_customers").Status, "completed");
    EXPECT_EQ(of("z_customers").RowsWritten, 3);
    EXPECT_EQ(r.TablesSucceeded, 3);
    EXPECT_EQ(r.TablesFailed, 1);
    // The parallel runner writes no record of its own.
    EXPECT_EQ(run.logged("ERROR table transfer failed, continuing").size(), workers == 1 ? 2u : 0u);
  }
}

TEST(MigrationRun, EventsThroughTheTracker) {
  ScriptedRun run(shopTables);
  auto out = run.m.Run(Context());
  ASSERT_TRUE(out.Report);
  ASSERT_TRUE(run.m.Tables.Progress);  // made on the hub by the run
  std::vector<std::string> seen;
  for (const auto& m : run.hub->messages)
    seen.push_back(m["phase"].get<std::string>() + ":" + m["table_name"].get<std::string>());
  // One start message per table, in the order the tables run, between the unnamed messages for the
  // phases of the whole run.
  EXPECT_THAT(seen, ElementsAre("introspect:", "prepare_target:", "transfer:z_customers", "transfer:a_orders",
                                "transfer:b_lines", "transfer:m_notes", "finalize:"));
  EXPECT_EQ(run.hub->messages.front().dump(),
            R"({"type":"progress","job_id":"job-7","table_name":"","rows_read":0,"total_rows":0,"rows_written":0,)"
            R"("batch_number":0,"errors_count":0,"speed_rows_sec":0.0,"eta_seconds":0,"phase":"introspect"})");

  // Without a job ID nothing is sent, even though a hub is there to receive it.
  ScriptedRun noJob(shopTables);
  noJob.m.Tables.JobID.clear();
  ASSERT_TRUE(noJob.m.Run(Context()).Report);
  EXPECT_TRUE(noJob.hub->messages.empty());

  // Without a hub no tracker is made at all, and the run has to finish with Progress left null.
  ScriptedRun noHub(shopTables);
  noHub.m.Tables.Hub = nullptr;
  ASSERT_TRUE(noHub.m.Run(Context()).Report);
  EXPECT_FALSE(noHub.m.Tables.Progress);
}

TEST(MigrationRun, CancelledDuringTheSecondOfThreeTables) {
  ScriptedRun run({"CREATE TABLE t1 (id INTEGER PRIMARY KEY)", "CREATE TABLE t2 (id INTEGER PRIMARY KEY)",
                   "CREATE TABLE t3 (id INTEGER PRIMARY KEY)"});
  run.m.Config.VerifyAfterTransfer = true;
  // The cancel function is called from inside the second pipeline: t1 is complete by then, t2 is
  // under way and t3 has not begun.
  auto [ctx, cancel] = with_cancel(Context());
  run.onTable = [&](const std::string& t) {
    if (t == "t2") cancel();
  };
  // The scripted pipeline does not look at its context, so the result of a table cut short is
  // given by hand.
  run.scripts["t2"] = {.status = "cancelled", .rows = 0};
  auto out = run.m.Run(ctx);
  // A cancelled run is not an error of Run: the report still comes back, with what was done until
  // then.
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  const MigrationReport& r = *out.Report;
  EXPECT_EQ(run.ran, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(r.TableResults[2].TableName, "t3");
  // The pipeline of t3 was never called, so the run itself made this result, without an error
  // text.
  EXPECT_EQ(r.TableResults[2].Status, "cancelled");
  EXPECT_TRUE(r.TableResults[2].Errors.empty());
  // Only t1 is counted, since a cancelled table is neither a success nor a failure.
  EXPECT_EQ(r.TablesSucceeded + r.TablesFailed, 1);
  EXPECT_TRUE(r.Verifications.empty());
  // Verification was switched on, so its absence is explained in the report instead of passing
  // silently.
  EXPECT_THAT(r.Errors, ElementsAre("foreign keys and verification skipped: the run was cancelled"));
  EXPECT_EQ(run.hub->messages.back()["phase"], "finalize");
  // t3 never got a table-start message.
  for (const auto& m : run.hub->messages) EXPECT_NE(m["table_name"], "t3");
}

TEST(MigrationRun, VerifiesOnlyCompletedTables) {
  // The scripted pipelines write nothing, so the completed table's verification cannot count its copy.
  ScriptedRun run(shopTables, "sqlite");
  run.m.Config.VerifyAfterTransfer = true;
  run.scripts["m_notes"] = {.status = "failed"};
  run.scripts["z_customers"] = {.status = "failed"};
  auto out = run.m.Run(Context());
  ASSERT_TRUE(out.Report);
  // With m_notes failed and z_customers holding back a_orders and b_lines, no table completed and
  // nothing is left to verify.
  ASSERT_EQ(out.Report->Verifications.size(), 0u);

  ScriptedRun one(shopTables, "sqlite");
  one.m.Config.VerifyAfterTransfer = true;
  one.scripts["z_customers"] = {.status = "failed"};
  out = one.m.Run(Context());
  ASSERT_TRUE(out.Report);
  // Here m_notes completes, while a_orders and b_lines still wait behind the failed z_customers,
  // so one verification is left.
  ASSERT_EQ(out.Report->Verifications.size(), 1u);
  // A verification that could not be carried out is still listed, as failed with zero counts. The
  // cause is in the log record below and not in this JSON.
  EXPECT_EQ(json::dump(out.Report->Verifications[0].to_json()),
            R"({"table_name":"m_notes","status":"failed","source_count":0,"target_count":0,"difference":0})");
  ASSERT_EQ(one.logged("WARN verification failed for table").size(), 1u);
  EXPECT_THAT(one.logged("WARN verification failed for table")[0], HasSubstr("table=\"m_notes\" error="));
}

TEST(Introspection, SelectionsAndSkippedTables) {
  {
    // Client/Server HFSQL: the selection is the list; the catalogue is never read.
    ScriptedRun run(shopTables);
    // The engine and a host are set but no mode, and that is treated as Client/Server; the classic
    // block below sets its mode explicitly.
    run.m.Config.Source.SGBDType = domain::SGBDType("hfsql");
    run.m.Config.Source.Host = "hf.local";
    run.m.SelectedTables = {
        {.TableName = " m_notes "}, {.TableName = "M_NOTES"}, {.TableName = "M_Notes"}, {.TableName = "   "}};
    auto got = run.m.introspectSource(Context());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(run.source->listings, 0);
    // Three spellings and a blank name come down to one read, under the first spelling without its
    // blanks.
    EXPECT_THAT(run.source->schemaReads, ElementsAre("m_notes"));
    EXPECT_EQ(got->schemas.size(), 1u);
    EXPECT_EQ(run.logged("INFO introspecting selected known HFSQL tables without remote catalog").at(0),
              "INFO introspecting selected known HFSQL tables without remote catalog tables_count=1");

    // A selection holding only blank names is refused with an error. It does not fall back to
    // listing the catalogue as an absent selection would.
    run.m.SelectedTables = {{.TableName = " "}, {.TableName = ""}};
    auto blank = run.m.Run(Context());
    EXPECT_FALSE(blank.Report);
    ASSERT_TRUE(blank.Err);
    EXPECT_EQ(blank.Err->text(), "[migration:introspect] introspect (sgbd=hfsql, host=hf.local, db=" +
                                     run.m.Config.Source.Database + "): no valid selected HFSQL table");
  }
  {
    // Classic HFSQL lists, then keeps the selected names compared without case and blanks.
    ScriptedRun run(shopTables);
    run.m.Config.Source.SGBDType = domain::SGBDType("hfsql");
    run.m.Config.Source.HFSQLMode = driver::HFSQLMode("classic");
    run.m.SelectedTables = {{.TableName = "  Z_CUSTOMERS "}, {.TableName = "m_notes"}};
    auto got = run.m.introspectSource(Context());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(run.source->listings, 1);
    // The reads follow the catalogue in order and spelling, not the selection, which named the
    // customers first and in capitals.
    EXPECT_THAT(run.source->schemaReads, ElementsAre("m_notes", "z_customers"));
    EXPECT_EQ(run.logged("INFO [debug] introspectSource: filtered tables by model selection").at(0),
              "INFO [debug] introspectSource: filtered tables by model selection all_tables=4 selected_tables=2");
  }
  {
    // An unreadable schema is skipped, named, and not attempted.
    ScriptedRun run(shopTables);
    // Makes the source refuse the schema of this one table while the others stay readable.
    run.source->failSchema = "m_notes";
    auto out = run.m.Run(Context());
    ASSERT_TRUE(out.Report);
    // Four tables are listed and three attempted: a skipped table has neither a result nor a place
    // in the counts, and the report's errors are where it is named.
    EXPECT_EQ(out.Report->TablesAttempted, 3);
    EXPECT_EQ(out.Report->TableResults.size(), 3u);
    EXPECT_THAT(out.Report->Errors, ElementsAre("skipped table \"m_notes\": introspection failed"));
    EXPECT_THAT(run.ran, ::testing::Not(::testing::Contains("m_notes")));
    EXPECT_EQ(run.logged("WARN failed to introspect table, skipping").at(0),
              "WARN failed to introspect table, skipping table=\"m_notes\" error=\"sqlite: no such table\"");
    EXPECT_EQ(run.logged("INFO source introspection complete").at(0),
              "INFO source introspection complete tables_found=4 tables_introspected=3 tables_skipped=1");
  }
}

// The table is declared as Staff and refers to staff. SQLite compares table names without case, so
// this is a reference to itself and must be recognised as one.
TEST(MigrationRun, SQLiteDestinationRefusesSelfReferencesAnyCase) {
  ScriptedRun run({"CREATE TABLE Staff (id INTEGER PRIMARY KEY, boss INTEGER, "
                   "CONSTRAINT fk_boss FOREIGN KEY (boss) REFERENCES staff(id))"},
                  "sqlite");
  auto out = run.m.Run(Context());
  EXPECT_FALSE(out.Report);
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->text(), HasSubstr("on table \"Staff\" cannot be loaded safely with immediate constraint "
                                         "enforcement"));
  // The refusal comes before the first pipeline, so no table has been started and there is no
  // report to return.
  EXPECT_TRUE(run.ran.empty());
}

}  // namespace
}  // namespace cvx::transfer
