// The rejected-row replayer: rows that a finished job's destination refused, corrected or not since, written
// into the same destination table again. It rebuilds the job's source and destination from its sealed
// snapshots, refuses when the saved connections drifted since the job (the cause goes only to a local WARN
// line), checks that the destination table still exists, replays the rows in chunks of 100 and records the
// findings the replay produced. Every refusal is a French sentence for the user.
//
// It keeps no state between calls; any number of requests may use it at once. A call that gets as far as the
// engines opens its own source and destination adapters and closes them before it returns, the destination
// first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers/rejected_rows.hpp"
#include "app/review_adapters.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/connection.hpp"
#include "domain/job.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "transfer/table/records.hpp"

namespace cvx::app {

// Adds findings to one table of a job in one write.
class findingAdder {
 public:
  virtual ~findingAdder() = default;
  virtual Result<void> AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                                   const std::vector<domain::JobFinding>& findings) = 0;
};

std::shared_ptr<findingAdder> StoredFindingAdder(std::shared_ptr<store::FindingRepository> repo);

class rejectedRowReplayer final : public api::RejectedRowReplayer {
 public:
  // findings may be null (the store has no findings repository): the replay's findings are then dropped.
  rejectedRowReplayer(std::shared_ptr<connectionLoader> connections,
                      std::shared_ptr<domain::TransferSchemaRepository> transferSchemas,
                      std::shared_ptr<findingAdder> findings, logging::Logger logger, adapterFactory adapters = {});

  Result<std::vector<domain::RejectedRowReplayResult>> Replay(const Context& ctx, const domain::TransferJob& job,
                                                              const std::string& table,
                                                              const std::vector<domain::RejectedRow>& rows) override;

 private:
  std::shared_ptr<connectionLoader> connections_;
  std::shared_ptr<domain::TransferSchemaRepository> transferSchemas_;
  std::shared_ptr<findingAdder> findings_;
  logging::Logger logger_;
  adapterFactory adapters_;
};

// Stores the replay's findings on the table: severities other than "adapted" and "action_required" become
// "action_required" with status "open", and statuses other than "applied" and "open" become "open". Nothing
// without an adder or without findings; a failed write is a local WARN (when a logger is given), never an
// error.
void persistReplayFindings(const Context& ctx, findingAdder* adder, const logging::Logger* logger,
                           const std::string& jobID, const std::string& table,
                           const std::vector<transfer::TableFinding>& findings);

}  // namespace cvx::app
