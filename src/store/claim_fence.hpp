// The claim fence of writes made inside a transaction by a claimed job's execution.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "sql/sql.hpp"

namespace cvx::store::detail {

// Succeeds while the job carries the claim's owner and fence; ErrJobExecutionLeaseLost otherwise (also for
// an unknown job or an empty claim). A read failure is returned unchanged.
Result<void> CheckClaimFence(const Context& ctx, sql::Tx& tx, const std::string& jobID,
                             const domain::ExecutionClaim& claim);

}  // namespace cvx::store::detail
