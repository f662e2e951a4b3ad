// Streams 1,000,000 rows of 8 mixed columns from a SQLite file through Rows::scan into typed values, and
// through a plain sqlite3_step loop that copies the same columns into the same C++ types.
// Usage: bench_sql_stream [rows] [rounds] [both|plain|layer]. Prints both times and, last,
// ratio=<layer / plain> (the best round of each; rounds alternate so that both see the same machine).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sql/sql.hpp"
#include "sql/sqlite/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One reused row for both loops. note is the one nullable column of t, hence the one optional; the
// other columns are declared NOT NULL.
struct Row {
  std::int64_t id = 0;
  std::int64_t qty = 0;
  double price = 0;
  std::string name, code, city;
  std::optional<std::string> note;
  std::string created;
};

// A sum over every column, so neither loop can skip work and both can be checked against each other.
std::uint64_t fold(const Row& r) {
  // A null note counts 7, which no stored note can match because each is longer. name.back() needs
  // a non-empty name, and build always writes one. Row 3 gives 3+3 for id and qty, 0 for the price
  // 0.43, 16 for the name's bytes, 9, 8, 7 and 10 for the other lengths and 51 for the last
  // character '3': 107.
  return static_cast<std::uint64_t>(r.id + r.qty) + static_cast<std::uint64_t>(r.price) + r.name.size() +
         r.code.size() + r.city.size() + (r.note ? r.note->size() : 7) + r.created.size() +
         static_cast<unsigned char>(r.name.back());
}

// Accepts the success codes of exec, prepare and step alike, so one helper serves every call; any
// other code ends the process with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Fills a new file from the row number alone, so equal row counts give equal data. The path must
// not already hold a table t, or the CREATE TABLE fails.
void build(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, qty INTEGER NOT NULL, price REAL NOT NULL, "
                     "name TEXT NOT NULL, code TEXT NOT NULL, city TEXT NOT NULL, note TEXT, created TEXT NOT NULL)",
                     nullptr, nullptr, nullptr),
        db, "create");
  // One transaction around all the inserts; without it each step would commit on its own and the
  // build would be far slower.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr), db, "prepare");
  static const char* cities[] = {"Paris", "Lyon", "Marseille", "Toulouse", "Nantes", "Strasbourg", "Bordeaux"};
  char buf[128];
  for (long i = 1; i <= rows; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i % 97);
    sqlite3_bind_double(st, 3, (i % 10000) / 7.0);
    int n = std::snprintf(buf, sizeof buf, "Client numéro %ld", i);
    // SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed because buf is
    // overwritten for the next column before the row is inserted.
    sqlite3_bind_text(st, 4, buf, n, SQLITE_TRANSIENT);
    // 7919 shares no factor with 100000000, so codes stay distinct for the first 100000000 rows
    // and look unordered: row 1 gives C00007919, row 2 C00015838.
    n = std::snprintf(buf, sizeof buf, "C%08ld", i * 7919 % 100000000);
    sqlite3_bind_text(st, 5, buf, n, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, cities[i % 7], -1, SQLITE_STATIC);
    if (i % 3 == 0) {
      // Bindings survive sqlite3_reset, so the null must be bound explicitly; otherwise row 3
      // would keep the note of row 2.
      sqlite3_bind_null(st, 7);
    } else {
      n = std::snprintf(buf, sizeof buf, "remarque %ld sur la commande", i % 1000);
      sqlite3_bind_text(st, 7, buf, n, SQLITE_TRANSIENT);
    }
    // The remainders keep each date valid and 10 bytes long: years 2010 to 2024, months 1 to 12,
    // days 1 to 28. Row 1 gives 2011-02-02.
    n = std::snprintf(buf, sizeof buf, "20%02ld-%02ld-%02ld", 10 + i % 15, 1 + i % 12, 1 + i % 28);
    sqlite3_bind_text(st, 8, buf, n, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Both loops read by position, so this column order must match the indexes in plain and the scan
// targets in layer.
constexpr const char* kQuery = "SELECT id, qty, price, name, code, city, note, created FROM t";

// Copies the bytes, since SQLite's pointer holds only until the next step. The column must not be
// NULL, as sqlite3_column_text would then return a null pointer.
void assign_text(std::string& out, sqlite3_stmt* st, int i) {
  out.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
             static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

std::uint64_t plain(const std::string& path, long& count) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr), db, "prepare");
  // Declared outside the loop so that the strings can reuse their buffers from row to row; layer
  // does the same, which keeps the comparison even.
  Row r;
  std::uint64_t sum = 0;
  count = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    r.id = sqlite3_column_int64(st, 0);
    r.qty = sqlite3_column_int64(st, 1);
    r.price = sqlite3_column_double(st, 2);
    assign_text(r.name, st, 3);
    assign_text(r.code, st, 4);
    assign_text(r.city, st, 5);
    if (sqlite3_column_type(st, 6) == SQLITE_NULL) {
      r.note.reset();
    } else {
      if (!r.note) r.note.emplace();
      assign_text(*r.note, st, 6);
    }
    assign_text(r.created, st, 7);
    sum += fold(r);
    ++count;
  }
  // The loop ends on any code but SQLITE_ROW; this separates a normal end from a failed read.
  check(rc, db, "step");
  sqlite3_finalize(st);
  sqlite3_close(db);
  return sum;
}

// Opening and closing the database fall inside the measured time here, as they do in plain.
std::uint64_t layer(const std::string& path, long& count) {
  cvx::Context ctx;
  cvx::sql::register_sqlite_driver();
  auto db = cvx::sql::DB::open("sqlite", path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    std::exit(1);
  }
  auto rows = (*db)->query(ctx, kQuery);
  if (!rows) {
    std::fprintf(stderr, "query: %s\n", rows.error().text().c_str());
    std::exit(1);
  }
  Row r;
  std::uint64_t sum = 0;
  count = 0;
  while (rows->next()) {
    auto s = rows->scan(&r.id, &r.qty, &r.price, &r.name, &r.code, &r.city, &r.note, &r.created);
    if (!s) {
      std::fprintf(stderr, "scan: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    sum += fold(r);
    ++count;
  }
  // next() returning false also ends the loop after an error, so a stream cut short is caught
  // here.
  if (auto e = rows->err(); !e) {
    std::fprintf(stderr, "rows: %s\n", e.error().text().c_str());
    std::exit(1);
  }
  (void)(*db)->close();
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string mode = argc > 3 ? argv[3] : "both";
  // The process id keeps the files of simultaneous runs apart.
  fs::path dir = fs::temp_directory_path() / ("cvx_bench_sql_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "stream.db").string();
  build(path, n);

  double best_plain = 1e100, best_layer = 1e100;
  std::uint64_t sum_plain = 0, sum_layer = 0;
  long count_plain = 0, count_layer = 0;
  for (int i = 0; i < rounds; ++i) {
    if (mode != "layer") {
      auto t0 = Clock::now();
      sum_plain = plain(path, count_plain);
      // The minimum drops rounds slowed by other activity or by a cold file cache.
      best_plain = std::min(best_plain, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (mode != "plain") {
      auto t0 = Clock::now();
      sum_layer = layer(path, count_layer);
      best_layer = std::min(best_layer, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  // With a single loop run there is no second sum to compare and no ratio, so the run ends here.
  if (mode != "both") {
    fs::remove_all(dir);
    std::printf("%s: %.3f s\n", mode.c_str(), mode == "plain" ? best_plain : best_layer);
    return 0;
  }
  fs::remove_all(dir);
  // Times are printed only if both loops read all n rows and reached the same sum.
  if (sum_plain != sum_layer || count_plain != n || count_layer != n) {
    std::fprintf(stderr, "mismatch: plain %lu rows sum %lu, layer %lu rows sum %lu\n", count_plain,
                 (unsigned long)sum_plain, count_layer, (unsigned long)sum_layer);
    return 1;
  }
  std::printf("rows=%ld rounds=%d (best of each)\n", n, rounds);
  std::printf("plain sqlite3_step loop: %.3f s (%.0f rows/s)\n", best_plain, n / best_plain);
  std::printf("sql layer Rows::scan:    %.3f s (%.0f rows/s)\n", best_layer, n / best_layer);
  // Above 1 the layer is slower: 0.330 s against 0.300 s prints 1.100.
  std::printf("ratio=%.3f\n", best_layer / best_plain);
  return 0;
}
