// A migrated store with one model and authorizations issued by a real preflight over the store's
// authorization repository, for the launch and retry tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "assurance/fakes.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "store/launches.hpp"
#include "store/models.hpp"
#include "store/preflight_authorizations.hpp"
#include "store/repos_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store::testing {

// A test calls preflight() for a token and plan hash, turns them into a launch with request(), and
// hands that to repo(). The preflight reads the time from issued and the repository from clock, so
// a test can age an authorization by moving clock alone.
class LaunchLedgerFixture : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    domain::TransferModel m;
    m.Name = "M";
    m.SourceConnectionID = sourceID;
    m.DestConnectionID = destID;
    auto r = ModelRepository(store, testKey()).Create(ctx, m);
    ASSERT_TRUE(r) << r.error().text();
    model = *r;
  }
  std::int64_t revision(const std::string& id) {
    return count("SELECT revision FROM connections WHERE id = '" + id + "'");
  }
  // A preflight over the store for the given tables; answers the clear token and the plan hash.
  std::pair<std::string, std::string> preflight(std::vector<std::string> tables) {
    std::vector<assurance::TableRequest> requests;
    for (const auto& t : tables) requests.push_back({t, "", "create"});
    return preflight(requests);
  }
  // Tables in mode append or replace exist in the destination.
  std::pair<std::string, std::string> preflight(const std::vector<assurance::TableRequest>& tables) {
    assurance::PreflightRequest request;
    request.SourceConnectionID = sourceID;
    request.SourceConnectionRevision = revision(sourceID);
    request.TargetConnectionID = destID;
    request.TargetConnectionRevision = revision(destID);
    request.ModelID = model.ID;
    // The revisions and the version come from the rows as they are now, not from the copy in
    // model, so a preflight taken after an edit binds to the edited values.
    request.ModelVersion = count("SELECT version FROM transfer_models WHERE id = '" + model.ID + "'");
    request.Dialect = "postgresql";
    request.Destination = target::NewResolvedDestination(
                              target::Dialect("postgresql"), "appdb", target::NamespaceKind("schema"), "public",
                              target::SelectionMode("default"), target::CreatePolicy("require_existing"))
                              .value();
    request.Selection = {"default", "", "require_existing", "user"};
    request.NamespaceExists = true;
    auto backend = std::make_shared<assurance::testing::FakeBackend>();
    for (const auto& t : tables) {
      request.Tables.push_back(t);
      // A table in mode create is not entered in the fake, so the destination has no object of
      // that name.
      if (t.Mode.str() != "create") backend->objects[t.Name] = {.Exists = true, .Collision = "none"};
    }
    auto svc = assurance::NewPreflightService(
        backend, NewPreflightAuthorizationRepository(store), [&] { return issued; }, nullptr);
    auto r = svc->Inspect(ctx, request);
    // An ASSERT macro returns without a value and cannot stand in a function that returns a pair,
    // so a failed preflight is recorded here and answered with two empty strings.
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    return {r->Token, r->Plan.Hash};
  }
  domain::JobLaunchRequest request(const std::pair<std::string, std::string>& auth, std::string launchID) {
    // The trigger, schedule and occurrence keep their defaults; tests that need them set them on
    // the result.
    domain::JobLaunchRequest r;
    r.ModelID = model.ID;
    r.ModelVersion = count("SELECT version FROM transfer_models WHERE id = '" + model.ID + "'");
    r.PreflightToken = auth.first;
    r.PlanHash = auth.second;
    r.LaunchRequestID = std::move(launchID);
    return r;
  }
  JobLaunchRepository repo() {
    // The lambda reads clock when it is called, so a later change to the member reaches a
    // repository made earlier.
    return JobLaunchRepository(store, [this] { return clock; });
  }
  // jobs|outbox rows|occurrences|consumed authorizations
  std::string counts() {
    return text(
        "SELECT (SELECT COUNT(*) FROM transfer_jobs) || '|' || (SELECT COUNT(*) FROM job_dispatch_outbox) || '|' || "
        "(SELECT COUNT(*) FROM schedule_occurrences) || '|' || "
        "(SELECT COUNT(*) FROM destination_preflights WHERE consumed_job_id IS NOT NULL)");
  }

  domain::TransferModel model;
  Instant issued = cvx::now();
  // Members are initialised in order of declaration, so issued must stay above clock. Ten seconds
  // is well within the 300 at which the tests see the authorization expire.
  Instant clock = issued + std::chrono::seconds(10);
};

}  // namespace cvx::store::testing
