/*
 * Looks up a migration's status by id and turns the result into an HTTP answer. The handler knows
 * only the MigrationRunner interface, and the default runner answers from its own map.
 */
#include "api/handlers/migrations.hpp"

#include <mutex>
#include <utility>

#include "api/handlers/respond.hpp"

namespace cvx::api {

json::Json MigrationStatus::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "id", ID);
  json::put(j, "status", Status);
  json::put_omitempty(j, "report", Report);
  json::put_omitempty(j, "error", Error);
  return j;
}

const Error& ErrMigrationNotFound() {
  // Built once, on first use, and shared by all callers afterwards; that initialization is
  // thread-safe in C++.
  static const Error err("migration not found");
  return err;
}

Result<MigrationStatus> DefaultMigrationRunner::GetMigrationStatus(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(id);
  if (it == statuses_.end()) return fail(ErrMigrationNotFound());
  // Returns a copy made while the lock is held, so the caller keeps no reference into the map.
  return it->second;
}

namespace {

class RunnerMigrationHandler final : public MigrationHandler {
 public:
  RunnerMigrationHandler(std::shared_ptr<MigrationRunner> runner, logging::Logger logger)
      : runner_(std::move(runner)), logger_(std::move(logger)) {}

  Response GetMigration(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "migration id is required");
    auto status = runner_->GetMigrationStatus(r.ctx, id);
    if (status) return writeJSON(200, *status);
    // Only an unknown id becomes 404. Other errors are logged in detail, while the client gets a
    // fixed text.
    if (isNotFound(status.error())) return writeError(404, "migration not found");
    logger_.Error("failed to get migration status", "id", id, "error", status.error().text());
    return writeError(500, "failed to get migration status");
  }

 private:
  std::shared_ptr<MigrationRunner> runner_;
  logging::Logger logger_;
};

}  // namespace

std::shared_ptr<MigrationHandler> NewMigrationHandler(std::shared_ptr<MigrationRunner> runner, logging::Logger logger) {
  return std::make_shared<RunnerMigrationHandler>(std::move(runner), std::move(logger));
}

}  // namespace cvx::api
