// The values check of the benchmarks: an order-independent checksum of every column of a table written by the
// program, compared with the same checksum of the engine's own load of the same rows. Each column is read as the
// reference table's type on both sides, so a value that the program changed on its way (a fraction rounded, a
// time cut) shows, while a wider destination type does not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "support/process.hpp"

namespace cvx::bench {

struct CheckedColumn {
  const char* name;
  const char* pgType;       // the reference table's type on PostgreSQL
  const char* mariadbType;  // the same, as MariaDB's CAST names it
};

// The columns of support/rows.hpp, in order.
inline const std::vector<CheckedColumn>& checkedColumns() {
  static const std::vector<CheckedColumn> columns{
      {"id", "integer", "SIGNED"},  {"customer_id", "integer", "SIGNED"},
      {"label", "text", "CHAR"},    {"amount", "numeric(12,2)", "DECIMAL(12,2)"},
      {"qty", "integer", "SIGNED"}, {"created_at", "timestamp", "DATETIME"},
      {"note", "text", "CHAR"},     {"flag", "boolean", "SIGNED"},
  };
  return columns;
}

// One text per column: the count of its non-null values and the sum of a 60-bit hash of each value's text.
inline std::vector<std::string> columnChecksums(driver::Driver& d, const std::string& engine,
                                                const std::string& table) {
  const bool pg = engine == "postgresql";
  std::string select;
  for (const CheckedColumn& c : checkedColumns()) {
    const std::string q = d.QuoteIdentifier(c.name);
    std::string part = pg ? "count(" + q + ")::text || ':' || coalesce(sum(('x' || substr(md5(CAST(" + q + " AS " +
                                c.pgType + ")::text), 1, 15))::bit(60)::bigint), 0)::text"
                          : "CONCAT(COUNT(" + q + "), ':', COALESCE(SUM(CAST(CONV(SUBSTR(MD5(CAST(" + q + " AS " +
                                c.mariadbType + ")), 1, 15), 16, 10) AS UNSIGNED)), 0))";
    select += (select.empty() ? "" : ", ") + part;
  }
  const std::string query = "SELECT " + select + " FROM " + d.QuoteIdentifier(table);
  auto rows = d.StreamRows(Context(), query);
  if (!rows) die("checksum of " + table + ": " + rows.error().text());
  if (!(*rows)->Next()) die("checksum of " + table + ": no row");
  std::vector<std::string> sums(checkedColumns().size());
  std::vector<sql::Dest> dest;
  for (std::string& s : sums) dest.emplace_back(&s);
  if (auto r = (*rows)->Scan(std::span<const sql::Dest>(dest)); !r)
    die("checksum of " + table + ": " + r.error().text());
  (void)(*rows)->Close();
  return sums;
}

// Ends the benchmark, naming the first column whose values differ, unless `table` holds the values of `reference`.
inline void checkValues(driver::Driver& d, const std::string& engine, const std::string& table,
                        const std::string& reference) {
  const auto got = columnChecksums(d, engine, table);
  const auto want = columnChecksums(d, engine, reference);
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      die(engine + ": " + table + "." + checkedColumns()[i].name + " differs from " + reference + " (" + got[i] +
          " against " + want[i] + ")");
    }
  }
}

}  // namespace cvx::bench
