/*
 * Lists and resolves namespaces on saved connections, and checks whether a model's tables can go
 * to its destination. Listing and resolving open the connection through connected() and ask its
 * driver for the matching capability. The model check loads the model and both connections, gets
 * an open driver with a resolved destination from preflightTarget, checks the table names, then
 * lets the assurance service build the plan over that same driver. The immediate and scheduled
 * checks share this path and differ in the authorization store they pass, which decides whether
 * the record is handed back to the caller.
 */
#include "services/routing.hpp"

#include "assurance/names.hpp"
#include "assurance/probes.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "driver/capabilities.hpp"
#include "services/detail/not_found.hpp"
#include "target/target.hpp"

namespace cvx::services {

json::Json NamespaceListResult::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "connection_id", ConnectionID);
  json::put(j, "connection_revision", ConnectionRevision);
  json::put(j, "engine", Engine);
  json::put(j, "capabilities", Capabilities);
  json::put(j, "items", Items);
  // Left out when there is no cursor, whereas the other keys are written on every call.
  json::put_omitempty(j, "next_cursor", NextCursor);
  return j;
}

json::Json DestinationPreflightResult::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "destination", Destination);
  json::put(j, "connection_revision", ConnectionRevision);
  json::put(j, "model_version", ModelVersion);
  json::put_list(j, "actions", Actions);
  json::put_list(j, "collisions", Collisions);
  // CollisionRows runs parallel to Collisions, so counts are joined by index after the list is
  // written. The double bound lets CollisionRows be shorter or empty, as it is when the driver
  // gave no database handle. An entry without a count gets no row_count key, which keeps "not
  // counted" apart from a count of 0.
  if (Collisions && j["collisions"].is_array()) {
    json::Json& list = j["collisions"];
    for (std::size_t i = 0; i < list.size() && i < CollisionRows.size(); ++i) {
      if (CollisionRows[i]) list[i]["row_count"] = *CollisionRows[i];
    }
  }
  json::put_list(j, "permissions", Permissions);
  json::put_list(j, "warnings", Warnings);
  json::put(j, "plan_hash", PlanHash);
  json::put(j, "preflight_token", PreflightToken);
  json::put(j, "expires_at", ExpiresAt);
  return j;
}

namespace {

using detail::IsNotFound;

constexpr std::chrono::seconds kNamespaceListLimit{5};
constexpr std::chrono::seconds kNamespaceResolveLimit{5};

// Builds the typed namespace error that callers can tell apart by code; the cause, when given,
// travels with it and does not replace the message.
Error nsError(std::string_view code, std::string message, std::optional<Error> cause = std::nullopt) {
  return Error::typed(ns::Error{ns::ErrorCode(code), std::move(message), std::move(cause)});
}

// The context condition of a failure, else the failure wrapped with prefix.
Error contextOrWrap(const Context& ctx, const Error& err, std::string_view prefix) {
  // The context condition replaces the failure and carries no prefix, so a caller sees a plain
  // cancellation or deadline rather than a driver message that merely resulted from it.
  if (auto cond = destinationRoutingContextError(ctx, err)) return *cond;
  return wrap(err, prefix);
}

ns::ResolveRequest resolveRequest(const domain::Connection& c, const domain::DestinationNamespace& selection) {
  ns::ResolveRequest req;
  req.ConnectionID = c.ID;
  req.ConnectionRevision = c.Revision;
  // The resolver gets the folded dialect, not the saved engine type: a "neon" connection is sent
  // as "postgresql".
  req.SGBD = routingDialect(c.SGBDType.str()).str();
  req.DatabaseName = c.DatabaseName;
  req.Selection = selection;
  return req;
}

// The major version of a Firebird destination (its name limit depends on it); 0 when unread.
int firebirdMajor(const Context& ctx, driver::Driver& drv) {
  auto rows = drv.StreamRows(ctx, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database");
  if (!rows) return 0;
  std::string version;
  int major = 0;
  if ((*rows)->Next() && (*rows)->Scan(&version)) major = assurance::FirebirdMajorVersion(version);
  (void)(*rows)->Close();  // only the version matters here
  return major;
}

// Table names the destination would refuse (too long) or take for one (cut or case-folded): refused here,
// before a job creates and loads the tables that come first. Column and index names need the source's
// structure, which the model's preflight reads.
Result<void> checkTableNames(const Context& ctx, driver::Driver& drv, const std::string& engine,
                             const target::ResolvedDestination& destination,
                             const std::vector<assurance::TableRequest>& tables) {
  const domain::SGBDType sgbd(engine);
  std::int64_t identifierLimit = 0;
  // Without a view the limit stays 0, and the name rules are then built from the engine and major
  // version alone.
  if (auto view = destination.View()) identifierLimit = view->IdentifierLimit;
  // The version query is run for Firebird only; other engines pass 0 and cost no round trip.
  const int major = sgbd == domain::SGBDType::Firebird ? firebirdMajor(ctx, drv) : 0;
  std::vector<driver::TableSchema> named;
  // Checks the name the destination will receive. A request whose TargetName is empty falls back
  // to the model's own table name.
  for (const assurance::TableRequest& t : tables)
    named.push_back(driver::TableSchema{.Name = t.TargetName.empty() ? t.Name : t.TargetName});
  // Pointers are taken in a second loop, once named has its final size: a push_back that
  // reallocates the vector would leave earlier pointers dangling.
  std::vector<const driver::TableSchema*> pointers;
  for (const driver::TableSchema& t : named) pointers.push_back(&t);
  std::vector<std::string> refused;
  for (const assurance::Finding& f :
       assurance::DestinationNameFindings(pointers, sgbd, assurance::NameRulesFor(sgbd, major, identifierLimit)))
    refused.push_back(f.Message);
  // No finding means the names are accepted. Otherwise the messages are joined into a single
  // error, so the user sees every refused name at once instead of one per attempt.
  if (refused.empty()) return {};
  return fail(assurance::preflightError(
      assurance::ErrorCode::Collision,
      join(refused, " ; ") + ". Renommez la table dans le modèle (ou dans son schéma de transfert), puis relancez "
                             "la vérification de la destination."));
}

}  // namespace

// Keeps the record in memory instead of persisting it, and reports success. A later save
// overwrites an earlier one, so a store should serve a single preflight, as in
// PreflightScheduledModel.
Result<void> captureAuthorizationStore::SaveAuthorization(const Context&,
                                                          const assurance::AuthorizationRecord& record) {
  record_ = record;
  return {};
}

// Builds an inspector for the call over the driver's own database handle, so the driver must still
// be connected when the assurance service calls back. The dialect is folded first, which makes
// Neon and Supabase use the PostgreSQL lookups.
Result<assurance::ObjectInspection> driverPreflightBackend::InspectObject(const Context& ctx,
                                                                          const target::ObjectRef& object) {
  assurance::SQLObjectInspector inspector(routingDialect(dialect_),
                                          std::make_shared<assurance::SQLDBObjectExistenceQueryer>(driver_.DB()));
  return inspector.InspectObject(ctx, object);
}

// Works like InspectObject, with a probe built per call on the driver's open connection and the
// folded dialect.
Result<std::vector<assurance::PermissionDecision>> driverPreflightBackend::CheckPermissions(
    const Context& ctx, const assurance::PermissionPlan& plan) {
  assurance::SQLPermissionProbe probe(routingDialect(dialect_),
                                      std::make_shared<assurance::SQLDBPermissionQueryer>(driver_.DB()));
  return probe.CheckPermissions(ctx, plan);
}

// Folds hosted PostgreSQL engines into one dialect: "neon" and "supabase" give "postgresql", while
// "mysql" comes back as "mysql". The value is not validated here, so an unknown type passes
// through unchanged.
target::Dialect routingDialect(std::string_view sgbdType) {
  if (sgbdType == domain::SGBDType::Neon || sgbdType == domain::SGBDType::Supabase) {
    return target::Dialect(target::Dialect::PostgreSQL);
  }
  return target::Dialect(sgbdType);
}

// Gives one request per model table, in model order and with duplicates kept. A model without a
// table list gives an empty vector, not an error. Target names are resolved here once, and both
// checkTableNames and the assurance service work from them.
std::vector<assurance::TableRequest> preflightTableRequests(std::string_view destinationSGBD,
                                                            const domain::TransferModel& model) {
  std::vector<assurance::TableRequest> out;
  if (!model.Tables) return out;
  const target::Dialect dialect = routingDialect(destinationSGBD);
  for (const domain::ModelTable& t : *model.Tables) {
    assurance::TableRequest req;
    req.Name = t.TableName;
    req.TargetName = assurance::ResolveTargetObjectName(dialect, model.DestinationNamespace, t.TableName);
    req.Mode = assurance::TableModeForCreateTable(t.CreateTable);
    out.push_back(std::move(req));
  }
  return out;
}

// Decides whether a failure is really the end of the request. The deadline is tested first, on the
// error and on the context, because an ended context also satisfies the second test. For example,
// a driver error under an expired deadline gives DeadlineExceeded; the same error under a context
// ended for another reason gives Canceled. With a live context and an unrelated error the result
// is empty, and the caller reports the error itself.
std::optional<Error> destinationRoutingContextError(const Context& ctx, const Error& err) {
  auto ended = ctx.err();
  if (is(err, DeadlineExceeded()) || (ended && is(*ended, DeadlineExceeded()))) return DeadlineExceeded();
  if (is(err, Canceled()) || ended) return Canceled();
  return std::nullopt;
}

// An empty factory is replaced by driver::NewDriver, so factory_ can be called without a check.
// The test reads the parameter before it is moved from.
ProductionDestinationRoutingService::ProductionDestinationRoutingService(
    std::shared_ptr<store::ConnectionRepository> connections, std::shared_ptr<store::ModelRepository> models,
    driver::Factory factory, std::shared_ptr<assurance::AuthorizationStore> authorizations)
    : connections_(std::move(connections)),
      models_(std::move(models)),
      factory_(factory ? std::move(factory) : driver::Factory(driver::NewDriver)),
      authorizations_(std::move(authorizations)) {}

// Loads the saved connection, makes its driver and connects it, then turns the stage that failed
// into the error callers expect. The caller owns the returned driver along with the connection it
// was opened from.
Result<driver::OpenedConnection> ProductionDestinationRoutingService::connected(const Context& ctx,
                                                                                const std::string& connectionID) {
  auto opened = driver::OpenSaved(ctx, *connections_, factory_, connectionID);
  if (opened) return std::move(*opened);
  const driver::OpenFailure& failed = opened.error();
  switch (failed.stage) {
    case driver::OpenStage::Load:
      // Cancellation and deadline are ruled out before NotFound, so a request that ended during
      // the load is not told that its connection is missing.
      if (auto cond = destinationRoutingContextError(ctx, failed.cause)) return fail(*cond);
      return fail(nsError(ns::ErrorCode::NotFound, "connection not found", failed.cause));
    case driver::OpenStage::Make:
      return fail(nsError(ns::ErrorCode::SGBDUnsupported, "target driver unsupported", failed.cause));
    // Leaves the switch for the return below, where a failed connect is reported as the context's
    // condition or wrapped.
    case driver::OpenStage::Connect: break;
  }
  return fail(contextOrWrap(ctx, failed.cause, "target connection failed"));
}

Result<NamespaceListResult> ProductionDestinationRoutingService::ListNamespaces(
    const Context& ctx, const std::string& connectionID, const driver::NamespacePageRequest& page) {
  auto c = connected(ctx, connectionID);
  if (!c) return fail(c.error());
  // facts and lister are plain pointers obtained from the driver that c owns, so c has to stay in
  // scope until the result is filled. Both capabilities are required before the listing is run, so
  // a driver lacking either costs no listing query.
  auto* facts = driver::Capability<driver::NamespaceCapabilitiesProvider>(*c->drv);
  if (!facts) return fail(nsError(ns::ErrorCode::SGBDUnsupported, "namespace capabilities unavailable"));
  auto* lister = driver::Capability<driver::NamespaceLister>(*c->drv);
  if (!lister) return fail(nsError(ns::ErrorCode::SGBDUnsupported, "namespace listing unavailable"));
  auto listed = ns::NewService(kNamespaceListLimit).ListNamespaces(ctx, lister, page.Limit, page.Cursor);
  if (!listed) return fail(listed.error());
  NamespaceListResult out;
  out.ConnectionID = connectionID;
  // Taken from the connection record that was actually opened, so the revision matches the items
  // listed with it.
  out.ConnectionRevision = c->conn.Revision;
  // The engine type as saved, not the folded dialect: "neon" stays "neon" here.
  out.Engine = c->conn.SGBDType.str();
  out.Capabilities = facts->NamespaceCapabilities();
  out.Items = std::move(listed->Items);
  out.NextCursor = std::move(listed->NextCursor);
  return out;
}

// Opens the connection and resolves the selection through the driver's read-only backend. Unlike
// preflightTarget, it has no fallback for a driver without that backend, even for a default
// selection.
Result<ns::ResolveResult> ProductionDestinationRoutingService::ResolveNamespace(
    const Context& ctx, const std::string& connectionID, const domain::DestinationNamespace& selection) {
  auto c = connected(ctx, connectionID);
  if (!c) return fail(c.error());
  auto* backend = driver::Capability<ns::ReadOnlyBackend>(*c->drv);
  if (!backend) return fail(nsError(ns::ErrorCode::SGBDUnsupported, "namespace resolution unavailable"));
  return ns::NewResolver(kNamespaceResolveLimit).Resolve(ctx, backend, resolveRequest(c->conn, selection));
}

// Runs the shared preflight against the service's own authorization store and returns only the
// result; the record slot of the pair is dropped.
Result<DestinationPreflightResult> ProductionDestinationRoutingService::PreflightModel(const Context& ctx,
                                                                                       const std::string& modelID,
                                                                                       std::int64_t modelVersion) {
  auto r = preflightModel(ctx, modelID, modelVersion, authorizations_);
  if (!r) return fail(r.error());
  return std::move(r->first);
}

Result<std::pair<DestinationPreflightResult, domain::JobLaunchAuthorization>>
ProductionDestinationRoutingService::PreflightScheduledModel(const Context& ctx, const std::string& modelID,
                                                             std::int64_t modelVersion) {
  // A new capture store per call keeps the record out of the service's own store and stops
  // simultaneous calls from seeing each other's record.
  auto capture = std::make_shared<captureAuthorizationStore>();
  auto r = preflightModel(ctx, modelID, modelVersion, capture);
  if (!r) return fail(r.error());
  // Inspect can succeed without anything having been saved, and a schedule cannot be authorized
  // without the record, so an empty slot is an error.
  if (!r->second) return fail("scheduled preflight captured no authorization");
  const assurance::AuthorizationRecord& rec = *r->second;
  domain::JobLaunchAuthorization auth;
  auth.TokenDigest = rec.TokenDigest;
  auth.PlanHash = rec.PlanHash;
  auth.ModelID = rec.ModelID;
  auth.ModelVersion = rec.ModelVersion;
  auth.SourceConnectionRevision = rec.SourceConnectionRevision;
  auth.TargetConnectionRevision = rec.TargetConnectionRevision;
  auth.IssuedAt = rec.IssuedAt;
  auth.ExpiresAt = rec.ExpiresAt;
  // The record holds the plan as text while the launch authorization holds parsed JSON. A plan
  // that does not parse fails the whole call, so no authorization is returned without its plan.
  auto plan = json::parse_exact(rec.PlanJSON);
  if (!plan) return fail(wrap(plan.error(), "scheduled preflight plan"));
  auth.PlanJSON = std::move(*plan);
  return std::pair{std::move(r->first), std::move(auth)};
}

// Loads the model and connections, prepares the target, checks names, inspects, then copies the
// plan into the result. An error at any step ends the call. The record in the returned pair is
// filled only when the given store is a captureAuthorizationStore.
Result<std::pair<DestinationPreflightResult, std::optional<assurance::AuthorizationRecord>>>
ProductionDestinationRoutingService::preflightModel(
    const Context& ctx, const std::string& modelID, std::int64_t version,
    const std::shared_ptr<assurance::AuthorizationStore>& authorizations) {
  auto model = models_->GetByID(ctx, modelID);
  if (!model) {
    if (auto cond = destinationRoutingContextError(ctx, model.error())) return fail(*cond);
    if (IsNotFound(model.error())) return fail(nsError(ns::ErrorCode::NotFound, "model not found", model.error()));
    return fail(wrap(model.error(), "load model"));
  }
  // Requires an exact match: if the caller saw version 3 and the model is now at 4, the call fails
  // as stale. It comes before any connection is opened, so an outdated request costs only the
  // model read.
  if (version != model->Version) {
    return fail(assurance::preflightError(assurance::ErrorCode::PlanStale, "model version changed"));
  }
  // The source is never connected to here; only its ID and revision go into the request. The
  // destination is the one read through GetForConnect, since bootstrapTarget builds a connection
  // configuration from it.
  auto source = connections_->GetByID(ctx, model->SourceConnectionID);
  if (!source) return fail(source.error());
  auto destination = connections_->GetForConnect(ctx, model->DestConnectionID);
  if (!destination) return fail(destination.error());

  auto target = preflightTarget(ctx, *destination, model->DestinationNamespace);
  if (!target) return fail(target.error());
  // The driver, the bootstrap one included, lives (and stays open) until the plan is built.

  const std::string engine = destination->SGBDType.str();
  assurance::PreflightRequest req;
  req.SourceConnectionID = source->ID;
  req.SourceConnectionRevision = source->Revision;
  req.TargetConnectionID = destination->ID;
  req.TargetConnectionRevision = destination->Revision;
  req.ModelID = model->ID;
  req.ModelVersion = model->Version;
  req.Dialect = routingDialect(engine);
  req.Destination = target->result.Destination;
  req.Selection = model->DestinationNamespace;
  req.NamespaceExists = target->result.Exists;
  req.DatabaseExists = target->databaseExists;
  req.Tables = preflightTableRequests(engine, *model);
  // Needs the open driver for Firebird's version, and runs before the service holding the
  // authorization store is even built, so a refused name ends the call with no authorization
  // saved.
  CVX_TRY(checkTableNames(ctx, *target->drv, engine, req.Destination, req.Tables));

  auto backend = std::make_shared<driverPreflightBackend>(*target->drv, engine);
  auto service =
      assurance::NewPreflightService(backend, authorizations, assurance::SystemClock, assurance::SystemRandom);
  auto inspected = service->Inspect(ctx, req);
  if (!inspected) return fail(inspected.error());

  std::optional<assurance::AuthorizationRecord> captured;
  // Must follow Inspect, the call during which the service can save to the store. For another kind
  // of store the cast gives null and captured stays empty.
  if (auto* capture = dynamic_cast<captureAuthorizationStore*>(authorizations.get())) captured = capture->record();

  const assurance::DestinationPlan& plan = inspected->Plan;
  DestinationPreflightResult out;
  out.Destination = plan.Destination;
  out.ConnectionRevision = destination->Revision;
  out.ModelVersion = model->Version;
  out.Actions = plan.Actions;
  out.Collisions = plan.Objects;
  // Counting needs both planned objects and a driver that exposes a database handle. Otherwise
  // CollisionRows stays empty and the JSON simply carries no row counts.
  if (plan.Objects) {
    if (auto db = target->drv->DB()) {
      out.CollisionRows = replacedRowCounts(ctx, *db, target->result.Destination, req.Dialect, *plan.Objects);
    }
  }
  out.Permissions = plan.Permissions;
  out.Warnings = plan.Warnings;
  out.PlanHash = plan.Hash;
  // Only the token is moved out; plan is a reference into the same object and its fields have been
  // copied by now.
  out.PreflightToken = std::move(inspected->Token);
  out.ExpiresAt = inspected->ExpiresAt;
  return std::pair{std::move(out), std::move(captured)};
}

// Picks how to reach the destination. Creating a missing explicit schema on "postgresql" or
// "sqlserver" goes through bootstrapTarget, because the database itself may not exist yet. The
// test uses the saved engine type, so "neon" and "supabase" take the ordinary path, where the
// database must accept a connection.
Result<ProductionDestinationRoutingService::preparedTarget> ProductionDestinationRoutingService::preflightTarget(
    const Context& ctx, const domain::Connection& destination, const domain::DestinationNamespace& selection) {
  const std::string engine = destination.SGBDType.str();
  if (selection.Mode == domain::DestinationNamespaceMode::Explicit &&
      selection.CreatePolicy == domain::DestinationNamespaceCreatePolicy::CreateIfMissing &&
      (engine == domain::SGBDType::PostgreSQL || engine == domain::SGBDType::SQLServer)) {
    return bootstrapTarget(ctx, destination, selection);
  }

  auto c = connected(ctx, destination.ID);
  if (!c) return fail(c.error());
  preparedTarget out;
  // The driver moves into the result so that it stays open for the caller; c->conn remains valid
  // and is still used below.
  out.drv = std::move(c->drv);
  // The connection was made to this very database, which proves that it exists.
  out.databaseExists = true;
  if (auto* backend = driver::Capability<ns::ReadOnlyBackend>(*out.drv)) {
    auto resolved = ns::NewResolver(kNamespaceResolveLimit).Resolve(ctx, backend, resolveRequest(c->conn, selection));
    if (!resolved) {
      return fail(resolved.error());
    }
    out.result = std::move(*resolved);
    return out;
  }
  // Without a resolver backend nothing can confirm a named namespace, so only the default
  // selection may go on.
  if (selection.Mode != domain::DestinationNamespaceMode::Default) {
    return fail(nsError(ns::ErrorCode::SGBDUnsupported,
                        "namespace resolution unavailable for explicit selection on this engine"));
  }
  // Stands in for the resolver on such engines: the connection's database is the destination, with
  // no namespace kind or name, and it must already exist.
  auto dest = target::NewResolvedDestination(routingDialect(engine), c->conn.DatabaseName,
                                             target::NamespaceKind(target::NamespaceKind::None), "",
                                             target::SelectionMode(target::SelectionMode::Default),
                                             target::CreatePolicy(target::CreatePolicy::RequireExisting));
  if (!dest) {
    return fail(dest.error());
  }
  out.result.ConnectionID = c->conn.ID;
  out.result.ConnectionRevision = c->conn.Revision;
  out.result.Destination = std::move(*dest);
  out.result.Exists = true;
  return out;
}

// Connects to a server-level database first and looks for the wanted one in the server's list. If
// it is there, the driver reconnects to it and resolves the namespace as usual; if not, the
// destination is described from the selection alone. Either way the returned driver is open, but
// in the second case it is still connected to the bootstrap database.
Result<ProductionDestinationRoutingService::preparedTarget> ProductionDestinationRoutingService::bootstrapTarget(
    const Context& ctx, const domain::Connection& destination, const domain::DestinationNamespace& selection) {
  const std::string engine = destination.SGBDType.str();
  auto made = factory_(engine);
  if (!made) return fail(made.error());
  preparedTarget out;
  out.drv = std::move(*made);

  driver::ConnectionConfig bootstrap = driver::ConfigFor(destination);
  // Connecting straight to the wanted database would fail if it were missing, and that could not
  // be told from other connection failures. These are the databases that PostgreSQL and SQL Server
  // set up by default.
  bootstrap.Database = engine == domain::SGBDType::PostgreSQL ? "postgres" : "master";
  if (auto r = out.drv->Connect(ctx, bootstrap); !r) {
    return fail(contextOrWrap(ctx, r.error(), "target bootstrap connection failed"));
  }
  auto databases = out.drv->ListDatabases(ctx);
  if (!databases) {
    return fail(contextOrWrap(ctx, databases.error(), "target database inspection failed"));
  }
  // Both sides are trimmed before the comparison, so a saved " sales " matches a listed "sales";
  // letter case still counts.
  const std::string_view wanted = unicode::trim_space(destination.DatabaseName);
  bool exists = false;
  for (const std::string& name : *databases) {
    if (unicode::trim_space(name) == wanted) exists = true;
  }

  if (exists) {
    // The same driver object is reused, so the bootstrap connection has to be closed before the
    // real one opens. The reconnection matters because the schema must be looked up inside the
    // destination database, not the bootstrap one.
    if (auto r = out.drv->Close(); !r) return fail(wrap(r.error(), "close target bootstrap connection"));
    if (auto r = out.drv->Connect(ctx, driver::ConfigFor(destination)); !r) {
      return fail(contextOrWrap(ctx, r.error(), "target connection failed"));
    }
    auto* backend = driver::Capability<ns::ReadOnlyBackend>(*out.drv);
    if (!backend) {
      return fail(nsError(ns::ErrorCode::SGBDUnsupported, "namespace resolution unavailable"));
    }
    auto resolved =
        ns::NewResolver(kNamespaceResolveLimit).Resolve(ctx, backend, resolveRequest(destination, selection));
    if (!resolved) {
      return fail(resolved.error());
    }
    out.databaseExists = true;
    out.result = std::move(*resolved);
    return out;
  }

  // With no database to ask, a default schema cannot be discovered, so the selection must name
  // one. A name made only of spaces counts as missing.
  if (unicode::trim_space(selection.Name).empty()) {
    return fail(assurance::preflightError(assurance::ErrorCode::Invalid,
                                          "missing target database requires an explicit destination schema"));
  }
  auto dest = target::NewResolvedDestination(routingDialect(engine), destination.DatabaseName,
                                             target::NamespaceKind(target::NamespaceKind::Schema), selection.Name,
                                             target::SelectionMode(target::SelectionMode::Explicit),
                                             target::CreatePolicy(target::CreatePolicy::CreateIfMissing));
  if (!dest) {
    return fail(dest.error());
  }
  // Tells the planner that both the database and the schema are still to be created; the IDs and
  // revision come from the saved connection, since no resolver ran.
  out.databaseExists = false;
  out.result.ConnectionID = destination.ID;
  out.result.ConnectionRevision = destination.Revision;
  out.result.Destination = std::move(*dest);
  out.result.Exists = false;
  out.result.CanUse = false;
  return out;
}

// Returns one slot per planned object, in the same order, which to_json relies on. Only an
// existing table that will be replaced is counted: for three objects where just the second
// qualifies and holds 42 rows, the result is empty, 42, empty. A name that cannot be built or a
// count that fails leaves its slot empty and does not fail the preflight.
std::vector<std::optional<std::int64_t>> replacedRowCounts(const Context& ctx, sql::DB& db,
                                                           const target::ResolvedDestination& destination,
                                                           const target::Dialect& dialect,
                                                           const std::vector<assurance::PlannedObject>& objects) {
  std::vector<std::optional<std::int64_t>> out(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const assurance::PlannedObject& o = objects[i];
    if (!o.Exists || o.Mode != assurance::TableMode::Replace) continue;
    auto ref = destination.Object(o.TargetObjectName());
    if (!ref) continue;
    auto name = target::RenderObject(*ref, dialect);
    if (!name) continue;
    std::int64_t rows = 0;
    // The rendered name is put into the text because SQL parameters can stand for values but not
    // for table names. The slot is set only after a successful scan, so the initial 0 never passes
    // for a real count.
    if (db.query_row(ctx, "SELECT COUNT(*) FROM " + *name).scan(&rows)) out[i] = rows;
  }
  return out;
}

// Each call makes a separate service, while the repositories and the authorization store remain
// shared with whoever else holds them.
std::shared_ptr<ProductionDestinationRoutingService> NewProductionDestinationRoutingService(
    std::shared_ptr<store::ConnectionRepository> connections, std::shared_ptr<store::ModelRepository> models,
    driver::Factory factory, std::shared_ptr<assurance::AuthorizationStore> authorizations) {
  return std::make_shared<ProductionDestinationRoutingService>(std::move(connections), std::move(models),
                                                               std::move(factory), std::move(authorizations));
}

}  // namespace cvx::services
