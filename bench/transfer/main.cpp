// One table moved by the table pipeline from a SQLite file into PostgreSQL and MariaDB (replace mode, batches
// of 5000, isolation of refused rows on), each run in a child process of its own, beside the engine's own bulk
// load of the same rows from CSV: psql's \copy into a bare table then ADD PRIMARY KEY, and mariadb's LOAD DATA
// LOCAL INFILE into the keyed table.
// Data: the fixed-seed rows of support/rows.hpp.
// Servers come from CVX_TEST_PG and CVX_TEST_MARIADB (an engine without one is skipped).
// After each run every column of the transferred table is checked against the bulk-loaded one (support/checksum.hpp);
// a difference names the first differing column and ends the benchmark with a failure.
// Then a memo table (1,200 rows of 1 MiB texts, then 6,000 of 64 KiB) moved the same way, in a child of its
// own per engine, for its peak memory.
// Beside them, the engine's own load of the same rows in the transfer's batches (5000 rows, each batch its own
// transaction, into the keyed table): what the server alone takes for the transfer's structure, printed with
// each run and as batched_ratio lines.
// Usage: bench_transfer [rows] [runs], or bench_transfer --memo for the memo table alone. Prints each run's
// rows/s; the ratios are the median transfer time over the median bulk-load time; peak_mib is the largest
// peak resident memory of a transfer child, memo_peak_mib that of a memo child. Last line:
//   pg_ratio=<x> mariadb_ratio=<y> peak_mib=<n> memo_peak_mib=<m>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"
#include "support/checksum.hpp"
#include "support/process.hpp"
#include "support/rows.hpp"
#include "support/server_url.hpp"
#include "transfer/table/pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cvx;

constexpr const char* kTable = "bench_transfer";
constexpr const char* kBulkTable = "bench_transfer_bulk";
constexpr const char* kBatchedTable = "bench_transfer_batched";
constexpr long kBatchRows = 5000;
constexpr const char* kMemoTable = "bench_memo";
constexpr long kMemoRows = 1200 + 6000;

using bench::check;
using bench::die;
using bench::median;
using bench::Server;

// ---- the data ----

// The SQLite source and the two CSV files of the bulk loads.
void build(const fs::path& dir, long rows) {
  sqlite3* db = nullptr;
  std::string path = (dir / "source.sqlite").string();
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db, (std::string("CREATE TABLE bench_transfer ") + bench::kSQLiteColumns).c_str(), nullptr,
                     nullptr, nullptr),
        db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  bench::Generator gen;
  bench::writeRows(db, gen, kTable, rows, dir / "pg.csv", dir / "mariadb.csv");
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// The bulk loads' CSV cut into the transfer's batches: for psql one script of COPY FROM STDIN, each batch in
// its own transaction; for mariadb one file per batch, and the number of batches.
long cutBatches(const fs::path& dir) {
  std::ifstream pg(dir / "pg.csv"), my(dir / "mariadb.csv");
  std::ofstream script(dir / "pg_batches.sql");
  std::string line;
  long batches = 0, n = 0;
  std::ofstream part;
  while (std::getline(pg, line)) {
    if (n % kBatchRows == 0) {
      if (n > 0) script << "\\.\nCOMMIT;\n";
      script << "BEGIN;\nCOPY " << kBatchedTable << " FROM STDIN CSV;\n";
    }
    script << line << '\n';
    ++n;
  }
  if (n > 0) script << "\\.\nCOMMIT;\n";
  n = 0;
  while (std::getline(my, line)) {
    if (n % kBatchRows == 0) {
      part = std::ofstream(dir / ("mariadb_batch_" + std::to_string(batches++) + ".csv"));
    }
    part << line << '\n';
    ++n;
  }
  return batches;
}

// The memo source: 1,200 rows of 1 MiB texts, then 6,000 of 64 KiB, cut from one fixed-seed text.
void buildMemo(const fs::path& dir) {
  sqlite3* db = nullptr;
  std::string path = (dir / "memo.sqlite").string();
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db, "CREATE TABLE bench_memo (id INTEGER PRIMARY KEY, note LONGTEXT NOT NULL)", nullptr, nullptr,
                     nullptr),
        db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  std::string text(2 << 20, ' ');
  std::uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = "abcdefghijklmnopqrstuvwxyz ,.\n"[x % 30];
  }
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO bench_memo VALUES (?, ?)", -1, &st, nullptr), db, "prepare");
  for (long i = 1; i <= kMemoRows; ++i) {
    size_t len = i <= 1200 ? (1 << 20) : (64 << 10);
    size_t at = static_cast<size_t>(i * 7919) % (text.size() - len);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_text(st, 2, text.data() + at, static_cast<int>(len), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) check(1, db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// ---- the transfer, in a child process ----

driver::ConnectionConfig configFor(const Server& s, const char* sgbd) {
  driver::ConnectionConfig c;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Password = s.password;
  c.Database = s.database;
  c.SGBDType = domain::SGBDType(sgbd);
  return c;
}

target::ObjectRef destination(const std::string& engine, const Server& s, const char* table) {
  auto explicitMode = target::SelectionMode("explicit");
  auto existing = target::CreatePolicy("require_existing");
  auto dest =
      engine == "postgresql"
          ? target::NewResolvedDestination(target::Dialect("postgresql"), s.database, target::NamespaceKind("schema"),
                                           "public", explicitMode, existing)
          : target::NewResolvedDestination(target::Dialect(engine), s.database, target::NamespaceKind("catalog"),
                                           s.database, explicitMode, existing);
  if (!dest) die("destination: " + dest.error().text());
  auto ref = dest->Object(table);
  if (!ref) die("destination: " + ref.error().text());
  return *ref;
}

// Runs Execute once on `table` of `file`; prints "<seconds> <rows written>".
int child(const std::string& engine, const fs::path& dir, const char* table = kTable,
          const char* file = "source.sqlite") {
  auto server = bench::server_from_env(engine == "postgresql" ? "CVX_TEST_PG" : "CVX_TEST_MARIADB");
  if (!server) die("no server");
  Context ctx;
  auto source = driver::NewDriver("sqlite");
  auto dest = driver::NewDriver(engine);
  if (!source || !dest) die("adapters");
  driver::ConnectionConfig sc;
  sc.SGBDType = domain::SGBDType("sqlite");
  sc.Database = (dir / file).string();
  if (auto r = (*source)->Connect(ctx, sc); !r) die("source: " + r.error().text());
  if (auto r = (*dest)->Connect(ctx, configFor(*server, engine.c_str())); !r) die("destination: " + r.error().text());

  transfer::PipelineSettings p;
  p.SourceDriver = std::shared_ptr<driver::Driver>(std::move(*source));
  p.DestDriver = std::shared_ptr<driver::Driver>(std::move(*dest));
  p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(engine));
  p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(engine));
  p.BatchSize = 5000;
  p.SourceTableName = table;
  p.TableName = table;
  p.TargetObject = destination(engine, *server, table);
  p.Options.CreateTable = true;
  p.IsolateRejectedRows = true;
  p.JobID = "bench";

  auto start = Clock::now();
  auto out = transfer::Pipeline(p).Execute(ctx);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (out.Err) die("execute: " + out.Err->text());
  if (out.Table->Status != "completed") die("execute: status " + out.Table->Status);
  if (out.Table->Phases)
    std::fprintf(stderr, "%s phases: read %lldms convert %lldms write %lldms\n", engine.c_str(),
                 static_cast<long long>(out.Table->Phases->ReadMs),
                 static_cast<long long>(out.Table->Phases->ConvertMs),
                 static_cast<long long>(out.Table->Phases->WriteMs));
  std::printf("%.6f %lld\n", took, static_cast<long long>(out.Table->RowsWritten));
  (void)p.SourceDriver->Close();
  (void)p.DestDriver->Close();
  return 0;
}

// The parent's own connection, for the values check.
std::shared_ptr<driver::Driver> connect(const std::string& engine, const Server& s) {
  auto d = driver::NewDriver(engine);
  if (!d) die("adapter: " + d.error().text());
  if (auto r = (*d)->Connect(Context(), configFor(s, engine.c_str())); !r) die(engine + ": " + r.error().text());
  return std::shared_ptr<driver::Driver>(std::move(*d));
}

struct ChildRun {
  double seconds = 0;
  long rows = 0;
  long peakKiB = 0;
};

ChildRun runChild(const std::string& engine, const fs::path& dir, bool memo = false) {
  bench::ChildOutput out = bench::runSelf({"bench_transfer", memo ? "--memo-child" : "--child", engine, dir.string()},
                                          engine + (memo ? " memo child" : " transfer child"));
  ChildRun r;
  long long rows = 0;
  if (std::sscanf(out.text.c_str(), "%lf %lld", &r.seconds, &rows) != 2) die("child output: " + out.text);
  r.rows = static_cast<long>(rows);
  r.peakKiB = out.peakKiB;
  return r;
}

// ---- the engines' own bulk loads ----

double pgBulk(const Server& s, const fs::path& dir) {
  bench::Env env{{"PGPASSWORD", s.password}};
  bench::runCommands({bench::psqlArgv(s, {std::string("DROP TABLE IF EXISTS ") + kBulkTable,
                                          std::string("CREATE TABLE ") + kBulkTable + " " + bench::pgColumns(false)})},
                     env);
  return bench::runCommands(
      {bench::psqlArgv(s, {std::string("\\copy ") + kBulkTable + " FROM '" + (dir / "pg.csv").string() + "' CSV",
                           std::string("ALTER TABLE ") + kBulkTable + " ADD PRIMARY KEY (id)"})},
      env);
}

double mariadbBulk(const Server& s, const fs::path& dir) {
  bench::Env env{{"MYSQL_PWD", s.password}};
  bench::runCommands(
      {bench::mariadbArgv(s, {std::string("DROP TABLE IF EXISTS ") + kBulkTable,
                              std::string("CREATE TABLE ") + kBulkTable + " " + bench::kMariaDBColumns})},
      env);
  return bench::runCommands({bench::mariadbArgv(s, {bench::mariadbLoadData(dir / "mariadb.csv", kBulkTable)})}, env);
}

double pgBatched(const Server& s, const fs::path& dir, long) {
  bench::Env env{{"PGPASSWORD", s.password}};
  bench::runCommands({bench::psqlArgv(s, {"SET client_min_messages = warning",
                                          std::string("DROP TABLE IF EXISTS ") + kBatchedTable,
                                          std::string("CREATE TABLE ") + kBatchedTable + " " + bench::pgColumns(true)})},
                     env);
  bench::Argv argv = bench::psqlArgv(s, {});
  argv.push_back("-f");
  argv.push_back((dir / "pg_batches.sql").string());
  double took = bench::runCommands({argv}, env);
  bench::runCommands({bench::psqlArgv(s, {std::string("DROP TABLE ") + kBatchedTable})}, env);
  return took;
}

double mariadbBatched(const Server& s, const fs::path& dir, long batches) {
  bench::Env env{{"MYSQL_PWD", s.password}};
  bench::runCommands(
      {bench::mariadbArgv(s, {std::string("DROP TABLE IF EXISTS ") + kBatchedTable,
                              std::string("CREATE TABLE ") + kBatchedTable + " " + bench::kMariaDBColumns})},
      env);
  std::vector<std::string> statements;
  for (long i = 0; i < batches; ++i) {
    statements.push_back("BEGIN");
    statements.push_back(
        bench::mariadbLoadData(dir / ("mariadb_batch_" + std::to_string(i) + ".csv"), kBatchedTable));
    statements.push_back("COMMIT");
  }
  double took = bench::runCommands({bench::mariadbArgv(s, statements)}, env);
  bench::runCommands({bench::mariadbArgv(s, {std::string("DROP TABLE ") + kBatchedTable})}, env);
  return took;
}

// The memo table into each engine with a server; the largest peak resident memory of its children, in KiB.
long memoPeak(const fs::path& dir) {
  std::fprintf(stderr, "building the memo table in %s\n", dir.c_str());
  buildMemo(dir);
  long peakKiB = 0;
  for (const char* engine : {"postgresql", "mariadb"}) {
    if (!bench::server_from_env(std::strcmp(engine, "postgresql") == 0 ? "CVX_TEST_PG" : "CVX_TEST_MARIADB")) continue;
    ChildRun t = runChild(engine, dir, true);
    if (t.rows != kMemoRows) die(std::string(engine) + ": memo table wrote " + std::to_string(t.rows) + " rows");
    std::printf("%s memo: %ld rows in %.2fs, peak %ld MiB\n", engine, t.rows, t.seconds, t.peakKiB / 1024);
    std::fflush(stdout);
    peakKiB = std::max(peakKiB, t.peakKiB);
  }
  fs::remove(dir / "memo.sqlite");
  return peakKiB;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--memo-child") == 0) return child(argv[2], argv[3], kMemoTable, "memo.sqlite");
  const bool memoOnly = argc > 1 && std::strcmp(argv[1], "--memo") == 0;
  long rows = argc > 1 && !memoOnly ? std::atol(argv[1]) : 1000000;
  int runs = argc > 2 && !memoOnly ? std::atoi(argv[2]) : 3;

  char tmpl[] = "/tmp/bench_transfer_XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  fs::path dir = tmpl;
  if (memoOnly) {
    long memoKiB = memoPeak(dir);
    fs::remove_all(dir);
    std::printf("memo_peak_mib=%ld\n", memoKiB / 1024);
    return 0;
  }
  std::fprintf(stderr, "building %ld rows in %s\n", rows, dir.c_str());
  build(dir, rows);
  const long batches = cutBatches(dir);

  struct Engine {
    std::string name;
    std::optional<Server> server;
    double (*bulk)(const Server&, const fs::path&);
    double (*batched)(const Server&, const fs::path&, long);
    std::vector<double> transfer, load, batchedLoad;
    std::shared_ptr<driver::Driver> checker;
  };
  std::vector<Engine> engines{{"postgresql", bench::server_from_env("CVX_TEST_PG"), pgBulk, pgBatched, {}, {}, {}, {}},
                              {"mariadb", bench::server_from_env("CVX_TEST_MARIADB"), mariadbBulk, mariadbBatched,
                               {}, {}, {}, {}}};
  long peakKiB = 0;
  for (int i = 0; i < runs; ++i) {
    for (Engine& e : engines) {
      if (!e.server) continue;
      ChildRun t = runChild(e.name, dir);
      if (t.rows != rows) die(e.name + ": wrote " + std::to_string(t.rows) + " rows");
      double b = e.bulk(*e.server, dir);
      if (!e.checker) e.checker = connect(e.name, *e.server);
      bench::checkValues(*e.checker, e.name, kTable, kBulkTable);
      double batched = e.batched(*e.server, dir, batches);
      e.transfer.push_back(t.seconds);
      e.load.push_back(b);
      e.batchedLoad.push_back(batched);
      peakKiB = std::max(peakKiB, t.peakKiB);
      std::printf(
          "%s run %d: transfer %.0f rows/s (%.2fs, peak %ld MiB), bulk load %.0f rows/s (%.2fs), "
          "batched load %.0f rows/s (%.2fs)\n",
          e.name.c_str(), i + 1, rows / t.seconds, t.seconds, t.peakKiB / 1024, rows / b, b, rows / batched, batched);
      std::fflush(stdout);
    }
  }
  std::string last;
  for (Engine& e : engines) {
    std::string key = e.name == "postgresql" ? "pg_ratio=" : "mariadb_ratio=";
    char buf[32] = "skipped";
    if (e.server && !e.transfer.empty()) std::snprintf(buf, sizeof buf, "%.2f", median(e.transfer) / median(e.load));
    last += key + buf + " ";
  }
  for (Engine& e : engines) {
    if (e.server && !e.transfer.empty())
      std::printf("%s batched_ratio=%.2f\n", e.name.c_str(), median(e.transfer) / median(e.batchedLoad));
    if (e.checker) (void)e.checker->Close();
  }
  long memoKiB = memoPeak(dir);
  fs::remove_all(dir);
  std::printf("%speak_mib=%ld memo_peak_mib=%ld\n", last.c_str(), peakKiB / 1024, memoKiB / 1024);
  return 0;
}
