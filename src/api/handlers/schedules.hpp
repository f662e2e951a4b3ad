// The schedule endpoints: list, create, read, change, switch and delete the cron schedules of models, with
// the next run computed in the machine's zone, the scheduler reloaded after every change and its last
// failure of each schedule shown in the answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <date/tz.h>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/schedule.hpp"
#include "logging/log.hpp"
#include "scheduler/scheduler.hpp"
#include "store/schedules.hpp"

namespace cvx::api {

// What the handler makes reload after a change. Reload may wait while a trigger runs.
class ScheduleReloader {
 public:
  virtual ~ScheduleReloader() = default;
  virtual Result<void> Reload(const Context& ctx) = 0;
};

// Offered by a reloader that keeps the last failure of each schedule; never waits for a trigger.
class scheduleFailureSource {
 public:
  virtual ~scheduleFailureSource() = default;
  virtual std::map<std::string, domain::ScheduleFailure> Failures() const = 0;
};

// The program's scheduler as the handler's reloader and failure source.
class SchedulerReloader final : public ScheduleReloader, public scheduleFailureSource {
 public:
  explicit SchedulerReloader(std::shared_ptr<scheduler::Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  Result<void> Reload(const Context& ctx) override { return scheduler_->Reload(ctx); }
  std::map<std::string, domain::ScheduleFailure> Failures() const override { return scheduler_->Failures(); }

 private:
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

struct ScheduleHandlerOptions {
  const date::time_zone* zone = nullptr;  // where expressions are evaluated; UTC when null
  std::function<Instant()> now;           // the current time when unset
  logging::Logger logger = logging::Default();
};

// `reloader` may be null: no reload then.
std::shared_ptr<ScheduleHandler> NewScheduleHandler(std::shared_ptr<store::ScheduleRepository> repo,
                                                    std::shared_ptr<ScheduleReloader> reloader,
                                                    ScheduleHandlerOptions options);

}  // namespace cvx::api
