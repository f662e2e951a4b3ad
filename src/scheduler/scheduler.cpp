/*
 * Runs stored cron schedules on a background thread and calls a trigger for each one that is due.
 * loadSchedules builds the in-memory entries from the store, at Start and on every Reload; the
 * loop then ticks, collects due entries and hands them to fireSchedule, which triggers, computes
 * the next run and saves it. lifeMu_ orders Start and Stop, mu_ guards the entries and is held
 * while a trigger runs, and failMu_ guards the failure map. Where both are needed, mu_ is taken
 * before failMu_.
 */
#include "scheduler/scheduler.hpp"

#include "base/unicode.hpp"

namespace cvx::scheduler {

namespace {

// The first 300 code points, then "…" when there were more.
std::string cutMessage(std::string_view text) {
  // i moves by whole decoded code points, so the cut never splits one. A text of exactly 300 ends
  // the loop first and is returned without the ellipsis.
  size_t i = 0;
  for (int count = 0; i < text.size(); ++count) {
    if (count == 300) return std::string(text.substr(0, i)) + "…";
    i += unicode::decode_rune(text, i).second;
  }
  return std::string(text);
}

// The wall-clock minute of t in the zone.
date::local_time<std::chrono::minutes> localMinute(const date::time_zone* zone, Instant t) {
  return std::chrono::floor<std::chrono::minutes>(zone->to_local(t));
}

}  // namespace

std::unique_ptr<Scheduler> Scheduler::New(std::shared_ptr<ScheduleStore> store, TriggerFunc trigger,
                                          logging::Logger logger, const date::time_zone* zone,
                                          SchedulerOptions options) {
  return std::unique_ptr<Scheduler>(
      new Scheduler(std::move(store), std::move(trigger), std::move(logger), zone, std::move(options)));
}

Scheduler::Scheduler(std::shared_ptr<ScheduleStore> store, TriggerFunc trigger, logging::Logger logger,
                     const date::time_zone* zone, SchedulerOptions options)
    : store_(std::move(store)),
      trigger_(std::move(trigger)),
      logger_(std::move(logger)),
      loc_(zone ? zone : utcZone()),
      now_(options.now ? std::move(options.now) : std::function<Instant()>([] { return cvx::now(); })),
      tickPeriod_(options.tickPeriod) {}

Scheduler::~Scheduler() { Stop(); }

Result<void> Scheduler::Start(const Context& ctx) {
  std::lock_guard life(lifeMu_);
  if (started_) return fail("scheduler: already started");
  // A failed load returns before started_ is set, so Start can be tried again. Stop leaves
  // started_ set, so a stopped scheduler refuses another Start.
  CVX_TRY(loadSchedules(ctx));
  started_ = true;
  size_t active = 0;
  {
    // Counted before the loop starts: a trigger holds mu_ while it runs, and Start must not wait for it.
    std::lock_guard lock(mu_);
    active = schedules_.size();
  }
  auto [loop_ctx, cancel] = with_cancel(ctx);
  cancel_ = cancel;
  loop_ = std::jthread([this, loop_ctx] { run(loop_ctx); });
  logger_.Info("scheduler started", "active_schedules", active);
  return {};
}

void Scheduler::Stop() {
  std::lock_guard life(lifeMu_);
  // Without a running loop there is nothing to cancel, so Stop before Start, or a second Stop,
  // does nothing.
  if (!cancel_) return;
  (*cancel_)();
  // Waits for a tick in progress to finish. The trigger runs on this thread, so it must not call
  // Stop itself.
  if (loop_.joinable()) loop_.join();
  cancel_.reset();
  logger_.Info("scheduler stopped");
}

Result<void> Scheduler::Reload(const Context& ctx) { return loadSchedules(ctx); }

std::map<std::string, ScheduleFailure> Scheduler::Failures() const {
  std::lock_guard lock(failMu_);
  return failures_;
}

Result<void> Scheduler::loadSchedules(const Context& ctx) {
  // The store is read before the lock is taken, so no store access waits for a running trigger.
  auto active = CVX_TRY(store_->GetActive(ctx));

  std::lock_guard lock(mu_);
  schedules_.clear();
  Instant now = now_();
  std::vector<std::pair<std::string, Instant>> to_store;
  for (const Schedule& s : active) {
    if (!s.Enabled) continue;
    auto cron = ParseCron(s.CronExpression);
    if (!cron) {
      logger_.Warn("scheduler: invalid cron expression, skipping", "schedule_id", s.ID, "expression", s.CronExpression,
                   "error", cron.error());
      continue;
    }
    Instant next;
    // A stored next run is kept while it still fits the expression, even if it has passed, so an
    // occurrence missed during downtime fires on the first tick. If the expression changed from
    // 09:00 to 10:00, the stored 09:00 no longer matches and a new time is computed from now.
    if (s.NextRunAt && cron->Matches(Moment(loc_, *s.NextRunAt))) {
      next = *s.NextRunAt;
    } else {
      auto computed = cron->NextRunIn(now, loc_);
      if (!computed) {
        logger_.Warn("scheduler: cannot compute next run, skipping", "schedule_id", s.ID, "error", computed.error());
        continue;
      }
      next = *computed;
      to_store.emplace_back(s.ID, next);
    }
    // Each load creates new entry objects; fireSchedule relies on this to recognise an entry that
    // a reload has replaced.
    schedules_[s.ID] = std::make_shared<activeSchedule>(activeSchedule{s, *cron, next});
  }
  {
    std::lock_guard fail_lock(failMu_);
    // A failure is kept only while its schedule is loaded and still due, since that occurrence is
    // yet to be retried.
    std::erase_if(failures_, [&](const auto& f) {
      auto it = schedules_.find(f.first);
      return it == schedules_.end() || it->second->nextRun > now;
    });
  }
  persistNextRuns(ctx, to_store);
  return {};
}

void Scheduler::persistNextRuns(const Context& ctx, const std::vector<std::pair<std::string, Instant>>& next_runs) {
  // Storing next runs is optional for a store: one without this interface is left alone, and the
  // times live only in memory.
  auto* updater = dynamic_cast<nextRunUpdater*>(store_.get());
  if (!updater) return;
  for (const auto& [id, next] : next_runs) {
    if (auto r = updater->UpdateNextRun(ctx, id, next); !r)
      logger_.Warn("scheduler: cannot store the next run", "schedule_id", id, "error", r.error());
  }
}

void Scheduler::run(Context ctx) {
  // The first tick comes at once, so overdue schedules do not wait for a full period.
  tick(ctx);
  while (!ctx.wait_for(tickPeriod_)) tick(ctx);
}

void Scheduler::tick(const Context& ctx) {
  Instant now = now_();
  // Shared pointers keep the collected entries alive if a reload clears the map before they fire.
  // The lock is released first because fireSchedule takes mu_ itself.
  std::vector<std::shared_ptr<activeSchedule>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : schedules_)
      if (entry->schedule.Enabled && entry->nextRun <= now) due.push_back(entry);
  }
  for (const auto& entry : due) fireSchedule(ctx, entry, now);
}

Result<Instant> Scheduler::nextRunAfter(const CronExpr& cron, Instant occurrence, Instant now) const {
  // Once per wall-clock minute: a minute that the autumn clock change repeats has fired already.
  auto fired = localMinute(loc_, occurrence);
  // Searching from now, not from the occurrence, merges missed runs: an hourly schedule three
  // hours late fires once. If 02:30 fired at 00:30 UTC and the clock then goes back, 01:30 UTC is
  // 02:30 again and is skipped.
  Instant next = CVX_TRY(cron.NextRunIn(now, loc_));
  while (localMinute(loc_, next) == fired) next = CVX_TRY(cron.NextRunIn(next, loc_));
  return next;
}

void Scheduler::fireSchedule(const Context& ctx, const std::shared_ptr<activeSchedule>& entry, Instant now) {
  const std::string id = entry->schedule.ID;
  const std::string model_id = entry->schedule.ModelID;
  Instant occurrence;
  Result<void> fired;
  {
    std::unique_lock lock(mu_);
    auto it = schedules_.find(id);
    // Comparing pointers, not just ids, also rejects an entry whose schedule was reloaded after
    // the tick collected it.
    if (it == schedules_.end() || it->second != entry || !entry->schedule.Enabled) {
      lock.unlock();
      logger_.Info("scheduler: skipping stale schedule dispatch", "schedule_id", id);
      return;
    }
    logger_.Info("scheduler: triggering transfer", "schedule_id", id, "model_id", model_id);
    Schedule copy = entry->schedule;
    occurrence = entry->nextRun;
    // mu_ stays held during the call, so a reload on another thread cannot replace the entry until
    // the trigger returns.
    fired = trigger_(ctx, copy, occurrence);
    std::lock_guard fail_lock(failMu_);
    if (!fired) failures_[id] = ScheduleFailure{cutMessage(fired.error().text()), now_()};
    else failures_.erase(id);
  }
  // Returning here leaves nextRun unchanged, so the next tick tries the same occurrence again.
  if (!fired) {
    logger_.Error("scheduler: transfer trigger failed", "schedule_id", id, "model_id", model_id, "error",
                  fired.error());
    return;
  }

  auto next = nextRunAfter(entry->cron, occurrence, now);
  if (!next) {
    logger_.Error("scheduler: cannot compute next run after trigger", "schedule_id", id, "error", next.error());
    return;
  }
  // Written without holding mu_. A failed write is only logged, and the entry in memory still
  // advances, so the occurrence does not fire again on the next tick.
  if (auto r = store_->UpdateLastRun(ctx, id, now, *next); !r)
    logger_.Error("scheduler: failed to persist run times", "schedule_id", id, "error", r.error());
  std::lock_guard lock(mu_);
  auto it = schedules_.find(id);
  // A reload may have replaced the entry during the store write; the new one keeps its own times.
  if (it != schedules_.end() && it->second == entry) {
    entry->schedule.LastRunAt = now;
    entry->schedule.NextRunAt = *next;
    entry->nextRun = *next;
  }
}

}  // namespace cvx::scheduler
