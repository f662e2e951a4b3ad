/*
 * Serializes the migration report, derives the job's status from its table counts, and settles
 * each table's options from the selection or, failing that, the configuration.
 */
#include "transfer/migration/migration.hpp"

#include "transfer/migration/dependency_plan.hpp"

namespace cvx::transfer {

using json::put;
using json::put_omitempty;

Json MigrationReport::to_json() const {
  Json j = Json::object();
  put(j, "start_time", StartTime);
  put(j, "end_time", EndTime);
  put(j, "duration", static_cast<std::int64_t>(Duration.count()));
  put(j, "tables_attempted", TablesAttempted);
  put(j, "tables_succeeded", TablesSucceeded);
  put(j, "tables_failed", TablesFailed);
  put(j, "total_rows_transferred", TotalRows);
  put(j, "bytes_transferred", BytesTransferred);
  put(j, "table_results", TableResults);
  put_omitempty(j, "verifications", Verifications);
  put_omitempty(j, "errors", Errors);
  return j;
}

std::string DeriveJobStatus(int tablesSucceeded, int tablesFailed) {
  // Tested first, so a run with no tables at all (0, 0) is "failed"; (3, 0) is "completed" and (3,
  // 1) "partial".
  if (tablesSucceeded == 0) return "failed";
  if (tablesFailed == 0) return "completed";
  return "partial";
}

TableOptionsMap FullMigration::tableOptionsByName(std::span<const driver::TableSchema> schemas) const {
  TableOptionsMap out;
  for (const auto& schema : schemas) {
    TableOptions opts{.CreateTable = Config.CreateTable, .PreserveIndexes = Config.PreserveIndexes};
    const std::string key = normalize(schema.Name);
    for (const auto& selected : SelectedTables) {
      // Names are compared normalized and the first matching selection wins, while the result is
      // keyed by the schema's exact name, which callers must use for lookup.
      if (normalize(selected.TableName) != key) continue;
      opts.CreateTable = selected.CreateTable;
      opts.PreserveIndexes = selected.PreserveIndexes;
      break;
    }
    out.insert_or_assign(schema.Name, std::move(opts));
  }
  return out;
}

}  // namespace cvx::transfer
