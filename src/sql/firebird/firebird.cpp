/*
 * Connects to Firebird through its C client library and carries SQL text, parameters and rows
 * between the driver interfaces and XSQLDA descriptor areas. A connector attaches and sets up the
 * session; the connection then prepares statements, which are bound, executed and fetched in that
 * order, always with the same transaction handle. Running picks that transaction: the one begin()
 * opened, or a temporary one that ends with the call or with its rows. Errors pass through
 * FbConn::failure(), which also marks the connection broken when the code means the link is gone.
 * Statements and rows hold a plain pointer to the connection, so it must outlive them.
 */
#include "sql/firebird/firebird.hpp"

#include <date/tz.h>
#include <ibase.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql {

namespace {

constexpr const char* kEngine = "firebird";
// Dialect 3 gives double-quoted identifiers, a DATE without a clock and 64-bit exact numerics.
// Prepare, describe, execute and fetch must agree on it.
constexpr unsigned short kDialect = 3;
// A text descriptor with this subtype holds raw bytes: decode() returns such columns as bytes, and
// bind() sends byte values with it so that the server does not convert them.
constexpr short kCharsetOctets = 1;
// UTF-8 text is described by its size in bytes, at four bytes a character, so character counts
// below are sqllen / 4.
constexpr short kCharsetUtf8 = 4;

// Read committed, record versions, waiting on locks: what a statement outside a transaction runs in,
// and what begin() opens.
const char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_wait};

// FbConn::failure() marks the connection broken on these codes. Others, such as a constraint
// violation, leave it in use.
bool network_failure(ISC_STATUS code) {
  switch (code) {
    case 335544721L:  // network error
    case 335544726L:  // read error
    case 335544727L:  // write error
    case 335544741L:  // connection lost
    case 335544528L:  // database shutdown
    case 335544856L:  // attachment shutdown
      return true;
    default:
      return false;
  }
}

// Turns a status vector into one error: the first code as the number, the message lines joined
// with newlines, and the SQLSTATE when it says something specific. It changes no connection state,
// so connect() can call it before a connection object exists.
Error status_error(const ISC_STATUS* status) {
  EngineError e;
  e.engine = kEngine;
  e.number = status[1];
  char buf[1024];
  const ISC_STATUS* p = status;
  // Each call writes one message and moves p on to the next part of the vector, until it returns
  // 0.
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!e.message.empty()) e.message += "\n";
    e.message += buf;
  }
  if (e.message.empty()) e.message = "unknown error";
  char state[6] = {0};
  fb_sqlstate(state, status);
  // "00000" means success and "HY000" is the general error, so neither is passed on as a SQLSTATE.
  if (state[0] && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) e.sqlstate = state;
  return engine_error(std::move(e));
}

// For calls whose return value is not looked at. A vector that carries nothing but a warning has 0
// as its second element and does not count as failed.
bool failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// Offsets of one IANA zone for local wall times, with the last answer kept: values of a column tend to
// fall in the same period between two clock changes.
class ZoneOffsets {
 public:
  // An empty or unknown name leaves the zone null. offset() then answers nothing, and dates and
  // timestamps are read without an offset instead of the connection failing.
  explicit ZoneOffsets(const std::string& name) {
    if (name.empty()) return;
    try {
      zone_ = date::locate_zone(name);
    } catch (...) {
      zone_ = nullptr;
    }
  }
  bool enabled() const { return zone_ != nullptr; }
  std::optional<std::int32_t> offset(std::int64_t local_seconds) {
    if (!zone_) return std::nullopt;
    // The range is half-open and starts as [0, 0), which is empty, so the first call goes to the
    // zone database.
    if (local_seconds >= lo_ && local_seconds < hi_) return off_;
    try {
      date::local_seconds ls{std::chrono::seconds(local_seconds)};
      auto info = zone_->get_info(ls);
      // When the clocks go back a local time exists twice, and when they go forward some do not
      // exist. In both cases the offset in force before the change is returned, and it is not
      // cached.
      auto off = static_cast<std::int32_t>(info.first.offset.count());
      if (info.result == date::local_info::unique) {
        // Kept away from the clock changes by three hours, where a local time may be ambiguous.
        constexpr std::int64_t margin = 3 * 3600;
        std::int64_t begin = info.first.begin.time_since_epoch().count();
        std::int64_t end = info.first.end.time_since_epoch().count();
        // The period's bounds are in UTC, so the offset is added to compare them with local
        // seconds. With an offset of 3600, a period beginning at B is cached from B + 3600 +
        // 10800. Bounds beyond half the integer range are kept as they are, since shifting them
        // could overflow. A period shorter than six hours gives an empty range, so nothing is
        // served from the cache.
        lo_ = begin > std::numeric_limits<std::int64_t>::min() / 2 ? begin + off + margin : begin;
        hi_ = end < std::numeric_limits<std::int64_t>::max() / 2 ? end + off - margin : end;
        off_ = off;
      }
      return off;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  const date::time_zone* zone_ = nullptr;
  std::int64_t lo_ = 0, hi_ = 0;
  std::int32_t off_ = 0;
};

// Days since 1970-01-01 to a civil date, and back (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of the
  // year and needs no special case. Day 0 becomes 719468: era 4, day 135080 of the era, year 1969
  // counted from March, day 306 of it, which is 1970-01-01.
  z += 719468;
  // An era is 400 years or 146097 days. The correction makes the division round down for negative
  // values, so the day of the era stays within 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the last line adds that year.
  unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as the end of the previous year, the reverse of the last step of
  // civil_from_days().
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // For 1 January the month index is 10, giving (1530 + 2) / 5 + 1 - 1 = 306 days after 1 March.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The day number of 1970-01-01 on the ISC_DATE scale: subtracted when reading, added when binding.
constexpr std::int64_t kMjdUnixEpoch = 40587;  // ISC_DATE counts days from 1858-11-17

void decode_date(ISC_DATE days, WallTime& t) { civil_from_days(days - kMjdUnixEpoch, t.year, t.month, t.day); }

// For example, 123456789 units are 12345 whole seconds, 03:25:45, and a rest of 6789 units,
// 678900000 ns.
void decode_clock(ISC_TIME units, WallTime& t) {  // units of 1/10000 s
  std::uint32_t s = units / 10000;
  t.hour = static_cast<int>(s / 3600);
  t.minute = static_cast<int>(s / 60 % 60);
  t.second = static_cast<int>(s % 60);
  t.nanosecond = static_cast<std::int32_t>(units % 10000) * 100000;
}

// Counts the wall clock as though it were UTC. The result is no instant, just the key by which
// ZoneOffsets looks up the offset.
std::int64_t local_seconds_of(const WallTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Writes an integer with its decimal point moved left by -scale places, without going through a
// double. For -5 and scale -2, the digits are padded to three and the result is "-0.05".
std::string scaled_decimal(__int128 v, int scale) {  // scale <= 0
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string digits;
  // Digits come out lowest first and are reversed below. The loop runs at least once, so that zero
  // gives "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u);
  size_t frac = static_cast<size_t>(-scale);
  while (digits.size() <= frac) digits.push_back('0');
  std::string out = neg ? "-" : "";
  for (size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    if (i == frac && frac > 0) out.push_back('.');
  }
  return out;
}

// A value of type T from an unaligned buffer.
template <class T>
T load(const char* p) {
  T x;
  // Copied because reading through a cast pointer that is not aligned for T is undefined
  // behaviour.
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Keeps the first n UTF-8 characters of s (CHAR values come padded to their byte size).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character. A sequence cut off at the end can push i
    // past the string, hence the limit in the return.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// An XSQLDA with its own buffers.
class Sqlda {
 public:
  explicit Sqlda(int n = 1) { resize(n); }
  ~Sqlda() { std::free(da_); }
  Sqlda(const Sqlda&) = delete;
  Sqlda& operator=(const Sqlda&) = delete;

  // Drops the old descriptors, so references from var() end here and the caller must describe
  // again. The memory is zeroed, which makes count() 0 until a describe call fills it.
  void resize(int n) {
    std::free(da_);
    // XSQLDA already contains room for one variable, so one is the smallest area that can be asked
    // for.
    n = std::max(n, 1);
    da_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    da_->version = SQLDA_VERSION1;
    da_->sqln = static_cast<ISC_SHORT>(n);
  }
  XSQLDA* get() { return da_; }
  // The number of variables the statement has, which can exceed the room in sqln. The caller then
  // has to resize and describe a second time before using var().
  int count() const { return da_->sqld; }
  XSQLVAR& var(int i) { return da_->sqlvar[i]; }

  // Points every variable at a buffer of its described size.
  void allocate() {
    int n = count();
    // Both vectors get their final size before the loop takes addresses into them; growing them
    // later would leave the descriptors pointing at freed memory.
    bufs_.resize(n);
    inds_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = da_->sqlvar[i];
      // The lowest bit of sqltype is the nullable flag and is masked off to compare types. The
      // described length of a VARCHAR leaves out its two-byte length prefix: one described as 40
      // bytes needs 42.
      size_t len = static_cast<size_t>(v.sqllen) + ((v.sqltype & ~1) == SQL_VARYING ? 2 : 0);
      bufs_[i].assign(std::max<size_t>(len, 8) + 8, 0);
      v.sqldata = bufs_[i].data();
      v.sqlind = &inds_[i];
    }
  }
  std::vector<char>& buffer(int i) { return bufs_[i]; }
  ISC_SHORT& ind(int i) { return inds_[i]; }
  // Inputs get empty buffers here because their sizes depend on the values; bind() sizes each
  // buffer and sets the data pointer.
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
  // Drops the statement on the server. It can be called repeatedly, since the handle is zeroed
  // afterwards.
  void free();

  // Decides how rows arrive: a select opens a cursor for fetch(), while other statements with
  // output deliver one row on execution.
  bool is_select() const { return type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd; }
  int param_count() { return in_.count(); }
  const std::vector<std::string>& columns() const { return columns_; }
  ColumnType column_type(size_t i);

 private:
  Result<void> decode(isc_tr_handle* tr, std::vector<Value>& row);
  Result<void> read_blob(isc_tr_handle* tr, ISC_QUAD id, bool text, Value& out);
  Result<ISC_QUAD> write_blob(isc_tr_handle* tr, const char* data, size_t n);

  FbConn* conn_;
  isc_stmt_handle h_ = 0;
  Sqlda out_;
  Sqlda in_;
  int type_ = 0;
  // Set for selects by execute() and cleared by close_cursor(). The cursor must be closed before
  // the statement is executed again.
  bool cursor_open_ = false;
  bool singleton_ = false;       // the row came with execute
  bool singleton_read_ = false;
  std::vector<std::string> columns_;
};

class FbConn final : public DriverConn {
 public:
  FbConn(isc_db_handle db, std::shared_ptr<const FirebirdConfig> cfg)
      : db_(db), cfg_(std::move(cfg)), zone_(cfg_->time_zone) {}
  ~FbConn() override { (void)close(); }

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override;
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override;
  Result<void> begin(const Context& ctx) override {
    if (tr_) return fail("firebird: a transaction is already open");
    return start(&tr_);
  }
  Result<void> commit() override { return end(&tr_, true); }
  Result<void> rollback() override { return end(&tr_, false); }
  // Asks for a small database item so that the client has to use the attachment. The answer is
  // ignored; what counts is whether the call failed.
  Result<void> ping(const Context& ctx) override {
    ISC_STATUS_ARRAY st;
    char item = isc_info_ods_version;
    char res[32];
    isc_database_info(st, &db_, 1, &item, sizeof res, res);
    if (failed(st)) return fail(failure(st));
    return {};
  }
  // Looks at local state alone and sends nothing to the server, so a link that dropped unnoticed
  // shows up at the next real call.
  Result<void> reset_session(const Context& ctx) override {
    if (broken_ || !db_) return fail(ErrBadConn());
    return {};
  }
  bool is_valid() override { return !broken_ && db_ && !interrupted_.load(); }
  void interrupt() override {
    // The flag is set before the cancel is sent and is not cleared again, so is_valid() stays
    // false for this connection afterwards.
    interrupted_ = true;
    ISC_STATUS_ARRAY st;
    fb_cancel_operation(st, &db_, fb_cancel_raise);
  }
  // The transaction ends first because Firebird refuses to detach while one is active. Zeroed
  // handles make a second call, such as the destructor's, do nothing.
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
    // The client requires the handle to be zero on entry and fills it on success.
    if (isc_start_transaction(st, tr, 1, &db_, static_cast<unsigned short>(sizeof kTpb), kTpb)) {
      *tr = 0;
      return fail(failure(st));
    }
    return {};
  }
  // Ends a transaction and leaves its handle zero on success and failure alike, so ending it twice
  // gives ErrTxDone.
  Result<void> end(isc_tr_handle* tr, bool commit) {
    if (!*tr) return fail(ErrTxDone());
    ISC_STATUS_ARRAY st;
    if (commit ? isc_commit_transaction(st, tr) : isc_rollback_transaction(st, tr)) {
      Error e = failure(st);
      // A failed commit leaves the transaction active, so it is rolled back to release its locks.
      // The second status vector is a scratch one, and the commit's error is what the caller gets.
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

  // Has a side effect: a network code marks the connection broken, after which new statements are
  // refused with ErrBadConn. Calls made on an open connection should report errors through here.
  Error failure(const ISC_STATUS* st) {
    if (network_failure(st[1])) broken_ = true;
    return status_error(st);
  }
  isc_db_handle* db() { return &db_; }
  // Null means that no begin() is in effect, which is how Running decides to open a transaction of
  // its own.
  isc_tr_handle* current_tx() { return tr_ ? &tr_ : nullptr; }
  ZoneOffsets& zone() { return zone_; }
  bool server_has_zones() const { return server_major_ >= 4; }

 private:
  isc_db_handle db_;
  isc_tr_handle tr_ = 0;
  std::shared_ptr<const FirebirdConfig> cfg_;
  ZoneOffsets zone_;
  // Stays at 3 until setup_session() has read the version, so a server that gives no readable
  // version is treated as having no zones.
  int server_major_ = 3;
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
};

// Allocates, prepares and describes the statement, leaving columns, output buffers and input
// descriptors ready. After a failure part of the way, the handle stays in h_ and the destructor
// drops it.
Result<void> FbStatement::prepare(isc_tr_handle* tr, std::string_view sql) {
  ISC_STATUS_ARRAY st;
  if (isc_dsql_allocate_statement(st, conn_->db(), &h_)) return fail(conn_->failure(st));
  // A length of 0 reads the text up to its NUL, which also serves statements longer than 65535 bytes.
  std::string text(sql);
  auto len = static_cast<unsigned short>(text.size() <= 65535 ? text.size() : 0);
  if (isc_dsql_prepare(st, tr, &h_, len, text.c_str(), kDialect, out_.get())) return fail(conn_->failure(st));
  // The area starts with room for one variable. For five columns the client reports 5 against a
  // capacity of 1, so the area is enlarged and described again.
  if (out_.count() > out_.get()->sqln) {
    out_.resize(out_.count());
    if (isc_dsql_describe(st, &h_, kDialect, out_.get())) return fail(conn_->failure(st));
  }
  out_.allocate();
  columns_.resize(out_.count());
  for (int i = 0; i < out_.count(); ++i) {
    XSQLVAR& v = out_.var(i);
    // The alias is not NUL-terminated; its length comes separately.
    columns_[i].assign(v.aliasname, static_cast<size_t>(v.aliasname_length));
  }
  if (isc_dsql_describe_bind(st, &h_, kDialect, in_.get())) return fail(conn_->failure(st));
  if (in_.count() > in_.get()->sqln) {
    in_.resize(in_.count());
    if (isc_dsql_describe_bind(st, &h_, kDialect, in_.get())) return fail(conn_->failure(st));
  }
  in_.prepare_inputs();
  char item = isc_info_sql_stmt_type;
  char res[16];
  if (isc_dsql_sql_info(st, &h_, 1, &item, sizeof res, res)) return fail(conn_->failure(st));
  if (res[0] == isc_info_sql_stmt_type) {
    // The reply is the item tag, a two-byte little-endian length and the value of that length. The
    // type drives is_select() and with it the whole execute and fetch path.
    int len = isc_vax_integer(res + 1, 2);
    type_ = isc_vax_integer(res + 3, static_cast<short>(len));
  }
  return {};
}

// Stores the data as a new blob and returns its id, which goes into the parameter. The blob
// belongs to the transaction until a row refers to it, so the statement must run in the same one.
Result<ISC_QUAD> FbStatement::write_blob(isc_tr_handle* tr, const char* data, size_t n) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle b = 0;
  ISC_QUAD id{};
  if (isc_create_blob2(st, conn_->db(), tr, &b, &id, 0, nullptr)) return fail(conn_->failure(st));
  size_t off = 0;
  while (off < n) {
    // A segment's length is an unsigned short, so the data goes in pieces: 70000 bytes are sent as
    // 32768, 32768 and 4464. Empty data sends none and makes an empty blob.
    auto chunk = static_cast<unsigned short>(std::min<size_t>(n - off, 32768));
    if (isc_put_segment(st, &b, chunk, data + off)) {
      Error e = conn_->failure(st);
      ISC_STATUS_ARRAY st2;
      // Cancelling discards the half-written blob, with a status vector of its own as the error
      // has already been taken.
      isc_cancel_blob(st2, &b);
      return fail(e);
    }
    off += chunk;
  }
  if (isc_close_blob(st, &b)) return fail(conn_->failure(st));
  return id;
}

// Fills the input descriptors from the values. Types are often overridden with the form the value
// already has, leaving the conversion to the server. Buffers belong to the statement and must stay
// unchanged until execute() has read them.
Result<void> FbStatement::bind(isc_tr_handle* tr, Args args) {
  int n = in_.count();
  if (static_cast<int>(args.size()) != n)
    return fail(sprintf("firebird: statement expects %d parameters, got %d", n, args.size()));
  for (int i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (!a.name.empty()) return fail(sprintf("firebird: named parameter %q is not supported; use ?", a.name));
    XSQLVAR& v = in_.var(i);
    std::vector<char>& buf = in_.buffer(i);
    ISC_SHORT& ind = in_.ind(i);
    short declared = static_cast<short>(v.sqltype & ~1);
    short declared_charset = (declared == SQL_TEXT || declared == SQL_VARYING) ? v.sqlsubtype : kCharsetUtf8;
    v.sqlind = &ind;
    ind = 0;
    const Value& val = a.value;
    // Sends characters or bytes as a VARCHAR, or as a new blob where the parameter is one. "abc"
    // becomes five bytes, a two-byte length and the text, with sqllen 3 because the prefix is not
    // counted.
    auto put_text = [&](const char* p, size_t len, short charset) -> Result<void> {
      if (declared == SQL_BLOB) {
        auto id = CVX_TRY(write_blob(tr, p, len));
        buf.resize(sizeof(ISC_QUAD));
        std::memcpy(buf.data(), &id, sizeof id);
        // The added 1 marks the variable as nullable, which tells the client to look at the
        // indicator. The same holds for the types set below.
        v.sqltype = SQL_BLOB | 1;
        v.sqllen = sizeof(ISC_QUAD);
        v.sqldata = buf.data();
        return {};
      }
      // The limit keeps the value within a VARCHAR, and its length plus the prefix within the
      // signed short of the descriptor.
      if (len > 32765) return fail(sprintf("firebird: parameter %d is longer than 32765 bytes", i + 1));
      buf.resize(len + 2);
      auto l = static_cast<unsigned short>(len);
      std::memcpy(buf.data(), &l, 2);
      if (len) std::memcpy(buf.data() + 2, p, len);
      v.sqltype = SQL_VARYING | 1;
      v.sqlsubtype = charset;
      v.sqllen = static_cast<ISC_SHORT>(len);
      v.sqlscale = 0;
      v.sqldata = buf.data();
      return {};
    };
    switch (val.kind()) {
      case Kind::Null:
        // A null keeps the type already in the descriptor and gets a zeroed buffer; the indicator
        // of -1 is what makes it null.
        v.sqltype = static_cast<ISC_SHORT>(declared | 1);
        buf.assign(std::max<size_t>(static_cast<size_t>(v.sqllen) + 2, 8), 0);
        v.sqldata = buf.data();
        ind = -1;
        break;
      case Kind::Int64:
      case Kind::Uint64: {
        // An unsigned value can exceed 9223372036854775807, the largest SQL_INT64, so it travels
        // as digits.
        if (declared == SQL_BLOB || val.kind() == Kind::Uint64) {
          std::string s = to_string(val);
          CVX_TRY(put_text(s.data(), s.size(), kCharsetUtf8));
          break;
        }
        std::int64_t x = std::get<std::int64_t>(val);
        buf.resize(8);
        std::memcpy(buf.data(), &x, 8);
        // The scale is reset to 0 because the value is whole. With a NUMERIC(9,2) column's scale
        // of -2 left in place, 5 would be read as 0.05.
        v.sqltype = SQL_INT64 | 1;
        v.sqllen = 8;
        v.sqlscale = 0;
        v.sqldata = buf.data();
        break;
      }
      case Kind::Float32:
      case Kind::Float64: {
        double x = val.kind() == Kind::Float32 ? std::get<float>(val) : std::get<double>(val);
        if (declared == SQL_BLOB) {
          std::string s = text::format_double(x);
          CVX_TRY(put_text(s.data(), s.size(), kCharsetUtf8));
          break;
        }
        buf.resize(8);
        std::memcpy(buf.data(), &x, 8);
        v.sqltype = SQL_DOUBLE | 1;
        v.sqllen = 8;
        v.sqlscale = 0;
        v.sqldata = buf.data();
        break;
      }
      case Kind::Bool: {
        if (declared == SQL_BOOLEAN || declared == SQL_NULL) {
          buf.assign(8, 0);
          buf[0] = std::get<bool>(val) ? 1 : 0;
          v.sqltype = SQL_BOOLEAN | 1;
          v.sqllen = 1;
          v.sqldata = buf.data();
        } else {
          const char* s = std::get<bool>(val) ? "1" : "0";
          // The text forms differ by target: character columns get "true" or "false", while
          // others, such as a SMALLINT used as a flag, get "1" or "0", which convert to a number.
          if (declared == SQL_TEXT || declared == SQL_VARYING) s = std::get<bool>(val) ? "true" : "false";
          CVX_TRY(put_text(s, std::strlen(s), kCharsetUtf8));
        }
        break;
      }
      case Kind::Text: {
        const std::string& s = std::get<std::string>(val);
        // Text for an OCTETS parameter keeps that character set, so its bytes are stored as they
        // are.
        CVX_TRY(put_text(s.data(), s.size(), declared_charset == kCharsetOctets ? kCharsetOctets : kCharsetUtf8));
        break;
      }
      case Kind::Decimal: {
        // Sent as text so that no digit is lost on the way through a double.
        const std::string& s = std::get<Decimal>(val).text;
        CVX_TRY(put_text(s.data(), s.size(), kCharsetUtf8));
        break;
      }
      case Kind::Bytes: {
        const Bytes& b = std::get<Bytes>(val);
        CVX_TRY(put_text(reinterpret_cast<const char*>(b.data()), b.size(), kCharsetOctets));
        break;
      }
      case Kind::Time: {
        WallTime w = std::get<WallTime>(val);
        // A value with an offset is written as the wall time of the session's zone at that instant.
        if (w.offset_seconds) {
          Instant at = w.to_instant();
          auto local = WallTime::from_instant(at);
          if (conn_->zone().enabled()) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
            // The zone's offset at that instant, found from the UTC wall time and corrected once.
            auto off = conn_->zone().offset(secs).value_or(0);
            auto off2 = conn_->zone().offset(secs + off).value_or(off);
            local = WallTime::from_instant(at, off2);
          }
          w = local;
          // The value has become a plain local time, which is what the types written below can
          // hold.
          w.offset_seconds.reset();
        }
        if (declared == SQL_TYPE_DATE) {
          buf.resize(8);
          // The clock part is dropped. 1970-01-02 is day 1, so it is sent as 40588.
          ISC_DATE d = static_cast<ISC_DATE>(days_from_civil(w.year, w.month, w.day) + kMjdUnixEpoch);
          std::memcpy(buf.data(), &d, sizeof d);
          v.sqltype = SQL_TYPE_DATE | 1;
          v.sqllen = sizeof d;
        } else if (declared == SQL_TYPE_TIME) {
          buf.resize(8);
          // Converts to units of 1/10000 s and cuts off anything finer: 01:00:00.5 is 3600 * 10000
          // + 5000 = 36005000. The largest value, 863999999, fits an int.
          ISC_TIME t = static_cast<ISC_TIME>((w.hour * 3600 + w.minute * 60 + w.second) * 10000 + w.nanosecond / 100000);
          std::memcpy(buf.data(), &t, sizeof t);
          v.sqltype = SQL_TYPE_TIME | 1;
          v.sqllen = sizeof t;
        } else if (declared == SQL_TEXT || declared == SQL_VARYING || declared == SQL_BLOB) {
          std::string s = text::format_datetime(w);
          CVX_TRY(put_text(s.data(), s.size(), kCharsetUtf8));
          // Leaves the switch, not just this branch: put_text has already filled the descriptor.
          break;
        } else {
          // Other targets get a full timestamp, and the server converts it or rejects it.
          buf.resize(sizeof(ISC_TIMESTAMP));
          ISC_TIMESTAMP ts;
          ts.timestamp_date = static_cast<ISC_DATE>(days_from_civil(w.year, w.month, w.day) + kMjdUnixEpoch);
          ts.timestamp_time =
              static_cast<ISC_TIME>((w.hour * 3600 + w.minute * 60 + w.second) * 10000 + w.nanosecond / 100000);
          std::memcpy(buf.data(), &ts, sizeof ts);
          v.sqltype = SQL_TIMESTAMP | 1;
          v.sqllen = sizeof ts;
        }
        v.sqlscale = 0;
        v.sqldata = buf.data();
        break;
      }
    }
  }
  return {};
}

Result<void> FbStatement::execute(isc_tr_handle* tr) {
  ISC_STATUS_ARRAY st;
  // A statement without parameters is run with a null input area.
  XSQLDA* in = in_.count() > 0 ? in_.get() : nullptr;
  bool has_output = out_.count() > 0;
  if (has_output && !is_select()) {
    // EXECUTE PROCEDURE and RETURNING give their one row with the execution.
    if (isc_dsql_execute2(st, tr, &h_, kDialect, in, out_.get())) return fail(conn_->failure(st));
    singleton_ = true;
    // Reset on each execution, so that a prepared statement run again hands out its new row.
    singleton_read_ = false;
    return {};
  }
  if (isc_dsql_execute(st, tr, &h_, kDialect, in)) return fail(conn_->failure(st));
  cursor_open_ = is_select();
  return {};
}

// Adds up the inserted, updated and deleted rows of the last execution. Counts of selected rows
// are left out, so a plain select gives 0.
Result<std::int64_t> FbStatement::affected() {
  ISC_STATUS_ARRAY st;
  char item = isc_info_sql_records;
  char res[64];
  if (isc_dsql_sql_info(st, &h_, 1, &item, sizeof res, res)) return fail(conn_->failure(st));
  if (res[0] != isc_info_sql_records) return 0;
  std::int64_t total = 0;
  // Skips the outer tag and its two-byte length. What follows is a list of tag, two-byte length
  // and count, closed by isc_info_end.
  const char* p = res + 3;
  const char* end = res + sizeof res;
  while (p < end && *p != isc_info_end) {
    char tag = *p++;
    int len = isc_vax_integer(p, 2);
    p += 2;
    std::int64_t n = isc_vax_integer(p, static_cast<short>(len));
    p += len;
    if (tag == isc_info_req_insert_count || tag == isc_info_req_update_count || tag == isc_info_req_delete_count)
      total += n;
  }
  return total;
}

// Serves the row kept from execute() once, or reads the next one from the cursor. The output
// buffers are reused, so decode() has to finish with a row before the next call.
Result<bool> FbStatement::fetch(isc_tr_handle* tr, std::vector<Value>& row) {
  if (singleton_) {
    if (singleton_read_) return false;
    singleton_read_ = true;
    CVX_TRY(decode(tr, row));
    return true;
  }
  if (!cursor_open_) return false;
  ISC_STATUS_ARRAY st;
  ISC_STATUS rc = isc_dsql_fetch(st, &h_, kDialect, out_.get());
  // 100 is the client's code for the end of the rows, not an error. Closing the cursor here makes
  // later calls return false at once.
  if (rc == 100) {
    close_cursor();
    return false;
  }
  if (rc != 0) {
    Error e = conn_->failure(st);
    close_cursor();
    return fail(e);
  }
  CVX_TRY(decode(tr, row));
  return true;
}

// Reads a whole blob into memory, within the transaction that produced its id.
Result<void> FbStatement::read_blob(isc_tr_handle* tr, ISC_QUAD id, bool text, Value& out) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle b = 0;
  if (isc_open_blob2(st, conn_->db(), tr, &b, &id, 0, nullptr)) return fail(conn_->failure(st));
  std::string data;
  char seg[32768];
  for (;;) {
    unsigned short got = 0;
    ISC_STATUS rc = isc_get_segment(st, &b, &got, sizeof seg, seg);
    if (rc == isc_segstr_eof) break;
    // isc_segment means that the segment was larger than the buffer and the rest comes with the
    // next call, so these bytes are kept like the others.
    if (rc != 0 && rc != isc_segment) {
      Error e = conn_->failure(st);
      ISC_STATUS_ARRAY st2;
      isc_close_blob(st2, &b);
      return fail(e);
    }
    data.append(seg, got);
  }
  isc_close_blob(st, &b);
  if (text) out.set_text(data);
  else out.set_bytes(data.data(), data.size());
  return {};
}

// Converts the output buffers into values. The row must already have as many elements as there are
// columns, since they are assigned by index and not appended.
Result<void> FbStatement::decode(isc_tr_handle* tr, std::vector<Value>& row) {
  ZoneOffsets& zone = conn_->zone();
  for (int i = 0; i < out_.count(); ++i) {
    XSQLVAR& v = out_.var(i);
    Value& out = row[i];
    // The indicator has a meaning just for nullable variables, so the flag is tested before it is
    // read.
    if ((v.sqltype & 1) && *v.sqlind < 0) {
      out.set_null();
      continue;
    }
    const char* p = v.sqldata;
    short type = static_cast<short>(v.sqltype & ~1);
    // Exact numerics arrive as integers with a negative scale: 12345 with scale -2 becomes the
    // decimal "123.45". Without a scale the value stays a 64-bit integer.
    auto integer = [&](__int128 x) {
      if (v.sqlscale < 0) out = Decimal{scaled_decimal(x, v.sqlscale)};
      else out = static_cast<std::int64_t>(x);
    };
    switch (type) {
      case SQL_TEXT: {
        // A CHAR fills its whole byte size with blanks. A CHAR(3) in UTF-8 takes 12 bytes, of
        // which the first 12 / 4 = 3 characters are the value.
        std::string_view s(p, static_cast<size_t>(v.sqllen));
        if (v.sqlsubtype == kCharsetOctets) out.set_bytes(s.data(), s.size());
        else out.set_text(v.sqlsubtype == kCharsetUtf8 ? first_chars(s, static_cast<size_t>(v.sqllen) / 4) : s);
        break;
      }
      case SQL_VARYING: {
        unsigned short len;
        // The buffer begins with the actual length; sqllen is just the maximum.
        std::memcpy(&len, p, 2);
        if (v.sqlsubtype == kCharsetOctets) out.set_bytes(p + 2, len);
        else out.set_text(std::string_view(p + 2, len));
        break;
      }
      case SQL_SHORT: integer(load<std::int16_t>(p)); break;
      case SQL_LONG: integer(load<std::int32_t>(p)); break;
      case SQL_INT64: integer(load<std::int64_t>(p)); break;
      case SQL_FLOAT: out = load<float>(p); break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT: out = load<double>(p); break;
      case SQL_BOOLEAN: out = *p != 0; break;
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, p, sizeof d);
        WallTime t;
        decode_date(d, t);
        // A date takes the zone's offset at its midnight.
        t.offset_seconds = zone.offset(local_seconds_of(t));
        out = t;
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME tm;
        std::memcpy(&tm, p, sizeof tm);
        WallTime t;
        // A TIME carries no date, so the year is 0 and no offset is looked up: the offset of a
        // zone depends on the date.
        t.year = 0;
        decode_clock(tm, t);
        out = t;
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof ts);
        WallTime t;
        decode_date(ts.timestamp_date, t);
        decode_clock(ts.timestamp_time, t);
        t.offset_seconds = zone.offset(local_seconds_of(t));
        out = t;
        break;
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof id);
        // Blob subtype 1 is text; other subtypes are returned as bytes.
        CVX_TRY(read_blob(tr, id, v.sqlsubtype == 1, out));
        break;
      }
      case SQL_NULL: out.set_null(); break;
      default:
        return fail(sprintf("firebird: column %q has a type this client cannot read (%d)", columns_[i], type));
    }
  }
  return {};
}

// Describes a column from what prepare() stored, so it needs no row and no call to the server. An
// index past the last column gives an empty description.
ColumnType FbStatement::column_type(size_t i) {
  ColumnType t;
  if (static_cast<int>(i) >= out_.count()) return t;
  XSQLVAR& v = out_.var(static_cast<int>(i));
  t.name = columns_[i];
  t.nullable = (v.sqltype & 1) != 0;
  short type = static_cast<short>(v.sqltype & ~1);
  auto numeric = [&](const char* plain) {
    if (v.sqlscale < 0) {
      t.database_type_name = v.sqlsubtype == 1 ? "NUMERIC" : "DECIMAL";
      t.scale = -v.sqlscale;
      // The precision is the most the storage type holds, not what was declared: a NUMERIC(5,2) is
      // kept in an INTEGER and reports 9.
      t.precision = type == SQL_SHORT ? 4 : type == SQL_LONG ? 9 : 18;
    } else {
      t.database_type_name = plain;
    }
  };
  switch (type) {
    case SQL_TEXT:
    case SQL_VARYING:
      t.database_type_name = type == SQL_TEXT ? "CHAR" : "VARCHAR";
      // Lengths are in characters for UTF-8 text, so 80 bytes are reported as 20, and in bytes for
      // other character sets.
      t.length = v.sqlsubtype == kCharsetUtf8 ? v.sqllen / 4 : v.sqllen;
      break;
    case SQL_SHORT: numeric("SMALLINT"); break;
    case SQL_LONG: numeric("INTEGER"); break;
    case SQL_INT64: numeric("BIGINT"); break;
    case SQL_FLOAT: t.database_type_name = "FLOAT"; break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: t.database_type_name = "DOUBLE PRECISION"; break;
    case SQL_BOOLEAN: t.database_type_name = "BOOLEAN"; break;
    case SQL_TYPE_DATE: t.database_type_name = "DATE"; break;
    case SQL_TYPE_TIME: t.database_type_name = "TIME"; break;
    case SQL_TIMESTAMP: t.database_type_name = "TIMESTAMP"; break;
    case SQL_BLOB: t.database_type_name = v.sqlsubtype == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB"; break;
    case SQL_ARRAY: t.database_type_name = "ARRAY"; break;
    default: break;
  }
  return t;
}

void FbStatement::close_cursor() {
  if (!cursor_open_) return;
  cursor_open_ = false;
  ISC_STATUS_ARRAY st;
  // DSQL_close ends the cursor but keeps the prepared statement, which can be bound and executed
  // again.
  isc_dsql_free_statement(st, &h_, DSQL_close);
}

void FbStatement::free() {
  if (!h_) return;
  ISC_STATUS_ARRAY st;
  isc_dsql_free_statement(st, &h_, DSQL_drop);
  h_ = 0;
}

// A statement with the transaction it runs in: the connection's own, or one of its own that ends with it.
struct Running {
  FbConn* conn;
  isc_tr_handle own = 0;
  bool autocommit = false;

  // Valid after open(). In autocommit mode it points into this very object, so the pointer must
  // not be kept across a copy, such as the one FbRows takes.
  isc_tr_handle* tr() { return autocommit ? &own : conn->current_tx(); }
  Result<void> open() {
    if (conn->current_tx()) return {};
    autocommit = true;
    return conn->start(&own);
  }
  // Commits (or after a failure rolls back) the transaction of its own.
  Result<void> finish(bool ok) {
    // Inside a transaction from begin() this does nothing, even after a failure: ending that one
    // is left to commit() or rollback().
    if (!autocommit || !own) return {};
    return conn->end(&own, ok);
  }
};

class FbRows final : public DriverRows {
 public:
  // Takes either a statement of its own, for a direct query, or a share in a prepared one. It also
  // takes over the transaction, so the caller must not finish its copy of run.
  FbRows(std::unique_ptr<FbStatement> stmt, Running run, std::shared_ptr<FbStatement> shared = nullptr)
      : stmt_(std::move(stmt)), shared_(std::move(shared)), run_(run) {}
  ~FbRows() override { (void)close(); }
  const std::vector<std::string>& columns() override { return s().columns(); }
  ColumnType column_type(size_t i) override { return s().column_type(i); }
  Result<bool> next(std::vector<Value>& row) override {
    if (closed_) return false;
    auto r = s().fetch(run_.tr(), row);
    // Remembered so that close() rolls back instead of committing. Stopping early without an error
    // still commits.
    if (!r) failed_ = true;
    return r;
  }
  Result<void> close() override {
    if (closed_) return {};
    closed_ = true;
    s().close_cursor();
    stmt_.reset();  // a statement of its own is dropped before its transaction ends
    return run_.finish(!failed_);
  }

 private:
  FbStatement& s() { return stmt_ ? *stmt_ : *shared_; }
  std::unique_ptr<FbStatement> stmt_;
  std::shared_ptr<FbStatement> shared_;
  Running run_;
  bool closed_ = false;
  bool failed_ = false;
};

class FbStmt final : public DriverStmt {
 public:
  FbStmt(FbConn* conn, std::shared_ptr<FbStatement> st) : conn_(conn), st_(std::move(st)) {}
  int num_input() override { return st_->param_count(); }
  Result<ExecResult> exec(const Context& ctx, Args args) override {
    Running run{conn_};
    CVX_TRY(run.open());
    // The steps run in a lambda so that an early return from CVX_TRY leaves just the lambda, and
    // the transaction is finished below on failure too.
    auto r = [&]() -> Result<ExecResult> {
      CVX_TRY(st_->bind(run.tr(), args));
      CVX_TRY(st_->execute(run.tr()));
      ExecResult out;
      out.rows_affected = CVX_TRY(st_->affected());
      st_->close_cursor();
      return out;
    }();
    auto f = run.finish(r.has_value());
    // If the commit fails, the work did not last and the call must fail. When the statement itself
    // failed, its error is the one returned.
    if (r && !f) return fail(f.error());
    return r;
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    Running run{conn_};
    CVX_TRY(run.open());
    auto r = [&]() -> Result<void> {
      CVX_TRY(st_->bind(run.tr(), args));
      return st_->execute(run.tr());
    }();
    if (!r) {
      (void)run.finish(false);
      return fail(r.error());
    }
    // The transaction stays open, because the cursor reads within it; closing the rows ends it.
    return std::unique_ptr<DriverRows>(std::make_unique<FbRows>(nullptr, run, st_));
  }
  Result<void> close() override {
    // Gives up this share alone. Rows still open keep the statement alive until they are
    // destroyed.
    st_.reset();
    return {};
  }

 private:
  FbConn* conn_;
  std::shared_ptr<FbStatement> st_;
};

Result<std::unique_ptr<DriverStmt>> FbConn::prepare(const Context& ctx, std::string_view query) {
  if (broken_) return fail(ErrBadConn());
  // Firebird prepares within a transaction; outside one a short transaction of its own serves.
  Running run{this};
  CVX_TRY(run.open());
  auto st = std::make_shared<FbStatement>(this);
  auto r = st->prepare(run.tr(), query);
  // The prepared statement outlives this transaction, and later executions bring their own.
  auto f = run.finish(r.has_value());
  if (!r) return fail(r.error());
  if (!f) return fail(f.error());
  return std::unique_ptr<DriverStmt>(std::make_unique<FbStmt>(this, std::move(st)));
}

Result<ExecResult> FbConn::exec(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  Running run{this};
  CVX_TRY(run.open());
  auto r = [&]() -> Result<ExecResult> {
    // Local to the lambda, so the statement is dropped before the transaction ends below.
    FbStatement st(this);
    CVX_TRY(st.prepare(run.tr(), query));
    CVX_TRY(st.bind(run.tr(), args));
    CVX_TRY(st.execute(run.tr()));
    ExecResult out;
    out.rows_affected = CVX_TRY(st.affected());
    st.close_cursor();
    return out;
  }();
  auto f = run.finish(r.has_value());
  if (r && !f) return fail(f.error());
  return r;
}

Result<std::unique_ptr<DriverRows>> FbConn::query(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  Running run{this};
  CVX_TRY(run.open());
  auto st = std::make_unique<FbStatement>(this);
  auto r = [&]() -> Result<void> {
    CVX_TRY(st->prepare(run.tr(), query));
    CVX_TRY(st->bind(run.tr(), args));
    return st->execute(run.tr());
  }();
  if (!r) {
    // The statement goes first, while the transaction it ran in is still open.
    st.reset();
    (void)run.finish(false);
    return fail(r.error());
  }
  return std::unique_ptr<DriverRows>(std::make_unique<FbRows>(std::move(st), run));
}

Result<void> FbConn::setup_session() {
  Context bg;
  // Goes through the ordinary query path, so it runs in a short transaction that must be closed
  // before the settings below are made.
  auto rows = CVX_TRY(query(bg, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database", {}));
  std::vector<Value> row(1);
  auto got = rows->next(row);
  (void)rows->close();
  if (!got) return fail(got.error());
  // atoi stops at the first dot, so "4.0.2" gives 4. A null leaves the default of 3.
  if (*got)
    if (auto* s = std::get_if<std::string>(&row[0])) server_major_ = std::atoi(s->c_str());
  if (!server_has_zones()) return {};
  // Firebird 4 and later: the session zone is set on the server, and zoned or wider types are bound to
  // forms this client reads (local times of the session zone, text for DECFLOAT and 128-bit numbers).
  std::vector<std::string> setup = {"SET BIND OF TIME ZONE TO LEGACY", "SET BIND OF DECFLOAT TO CHAR",
                                    "SET BIND OF INT128 TO CHAR"};
  if (!cfg_->time_zone.empty()) setup.insert(setup.begin(), "SET TIME ZONE '" + cfg_->time_zone + "'");
  for (const auto& q : setup) {
    ISC_STATUS_ARRAY st;
    isc_tr_handle tr = 0;
    // Each setting runs in a transaction of its own, and the first failure ends the setup and with
    // it the connection attempt.
    CVX_TRY(start(&tr));
    if (isc_dsql_execute_immediate(st, &db_, &tr, 0, q.c_str(), kDialect, nullptr)) {
      Error e = failure(st);
      (void)end(&tr, false);
      return fail(e);
    }
    CVX_TRY(end(&tr, true));
  }
  return {};
}

class FbConnector final : public Connector {
 public:
  // The configuration is constant and shared with the connections, which may outlive the
  // connector.
  explicit FbConnector(FirebirdConfig cfg) : cfg_(std::make_shared<const FirebirdConfig>(std::move(cfg))) {}

  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    std::string name = CVX_TRY(firebird_attachment_name(*cfg_));
    std::vector<char> dpb{isc_dpb_version1};
    // The parameter block is a version byte followed by entries of tag, one-byte length and value.
    // That length byte is the reason for the 255 limit.
    auto add = [&](char tag, const std::string& value) -> Result<void> {
      if (value.size() > 255) return fail(sprintf("firebird: connection setting %d is longer than 255 bytes", static_cast<int>(tag)));
      dpb.push_back(tag);
      dpb.push_back(static_cast<char>(value.size()));
      dpb.insert(dpb.end(), value.begin(), value.end());
      return {};
    };
    dpb.push_back(isc_dpb_utf8_filename);
    dpb.push_back(0);
    CVX_TRY(add(isc_dpb_user_name, cfg_->user));
    CVX_TRY(add(isc_dpb_password, cfg_->password));
    CVX_TRY(add(isc_dpb_lc_ctype, "UTF8"));
    unsigned timeout = cfg_->connect_timeout_s;
    if (auto left = ctx.remaining()) {
      // Rounded up to whole seconds, since 0 means no limit here. With 2.3 s left and 10
      // configured, the timeout is 3.
      auto s = std::chrono::ceil<std::chrono::seconds>(*left).count();
      if (s <= 0) return fail(DeadlineExceeded());
      if (timeout == 0 || static_cast<unsigned>(s) < timeout) timeout = static_cast<unsigned>(s);
    }
    if (timeout > 0) {
      dpb.push_back(isc_dpb_connect_timeout);
      dpb.push_back(4);
      // The number goes in as four bytes, lowest first: 300 becomes 44, 1, 0, 0.
      for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<char>((timeout >> (8 * i)) & 0xff));
    }
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    if (isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
      return fail(status_error(st));
    // From here the object owns the attachment, so if the session setup fails its destructor
    // detaches.
    auto conn = std::make_unique<FbConn>(db, cfg_);
    CVX_TRY(conn->setup_session());
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  std::shared_ptr<const FirebirdConfig> cfg_;
};

}  // namespace

// Builds the host/port:database form the client expects: "db1", 3050 and "/data/a.fdb" give
// "db1/3050:/data/a.fdb". A slash in the host would be taken for the start of the port, so it is
// refused.
Result<std::string> firebird_attachment_name(const FirebirdConfig& c) {
  if (c.host.find('/') != std::string::npos) return fail(sprintf("firebird: invalid host %q", c.host));
  std::string host = c.host;
  // An IPv6 address contains colons, which also separate the database, so it is put in brackets:
  // "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + "/" + std::to_string(c.port) + ":" + c.database;
}

// Just stores the configuration. Nothing is checked or opened until connect() is called.
std::shared_ptr<Connector> firebird_connector(FirebirdConfig config) {
  return std::make_shared<FbConnector>(std::move(config));
}

}  // namespace cvx::sql
