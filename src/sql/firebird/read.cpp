// Reading: result rows, blobs, column types, and the calendar and zone arithmetic of dates and times.
#include <date/tz.h>

#include <limits>

#include "base/format.hpp"
#include "sql/firebird/detail/firebird.hpp"

namespace cvx::sql::detail::fb {

namespace {

constexpr date::days kMjdUnixEpoch{40587};  // ISC_DATE counts days from 1858-11-17

// Converts through the calendar types, so leap years and month lengths come from the date library;
// the clock fields play no part.
date::sys_days days_of(const WallTime& t) {
  return date::sys_days{date::year{t.year} / date::month{static_cast<unsigned>(t.month)} /
                        date::day{static_cast<unsigned>(t.day)}};
}

// Counts seconds from 1970-01-01 00:00 on the local clock, not in UTC, which is the scale
// ZoneOffsets::offset expects. The day count is widened to 64 bits before the multiplication,
// since 32 bits would overflow for days past 2038.
std::int64_t local_seconds_of(const WallTime& t) {
  return std::int64_t{days_of(t).time_since_epoch().count()} * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Collects the digits lowest first, pads with zeros until one digit stands before the point, then
// writes them in reverse. For v = -5 and scale = -2, "5" is padded to "500" and comes out as
// "-0.05". The 128-bit width lets the smallest int64 be negated without overflow.
std::string scaled_decimal(__int128 v, int scale) {  // scale <= 0
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string digits;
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
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Keeps the first n UTF-8 characters of s (CHAR values come padded to their byte size).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the whole character. A sequence cut off at the end can
    // push i past the buffer, hence the min below.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

// The inverse of decode_date: 1970-01-01 is day 0 for the calendar types and gives 40587.
ISC_DATE isc_date_of(int year, int month, int day) {
  WallTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  return static_cast<ISC_DATE>((days_of(t) + kMjdUnixEpoch).time_since_epoch().count());
}

void decode_date(ISC_DATE days, WallTime& t) {
  date::year_month_day ymd{date::sys_days{date::days{days} - kMjdUnixEpoch}};
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

// Digits below 1/10000 s are cut off, not rounded. 01:00:00.5 gives 3600 * 10000 + 5000 =
// 36005000, which decode_clock turns back into the same time.
ISC_TIME isc_time_of(const WallTime& t) {
  return static_cast<ISC_TIME>((t.hour * 3600 + t.minute * 60 + t.second) * 10000 + t.nanosecond / 100000);
}

void decode_clock(ISC_TIME units, WallTime& t) {  // units of 1/10000 s
  std::uint32_t s = units / 10000;
  t.hour = static_cast<int>(s / 3600);
  t.minute = static_cast<int>(s / 60 % 60);
  t.second = static_cast<int>(s % 60);
  t.nanosecond = static_cast<std::int32_t>(units % 10000) * 100000;
}

// locate_zone throws on a name it doesn't know. That ends in a null zone_, so offset then answers
// nullopt and values are still read, only without an offset.
ZoneOffsets::ZoneOffsets(const std::string& name) {
  if (name.empty()) return;
  try {
    zone_ = date::locate_zone(name);
  } catch (...) {
    zone_ = nullptr;
  }
}

// Returns the offset in seconds for a local time, remembering the last period in lo_, hi_ and off_
// so that rows with nearby dates skip the zone lookup. A time that occurs twice or not at all at a
// clock change gets the offset in force before the change.
std::optional<std::int32_t> ZoneOffsets::offset(std::int64_t local_seconds) {
  if (!zone_) return std::nullopt;
  if (local_seconds >= lo_ && local_seconds < hi_) return off_;
  try {
    date::local_seconds ls{std::chrono::seconds(local_seconds)};
    auto info = zone_->get_info(ls);
    auto off = static_cast<std::int32_t>(info.first.offset.count());
    if (info.result == date::local_info::unique) {
      // Kept away from the clock changes by three hours, where a local time may be ambiguous.
      constexpr std::int64_t margin = 3 * 3600;
      std::int64_t begin = info.first.begin.time_since_epoch().count();
      std::int64_t end = info.first.end.time_since_epoch().count();
      // The bounds are UTC and are moved to local time by off. A summer period starting at 01:00
      // UTC with offset 7200 is cached from 06:00 local that day. The comparisons keep the sums
      // from overflowing near the int64 limits. A period shorter than both margins gives an empty
      // range, which matches nothing.
      lo_ = begin > std::numeric_limits<std::int64_t>::min() / 2 ? begin + off + margin : begin;
      hi_ = end < std::numeric_limits<std::int64_t>::max() / 2 ? end + off - margin : end;
      off_ = off;
    }
    return off;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns true with row filled, or false at the end. The row must already hold an element per
// column, as decode assigns by index and doesn't resize. A singleton has no cursor: its one row is
// decoded straight from out_ and handed out once.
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
  // 100 is the fetch call's answer for no more rows, not an error. Closing the cursor here makes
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

// Gathers the whole blob in memory, segment by segment, within the transaction tr. The handle is
// closed after a failed read as well as at the end.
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
    // isc_segment means that the segment is larger than seg and continues in the next call, so its
    // bytes are kept: a segment of 40000 bytes arrives as 32768 and then 7232.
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

Result<void> FbStatement::decode(isc_tr_handle* tr, std::vector<Value>& row) {
  ZoneOffsets& zone = conn_->zone();
  for (int i = 0; i < out_.count(); ++i) {
    XSQLVAR& v = out_.var(i);
    Value& out = row[i];
    // The low bit of sqltype marks a nullable column, and only then is sqlind consulted; a
    // negative indicator means NULL. The bit is masked off below so that the type matches the SQL_
    // constants.
    if ((v.sqltype & 1) && *v.sqlind < 0) {
      out.set_null();
      continue;
    }
    const char* p = v.sqldata;
    short type = static_cast<short>(v.sqltype & ~1);
    // A negative scale makes the stored integer a decimal kept as exact text: 12345 with scale -2
    // becomes 123.45.
    auto integer = [&](__int128 x) {
      if (v.sqlscale < 0) out = Decimal{scaled_decimal(x, v.sqlscale)};
      else out = static_cast<std::int64_t>(x);
    };
    switch (type) {
      case SQL_TEXT: {
        std::string_view s(p, static_cast<size_t>(v.sqllen));
        if (v.sqlsubtype == kCharsetOctets) out.set_bytes(s.data(), s.size());
        else out.set_text(v.sqlsubtype == kCharsetUtf8 ? first_chars(s, static_cast<size_t>(v.sqllen) / 4) : s);
        break;
      }
      case SQL_VARYING: {
        // A VARYING value starts with its two-byte length, so the text begins at p + 2 and needs
        // no trimming.
        unsigned short len;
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
        t.offset_seconds = zone.offset(local_seconds_of(t));
        out = t;
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME tm;
        std::memcpy(&tm, p, sizeof tm);
        WallTime t;
        // A TIME belongs to no day, so the year is set to 0 and no zone offset is looked up.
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
        CVX_TRY(read_blob(tr, id, v.sqlsubtype == 1, out));
        break;
      }
      case SQL_NULL: out.set_null(); break;
      // An ARRAY value ends here, although column_type can name its type. NULLs were dealt with
      // before the switch, so only a non-null value fails.
      default: return fail(sprintf("firebird: column %q has a type this client cannot read (%d)", columns_[i], type));
    }
  }
  return {};
}

// An index past the last column yields a default ColumnType, not an error.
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
      // The precision is what the storage type can hold, not what was declared: a NUMERIC(7,2)
      // kept in a SQL_LONG reports precision 9 and scale 2.
      t.precision = type == SQL_SHORT ? 4 : type == SQL_LONG ? 9 : 18;
    } else {
      t.database_type_name = plain;
    }
  };
  switch (type) {
    case SQL_TEXT:
    case SQL_VARYING:
      t.database_type_name = type == SQL_TEXT ? "CHAR" : "VARCHAR";
      // The length is in characters for UTF8, where CHAR(10) has sqllen 40, and in bytes for other
      // character sets.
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

}  // namespace cvx::sql::detail::fb
