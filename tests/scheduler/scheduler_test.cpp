/*
 * Drives the scheduler with a store in memory, a recording trigger and a clock set by the test.
 * Reload reads the enabled schedules and works out missing or outdated next runs; a tick then
 * calls the trigger for each due entry and, on success, writes the run times back to the store.
 * Most tests call tick directly on their own thread, so their timing is exact, while the last two
 * run the real loop with a period of 20 ms. The threaded tests order their steps with latches,
 * because trigger, store writes and reload must meet at given moments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "scheduler/scheduler.hpp"
#include "support/log_lines.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::scheduler {
namespace {

using namespace std::chrono;

using ::cvx::testing::at;

// A schedule store in memory that records the writes it is asked for.
class FakeStore : public ScheduleStore, public nextRunUpdater {
 public:
  // One UpdateLastRun call as received; the comparison lets a test check the whole list of calls
  // at once.
  struct LastRun {
    std::string id;
    Instant last;
    std::optional<Instant> next;
    friend bool operator==(const LastRun&, const LastRun&) = default;
  };

  // Hands out copies of the enabled schedules, so later changes in the store reach the scheduler
  // at its next Reload.
  Result<std::vector<Schedule>> GetActive(const Context&) override {
    std::lock_guard lock(mu);
    if (failGet) return fail("schedules: list active: database is locked");
    std::vector<Schedule> out;
    for (const auto& s : schedules)
      if (s.Enabled) out.push_back(s);
    return out;
  }
  Result<void> UpdateLastRun(const Context&, const std::string& id, Instant last,
                             std::optional<Instant> next) override {
    // Runs before the lock is taken: a hook that waits for a reload would otherwise deadlock,
    // since the reload needs the same mutex in GetActive.
    if (beforeLastRun) beforeLastRun();
    std::lock_guard lock(mu);
    lastRuns.push_back({id, last, next});
    // Writing the times back as well as logging the call makes a later Reload see what a real
    // store would return.
    for (auto& s : schedules)
      if (s.ID == id) s.LastRunAt = last, s.NextRunAt = next;
    return {};
  }
  // Kept in a list apart from lastRuns, so a test can tell the writes made at load from those made
  // after a firing.
  Result<void> UpdateNextRun(const Context&, const std::string& id, std::optional<Instant> next) override {
    std::lock_guard lock(mu);
    nextRuns.emplace_back(id, *next);
    for (auto& s : schedules)
      if (s.ID == id) s.NextRunAt = next;
    return {};
  }

  // The model ID is derived from the schedule ID, so "a" belongs to "model-a", which is the text
  // the log check looks for.
  void add(std::string id, std::string expr, std::optional<Instant> next = std::nullopt) {
    Schedule s;
    s.ID = id;
    s.ModelID = "model-" + id;
    s.CronExpression = std::move(expr);
    s.Enabled = true;
    s.NextRunAt = next;
    std::lock_guard lock(mu);
    schedules.push_back(std::move(s));
  }
  // Changes the stored row; entries already loaded by the scheduler stay as they are until a
  // Reload.
  void setEnabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mu);
    for (auto& s : schedules)
      if (s.ID == id) s.Enabled = enabled;
  }

  // Guards the schedules and both call lists. Tests read the lists without it, at points where no
  // other thread is using the store.
  std::mutex mu;
  std::vector<Schedule> schedules;
  std::vector<LastRun> lastRuns;
  std::vector<std::pair<std::string, Instant>> nextRuns;
  bool failGet = false;
  std::function<void()> beforeLastRun;
};

// A store without UpdateNextRun.
class ReadOnlyNextStore : public ScheduleStore {
 public:
  // Shares the inner store with the test, which goes on adding schedules to it and reading its
  // calls.
  explicit ReadOnlyNextStore(std::shared_ptr<FakeStore> inner) : inner_(std::move(inner)) {}
  Result<std::vector<Schedule>> GetActive(const Context& ctx) override { return inner_->GetActive(ctx); }
  Result<void> UpdateLastRun(const Context& ctx, const std::string& id, Instant last,
                             std::optional<Instant> next) override {
    return inner_->UpdateLastRun(ctx, id, last, next);
  }

 private:
  std::shared_ptr<FakeStore> inner_;
};

struct Fired {
  std::string id;
  // The planned time of the run, not the time of the tick that fired it.
  Instant occurrence;
  friend bool operator==(const Fired&, const Fired&) = default;
};

// A scheduler over a fake store, a recording trigger and a clock the test sets.
struct Harness {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<::cvx::testing::LogLines> logs = std::make_shared<::cvx::testing::LogLines>();
  // Atomic because the scheduler's loop thread reads it while the test sets it.
  std::atomic<Instant> clock{Instant{}};
  std::mutex mu;
  std::vector<Fired> fired;
  // What the trigger returns, success by default; tests replace it to fail or to block.
  std::function<Result<void>(const Context&, const Schedule&, Instant)> answer =
      [](const Context&, const Schedule&, Instant) -> Result<void> { return {}; };
  // Declared after the clock, mutex, list and answer that its callbacks use, so it is destroyed
  // before them.
  std::unique_ptr<Scheduler> scheduler;
  Context ctx;

  // Without a store argument the harness's own FakeStore is used; with one, that member stays
  // unconnected to the scheduler. The callbacks capture this, so the harness has to stay where it
  // was built.
  explicit Harness(std::shared_ptr<ScheduleStore> use = nullptr, Duration period = seconds(60)) {
    SchedulerOptions o;
    o.now = [this] { return clock.load(); };
    o.tickPeriod = period;
    scheduler = Scheduler::New(
        use ? use : store,
        [this](const Context& c, const Schedule& s, Instant occurrence) {
          {
            // Released before answer runs, so firedSoFar can still be called while a trigger
            // blocks.
            std::lock_guard lock(mu);
            // Recorded before the outcome is known, so failed attempts count as firings too.
            fired.push_back({s.ID, occurrence});
          }
          return answer(c, s, occurrence);
        },
        logging::Logger(logs), date::locate_zone("Europe/Paris"), o);
  }
  // Sets the time first, then runs one tick on the calling thread, so its effects can be checked
  // as soon as this returns.
  void tickAt(const char* t) {
    clock = at(t);
    scheduler->tick(ctx);
  }
  std::vector<Fired> firedSoFar() {
    std::lock_guard lock(mu);
    return fired;
  }
};

TEST(Scheduler, FiresDueOccurrencesAndRecordsRunTimes) {
  struct Sched {
    const char* id;
    const char* expr;
    const char* stored_next;  // "" for none
  };
  // After a long gap a schedule fires once, with the oldest stored occurrence, and its next run is
  // counted from the tick: stored for 12 January and ticked on the 15th, it moves to the 16th. In
  // the autumn row 02:30 local time occurs at 00:30Z and again at 01:30Z. NextRun by itself would
  // return the second one, so the scheduler has to pass over it and go to 26 October.
  struct Case {
    const char* name;
    std::vector<Sched> schedules;
    const char* load_at;
    std::vector<const char*> ticks;
    std::vector<Fired> want_fired;
    std::vector<std::pair<std::string, Instant>> want_next_runs;  // UpdateNextRun calls at load
    std::vector<FakeStore::LastRun> want_last_runs;
    // Some of these texts break off in the middle of a line, so Has must accept a part of one.
    const char* want_warning;  // a WARN line that must be logged, or ""
  } cases[] = {
      {"created at 08:00 local time, fires at the first tick from 09:00",
       {{"a", "0 9 * * *", ""}},
       "2026-01-15T07:00:00Z",
       {"2026-01-15T07:59:00Z", "2026-01-15T08:00:20Z", "2026-01-15T08:01:20Z"},
       {{"a", at("2026-01-15T08:00:00Z")}},
       {{"a", at("2026-01-15T08:00:00Z")}},
       {{"a", at("2026-01-15T08:00:20Z"), at("2026-01-16T08:00:00Z")}},
       ""},
      {"three missed occurrences fire once",
       {{"a", "0 9 * * *", "2026-01-12T08:00:00Z"}},
       "2026-01-15T10:00:00Z",
       {"2026-01-15T10:00:30Z", "2026-01-15T10:01:30Z"},
       {{"a", at("2026-01-12T08:00:00Z")}},
       {},
       {{"a", at("2026-01-15T10:00:30Z"), at("2026-01-16T08:00:00Z")}},
       ""},
      {"a stored next run that no longer matches is recomputed and stored",
       {{"a", "30 9 * * *", "2026-01-16T08:00:00Z"}},
       "2026-01-15T10:00:00Z",
       {"2026-01-15T10:00:30Z"},
       {},
       {{"a", at("2026-01-16T08:30:00Z")}},
       {},
       ""},
      {"two schedules due in one tick share its time",
       {{"a", "0 9 * * *", "2026-01-15T08:00:00Z"}, {"b", "*/30 * * * *", "2026-01-15T08:30:00Z"}},
       "2026-01-15T07:00:00Z",
       {"2026-01-15T08:45:00Z"},
       {{"a", at("2026-01-15T08:00:00Z")}, {"b", at("2026-01-15T08:30:00Z")}},
       {},
       {{"a", at("2026-01-15T08:45:00Z"), at("2026-01-16T08:00:00Z")},
        {"b", at("2026-01-15T08:45:00Z"), at("2026-01-15T09:00:00Z")}},
       ""},
      {"an invalid expression is skipped",
       {{"a", "0 9 * *", ""}, {"b", "0 0 31 2 *", ""}},
       "2026-01-15T07:00:00Z",
       {"2026-01-15T08:00:00Z"},
       {},
       {},
       {},
       "WARN scheduler: invalid cron expression, skipping schedule_id=\"a\" expression=\"0 9 * *\" "
       "error=\"cron: expected 5 fields, got 4\""},
      {"a schedule without a next run within four years is skipped",
       {{"b", "0 0 31 2 *", ""}},
       "2026-01-15T07:00:00Z",
       {"2026-01-15T08:00:00Z"},
       {},
       {},
       {},
       "WARN scheduler: cannot compute next run, skipping schedule_id=\"b\" error=\"cron: no matching time found"},
      {"the local minute that the autumn change repeats fires once",
       {{"a", "30 2 * * *", "2026-10-25T00:30:00Z"}},
       "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:10Z", "2026-10-25T01:30:10Z"},
       {{"a", at("2026-10-25T00:30:00Z")}},
       {},
       {{"a", at("2026-10-25T00:30:10Z"), at("2026-10-26T01:30:00Z")}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& s : c.schedules)
      h.store->add(s.id, s.expr, *s.stored_next ? std::optional<Instant>(at(s.stored_next)) : std::nullopt);
    // The clock must be set before Reload, which computes missing next runs from it.
    h.clock = at(c.load_at);
    CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
    // Checked before the first tick, so the list holds just what the load wrote.
    EXPECT_EQ(h.store->nextRuns, c.want_next_runs);
    for (const char* t : c.ticks) h.tickAt(t);
    EXPECT_EQ(h.firedSoFar(), c.want_fired);
    EXPECT_EQ(h.store->lastRuns, c.want_last_runs);
    if (*c.want_warning) {
      EXPECT_TRUE(h.logs->Has(c.want_warning)) << ::testing::PrintToString(h.logs->Lines());
    }
    // A schedule skipped for its expression gets a warning, not an entry here; failures are for
    // triggers that returned an error.
    EXPECT_TRUE(h.scheduler->Failures().empty());
  }
}

// Reload must cope with a store that lacks UpdateNextRun: the computed next run is held in memory,
// and the tick at 08:00Z still fires it.
TEST(Scheduler, AStoreWithoutNextRunUpdatesStoresNothingAtLoad) {
  auto inner = std::make_shared<FakeStore>();
  Harness h(std::make_shared<ReadOnlyNextStore>(inner));
  inner->add("a", "0 9 * * *");
  h.clock = at("2026-01-15T07:00:00Z");
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
  EXPECT_TRUE(inner->nextRuns.empty());
  h.tickAt("2026-01-15T08:00:00Z");
  EXPECT_EQ(h.firedSoFar(), (std::vector<Fired>{{"a", at("2026-01-15T08:00:00Z")}}));
}

// An error leaves the occurrence pending, so each later tick tries the same planned time again
// until the trigger succeeds, and nothing is written to the store before that.
TEST(Scheduler, AFailedTriggerKeepsItsOccurrenceUntilASuccess) {
  Harness h;
  h.store->add("a", "0 9 * * *", at("2026-01-15T08:00:00Z"));
  h.clock = at("2026-01-15T07:00:00Z");
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
  std::string long_text = "échec " + std::string(400, 'x');
  h.answer = [&](const Context&, const Schedule&, Instant) -> Result<void> { return fail(long_text); };

  h.tickAt("2026-01-15T08:00:30Z");
  auto failures = h.scheduler->Failures();
  // Asserted first because the lookup by "a" below would insert an empty entry if the key were
  // absent.
  ASSERT_EQ(failures.size(), 1u);
  // The text is cut at 300 characters, counted as characters and not bytes: "échec " is 6, so 294
  // of the 400 x remain, and the ellipsis comes on top. Counting bytes would leave 293, since é
  // takes two.
  EXPECT_EQ(failures["a"].Message, "échec " + std::string(294, 'x') + "…");
  EXPECT_EQ(failures["a"].At, at("2026-01-15T08:00:30Z"));
  EXPECT_TRUE(h.store->lastRuns.empty());
  EXPECT_TRUE(
      h.logs->Has("ERROR scheduler: transfer trigger failed schedule_id=\"a\" model_id=\"model-a\" error=\"échec"));

  h.tickAt("2026-01-15T08:01:30Z");
  EXPECT_EQ(h.firedSoFar(), (std::vector<Fired>{{"a", at("2026-01-15T08:00:00Z")}, {"a", at("2026-01-15T08:00:00Z")}}));
  // The entry is replaced by the latest attempt, so its time moves on with each retry.
  EXPECT_EQ(h.scheduler->Failures()["a"].At, at("2026-01-15T08:01:30Z"));

  // A reload keeps the failure of a still pending occurrence.
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
  EXPECT_EQ(h.scheduler->Failures().size(), 1u);

  h.answer = [](const Context&, const Schedule&, Instant) -> Result<void> { return {}; };
  h.tickAt("2026-01-15T08:02:30Z");
  EXPECT_TRUE(h.scheduler->Failures().empty());
  // One record for three attempts: the last run is the time of the successful tick, and the next
  // run is the following day.
  EXPECT_EQ(h.store->lastRuns,
            (std::vector<FakeStore::LastRun>{{"a", at("2026-01-15T08:02:30Z"), at("2026-01-16T08:00:00Z")}}));
  EXPECT_EQ(h.firedSoFar().size(), 3u);

  // A failure disappears at the reload after the schedule is disabled or deleted.
  h.answer = [](const Context&, const Schedule&, Instant) -> Result<void> { return fail("model not found"); };
  // The next day's occurrence fails and leaves a new failure for the reload below to remove.
  h.tickAt("2026-01-16T08:00:00Z");
  EXPECT_EQ(h.scheduler->Failures().size(), 1u);
  h.store->setEnabled("a", false);
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
  EXPECT_TRUE(h.scheduler->Failures().empty());
}

// A reload that cannot read the store returns the store's error unchanged and leaves the loaded
// entries in place, so "a" still fires at 08:00Z.
TEST(Scheduler, AFailedReloadKeepsTheEntries) {
  Harness h;
  h.store->add("a", "0 9 * * *", at("2026-01-15T08:00:00Z"));
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));
  h.store->failGet = true;
  auto r = h.scheduler->Reload(h.ctx);
  ASSERT_THAT(r, ErrorText("schedules: list active: database is locked"));
  h.tickAt("2026-01-15T08:00:00Z");
  EXPECT_EQ(h.firedSoFar().size(), 1u);

  Harness fresh;
  fresh.store->failGet = true;
  // Start loads the schedules first and fails with them, so neither a started nor a stopped line
  // may reach the log.
  EXPECT_FALSE(fresh.scheduler->Start(fresh.ctx).has_value());
  fresh.scheduler->Stop();  // never started: returns at once
  EXPECT_FALSE(fresh.logs->Has("INFO scheduler"));
}

// A one-shot gate between threads.
struct Latch {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::once_flag once;
  void open() {
    // Setting a promise twice throws, so call_once lets a trigger that runs several times open the
    // same latch again.
    std::call_once(once, [&] { p.set_value(); });
  }
  // Gives false after ten seconds, so a missing signal turns into a failed check instead of a test
  // that hangs.
  bool wait(Duration d = seconds(10)) { return f.wait_for(d) == std::future_status::ready; }
};

// Both schedules are due in one tick. While "a" is being triggered, a reload waits for it, then
// replaces the entries before the tick gets to "b". The tick must notice that its copy of "b" is
// out of date and leave it unfired.
TEST(Scheduler, AReloadDuringATriggerMakesTheOtherFiringsStale) {
  Harness h;
  h.store->add("a", "0 9 * * *", at("2026-01-15T08:00:00Z"));
  h.store->add("b", "0 9 * * *", at("2026-01-15T08:00:00Z"));
  CVX_ASSERT_OK(h.scheduler->Reload(h.ctx));

  Latch triggerEntered, releaseTrigger, reloaded;
  // Reports that the trigger is running, then holds it there until the test has made its checks.
  h.answer = [&](const Context&, const Schedule&, Instant) -> Result<void> {
    triggerEntered.open();
    EXPECT_TRUE(releaseTrigger.wait());
    return {};
  };
  // Once "a" has fired, the tick records its run times (outside the lock) only after the reload below has
  // replaced the entries, and then comes to "b".
  h.store->beforeLastRun = [&] { EXPECT_TRUE(reloaded.wait()); };
  std::thread ticker([&] { h.tickAt("2026-01-15T08:00:10Z"); });
  ASSERT_TRUE(triggerEntered.wait());

  // Failures never waits for a running trigger; a reload does.
  auto start = steady_clock::now();
  EXPECT_TRUE(h.scheduler->Failures().empty());
  // The trigger is still blocked here, so a Failures call that needed its lock would take far
  // longer than a second.
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  std::atomic<bool> reloadDone = false;
  std::thread reloader([&] {
    CVX_EXPECT_OK(h.scheduler->Reload(h.ctx));
    reloadDone = true;
    reloaded.open();
  });
  // Gives the reload time to finish wrongly; without the pause the check below could pass just
  // because the thread had not started yet.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(reloadDone.load());
  // From here the steps follow from one another: the trigger returns, the waiting reload completes
  // and opens its latch, the store hook lets the tick record "a", and the tick goes on to "b".
  releaseTrigger.open();
  reloader.join();
  ticker.join();

  EXPECT_EQ(h.firedSoFar(), (std::vector<Fired>{{"a", at("2026-01-15T08:00:00Z")}}));
  EXPECT_TRUE(h.logs->Has("INFO scheduler: skipping stale schedule dispatch schedule_id=\"b\""))
      << ::testing::PrintToString(h.logs->Lines());
  // The reloaded entry of "a" still holds the stored occurrence: the run times were recorded after it.
  EXPECT_EQ(h.store->lastRuns.size(), 1u);
}

// Stop has to cancel the context given to the trigger and then wait for it. The trigger returns
// once it sees the cancellation, so a Stop that waited without cancelling would leave sawCancel
// false after the ten-second limit.
TEST(Scheduler, StopWaitsForTheRunningTriggerWhichSeesItsContextEnd) {
  Harness h(nullptr, milliseconds(20));
  h.store->add("a", "* * * * *", at("2026-01-15T08:00:00Z"));
  h.clock = at("2026-01-15T08:00:30Z");
  Latch entered;
  std::atomic<bool> sawCancel = false, returned = false;
  h.answer = [&](const Context& ctx, const Schedule&, Instant) -> Result<void> {
    entered.open();
    Latch cancelled;
    // The registration is held until the trigger returns, and the latch is declared before it, so
    // the callback's target outlives it.
    auto registration = ctx.on_done([&] { cancelled.open(); });
    sawCancel = cancelled.wait();
    returned = true;
    return fail("interrupted");
  };
  CVX_ASSERT_OK(h.scheduler->Start(h.ctx));
  EXPECT_TRUE(h.logs->Has("INFO scheduler started active_schedules=1"));
  // Without this wait Stop could come before the first tick, and no trigger would be running to be
  // cancelled.
  ASSERT_TRUE(entered.wait());
  h.scheduler->Stop();
  // Read right after Stop, so it is true just if Stop waited for the trigger to end.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(h.logs->Has("INFO scheduler stopped"));
  EXPECT_FALSE(h.scheduler->Start(h.ctx).has_value());  // started once
}

TEST(Scheduler, TheLoopTicksAtOnceThenEveryPeriod) {
  Harness h(nullptr, milliseconds(20));
  h.store->add("a", "* * * * *", at("2026-01-15T08:00:00Z"));
  h.clock = at("2026-01-15T08:00:30Z");
  CVX_ASSERT_OK(h.scheduler->Start(h.ctx));
  // Polls for up to 500 times 5 ms, or 2.5 seconds, and leaves as soon as the first firing shows.
  for (int i = 0; i < 500 && h.firedSoFar().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(h.firedSoFar(), (std::vector<Fired>{{"a", at("2026-01-15T08:00:00Z")}}));
  // The loop keeps ticking, but the schedule is next due at 08:01, so nothing more fires until the
  // clock is moved there.
  h.clock = at("2026-01-15T08:01:00Z");
  for (int i = 0; i < 500 && h.firedSoFar().size() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(h.firedSoFar().size(), 2u);
  h.scheduler->Stop();
  // A second Stop must return without harm.
  h.scheduler->Stop();
  size_t after = h.firedSoFar().size();
  // Makes the schedule due again and waits three periods, so a loop that was still running would
  // add a firing.
  h.clock = at("2026-01-15T09:00:00Z");
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(h.firedSoFar().size(), after);
}

}  // namespace
}  // namespace cvx::scheduler
