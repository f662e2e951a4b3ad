// The schedule store of the program: the store's schedule repository seen through the scheduler's
// interfaces, next-run updates included.
#pragma once

#include <memory>

#include "scheduler/scheduler.hpp"
#include "store/schedules.hpp"

namespace cvx::scheduler {

class RepositoryScheduleStore : public ScheduleStore, public nextRunUpdater {
 public:
  explicit RepositoryScheduleStore(std::shared_ptr<store::ScheduleRepository> repo) : repo_(std::move(repo)) {}

  Result<std::vector<Schedule>> GetActive(const Context& ctx) override { return repo_->GetActive(ctx); }
  Result<void> UpdateLastRun(const Context& ctx, const std::string& id, Instant last_run,
                             std::optional<Instant> next_run) override {
    return repo_->UpdateLastRun(ctx, id, last_run, next_run);
  }
  Result<void> UpdateNextRun(const Context& ctx, const std::string& id, std::optional<Instant> next_run) override {
    return repo_->UpdateNextRun(ctx, id, next_run);
  }

 private:
  std::shared_ptr<store::ScheduleRepository> repo_;
};

}  // namespace cvx::scheduler
