// Connections and statements of the MySQL driver.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sql/mysql/detail/mysql.hpp"

namespace cvx::sql {

namespace detail::my {

namespace {

// Drops NO_BACKSLASH_ESCAPES from whatever sql_mode the server gives the session and adds
// STRICT_TRANS_TABLES, so that a value the column cannot hold fails instead of being cut or zeroed.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = CONCAT_WS(',', 'STRICT_TRANS_TABLES', NULLIF(TRIM(BOTH ',' FROM "
    "REPLACE(REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), ',NO_BACKSLASH_ESCAPES,', ','), "
    "',STRICT_TRANS_TABLES,', ',')), ''))";

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// LOAD DATA LOCAL reads only from memory: the data armed by mysql_load_local, else nothing.
struct infileSource {
  std::span<const std::string_view> pieces;
  size_t piece = 0;
  size_t at = 0;
};

int infile_init(void** ptr, const char*, void* userdata) {
  *ptr = userdata;
  return userdata ? 0 : 1;
}

int infile_read(void* ptr, char* buf, unsigned int len) {
  auto* s = static_cast<infileSource*>(ptr);
  if (!s) return -1;
  // The next bytes of the current piece; 0 once every piece is read.
  while (s->piece < s->pieces.size() && s->at == s->pieces[s->piece].size()) {
    ++s->piece;
    s->at = 0;
  }
  if (s->piece == s->pieces.size()) return 0;
  const std::string_view data = s->pieces[s->piece];
  size_t n = std::min<size_t>(len, data.size() - s->at);
  std::memcpy(buf, data.data() + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

void infile_end(void*) {}

int infile_error(void* ptr, char* msg, unsigned int len) {
  std::snprintf(msg, len, "%s", ptr ? "LOAD DATA LOCAL: read failed" : "LOAD DATA LOCAL: no file is served");
  return 2000;
}

void refuse_infile(MYSQL* m) {
  mysql_set_local_infile_handler(m, infile_init, infile_read, infile_end, infile_error, nullptr);
}

struct MysqlHandle {
  MYSQL* m = nullptr;
  ~MysqlHandle() {
    if (m) mysql_close(m);
  }
};

// Opens a session with the fixed options; on failure the error and a closed handle.
Result<MYSQL*> open_session(const MysqlConfig& cfg, unsigned timeout_s) {
  library_init();
  MysqlHandle h;
  h.m = mysql_init(nullptr);
  if (!h.m) return fail(make_error(2008, "HY000", "out of memory"));
  unsigned local_infile = 1;
  mysql_options(h.m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  refuse_infile(h.m);
  mysql_options(h.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(h.m, MYSQL_INIT_COMMAND, kInitCommand);
  // TCP to host and port, also for localhost, which the client would otherwise reach by its local socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h.m, MYSQL_OPT_PROTOCOL, &protocol);
  if (timeout_s > 0) mysql_options(h.m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  if (!mysql_real_connect(h.m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, cfg.port, nullptr,
                          CLIENT_MULTI_RESULTS))
    return fail(conn_error(h.m));
  MYSQL* m = h.m;
  h.m = nullptr;
  return m;
}

}  // namespace

Result<std::unique_ptr<DriverStmt>> MyConn::prepare(const Context& ctx, std::string_view query) {
  if (broken_) return fail(ErrBadConn());
  touch();
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) return fail(failure());
  if (mysql_stmt_prepare(st, query.data(), query.size())) {
    Error e = stmt_failure(st);
    mysql_stmt_close(st);
    return fail(e);
  }
  return std::unique_ptr<DriverStmt>(std::make_unique<MyStmt>(this, st));
}

Result<ExecResult> MyConn::exec(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  if (!args.empty()) {
    auto st = CVX_TRY(prepare(ctx, query));
    auto r = st->exec(ctx, args);
    (void)st->close();  // the execution's result is the one reported
    return r;
  }
  touch();
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return fail(failure());
  ExecResult out;
  if (MYSQL_RES* r = mysql_use_result(m_)) {
    mysql_free_result(r);
  } else {
    my_ulonglong n = mysql_affected_rows(m_);
    out.rows_affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    out.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
  }
  // Results that follow (a CALL) are read and dropped.
  if (mysql_more_results(m_)) {
    int st;
    while ((st = mysql_next_result(m_)) == 0)
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
    if (st > 0) return fail(failure());
  }
  return out;
}

namespace {

// Whether the statement is a CALL, whose several result sets the text protocol reads.
bool is_call(std::string_view q) {
  size_t i = 0;
  while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
  q.remove_prefix(i);
  if (q.size() < 4) return false;
  for (size_t k = 0; k < 4; ++k)
    if (std::toupper(static_cast<unsigned char>(q[k])) != "CALL"[k]) return false;
  return q.size() == 4 || !(std::isalnum(static_cast<unsigned char>(q[4])) || q[4] == '_');
}

// ER_UNSUPPORTED_PS: the statement cannot be prepared.
bool unsupported_prepared(const Error& e) {
  const auto* ee = as<EngineError>(e);
  return ee && ee->number == 1295;
}

}  // namespace

Result<std::unique_ptr<DriverRows>> MyConn::query(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  // Rows are read through a prepared statement, whose binary protocol gives FLOAT and DOUBLE exactly (the
  // text protocol rounds FLOAT to 6 digits); a CALL and what the server cannot prepare go by text.
  if (!args.empty() || !is_call(query)) {
    auto prepared = prepare(ctx, query);
    if (prepared || !args.empty() || !unsupported_prepared(prepared.error())) {
      auto st = CVX_TRY(std::move(prepared));
      // The rows own the statement: closing them closes it.
      auto rows = st->query(ctx, args);
      if (!rows) return fail(rows.error());
      struct Owning final : DriverRows {
        std::unique_ptr<DriverStmt> st;
        std::unique_ptr<DriverRows> rows;
        ~Owning() override { (void)close(); }  // a destructor has nobody to report to
        const std::vector<std::string>& columns() override { return rows->columns(); }
        ColumnType column_type(size_t i) override { return rows->column_type(i); }
        Result<bool> next(std::vector<Value>& row) override { return rows->next(row); }
        Result<void> close() override {
          if (!st) return {};
          auto r = rows->close();
          (void)st->close();  // the rows' closing is the result reported
          st.reset();
          return r;
        }
      };
      auto o = std::make_unique<Owning>();
      o->st = std::move(st);
      o->rows = std::move(*rows);
      return std::unique_ptr<DriverRows>(std::move(o));
    }
  }
  touch();
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return fail(failure());
  auto rows = std::make_unique<TextRows>(this);
  CVX_TRY(rows->start());
  return std::unique_ptr<DriverRows>(std::move(rows));
}

namespace {

void killQuery(const MysqlConfig& cfg, unsigned long threadID) {
  auto side = open_session(cfg, 5);
  if (!side) return;
  std::string q = "KILL QUERY " + std::to_string(threadID);
  (void)mysql_real_query(*side, q.data(), q.size());  // best effort: a statement it misses runs to its end
  mysql_close(*side);
}

}  // namespace

// From another task: the side connection is opened on a task of its own, so that a server that does not
// answer holds this one for kInterruptWait at most (the connection, marked interrupted, is not used again).
void MyConn::interrupt() {
  interrupted_ = true;
  (void)send_interrupt([cfg = cfg_, id = thread_id_] { killQuery(*cfg, id); });  // late or not, it is sent
}

void MyConn::kill_query() { killQuery(*cfg_, thread_id_); }

class MyConnector final : public Connector {
 public:
  explicit MyConnector(MysqlConfig cfg) : cfg_(std::make_shared<const MysqlConfig>(std::move(cfg))) {}
  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    unsigned timeout = cfg_->connect_timeout_s;
    if (auto left = ctx.remaining()) {
      auto s = std::chrono::ceil<std::chrono::seconds>(*left).count();
      if (s <= 0) return fail(DeadlineExceeded());
      if (timeout == 0 || static_cast<unsigned>(s) < timeout) timeout = static_cast<unsigned>(s);
    }
    MYSQL* m = CVX_TRY(open_session(*cfg_, timeout));
    return std::unique_ptr<DriverConn>(std::make_unique<MyConn>(m, cfg_));
  }

 private:
  std::shared_ptr<const MysqlConfig> cfg_;
};

Result<MysqlLoad> MyConn::load_local(const Context& ctx, std::string_view statement,
                                     std::span<const std::string_view> pieces) {
  if (broken_) return fail(ErrBadConn());
  if (auto e = ctx.err()) return fail(*e);
  // A context that ends stops the load as it stops any statement: KILL QUERY from a side connection.
  ContextRegistration reg = ctx.on_done([this] { interrupt(); });
  touch();
  infileSource src{pieces};
  mysql_set_local_infile_handler(m_, infile_init, infile_read, infile_end, infile_error, &src);
  int rc = mysql_real_query(m_, statement.data(), statement.size());
  refuse_infile(m_);
  if (rc != 0) return fail(failure());
  MysqlLoad out;
  my_ulonglong n = mysql_affected_rows(m_);
  out.rows = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
  out.warnings = mysql_warning_count(m_);
  CVX_TRY(drain());
  return out;
}

Result<void> MyConn::bulk_start(const Context& ctx, std::string_view statement) {
  if (load_) return fail("mysql: a LOAD DATA is already open");
  if (auto e = ctx.err()) return fail(*e);
  load_ = pendingLoad{std::string(statement), {}};
  return {};
}

Result<void> MyConn::bulk_put(const Context& ctx, std::string_view data) {
  if (!load_) return fail("mysql: no LOAD DATA is open");
  if (auto e = ctx.err()) {
    load_.reset();
    return fail(*e);
  }
  if (!data.empty()) load_->pieces.push_back(data);
  return {};
}

Result<BulkLoaded> MyConn::bulk_finish(const Context& ctx, std::int64_t* failed_line) {
  if (!load_) return fail("mysql: no LOAD DATA is open");
  const pendingLoad load = std::move(*load_);
  load_.reset();
  MysqlLoad loaded = CVX_TRY(load_local(ctx, load.statement, load.pieces));
  return BulkLoaded{.rows = loaded.rows, .warnings = loaded.warnings};
}

// Nothing was sent yet: the load is only forgotten.
void MyConn::bulk_abort() { load_.reset(); }

}  // namespace detail::my

Result<MysqlLoad> mysql_load_local(const Context& ctx, DriverConn& conn, std::string_view statement,
                                   std::string_view data) {
  auto* my = dynamic_cast<detail::my::MyConn*>(&conn);
  if (!my) return fail("mysql: LOAD DATA LOCAL on a connection of another driver");
  return my->load_local(ctx, statement, std::span<const std::string_view>(&data, 1));
}

std::shared_ptr<Connector> mysql_connector(MysqlConfig config) {
  return std::make_shared<detail::my::MyConnector>(std::move(config));
}

}  // namespace cvx::sql
