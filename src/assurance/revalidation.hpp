// What a claimed job's execution checks before and while it changes the destination: the preflight request
// rebuilt from its sealed plan, the result of each bootstrap action, and the privileges that could only be
// probed once the database or namespace existed.
#pragma once

#include <cstdint>
#include <memory>

#include "assurance/plan.hpp"
#include "assurance/preflight.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/sql.hpp"

namespace cvx::assurance {

// The request that produced the snapshot's plan, with the connections' current revisions.
Result<PreflightRequest> PreflightRequestFromExecutionSnapshot(const ExecutionSnapshot& snapshot,
                                                               std::int64_t sourceRevision,
                                                               std::int64_t destinationRevision);

// Whether the database, schema or catalog that a bootstrap action created exists.
Result<bool> VerifyDestinationActionPostcondition(const Context& ctx, const std::shared_ptr<sql::DB>& db,
                                                  const target::Dialect& dialect, const Action& action);

// Once a new database exists: its schemas may be created.
Result<void> ValidatePostDatabaseCreationPermissions(const Context& ctx,
                                                     const std::shared_ptr<ReadOnlyPreflightBackend>& backend,
                                                     const DestinationPlan& plan);

// Once a new database or namespace exists: the privileges its new tables need, all "allowed".
Result<void> ValidatePostNamespaceCreationPermissions(const Context& ctx,
                                                      const std::shared_ptr<ReadOnlyPreflightBackend>& backend,
                                                      const DestinationPlan& plan);

}  // namespace cvx::assurance
