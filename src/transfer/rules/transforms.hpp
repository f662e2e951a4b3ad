// Column transformations of a transfer schema: the checks of the recipes, and the per-table plan that gives
// the destination description, the destination name of every source column, and rewrites each source row.
//
// A plan is built once by the task that runs the table and only read afterwards, so several tasks may read
// it at once. It shares the source description it was built from, which must not change while it is used.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::transfer {

// The checks that need no table description: table and source column named, a known kind (exact lower-case
// text) with what it needs, one recipe per table and column (names compared trimmed and lower-cased).
Result<void> ValidateColumnTransformations(std::span<const domain::ColumnTransformation> recipes);

class ColumnTransformPlan {
 public:
  std::shared_ptr<const driver::TableSchema> SourceSchema;  // shared with the caller, never copied
  std::shared_ptr<const driver::TableSchema> TargetSchema;  // the destination table, a record of its own

  // One value per kept column, in destination order, from one value per source column in source order. The
  // row is taken by value: values move through into the output (a caller that still needs its row passes a
  // copy). Fails when the plan is not built or the row has the wrong number of values.
  Result<std::vector<sql::Value>> ApplyRow(std::vector<sql::Value> values) const;
  // The destination name of a source column: "" when omitted, the new name when renamed, else the name
  // trimmed. A name the table does not know comes back unchanged.
  std::string TargetColumnName(std::string_view name) const;
  bool IsOmitted(std::string_view name) const;

 private:
  friend Result<std::shared_ptr<const ColumnTransformPlan>> BuildColumnTransformPlan(
      std::shared_ptr<const driver::TableSchema> schema, std::span<const domain::ColumnTransformation> recipes);

  std::unordered_map<std::string, std::string> targetColumnNames;  // normalised source name -> destination name
  std::unordered_set<std::string> omittedColumns;                  // normalised source names
  // The value rewrite of each source position, read per row without any name or kind text work.
  enum class Op { None, Trim, Lowercase, Uppercase, SHA256, DefaultWhenNull };
  struct ColumnOp {
    Op kind = Op::None;
    std::string defaultValue;
  };
  std::vector<ColumnOp> operations;   // per source position
  std::vector<size_t> sourceIndexes;  // output value i comes from source value sourceIndexes[i]
};

// The plan of `schema`'s table under the recipes naming it (trimmed, ignoring case). Every recipe of the list
// passes ValidateColumnTransformations first, so a bad recipe of another table fails every table.
Result<std::shared_ptr<const ColumnTransformPlan>> BuildColumnTransformPlan(
    std::shared_ptr<const driver::TableSchema> schema, std::span<const domain::ColumnTransformation> recipes);

// The plan's TargetColumnName, or the name unchanged without a plan.
std::string TargetColumnName(const ColumnTransformPlan* plan, std::string_view name);
// The plan's IsOmitted, or false without a plan.
bool IsOmitted(const ColumnTransformPlan* plan, std::string_view name);

}  // namespace cvx::transfer
