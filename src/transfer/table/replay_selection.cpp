// The rows a replay wants: their keys, signatures, literals and corrections.
#include "transfer/table/detail/replay_selection.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "convert/text.hpp"
#include "transfer/table/detail/replay_keys.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {

namespace {

// An optional minus sign, digits, and optionally a point followed by digits.
bool isPlainDecimal(std::string_view s) {
  // Accepts "12.5", "-3" and "007"; refuses "+3", ".5", "5.", "1e3" and the empty text.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  return digits > 0 && i == s.size();
}

std::string floatKeyText(double v) {
  // Writes 42.0 as "42", the text of the same key held as a decimal or a string. The bound also
  // keeps the cast within the range of a 64-bit integer.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<std::int64_t>(v));
  // Fixed notation with the fewest digits that read back as v: never an exponent.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return sql::to_string(sql::Value(v));
  return std::string(buf, end);
}

// Looks for the words anywhere in the lower-cased type name, so "bigint" and "smallint" match
// through "int". GoType decides when the type name holds none of them.
bool isNumericColumn(const driver::ColumnInfo& column) {
  static constexpr std::string_view kWords[] = {"int",  "serial", "numeric", "decimal", "number",
                                                "real", "double", "float",   "money"};
  const std::string type = ascii_lower(column.DataType);
  for (std::string_view w : kWords)
    if (type.find(w) != std::string::npos) return true;
  const std::string& k = column.GoType;
  return isIntegerKind(k) || k == "float32" || k == "float64" || k == "decimal";
}

// MySQL and MariaDB by default read a backslash in a literal as an escape, so it needs escaping
// there as well. SQL Server needs the N prefix to keep characters outside the database's code
// page.
std::string quotedText(std::string_view sgbd, std::string_view text) {
  std::string body = convert::escapeSingleQuotesStr(text);
  if (sgbd == domain::SGBDType::MySQL || sgbd == domain::SGBDType::MariaDB) body = convert::escapeBackslashes(body);
  if (sgbd == domain::SGBDType::SQLServer) return "N'" + body + "'";
  return "'" + body + "'";
}

}  // namespace

// Columns and row values are matched by position. No primary-key column gives nullopt, while a row
// too short to hold a key column gives a key without that column.
std::optional<KeyMap> primaryKeyOf(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row) {
  std::optional<KeyMap> key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].IsPrimaryKey) continue;
    if (!key) key.emplace();
    if (i < row.size()) (*key)[columns[i].Name] = row[i];
  }
  return key;
}

// The columns must be in the same order as the list used to fill wanted, since the signature
// follows that order.
bool ReplaySelection::wants(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row) const {
  return wanted.contains(keySignature(columns, primaryKeyOf(columns, row).value_or(KeyMap{})));
}

// Records which key a row number stands for, then puts the user's corrections into the destination
// row. The signature comes from the source row, so correcting a key column does not change which
// replayed row this is.
void ReplaySelection::noteRow(std::int64_t rowNumber, std::span<const driver::ColumnInfo> columns,
                              std::span<const sql::Value> row, std::span<const std::string> destColumns,
                              std::span<sql::Value> destRow) {
  std::string sig = keySignature(columns, primaryKeyOf(columns, row).value_or(KeyMap{}));
  // The lookup must come before the next line, which moves the signature away.
  auto corrections = Overrides.find(sig);
  read[rowNumber] = std::move(sig);
  if (corrections == Overrides.end()) return;
  // Corrections are matched by destination column name; a correction for a column that is not in
  // the list has no effect.
  for (std::size_t i = 0; i < destColumns.size() && i < destRow.size(); ++i) {
    auto v = corrections->second.find(destColumns[i]);
    if (v != corrections->second.end()) destRow[i] = v->second;
  }
}

// Gives one text for a key value whatever kind carries it, so that a stored key and the row read
// back can be compared: Text "42", Decimal "42" and Float64 42.0 all give "42".
std::string canonicalKeyText(const sql::Value& value) {
  switch (value.kind()) {
    // Null gives the same text as an empty string, and keySignature treats an absent column
    // likewise.
    case sql::Kind::Null: return "";
    case sql::Kind::Text: return std::get<std::string>(value);
    case sql::Kind::Decimal: return std::get<sql::Decimal>(value).text;
    case sql::Kind::Bytes: {
      const Bytes& b = std::get<Bytes>(value);
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case sql::Kind::Float32: return floatKeyText(static_cast<double>(std::get<float>(value)));
    case sql::Kind::Float64: return floatKeyText(std::get<double>(value));
    default: return sql::to_string(value);
  }
}

// Writes each key column, in column order, as its byte length, a colon, its text and a bar. The
// length keeps values from running together: "12" and "3" give "2:12|1:3|", while "1" and "23"
// give "1:1|2:23|".
std::string keySignature(std::span<const driver::ColumnInfo> columns, const KeyMap& key) {
  std::string sig;
  for (const driver::ColumnInfo& c : columns) {
    if (!c.IsPrimaryKey) continue;
    auto it = key.find(c.Name);
    std::string text = it == key.end() ? std::string() : canonicalKeyText(it->second);
    sig += std::to_string(text.size());
    sig += ':';
    sig += text;
    sig += '|';
  }
  return sig;
}

// Turns one key value into SQL text, or fails when the value could not find its row again. Nulls,
// floats, booleans and times fail on the first check.
Result<std::string> keyLiteral(std::string_view sgbd, const sql::Value& value, const driver::ColumnInfo& column) {
  std::string text = canonicalKeyText(value);
  if (!isExactKeyValue(value))
    return fail(errorf("la valeur de clé de la colonne %q ne peut pas être relue", column.Name));
  switch (value.kind()) {
    case sql::Kind::Int64:
    case sql::Kind::Uint64:
    case sql::Kind::Decimal:
      // This text goes into the statement without quotes, so nothing but a plain number may pass.
      // A Decimal "1e5" gets through isExactKeyValue and is refused here.
      if (!isPlainDecimal(text))
        return fail(errorf("la valeur de clé de la colonne %q n'est pas un nombre", column.Name));
      return text;
    default: break;
  }
  // A text "42" is written bare for an integer column but quoted for a character column, where the
  // comparison must stay one of texts so that "042" remains a different key.
  if (isNumericColumn(column) && isPlainDecimal(text)) return text;
  return quotedText(sgbd, text);
}

// Two keys over columns a and b give (a = 1 AND b = 2) OR (a = 3 AND b = 4), with each name passed
// through quote. One bad key fails the whole predicate.
Result<std::string> buildKeyPredicate(std::string_view sgbd, const std::function<std::string(std::string_view)>& quote,
                                      std::span<const driver::ColumnInfo> columns, std::span<const KeyMap> keys) {
  std::vector<const driver::ColumnInfo*> keyColumns;
  for (const driver::ColumnInfo& c : columns)
    if (c.IsPrimaryKey) keyColumns.push_back(&c);
  if (keyColumns.empty()) return fail("la table n'a pas de clé primaire: ses lignes ne peuvent pas être relues");
  // Without keys the result would be an empty text, which is no condition at all.
  if (keys.empty()) return fail("aucune ligne à relire");
  std::string out;
  for (const KeyMap& key : keys) {
    std::string terms;
    for (const driver::ColumnInfo* c : keyColumns) {
      auto it = key.find(c->Name);
      // Leaving the column out instead would shorten the condition, and a partial key can match
      // other rows.
      if (it == key.end()) return fail(errorf("la clé ne contient pas la colonne %q", c->Name));
      std::string literal = CVX_TRY(keyLiteral(sgbd, it->second, *c));
      if (!terms.empty()) terms += " AND ";
      terms += quote(c->Name) + " = " + literal;
    }
    if (!out.empty()) out += " OR ";
    out += "(" + terms + ")";
  }
  return out;
}

// Turns a Decimal that is a whole 64-bit integer into an Int64 and copies every other value as it
// is. Thus "42" becomes 42, while "42.0", "1e3" and "9223372036854775808" stay decimals.
KeyMap normalizeOverride(const KeyMap& values) {
  KeyMap out;
  for (const auto& [name, v] : values) {
    const auto* number = std::get_if<sql::Decimal>(&v);
    if (!number) {
      out.emplace(name, v);
      continue;
    }
    const std::string& text = number->text;
    std::int64_t n = 0;
    // from_chars succeeds on a leading number and stops at the first other character: "12.5" gives
    // 12 with end on the point. Hence the check below that the whole text was used.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (ec == std::errc() && end == text.data() + text.size()) out.emplace(name, sql::Value(n));
    else out.emplace(name, v);  // kept exact: a fraction, an exponent or more than 64 bits
  }
  return out;
}

}  // namespace cvx::transfer
