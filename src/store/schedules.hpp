// Cron schedules of models, one schedules row each. The expression is stored as received, never parsed
// here. Times are written in UTC to the whole second (fractions cut) and read back as UTC.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/schedule.hpp"
#include "store/store.hpp"

namespace cvx::store {

// Every operation is one statement. A missing id gives "schedules: not found: %s". The failure fields of
// a Schedule are never stored and always come back empty.
class ScheduleRepository {
 public:
  explicit ScheduleRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // A new id, created_at now; writes model, expression, enabled and next run (no last run).
  Result<domain::Schedule> Create(const Context& ctx, domain::Schedule s);
  Result<domain::Schedule> GetByID(const Context& ctx, const std::string& id);
  // All schedules, oldest created_at first.
  Result<std::vector<domain::Schedule>> List(const Context& ctx);
  // The enabled schedules, oldest created_at first.
  Result<std::vector<domain::Schedule>> GetActive(const Context& ctx);
  // Rewrites expression, enabled and next run; model, creation and last run stay.
  Result<void> Update(const Context& ctx, const domain::Schedule& s);
  // enabled becomes 0 when it is 1, else 1.
  Result<void> Toggle(const Context& ctx, const std::string& id);
  Result<void> UpdateNextRun(const Context& ctx, const std::string& id, std::optional<Instant> next);
  // Both times in one statement.
  Result<void> UpdateLastRun(const Context& ctx, const std::string& id, Instant last, std::optional<Instant> next);
  Result<void> Delete(const Context& ctx, const std::string& id);

 private:
  Result<void> change(const Context& ctx, std::string_view query, sql::Args args, std::string_view what,
                      const std::string& id);
  std::shared_ptr<Store> store_;
};

}  // namespace cvx::store
