/*
 * Checks the exact SQL text a converter writes for a value and a column, with no database
 * involved. The table-driven tests pass rows of value, column and expected literal to one loop,
 * which builds a converter by engine name and compares what ValueToSQL returns. Other tests call
 * single writer operations, the variant that may bind a value instead of writing it, the date-text
 * parser and the date and clock formatters. A pseudo-random test then reads generated literals
 * back with a small lexer, to show that each one closes exactly at its end. The tests share
 * constants and helpers but no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "convert/detail/converter.hpp"
#include "convert/type_converter.hpp"
#include "support/matchers.hpp"
#include "support/values.hpp"

namespace cvx::convert {
namespace {

using driver::ColumnInfo;
using sql::Value;

// Both type texts can steer the literal, so a row may give either one: col("", "bool") leaves the
// choice to GoType alone. The name matters too. The default "c" is neutral, while rows that pass
// "photo" or "pj" expect the name to change the outcome, as with invalid UTF-8 in a text column,
// which becomes hexadecimal under "pj" instead of decoded text.
ColumnInfo col(std::string type, std::string go_type = "", std::string name = "c") {
  return ColumnInfo{.Name = std::move(name), .DataType = std::move(type), .GoType = std::move(go_type)};
}

using ::cvx::testing::bytes;
using ::cvx::testing::wall;

// A row with an empty engine list runs once for each name here, so a name added to this list must
// satisfy all those rows at once. Rows where dialects differ list their engines themselves.
const std::vector<std::string> kAll = {"postgresql", "mysql", "sqlserver", "oracle", "firebird", "sqlite", "hfsql"};

// Rows fill this by position, so the field order is part of every table. The expected text is the
// whole literal, with its quotes, prefix or function call.
struct Case {
  std::vector<std::string> engines;  // empty: every engine
  Value value;
  ColumnInfo column;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rest. The case number in the
// message is the zero-based position within the table of that call: a row inserted in the middle
// renumbers those after it.
void check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Both branches are const vectors of the same type, so the conditional yields a reference to
    // one of them and the loop variable never points into a temporary copy.
    for (const auto& engine : c.engines.empty() ? kAll : c.engines) {
      auto w = NewTypeConverter(engine);
      EXPECT_EQ(w->ValueToSQL(c.value, c.column), c.want)
          << "case " << i << " on " << engine << " (" << c.column.DataType << "/" << c.column.GoType << ")";
    }
  }
}

// The column decides the form before the value's own type does: the integer 7 in tinyint(1)
// becomes 1, and true in an int column becomes 1 even on PostgreSQL, where a text column gets
// TRUE. Floats must be printed at their own width, since 0.1f widened to double would show as
// 0.10000000149011612. MySQL and Firebird are absent from the rows with very large or very small
// doubles because they get an exponent there.
TEST(ValueToSQL, NullsBooleansAndNumbers) {
  check({
      {{}, Value(), col("int"), "NULL"},
      // Boolean columns: the dialect's own form of the coerced value.
      {{"postgresql", "firebird"}, Value("Yes"), col("boolean"), "TRUE"},
      {{"mysql", "sqlserver", "oracle", "sqlite", "hfsql"}, Value("Yes"), col("boolean"), "1"},
      {{"postgresql", "firebird"}, Value(""), col("bit"), "FALSE"},
      {{"mysql", "sqlserver", "hfsql"}, Value(std::int64_t{7}), col("tinyint(1)"), "1"},
      {{"postgresql"}, bytes("0"), col("Booléen"), "FALSE"},
      {{"postgresql"}, Value(sql::Decimal{"0.00"}), col("boolean"), "FALSE"},
      {{"postgresql"}, Value(0.5), col("", "bool"), "TRUE"},
      // A text that does not coerce goes on through the other rules.
      {{"postgresql"}, Value("maybe"), col("boolean"), "'maybe'"},
      // A boolean in a numeric column is a bare 1 or 0, whatever the dialect.
      {{}, Value(true), col("int"), "1"},
      {{}, Value(false), col("integer"), "0"},
      {{"postgresql"}, Value(true), col("text"), "TRUE"},
      {{"mysql"}, Value(true), col("text"), "1"},
      // Numbers.
      {{}, Value(std::int64_t{-42}), col("bigint"), "-42"},
      {{}, Value(std::numeric_limits<std::uint64_t>::max()), col("bigint unsigned"), "18446744073709551615"},
      {{"postgresql", "sqlserver", "oracle", "sqlite", "hfsql"}, Value(1e21), col("double"), "1000000000000000000000"},
      {{"postgresql", "sqlserver", "oracle", "sqlite", "hfsql"}, Value(1e-7), col("double"), "0.0000001"},
      {{}, Value(0.1f), col("real"), "0.1"},
      // Shortest digits at the value's own width, expanded without exponent.
      {{"postgresql", "sqlserver", "oracle", "sqlite", "hfsql"},
       Value(std::numeric_limits<float>::max()),
       col("real"),
       "340282350000000000000000000000000000000"},
      {{"postgresql", "sqlserver", "oracle", "sqlite", "hfsql"},
       Value(1e23),
       col("double"),
       "100000000000000000000000"},
      {{"postgresql", "sqlserver", "oracle", "sqlite", "hfsql"}, Value(-123456.789e3), col("double"), "-123456789"},
      {{}, Value(1.5e-3f), col("real"), "0.0015"},
      {{}, Value(0.0), col("double"), "0"},
      {{}, Value(-0.25f), col("float"), "-0.25"},
      {{"postgresql"}, Value(std::nan("")), col("double"), "'NaN'"},
      {{"postgresql"}, Value(-std::numeric_limits<double>::infinity()), col("double"), "'-Infinity'"},
      {{}, Value(sql::Decimal{"-12.3400"}), col("numeric(10,4)"), "-12.3400"},
      {{"mysql", "postgresql"}, Value(sql::Decimal{"12.34"}), col("varchar(10)"), "'12.34'"},
      {{"mysql"}, Value(sql::Decimal{"1E+5"}), col("decimal"), "'1E+5'"},
  });
}

// A lone comma after at least one digit is taken as the decimal point, so "12,50" gives 12.50. Two
// commas, a point together with a comma, a leading comma or an exponent leave the text quoted,
// because a guess could store a different number. The column's scale is not applied: "7,25" for an
// int column is written as 7.25 and left to the engine.
TEST(ValueToSQL, TextInNumericColumns) {
  // Outer spaces are dropped on MySQL, Oracle and HFSQL, but PostgreSQL gets ' 5 ' quoted with its
  // spaces. Type names must be matched as words: "interval" and "point" both contain "int", and a
  // loose search would write their text without quotes.
  check({
      {{}, Value("12.50"), col("decimal(10,2)"), "12.50"},
      {{"mysql", "oracle", "hfsql"}, Value(" -.5 "), col("numeric"), "-.5"},
      {{"postgresql"}, Value(" 5 "), col("numeric"), "' 5 '"},
      {{}, Value("12,50"), col("decimal(10,2)"), "12.50"},
      {{}, Value("-1234,5"), col("double precision"), "-1234.5"},
      {{}, bytes("7,25"), col("int"), "7.25"},
      // Text that is not a number stays text, so a typed destination rejects the row instead of storing NULL.
      {{"mysql", "oracle", "firebird", "sqlite", "hfsql", "postgresql"}, Value("abc"), col("decimal"), "'abc'"},
      {{"sqlserver"}, Value("abc"), col("decimal"), "N'abc'"},
      {{"mysql"}, Value("1,234,567"), col("int"), "'1,234,567'"},
      {{"mysql"}, Value("1.234,5"), col("int"), "'1.234,5'"},
      {{"mysql"}, Value(",5"), col("int"), "',5'"},
      {{"mysql"}, Value("1e3"), col("int"), "'1e3'"},
      {{"mysql"}, Value("1); DROP TABLE t; --"), col("int"), "'1); DROP TABLE t; --'"},
      {{"mysql", "sqlserver"}, Value("  "), col("int"), "NULL"},
      {{"mysql"}, Value("12.5"), col("", "float64"), "12.5"},
      // "interval" is not an integer type; "integer" and "double precision" are numeric.
      {{"mysql"}, Value("5"), col("interval"), "'5'"},
      {{"mysql"}, Value("5,5"), col("interval"), "'5,5'"},
      {{"mysql"}, Value("5"), col("integer"), "5"},
      {{"mysql"}, Value("5"), col("int(10) unsigned"), "5"},
      {{"mysql"}, Value("5"), col("int unsigned"), "5"},
      {{"mysql"}, Value("5"), col("point"), "'5'"},
  });
}

TEST(ValueToSQL, DatesAndTimes) {
  // The nanoseconds are chosen so that cutting and rounding give different texts. Four digits must
  // be .1204 where rounding gives .1205, six must be .120456 and not .120457, seven .1204567 and
  // not .1204568.
  WallTime t = wall(2024, 3, 1, 14, 5, 9, 120'456'789);
  // The same clock reading, two hours ahead of UTC. A zone-aware column gets the unchanged clock
  // plus +02:00; a plain timestamp(3) gets the same 14:05:09.120 with the offset dropped and no
  // shift to UTC. Oracle's LOCAL TIME ZONE type counts as plain here.
  WallTime zoned = wall(2024, 3, 1, 14, 5, 9, 120'456'789, 7200);
  // A clock-only text parses to year 0, January 1, which is why "00:00:00" in a datetime column
  // ends as NULL through the empty-date rule. A time column must not apply that rule, since
  // midnight is a real time there. An impossible date such as "2024-02-30" must stay as typed and
  // not roll over to March, so that the engine can refuse it.
  check({
      {{"sqlserver", "hfsql"}, Value(t), col("datetime"), "'2024-03-01 14:05:09.120'"},
      {{"firebird"}, Value(t), col("datetime"), "'2024-03-01 14:05:09.1204'"},
      // Microseconds wherever the engine keeps them, whatever the source called its type.
      {{"postgresql", "sqlite", "mysql"}, Value(t), col("datetime"), "'2024-03-01 14:05:09.120456'"},
      {{"oracle"},
       Value(t),
       col("timestamp"),
       "TO_TIMESTAMP('2024-03-01 14:05:09.120456','YYYY-MM-DD HH24:MI:SS.FF6')"},
      {{"mysql"}, Value(t), col("date"), "'2024-03-01'"},
      {{"oracle"}, Value(t), col("", "date"), "TO_DATE('2024-03-01','YYYY-MM-DD')"},
      {{"sqlite", "mysql"}, Value(t), col("time"), "'14:05:09.120456'"},
      {{"mysql"}, Value(t), col("time(6)"), "'14:05:09.120456'"},
      // Precision carried by the column type.
      {{"postgresql"}, Value(t), col("timestamp(6) without time zone"), "'2024-03-01 14:05:09.120456'"},
      {{"sqlserver"}, Value(t), col("datetime2(7)"), "'2024-03-01 14:05:09.1204567'"},
      {{"mysql"}, Value(t), col("DATETIME(6)"), "'2024-03-01 14:05:09.120456'"},
      {{"mysql"}, Value(t), col("datetime(0)"), "'2024-03-01 14:05:09'"},
      {{"oracle"},
       Value(t),
       col("TIMESTAMP(6)"),
       "TO_TIMESTAMP('2024-03-01 14:05:09.120456','YYYY-MM-DD HH24:MI:SS.FF6')"},
      {{"oracle"}, Value(t), col("TIMESTAMP(0)"), "TO_TIMESTAMP('2024-03-01 14:05:09','YYYY-MM-DD HH24:MI:SS')"},
      {{"mysql"}, Value(t), col("varchar(50)"), "'2024-03-01 14:05:09.120456'"},
      // Offsets: only for a value that carries one, in a zone-aware column.
      {{"postgresql"}, Value(zoned), col("timestamptz(3)"), "'2024-03-01 14:05:09.120 +02:00'"},
      {{"postgresql"}, Value(zoned), col("timestamp(6) with time zone"), "'2024-03-01 14:05:09.120456 +02:00'"},
      {{"sqlserver"},
       Value(wall(2024, 3, 1, 14, 5, 9, 0, -19800)),
       col("datetimeoffset(7)"),
       "'2024-03-01 14:05:09.0000000 -05:30'"},
      {{"oracle"},
       Value(zoned),
       col("TIMESTAMP(6) WITH TIME ZONE"),
       "TO_TIMESTAMP_TZ('2024-03-01 14:05:09.120456 +02:00','YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM')"},
      {{"postgresql"}, Value(zoned), col("timestamp(3)"), "'2024-03-01 14:05:09.120'"},
      {{"postgresql"}, Value(t), col("timestamptz(3)"), "'2024-03-01 14:05:09.120'"},
      {{"oracle"},
       Value(zoned),
       col("TIMESTAMP(3) WITH LOCAL TIME ZONE"),
       "TO_TIMESTAMP('2024-03-01 14:05:09.120','YYYY-MM-DD HH24:MI:SS.FF3')"},
      // Year 0 at midnight is an empty date; year 1 is a date.
      {{}, Value(wall(0, 1, 1, 0, 0, 0)), col("datetime"), "NULL"},
      {{"sqlite"}, Value(wall(1, 1, 1, 0, 0, 0)), col("datetime"), "'0001-01-01 00:00:00.000000'"},
      {{"sqlite"}, Value(wall(0, 1, 1, 0, 0, 0)), col("time"), "'00:00:00.000000'"},
      // Texts in date columns are parsed and rewritten; unreadable ones stay quoted text.
      {{"oracle"}, Value("2024-03-01"), col("date"), "TO_DATE('2024-03-01','YYYY-MM-DD')"},
      {{"mysql"}, Value("00:00:00"), col("datetime"), "NULL"},
      {{"mysql"}, Value("31/12/2024"), col("date"), "'31/12/2024'"},
      {{"mysql"}, Value("2024-02-30"), col("date"), "'2024-02-30'"},
      {{"sqlite"}, bytes("2024-03-01T10:00:00Z"), col("timestamp"), "'2024-03-01 10:00:00.000000'"},
      {{"postgresql"}, Value("2024-03-01"), col("date"), "'2024-03-01'"},
      {{"sqlserver"}, Value("31/12/2024"), col("date"), "N'31/12/2024'"},
  });
}

// The same bytes can end as text or as hexadecimal, depending on type, name and content. With no
// type given, "Caf\xE9" is decoded as Windows-1252, yet E9 E0 FF is written as hexadecimal. A NUL
// inside bytes for a text column is dropped, giving 'ab', while with no type PostgreSQL gets
// '\x610062' and keeps all three bytes.
TEST(ValueToSQL, BytesAndText) {
  // FF never occurs in valid UTF-8, so these bytes would be candidates for the Windows-1252
  // fallback. The rows with a text type check that the fallback is not taken and the bytes stay
  // hexadecimal.
  const std::string jpeg = "\xFF\xD8\xFF\xE0";
  // Samples holding a NUL pass an explicit length, because a plain C string would end at the NUL
  // and the row would test a shorter value. Quotes are doubled on each engine, but backslashes are
  // doubled only for MySQL and in PostgreSQL's E form: elsewhere a doubled backslash would be
  // stored as two.
  check({
      {{"sqlserver", "mysql", "hfsql"}, bytes(jpeg), col("blob"), "0xffd8ffe0"},
      {{"postgresql"}, bytes(jpeg), col("bytea"), "'\\xffd8ffe0'"},
      {{"oracle"}, bytes(jpeg), col("blob"), "HEXTORAW('ffd8ffe0')"},
      {{"firebird"}, bytes(jpeg), col("blob"), "x'ffd8ffe0'"},
      {{"sqlite"}, bytes(jpeg), col("blob"), "X'ffd8ffe0'"},
      // A file signature stays binary even in a text column or under a file-path name.
      {{"mysql"}, bytes(jpeg), col("varchar(255)", "string", "chemin_photo"), "0xffd8ffe0"},
      {{"postgresql"}, bytes(jpeg), col("text", "string", "url"), "'\\xffd8ffe0'"},
      // A binary column keeps non-text bytes binary whatever its name says.
      {{"mysql"}, bytes(std::string("\x01\x00\x02", 3)), col("blob", "[]byte", "lien"), "0x010002"},
      {{"mysql"}, bytes("photo.jpg"), col("varchar(20)", "[]byte", "lien"), "'photo.jpg'"},
      // Empty bytes in a binary column named as a binary memo.
      {{"mysql"}, bytes(""), col("blob", "[]byte", "photo"), "X''"},
      {{"oracle"}, bytes(""), col("blob", "[]byte", "photo"), "EMPTY_BLOB()"},
      {{"firebird"}, bytes(""), col("blob", "[]byte", "photo"), "x''"},
      {{"sqlite"}, bytes(""), col("blob", "[]byte", "photo"), "X''"},
      {{"sqlserver", "hfsql"}, bytes(""), col("blob", "[]byte", "photo"), "0x"},
      {{"postgresql"}, bytes(""), col("bytea", "[]byte", "photo"), "'\\x'"},
      {{"sqlite"}, bytes(""), col("blob", "[]byte", "data"), "X''"},
      {{"mysql", "oracle", "firebird", "hfsql"}, bytes(""), col("", "[]byte", "data"), "''"},
      // Text bytes: decoded, Windows-1252 when not UTF-8.
      {{"mysql"}, bytes("Caf\xE9"), col("varchar(20)", "string"), "'Caf\xC3\xA9'"},
      {{"mysql"}, bytes("Caf\xE9"), col("", ""), "'Caf\xC3\xA9'"},
      {{"postgresql"}, bytes("Caf\xE9"), col("", "[]byte"), "'Caf\xC3\xA9'"},
      {{"sqlserver"}, bytes("\xC5\x93uvre"), col("nvarchar(10)", "string"), "N'\xC5\x93uvre'"},
      {{"mysql"}, bytes("\xE9\xE0\xFF"), col("", ""), "0xe9e0ff"},
      {{"postgresql"}, bytes(std::string("a\0b", 3)), col("", ""), "'\\x610062'"},
      {{"postgresql"}, bytes(std::string("a\0b", 3)), col("text", "string"), "'ab'"},
      // A binary-memo name with invalid UTF-8 is binary.
      {{"mysql"}, bytes("\xE9t\xE9"), col("text", "", "pj"), "0xe974e9"},
      // Text values.
      {{"mysql"}, Value("it's a \\ test"), col("text"), "'it''s a \\\\ test'"},
      {{"oracle", "firebird", "sqlite", "hfsql"}, Value("it's a \\ test"), col("text"), "'it''s a \\ test'"},
      // On PostgreSQL a backslash makes an escape string, read alike with standard_conforming_strings on or off.
      {{"postgresql"}, Value("it's a \\ test"), col("text"), "E'it''s a \\\\ test'"},
      {{"postgresql"}, Value("\\'; DROP TABLE t; --"), col("text"), "E'\\\\''; DROP TABLE t; --'"},
      {{"postgresql"}, Value("it's"), col("text"), "'it''s'"},
      {{"sqlserver"}, Value("it's"), col("text"), "N'it''s'"},
      {{"mysql"}, Value("{\\rtf1{\\fonttbl{\\f0 Arial;}}Texte}"), col("text"), "'Texte'"},
      {{"mysql"}, Value(std::string("a\0\x07z", 4)), col("text"), "'az'"},
      {{"mysql"}, Value("x\xFF"), col("text"), "'x\xC3\xBF'"},
  });
}

// The literal forms behind the real-engine tables, and the dialects without a test server.
TEST(ValueToSQL, BinaryTypesFloatsTimesAndDecimals) {
  WallTime t = wall(2024, 3, 1, 14, 5, 9, 120'456'789);
  // 561 seconds is 9 minutes and 21 seconds. PostgreSQL reads an offset with seconds, so the clock
  // stays at 12:00:00. The SQL Server and Oracle forms hold hours and minutes only, so the clock
  // is moved to UTC instead: 12:00:00 less 00:09:21 is 11:50:39, written with +00:00.
  WallTime paris_mean = wall(1900, 1, 1, 12, 0, 0, 0, 561);  // +00:09:21
  // On MySQL and Firebird the rows pin both edges of the plain form: 0.000001 and
  // 999999999999999.9 are written out, while 4.9E-7 and 1E15 take an exponent. PostgreSQL and
  // SQLite get the full expansion, 99 zeros after the point for 1e-100.
  const double max = std::numeric_limits<double>::max();
  // The four characters \x41 must become 5c783431, the codes of the characters themselves: passed
  // through as text, PostgreSQL would read them as the single byte 41. Firebird's blob subtype
  // decides too, with "abc" quoted for TEXT and hexadecimal for BINARY. For a type with no
  // precision the writer supplies the digits, seven for datetime2 and none for smalldatetime.
  check({
      // Bytes into binary types: hexadecimal, whatever they look like.
      {{"postgresql"}, bytes("\\x41"), col("bytea"), "'\\x5c783431'"},
      {{"mysql"}, bytes("\x01\x02\x03"), col("longblob"), "0x010203"},
      {{"sqlserver"}, bytes("A\xE9"), col("varbinary(max)"), "0x41e9"},
      {{"oracle"}, bytes("abc"), col("RAW(16)"), "HEXTORAW('616263')"},
      {{"oracle"}, bytes(""), col("BLOB"), "EMPTY_BLOB()"},
      {{"firebird"}, bytes("abc"), col("BLOB SUB_TYPE BINARY"), "x'616263'"},
      {{"firebird"}, bytes("abc"), col("BLOB SUB_TYPE TEXT"), "'abc'"},
      {{"sqlserver"}, bytes("abc"), col("image", "", "chemin"), "0x616263"},
      // Bytes that are not text where the type says nothing: the dialect's hexadecimal form.
      {{"firebird"}, bytes("\xE9\xE0\xFF"), col("", ""), "x'e9e0ff'"},
      {{"oracle"}, bytes("\xE9\xE0\xFF"), col("", ""), "HEXTORAW('e9e0ff')"},
      // Floats: exponent form at the ends of the range on MySQL and Firebird.
      {{"mysql", "firebird"}, Value(max), col("double"), "1.7976931348623157E308"},
      {{"mysql", "firebird"}, Value(1e-100), col("double"), "1E-100"},
      {{"mysql", "firebird"}, Value(-4.9e-7), col("double"), "-4.9E-7"},
      {{"mysql", "firebird"}, Value(1e15), col("double"), "1E15"},
      {{"mysql", "firebird"}, Value(999999999999999.9), col("double"), "999999999999999.9"},
      {{"mysql", "firebird"}, Value(1e-6), col("double"), "0.000001"},
      {{"mysql"}, Value(std::numeric_limits<float>::max()), col("float"), "3.4028235E38"},
      {{"postgresql", "sqlite"}, Value(1e-100), col("double"), "0." + std::string(99, '0') + "1"},
      // NaN and infinities: quoted, so a number column refuses them.
      {{"mysql", "oracle", "firebird", "sqlite", "hfsql"}, Value(std::nan("")), col("double"), "'NaN'"},
      {{"sqlserver"}, Value(std::numeric_limits<double>::infinity()), col("float"), "N'+Inf'"},
      {{"postgresql"}, Value(std::numeric_limits<float>::infinity()), col("real"), "'Infinity'"},
      // Time-of-day columns take the time alone.
      {{"sqlserver"}, Value(t), col("time(7)"), "'14:05:09.1204567'"},
      {{"sqlserver"}, Value(t), col("time"), "'14:05:09.1204567'"},
      {{"postgresql"}, Value(wall(0, 1, 1, 8, 30, 0, 0, 3600)), col("time with time zone"), "'08:30:00.000000 +01:00'"},
      // Fraction digits of types written without a precision.
      {{"postgresql"}, Value(t), col("timestamp without time zone"), "'2024-03-01 14:05:09.120456'"},
      {{"firebird"}, Value(t), col("TIMESTAMP"), "'2024-03-01 14:05:09.1204'"},
      {{"sqlserver"}, Value(t), col("datetime2"), "'2024-03-01 14:05:09.1204567'"},
      {{"sqlserver"}, Value(t), col("datetime"), "'2024-03-01 14:05:09.120'"},
      {{"sqlserver"}, Value(t), col("smalldatetime"), "'2024-03-01 14:05:09'"},
      {{"mysql"}, Value(t), col("datetime"), "'2024-03-01 14:05:09.120456'"},
      {{"oracle"},
       Value(t),
       col("TIMESTAMP"),
       "TO_TIMESTAMP('2024-03-01 14:05:09.120456','YYYY-MM-DD HH24:MI:SS.FF6')"},
      // Offsets with seconds: written where the engine reads them, otherwise the same instant in UTC.
      {{"postgresql"}, Value(paris_mean), col("timestamptz"), "'1900-01-01 12:00:00.000000 +00:09:21'"},
      {{"sqlserver"}, Value(paris_mean), col("datetimeoffset"), "'1900-01-01 11:50:39.0000000 +00:00'"},
      {{"oracle"},
       Value(paris_mean),
       col("TIMESTAMP WITH TIME ZONE"),
       "TO_TIMESTAMP_TZ('1900-01-01 11:50:39.000000 +00:00','YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM')"},
      // Decimals: bare in number columns, exact text elsewhere.
      {{"sqlserver"}, Value(sql::Decimal{"0.10"}), col("nvarchar(20)"), "N'0.10'"},
      {{"oracle"}, Value(sql::Decimal{"0.10"}), col("NUMBER(10,2)"), "0.10"},
      {{"mysql"}, Value(sql::Decimal{"5"}), col("bit(8)"), "5"},
      {{"sqlite"}, Value(sql::Decimal{"0.10"}), col("text"), "'0.10'"},
      // BIT(n) above 1 is an integer; BIT(1) and BIT a boolean.
      {{"mysql"}, Value(5), col("bit(8)"), "5"},
      {{"mysql"}, bytes("\x05"), col("bit(8)"), "0x05"},
      {{"mysql"}, Value(5), col("bit(1)"), "1"},
      {{"mysql"}, Value("yes"), col("BIT"), "1"},
  });
}

// Only Firebird binds, and only past its literal limits or for doubles into number columns.
TEST(TypeConverter, ValueToSQLOrBind) {
  // Hides the file's other Case inside this test. The last field is compared only when the
  // expected text is "?"; other rows leave it empty.
  struct Case {
    std::string engine;
    Value value;
    ColumnInfo column;
    std::string want;  // "?" when bound
    Value bound;
  };
  // 16384 characters of two bytes each, 32768 bytes in all, so the text is past the longest
  // accepted literal of 16383 whether characters or bytes are counted.
  std::string e_acute;
  for (int i = 0; i < 16384; ++i) e_acute += "\xC3\xA9";
  // Limits are tested in pairs, one value that still fits and the next that does not: 16383 and
  // 16384 for text, 65535 and 65536 for bytes. A bound text has its RTF markup removed like a
  // literal, but its quotes are not doubled, since a parameter is never parsed as SQL. A double is
  // bound for a DOUBLE PRECISION column, but a float, a text column or NaN still gives a literal.
  const Case cases[] = {
      {"firebird", Value(std::string(16383, 'a')), col("BLOB SUB_TYPE TEXT"), "'" + std::string(16383, 'a') + "'", {}},
      {"firebird", Value(std::string(16384, 'a')), col("BLOB SUB_TYPE TEXT"), "?", Value(std::string(16384, 'a'))},
      {"firebird", Value(e_acute), col("BLOB SUB_TYPE TEXT"), "?", Value(e_acute)},
      {"firebird", Value(std::string(9000, '\'') + std::string(8000, 'b')), col("BLOB SUB_TYPE TEXT"), "?",
       Value(std::string(9000, '\'') + std::string(8000, 'b'))},
      {"firebird", Value("{\\rtf1 " + std::string(17000, 'x') + "}"), col("BLOB SUB_TYPE TEXT"), "?",
       Value(std::string(17000, 'x'))},
      {"firebird", bytes(std::string(65535, 'z')), col("BLOB"), "x'" + hex_encode(std::string(65535, 'z')) + "'", {}},
      {"firebird", bytes(std::string(65536, 'z')), col("BLOB"), "?", bytes(std::string(65536, 'z'))},
      {"firebird", Value(0.1), col("DOUBLE PRECISION"), "?", Value(0.1)},
      {"firebird", Value(0.1), col("VARCHAR(20)"), "0.1", {}},
      {"firebird", Value(0.1f), col("FLOAT"), "0.1", {}},
      {"firebird", Value(std::nan("")), col("DOUBLE PRECISION"), "'NaN'", {}},
      {"postgresql", Value(std::string(20000, 'a')), col("text"), "'" + std::string(20000, 'a') + "'", {}},
      {"mysql", Value(0.1), col("double"), "0.1", {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A new list for each row, so its size shows what this one call added.
    std::vector<sql::Arg> bound;
    std::string got = NewTypeConverter(c.engine)->ValueToSQLOrBind(c.value, c.column, bound);
    // Compares inside EXPECT_TRUE so that a failure prints 40 characters, not literals of up to
    // 131,000.
    EXPECT_TRUE(got == c.want) << "case " << i << ": " << got.substr(0, 40);
    if (c.want == "?") {
      // Must be an ASSERT: the next check reads the first element, which does not exist if nothing
      // was bound.
      ASSERT_EQ(bound.size(), 1u) << "case " << i;
      EXPECT_TRUE(bound[0].value == c.bound) << "case " << i;
    } else {
      // A literal must leave the list empty, or the statement would carry more arguments than
      // placeholders.
      EXPECT_TRUE(bound.empty()) << "case " << i;
    }
  }
}

TEST(TypeConverter, OracleLongText) {
  auto w = NewTypeConverter("oracle");
  // 4000 bytes is the last length written as one plain literal; beyond it the text is cut into
  // TO_CLOB pieces joined by ||.
  EXPECT_EQ(w->StringToSQL(std::string(4000, 'a')), "'" + std::string(4000, 'a') + "'");
  // 3999 letters and a quote: 4001 bytes once escaped; the doubled quote is never split.
  std::string text = std::string(3999, 'a') + "'b";
  // The first piece stops at 3999 bytes, because the doubled quote would take it to 4001. Both
  // halves of the quote move to the second piece: split between the two, each half would break its
  // own literal.
  EXPECT_EQ(w->StringToSQL(text), "TO_CLOB('" + std::string(3999, 'a') + "') || TO_CLOB('''b')");
  // Multi-byte characters are never cut.
  std::string accents;
  // 2001 characters of two bytes make 4002 bytes, so the first piece holds exactly 2000 characters
  // and the last one stands alone. The limit counts bytes, but the cut must fall between
  // characters.
  for (int i = 0; i < 2001; ++i) accents += "\xC3\xA9";
  std::string lit = w->StringToSQL(accents);
  std::string first;
  for (int i = 0; i < 2000; ++i) first += "\xC3\xA9";
  EXPECT_EQ(lit, "TO_CLOB('" + first + "') || TO_CLOB('\xC3\xA9')");
}

TEST(TypeConverter, DirectOperations) {
  // The engine name selects a writer, and several names can lead to the same one: "neon" gives
  // PostgreSQL's TRUE for a boolean.
  auto pg = NewTypeConverter("neon");
  auto my = NewTypeConverter("whatever");
  auto ora = NewTypeConverter("oracle");
  // No column is passed to these operations, so no type text can give a precision; the expected
  // texts carry three fraction digits.
  WallTime t = wall(2024, 3, 1, 14, 5, 9, 120'000'000);
  EXPECT_EQ(pg->BoolToSQL(true), "TRUE");
  EXPECT_EQ(my->BoolToSQL(true), "1");
  EXPECT_EQ(my->StringToSQL("a\\b"), "'a\\\\b'");  // unknown engines get the MySQL writer
  EXPECT_EQ(my->NullToSQL(), "NULL");
  EXPECT_EQ(my->DateToSQL(Value(t)), "'2024-03-01'");
  EXPECT_EQ(my->DateTimeToSQL(Value(t)), "'2024-03-01 14:05:09.120'");
  EXPECT_EQ(my->TimeToSQL(Value(t)), "'14:05:09.120'");
  // The direct operation does not parse text: a string gives NULL even when it is a readable date.
  // Parsing belongs to ValueToSQL, which does turn the same text into a date literal for a date
  // column.
  EXPECT_EQ(my->DateTimeToSQL(Value("2024-03-01")), "NULL");
  EXPECT_EQ(ora->DateToSQL(Value(t)), "TO_DATE('2024-03-01','YYYY-MM-DD')");
  EXPECT_EQ(ora->DateTimeToSQL(Value(t)), "TO_TIMESTAMP('2024-03-01 14:05:09.120','YYYY-MM-DD HH24:MI:SS.FF3')");
  EXPECT_EQ(my->NumericToSQL(0.1f), "0.1");
  EXPECT_EQ(my->NumericToSQL(std::uint64_t{7}), "7");
  // The number comes back bare. ValueToSQL adds the quotes around NaN and infinities, so a caller
  // that uses this operation directly gets an unquoted word.
  EXPECT_EQ(my->NumericToSQL(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(ParseDateString, Forms) {
  // No expected value means that the text must be refused with an error.
  struct Case {
    std::string in;
    std::optional<WallTime> want;
  };
  // Fields have a fixed width, so "2024-3-1" is refused, and so are a time without seconds, an
  // offset without its colon, a point with no digits after it and trailing characters. Fraction
  // digits past the ninth are cut: .1234567891 becomes 123456789 nanoseconds. A clock alone is
  // placed on January 1 of year 0, the date that ValueToSQL treats as empty at midnight.
  const Case cases[] = {
      {"2024-03-01T10:20:30Z", wall(2024, 3, 1, 10, 20, 30, 0, 0)},
      {"2024-03-01T10:20:30.5+02:00", wall(2024, 3, 1, 10, 20, 30, 500'000'000, 7200)},
      {"2024-03-01T10:20:30-05:30", wall(2024, 3, 1, 10, 20, 30, 0, -19800)},
      {" 2024-03-01 10:20:30.123456 ", wall(2024, 3, 1, 10, 20, 30, 123'456'000)},
      {"2024-03-01 10:20:30.1234567891", wall(2024, 3, 1, 10, 20, 30, 123'456'789)},
      {"2024-03-01 10:20:30", wall(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01T10:20:30", wall(2024, 3, 1, 10, 20, 30)},
      {"2024-02-29", wall(2024, 2, 29, 0, 0, 0)},
      {"10:20:30.250", wall(0, 1, 1, 10, 20, 30, 250'000'000)},
      {"10:20:30", wall(0, 1, 1, 10, 20, 30)},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"24:00:00", std::nullopt},
      {"2024-3-1", std::nullopt},
      {"2024-03-01 10:20", std::nullopt},
      {"2024-03-01T10:20:30+0200", std::nullopt},
      {"2024-03-01 10:20:30.", std::nullopt},
      {"2024-03-01x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDateString(c.in);
    if (!c.want) {
      // Stops the test if a bad text was accepted, because there would be no error to compare
      // next.
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_THAT(got, ErrorText("cannot parse date string: \"" + c.in + "\""));
    } else {
      CVX_ASSERT_OK(got) << "; " << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  // Blank text has its own message, so callers can tell an empty field from an unreadable one.
  EXPECT_THAT(parseDateString("  "), ErrorText("empty date string"));
}

}  // namespace
}  // namespace cvx::convert

namespace cvx::convert {
namespace {

// Reads one quoted literal the way an engine's lexer does; the length it consumed, or npos when the
// literal is not closed.
size_t lex_literal(std::string_view s, bool backslash_escapes) {
  // The literal must begin at its quote, so callers cut off an E or N prefix first and expect one
  // character less in the result.
  if (s.empty() || s[0] != '\'') return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is skipped unseen, so \' does not close the literal. A
    // backslash at the very end moves the index past the text, and the literal counts as not
    // closed.
    if (backslash_escapes && s[i] == '\\') {
      ++i;
    } else if (s[i] == '\'') {
      // A quote closes the literal unless another follows. For 'a''b' the pair is skipped and the
      // result is 6, the full length; for 'a' OR 1 it is 3, and the difference from the full
      // length reveals text that escaped the quotes.
      if (i + 1 < s.size() && s[i + 1] == '\'') ++i;
      else return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whatever the text, each literal is one closed string under every lexing its engine may use.
TEST(ValueToSQL, AdversarialTextStaysOneLiteral) {
  // Pieces that become dangerous when joined: quotes beside backslashes, open RTF groups, a cut
  // UTF-8 sequence, statement and comment marks. Two of them are RTF escapes for an apostrophe, so
  // a quote can first appear while the markup is being removed; escaping has to come after that
  // step. The NUL needs its explicit length, or the piece would be empty.
  const std::string_view pieces[] = {"'",    "\\",       "\\'",      "''",    "\"", "a",  std::string_view("\0", 1),
                                     "\xFF", "\xC3\xA9", "{\\rtf1 ", "\\'27", "}",  "\n", ";",
                                     "--",   "\\u39?",   "\xE2\x80"};
  // A fixed seed gives the same 3000 texts on each run, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  // A linear congruential step; unsigned overflow wraps by definition. The comma operator updates
  // the seed first, then returns bits 16 to 30, a number from 0 to 32767. The lowest bits are
  // skipped because they repeat after very few steps, which would spoil the small remainders taken
  // below.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  auto my = NewTypeConverter("mysql");
  auto pg = NewTypeConverter("postgresql");
  auto ms = NewTypeConverter("sqlserver");
  auto ora = NewTypeConverter("oracle");
  // A plain text column, so that the number, date and binary rules do not take over the value.
  ColumnInfo text_col{.Name = "c", .DataType = "text", .GoType = "string"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 11 pieces, so empty text is covered as well.
    int n = static_cast<int>(next() % 12);
    // About a quarter of the texts begin as RTF, which sends them through markup removal before
    // they are quoted.
    if (next() % 4 == 0) text = "{\\rtf1 ";
    for (int k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    Value v = text;

    std::string lit = my->ValueToSQL(v, text_col);
    // One literal has to close at the same place in both lexer modes. For the text a\' the literal
    // is 'a\\''', and both readings end at 7. Escaping the quote as \' would pass here but close
    // too early when backslashes are ordinary characters.
    EXPECT_EQ(lex_literal(lit, true), lit.size()) << lit;
    EXPECT_EQ(lex_literal(lit, false), lit.size()) << lit;  // NO_BACKSLASH_ESCAPES

    lit = pg->ValueToSQL(v, text_col);
    if (lit.starts_with("E'")) {
      // The prefix is cut off before lexing, hence the length less one. Backslashes always escape
      // in this form.
      EXPECT_EQ(lex_literal(std::string_view(lit).substr(1), true), lit.size() - 1) << lit;
    } else {
      // Without the E prefix, the meaning of a backslash depends on a server setting, so none may
      // appear.
      EXPECT_EQ(lit.find('\\'), std::string::npos) << lit;
      EXPECT_EQ(lex_literal(lit, false), lit.size()) << lit;
    }

    lit = ms->ValueToSQL(v, text_col);
    // An ASSERT, since the next check drops the first character on the assumption that it is the N
    // prefix.
    ASSERT_TRUE(lit.starts_with("N'")) << lit;
    EXPECT_EQ(lex_literal(std::string_view(lit).substr(1), false), lit.size() - 1) << lit;

    lit = ora->ValueToSQL(v, text_col);
    // Backslashes are ordinary characters here. A text has at most 84 bytes before cleaning, far
    // below the TO_CLOB length, so a single quoted literal is expected.
    EXPECT_EQ(lex_literal(lit, false), lit.size()) << lit;

    // Looks at the Oracle literal, the last one assigned in the round.
    EXPECT_EQ(lit.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace cvx::convert

namespace cvx::convert {
namespace {

// Dates and clock times as the fixed-width texts every dialect reads, out-of-range fields included.
TEST(DateTimeTexts, FixedWidthFieldsAndFractions) {
  // The rows give year, month, day, hour, minute, second and nanosecond in that order and leave
  // out the offset, which neither formatter is expected to print.
  struct Case {
    WallTime t;
    int digits;
    std::string date, clock;
  };
  // Digits are cut, never rounded: 999999999 nanoseconds at six digits stays 23:59:59.999999,
  // where rounding would carry into the next day. Leading zeros of the fraction are kept, so 7000
  // nanoseconds gives .000007, and zero digits leaves out the point. Widths are minimums: year
  // 12345 and hour 100 are written whole, and the sign of year -44 takes one of the four places,
  // giving -044.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 0, "0001-01-01", "00:00:00"},
      {{9999, 12, 31, 23, 59, 59, 999999999}, 6, "9999-12-31", "23:59:59.999999"},
      {{1970, 1, 1, 0, 0, 0, 500000000}, 1, "1970-01-01", "00:00:00.5"},
      {{2024, 3, 1, 14, 5, 9, 123456789}, 9, "2024-03-01", "14:05:09.123456789"},
      {{2024, 3, 1, 14, 5, 9, 7000}, 6, "2024-03-01", "14:05:09.000007"},
      {{0, 1, 1, 0, 0, 0, 0}, 3, "0000-01-01", "00:00:00.000"},
      {{-44, 3, 15, 0, 0, 0, 0}, 0, "-044-03-15", "00:00:00"},
      {{12345, 1, 2, 100, 0, 0, 0}, 0, "12345-01-02", "100:00:00"},
  };
  for (const auto& c : cases) {
    // Adds the expected texts to any failure in this pass of the loop, which would otherwise not
    // say which row it came from.
    SCOPED_TRACE(c.date + " " + c.clock);
    EXPECT_EQ(dateText(c.t), c.date);
    EXPECT_EQ(clockText(c.t, c.digits), c.clock);
  }
}

}  // namespace
}  // namespace cvx::convert
