// Reading: column types, the decoding of values from their text, and the row sets of single-row mode.
#include <limits>
#include <optional>

#include "sql/postgres/detail/postgres.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql::detail::pg {

namespace {

// Picks how a column's text is decoded from the OID of its type. An OID not listed, such as 3802
// (jsonb) or an array type, falls to Decode::Text and its value is kept as the server wrote it.
Decode decode_of(Oid t) {
  switch (t) {
    case 20:
    case 21:
    case 23:
    case 26: return Decode::Int;  // int8 int2 int4 oid
    case 700: return Decode::Float32;
    case 701: return Decode::Float64;
    case 16: return Decode::Bool;
    case 1700: return Decode::Numeric;
    case 17: return Decode::Bytea;
    case 1082:
    case 1114:
    case 1184: return Decode::DateTime;  // date timestamp timestamptz
    case 1083:
    case 1266: return Decode::TimeOfDay;  // time timetz
    default: return Decode::Text;
  }
}

// Unknown OIDs, user-defined types among them, give an empty string rather than an error. The
// results are string literals, so the caller has nothing to free.
const char* type_name_of(Oid t) {
  switch (t) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 142: return "XML";
    case 650: return "CIDR";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 790: return "MONEY";
    case 829: return "MACADDR";
    case 869: return "INET";
    case 1000: return "_BOOL";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    default: return "";
  }
}

// bytea in the escape form: \ooo octal escapes and \\ for a backslash.
bool decode_bytea_escape(std::string_view s, Value& v) {
  // A Value that already holds Bytes keeps its buffer, so a row vector reused from row to row need
  // not allocate afresh. On a false return it holds the bytes decoded so far, and decode_value
  // then replaces them with the plain text.
  Bytes* b = std::get_if<Bytes>(&v);
  if (!b) b = &v.emplace<Bytes>();
  b->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      b->push_back(static_cast<std::uint8_t>(s[i]));
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      b->push_back('\\');
      ++i;
    } else if (i + 3 < s.size()) {
      // Three octal digits make one byte: \101 is 1*64 + 0*8 + 1 = 65, the letter A. The size test
      // above ensures that all three digits are there before they are read.
      int v8 = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') return false;
        v8 = v8 * 8 + (c - '0');
      }
      b->push_back(static_cast<std::uint8_t>(v8));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// A parse that succeeds assigns and returns at once; one that fails breaks out of the switch to
// set_text at the end. A value this code cannot interpret therefore reaches the caller as text,
// not as an error.
void decode_value(Decode d, const char* p, int n, Value& out) {
  std::string_view s(p, static_cast<size_t>(n));
  switch (d) {
    case Decode::Int:
      if (auto v = text::parse_int64(s)) return void(out = *v);
      break;
    case Decode::Float32:
      if (auto v = text::parse_double(s)) return void(out = static_cast<float>(*v));
      break;
    case Decode::Float64:
      if (auto v = text::parse_double(s)) return void(out = *v);
      break;
    case Decode::Bool:
      if (s == "t") return void(out = true);
      if (s == "f") return void(out = false);
      break;
    case Decode::Numeric:
      // Numerics stay decimal text, so no digits are lost to binary rounding. A Decimal left from
      // an earlier row lends its string buffer.
      if (auto* dec = std::get_if<Decimal>(&out)) dec->text.assign(s);
      else out = Decimal{std::string(s)};
      return;
    case Decode::Bytea:
      // The server sends bytea either as hex behind a \x prefix or in the escape form. For \x4142
      // only 4142 goes to decode_hex. If that fails the escape decoder is not tried, and the value
      // stays text.
      if (s.starts_with("\\x")) {
        if (text::decode_hex(s.substr(2), out)) return;
      } else if (decode_bytea_escape(s, out)) {
        return;
      }
      break;
    case Decode::DateTime:
      if (auto t = text::parse_datetime(s)) return void(out = *t);
      break;  // infinity, BC dates, years beyond 9999: kept as text
    case Decode::TimeOfDay:
      if (auto t = text::parse_time_of_day(s)) return void(out = *t);
      break;
    case Decode::Text: break;
  }
  out.set_text(s);
}

}  // namespace

// Fills four parallel vectors in which index i means the same column. It runs again for each set
// that is opened, so they must be replaced together; next() relies on decode_ and columns_ having
// equal length.
void PgRows::describe(const PGresult* r) {
  int n = PQnfields(r);
  columns_.resize(n);
  types_.resize(n);
  mods_.resize(n);
  decode_.resize(n);
  for (int i = 0; i < n; ++i) {
    columns_[i] = PQfname(r, i);
    types_[i] = PQftype(r, i);
    mods_[i] = PQfmod(r, i);
    decode_[i] = decode_of(types_[i]);
  }
}

// Reads results until one with columns turns up. In single-row mode a set with rows begins with
// PGRES_SINGLE_TUPLE, while an empty one sends just PGRES_TUPLES_OK, so both statuses mark the
// start of a set.
Result<void> PgRows::start() {
  PGconn* c = conn_->raw();
  while (PGresult* r = PQgetResult(c)) {
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        describe(r);
        // Finding the set has already consumed its first row. It is kept in cur_, and pending_
        // makes the next call of next() deliver it instead of fetching another.
        cur_ = r;
        pending_ = true;
        return {};
      case PGRES_TUPLES_OK:
        describe(r);
        PQclear(r);
        // The set has no rows but its columns are known. Looking ahead right away lets an error in
        // a later statement come out of start().
        set_done_ = true;
        return advance_after_set();
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: PQclear(r); break;  // a statement without rows: look at the next one
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT: {
        PQclear(r);
        done_ = true;
        (void)conn_->collect();  // the refusal is the error reported
        return fail("postgres: COPY is not supported in a query");
      }
      default: {
        // The error is built from r, so this must come before PQclear. The results that follow are
        // then drained, because libpq accepts no new command until PQgetResult has returned null.
        Error e = result_error(r);
        PQclear(r);
        while (PGresult* rest = PQgetResult(c)) PQclear(rest);
        done_ = true;
        return fail(e);
      }
    }
  }
  // No statement returned columns, so next() will answer false at once. PQgetResult also returns
  // null on a lost connection, which is why the status is checked before success is reported.
  done_ = true;
  set_done_ = true;
  if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
  return {};
}

// Called when the current set has ended. It skips statements without rows and parks the first
// result that opens another set in next_set_, leaving done_ false because more results may follow.
Result<void> PgRows::advance_after_set() {
  PGconn* c = conn_->raw();
  std::optional<Error> err;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    if (!err && (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK)) {
      next_set_ = r;
      return {};
    }
    // The first error is kept. From then on the loop just clears results, even those with rows,
    // until the connection is drained.
    if (!err && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) err = result_error(r);
    PQclear(r);
  }
  done_ = true;
  if (!err && PQstatus(c) == CONNECTION_BAD) err = conn_error(c, false);
  if (err) return fail(*err);
  return {};
}

ColumnType PgRows::column_type(size_t i) {
  ColumnType t;
  if (i >= columns_.size()) return t;
  t.name = columns_[i];
  t.database_type_name = type_name_of(types_[i]);
  int mod = mods_[i];
  switch (types_[i]) {
    case 1042:
    case 1043:
      // The modifier of bpchar and varchar counts a 4-byte header: varchar(20) carries 24 and
      // gives 20. Without a declared length it is -1, and t.length keeps its default.
      if (mod >= 4) t.length = mod - 4;
      break;
    case 1700:
      // Precision sits in the upper 16 bits and scale in the lower 16, with 4 added. For
      // numeric(10,2) the modifier is 655366; less 4 that is 655362 = 10 * 65536 + 2.
      if (mod >= 4) {
        t.precision = ((mod - 4) >> 16) & 0xffff;
        t.scale = (mod - 4) & 0xffff;
      }
      break;
    // These types declare no length limit, so the largest int64 stands for unlimited.
    case 25:
    case 17: t.length = std::numeric_limits<std::int64_t>::max(); break;
    default: break;
  }
  return t;
}

// The caller's row must already have at least one element per column, since elements are written
// by index without resizing. False means the end of the current set, not necessarily of all
// results.
Result<bool> PgRows::next(std::vector<Value>& row) {
  if (pending_) {
    pending_ = false;
  } else {
    if (cur_) {
      PQclear(cur_);
      cur_ = nullptr;
    }
    if (set_done_ || done_) return false;
    PGconn* c = conn_->raw();
    PGresult* r = PQgetResult(c);
    if (!r) {
      done_ = set_done_ = true;
      if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
      return false;
    }
    ExecStatusType st = PQresultStatus(r);
    // After the last row libpq sends a PGRES_TUPLES_OK result with no rows. The look-ahead happens
    // here, so a failure in the following statement is returned by this call in place of false.
    if (st == PGRES_TUPLES_OK) {
      PQclear(r);
      set_done_ = true;
      CVX_TRY(advance_after_set());
      return false;
    }
    if (st != PGRES_SINGLE_TUPLE) {
      Error e = result_error(r);
      PQclear(r);
      while (PGresult* rest = PQgetResult(c)) PQclear(rest);
      done_ = set_done_ = true;
      return fail(e);
    }
    cur_ = r;
  }
  size_t n = columns_.size();
  for (size_t i = 0; i < n; ++i) {
    int col = static_cast<int>(i);
    // In single-row mode a result carries one row, hence the fixed row number 0. Null has to be
    // asked for separately, because PQgetvalue gives an empty string for it.
    if (PQgetisnull(cur_, 0, col)) row[i].set_null();
    else decode_value(decode_[i], PQgetvalue(cur_, 0, col), PQgetlength(cur_, 0, col), row[i]);
  }
  return true;
}

Result<bool> PgRows::next_result_set() {
  // Rows left in the current set are skipped.
  while (!set_done_) {
    // next() writes one element per column, so the scratch row needs the full width. The loop ends
    // once next() sets set_done_, or leaves early with its error.
    std::vector<Value> scratch(columns_.size());
    CVX_TRY(next(scratch));
  }
  if (!next_set_) return false;
  // Ownership passes from next_set_ to r, and then either to cur_ or to PQclear. next_set_ is
  // emptied first because advance_after_set may fill it again.
  PGresult* r = next_set_;
  next_set_ = nullptr;
  describe(r);
  set_done_ = false;
  // An empty set still counts as a set: the answer is true with the new columns in place, and
  // next() then returns false immediately.
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    PQclear(r);
    set_done_ = true;
    CVX_TRY(advance_after_set());
  } else {
    cur_ = r;
    pending_ = true;
  }
  return true;
}

// Frees the results still held, then empties the connection so that it can take another command. A
// repeated call finds done_ set and returns before touching the connection.
Result<void> PgRows::close() {
  if (cur_) PQclear(cur_);
  cur_ = nullptr;
  if (next_set_) PQclear(next_set_);
  next_set_ = nullptr;
  pending_ = false;
  if (done_) return {};
  done_ = set_done_ = true;
  PGconn* c = conn_->raw();
  if (!c) return {};
  // Outside a transaction the rest of a long result is cancelled rather than read; inside one a cancel
  // would abort the transaction, so the rest is read and dropped.
  if (may_cancel_) conn_->cancel_now();
  while (PGresult* r = PQgetResult(c)) PQclear(r);
  return {};
}

}  // namespace cvx::sql::detail::pg
