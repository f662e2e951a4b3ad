// In-memory stand-ins for the preflight's backend and authorisation store.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "assurance/preflight.hpp"
#include "base/format.hpp"

namespace cvx::assurance::testing {

// Answers from tables: each table absent unless listed; every privilege allowed unless listed.
class FakeBackend : public ReadOnlyPreflightBackend {
 public:
  std::map<std::string, ObjectInspection> objects;             // by destination table name
  std::map<std::string, PermissionStatus> statuses;            // by operation
  std::function<void(std::vector<PermissionDecision>&)> edit;  // changes the answer before it is given
  std::optional<Error> inspectFailure;
  std::optional<Error> permissionFailure;

  // Lets a test show that inspection was skipped, as when the target namespace does not exist yet.
  int inspections = 0;
  std::vector<PermissionPlan> permissionPlans;

  // Answers with one decision per request, in the order of the requests, repeating action and
  // securable. BuildPlan matches decisions to requests by position, so this order matters. The
  // plan is recorded before a set failure is returned.
  Result<std::vector<PermissionDecision>> CheckPermissions(const Context&, const PermissionPlan& plan) override {
    permissionPlans.push_back(plan);
    if (permissionFailure) return fail(*permissionFailure);
    std::vector<PermissionDecision> out;
    for (const PermissionRequest& r : plan.Requests) {
      // Looked up by operation alone, so a listed status applies to that operation on all tables
      // of the plan.
      auto it = statuses.find(r.Operation.str());
      out.push_back({r.Operation, it == statuses.end() ? PermissionStatus(PermissionStatus::Allowed) : it->second,
                     r.Action, r.Catalog, r.Namespace, r.Object});
    }
    // Runs last, so a test can drop, repeat, reorder or alter finished decisions.
    if (edit) edit(out);
    return out;
  }

  Result<ObjectInspection> InspectObject(const Context&, const target::ObjectRef& object) override {
    ++inspections;
    if (inspectFailure) return fail(*inspectFailure);
    auto it = objects.find(object.Name());
    if (it == objects.end()) return ObjectInspection{.Exists = false, .Collision = CollisionDecision::None};
    return it->second;
  }
};

// Keeps records after the store's own checks.
class MemoryAuthorizationStore : public AuthorizationStore {
 public:
  std::vector<AuthorizationRecord> saved;
  std::optional<Error> failure;

  // The record is checked first and the injected failure comes last, so a test sees that failure
  // only with a record that passes all the checks.
  Result<void> SaveAuthorization(const Context&, const AuthorizationRecord& r) override {
    auto hex64 = [](const std::string& s) {
      return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (!hex64(r.TokenDigest)) return fail("preflight authorization: token digest must be 64 hexadecimal characters");
    if (!hex64(r.PlanHash)) return fail("preflight authorization: plan hash must be 64 hexadecimal characters");
    // find_first_not_of returns npos for an empty text as well as for one of blanks, so both count
    // as a missing model id.
    if (r.ModelID.find_first_not_of(" \t\r\n") == std::string::npos || r.ModelVersion <= 0 ||
        r.SourceConnectionRevision <= 0 || r.TargetConnectionRevision <= 0) {
      return fail("preflight authorization: model identity and revisions are required");
    }
    if (r.ExpiresAt <= r.IssuedAt) return fail("preflight authorization: expiry must be after issue time");
    // A lifetime of exactly 300 seconds passes; anything longer is refused.
    if (r.ExpiresAt - r.IssuedAt > std::chrono::seconds(300)) {
      return fail("preflight authorization: expiry exceeds maximum TTL");
    }
    if (failure) return fail(errorf("preflight authorization: persist digest: %w", *failure));
    // The lock covers the append alone. Tests read saved directly, so they must do so when no save
    // is running.
    std::lock_guard lock(mu_);
    saved.push_back(r);
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace cvx::assurance::testing
