// Parameters of prepared statements in MYSQL_BIND form.
#include "sql/mysql/detail/mysql.hpp"

namespace cvx::sql::detail::my {

// Fills one bind per argument, in order. All arrays get their full size before the loop because
// the binds hold raw pointers into them, and a later resize would leave those dangling. Text and
// bytes aren't copied either, so the argument values must stay alive and unchanged until the
// statement has been executed. After an error the binds are only partly filled.
Result<void> ParamBinds::build(Args args) {
  size_t n = args.size();
  binds.assign(n, MYSQL_BIND{});
  ints.assign(n, 0);
  doubles.assign(n, 0);
  floats.assign(n, 0);
  bools.assign(n, 0);
  times.assign(n, MYSQL_TIME{});
  lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!args[i].name.empty()) return fail(sprintf("mysql: named parameter %q is not supported; use ?", args[i].name));
    const Value& v = args[i].value;
    MYSQL_BIND& b = binds[i];
    switch (v.kind()) {
      case Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Kind::Int64:
        ints[i] = std::get<std::int64_t>(v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Kind::Uint64:
        // The bits are kept in the signed array and is_unsigned tells the client how to read them:
        // 18446744073709551615 is stored as -1 and still sent as the large value.
        ints[i] = static_cast<std::int64_t>(std::get<std::uint64_t>(v));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case Kind::Float32:
        floats[i] = std::get<float>(v);
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &floats[i];
        break;
      case Kind::Float64:
        doubles[i] = std::get<double>(v);
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Kind::Bool:
        bools[i] = std::get<bool>(v) ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
        break;
      case Kind::Text: text_bind(b, i, std::get<std::string>(v), MYSQL_TYPE_STRING); break;
      case Kind::Decimal: text_bind(b, i, std::get<Decimal>(v).text, MYSQL_TYPE_NEWDECIMAL); break;
      case Kind::Bytes: {
        const Bytes& by = std::get<Bytes>(v);
        // The client sends a bind without a buffer as NULL: an empty value points at a byte of its own.
        static std::uint8_t empty = 0;
        // The length stays 0 for an empty value, so the stand-by byte is pointed at but not sent.
        lengths[i] = by.size();
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = by.empty() ? &empty : const_cast<std::uint8_t*>(by.data());
        b.buffer_length = by.size();
        b.length = &lengths[i];
        break;
      }
      case Kind::Time: {
        WallTime w = std::get<WallTime>(v);
        // A value with an offset is sent as its UTC fields, as a DATETIME carries no zone.
        if (w.offset_seconds) w = WallTime::from_instant(w.to_instant());
        MYSQL_TIME& t = times[i];
        t.year = w.year;
        t.month = w.month;
        t.day = w.day;
        t.hour = w.hour;
        t.minute = w.minute;
        t.second = w.second;
        // MYSQL_TIME counts microseconds here, so the last three digits are cut off: 123456789 ns
        // becomes 123456.
        t.second_part = static_cast<unsigned long>(w.nanosecond / 1000);
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
    }
  }
  return {};
}

// Points the bind at the string's own storage, with the length given separately, so embedded zero
// bytes are sent too. The const_cast is there because MYSQL_BIND has one non-const buffer field
// for parameters and results; parameter buffers are only read. Decimals also come through here,
// sent as their text so that no digits are lost in a floating-point conversion.
void ParamBinds::text_bind(MYSQL_BIND& b, size_t i, const std::string& s, enum_field_types type) {
  lengths[i] = s.size();
  b.buffer_type = type;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  b.length = &lengths[i];
}

}  // namespace cvx::sql::detail::my
