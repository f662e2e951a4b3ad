// A migrated store file whose connections and model are written with plain SQL, and launched jobs that carry
// real sealed snapshots of a destination plan for that model.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "assurance/plan.hpp"
#include "base/format.hpp"
#include "store/fixtures.hpp"
#include "store/jobs.hpp"
#include "support/matchers.hpp"

namespace cvx::store::testing {

inline constexpr std::int64_t kFixtureModelVersion = 5;
inline constexpr std::int64_t kFixtureSourceRevision = 2;
inline constexpr std::int64_t kFixtureTargetRevision = 3;

// Two connections (revisions 2 and 3) and model m1 (version 5) between them; model m2 for mismatches.
inline const std::string kJobFixtureRows = R"SQL(
INSERT INTO connections (id, name, sgbd_type, host, port, username, password, database_name, revision)
  VALUES ('c1', 'source', 'hfsql', 'h1', 4900, 'u1', 'sealed', 'db1', 2),
         ('c2', 'dest', 'postgresql', 'h2', 5432, 'u2', 'sealed', 'appdb', 3);
INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id, version)
  VALUES ('m1', 'model', 'c1', 'c2', 5), ('m2', 'other', 'c1', 'c2', 1);
)SQL";

// The plan a preflight of model m1 would have sealed, hashed.
inline assurance::DestinationPlan fixturePlan(std::string objectName = "CLIENT") {
  assurance::DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = "c1";
  p.SourceConnectionRevision = kFixtureSourceRevision;
  p.TargetConnectionID = "c2";
  p.TargetConnectionRevision = kFixtureTargetRevision;
  p.ModelID = "m1";
  p.ModelVersion = kFixtureModelVersion;
  p.Dialect = "postgresql";
  p.Destination = {"postgresql", "appdb", "schema", "public", "default", "require_existing", "appdb.public", 63};
  p.Selection = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
  p.Objects = std::vector<assurance::PlannedObject>{{"appdb", "public", objectName, "", "append", true, "none"}};
  p.Actions =
      std::vector<assurance::Action>{{"APPEND_TABLE", "appdb", "public", objectName, "target_identity_unchanged"}};
  p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
  return p;
}

// A text as an SQL string literal.
inline std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

inline Instant fixtureTime(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// A migrated store file with the fixture rows; jobs are added per test.
class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = tempStorePath("corvane.db");
    store = openStore();
    ASSERT_TRUE(store->Migrate());
    exec(kJobFixtureRows);
    jobs = std::make_unique<JobRepository>(store);
    effects = std::make_unique<ExecutionEffectRepository>(store);
  }

  // Another handle on the same file: its own SQLite connection, as another process would have.
  std::shared_ptr<Store> openStore() {
    auto s = Store::New(path);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  void exec(const std::string& sql) { execFile(path, sql); }
  std::string one(const std::string& sql) { return queryOne(path, sql); }
  // The job's row, all columns joined: equal texts mean an unchanged row.
  std::string row(const std::string& id) { return one("SELECT * FROM transfer_jobs WHERE id=" + sqlText(id)); }

  // A pending job as the launch writes it: sealed snapshot, plan hash, resume fingerprint, revisions,
  // launcher contract 14, a launch request id, and its queued dispatch row.
  std::string insertLaunchedJob(const assurance::DestinationPlan& plan = fixturePlan()) {
    std::string id = generateID();
    std::string snapshot = assurance::MarshalExecutionSnapshot(plan).value();
    exec(cvx::sprintf(
        "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, resolved_destination_json, "
        "destination_plan_hash, resume_fingerprint, source_connection_revision, target_connection_revision, "
        "launcher_contract_version, runner_contract_version, effect_phase, launch_request_id) "
        "VALUES (%s, %s, 'pending', 'manual', %s, %s, %s, %d, %d, 14, 0, 'none', %s);"
        "INSERT INTO job_dispatch_outbox (job_id, state, attempts, updated_at) VALUES (%s, 'pending', 0, "
        "'2026-05-01T09:59:00Z');",
        sqlText(id), sqlText(plan.ModelID), sqlText(snapshot), sqlText(plan.Hash),
        sqlText(resumeFingerprint(plan.Hash, plan.ModelID, plan.ModelVersion)), plan.SourceConnectionRevision,
        plan.TargetConnectionRevision, sqlText("launch-" + id), sqlText(id)));
    return id;
  }

  // A job row written directly (no launch contract): status, start time (SQL text or NULL), parent, and
  // the claim it carries (owner NULL when empty).
  std::string insertJob(const std::string& status, const std::string& startedAt = "NULL",
                        const std::string& parent = "", const std::string& owner = "", std::int64_t fence = 0,
                        const std::string& model = "m1") {
    std::string id = generateID();
    exec(
        cvx::sprintf("INSERT INTO transfer_jobs (id, model_id, status, started_at, parent_job_id, execution_owner, "
                     "execution_fence) VALUES (%s, %s, %s, %s, %s, %s, %d)",
                     sqlText(id), sqlText(model), sqlText(status), startedAt, parent.empty() ? "NULL" : sqlText(parent),
                     owner.empty() ? "NULL" : sqlText(owner), fence));
    return id;
  }

  // Deletes the job and every queued dispatch row through the store's connection, which enforces foreign
  // keys, so that the job's dependent rows go with it.
  void deleteJobThroughStore(const std::string& id) {
    auto lease = store->lease(ctx);
    CVX_ASSERT_OK(lease);
    CVX_ASSERT_OK(lease->exec(ctx, "DELETE FROM job_dispatch_outbox"));
    CVX_ASSERT_OK(lease->exec(ctx, "DELETE FROM transfer_jobs WHERE id = ?", {sql::Value(id)}));
    lease->release();
  }

  std::string path;
  std::shared_ptr<Store> store;
  std::unique_ptr<JobRepository> jobs;
  std::unique_ptr<ExecutionEffectRepository> effects;
  const Context ctx;
  const Duration kLease = std::chrono::seconds(30);
  const Instant T0 = fixtureTime("2026-05-01T10:00:00Z");
};

}  // namespace cvx::store::testing
