// Parameters in libpq's arrays: texts as they are, bytea in the binary format.
#include <cstring>

#include "base/format.hpp"
#include "sql/postgres/detail/postgres.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql::detail::pg {

Result<void> Params::build(Args args) {
  size_t n = args.size();
  // Needed for correctness: keep() returns pointers into these strings, and a reallocation could
  // leave them dangling. Each argument stores at most one string, so n is enough.
  storage.reserve(n);
  values.resize(n);
  lengths.assign(n, 0);
  formats.assign(n, 0);
  // Type 0 lets the server infer the parameter's type from the statement.
  types.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    // Positions are reported from 1, so the second argument is $2.
    if (!a.name.empty()) return fail(sprintf("postgres: named parameter %q is not supported; use $%d", a.name, i + 1));
    const Value& v = a.value;
    switch (v.kind()) {
      // libpq takes a null pointer as SQL NULL.
      case Kind::Null: values[i] = nullptr; break;
      case Kind::Int64: values[i] = keep(std::to_string(std::get<std::int64_t>(v))); break;
      case Kind::Uint64: values[i] = keep(std::to_string(std::get<std::uint64_t>(v))); break;
      case Kind::Float32: values[i] = keep(text::format_double(std::get<float>(v))); break;
      case Kind::Float64: values[i] = keep(text::format_double(std::get<double>(v))); break;
      case Kind::Bool: values[i] = std::get<bool>(v) ? "true" : "false"; break;
      case Kind::Text: {
        const std::string& s = std::get<std::string>(v);
        // libpq reads text parameters up to their first NUL: refuse rather than cut the value.
        if (std::memchr(s.data(), 0, s.size())) return fail(sprintf("postgres: parameter $%d holds a NUL byte", i + 1));
        // Borrowed from the caller's value without a copy, so args must stay alive until the
        // statement is sent.
        values[i] = s.c_str();
        break;
      }
      case Kind::Bytes: {
        const Bytes& b = std::get<Bytes>(v);
        static const char empty = 0;
        // An empty value still needs a non-null pointer, or it would be stored as NULL instead of
        // zero bytes.
        values[i] = b.empty() ? &empty : reinterpret_cast<const char*>(b.data());
        // Binary data may hold NUL bytes, so libpq needs the length; it ignores lengths for text
        // parameters.
        lengths[i] = static_cast<int>(b.size());
        formats[i] = 1;
        types[i] = 17;  // bytea
        break;
      }
      case Kind::Time: values[i] = keep(text::format_datetime(std::get<WallTime>(v))); break;
      case Kind::Decimal: values[i] = std::get<Decimal>(v).text.c_str(); break;
    }
  }
  return {};
}

}  // namespace cvx::sql::detail::pg
