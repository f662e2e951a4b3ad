// One table end to end: a SQLite source table moved by Execute into a SQLite file and into the PostgreSQL,
// MariaDB and Firebird test servers, with a scripted cursor over the real source for read failures and
// cancellation, and a scripted DDL generator for the pre- and post-transfer statements.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "convert/type_converter.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"
#include "transfer/forwarding_driver.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/replay.hpp"
#include "transfer/recording_hub.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::connectDriver;
using testing::envOf;
using testing::execAll;
using testing::RecordingHub;

// Every record as "LEVEL message key=json ...".
class LogCapture : public logging::Handler {
 public:
  // The vector is shared with the test, which reads it after the run, while the attributes belong
  // to this handler and open the attribute part of its lines.
  explicit LogCapture(std::shared_ptr<std::vector<std::string>> lines, std::vector<logging::Attr> attrs = {})
      : lines_(std::move(lines)), attrs_(std::move(attrs)) {}
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    // Values are written as JSON, so a text appears in quotes, as in table="items", and a number
    // or a boolean bare, as in row=5. Expected texts in the tests must follow this.
    std::string line = logging::LevelText(r.level) + " " + r.message;
    for (const auto& a : attrs_) line += " " + a.key + "=" + a.value.ToJSON().dump();
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.ToJSON().dump();
    // The line is built before the lock is taken, so threads that log at the same time wait just
    // for the append.
    std::lock_guard lock(mu);
    lines_->push_back(line);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    // The derived handler starts from the attributes held so far and adds the new ones at the end.
    // The order in the line is thus the order in which they were given, with those of the record
    // last.
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<LogCapture>(lines_, std::move(all));
  }

 private:
  // Shared by the whole class, because the handlers made by WithAttrs append to one vector.
  static inline std::mutex mu;
  std::shared_ptr<std::vector<std::string>> lines_;
  std::vector<logging::Attr> attrs_;
};

// What the scripted cursor does to the rows of the real one.
struct CursorScript {
  // Positions start at 1 and 0 switches a failure off: the count is at least 1 once a row is
  // delivered, and failAfter is used when above 0.
  int failScanAt = 0;              // the scan of this delivered row fails
  int failAfter = 0;               // the cursor stops with an error after this many rows
  std::function<void(int)> onRow;  // told each delivered row's position
};

// Passes the calls on to the real cursor and counts the rows Next delivers. The failures and the
// callback depend on that count, so a test can place an event at an exact row.
class ScriptedCursor : public driver::RowIterator {
 public:
  ScriptedCursor(std::unique_ptr<driver::RowIterator> inner, CursorScript s) : inner_(std::move(inner)), s_(s) {}
  Result<void> Close() override { return inner_->Close(); }
  Result<std::vector<std::string>> Columns() override { return inner_->Columns(); }
  Result<void> Err() override {
    // Once the script has broken the cursor, this error hides the state of the real one, which has
    // met no failure.
    if (broken_) return fail("sqlite: connection lost");
    return inner_->Err();
  }
  bool Next() override {
    // The test comes before the real cursor moves. With failAfter at 12, twelve rows are delivered
    // and the thirteenth call gives false. A reader must then ask Err to tell this from the end of
    // the table.
    if (s_.failAfter > 0 && delivered_ == s_.failAfter) {
      broken_ = true;
      return false;
    }
    if (!inner_->Next()) return false;
    ++delivered_;
    // The callback runs inside Next, on the reading thread, before the row is scanned. Whatever it
    // waits for holds the reader back, and a cancellation made here comes before the row is taken.
    if (s_.onRow) s_.onRow(delivered_);
    return true;
  }
  Result<void> Scan(std::span<const sql::Dest> dest) override {
    // The real cursor stays on this row and the next call to Next moves past it, so one row is
    // lost and reading can go on.
    if (delivered_ == s_.failScanAt) return fail("sql: Scan error on column index 2: converting \"x\" to int64");
    return inner_->Scan(dest);
  }
  using RowIterator::Scan;

 private:
  std::unique_ptr<driver::RowIterator> inner_;
  // A copy of the script, so each cursor opened on the source counts from zero.
  CursorScript s_;
  int delivered_ = 0;
  bool broken_ = false;
};

// The real SQLite adapter, whose full-table cursors follow a script.
class ScriptedSource : public testing::ForwardingDriver {
 public:
  ScriptedSource(std::shared_ptr<driver::Driver> inner, CursorScript s)
      : ForwardingDriver(std::move(inner)), s_(std::move(s)) {}
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context& ctx, std::string_view q) override {
    auto it = inner_->StreamRows(ctx, q);
    // Full-table reads are recognised by how their text begins. Other queries get the real cursor
    // and do not move the script's count, and a query that failed is handed back as it came.
    if (!it || !q.starts_with("SELECT * FROM")) return it;
    return std::unique_ptr<driver::RowIterator>(std::make_unique<ScriptedCursor>(std::move(*it), s_));
  }

 private:
  CursorScript s_;
};

// The engine's generator with chosen pre- and post-transfer statements.
class ScriptedDDL : public ddl::DDLGenerator {
 public:
  ScriptedDDL(std::shared_ptr<const ddl::DDLGenerator> inner, std::vector<std::string> pre,
              std::vector<std::string> post)
      : inner_(std::move(inner)), pre_(std::move(pre)), post_(std::move(post)) {}
  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& r,
                                                 std::span<const driver::IndexInfo> i) const override {
    return inner_->CreateIndexes(r, i);
  }
  Result<std::string> CreateTable(const target::ObjectRef& r, const driver::TableSchema* s) const override {
    return inner_->CreateTable(r, s);
  }
  std::string MapColumnType(const driver::ColumnInfo& c) const override { return inner_->MapColumnType(c); }
  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef&,
                                                   const driver::TableSchema*) const override {
    return post_;
  }
  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef&, const driver::TableSchema*) const override {
    // A set error wins over the list: it stands for statements that cannot be generated, which is
    // a different case from a statement that fails when run.
    if (preError) return fail(*preError);
    return pre_;
  }
  // Public because it is set after construction, by the one test that needs it.
  std::optional<Error> preError;
  Result<std::string> TruncateTable(const target::ObjectRef& r) const override { return inner_->TruncateTable(r); }
  std::optional<ddl::CatalogQuery> DependentsQuery(const target::ObjectRef& r) const override {
    return inner_->DependentsQuery(r);
  }
  Result<ddl::CatalogQuery> ColumnsQuery(const target::ObjectRef& r) const override { return inner_->ColumnsQuery(r); }
  std::string CatalogSchema(const target::ObjectRef& r) const override { return inner_->CatalogSchema(r); }
  bool FoldsTableNameCase() const override { return inner_->FoldsTableNameCase(); }
  ddl::ForeignKeyChecksSQL ForeignKeyChecks() const override { return inner_->ForeignKeyChecks(); }
  Result<ddl::DropForm> RecreateDrop(const target::ObjectRef& r, std::string_view t) const override {
    return inner_->RecreateDrop(r, t);
  }
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef& r, std::string_view t) const override {
    return inner_->ResetDrop(r, t);
  }

 private:
  std::shared_ptr<const ddl::DDLGenerator> inner_;
  std::vector<std::string> pre_, post_;
};

driver::ConnectionConfig sqliteConfig(const fs::path& file) {
  driver::ConnectionConfig c;
  c.SGBDType = domain::SGBDType("sqlite");
  c.Database = file.string();
  return c;
}

// A folder of SQLite files made new for each test, with the source table items(id, label, qty) of `rows`
// rows.
struct Files {
  fs::path dir;
  std::shared_ptr<driver::Driver> source;
  // The default of 23 with batches of five gives four full batches and a last one of three. With 0
  // rows the table is still created, empty.
  explicit Files(int rows = 23) {
    // A local array, since mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/cvx_pipeline_XXXXXX";
    dir = ::mkdtemp(tmpl);
    source = connectDriver(sqliteConfig(dir / "source.sqlite"));
    std::vector<std::string> s{"CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT NOT NULL, qty INTEGER)"};
    // Each fourth row has a NULL quantity and the others three times their id: row 4 gives NULL
    // and row 5 gives 15. Ordinary loads thus carry nulls as well.
    for (int i = 1; i <= rows; ++i)
      s.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", 'item " + std::to_string(i) + "', " +
                  (i % 4 == 0 ? std::string("NULL") : std::to_string(i * 3)) + ")");
    execAll(*source, s);
  }
  ~Files() {
    (void)source->Close();
    // Destination files live in this folder too, so a test closes its destination before this
    // object goes.
    fs::remove_all(dir);
  }
};

// One run's settings with what it leaves behind. Hub and lines are shared pointers, so the
// pipeline's copy of the settings writes into the same objects the test reads.
struct TableRun {
  PipelineSettings p;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  TableRun(std::shared_ptr<driver::Driver> source, std::shared_ptr<driver::Driver> dest, std::string_view engine,
           std::string_view ns = {}) {
    p.SourceDriver = std::move(source);
    p.DestDriver = std::move(dest);
    p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(engine));
    p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(std::string(engine)));
    // A small batch makes the expected ranges easy to follow: 1-5, 6-10 and so on. Tests about
    // single failures set it to 1.
    p.BatchSize = 5;
    p.SourceTableName = "items";
    p.TableName = "items";
    p.TargetObject = testing::refFor(*targetDialect(engine), engine == "firebird" ? "ITEMS" : "items", ns);
    // The default here is to replace the destination table. Tests that prepare a table of their
    // own must set this to false.
    p.Options.CreateTable = true;
    p.JobID = "job-1";
    p.Logger = logging::Logger(std::make_shared<LogCapture>(lines));
    p.Hub = hub;
    // The tracker leaves time between two messages, so a test cannot expect one for each batch.
    // The test that does puts in a tracker of 0 ms.
    p.Progress = std::make_shared<ProgressTracker>(hub, 500ms);
  }
  bool logged(std::string_view prefix) const {
    for (const auto& l : *lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Gives the first match, or an empty text when there is none. A check for a substring then fails
  // by itself if the line was not logged.
  std::string line(std::string_view prefix) const {
    for (const auto& l : *lines)
      if (l.starts_with(prefix)) return l;
    return {};
  }
};

std::int64_t countRows(driver::Driver& d, std::string_view table) {
  // A table that cannot be counted gives -1 along with a reported failure, so it cannot pass for
  // an empty one.
  std::int64_t n = -1;
  if (auto r = d.DB()->query_row(Context(), "SELECT COUNT(*) FROM " + std::string(table)).scan(&n); !r)
    ADD_FAILURE() << r.error().text();
  return n;
}

// Waits, ten seconds at most, until the destination holds `rows` rows: the reader runs ahead of the writer,
// so a test that cancels after a batch waits for that batch first.
void awaitRows(driver::Driver& d, std::string_view table, std::int64_t rows) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::int64_t n = -1;
    // A failed query is not reported, just tried again: the table may not exist yet, or may be
    // locked, while the run is still preparing it.
    if (d.DB()->query_row(Context(), "SELECT COUNT(*) FROM " + std::string(table)).scan(&n) && n >= rows) return;
  }
  // Reached when the time is up. The caller goes on after this failure, so a cancellation that
  // follows still takes place and the run can end.
  ADD_FAILURE() << table << " never held " << rows << " rows";
}

TEST(Execute, AMisBuiltPipelineGivesOnlyAnError) {
  PipelineSettings p;
  auto out = Pipeline(p).Execute(Context());
  // The absence of a table result tells settings that are refused from a table that failed, since
  // a failed table still has a result.
  EXPECT_FALSE(out.Table);
  EXPECT_THAT(*out.Err, ErrorText("pipeline: SourceTableName is required"));
  // The checks come in a fixed order: with the source name given, the next missing setting is the
  // one reported.
  p.SourceTableName = "items";
  out = Pipeline(p).Execute(Context());
  EXPECT_FALSE(out.Table);
  EXPECT_THAT(*out.Err, ErrorText("pipeline: TargetObject is required"));
}

TEST(Execute, MovesASQLiteTableInReplaceThenAppendMode) {
  Files f;
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  TableRun run(f.source, dest, "sqlite");
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Table);
  TableResult& r = *out.Table;
  ASSERT_TRUE(r.Phases);
  // The duration must be positive, then it is set to zero together with the phases, because
  // measured times would make the exact text below impossible to compare.
  EXPECT_GT(r.DurationMs, 0);
  r.DurationMs = 0;
  r.Phases = domain::TablePhases{};
  // Comparing the full text also pins what is absent: a table without trouble has no errors,
  // findings or rejected rows among its keys.
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"table_name":"items","status":"completed","rows_read":23,"rows_written":23,"bytes_written":)"
            R"(712,"duration_ms":0,"effective_batch_size":5,"phases":{"read_ms":0,"convert_ms":0,"write_ms":0}})");
  EXPECT_EQ(countRows(*dest, "items"), 23);
  EXPECT_TRUE(run.logged("INFO table transfer completed job_id=\"job-1\" table=\"items\" sgbd=\"sqlite\""))
      << run.line("INFO table transfer completed");

  // The first message is forced with the total, the last carries the final counters.
  auto progress = run.hub->of("progress");
  // The messages between the first and the last depend on the elapsed time, so just their minimum
  // number is checked.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().dump(),
            R"({"type":"progress","job_id":"job-1","table_name":"items","rows_read":0,"total_rows":23,)"
            R"("rows_written":0,"batch_number":0,"errors_count":0,"speed_rows_sec":0.0,"eta_seconds":0,)"
            R"("phase":"transfer"})");
  const auto& last = progress.back();
  EXPECT_EQ(last["rows_read"], 23);
  EXPECT_EQ(last["rows_written"], 23);
  // 23 rows in batches of five: four full ones and one of three.
  EXPECT_EQ(last["batch_number"], 5);
  EXPECT_EQ(last["effective_batch_size"], 5);
  EXPECT_GT(last["speed_rows_sec"].template get<double>(), 0);

  // A new TableRun brings its own hub and log lines, so the checks on this second run cannot be
  // met by messages of the first.
  TableRun append(f.source, dest, "sqlite");
  append.p.Options.CreateTable = false;
  // Append mode keeps the rows there: the keys now collide, every batch is refused.
  out = Pipeline(append.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  // Five batches are refused, fewer than the ten in a row that stop a table, so each is tried
  // before the table is declared failed.
  EXPECT_EQ(out.Table->Status, "failed");
  EXPECT_EQ(out.Table->RowsWritten, 0);
  EXPECT_EQ(countRows(*dest, "items"), 23);
  EXPECT_TRUE(append.logged("ERROR table transfer failed: all batches failed"));
  (void)dest->Close();
}

TEST(Execute, AScanFailureSkipsTheRowAndTheTableLosesIt) {
  Files f;
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  // The fifth delivered row cannot be scanned. The cursor itself stays sound and delivers the 18
  // rows that follow.
  TableRun run(std::make_shared<ScriptedSource>(f.source, CursorScript{.failScanAt = 5}), dest, "sqlite");
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  EXPECT_FALSE(out.Err);
  const TableResult& r = *out.Table;
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].RowRange, "row 5");
  EXPECT_THAT(r.Errors[0].Error, HasSubstr("converting"));
  // The next row read takes the number 5: 22 rows read, all written, still a lost row.
  EXPECT_EQ(r.RowsRead, 22);
  EXPECT_EQ(r.RowsWritten, 22);
  // The rows read and written agree, so the balance alone would look complete. The entry for the
  // lost row is what makes the table fail.
  EXPECT_EQ(r.Status, "failed");
  EXPECT_THAT(run.line("ERROR scan row failed"), HasSubstr("row=5"));
  // The record with the error text is marked local_only, and this test holds the mark in place.
  EXPECT_THAT(run.line("ERROR scan row failed"), HasSubstr("local_only=true"));
  EXPECT_THAT(run.line("ERROR table transfer failed: rows were not written"), HasSubstr("rows_read=22"));
  (void)dest->Close();
}

TEST(Execute, ASourceFailingMidwayKeepsItsBufferedRowsUnwritten) {
  Files f;
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  // Twelve rows make two full batches, which are written, and leave rows 11 and 12 in the buffer
  // when the source fails.
  TableRun run(std::make_shared<ScriptedSource>(f.source, CursorScript{.failAfter = 12}), dest, "sqlite");
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  ASSERT_TRUE(out.Err);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.RowsRead, 12);
  EXPECT_EQ(r.RowsWritten, 10);
  ASSERT_FALSE(r.Errors.empty());
  EXPECT_EQ(r.Errors[0].RowRange, "after row 12");
  // The number is that of the last batch closed before the failure. The two buffered rows were not
  // turned into a third.
  EXPECT_EQ(r.Errors[0].BatchNumber, 2);
  EXPECT_EQ(r.Errors[0].Error,
            "row iteration error for items: stopped while reading row 13 (12 rows read, 2 buffered rows not written): "
            "sqlite: connection lost");
  EXPECT_EQ(out.Err->text(), r.Errors[0].Error) << "returned as it came, not wrapped";
  auto events = run.hub->of("error");
  // The failure is announced once, with the same text as the entry and the returned error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], r.Errors[0].Error);
  EXPECT_THAT(run.line("ERROR source read failed"), HasSubstr("local_only=true"));
  EXPECT_EQ(countRows(*dest, "items"), 10);
  (void)dest->Close();
}

TEST(Execute, ACancelledLoadStillRunsThePostTransferStatements) {
  Files f;
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  auto [ctx, cancel] = with_cancel(Context());
  // Watched through a connection of its own: the table run holds the destination's.
  auto watcher = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  // At row 7 the callback waits until rows 1 to 5 are stored and then cancels. Without the wait
  // the cancellation could overtake the first batch, and the count of written rows would change
  // from run to run.
  CursorScript script{.onRow = [cancel = cancel, watcher](int row) {
    if (row != 7) return;
    awaitRows(*watcher, "items", 5);
    cancel();
  }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), dest, "sqlite");
  // The statement after the transfer creates a table, so its presence at the end shows that the
  // statement ran although the context was cancelled.
  run.p.DDLGen = std::make_shared<ScriptedDDL>(run.p.DDLGen, std::vector<std::string>{"PRAGMA foreign_keys = OFF"},
                                               std::vector<std::string>{"CREATE TABLE restored (x INTEGER)"});
  auto out = Pipeline(run.p).Execute(ctx);
  ASSERT_TRUE(out.Table);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(is(*out.Err, Canceled())) << out.Err->text();
  EXPECT_EQ(out.Table->Status, "cancelled");
  // Row 7 was delivered when the cancellation came but was not taken, so six rows count as read:
  // five written and row 6 left in the buffer.
  EXPECT_EQ(out.Table->RowsRead, 6);
  EXPECT_EQ(out.Table->RowsWritten, 5);
  // The row the reader had read is counted: read = written + rejected + unwritten.
  EXPECT_EQ(out.Table->UnwrittenCount, 1);
  EXPECT_EQ(out.Table->UnwrittenRanges, std::vector<std::string>{"6-6"});
  EXPECT_TRUE(out.Table->Phases);
  // A cancellation is no error for the user, so no error event is sent.
  EXPECT_TRUE(run.hub->of("error").empty());
  // Uses a new context, as the one of the run is cancelled and would refuse the query.
  auto exists = dest->TableExists(Context(), "restored");
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);
  (void)watcher->Close();
  (void)dest->Close();
}

TEST(Execute, PreAndPostTransferStatements) {
  Files f;
  // A failing emptying statement stops the table before any row; a failing switch only warns.
  {
    // Each case has its own destination file, so a table created by one cannot influence the next.
    auto dest = connectDriver(sqliteConfig(f.dir / "dest1.sqlite"));
    TableRun run(f.source, dest, "sqlite");
    // SQLite knows no such SET statement, so the first one fails and is passed over. The second
    // begins with blanks and lower case and must still be recognised as emptying the table, a
    // failure that has to stop the load.
    run.p.DDLGen = std::make_shared<ScriptedDDL>(
        run.p.DDLGen, std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "  delete from missing_table"},
        std::vector<std::string>{});
    auto out = Pipeline(run.p).Execute(Context());
    ASSERT_TRUE(out.Table);
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err->text(), StartsWith("[transfer:items] table transfer failed (sgbd=sqlite, job=job-1): "));
    ASSERT_EQ(out.Table->Errors.size(), 1u);
    EXPECT_EQ(out.Table->Errors[0].RowRange, "pre-transfer");
    // The statement is kept exactly as it was generated, its leading blanks included.
    EXPECT_EQ(out.Table->Errors[0].SQL, "  delete from missing_table");
    EXPECT_EQ(out.Table->RowsRead, 0);
    EXPECT_TRUE(run.logged("WARN pre-transfer SQL failed, continuing"));
    EXPECT_TRUE(run.logged("ERROR unrecoverable: pre-transfer SQL failed"));
    EXPECT_EQ(run.hub->of("error").size(), 1u);
    (void)dest->Close();
  }
  // After a pre-transfer statement that ran, a failing restore leaves a finding with its statement.
  {
    auto dest = connectDriver(sqliteConfig(f.dir / "dest2.sqlite"));
    TableRun run(f.source, dest, "sqlite");
    // The first statement works, so the table has something to restore. The last one then fails on
    // a table that does not exist.
    run.p.DDLGen = std::make_shared<ScriptedDDL>(run.p.DDLGen, std::vector<std::string>{"PRAGMA foreign_keys = OFF"},
                                                 std::vector<std::string>{"UPDATE missing_table SET x = 1"});
    auto out = Pipeline(run.p).Execute(Context());
    ASSERT_TRUE(out.Table);
    EXPECT_FALSE(out.Err);
    // The rows had all arrived, so the failed restore does not change the status. It appears as an
    // open finding with the statement to run by hand.
    EXPECT_EQ(out.Table->Status, "completed");
    ASSERT_EQ(out.Table->Findings.size(), 1u);
    const TableFinding& finding = out.Table->Findings[0];
    EXPECT_EQ(finding.Kind, "post_transfer_failed");
    EXPECT_EQ(finding.Severity, "action_required");
    EXPECT_EQ(finding.Status, "open");
    EXPECT_EQ(finding.Message, "Le rétablissement après transfert a échoué : exécutez l'instruction jointe.");
    EXPECT_EQ(finding.Details.at("sql"), "UPDATE missing_table SET x = 1");
    EXPECT_THAT(finding.Details.at("error").template get<std::string>(), HasSubstr("missing_table"));
    EXPECT_TRUE(run.logged("WARN post-transfer SQL failed"));
    (void)dest->Close();
  }
  // Statements that cannot be generated fail the table, which still gets its duration and last message.
  {
    auto dest = connectDriver(sqliteConfig(f.dir / "dest3.sqlite"));
    TableRun run(f.source, dest, "sqlite");
    auto ddl = std::make_shared<ScriptedDDL>(run.p.DDLGen, std::vector<std::string>{}, std::vector<std::string>{});
    // Set through the concrete type before the object is handed over, because the settings hold it
    // as a generator without this member.
    ddl->preError = Error("ddl: object refused");
    run.p.DDLGen = ddl;
    auto out = Pipeline(run.p).Execute(Context());
    ASSERT_TRUE(out.Table);
    ASSERT_TRUE(out.Err);
    // The generator's own text is kept after a short prefix that says which step failed.
    EXPECT_EQ(out.Err->text(), "generate pre-transfer SQL: ddl: object refused");
    EXPECT_EQ(out.Table->Status, "failed");
    ASSERT_EQ(out.Table->Errors.size(), 1u);
    EXPECT_EQ(out.Table->Errors[0].RowRange, "pre-transfer");
    EXPECT_GT(out.Table->DurationMs, 0);
    EXPECT_EQ(run.hub->of("progress").size(), 2u) << "the first and the last message";
    (void)dest->Close();
  }
}

TEST(Execute, BinaryAndDecimalValuesGoThroughTheirHoldersOneRowPerBatch) {
  // No rows in items, as this test works on a table of its own in the same source file.
  Files f(0);
  // The first value holds a zero byte and the byte ff, which would not survive being handled as
  // text. The others are a NULL and an empty blob, two cases that must stay distinct, and the
  // prices include a negative one.
  execAll(*f.source, {"CREATE TABLE photos (id INTEGER PRIMARY KEY, photo BLOB, price DECIMAL(10,2))",
                      "INSERT INTO photos VALUES (1, x'89504e470d0a1a0a00ff', '12.50')",
                      "INSERT INTO photos VALUES (2, NULL, NULL)", "INSERT INTO photos VALUES (3, x'', '-0.75')"});
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  TableRun run(f.source, dest, "sqlite");
  run.p.SourceTableName = run.p.TableName = "photos";
  run.p.TargetObject = testing::refFor("sqlite", "photos");
  // Asks for far more than the three rows, so the size of 1 found in the log below can come just
  // from the binary column.
  run.p.BatchSize = 100;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Table->RowsWritten, 3);
  EXPECT_THAT(run.line("INFO reduced batch size for binary memo column(s)"), HasSubstr("batch_size=1"));

  // hex gives an empty text for a NULL and for an empty blob alike. typeof tells them apart, null
  // in row 2 and blob in row 3.
  auto rows = dest->StreamRows(Context(), "SELECT hex(photo), typeof(photo), price FROM photos ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> got;
  while ((*rows)->Next()) {
    sql::Value hex, type, price;
    ASSERT_TRUE((*rows)->Scan(&hex, &type, &price));
    got.push_back(sql::to_string(hex) + "|" + sql::to_string(type) + "|" + sql::to_string(price));
  }
  (void)(*rows)->Close();
  // SQLite keeps a DECIMAL column as a number, so '12.50' comes back as 12.5 without its last
  // zero.
  EXPECT_EQ(got, (std::vector<std::string>{"89504E470D0A1A0A00FF|blob|12.5", "|null|<nil>", "|blob|-0.75"}));
  (void)dest->Close();
}

// Wide rows close a batch on the byte budget before the row count: 12 rows of 40 KiB with a budget of
// 100 KiB go three by three.
TEST(Execute, ABatchClosesOnBytesAsWellAsRows) {
  Files f(0);
  std::vector<std::string> s{"CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT)"};
  // 20480 zero bytes written in hex are 40960 characters, which is the 40 KiB of each note.
  for (int i = 1; i <= 12; ++i)
    s.push_back("INSERT INTO notes VALUES (" + std::to_string(i) + ", hex(zeroblob(20480)))");
  execAll(*f.source, s);
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  TableRun run(f.source, dest, "sqlite");
  run.p.SourceTableName = run.p.TableName = "notes";
  run.p.TargetObject = testing::refFor("sqlite", "notes");
  // Twelve rows cannot reach this count, so just the byte budget can close a batch.
  run.p.BatchSize = 5000;
  // Two notes take 81920 bytes and stay below the 102400 allowed. The third brings the batch to
  // 122880 and closes it, so the row that crosses the limit still belongs to the batch.
  run.p.BatchBytes = 100 * 1024;
  // With no time between messages, each batch leaves one and its closing can be followed.
  run.p.Progress = std::make_shared<ProgressTracker>(run.hub, 0ms);
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Table->RowsWritten, 12);
  std::vector<std::pair<int, int>> batches;  // batch number, rows written after it
  auto progress = run.hub->of("progress");
  // The closing message repeats the final counters and would add a second pair for batch 4. The
  // condition in the loop leaves out the message sent before any row is written.
  progress.pop_back();  // the table's closing message
  for (const auto& m : progress)
    if (m["rows_written"].template get<int>() > 0 && m["phase"] == "transfer")
      batches.emplace_back(m["batch_number"].template get<int>(), m["rows_written"].template get<int>());
  EXPECT_EQ(batches, (std::vector<std::pair<int, int>>{{1, 3}, {2, 6}, {3, 9}, {4, 12}}));
  EXPECT_EQ(countRows(*dest, "notes"), 12);
  (void)dest->Close();
}

// The model's transfer schemas: the active one by id, else the list (newest first).
class SchemaList : public domain::TransferSchemaRepository {
 public:
  std::vector<domain::TransferSchema> schemas;
  Result<void> Create(const Context&, const domain::TransferSchema&) override { return fail("read only"); }
  Result<void> Delete(const Context&, const std::string&) override { return fail("read only"); }
  Result<domain::TransferSchema> GetByID(const Context&, const std::string& id) override {
    for (const auto& s : schemas)
      if (s.ID == id) return s;
    // An unknown id is an error, which is what sends the load to the list of schemas instead.
    return fail("transfer schema not found");
  }
  // The model id is ignored: the test has a single model and all its schemas belong to it.
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string&) override {
    return schemas;
  }
  Result<void> Update(const Context&, const domain::TransferSchema&) override { return fail("read only"); }
};

TEST(Execute, AnEmptySourceTableStillGetsItsIndexesAfterTheLoad) {
  Files f(0);
  auto dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
  auto repo = std::make_shared<SchemaList>();
  domain::TransferSchema schema;
  schema.ID = "newest";
  domain::IndexHint hint;
  // Upper case and a trailing blank: the hint must still be matched to the table items.
  hint.TableName = "ITEMS ";
  hint.Columns = {"qty"};
  hint.Unique = true;
  schema.IndexHints = std::vector<domain::IndexHint>{hint};
  repo->schemas = {schema};
  TableRun run(f.source, dest, "sqlite");
  run.p.TransferSchemaRepo = repo;
  run.p.ModelID = "model";
  // No schema has this id, so the load warns and takes the first of the list, which is the one
  // holding the hint.
  run.p.ActiveSchemaID = "gone";
  run.p.Options.PreserveIndexes = true;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Table->Status, "completed");
  // No row goes through the writer, so the index found below cannot depend on a batch having been
  // written.
  EXPECT_EQ(out.Table->RowsRead, 0);
  EXPECT_TRUE(run.logged("WARN active schema not found, falling back to most recent"));
  auto described = dest->GetTableSchema(Context(), "items");
  ASSERT_TRUE(described) << described.error().text();
  bool unique = false;
  // Looks for a unique index on qty alone that is not the primary key. The list is optional in the
  // schema, so a missing one is read as empty and the check then fails with the schema's text.
  for (const auto& i : described->Indexes.value_or(std::vector<driver::IndexInfo>{}))
    unique = unique || (i.IsUnique && !i.IsPrimary && i.Columns == std::vector<std::string>{"qty"});
  EXPECT_TRUE(unique) << json::dump(described->to_json());
  (void)dest->Close();
}

// The destination refuses rows by a CHECK; batches of one row.
struct Refusing {
  // Thirty rows leave some unread after ten failures, which makes an early stop visible.
  Files f{30};
  std::shared_ptr<driver::Driver> dest;
  explicit Refusing(const std::string& check) {
    dest = connectDriver(sqliteConfig(f.dir / "dest.sqlite"));
    execAll(*dest,
            {"CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT NOT NULL, qty INTEGER, CHECK (" + check + "))"});
  }
  // The body runs before the members are destroyed, so the destination is closed while its folder
  // still exists.
  ~Refusing() { (void)dest->Close(); }
};

TEST(Execute, TheTenthIdenticalBatchFailureStopsTheTable) {
  // All the ids are positive, so this check refuses each row with the same text. The identical
  // text is what the count of repeated failures rests on.
  Refusing t("id < 0");
  TableRun run(t.f.source, t.dest, "sqlite");
  run.p.Options.CreateTable = false;
  // One row per batch makes the tenth failure fall exactly on row 10.
  run.p.BatchSize = 1;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  ASSERT_TRUE(out.Err);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  // Rows are counted up to the stop. The reader may have run further ahead, but those rows do not
  // enter the result.
  EXPECT_EQ(r.RowsRead, 10);
  // The ten failed batches and the entry for the stop. That entry is put first, so batch 1 is
  // found at index 1 and batch 10 at index 10.
  ASSERT_EQ(r.Errors.size(), 11u);
  EXPECT_EQ(r.Errors[0].RowRange, "stopped");
  EXPECT_THAT(r.Errors[0].Error,
              StartsWith("Transfert de la table arrêté : l'écriture dans la destination a échoué "
                         "10 fois de suite avec la même erreur (constraint failed: CHECK constraint failed: id < 0"));
  EXPECT_EQ(out.Err->text(), r.Errors[0].Error);
  EXPECT_EQ(r.Errors[1].RowRange, "1-1");
  EXPECT_EQ(r.Errors[10].RowRange, "10-10");
  EXPECT_EQ(r.Errors[10].BatchNumber, 10);
  // Only the first failure of the streak is logged in full, and it stays on the machine.
  EXPECT_EQ(std::count_if(run.lines->begin(), run.lines->end(),
                          [](const std::string& l) { return l.starts_with("ERROR transfer error"); }),
            1);
  EXPECT_THAT(run.line("ERROR transfer error"), HasSubstr("local_only=true"));
  // The stop has a line of its own that carries the number of failures, so the log tells why the
  // rest of the table was not tried.
  EXPECT_THAT(run.line("ERROR table transfer stopped: the same batch failure repeated"), HasSubstr("failures=10"));
}

TEST(Execute, ASuccessInBetweenRestartsTheStreak) {
  // Rows 1-9 refused, row 10 written, then rows 11-19 refused: 18 failures, no stop.
  Refusing t("id = 10 OR id > 19");
  TableRun run(t.f.source, t.dest, "sqlite");
  run.p.Options.CreateTable = false;
  run.p.BatchSize = 1;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  // The table ran to its end, so no error is returned, even though its status is failed.
  EXPECT_FALSE(out.Err);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.RowsRead, 30);
  EXPECT_EQ(r.RowsWritten, 12);  // rows 10 and 20-30
  // Each streak has nine failures, one short of the limit. A count that was not reset by row 10
  // would have stopped the table at row 11.
  EXPECT_NE(r.Errors.front().RowRange, "stopped");
  EXPECT_EQ(r.Status, "failed") << "refused rows that are not kept are lost rows";
}

// The servers of scripts/test-servers, each with a scratch database dropped at the end.
struct Server {
  std::optional<cvx::testing::ScratchDb> scratch;
  std::shared_ptr<driver::Driver> dest;
  // Closes the sessions before the drop, as a database in use can refuse it. Either member may be
  // unset when the preparation ended early.
  ~Server() {
    if (dest) (void)dest->Close();
    if (scratch) (void)scratch->drop();
  }
};

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// and here that must be the test itself. The Server is declared outside the inner block so that it
// lives until the test ends.
#define NEED_SERVER(engine, out)                                                                   \
  Server out;                                                                                      \
  {                                                                                                \
    auto url = cvx::testing::server_from_env(envOf(engine));                                       \
    if (!url) {                                                                                    \
      if (cvx::testing::servers_required()) FAIL() << envOf(engine) << " is not set";              \
      GTEST_SKIP() << envOf(engine) << " is not set: start the servers with scripts/test-servers"; \
    }                                                                                              \
    auto db = cvx::testing::ScratchDb::create(engine, *url);                                       \
    ASSERT_TRUE(db) << db.error().text();                                                          \
    out.scratch = *db;                                                                             \
    out.dest = connectDriver(out.scratch->config(engine));                                         \
  }

class ExecuteInto : public ::testing::TestWithParam<std::string> {};

TEST_P(ExecuteInto, ReplaceThenAppend) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f;
  // On MariaDB the table is addressed within the scratch database, so its name serves as the
  // namespace. On Firebird the table has to be named in upper case.
  const std::string ns = engine == "mariadb" ? server.scratch->name : "";
  const std::string table = engine == "firebird" ? "ITEMS" : "items";

  TableRun run(f.source, server.dest, engine, ns);
  // The source is counted while the table is created: the count is announced before the creation is told.
  std::vector<std::string> told;
  // Notes how many progress messages had been sent at the moment of each effect. The order of two
  // independent reports can then be checked after the run without looking at times.
  run.p.OnTableEffect = [&](const TableEffect& e) {
    told.push_back(e.What == TableEffect::Kind::Created ? "created:" + std::to_string(run.hub->of("progress").size())
                                                        : "other");
  };
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(run.hub->of("progress").front()["total_rows"], 23);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), "created:1") << "one progress message, the count's, before the creation";
  EXPECT_EQ(out.Table->Status, "completed");
  EXPECT_EQ(out.Table->RowsRead, 23);
  EXPECT_EQ(out.Table->RowsWritten, 23);
  if (engine == "firebird") EXPECT_EQ(out.Table->BytesWritten, 23) << "one statement per row";
  else EXPECT_GT(out.Table->BytesWritten, 23 * 10);
  EXPECT_TRUE(out.Table->Errors.empty());
  EXPECT_TRUE(out.Table->Phases);
  EXPECT_EQ(countRows(*server.dest, table), 23);
  EXPECT_EQ(run.hub->of("progress").back()["rows_written"], 23);

  // Append mode adds to the table as it is.
  execAll(*server.dest, {"DELETE FROM " + table + " WHERE " + server.dest->QuoteIdentifier("id") + " > 3"});
  // The destination keeps ids 1 to 3 and the source ids 4 to 23. The twenty rows appended meet no
  // key in place and the table is back at 23.
  execAll(*f.source, {"DELETE FROM items WHERE id <= 3"});
  TableRun append(f.source, server.dest, engine, ns);
  append.p.Options.CreateTable = false;
  out = Pipeline(append.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Table->Status, "completed");
  EXPECT_EQ(out.Table->RowsWritten, 20);
  EXPECT_EQ(countRows(*server.dest, table), 23);
}

INSTANTIATE_TEST_SUITE_P(Servers, ExecuteInto, ::testing::Values("postgresql", "mariadb", "firebird"));

TEST(ExecuteIntoPostgreSQL, ACheckRefusingEveryRowStopsAtTheTenthBatch) {
  NEED_SERVER("postgresql", server);
  Files f{30};
  // The constraint has a name of its own, so the test can look for it in the stop message.
  execAll(*server.dest, {"CREATE TABLE items (id integer PRIMARY KEY, label text NOT NULL, qty integer, "
                         "CONSTRAINT no_rows CHECK (id < 0))"});
  TableRun run(f.source, server.dest, "postgresql");
  run.p.Options.CreateTable = false;
  run.p.BatchSize = 1;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Table->Status, "failed");
  // The server answers through another driver than SQLite does, yet its repeated errors must count
  // as the same failure and give the same ten rows and eleven entries.
  EXPECT_EQ(out.Table->RowsRead, 10);
  ASSERT_EQ(out.Table->Errors.size(), 11u);
  EXPECT_EQ(out.Table->Errors[0].RowRange, "stopped");
  EXPECT_THAT(out.Table->Errors[0].Error, HasSubstr("no_rows"));
  // The entry of a refused batch keeps its statement, while the stop entry before it has none
  // checked here.
  EXPECT_THAT(out.Table->Errors[1].SQL, StartsWith("INSERT INTO"));
}

TEST(SourceReader, CountsAndStreamsWithTheTableNameInItsErrors) {
  Files f(0);
  SourceReader reader = NewSourceReader(f.source);
  EXPECT_THAT(reader.CountRows(Context(), "items"), IsOkAndHolds(0)) << "an empty table counts 0";
  // Both errors begin with the operation and the table, so a message from the driver can be placed
  // even when it names neither.
  EXPECT_THAT(reader.CountRows(Context(), "nope"), ErrorText(StartsWith("count rows in nope: ")));
  EXPECT_THAT(reader.StreamTableWithSchema(Context(), "nope"), ErrorText(StartsWith("stream rows from nope: ")));
  execAll(*f.source, {"INSERT INTO items VALUES (1, 'a', 1)", "INSERT INTO items VALUES (2, 'b', 2)"});
  // The condition is SQL text put into the query, so the caller quotes the column itself.
  auto it = reader.StreamTableWhere(Context(), "items", "\"id\" = 2");
  ASSERT_TRUE(it) << it.error().text();
  std::vector<std::int64_t> ids;
  while ((*it)->Next()) {
    std::int64_t id = 0;
    std::string label;
    sql::Value qty;
    // The targets follow the order of the table's columns. qty is read into a general value
    // because it can be NULL, which an integer could not hold.
    ASSERT_TRUE((*it)->Scan(&id, &label, &qty));
    ids.push_back(id);
  }
  (void)(*it)->Close();
  EXPECT_EQ(ids, std::vector<std::int64_t>{2});
}

TEST(TableLostRows, RowsReadMustBeWrittenOrKept) {
  // `refused` is the number of rejected rows reported and `kept` the number of them stored in the
  // result. The two can differ, and the gap is lost data.
  struct Case {
    const char* name;
    std::int64_t read, written, refused;
    int kept;
    std::vector<BatchError> errors;
    bool lost;
  };
  const BatchError note{0, "rejected rows", "2 ligne(s) rejetée(s)", ""};
  // Neither sign is enough alone. A row that failed to scan leaves 9 read and 9 written, so just
  // its entry gives it away, while 10 read and none written has no entry and shows in the balance.
  // Three refused with two kept leaves one row that cannot be replayed.
  for (const Case& c : std::vector<Case>{
           {"all written", 10, 10, 0, 0, {}, false},
           {"nothing read", 0, 0, 0, 0, {}, false},
           {"refused rows all kept", 10, 8, 2, 2, {note}, false},
           {"refused beyond those kept", 10, 7, 3, 2, {note}, true},
           {"a batch left unwritten", 10, 5, 0, 0, {{2, "6-10", "batch INSERT failed", "INSERT"}}, true},
           {"a row that failed to scan", 9, 9, 0, 0, {{0, "row 5", "scan", ""}}, true},
           {"a read cut short with nothing buffered", 10, 10, 0, 0, {{2, "after row 10", "lost", ""}}, true},
           {"read but none written, no entry", 10, 0, 0, 0, {}, true},
       }) {
    SCOPED_TRACE(c.name);
    TableResult r;
    r.RowsRead = c.read;
    r.RowsWritten = c.written;
    r.RejectedCount = c.refused;
    // The stored rows stay blank, since for this question just their number matters.
    r.RejectedRows.resize(static_cast<size_t>(c.kept));
    r.Errors = c.errors;
    EXPECT_EQ(TableLostRows(r), c.lost);
  }
}

TEST(ExecuteIntoPostgreSQL, TriggersAreOnAgainAfterACancelledLoad) {
  NEED_SERVER("postgresql", server);
  Files f;
  // The trigger refuses each insert, so a row found in the table proves that the trigger was off
  // while the load wrote.
  execAll(*server.dest, {"CREATE TABLE items (id integer PRIMARY KEY, label text NOT NULL, qty integer)",
                         "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$ BEGIN RAISE EXCEPTION 'refused'; END $$",
                         "CREATE TRIGGER refuse_rows BEFORE INSERT ON items FOR EACH ROW EXECUTE FUNCTION refuse()"});
  auto [ctx, cancel] = with_cancel(Context());
  auto watcher = connectDriver(server.scratch->config("postgresql"));
  // Cancels at row 8, after the first five rows have been seen through a separate connection. The
  // cancellation thus falls in the middle of the load, with the trigger still off.
  CursorScript script{.onRow = [cancel = cancel, watcher](int row) {
    if (row != 8) return;
    awaitRows(*watcher, "items", 5);
    cancel();
  }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), server.dest, "postgresql");
  run.p.Options.CreateTable = false;
  auto out = Pipeline(run.p).Execute(ctx);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Table->Status, "cancelled");
  EXPECT_EQ(out.Table->RowsWritten, 5) << "the trigger was off during the load";
  // PostgreSQL marks a trigger that fires normally with O and a disabled one with D. The column
  // has an internal one-character type, hence the cast to text.
  std::string enabled;
  auto r = server.dest->DB()
               ->query_row(Context(), "SELECT tgenabled::text FROM pg_trigger WHERE tgname = 'refuse_rows'")
               .scan(&enabled);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(enabled, "O");
  (void)watcher->Close();
}

TEST(ExecuteIntoMariaDB, ATooNarrowColumnIsWidenedAndTheBatchWrittenAgain) {
  NEED_SERVER("mariadb", server);
  Files f(0);
  // The second value has 13 characters. SQLite stores it in spite of the declared width, so the
  // source can hold a value its own description rules out.
  execAll(*f.source, {"CREATE TABLE codes (id INTEGER PRIMARY KEY, code VARCHAR(5))",
                      "INSERT INTO codes VALUES (1, 'abc')", "INSERT INTO codes VALUES (2, 'much too long')"});
  TableRun run(f.source, server.dest, "mariadb", server.scratch->name);
  run.p.SourceTableName = run.p.TableName = "codes";
  run.p.TargetObject = testing::refFor("mariadb", "codes", server.scratch->name);
  // The source declares a width of 5 (SQLite itself keeps none).
  auto described = f.source->GetTableSchema(Context(), "codes");
  ASSERT_TRUE(described) << described.error().text();
  (*described->Columns)[1].DataType = "varchar(5)";
  (*described->Columns)[1].MaxLength = 5;
  // The description given here takes the place of the one read from the source, so the destination
  // column is created with a width of 5 and refuses the second row at first.
  run.p.SourceSchema = *described;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Table->Status, "completed");
  // Both rows arrive, the short one included, although the refusal concerned a batch that held
  // them together.
  EXPECT_EQ(out.Table->RowsWritten, 2);
  // The change to the table is reported twice: as a finding for the user and as a note among the
  // entries. Neither keeps the table from being completed.
  ASSERT_EQ(out.Table->Findings.size(), 1u);
  EXPECT_EQ(out.Table->Findings[0].Kind, "column_widened");
  ASSERT_EQ(out.Table->Errors.size(), 1u) << "only the note";
  EXPECT_EQ(out.Table->Errors[0].RowRange, "widened columns");
}

// A TCP relay on 127.0.0.1 in front of a test server. Once armed, the first client message holding "COMMIT" is
// passed on and its connection cut as soon as the server answers, the answer dropped: the server has
// committed, and the client never learns it.
class CommitAnswerDropper {
 public:
  explicit CommitAnswerDropper(int serverPort) : serverPort_(serverPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, so relays of several tests do not collide. The
    // chosen port is read back with getsockname once the socket listens.
    sockaddr_in a = loopback(0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      ADD_FAILURE() << "relay: cannot listen";
      // No thread has been started at this point, so the destructor just closes the socket, if
      // there is one.
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listening socket and the port are set, because the new thread reads
    // the socket at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CommitAnswerDropper() {
    // Each loop looks at this flag at least every 50 ms, the time its poll waits, so the joins
    // below end soon.
    stop_ = true;
    // The accepting thread is joined before the relays: it is the one that adds to their list,
    // which must not grow while it is walked.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : relays_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }
  // Called from the thread that reads the source while the relay threads are passing data, hence
  // the atomic flags.
  void arm() { armed_ = true; }
  int dropped() const { return dropped_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short wait lets the loop notice the stop flag even when no client comes. A plain
      // accept would block and the destructor with it.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      // One thread for each connection, because a driver's pool can open several and each has its
      // own traffic.
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  // Carries one connection in both directions, in one thread with one buffer. It ends when either
  // side closes, when the answer to a COMMIT is dropped, or at the stop.
  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(serverPort_);
    // A server that cannot be reached closes the client too, which then sees a lost connection
    // instead of a silent one.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    bool cutting = false;  // the COMMIT went on: the server's answer ends the connection
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      // Any event counts and not just arriving data: on a closed connection the read gives 0 or an
      // error, and the relay ends there.
      if (p[0].revents != 0) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        // The exchange is evaluated when the word was found, and it disarms the relay in the same
        // step. Of several connections that commit at the same time, one alone is cut.
        if (std::string_view(buf, static_cast<size_t>(n)).find("COMMIT") != std::string_view::npos &&
            armed_.exchange(false))
          cutting = true;
        // The COMMIT itself is passed on whole after the connection is marked. Otherwise the
        // server would have nothing to commit and the test would show a plain lost batch.
        if (::write(server, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        // The server has spoken after the COMMIT. Its bytes are thrown away, and leaving the loop
        // closes both sides, so the client sees the connection end.
        if (cutting) {
          ++dropped_;
          break;
        }
        if (::write(client, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> armed_{false}, stop_{false};
  std::atomic<int> dropped_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

// The reader thread against the PostgreSQL and MariaDB servers: a destination table of its own with an
// arrival sequence, a check refusing chosen ids, and a scripted cursor counting the rows it delivered.
class ReaderThread : public ::testing::TestWithParam<std::string> {
 protected:
  // items (seq, id, label, qty): seq numbers the rows in the order the server stored them.
  static std::string itemsTable(std::string_view engine, std::string_view check) {
    // The sequence column is left out of the load and filled by the server. MariaDB accepts an
    // AUTO_INCREMENT column just as a key, hence UNIQUE, and InnoDB provides the transactions and
    // row locks the tests rely on.
    if (engine == "postgresql")
      return "CREATE TABLE items (seq bigserial, id integer PRIMARY KEY, label text NOT NULL, qty integer, "
             "CHECK (" +
             std::string(check) + "))";
    return "CREATE TABLE items (seq bigint AUTO_INCREMENT UNIQUE, id int PRIMARY KEY, label text NOT NULL, "
           "qty int, CHECK (" +
           std::string(check) + ")) ENGINE=InnoDB";
  }
  // The ids stored, in the order the server stored them.
  static std::vector<std::int64_t> storedIds(driver::Driver& d) {
    std::vector<std::int64_t> ids;
    auto rows = d.DB()->query(Context(), "SELECT id FROM items ORDER BY seq");
    // A failed query gives an empty list together with a reported failure, so a test that expects
    // an empty table does not pass by mistake.
    if (!rows) {
      ADD_FAILURE() << rows.error().text();
      return ids;
    }
    while (rows->next()) {
      std::int64_t id = 0;
      if (auto r = rows->scan(&id); !r) ADD_FAILURE() << r.error().text();
      ids.push_back(id);
    }
    return ids;
  }
  // Both ends are included: range(1, 5) gives five ids.
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
};

// Many small batches arrive in read order, and what befell rows while the writer lagged is reported in
// read order too: the failed batch 6-10 before the row that failed to scan after it.
TEST_P(ReaderThread, BatchesAndEntriesKeepTheReadOrder) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{600};
  execAll(*server.dest, {itemsTable(engine, "id <> 7")});
  // Row 14 is delivered but cannot be scanned, while id 7 is refused by the check. One trouble
  // arises in the reader and the other in the writer, and the reader can be well ahead when the
  // writer meets its own.
  TableRun run(std::make_shared<ScriptedSource>(f.source, CursorScript{.failScanAt = 14}), server.dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  // Without isolation the refusal of id 7 costs the whole batch 6-10.
  run.p.IsolateRejectedRows = false;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.RowsRead, 599);
  // 599 rows were read, and the five of the refused batch are missing.
  EXPECT_EQ(r.RowsWritten, 594);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].BatchNumber, 2);
  EXPECT_EQ(r.Errors[0].RowRange, "6-10");
  EXPECT_EQ(r.Errors[1].RowRange, "row 14");
  std::vector<std::int64_t> want = range(1, 5);
  // The ids 1 to 5 and 11 to 600 without 14 make 594. The comparison includes their order of
  // arrival, so two batches that changed places would show.
  for (std::int64_t id : range(11, 600))
    if (id != 14) want.push_back(id);
  EXPECT_EQ(storedIds(*server.dest), want);
  auto progress = run.hub->of("progress");
  ASSERT_FALSE(progress.empty());
  // 599 rows in batches of five are 119 full ones and one of four.
  EXPECT_EQ(progress.back()["batch_number"], 120);
  EXPECT_EQ(progress.back()["rows_read"], 599);
}

// A source failing mid-table: the batches before it are written, the rows buffered at the failure are not,
// and the reader reads no further.
TEST_P(ReaderThread, ASourceFailingMidTableEndsTheWriterAfterTheBatchesBefore) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{40};
  execAll(*server.dest, {itemsTable(engine, "id > 0")});
  auto delivered = std::make_shared<std::atomic<int>>(0);
  // The last delivered row is kept in an atomic because the reader thread writes it and the test
  // reads it.
  CursorScript script{.failAfter = 23, .onRow = [delivered](int row) { *delivered = row; }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), server.dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Err);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.RowsRead, 23);
  // 23 rows fill four batches. Rows 21 to 23 were waiting for a fifth when the source failed.
  EXPECT_EQ(r.RowsWritten, 20);
  ASSERT_FALSE(r.Errors.empty());
  EXPECT_EQ(r.Errors[0].RowRange, "after row 23");
  EXPECT_EQ(r.Errors[0].BatchNumber, 4);
  EXPECT_EQ(out.Err->text(), r.Errors[0].Error);
  // After the failure the reader asked for nothing more, though the source table has forty rows.
  EXPECT_EQ(*delivered, 23);
  EXPECT_EQ(storedIds(*server.dest), range(1, 20));
}

// A destination refusing mid-table until the tenth identical failure: nothing is written after the stop,
// the stop is the error reported, and the reader ends without reading the table to its end.
TEST_P(ReaderThread, ADestinationRefusingMidTableEndsTheReader) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{3000};
  // Ids 1 to 11 are accepted and the rest refused. With batches of one row the tenth failure is
  // row 21.
  execAll(*server.dest, {itemsTable(engine, "id < 12")});
  auto delivered = std::make_shared<std::atomic<int>>(0);
  CursorScript script{.onRow = [delivered](int row) { *delivered = row; }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), server.dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  run.p.IsolateRejectedRows = false;
  run.p.BatchSize = 1;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Err);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  // The eleven rows written and the ten refused. Rows that the reader had fetched beyond the stop
  // are not counted.
  EXPECT_EQ(r.RowsRead, 21);
  EXPECT_EQ(r.RowsWritten, 11);
  ASSERT_EQ(r.Errors.size(), 11u);
  EXPECT_EQ(r.Errors[0].RowRange, "stopped");
  EXPECT_EQ(out.Err->text(), r.Errors[0].Error);
  EXPECT_EQ(r.Errors[1].RowRange, "12-12");
  EXPECT_EQ(r.Errors[10].RowRange, "21-21");
  // The reader may be ahead by what the queue holds when the stop comes. The bound leaves room for
  // that and is still far from the 3000 rows of the table.
  EXPECT_LT(*delivered, 100) << "the reader went on after the stop";
  EXPECT_EQ(storedIds(*server.dest), range(1, 11));
}

// The first batch waits on a row another transaction takes once the load has begun, while the reader fills
// the queue and waits in turn; after a cancellation the holder lets go, and no batch is written.
TEST_P(ReaderThread, ACancellationWhileTheQueueIsFullWritesNothingMore) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{200};
  execAll(*server.dest, {itemsTable(engine, "id > 0")});
  // Another session, on a driver of its own.
  auto other = connectDriver(server.scratch->config(engine));
  // The holder takes one connection out of the pool and keeps it, so its transaction stays open on
  // the same session until the rollback.
  auto holder = other->DB()->conn(Context());
  ASSERT_TRUE(holder) << holder.error().text();
  auto held = holder->begin(Context());
  ASSERT_TRUE(held) << held.error().text();

  auto delivered = std::make_shared<std::atomic<int>>(0);
  // The open insert of id 3 makes the first batch wait, since the server cannot tell whether that
  // key is taken before the other transaction ends. `held` is captured by reference and outlives
  // the run.
  CursorScript script{.onRow = [delivered, &held](int row) {
    // The preparation is over once rows are read: the row the first batch holds is taken now.
    if (row == 1)
      if (auto r = held->exec(Context(), "INSERT INTO items (id, label, qty) VALUES (3, 'held', 0)"); !r)
        ADD_FAILURE() << r.error().text();
    *delivered = row;
  }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), server.dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  auto [ctx, cancel] = with_cancel(Context());
  // The run has a thread of its own so that this one can watch and cancel it. If an assertion
  // leaves the test early, the future's destructor waits for the run before what it refers to is
  // destroyed.
  auto running = std::async(std::launch::async, [&] { return Pipeline(run.p).Execute(ctx); });

  // The reader stops once the queue is full, well before the end of the table.
  int seen = -1;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    // Two equal readings 300 ms apart mean that the reader is blocked. A count of zero is not
    // accepted, because it would describe a load that has not begun reading.
    if (*delivered > 0 && *delivered == seen) break;
    seen = *delivered;
  }
  // More than five rows shows that the reader went on past the batch that is stuck, and fewer than
  // 200 that the full queue held it before the end of the table.
  EXPECT_GT(seen, 5);
  EXPECT_LT(seen, 200);
  cancel();
  // A write the cancellation failed to stop would go on once the row is free.
  std::this_thread::sleep_for(1s);
  (void)held->rollback();
  // The wait is limited so that a run that hangs is reported as such and not as a test that stands
  // still.
  bool ended = running.wait_for(20s) == std::future_status::ready;
  ASSERT_TRUE(ended) << "the run did not end after the cancellation";
  Pipeline::Outcome out = running.get();
  ASSERT_TRUE(out.Table);
  EXPECT_EQ(out.Table->Status, "cancelled");
  EXPECT_EQ(out.Table->RowsWritten, 0);
  EXPECT_GT(out.Table->RowsRead, 0);
  // With nothing written, the rows read must all be among the rejected or the unwritten ones,
  // those in the queue included.
  EXPECT_EQ(out.Table->RowsRead - out.Table->RejectedCount - out.Table->UnwrittenCount, 0)
      << "every row read is counted";
  EXPECT_EQ(*delivered, seen) << "the reader read on after the cancellation";
  // The rollback also removed the row the other session had inserted, so an empty table means that
  // no batch got through.
  EXPECT_TRUE(storedIds(*server.dest).empty());
  (void)holder->close();
  (void)other->Close();
}

// The table's destination session killed mid-table by another session (pg_terminate_backend, KILL): the run
// opens a new one, writes the batch again and goes on; every row arrives once, in read order.
TEST_P(ReaderThread, AKilledSessionIsOpenedAgainAndTheTableCompletes) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{600};
  execAll(*server.dest, {itemsTable(engine, "id > 0")});
  auto other = connectDriver(server.scratch->config(engine));
  auto killed = std::make_shared<std::atomic<int>>(0);
  // Row 300 is the middle of the table, so batches lie on both sides of the cut. The callback runs
  // on the reader thread while the writer may be at an earlier batch.
  CursorScript script{.onRow = [other, killed, engine](int row) {
    if (row != 300) return;
    const Context ctx;
    if (engine == "postgresql") {
      // The function is called for each other session of the current database. That is a scratch
      // database, so the sessions ended are those of this test, and the count says how many rows
      // the call returned for.
      auto r = other->DB()->query_row(ctx,
                                      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
      std::int64_t n = 0;
      if (auto s = r.scan(&n); !s) ADD_FAILURE() << s.error().text();
      *killed = static_cast<int>(n);
      return;
    }
    auto ids = other->DB()->query(ctx,
                                  "SELECT id FROM information_schema.processlist "
                                  "WHERE db = DATABASE() AND id <> CONNECTION_ID()");
    if (!ids) return ADD_FAILURE() << ids.error().text(), void();
    // The ids are collected first and the sessions killed afterwards, so the list is complete
    // before anything changes. Just the KILL statements that succeed are counted.
    std::vector<std::int64_t> found;
    while (ids->next()) {
      std::int64_t id = 0;
      if (auto s = ids->scan(&id); s) found.push_back(id);
    }
    for (std::int64_t id : found)
      if (other->DB()->exec(ctx, "KILL " + std::to_string(id))) ++*killed;
  }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), server.dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  // Without this check the test would pass on a run that was not disturbed at all.
  EXPECT_GT(*killed, 0) << "no session was killed";
  EXPECT_EQ(out.Table->Status, "completed");
  EXPECT_EQ(out.Table->RowsWritten, 600);
  EXPECT_EQ(out.Table->UnwrittenCount, 0);
  EXPECT_TRUE(run.logged("INFO destination session opened again"));
  // Read through the second driver, whose own session was left out of the killing. The order also
  // shows that the repeated batch took its place before those that followed.
  EXPECT_EQ(storedIds(*other), range(1, 600));
  (void)other->Close();
}

// The commit of a batch reaches the server but its answer is lost with the session: the run opens a new one,
// finds the batch's keys already at the destination and does not write it again; every row arrives once.
TEST_P(ReaderThread, ACommitWhoseAnswerWasLostIsNotWrittenTwice) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{600};
  execAll(*server.dest, {itemsTable(engine, "id > 0")});
  // The relay stands before the driver that uses it, and that driver is closed before the relay
  // goes, so no connection is left hanging in it.
  CommitAnswerDropper relay(server.scratch->server.port);
  // The copy differs by its port alone and leads to the same database through the relay. The
  // original keeps the direct way, by which the result is read, and drops the database at the end.
  cvx::testing::ScratchDb through = *server.scratch;
  through.server.port = relay.port();
  auto dest = connectDriver(through.config(engine));
  // Armed halfway, so the commits before it pass untouched and the next COMMIT seen by the relay
  // is the one whose answer is lost.
  CursorScript script{.onRow = [&relay](int row) {
    if (row == 300) relay.arm();
  }};
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), dest, engine,
               engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  run.p.BatchSize = 50;
  auto out = Pipeline(run.p).Execute(Context());
  (void)dest->Close();
  ASSERT_FALSE(out.Err) << out.Err->text();
  // Exactly one answer is lost. None would make the test empty, and the new session has to work
  // through the same relay undisturbed.
  EXPECT_EQ(relay.dropped(), 1) << "no commit answer was dropped";
  EXPECT_EQ(out.Table->Status, "completed");
  // The batch found in place counts as written, although the run got no answer for it.
  EXPECT_EQ(out.Table->RowsWritten, 600);
  EXPECT_EQ(out.Table->UnwrittenCount, 0);
  EXPECT_TRUE(out.Table->RejectedRows.empty());
  EXPECT_TRUE(run.logged("INFO batch found committed after its session was lost, not written again"));
  EXPECT_EQ(storedIds(*server.dest), range(1, 600));
}

// The same lost answer on a table without a key: nothing tells whether the batch was committed, so it is
// written again and the table's note says so; no row is lost.
TEST_P(ReaderThread, WithoutAKeyTheReopenedBatchIsWrittenAgainAndSaysSo) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{600};
  // The rows are copied from items, so the 600 values of n are distinct, but neither table
  // declares a key.
  execAll(*f.source, {"CREATE TABLE logs (n INTEGER, label TEXT)", "INSERT INTO logs SELECT id, label FROM items"});
  execAll(*server.dest, {"CREATE TABLE logs (n integer, label text)"});
  CommitAnswerDropper relay(server.scratch->server.port);
  cvx::testing::ScratchDb through = *server.scratch;
  through.server.port = relay.port();
  auto dest = connectDriver(through.config(engine));
  CursorScript script{.onRow = [&relay](int row) {
    if (row == 300) relay.arm();
  }};
  const std::string ns = engine == "mariadb" ? server.scratch->name : "";
  TableRun run(std::make_shared<ScriptedSource>(f.source, script), dest, engine, ns);
  // The three names move together, so the run reads and writes logs while the rest of its settings
  // stay.
  run.p.SourceTableName = run.p.TableName = "logs";
  run.p.TargetObject = testing::refFor(*targetDialect(engine), "logs", ns);
  run.p.Options.CreateTable = false;
  run.p.BatchSize = 50;
  auto out = Pipeline(run.p).Execute(Context());
  (void)dest->Close();
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(relay.dropped(), 1);
  // The possible double is reported in a note and does not make the table fail, since no row is
  // missing.
  EXPECT_EQ(out.Table->Status, "completed");
  ASSERT_FALSE(out.Table->Errors.empty());
  EXPECT_EQ(out.Table->Errors[0].RowRange, "reopened session");
  EXPECT_THAT(out.Table->Errors[0].Error,
              HasSubstr("la session de destination a été rouverte, mais la table n'a pas de clé primaire"));
  // Distinct values are counted because the batch written again may be there twice. 600 of them
  // shows that none is missing, and the total is left open.
  std::int64_t distinct = 0;
  CVX_ASSERT_OK(server.dest->DB()->query_row(Context(), "SELECT COUNT(DISTINCT n) FROM logs").scan(&distinct));
  EXPECT_EQ(distinct, 600);
}

// A row another transaction holds longer than its batch's tries last (a lock wait of 300 ms on PostgreSQL, of
// 1 s on MariaDB, set for the session): the batch's rows are kept as rows to replay, the table says which rows
// are missing and by which keys, and once the row is free the replay writes them.
TEST_P(ReaderThread, ABatchLockedLongerThanItsTriesIsKeptToReplay) {
  const std::string engine = GetParam();
  NEED_SERVER(engine, server);
  Files f{300};
  execAll(*server.dest, {itemsTable(engine, "id > 0")});
  auto other = connectDriver(server.scratch->config(engine));
  auto holder = other->DB()->conn(Context());
  ASSERT_TRUE(holder) << holder.error().text();
  auto held = holder->begin(Context());
  ASSERT_TRUE(held) << held.error().text();
  // Id 140 falls in the third batch of fifty, rows 101 to 150. The insert stays uncommitted, so
  // that batch waits on the key while the five others do not touch it.
  CVX_ASSERT_OK(held->exec(Context(), "INSERT INTO items (id, label, qty) VALUES (140, 'held', 0)"));

  TableRun run(f.source, server.dest, engine, engine == "mariadb" ? server.scratch->name : "");
  run.p.Options.CreateTable = false;
  run.p.BatchSize = 50;
  run.p.IsolateRejectedRows = true;
  // Two tries with a pause of 50 ms end long before the row is released, which happens after the
  // run.
  run.p.BatchRetry = RetryPolicy{.tries = 2, .firstPause = 50ms, .longestPause = 50ms};
  const std::string wait =
      engine == "postgresql" ? "SET lock_timeout = '300ms'" : "SET SESSION innodb_lock_wait_timeout = 1";
  // Given as a statement before the transfer, the time-out is set in the session that then writes
  // the batches. Set through another connection it would not apply there.
  run.p.DDLGen =
      std::make_shared<ScriptedDDL>(run.p.DDLGen, std::vector<std::string>{wait}, std::vector<std::string>{});
  auto out = Pipeline(run.p).Execute(Context());
  ASSERT_TRUE(out.Table);
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.RowsWritten, 250);
  // The rows were not refused for what they contain, so this count stays at zero. They are counted
  // as unwritten and kept in RejectedRows to be replayed.
  EXPECT_EQ(r.RejectedCount, 0);
  EXPECT_EQ(r.UnwrittenCount, 50);
  EXPECT_EQ(r.UnwrittenRanges, std::vector<std::string>{"101-150"});
  ASSERT_EQ(r.RejectedRows.size(), 50u);
  for (std::size_t i = 0; i < r.RejectedRows.size(); ++i) {
    const RejectedRow& k = r.RejectedRows[i];
    // The list follows the batch: index 0 is row 101 and index 49 is row 150.
    const auto id = static_cast<std::int64_t>(101 + i);
    EXPECT_EQ(k.RowNumber, id);
    EXPECT_EQ(k.Category, "batch_not_written");
    EXPECT_TRUE(k.Replayable);
    EXPECT_EQ(json::dump(k.Key.at("id")), std::to_string(id));
    // The values are kept beside the key, so the user can see the row without going back to the
    // source.
    EXPECT_EQ(k.Values.at("label"), "item " + std::to_string(id));
    EXPECT_THAT(k.Error, StartsWith("not written: "));
  }
  // The batch's entry leads; the note after it names its rows, keys and reason.
  ASSERT_GE(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].RowRange, "101-150");
  EXPECT_EQ(r.Errors[1].RowRange, "unwritten rows");
  EXPECT_THAT(r.Errors[1].Error, HasSubstr("(lignes 101-150, clés id = 101 à id = 150)"));
  EXPECT_THAT(r.Errors[1].Error, HasSubstr("Ses 50 ligne(s) sont gardées parmi les lignes rejetées"));
  // Batches after the blocked one were still written: 300 rows less 50.
  EXPECT_EQ(storedIds(*server.dest).size(), 250u);

  // The row must be free before the replay, which would otherwise wait on the same key. The
  // rollback also takes away the 'held' row, so id 140 can be written from the source.
  CVX_ASSERT_OK(held->rollback());
  std::vector<ReplayRow> rows;
  for (const RejectedRow& k : r.RejectedRows)
    rows.push_back(ReplayRow{std::to_string(k.RowNumber), replayValuesOf(k.Key), {}});
  // The replay takes the settings of the run itself and no corrections, so the rows are written
  // with the values the source holds.
  ReplayReport replayed = ReplayRowsReport(Context(), rows, 0, run.p);
  ASSERT_EQ(replayed.Outcomes.size(), 50u);
  for (const ReplayOutcome& o : replayed.Outcomes) EXPECT_EQ(o.Status, "replayed") << o.ID << ": " << o.Error;
  std::int64_t count = 0, distinct = 0, top = 0;
  CVX_ASSERT_OK(other->DB()
                    ->query_row(Context(), "SELECT COUNT(*), COUNT(DISTINCT id), MAX(id) FROM items")
                    .scan(&count, &distinct, &top));
  // Count, distinct ids and highest id together show 1 to 300 once each, with neither a hole left
  // by the batch nor a row written twice by the replay.
  EXPECT_EQ(count, 300);
  EXPECT_EQ(distinct, 300);
  EXPECT_EQ(top, 300);
  (void)holder->close();
  (void)other->Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, ReaderThread, ::testing::Values("postgresql", "mariadb"));

}  // namespace
}  // namespace cvx::transfer
