// Store files of earlier versions, written with plain SQL straight through SQLite (never through the
// migration steps), and small readers for checking a store file after the fact.
#pragma once

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "store/store.hpp"

namespace cvx::store::testing {

// A fresh path in a folder of its own, made new by mkdtemp: a folder named after the process id could be
// one left behind by an earlier process with the same id, still holding its store.
inline std::string tempStorePath(const std::string& name) {
  // mkdtemp writes the generated name over the six trailing X characters in place, so they must
  // end the text and the buffer must be writable. Afterwards `pattern` holds the real folder,
  // which is why the result is built from it.
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "cvx_store_XXXXXX").string();
  // A helper that returns a value cannot use ASSERT, so a failure is recorded and the function
  // goes on. The path then lies in a folder that does not exist.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  return (std::filesystem::path(pattern) / name).string();
}

// Runs SQL on the file straight through SQLite (foreign keys off, as a damaged store was written).
inline void execFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT returns from this helper alone: the test is marked as failed, but the caller's next
  // statements still run.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, ("PRAGMA foreign_keys=OFF;" + sql).c_str(), nullptr, nullptr, &err);
  // SQLite leaves `err` null on success. The text is copied here because it is reported only after
  // the buffer has been freed.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  // Checked after the close, so that a failed statement does not leave the connection open and the
  // file possibly locked for later steps.
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The rows of a query, each as its values joined by "|", NULL as "NULL".
inline std::vector<std::string> queryFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Read-only mode keeps a check from changing the store, and makes a wrong path fail instead of
  // creating an empty database there.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db) << " in " << sql;
  // After a failed prepare `st` is null, so the rows are stepped through only when `rc` is
  // SQLITE_OK; otherwise the result is empty.
  while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += "|";
      // SQLite turns numbers into text here and gives a null pointer for NULL: the values
      // 'failed', 7 and NULL become "failed|7|NULL". A stored text "NULL" would look the same. The
      // pointer lasts until the next step, so the value is appended at once.
      const unsigned char* t = sqlite3_column_text(st, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::string queryOne(const std::string& path, const std::string& sql) {
  auto rows = queryFile(path, sql);
  return rows.empty() ? "<none>" : rows[0];
}

// Every schema object and every row of every table: equal dumps mean an unchanged store.
inline std::vector<std::string> dumpStore(const std::string& path) {
  // Indexes that SQLite creates for UNIQUE and PRIMARY KEY have no SQL text, hence the COALESCE.
  // The fixed order makes two dumps comparable element by element.
  auto out = queryFile(path, "SELECT type, name, COALESCE(sql,'') FROM sqlite_master ORDER BY type, name");
  // Ordering by rowid gives a stable row order without knowing the columns, and needs tables that
  // have a rowid. The table name in front of each row keeps equal rows of different tables apart,
  // as in "schedules:s1|m1|...".
  for (const auto& t : queryFile(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
    for (auto& row : queryFile(path, "SELECT * FROM \"" + t + "\" ORDER BY rowid")) out.push_back(t + ":" + row);
  return out;
}

// Captures the records of the default logger while alive.
class LogCapture {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::vector<logging::Attr> attrs;
    // Searches from the front, so the first of several equal keys wins, and a missing key gives
    // null. The pointer leads into this entry's `attrs` and must not be used after the entry is
    // gone.
    const logging::Value* attr(std::string_view key) const {
      for (const auto& a : attrs)
        if (a.key == key) return &a.value;
      return nullptr;
    }
  };
  // The current default is copied into `previous_` before the body replaces it; the other way
  // round the destructor would reinstall the capturing logger.
  LogCapture() : previous_(logging::Default()) {
    logging::SetDefault(logging::Logger(std::make_shared<Handler>(entries_)));
  }
  // Nested captures must end in the reverse order of their creation. Otherwise this would bring
  // back the handler of a capture that has already ended.
  ~LogCapture() { logging::SetDefault(previous_); }
  // The reference sees records that arrive later too, but a reference to a single entry may become
  // invalid when the vector grows.
  const std::vector<Entry>& entries() const { return *entries_; }

 private:
  struct Handler : logging::Handler {
    explicit Handler(std::shared_ptr<std::vector<Entry>> e) : entries(std::move(e)) {}
    // Accepts every level, so a test sees debug records whatever threshold the replaced logger
    // had.
    bool Enabled(logging::Level) const override { return true; }
    Result<void> Handle(const logging::Record& r) const override {
      // Handle is const, yet it can append, because constness covers the shared pointer and not
      // the vector it points to.
      entries->push_back({r.level, r.message, r.attrs});
      return {};
    }
    // A derived logger gets a new handler on the same vector, so its records land in the same
    // list. The attributes passed here are not kept by this handler.
    std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
      return std::make_shared<Handler>(entries);
    }
    std::shared_ptr<std::vector<Entry>> entries;
  };
  // Shared with the handlers, so a logger copy that outlives the capture still writes into a
  // living vector.
  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
  logging::Logger previous_;
};

// ---- Fixture texts ----

// Version 1, the eight tables as the first release wrote them.
inline const std::string kV1Tables = R"SQL(
CREATE TABLE connections (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), name TEXT NOT NULL UNIQUE,
  sgbd_type TEXT NOT NULL CHECK (sgbd_type IN ('hfsql','mysql','mariadb','postgresql','sqlserver','oracle','firebird')),
  host TEXT NOT NULL, port INTEGER, username TEXT NOT NULL, password TEXT NOT NULL, database_name TEXT,
  pool_max_idle INTEGER DEFAULT 5, pool_max_open INTEGER DEFAULT 10, pool_max_lifetime_sec INTEGER DEFAULT 300,
  timeout_sec INTEGER DEFAULT 5, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE transfer_models (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), name TEXT NOT NULL UNIQUE,
  source_connection_id TEXT NOT NULL REFERENCES connections(id), dest_connection_id TEXT NOT NULL REFERENCES connections(id),
  max_concurrency INTEGER DEFAULT 0, batch_size INTEGER DEFAULT 10000, version INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE model_tables (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE, table_name TEXT NOT NULL,
  create_table INTEGER DEFAULT 1, preserve_indexes INTEGER DEFAULT 0, hfsql_password TEXT, sort_order INTEGER DEFAULT 0,
  UNIQUE(model_id, table_name));
CREATE TABLE transfer_jobs (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  model_id TEXT NOT NULL REFERENCES transfer_models(id),
  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled')),
  started_at TEXT, completed_at TEXT, total_rows_read INTEGER DEFAULT 0, total_rows_written INTEGER DEFAULT 0,
  duration_ms INTEGER DEFAULT 0, error_summary TEXT,
  triggered_by TEXT DEFAULT 'manual' CHECK (triggered_by IN ('manual','scheduler')));
CREATE TABLE job_table_results (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE, table_name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled')),
  rows_read INTEGER DEFAULT 0, rows_written INTEGER DEFAULT 0, duration_ms INTEGER DEFAULT 0, error_message TEXT, error_sql TEXT);
CREATE TABLE schedules (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE, cron_expression TEXT NOT NULL,
  enabled INTEGER DEFAULT 1, last_run_at TEXT, next_run_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE smtp_config (id INTEGER PRIMARY KEY DEFAULT 1, host TEXT, port INTEGER, username TEXT, password TEXT,
  security_type TEXT CHECK (security_type IN ('none','ssl','tls')), recipient_email TEXT, enabled INTEGER DEFAULT 0,
  CHECK (id = 1));
CREATE TABLE transfer_schemas (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE, name TEXT NOT NULL,
  column_mappings TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(model_id, name));
)SQL";

// Rows every fixture carries: two connections, a model with a table, a schedule and a schema, a job with a
// retry child and a table result.
inline const std::string kV1Rows = R"SQL(
INSERT INTO connections (id, name, sgbd_type, host, port, username, password, database_name)
  VALUES ('c1', 'source', 'hfsql', 'h1', 4900, 'u1', 'p1', 'db1'), ('c2', 'dest', 'postgresql', 'h2', 5432, 'u2', 'p2', 'db2');
INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id) VALUES ('m1', 'model', 'c1', 'c2');
INSERT INTO model_tables (id, model_id, table_name) VALUES ('t1', 'm1', 'CLIENT');
INSERT INTO schedules (id, model_id, cron_expression) VALUES ('s1', 'm1', '0 * * * *');
INSERT INTO transfer_schemas (id, model_id, name, column_mappings) VALUES ('x1', 'm1', 'default', '[]');
INSERT INTO transfer_jobs (id, model_id, status, error_summary) VALUES ('j1', 'm1', 'failed', 'boom');
INSERT INTO job_table_results (id, job_id, table_name, status, rows_read) VALUES ('r1', 'j1', 'CLIENT', 'failed', 7);
)SQL";

// Replaces the one place `from` stands in `s`; a missing `from` fails the test.
inline void ReplaceFixtureText(std::string& s, const std::string& from, const std::string& to) {
  // Takes the first match, so `from` must be long enough to occur once; a shorter text could
  // change a different table without any failure.
  auto at = s.find(from);
  if (at == std::string::npos) {
    // The text stays unchanged after this failure, so the later replacements still run and report
    // their own missing texts.
    ADD_FAILURE() << "fixture text not found: " << from;
    return;
  }
  s.replace(at, from.size(), to);
}

// Version 5 as SQLite 3.25 and later left it: the rebuilt jobs table, and results whose key was rewritten
// to the renamed-away transfer_jobs_old.
inline std::string v5Tables(bool damagedResults) {
  // Works on a copy, so the version 1 text stays intact for other fixtures.
  std::string s = kV1Tables;
  auto replace = [&](const std::string& from, const std::string& to) { ReplaceFixtureText(s, from, to); };
  // Both connections and transfer_models end in the same updated_at column. Including the next
  // CREATE TABLE line in the search text pins the match to connections, and the replacement has to
  // repeat that line.
  replace("updated_at TEXT NOT NULL DEFAULT (datetime('now')));\nCREATE TABLE transfer_models",
          "updated_at TEXT NOT NULL DEFAULT (datetime('now')), hfsql_base_path TEXT DEFAULT '', "
          "hfsql_password TEXT DEFAULT '');\nCREATE TABLE transfer_models");
  replace("updated_at TEXT NOT NULL DEFAULT (datetime('now')));\nCREATE TABLE model_tables",
          "updated_at TEXT NOT NULL DEFAULT (datetime('now')), active_schema_id TEXT DEFAULT '');\n"
          "CREATE TABLE model_tables");
  // job_table_results has the same status list, but there `rows_read` follows. The trailing
  // `started_at` selects transfer_jobs, so 'partial' becomes a job status and not a table result
  // status.
  replace("'failed','cancelled')),\n  started_at", "'failed','cancelled','partial')),\n  started_at");
  replace("CHECK (triggered_by IN ('manual','scheduler')));",
          "CHECK (triggered_by IN ('manual','scheduler')), parent_job_id TEXT REFERENCES transfer_jobs(id), "
          "tables_succeeded INTEGER DEFAULT 0, tables_failed INTEGER DEFAULT 0);");
  // The parent_job_id column added above also references transfer_jobs, but without ON DELETE
  // CASCADE, so this text still occurs once, in job_table_results. The new target is a table these
  // fixtures never create.
  if (damagedResults)
    replace("REFERENCES transfer_jobs(id) ON DELETE CASCADE", "REFERENCES \"transfer_jobs_old\"(id) ON DELETE CASCADE");
  return s;
}

// Version 12: what steps 1 to 12 leave, written directly.
inline std::string v12Tables() {
  // Starts from the undamaged form. The first three search texts below exist only after v5Tables
  // has added its columns, so a change there must be carried over here.
  std::string s = v5Tables(false);
  auto replace = [&](const std::string& from, const std::string& to) { ReplaceFixtureText(s, from, to); };
  replace("hfsql_password TEXT DEFAULT '');",
          "hfsql_password TEXT DEFAULT '', hfsql_mode TEXT NOT NULL DEFAULT 'client_server', "
          "hfsql_analysis_path TEXT NOT NULL DEFAULT '');");
  replace("active_schema_id TEXT DEFAULT '');",
          "active_schema_id TEXT DEFAULT '', foreign_keys_json TEXT NOT NULL DEFAULT '[]');");
  replace("tables_failed INTEGER DEFAULT 0);",
          "tables_failed INTEGER DEFAULT 0, audit_snapshot_json TEXT NOT NULL DEFAULT '{}', "
          "verification_json TEXT NOT NULL DEFAULT '[]');");
  // SQLite expects table constraints after all column definitions, so the new column goes before
  // UNIQUE and not at the end as in the other tables.
  replace("updated_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(model_id, name));",
          "updated_at TEXT NOT NULL DEFAULT (datetime('now')), transformations_json TEXT NOT NULL DEFAULT '[]', "
          "UNIQUE(model_id, name));");
  return s;
}

// These rows need the version 12 tables: 'partial', parent_job_id and audit_snapshot_json do not
// exist in version 1. Job j2 comes after kV1Rows because its parent j1 is inserted there.
inline const std::string kV12Rows = kV1Rows +
                                    "INSERT INTO transfer_jobs (id, model_id, status, parent_job_id, "
                                    "audit_snapshot_json) VALUES ('j2', 'm1', 'partial', 'j1', '{\"a\":1}');\n";

// SQL to append to a table text: legacyMarker(5) creates schema_version with the single row 5.
inline std::string legacyMarker(int version) {
  return "CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 0); INSERT INTO schema_version VALUES (" +
         std::to_string(version) + ");";
}

// Opens the store at path and runs the migrations.
inline Result<void> openAndMigrate(const std::string& path) {
  auto s = CVX_TRY(Store::New(path));
  // The result is held until the store has been closed, so the caller gets the migration's error
  // and not that of the close.
  auto r = s->Migrate();
  (void)s->Close();
  return r;
}

}  // namespace cvx::store::testing
