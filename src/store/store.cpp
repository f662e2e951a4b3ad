#include "store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/paths.hpp"
#include "domain/errors.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "store/migrations.hpp"

namespace cvx::store {

// Who holds the connection: one thread at a time.
struct Lease::Gate {
  std::mutex mu;
  std::optional<std::thread::id> holder;
};

namespace {

constexpr std::string_view kMemoryPath = ":memory:";

// The store holds sealed secrets: a new file (and the -wal and -shm files SQLite derives from its mode) is
// readable by the owner only.
Result<void> createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(cvx::sprintf("create %s: %s", path, std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

}  // namespace

// ---- Lease ----

Lease::Lease(Lease&& o) noexcept : gate_(std::move(o.gate_)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!gate_) return;
  // A transaction left open by the holder is rolled back; this work is never cancelled.
  // A failed rollback marks the connection bad, so the pool discards it: nothing more to do here.
  (void)conn_.raw([](sql::DriverConn& dc) -> Result<void> {
    sqlite3* db = sql::sqlite_handle(dc);
    if (db && !sqlite3_get_autocommit(db)) return dc.rollback();
    return {};
  });
  // The holder is cleared while the connection is still ours, so the next holder's mark is never erased.
  {
    std::lock_guard lk(gate_->mu);
    gate_->holder.reset();
  }
  (void)conn_.close();  // a second close only reports ErrConnDone
  gate_.reset();
}

// ---- Store ----

Result<std::string> defaultStorePath() {
  auto folder = CVX_TRY(data_folder());
  return folder + "/corvane.db";
}

Store::Store(Private, std::shared_ptr<sql::DB> db) : db_(std::move(db)), gate_(std::make_shared<Lease::Gate>()) {}

Store::~Store() { (void)Close(); }  // an explicit Close reports its error; here nobody is left to hear it

Result<std::shared_ptr<Store>> Store::New(const std::string& path) {
  sql::SqliteOptions opts;
  opts.filename = path;
  opts.pragmas = {"busy_timeout=5000"};
  if (path != kMemoryPath) {
    opts.pragmas.push_back("journal_mode=WAL");
    if (auto r = createPrivateFile(path); !r) return fail(errorf("store: open database: %w", r.error()));
  }
  opts.pragmas.push_back("foreign_keys=ON");

  auto db = sql::DB::open_connector(sql::sqlite_connector(std::move(opts)));
  db->set_max_open_conns(1);
  db->set_max_idle_conns(1);

  Context ctx;
  if (auto r = db->ping(ctx); !r) {
    (void)db->close();  // the ping error is the one to report
    // The connection settings run when the connection opens, so their failure is an open failure.
    return fail(errorf("store: ping database: %w", r.error()));
  }
  struct Setting {
    std::string_view sql;
    Error (*failure)(const Error&);
  };
  for (const Setting& s :
       {Setting{"PRAGMA journal_mode=WAL", [](const Error& e) { return errorf("store: enable WAL mode: %w", e); }},
        Setting{"PRAGMA busy_timeout=5000", [](const Error& e) { return errorf("store: set busy timeout: %w", e); }},
        Setting{"PRAGMA foreign_keys=ON",
                [](const Error& e) { return errorf("store: enable foreign keys: %w", e); }}}) {
    // journal_mode answers a row; reading it through query keeps the statement's rows closed.
    auto rows = db->query(ctx, s.sql);
    if (rows) {
      while (rows->next()) {
      }
      auto err = rows->err();
      (void)rows->close();  // fully read: closing reports nothing new
      if (err) continue;
      rows = std::unexpected(err.error());
    }
    (void)db->close();  // the setting's error is the one to report
    return fail(s.failure(rows.error()));
  }
  return std::make_shared<Store>(Private{}, std::move(db));
}

Result<void> Store::Close() {
  if (!db_) return {};
  return db_->close();
}

Result<Lease> Store::lease(const Context& ctx) {
  auto self = std::this_thread::get_id();
  {
    std::lock_guard lk(gate_->mu);
    if (gate_->holder == self) return fail("store: the connection lease is already held by this thread");
  }
  auto conn = CVX_TRY(db_->conn(ctx));
  {
    std::lock_guard lk(gate_->mu);
    gate_->holder = self;
  }
  return Lease(gate_, std::move(conn));
}

Result<void> Store::Migrate() {
  Context ctx;
  auto lease = CVX_TRY(this->lease(ctx));
  Handle& h = lease.conn();
  CVX_TRY(repairCascadeOrphans(h));
  CVX_TRY(migrateSchema(h));
  CVX_TRY(ensureTransferSchemaIndexHints(h));
  return assertForeignKeyEnforcement(h);
}

// ---- Kit ----

std::string generateID() { return new_id(); }

std::string formatSQLiteTime(Instant t) { return format_rfc3339(t); }

std::string nowText() { return formatSQLiteTime(cvx::now()); }

std::string formatSQLiteSeconds(Instant t) { return format_store(std::chrono::floor<std::chrono::seconds>(t)); }

Result<Instant> parseSQLiteTime(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  if (auto t = parse_store(text)) return *t;
  return fail(cvx::sprintf("invalid SQLite timestamp %q", text));
}

Instant readSQLiteSeconds(std::string_view text) {
  auto t = parse_store(text);
  return t ? *t : Instant{};
}

Instant readSQLiteTime(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? *t : Instant{};
}

bool isSQLiteBusy(const Error& err) {
  if (const auto* e = as<sql::EngineError>(err); e && e->engine == "sqlite") {
    auto primary = e->number & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
  }
  const std::string lower = ascii_lower(err.text());
  for (std::string_view word : {"database is locked", "busy", "sqlite_busy", "sqlite_locked"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Error nameTaken(const Error& err, std::string_view table, std::string_view subject, std::string_view name,
                std::string_view scope) {
  const std::string& text = err.text();
  if (text.find("UNIQUE constraint failed") == std::string::npos ||
      text.find(std::string(table) + ".name") == std::string::npos)
    return err;
  return Error::typed(domain::NameTakenError{std::string(subject), std::string(name), std::string(scope)});
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool tableExists(sql::Conn& conn, std::string_view table) {
  std::int64_t n = 0;
  auto r = conn.query_row(Context(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                          {sql::Value(std::string(table))})
               .scan(&n);
  return r && n > 0;
}

bool columnExists(sql::Conn& conn, std::string_view table, std::string_view column) {
  auto rows = conn.query(Context(), "PRAGMA table_info(" + quoteIdent(table) + ")");
  if (!rows) return false;
  bool found = false;
  while (rows->next()) {
    const auto& v = rows->values();
    if (v.size() > 1 && v[1].kind() == sql::Kind::Text && std::get<std::string>(v[1]) == column) found = true;
  }
  if (!rows->err()) return false;
  return found;
}

}  // namespace cvx::store
