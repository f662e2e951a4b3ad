// The sealed transfer-schema repository: one checked read at construction, copies afterwards, no writes.
#include "store/schema_repo.hpp"

#include <utility>

#include "base/format.hpp"

namespace cvx::store {

namespace {

// Shared by Create, Delete and Update, which ignore their arguments and refuse with this same
// text.
Error ReadOnlyError() { return Error("sealed transfer schema repository is read-only"); }

// Arguments are checked before the store is read, and the first failed check decides the error.
// The result has two layers: an error means refusal, while a success holding an empty optional
// means that no schema was sealed.
Result<std::optional<domain::TransferSchema>> loadSealedTransferSchema(const Context& ctx,
                                                                       domain::TransferSchemaRepository* repo,
                                                                       const std::string& modelID,
                                                                       const std::string& schemaID,
                                                                       std::optional<Instant> revision) {
  // This comes before the repository and model checks, so a job without a schema succeeds even
  // with a null repo or an empty model id. Only an absent revision passes; a zero Instant still
  // counts as given and is refused.
  if (schemaID.empty()) {
    if (!revision) return std::optional<domain::TransferSchema>();
    return fail("transfer schema revision is sealed without a schema id");
  }
  if (!repo) return fail(errorf("sealed transfer schema %q cannot be loaded: repository is unavailable", schemaID));
  if (modelID.empty())
    return fail(errorf("sealed transfer schema %q cannot be validated: model id is missing", schemaID));
  if (!revision || *revision == Instant{})
    return fail(errorf("sealed transfer schema %q is missing its revision", schemaID));
  auto got = repo->GetByID(ctx, schemaID);
  if (!got) return fail(errorf("sealed transfer schema %q is unavailable: %w", schemaID, got.error()));
  // A reference into got, which the final return moves from, so nothing may read s after that.
  domain::TransferSchema& s = *got;
  if (s.ID != schemaID)
    return fail(errorf("sealed transfer schema identity drift: expected %q, got %q", schemaID, s.ID));
  if (s.ModelID != modelID)
    return fail(errorf("sealed transfer schema %q belongs to model %q, expected %q", schemaID, s.ModelID, modelID));
  // The match is exact in both directions: with a revision of 10:00:00, a stored 10:00:01 is
  // refused, and so is 09:59:59.
  if (s.UpdatedAt == Instant{} || s.UpdatedAt != *revision)
    return fail(errorf("sealed transfer schema %q is stale: expected revision %s, found %s", schemaID,
                       format_rfc3339(*revision), format_rfc3339(s.UpdatedAt)));
  return std::optional<domain::TransferSchema>(std::move(s));
}

// Holds one schema (or none); TransferSchema owns all its lists, so every copy handed out is independent.
class sealedTransferSchemaRepository final : public domain::TransferSchemaRepository {
 public:
  sealedTransferSchemaRepository(std::string modelID, std::optional<domain::TransferSchema> schema)
      : modelID_(std::move(modelID)), schema_(std::move(schema)) {}

  Result<void> Create(const Context&, const domain::TransferSchema&) override { return fail(ReadOnlyError()); }
  Result<void> Delete(const Context&, const std::string&) override { return fail(ReadOnlyError()); }

  Result<domain::TransferSchema> GetByID(const Context&, const std::string& id) override {
    // Testing schema_ first keeps the dereference valid when nothing was sealed; both cases give
    // the caller the same error.
    if (!schema_ || id != schema_->ID) return fail(errorf("sealed transfer schema %q is unavailable", id));
    return *schema_;
  }

  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string& modelID) override {
    std::vector<domain::TransferSchema> out;
    // A mismatch yields an empty list, not an error. The empty-id test matters because modelID_
    // may itself be empty when no schema was sealed.
    if (schema_ && !modelID.empty() && modelID == modelID_ && modelID == schema_->ModelID) out.push_back(*schema_);
    return out;
  }

  Result<void> Update(const Context&, const domain::TransferSchema&) override { return fail(ReadOnlyError()); }

 private:
  // Both members stay const after construction, so concurrent reads need no lock.
  const std::string modelID_;
  const std::optional<domain::TransferSchema> schema_;
};

}  // namespace

Result<std::shared_ptr<domain::TransferSchemaRepository>> NewSealedTransferSchemaRepository(
    const Context& ctx, domain::TransferSchemaRepository* repo, const std::string& modelID, const std::string& schemaID,
    std::optional<Instant> revision) {
  // A refusal returns here, so a repository object exists only once the checks have passed.
  auto schema = CVX_TRY(loadSealedTransferSchema(ctx, repo, modelID, schemaID, revision));
  return std::make_shared<sealedTransferSchemaRepository>(modelID, std::move(schema));
}

}  // namespace cvx::store
