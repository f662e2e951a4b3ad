// The benchmarks' fixed-seed rows of 8 mixed columns (integer key, integers, a short label, a decimal, a
// timestamp, a note that is 10% NULL and 20% with an apostrophe, a boolean), written into a SQLite table and
// as the CSV lines of PostgreSQL's \copy and MariaDB's LOAD DATA.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "support/process.hpp"

namespace cvx::bench {

struct Row {
  long id, customer;
  std::string label;
  long cents;
  long qty;
  std::string created;
  std::optional<std::string> note;
  bool flag;
};

// The same rows, in the same order, for every generator.
class Generator {
 public:
  Row next(long id) {
    Row r;
    r.id = id;
    r.customer = static_cast<long>(rng_() % 50000) + 1;
    char buf[96];
    std::snprintf(buf, sizeof buf, "customer label %06ld", static_cast<long>(rng_() % 1000000));
    r.label = buf;
    r.cents = static_cast<long>(rng_() % 100000000);
    r.qty = static_cast<long>(rng_() % 1000);
    long secs = static_cast<long>(rng_() % (5L * 365 * 86400));
    long days = secs / 86400, rem = secs % 86400;
    int y = 2019 + static_cast<int>(days / 365), doy = static_cast<int>(days % 365);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02ld:%02ld:%02ld", y, doy / 31 % 12 + 1, doy % 28 + 1, rem / 3600,
                  rem / 60 % 60, rem % 60);
    r.created = buf;
    unsigned pick = static_cast<unsigned>(rng_() % 100);
    if (pick >= 10) {
      std::snprintf(buf, sizeof buf, "%s note for order %08ld, delivered to the main warehouse",
                    pick < 30 ? "l'article" : "the item", static_cast<long>(rng_() % 100000000));
      r.note = std::string(buf).substr(0, 63);
    }
    r.flag = rng_() % 100 < 30;
    return r;
  }

 private:
  std::mt19937_64 rng_{20261217};
};

// The SQLite column list of the rows' table.
inline constexpr const char* kSQLiteColumns =
    "(id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, label TEXT NOT NULL, amount DECIMAL(12,2) NOT NULL, "
    "qty INTEGER NOT NULL, created_at TIMESTAMP NOT NULL, note TEXT, flag BOOLEAN NOT NULL)";

// The rows' table for the engines' own loads: PostgreSQL's bare (its key added after \copy) or keyed.
inline std::string pgColumns(bool keyed) {
  return std::string("(id integer NOT NULL") + (keyed ? " PRIMARY KEY" : "") +
         ", customer_id integer NOT NULL, label text NOT NULL, amount numeric(12,2) NOT NULL, "
         "qty integer NOT NULL, created_at timestamp NOT NULL, note text, flag boolean NOT NULL)";
}
inline constexpr const char* kMariaDBColumns =
    "(id int NOT NULL PRIMARY KEY, customer_id int NOT NULL, label longtext NOT NULL, amount decimal(12,2) NOT NULL, "
    "qty int NOT NULL, created_at datetime NOT NULL, note longtext, flag tinyint(1) NOT NULL)";

// MariaDB's load of a file of csvLines into `table`.
inline std::string mariadbLoadData(const std::filesystem::path& csv, const std::string& table) {
  return "LOAD DATA LOCAL INFILE '" + csv.string() + "' INTO TABLE " + table +
         " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\\n'";
}

inline std::string money(long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld.%02ld", cents / 100, cents % 100);
  return buf;
}

// Binds the row to an INSERT of the 8 columns in order.
inline void bindRow(sqlite3_stmt* st, const Row& r) {
  std::string amount = money(r.cents);
  sqlite3_bind_int64(st, 1, r.id);
  sqlite3_bind_int64(st, 2, r.customer);
  sqlite3_bind_text(st, 3, r.label.c_str(), static_cast<int>(r.label.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, amount.c_str(), static_cast<int>(amount.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 5, r.qty);
  sqlite3_bind_text(st, 6, r.created.c_str(), static_cast<int>(r.created.size()), SQLITE_TRANSIENT);
  if (r.note) sqlite3_bind_text(st, 7, r.note->c_str(), static_cast<int>(r.note->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(st, 7);
  sqlite3_bind_int(st, 8, r.flag ? 1 : 0);
}

// CSV field: quoted, inner quotes doubled.
inline void csvText(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The row's CSV lines: PostgreSQL reads an unquoted empty field as NULL, MariaDB reads \N.
inline void csvLines(const Row& r, std::string& pg, std::string& mariadb) {
  pg.clear();
  mariadb.clear();
  std::string head = std::to_string(r.id) + "," + std::to_string(r.customer) + ",";
  pg += head;
  mariadb += head;
  csvText(pg, r.label);
  csvText(mariadb, r.label);
  std::string mid = "," + money(r.cents) + "," + std::to_string(r.qty) + "," + r.created + ",";
  pg += mid;
  mariadb += mid;
  if (r.note) {
    csvText(pg, *r.note);
    csvText(mariadb, *r.note);
  } else {
    mariadb += "\\N";
  }
  pg += r.flag ? ",t\n" : ",f\n";
  mariadb += r.flag ? ",1\n" : ",0\n";
}

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Writes the next `rows` rows into `table` of the open database and as the two CSV files; a positive
// `fold` folds the customer ids into 1..fold.
inline void writeRows(sqlite3* db, Generator& gen, const std::string& table, long rows,
                      const std::filesystem::path& pg_csv, const std::filesystem::path& mariadb_csv, long fold = 0) {
  sqlite3_stmt* st = nullptr;
  std::string insert = "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare");
  FILE* pg = std::fopen(pg_csv.c_str(), "w");
  FILE* my = std::fopen(mariadb_csv.c_str(), "w");
  if (!pg || !my) die("cannot write the CSV files");
  std::string a, b;
  for (long i = 1; i <= rows; ++i) {
    Row r = gen.next(i);
    if (fold > 0) r.customer = (r.customer - 1) % fold + 1;
    bindRow(st, r);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
    csvLines(r, a, b);
    std::fwrite(a.data(), 1, a.size(), pg);
    std::fwrite(b.data(), 1, b.size(), my);
  }
  sqlite3_finalize(st);
  std::fclose(pg);
  std::fclose(my);
}

}  // namespace cvx::bench
