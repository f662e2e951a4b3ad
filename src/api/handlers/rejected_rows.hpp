// The review of a finished job's refused rows under /api/transfers/{id}/rejected-rows: the listing with its
// per-table counters, the correction or exclusion of one row, the replay of a table's corrected rows into the
// destination, and a spreadsheet-safe CSV export of a table's rows.
//
// The record is built once and shared by every request thread. Per job at most one replay runs at a time (a
// second one is refused at once, never queued) and corrections are refused while it runs. A replay and the
// store writes that record its outcome run under contexts of their own, which the client's departure does not
// end. Every log record stays on the machine (local_only).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "logging/log.hpp"
#include "store/jobs.hpp"
#include "store/rejected_rows.hpp"

namespace cvx::api {

// Writes a finished job's refused rows into its destination table again, with their corrections. The
// handler has checked the job's state and selected the rows (at most 1000, all of `table`). The answer holds
// one result per replayed row; an error is a French sentence meant for the user. Safe to call from several
// requests at once.
class RejectedRowReplayer {
 public:
  virtual ~RejectedRowReplayer() = default;
  virtual Result<std::vector<domain::RejectedRowReplayResult>> Replay(const Context& ctx,
                                                                      const domain::TransferJob& job,
                                                                      const std::string& table,
                                                                      const std::vector<domain::RejectedRow>& rows) = 0;
};

struct RejectedRowHandlerOptions {
  Duration replayLimit = std::chrono::minutes(15);  // the replay's work, detached from the request
  Duration recordLimit = std::chrono::seconds(30);  // recording its outcome and the re-reads, detached
};

// rows and jobs are required; without a replayer a replay answers 503.
std::shared_ptr<RejectedRowHandler> NewRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository> rows,
                                                          std::shared_ptr<store::JobRepository> jobs,
                                                          std::shared_ptr<RejectedRowReplayer> replayer,
                                                          logging::Logger logger,
                                                          RejectedRowHandlerOptions options = {});

// ---- the export's cells ----

// A stored value as a cell: null gives an empty cell, a text or a number kept as decimal text is written
// unchanged, a boolean as true or false; a list or object as its JSON text.
std::string cellText(const json::Json& value);
// The row's correction of its own column in cause: absent gives an empty cell, null gives "NULL".
std::string correctionText(const domain::RejectedRow& row);
// A cell a spreadsheet would read as a formula gets a single quote in front: one whose first byte is a tab,
// a carriage return, +, -, = or @, unless its whole text is a decimal number (sign, fraction and exponent
// allowed) that fits a 64-bit float.
std::string neutralizeFormula(std::string_view cell);
// ASCII letters, digits, '-' and '_' kept; every other character, and every byte that is not UTF-8, becomes
// one '_'.
std::string safeFileName(std::string_view name);

}  // namespace cvx::api
