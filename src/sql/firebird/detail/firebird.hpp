// Inside the Firebird driver: the client's status vectors, the descriptor areas, the statement and the
// connection, shared by the driver's source files.
#pragma once

#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/driver.hpp"
#include "sql/firebird/firebird.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace cvx::sql::detail::fb {

inline constexpr const char* kEngine = "firebird";
inline constexpr unsigned short kDialect = 3;
inline constexpr short kCharsetOctets = 1;
inline constexpr short kCharsetUtf8 = 4;

// Read committed, record versions, waiting on locks: what a statement outside a transaction runs in,
// and what begin() opens.
inline constexpr char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                isc_tpb_wait};

// ---- errors (error.cpp) ----

// Whether the code says the connection is gone.
bool network_failure(ISC_STATUS code);
// The engine error of a failed call's status vector.
Error status_error(const ISC_STATUS* status);
inline bool failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// ---- calendar (read.cpp) ----

// An ISC_DATE (days since 1858-11-17) of a civil date, and the civil date of one.
ISC_DATE isc_date_of(int year, int month, int day);
void decode_date(ISC_DATE days, WallTime& t);
// Units of 1/10000 s since midnight of a wall time's clock, and the clock of such units.
ISC_TIME isc_time_of(const WallTime& t);
void decode_clock(ISC_TIME units, WallTime& t);

// Offsets of one IANA zone for local wall times, with the last answer kept: values of a column tend to
// fall in the same period between two clock changes.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(const std::string& name);
  bool enabled() const { return zone_ != nullptr; }
  std::optional<std::int32_t> offset(std::int64_t local_seconds);

 private:
  const date::time_zone* zone_ = nullptr;
  std::int64_t lo_ = 0, hi_ = 0;
  std::int32_t off_ = 0;
};

// An XSQLDA with its own buffers.
class Sqlda {
 public:
  explicit Sqlda(int n = 1) { resize(n); }
  ~Sqlda() { std::free(da_); }
  Sqlda(const Sqlda&) = delete;
  Sqlda& operator=(const Sqlda&) = delete;

  void resize(int n) {
    std::free(da_);
    n = std::max(n, 1);
    da_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    da_->version = SQLDA_VERSION1;
    da_->sqln = static_cast<ISC_SHORT>(n);
  }
  XSQLDA* get() { return da_; }
  int count() const { return da_->sqld; }
  XSQLVAR& var(int i) { return da_->sqlvar[i]; }

  // Points every variable at a buffer of its described size.
  void allocate() {
    int n = count();
    bufs_.resize(n);
    inds_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = da_->sqlvar[i];
      size_t len = static_cast<size_t>(v.sqllen) + ((v.sqltype & ~1) == SQL_VARYING ? 2 : 0);
      bufs_[i].assign(std::max<size_t>(len, 8) + 8, 0);
      v.sqldata = bufs_[i].data();
      v.sqlind = &inds_[i];
    }
  }
  std::vector<char>& buffer(int i) { return bufs_[i]; }
  ISC_SHORT& ind(int i) { return inds_[i]; }
  void prepare_inputs() {
    bufs_.resize(count());
    inds_.assign(count(), 0);
  }

 private:
  XSQLDA* da_ = nullptr;
  std::vector<std::vector<char>> bufs_;
  std::vector<ISC_SHORT> inds_;
};

class FbConn;

// One prepared statement on a connection.
class FbStatement {
 public:
  FbStatement(FbConn* conn) : conn_(conn) {}
  ~FbStatement() { free(); }
  Result<void> prepare(isc_tr_handle* tr, std::string_view sql);
  Result<void> bind(isc_tr_handle* tr, Args args);
  // Runs the statement; a statement that returns a single row (a procedure, RETURNING) gets it now.
  Result<void> execute(isc_tr_handle* tr);
  Result<std::int64_t> affected();
  // The next row into `row`; false at the end.
  Result<bool> fetch(isc_tr_handle* tr, std::vector<Value>& row);
  void close_cursor();
  void free();

  bool is_select() const { return type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd; }
  int param_count() { return in_.count(); }
  const std::vector<std::string>& columns() const { return columns_; }
  ColumnType column_type(size_t i);

 private:
  // One input variable being bound: its position, its buffers and the type the statement declared.
  struct Slot {
    int index;
    XSQLVAR& v;
    std::vector<char>& buf;
    ISC_SHORT& ind;
    short declared;
  };
  // One function per value family (bind.cpp).
  void bind_null(Slot& s);
  // A 64-bit integer or a double, as they stand.
  void bind_eight_bytes(Slot& s, short type, const void* p);
  Result<void> bind_text(isc_tr_handle* tr, Slot& s, const char* p, size_t len, short charset);
  Result<void> bind_integer(isc_tr_handle* tr, Slot& s, const Value& val);
  Result<void> bind_float(isc_tr_handle* tr, Slot& s, double x);
  Result<void> bind_bool(isc_tr_handle* tr, Slot& s, bool b);
  Result<void> bind_time(isc_tr_handle* tr, Slot& s, WallTime w);

  Result<void> decode(isc_tr_handle* tr, std::vector<Value>& row);
  Result<void> read_blob(isc_tr_handle* tr, ISC_QUAD id, bool text, Value& out);
  Result<ISC_QUAD> write_blob(isc_tr_handle* tr, const char* data, size_t n);

  FbConn* conn_;
  isc_stmt_handle h_ = 0;
  Sqlda out_;
  Sqlda in_;
  int type_ = 0;
  bool cursor_open_ = false;
  bool singleton_ = false;  // the row came with execute
  bool singleton_read_ = false;
  std::vector<std::string> columns_;
};

class FbConn final : public DriverConn {
 public:
  FbConn(isc_db_handle db, std::shared_ptr<const FirebirdConfig> cfg)
      : db_(db), cfg_(std::move(cfg)), zone_(cfg_->time_zone) {}
  ~FbConn() override { (void)close(); }  // a destructor has nobody to report to

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override;
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override;
  Result<void> begin(const Context& ctx) override {
    if (tr_) return fail("firebird: a transaction is already open");
    return start(&tr_);
  }
  Result<void> commit() override { return end(&tr_, true); }
  Result<void> rollback() override { return end(&tr_, false); }
  Result<void> ping(const Context& ctx) override {
    ISC_STATUS_ARRAY st;
    char item = isc_info_ods_version;
    char res[32];
    isc_database_info(st, &db_, 1, &item, sizeof res, res);
    if (failed(st)) return fail(failure(st));
    return {};
  }
  Result<void> reset_session(const Context& ctx) override {
    if (broken_ || !db_) return fail(ErrBadConn());
    return {};
  }
  bool is_valid() override { return !broken_ && db_ && !interrupted_.load(); }
  // The cancel goes on a task of its own, with a copy of the handle (a handle closed meanwhile only makes
  // it fail), so that a server that does not answer holds this task for kInterruptWait at most; the
  // connection, marked interrupted, is not used again.
  void interrupt() override {
    interrupted_ = true;
    (void)send_interrupt([db = db_]() mutable {  // late or not, it is sent
      ISC_STATUS_ARRAY st;
      fb_cancel_operation(st, &db, fb_cancel_raise);
    });
  }
  Result<void> close() override {
    ISC_STATUS_ARRAY st;
    if (tr_) isc_rollback_transaction(st, &tr_);
    tr_ = 0;
    if (db_) isc_detach_database(st, &db_);
    db_ = 0;
    return {};
  }

  // Runs setup statements that Firebird 4 and later need; nothing on Firebird 3.
  Result<void> setup_session();

  Result<void> start(isc_tr_handle* tr) {
    ISC_STATUS_ARRAY st;
    if (isc_start_transaction(st, tr, 1, &db_, static_cast<unsigned short>(sizeof kTpb), kTpb)) {
      *tr = 0;
      return fail(failure(st));
    }
    return {};
  }
  Result<void> end(isc_tr_handle* tr, bool commit) {
    if (!*tr) return fail(ErrTxDone());
    ISC_STATUS_ARRAY st;
    if (commit ? isc_commit_transaction(st, tr) : isc_rollback_transaction(st, tr)) {
      Error e = failure(st);
      if (commit) {
        ISC_STATUS_ARRAY st2;
        isc_rollback_transaction(st2, tr);
      }
      *tr = 0;
      return fail(e);
    }
    *tr = 0;
    return {};
  }

  Error failure(const ISC_STATUS* st) {
    if (network_failure(st[1])) broken_ = true;
    return status_error(st);
  }
  isc_db_handle* db() { return &db_; }
  isc_tr_handle* current_tx() { return tr_ ? &tr_ : nullptr; }
  ZoneOffsets& zone() { return zone_; }
  bool server_has_zones() const { return server_major_ >= 4; }

 private:
  isc_db_handle db_;
  isc_tr_handle tr_ = 0;
  std::shared_ptr<const FirebirdConfig> cfg_;
  ZoneOffsets zone_;
  int server_major_ = 3;
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
};

}  // namespace cvx::sql::detail::fb
