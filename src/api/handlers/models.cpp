// The model endpoints.
#include "api/handlers/models.hpp"

#include <map>

#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "domain/errors.hpp"
#include "domain/validate.hpp"

namespace cvx::api {

using json::Json;

namespace {

// Turns model requests into store calls: a body is decoded, checked, copied into a domain model
// and saved, and models go back with their table passwords cleared. Create and Update run the same
// checks in the same order, request fields, then connection pair, then foreign keys, so the check
// that needs the live source schema runs last and nothing is written when one fails. Known store
// errors become 4xx answers; the others are logged with their text while the client gets a fixed
// message and a 500. The constructor also builds the preflight and foreign key services, which
// share one way of looking up connections.
constexpr int kDuplicateAttempts = 50;
// Delete sends this text with a 409 and a separate code, so a client can test the code and show
// the sentence as it is.
constexpr std::string_view kModelHasActiveJobs =
    "Ce modèle a des transferts en attente ou en cours : attendez leur fin ou annulez-les avant de le supprimer.";

// Forwards both reads unchanged and shares ownership of the repository, which therefore lives as
// long as the record or a lookup holds the reader. The two reads stay separate so that passwords
// are opened only for code that connects to an engine.
class StoredConnectionReader final : public ConnectionReader {
 public:
  explicit StoredConnectionReader(std::shared_ptr<store::ConnectionRepository> repo) : repo_(std::move(repo)) {}
  Result<domain::Connection> GetByID(const Context& ctx, const std::string& id) override {
    return repo_->GetByID(ctx, id);
  }
  Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) override {
    return repo_->GetForConnect(ctx, id);
  }

 private:
  std::shared_ptr<store::ConnectionRepository> repo_;
};

// Brings the value into 1 to 4: 0, which is the request's default, becomes 1, 3 stays 3 and 9
// becomes 4.
std::int64_t clampConcurrency(std::int64_t n) {
  if (n <= 0) return 1;
  if (n > 4) return 4;
  return n;
}

// Table passwords never leave in an answer.
domain::TransferModel withoutPasswords(domain::TransferModel m) {
  // The model is taken by value, so only this copy loses its passwords and the caller's object
  // keeps its own unless it was moved in. Tables is optional and must be tested before the loop.
  if (m.Tables)
    for (auto& t : *m.Tables) t.HFSQLPassword.clear();
  return m;
}

// JSONKeys ties the one body key to its member for decodeJSON; SetActiveSchema stores the value as
// received.
struct activeSchemaRequest {
  std::string schema_id;
  static constexpr auto JSONKeys() { return std::tuple{Key("schema_id", &activeSchemaRequest::schema_id)}; }
};

Response modelIDRequired() { return writeError(400, "model id is required"); }

// The services' reads of a connection for connecting; none without a reader.
services::ConnectionLookup connectionLookup(std::shared_ptr<ConnectionReader> reader) {
  // An empty function tells the services that no connections are configured; a lambda around a
  // null reader would look usable and then dereference null.
  if (!reader) return nullptr;
  // The reader is captured by value, so the lookup keeps it alive on its own.
  return [reader](const Context& ctx, const std::string& id) { return reader->GetForConnect(ctx, id); };
}

}  // namespace

// A null repository gives a null reader, because later code tests the reader itself; a wrapper
// around null would pass those tests and fail on its first read.
std::shared_ptr<ConnectionReader> StoredConnections(std::shared_ptr<store::ConnectionRepository> repo) {
  if (!repo) return nullptr;
  return std::make_shared<StoredConnectionReader>(std::move(repo));
}

namespace detail {

// The services are built from this->connRepo, this->driverFactory and this->transferSchemaRepo
// because the parameters of the same names have already been moved from. This relies on the class
// declaring those members before preflights and foreignKeySchemas, since members are initialised
// in declaration order.
ModelRecord::ModelRecord(std::shared_ptr<store::ModelRepository> models, std::shared_ptr<ConnectionReader> connRepo,
                         service::DriverFactory driverFactory,
                         std::shared_ptr<const service::TypeAnalysisService> typeAnalysisService,
                         std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo,
                         std::shared_ptr<logging::Broadcaster> hub, logging::Logger logger, ModelHandlerOptions options)
    : models(std::move(models)),
      connRepo(std::move(connRepo)),
      driverFactory(std::move(driverFactory)),
      typeAnalysisService(std::move(typeAnalysisService)),
      transferSchemaRepo(std::move(transferSchemaRepo)),
      hub(std::move(hub)),
      logger(std::move(logger)),
      preflights(connectionLookup(this->connRepo), this->driverFactory, this->transferSchemaRepo),
      foreignKeySchemas(connectionLookup(this->connRepo), this->driverFactory),
      options_(std::move(options)) {
  // The preflight endpoints call the clock without testing it, so it must be set before the record
  // is shared.
  if (!options_.clock) options_.clock = [] { return cvx::now(); };
}

Result<void> ModelRecord::validateConnectionPair(const Context& ctx, const std::string& sourceID,
                                                 const std::string& destID) {
  // Without a reader the engine types are unknown and go in as empty strings, which leaves the two
  // ids as the only real input to the rule.
  if (!connRepo) return domain::ValidateModelConnectionPair(sourceID, destID, "", "");
  auto source = connRepo->GetByID(ctx, sourceID);
  // Any failed read gives this one message, whatever its cause, and the destination is then not
  // read.
  if (!source) return fail("source connection not found");
  auto dest = connRepo->GetByID(ctx, destID);
  if (!dest) return fail("destination connection not found");
  return domain::ValidateModelConnectionPair(sourceID, destID, source->SGBDType.str(), dest->SGBDType.str());
}

// Uses the check built in the constructor, whose lookup opens the connection's passwords. Callers
// run it after validateConnectionPair, so an unreadable source has already been refused when a
// reader is configured.
Result<void> ModelRecord::validateModelForeignKeySchemas(const Context& ctx, const std::string& sourceID,
                                                         const std::vector<domain::ModelForeignKey>& keys) {
  return foreignKeySchemas.Check(ctx, sourceID, keys);
}

Response ModelRecord::List(Request& r) {
  auto list = models->List(r.ctx);
  if (!list) {
    logger.Error("failed to list models", "error", list.error().text(), logging::LocalOnly());
    return writeError(500, "failed to list models");
  }
  Json out = Json::array();
  // Each model is copied before its passwords are cleared, as the list is const here. With no
  // models the answer is an empty array, not null.
  for (const auto& m : *list) out.push_back(withoutPasswords(m).to_json());
  return writeJSON(200, out);
}

Response ModelRecord::Create(Request& r) {
  auto req = decodeCreateModelRequest(r.body);
  if (!req) return writeInvalidBody(req.error(), "invalid request body");
  if (auto v = req->validate(); !v) return writeError(400, v.error().text());
  if (auto p = validateConnectionPair(r.ctx, req->SourceConnectionID, req->DestConnectionID); !p)
    return writeConnectionPairError(p.error());
  if (auto f = validateModelForeignKeySchemas(r.ctx, req->SourceConnectionID, req->ForeignKeys); !f)
    return writeError(400, f.error().text());

  domain::TransferModel m;
  m.Name = req->Name;
  m.SourceConnectionID = req->SourceConnectionID;
  m.DestConnectionID = req->DestConnectionID;
  // The limits apply to what is stored, so the answer can show a different value from the one
  // sent: 10 is saved as 4.
  m.MaxConcurrency = clampConcurrency(req->MaxConcurrency);
  m.BatchSize = req->BatchSize;
  // When the key is absent the domain model keeps its own default namespace, and the store
  // receives that.
  if (req->DestinationNamespace.provided) m.DestinationNamespace = req->DestinationNamespace.normalized();
  m.Tables = req->Tables;
  m.ForeignKeys = req->ForeignKeys;

  // The model is moved into the store, so the log line below takes the name from the request.
  auto created = models->Create(r.ctx, std::move(m));
  if (!created) {
    // writeNameTaken gives a response only for a name conflict; for another error it is empty and
    // the code goes on to the 500.
    if (auto taken = writeNameTaken(created.error())) return *taken;
    logger.Error("failed to create model", "name", req->Name, "error", created.error().text(), logging::LocalOnly());
    return writeError(500, "failed to create model");
  }
  domain::TransferModel stored = withoutPasswords(std::move(*created));
  // Passwords are cleared before this call, so the analysis and the answer work from the same
  // cleared model. The analysis is detached, and the 201 does not wait for its result.
  maybeStartBackgroundAnalysis(stored);
  return writeJSON(201, stored);
}

Response ModelRecord::Get(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  auto m = models->GetByID(r.ctx, id);
  if (!m) {
    // An unknown id is told apart first, so that only real read failures are logged and answered
    // with 500.
    if (isNotFound(m.error())) return writeError(404, "model not found");
    logger.Error("failed to get model", "id", id, "error", m.error().text(), logging::LocalOnly());
    return writeError(500, "failed to get model");
  }
  return writeJSON(200, withoutPasswords(std::move(*m)));
}

Response ModelRecord::Update(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  auto req = decodeUpdateModelRequest(r.body);
  if (!req) return writeInvalidBody(req.error(), "invalid request body");
  if (auto v = req->validate(); !v) return writeError(400, v.error().text());
  if (auto p = validateConnectionPair(r.ctx, req->SourceConnectionID, req->DestConnectionID); !p)
    return writeConnectionPairError(p.error());
  if (auto f = validateModelForeignKeySchemas(r.ctx, req->SourceConnectionID, req->ForeignKeys); !f)
    return writeError(400, f.error().text());

  domain::TransferModel m;
  // The id comes from the path, so the body cannot redirect the update to another model.
  m.ID = id;
  m.Name = req->Name;
  m.SourceConnectionID = req->SourceConnectionID;
  m.DestConnectionID = req->DestConnectionID;
  m.MaxConcurrency = clampConcurrency(req->MaxConcurrency);
  m.BatchSize = req->BatchSize;
  // Unlike Create, an update carries the active schema, and the value in the request replaces the
  // stored one.
  m.ActiveSchemaID = req->ActiveSchemaID;
  m.Tables = req->Tables;
  m.ForeignKeys = req->ForeignKeys;

  Result<void> updated;
  // An absent key means "leave the namespace alone", which differs from a key holding default
  // values. The second store call exists for that case: m still has its default namespace there,
  // and a plain Update would be handed a value the client never sent.
  if (req->DestinationNamespace.provided) {
    m.DestinationNamespace = req->DestinationNamespace.normalized();
    updated = models->Update(r.ctx, m);
  } else {
    updated = models->UpdatePreservingDestinationNamespace(r.ctx, m);
  }
  if (!updated) {
    if (auto taken = writeNameTaken(updated.error())) return *taken;
    if (isNotFound(updated.error())) return writeError(404, "model not found");
    logger.Error("failed to update model", "id", id, "error", updated.error().text(), logging::LocalOnly());
    return writeError(500, "failed to update model");
  }
  // Update returns no model, so the saved one is read back for the answer.
  auto stored = models->GetByID(r.ctx, id);
  // The write has already succeeded at this point, so a failed read gives a plain confirmation
  // instead of an error that would invite a retry.
  if (!stored) return writeJSON(200, Fields{{"status", "updated"}});
  return writeJSON(200, withoutPasswords(std::move(*stored)));
}

Response ModelRecord::Delete(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  auto d = models->Delete(r.ctx, id);
  if (!d) {
    // The store's refusal first: its text must not be mistaken for a missing model.
    if (is(d.error(), store::ErrModelHasActiveJobs()))
      return writeError(409, kModelHasActiveJobs, "MODEL_HAS_ACTIVE_JOBS");
    if (isNotFound(d.error())) return writeError(404, "model not found");
    logger.Error("failed to delete model", "id", id, "error", d.error().text(), logging::LocalOnly());
    return writeError(500, "failed to delete model");
  }
  return writeJSON(200, Fields{{"status", "deleted"}});
}

Response ModelRecord::Duplicate(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  auto original = models->GetByID(r.ctx, id);
  if (!original) {
    if (isNotFound(original.error())) return writeError(404, "model not found");
    logger.Error("failed to get model for duplication", "id", id, "error", original.error().text(),
                 logging::LocalOnly());
    return writeError(500, "failed to get model");
  }
  // The connections may have changed or gone since the original was saved, so the pair is checked
  // again before a copy is made.
  if (auto p = validateConnectionPair(r.ctx, original->SourceConnectionID, original->DestConnectionID); !p)
    return writeConnectionPairError(p.error());

  // The copy starts empty and takes over chosen fields. The id and the active schema are not among
  // them, and the name is set in the loop.
  domain::TransferModel copy;
  copy.SourceConnectionID = original->SourceConnectionID;
  copy.DestConnectionID = original->DestConnectionID;
  copy.MaxConcurrency = original->MaxConcurrency;
  copy.BatchSize = original->BatchSize;
  copy.DestinationNamespace = original->DestinationNamespace;
  copy.Tables = original->Tables;  // read without their passwords: the copy stores none
  copy.ForeignKeys = original->ForeignKeys;

  std::optional<Error> lastErr;
  // Tries names until the store accepts one. For "Ventes" they are "Ventes (copie)", "Ventes
  // (copie 2)" and so on up to "Ventes (copie 50)". Letting the store refuse a name avoids a
  // separate lookup that another request could outrun.
  for (int n = 1; n <= kDuplicateAttempts; ++n) {
    copy.Name = n == 1 ? original->Name + " (copie)" : cvx::sprintf("%s (copie %d)", original->Name, n);
    auto created = models->Create(r.ctx, copy);
    if (created) return writeJSON(201, withoutPasswords(std::move(*created)));
    lastErr = created.error();
    // Only a name conflict is worth another attempt; a different error would not be cured by a new
    // name.
    if (!is(*lastErr, domain::ErrNameAlreadyUsed())) break;
  }
  // The loop runs at least once and returns on success, so lastErr is set here. After 50 taken
  // names the client gets the conflict answer; other errors go on to the 500.
  if (auto taken = writeNameTaken(*lastErr)) return *taken;
  logger.Error("failed to duplicate model", "id", id, "error", lastErr->text(), logging::LocalOnly());
  return writeError(500, "failed to duplicate model");
}

Response ModelRecord::SetActiveSchema(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  activeSchemaRequest body;
  if (auto d = decodeJSON(r, body); !d) return writeInvalidBody(d.error(), "invalid request body");
  auto m = models->GetByID(r.ctx, id);
  if (!m) {
    if (isNotFound(m.error())) return writeError(404, "model not found");
    logger.Error("failed to get model", "id", id, "error", m.error().text(), logging::LocalOnly());
    return writeError(500, "failed to get model");
  }
  // The store's Update takes a whole model, so the current one is read first and only this field
  // is changed.
  m->ActiveSchemaID = body.schema_id;
  // The stored namespace goes back as it was read, so the store keeps it and its origin.
  if (auto u = models->Update(r.ctx, *m); !u) {
    logger.Error("failed to set active schema", "id", id, "error", u.error().text(), logging::LocalOnly());
    return writeError(500, "failed to set active schema");
  }
  return writeJSON(200, Fields{{"active_schema_id", body.schema_id}, {"status", "updated"}});
}

Response ModelRecord::History(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return modelIDRequired();
  auto m = models->GetByID(r.ctx, id);
  if (!m) {
    if (isNotFound(m.error())) return writeError(404, "model not found");
    logger.Error("failed to get model for history", "id", id, "error", m.error().text(), logging::LocalOnly());
    return writeError(500, "failed to get model");
  }
  Json out = Json::object();
  // The model was read only to answer 404 for an unknown id. The page values are echoed, with 1
  // and 20 as defaults, beside a job list that is always empty.
  out["page"] = queryParamInt(r, "page", 1);
  out["page_size"] = queryParamInt(r, "pageSize", 20);
  out["total"] = 0;
  out["model_id"] = id;
  out["jobs"] = Json::array();
  return writeJSON(200, out);
}

}  // namespace detail

std::shared_ptr<ModelHandler> NewModelHandler(std::shared_ptr<store::ModelRepository> models,
                                              std::shared_ptr<ConnectionReader> connRepo,
                                              service::DriverFactory driverFactory,
                                              std::shared_ptr<const service::TypeAnalysisService> typeAnalysisService,
                                              std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo,
                                              std::shared_ptr<logging::Broadcaster> hub, logging::Logger logger,
                                              ModelHandlerOptions options) {
  // The record must be owned by a shared_ptr: StartPreflightRun calls shared_from_this, which
  // throws for an object that has no such owner.
  return std::make_shared<detail::ModelRecord>(std::move(models), std::move(connRepo), std::move(driverFactory),
                                               std::move(typeAnalysisService), std::move(transferSchemaRepo),
                                               std::move(hub), std::move(logger), options);
}

}  // namespace cvx::api
