// A migrated store with two saved connections and one model, jobs launched through a real preflight
// authorization and the launch ledger, and small writers for job rows the tests need in bulk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assurance/fakes.hpp"
#include "assurance/preflight.hpp"
#include "base/format.hpp"
#include "store/jobs.hpp"
#include "store/launches.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/preflight_authorizations.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

// SetUp builds in dependency order: repositories, then the two connections, then the model that
// refers to their IDs. Tests then call launch() for a job with a real authorization, or addJob()
// for a bare row in any status.
class JobStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.store());
    connections = std::make_shared<store::ConnectionRepository>(data.store(), data.key());
    models = std::make_shared<store::ModelRepository>(data.store(), data.key());
    jobs = std::make_shared<store::JobRepository>(data.store());
    // The lambda reads the member at each call, so a test can move launchClock after SetUp and the
    // ledger sees the new time.
    launches = std::make_shared<store::JobLaunchRepository>(data.store(), [this] { return launchClock; });
    for (auto [name, type] : {std::pair{"source", "mysql"}, std::pair{"dest", "postgresql"}}) {
      domain::Connection c;
      c.Name = name;
      c.SGBDType = domain::SGBDType(type);
      c.Host = "127.0.0.1";
      c.Username = "u";
      c.Password = "pw";
      auto created = connections->Create(ctx, c);
      // Checked before the dereference below; a fatal failure leaves SetUp, and the test body does
      // not run.
      CVX_ASSERT_OK(created);
      (std::string(name) == "source" ? source : dest) = *created;
    }
    domain::TransferModel m;
    m.Name = "M";
    m.SourceConnectionID = source.ID;
    m.DestConnectionID = dest.ID;
    domain::ModelTable t;
    t.TableName = "clients";
    m.Tables = std::vector{t};
    auto created = models->Create(ctx, m);
    CVX_ASSERT_OK(created);
    model = *created;
  }

  // A preflight of the model's table over the store's authorization repository: {clear token, plan hash}.
  std::pair<std::string, std::string> authorize() {
    assurance::PreflightRequest request;
    // IDs, revisions and the model version come from the stored records, so the authorization
    // describes what the launch will find in the store.
    request.SourceConnectionID = source.ID;
    request.SourceConnectionRevision = source.Revision;
    request.TargetConnectionID = dest.ID;
    request.TargetConnectionRevision = dest.Revision;
    request.ModelID = model.ID;
    request.ModelVersion = model.Version;
    request.Dialect = "postgresql";
    request.Destination = target::NewResolvedDestination(
                              target::Dialect("postgresql"), "appdb", target::NamespaceKind("schema"), "public",
                              target::SelectionMode("default"), target::CreatePolicy("require_existing"))
                              .value();
    request.Selection = {"default", "", "require_existing", "user"};
    request.NamespaceExists = true;
    request.Tables = {{"clients", "", "create"}};
    auto svc = assurance::NewPreflightService(
        std::make_shared<assurance::testing::FakeBackend>(), store::NewPreflightAuthorizationRepository(data.store()),
        [this] { return issued; }, nullptr);
    auto r = svc->Inspect(ctx, request);
    CVX_EXPECT_OK(r);
    // A failed preflight is recorded as a test failure and gives two empty strings, so the caller
    // continues without a token.
    if (!r) return {};
    return {r->Token, r->Plan.Hash};
  }

  // The launch request body of an authorization.
  std::string launchBody(const std::pair<std::string, std::string>& auth, const std::string& launchID) const {
    // Values are put into the JSON without escaping, so a launch ID or token containing a quote or
    // backslash would break the body. The version is a bare number because the endpoint refuses it
    // as text.
    return cvx::sprintf(
        R"({"model_id":"%s","model_version":%d,"preflight_token":"%s","plan_hash":"%s","launch_request_id":"%s"})",
        model.ID, model.Version, auth.first, auth.second, launchID);
  }

  // A pending job with its dispatch row, launched through the ledger.
  domain::TransferJob launch(const std::string& launchID) {
    // Each launch takes a fresh authorization, because a launch consumes the one it uses.
    auto auth = authorize();
    domain::JobLaunchRequest req;
    req.ModelID = model.ID;
    req.ModelVersion = model.Version;
    req.PreflightToken = auth.first;
    req.PlanHash = auth.second;
    req.LaunchRequestID = launchID;
    auto job = launches->AuthorizeAndCreate(ctx, req);
    CVX_EXPECT_OK(job);
    // The expectation above is not fatal, so a refused launch returns an empty job rather than
    // dereferencing an error.
    return job.value_or(domain::TransferJob{});
  }

  // A launched job claimed for execution by owner: the claim.
  domain::ExecutionClaim claimed(const std::string& jobID, const std::string& owner = "runner-a",
                                 Duration lease = std::chrono::seconds(30)) {
    // The claim is dated by the real clock, not by launchClock, so moving launchClock does not
    // affect the lease.
    auto c = jobs->ClaimExecution(ctx, jobID, owner, lease, cvx::now());
    CVX_EXPECT_OK(c);
    return c.value_or(domain::ExecutionClaim{});
  }

  // A job row of the model in the given status (no launch), started at the given second of the day.
  void addJob(const std::string& id, const std::string& status, int second, const std::string& parent = "") {
    // Pads to two digits so that the timestamps also sort correctly as text.
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    // Seconds count from 10:00:00: 44 gives 10:00:44 and 75 gives 10:01:15, so values must stay
    // within 0 to 3599. An empty parent becomes an unquoted NULL. The texts are spliced into the
    // statement, so they must not contain a single quote.
    exec(cvx::sprintf(
        "INSERT INTO transfer_jobs (id, model_id, status, started_at, parent_job_id) VALUES "
        "('%s', '%s', '%s', '2026-01-01 10:%s:%s', %s)",
        id, model.ID, status, two(second / 60), two(second % 60), parent.empty() ? "NULL" : "'" + parent + "'"));
  }

  // Returns void because fatal assertions require it. A failure here ends this helper, not the
  // test that called it.
  void exec(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    ASSERT_TRUE(lease);
    auto r = lease->exec(ctx, sql);
    CVX_ASSERT_OK(r) << " in " << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    EXPECT_TRUE(lease);
    // Starts at -1 so that a query that fails to fill it cannot pass for an expected count of 0.
    std::int64_t n = -1;
    auto r = lease->query_row(ctx, sql).scan(&n);
    CVX_EXPECT_OK(r);
    return n;
  }

  Context ctx;
  // Declared before the repositories and therefore destroyed after them.
  TestStore data;
  std::shared_ptr<store::ConnectionRepository> connections;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<store::JobRepository> jobs;
  std::shared_ptr<store::JobLaunchRepository> launches;
  domain::Connection source, dest;
  domain::TransferModel model;
  Instant issued = cvx::now();
  // Initialised from issued, so it must stay declared after it.
  Instant launchClock = issued + std::chrono::seconds(10);
};

}  // namespace cvx::testing
