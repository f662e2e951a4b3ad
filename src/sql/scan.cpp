// Conversions of Rows::scan: a value of any kind into one typed destination.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "sql/sql.hpp"

namespace cvx::sql {

// Names the destination for error messages. An optional shares the name of its plain type, so the
// two read alike.
const char* Dest::type_name() const {
  switch (type_) {
    case Type::Skip: return "<nil>";
    case Type::Value: return "any";
    case Type::Text:
    case Type::OptText: return "string";
    case Type::Bytes:
    case Type::OptBytes: return "[]uint8";
    case Type::Int64:
    case Type::OptInt64: return "int64";
    case Type::Int32:
    case Type::OptInt32: return "int32";
    case Type::Int16: return "int16";
    case Type::Uint64:
    case Type::OptUint64: return "uint64";
    case Type::Uint32: return "uint32";
    case Type::Float64:
    case Type::OptFloat64: return "float64";
    case Type::Float32:
    case Type::OptFloat32: return "float32";
    case Type::Bool:
    case Type::OptBool: return "bool";
    case Type::Time:
    case Type::OptTime: return "time.Time";
    case Type::Decimal:
    case Type::OptDecimal: return "decimal";
  }
  return "?";
}

namespace {

// The text form of a non-null value, written into out (reusing its buffer).
void text_of(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Text: out.assign(std::get<std::string>(v)); return;
    case Kind::Bytes: {
      const auto& b = std::get<Bytes>(v);
      out.assign(reinterpret_cast<const char*>(b.data()), b.size());
      return;
    }
    case Kind::Int64: {
      // The longest texts, -9223372036854775808 and 18446744073709551615, take 20 characters, so
      // to_chars cannot run out of room and ec needs no check.
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v));
      out.assign(buf, p);
      return;
    }
    case Kind::Uint64: {
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(v));
      out.assign(buf, p);
      return;
    }
    case Kind::Decimal: out.assign(std::get<Decimal>(v).text); return;
    // Kinds without a case of their own take the form to_string gives them. This replaces the
    // string instead of writing into its buffer.
    default: out = to_string(v); return;
  }
}

// The text of a value whose kind is text, bytes or decimal, without a copy.
bool text_view(const Value& v, std::string_view& out) {
  switch (v.kind()) {
    case Kind::Text: out = std::get<std::string>(v); return true;
    case Kind::Bytes: {
      const auto& b = std::get<Bytes>(v);
      out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    }
    case Kind::Decimal: out = std::get<Decimal>(v).text; return true;
    default: return false;
  }
}

Error null_error(const char* type) { return Error(cvx::sprintf("converting NULL to %s is unsupported", type)); }

Error unsupported(const Value& v, const char* type) {
  return Error(cvx::sprintf("unsupported Scan, storing driver.Value type %s into type *%s", kind_name(v), type));
}

// Quotes the offending value in the message, so v must not be null: text_of expects a value.
Error syntax_error(const Value& v, const char* type, const char* reason) {
  std::string s;
  text_of(v, s);
  return Error(cvx::sprintf("converting driver.Value type %s (%q) to a %s: %s", kind_name(v), s, type, reason));
}

// Reads a whole decimal text (an optional leading '+' allowed) into a number.
template <class T>
Result<void> parse_number(const Value& v, std::string_view s, T& out, const char* type) {
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!s.empty() && s[0] == '+') ++b;
  // Parsing goes into a local, so the destination keeps its old value on failure.
  T x{};
  auto [p, ec] = std::from_chars(b, e, x);
  // Range is tested first, as from_chars also reports it through ec: 40000 into an int16 fails
  // here, not as bad syntax.
  if (ec == std::errc::result_out_of_range) return fail(syntax_error(v, type, "value out of range"));
  // The whole text must be used up. For an integer target "12.5" stops at the point, so p != e and
  // the text is refused rather than cut to 12. An empty text fails too.
  if (ec != std::errc() || p != e || b == e) return fail(syntax_error(v, type, "invalid syntax"));
  out = x;
  return {};
}

// Integers are range-checked and cast, times are refused, and other non-null kinds go through
// their text to parse_number. No path wraps or truncates a number silently.
template <class T>
Result<void> to_int(const Value& v, T& out, const char* type) {
  switch (v.kind()) {
    case Kind::Null: return fail(null_error(type));
    case Kind::Int64: {
      auto x = std::get<std::int64_t>(v);
      if constexpr (std::is_signed_v<T>) {
        // Both limits are compared as int64: 40000 is above the int16 maximum of 32767 and is
        // refused. For an int64 target the test always passes.
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          return fail(syntax_error(v, type, "value out of range"));
      } else {
        // The sign is tested before the cast below, which would turn -1 into a huge positive
        // number. The message matches what the text "-1" gets from parse_number for an unsigned
        // target.
        if (x < 0) return fail(syntax_error(v, type, "invalid syntax"));
        if (static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
          return fail(syntax_error(v, type, "value out of range"));
      }
      out = static_cast<T>(x);
      return {};
    }
    case Kind::Uint64: {
      auto x = std::get<std::uint64_t>(v);
      // The source is unsigned, so only the upper bound matters. The limit is widened to uint64 to
      // keep the comparison unsigned.
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(syntax_error(v, type, "value out of range"));
      out = static_cast<T>(x);
      return {};
    }
    case Kind::Time: return fail(unsupported(v, type));
    default: break;
  }
  std::string_view s;
  // Declared outside the if because s may point into it until parse_number has finished.
  std::string tmp;
  if (!text_view(v, s)) {
    text_of(v, tmp);  // floats and booleans: integral only when their text is
    s = tmp;
  }
  return parse_number(v, s, out, type);
}

// Unlike to_int, this refuses booleans outright and converts numeric kinds directly, without going
// through text.
template <class T>
Result<void> to_float(const Value& v, T& out, const char* type) {
  switch (v.kind()) {
    case Kind::Null: return fail(null_error(type));
    // Integers beyond the precision of T are rounded: 9007199254740993 becomes 9007199254740992 in
    // a double.
    case Kind::Int64: out = static_cast<T>(std::get<std::int64_t>(v)); return {};
    case Kind::Uint64: out = static_cast<T>(std::get<std::uint64_t>(v)); return {};
    case Kind::Float32: out = static_cast<T>(std::get<float>(v)); return {};
    case Kind::Float64: out = static_cast<T>(std::get<double>(v)); return {};
    case Kind::Bool: return fail(syntax_error(v, type, "invalid syntax"));
    case Kind::Time: return fail(unsupported(v, type));
    default: break;
  }
  std::string_view s;
  // The result can be ignored: for a kind that text_view does not serve, s stays empty and
  // parse_number rejects it.
  text_view(v, s);
  return parse_number(v, s, out, type);
}

Result<void> to_bool(const Value& v, bool& out) {
  switch (v.kind()) {
    case Kind::Null: return fail(null_error("bool"));
    case Kind::Bool: out = std::get<bool>(v); return {};
    case Kind::Int64:
    case Kind::Uint64: {
      // Both integer kinds are widened to uint64 and share one test. Just 0 and 1 are accepted; 2
      // or -1 is an error, not true.
      bool neg = v.kind() == Kind::Int64 && std::get<std::int64_t>(v) < 0;
      std::uint64_t x =
          v.kind() == Kind::Int64 ? static_cast<std::uint64_t>(std::get<std::int64_t>(v)) : std::get<std::uint64_t>(v);
      if (!neg && (x == 0 || x == 1)) {
        out = x == 1;
        return {};
      }
      return fail(cvx::sprintf("sql/driver: couldn't convert %s into type bool", to_string(v)));
    }
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Decimal: {
      std::string_view s;
      text_view(v, s);
      // The spellings are matched exactly, so "yes", "tRUE" or "1" with a space around it are
      // refused.
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return {};
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return {};
      }
      return fail(cvx::sprintf("sql/driver: couldn't convert %q into type bool", s));
    }
    default:
      return fail(cvx::sprintf("sql/driver: couldn't convert %s (%s) into type bool", to_string(v), kind_name(v)));
  }
}

Result<void> to_text(const Value& v, std::string& out) {
  if (v.is_null()) return fail(null_error("string"));
  text_of(v, out);
  return {};
}

Result<void> to_bytes(const Value& v, Bytes& out) {
  switch (v.kind()) {
    // Null is not an error for bytes, so a plain Bytes destination cannot tell it from an empty
    // value. An optional one can, because to_optional handles null first.
    case Kind::Null: out.clear(); return {};
    case Kind::Bytes: out = std::get<Bytes>(v); return {};
    case Kind::Text: {
      const auto& s = std::get<std::string>(v);
      out.assign(s.begin(), s.end());
      return {};
    }
    // Other kinds are stored as the characters of their text: the integer 42 becomes the two bytes
    // '4' and '2', not its binary form.
    default: {
      std::string s;
      text_of(v, s);
      out.assign(s.begin(), s.end());
      return {};
    }
  }
}

Result<void> to_time(const Value& v, WallTime& out) {
  if (v.is_null()) return fail(null_error("time.Time"));
  // Text is not parsed as a time here. A timestamp such as infinity, which the postgres reader
  // keeps as text, therefore ends in this error.
  if (v.kind() != Kind::Time) return fail(unsupported(v, "time.Time"));
  out = std::get<WallTime>(v);
  return {};
}

Result<void> to_decimal(const Value& v, Decimal& out) {
  switch (v.kind()) {
    case Kind::Null: return fail(null_error("decimal"));
    case Kind::Bool:
    case Kind::Time:
    case Kind::Bytes: return fail(unsupported(v, "decimal"));
    // Writes straight into the text of out, reusing its buffer. Integers, floats and text are
    // accepted; bytes are refused above even though they could be viewed as text.
    default: text_of(v, out.text); return {};
  }
}

// Wraps a plain conversion for a nullable destination: null empties the optional, so conv never
// sees it and its null error cannot arise.
template <class T, class F>
Result<void> to_optional(const Value& v, std::optional<T>& out, F&& conv) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // An optional that already holds a value is reused, which lets a string keep its buffer across
  // rows.
  if (!out) out.emplace();
  auto r = conv(v, *out);
  // A failed conversion leaves the optional empty, not holding the previous row's value or a fresh
  // default.
  if (!r) out.reset();
  return r;
}

}  // namespace

// The destination arrives as an untyped pointer plus a tag, and the tag alone selects the cast.
// Each case must name exactly the type the pointer was made from; a new tag needs its case here
// and in Dest::type_name.
Result<void> convert_assign(const Dest& dest, const Value& src) {
  void* p = dest.ptr();
  using T = Dest::Type;
  switch (dest.type()) {
    // The source is not looked at, so a skipped column may hold any kind, null included.
    case T::Skip: return {};
    // Takes the value as it is, with its kind and without conversion, so null is accepted.
    case T::Value: *static_cast<Value*>(p) = src; return {};
    case T::Text: return to_text(src, *static_cast<std::string*>(p));
    case T::Bytes: return to_bytes(src, *static_cast<Bytes*>(p));
    case T::Int64: return to_int(src, *static_cast<std::int64_t*>(p), "int64");
    case T::Int32: return to_int(src, *static_cast<std::int32_t*>(p), "int32");
    case T::Int16: return to_int(src, *static_cast<std::int16_t*>(p), "int16");
    case T::Uint64: return to_int(src, *static_cast<std::uint64_t*>(p), "uint64");
    case T::Uint32: return to_int(src, *static_cast<std::uint32_t*>(p), "uint32");
    case T::Float64: return to_float(src, *static_cast<double*>(p), "float64");
    case T::Float32: return to_float(src, *static_cast<float*>(p), "float32");
    case T::Bool: return to_bool(src, *static_cast<bool*>(p));
    case T::Time: return to_time(src, *static_cast<WallTime*>(p));
    case T::Decimal: return to_decimal(src, *static_cast<Decimal*>(p));
    // to_text and the others that take just a value and a destination are passed as they are. The
    // numeric conversions also need a type name for their messages, so lambdas supply it.
    case T::OptText: return to_optional(src, *static_cast<std::optional<std::string>*>(p), to_text);
    case T::OptBytes: return to_optional(src, *static_cast<std::optional<Bytes>*>(p), to_bytes);
    case T::OptInt64:
      return to_optional(src, *static_cast<std::optional<std::int64_t>*>(p),
                         [](const Value& v, std::int64_t& o) { return to_int(v, o, "int64"); });
    case T::OptInt32:
      return to_optional(src, *static_cast<std::optional<std::int32_t>*>(p),
                         [](const Value& v, std::int32_t& o) { return to_int(v, o, "int32"); });
    case T::OptUint64:
      return to_optional(src, *static_cast<std::optional<std::uint64_t>*>(p),
                         [](const Value& v, std::uint64_t& o) { return to_int(v, o, "uint64"); });
    case T::OptFloat64:
      return to_optional(src, *static_cast<std::optional<double>*>(p),
                         [](const Value& v, double& o) { return to_float(v, o, "float64"); });
    case T::OptFloat32:
      return to_optional(src, *static_cast<std::optional<float>*>(p),
                         [](const Value& v, float& o) { return to_float(v, o, "float32"); });
    case T::OptBool: return to_optional(src, *static_cast<std::optional<bool>*>(p), to_bool);
    case T::OptTime: return to_optional(src, *static_cast<std::optional<WallTime>*>(p), to_time);
    case T::OptDecimal: return to_optional(src, *static_cast<std::optional<Decimal>*>(p), to_decimal);
  }
  // Reached when the tag matches none of the cases; nothing has been written then.
  return fail("sql: unknown scan destination");
}

}  // namespace cvx::sql
