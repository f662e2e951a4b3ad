// What the review endpoints' tests share: a migrated store holding two connections and a model, jobs written
// straight into it in any status, findings added through the store's repository, user refusals and a capture
// of log records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "domain/errors.hpp"
#include "domain/job.hpp"
#include "api/handlers.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

// An error carrying a sentence for the user.
inline Error UserRefusal(const std::string& sentence) {
  return Error::typed(domain::UserMessageError{Error(sentence), sentence});
}

// Every record logged while the test runs.
class LogRecords final : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& record) const override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }

  std::vector<logging::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // "LEVEL message" per record, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(logging::LevelText(r.level) + " " + r.message);
    return out;
  }
  // The attribute's plain JSON form, or null.
  static json::Json attr(const logging::Record& r, std::string_view key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return a.value.ToJSON();
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// The job handler's place, which the router needs before it mounts the review routes; never reached here.
class UnusedTransfers final : public api::TransferHandler {
 public:
#define CVX_UNUSED_OP(name) \
  api::Response name(api::Request&) override { return api::Response::Error(418, "unused"); }
  CVX_UNUSED_OP(ListJobs)
  CVX_UNUSED_OP(StartJob)
  CVX_UNUSED_OP(GetJob)
  CVX_UNUSED_OP(CancelJob)
  CVX_UNUSED_OP(TargetResultSchema)
  CVX_UNUSED_OP(TargetResultPreview)
  CVX_UNUSED_OP(ClearHistory)
  CVX_UNUSED_OP(RetryJob)
  CVX_UNUSED_OP(RetryFailed)
  CVX_UNUSED_OP(ReplayJob)
  CVX_UNUSED_OP(DryRunTransfer)
  CVX_UNUSED_OP(ModelHistory)
#undef CVX_UNUSED_OP
};

class ReviewStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.store());
    for (const char* sql : {
             "INSERT INTO connections (id, name, sgbd_type, host, port, username, password, database_name, revision) "
             "VALUES ('c1', 'source', 'mariadb', 'h1', 3306, 'u1', '', 'db1', 1)",
             "INSERT INTO connections (id, name, sgbd_type, host, port, username, password, database_name, revision) "
             "VALUES ('c2', 'dest', 'mariadb', 'h2', 3306, 'u2', '', 'db2', 1)",
             "INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id, version) "
             "VALUES ('m1', 'model', 'c1', 'c2', 1)",
         }) {
      exec(sql);
    }
    jobs = std::make_shared<store::JobRepository>(data.store());
    auto f = store::NewFindingRepository(data.store());
    CVX_ASSERT_OK(f);
    findings = std::shared_ptr<store::FindingRepository>(std::move(*f));
    logs = std::make_shared<LogRecords>();
    logger = logging::Logger(logs);
  }

  void exec(const std::string& sql) {
    auto lease = data.store()->lease(ctx);
    CVX_ASSERT_OK(lease);
    auto r = lease->exec(ctx, sql);
    CVX_ASSERT_OK(r) << " in " << sql;
  }

  // A job of model m1 in this status.
  std::string addJob(const std::string& id, const std::string& status) {
    if (status != "running") {
      exec("INSERT INTO transfer_jobs (id, model_id, status) VALUES ('" + id + "', 'm1', '" + status + "')");
      return id;
    }
    // A running job carries its launch and its claim.
    exec(
        "INSERT INTO transfer_jobs (id, model_id, status, launcher_contract_version, resolved_destination_json, "
        "destination_plan_hash, resume_fingerprint, source_connection_revision, target_connection_revision, "
        "launch_request_id, runner_contract_version, execution_owner, execution_fence, execution_lease_until, "
        "heartbeat_at) VALUES ('" +
        id + "', 'm1', 'running', 14, '{}', 'h', 'f', 1, 1, 'launch-" + id +
        "', 14, 'runner', 1, '2099-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    return id;
  }

  // A finding of the job, stored with its own kind, severity, status and details; its id.
  std::string addFinding(const std::string& job, const std::string& kind, const std::string& severity,
                         const std::string& status = "open", domain::JsonMap details = {}) {
    domain::JobFinding f;
    f.Kind = domain::FindingKind(kind);
    f.Severity = domain::FindingSeverity(severity);
    f.Status = domain::FindingStatus(status);
    f.Message = "anomalie " + kind;
    f.Details = std::move(details);
    auto before = findings->ListByJob(ctx, job).value();
    EXPECT_TRUE(findings->AddForTable(ctx, job, "CLIENT", {f}));
    auto after = findings->ListByJob(ctx, job).value();
    EXPECT_EQ(after.size(), before.size() + 1);
    return after.empty() ? "" : after.back().ID;
  }

  domain::JobFinding stored(const std::string& job, const std::string& id) {
    auto f = findings->Get(ctx, job, id);
    CVX_EXPECT_OK(f);
    return f ? *f : domain::JobFinding{};
  }

  // Every record was logged as local_only.
  void ExpectAllLocal() {
    for (const auto& r : logs->records()) EXPECT_EQ(LogRecords::attr(r, "local_only"), json::Json(true)) << r.message;
  }

  Context ctx;
  TestStore data;
  std::shared_ptr<store::JobRepository> jobs;
  std::shared_ptr<store::FindingRepository> findings;
  std::shared_ptr<LogRecords> logs;
  logging::Logger logger;
};

}  // namespace cvx::testing
