// Refused rows end to end: a dirty SQLite table moved by Execute into each engine keeps every good row and
// each bad one as a refused row; the same rows are then replayed by key, corrected or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/format.hpp"
#include "convert/type_converter.hpp"
#include "driver/engines/servers.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/replay.hpp"
#include "transfer/support.hpp"

namespace cvx::transfer {
namespace {

namespace fs = std::filesystem;
using testing::connectDriver;
using testing::envOf;
using testing::execAll;

// Every record's message, each one also told to `seen` when set.
class Messages : public logging::Handler {
 public:
  explicit Messages(std::shared_ptr<std::vector<std::string>> out, std::function<void(const std::string&)> seen = {})
      : out_(std::move(out)), seen_(std::move(seen)) {}
  // Accepting each level lets the tests look for a message without knowing at which level it is
  // logged.
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    {
      // The lock ends with this block, before the callback is called. A callback may then cancel a
      // context or log through another handler of this class without meeting the mutex it would
      // otherwise still hold.
      std::lock_guard lock(mu);
      out_->push_back(r.message);
    }
    if (seen_) seen_(r.message);
    return {};
  }
  // The attributes are dropped, since the tests compare message texts. The new handler shares the
  // vector and the callback, so records from a derived logger land in the same list.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<Messages>(out_, seen_);
  }

 private:
  // One mutex serves the whole class, because handlers made by WithAttrs write to the same vector
  // and a mutex in each object would not keep them apart. Being static, it can also be locked from
  // the const Handle.
  static inline std::mutex mu;
  std::shared_ptr<std::vector<std::string>> out_;
  std::function<void(const std::string&)> seen_;
};

// A destination: a SQLite file, or a scratch database on a test server.
struct Dest {
  std::string engine;
  fs::path dir;
  // Set for the server engines; a SQLite destination sets dir instead. The destructor tests both,
  // so a Dest that open left half filled is still cleaned up.
  std::optional<cvx::testing::ScratchDb> scratch;
  std::shared_ptr<driver::Driver> driver;
  std::string table;  // as the engine names it unquoted
  // The database name on MariaDB, empty on the other engines.
  std::string ns;

  // The driver is closed first: a server can refuse to drop a database that still has sessions,
  // and the SQLite file should not vanish under an open connection. Errors are dropped because
  // nothing can act on them here.
  ~Dest() {
    if (driver) (void)driver->Close();
    if (scratch) (void)scratch->drop();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Quoting keeps the lower case of the column names on Firebird, which folds unquoted names to
  // upper case. Conditions passed to count must therefore quote their columns too wherever
  // Firebird runs.
  std::string q(std::string_view name) const { return driver->QuoteIdentifier(name); }
  // items(id, label varchar(5) NOT NULL, qty) holding the row 3 already.
  void makeItems(std::string_view extra = {}) {
    // The row put in here counts in later totals: when 9 of 12 source rows are written, count()
    // gives 10.
    execAll(*driver, {"CREATE TABLE " + q(table) + " (" + q("id") + " integer NOT NULL PRIMARY KEY, " + q("label") +
                          " varchar(5) NOT NULL, " + q("qty") + " integer)",
                      "INSERT INTO " + q(table) + " VALUES (3, 'old', 0)"});
    // Runs after the row 3 is stored, so a rule or trigger created by this statement does not act
    // on that row.
    if (!extra.empty()) execAll(*driver, {std::string(extra)});
  }
  std::int64_t count(std::string_view where = {}) {
    // A count that could not be read stays at -1, which equals no expected total, and the failed
    // query is reported as well.
    std::int64_t n = -1;
    std::string sql = "SELECT COUNT(*) FROM " + q(table);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    if (auto r = driver->DB()->query_row(Context(), sql).scan(&n); !r) ADD_FAILURE() << r.error().text();
    return n;
  }
};

// Gives false (after a skip or a failure) when the engine's server is not there.
bool open(Dest& d, std::string_view engine) {
  d.engine = engine;
  // Firebird stores a name written without quotes in upper case. Since q() quotes the name, it has
  // to be given in that stored form.
  d.table = engine == "firebird" ? "ITEMS" : "items";
  if (engine == "sqlite") {
    // mkdtemp writes the final name into its argument, so the template is a local array and not a
    // string literal.
    char tmpl[] = "/tmp/cvx_rejects_XXXXXX";
    d.dir = ::mkdtemp(tmpl);
    driver::ConnectionConfig c;
    c.SGBDType = domain::SGBDType("sqlite");
    c.Database = (d.dir / "dest.sqlite").string();
    d.driver = connectDriver(c);
    return true;
  }
  auto url = cvx::testing::server_from_env(envOf(engine));
  if (!url) {
    // An unset server is a failure just when the run requires the servers. Otherwise the caller
    // gets false and passes over the engine.
    if (cvx::testing::servers_required()) ADD_FAILURE() << envOf(engine) << " is not set";
    return false;
  }
  auto db = cvx::testing::ScratchDb::create(engine, *url);
  if (!db) {
    ADD_FAILURE() << db.error().text();
    return false;
  }
  // The database is stored before the connection is opened, so the destructor drops it whatever
  // happens next.
  d.scratch = *db;
  d.driver = connectDriver(d.scratch->config(engine));
  if (engine == "mariadb") d.ns = d.scratch->name;
  return true;
}

// The source table items(id, label, qty) of `rows` rows: row 3 collides with the destination's row, row 6
// has no label, row 10's label is too long for the destination.
void fillItems(driver::Driver& d, int rows) {
  std::string insert = "INSERT INTO items VALUES ";
  for (int i = 1; i <= rows; ++i) {
    // 'bien trop long' has 14 characters against the 5 the destination allows. The ordinary labels
    // fit: 'r250', from the largest table built here, has 4, and the first that would not fit is
    // 'r10000'.
    std::string label = i == 6 ? "NULL" : i == 10 ? "'bien trop long'" : "'r" + std::to_string(i) + "'";
    // qty is twice the id, so row 2 carries 4. A replay that corrects qty to 42 can be told from
    // one that copied the source value.
    insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + label + ", " + std::to_string(i * 2) + ")";
  }
  execAll(d, {"CREATE TABLE items (id integer PRIMARY KEY, label text, qty integer)", insert});
}

// That table in a SQLite file.
struct Source {
  // A Dest serves as the source too, for its temporary folder and its cleanup. It closes the
  // driver when the Source goes, so a pipeline using that driver must have ended by then.
  Dest file;
  std::shared_ptr<driver::Driver> driver;
  explicit Source(int rows = 12) {
    EXPECT_TRUE(open(file, "sqlite"));
    driver = file.driver;
    fillItems(*driver, rows);
  }
};

// The common ground of these tests: append to a table that already exists, in small batches,
// without isolation. Tests that expect refused rows to be kept set IsolateRejectedRows themselves.
PipelineSettings pipelineFor(std::shared_ptr<driver::Driver> source, const Dest& d,
                             std::shared_ptr<std::vector<std::string>> messages = nullptr) {
  PipelineSettings p;
  p.SourceDriver = std::move(source);
  p.DestDriver = d.driver;
  p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(d.engine));
  p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(d.engine));
  // With twelve rows the batches are 1-4, 5-8 and 9-12, so the bad rows 3, 6 and 10 each spoil a
  // different batch.
  p.BatchSize = 4;
  p.SourceTableName = "items";
  p.TableName = "items";
  // The target takes the engine's spelling and namespace, ITEMS on Firebird for example, while the
  // two table names above it stay in lower case.
  p.TargetObject = testing::refFor(*targetDialect(d.engine), d.table, d.ns);
  p.Options.CreateTable = false;
  p.JobID = "job-1";
  if (messages) p.Logger = logging::Logger(std::make_shared<Messages>(messages));
  return p;
}

// One expected refusal. An empty column is compared like any other value: it says that the kept
// row must name no column.
struct Refused {
  std::int64_t row;
  std::string category;
  std::string column;
};

// The refusals are listed in read order, since the test compares them with the kept rows index by
// index.
struct RejectCase {
  std::string engine;
  std::vector<Refused> refused;
};

TEST(ExecuteIsolates, EveryGoodRowIsWrittenAndEachBadRowKept) {
  // The categories agree across the engines but the column does not. PostgreSQL, for instance,
  // gives one for the missing label and none for the duplicate key or the long value.
  const std::vector<RejectCase> cases = {
      {"postgresql", {{3, "duplicate_key", ""}, {6, "null_not_allowed", "label"}, {10, "value_too_long", ""}}},
      {"mariadb", {{3, "duplicate_key", ""}, {6, "null_not_allowed", "label"}, {10, "value_too_long", "label"}}},
      {"firebird", {{3, "duplicate_key", "id"}, {6, "null_not_allowed", "label"}, {10, "value_too_long", ""}}},
      // SQLite does not bound a varchar.
      {"sqlite", {{3, "duplicate_key", "id"}, {6, "null_not_allowed", "label"}}},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.engine);
    Dest d;
    // An engine without a server is passed over and the loop goes on, so SQLite is tested even
    // when no server is set.
    if (!open(d, c.engine)) continue;
    d.makeItems();
    Source src;
    PipelineSettings p = pipelineFor(src.driver, d);
    p.IsolateRejectedRows = true;
    auto out = Pipeline(p).Execute(Context());
    ASSERT_FALSE(out.Err) << out.Err->text();
    const TableResult& r = *out.Table;
    // With three refusals, 9 rows are written and the table holds 10, counting the row 3 that was
    // there. SQLite has two refusals, which gives 10 and 11.
    const auto bad = static_cast<std::int64_t>(c.refused.size());
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.RowsRead, 12);
    EXPECT_EQ(r.RowsWritten, 12 - bad);
    EXPECT_EQ(d.count(), 12 - bad + 1);
    EXPECT_EQ(r.UnwrittenCount, 0);
    EXPECT_TRUE(r.UnwrittenRanges.empty());
    EXPECT_EQ(r.RejectedCount, bad);
    ASSERT_EQ(r.RejectedRows.size(), c.refused.size());
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      const RejectedRow& row = r.RejectedRows[i];
      SCOPED_TRACE(row.Error);
      EXPECT_EQ(row.RowNumber, c.refused[i].row);
      EXPECT_EQ(row.Category, c.refused[i].category);
      EXPECT_EQ(row.Column, c.refused[i].column);
      EXPECT_TRUE(row.Replayable);
      // The key is compared as JSON text, so it must have been kept as a number: 3 matches and "3"
      // in quotes would not.
      EXPECT_EQ(json::dump(row.Key.at("id")), std::to_string(c.refused[i].row));
    }
    // The refused rows' summary is the table's only entry: every batch was settled.
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0].RowRange, "rejected rows");
  }
}

// A CHECK refusal (row 5) and a value out of the integer column's range (row 11, not on SQLite, which keeps
// any integer) in the middle of one batch of fifteen rows appended to an existing table: every other row is
// written, each refused row is kept with its category, and both arrive once corrected and replayed.
TEST(ExecuteIsolates, ACheckAndAnOutOfRangeValueRefuseOnlyTheirRows) {
  for (std::string engine : {"postgresql", "mariadb", "firebird", "sqlite"}) {
    SCOPED_TRACE(engine);
    Dest d;
    if (!open(d, engine)) continue;
    const bool bounded = engine != "sqlite";
    // The constraint name is left unquoted, so Firebird stores it as ITEMS_QTY_POS. The name
    // looked for in the recommendation further down follows from that.
    execAll(*d.driver, {"CREATE TABLE " + d.q(d.table) + " (" + d.q("id") + " integer NOT NULL PRIMARY KEY, " +
                        d.q("label") + " varchar(20) NOT NULL, " + d.q("qty") + " integer, CONSTRAINT items_qty_pos " +
                        "CHECK (" + d.q("qty") + " >= 0))"});
    Dest file;
    ASSERT_TRUE(open(file, "sqlite"));
    execAll(*file.driver, {"CREATE TABLE items (id integer PRIMARY KEY, label text, qty bigint)",
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15) "
                           "INSERT INTO items SELECT i, 'r' || i, CASE i WHEN 5 THEN -1 WHEN 11 THEN 99999999999 "
                           "ELSE i END FROM n"});
    PipelineSettings p = pipelineFor(file.driver, d);
    // Fifteen rows fit in one batch, so the two bad rows share it. Isolation has to find the
    // second after dealing with the first, without giving up the rows between them.
    p.BatchSize = 500;
    p.IsolateRejectedRows = true;
    auto out = Pipeline(p).Execute(Context());
    ASSERT_FALSE(out.Err) << out.Err->text();
    const TableResult& r = *out.Table;
    // The destination starts empty here, so the count equals the rows written: 13 on the bounded
    // engines, 14 on SQLite.
    const std::int64_t refused = bounded ? 2 : 1;
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.RowsRead, 15);
    EXPECT_EQ(r.RowsWritten, 15 - refused);
    EXPECT_EQ(r.UnwrittenCount, 0);
    EXPECT_EQ(d.count(), 15 - refused);
    ASSERT_EQ(r.RejectedRows.size(), static_cast<std::size_t>(refused));
    const RejectedRow& check = r.RejectedRows[0];
    EXPECT_EQ(check.RowNumber, 5);
    EXPECT_EQ(check.Category, "check_violation") << check.Error;
    const std::string name = engine == "firebird" ? "ITEMS_QTY_POS" : "items_qty_pos";
    EXPECT_THAT(check.Recommendation, ::testing::HasSubstr("« " + name + " »")) << check.Error;
    if (bounded) {
      EXPECT_EQ(r.RejectedRows[1].RowNumber, 11);
      EXPECT_EQ(r.RejectedRows[1].Category, "out_of_range") << r.RejectedRows[1].Error;
    }

    std::vector<ReplayRow> corrected;
    for (const RejectedRow& row : r.RejectedRows) {
      EXPECT_TRUE(row.Replayable);
      // Each correction sets qty to the row's own number. 5 satisfies the CHECK and 11 fits an
      // integer, so the refusal's cause is gone while the other columns come from the source.
      corrected.push_back(ReplayRow{std::to_string(row.RowNumber), replayValuesOf(row.Key),
                                    KeyMap{{"qty", sql::Value(row.RowNumber)}}});
    }
    PipelineSettings tmpl = pipelineFor(file.driver, d);
    tmpl.BatchSize = 0;
    ReplayReport report = ReplayRowsReport(Context(), corrected, 0, tmpl);
    ASSERT_EQ(report.Outcomes.size(), corrected.size());
    for (const ReplayOutcome& o : report.Outcomes) EXPECT_EQ(o.Status, "replayed") << o.ID << ": " << o.Error;
    EXPECT_EQ(d.count(), 15);
    // Row 5 now holds 5 and, where it was refused, row 11 holds 11. On SQLite row 11 kept its
    // large value during the load, so one row matches, again the number refused.
    EXPECT_EQ(d.count(d.q("qty") + " = 5 OR " + d.q("qty") + " = 11"), refused);
  }
}

// A memo larger than the server's max_allowed_packet in the middle of a batch of ten: the row is refused
// alone with its size, the nine others are written on the same connection, and the table completes.
TEST(ExecuteIsolates, ARowOverTheServersPacketIsRefusedAloneAndTheBatchWritten) {
  Dest d;
  if (!open(d, "mariadb")) return;
  // count() builds its query from this name, so it has to follow the table the test really uses.
  d.table = "notes";
  std::int64_t packet = 0;
  // The limit is read from the server instead of assumed, which keeps the memo just above it under
  // any configuration.
  ASSERT_TRUE(d.driver->DB()->query_row(Context(), "SELECT @@max_allowed_packet").scan(&packet));
  execAll(*d.driver, {"CREATE TABLE notes (id integer NOT NULL PRIMARY KEY, body longtext)"});
  Dest file;
  ASSERT_TRUE(open(file, "sqlite"));
  const std::int64_t memo = packet + 4096;
  // hex writes two characters for each byte, so a blob of half the size gives the whole memo. For
  // a limit of 16777216 the memo is 16781312 characters, made from 8390656 zero bytes. The other
  // nine rows stay tiny.
  execAll(*file.driver,
          {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
           "INSERT INTO notes SELECT i, 'note ' || i FROM n",
           cvx::sprintf("UPDATE notes SET body = replace(hex(zeroblob(%d)), '0', 'x') WHERE id = 5", memo / 2)});

  PipelineSettings p = pipelineFor(file.driver, d);
  // pipelineFor points at items, so the source name, the table name and the target object must all
  // be moved to notes together.
  p.SourceTableName = p.TableName = "notes";
  p.TargetObject = testing::refFor(*targetDialect("mariadb"), "notes", d.ns);
  p.BatchSize = 10;
  p.IsolateRejectedRows = true;
  auto out = Pipeline(p).Execute(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.RowsRead, 10);
  EXPECT_EQ(r.RowsWritten, 9);
  EXPECT_EQ(r.UnwrittenCount, 0);
  EXPECT_EQ(r.RejectedCount, 1);
  ASSERT_EQ(r.RejectedRows.size(), 1u);
  EXPECT_EQ(r.RejectedRows[0].RowNumber, 5);
  // The start and the end of the message are compared, and the size between them is left open. The
  // end must carry the limit just read from the server.
  EXPECT_TRUE(r.RejectedRows[0].Error.starts_with("row is larger than the server accepts in one statement: "))
      << r.RejectedRows[0].Error;
  EXPECT_TRUE(r.RejectedRows[0].Error.ends_with(cvx::sprintf(" bytes, limit %d", packet))) << r.RejectedRows[0].Error;
  EXPECT_EQ(r.RejectedRows[0].Category, "row_too_large");
  EXPECT_THAT(r.RejectedRows[0].Recommendation, ::testing::HasSubstr("max_allowed_packet"));
  EXPECT_TRUE(r.RejectedRows[0].Replayable);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].RowRange, "rejected rows");
  EXPECT_EQ(d.count(), 9);
  EXPECT_EQ(d.count("id = 5"), 0);
  // Row 10 comes after the refused row in the batch, so finding it shows that writing went on past
  // row 5.
  EXPECT_EQ(d.count("id = 10"), 1);
}

TEST(ExecuteIsolates, CopyAndInsertIntoPostgreSQLKeepTheSameRows) {
  Dest d;
  if (!open(d, "postgresql")) return;
  Source src;
  // A non-empty `why` says that the load is expected to stay with INSERT. Its text is used just to
  // explain a failed check.
  auto run = [&](std::string_view why) {
    auto messages = std::make_shared<std::vector<std::string>>();
    PipelineSettings p = pipelineFor(src.driver, d, messages);
    p.IsolateRejectedRows = true;
    auto out = Pipeline(p).Execute(Context());
    EXPECT_FALSE(out.Err);
    // This message shows which way the rows went. Without the check both runs could take the same
    // path and the comparison below would prove nothing.
    bool insertKept = std::any_of(messages->begin(), messages->end(),
                                  [](const std::string& m) { return m.starts_with("INSERT kept"); });
    EXPECT_EQ(insertKept, !why.empty()) << why;
    return *out.Table;
  };
  d.makeItems();
  TableResult byCopy = run("");
  // Dropping the table removes the rows of the first load, so the second starts again from the
  // single row 3 and meets the same three refusals.
  execAll(*d.driver, {"DROP TABLE items"});
  // A rule that does nothing more keeps the INSERT.
  d.makeItems("CREATE RULE keep AS ON INSERT TO items DO ALSO NOTHING");
  TableResult byInsert = run("rule");

  EXPECT_EQ(byCopy.RowsWritten, 9);
  EXPECT_EQ(byInsert.RowsWritten, 9);
  ASSERT_EQ(byCopy.RejectedRows.size(), 3u);
  ASSERT_EQ(byInsert.RejectedRows.size(), 3u);
  // Comparing whole rows as JSON covers each field they export, the error text included, so the
  // way of writing must not show in what the user sees.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(json::dump(byCopy.RejectedRows[i].to_json()), json::dump(byInsert.RejectedRows[i].to_json()));
}

TEST(ExecuteIsolates, WithoutIsolationTheFailedBatchesStay) {
  Dest d;
  ASSERT_TRUE(open(d, "sqlite"));
  d.makeItems();
  Source src;
  // Nothing sets IsolateRejectedRows here. Row 3 takes the batch 1-4 down with it and row 6 the
  // batch 5-8, which leaves the four rows of the last batch.
  auto out = Pipeline(pipelineFor(src.driver, d)).Execute(Context());
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.RowsWritten, 4) << "rows 9-12 only: SQLite does not bound a varchar";
  EXPECT_TRUE(r.RejectedRows.empty());
  // The eight rows lost with their batches appear through the two entries in Errors and not
  // through this counter.
  EXPECT_EQ(r.UnwrittenCount, 0);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].RowRange, "1-4");
  EXPECT_EQ(r.Errors[1].RowRange, "5-8");
}

// A lock held on the destination table for two seconds while the table loads, the writer's session giving up
// a lock wait after 300 ms: the refused batch is written again after a pause, and every row arrives once.
TEST(ExecuteRetries, ALockHeldForTwoSecondsLeavesNoHole) {
  Dest d;
  if (!open(d, "postgresql")) return;
  execAll(*d.driver, {"CREATE TABLE items (id integer PRIMARY KEY, label varchar(5) NOT NULL, qty integer)",
                      "ALTER DATABASE " + d.q(d.scratch->name) + " SET lock_timeout = '300ms'"});
  // A new pool: its sessions start with the database's lock time-out.
  std::shared_ptr<driver::Driver> dest = connectDriver(d.scratch->config("postgresql"));
  Dest file;
  ASSERT_TRUE(open(file, "sqlite"));
  constexpr int kRows = 3000;
  std::string insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kRows) + ") INSERT INTO items SELECT i, 'r', i * 2 FROM n";
  execAll(*file.driver, {"CREATE TABLE items (id integer PRIMARY KEY, label text, qty integer)", insert});

  auto locker = d.driver->DB()->begin(Context());
  CVX_ASSERT_OK(locker);
  // This mode conflicts with each other lock on a table, so the writer cannot insert until the
  // transaction ends. The lock is taken before the load starts, which makes the first write meet
  // it.
  CVX_ASSERT_OK(locker->exec(Context(), "LOCK TABLE items IN ACCESS EXCLUSIVE MODE"));
  std::thread release([&] {
    // Two seconds outlast several waits of 300 ms, so a single repeated try would not be enough to
    // get through.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)locker->commit();
  });
  auto messages = std::make_shared<std::vector<std::string>>();
  PipelineSettings p = pipelineFor(file.driver, d, messages);
  // pipelineFor chose the first driver, whose sessions may predate the time-out. The second pool
  // must replace it or the writer could simply wait for the lock.
  p.DestDriver = dest;
  p.BatchSize = 100;
  p.IsolateRejectedRows = true;
  auto out = Pipeline(p).Execute(Context());
  // The join stands before the first ASSERT after the load: leaving the function with a joinable
  // thread would end the whole test program.
  release.join();
  ASSERT_FALSE(out.Err) << out.Err->text();
  const TableResult& r = *out.Table;
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.RowsWritten, kRows);
  EXPECT_EQ(r.UnwrittenCount, 0);
  EXPECT_TRUE(r.RejectedRows.empty());
  // The three values together show the ids 1 to 3000 once each. The row count alone would not tell
  // a missing row made up for by a doubled one.
  std::int64_t count = 0, distinct = 0, top = 0;
  CVX_ASSERT_OK(d.driver->DB()
                    ->query_row(Context(), "SELECT COUNT(*), COUNT(DISTINCT id), MAX(id) FROM items")
                    .scan(&count, &distinct, &top));
  EXPECT_EQ(count, kRows);
  EXPECT_EQ(distinct, kRows);
  EXPECT_EQ(top, kRows);
  // Proves that the lock was really met. A load that had slipped past it would satisfy the checks
  // above as well.
  EXPECT_NE(std::find(messages->begin(), messages->end(), "batch refused for a passing reason, written again"),
            messages->end());
  (void)dest->Close();
}

// Replays from a source engine into a destination engine.
class ReplayInto : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  Dest src, dest;
  // False when a server is missing.
  bool prepare(int rows) {
    auto [from, into] = GetParam();
    // The first missing server ends the preparation. What was already opened is released by the
    // destructor of its Dest.
    if (!open(src, from) || !open(dest, into)) return false;
    fillItems(*src.driver, rows);
    dest.makeItems();
    return true;
  }
};

// Makes a decimal key. The tests mix it with int64 keys, so the replay has to find the source row
// whichever form the key takes.
sql::Value number(std::string_view text) { return sql::Value(sql::Decimal{std::string(text)}); }

ReplayRow byId(std::string id, sql::Value key, KeyMap corrections = {}) {
  return ReplayRow{std::move(id), KeyMap{{"id", std::move(key)}}, std::move(corrections)};
}

TEST_P(ReplayInto, EachRowGetsItsAnswer) {
  if (!prepare(12)) GTEST_SKIP() << "a test server is not set";
  PipelineSettings tmpl = pipelineFor(src.driver, dest);
  tmpl.BatchSize = 0;
  // 'fixé' fits in five characters, while row 10 is sent again with its long label and must fail
  // as before. Row 3 still collides, and 99 is beyond the twelve source rows. The pair for key 2
  // uses an int64 and a decimal, which must count as one key.
  const std::vector<ReplayRow> rows = {
      byId("corrected", number("6"), {{"label", sql::Value("fixé")}}),
      byId("too-long", sql::Value(std::int64_t{10})),
      byId("duplicate", number("3")),
      byId("deleted", number("99")),
      // One key twice: one row read and written, the later correction applied, one answer for both.
      byId("twice-a", sql::Value(std::int64_t{2}), {{"qty", number("41")}}),
      byId("twice-b", number("2"), {{"qty", number("42")}}),
  };
  ReplayReport report = ReplayRowsReport(Context(), rows, 0, tmpl);
  ASSERT_EQ(report.Outcomes.size(), rows.size());
  // The outcomes follow the order of the request, so a caller can match them by position as well
  // as by ID.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(report.Outcomes[i].ID, rows[i].ID);
  const auto& o = report.Outcomes;
  EXPECT_EQ(o[0].Status, "replayed") << o[0].Error;
  EXPECT_EQ(o[1].Status, "failed");
  EXPECT_EQ(o[1].Category, "value_too_long");
  EXPECT_EQ(o[2].Status, "failed");
  EXPECT_EQ(o[2].Category, "duplicate_key");
  // The whole outcome is compared, so the two empty fields are checked along with the texts.
  EXPECT_EQ(o[3], (ReplayOutcome{"deleted", "failed", "", "",
                                 "Ligne introuvable dans la source (supprimée, ou clé modifiée depuis le transfert).",
                                 "Vérifiez que la ligne existe encore dans la source avec la même clé primaire."}));
  EXPECT_EQ(o[4].Status, "replayed") << o[4].Error;
  EXPECT_EQ(o[5].Status, "replayed") << o[5].Error;

  // The row 3 already there, the corrected row 6 and the one row for key 2.
  EXPECT_EQ(dest.count(), 3);
  EXPECT_EQ(dest.count(dest.q("id") + " = 6 AND " + dest.q("label") + " = 'fixé'"), 1);
  EXPECT_EQ(dest.count(dest.q("id") + " = 2 AND " + dest.q("qty") + " = 42"), 1);
}

TEST_P(ReplayInto, ChunksOfAHundredAndACancellationBetweenThem) {
  if (!prepare(250)) GTEST_SKIP() << "a test server is not set";
  std::vector<ReplayRow> rows;
  for (std::int64_t id = 1; id <= 250; ++id) rows.push_back(byId("r" + std::to_string(id), sql::Value(id)));
  auto failedIds = [](const ReplayReport& r) {
    std::vector<std::string> ids;
    for (const auto& o : r.Outcomes)
      if (o.Status != "replayed") ids.push_back(o.ID);
    return ids;
  };

  {
    auto messages = std::make_shared<std::vector<std::string>>();
    PipelineSettings tmpl = pipelineFor(src.driver, dest, messages);
    tmpl.BatchSize = 0;
    ReplayReport report = ReplayRowsReport(Context(), rows, 0, tmpl);
    ASSERT_EQ(report.Outcomes.size(), 250u);
    EXPECT_EQ(failedIds(report), (std::vector<std::string>{"r3", "r6", "r10"}));
    // No chunk size is given, and 250 rows still end as three table runs: 100, 100 and 50.
    EXPECT_EQ(std::count(messages->begin(), messages->end(), "table transfer completed"), 3);
    // 250 rows less the three refused make 247, plus the row 3 that was there.
    EXPECT_EQ(dest.count(), 248);
  }

  // Again on an emptied table, cancelled once the first chunk is done.
  execAll(*dest.driver, {"DELETE FROM " + dest.q(dest.table) + " WHERE " + dest.q("id") + " <> 3"});
  auto [ctx, cancel] = with_cancel(Context());
  auto messages = std::make_shared<std::vector<std::string>>();
  PipelineSettings tmpl = pipelineFor(src.driver, dest);
  // The cancellation comes from inside the log call that closes the first chunk, so it falls
  // between two chunks at each run and depends on no timing.
  tmpl.Logger = logging::Logger(std::make_shared<Messages>(messages, [&](const std::string& m) {
    if (m == "table transfer completed") cancel();
  }));
  ReplayReport report = ReplayRowsReport(ctx, rows, 100, tmpl);
  ASSERT_EQ(report.Outcomes.size(), 250u);
  std::vector<std::string> failed = failedIds(report);
  // The first chunk has its three refusals, and rows 101 to 250 were not tried. Index 3 is
  // therefore r101, the first row after the cancellation.
  ASSERT_EQ(failed.size(), 3u + 150u);
  EXPECT_EQ(failed[2], "r10");
  EXPECT_EQ(failed[3], "r101");
  EXPECT_EQ(report.Outcomes[100].Error, "Rejeu interrompu avant cette ligne: context canceled");
  EXPECT_EQ(report.Outcomes[249].Error, "Rejeu interrompu avant cette ligne: context canceled");
  EXPECT_EQ(report.Outcomes[249].Recommendation, ReplayRecommendation);
  // The first chunk wrote 97 of its 100 rows, and the emptied table had kept the row 3.
  EXPECT_EQ(dest.count(), 98);
}

// All four pairs run, PostgreSQL into PostgreSQL included, each side with a scratch database of
// its own. The suffix, sqlite_into_mariadb for example, uses just letters and underscores, as test
// names require.
INSTANTIATE_TEST_SUITE_P(Engines, ReplayInto,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql"),
                                            ::testing::Values("mariadb", "postgresql")),
                         [](const auto& info) { return std::get<0>(info.param) + "_into_" + std::get<1>(info.param); });

}  // namespace
}  // namespace cvx::transfer
