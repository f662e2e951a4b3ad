// The path a user takes, timed: the real corvane-backend started on its own data folder, the connections and
// the models created through its API, the destination preflight, the launch, and the job's final status.
// Jobs: one table of the fixed-seed rows of support/rows.hpp (--rows, 1,000,000 by default) from a SQLite file
// into PostgreSQL and into MariaDB, the same rows from a MariaDB table into PostgreSQL, and four tables of a
// quarter of the rows each (parent, solo, and child_a, child_b whose customer_id references parent) from a
// SQLite file into PostgreSQL, their foreign keys in the model.
// Each job is timed from the launch request to the first poll that sees its final status (every 20 ms: a
// request costs the backend about a millisecond of processor, which a faster poll takes from the job). Beside
// it, in the same run, the engine's own load of the same rows: psql's \copy into a bare table then its primary
// key; mariadb's LOAD DATA LOCAL INFILE into a bare table then its primary key; for the four tables, level by
// level (parent and solo at once, then the children), then the two foreign keys.
// Into MariaDB a second reference loads the same file into the keyed table (LOAD DATA LOCAL alone), as the job
// writes into a table created with its key: adding the key after the load rebuilds the whole InnoDB table.
// Every value the job moved is checked against the reference load (support/checksum.hpp).
// Servers come from CVX_TEST_PG and CVX_TEST_MARIADB; traffic goes to 127.0.0.1 only.
// Ratios are the median job time over the median reference time; peak_mib is the backend's peak resident memory
// over the whole run. Last line:
//   sqlite_pg_ratio=<x> mariadb_pg_ratio=<x> sqlite_mariadb_ratio=<x> four_table_pg_ratio=<x>
//   sqlite_mariadb_keyed_ratio=<x> peak_mib=<n>
// where sqlite_mariadb_ratio is against the bare load then the key, sqlite_mariadb_keyed_ratio against the load
// into the keyed table.
//
//   bench_job [--rows N] [--runs N] [--cases KEY,...] [--perf DIR [--perf-call-graph MODE]] [--backend-log FILE]
// --cases runs only the named cases (keys of the last line without "_ratio": sqlite_pg, mariadb_pg,
// sqlite_mariadb, four_table_pg). --perf records each job with `perf record -e cpu-clock --call-graph MODE`
// (fp unless given; dwarf gives whole stacks in a build without frame pointers) attached to the
// backend from just before the launch to the final status, one file per job in DIR. --backend-log starts the
// backend in developer mode at the DEBUG level, its standard output (one JSON record a line) into FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "driver/driver.hpp"
#include "support/checksum.hpp"
#include "support/process.hpp"
#include "support/rows.hpp"
#include "support/server_url.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using cvx::bench::die;
using cvx::bench::Server;
using cvx::json::Json;

// CVX_BENCH_BACKEND names another build of the backend (an earlier one, to compare).
const std::string kProgram = std::getenv("CVX_BENCH_BACKEND") ? std::getenv("CVX_BENCH_BACKEND") : CVX_BACKEND_PROGRAM;
int gPort = 0;
std::string gToken;
pid_t gBackend = 0;
std::string gPerfDir;           // set: each job is recorded by perf into this folder
std::string gPerfGraph = "fp";  // perf's --call-graph mode
std::string gBackendLog;        // set: the backend's records go to this file

// ---- the backend's API ----

int dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request with the token on a fresh connection; the status and the body.
std::pair<int, std::string> call(const std::string& method, const std::string& target, const std::string& body) {
  int fd = dial();
  if (fd < 0) return {0, ""};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + gToken +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  std::string_view rest(req);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t headerEnd = in.find("\r\n\r\n");
  if (in.size() < 12 || headerEnd == std::string::npos) return {0, in};
  return {std::atoi(in.c_str() + 9), in.substr(headerEnd + 4)};
}

Json callJSON(const std::string& method, const std::string& target, const Json& body, int want) {
  auto [status, text] = call(method, target, body.is_null() ? "" : cvx::json::dump(body));
  if (status != want) die(method + " " + target + ": status " + std::to_string(status) + ": " + text);
  auto j = cvx::json::parse(text);
  if (!j) die(method + " " + target + ": not JSON: " + text);
  return *j;
}

// A field of /proc/<pid>/status, in its own unit.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// The processor seconds the process has used, all its threads, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = at + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // Fields 14 and 15 of the file (utime, stime), counted from the state, field 3.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts the backend on a data folder of its own under `root`; its process id, once its port file is written.
pid_t startBackend(const fs::path& root) {
  fs::create_directories(root / "config" / "Corvane");
  fs::create_directories(root / "run");
  ::chmod((root / "config" / "Corvane").c_str(), 0700);
  ::chmod((root / "run").c_str(), 0700);
  cvx::bench::Env env{{"XDG_CONFIG_HOME", (root / "config").string()},
                      {"XDG_RUNTIME_DIR", (root / "run").string()},
                      {"CVX_TELEMETRY_ENABLED", "false"},
                      {"CVX_PORT", "0"}};
  for (const char* name : {"CVX_SEALING_KEY", "CVX_DB_PATH", "CVX_DEV_MODE", "CVX_LOG_LEVEL"}) ::unsetenv(name);
  if (!gBackendLog.empty()) {
    env.emplace_back("CVX_DEV_MODE", "true");
    env.emplace_back("CVX_LOG_LEVEL", "DEBUG");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (gBackendLog.empty()) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_addopen(&actions, 1, gBackendLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (root / "backend.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = cvx::bench::spawn(kProgram, {kProgram}, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  for (auto started = Clock::now();;) {
    if (Clock::now() - started > 30s) die("no port file within 30 s");
    std::ifstream in(root / "run" / "corvane.port");
    std::string port;
    if (in && std::getline(in, port) && std::getline(in, gToken)) {
      gPort = std::atoi(port.c_str());
      return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string createConnection(const std::string& name, const std::string& engine, const Server* s,
                             const std::string& file = "") {
  Json body{{"name", name}, {"sgbd_type", engine}};
  if (s) {
    body["host"] = s->host;
    body["port"] = s->port;
    body["username"] = s->user;
    body["password"] = s->password;
    body["database_name"] = s->database;
  } else {
    body["database_name"] = file;
  }
  return callJSON("POST", "/api/connections", body, 201)["id"].get<std::string>();
}

struct Model {
  std::string id;
  Json version;
};

Model createModel(const std::string& name, const std::string& source, const std::string& dest,
                  const std::vector<std::string>& tables, const Json& foreignKeys) {
  Json list = Json::array();
  for (const auto& t : tables) list.push_back({{"table_name", t}, {"create_table", true}});
  Json body{{"name", name},   {"source_connection_id", source}, {"dest_connection_id", dest}, {"max_concurrency", 4},
            {"tables", list}, {"foreign_keys", foreignKeys}};
  auto m = callJSON("POST", "/api/models", body, 201);
  return {m["id"].get<std::string>(), m["version"]};
}

// perf recording the backend into `file`, once it has begun to write; ended by stopPerf.
pid_t startPerf(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = cvx::bench::spawn(
      "perf",
      {"perf", "record", "-e", "cpu-clock", "--call-graph", gPerfGraph, "-p", std::to_string(gBackend), "-o", file}, {},
      &actions);
  posix_spawn_file_actions_destroy(&actions);
  std::error_code ec;
  for (auto started = Clock::now(); Clock::now() - started < 10s;) {
    if (fs::file_size(file, ec) > 0 && !ec) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // the events opened on every thread
  return pid;
}

void stopPerf(pid_t pid) {
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// The destination preflight, then the launch; the seconds from the launch to the job's final status.
double runJob(const Model& m, int attempt, const std::string& perfFile = "") {
  auto preflight =
      callJSON("POST", "/api/models/" + m.id + "/destination-preflight", Json{{"model_version", m.version}}, 200);
  pid_t perf = perfFile.empty() ? 0 : startPerf(perfFile);
  struct perfStop {
    pid_t pid;
    ~perfStop() {
      if (pid) stopPerf(pid);
    }
  } stopAtEnd{perf};
  auto start = Clock::now();
  auto job = callJSON("POST", "/api/jobs",
                      Json{{"model_id", m.id},
                           {"model_version", m.version},
                           {"preflight_token", preflight["data"]["preflight_token"]},
                           {"plan_hash", preflight["data"]["plan_hash"]},
                           {"launch_request_id", "bench-job-" + m.id + "-" + std::to_string(attempt)}},
                      202);
  const std::string jobID = job["id"].get<std::string>();
  for (;;) {
    auto [code, text] = call("GET", "/api/jobs/" + jobID, "");
    auto j = cvx::json::parse(text);
    std::string status = code == 200 && j && j->contains("status") ? (*j)["status"].get<std::string>() : "";
    if (status == "completed") return std::chrono::duration<double>(Clock::now() - start).count();
    if (status == "failed" || status == "partial" || status == "cancelled") die("job " + jobID + ": " + text);
    if (Clock::now() - start > 600s) die("job " + jobID + " not done within 600 s");
    std::this_thread::sleep_for(20ms);
  }
}

// ---- the data ----

const std::vector<std::string> kFour{"bench_job_parent", "bench_job_solo", "bench_job_child_a", "bench_job_child_b"};

// A SQLite file of the tables, `rows` each, and the CSV files of each table's two reference loads. With
// `linked`, the children reference the parent and their customer ids are folded into its ids.
void build(const fs::path& file, const fs::path& dir, const std::vector<std::string>& tables, long rows, bool linked) {
  sqlite3* db = nullptr;
  cvx::bench::check(sqlite3_open(file.c_str(), &db), db, "open");
  cvx::bench::check(
      sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db,
      "pragma");
  cvx::bench::Generator gen;
  for (const auto& t : tables) {
    std::string ddl = "CREATE TABLE " + t + " " + cvx::bench::kSQLiteColumns;
    if (linked && t.find("child") != std::string::npos) {
      ddl.pop_back();
      ddl += ", FOREIGN KEY (customer_id) REFERENCES bench_job_parent(id))";
    }
    cvx::bench::check(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr), db, "create");
    cvx::bench::writeRows(db, gen, t, rows, dir / (t + ".pg.csv"), dir / (t + ".mariadb.csv"), linked ? rows : 0);
  }
  cvx::bench::check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// ---- the engines' own loads ----

struct Engine {
  std::string name;
  Server server;
  cvx::bench::Env env;
  std::shared_ptr<cvx::driver::Driver> checker;

  bool pg() const { return name == "postgresql"; }

  cvx::bench::Argv client(const std::vector<std::string>& statements) const {
    return pg() ? cvx::bench::psqlArgv(server, statements) : cvx::bench::mariadbArgv(server, statements);
  }
  double run(const std::vector<std::string>& statements) const {
    return cvx::bench::runCommands({client(statements)}, env);
  }

  void drop(const std::vector<std::string>& tables) const {
    std::vector<std::string> s;
    for (const auto& t : tables) s.push_back("DROP TABLE IF EXISTS " + t + (pg() ? " CASCADE" : ""));
    run(s);
  }

  // The table bare, as the load finds it.
  std::string bare(const std::string& table) const {
    std::string columns = pg() ? cvx::bench::pgColumns(false) : cvx::bench::kMariaDBColumns;
    if (auto at = columns.find(" PRIMARY KEY"); at != std::string::npos) columns.erase(at, 12);
    return "CREATE TABLE " + table + " " + columns;
  }

  // The load of `csv`'s rows into the bare `table`, then its key.
  cvx::bench::Argv load(const fs::path& dir, const std::string& csv, const std::string& table) const {
    std::string key = "ALTER TABLE " + table + " ADD PRIMARY KEY (id)";
    if (pg()) return client({"\\copy " + table + " FROM '" + (dir / (csv + ".pg.csv")).string() + "' CSV", key});
    return client({cvx::bench::mariadbLoadData(dir / (csv + ".mariadb.csv"), table), key});
  }
};

std::string refTable(const std::string& t) { return "ref_" + t; }

// The single table's reference load; its seconds.
double referenceOne(const Engine& e, const fs::path& dir) {
  e.drop({refTable("bench_job")});
  e.run({e.bare(refTable("bench_job"))});
  return cvx::bench::runCommands({e.load(dir, "bench_job", refTable("bench_job"))}, e.env);
}

// The single table's load into the keyed table (MariaDB); its seconds.
double referenceKeyed(const Engine& e, const fs::path& dir) {
  const std::string table = refTable("bench_job") + "_keyed";
  e.drop({table});
  e.run({"CREATE TABLE " + table + " " + cvx::bench::kMariaDBColumns});
  return cvx::bench::runCommands({e.client({cvx::bench::mariadbLoadData(dir / "bench_job.mariadb.csv", table)})},
                                 e.env);
}

// The four tables' reference load, level by level, then the foreign keys; its seconds.
double referenceFour(const Engine& e, const fs::path& dir) {
  std::vector<std::string> refs;
  for (auto it = kFour.rbegin(); it != kFour.rend(); ++it) refs.push_back(refTable(*it));
  e.drop(refs);
  std::vector<std::string> create;
  for (const auto& t : kFour) create.push_back(e.bare(refTable(t)));
  e.run(create);
  double took = cvx::bench::runCommands(
      {e.load(dir, kFour[0], refTable(kFour[0])), e.load(dir, kFour[1], refTable(kFour[1]))}, e.env);
  took += cvx::bench::runCommands(
      {e.load(dir, kFour[2], refTable(kFour[2])), e.load(dir, kFour[3], refTable(kFour[3]))}, e.env);
  std::vector<std::string> keys;
  for (const std::string& child : {kFour[2], kFour[3]}) {
    keys.push_back("ALTER TABLE " + refTable(child) + " ADD CONSTRAINT fk_" + refTable(child) +
                   " FOREIGN KEY (customer_id) REFERENCES " + refTable(kFour[0]) + " (id)");
  }
  return took + e.run(keys);
}

std::shared_ptr<cvx::driver::Driver> connect(const Engine& e) {
  cvx::driver::ConnectionConfig c;
  c.Host = e.server.host;
  c.Port = e.server.port;
  c.Username = e.server.user;
  c.Password = e.server.password;
  c.Database = e.server.database;
  c.SGBDType = cvx::domain::SGBDType(e.name);
  auto d = cvx::driver::NewDriver(e.name);
  if (!d) die("adapter: " + d.error().text());
  if (auto r = (*d)->Connect(cvx::Context(), c); !r) die(e.name + ": " + r.error().text());
  return std::shared_ptr<cvx::driver::Driver>(std::move(*d));
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  int runs = 3;
  std::string only;  // the cases to run, comma-separated; all when empty
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--cases" && i + 1 < argc) only = argv[++i];
    else if (a == "--perf" && i + 1 < argc) gPerfDir = argv[++i];
    else if (a == "--perf-call-graph" && i + 1 < argc) gPerfGraph = argv[++i];
    else if (a == "--backend-log" && i + 1 < argc) gBackendLog = fs::absolute(argv[++i]).string();
    else
      die("usage: bench_job [--rows N] [--runs N] [--cases KEY,...] [--perf DIR [--perf-call-graph MODE]] "
          "[--backend-log FILE]");
  }
  if (!gPerfDir.empty()) {
    gPerfDir = fs::absolute(gPerfDir).string();
    fs::create_directories(gPerfDir);
  }
  if (rows < 4 || runs < 1) die("--rows must be at least 4 and --runs at least 1");
  ::signal(SIGPIPE, SIG_IGN);
  auto pgServer = cvx::bench::server_from_env("CVX_TEST_PG");
  auto myServer = cvx::bench::server_from_env("CVX_TEST_MARIADB");
  if (!pgServer || !myServer) die("CVX_TEST_PG and CVX_TEST_MARIADB must both name a server");
  Engine pg{"postgresql",
            *pgServer,
            {{"PGPASSWORD", pgServer->password}, {"PGOPTIONS", "-c client_min_messages=warning"}},
            {}};
  Engine my{"mariadb", *myServer, {{"MYSQL_PWD", myServer->password}}, {}};

  std::string pattern = (fs::temp_directory_path() / "bench_job_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  const long quarter = rows / 4;
  std::fprintf(stderr, "building %ld rows and 4 tables of %ld in %s\n", rows, quarter, dir.c_str());
  build(dir / "one.sqlite", dir, {"bench_job"}, rows, false);
  build(dir / "four.sqlite", dir, kFour, quarter, true);
  // The MariaDB source: the same rows, keyed.
  my.drop({"bench_job_source"});
  my.run({"CREATE TABLE bench_job_source " + std::string(cvx::bench::kMariaDBColumns),
          cvx::bench::mariadbLoadData(dir / "bench_job.mariadb.csv", "bench_job_source")});

  pid_t backend = startBackend(dir / "backend");
  gBackend = backend;
  std::fprintf(stderr, "backend pid %d\n", static_cast<int>(backend));
  const std::string sqliteOne = createConnection("sqlite one", "sqlite", nullptr, (dir / "one.sqlite").string());
  const std::string sqliteFour = createConnection("sqlite four", "sqlite", nullptr, (dir / "four.sqlite").string());
  const std::string mariadb = createConnection("mariadb", "mariadb", &my.server);
  const std::string postgres = createConnection("postgresql", "postgresql", &pg.server);
  Json fks = Json::array();
  for (const std::string& child : {kFour[2], kFour[3]}) {
    fks.push_back({{"table_name", child},
                   {"columns", Json::array({"customer_id"})},
                   {"referenced_table", kFour[0]},
                   {"referenced_columns", Json::array({"id"})},
                   {"relation_type", "many_to_one"}});
  }

  struct Case {
    const char* key;
    const char* what;
    Model model;
    Engine* dest;
    std::vector<std::string> tables;  // destination tables, parents first
    bool four;
    std::vector<double> job, load;
    bool keyedReference = false;  // also loaded into the keyed table (MariaDB)
    std::vector<double> keyed;
  };
  std::vector<Case> cases{
      {"sqlite_pg_ratio",
       "SQLite into PostgreSQL",
       createModel("sqlite pg", sqliteOne, postgres, {"bench_job"}, Json::array()),
       &pg,
       {"bench_job"},
       false,
       {},
       {}},
      {"mariadb_pg_ratio",
       "MariaDB into PostgreSQL",
       createModel("mariadb pg", mariadb, postgres, {"bench_job_source"}, Json::array()),
       &pg,
       {"bench_job_source"},
       false,
       {},
       {}},
      {"sqlite_mariadb_ratio",
       "SQLite into MariaDB",
       createModel("sqlite mariadb", sqliteOne, mariadb, {"bench_job"}, Json::array()),
       &my,
       {"bench_job"},
       false,
       {},
       {},
       true,
       {}},
      {"four_table_pg_ratio",
       "4 tables from SQLite into PostgreSQL",
       createModel("four pg", sqliteFour, postgres, kFour, fks),
       &pg,
       kFour,
       true,
       {},
       {}},
  };

  if (!only.empty()) {
    const std::string list = "," + only + ",";
    std::erase_if(cases, [&](const Case& c) {
      std::string key = c.key;
      return list.find("," + key.substr(0, key.size() - 6) + ",") == std::string::npos;
    });
    if (cases.empty()) die("--cases names none of sqlite_pg, mariadb_pg, sqlite_mariadb, four_table_pg");
  }

  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      const Engine& e = *c.dest;
      std::vector<std::string> drops(c.tables.rbegin(), c.tables.rend());
      e.drop(drops);
      double job = 0, load = 0, keyed = 0;
      // Alternate which goes first.
      if (i % 2 == 1) {
        load = c.four ? referenceFour(e, dir) : referenceOne(e, dir);
        if (c.keyedReference) keyed = referenceKeyed(e, dir);
      }
      std::string perfFile;
      if (!gPerfDir.empty()) {
        std::string key = c.key;
        perfFile = gPerfDir + "/" + key.substr(0, key.size() - 6) + "-" + std::to_string(i + 1) + ".data";
      }
      const double cpuBefore = cpuSeconds(backend);
      job = runJob(c.model, i, perfFile);
      const double cpu = cpuSeconds(backend) - cpuBefore;
      if (i % 2 == 0) {
        if (c.keyedReference) keyed = referenceKeyed(e, dir);
        load = c.four ? referenceFour(e, dir) : referenceOne(e, dir);
      }
      c.job.push_back(job);
      c.load.push_back(load);
      if (c.keyedReference) c.keyed.push_back(keyed);
      if (!c.dest->checker) c.dest->checker = connect(e);
      for (const auto& t : c.tables) {
        cvx::bench::checkValues(*c.dest->checker, e.name, t, refTable(c.four ? t : std::string("bench_job")));
      }
      const long moved = c.four ? 4 * quarter : rows;
      std::printf(
          "%s run %d: job %.2fs (%.0f rows/s, backend processor %.2fs), engine's own load %.2fs (%.0f rows/s), "
          "ratio %.2f",
          c.what, i + 1, job, moved / job, cpu, load, moved / load, job / load);
      if (c.keyedReference)
        std::printf("; into the keyed table %.2fs (%.0f rows/s), ratio %.2f", keyed, moved / keyed, job / keyed);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  long peakKiB = procStatus(backend, "VmHWM");
  ::kill(backend, SIGTERM);
  int st = 0;
  ::waitpid(backend, &st, 0);
  for (Engine* e : {&pg, &my})
    if (e->checker) (void)e->checker->Close();
  fs::remove_all(dir);

  std::string last;
  for (Case& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s=%.2f ", c.key, cvx::bench::median(c.job) / cvx::bench::median(c.load));
    last += buf;
  }
  for (Case& c : cases) {
    if (!c.keyedReference) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "sqlite_mariadb_keyed_ratio=%.2f ",
                  cvx::bench::median(c.job) / cvx::bench::median(c.keyed));
    last += buf;
  }
  std::printf("%speak_mib=%ld\n", last.c_str(), peakKiB / 1024);
  return 0;
}
