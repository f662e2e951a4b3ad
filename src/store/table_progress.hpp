// Per job and table, what a running load has done to the destination so far (job_table_progress, created
// here): whether the table was dropped, created or appended to, and the rows committed. The execution writes
// it while the job runs, so a job whose process died still tells, after the restart, what it left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "store/store.hpp"

namespace cvx::store {

struct TableProgress {
  std::string TableName;  // source table name
  bool Dropped = false;   // the table that was there is gone
  bool Created = false;   // the run created the table
  bool Emptied = false;   // the run deleted every row of the table before its load
  bool Appended = false;  // the rows go into the table that was there
  std::int64_t RowsRead = 0;
  std::int64_t RowsCommitted = 0;
  std::string Status = "running";  // a table status ("running" until the table ends)
};

class TableProgressRepository {
 public:
  explicit TableProgressRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Inserts or overwrites the table's row, only while the job carries the claim's owner and fence (else
  // ErrJobExecutionLeaseLost and nothing changes).
  Result<void> Record(const Context& ctx, const std::string& jobID, const TableProgress& progress,
                      const domain::ExecutionClaim& claim);

 private:
  std::shared_ptr<Store> store_;
};

// Creates job_table_progress: "table progress: create table: %w" on failure.
Result<std::unique_ptr<TableProgressRepository>> NewTableProgressRepository(std::shared_ptr<Store> store);

// What a table's progress says was done to the destination, in order: "dropped", "created", "emptied",
// "appended".
std::vector<std::string> DestinationActions(const TableProgress& progress);

// The French sentence telling what a job stopped midway left in the destination, from its tables' progress;
// empty when it changed nothing.
std::string PartialCopySummary(const std::vector<TableProgress>& tables);

}  // namespace cvx::store
