// After a load: row counts, an aggregate checksum where both engines compute the same one, and the range of a
// single integer primary key, compared between a source table and its destination copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"

namespace cvx::transfer {

namespace VerificationStatus {
inline constexpr std::string_view Passed = "passed";
inline constexpr std::string_view Failed = "failed";
}  // namespace VerificationStatus

// One table's verification; absent checks leave their fields absent.
struct TableVerification {
  std::string TableName;
  std::string Status{VerificationStatus::Passed};
  std::int64_t SourceCount = 0;
  std::int64_t TargetCount = 0;
  std::int64_t Difference = 0;
  std::optional<bool> ChecksumMatch;
  std::optional<bool> KeyRangeMatch;
  std::string KeyColumn;
  std::optional<std::int64_t> SourceKeyMin;
  std::optional<std::int64_t> SourceKeyMax;
  std::optional<std::int64_t> TargetKeyMin;
  std::optional<std::int64_t> TargetKeyMax;

  json::Json to_json() const;
  static Result<TableVerification> from_json(const json::Json& j);
  friend bool operator==(const TableVerification&, const TableVerification&) = default;
};

// The minimum and maximum of a key on one side; null on an empty table.
struct keyRange {
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  friend bool operator==(const keyRange&, const keyRange&) = default;
};

// The checksum statement of an engine over an already quoted column list and rendered table. Engines whose
// statements compute the same checksum share a form; the other engines count only, with a constant 0.
std::string buildChecksumQueryWithRenderedTable(std::string_view sgbd, std::string_view quotedColumns,
                                                std::string_view renderedTable);

// "SELECT MIN(col), MAX(col) FROM table" over quoted names.
std::string keyRangeQuery(std::string_view quotedTable, std::string_view quotedColumn);
// The same range as an engine answers it from the key's index: on SQLite each bound in a subquery of its own,
// "SELECT (SELECT MIN(col) FROM table), (SELECT MAX(col) FROM table)"; elsewhere keyRangeQuery.
std::string keyRangeQueryFor(std::string_view sgbd, std::string_view quotedTable, std::string_view quotedColumn);

// Signed or unsigned integers of 8, 16, 32 or 64 bits or of the machine's word size.
bool isIntegerKind(std::string_view valueKind);

// The only primary-key column when there is exactly one and it holds integers.
std::optional<driver::ColumnInfo> singleIntegerPrimaryKey(const driver::TableSchema& schema);

// Compares a source table with its destination copy, one table per call; keeps no state of its own.
class VerificationEngine {
 public:
  VerificationEngine(std::shared_ptr<driver::Driver> source, std::shared_ptr<driver::Driver> target,
                     std::optional<logging::Logger> logger = std::nullopt);

  // Counts both sides, and compares checksums when asked. Fails only on an invalid destination object or an
  // unreadable count; a checksum that cannot be compared is logged and left absent.
  Result<TableVerification> VerifyTable(const Context& ctx, std::string_view sourceTable,
                                        const target::ObjectRef& targetObject, bool checksum) const;

  // Adds the key range comparison of a single integer primary key; never fails (a query problem is logged).
  void applyKeyRangeCheck(const Context& ctx, const driver::TableSchema* schema, const target::ObjectRef& targetObject,
                          TableVerification* verification) const;
  // The same with ranges already read (by `readKeyRanges` of that key column).
  void recordKeyRanges(const driver::TableSchema& schema, const driver::ColumnInfo& key,
                       const Result<std::pair<keyRange, keyRange>>& ranges, TableVerification* verification) const;

  // Whether the two checksums are equal; an error when they cannot be compared.
  Result<bool> compareChecksums(const Context& ctx, std::string_view sourceTable,
                                const target::ObjectRef& targetObject) const;

  Result<std::int64_t> getRowCount(const Context& ctx, std::string_view table) const;
  Result<std::int64_t> getTargetRowCount(const Context& ctx, const target::ObjectRef& targetObject) const;
  Result<std::string> buildChecksumQuery(std::string_view table, const std::vector<std::string>& columns) const;
  Result<std::string> buildTargetChecksumQuery(const target::ObjectRef& targetObject,
                                               const std::vector<std::string>& columns) const;
  // The source's and the destination's ranges of that column.
  Result<std::pair<keyRange, keyRange>> readKeyRanges(const Context& ctx, std::string_view table,
                                                      std::string_view column,
                                                      const target::ObjectRef& targetObject) const;

 private:
  std::shared_ptr<driver::Driver> source_;
  std::shared_ptr<driver::Driver> target_;
  logging::Logger logger_;
};

}  // namespace cvx::transfer
