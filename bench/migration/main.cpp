// A whole migration job from one SQLite file into PostgreSQL and MariaDB, each run in a child process of its own,
// beside the engines' own bulk load of the same rows from CSV.
// Data: four tables of the fixed-seed rows of support/rows.hpp: parent; child_a and child_b, whose customer_id
// references parent(id) by a declared foreign key; solo. The job's plan has the levels [parent, solo] and
// [child_a, child_b].
// The job is built as the job execution builds it: configuration bound to a sealed destination snapshot,
// destination pool keeping an idle connection per worker, progress tracker on a hub; 4 workers, replace mode,
// batches of 5000, isolation of refused rows on, no verification, the two foreign keys created after the load.
// Its destination tables exist from the previous run, so the reset runs each time. After each run the child
// counts every table's rows and checks both foreign keys (untimed).
// The reference loads the same rows level by level, the tables of a level at once: psql's \copy into bare
// tables then their primary keys, and mariadb's LOAD DATA LOCAL INFILE into keyed tables; then the two
// foreign keys. The same load with all four tables at once is printed for information.
// Servers come from CVX_TEST_PG and CVX_TEST_MARIADB.
// After each run every column of the four tables is checked against the reference's (support/checksum.hpp); a
// difference names the first differing column and ends the benchmark with a failure.
// Usage: bench_migration [--rows N] [--runs N] [--smoke]. --smoke times nothing: it runs the job, loads the
// reference once for the values check, and needs both servers (exits 77 when one is missing, 1 under
// CVX_REQUIRE_SERVERS=1).
// Prints each run's rows/s and the time of each plan level. The ratios are the median job time over the
// median level-by-level reference time; peak_mib is the largest peak resident memory of a job child. Last line:
//   pg_ratio=<x> mariadb_ratio=<y> peak_mib=<n>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assurance/plan.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "support/checksum.hpp"
#include "support/process.hpp"
#include "support/rows.hpp"
#include "support/server_url.hpp"
#include "target/target.hpp"
#include "transfer/migration/migration.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cvx;
using bench::check;
using bench::die;
using bench::median;
using bench::Server;

constexpr int kWorkers = 4;
constexpr int kSkipped = 77;  // CTest's SKIP_RETURN_CODE

// The tables in the order of the plan's levels; the two children reference parent.
const std::array<const char*, 4> kTables{"parent", "solo", "child_a", "child_b"};
const std::vector<std::vector<std::string>> kLevels{{"parent", "solo"}, {"child_a", "child_b"}};
const std::array<const char*, 2> kChildren{"child_a", "child_b"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the data ----

// The SQLite source and, per table, the CSV files of the two bulk loads. The children's customer ids are
// folded into the parent's ids, so every one of them is present.
void build(const fs::path& dir, long rows) {
  sqlite3* db = nullptr;
  std::string path = (dir / "source.sqlite").string();
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), db, "pragma");
  std::string columns = bench::kSQLiteColumns;
  for (const char* table : kTables) {
    std::string ddl = std::string("CREATE TABLE ") + table + " " + columns;
    if (std::strncmp(table, "child", 5) == 0) {
      ddl.pop_back();
      ddl += ", FOREIGN KEY (customer_id) REFERENCES parent(id))";
    }
    check(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr), db, "create");
  }
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  bench::Generator gen;
  for (const char* table : {"parent", "child_a", "child_b", "solo"}) {
    bench::writeRows(db, gen, table, rows, dir / (std::string(table) + ".pg.csv"),
                     dir / (std::string(table) + ".mariadb.csv"), rows);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// ---- the job, in a child process ----

driver::ConnectionConfig configFor(const Server& s, const std::string& engine) {
  driver::ConnectionConfig c;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Password = s.password;
  c.Database = s.database;
  c.SGBDType = domain::SGBDType(engine);
  c.MaxIdleConns = kWorkers + 1;  // one per worker, and the run's own statements
  return c;
}

std::shared_ptr<driver::Driver> connect(const driver::ConnectionConfig& c) {
  auto d = driver::NewDriver(c.SGBDType.String());
  if (!d) die("adapter: " + d.error().text());
  if (auto r = (*d)->Connect(Context(), c); !r) die(c.SGBDType.String() + ": " + r.error().text());
  return std::shared_ptr<driver::Driver>(std::move(*d));
}

// The configuration of the job: the destination as the user chose it, then bound to the sealed plan that
// lists the four tables in replace mode, as a launched job binds it.
transfer::MigrationConfig jobConfig(const std::string& engine, const Server& server, const fs::path& dir) {
  transfer::MigrationConfig c;
  c.Source.SGBDType = domain::SGBDType("sqlite");
  c.Source.Database = (dir / "source.sqlite").string();
  c.Target = configFor(server, engine);
  c.TargetDatabaseName = server.database;
  const bool catalog = engine == "mariadb";
  c.DestinationNamespace = {.Mode = catalog ? "explicit" : "default",
                            .Name = catalog ? server.database : "",
                            .CreatePolicy = "require_existing",
                            .Origin = "user"};
  auto destination = target::NewResolvedDestination(
      target::Dialect(engine), server.database, target::NamespaceKind(catalog ? "catalog" : "schema"),
      catalog ? server.database : "public", target::SelectionMode(catalog ? "explicit" : "default"),
      target::CreatePolicy("require_existing"));
  if (!destination) die("destination: " + destination.error().text());
  auto view = destination->View();
  if (!view) die("destination: " + view.error().text());

  assurance::DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = "bench-source";
  p.SourceConnectionRevision = 1;
  p.TargetConnectionID = "bench-" + engine;
  p.TargetConnectionRevision = 1;
  p.ModelID = "bench";
  p.ModelVersion = 1;
  p.Dialect = view->Dialect;
  p.Destination = *view;
  p.Selection = c.DestinationNamespace;
  std::vector<assurance::PlannedObject> objects;
  for (const char* table : kTables) {
    auto ref = destination->Object(table);
    if (!ref) die("destination: " + ref.error().text());
    objects.push_back({ref->Catalog(), ref->Namespace(), table, "", "replace", true, "none"});
  }
  p.Objects = std::move(objects);
  auto hash = assurance::CanonicalDestinationPlanHash(p);
  if (!hash) die("plan hash: " + hash.error().text());
  p.Hash = *hash;
  auto sealed = assurance::MarshalExecutionSnapshot(p);
  if (!sealed) die("snapshot: " + sealed.error().text());
  if (auto bound = c.ApplyExecutionDestinationSnapshotBound(*sealed, p.Hash); !bound) {
    die("bind: " + bound.error().text());
  }
  if (auto valid = c.Validate(); !valid) die(valid.error().text());

  c.WorkerCount = kWorkers;
  c.BatchSize = 5000;
  c.CreateTable = true;
  c.VerifyAfterTransfer = false;
  return c;
}

// Takes the time of the run's phase events and of each table's first event.
class TimingHub : public logging::Broadcaster {
 public:
  void Broadcast(const json::Json& m) override {
    const auto at = Clock::now();
    if (!m.is_object() || m.value("type", "") != "progress") return;
    std::string table = m.value("table_name", "");
    std::lock_guard lock(mu_);
    if (table.empty()) phases_.emplace(m.value("phase", ""), at);
    else tables_.emplace(std::move(table), at);
  }
  using logging::Broadcaster::Broadcast;

  std::optional<Clock::time_point> phase(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = phases_.find(name);
    return it == phases_.end() ? std::nullopt : std::optional(it->second);
  }
  // The first event of any table of the list.
  std::optional<Clock::time_point> firstStart(const std::vector<std::string>& tables) const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> first;
    for (const auto& t : tables) {
      auto it = tables_.find(t);
      if (it != tables_.end() && (!first || it->second < *first)) first = it->second;
    }
    return first;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> phases_, tables_;
};

// One integer from a query of one row.
long long queryCount(driver::Driver& d, const std::string& query) {
  auto rows = d.StreamRows(Context(), query);
  if (!rows) die(query + ": " + rows.error().text());
  std::int64_t n = -1;
  if (!(*rows)->Next()) die(query + ": no row");
  if (auto r = (*rows)->Scan(&n); !r) die(query + ": " + r.error().text());
  (void)(*rows)->Close();  // its one row is read
  return n;
}

// Runs the job once; prints "<seconds> <rows written> <reset s> <level 0 s> <level 1 s> <finalize s>".
// Fails unless every table completed with all its rows and both children carry their foreign key.
int child(const std::string& engine, const fs::path& dir, long rows) {
  auto server = bench::server_from_env(engine == "postgresql" ? "CVX_TEST_PG" : "CVX_TEST_MARIADB");
  if (!server) die("no server");
  transfer::FullMigration m;
  m.Config = jobConfig(engine, *server, dir);
  m.Tables.SourceDriver = connect(m.Config.Source);
  m.Tables.DestDriver = connect(m.Config.Target);
  m.Tables.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(engine));
  m.Tables.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(engine));
  auto hub = std::make_shared<TimingHub>();
  m.Tables.Hub = hub;
  m.Tables.JobID = "bench";
  m.Tables.ModelID = "bench";

  const auto start = Clock::now();
  auto out = m.Run(Context());
  const auto end = Clock::now();
  if (out.Err) die(engine + " run: " + out.Err->text());
  const transfer::MigrationReport& r = *out.Report;
  for (const auto& t : r.TableResults) {
    if (t.Status != "completed") die(engine + ": " + t.TableName + " " + t.Status);
    if (t.RowsWritten != rows) die(engine + ": " + t.TableName + " wrote " + std::to_string(t.RowsWritten));
    int level = std::strncmp(t.TableName.c_str(), "child", 5) == 0 ? 1 : 0;
    if (t.DependencyLevel != level)
      die(engine + ": " + t.TableName + " ran at level " + std::to_string(t.DependencyLevel));
  }
  for (const auto& e : r.Errors) std::fprintf(stderr, "%s: %s\n", engine.c_str(), e.c_str());
  if (r.TablesSucceeded != 4 || !r.Errors.empty()) die(engine + ": the run did not complete every table");

  auto prepare = hub->phase("prepare_target"), finalize = hub->phase("finalize");
  auto level0 = hub->firstStart(kLevels[0]), level1 = hub->firstStart(kLevels[1]);
  if (!prepare || !finalize || !level0 || !level1) die(engine + ": missing progress events");

  driver::Driver& d = *m.Tables.DestDriver;
  for (const char* table : kTables) {
    long long n = queryCount(d, std::string("SELECT COUNT(*) FROM ") + table);
    if (n != rows) die(engine + ": " + table + " holds " + std::to_string(n) + " rows");
  }
  const std::string schema = engine == "postgresql" ? "current_schema()" : "DATABASE()";
  for (const char* table : kChildren) {
    long long keys = queryCount(d, std::string("SELECT COUNT(*) FROM information_schema.table_constraints WHERE "
                                               "constraint_type = 'FOREIGN KEY' AND table_schema = ") +
                                       schema + " AND table_name = '" + table + "'");
    if (keys != 1) die(engine + ": " + table + " has " + std::to_string(keys) + " foreign keys");
  }

  std::printf("%.6f %lld %.6f %.6f %.6f %.6f\n", seconds(end - start), static_cast<long long>(r.TotalRows),
              seconds(*level0 - *prepare), seconds(*level1 - *level0), seconds(*finalize - *level1),
              seconds(end - *finalize));
  (void)m.Tables.SourceDriver->Close();  // the process ends here
  (void)m.Tables.DestDriver->Close();
  return 0;
}

struct JobRun {
  double seconds = 0, reset = 0, level0 = 0, level1 = 0, finalize = 0;
  long long rows = 0;
  long peakKiB = 0;
};

JobRun runChild(const std::string& engine, const fs::path& dir, long rows) {
  bench::ChildOutput out =
      bench::runSelf({"bench_migration", "--child", engine, dir.string(), std::to_string(rows)}, engine + " job child");
  JobRun r;
  if (std::sscanf(out.text.c_str(), "%lf %lld %lf %lf %lf %lf", &r.seconds, &r.rows, &r.reset, &r.level0, &r.level1,
                  &r.finalize) != 6) {
    die("child output: " + out.text);
  }
  r.peakKiB = out.peakKiB;
  return r;
}

// ---- the engines' own bulk loads ----

using bench::Argv;
using bench::Env;
using bench::runCommands;

// The reference tables, apart from the job's.
std::string ref(const std::string& table) { return "ref_" + table; }

std::string foreignKey(const std::string& child) {
  return "ALTER TABLE " + ref(child) + " ADD CONSTRAINT fk_" + ref(child) + " FOREIGN KEY (customer_id) REFERENCES " +
         ref("parent") + " (id)";
}

struct Engine {
  std::string name;
  std::optional<Server> server;
  Env env;

  Argv client(const std::vector<std::string>& statements) const {
    return name == "postgresql" ? bench::psqlArgv(*server, statements) : bench::mariadbArgv(*server, statements);
  }

  std::string columns(bool keyed) const {
    return name == "postgresql" ? bench::pgColumns(keyed) : bench::kMariaDBColumns;
  }

  // Drops the tables named by `name` children first, and creates them: bare for PostgreSQL's load, keyed
  // for MariaDB's; with `keys`, keyed and linked as a finished job leaves them.
  void recreate(std::string (*named)(const std::string&), bool keys) const {
    std::vector<std::string> s;
    for (const char* t : {"child_a", "child_b", "parent", "solo"}) s.push_back("DROP TABLE IF EXISTS " + named(t));
    for (const char* t : kTables) s.push_back("CREATE TABLE " + named(t) + " " + columns(keys));
    if (keys) {
      for (const char* t : kChildren) {
        s.push_back("ALTER TABLE " + named(t) + " ADD FOREIGN KEY (customer_id) REFERENCES " + named("parent") +
                    " (id)");
      }
    }
    runCommands({client(s)}, env);
  }

  Argv load(const fs::path& dir, const std::string& table) const {
    if (name == "postgresql") {
      return client({"\\copy " + ref(table) + " FROM '" + (dir / (table + ".pg.csv")).string() + "' CSV",
                     "ALTER TABLE " + ref(table) + " ADD PRIMARY KEY (id)"});
    }
    return client({bench::mariadbLoadData(dir / (table + ".mariadb.csv"), ref(table))});
  }

  // Each group's tables loaded at once, one group after the other, then the foreign keys; the time of each
  // step, the keys last.
  std::vector<double> reference(const fs::path& dir, const std::vector<std::vector<std::string>>& groups) const {
    recreate(ref, false);
    std::vector<double> steps;
    for (const auto& group : groups) {
      std::vector<Argv> loads;
      for (const auto& t : group) loads.push_back(load(dir, t));
      steps.push_back(runCommands(loads, env));
    }
    steps.push_back(runCommands({client({foreignKey("child_a"), foreignKey("child_b")})}, env));
    return steps;
  }
};

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

std::string plain(const std::string& t) { return t; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], std::atol(argv[4]));
  long rows = 250000;
  int runs = 3;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--smoke") smoke = true;
    else die("usage: bench_migration [--rows N] [--runs N] [--smoke]");
  }
  if (rows < 1 || runs < 1) die("--rows and --runs must be at least 1");

  std::vector<Engine> engines{{"postgresql", bench::server_from_env("CVX_TEST_PG"), {}},
                              {"mariadb", bench::server_from_env("CVX_TEST_MARIADB"), {}}};
  bool missing = false;
  for (Engine& e : engines) {
    if (!e.server) {
      missing = true;
      continue;
    }
    e.env = {{e.name == "postgresql" ? "PGPASSWORD" : "MYSQL_PWD", e.server->password}};
    if (e.name == "postgresql") e.env.emplace_back("PGOPTIONS", "-c client_min_messages=warning");
  }
  if (missing && (smoke || (!engines[0].server && !engines[1].server))) {
    const char* require = std::getenv("CVX_REQUIRE_SERVERS");
    std::fprintf(stderr, "CVX_TEST_PG and CVX_TEST_MARIADB must both name a server\n");
    return require && std::strcmp(require, "1") == 0 ? 1 : kSkipped;
  }

  char tmpl[] = "/tmp/bench_migration_XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  fs::path dir = tmpl;
  std::fprintf(stderr, "building 4 tables of %ld rows in %s\n", rows, dir.c_str());
  build(dir, rows);

  struct Times {
    std::vector<double> job, reference, allAtOnce;
  };
  std::map<std::string, Times> times;
  long peakKiB = 0;
  const long total = 4 * rows;
  for (Engine& e : engines) {
    if (e.server) e.recreate(plain, true);  // the job's tables, as the previous run left them
  }
  for (int i = 0; i < runs; ++i) {
    for (Engine& e : engines) {
      if (!e.server) continue;
      Times& t = times[e.name];
      std::vector<double> byLevel, atOnce;
      // Alternate which of the two goes first.
      if (!smoke && i % 2 == 1) byLevel = e.reference(dir, kLevels);
      JobRun j = runChild(e.name, dir, rows);
      if (!smoke && i % 2 == 0) byLevel = e.reference(dir, kLevels);
      if (j.rows != total) die(e.name + ": wrote " + std::to_string(j.rows) + " rows");
      peakKiB = std::max(peakKiB, j.peakKiB);
      t.job.push_back(j.seconds);
      std::printf(
          "%s run %d: job %.0f rows/s (%.2fs: reset %.2fs, level 0 [parent, solo] %.2fs, level 1 [child_a, "
          "child_b] %.2fs, finalize %.2fs; peak %ld MiB)\n",
          e.name.c_str(), i + 1, total / j.seconds, j.seconds, j.reset, j.level0, j.level1, j.finalize,
          j.peakKiB / 1024);
      if (!smoke) {
        atOnce = e.reference(dir, {{"parent", "solo", "child_a", "child_b"}});
        t.reference.push_back(sum(byLevel));
        t.allAtOnce.push_back(sum(atOnce));
        std::printf(
            "%s run %d: reference level by level %.0f rows/s (%.2fs: level 0 %.2fs, level 1 %.2fs, keys %.2fs); "
            "all 4 at once %.2fs (load %.2fs, keys %.2fs)\n",
            e.name.c_str(), i + 1, total / sum(byLevel), sum(byLevel), byLevel[0], byLevel[1], byLevel[2], sum(atOnce),
            atOnce[0], atOnce[1]);
      }
      // The reference tables hold the last reference load; the smoke run makes one, untimed.
      if (smoke) e.reference(dir, {{"parent", "solo", "child_a", "child_b"}});
      auto checker = connect(configFor(*e.server, e.name));
      for (const char* table : kTables) bench::checkValues(*checker, e.name, table, ref(table));
      (void)checker->Close();
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  if (smoke) {
    std::printf(
        "smoke: %ld rows in each of 4 tables counted and their values checked, both foreign keys present, on both "
        "engines\n",
        rows);
    return 0;
  }
  std::string last;
  for (Engine& e : engines) {
    std::string key = e.name == "postgresql" ? "pg_ratio=" : "mariadb_ratio=";
    char buf[32] = "skipped";
    const Times& t = times[e.name];
    if (e.server && !t.job.empty()) {
      std::snprintf(buf, sizeof buf, "%.2f", median(t.job) / median(t.reference));
      std::printf("%s medians: job %.2fs, reference level by level %.2fs, all 4 at once %.2fs\n", e.name.c_str(),
                  median(t.job), median(t.reference), median(t.allAtOnce));
    }
    last += key + buf + " ";
  }
  std::printf("%speak_mib=%ld\n", last.c_str(), peakKiB / 1024);
  return 0;
}
