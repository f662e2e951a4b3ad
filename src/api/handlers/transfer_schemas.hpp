// The transfer-schema endpoints: create, read, list, change and delete a model's named rule sets after
// checking their column mappings, transformations and index hints.
#pragma once

#include <memory>
#include <span>

#include "api/handlers.hpp"
#include "base/error.hpp"
#include "domain/transfer_schema.hpp"
#include "logging/log.hpp"
#include "store/transfer_schemas.hpp"

namespace cvx::api {

// The first mapping whose target type is blank after trimming, or does not read as one type name with no
// other clause, fails with a message naming its table and column.
Result<void> validateColumnMappings(std::span<const domain::ColumnTypeMapping> mappings);

std::shared_ptr<TransferSchemaHandler> NewTransferSchemaHandler(std::shared_ptr<store::SQLiteTransferSchemaRepo> repo,
                                                                logging::Logger logger);

}  // namespace cvx::api
