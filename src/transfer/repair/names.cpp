/*
 * Builds the SQL fragments and message texts that repair code assembles, leaving identifier
 * quoting to the function the caller passes in, and also runs count queries and recognises plain
 * numeric defaults.
 */
#include "transfer/repair/detail/names.hpp"

#include <algorithm>
#include <cctype>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::transfer {
namespace {

// Empty text is refused, which is what rules out "5." and ".5" as numbers below.
bool isDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string QuotedNames(const std::vector<std::string>& names, QuoteName quote) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote(n);
  }
  return out;
}

// Each part is quoted separately, so a dot inside a name is not read as the separator.
std::string QualifiedName(std::string_view ns, std::string_view table, QuoteName quote) {
  if (ns.empty()) return quote(table);
  return quote(ns) + "." + quote(table);
}

// The test and joiner are inserted as raw SQL; only the names are quoted. No columns gives an
// empty string.
std::string ColumnConditions(const std::vector<std::string>& columns, std::string_view test, std::string_view joiner,
                             QuoteName quote) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += joiner;
    out += quote(c) + std::string(test);
  }
  return out;
}

std::string CatalogueLines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += "\n\t\t";
    out += p;
  }
  return out;
}

// A negative count means unknown and leaves the estimate out; 0 is still shown.
std::string TableSubject(std::string_view sourceName, std::int64_t rows) {
  std::string out = "La table « " + std::string(sourceName) + " »";
  if (rows >= 0) out += sprintf(" (environ %d lignes)", rows);
  return out;
}

std::string CommentText(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// No values are bound, so names in the query must already be quoted.
Result<std::int64_t> QueryCount(sql::DB& db, const Context& ctx, const std::string& query) {
  std::int64_t n = 0;
  CVX_TRY(db.query_row(ctx, query).scan(&n));
  return n;
}

// '-1.50' in quotes gives -1.50, exactly as written; 1.2.3 fails because "2.3" after the first
// point is not all digits.
std::optional<std::string> bareNumericDefault(std::string_view defaultValue) {
  std::string_view v = unicode::trim_space(defaultValue);
  if (v.size() > 1 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  std::string_view digits = v;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  auto point = digits.find('.');
  if (point == std::string_view::npos) {
    if (!isDigits(digits)) return std::nullopt;
  } else if (!isDigits(digits.substr(0, point)) || !isDigits(digits.substr(point + 1))) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace cvx::transfer
