// Binding parameters by place or by name, each value in the storage class its kind maps to.
#include "base/format.hpp"
#include "sql/sqlite/detail/sqlite.hpp"

namespace cvx::sql::detail::sq {

// Gives one compiled statement its values, stopping at the first one that can't be bound. A list
// without named arguments has to match the parameter count exactly, so 3 arguments for 2
// parameters are refused before anything is bound. A list with a named argument skips that check,
// and an unnamed argument in it goes by its place in the whole list, the third one to parameter 3.
// Values bound before a failure stay on the statement, so the caller has to clear or drop it.
Result<void> bind_args(sqlite3* db, sqlite3_stmt* st, Args args, bool transient) {
  int count = sqlite3_bind_parameter_count(st);
  int positional = 0;
  for (const Arg& a : args)
    if (a.name.empty()) ++positional;
  if (positional == static_cast<int>(args.size()) && positional != count)
    return fail(cvx::sprintf("sql: expected %d arguments, got %d", count, positional));
  // SQLITE_STATIC makes SQLite keep the caller's pointer, so with transient false the arguments
  // must outlive the run; SQLITE_TRANSIENT makes it take a copy.
  auto destructor = transient ? SQLITE_TRANSIENT : SQLITE_STATIC;
  std::string scratch;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int idx = static_cast<int>(i) + 1;
    if (!a.name.empty()) {
      idx = 0;
      // SQLite counts the prefix as part of a parameter's name, so "id" is looked up as ":id",
      // "@id" and "$id" until one is found.
      for (char prefix : {':', '@', '$'}) {
        scratch.assign(1, prefix);
        scratch += a.name;
        idx = sqlite3_bind_parameter_index(st, scratch.c_str());
        if (idx > 0) break;
      }
      if (idx == 0) return fail(cvx::sprintf("sqlite: statement has no parameter named %q", a.name));
    } else if (idx > count) {
      return fail(cvx::sprintf("sql: expected %d arguments, got %d", count, positional));
    }
    const Value& v = a.value;
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Kind::Null: rc = sqlite3_bind_null(st, idx); break;
      case Kind::Int64: rc = sqlite3_bind_int64(st, idx, std::get<std::int64_t>(v)); break;
      case Kind::Uint64: {
        auto u = std::get<std::uint64_t>(v);
        // SQLite integers are signed: 9223372036854775807 still fits, while one more would turn
        // negative in the cast below.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
          return fail(cvx::sprintf("sqlite: uint64 value %d does not fit a 64-bit integer", u));
        rc = sqlite3_bind_int64(st, idx, static_cast<sqlite3_int64>(u));
        break;
      }
      case Kind::Float32: rc = sqlite3_bind_double(st, idx, std::get<float>(v)); break;
      case Kind::Float64: rc = sqlite3_bind_double(st, idx, std::get<double>(v)); break;
      case Kind::Bool: rc = sqlite3_bind_int(st, idx, std::get<bool>(v) ? 1 : 0); break;
      case Kind::Text: {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), destructor, SQLITE_UTF8);
        break;
      }
      case Kind::Bytes: {
        const auto& b = std::get<Bytes>(v);
        // An empty container may have a null data pointer, which SQLite would bind as NULL; a
        // zero-length zeroblob keeps it an empty blob.
        rc = b.empty() ? sqlite3_bind_zeroblob(st, idx, 0)
                       : sqlite3_bind_blob64(st, idx, b.data(), b.size(), destructor);
        break;
      }
      case Kind::Time: {
        std::string s = format_wall_time(std::get<WallTime>(v), ' ', false);  // 2006-01-02 15:04:05.999999999-07:00
        // The formatted text is local to this case and gone before the statement is stepped, so it
        // is copied whatever the caller asked for.
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Kind::Decimal: {
        const auto& s = std::get<Decimal>(v).text;
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), destructor, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
  }
  return {};
}

}  // namespace cvx::sql::detail::sq
