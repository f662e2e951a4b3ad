// The literal writer compiled for the columns of one destination table: the column tests run once per
// column, then each value only picks its token, which renders as the dialect's SQL literal (or, on
// PostgreSQL, as a COPY field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::convert {

enum class Dialect : std::uint8_t { MySQL, PostgreSQL, SQLServer, Oracle, Firebird, SQLite, HFSQL };

// The writer's dialect for an engine type; MySQL for mysql, mariadb and any other text.
Dialect dialectOf(std::string_view engine_type);

// What one value becomes. `text` is a view into the value itself or into `buf`: a token is used at once and
// never outlives the value it was made from.
struct LiteralToken {
  enum class Kind : std::uint8_t {
    Null,    // the dialect's NULL
    Bare,    // written as it stands: a number, TRUE, 1, TO_DATE('2024-03-01','YYYY-MM-DD')
    Quoted,  // between plain quotes, nothing inside to escape: a date, a time, NaN on PostgreSQL
    Text,    // cleaned text, quoted and escaped the dialect's way
    Hex,     // bytes in the dialect's binary notation
  };
  Kind kind = Kind::Null;
  std::string_view text;
  std::string buf;

  LiteralToken() = default;
  // `text` may point into `buf`: a copy would point into the original.
  LiteralToken(const LiteralToken&) = delete;
  LiteralToken& operator=(const LiteralToken&) = delete;

  void set(Kind k, std::string_view t) {
    kind = k;
    text = t;
  }
  void own(Kind k, std::string s) {
    kind = k;
    buf = std::move(s);
    text = buf;
  }
  // Copies t into the token's own buffer, reusing its room.
  void copy(Kind k, std::string_view t) {
    kind = k;
    buf.assign(t.data(), t.size());
    text = buf;
  }
};

// The column facts the literal rules read, computed once.
struct ColumnPlan {
  enum class TimeKind : std::uint8_t { Date, Time, DateTime };
  bool boolean = false;      // takes coerced booleans
  bool numeric = false;      // numeric column type
  bool numericDest = false;  // takes a bare exact decimal
  bool textual = false;
  bool temporal = false;
  bool binaryDest = false;  // the type stores bytes
  bool binaryType = false;  // the older, wider binary test (SQLite's X'' and the binary-or-text rule)
  bool memoName = false;    // a binary-memo column name
  bool wideBit = false;
  TimeKind timeKind = TimeKind::DateTime;
  int fractionDigits = 3;
  bool offset = false;  // the type keeps the value's offset
};

class LiteralPlan {
 public:
  LiteralPlan(Dialect d, std::span<const driver::ColumnInfo> columns);

  Dialect dialect() const { return d_; }
  size_t size() const { return cols_.size(); }
  const ColumnPlan& column(size_t i) const { return cols_[i]; }

  // The token of v in column i; a column past the plan's is untyped.
  void token(size_t i, const sql::Value& v, LiteralToken& out) const;
  // Appends the SQL literal of a token.
  void render(const LiteralToken& t, std::string& out) const;
  // The length of render's text, without writing it.
  size_t renderedSize(const LiteralToken& t) const;
  // Appends the token as a field of PostgreSQL's COPY text format: \N for NULL, the text with backslash,
  // tab, line feed and carriage return escaped, bytes as \\x and hexadecimal digits. The only writer of
  // COPY data: no field it writes can end a row, end the data or read as NULL.
  static void appendCopyField(const LiteralToken& t, std::string& out);
  // The text a COPY field of a text or Bare token carries, before any escaping: a bare negative zero (-0,
  // -0.00) is zero once the statement reads it as a number, and goes without its sign.
  static std::string_view copyText(const LiteralToken& t);
  // token, then render.
  void append(size_t i, const sql::Value& v, std::string& out) const;
  // append, except where the dialect cannot take the value as a literal (Firebird: a text over 16383
  // characters or 65535 bytes, bytes over 65535, a double into a number column): the value to bind goes to
  // `bound` and "?" is written.
  void appendOrBind(size_t i, const sql::Value& v, std::string& out, std::vector<sql::Arg>& bound) const;

  // The dialect's parts of a literal, shared with the converter's single operations.
  std::string_view boolWord(bool v) const;
  void renderText(std::string_view clean, std::string& out) const;
  void renderHex(std::string_view bytes, std::string& out) const;
  // Date, date-time and time tokens of a time value for a column of these facts.
  void dateToken(const WallTime& t, LiteralToken& out) const;
  void dateTimeToken(const WallTime& t, const ColumnPlan& c, LiteralToken& out) const;
  void timeToken(const WallTime& t, const ColumnPlan& c, LiteralToken& out) const;

 private:
  Dialect d_;
  std::vector<ColumnPlan> cols_;
  const ColumnPlan* untyped_;

  void timeValueToken(const WallTime& t, const ColumnPlan& c, LiteralToken& out) const;
  void numericTextToken(std::string_view trimmed, LiteralToken& out) const;
  void floatToken(const sql::Value& v, LiteralToken& out) const;
  void textToken(std::string_view raw, LiteralToken& out) const;
  bool bytesAsBinary(std::string_view b, const ColumnPlan& c) const;
};

// The facts of one column for a dialect.
ColumnPlan planColumn(Dialect d, const driver::ColumnInfo& col);

}  // namespace cvx::convert
