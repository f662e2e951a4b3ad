// Sealed plans of the store fixture's model m1 (connections c1 and c2) for destinations of any dialect, and
// the job records that carry them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assurance/plan.hpp"
#include "base/json.hpp"
#include "domain/connection.hpp"
#include "domain/job.hpp"
#include "store/job_fixture.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"

namespace cvx::jobs::testing {

using store::testing::fixturePlan;
using store::testing::kFixtureModelVersion;
using store::testing::kFixtureSourceRevision;
using store::testing::kFixtureTargetRevision;

// The fixture plan moved to a destination of this dialect, with one appended table per name (or the given
// actions), hashed again.
inline assurance::DestinationPlan planFor(const std::string& dialect, const std::string& database,
                                          const std::string& namespaceKind, const std::string& ns,
                                          const std::vector<std::string>& tables = {"CLIENT"},
                                          std::optional<std::vector<assurance::Action>> actions = std::nullopt) {
  auto dest = target::NewResolvedDestination(dialect, database, namespaceKind, ns, "default", "require_existing");
  CVX_EXPECT_OK(dest);
  assurance::DestinationPlan p = fixturePlan();
  p.Dialect = dialect;
  p.Destination = dest->View().value();
  p.Objects = std::vector<assurance::PlannedObject>{};
  std::vector<assurance::Action> appends;
  for (const std::string& t : tables) {
    auto ref = dest->Object(t).value();
    p.Objects->push_back({ref.Catalog(), ref.Namespace(), t, "", "append", true, "none"});
    appends.push_back({"APPEND_TABLE", ref.Catalog(), ref.Namespace(), t, "target_identity_unchanged"});
  }
  p.Actions = actions ? *actions : appends;
  p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
  return p;
}

// The execution snapshot a launch of the plan writes on its job.
inline domain::JobExecutionSnapshot executionOf(const assurance::DestinationPlan& plan) {
  domain::JobExecutionSnapshot s;
  s.ResolvedDestination = json::parse(assurance::MarshalExecutionSnapshot(plan).value()).value();
  s.DestinationPlanHash = plan.Hash;
  s.ResumeFingerprint = store::resumeFingerprint(plan.Hash, plan.ModelID, plan.ModelVersion);
  s.SourceConnectionRevision = plan.SourceConnectionRevision;
  s.TargetConnectionRevision = plan.TargetConnectionRevision;
  s.LauncherContractVersion = store::kJobContractVersion;
  return s;
}

}  // namespace cvx::jobs::testing
