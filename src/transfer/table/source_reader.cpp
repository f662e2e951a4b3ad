/*
 * Builds the SELECT statements that read a source table and moves each fetched row into a vector
 * of sql::Value. Streaming and counting go through the source driver, and a failure comes back
 * wrapped with the table's name. RowScan sorts the columns into kinds once; for each row the
 * caller then runs prepareRowScan, the cursor's Scan on the returned targets, and finalizeRowScan
 * on the same vector.
 */
#include "transfer/table/detail/source_reader.hpp"

#include "base/format.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::transfer {

SourceReader NewSourceReader(std::shared_ptr<driver::Driver> source) { return SourceReader(std::move(source)); }

Result<std::unique_ptr<driver::RowIterator>> SourceReader::StreamTableWithSchema(const Context& ctx,
                                                                                 std::string_view table) {
  std::string q = "SELECT * FROM " + source_->QuoteIdentifier(table);
  auto it = source_->StreamRows(ctx, q);
  if (!it) return fail(errorf("stream rows from %s: %w", table, it.error()));
  return it;
}

Result<std::unique_ptr<driver::RowIterator>> SourceReader::StreamTableWhere(const Context& ctx, std::string_view table,
                                                                            std::string_view predicate) {
  // The predicate is appended as it stands, so the caller supplies a complete condition with its
  // identifiers already quoted.
  std::string q = "SELECT * FROM " + source_->QuoteIdentifier(table) + " WHERE ";
  q += predicate;
  auto it = source_->StreamRows(ctx, q);
  if (!it) return fail(errorf("stream selected rows from %s: %w", table, it.error()));
  return it;
}

Result<std::int64_t> SourceReader::CountRows(const Context& ctx, std::string_view table) {
  auto it = source_->StreamRows(ctx, "SELECT COUNT(*) FROM " + source_->QuoteIdentifier(table));
  if (!it) return fail(errorf("count rows in %s: %w", table, it.error()));
  auto& rows = **it;
  // Starts as a failure, so a result with neither a row nor a cursor error is reported instead of
  // passing for zero.
  Result<std::int64_t> out = fail(errorf("count rows in %s: no result returned", table));
  if (rows.Next()) {
    std::int64_t n = 0;
    if (auto r = rows.Scan(&n); !r) out = fail(errorf("scan count for %s: %w", table, r.error()));
    else out = n;
  } else if (auto r = rows.Err(); !r) {
    out = fail(errorf("count rows in %s: %w", table, r.error()));
  }
  (void)rows.Close();  // the count, or its error, is what the caller needs
  return out;
}

RowScan::RowScan(std::span<const driver::ColumnInfo> columns) {
  kinds_.reserve(columns.size());
  for (const auto& c : columns) {
    if (driver::ColumnMayCarryLargeBinary(c)) kinds_.push_back(Target::LargeBinary);
    else if (c.GoType == "decimal") kinds_.push_back(Target::Decimal);
    else kinds_.push_back(Target::Slot);
  }
  // Both holders span all columns, so one index serves kinds, holders and values. They are not
  // resized afterwards, which keeps the addresses given to the scan valid.
  bytes_.resize(kinds_.size());
  texts_.resize(kinds_.size());
  targets_.reserve(kinds_.size());
}

std::span<const sql::Dest> RowScan::prepareRowScan(std::vector<sql::Value>& values) {
  // Clearing first drops the previous row's values. Slot targets point into this vector, so it
  // must not be resized before finalizeRowScan.
  values.clear();
  values.resize(kinds_.size());
  targets_.clear();
  for (size_t i = 0; i < kinds_.size(); ++i) {
    switch (kinds_[i]) {
      case Target::LargeBinary:
        bytes_[i].reset();
        targets_.emplace_back(&bytes_[i]);
        break;
      case Target::Decimal:
        texts_[i].reset();
        targets_.emplace_back(&texts_[i]);
        break;
      case Target::Slot: targets_.emplace_back(&values[i]); break;
    }
  }
  return targets_;
}

void RowScan::finalizeRowScan(std::vector<sql::Value>& values) {
  for (size_t i = 0; i < kinds_.size() && i < values.size(); ++i) {
    switch (kinds_[i]) {
      case Target::LargeBinary:
        // A holder still empty after the scan becomes NULL.
        if (bytes_[i]) values[i] = std::move(*bytes_[i]);
        else values[i].set_null();
        bytes_[i].reset();
        break;
      case Target::Decimal:
        if (texts_[i]) values[i] = std::move(*texts_[i]);
        else values[i].set_null();
        texts_[i].reset();
        break;
      case Target::Slot: break;
    }
  }
}

}  // namespace cvx::transfer
