/*
 * Works out what a transfer will do at its destination, checks the permissions it needs and issues
 * a token for the result. BuildPlan resolves and inspects the tables, derives actions from them,
 * derives permission requests from the actions, and hashes the finished plan. Inspect stores that
 * plan under the digest of a random token. RecalculateForExecution builds the plan again and
 * refuses it unless the hash is the same. Everything that enters the plan is therefore sorted or
 * normalised, and tokens and times stay out of it.
 */
#include "assurance/preflight.hpp"

#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::assurance {

namespace {

// The NUL separator keeps neighbouring parts apart: ("ab", "c") and ("a", "bc") give different
// keys. The explicit length 1 matters, because a string_view built from "\0" alone would be empty.
std::string joinKey(std::initializer_list<std::string_view> parts) { return join(parts, std::string_view("\0", 1)); }

std::string objectSortKey(const PlannedObject& o) {
  return joinKey({o.Catalog, o.Namespace, o.Name, o.TargetObjectName(), o.Mode.str()});
}

// The kind comes first, so CREATE_DATABASE sorts before CREATE_SCHEMA and CREATE_TABLE.
// permissionRequestsForActions depends on this when it looks at the first bootstrap action.
std::string actionSortKey(const Action& a) { return joinKey({a.Kind.str(), a.Catalog, a.Namespace, a.Object}); }

// Holds every field of the request, so it serves both to drop duplicates and to fix the order in
// which the backend must answer.
std::string requestKey(const PermissionRequest& r) {
  return joinKey({r.Operation.str(), r.Action.str(), r.Catalog, r.Namespace, r.Object});
}

// Byte-wise order: std::string compares char_traits<char>, which orders as unsigned char.
template <class T, class Key>
void sortBy(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Lists the privileges each kind of action needs. BuildPlan turns each one into a request for the
// action's object, so adding an operation here changes the permissions in the plan and thus its
// hash.
std::vector<PermissionOperation> actionPermissionOperations(const PlannedAction& kind, const target::Dialect& dialect) {
  using Op = PermissionOperation;
  if (kind == PlannedAction::AppendTable) return {Op::Usage, Op::Insert, Op::Select};
  if (kind == PlannedAction::CreateTable) return {Op::Usage, Op::Create};
  if (kind == PlannedAction::ReplaceTable) {
    std::vector<PermissionOperation> ops{Op::Usage,  Op::Alter,  Op::Drop,      Op::Create,
                                         Op::Insert, Op::Select, Op::References};
    // On MySQL and MariaDB, TRUNCATE TABLE is covered by the DROP privilege, which is already in
    // the list.
    if (dialect != target::Dialect::MySQL && dialect != target::Dialect::MariaDB) ops.emplace_back(Op::Truncate);
    return ops;
  }
  if (kind == PlannedAction::CreateSchema || kind == PlannedAction::CreateCatalog) return {Op::CreateNamespace};
  if (kind == PlannedAction::CreateDatabase) return {Op::CreateDatabase};
  return {};
}

// Decides what an "unknown" answer does: these operations stop the plan, while the others, such as
// INSERT, SELECT, USAGE and CREATE_DATABASE, only leave a warning. A denial stops the plan for any
// operation.
bool permissionUnknownBlocks(const PermissionOperation& op) {
  using Op = PermissionOperation;
  return op == Op::Drop || op == Op::Alter || op == Op::Create || op == Op::Truncate || op == Op::CreateNamespace;
}

std::string_view bootstrapPostcondition(const PlannedAction& kind) {
  return kind == PlannedAction::CreateDatabase ? postcondition::DatabasePresent
                                               : postcondition::NamespacePresentAndUsable;
}

}  // namespace

// Fallback that inspects one object at a time and stops at the first failure. Results keep the
// order of the input, because BuildPlan matches them to tables by index; a batched override must
// do the same.
Result<std::vector<ObjectInspection>> ReadOnlyPreflightBackend::InspectObjects(
    const Context& ctx, std::span<const target::ObjectRef> objects) {
  std::vector<ObjectInspection> out;
  out.reserve(objects.size());
  for (const target::ObjectRef& object : objects) out.push_back(CVX_TRY(InspectObject(ctx, object)));
  return out;
}

Instant SystemClock() {
  // The tick of system_clock depends on the platform, so it is converted to nanoseconds
  // explicitly.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<Bytes> SystemRandom(std::size_t n) { return random_bytes(n); }

// Combines the requested mode with what the inspection found. Append needs an existing table and
// create needs an absent one; an empty or unknown mode is refused.
Result<Action> tableAction(const PlannedObject& object) {
  Action a{.Kind = {},
           .Catalog = object.Catalog,
           .Namespace = object.Namespace,
           .Object = object.TargetObjectName(),
           .Postcondition = {}};
  if (object.Mode == TableMode::Append) {
    if (!object.Exists) return fail(preflightError(ErrorCode::Collision, "append target does not exist"));
    a.Kind = PlannedAction::AppendTable;
    a.Postcondition = postcondition::TargetIdentityUnchanged;
  } else if (object.Mode == TableMode::Create) {
    if (object.Exists) return fail(preflightError(ErrorCode::Collision, "create target already exists"));
    a.Kind = PlannedAction::CreateTable;
    a.Postcondition = postcondition::TablePresent;
  } else if (object.Mode == TableMode::Replace) {
    // Replacing an absent table is planned as a plain creation, so it asks for USAGE and CREATE
    // only. With the table present it becomes REPLACE_TABLE, with the longer list that includes
    // DROP and ALTER.
    a.Kind = object.Exists ? PlannedAction::ReplaceTable : PlannedAction::CreateTable;
    a.Postcondition = object.Exists ? postcondition::TableResetComplete : postcondition::TablePresent;
  } else {
    return fail(preflightError(ErrorCode::Invalid, "unsupported table mode"));
  }
  return a;
}

std::vector<PermissionRequest> permissionRequestsForActions(const std::vector<Action>& actions,
                                                            const target::Dialect& dialect) {
  // A database or namespace that the plan creates has its table privileges checked after its creation.
  auto firstBootstrap =
      std::find_if(actions.begin(), actions.end(), [](const Action& a) { return a.Kind.IsBootstrap(); });
  // Selects the actions that can be checked now. With CREATE_DATABASE, CREATE_SCHEMA and
  // CREATE_TABLE, only the database request is made; with CREATE_SCHEMA and CREATE_TABLE, only the
  // namespace one; without bootstrap actions, all tables are checked. CREATE_DATABASE must come
  // before other bootstrap actions for the first case to be recognised.
  auto produces = [&](const Action& a) {
    if (firstBootstrap == actions.end()) return true;
    if (firstBootstrap->Kind == PlannedAction::CreateDatabase) return a.Kind == PlannedAction::CreateDatabase;
    return a.Kind.IsBootstrap();
  };
  std::vector<PermissionRequest> requests;
  std::set<std::string> seen;
  for (const Action& a : actions) {
    if (!produces(a)) continue;
    for (const PermissionOperation& op : actionPermissionOperations(a.Kind, dialect)) {
      // USAGE is a privilege on a namespace, so without one there is nothing to ask about.
      if (op == PermissionOperation::Usage && a.Namespace.empty()) continue;
      PermissionRequest r{op, a.Kind, a.Catalog, a.Namespace, a.Object};
      // The key is built before r is moved from, and a request already seen is dropped.
      if (seen.insert(requestKey(r)).second) requests.push_back(std::move(r));
    }
  }
  sortBy(requests, requestKey);
  return requests;
}

// Yields replace or append, never the strict create mode: a table that already exists is reset
// rather than reported as a collision.
TableMode TableModeForCreateTable(bool createTable) { return createTable ? TableMode::Replace : TableMode::Append; }

std::string ResolveTargetObjectName(const target::Dialect& dialect, const domain::DestinationNamespace& selection,
                                    std::string_view sourceTableName) {
  // Oracle folds unquoted names to upper case, so for this origin "orders" becomes "ORDERS". Every
  // other combination keeps the source name exactly.
  if (dialect == target::Dialect::Oracle && selection.Origin == domain::DestinationNamespaceOrigin::LegacyMigration) {
    return unicode::to_upper(sourceTableName);
  }
  return std::string(sourceTableName);
}

// An empty clock or random source is replaced by the system one. A null backend or store is
// accepted here and reported on use, by BuildPlan and Inspect.
PreflightService::PreflightService(std::shared_ptr<ReadOnlyPreflightBackend> backend,
                                   std::shared_ptr<AuthorizationStore> store, Clock clock, RandomSource random)
    : backend_(std::move(backend)),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : Clock(SystemClock)),
      random_(random ? std::move(random) : RandomSource(SystemRandom)) {}

std::shared_ptr<PreflightService> NewPreflightService(std::shared_ptr<ReadOnlyPreflightBackend> backend,
                                                      std::shared_ptr<AuthorizationStore> store, Clock clock,
                                                      RandomSource random) {
  return std::make_shared<PreflightService>(std::move(backend), std::move(store), std::move(clock), std::move(random));
}

// Must give the same hash for the same request and the same destination state, since
// RecalculateForExecution compares the hashes. Keep anything that varies from call to call, such
// as times or random values, out of the plan.
Result<DestinationPlan> PreflightService::BuildPlan(const Context& ctx, const PreflightRequest& req) const {
  using target::Dialect;
  if (!backend_) return fail(preflightError(ErrorCode::Invalid, "preflight dependencies unavailable"));
  if (req.SourceConnectionID.empty() || req.TargetConnectionID.empty() || req.ModelID.empty() ||
      req.SourceConnectionRevision <= 0 || req.TargetConnectionRevision <= 0 || req.ModelVersion <= 0) {
    return fail(preflightError(ErrorCode::Invalid, "persisted model and connection revisions are required"));
  }
  if (req.Tables.empty())
    return fail(preflightError(ErrorCode::Invalid, "preflight requires at least one target object"));
  if (auto valid = req.Selection.Validate(); !valid) {
    return fail(preflightError(ErrorCode::Invalid, "destination selection invalid", valid.error()));
  }
  auto view = req.Destination.View();
  if (!view) {
    return fail(preflightError(ErrorCode::Invalid, "resolved destination invalid or dialect mismatched", view.error()));
  }
  if (view->Dialect != req.Dialect) {
    return fail(preflightError(ErrorCode::Invalid, "resolved destination invalid or dialect mismatched"));
  }
  const bool createIfMissing = req.Selection.CreatePolicy == domain::DestinationNamespaceCreatePolicy::CreateIfMissing;
  // Only an explicit "false" counts as missing; an unset value is treated as an existing database.
  const bool databaseMissing = req.DatabaseExists.has_value() && !*req.DatabaseExists;

  std::vector<Action> actions;
  if (databaseMissing) {
    if (!createIfMissing) {
      return fail(preflightError(ErrorCode::Invalid, "target database is missing and creation was not authorized"));
    }
    if (req.Dialect != Dialect::PostgreSQL && req.Dialect != Dialect::SQLServer) {
      return fail(preflightError(ErrorCode::Invalid, "target engine cannot create a database"));
    }
    actions.push_back({PlannedAction::CreateDatabase, view->Database, "", "",
                       std::string(bootstrapPostcondition(PlannedAction::CreateDatabase))});
  }
  // Independent of the database case above, so a missing database can lead to both CREATE_DATABASE
  // and CREATE_SCHEMA. Without the create-if-missing policy no namespace action is planned.
  if (createIfMissing && !req.NamespaceExists) {
    PlannedAction kind;
    if (view->NamespaceKind == target::NamespaceKind::Schema) kind = PlannedAction::CreateSchema;
    else if (view->NamespaceKind == target::NamespaceKind::Catalog) kind = PlannedAction::CreateCatalog;
    else return fail(preflightError(ErrorCode::Invalid, "target cannot create the selected namespace"));
    actions.push_back({kind, view->Database, view->Namespace, "", std::string(bootstrapPostcondition(kind))});
  }

  // The objects are named and checked first, then inspected together; a naming error stands behind the
  // inspection failures of the objects before it, as when each object is inspected in turn.
  std::vector<target::ObjectRef> refs;
  std::optional<Error> namingError;
  std::set<std::string> identities;
  for (const TableRequest& t : req.Tables) {
    if (t.Name.empty()) {
      // Breaking out keeps refs[i] paired with req.Tables[i]. If the third of five tables has no
      // name, the first two are still inspected and may fail first; otherwise this error is
      // returned after the loop below.
      namingError = preflightError(ErrorCode::Invalid, "source object name is required");
      break;
    }
    auto ref = req.Destination.Object(t.TargetName.empty() ? t.Name : t.TargetName);
    if (!ref) {
      namingError = preflightError(ErrorCode::Invalid, "target object invalid", ref.error());
      break;
    }
    // Compares resolved identities, not requested names, so two source tables that lead to the
    // same destination table are caught.
    if (!identities.insert(joinKey({ref->Catalog(), ref->Namespace(), ref->Name()})).second) {
      namingError = preflightError(ErrorCode::Collision, "duplicate target object");
      break;
    }
    refs.push_back(std::move(*ref));
  }
  // These defaults stand when the database is missing, as there is nothing to inspect. Each table
  // then counts as absent: append fails, while create and replace both become CREATE_TABLE.
  std::vector<ObjectInspection> inspections(refs.size(), ObjectInspection{.Exists = false, .Collision = {}});
  if (!databaseMissing && !refs.empty()) {
    auto inspected = backend_->InspectObjects(ctx, refs);
    if (!inspected)
      return fail(preflightError(ErrorCode::Invalid, "target object inspection failed", inspected.error()));
    // The loop below reads inspections by the index of refs, so a shorter answer would be read
    // past its end.
    if (inspected->size() != refs.size())
      return fail(preflightError(ErrorCode::Invalid, "target object inspection returned an incomplete set"));
    inspections = std::move(*inspected);
  }

  std::vector<PlannedObject> objects;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const TableRequest& t = req.Tables[i];
    const target::ObjectRef* ref = &refs[i];
    ObjectInspection inspection = inspections[i];
    // An empty decision means no collision. Any value other than "none" stops the plan, so the
    // planned objects always carry "none".
    if (inspection.Collision.empty()) inspection.Collision = CollisionDecision::None;
    if (inspection.Collision == CollisionDecision::Ambiguous) {
      return fail(preflightError(ErrorCode::Collision, "target object collision is ambiguous"));
    }
    if (inspection.Collision != CollisionDecision::None) {
      return fail(preflightError(ErrorCode::Collision, "target object returned an invalid collision decision"));
    }
    PlannedObject o{.Catalog = ref->Catalog(),
                    .Namespace = ref->Namespace(),
                    .Name = t.Name,
                    .TargetName = ref->Name() != t.Name ? ref->Name() : std::string(),
                    .Mode = t.Mode,
                    .Exists = inspection.Exists,
                    .Collision = CollisionDecision::None};
    actions.push_back(CVX_TRY(tableAction(o)));
    objects.push_back(std::move(o));
  }
  if (namingError) return fail(std::move(*namingError));
  // Sorting makes the hash independent of the order in which tables were requested. It has to wait
  // until after the loop, which matches the lists by index.
  sortBy(objects, objectSortKey);
  sortBy(actions, actionSortKey);

  std::vector<PermissionRequest> requests = permissionRequestsForActions(actions, req.Dialect);
  auto decided = backend_->CheckPermissions(ctx, PermissionPlan{req.Dialect, *view, actions, requests});
  if (!decided) {
    return fail(preflightError(ErrorCode::PermissionUnknown, "permission inspection failed", decided.error()));
  }
  std::vector<PermissionDecision> decisions = std::move(*decided);
  // Together with the field comparison below, this ensures that each request gets exactly one
  // answer, in the order asked. A backend that reorders its decisions is refused.
  if (decisions.size() != requests.size()) {
    return fail(
        preflightError(ErrorCode::PermissionBlocked, "permission inspection returned an incomplete decision set"));
  }
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    PermissionDecision& d = decisions[i];
    const PermissionRequest& r = requests[i];
    if (d.Operation != r.Operation || d.Action != r.Action || d.Catalog != r.Catalog || d.Namespace != r.Namespace ||
        d.Object != r.Object) {
      return fail(preflightError(ErrorCode::PermissionBlocked,
                                 "permission inspection returned a decision for a different securable"));
    }
    // A decision without a status is never read as permission granted; it goes through the unknown
    // case below.
    if (d.Status.empty()) d.Status = PermissionStatus::Unknown;
    if (d.Status != PermissionStatus::Allowed && d.Status != PermissionStatus::Denied &&
        d.Status != PermissionStatus::Unknown) {
      return fail(preflightError(ErrorCode::PermissionBlocked, cvx::sprintf("permission %s returned invalid status %q",
                                                                            d.Operation.str(), d.Status.str())));
    }
    if (d.Status == PermissionStatus::Denied) {
      return fail(
          preflightError(ErrorCode::PermissionDenied, cvx::sprintf("permission %s is denied", d.Operation.str())));
    }
    if (d.Status == PermissionStatus::Unknown) {
      std::string message = cvx::sprintf("permission %s is unknown", d.Operation.str());
      // An unknown DROP ends the plan here, while an unknown INSERT adds "permission INSERT is
      // unknown". The text names no object, so two tables can add the same warning twice.
      if (permissionUnknownBlocks(d.Operation)) return fail(preflightError(ErrorCode::PermissionUnknown, message));
      warnings.push_back(std::move(message));
    }
  }
  std::sort(warnings.begin(), warnings.end());

  DestinationPlan plan;
  plan.FormatVersion = 1;
  plan.SourceConnectionID = req.SourceConnectionID;
  plan.SourceConnectionRevision = req.SourceConnectionRevision;
  plan.TargetConnectionID = req.TargetConnectionID;
  plan.TargetConnectionRevision = req.TargetConnectionRevision;
  plan.ModelID = req.ModelID;
  plan.ModelVersion = req.ModelVersion;
  plan.Dialect = req.Dialect;
  plan.Destination = *view;
  plan.Selection = req.Selection;
  plan.Objects = std::move(objects);
  plan.Actions = std::move(actions);
  plan.Permissions = std::move(decisions);
  // With no warnings the list stays absent and is written as null. Storing an empty list would
  // write [] and change the hash.
  if (!warnings.empty()) plan.Warnings = std::move(warnings);
  // Taken last, once every other field is set; changing the plan after this point makes validation
  // fail.
  auto hash = CanonicalDestinationPlanHash(plan);
  if (!hash) return fail(preflightError(ErrorCode::Invalid, "canonical plan serialization failed", hash.error()));
  plan.Hash = std::move(*hash);
  return plan;
}

Result<InspectResult> PreflightService::Inspect(const Context& ctx, const PreflightRequest& req) const {
  DestinationPlan plan = CVX_TRY(BuildPlan(ctx, req));
  // Checked after the plan is built, so a problem with the plan is reported ahead of a missing
  // store.
  if (!store_) return fail(preflightError(ErrorCode::AuthorizationStoreUnavailable, "authorization store unavailable"));
  constexpr std::size_t kTokenBytes = 32;
  auto random = random_(kTokenBytes);
  // A source that returns the wrong number of bytes is treated as a failure, so no token is made
  // from fewer than 32.
  if (random && random->size() != kTokenBytes) {
    random = fail(cvx::errorf("read %d of %d random bytes", random->size(), kTokenBytes));
  }
  if (!random) return fail(preflightError(ErrorCode::Invalid, "preflight token generation failed", random.error()));
  const std::string token =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(random->data()), random->size()));
  // The clock is read once, so the two times differ by exactly kAuthorizationTTL.
  const Instant issuedAt = clock_();
  const Instant expiresAt = issuedAt + kAuthorizationTTL;
  auto planJSON = MarshalDestinationPlan(plan);
  if (!planJSON)
    return fail(preflightError(ErrorCode::Invalid, "preflight plan serialization failed", planJSON.error()));
  // Only the digest of the token is stored. It is taken over the base64url text, not the raw
  // bytes, so a lookup must hash the token as the caller received it.
  AuthorizationRecord record{.TokenDigest = sha256_hex(token),
                             .PlanHash = plan.Hash,
                             .ModelID = req.ModelID,
                             .ModelVersion = req.ModelVersion,
                             .SourceConnectionRevision = req.SourceConnectionRevision,
                             .TargetConnectionRevision = req.TargetConnectionRevision,
                             .IssuedAt = issuedAt,
                             .ExpiresAt = expiresAt,
                             .PlanJSON = std::move(*planJSON)};
  // Saved before the result is returned, so no caller receives a token whose record failed to
  // save.
  if (auto saved = store_->SaveAuthorization(ctx, record); !saved) {
    return fail(
        preflightError(ErrorCode::AuthorizationStoreUnavailable, "authorization persistence failed", saved.error()));
  }
  return InspectResult{.Plan = std::move(plan), .Token = token, .ExpiresAt = expiresAt};
}

Result<DestinationPlan> PreflightService::RecalculateForExecution(const Context& ctx, std::string_view expectedPlanHash,
                                                                  const PreflightRequest& req) const {
  if (expectedPlanHash.empty()) return fail(preflightError(ErrorCode::PlanStale, "expected plan hash missing"));
  auto plan = BuildPlan(ctx, req);
  // Whatever made the rebuild fail, such as a denied permission, the outer code is PlanStale; the
  // original error remains as the cause.
  if (!plan) {
    return fail(
        preflightError(ErrorCode::PlanStale, "execution preflight cannot reproduce authorized plan", plan.error()));
  }
  // Detects changes since the inspection. If a table to be replaced was absent then and exists
  // now, its action goes from CREATE_TABLE to REPLACE_TABLE and the hash differs. A permission
  // that moves from unknown to allowed changes it too.
  if (plan->Hash != expectedPlanHash) {
    return fail(preflightError(ErrorCode::PlanStale, "execution preflight differs from authorized plan"));
  }
  return plan;
}

}  // namespace cvx::assurance
