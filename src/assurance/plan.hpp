// The destination plan: what a transfer will do at its destination, identified by the SHA-256 of its
// canonical JSON; the execution snapshot that seals it into a launched job; and the preflight error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text_type.hpp"
#include "domain/model.hpp"
#include "target/target.hpp"

namespace cvx::assurance {

using json::Json;

struct TableMode : TextType<TableMode> {
  using TextType::TextType;
  static constexpr std::string_view Append = "append";    // the destination table must exist
  static constexpr std::string_view Create = "create";    // it must not exist
  static constexpr std::string_view Replace = "replace";  // created when absent, reset when present
};

struct PlannedAction : TextType<PlannedAction> {
  using TextType::TextType;
  static constexpr std::string_view CreateDatabase = "CREATE_DATABASE";
  static constexpr std::string_view CreateSchema = "CREATE_SCHEMA";
  static constexpr std::string_view CreateCatalog = "CREATE_CATALOG";
  static constexpr std::string_view AppendTable = "APPEND_TABLE";
  static constexpr std::string_view CreateTable = "CREATE_TABLE";
  static constexpr std::string_view ReplaceTable = "REPLACE_TABLE";

  // CREATE_DATABASE, CREATE_SCHEMA and CREATE_CATALOG.
  bool IsBootstrap() const;
};

// The condition that holds after each kind of action.
namespace postcondition {
inline constexpr std::string_view DatabasePresent = "database_present";
inline constexpr std::string_view NamespacePresentAndUsable = "namespace_present_and_usable";
inline constexpr std::string_view TargetIdentityUnchanged = "target_identity_unchanged";
inline constexpr std::string_view TablePresent = "table_present";
inline constexpr std::string_view TableResetComplete = "table_reset_complete";
}  // namespace postcondition

struct CollisionDecision : TextType<CollisionDecision> {
  using TextType::TextType;
  static constexpr std::string_view None = "none";
  static constexpr std::string_view Ambiguous = "ambiguous";
};

struct PermissionOperation : TextType<PermissionOperation> {
  using TextType::TextType;
  static constexpr std::string_view Select = "SELECT";
  static constexpr std::string_view Insert = "INSERT";
  static constexpr std::string_view Create = "CREATE";
  static constexpr std::string_view Alter = "ALTER";
  static constexpr std::string_view Drop = "DROP";
  static constexpr std::string_view Truncate = "TRUNCATE";
  static constexpr std::string_view References = "REFERENCES";
  static constexpr std::string_view Usage = "USAGE";
  static constexpr std::string_view CreateNamespace = "CREATE_NAMESPACE";
  static constexpr std::string_view CreateDatabase = "CREATE_DATABASE";
};

struct PermissionStatus : TextType<PermissionStatus> {
  using TextType::TextType;
  static constexpr std::string_view Allowed = "allowed";
  static constexpr std::string_view Denied = "denied";
  static constexpr std::string_view Unknown = "unknown";
};

// One destination table.
struct PlannedObject {
  std::string Catalog;
  std::string Namespace;
  std::string Name;        // the source table name
  std::string TargetName;  // set only when the destination name differs from Name
  TableMode Mode;
  bool Exists = false;
  CollisionDecision Collision;

  const std::string& TargetObjectName() const { return TargetName.empty() ? Name : TargetName; }

  friend bool operator==(const PlannedObject&, const PlannedObject&) = default;
  Json to_json() const;
};

// One step the execution performs at the destination.
struct Action {
  PlannedAction Kind;
  std::string Catalog;
  std::string Namespace;
  std::string Object;  // the destination table; empty for bootstrap actions
  std::string Postcondition;

  friend bool operator==(const Action&, const Action&) = default;
  Json to_json() const;
};

struct PermissionRequest {
  PermissionOperation Operation;
  PlannedAction Action;
  std::string Catalog;
  std::string Namespace;
  std::string Object;

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
  Json to_json() const;
};

// The answer to the request that names the same operation, action, catalog, namespace and object.
struct PermissionDecision {
  PermissionOperation Operation;
  PermissionStatus Status;
  PlannedAction Action;
  std::string Catalog;
  std::string Namespace;
  std::string Object;

  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
  Json to_json() const;
};

// The argument of a permission check; never stored.
struct PermissionPlan {
  target::Dialect Dialect;
  target::DestinationView Destination;
  std::vector<Action> Actions;
  std::vector<PermissionRequest> Requests;

  Json to_json() const;
};

// Every list keeps absent (written null) apart from empty (written []), so that a decoded plan
// re-encodes to its own bytes.
struct DestinationPlan {
  std::int64_t FormatVersion = 0;
  std::string SourceConnectionID;
  std::int64_t SourceConnectionRevision = 0;
  std::string TargetConnectionID;
  std::int64_t TargetConnectionRevision = 0;
  std::string ModelID;
  std::int64_t ModelVersion = 0;
  target::Dialect Dialect;
  target::DestinationView Destination;
  domain::DestinationNamespace Selection;
  std::optional<std::vector<PlannedObject>> Objects;
  std::optional<std::vector<Action>> Actions;
  std::optional<std::vector<PermissionDecision>> Permissions;
  std::optional<std::vector<std::string>> Warnings;
  std::string Hash;

  Json to_json() const;
  // Strict: unknown keys at any depth, duplicate keys and values of the wrong kind are refused.
  static Result<DestinationPlan> from_json(const Json& j);
};

struct ExecutionSnapshot {
  std::int64_t FormatVersion = 0;
  DestinationPlan Plan;

  Json to_json() const;
  static Result<ExecutionSnapshot> from_json(const Json& j);
};

struct ErrorCode : TextType<ErrorCode> {
  using TextType::TextType;
  static constexpr std::string_view Invalid = "PREFLIGHT_INVALID";
  static constexpr std::string_view Collision = "PREFLIGHT_COLLISION";
  static constexpr std::string_view PermissionUnknown = "PREFLIGHT_PERMISSION_UNKNOWN";
  static constexpr std::string_view PermissionDenied = "PREFLIGHT_PERMISSION_DENIED";
  static constexpr std::string_view PermissionBlocked = "PREFLIGHT_PERMISSION_BLOCKED";
  static constexpr std::string_view PlanStale = "PREFLIGHT_PLAN_STALE";
  static constexpr std::string_view AuthorizationStoreUnavailable = "PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE";
};

// The error of the preflight; find it with cvx::as<PreflightError>(err). Its text is
// "[code] message: cause" with a cause, else "[code] message".
struct PreflightError {
  ErrorCode Code;
  std::string Message;
  std::optional<Error> Cause;

  std::string text() const;
  std::string code() const { return Code.str(); }
  const Error* unwrap() const { return Cause ? &*Cause : nullptr; }
};

Error preflightError(std::string_view code, std::string message, std::optional<Error> cause = std::nullopt);

// The plan's JSON by the canonical rules, hash included.
Result<std::string> MarshalDestinationPlan(const DestinationPlan& plan);

// SHA-256 (64 lower-case hexadecimal characters) of the plan's canonical JSON with an empty hash.
Result<std::string> CanonicalDestinationPlanHash(const DestinationPlan& plan);

// Checks a plan against the hash persisted for it.
Result<void> ValidateDestinationPlan(std::string_view expectedHash, const DestinationPlan& plan);

// The sealed snapshot of a plan valid against its own hash.
Result<std::string> MarshalExecutionSnapshot(const DestinationPlan& plan);

// Strict reading and validation of a stored snapshot; on failure the snapshot must not be used.
Result<ExecutionSnapshot> DecodeExecutionSnapshot(std::string_view data, std::string_view expectedHash);

// Strict reading of a plan's JSON (as the store keeps it with an authorisation).
Result<DestinationPlan> DecodeDestinationPlan(std::string_view data);

}  // namespace cvx::assurance
