// The sealed transfer-schema repository: the transfer schema a job was launched with, read once from the store
// and checked against the launch's model and revision, then served as fresh copies without touching the store
// again. Every write is refused. After construction it is only read and may be used from several tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/transfer_schema.hpp"

namespace cvx::store {

// Reads schema `schemaID` from `repo` (may be null; used only during this call) and seals it for model
// `modelID` at revision `revision` (its updated_at when the job was launched). An empty schema id without a
// revision seals no schema: reads then find nothing. Refusals: a revision without a schema id, no repository,
// no model id, no (or a zero) revision, the store's read failing (its error kept as the cause), another id
// or model in what the store returned, and an updated_at that is zero or another instant than the revision.
Result<std::shared_ptr<domain::TransferSchemaRepository>> NewSealedTransferSchemaRepository(
    const Context& ctx, domain::TransferSchemaRepository* repo, const std::string& modelID, const std::string& schemaID,
    std::optional<Instant> revision);

}  // namespace cvx::store
