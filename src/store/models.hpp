// Transfer models in the store: one transfer_models row per model, its selected tables in model_tables,
// the declared foreign keys and the destination namespace as JSON text in the model row.
//
// Every write is one transaction on the store's connection. Table HFSQL passwords are sealed on the way in
// and never leave the repository: reads return tables without them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/model.hpp"
#include "sealing/sealing.hpp"
#include "sql/sql.hpp"
#include "store/store.hpp"

namespace cvx::store {

// "model has pending or running jobs": a model whose jobs are still queued or running is not deleted.
const Error& ErrModelHasActiveJobs();

class ModelRepository {
 public:
  ModelRepository(std::shared_ptr<Store> store, sealing::Key key) : store_(std::move(store)), key_(key) {}

  // Stores a new model with its tables: new id, version 1, both times now (whole seconds), no active
  // schema, a batch size of 0 made 10000, a zero sort order made the table's position. Returns the model
  // as written (tables without their passwords).
  Result<domain::TransferModel> Create(const Context& ctx, domain::TransferModel m);
  // "models: not found: %s" for an unknown id.
  Result<domain::TransferModel> GetByID(const Context& ctx, const std::string& id);
  // Every model by name (byte order), each with its tables.
  Result<std::vector<domain::TransferModel>> List(const Context& ctx);
  // Rewrites the model and its namespace, raises its version and replaces its tables (new ids). A table
  // whose password comes empty keeps the sealed value stored for a table of the same name.
  Result<void> Update(const Context& ctx, const domain::TransferModel& m);
  // As Update, leaving the stored destination namespace byte for byte.
  Result<void> UpdatePreservingDestinationNamespace(const Context& ctx, const domain::TransferModel& m);
  // Deletes the model with its jobs (and their outbox rows), tables, schedules and schemas. Refused with
  // ErrModelHasActiveJobs while one of its jobs is pending or running.
  Result<void> Delete(const Context& ctx, const std::string& id);

 private:
  Result<void> update(const Context& ctx, const domain::DestinationNamespace* ns, const domain::TransferModel& m);
  // Seals each given password (an empty one takes the sealed value kept for its table name) and inserts
  // the tables; returns them as written, without passwords.
  Result<std::vector<domain::ModelTable>> insertTables(const Context& ctx, sql::Tx& tx, const std::string& modelID,
                                                       const std::vector<domain::ModelTable>& tables,
                                                       const std::map<std::string, std::string>& kept);

  std::shared_ptr<Store> store_;
  sealing::Key key_;
};

// Inserts one model table inside tx, its id, model id and sort order already set. The password is written
// as given: callers hand it sealed (the repository) or in its stored form (the configuration import).
Result<void> insertModelTable(const Context& ctx, sql::Tx& tx, const domain::ModelTable& t);

// The tables of a model by sort order, without their passwords; absent when the model has none.
Result<std::optional<std::vector<domain::ModelTable>>> getModelTables(const Context& ctx, Lease& lease,
                                                                      const std::string& modelID);

// ---- Stored JSON of a model row ----

// "[]" for no keys, else the JSON array.
std::string marshalModelForeignKeys(const std::vector<domain::ModelForeignKey>& keys);
// Empty text (or NULL) is no keys; a relation "one_to_many" is read as "many_to_one".
Result<std::vector<domain::ModelForeignKey>> unmarshalModelForeignKeys(std::string_view text);

struct normalizedNamespace {
  domain::DestinationNamespace ns;
  std::string json;
};
// Fills the defaults (mode "default", its policy "require_existing", the origin), validates and encodes.
Result<normalizedNamespace> normalizeAndMarshalDestinationNamespace(const domain::DestinationNamespace& ns,
                                                                    const domain::DestinationNamespaceOrigin& origin);
// The strict reader of a stored namespace: one object of the four text fields, each at most once.
Result<domain::DestinationNamespace> unmarshalAndValidateDestinationNamespace(std::string_view text);
// Refuses \u escapes inside strings that leave a surrogate unpaired.
Result<void> validateJSONSurrogatePairs(std::string_view text);

}  // namespace cvx::store
