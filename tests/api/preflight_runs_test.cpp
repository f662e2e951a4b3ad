// Preflight runs: the registry with scripted work and a clock the test sets, and the progress tracker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "api/handlers/preflight.hpp"
#include "api/models_fixture.hpp"

namespace cvx::api::testing {
namespace {

using namespace std::chrono_literals;

// The function from fn() keeps a pointer to this Clock, so the Clock must outlive the runs and
// trackers that use it. The time is atomic because the test can move it while a run's thread reads
// it.
struct Clock {
  std::atomic<Instant> now{Instant{} + std::chrono::hours(24 * 365 * 56)};
  PreflightClock fn() {
    return [this] { return now.load(); };
  }
  // Load and store are two separate steps, so just one thread at a time may advance the clock.
  void advance(Duration d) { now.store(now.load() + d); }
};

// Work that waits for release() and then gives its result.
struct Gate {
  std::promise<void> open;
  // Initialised from open, so it must stay declared after it. A shared future can be copied into
  // several pieces of work, which one release() then wakes together.
  std::shared_future<void> opened = open.get_future().share();
  preflightResult result;

  // Copies the future and the result, so result must be filled in before this call, and the work
  // no longer needs the Gate itself.
  preflightRuns::Work work() {
    return [f = opened, r = result](const Context&) {
      f.wait();
      return r;
    };
  }
  void release() { open.set_value(); }
};

assurance::PreflightReport emptyReport() { return assurance::PreflightReport{}; }

// Polls a run until it leaves "running".
Json settled(preflightRun& run, Instant now) {
  // At most 500 polls 10 ms apart, about five seconds. A stuck run then comes back still "running"
  // and fails the caller's check instead of hanging the test.
  for (int i = 0; i < 500; ++i) {
    Json s = run.snapshot(now);
    if (s["status"] != "running") return s;
    std::this_thread::sleep_for(10ms);
  }
  return run.snapshot(now);
}

class PreflightRuns : public ::testing::Test {
 protected:
  std::shared_ptr<preflightTracker> tracker(const std::string& model) {
    return std::make_shared<preflightTracker>(logger, model, clock.fn());
  }
  std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
  logging::Logger logger{std::make_shared<CaptureHandler>(logs)};
  Clock clock;
  // Declared last, so it is destroyed first, while the clock and logger that its runs use still
  // exist.
  preflightRuns runs;
};

TEST_F(PreflightRuns, OneRunningRunPerModel) {
  Gate gate;
  gate.result.report = emptyReport();
  auto [first, created] = runs.start("m1", tracker("m1"), gate.work(), clock.fn());
  ASSERT_TRUE(created);
  EXPECT_EQ(first->snapshot(clock.now)["progress"],
            Json::parse(R"({"tables_done":0,"tables_total":0,"step_elapsed_ms":0})"));
  auto [again, createdAgain] = runs.start("m1", tracker("m1"), gate.work(), clock.fn());
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(again, first);
  // A run is found by model and id together: the right id under another model gives null.
  EXPECT_EQ(runs.get("m2", first->id), nullptr);
  EXPECT_EQ(runs.get("m1", first->id), first);

  gate.release();
  Json done = settled(*first, clock.now);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_TRUE(done.contains("report"));
  EXPECT_FALSE(done.contains("error"));

  Gate next;
  next.result.report = emptyReport();
  auto [second, createdSecond] = runs.start("m1", tracker("m1"), next.work(), clock.fn());
  EXPECT_TRUE(createdSecond);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(runs.get("m1", first->id), first);
  next.release();
  settled(*second, clock.now);
}

TEST_F(PreflightRuns, CancelledRunsKeepTheirStateAndLateResultsAreDropped) {
  Gate gate;
  gate.result.report = emptyReport();
  auto [run, created] = runs.start("m1", tracker("m1"), gate.work(), clock.fn());
  clock.advance(3s);
  // The gate's work ignores its Context, so it still delivers a report after cancel(). The mark is
  // set at 3 s and the last snapshot taken at 4 s; updated_at one second back shows that the late
  // result changed nothing.
  EXPECT_TRUE(run->markCancelled(clock.now));
  run->cancel();
  gate.release();
  std::this_thread::sleep_for(50ms);
  clock.advance(1s);
  Json s = run->snapshot(clock.now);
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_FALSE(s.contains("report"));
  EXPECT_EQ(s["updated_at"], format_rfc3339(clock.now.load() - 1s));

  // A completed run stays completed.
  Gate other;
  other.result.report = emptyReport();
  auto [done, c2] = runs.start("m2", tracker("m2"), other.work(), clock.fn());
  other.release();
  Json before = settled(*done, clock.now);
  EXPECT_FALSE(done->markCancelled(clock.now));
  EXPECT_EQ(done->snapshot(clock.now), before);
}

TEST_F(PreflightRuns, FailuresAndEscapingExceptionsEndTheRunFailed) {
  Gate gate;
  gate.result.failure = preflightFailure{503, "destination connection failed"};
  auto [run, created] = runs.start("m1", tracker("m1"), gate.work(), clock.fn());
  gate.release();
  Json s = settled(*run, clock.now);
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error"], "destination connection failed");
  EXPECT_FALSE(s.contains("report"));

  // The exception's text goes to the log and the run gets a fixed message. The log is read as soon
  // as the run shows "failed", so the line must be written before the status changes.
  auto [thrown, c2] = runs.start(
      "m2", tracker("m2"), [](const Context&) -> preflightResult { throw std::runtime_error("kaboom"); }, clock.fn());
  s = settled(*thrown, clock.now);
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error"], "erreur interne pendant le contrôle (détails dans le journal de l'application)");
  EXPECT_TRUE(logs->has("ERROR preflight run panicked model_id=\"m2\" recover=\"kaboom\" stack=\"thread "))
      << logs->all();
}

TEST_F(PreflightRuns, FinishedRunsArePrunedAfterFifteenMinutesByTheNextStart) {
  auto finish = [&](const std::string& model) {
    Gate g;
    g.result.report = emptyReport();
    auto [run, created] = runs.start(model, tracker(model), g.work(), clock.fn());
    g.release();
    settled(*run, clock.now);
    return run;
  };
  auto old = finish("a");
  clock.advance(2min);
  auto recent = finish("b");
  // It is now 16 min 1 s: "a" finished 16 min 1 s ago, past the limit, and "b" 14 min 1 s ago,
  // within it. Starting "c" therefore drops "a", although it is another model.
  clock.advance(14min + 1s);
  EXPECT_NE(runs.get("a", old->id), nullptr);  // nothing is pruned until a start
  finish("c");
  EXPECT_EQ(runs.get("a", old->id), nullptr);
  EXPECT_EQ(runs.get("b", recent->id), recent);
}

TEST_F(PreflightRuns, TheTrackerTimesStepsAndKeepsTheFiveSlowest) {
  auto t = tracker("m");
  t->begin(2);
  auto stepOf = [&](const std::string& table, Duration d) {
    return t->step("source_count", table, "", [&]() -> Result<void> {
      EXPECT_EQ(t->snapshot().table, table);
      clock.advance(d);
      EXPECT_EQ(t->snapshot().step_elapsed_ms, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      return {};
    });
  };
  for (int ms : {10, 20, 30, 40, 50, 60}) ASSERT_TRUE(stepOf("t" + std::to_string(ms), std::chrono::milliseconds(ms)));
  ASSERT_TRUE(stepOf("tie", 60ms));
  // A failing step is timed like a good one. At 4999 ms it stays below the slow-step warning,
  // which the next step reaches at exactly 5000 ms.
  auto failed = t->step("target_count", "t5", "c", [&]() -> Result<void> {
    clock.advance(4999ms);
    return fail("no");
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(logs->has("WARN preflight step slow"));
  (void)t->step("orphan_check", "t6", "c", [&]() -> Result<void> {  // the step's outcome is not judged here
    clock.advance(5s);
    return fail("late");
  });
  EXPECT_TRUE(
      logs->has("WARN preflight step slow model_id=\"m\" phase=\"orphan_check\" table=\"t6\" column=\"c\" "
                "duration_ms=5000 failed=true"))
      << logs->all();
  t->tableDone();

  Json progress = t->snapshot().to_json();
  EXPECT_EQ(
      progress,
      Json::parse(
          R"({"phase":"orphan_check","table":"t6","column":"c","tables_done":1,"tables_total":2,"step_elapsed_ms":0})"));
  auto d = t->diagnostics();
  std::vector<std::pair<std::string, std::int64_t>> slowest;
  for (const auto& s : d.SlowestSteps) slowest.emplace_back(s.Table, s.DurationMs);
  // Of nine steps five are kept, longest first; on equal times the earlier one, "t60", comes
  // before "tie".
  EXPECT_EQ(slowest, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"t6", 5000}, {"t5", 4999}, {"t60", 60}, {"tie", 60}, {"t50", 50}}));
  // For source_count, 10 + 20 + 30 + 40 + 50 + 60, and 60 more for "tie", make 270.
  EXPECT_EQ(d.PhasesMs, (std::map<std::string, std::int64_t>{
                            {"orphan_check", 5000}, {"source_count", 270}, {"target_count", 4999}}));
  EXPECT_EQ(d.DurationMs, 270 + 4999 + 5000);
}

}  // namespace
}  // namespace cvx::api::testing
