// Transfer schemas in the store: a model's named rule sets (column type mappings, transformations, index
// hints), one transfer_schemas row each with the three lists as JSON text.
//
// A schema's updated_at is its revision: every update moves it strictly forward, in whole seconds, and an
// update of a model's active schema raises that model's version in the same transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/transfer_schema.hpp"
#include "store/store.hpp"

namespace cvx::store {

class SQLiteTransferSchemaRepo : public domain::TransferSchemaRepository {
 public:
  explicit SQLiteTransferSchemaRepo(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Stores a new schema and fills in the record: a new id, created_at and updated_at (a given non-zero
  // time truncated to the second, else now), empty lists for absent transformations and hints, hints
  // normalised. A name taken within the model gives a NameTakenError in the chain.
  Result<void> Create(const Context& ctx, domain::TransferSchema& schema);
  // Rewrites name and rules of the schema with the record's id; fills in the stored model id and the new
  // revision. Raises the version of the model whose active schema it is.
  Result<void> Update(const Context& ctx, domain::TransferSchema& schema);

  // The interface's forms, for callers that do not need the filled-in record.
  Result<void> Create(const Context& ctx, const domain::TransferSchema& schema) override;
  Result<void> Update(const Context& ctx, const domain::TransferSchema& schema) override;
  // Refused while a model names the schema as active.
  Result<void> Delete(const Context& ctx, const std::string& id) override;
  // "transfer_schemas: not found: %s" for an unknown id.
  Result<domain::TransferSchema> GetByID(const Context& ctx, const std::string& id) override;
  // The model's schemas, newest created_at first; empty for a model without schemas.
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context& ctx, const std::string& modelID) override;

 private:
  std::shared_ptr<Store> store_;
};

// The revision after `stored` at `now`: now in whole seconds when that is later than stored (in whole
// seconds), else stored plus one second.
Instant nextTransferSchemaRevision(Instant stored, Instant now);

}  // namespace cvx::store
