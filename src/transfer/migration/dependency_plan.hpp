// The foreign-key order of a migration's tables: the plan of parents, children and levels, and the
// scheduler that runs a plan level by level on a bounded number of workers.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// A foreign key whose referenced table was not introspected: no edge, never blocks its table.
struct ExternalDependency {
  std::string TableName;        // the referencing table, as introspected
  std::string ReferencedTable;  // as the foreign key writes it

  friend bool operator==(const ExternalDependency&, const ExternalDependency&) = default;
};

// Built once and only read afterwards. Names are the introspected tables' own; every introspected table
// is a key of Parents and of Children.
struct DependencyPlan {
  std::vector<std::vector<std::string>> Levels;  // every table depends only on tables of earlier levels
  std::map<std::string, std::vector<std::string>> Parents;
  std::map<std::string, std::vector<std::string>> Children;
  std::vector<ExternalDependency> ExternalDependencies;
  // Tables whose foreign keys reach one another in a loop, each group in byte order. Keys inside a group make
  // no edge: the group is loaded as one level and its keys are added after the load like every other key.
  std::vector<std::vector<std::string>> Cycles;
};

// The comparison key of table names: surrounding Unicode white space removed, Unicode lower case.
std::string normalize(std::string_view name);

// The plan of the introspected tables, ordered inside each level by the selection's positions (SortOrder
// when not 0, else the index in the selection) and then by lower-cased name. Tables in a foreign-key cycle
// share a level and are listed in Cycles.
Result<DependencyPlan> BuildDependencyPlan(std::span<const driver::TableSchema> tables,
                                           std::span<const domain::ModelTable> selected);

// Runs one table completely and reports its outcome. Called from several threads at once.
using TableRunner = std::function<TableResult(const Context& ctx, const std::string& table)>;

// Passed by value; keeps no state between calls of Execute.
struct DependencyScheduler {
  int WorkerCount = 0;  // the most tables in RunTable at once; below 1 counts as 1
  TableRunner RunTable;

  // One result per table of the plan (none without a plan). A level starts once the previous one has
  // ended; a table runs only when every parent ended "completed", and is otherwise blocked naming its
  // first such parent. Per level: the blocked tables, then the run ones, each in level order. A table not
  // started when ctx ends is "cancelled" without a call of RunTable.
  std::vector<TableResult> Execute(const Context& ctx, const DependencyPlan* plan) const;
};

// The result of a table not run because parent did not complete; "cancelled" once ctx has ended.
TableResult blockedDependencyResult(const Context& ctx, std::string_view table, std::string_view parent);

}  // namespace cvx::transfer
