// Reading: the row sets' values, loaded or scanned straight from the engine's storage classes.
#include "sql/sqlite/detail/sqlite.hpp"

namespace cvx::sql::detail::sq {

// Walks a running statement row by row and moves its columns into values or straight into the
// caller's variables. The opening query has already taken the first step, so the first call here
// uses up that stored code and later calls step the statement. load() and scan_column() read the
// current row, so they are valid only after a call that returned true and before the next step or
// close(). Once the end or an error is reached, done_ keeps the statement from being stepped
// again, which could restart it.
Result<bool> SqliteRows::next_lazy() {
  if (done_ || !st_) return false;
  int rc = pending_;
  if (rc == 0) rc = sqlite3_step(st_);
  pending_ = 0;
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return fail(call_error(ctx_, rc, conn_->db()));
}

// Columns are read through their sqlite3_value: one connection lookup per column, then plain accessors.
// (The value is "unprotected", which matters only when a connection is shared between threads; a
// connection here serves one task at a time.)
void SqliteRows::load(size_t col, Value& v) {
  sqlite3_value* cv = sqlite3_column_value(st_, static_cast<int>(col));
  switch (sqlite3_value_type(cv)) {
    case SQLITE_INTEGER: v = static_cast<std::int64_t>(sqlite3_value_int64(cv)); break;
    case SQLITE_FLOAT: v = sqlite3_value_double(cv); break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(cv));
      // Asked for after the text, since fetching the text may convert the value and the byte count
      // has to match the result. Using the count also keeps NUL bytes inside the text.
      int len = sqlite3_value_bytes(cv);
      v.set_text(std::string_view(p ? p : "", static_cast<size_t>(len)));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(cv);
      int len = sqlite3_value_bytes(cv);
      v.set_bytes(p, static_cast<size_t>(len));
      break;
    }
    default: v.set_null(); break;
  }
}

Result<bool> SqliteRows::next(std::vector<Value>& row) {
  auto r = next_lazy();
  if (!r || !*r) return r;
  // The row must already have a slot for each column; it is not resized here.
  for (size_t i = 0; i < names_.size(); ++i) load(i, row[i]);
  return true;
}

namespace {
void assign_value_text(std::string& out, sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  out.assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}
}  // namespace

// The plain conversions, straight from the engine's storage classes; the rest goes through the layer.
bool SqliteRows::scan_column(size_t col, const Dest& d) {
  void* p = d.ptr();
  using T = Dest::Type;
  // True means the column is dealt with. False leaves the destination untouched, so another
  // conversion can still be tried.
  if (d.type() == T::Skip) return true;
  if (d.type() == T::Value) {
    load(col, *static_cast<Value*>(p));
    return true;
  }
  sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(col));
  int t = sqlite3_value_type(v);
  switch (d.type()) {
    case T::Text:
      // NULL is turned down as well, since a plain string can't tell it from empty text; the
      // optional variant below takes it.
      if (t != SQLITE_TEXT) return false;
      assign_value_text(*static_cast<std::string*>(p), v);
      return true;
    case T::OptText: {
      auto& o = *static_cast<std::optional<std::string>*>(p);
      if (t == SQLITE_NULL) {
        o.reset();
        return true;
      }
      if (t != SQLITE_TEXT) return false;
      // An optional that already holds a string keeps it, so its buffer can be reused from row to
      // row.
      if (!o) o.emplace();
      assign_value_text(*o, v);
      return true;
    }
    case T::Int64:
      if (t != SQLITE_INTEGER) return false;
      *static_cast<std::int64_t*>(p) = sqlite3_value_int64(v);
      return true;
    case T::OptInt64: {
      auto& o = *static_cast<std::optional<std::int64_t>*>(p);
      if (t == SQLITE_NULL) o.reset();
      else if (t == SQLITE_INTEGER) o = sqlite3_value_int64(v);
      else return false;
      return true;
    }
    case T::Float64:
      // Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 the conversion may
      // round.
      if (t == SQLITE_FLOAT) *static_cast<double*>(p) = sqlite3_value_double(v);
      else if (t == SQLITE_INTEGER) *static_cast<double*>(p) = static_cast<double>(sqlite3_value_int64(v));
      else return false;
      return true;
    case T::OptFloat64: {
      auto& o = *static_cast<std::optional<double>*>(p);
      if (t == SQLITE_NULL) o.reset();
      else if (t == SQLITE_FLOAT) o = sqlite3_value_double(v);
      else if (t == SQLITE_INTEGER) o = static_cast<double>(sqlite3_value_int64(v));
      else return false;
      return true;
    }
    case T::Bytes: {
      auto& b = *static_cast<Bytes*>(p);
      // Here NULL becomes an empty container, unlike plain text and numbers, which refuse it.
      if (t == SQLITE_NULL) {
        b.clear();
        return true;
      }
      if (t != SQLITE_BLOB) return false;
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      b.assign(data, data + sqlite3_value_bytes(v));
      return true;
    }
    default: return false;
  }
}

Result<void> SqliteRows::close() {
  // An empty program_ marks closed rows, so the destructor can call this again after an explicit
  // close.
  if (!program_) return {};
  // An owned program is finalized; a borrowed one is reset and unmarked, so that its cache or
  // prepared statement can run it again.
  if (owned_) owned_.reset();
  else SqliteConn::release_program(program_);
  program_ = nullptr;
  // With st_ cleared, next_lazy() reports the end instead of stepping a statement that may be
  // freed or in use elsewhere.
  st_ = nullptr;
  return {};
}

}  // namespace cvx::sql::detail::sq
