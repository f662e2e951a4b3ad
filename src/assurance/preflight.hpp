// The destination preflight: turns a request (model and connection revisions, resolved destination,
// tables) into a hashed destination plan after asking a read-only backend which destination tables
// exist and which privileges the connected principal holds; issues one-time launch authorisations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/plan.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/model.hpp"
#include "target/target.hpp"

namespace cvx::assurance {

struct ObjectInspection {
  bool Exists = false;
  CollisionDecision Collision;
};

// Answers the preflight's questions about the destination without changing it.
class ReadOnlyPreflightBackend {
 public:
  virtual ~ReadOnlyPreflightBackend() = default;
  // One decision per request of the plan, in request order.
  virtual Result<std::vector<PermissionDecision>> CheckPermissions(const Context& ctx, const PermissionPlan& plan) = 0;
  virtual Result<ObjectInspection> InspectObject(const Context& ctx, const target::ObjectRef& object) = 0;
  // One inspection per object, in order; the first failure in that order is the answer.
  virtual Result<std::vector<ObjectInspection>> InspectObjects(const Context& ctx,
                                                               std::span<const target::ObjectRef> objects);
};

// A one-time launch authorisation; the token itself is never part of it, only its digest.
struct AuthorizationRecord {
  std::string TokenDigest;  // SHA-256 of the clear token, 64 lower-case hexadecimal characters
  std::string PlanHash;
  std::string ModelID;
  std::int64_t ModelVersion = 0;
  std::int64_t SourceConnectionRevision = 0;
  std::int64_t TargetConnectionRevision = 0;
  Instant IssuedAt{};
  Instant ExpiresAt{};
  std::string PlanJSON;  // the plan's canonical JSON, hash included
};

// Keeps one-time authorisations until a launch consumes them.
class AuthorizationStore {
 public:
  virtual ~AuthorizationStore() = default;
  virtual Result<void> SaveAuthorization(const Context& ctx, const AuthorizationRecord& record) = 0;
};

struct TableRequest {
  std::string Name;        // source table name
  std::string TargetName;  // destination table name; empty means Name
  TableMode Mode;
};

struct PreflightRequest {
  std::string SourceConnectionID;
  std::int64_t SourceConnectionRevision = 0;
  std::string TargetConnectionID;
  std::int64_t TargetConnectionRevision = 0;
  std::string ModelID;
  std::int64_t ModelVersion = 0;
  target::Dialect Dialect;
  target::ResolvedDestination Destination;
  domain::DestinationNamespace Selection;
  bool NamespaceExists = false;
  std::optional<bool> DatabaseExists;  // absent: not checked, counts as existing
  std::vector<TableRequest> Tables;    // in the model's order
};

struct InspectResult {
  DestinationPlan Plan;
  std::string Token;  // the clear one-time token; it exists only here
  Instant ExpiresAt{};
};

using Clock = std::function<Instant()>;
// Gives n random bytes.
using RandomSource = std::function<Result<Bytes>(std::size_t n)>;

// The system's clock and its cryptographically secure random source.
Instant SystemClock();
Result<Bytes> SystemRandom(std::size_t n);

// How long an authorisation stays valid after its issue.
inline constexpr std::chrono::seconds kAuthorizationTTL{300};

class PreflightService {
 public:
  PreflightService(std::shared_ptr<ReadOnlyPreflightBackend> backend, std::shared_ptr<AuthorizationStore> store,
                   Clock clock, RandomSource random);

  Result<DestinationPlan> BuildPlan(const Context& ctx, const PreflightRequest& request) const;
  // Builds the plan and stores a one-time authorisation for it.
  Result<InspectResult> Inspect(const Context& ctx, const PreflightRequest& request) const;
  // Builds the plan again and requires the authorised hash.
  Result<DestinationPlan> RecalculateForExecution(const Context& ctx, std::string_view expectedPlanHash,
                                                  const PreflightRequest& request) const;

 private:
  std::shared_ptr<ReadOnlyPreflightBackend> backend_;
  std::shared_ptr<AuthorizationStore> store_;
  Clock clock_;
  RandomSource random_;
};

// The store may be absent (then Inspect fails); a missing clock or random source is the system's.
std::shared_ptr<PreflightService> NewPreflightService(std::shared_ptr<ReadOnlyPreflightBackend> backend,
                                                      std::shared_ptr<AuthorizationStore> store, Clock clock,
                                                      RandomSource random);

// The action of one planned table, by its mode and the existence of the destination table.
Result<Action> tableAction(const PlannedObject& object);

// The privileges the actions need, deduplicated and sorted.
std::vector<PermissionRequest> permissionRequestsForActions(const std::vector<Action>& actions,
                                                            const target::Dialect& dialect);

// "replace" for a model table that creates its destination table, else "append".
TableMode TableModeForCreateTable(bool createTable);

// The destination table name of a source table: upper case for Oracle models migrated from before
// namespaces, else unchanged.
std::string ResolveTargetObjectName(const target::Dialect& dialect, const domain::DestinationNamespace& selection,
                                    std::string_view sourceTableName);

}  // namespace cvx::assurance
