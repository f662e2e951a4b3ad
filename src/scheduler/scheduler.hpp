// The scheduler: once a minute, fires the enabled cron schedules whose next run has come, through a trigger
// that the backend supplies, and records their last and next runs in the schedule store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/schedule.hpp"
#include "logging/log.hpp"
#include "scheduler/cron.hpp"

namespace cvx::scheduler {

using domain::Schedule;
using domain::ScheduleFailure;

// The schedules the scheduler reads and the run times it records. Moments handed to it are UTC.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // Every enabled schedule, oldest first.
  virtual Result<std::vector<Schedule>> GetActive(const Context& ctx) = 0;
  virtual Result<void> UpdateLastRun(const Context& ctx, const std::string& id, Instant last_run,
                                     std::optional<Instant> next_run) = 0;
};

// Offered by a store that can record a next run alone; the scheduler uses it when the store has it.
class nextRunUpdater {
 public:
  virtual ~nextRunUpdater() = default;
  virtual Result<void> UpdateNextRun(const Context& ctx, const std::string& id, std::optional<Instant> next_run) = 0;
};

// Fires one occurrence (its moment in UTC). No error means the occurrence's launch is recorded, also when
// it had been before; an error keeps the occurrence pending, to be tried again at the next tick with the
// same moment. Called while the scheduler's lock is held: it must not call Start, Reload or Stop.
using TriggerFunc = std::function<Result<void>(const Context& ctx, const Schedule& schedule, Instant occurrence)>;

struct SchedulerOptions {
  std::function<Instant()> now;  // the current time when unset
  Duration tickPeriod = std::chrono::seconds(60);
};

class Scheduler {
 public:
  // `zone` is where expressions are evaluated (the machine's local zone in the program; UTC when null).
  static std::unique_ptr<Scheduler> New(std::shared_ptr<ScheduleStore> store, TriggerFunc trigger,
                                        logging::Logger logger, const date::time_zone* zone,
                                        SchedulerOptions options = {});
  ~Scheduler();

  // Loads the active schedules (a store error is returned and nothing starts), then runs the loop: a tick
  // at once, then one every period. A scheduler is started once.
  Result<void> Start(const Context& ctx);
  // Cancels the loop's context and waits for the loop, and with it a running trigger, to end. Returns at
  // once when the scheduler never started.
  void Stop();
  // Reloads the active schedules; on a store error the previous entries stay.
  Result<void> Reload(const Context& ctx);
  // The last failure of each schedule whose occurrence is still pending. Never waits for a trigger.
  std::map<std::string, ScheduleFailure> Failures() const;

  // One tick at the current time: fires every entry whose next run has come. The loop calls it; tests
  // drive it directly.
  void tick(const Context& ctx);

 private:
  struct activeSchedule {
    Schedule schedule;
    CronExpr cron;
    Instant nextRun;
  };

  Scheduler(std::shared_ptr<ScheduleStore> store, TriggerFunc trigger, logging::Logger logger,
            const date::time_zone* zone, SchedulerOptions options);

  Result<void> loadSchedules(const Context& ctx);
  void persistNextRuns(const Context& ctx, const std::vector<std::pair<std::string, Instant>>& next_runs);
  void run(Context ctx);
  void fireSchedule(const Context& ctx, const std::shared_ptr<activeSchedule>& entry, Instant now);
  Result<Instant> nextRunAfter(const CronExpr& cron, Instant occurrence, Instant now) const;

  std::shared_ptr<ScheduleStore> store_;
  TriggerFunc trigger_;
  logging::Logger logger_;
  const date::time_zone* loc_;
  std::function<Instant()> now_;
  Duration tickPeriod_;

  std::mutex mu_;  // guards schedules_; taken before failMu_
  std::map<std::string, std::shared_ptr<activeSchedule>> schedules_;
  mutable std::mutex failMu_;
  std::map<std::string, ScheduleFailure> failures_;

  std::mutex lifeMu_;  // guards the fields below
  bool started_ = false;
  std::optional<CancelFunc> cancel_;
  std::jthread loop_;
};

}  // namespace cvx::scheduler
