/*
 * Turns the destination plan and its execution snapshot into JSON and back, and checks that a plan
 * is still the one its hash was taken from. Writing goes through the to_json methods, reading
 * through Fields, which refuses unknown keys, so a new field needs both its writer and its
 * reader's key list changed. The hash is the SHA-256 of the canonical JSON with the hash field
 * blanked. ValidateDestinationPlan recomputes it and then tests that the plan's parts agree with
 * each other. Sealing a snapshot validates before writing, and decoding one validates after
 * reading.
 */
#include "assurance/plan.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace cvx::assurance {

bool PlannedAction::IsBootstrap() const {
  return *this == CreateDatabase || *this == CreateSchema || *this == CreateCatalog;
}

std::string PreflightError::text() const {
  if (Cause) return cvx::sprintf("[%s] %s: %v", Code.str(), Message, *Cause);
  return cvx::sprintf("[%s] %s", Code.str(), Message);
}

// The code becomes an ErrorCode inside the typed error, and the optional cause is kept whole, so
// unwrap() can still reach the original failure.
Error preflightError(std::string_view code, std::string message, std::optional<Error> cause) {
  return Error::typed(PreflightError{ErrorCode(code), std::move(message), std::move(cause)});
}

// ---- writing ----

Json PlannedObject::to_json() const {
  Json j = Json::object();
  json::put(j, "catalog", Catalog);
  json::put(j, "namespace", Namespace);
  json::put(j, "name", Name);
  // Written only for a renamed table. The reader leaves a missing key empty, and
  // TargetObjectName() then falls back to Name, so an unrenamed table survives the round trip.
  json::put_omitempty(j, "target_name", TargetName);
  json::put(j, "mode", Mode);
  json::put(j, "exists", Exists);
  json::put(j, "collision", Collision);
  return j;
}

Json Action::to_json() const {
  Json j = Json::object();
  json::put(j, "kind", Kind);
  json::put(j, "catalog", Catalog);
  json::put(j, "namespace", Namespace);
  json::put_omitempty(j, "object", Object);
  json::put(j, "postcondition", Postcondition);
  return j;
}

Json PermissionRequest::to_json() const {
  Json j = Json::object();
  json::put(j, "operation", Operation);
  json::put(j, "action", Action);
  json::put(j, "catalog", Catalog);
  json::put(j, "namespace", Namespace);
  json::put_omitempty(j, "object", Object);
  return j;
}

Json PermissionDecision::to_json() const {
  Json j = Json::object();
  json::put(j, "operation", Operation);
  json::put(j, "status", Status);
  json::put(j, "action", Action);
  json::put(j, "catalog", Catalog);
  json::put(j, "namespace", Namespace);
  json::put_omitempty(j, "object", Object);
  return j;
}

Json PermissionPlan::to_json() const {
  Json j = Json::object();
  json::put(j, "dialect", Dialect);
  json::put(j, "destination", Destination);
  json::put(j, "actions", Actions);
  json::put(j, "requests", Requests);
  return j;
}

// These keys and the list in DestinationPlan::from_json must stay the same set: a key written here
// but missing there makes every stored plan unreadable. Adding, renaming or dropping a key also
// changes the canonical bytes, and with them the hash of plans already persisted.
Json DestinationPlan::to_json() const {
  Json j = Json::object();
  json::put(j, "format_version", FormatVersion);
  json::put(j, "source_connection_id", SourceConnectionID);
  json::put(j, "source_connection_revision", SourceConnectionRevision);
  json::put(j, "target_connection_id", TargetConnectionID);
  json::put(j, "target_connection_revision", TargetConnectionRevision);
  json::put(j, "model_id", ModelID);
  json::put(j, "model_version", ModelVersion);
  json::put(j, "dialect", Dialect);
  json::put(j, "destination", Destination);
  json::put(j, "selection", Selection);
  json::put_list(j, "objects", Objects);
  json::put_list(j, "actions", Actions);
  json::put_list(j, "permissions", Permissions);
  json::put_list(j, "warnings", Warnings);
  json::put(j, "hash", Hash);
  return j;
}

Json ExecutionSnapshot::to_json() const {
  Json j = Json::object();
  json::put(j, "format_version", FormatVersion);
  json::put(j, "plan", Plan);
  return j;
}

// ---- strict reading ----

namespace {

// Reads the fields of one JSON object, refusing keys outside the record's own. A missing key leaves
// the field empty; null is accepted for lists only.
class Fields {
 public:
  // Keeps a reference to the JSON value, which must outlive this reader; only the record name,
  // used in messages, is copied.
  Fields(const Json& j, std::string_view record) : j_(j), record_(record) {}

  // Called first by each reader, since this is where a value that is not an object is refused. It
  // checks for excess keys only; a missing key is not an error here.
  Result<void> only(std::initializer_list<std::string_view> keys) const {
    if (!j_.is_object()) return fail(cvx::sprintf("json: cannot read %s from a non-object value", record_));
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        return fail(cvx::sprintf("json: unknown field %q in %s", it.key(), record_));
      }
    }
    return {};
  }

  // A missing key leaves out untouched, while an explicit null is refused because it is not a
  // string.
  Result<void> text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(key, "a text");
    out = v->get<std::string>();
    return {};
  }
  template <class T>
  requires std::derived_from<T, TextType<T>> Result<void> text(const char* key, T& out)
  const {
    // Goes through a local string, so a missing key assigns an empty T instead of leaving the old
    // value in place. The text is not compared with the type's known constants.
    std::string s;
    CVX_TRY(text(key, s));
    out = T(std::move(s));
    return {};
  }
  Result<void> integer(const char* key, std::int64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    // Signed and unsigned values are stored differently, so each has its own branch. The unsigned
    // branch tests the range before the cast: 9223372036854775807 is accepted, 9223372036854775808
    // is refused instead of wrapping to a negative number. A number with a fraction part, even
    // 1.0, matches neither branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
      return {};
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      return {};
    }
    return wrongType(key, "a 64-bit integer");
  }
  Result<void> boolean(const char* key, bool& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return {};
  }
  template <class T, class ReadOne>
  Result<void> list(const char* key, std::optional<std::vector<T>>& out, ReadOne readOne) const {
    // Cleared first, so a missing key and null both end as an absent list, while [] ends as a
    // present list with no items. The two are written differently and therefore hash differently.
    out.reset();
    const Json* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return wrongType(key, "a list");
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& e : *v) {
      auto item = readOne(e);
      // The first bad element ends the read, and out stays absent rather than half filled. Each
      // level adds its field and record to the error, so a nested failure tells where it happened.
      if (!item) return fail(wrap(item.error(), cvx::sprintf("json: field %q of %s", key, record_)));
      items.push_back(std::move(*item));
    }
    out = std::move(items);
    return {};
  }
  template <class T, class ReadOne>
  Result<void> record(const char* key, T& out, ReadOne readOne) const {
    const Json* v = find(key);
    if (!v) return {};
    // A null reaches readOne, whose own only() refuses it as a non-object; a missing key keeps the
    // default-built record.
    auto r = readOne(*v);
    if (!r) return fail(wrap(r.error(), cvx::sprintf("json: field %q of %s", key, record_)));
    out = std::move(*r);
    return {};
  }

 private:
  // Returns nullptr for a missing key only. A key holding null gives a pointer to that null, which
  // is how list() can accept it and the other readers refuse it.
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  std::unexpected<Error> wrongType(const char* key, const char* want) const {
    return fail(cvx::sprintf("json: field %q of %s must be %s", key, record_, want));
  }

  const Json& j_;
  std::string record_;
};

// The pattern the record readers share: check the keys, then fill the fields one by one, stopping
// at the first failure. A missing "exists" reads as false.
Result<PlannedObject> readObject(const Json& j) {
  Fields f(j, "PlannedObject");
  CVX_TRY(f.only({"catalog", "namespace", "name", "target_name", "mode", "exists", "collision"}));
  PlannedObject o;
  CVX_TRY(f.text("catalog", o.Catalog));
  CVX_TRY(f.text("namespace", o.Namespace));
  CVX_TRY(f.text("name", o.Name));
  CVX_TRY(f.text("target_name", o.TargetName));
  CVX_TRY(f.text("mode", o.Mode));
  CVX_TRY(f.boolean("exists", o.Exists));
  CVX_TRY(f.text("collision", o.Collision));
  return o;
}

Result<Action> readAction(const Json& j) {
  Fields f(j, "Action");
  CVX_TRY(f.only({"kind", "catalog", "namespace", "object", "postcondition"}));
  Action a;
  CVX_TRY(f.text("kind", a.Kind));
  CVX_TRY(f.text("catalog", a.Catalog));
  CVX_TRY(f.text("namespace", a.Namespace));
  CVX_TRY(f.text("object", a.Object));
  CVX_TRY(f.text("postcondition", a.Postcondition));
  return a;
}

Result<PermissionDecision> readDecision(const Json& j) {
  Fields f(j, "PermissionDecision");
  CVX_TRY(f.only({"operation", "status", "action", "catalog", "namespace", "object"}));
  PermissionDecision d;
  CVX_TRY(f.text("operation", d.Operation));
  CVX_TRY(f.text("status", d.Status));
  CVX_TRY(f.text("action", d.Action));
  CVX_TRY(f.text("catalog", d.Catalog));
  CVX_TRY(f.text("namespace", d.Namespace));
  CVX_TRY(f.text("object", d.Object));
  return d;
}

Result<std::string> readText(const Json& j) {
  if (!j.is_string()) return fail("json: a warning must be a text");
  return j.get<std::string>();
}

Result<target::DestinationView> readView(const Json& j) {
  Fields f(j, "DestinationView");
  CVX_TRY(f.only({"dialect", "database", "namespace_kind", "namespace", "selection_mode", "create_policy",
                  "display_name", "identifier_limit"}));
  target::DestinationView v;
  CVX_TRY(f.text("dialect", v.Dialect));
  CVX_TRY(f.text("database", v.Database));
  CVX_TRY(f.text("namespace_kind", v.NamespaceKind));
  CVX_TRY(f.text("namespace", v.Namespace));
  CVX_TRY(f.text("selection_mode", v.SelectionMode));
  CVX_TRY(f.text("create_policy", v.CreatePolicy));
  CVX_TRY(f.text("display_name", v.DisplayName));
  CVX_TRY(f.integer("identifier_limit", v.IdentifierLimit));
  return v;
}

Result<domain::DestinationNamespace> readSelection(const Json& j) {
  Fields f(j, "DestinationNamespace");
  CVX_TRY(f.only({"mode", "name", "create_policy", "origin"}));
  domain::DestinationNamespace n;
  CVX_TRY(f.text("mode", n.Mode));
  CVX_TRY(f.text("name", n.Name));
  CVX_TRY(f.text("create_policy", n.CreatePolicy));
  CVX_TRY(f.text("origin", n.Origin));
  return n;
}

}  // namespace

// Checks shape only: known keys and the right kind of value. A missing key passes and leaves its
// default, such as version 0 or an empty ID, which ValidateDestinationPlan then refuses.
Result<DestinationPlan> DestinationPlan::from_json(const Json& j) {
  Fields f(j, "DestinationPlan");
  CVX_TRY(f.only({"format_version", "source_connection_id", "source_connection_revision", "target_connection_id",
                  "target_connection_revision", "model_id", "model_version", "dialect", "destination", "selection",
                  "objects", "actions", "permissions", "warnings", "hash"}));
  DestinationPlan p;
  CVX_TRY(f.integer("format_version", p.FormatVersion));
  CVX_TRY(f.text("source_connection_id", p.SourceConnectionID));
  CVX_TRY(f.integer("source_connection_revision", p.SourceConnectionRevision));
  CVX_TRY(f.text("target_connection_id", p.TargetConnectionID));
  CVX_TRY(f.integer("target_connection_revision", p.TargetConnectionRevision));
  CVX_TRY(f.text("model_id", p.ModelID));
  CVX_TRY(f.integer("model_version", p.ModelVersion));
  CVX_TRY(f.text("dialect", p.Dialect));
  CVX_TRY(f.record("destination", p.Destination, readView));
  CVX_TRY(f.record("selection", p.Selection, readSelection));
  CVX_TRY(f.list("objects", p.Objects, readObject));
  CVX_TRY(f.list("actions", p.Actions, readAction));
  CVX_TRY(f.list("permissions", p.Permissions, readDecision));
  CVX_TRY(f.list("warnings", p.Warnings, readText));
  CVX_TRY(f.text("hash", p.Hash));
  return p;
}

Result<ExecutionSnapshot> ExecutionSnapshot::from_json(const Json& j) {
  Fields f(j, "ExecutionSnapshot");
  CVX_TRY(f.only({"format_version", "plan"}));
  ExecutionSnapshot s;
  CVX_TRY(f.integer("format_version", s.FormatVersion));
  CVX_TRY(f.record("plan", s.Plan, DestinationPlan::from_json));
  return s;
}

// ---- hash, validation, snapshot ----

Result<std::string> MarshalDestinationPlan(const DestinationPlan& plan) { return json::canonical_dump(plan.to_json()); }

Result<std::string> CanonicalDestinationPlanHash(const DestinationPlan& plan) {
  Json j = plan.to_json();
  // A hash cannot cover itself, so it is blanked, not removed: the key stays in the hashed bytes.
  // BuildPlan hashes before setting Hash and validation hashes after, and both get the same digest
  // because of this line.
  j["hash"] = "";
  auto bytes = json::canonical_dump(j);
  if (!bytes) return fail(bytes.error());
  return sha256_hex(*bytes);
}

Result<void> ValidateDestinationPlan(std::string_view expectedHash, const DestinationPlan& plan) {
  // Objects must be present and hold at least one entry. Actions, permissions and warnings may be
  // absent.
  if (plan.FormatVersion != 1 || plan.SourceConnectionID.empty() || plan.TargetConnectionID.empty() ||
      plan.ModelID.empty() || plan.ModelVersion <= 0 || plan.SourceConnectionRevision <= 0 ||
      plan.TargetConnectionRevision <= 0 || !plan.Objects || plan.Objects->empty()) {
    return fail("execution destination plan is incomplete");
  }
  // Ties the plan to the hash the caller holds; the next step ties the plan's content to that same
  // hash. Both are needed, since an edited plan could still carry the old hash text.
  if (expectedHash.empty() || expectedHash != plan.Hash) {
    return fail("execution destination plan hash does not match persisted binding");
  }
  auto canonical = CanonicalDestinationPlanHash(plan);
  if (!canonical || *canonical != plan.Hash) return fail("execution destination plan canonical hash is invalid");

  // Dialect, selection mode and create policy are held twice, in the plan and in its destination
  // view. A matching hash does not prove that the two copies agree.
  const target::DestinationView& dest = plan.Destination;
  if (plan.Dialect.str() != dest.Dialect.str() || plan.Selection.Mode.str() != dest.SelectionMode.str() ||
      plan.Selection.CreatePolicy.str() != dest.CreatePolicy.str()) {
    return fail("execution destination plan fields are inconsistent");
  }
  // Only an explicit selection has its name compared; in other modes the namespace in the view may
  // differ from the selection's name.
  if (plan.Selection.Mode == domain::DestinationNamespaceMode::Explicit && plan.Selection.Name != dest.Namespace) {
    return fail("execution destination selection does not match resolved namespace");
  }
  // The resolved destination is rebuilt from the view so that the objects below can be resolved
  // again and compared, instead of being taken as written.
  auto rebuilt = target::ResolvedDestinationFromView(dest);
  if (!rebuilt) return fail(errorf("execution destination is invalid: %w", rebuilt.error()));

  for (const PlannedObject& o : *plan.Objects) {
    // A rename must be a real one. For Name "orders", an empty TargetName resolves to "orders" and
    // "ORDERS" resolves to itself, but a TargetName of "orders" is refused because BuildPlan
    // leaves it empty in that case.
    bool ok = !o.Name.empty() && o.TargetName != o.Name && !o.Mode.empty();
    if (ok) {
      auto ref = rebuilt->Object(o.TargetObjectName());
      ok = ref && ref->Catalog() == o.Catalog && ref->Namespace() == o.Namespace;
    }
    if (!ok) return fail("execution destination object binding is invalid");
  }
  return {};
}

Result<std::string> MarshalExecutionSnapshot(const DestinationPlan& plan) {
  // Passing the plan's own hash makes the first comparison refuse only an empty one; the
  // recomputed hash is what detects a plan changed after it was hashed.
  CVX_TRY(ValidateDestinationPlan(plan.Hash, plan));
  ExecutionSnapshot s{.FormatVersion = 1, .Plan = plan};
  return json::canonical_dump(s.to_json());
}

Result<ExecutionSnapshot> DecodeExecutionSnapshot(std::string_view data, std::string_view expectedHash) {
  auto j = json::parse_strict(data);
  if (!j) return fail(errorf("decode execution snapshot: %w", j.error()));  // "trailing JSON" included
  auto s = ExecutionSnapshot::from_json(*j);
  if (!s) return fail(errorf("decode execution snapshot: %w", s.error()));
  // The snapshot has its own format version, separate from the plan's, which
  // ValidateDestinationPlan checks.
  if (s->FormatVersion != 1) return fail("execution snapshot format version is invalid");
  CVX_TRY(ValidateDestinationPlan(expectedHash, s->Plan));
  return s;
}

// Stops at parsing and shape. Neither the hash nor the agreement between fields is checked here;
// that is the work of ValidateDestinationPlan.
Result<DestinationPlan> DecodeDestinationPlan(std::string_view data) {
  auto j = json::parse_strict(data);
  if (!j) return fail(errorf("decode destination plan: %w", j.error()));
  auto p = DestinationPlan::from_json(*j);
  if (!p) return fail(errorf("decode destination plan: %w", p.error()));
  return p;
}

}  // namespace cvx::assurance
