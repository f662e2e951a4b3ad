// Statements: HFSQL SQL to SQLite, execution, result sets, fetching and value conversion.
#include "standin.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace standin {
namespace {

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The keyword must be passed in upper case, since only the text is folded. The character after it
// must end the word, so TOP does not match in TOPIC; the caller has to make sure that i is at the
// start of a word.
bool keyword_at(std::string_view s, size_t i, std::string_view kw) {
  if (i + kw.size() > s.size()) return false;
  for (size_t k = 0; k < kw.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != kw[k]) return false;
  }
  size_t e = i + kw.size();
  return e == s.size() || !(std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_');
}

enum class TxWord { none, commit, rollback };

// COMMIT and ROLLBACK are answered by the driver, so that they also succeed outside a transaction.
TxWord tx_word(std::string_view sql) {
  // The text is reduced to one spelling before comparing: upper case, single spaces, no trailing
  // semicolons. " commit  work ; " becomes COMMIT WORK. Anything longer, such as "COMMIT; SELECT
  // 1", matches nothing and goes to SQLite.
  std::string u;
  bool space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !u.empty()) u += ' ';
    space = false;
    u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  while (!u.empty() && (u.back() == ';' || u.back() == ' ')) u.pop_back();
  if (u == "COMMIT" || u == "COMMIT WORK" || u == "COMMIT TRANSACTION" || u == "END" || u == "END TRANSACTION") {
    return TxWord::commit;
  }
  if (u == "ROLLBACK" || u == "ROLLBACK WORK" || u == "ROLLBACK TRANSACTION") return TxWord::rollback;
  return TxWord::none;
}

int step(Stmt& s, sqlite3_stmt* st) {
  Dbc& d = *s.dbc;
  // One statement steps at a time on a connection, so the pointer set below names the very
  // statement whose waiter progress must ask. Without the lock a second thread could overwrite it
  // in mid-step.
  std::lock_guard g(d.step_mu);
  d.stepping = &s;
  int rc = sqlite3_step(st);
  d.stepping = nullptr;
  return rc;
}

Failure step_failure(Stmt& s, int rc) {
  // An interrupted step comes from progress, so it is reported in the driver's own words instead
  // of SQLite's.
  if ((rc & 0xFF) == SQLITE_INTERRUPT) return Failure{"HY008", "Operation canceled", rc, {}};
  return sqlite_failure(s.dbc->db, rc);
}

// Reads rows straight from a SQLite statement. With owned set, the destructor finalizes the
// statement, as for later statements of a batch; otherwise it only resets it, because the Stmt
// keeps it for another execution.
class SqliteResult final : public ResultSet {
 public:
  SqliteResult(sqlite3_stmt* st, bool owned, bool pending) : st_(st), owned_(owned), pending_(pending) {}
  ~SqliteResult() override {
    if (owned_) sqlite3_finalize(st_);
    else sqlite3_reset(st_);
  }
  bool next(Stmt& s, Row& row, std::optional<Failure>& err) override {
    // A pending row was already stepped to by run_statement, and stepping again would skip it.
    // Once a step has ended the set, done_ prevents another, since sqlite3_step on a finished
    // statement would start it over.
    if (!pending_) {
      if (done_) return false;
      int rc = step(s, st_);
      if (rc != SQLITE_ROW) {
        done_ = true;
        if (rc != SQLITE_DONE) err = step_failure(s, rc);
        return false;
      }
    }
    pending_ = false;
    row.clear();
    int n = sqlite3_column_count(st_);
    // Cells copy their data out of the statement, because SQLite's column pointers do not survive
    // the next step.
    for (int i = 0; i < n; ++i) row.push_back(Cell::from(st_, i));
    return true;
  }

 private:
  sqlite3_stmt* st_;
  bool owned_;
  bool pending_;
  bool done_ = false;
};

std::vector<Column> describe(Dbc& d, sqlite3_stmt* st, bool has_row) {
  std::vector<Column> out;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    Column c;
    const char* name = sqlite3_column_name(st, i);
    c.name = name ? name : "";
    const char* decl = sqlite3_column_decltype(st, i);
    // An expression has no declared type, so its type comes from the value in the first row, or is
    // text when there is no row. The same expression can therefore be described as text after
    // prepare and as an integer after execution.
    c.type = decl ? resolve_type(decl) : type_from_value(has_row ? sqlite3_column_type(st, i) : SQLITE_TEXT);
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    // Table and origin names exist only for columns that come directly from a table; for
    // expressions the base names and nullability keep their defaults.
    if (table && origin) {
      c.table = table;
      c.base_name = origin;
      int notnull = 0, pk = 0, autoinc = 0;
      const char* decl_full = nullptr;
      if (sqlite3_table_column_metadata(d.db, sqlite3_column_database_name(st, i), table, origin, &decl_full, nullptr,
                                        &notnull, &pk, &autoinc) == SQLITE_OK) {
        // In SQLite a column declared INTEGER PRIMARY KEY is an alias of the rowid and cannot hold
        // NULL, although its NOT NULL flag may be 0.
        bool rowid = pk && decl_full && lower_ascii(decl_full) == "integer";
        c.nullable = (notnull || rowid) ? SQL_NO_NULLS : SQL_NULLABLE;
        if (autoinc) c.type.auto_increment = true;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- parameters ----------------------------------------------------------------------------------------

std::string stamp_text(int y, int mo, int d, int h, int mi, int s, SQLUINTEGER frac, bool date, bool time) {
  char buf[64];
  std::string out;
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    out = buf;
  }
  if (time) {
    std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d", date ? " " : "", h, mi, s);
    out += buf;
    // The fraction is in nanoseconds and loses its trailing zeros: 120000000 is printed as
    // .120000000 and shortened to .12. As it is above 0, a digit other than zero always stops the
    // loop.
    if (frac > 0) {
      std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(frac));
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  return out;
}

std::string guid_text(const SQLGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

std::optional<Failure> bind_param(sqlite3_stmt* st, int idx, const ParamBinding& p) {
  // The NULL indicator is tested before anything else, so the value pointer and the C type do not
  // matter for a NULL parameter.
  if (p.ind && *p.ind == SQL_NULL_DATA) {
    sqlite3_bind_null(st, idx);
    return std::nullopt;
  }
  // ODBC encodes a length for data at execution as the offset minus that length, so every
  // indicator at or below the offset is such a request.
  if (p.ind && (*p.ind == SQL_DATA_AT_EXEC || *p.ind <= SQL_LEN_DATA_AT_EXEC_OFFSET)) {
    return Failure{"HYC00", "data at execution is not supported", 0, {}};
  }
  SQLSMALLINT ct = p.c_type == SQL_C_DEFAULT ? default_c_type(p.sql_type) : p.c_type;
  const void* v = p.value;
  auto text = [&](const std::string& t) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the strings passed
    // in are temporaries.
    sqlite3_bind_text(st, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
  // A null pointer without the NULL indicator stands for an empty value where the type has one: an
  // empty blob or empty text. The other types have none and are bound as NULL.
  if (!v) {
    if (ct == SQL_C_BINARY) sqlite3_bind_zeroblob(st, idx, 0);
    else if (ct == SQL_C_CHAR || ct == SQL_C_WCHAR) text("");
    else sqlite3_bind_null(st, idx);
    return std::nullopt;
  }
  switch (ct) {
    case SQL_C_CHAR: {
      auto* c = static_cast<const char*>(v);
      size_t n = (!p.ind || *p.ind == SQL_NTS) ? std::strlen(c) : static_cast<size_t>(*p.ind);
      text(std::string(c, n));
      break;
    }
    case SQL_C_WCHAR: {
      auto* w = static_cast<const char16_t*>(v);
      size_t n = 0;
      if (!p.ind || *p.ind == SQL_NTS) {
        while (w[n]) ++n;
      } else {
        // The indicator counts bytes and a UTF-16 unit takes two, so 10 bytes are 5 units.
        n = static_cast<size_t>(*p.ind) / 2;
      }
      text(utf16_to_utf8(std::u16string_view(w, n)));
      break;
    }
    case SQL_C_BINARY: {
      // Binary data has no terminator, so without an indicator the buffer length is the size of
      // the value. A size of 0 or less binds an empty blob, not NULL.
      SQLLEN n = p.ind ? *p.ind : p.buffer_len;
      if (n <= 0) sqlite3_bind_zeroblob(st, idx, 0);
      else sqlite3_bind_blob(st, idx, v, static_cast<int>(n), SQLITE_TRANSIENT);
      break;
    }
    case SQL_C_SLONG:
    case SQL_C_LONG: sqlite3_bind_int64(st, idx, *static_cast<const SQLINTEGER*>(v)); break;
    case SQL_C_ULONG: sqlite3_bind_int64(st, idx, *static_cast<const SQLUINTEGER*>(v)); break;
    case SQL_C_SSHORT:
    case SQL_C_SHORT: sqlite3_bind_int64(st, idx, *static_cast<const SQLSMALLINT*>(v)); break;
    case SQL_C_USHORT: sqlite3_bind_int64(st, idx, *static_cast<const SQLUSMALLINT*>(v)); break;
    case SQL_C_STINYINT:
    case SQL_C_TINYINT: sqlite3_bind_int64(st, idx, *static_cast<const signed char*>(v)); break;
    case SQL_C_UTINYINT: sqlite3_bind_int64(st, idx, *static_cast<const unsigned char*>(v)); break;
    case SQL_C_SBIGINT: sqlite3_bind_int64(st, idx, *static_cast<const SQLBIGINT*>(v)); break;
    case SQL_C_UBIGINT: {
      SQLUBIGINT u = *static_cast<const SQLUBIGINT*>(v);
      // SQLite integers are signed, so a value above 9223372036854775807 is bound as decimal text;
      // a cast would make it negative.
      if (u > static_cast<SQLUBIGINT>(std::numeric_limits<int64_t>::max())) text(std::to_string(u));
      else sqlite3_bind_int64(st, idx, static_cast<int64_t>(u));
      break;
    }
    case SQL_C_BIT: sqlite3_bind_int64(st, idx, *static_cast<const unsigned char*>(v) ? 1 : 0); break;
    case SQL_C_DOUBLE: sqlite3_bind_double(st, idx, *static_cast<const SQLDOUBLE*>(v)); break;
    case SQL_C_FLOAT: sqlite3_bind_double(st, idx, *static_cast<const SQLREAL*>(v)); break;
    case SQL_C_TYPE_DATE:
    case SQL_C_DATE: {
      auto* d = static_cast<const SQL_DATE_STRUCT*>(v);
      text(stamp_text(d->year, d->month, d->day, 0, 0, 0, 0, true, false));
      break;
    }
    case SQL_C_TYPE_TIME:
    case SQL_C_TIME: {
      auto* t = static_cast<const SQL_TIME_STRUCT*>(v);
      text(stamp_text(0, 0, 0, t->hour, t->minute, t->second, 0, false, true));
      break;
    }
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP: {
      auto* t = static_cast<const SQL_TIMESTAMP_STRUCT*>(v);
      text(stamp_text(t->year, t->month, t->day, t->hour, t->minute, t->second, t->fraction, true, true));
      break;
    }
    case SQL_C_GUID: text(guid_text(*static_cast<const SQLGUID*>(v))); break;
    default: return Failure{"HYC00", "parameter C type " + std::to_string(ct) + " is not supported", 0, {}};
  }
  return std::nullopt;
}

std::optional<Failure> bind_params(Stmt& s, sqlite3_stmt* st) {
  // Values from an earlier execution are cleared, then each marker must find a binding, counted
  // from 1. In a batch the count starts again at 1 for every statement, so the statements share
  // the first bindings. Bindings beyond the last marker are ignored.
  sqlite3_clear_bindings(st);
  int n = sqlite3_bind_parameter_count(st);
  for (int k = 1; k <= n; ++k) {
    auto it = s.params.find(static_cast<SQLUSMALLINT>(k));
    if (it == s.params.end())
      return Failure{"07002", "COUNT field incorrect: parameter " + std::to_string(k) + " is not bound", 0, {}};
    if (auto f = bind_param(st, k, it->second)) return f;
  }
  return std::nullopt;
}

// ---- execution -----------------------------------------------------------------------------------------

SQLRETURN run_statement(Stmt& s, sqlite3_stmt* st, bool owned) {
  Dbc& d = *s.dbc;
  s.rowcount = 0;
  // SQLite compiles text that holds just spaces or comments to a null statement, which succeeds
  // with a row count of 0.
  if (!st) return SQL_SUCCESS;
  // Used on each path that ends without a result set. Once a SqliteResult holds the statement, its
  // destructor does this work and release must not be called as well.
  auto release = [&] {
    if (owned) sqlite3_finalize(st);
    else sqlite3_reset(st);
  };
  sqlite3_reset(st);
  if (auto f = bind_params(s, st)) {
    release();
    return s.fail(*f);
  }
  // With autocommit off, the first statement after a commit or rollback opens the transaction,
  // even if it only reads. sqlite3_get_autocommit is true while no transaction is open.
  if (!d.autocommit && sqlite3_get_autocommit(d.db)) {
    int rc = sqlite3_exec(d.db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      release();
      return s.fail(sqlite_failure(d.db, rc));
    }
  }
  // The row count is the difference in total changes across the step. It includes rows changed by
  // triggers, and is 0 for a statement such as CREATE TABLE, for which sqlite3_changes would still
  // return the count of an earlier statement.
  sqlite3_int64 before = sqlite3_total_changes64(d.db);
  int rc = step(s, st);
  // A query that finds no rows still has columns and so gets a result set, while a plain INSERT
  // has none and falls through to the row count. The -1 says that the number of rows is not known.
  if (rc == SQLITE_ROW || (rc == SQLITE_DONE && sqlite3_column_count(st) > 0)) {
    auto rs = std::make_unique<SqliteResult>(st, owned, rc == SQLITE_ROW);
    rs->cols = describe(d, st, rc == SQLITE_ROW);
    s.rs = std::move(rs);
    s.rowcount = -1;
    return SQL_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    s.rowcount = static_cast<SQLLEN>(sqlite3_total_changes64(d.db) - before);
    release();
    return SQL_SUCCESS;
  }
  // The failure is built before the release, so that the message read from the connection belongs
  // to this step.
  Failure f = step_failure(s, rc);
  release();
  return s.fail(f);
}

SQLRETURN run_tx(Stmt& s, TxWord w) {
  Dbc& d = *s.dbc;
  s.rowcount = 0;
  // With no transaction open there is nothing to end, and the call succeeds, where SQLite itself
  // would report an error.
  if (sqlite3_get_autocommit(d.db)) return SQL_SUCCESS;
  int rc = sqlite3_exec(d.db, w == TxWord::commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return s.fail(sqlite_failure(d.db, rc));
  return SQL_SUCCESS;
}

// ---- value conversion ----------------------------------------------------------------------------------

std::string shortest(double d) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.1 stays 0.1, and it does not depend on the locale.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The value as text, in the bytes it is stored with.
std::string text_form(const Column& col, const Cell& cell) {
  switch (cell.kind) {
    case Cell::integer: return std::to_string(cell.i);
    case Cell::real:
      // Decimal columns keep their trailing zeros: with digits at 2, a stored 12.5 becomes 12.50.
      // Other real values take the shortest form, 12.5.
      if ((col.type.sql_type == SQL_DECIMAL || col.type.sql_type == SQL_NUMERIC) && col.type.digits > 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(col.type.digits), cell.d);
        return buf;
      }
      return shortest(cell.d);
    case Cell::blob:
      // Bytes in a column of a binary type are shown as hexadecimal text, two characters a byte; a
      // blob stored in another kind of column passes as it is.
      if (is_binary_type(col.type.sql_type)) return hex(cell.s);
      return cell.s;
    default: return cell.s;
  }
}

std::string var_bytes(const Dbc& d, const Column& col, const Cell& cell, SQLSMALLINT ct) {
  // For a binary target, text and blobs are handed over byte for byte, without character
  // conversion; numbers are first written as text.
  if (ct == SQL_C_BINARY) {
    if (cell.kind == Cell::text || cell.kind == Cell::blob) return cell.s;
    return text_form(col, cell);
  }
  std::string text = text_form(col, cell);
  // Without the cp1252 switch a narrow target gets the stored bytes untouched, whereas the wide
  // form below always goes through UTF-8 first.
  if (ct == SQL_C_CHAR) return d.settings.cp1252 ? utf8_to_cp1252(cell_text_to_utf8(text)) : text;
  std::u16string w = utf8_to_utf16(cell_text_to_utf8(text));
  // The UTF-16 text is returned as raw bytes, two for each unit, so that deliver can count and
  // copy all three variable types in bytes.
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

// is_int says which member is exact. 64-bit integers stay in i because a double represents them
// all exactly only up to 2^53; d is filled in both cases.
struct Number {
  bool is_int = true;
  int64_t i = 0;
  double d = 0;
};

std::optional<Number> as_number(const Cell& cell) {
  if (cell.kind == Cell::integer) return Number{true, cell.i, static_cast<double>(cell.i)};
  if (cell.kind == Cell::real) return Number{false, 0, cell.d};
  std::string t = trim(cell.s);
  if (t.empty()) return std::nullopt;
  int64_t i = 0;
  // Whole numbers are tried before strtod, so 9007199254740993 keeps its last digit. "1e3" fails
  // here and becomes the double 1000, while "12abc" fails both and yields nothing, which to_fixed
  // reports as a bad cast.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && p == t.data() + t.size()) return Number{true, i, static_cast<double>(i)};
  std::string l = lower_ascii(t);
  if (l == "true" || l == "vrai") return Number{true, 1, 1};
  if (l == "false" || l == "faux") return Number{true, 0, 0};
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end == t.c_str() + t.size()) return Number{false, 0, d};
  return std::nullopt;
}

// The two flags record which parts the text contained; fields that were not given stay 0, so a
// date read as a timestamp means midnight.
struct Stamp {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  uint32_t frac = 0;  // nanoseconds
  bool has_date = false, has_time = false;
};

// Reads the stored date and time fields as they are: month 0 or hour 25 pass through unchecked.
bool parse_stamp(std::string_view in, Stamp& t) {
  std::string s = trim(in);
  if (s.empty()) return false;
  auto digits_only = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    }
    return true;
  };
  auto field = [&](size_t at, size_t len) { return std::stoi(s.substr(at, len)); };
  // Text made up of digits alone is split by position: 8 digits are a date, and 14 or more add a
  // time and a fraction. 20240315143005123 gives 2024-03-15 14:30:05 with 123 padded to 123000000
  // ns. Other lengths are refused.
  if (digits_only(0, s.size())) {
    if (s.size() != 8 && s.size() < 14) return false;
    t.y = field(0, 4);
    t.mo = field(4, 2);
    t.d = field(6, 2);
    t.has_date = true;
    if (s.size() >= 14) {
      t.h = field(8, 2);
      t.mi = field(10, 2);
      t.s = field(12, 2);
      t.has_time = true;
      // With exactly 14 digits this starts at the end of the string, which substr allows, and the
      // result is empty.
      std::string f = s.substr(14, 9);
      while (f.size() < 9) f += '0';
      if (s.size() > 14) t.frac = static_cast<uint32_t>(std::stoul(f));
    }
    return true;
  }
  size_t i = 0;
  // Reads up to max_digits digits at i and moves i past them; false means there was none. Fewer
  // digits are accepted, so 2024-3-5 is a valid date.
  auto num = [&](int& out, size_t max_digits) {
    size_t b = i;
    long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - b < max_digits)
      v = v * 10 + (s[i++] - '0');
    out = static_cast<int>(v);
    return i > b;
  };
  int first = 0;
  // The first number can be a year or an hour, and the character after it decides: "2024-03-15"
  // continues as a date and "14:30" as a time without a date.
  if (!num(first, 6)) return false;
  if (i < s.size() && s[i] == '-') {
    t.y = first;
    ++i;
    if (!num(t.mo, 2) || i >= s.size() || s[i] != '-') return false;
    ++i;
    if (!num(t.d, 2)) return false;
    t.has_date = true;
    if (i == s.size()) return true;
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    // After a date the hour goes into the same variable, so the code below serves a time on its
    // own and a time that follows a date.
    if (!num(first, 2)) return false;
  }
  if (i >= s.size() || s[i] != ':') return false;
  t.h = first;
  ++i;
  if (!num(t.mi, 2)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!num(t.s, 2)) return false;
  }
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t b = i;
    // The fraction is brought to nine digits: ".5" reads 5 and is multiplied up to 500000000.
    // Digits after the ninth are passed over without rounding.
    uint64_t f = 0;
    int nd = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (nd < 9) {
        f = f * 10 + static_cast<uint64_t>(s[i] - '0');
        ++nd;
      }
      ++i;
    }
    if (i == b) return false;
    while (nd < 9) {
      f *= 10;
      ++nd;
    }
    t.frac = static_cast<uint32_t>(f);
  }
  t.has_time = true;
  // Nothing may follow the time, so text with a zone suffix is refused.
  return i == s.size();
}

bool parse_guid(std::string_view in, SQLGUID& g) {
  std::string s = trim(in);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string h;
  for (char c : s) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    h += c;
  }
  // Takes the k-th pair of hex digits. The first eight pairs make up Data1 to Data3, so Data4
  // begins at pair 8.
  auto byte = [&](size_t k) { return static_cast<unsigned>(std::stoul(h.substr(k * 2, 2), nullptr, 16)); };
  g.Data1 = static_cast<decltype(g.Data1)>(std::stoul(h.substr(0, 8), nullptr, 16));
  g.Data2 = static_cast<decltype(g.Data2)>(std::stoul(h.substr(8, 4), nullptr, 16));
  g.Data3 = static_cast<decltype(g.Data3)>(std::stoul(h.substr(12, 4), nullptr, 16));
  for (size_t k = 0; k < 8; ++k) g.Data4[k] = static_cast<unsigned char>(byte(8 + k));
  return true;
}

Failure out_of_range() { return Failure{"22003", "Numeric value out of range", 0, {}}; }
Failure bad_cast() { return Failure{"22018", "Invalid character value for cast", 0, {}}; }

template <typename T>
std::optional<Failure> put_int(const Number& n, SQLPOINTER buf, SQLLEN& size) {
  double v = n.is_int ? static_cast<double>(n.i) : n.d;
  if (n.is_int) {
    // The lower bound is compared as signed, which makes negative numbers fail for unsigned
    // targets. The upper bound is compared as unsigned, because the largest SQLUBIGINT would turn
    // into -1 as an int64_t.
    if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n.i > 0 && static_cast<uint64_t>(n.i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return out_of_range();
    }
    *static_cast<T*>(buf) = static_cast<T>(n.i);
  } else {
    // The upper bound is exclusive and one above the maximum, so for a 32-bit target 2147483647.9
    // passes and is cut to 2147483647, while 2147483648.0 is refused.
    if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      return out_of_range();
    }
    *static_cast<T*>(buf) = static_cast<T>(v);
  }
  size = sizeof(T);
  return std::nullopt;
}

std::optional<Failure> to_fixed(const Dbc& d, const Column& col, const Cell& cell, SQLSMALLINT ct, SQLPOINTER buf,
                                SQLLEN& size) {
  switch (ct) {
    case SQL_C_SLONG:
    case SQL_C_LONG:
    case SQL_C_ULONG:
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
    case SQL_C_USHORT:
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_BIT:
    case SQL_C_DOUBLE:
    case SQL_C_FLOAT: {
      // Every numeric target goes through as_number first, so text such as "42" or "vrai" can be
      // read as a number, and text that is not numeric fails before the buffer is touched.
      auto n = as_number(cell);
      if (!n) return bad_cast();
      switch (ct) {
        case SQL_C_SLONG:
        case SQL_C_LONG: return put_int<SQLINTEGER>(*n, buf, size);
        case SQL_C_ULONG: return put_int<SQLUINTEGER>(*n, buf, size);
        case SQL_C_SSHORT:
        case SQL_C_SHORT: return put_int<SQLSMALLINT>(*n, buf, size);
        case SQL_C_USHORT: return put_int<SQLUSMALLINT>(*n, buf, size);
        case SQL_C_STINYINT:
        case SQL_C_TINYINT: return put_int<signed char>(*n, buf, size);
        case SQL_C_UTINYINT: return put_int<unsigned char>(*n, buf, size);
        case SQL_C_SBIGINT: return put_int<SQLBIGINT>(*n, buf, size);
        case SQL_C_UBIGINT: return put_int<SQLUBIGINT>(*n, buf, size);
        // A bit is 1 for any value other than zero, so 5 and 0.5 both give 1 and nothing is out of
        // range.
        case SQL_C_BIT:
          *static_cast<unsigned char*>(buf) = (n->is_int ? n->i != 0 : n->d != 0) ? 1 : 0;
          size = 1;
          return std::nullopt;
        case SQL_C_DOUBLE:
          *static_cast<SQLDOUBLE*>(buf) = n->is_int ? static_cast<double>(n->i) : n->d;
          size = sizeof(SQLDOUBLE);
          return std::nullopt;
        default:
          *static_cast<SQLREAL*>(buf) = static_cast<SQLREAL>(n->is_int ? static_cast<double>(n->i) : n->d);
          size = sizeof(SQLREAL);
          return std::nullopt;
      }
    }
    case SQL_C_TYPE_DATE:
    case SQL_C_DATE:
    case SQL_C_TYPE_TIME:
    case SQL_C_TIME:
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP: {
      Stamp t;
      // An integer cell is read through its digits, so a date stored as the number 20240315 works.
      // A real number is refused outright.
      std::string text = cell.kind == Cell::integer ? std::to_string(cell.i) : cell.s;
      if (cell.kind == Cell::real || !parse_stamp(text, t)) {
        return Failure{"22007", "Invalid datetime format: " + text, 0, {}};
      }
      bool want_date = ct != SQL_C_TYPE_TIME && ct != SQL_C_TIME;
      bool want_time = ct != SQL_C_TYPE_DATE && ct != SQL_C_DATE;
      if (want_date && !t.has_date) {
        if (want_time) {  // a time read as a timestamp takes today's date
          std::time_t now = std::time(nullptr);
          std::tm tm{};
          localtime_r(&now, &tm);
          t.y = tm.tm_year + 1900;
          t.mo = tm.tm_mon + 1;
          t.d = tm.tm_mday;
        } else {
          return Failure{"07006", "Restricted data type attribute violation", 0, {}};
        }
      }
      // Text with just a date cannot fill a time target, though it can fill a timestamp.
      if (want_time && !want_date && !t.has_time)
        return Failure{"07006", "Restricted data type attribute violation", 0, {}};
      // The switch overwrites valid fields with impossible ones after parsing has succeeded: a
      // date target shows month 0, a time target hour 25, and a timestamp both.
      if (d.settings.invalid_dates) {
        t.mo = 0;
        t.h = 25;
      }
      // The fraction field of an ODBC timestamp is in nanoseconds. With the switch on, a stored
      // .123 arrives as 123 instead of 123000000.
      uint32_t frac = d.settings.fraction_ms ? t.frac / 1000000 : t.frac;
      if (!want_time) {
        auto* o = static_cast<SQL_DATE_STRUCT*>(buf);
        o->year = static_cast<SQLSMALLINT>(t.y);
        o->month = static_cast<SQLUSMALLINT>(t.mo);
        o->day = static_cast<SQLUSMALLINT>(t.d);
        size = sizeof(SQL_DATE_STRUCT);
      } else if (!want_date) {
        auto* o = static_cast<SQL_TIME_STRUCT*>(buf);
        o->hour = static_cast<SQLUSMALLINT>(t.h);
        o->minute = static_cast<SQLUSMALLINT>(t.mi);
        o->second = static_cast<SQLUSMALLINT>(t.s);
        size = sizeof(SQL_TIME_STRUCT);
      } else {
        auto* o = static_cast<SQL_TIMESTAMP_STRUCT*>(buf);
        o->year = static_cast<SQLSMALLINT>(t.y);
        o->month = static_cast<SQLUSMALLINT>(t.mo);
        o->day = static_cast<SQLUSMALLINT>(t.d);
        o->hour = static_cast<SQLUSMALLINT>(t.h);
        o->minute = static_cast<SQLUSMALLINT>(t.mi);
        o->second = static_cast<SQLUSMALLINT>(t.s);
        o->fraction = frac;
        size = sizeof(SQL_TIMESTAMP_STRUCT);
      }
      return std::nullopt;
    }
    case SQL_C_GUID: {
      SQLGUID g{};
      if (cell.kind != Cell::text || !parse_guid(cell.s, g)) return bad_cast();
      *static_cast<SQLGUID*>(buf) = g;
      size = sizeof(SQLGUID);
      return std::nullopt;
    }
    default:
      (void)col;
      return Failure{"07006", "Restricted data type attribute violation: C type " + std::to_string(ct), 0, {}};
  }
}

// Hands one column of the current row to the caller: in chunks for text and binary, whole for the rest.
SQLRETURN deliver(Stmt& s, size_t i, SQLSMALLINT ct, SQLPOINTER buf, SQLLEN len, SQLLEN* ind, bool bound) {
  Chunk& p = s.chunks[i];
  const Column& col = s.rs->cols[i];
  const Cell& cell = s.row[i];
  if (ct == SQL_C_DEFAULT) ct = default_c_type(col.type.sql_type);
  // A column that was handed over completely answers SQL_NO_DATA to the next get_data, which is
  // how a loop reading chunks ends. Bound delivery in fetch ignores the mark.
  if (!bound && p.done) return SQL_NO_DATA;
  if (cell.kind == Cell::null) {
    if (!ind) return s.fail(Failure{"22002", "Indicator variable required but not supplied", 0, {}});
    *ind = SQL_NULL_DATA;
    p.done = true;
    return SQL_SUCCESS;
  }
  if (ct == SQL_C_CHAR || ct == SQL_C_WCHAR || ct == SQL_C_BINARY) {
    // The value is converted once and kept, and later calls continue at the saved offset. Asking
    // for another C type converts it anew and starts again from the beginning.
    if (!p.started || p.c_type != ct) {
      p = Chunk{};
      p.started = true;
      p.c_type = ct;
      p.bytes = var_bytes(*s.dbc, col, cell, ct);
    }
    size_t term = ct == SQL_C_CHAR ? 1 : ct == SQL_C_WCHAR ? 2 : 0;
    size_t remaining = p.bytes.size() - p.off;
    // Room for the terminator comes off first. 25 characters read with a 10-byte buffer arrive as
    // 9, 9 and 7, with the indicator at 25, 16 and 7, and the fourth call returns SQL_NO_DATA.
    size_t avail = len > static_cast<SQLLEN>(term) ? static_cast<size_t>(len) - term : 0;
    // Rounding down to an even number keeps a UTF-16 unit whole: an 11-byte buffer less 2 for the
    // terminator leaves 9, and 8 are used.
    if (ct == SQL_C_WCHAR) avail &= ~static_cast<size_t>(1);
    // With a null buffer nothing is copied and the offset stays, so a caller can ask for the
    // length first and read the data afterwards.
    size_t n = buf ? std::min(remaining, avail) : 0;
    if (n) std::memcpy(buf, p.bytes.data() + p.off, n);
    if (buf && term && len >= static_cast<SQLLEN>(term)) std::memset(static_cast<char*>(buf) + n, 0, term);
    bool truncated = remaining > n;
    // The indicator gives what was left before this call, not what was copied. SQL_NO_TOTAL
    // replaces it only for a truncated piece, so the last chunk still reports its real length.
    if (ind) *ind = (truncated && s.dbc->settings.no_total) ? SQL_NO_TOTAL : static_cast<SQLLEN>(remaining);
    p.off += n;
    if (!truncated) p.done = true;
    if (truncated) {
      s.warn("01004", "String data, right truncated");
      return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
  }
  // This comes after the variable types, which can return an empty string themselves. A blank
  // value in a text column is not caught here: it goes on to to_fixed, where a numeric target
  // reports a bad cast.
  if ((cell.kind == Cell::text || cell.kind == Cell::blob) && trim(cell.s).empty() &&
      !is_text_type(col.type.sql_type)) {
    // An empty stored value in a fixed-size column comes back with length 0, as some drivers do.
    if (ind) *ind = 0;
    p.done = true;
    return SQL_SUCCESS;
  }
  if (!buf) return s.fail(Failure{"HY009", "Invalid use of null pointer", 0, {}});
  SQLLEN size = 0;
  if (auto f = to_fixed(*s.dbc, col, cell, ct, buf, size)) return s.fail(*f);
  if (ind) *ind = size;
  p.done = true;
  return SQL_SUCCESS;
}

}  // namespace

// ---- public operations ---------------------------------------------------------------------------------

Cell Cell::from(sqlite3_stmt* st, int col) {
  Cell c;
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      c.kind = integer;
      c.i = sqlite3_column_int64(st, col);
      break;
    case SQLITE_FLOAT:
      c.kind = real;
      c.d = sqlite3_column_double(st, col);
      break;
    case SQLITE_TEXT: {
      c.kind = text;
      const auto* p = sqlite3_column_text(st, col);
      // The text is fetched before its size, since sqlite3_column_text may convert the value and
      // change the byte count. Copying by length keeps NUL characters inside the text.
      c.s.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
      break;
    }
    case SQLITE_BLOB: {
      c.kind = blob;
      const void* p = sqlite3_column_blob(st, col);
      int n = sqlite3_column_bytes(st, col);
      // SQLite returns a null pointer for a blob of length 0. The cell then stays an empty blob,
      // which is not the same as NULL.
      if (p && n > 0) c.s.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default: break;
  }
  return c;
}

bool MemoryResult::next(Stmt&, Row& row, std::optional<Failure>&) {
  if (pos >= rows.size()) return false;
  row = rows[pos++];
  return true;
}

void Stmt::close_cursor() {
  // Dropping the result set resets or finalizes its statement. The compiled first statement and
  // its text remain, so execute can run them again.
  rs.reset();
  row.clear();
  chunks.clear();
  on_row = false;
  fetched = 0;
}

void Stmt::drop_sql() {
  // The cursor must go first: its result set may still refer to the first statement and would
  // reset it after it had been finalized.
  close_cursor();
  if (first) sqlite3_finalize(first);
  first = nullptr;
  prepared = false;
  executed = false;
  pre_cols.clear();
  sql.clear();
  first_tail = next_off = 0;
  rowcount = -1;
}

std::string rewrite_sql(std::string_view sql) {
  // Turns a leading TOP into a LIMIT at the end: SELECT DISTINCT TOP 10 name FROM t; becomes
  // SELECT DISTINCT name FROM t LIMIT 10. Text that does not fit the pattern exactly is returned
  // unchanged.
  size_t i = skip_ws(sql, 0);
  if (!keyword_at(sql, i, "SELECT")) return std::string(sql);
  size_t j = skip_ws(sql, i + 6);
  if (keyword_at(sql, j, "DISTINCT")) j = skip_ws(sql, j + 8);
  else if (keyword_at(sql, j, "ALL")) j = skip_ws(sql, j + 3);
  if (!keyword_at(sql, j, "TOP")) return std::string(sql);
  size_t k = skip_ws(sql, j + 3);
  // The count may stand in parentheses, as in TOP (10). If the closing one is missing or there are
  // no digits, the text is left for SQLite to judge.
  bool paren = k < sql.size() && sql[k] == '(';
  if (paren) k = skip_ws(sql, k + 1);
  size_t digits = k;
  while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) ++k;
  if (k == digits) return std::string(sql);
  std::string n(sql.substr(digits, k - digits));
  if (paren) {
    k = skip_ws(sql, k);
    if (k >= sql.size() || sql[k] != ')') return std::string(sql);
    ++k;
  }
  std::string out = std::string(sql.substr(0, j)) + std::string(sql.substr(skip_ws(sql, k)));
  while (!out.empty() && (std::isspace(static_cast<unsigned char>(out.back())) || out.back() == ';')) out.pop_back();
  return out + " LIMIT " + n;
}

bool gate(Stmt& s, bool catalogue) {
  Dbc& d = *s.dbc;
  std::lock_guard l(d.mu);
  if (!d.db) {
    s.fail(Failure{"08003", "Connection not open", 0, {}});
    return false;
  }
  // Losing the link is permanent until connect clears the flag. With lose_after at 2, two
  // executions succeed and the next prepare or execute fails; for catalogue calls the text match
  // is left out.
  if (!d.lost) {
    bool after = d.settings.lose_after >= 0 && d.executions >= d.settings.lose_after;
    bool match = !catalogue && !d.settings.lose_match.empty() && icontains(s.sql, d.settings.lose_match);
    if (after || match) d.lost = true;
  }
  if (d.lost) {
    lost_link(s);
    return false;
  }
  return true;
}

void count_execution(Stmt& s) {
  std::lock_guard l(s.dbc->mu);
  ++s.dbc->executions;
}

SQLRETURN prepare(Stmt& s, std::string_view sql) {
  s.drop_sql();
  // The text is stored before gate runs because gate compares it with lose_match. On refusal it is
  // cleared again, so more_results finds nothing to continue.
  s.sql = rewrite_sql(sql);
  if (!gate(s, false)) {
    s.sql.clear();
    return SQL_ERROR;
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(s.dbc->db, s.sql.c_str(), static_cast<int>(s.sql.size()), &s.first, &tail);
  if (rc != SQLITE_OK) {
    Failure f = sqlite_failure(s.dbc->db, rc);
    s.first = nullptr;
    s.sql.clear();
    return s.fail(f);
  }
  // Only the first statement of a batch is compiled here. Where it ended is kept as an offset into
  // s.sql, from which more_results carries on.
  s.first_tail = tail ? static_cast<size_t>(tail - s.sql.c_str()) : s.sql.size();
  if (s.first) s.pre_cols = describe(*s.dbc, s.first, false);
  s.prepared = true;
  return SQL_SUCCESS;
}

SQLRETURN execute(Stmt& s) {
  if (!s.prepared) return s.fail(Failure{"HY010", "Function sequence error", 0, {}});
  s.close_cursor();
  // Executing again rewinds to the second statement, so the whole batch can be walked through once
  // more.
  s.next_off = s.first_tail;
  if (!gate(s, false)) return SQL_ERROR;
  // The settings are copied so that the hang below does not hold the connection's mutex.
  Settings cfg;
  {
    std::lock_guard l(s.dbc->mu);
    cfg = s.dbc->settings;
  }
  Armed armed(s.wait);
  if (cfg.hang_query > 0 && (cfg.hang_query_match.empty() || icontains(s.sql, cfg.hang_query_match))) {
    if (!hang(s, s.wait, cfg.hang_query, static_cast<double>(s.query_timeout))) {
      // With this switch a hang that was cancelled or timed out also costs the connection: this
      // call still reports the cancel or timeout, and the next one finds the link lost.
      if (cfg.hang_loses) {
        std::lock_guard l(s.dbc->mu);
        s.dbc->lost = true;
      }
      return SQL_ERROR;
    }
  }
  TxWord w = tx_word(s.sql);
  SQLRETURN rc = w != TxWord::none ? run_tx(s, w) : run_statement(s, s.first, false);
  // A transaction command is recognised by its entire text, so nothing can follow it in the batch.
  if (w != TxWord::none) s.next_off = s.sql.size();
  s.executed = true;
  if (SQL_SUCCEEDED(rc)) count_execution(s);
  return rc;
}

SQLRETURN exec_direct(Stmt& s, std::string_view sql) {
  SQLRETURN rc = prepare(s, sql);
  if (!SQL_SUCCEEDED(rc)) return rc;
  return execute(s);
}

SQLRETURN more_results(Stmt& s) {
  s.close_cursor();
  if (s.sql.empty() || s.next_off >= s.sql.size()) return SQL_NO_DATA;
  {
    std::lock_guard l(s.dbc->mu);
    if (s.dbc->lost) return lost_link(s);
  }
  while (s.next_off < s.sql.size()) {
    const char* start = s.sql.c_str() + s.next_off;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Each later statement is compiled when its turn comes, so it can use a table that an earlier
    // one created, and an error in it shows up only now. After such an error the rest of the batch
    // is abandoned.
    int rc = sqlite3_prepare_v2(s.dbc->db, start, static_cast<int>(s.sql.size() - s.next_off), &st, &tail);
    if (rc != SQLITE_OK) {
      s.next_off = s.sql.size();
      return s.fail(sqlite_failure(s.dbc->db, rc));
    }
    // If the compiler made no progress, the batch counts as finished; otherwise the loop would
    // compile the same text for ever.
    if (!tail || tail == start) s.next_off = s.sql.size();
    else s.next_off = static_cast<size_t>(tail - s.sql.c_str());
    // A stretch of spaces or comments compiles to nothing and must not appear as a result of its
    // own.
    if (!st) continue;
    Armed armed(s.wait);
    SQLRETURN r = run_statement(s, st, true);
    if (SQL_SUCCEEDED(r)) count_execution(s);
    return r;
  }
  return SQL_NO_DATA;
}

const std::vector<Column>* result_columns(const Stmt& s) {
  if (s.rs) return &s.rs->cols;
  // Before execution the columns found by prepare are used. After it, having no result set means
  // that the statement returned none, so the prepared columns no longer apply.
  if (s.prepared && !s.executed) return &s.pre_cols;
  return nullptr;
}

SQLLEN described_size(const Stmt& s, const ColumnType& t) {
  if (!is_char_type(t.sql_type)) return static_cast<SQLLEN>(t.size);
  // The switch shifts the reported size of character columns alone and never below 0: size 10 with
  // a delta of -15 gives 0.
  SQLLEN v = static_cast<SQLLEN>(t.size) + s.dbc->settings.length_delta;
  return v < 0 ? 0 : v;
}

SQLRETURN fetch(Stmt& s) {
  if (!s.rs) return s.fail(Failure{"24000", "Invalid cursor state", 0, {}});
  {
    std::lock_guard l(s.dbc->mu);
    if (s.dbc->lost) return lost_link(s);
  }
  // The state of the previous row is cleared before anything can fail, so get_data after a failed
  // or finished fetch reports an invalid cursor instead of old data.
  s.chunks.clear();
  s.on_row = false;
  if (s.rows_fetched_ptr) *s.rows_fetched_ptr = 0;
  // A max_rows of 0 means no limit. The count runs from the last close_cursor, so each result set
  // starts afresh.
  if (s.max_rows && s.fetched >= s.max_rows) return SQL_NO_DATA;
  std::optional<Failure> err;
  bool got;
  {
    Armed armed(s.wait);
    got = s.rs->next(s, s.row, err);
  }
  if (!got) {
    if (err) return s.fail(*err);
    return SQL_NO_DATA;
  }
  s.on_row = true;
  ++s.fetched;
  s.chunks.assign(s.rs->cols.size(), Chunk{});
  SQLRETURN ret = SQL_SUCCESS;
  for (auto& [n, b] : s.bound) {
    // Bindings can outlast the result set they were made for, so numbers beyond its columns are
    // passed over, as is 0.
    if (n == 0 || n > s.rs->cols.size()) continue;
    SQLRETURN r = deliver(s, n - 1, b.c_type, b.value, b.buffer_len, b.ind, true);
    // The first column that fails ends the delivery: later bindings are not filled and the fetched
    // count stays 0, but the row remains current for get_data.
    if (r == SQL_ERROR) {
      if (s.row_status_ptr) s.row_status_ptr[0] = SQL_ROW_ERROR;
      return r;
    }
    if (r == SQL_SUCCESS_WITH_INFO) ret = r;
    Chunk& p = s.chunks[n - 1];
    // Normally the progress is wiped, so get_data on a bound column starts again at its first
    // byte. With Refetch::cont, text and binary columns keep it: after 30 characters went into a
    // bound 11-byte buffer, get_data continues at byte 10.
    bool partial = s.dbc->settings.refetch == Refetch::cont && p.started;
    if (!partial) p = Chunk{};
  }
  if (s.rows_fetched_ptr) *s.rows_fetched_ptr = 1;
  if (s.row_status_ptr) s.row_status_ptr[0] = ret == SQL_SUCCESS ? SQL_ROW_SUCCESS : SQL_ROW_SUCCESS_WITH_INFO;
  return ret;
}

SQLRETURN get_data(Stmt& s, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN len, SQLLEN* ind) {
  if (!s.rs || !s.on_row) return s.fail(Failure{"24000", "Invalid cursor state", 0, {}});
  if (col == 0 || col > s.rs->cols.size()) return s.fail(Failure{"07009", "Invalid descriptor index", 0, {}});
  // In this mode a bound column cannot be read a second time through get_data.
  if (s.bound.count(col) && s.dbc->settings.refetch == Refetch::none) {
    return s.fail(Failure{"07009", "Invalid descriptor index: the column is bound", 0, {}});
  }
  return deliver(s, col - 1, c_type, buf, len, ind, false);
}

}  // namespace standin
