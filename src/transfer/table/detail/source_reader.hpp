// Reading the source table: the three statements of a table transfer (all rows, the rows of a replay
// predicate, the row count) and the per-row scan targets of the streaming loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::transfer {

// Used by one table transfer at a time; the driver's pool is shared. The caller closes the cursors it
// returns.
class SourceReader {
 public:
  explicit SourceReader(std::shared_ptr<driver::Driver> source) : source_(std::move(source)) {}

  // "SELECT * FROM <quoted table>"; fails with "stream rows from %s: %w".
  Result<std::unique_ptr<driver::RowIterator>> StreamTableWithSchema(const Context& ctx, std::string_view table);
  // "SELECT * FROM <quoted table> WHERE <predicate>", the predicate as given; "stream selected rows from %s: %w".
  Result<std::unique_ptr<driver::RowIterator>> StreamTableWhere(const Context& ctx, std::string_view table,
                                                                std::string_view predicate);
  // "SELECT COUNT(*) FROM <quoted table>"; "count rows in %s: %w", "scan count for %s: %w", or
  // "count rows in %s: no result returned".
  Result<std::int64_t> CountRows(const Context& ctx, std::string_view table);

 private:
  std::shared_ptr<driver::Driver> source_;
};

SourceReader NewSourceReader(std::shared_ptr<driver::Driver> source);

// The scan targets of one source row. Built once per table from the source columns; for each row,
// prepareRowScan gives the targets over a fresh value list and finalizeRowScan completes that list, whose
// values then move on (never copied). A column that may carry a large binary value is scanned into a byte
// holder and a decimal column into a nullable text holder (the value is then the text, or null); every other
// column straight into its slot.
class RowScan {
 public:
  explicit RowScan(std::span<const driver::ColumnInfo> columns);

  size_t width() const { return kinds_.size(); }
  // Clears `values` to one null per column and returns the targets over it and the holders; valid until the
  // next prepareRowScan.
  std::span<const sql::Dest> prepareRowScan(std::vector<sql::Value>& values);
  // Moves the holders' contents into `values`.
  void finalizeRowScan(std::vector<sql::Value>& values);

 private:
  enum class Target : unsigned char { Slot, LargeBinary, Decimal };
  std::vector<Target> kinds_;
  std::vector<std::optional<Bytes>> bytes_;
  std::vector<std::optional<std::string>> texts_;
  std::vector<sql::Dest> targets_;
};

}  // namespace cvx::transfer
