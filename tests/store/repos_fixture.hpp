// A migrated store in memory with two saved connections, and small writers for the rows the repositories'
// tests need around them (jobs, outbox rows, raw column values).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.hpp"
#include "store/migrations.hpp"
#include "store/passwords.hpp"
#include "store/store.hpp"
#include "support/matchers.hpp"

namespace cvx::store::testing {

inline sealing::Key testKey() {
  sealing::Key k;
  k.bytes.fill(0x5a);
  return k;
}

class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(":memory:");
    CVX_ASSERT_OK(s);
    store = *s;
    auto m = store->Migrate();
    CVX_ASSERT_OK(m);
    ConnectionRepository connections(store, testKey());
    for (auto [name, type] : {std::pair{"source", "mysql"}, std::pair{"dest", "postgresql"}}) {
      domain::Connection c;
      c.Name = name;
      c.SGBDType = domain::SGBDType(type);
      c.Host = "127.0.0.1";
      c.Username = "u";
      c.Password = "pw";
      auto created = connections.Create(ctx, c);
      CVX_ASSERT_OK(created);
      (name == std::string("source") ? sourceID : destID) = created->ID;
    }
  }

  // Runs one statement on the store's connection.
  void exec(const std::string& sql) {
    auto lease = store->lease(ctx);
    ASSERT_TRUE(lease);
    auto r = execSQL(lease->conn(), sql);
    CVX_ASSERT_OK(r) << " in " << sql;
  }
  // The first column of the first row as text ("NULL" for null, "<none>" without a row).
  std::string text(const std::string& sql) {
    auto lease = store->lease(ctx);
    EXPECT_TRUE(lease);
    std::optional<std::string> v;
    auto r = lease->query_row(ctx, sql).scan(&v);
    if (!r) return is(r.error(), sql::ErrNoRows()) ? "<none>" : "error: " + r.error().text();
    return v.value_or("NULL");
  }
  std::int64_t count(const std::string& sql) {
    auto lease = store->lease(ctx);
    EXPECT_TRUE(lease);
    auto n = queryInt(lease->conn(), sql);
    CVX_EXPECT_OK(n);
    return n.value_or(-1);
  }

  // A job of the model in the given status, with every launch and execution field a live job carries.
  void addJob(const std::string& id, const std::string& modelID, const std::string& status) {
    exec(cvx::sprintf(
        "INSERT INTO transfer_jobs (id, model_id, status, started_at, resolved_destination_json, destination_plan_hash,"
        " resume_fingerprint, source_connection_revision, target_connection_revision, launcher_contract_version,"
        " runner_contract_version, execution_owner, execution_fence, execution_lease_until, heartbeat_at,"
        " launch_request_id) VALUES ('%s', '%s', '%s', '2026-01-01 10:00:00', '{}', 'h', 'f', 1, 1, 14, 14, 'o', 1,"
        " '2026-01-01T10:00:30Z', '2026-01-01T10:00:00Z', 'launch-%s')",
        id, modelID, status, id));
    exec(cvx::sprintf(
        "INSERT INTO job_table_results (id, job_id, table_name, status) VALUES ('r-%s', '%s', 'T', 'completed')", id,
        id));
  }
  void addOutbox(const std::string& jobID) {
    exec(cvx::sprintf(
        "INSERT INTO job_dispatch_outbox (job_id, state, updated_at) VALUES ('%s', 'pending', '2026-01-01T10:00:00Z')",
        jobID));
  }

  Context ctx;
  std::shared_ptr<Store> store;
  std::string sourceID, destID;
};

}  // namespace cvx::store::testing
