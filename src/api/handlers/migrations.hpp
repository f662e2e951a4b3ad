// The retired raw migration routes: the launch always answers 410, and the status lookup reads a table that
// nothing fills, so every id answers 404.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "logging/log.hpp"

namespace cvx::api {

struct MigrationStatus {
  std::string ID;
  std::string Status;
  std::optional<json::Json> Report;
  std::string Error;

  json::Json to_json() const;
};

// "migration not found".
const Error& ErrMigrationNotFound();

class MigrationRunner {
 public:
  virtual ~MigrationRunner() = default;
  virtual Result<MigrationStatus> GetMigrationStatus(const Context& ctx, const std::string& id) = 0;
};

// The status table, read under a shared lock. It starts empty and nothing adds to it.
class DefaultMigrationRunner final : public MigrationRunner {
 public:
  explicit DefaultMigrationRunner(logging::Logger logger) : logger_(std::move(logger)) {}
  Result<MigrationStatus> GetMigrationStatus(const Context& ctx, const std::string& id) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MigrationStatus> statuses_;
  logging::Logger logger_;
};

std::shared_ptr<MigrationHandler> NewMigrationHandler(std::shared_ptr<MigrationRunner> runner, logging::Logger logger);

}  // namespace cvx::api
