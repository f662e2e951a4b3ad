/*
 * Describes a target place in a SQL database, from the connection's database through an optional
 * namespace down to a table, and turns it into quoted SQL names. newDestination fills a shared
 * state, validates it and only then wraps it in a handle; Object derives a table reference from
 * that handle, and RenderObject or an IdentifierRenderer quotes the reference. Views, derived
 * references and rendering validate the state again before reading it, so a handle without state
 * yields an error instead of a null dereference. The identifier limit fixed when the destination
 * is built travels along this chain and must match at rendering.
 */
#include "target/target.hpp"

#include <optional>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::target {

namespace {

// "CVXDEST1" and "CVXOBJT1" read as big-endian 64-bit numbers.
constexpr std::uint64_t kDestinationToken = 0x4356584445535431ULL;
constexpr std::uint64_t kObjectToken = 0x4356584F424A5431ULL;

// The unqualified Error is target::Error, carried inside the general cvx::Error. The field
// argument names the rejected input.
cvx::Error destinationError(std::string field, std::string message) {
  return cvx::Error::typed(Error{ErrorCode(ErrorCode::DestinationInvalid), std::move(field), std::move(message)});
}

cvx::Error objectError(std::string field, std::string message) {
  return cvx::Error::typed(Error{ErrorCode(ErrorCode::ObjectInvalid), std::move(field), std::move(message)});
}

// The unit of these numbers depends on the dialect, as identifierLength counts it. An unknown
// dialect gets 0, which the later checks treat as unusable. Oracle gets the smaller of its two
// accepted limits; 128 has to be requested through NewOracleResolvedDestination.
std::int64_t defaultIdentifierLimit(const Dialect& d) {
  if (d == Dialect::MySQL || d == Dialect::MariaDB) return 64;
  if (d == Dialect::PostgreSQL || d == Dialect::Firebird) return 63;
  if (d == Dialect::SQLServer) return 128;
  if (d == Dialect::SQLite) return 255;
  if (d == Dialect::Oracle) return 30;
  return 0;
}

// Only Oracle has a choice; elsewhere the limit must equal the default exactly, so 64 passes for
// MySQL but fails for PostgreSQL. The test for a positive limit is needed because an unknown
// dialect has the default 0, which would otherwise match a limit of 0.
bool validIdentifierLimit(const Dialect& d, std::int64_t limit) {
  if (d == Dialect::Oracle) return limit == 30 || limit == 128;
  return limit > 0 && limit == defaultIdentifierLimit(d);
}

// The length of a valid UTF-8 text in the unit in which the dialect counts identifiers.
std::int64_t identifierLength(std::string_view text, const Dialect& d) {
  // These two count bytes, so "é" has length 2 here but 1 for MySQL.
  if (d == Dialect::PostgreSQL || d == Dialect::Oracle) return static_cast<std::int64_t>(text.size());
  std::int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = unicode::decode_rune(text, i);
    // SQL Server counts UTF-16 units, and a code point above U+FFFF takes a surrogate pair. A
    // letter followed by one emoji thus counts 3 there and 2 for MySQL.
    n += (d == Dialect::SQLServer && cp > 0xFFFF) ? 2 : 1;
    i += len;
  }
  return n;
}

// Returns no value when the text is accepted, otherwise a message that starts with the label. The
// UTF-8 check must come before the loop, which relies on valid input to decode and advance.
std::optional<std::string> validateTextComponent(std::string_view text, std::string_view label) {
  if (text.empty()) return cvx::sprintf("%s is empty", label);
  if (!unicode::valid_utf8(text)) return cvx::sprintf("%s is not valid UTF-8", label);
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = unicode::decode_rune(text, i);
    // Format characters, such as the zero-width joiner, are refused together with control
    // characters and share the same message.
    if (unicode::is_control(static_cast<char32_t>(cp)) || unicode::is_format(static_cast<char32_t>(cp))) {
      return cvx::sprintf("%s contains a Unicode control character", label);
    }
    i += len;
  }
  return std::nullopt;
}

// Returns no value on success and the first failure otherwise. The length is measured last because
// identifierLength needs text already known to be valid UTF-8. A name of 64 ASCII letters passes
// for MySQL with limit 64, while PostgreSQL reports "identifier length 64 exceeds limit 63".
std::optional<std::string> validateIdentifier(std::string_view text, const Dialect& d, std::int64_t limit) {
  if (auto msg = validateTextComponent(text, "identifier")) return msg;
  // Components are joined with dots in display names, so a dot inside one would make the joined
  // name readable in two ways.
  if (text.find('.') != std::string_view::npos) return "identifier contains an ambiguous dot";
  if (limit <= 0) return "identifier limit is unavailable";
  if (!d.valid()) return "unsupported target dialect";
  std::int64_t length = identifierLength(text, d);
  if (length > limit) return cvx::sprintf("identifier length %d exceeds limit %d", length, limit);
  return std::nullopt;
}

// Oracle, Firebird and SQLite name the connection by a service name or a file path, dots allowed.
std::optional<std::string> validateDatabaseComponent(std::string_view text, const Dialect& d, std::int64_t limit) {
  // On this path neither the dot rule nor the length limit applies; the text must still be
  // non-empty, valid UTF-8 and without control characters.
  if (d == Dialect::Oracle || d == Dialect::Firebird || d == Dialect::SQLite) {
    return validateTextComponent(text, "connection identity");
  }
  return validateIdentifier(text, d, limit);
}

// Database "app" with schema "public" gives "app.public". A catalog shows only the namespace,
// since validation requires the database to be equal to it. An unknown kind gives an empty string,
// but validateDestinationState rejects such a kind before it compares the display name.
std::string destinationDisplayName(const NamespaceKind& kind, const std::string& database, const std::string& ns) {
  if (kind == NamespaceKind::None) return database;
  if (kind == NamespaceKind::Owner || kind == NamespaceKind::Schema) return database + "." + ns;
  if (kind == NamespaceKind::Catalog) return ns;
  return {};
}

// Performs no checks of its own; QuoteComponent validates the name first. Walking byte by byte is
// fine for UTF-8, because the quote characters are ASCII and cannot occur inside a multi-byte
// sequence.
std::string quoteIdentifier(std::string_view name, const Dialect& d) {
  char open = '"', close = '"';
  if (d == Dialect::MySQL || d == Dialect::MariaDB) open = close = '`';
  else if (d == Dialect::SQLServer) open = '[', close = ']';
  std::string out;
  out.reserve(name.size() + 2);
  out += open;
  for (char c : name) {
    out += c;
    // Doubling the closing character keeps it from ending the identifier early: a]b becomes [a]]b]
    // for SQL Server, and a"b becomes "a""b" for PostgreSQL. An opening bracket needs no doubling.
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace

// A dialect added here also needs a branch in defaultIdentifierLimit and CapabilitiesForDialect,
// otherwise its destinations fail validation. QuoteObject would render its tables without a
// namespace until it gets a branch there too.
bool Dialect::valid() const {
  return *this == PostgreSQL || *this == SQLServer || *this == Oracle || *this == MySQL || *this == MariaDB ||
         *this == Firebird || *this == SQLite;
}

bool SelectionMode::valid() const { return *this == Default || *this == Explicit; }

bool CreatePolicy::valid() const { return *this == RequireExisting || *this == CreateIfMissing; }

// An empty field is left out together with its colon, giving "[code] message".
std::string Error::text() const {
  if (Field.empty()) return cvx::sprintf("[%s] %s", Code.str(), Message);
  return cvx::sprintf("[%s] %s: %s", Code.str(), Field, Message);
}

// The three booleans passed to the helper are selectable, can create and supports listing, in that
// order. An unsupported dialect returns an error rather than capabilities with TargetSupported set
// to false. Validation reads Kind and CanCreate from this result, so a change here also changes
// which destinations are accepted.
Result<NamespaceCapabilities> CapabilitiesForDialect(const Dialect& d) {
  auto caps = [](NamespaceKind kind, bool selectable, bool canCreate, bool listing, std::string_view resolution,
                 std::string label) {
    return NamespaceCapabilities{
        true, std::move(kind), selectable, canCreate, listing, target::DefaultResolution(resolution), std::move(label)};
  };
  if (d == Dialect::PostgreSQL) {
    return caps(NamespaceKind::Schema, true, true, true, DefaultResolution::ConnectedPrincipal,
                "Schéma PostgreSQL cible");
  }
  if (d == Dialect::SQLServer) {
    return caps(NamespaceKind::Schema, true, true, true, DefaultResolution::ConnectedPrincipal,
                "Schéma SQL Server cible");
  }
  // An Oracle owner can be selected but not created, so validateDestinationState refuses
  // CreateIfMissing for it.
  if (d == Dialect::Oracle) {
    return caps(NamespaceKind::Owner, true, false, true, DefaultResolution::ConnectedPrincipal,
                "Propriétaire Oracle cible");
  }
  // The database itself is the namespace here, which is why validation demands that both names be
  // equal.
  if (d == Dialect::MySQL || d == Dialect::MariaDB) {
    return caps(NamespaceKind::Catalog, true, true, true, DefaultResolution::ConnectionCatalog,
                "Base de données cible");
  }
  if (d == Dialect::Firebird || d == Dialect::SQLite) {
    return caps(NamespaceKind::None, false, false, false, DefaultResolution::None, "Aucun espace cible supplémentaire");
  }
  return fail(destinationError("dialect", "unsupported target dialect"));
}

// ---- destinations ----

struct ResolvedDestination::State {
  // Stays zero until newDestination sets it, so a state that was merely default-constructed fails
  // validation.
  std::uint64_t validityToken = 0;
  target::Dialect dialect;
  std::string database;
  target::NamespaceKind namespaceKind;
  std::string namespaceName;
  target::SelectionMode selectionMode;
  target::CreatePolicy createPolicy;
  std::string displayName;
  // Stored rather than derived from the dialect, because an Oracle destination may use either 30
  // or 128.
  std::int64_t identifierLimit = 0;
};

struct ObjectRef::State {
  std::uint64_t validityToken = 0;
  target::Dialect dialect;
  // For MySQL and MariaDB this holds the selected database and namespaceName stays empty. For the
  // other dialects it holds the connection's database or identity.
  std::string catalog;
  std::string namespaceName;
  std::string name;
  std::int64_t identifierLimit = 0;
};

namespace detail {

// Gives the free functions access to the state inside the handles and to the constructors that
// wrap it. Wrapping validates nothing: newDestination validates before it wraps, Object right
// after.
struct Access {
  using DestinationState = ResolvedDestination::State;
  using ObjectState = ObjectRef::State;

  // The pointer is borrowed from the handle and is null when the handle has no state.
  static const DestinationState* state(const ResolvedDestination& d) { return d.state_.get(); }
  static const ObjectState* state(const ObjectRef& r) { return r.state_.get(); }
  static ResolvedDestination destination(std::shared_ptr<const DestinationState> s) {
    return ResolvedDestination(std::move(s));
  }
  static ObjectRef object(std::shared_ptr<const ObjectState> s) { return ObjectRef(std::move(s)); }
  static IdentifierRenderer renderer(Dialect d, std::int64_t maxUnits) {
    return IdentifierRenderer(std::move(d), maxUnits);
  }
  static const Dialect& dialect(const IdentifierRenderer& r) { return r.dialect_; }
  static std::int64_t maxUnits(const IdentifierRenderer& r) { return r.maxUnits_; }
};

}  // namespace detail

namespace {

using detail::Access;

// Returns the first rule broken. The order matters: the marker and dialect are settled before
// anything depends on them, and the identifier limit is confirmed before names are measured
// against it.
Result<void> validateDestinationState(const Access::DestinationState* s) {
  if (s == nullptr || s->validityToken != kDestinationToken) {
    return fail(destinationError("destination", "invalid private state marker"));
  }
  auto caps = CapabilitiesForDialect(s->dialect);
  if (!caps) return fail(destinationError("dialect", "unsupported target dialect"));
  if (s->namespaceKind != caps->Kind)
    return fail(destinationError("namespace_kind", "kind does not match target dialect"));
  if (!s->selectionMode.valid()) return fail(destinationError("selection_mode", "unsupported selection mode"));
  if (!s->createPolicy.valid()) return fail(destinationError("create_policy", "unsupported create policy"));
  // Creation needs both a dialect that can create the namespace and an explicit selection.
  // PostgreSQL with Default and CreateIfMissing fails on the second condition, Oracle on the
  // first.
  if (s->createPolicy == CreatePolicy::CreateIfMissing) {
    if (!caps->CanCreate) return fail(destinationError("create_policy", "target dialect cannot create this namespace"));
    if (s->selectionMode == SelectionMode::Default) {
      return fail(destinationError("create_policy", "namespace creation requires an explicit selection"));
    }
  }
  if (!validIdentifierLimit(s->dialect, s->identifierLimit)) {
    return fail(destinationError("identifier_limit", "limit does not match target dialect"));
  }
  if (auto msg = validateDatabaseComponent(s->database, s->dialect, s->identifierLimit)) {
    return fail(destinationError("database", *msg));
  }
  // Firebird and SQLite end up here. Their name must be empty and their selection Default, and
  // since CanCreate is false for them, RequireExisting is the one policy that can reach this
  // point.
  if (s->namespaceKind == NamespaceKind::None) {
    if (!s->namespaceName.empty()) {
      return fail(destinationError("namespace", "namespace must be empty for this target dialect"));
    }
    if (s->selectionMode != SelectionMode::Default) {
      return fail(destinationError("selection_mode", "a namespace-free target cannot be selected explicitly"));
    }
  } else if (auto msg = validateIdentifier(s->namespaceName, s->dialect, s->identifierLimit)) {
    return fail(destinationError("namespace", *msg));
  }
  // The comparison is exact, so "Shop" and "shop" count as different even if the server would
  // treat them alike.
  if (s->namespaceKind == NamespaceKind::Catalog && s->database != s->namespaceName) {
    return fail(destinationError("database", "catalog must equal the canonical namespace selection"));
  }
  // The display name is derived data; computing it again ensures that what users see names the
  // same place as the components.
  if (s->displayName != destinationDisplayName(s->namespaceKind, s->database, s->namespaceName)) {
    return fail(destinationError("display_name", "display name does not match validated destination components"));
  }
  return {};
}

// Both public constructors end here. The string views are copied, so the caller's buffers need not
// outlive the call. If validation fails, the state is dropped and no handle is returned; on
// success the handle holds it as const.
Result<ResolvedDestination> newDestination(const Dialect& dialect, std::string_view database, const NamespaceKind& kind,
                                           std::string_view namespaceName, const SelectionMode& selectionMode,
                                           const CreatePolicy& createPolicy, std::int64_t identifierLimit) {
  auto s = std::make_shared<Access::DestinationState>();
  s->validityToken = kDestinationToken;
  s->dialect = dialect;
  s->database = std::string(database);
  s->namespaceKind = kind;
  s->namespaceName = std::string(namespaceName);
  s->selectionMode = selectionMode;
  s->createPolicy = createPolicy;
  s->displayName = destinationDisplayName(kind, s->database, s->namespaceName);
  s->identifierLimit = identifierLimit;
  CVX_TRY(validateDestinationState(s.get()));
  return Access::destination(std::move(s));
}

}  // namespace

// Oracle gets the limit 30 through this path, so a 31-byte owner name is refused even if the
// server accepts 128. An unknown dialect gets 0 and is reported as unsupported.
Result<ResolvedDestination> NewResolvedDestination(const Dialect& dialect, std::string_view database,
                                                   const NamespaceKind& namespaceKind, std::string_view namespaceName,
                                                   const SelectionMode& selectionMode,
                                                   const CreatePolicy& createPolicy) {
  return newDestination(dialect, database, namespaceKind, namespaceName, selectionMode, createPolicy,
                        defaultIdentifierLimit(dialect));
}

Result<ResolvedDestination> NewOracleResolvedDestination(std::string_view database, std::string_view namespaceName,
                                                         const SelectionMode& selectionMode,
                                                         const CreatePolicy& createPolicy,
                                                         std::int64_t identifierLimit) {
  // Checked up front so that the error names the caller's parameter instead of the general
  // identifier_limit field.
  if (identifierLimit != 30 && identifierLimit != 128) {
    return fail(destinationError("oracle_identifier_limit", "expected 30 or 128 bytes"));
  }
  return newDestination(Dialect(Dialect::Oracle), database, NamespaceKind(NamespaceKind::Owner), namespaceName,
                        selectionMode, createPolicy, identifierLimit);
}

// Rebuilds and revalidates the destination instead of copying the view. The display name is
// computed anew and the view's value ignored. The view's limit is used for Oracle only, where the
// namespace kind is in turn fixed to Owner.
Result<ResolvedDestination> ResolvedDestinationFromView(const DestinationView& v) {
  if (v.Dialect == Dialect::Oracle) {
    return NewOracleResolvedDestination(v.Database, v.Namespace, v.SelectionMode, v.CreatePolicy, v.IdentifierLimit);
  }
  return NewResolvedDestination(v.Dialect, v.Database, v.NamespaceKind, v.Namespace, v.SelectionMode, v.CreatePolicy);
}

Result<void> ResolvedDestination::Validate() const {
  if (!state_) return fail(destinationError("destination", "nil or zero destination handle"));
  return validateDestinationState(state_.get());
}

// Validation must precede the dereference, as state_ may be null. The view is filled by position,
// so this order must follow the field order of DestinationView.
Result<DestinationView> ResolvedDestination::View() const {
  CVX_TRY(Validate());
  const State& s = *state_;
  return DestinationView{s.dialect,       s.database,     s.namespaceKind, s.namespaceName,
                         s.selectionMode, s.createPolicy, s.displayName,   s.identifierLimit};
}

// Derives a reference to a table in this destination, without asking whether the table exists.
// PostgreSQL database "app", schema "public" and table "users" become catalog "app", namespace
// "public" and name "users".
Result<ObjectRef> ResolvedDestination::Object(std::string_view tableName) const {
  CVX_TRY(Validate());
  const State& s = *state_;
  if (auto msg = validateIdentifier(tableName, s.dialect, s.identifierLimit)) return fail(objectError("object", *msg));
  auto o = std::make_shared<Access::ObjectState>();
  o->validityToken = kObjectToken;
  o->dialect = s.dialect;
  // With MySQL database "shop", the catalog becomes "shop" and the namespace stays empty, which is
  // the form that ValidateObjectRef and QuoteObject expect.
  if (s.namespaceKind == NamespaceKind::Catalog) {
    o->catalog = s.namespaceName;
  } else {
    o->catalog = s.database;
    if (s.namespaceKind == NamespaceKind::Schema || s.namespaceKind == NamespaceKind::Owner) {
      o->namespaceName = s.namespaceName;
    }
  }
  o->name = std::string(tableName);
  // Carries an Oracle limit of 128 over to rendering, where the renderer must have the same limit.
  o->identifierLimit = s.identifierLimit;
  ObjectRef ref = Access::object(std::move(o));
  CVX_TRY(ValidateObjectRef(ref));
  return ref;
}

// ---- object references ----

namespace {
// The accessors below return references, so a handle without state needs a string that outlives
// the call.
const std::string kEmpty;
}

// The reference points into the shared state, so it must not be used after the last handle to that
// state is gone. An empty result can mean a missing state or, for the namespace, a dialect that
// keeps none.
const std::string& ObjectRef::Catalog() const { return state_ ? state_->catalog : kEmpty; }
const std::string& ObjectRef::Name() const { return state_ ? state_->name : kEmpty; }
const std::string& ObjectRef::Namespace() const { return state_ ? state_->namespaceName : kEmpty; }

// Checks the reference on its own, without the destination it came from. A null state has to be
// ruled out first, and the limit confirmed before the names are measured.
Result<void> ValidateObjectRef(const ObjectRef& ref) {
  const Access::ObjectState* s = Access::state(ref);
  if (s == nullptr) return fail(objectError("object", "nil object reference"));
  if (s->validityToken != kObjectToken || !s->dialect.valid()) {
    return fail(objectError("object", "invalid private state marker or dialect"));
  }
  auto caps = CapabilitiesForDialect(s->dialect);
  if (!caps) return fail(objectError("dialect", "unsupported target dialect"));
  if (!validIdentifierLimit(s->dialect, s->identifierLimit)) {
    return fail(objectError("identifier_limit", "limit does not match target dialect"));
  }
  if (auto msg = validateDatabaseComponent(s->catalog, s->dialect, s->identifierLimit)) {
    return fail(objectError("catalog", *msg));
  }
  // Whether a namespace is required follows from the dialect's capabilities, as the reference
  // stores no kind. MySQL, MariaDB, Firebird and SQLite must leave it empty.
  if (caps->Kind == NamespaceKind::Schema || caps->Kind == NamespaceKind::Owner) {
    if (auto msg = validateIdentifier(s->namespaceName, s->dialect, s->identifierLimit)) {
      return fail(objectError("namespace", *msg));
    }
  } else if (!s->namespaceName.empty()) {
    return fail(objectError("namespace", "namespace is inconsistent with target dialect"));
  }
  if (auto msg = validateIdentifier(s->name, s->dialect, s->identifierLimit)) return fail(objectError("object", *msg));
  return {};
}

// ---- rendering ----

namespace {

Result<void> checkRenderer(const Dialect& d, std::int64_t maxUnits) {
  if (!d.valid() || maxUnits <= 0) return fail(objectError("renderer", "invalid renderer"));
  return {};
}

}  // namespace

// Always takes the default limit, so for Oracle this renderer handles names up to 30 bytes and
// QuoteObject refuses references built with 128. RenderObject takes the limit from the reference
// instead.
Result<IdentifierRenderer> NewIdentifierRenderer(const Dialect& dialect) {
  if (!dialect.valid()) return fail(destinationError("dialect", "unsupported target dialect"));
  return Access::renderer(dialect, defaultIdentifierLimit(dialect));
}

// Handles one component at a time: "public.users" is refused for its dot, not split. A name that
// is too long gives an error and is never shortened.
Result<std::string> IdentifierRenderer::QuoteComponent(std::string_view name) const {
  CVX_TRY(checkRenderer(dialect_, maxUnits_));
  if (auto msg = validateIdentifier(name, dialect_, maxUnits_)) return fail(objectError("identifier", *msg));
  return quoteIdentifier(name, dialect_);
}

// Yields `shop`.`users` for MySQL, "public"."users" for PostgreSQL, [dbo].[users] for SQL Server
// and just "users" for SQLite. Outside MySQL and MariaDB the catalog is left out, so the statement
// must run on a connection to the right database.
Result<std::string> IdentifierRenderer::QuoteObject(const ObjectRef& ref) const {
  CVX_TRY(checkRenderer(dialect_, maxUnits_));
  CVX_TRY(ValidateObjectRef(ref));
  const Access::ObjectState& s = *Access::state(ref);
  if (s.dialect != dialect_) return fail(objectError("dialect", "object reference and renderer dialects differ"));
  // With different limits, a name accepted for a 128-byte Oracle destination could be judged by
  // the 30-byte rule, so a mismatch is reported as such.
  if (s.identifierLimit != maxUnits_) {
    return fail(objectError("identifier_limit", "object reference and renderer limits differ"));
  }
  std::string name = CVX_TRY(QuoteComponent(s.name));
  if (dialect_ == Dialect::MySQL || dialect_ == Dialect::MariaDB) {
    return CVX_TRY(QuoteComponent(s.catalog)) + "." + name;
  }
  if (dialect_ == Dialect::PostgreSQL || dialect_ == Dialect::SQLServer || dialect_ == Dialect::Oracle) {
    return CVX_TRY(QuoteComponent(s.namespaceName)) + "." + name;
  }
  return name;
}

// The renderer is built from the reference's own dialect and limit, so Oracle references work with
// either limit. The caller's dialect serves only as a check that the statement is meant for the
// same database type.
Result<std::string> RenderObject(const ObjectRef& ref, const Dialect& statementDialect) {
  CVX_TRY(ValidateObjectRef(ref));
  const Access::ObjectState& s = *Access::state(ref);
  if (s.dialect != statementDialect) return fail(objectError("dialect", "object reference and DDL dialect differ"));
  return Access::renderer(s.dialect, s.identifierLimit).QuoteObject(ref);
}

// ---- JSON ----

Json NamespaceCapabilities::to_json() const {
  Json j = Json::object();
  json::put(j, "target_supported", TargetSupported);
  json::put(j, "kind", Kind);
  json::put(j, "selectable", Selectable);
  json::put(j, "can_create", CanCreate);
  json::put(j, "supports_listing", SupportsListing);
  json::put(j, "default_resolution", DefaultResolution);
  json::put(j, "ui_label", UILabel);
  return j;
}

// Stops at the first key that fails to read. The values are taken as given and not compared with
// CapabilitiesForDialect.
Result<NamespaceCapabilities> NamespaceCapabilities::from_json(const Json& j) {
  NamespaceCapabilities c;
  CVX_TRY(json::get(j, "target_supported", c.TargetSupported));
  CVX_TRY(json::get(j, "kind", c.Kind));
  CVX_TRY(json::get(j, "selectable", c.Selectable));
  CVX_TRY(json::get(j, "can_create", c.CanCreate));
  CVX_TRY(json::get(j, "supports_listing", c.SupportsListing));
  CVX_TRY(json::get(j, "default_resolution", c.DefaultResolution));
  CVX_TRY(json::get(j, "ui_label", c.UILabel));
  return c;
}

Json DestinationView::to_json() const {
  Json j = Json::object();
  json::put(j, "dialect", Dialect);
  json::put(j, "database", Database);
  json::put(j, "namespace_kind", NamespaceKind);
  json::put(j, "namespace", Namespace);
  json::put(j, "selection_mode", SelectionMode);
  json::put(j, "create_policy", CreatePolicy);
  json::put(j, "display_name", DisplayName);
  // Needed to restore an Oracle destination, whose limit cannot be derived from the dialect. For
  // other dialects ResolvedDestinationFromView recomputes it.
  json::put(j, "identifier_limit", IdentifierLimit);
  return j;
}

// Only reads the fields. The rules between them, such as kind against dialect, are applied when
// the view goes through ResolvedDestinationFromView.
Result<DestinationView> DestinationView::from_json(const Json& j) {
  DestinationView v;
  CVX_TRY(json::get(j, "dialect", v.Dialect));
  CVX_TRY(json::get(j, "database", v.Database));
  CVX_TRY(json::get(j, "namespace_kind", v.NamespaceKind));
  CVX_TRY(json::get(j, "namespace", v.Namespace));
  CVX_TRY(json::get(j, "selection_mode", v.SelectionMode));
  CVX_TRY(json::get(j, "create_policy", v.CreatePolicy));
  CVX_TRY(json::get(j, "display_name", v.DisplayName));
  CVX_TRY(json::get(j, "identifier_limit", v.IdentifierLimit));
  return v;
}

}  // namespace cvx::target
