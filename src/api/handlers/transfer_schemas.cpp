/*
 * Turns HTTP requests on transfer schemas into repository calls and the repository's errors into
 * status codes. Create and Update share one path: decode the body, check the rules, write, then
 * answer with the same object that was handed to the store. A body that cannot be decoded or
 * breaks a rule is answered with an error before the write. The handler holds a repository and a
 * logger but no request data.
 */
#include "api/handlers/transfer_schemas.hpp"

#include <string>
#include <utility>

#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/ddl.hpp"
#include "transfer/rules/index_hints.hpp"
#include "transfer/rules/transforms.hpp"

namespace cvx::api {

using domain::TransferSchema;

Result<void> validateColumnMappings(std::span<const domain::ColumnTypeMapping> mappings) {
  for (const auto& m : mappings) {
    // Only this trimmed copy is checked; the mapping keeps its text, so " INTEGER " is judged as
    // "INTEGER" and goes on to the store with its spaces.
    std::string type(unicode::trim_space(m.TargetType));
    if (type.empty())
      return fail(cvx::sprintf("column mapping for %s.%s has empty target type", m.TableName, m.ColumnName));
    // The override generator refuses the same texts when the transfer runs; say so when the schema is saved.
    if (!ddl::IsSingleTypeText(type))
      return fail(cvx::sprintf(
          "column mapping for %s.%s has an invalid target type %q: one type name is expected, with no other clause",
          m.TableName, m.ColumnName, type));
  }
  return {};
}

namespace {

// Lets the validators treat an absent list as one with no entries. The span borrows the vector's
// storage, so the schema must outlive it and its list must not change meanwhile.
template <class T>
std::span<const T> listOf(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

// Mappings, then transformations, then index hints; the first failure's message.
Result<void> validateRules(const TransferSchema& s) {
  CVX_TRY(validateColumnMappings(listOf(s.ColumnMappings)));
  CVX_TRY(transfer::ValidateColumnTransformations(listOf(s.Transformations)));
  CVX_TRY(transfer::ValidateIndexHints(listOf(s.IndexHints)));
  return {};
}

// The repository must not be null: the operations use it without a check.
class StoreTransferSchemaHandler final : public TransferSchemaHandler {
 public:
  StoreTransferSchemaHandler(std::shared_ptr<store::SQLiteTransferSchemaRepo> repo, logging::Logger logger)
      : repo_(std::move(repo)), logger_(std::move(logger)) {}

  Response Create(Request& r) override {
    TransferSchema schema;
    if (auto d = decodeJSON(r, schema); !d) return writeInvalidBody(d.error());
    if (auto v = validateRules(schema); !v) return writeError(400, v.error().text());
    if (auto c = repo_->Create(r.ctx, schema); !c) {
      // A taken name is tried first because the caller can resolve it; for another error
      // writeNameTaken gives nothing and the failure becomes a logged 500.
      if (auto taken = writeNameTaken(c.error())) return std::move(*taken);
      return internal("failed to create transfer schema", c.error());
    }
    return writeJSON(201, schema);
  }

  Response List(Request& r) override {
    std::string modelID = r.QueryValue("model_id");
    if (modelID.empty()) return writeError(400, "model_id query parameter is required");
    auto list = repo_->ListByModelID(r.ctx, modelID);
    if (!list) return internal("failed to list transfer schemas", list.error());
    return writeJSON(200, *list);
  }

  Response GetByID(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "schema id is required");
    auto schema = repo_->GetByID(r.ctx, id);
    if (!schema) {
      if (isNotFound(schema.error())) return writeError(404, "transfer schema not found");
      return internal("failed to get transfer schema", schema.error());
    }
    return writeJSON(200, *schema);
  }

  Response Update(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "schema id is required");
    TransferSchema schema;
    if (auto d = decodeJSON(r, schema); !d) return writeInvalidBody(d.error());
    // The path decides which schema changes, so an id in the body is overwritten. This must come
    // before Update, which learns the id from the schema alone.
    schema.ID = id;
    if (auto v = validateRules(schema); !v) return writeError(400, v.error().text());
    // Absent or null hints keep the stored ones; [] clears them. An unreadable schema leaves them absent
    // and the update reports it.
    if (!schema.IndexHints) {
      // The hints are filled in after validateRules, so stored ones are not checked again and
      // cannot make an unrelated change fail with 400.
      if (auto stored = repo_->GetByID(r.ctx, id)) schema.IndexHints = std::move(stored->IndexHints);
    }
    if (auto u = repo_->Update(r.ctx, schema); !u) {
      if (auto taken = writeNameTaken(u.error())) return std::move(*taken);
      if (isNotFound(u.error())) return writeError(404, "transfer schema not found");
      return internal("failed to update transfer schema", u.error());
    }
    return writeJSON(200, schema);
  }

  Response Delete(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "schema id is required");
    auto d = repo_->Delete(r.ctx, id);
    if (d) {
      Response out;
      // A 204 carries no body, so the response is built by hand and not through writeJSON.
      out.status = 204;
      return out;
    }
    if (isNotFound(d.error())) return writeError(404, "transfer schema not found");
    // The refusal is recognised by its wording alone: if the store's message loses this phrase,
    // the answer turns from 409 into 500.
    if (d.error().text().find("cannot delete active schema") != std::string::npos)
      return writeError(409, "active transfer schema must be deselected before deletion");
    return internal("failed to delete transfer schema", d.error());
  }

 private:
  // Logs the failure at ERROR and answers 500 with the same text.
  Response internal(std::string_view message, const Error& err) {
    // The underlying error goes to the log only; the client gets the general message.
    logger_.Error(message, "error", err.text());
    return writeError(500, message);
  }

  std::shared_ptr<store::SQLiteTransferSchemaRepo> repo_;
  logging::Logger logger_;
};

}  // namespace

std::shared_ptr<TransferSchemaHandler> NewTransferSchemaHandler(std::shared_ptr<store::SQLiteTransferSchemaRepo> repo,
                                                                logging::Logger logger) {
  return std::make_shared<StoreTransferSchemaHandler>(std::move(repo), std::move(logger));
}

}  // namespace cvx::api
