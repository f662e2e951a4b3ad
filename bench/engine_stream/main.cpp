// Streams a table of 1,000,000 rows of 8 mixed columns from each test server through the adapter's
// StreamRows (every column scanned into a value), and through the engine's own command-line export of the
// same table to /dev/null: psql COPY, mariadb --quick, isql-fb.
// Servers come from CVX_TEST_PG, CVX_TEST_MARIADB and CVX_TEST_FIREBIRD (engines without one are skipped).
// Usage: bench_engine_stream [rows] [rounds]. One line per engine:
//   <engine> adapter_rows_per_s=<n> native_rows_per_s=<n> ratio=<adapter time / native time>
// (the best round of each; rounds alternate so that both see the same machine).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "driver/driver.hpp"
#include "support/process.hpp"
#include "support/server_url.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace cvx;

using bench::Server;
using bench::server_from_env;

// Prints the error's text and exits with status 1, so callers may use a result right after the
// check that calls it. std::exit runs no destructors of local objects: an open driver isn't
// closed, and the bench table stays on the server until the next load drops it.
[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

// What differs from one engine to the next; main fills these by position, so the order of the
// fields matters.
struct Engine {
  const char* name;
  const char* env;
  const char* sgbd;
  // Statements that recreate and fill the table, run in order on the adapter's connection before
  // any timing.
  std::vector<std::string> (*load)(long rows);
  // The argument list of the engine's client; its first element is also the program to spawn.
  std::vector<std::string> (*native)(const Server&);
  std::vector<std::pair<std::string, std::string>> (*native_env)(const Server&);
};

// The load statements and client commands spell this name out themselves, so a rename must change
// them too.
constexpr const char* kTable = "bench_engine_stream";

// Row values derive from the row number alone. Row 123456 gets qty 456, price 23456 / 100.0 =
// 234.56, created 2020-01-02 10:17:36 and active true; row 10 gets a NULL note. The divisors are
// written 100.0 and 7.0 because PostgreSQL divides two integers to an integer.
std::vector<std::string> pg_load(long rows) {
  return {
      "DROP TABLE IF EXISTS bench_engine_stream",
      "CREATE TABLE bench_engine_stream (id bigint PRIMARY KEY, qty integer NOT NULL, price numeric(12,2) NOT NULL, "
      "ratio double precision NOT NULL, label varchar(40) NOT NULL, note varchar(120), created timestamp NOT NULL, "
      "active boolean NOT NULL)",
      sprintf("INSERT INTO bench_engine_stream SELECT g, g %% 1000, (g %% 100000) / 100.0, g / 7.0, 'label-' || g, "
              "CASE WHEN g %% 10 = 0 THEN NULL ELSE 'a longer note for the row number ' || g END, "
              "timestamp '2020-01-01' + g * interval '1 second', g %% 2 = 0 FROM generate_series(1, %d) g",
              rows),
      "ANALYZE bench_engine_stream"};
}

// The same row formulas in MariaDB's dialect. The row numbers come from the Sequence engine's
// virtual table seq_1_to_N, and / between integers keeps the fraction here, so plain 100 and 7 are
// enough.
std::vector<std::string> my_load(long rows) {
  return {"DROP TABLE IF EXISTS bench_engine_stream",
          "CREATE TABLE bench_engine_stream (id bigint PRIMARY KEY, qty int NOT NULL, price decimal(12,2) NOT NULL, "
          "ratio double NOT NULL, label varchar(40) NOT NULL, note varchar(120), created datetime NOT NULL, "
          "active tinyint(1) NOT NULL)",
          sprintf("INSERT INTO bench_engine_stream SELECT seq, seq %% 1000, (seq %% 100000) / 100, seq / 7, "
                  "CONCAT('label-', seq), IF(seq %% 10 = 0, NULL, CONCAT('a longer note for the row number ', seq)), "
                  "TIMESTAMP('2020-01-01') + INTERVAL seq SECOND, seq %% 2 = 0 FROM seq_1_to_%d",
                  rows)};
}

// RECREATE drops an existing table first, so no separate DROP is needed. The block loops inside
// the server, which makes the whole fill one statement; :g marks the block's variable within the
// INSERT. The decimal divisors avoid integer division.
std::vector<std::string> fb_load(long rows) {
  return {
      "RECREATE TABLE bench_engine_stream (id bigint NOT NULL PRIMARY KEY, qty integer NOT NULL, "
      "price numeric(12,2) NOT NULL, ratio double precision NOT NULL, label varchar(40) NOT NULL, "
      "note varchar(120), created timestamp NOT NULL, active boolean NOT NULL)",
      sprintf("EXECUTE BLOCK AS DECLARE g BIGINT = 1; BEGIN WHILE (g <= %d) DO BEGIN "
              "INSERT INTO bench_engine_stream VALUES (:g, MOD(:g, 1000), MOD(:g, 100000) / 100.0, :g / 7.0, "
              "'label-' || :g, IIF(MOD(:g, 10) = 0, NULL, 'a longer note for the row number ' || :g), "
              "DATEADD(:g SECOND TO TIMESTAMP '2020-01-01 00:00:00'), MOD(:g, 2) = 0); g = g + 1; END END",
              rows)};
}

// -X ignores the user's psqlrc, whose settings could change the output or the time.
std::vector<std::string> pg_native(const Server& s) {
  return {"psql",
          "-X",
          "-q",
          "-h",
          s.host,
          "-p",
          std::to_string(s.port),
          "-U",
          s.user,
          "-d",
          s.database,
          "-c",
          "COPY bench_engine_stream TO STDOUT"};
}
// The password goes through the environment, which keeps it out of the argument list and avoids a
// prompt.
std::vector<std::pair<std::string, std::string>> pg_env(const Server& s) { return {{"PGPASSWORD", s.password}}; }

// --quick writes rows as they arrive instead of holding the whole result in memory first.
std::vector<std::string> my_native(const Server& s) {
  return {"mariadb",
          "--quick",
          "--batch",
          "--skip-ssl",
          "-h",
          s.host,
          "-P",
          std::to_string(s.port),
          "-u",
          s.user,
          s.database,
          "-e",
          "SELECT * FROM bench_engine_stream"};
}
std::vector<std::pair<std::string, std::string>> my_env(const Server& s) { return {{"MYSQL_PWD", s.password}}; }

// This client takes its query from standard input, so run_native must be given the SELECT as
// input.
std::vector<std::string> fb_native(const Server& s) {
  return {"isql-fb", "-q", "-i", "/dev/stdin", s.host + "/" + std::to_string(s.port) + ":" + s.database};
}
std::vector<std::pair<std::string, std::string>> fb_env(const Server& s) {
  return {{"ISC_USER", s.user}, {"ISC_PASSWORD", s.password}};
}

// Runs a command with its output to /dev/null (and, for isql, the query on its input); the elapsed time.
double run_native(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                  const char* input) {
  int in[2];
  // Close-on-exec matters: a client that inherited the write end would keep its own input open and
  // never see end of file. The copy made by adddup2 on descriptor 0 stays open.
  if (pipe2(in, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The measured time covers the client's start, its login, the export and its exit.
  auto start = Clock::now();
  pid_t pid = bench::spawn(argv.front(), argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The query is far shorter than a pipe's buffer, so this doesn't wait for the client to read.
  if (input) (void)!write(in[1], input, std::strlen(input));
  // Gives the client end of file on its input, at once when there is no query.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  // A client that failed or was killed by a signal ends the benchmark, since its time would not be
  // that of a full export.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return took;
}

// Streams the table through the adapter, scanning each column; the time and the number of rows.
std::pair<double, long> run_adapter(driver::Driver& d, std::uint64_t& fold) {
  Context ctx;
  // Starts before the query is sent; connecting has already happened in main and isn't counted.
  auto start = Clock::now();
  auto it = d.StreamRows(ctx, std::string("SELECT id, qty, price, ratio, label, note, created, active FROM ") + kTable);
  if (!it) die("stream", it.error());
  // One set of values is reused for every row.
  sql::Value v[8];
  long n = 0;
  while ((*it)->Next()) {
    if (auto r = (*it)->Scan(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]); !r) die("scan", r.error());
    // Makes use of the scanned values: the variant indexes of label and note plus label's length,
    // so "label-123" adds 9. std::get throws unless label arrived as a string; the column is NOT
    // NULL.
    fold += v[4].index() + v[5].index() + std::get<std::string>(v[4]).size();
    ++n;
  }
  // Next returning false can mean the end or an error, and only Err tells them apart.
  if (auto e = (*it)->Err(); !e) die("rows", e.error());
  (void)(*it)->Close();
  // Read after Close, so the cost of closing the stream is included.
  return {std::chrono::duration<double>(Clock::now() - start).count(), n};
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const Engine engines[] = {
      {"postgresql", "CVX_TEST_PG", "postgresql", pg_load, pg_native, pg_env},
      {"mariadb", "CVX_TEST_MARIADB", "mariadb", my_load, my_native, my_env},
      {"firebird", "CVX_TEST_FIREBIRD", "firebird", fb_load, fb_native, fb_env},
  };
  for (const Engine& e : engines) {
    auto server = server_from_env(e.env);
    if (!server) {
      std::fprintf(stderr, "%s: %s is not set, skipped\n", e.name, e.env);
      continue;
    }
    auto made = driver::NewDriver(e.sgbd);
    if (!made) die("adapter", made.error());
    driver::Driver& d = **made;
    driver::ConnectionConfig cfg;
    cfg.Host = server->host;
    cfg.Port = server->port;
    cfg.Username = server->user;
    cfg.Password = server->password;
    cfg.Database = server->database;
    cfg.SGBDType = e.sgbd;
    Context ctx;
    if (auto r = d.Connect(ctx, cfg); !r) die(std::string(e.name) + " connect", r.error());
    std::fprintf(stderr, "%s: loading %ld rows\n", e.name, rows);
    for (const auto& stmt : e.load(rows))
      if (auto r = d.ExecSQL(ctx, stmt); !r) die(std::string(e.name) + " load", r.error());

    // Compared as a string_view because == on two char pointers compares addresses. The other
    // engines carry their query in their arguments.
    const char* input = std::string_view(e.name) == "firebird" ? "SELECT * FROM bench_engine_stream;\n" : nullptr;
    // Larger than any real time, so the first round replaces both.
    double best_adapter = 1e100, best_native = 1e100;
    std::uint64_t fold = 0;
    for (int i = 0; i < rounds; ++i) {
      auto [t, n] = run_adapter(d, fold);
      // A short or long stream would make the rates meaningless, so a wrong count stops the run.
      if (n != rows) {
        std::fprintf(stderr, "%s: read %ld rows, expected %ld\n", e.name, n, rows);
        return 1;
      }
      best_adapter = std::min(best_adapter, t);
      best_native = std::min(best_native, run_native(e.native(*server), e.native_env(*server), input));
      std::fprintf(stderr, "%s round %d: adapter %.3fs native %.3fs\n", e.name, i + 1, t, best_native);
    }
    (void)d.ExecSQL(ctx, std::string("DROP TABLE ") + kTable);
    (void)d.Close();
    // With 1,000,000 rows, best times of 2 s and 1 s print 500000, 1000000 and ratio 2.00; above 1
    // the adapter is slower. Progress goes to stderr, leaving only these lines on stdout.
    std::printf("%s adapter_rows_per_s=%.0f native_rows_per_s=%.0f ratio=%.2f\n", e.name, rows / best_adapter,
                rows / best_native, best_adapter / best_native);
    std::fflush(stdout);
    (void)fold;
  }
  return 0;
}
