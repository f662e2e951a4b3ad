/*
 * Builds the small SQL text pieces that statements on named tables and columns are assembled from,
 * and runs count queries. The text builders depend on their arguments alone and leave quoting to
 * the function the caller passes in; QueryCount is the one that touches the database.
 */
#include "transfer/repair_names.hpp"

namespace cvx::transfer {

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Testing the index keeps the separator around empty parts: "", "a" with "," gives ",a".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string QuotedNames(const std::vector<std::string>& names, QuoteName quote) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote(n);
  }
  return out;
}

std::string QualifiedName(std::string_view ns, std::string_view table, QuoteName quote) {
  if (ns.empty()) return quote(table);
  return quote(ns) + "." + quote(table);
}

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
    // A leading empty part adds no line break, because the test is on the text so far.
    if (!out.empty()) out += "\n\t\t";
    out += p;
  }
  return out;
}

Result<std::int64_t> QueryCount(sql::DB& db, const Context& ctx, const std::string& query) {
  std::int64_t n = 0;
  if (auto r = db.query_row(ctx, query).scan(&n); !r) return fail(r.error());
  return n;
}

}  // namespace cvx::transfer
