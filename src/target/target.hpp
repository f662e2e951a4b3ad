// Validated destination handles, sealed destination object references, and the quoting of
// destination names per dialect. Every name is checked against the dialect's identifier rules
// before it can reach a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text_type.hpp"

namespace cvx::target {

using json::Json;

// A destination dialect ("neon" and "supabase" are passed as "postgresql"; "hfsql" is no destination).
struct Dialect : TextType<Dialect> {
  using TextType::TextType;
  static constexpr std::string_view PostgreSQL = "postgresql";
  static constexpr std::string_view SQLServer = "sqlserver";
  static constexpr std::string_view Oracle = "oracle";
  static constexpr std::string_view MySQL = "mysql";
  static constexpr std::string_view MariaDB = "mariadb";
  static constexpr std::string_view Firebird = "firebird";
  static constexpr std::string_view SQLite = "sqlite";

  bool valid() const;
};

struct NamespaceKind : TextType<NamespaceKind> {
  using TextType::TextType;
  static constexpr std::string_view Schema = "schema";
  static constexpr std::string_view Owner = "owner";
  static constexpr std::string_view Catalog = "catalog";
  static constexpr std::string_view None = "none";
};

struct SelectionMode : TextType<SelectionMode> {
  using TextType::TextType;
  static constexpr std::string_view Default = "default";
  static constexpr std::string_view Explicit = "explicit";

  bool valid() const;
};

struct CreatePolicy : TextType<CreatePolicy> {
  using TextType::TextType;
  static constexpr std::string_view RequireExisting = "require_existing";
  static constexpr std::string_view CreateIfMissing = "create_if_missing";

  bool valid() const;
};

struct DefaultResolution : TextType<DefaultResolution> {
  using TextType::TextType;
  static constexpr std::string_view ConnectedPrincipal = "connected_principal";
  static constexpr std::string_view ConnectionCatalog = "connection_catalog";
  static constexpr std::string_view None = "none";
  static constexpr std::string_view Unsupported = "unsupported";
};

struct ErrorCode : TextType<ErrorCode> {
  using TextType::TextType;
  static constexpr std::string_view DestinationInvalid = "TARGET_DESTINATION_INVALID";
  static constexpr std::string_view ObjectInvalid = "TARGET_OBJECT_INVALID";
};

// The error of this package; find it with cvx::as<target::Error>(err) and test its Code.
// Its text is "[code] field: message", or "[code] message" without a field.
struct Error {
  ErrorCode Code;
  std::string Field;  // the component at fault
  std::string Message;

  std::string text() const;
  std::string code() const { return Code.str(); }
};

// What a dialect offers as a destination namespace.
struct NamespaceCapabilities {
  bool TargetSupported = false;
  NamespaceKind Kind;
  bool Selectable = false;
  bool CanCreate = false;
  bool SupportsListing = false;
  target::DefaultResolution DefaultResolution;
  std::string UILabel;

  friend bool operator==(const NamespaceCapabilities&, const NamespaceCapabilities&) = default;

  Json to_json() const;
  static Result<NamespaceCapabilities> from_json(const Json& j);
};

// The namespace facts of a destination dialect; an unsupported dialect is an error.
Result<NamespaceCapabilities> CapabilitiesForDialect(const Dialect& dialect);

// The plain, serialisable copy of a destination.
struct DestinationView {
  target::Dialect Dialect;
  std::string Database;
  target::NamespaceKind NamespaceKind;
  std::string Namespace;
  target::SelectionMode SelectionMode;
  target::CreatePolicy CreatePolicy;
  std::string DisplayName;
  std::int64_t IdentifierLimit = 0;

  friend bool operator==(const DestinationView&, const DestinationView&) = default;

  Json to_json() const;
  static Result<DestinationView> from_json(const Json& j);
};

class ObjectRef;

namespace detail {
struct Access;
}

// An immutable, validated handle on the place that receives the migrated tables. Copies share one
// private state; a default-constructed handle has none and fails validation.
class ResolvedDestination {
 public:
  ResolvedDestination() = default;

  Result<void> Validate() const;
  Result<DestinationView> View() const;
  // A reference to the destination table of that name.
  Result<ObjectRef> Object(std::string_view tableName) const;

 private:
  struct State;
  explicit ResolvedDestination(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;

  friend struct detail::Access;
};

// A destination with the dialect's own identifier limit.
Result<ResolvedDestination> NewResolvedDestination(const Dialect& dialect, std::string_view database,
                                                   const NamespaceKind& namespaceKind, std::string_view namespaceName,
                                                   const SelectionMode& selectionMode,
                                                   const CreatePolicy& createPolicy);
// An Oracle destination ("owner" kind) whose identifier limit is 30 or 128 bytes.
Result<ResolvedDestination> NewOracleResolvedDestination(std::string_view database, std::string_view namespaceName,
                                                         const SelectionMode& selectionMode,
                                                         const CreatePolicy& createPolicy,
                                                         std::int64_t identifierLimit);
// The destination a view describes again, through the constructor of its dialect (Oracle keeps its limit).
Result<ResolvedDestination> ResolvedDestinationFromView(const DestinationView& view);

// A sealed reference to one destination object; only this package makes them. A default-constructed
// reference is absent: its accessors give empty texts and it fails validation.
class ObjectRef {
 public:
  ObjectRef() = default;

  const std::string& Catalog() const;
  const std::string& Name() const;
  const std::string& Namespace() const;

 private:
  struct State;
  explicit ObjectRef(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;

  friend struct detail::Access;
};

Result<void> ValidateObjectRef(const ObjectRef& ref);

// Quotes names for one dialect, within the dialect's identifier limit.
class IdentifierRenderer {
 public:
  IdentifierRenderer() = default;  // invalid until made by NewIdentifierRenderer

  // One name, validated and quoted.
  Result<std::string> QuoteComponent(std::string_view name) const;
  // The qualified, quoted name of a reference of the renderer's dialect and limit.
  Result<std::string> QuoteObject(const ObjectRef& ref) const;

 private:
  IdentifierRenderer(target::Dialect dialect, std::int64_t maxUnits)
      : dialect_(std::move(dialect)), maxUnits_(maxUnits) {}
  target::Dialect dialect_;
  std::int64_t maxUnits_ = 0;

  friend struct detail::Access;
};

Result<IdentifierRenderer> NewIdentifierRenderer(const Dialect& dialect);

// The quoted qualified name of a destination object, for a statement written in statementDialect.
Result<std::string> RenderObject(const ObjectRef& ref, const Dialect& statementDialect);

}  // namespace cvx::target
