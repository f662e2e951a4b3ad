// Reading: column types and values, and the row sets of the text protocol and of prepared statements.
#include <cstring>
#include <limits>

#include "sql/mysql/detail/mysql.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql::detail::my {

// Chooses the decoding for a column, used by text rows and prepared rows alike. Types without a
// case of their own, such as TIME, JSON, ENUM and SET, fall to the default and are delivered as
// text.
Kind8 classify(const MYSQL_FIELD& f) {
  bool unsig = f.flags & UNSIGNED_FLAG;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: return unsig ? Kind8::Uint : Kind8::Int;
    case MYSQL_TYPE_YEAR: return Kind8::Year;
    case MYSQL_TYPE_FLOAT: return Kind8::Float32;
    case MYSQL_TYPE_DOUBLE: return Kind8::Float64;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Kind8::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Kind8::DateTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return Kind8::Bytes;
    case MYSQL_TYPE_NULL: return Kind8::Null;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    // BLOB and TEXT columns arrive with the same type codes, as do BINARY and CHAR, so only the
    // character set number tells bytes from text.
    case MYSQL_TYPE_BLOB: return f.charsetnr == kBinaryCharset ? Kind8::Bytes : Kind8::Text;
    default: return Kind8::Text;
  }
}

std::string type_name(const MYSQL_FIELD& f) {
  bool unsig = f.flags & UNSIGNED_FLAG;
  bool bin = f.charsetnr == kBinaryCharset;
  auto u = [&](const char* n) { return unsig ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return u("TINYINT");
    case MYSQL_TYPE_SHORT: return u("SMALLINT");
    case MYSQL_TYPE_LONG: return u("INT");
    case MYSQL_TYPE_INT24: return u("MEDIUMINT");
    case MYSQL_TYPE_LONGLONG: return u("BIGINT");
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_STRING:
      // ENUM and SET columns can be reported as plain strings with a flag set, so the flags are
      // tested before CHAR or BINARY is assumed.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR: return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB: return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return bin ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return bin ? "BLOB" : "TEXT";
    default: return "";
  }
}

ColumnType column_type_of(const MYSQL_FIELD& f) {
  ColumnType t;
  t.name = f.name ? f.name : "";
  t.database_type_name = type_name(f);
  t.nullable = !(f.flags & NOT_NULL_FLAG);
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      std::int64_t len = static_cast<std::int64_t>(f.length);
      // The reported length counts the decimal point and the sign as well as the digits. A signed
      // DECIMAL(10,2) reports 12, and 12 - 1 - 1 gives 10; the unsigned one reports 11 and loses
      // only the point.
      std::int64_t prec = len - (f.decimals > 0 ? 1 : 0) - ((f.flags & UNSIGNED_FLAG) ? 0 : 1);
      t.precision = prec;
      t.scale = f.decimals;
      break;
    }
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: {
      // The reported length is in bytes, the answer in characters: a VARCHAR(20) in utf8mb4
      // reports 80, and 80 / 4 is 20. Binary columns and unknown character sets keep a divisor of
      // 1, and the max keeps it from being zero.
      unsigned maxlen = 1;
      if (f.charsetnr != kBinaryCharset)
        if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr))
          maxlen = std::max(1u, cs->char_maxlen);
      t.length = static_cast<std::int64_t>(f.length / maxlen);
      break;
    }
    default: break;
  }
  return t;
}

// Accepts any mix of zeros and separators, so 0000-00-00 passes with or without a time part or
// fraction. An empty string passes too.
bool zero_date(std::string_view s) {
  for (char c : s)
    if (c != '0' && c != '-' && c != ':' && c != ' ' && c != '.') return false;
  return true;
}

// A value in the text protocol's form.
void decode_text(Kind8 k, const char* p, unsigned long n, Value& out) {
  std::string_view s(p, n);
  switch (k) {
    case Kind8::Int:
    case Kind8::Year:
      // A successful parse stores the value and leaves; a failed one breaks out to the text
      // fallback at the end.
      if (auto v = text::parse_int64(s)) return void(out = *v);
      break;
    case Kind8::Uint:
      if (auto v = text::parse_uint64(s)) return void(out = *v);
      break;
    case Kind8::Float32:
      if (auto v = text::parse_double(s)) return void(out = static_cast<float>(*v));
      break;
    case Kind8::Float64:
      if (auto v = text::parse_double(s)) return void(out = *v);
      break;
    case Kind8::Decimal:
      // When the caller passes the same row again, the Decimal already in it is refilled, so its
      // string can keep its storage.
      if (auto* d = std::get_if<Decimal>(&out)) d->text.assign(s);
      else out = Decimal{std::string(s)};
      return;
    case Kind8::DateTime:
      if (auto t = text::parse_datetime(s)) return void(out = *t);
      if (zero_date(s)) return void(out = WallTime{});  // 0000-00-00: the zero time
      break;
    case Kind8::Bytes: out.set_bytes(p, n); return;
    case Kind8::Null:
    case Kind8::Text: break;
  }
  // Reached by text columns and by numbers or dates that did not parse: the caller then gets the
  // server's characters instead of an error.
  out.set_text(s);
}

Result<void> TextRows::open_result() {
  MYSQL* m = conn_->raw();
  res_ = mysql_use_result(m);
  if (!res_) {
    // A null result has two meanings. If the statement should have had columns it is a failure;
    // with a field count of 0 it simply returned no rows, and the column data of an earlier result
    // set is cleared.
    if (mysql_field_count(m) != 0) return fail(conn_->failure());
    fields_.clear();
    kinds_.clear();
    columns_.clear();
    return {};
  }
  unsigned n = mysql_num_fields(res_);
  MYSQL_FIELD* f = mysql_fetch_fields(res_);
  // The copied structs still point at names owned by res_, so those pointers are good only until
  // free_result().
  fields_.assign(f, f + n);
  kinds_.resize(n);
  columns_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    kinds_[i] = classify(fields_[i]);
    columns_[i] = fields_[i].name ? fields_[i].name : "";
  }
  return {};
}

Result<void> TextRows::start() {
  auto r = open_result();
  if (!r) {
    // Marked closed so that a later close() does not drain the connection a second time.
    closed_ = true;
    (void)conn_->drain();  // the open error is the one reported
  }
  return r;
}

void TextRows::free_result() {
  if (res_) mysql_free_result(res_);  // reads what is left of the result set
  // The null makes a repeated call harmless and makes next() answer false.
  res_ = nullptr;
}

// Fills the row in place: it must already hold a Value for each column, as it is not resized here.
Result<bool> TextRows::next(std::vector<Value>& row) {
  if (!res_) return false;
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    MYSQL* m = conn_->raw();
    // With an unbuffered result, a null row is either the end or a failure on the wire; only the
    // error number tells them apart.
    if (mysql_errno(m) != 0) {
      // The error is taken before the result is freed, because freeing reads from the connection
      // and may change its error state.
      Error e = conn_->failure();
      free_result();
      return fail(e);
    }
    free_result();
    return false;
  }
  // Values may contain zero bytes, so their sizes come from here; the array describes the current
  // row only.
  unsigned long* lens = mysql_fetch_lengths(res_);
  size_t n = kinds_.size();
  for (size_t i = 0; i < n; ++i) {
    // A null pointer is SQL NULL; an empty string has a valid pointer and length 0.
    if (!r[i]) row[i].set_null();
    else decode_text(kinds_[i], r[i], lens[i], row[i]);
  }
  return true;
}

bool TextRows::has_next_result_set() { return !closed_ && conn_->raw() && mysql_more_results(conn_->raw()); }

Result<bool> TextRows::next_result_set() {
  // The current result must be off the wire before the next one can be read.
  free_result();
  MYSQL* m = conn_->raw();
  for (;;) {
    if (!mysql_more_results(m)) return false;
    // Returns 0 when another result is ready, -1 when there is none and a positive number on an
    // error.
    int st = mysql_next_result(m);
    if (st > 0) return fail(conn_->failure());
    if (st < 0) return false;
    CVX_TRY(open_result());
    if (res_) return true;  // skip results without columns (the status of a CALL)
  }
}

Result<void> TextRows::close() {
  if (closed_) return {};
  closed_ = true;
  if (res_) {
    // Closed before the end: a short result is read to its end; a long one is stopped on the server
    // rather than read through (the rows it still sends end with the interruption).
    auto until = now() + kCloseReadAhead;
    bool ended = false;
    // The clock is read only at every 64th row (n = 63, 127, ...), so a result of up to 63 rows is
    // always read to its end.
    for (int n = 0; !ended; ++n) {
      if (!mysql_fetch_row(res_)) ended = true;
      else if ((n & 63) == 63 && now() > until) break;
    }
    // Must come before free_result(), which would otherwise read through all the remaining rows.
    if (!ended) conn_->kill_query();
  }
  free_result();
  return conn_->drain();
}

StmtRows::StmtRows(MyConn* conn, MYSQL_STMT* st, MYSQL_RES* meta) : conn_(conn), st_(st), meta_(meta) {
  // No metadata means the statement returns no columns; bind() then marks the rows as done.
  if (!meta_) return;
  unsigned n = mysql_num_fields(meta_);
  MYSQL_FIELD* f = mysql_fetch_fields(meta_);
  fields_.assign(f, f + n);
  columns_.resize(n);
  for (unsigned i = 0; i < n; ++i) columns_[i] = fields_[i].name ? fields_[i].name : "";
}

// Must run before next(). It hands the library the addresses of members of slots_, so that vector
// must not be resized afterwards.
Result<void> StmtRows::bind() {
  if (!meta_) {
    done_ = true;
    return {};
  }
  size_t n = fields_.size();
  slots_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    MYSQL_BIND& b = binds_[i];
    s.kind = classify(fields_[i]);
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.kind) {
      case Kind8::Int:
      case Kind8::Uint:
      case Kind8::Year:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        // Unsigned values share the signed slot: 18446744073709551615 is held there as -1, and the
        // cast in next() restores it.
        b.is_unsigned = s.kind == Kind8::Uint;
        break;
      case Kind8::Float32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Kind8::Float64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Kind8::DateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        break;
      default:
        // A starting size only; next() grows the buffer when a longer value turns up.
        s.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.buf.data();
        b.buffer_length = s.buf.size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st_, binds_.data())) return fail(stmt_error(st_));
  return {};
}

Result<bool> StmtRows::next(std::vector<Value>& row) {
  if (done_) return false;
  int rc = mysql_stmt_fetch(st_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  // A truncation code is not treated as a failure: it falls through, and each column's length
  // shows whether it was cut.
  if (rc == 1) {
    done_ = true;
    return fail(conn_->stmt_failure(st_));
  }
  bool grown = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    Value& out = row[i];
    if (s.is_null) {
      out.set_null();
      continue;
    }
    switch (s.kind) {
      case Kind8::Int:
      case Kind8::Year: out = s.i; break;
      case Kind8::Uint: out = static_cast<std::uint64_t>(s.i); break;
      case Kind8::Float32: out = s.f; break;
      case Kind8::Float64: out = s.d; break;
      case Kind8::DateTime: {
        WallTime w;
        // A zero date keeps the default WallTime, matching what decode_text gives for text rows.
        if (s.t.year || s.t.month || s.t.day) {
          w.year = static_cast<int>(s.t.year);
          w.month = static_cast<int>(s.t.month);
          w.day = static_cast<int>(s.t.day);
          w.hour = static_cast<int>(s.t.hour);
          w.minute = static_cast<int>(s.t.minute);
          w.second = static_cast<int>(s.t.second);
          // The library counts microseconds: 123456 becomes 123456000 nanoseconds.
          w.nanosecond = static_cast<std::int32_t>(s.t.second_part * 1000);
        }
        out = w;
        break;
      }
      default: {
        // The length is that of the full value, not of the part copied: 1000 bytes in a 256-byte
        // buffer report 1000.
        if (s.length > s.buf.size()) {
          // The value was cut to the buffer: grow it and fetch the column again.
          s.buf.resize(s.length);
          MYSQL_BIND& b = binds_[i];
          // Resizing may move the storage, so the binding needs the new address as well as the new
          // size. Offset 0 in the fetch then rereads the value from its start.
          b.buffer = s.buf.data();
          b.buffer_length = s.buf.size();
          if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0)) return fail(stmt_error(st_));
          grown = true;
        }
        decode_text(s.kind, s.buf.data(), s.length, out);
        break;
      }
    }
  }
  // The grown buffers serve the rows that follow. Binding again forgets where the current row's columns
  // are, so it waits until every column is read.
  if (grown && mysql_stmt_bind_result(st_, binds_.data())) return fail(stmt_error(st_));
  return true;
}

Result<void> StmtRows::close() {
  if (closed_) return {};
  closed_ = true;
  if (!done_) {
    // Closed before the end: as for text rows, a short result is read on, a long one stopped.
    auto until = now() + kCloseReadAhead;
    bool ended = false;
    for (int n = 0; !ended; ++n) {
      int rc = mysql_stmt_fetch(st_);
      // An error ends the reading just as the end of data does; truncated rows count as read,
      // since their values are dropped here.
      if (rc == MYSQL_NO_DATA || rc == 1) ended = true;
      else if ((n & 63) == 63 && now() > until) break;
    }
    done_ = true;
    // Sent before the result is freed, as freeing it has to clear the rows still to come.
    if (!ended) conn_->kill_query();
  }
  if (meta_) mysql_free_result(meta_);
  meta_ = nullptr;
  // Only the result is released here; the statement handle itself is not closed.
  if (st_ && mysql_stmt_free_result(st_)) return fail(stmt_error(st_));
  return {};
}

}  // namespace cvx::sql::detail::my
