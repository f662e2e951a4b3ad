// Types, keys and indexes of an HFSQL table inferred from a sample of its rows and from the naming
// conventions of French and English business databases.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/hfsql/detail/hfsql.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::driver {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with leading zeros up to the width (the sign counts in the width).
std::string padded(long v, size_t width) {
  // The minus sign takes one place of the width: -5 at width 4 becomes "-005". A number already as
  // wide as asked is returned whole, never cut.
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string sign = v < 0 ? "-" : "";
  if (sign.size() + digits.size() < width) digits.insert(0, width - sign.size() - digits.size(), '0');
  return sign + digits;
}

// The four list helpers compare byte for byte and fold no case, so callers pass text already
// lowered (or raised, for type names) to match the spelling in the list.
template <class List>
bool starts_with_any(std::string_view s, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return s.starts_with(p); });
}
template <class List>
bool ends_with_any(std::string_view s, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return s.ends_with(p); });
}
template <class List>
bool contains_any(std::string_view s, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return s.contains(p); });
}
template <class List>
bool equals_any(std::string_view s, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return s == p; });
}

std::string trimmed_lower(std::string_view s) { return unicode::to_lower(unicode::trim_space(s)); }

// The inference's fixed patterns, compiled once.
const RE2& uuidPattern() {
  // Hyphenated form only, 36 characters in either case; braces or 32 bare digits do not match.
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}
const RE2& timeOfDayPattern() {
  // Shape only, with optional seconds: 08:30 and 08:30:15 match, and so does 99:99, since no range
  // is checked.
  static const RE2 re(R"(^\d{2}:\d{2}(:\d{2})?$)");
  return re;
}
const RE2& durationPattern() {
  // Units must come in this order, each at most once, and every number needs its unit: 2h30m
  // matches, 2h30 does not. All three groups are optional, so the pattern also matches an empty
  // string and its caller has to rule that out.
  static const RE2 re(R"(^(\d+[hHjJ])?(\d+[mM])?(\d+[sS])?$)");
  return re;
}
const RE2& postalCodePattern() {
  static const RE2 re(R"(^\d{4,5}$)");
  return re;
}
// Calling the four functions from a namespace-scope initialiser compiles the patterns while the
// program starts, so the first sampled value does not pay for it.
[[maybe_unused]] const bool patternsReady =
    (uuidPattern(), timeOfDayPattern(), durationPattern(), postalCodePattern(), true);

// ---- name rules ----------------------------------------------------------------------------------------

bool isIdentifierColumnName(std::string_view name) {
  std::string_view t = unicode::trim_space(name);
  std::string l = unicode::to_lower(t);
  // Accepts id, id_client and client_id here. Names without an underscore go on to the test below,
  // where the capital after the prefix decides: idClient and IDCLIENT pass, idclient does not.
  if (l == "id" || l.starts_with("id_") || l.ends_with("_id")) return true;
  if (t.size() <= 2 || !unicode::equal_fold(t.substr(0, 2), "id")) return false;
  // The third character, not its first byte: idÉtat is an identifier, idéal is not.
  auto [third, n] = unicode::decode_rune(t, 2);
  // A negative rune is refused before the cast, so a failed decode can't be taken for a capital
  // letter.
  return third >= 0 && unicode::is_upper(static_cast<char32_t>(third));
}

bool isExplicitBooleanColumnName(std::string_view name) {
  static constexpr std::string_view exact[] = {"actif",    "active",     "enabled", "flag",    "newsletter",
                                               "approuve", "principale", "visible", "supprime"};
  // The listed words must be the whole name, while is_ and has_ are prefixes: actif and is_paid
  // match, actif_depuis does not.
  std::string l = trimmed_lower(name);
  return l.starts_with("is_") || l.starts_with("has_") || equals_any(l, exact);
}

// Expects a lower-cased name. Lowering keeps accents, which is why cout and coût are both listed.
bool isMonetaryName(std::string_view l) {
  static constexpr std::string_view begins[] = {"prix",  "montant", "tarif",   "cout",   "coût",
                                                "total", "solde",   "balance", "credit", "debit"};
  static constexpr std::string_view ends[] = {"_ht", "_ttc", "_tva", "_net", "_brut"};
  static constexpr std::string_view includes[] = {"frais",      "remise", "reduction", "facture", "paiement",
                                                  "commission", "marge",  "benefice",  "depense", "recette"};
  return starts_with_any(l, begins) || ends_with_any(l, ends) || contains_any(l, includes);
}

bool columnNameImpliesTextualPayload(std::string_view name) {
  static constexpr std::string_view ends[] = {"txt", "text",        "libelle",      "comment",     "commentaire",
                                              "obs", "observation", "observations", "description", "desc"};
  // Tests the end of the normalised name, so the last word decides what the column holds.
  return ends_with_any(normalizeHFSQLColumnHint(name), ends);
}

// Expects a lower-cased name. Endings in _id are absent because inferStructure indexes integer
// columns of that kind in its own first pass.
bool isLookupKeyName(std::string_view l) {
  static constexpr std::string_view ends[] = {"_cc", "_rrdi", "_code", "_ref", "_num", "_no", "_uid", "_guid"};
  static constexpr std::string_view begins[] = {"code_", "ref_", "user_", "pdv_"};
  return ends_with_any(l, ends) || starts_with_any(l, begins);
}

bool isTokenColumnName(std::string_view l) { return l.contains("jti") || l.contains("token"); }

// clients → clients, client; adresses → adresses, adresse, adress; bureaux → bureaux, bureau.
std::vector<std::string> singularAndPluralForms(const std::string& t) {
  // The unchanged name always comes first. The length checks leave very short names alone: a
  // two-letter table name ending in s is not cut to a single letter.
  std::vector<std::string> forms{t};
  if (t.ends_with("s") && t.size() > 2) forms.push_back(t.substr(0, t.size() - 1));
  if (t.ends_with("es") && t.size() > 3) forms.push_back(t.substr(0, t.size() - 2));
  if (t.ends_with("x") && t.size() > 2) forms.push_back(t.substr(0, t.size() - 1));
  return forms;
}

// Ties the column to this very table: for clients it accepts id, id_client, idclient, client_id
// and clientid, also with the plural, but not commande_id, which isIdentifierColumnName would
// accept.
bool isLikelyPrimaryIdentifierName(std::string_view table, std::string_view column) {
  std::string c = trimmed_lower(column);
  if (c == "id") return true;
  for (const auto& f : singularAndPluralForms(trimmed_lower(table))) {
    if (c == "id_" + f || c == "id" + f || c == f + "_id" || c == f + "id") return true;
  }
  return false;
}

// ---- value classification ------------------------------------------------------------------------------

bool hasBinaryFileMagic(std::string_view b) {
  // Plain char may be signed, and then a byte of 0xFF would compare as -1; the cast makes the
  // comparisons with 0xFF and 0x89 hold.
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return true;
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return true;
  if (b.size() >= 3 && b.substr(0, 3) == "GIF") return true;
  return b.size() >= 4 && b.substr(0, 4) == "%PDF";
}

bool isTextContent(std::string_view b) {
  if (b.empty()) return true;
  if (hasBinaryFileMagic(b)) return false;
  if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) return true;
  // Judges the first 200 bytes at most. Tab, line breaks and zero bytes are not counted as control
  // characters, nor are bytes from 0x80 up, so accented text in UTF-8 or a single-byte code page
  // passes. With 200 bytes examined, 19 control characters still mean text and 20 mean binary.
  size_t examined = std::min<size_t>(b.size(), 200);
  size_t control = 0;
  for (size_t i = 0; i < examined; ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F) ++control;
  }
  return static_cast<double>(control) / static_cast<double>(examined) < 0.1;
}

// Recognises 2024-01-31, 31/01/2024 and 20240131 by shape, without checking month or day. For the
// two separated forms anything after the tenth character is ignored, so 2024-01-31 10:20:30 passes
// too and classifyValue tells it from a plain date by its length.
bool isDatePattern(std::string_view s) {
  auto digits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!is_ascii_digit(s[i])) return false;
    }
    return true;
  };
  if (s.size() < 8) return false;
  if (s.size() >= 10) {
    if (s[4] == '-' && s[7] == '-') return digits(0, 4) && digits(5, 7) && digits(8, 10);
    if (s[2] == '/' && s[5] == '/') return digits(0, 2) && digits(3, 5) && digits(6, 10);
    return false;
  }
  return s.size() == 8 && digits(0, 8);
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::string_view d = s;
  // One optional sign: "+-5" is not a number.
  bool plus = !d.empty() && d.front() == '+';
  // std::from_chars takes a minus sign but refuses a plus, so the plus is removed by hand. What
  // follows it must then not be another sign.
  if (plus) d.remove_prefix(1);
  if (d.empty() || d.front() == '+' || (d.front() == '-' && (plus || d.size() == 1))) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The whole text must be consumed, and a value outside 64 bits is refused. classifyValue then
  // tries it as a float, so a 20-digit number such as 99999999999999999999 counts as a float, not
  // as text.
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return v;
}

// Takes a copy because the first comma is rewritten as a decimal point: 12,5 is read as 12.5. A
// grouped number such as 1,234.5 becomes 1.234.5, stops at the second point and is refused. The
// NaN and +Inf texts from valueToString do parse, so they count as floats.
bool parsesAsFloat(std::string s) {
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  std::string_view d = s;
  bool plus = !d.empty() && d.front() == '+';
  if (plus) d.remove_prefix(1);
  if (d.empty() || d.front() == '+' || (plus && d.front() == '-')) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  return ec == std::errc() && p == d.data() + d.size();
}

// The fields start at the opposite extremes, so the first integer seen replaces both.
void takeInt(colSampleStats& st, std::int64_t v) {
  st.minInt = std::min(st.minInt, v);
  st.maxInt = std::max(st.maxInt, v);
}

// Puts a non-null value into the first class that fits, so the order of the tests matters. Text
// that fits none raises no counter but still counts in n(), which lowers every ratio in
// resolveColumn. The driver's own kind decides for booleans, times and binary bytes; the rest is
// judged by its text s.
void classifyValue(colSampleStats& st, const sql::Value& v, const std::string& s) {
  switch (v.kind()) {
    case sql::Kind::Bool:
      ++st.boolCount;
      ++st.unambiguousBoolCount;
      return;
    case sql::Kind::Time:
      // valueToString writes exact midnight as the date alone, ten characters. It also drops
      // fractions, so a time just after midnight reads 00:00:00 and counts as a date as well.
      if (s.size() == 10 || (s.size() >= 19 && s.substr(11, 8) == "00:00:00")) ++st.dateCount;
      else ++st.datetimeCount;
      return;
    case sql::Kind::Bytes: {
      const auto& b = std::get<Bytes>(v);
      std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
      if (hasBinaryFileMagic(raw) || !isTextContent(raw)) {
        ++st.binaryCount;
        return;
      }
      // Bytes that hold readable text go on to the text rules below, just like a string value.
      break;
    }
    default: break;
  }
  if (RE2::FullMatch(s, uuidPattern())) {
    ++st.uuidCount;
    return;
  }
  // A 0 or 1 can be a flag or a number, so it counts as both. Neither raises unambiguousBoolCount,
  // which leaves resolveColumn to decide from the other values and the column's name.
  if (s == "0" || s == "1") {
    ++st.boolCount;
    ++st.intCount;
    takeInt(st, s == "1" ? 1 : 0);
    return;
  }
  static constexpr std::string_view boolWords[] = {"true", "false", "vrai", "faux", "oui", "non"};
  if (equals_any(unicode::to_lower(s), boolWords)) {
    ++st.boolCount;
    ++st.unambiguousBoolCount;
    return;
  }
  if (RE2::FullMatch(s, timeOfDayPattern())) {
    ++st.timeCount;
    return;
  }
  // Must come before parseInt64, or a compact date such as 20240131 would count as an integer.
  if (isDatePattern(s)) {
    if (s.size() <= 10) ++st.dateCount;
    else ++st.datetimeCount;
    return;
  }
  // The empty check keeps blank text out of the durations, since the pattern would match it. Blank
  // text ends up in no class.
  if (!s.empty() && RE2::FullMatch(s, durationPattern())) {
    ++st.durationCount;
    return;
  }
  if (auto i = parseInt64(s)) {
    ++st.intCount;
    takeInt(st, *i);
    // Notes that storing the value as a number would lose characters: 01234 would come back as
    // 1234. resolveColumn refuses an integer type once this is set.
    if (s.size() >= 2 && s[0] == '0') st.hasLeadingZero = true;
    if (RE2::FullMatch(s, postalCodePattern())) ++st.postalCodeCount;
    return;
  }
  if (parsesAsFloat(s)) ++st.floatCount;
}

// ---- resolution ----------------------------------------------------------------------------------------

void setType(ColumnInfo& col, std::string dataType, std::string goType) {
  col.DataType = std::move(dataType);
  col.GoType = std::move(goType);
}

// Sizes the text from the longest sample, counted in bytes, with room to spare because later rows
// may be longer: 12 bytes give VARCHAR(50), 201 give VARCHAR(500). Line breaks or more than 500
// bytes give TEXT. One-byte values with at most five distinct forms give CHAR(1).
void resolveAsString(ColumnInfo& col, const colSampleStats& st) {
  col.GoType = "string";
  if (st.hasNewlines || st.maxLen > 500) {
    col.DataType = "TEXT";
    col.MaxLength = 0;
    return;
  }
  if (st.maxLen <= 1 && st.distinctCount <= 5) {
    col.DataType = "CHAR(1)";
    col.MaxLength = 1;
    return;
  }
  int w = 500;
  if (st.maxLen <= 0) w = 255;
  else if (st.maxLen <= 5) w = 10;
  else if (st.maxLen <= 20) w = 50;
  else if (st.maxLen <= 80) w = 100;
  else if (st.maxLen <= 200) w = 255;
  col.DataType = sprintf("VARCHAR(%d)", w);
  col.MaxLength = w;
}

void resolveNumeric(ColumnInfo& col, std::string_view l) {
  // A money name gets an exact type with four decimals, leaving 15 digits before the point; other
  // numbers become floating point. The name must already be lower-cased.
  if (isMonetaryName(l)) {
    setType(col, "DECIMAL(19,4)", "decimal");
    col.Precision = 19;
    col.Scale = 4;
    return;
  }
  setType(col, "DOUBLE PRECISION", "float64");
}

// Used when the sample holds no value at all, so the name is the only evidence. The column is made
// nullable even if no row was read. The first matching rule wins: id_statut is an integer and
// date_statut a timestamp, although both contain statut.
void resolveFromName(ColumnInfo& col) {
  col.IsNullable = true;
  const std::string l = unicode::to_lower(col.Name);
  if (isIdentifierColumnName(col.Name)) {
    setType(col, "INTEGER", "int64");
    // Only the bare name id is flagged as the key here. inferStructure adds no PK_ index for it,
    // because it asks for at least one sampled value.
    if (unicode::equal_fold(unicode::trim_space(col.Name), "id")) {
      col.IsPrimaryKey = true;
      col.IsAutoIncr = true;
    }
  } else if (l.starts_with("date") || l.ends_with("_at") || l.ends_with("_date")) {
    setType(col, "TIMESTAMP", "time.Time");
  } else if (isExplicitBooleanColumnName(col.Name)) {
    setType(col, "BOOLEAN", "bool");
  } else if (isMonetaryName(l)) {
    setType(col, "DECIMAL(19,4)", "float64");
    col.Precision = 19;
    col.Scale = 4;
  } else if (ColumnNameImpliesBinaryMemo(l)) {
    setType(col, "BLOB", "[]byte");
  } else if (l.contains("uuid")) {
    setType(col, "UUID", "string");
  } else if (l.starts_with("json") || l.ends_with("_json")) {
    setType(col, "JSON", "string");
  } else if (l.contains("duree") || l.contains("duration")) {
    setType(col, "BIGINT", "int64");
  } else if (l.contains("statut") || l.contains("status") || l.ends_with("_enum")) {
    setType(col, "VARCHAR(100)", "string");
    col.MaxLength = 100;
  } else if (contains_any(l, std::array<std::string_view, 4>{"geo", "lat", "lon", "wkt"})) {
    setType(col, "TEXT", "string");
  } else {
    setType(col, "VARCHAR(255)", "string");
    col.MaxLength = 255;
  }
}

}  // namespace

bool IsLikelyIdentifierKey(std::string_view table, std::string_view column) {
  // Wider than the key test in inferStructure: client_id is accepted in any table, not just in
  // clients.
  return isLikelyPrimaryIdentifierName(table, column) || isIdentifierColumnName(column);
}

bool IsIndexableColumn(const ColumnInfo& col) {
  if (col.GoType == "[]byte") return false;
  std::string t = unicode::to_upper(col.DataType);
  // These types can carry a MaxLength of 0, which would pass the length test below, so they are
  // refused by name first. A column of 255 passes and one of 256 does not.
  if (contains_any(t, std::array<std::string_view, 4>{"TEXT", "BLOB", "JSON", "MEMO"})) return false;
  return col.MaxLength < 256;
}

// ---- sampling ------------------------------------------------------------------------------------------

std::string valueToString(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::Int64: return std::to_string(std::get<std::int64_t>(v));
    case sql::Kind::Bool: return std::get<bool>(v) ? "1" : "0";
    case sql::Kind::Float64: {
      double d = std::get<double>(v);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[512];
      // Writes the shortest plain digits that read back to the same double, without an exponent;
      // 512 characters hold even the largest and smallest doubles. A whole number gets no decimal
      // point, so 3.0 becomes "3" and classifyValue counts it as an integer.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, p) : format_float(d);
    }
    case sql::Kind::Bytes: {
      const auto& b = std::get<Bytes>(v);
      // Drops zero padding at the end only; zero bytes inside the value stay.
      size_t n = b.size();
      while (n > 0 && b[n - 1] == 0) --n;
      return std::string(reinterpret_cast<const char*>(b.data()), n);
    }
    case sql::Kind::Time: {
      const auto& t = std::get<WallTime>(v);
      std::string out = padded(t.year, 4) + "-" + padded(t.month, 2) + "-" + padded(t.day, 2);
      // classifyValue relies on this short form to tell dates from timestamps. Fractions of a
      // second are left out, so two values within the same second count as one in distinctCount.
      if (t.hour == 0 && t.minute == 0 && t.second == 0 && t.nanosecond == 0) return out;
      return out + " " + padded(t.hour, 2) + ":" + padded(t.minute, 2) + ":" + padded(t.second, 2);
    }
    case sql::Kind::Text: return std::get<std::string>(v);
    default: return sql::to_string(v);
  }
}

void recordSample(colSampleStats& st, const sql::Value& v) {
  ++st.sampleCount;
  // Nulls stop here, so maxLen, values and the class counters describe non-null samples only, and
  // values holds n() entries.
  if (v.is_null()) {
    ++st.nullCount;
    return;
  }
  std::string s = valueToString(v);
  st.maxLen = std::max(st.maxLen, static_cast<int>(s.size()));
  if (s.find('\n') != std::string::npos || s.find('\r') != std::string::npos) st.hasNewlines = true;
  classifyValue(st, v, s);
  st.values.push_back(std::move(s));
}

void finishSampleStats(colSampleStats& st) {
  // Compares the text forms. Until this has run distinctCount is 0, and both resolveColumn and
  // inferStructure would misjudge the column.
  st.distinctCount = static_cast<int>(std::unordered_set<std::string>(st.values.begin(), st.values.end()).size());
}

std::vector<colSampleStats> hfsqlInferenceEngine::collectSamples(const Context& ctx, std::string_view table,
                                                                 size_t columns) const {
  // One entry per column exists whatever happens next. If the query fails they are returned empty,
  // n() is 0, and resolveColumn falls back to the names.
  std::vector<colSampleStats> stats(columns);
  auto rows = db_->query(ctx, sprintf("SELECT TOP %d * FROM %s", kHFSQLSampleRows, quote_(table)));
  if (!rows) return stats;
  std::vector<sql::Value> row(columns);
  std::vector<sql::Dest> dest;
  dest.reserve(columns);
  // The destinations point into row, which must not be resized while rows are being read. Each
  // scan overwrites the same values, so they are recorded before the next row.
  for (auto& v : row) dest.emplace_back(&v);
  for (int read = 0; read < kHFSQLSampleRows && rows->next(); ++read) {
    // A row that fails to scan is not counted for any column; the rows before it are kept.
    if (!rows->scan(dest)) break;
    for (size_t i = 0; i < columns; ++i) recordSample(stats[i], row[i]);
  }
  (void)rows->close();  // the sample is read; its end does not matter
  for (auto& st : stats) finishSampleStats(st);
  return stats;
}

void hfsqlInferenceEngine::resolveColumn(ColumnInfo& col, const colSampleStats& st) {
  col.IsNullable = st.nullCount > 0;
  const int n = st.n();
  // Must come before the ratios, which divide by n. resolveFromName also replaces the nullable
  // flag set above.
  if (n == 0) {
    resolveFromName(col);
    return;
  }
  const std::string l = unicode::to_lower(col.Name);
  auto ratio = [n](int count) { return static_cast<double>(count) / static_cast<double>(n); };

  // Rules run from the strongest evidence to the weakest, and the first match ends the search. A
  // name that promises text beats the values, so a description column holding only 0 and 1 stays
  // text.
  if (columnNameImpliesTextualPayload(col.Name) && !isIdentifierColumnName(col.Name)) {
    resolveAsString(col, st);
  } else if (st.binaryCount > 0 && (ratio(st.binaryCount) > 0.5 || ColumnNameImpliesBinaryMemo(col.Name))) {
    setType(col, "BLOB", "[]byte");
  } else if (ratio(st.uuidCount) > 0.8) {
    setType(col, "UUID", "string");
    col.MaxLength = 36;
  } else if (ratio(st.boolCount) > 0.9) {
    // More than two distinct texts cannot be a plain flag: oui, OUI and non are three and give a
    // string type. A column of 0 and 1 alone becomes BOOLEAN only under a name such as actif or
    // is_paid, and INTEGER otherwise.
    if (st.distinctCount > 2) resolveAsString(col, st);
    else if (st.unambiguousBoolCount > 0 || isExplicitBooleanColumnName(col.Name)) setType(col, "BOOLEAN", "bool");
    else setType(col, "INTEGER", "int64");
  } else if (ratio(st.dateCount) > 0.8) {
    setType(col, "DATE", "time.Time");
  } else if (ratio(st.timeCount) > 0.8) {
    setType(col, "TIME", "time.Time");
  } else if (ratio(st.datetimeCount) > 0.8) {
    setType(col, "TIMESTAMP", "time.Time");
  } else if (ratio(st.durationCount) > 0.5) {
    setType(col, "BIGINT", "int64");
  } else if (st.postalCodeCount > 0 && st.hasLeadingZero && ratio(st.postalCodeCount + st.intCount) > 0.8) {
    // Codes written with leading zeros (postal codes) stay text.
    int w = std::max(st.maxLen, 10);
    setType(col, sprintf("VARCHAR(%d)", w), "string");
    col.MaxLength = w;
  } else if (ratio(st.intCount) > 0.9 && !st.hasLeadingZero) {
    // The sampled range picks the width: a maximum of 2147483647 still fits INTEGER, 2147483648
    // needs BIGINT.
    bool wide = st.maxInt > 2147483647LL || st.minInt < -2147483648LL;
    setType(col, wide ? "BIGINT" : "INTEGER", "int64");
    if (l == "id" && st.minInt > 0) {
      col.IsPrimaryKey = true;
      col.IsAutoIncr = true;
    }
  } else if (ratio(st.intCount + st.floatCount) > 0.9) {
    resolveNumeric(col, l);
  } else {
    resolveAsString(col, st);
  }
}

// Run it after the types are resolved, because it tests GoType, and with stats in the same order
// as cols. The first pass picks the key and indexes identifier columns; the second adds lookup
// indexes and skips what the first has handled.
std::vector<IndexInfo> hfsqlInferenceEngine::inferStructure(std::string_view table, std::vector<ColumnInfo>& cols,
                                                            const std::vector<colSampleStats>& stats) {
  std::vector<IndexInfo> indexes;
  auto plainIndex = [&](const std::string& column) {
    IndexInfo idx;
    idx.Name = sprintf("IDX_%s_%s", table, column);
    idx.Columns = std::vector<std::string>{column};
    indexes.push_back(std::move(idx));
  };
  const colSampleStats none;
  // A column without statistics gets empty ones: n() is 0, so it can't be taken as unique or
  // become the key.
  auto statsOf = [&](size_t i) -> const colSampleStats& { return i < stats.size() ? stats[i] : none; };

  // If any column is named after the table, the first-column fallback below is off: in clients, a
  // leading idsociete is no candidate when id_client follows.
  bool anyPrimaryName = std::any_of(cols.begin(), cols.end(),
                                    [&](const ColumnInfo& c) { return isLikelyPrimaryIdentifierName(table, c.Name); });
  bool keyChosen = false;
  std::set<std::string> foreignKeyLike;

  for (size_t i = 0; i < cols.size(); ++i) {
    ColumnInfo& col = cols[i];
    const colSampleStats& st = statsOf(i);
    const std::string l = unicode::to_lower(col.Name);
    const int n = st.n();
    // Unique within the sample only; nulls are left out of both counts.
    bool unique = n >= 1 && st.distinctCount == n;
    bool candidate =
        isLikelyPrimaryIdentifierName(table, col.Name) || (i == 0 && !anyPrimaryName && l.starts_with("id"));
    // The first candidate that passes becomes the key, and later ones can't replace it. Zero or
    // negative values rule a column out.
    if (col.GoType == "int64" && candidate && unique && st.minInt > 0 && !keyChosen) {
      keyChosen = true;
      col.IsPrimaryKey = true;
      col.IsAutoIncr = true;
      IndexInfo pk;
      pk.Name = sprintf("PK_%s", table);
      pk.Columns = std::vector<std::string>{col.Name};
      pk.IsUnique = true;
      pk.IsPrimary = true;
      indexes.push_back(std::move(pk));
    }
    // The chosen key is already marked auto-increment, so it gets no second index. The name is
    // lower-cased, so idclient counts here although isIdentifierColumnName would refuse it; the
    // int64 condition keeps text columns with such names out.
    if (col.GoType == "int64" && !col.IsAutoIncr &&
        (l.ends_with("_id") ||
         (l.size() > 2 && l.starts_with("id") && (l[2] == '_' || (l[2] >= 'a' && l[2] <= 'z'))))) {
      foreignKeyLike.insert(col.Name);
      plainIndex(col.Name);
    }
  }

  static constexpr std::string_view lookupNames[] = {"email",  "mail",   "nom",    "name", "reference",
                                                     "numero", "statut", "status", "etat"};
  for (const ColumnInfo& col : cols) {
    // Without this skip a column such as client_ref_id could be given two indexes of the same
    // name, or the key a redundant one.
    if (col.IsPrimaryKey || foreignKeyLike.contains(col.Name)) continue;
    const std::string l = unicode::to_lower(col.Name);
    // Times and the exact lookup names are indexed directly. Code-like and token names must also
    // pass IsIndexableColumn, so a token held as TEXT or VARCHAR(500) gets no index.
    if (col.GoType == "time.Time" || equals_any(l, lookupNames) || (isLookupKeyName(l) && IsIndexableColumn(col)) ||
        (isTokenColumnName(l) && IsIndexableColumn(col))) {
      plainIndex(col.Name);
    }
  }
  return indexes;
}

}  // namespace cvx::driver
