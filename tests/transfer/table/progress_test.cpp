// The progress tracker's throttle on a fake clock, the progress message's keys, the speed and time-left
// estimates, and the batch-failure streak.
#include "transfer/table/progress.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "transfer/recording_hub.hpp"
#include "transfer/table/detail/streak.hpp"

namespace cvx::transfer {
namespace {

using namespace std::chrono_literals;

using testing::RecordingHub;

// The function from fn() captures this, so the clock must stay in place and outlive the tracker
// that calls it. Time moves only when a test adds to t.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  ProgressTracker::Clock fn() {
    return [this] { return t; };
  }
};

// Type is not set here, yet the throttle test still finds "progress" in the recorded messages.
ProgressEvent event(std::string job, std::string table) {
  ProgressEvent e;
  e.JobID = std::move(job);
  e.TableName = std::move(table);
  e.Phase = "transfer";
  return e;
}

TEST(ProgressTracker, ThrottlesPerJobAndTable) {
  auto hub = std::make_shared<RecordingHub>();
  FakeClock clock;
  ProgressTracker tracker(hub, 500ms, clock.fn());

  EXPECT_TRUE(tracker.Report(event("j", "A")));
  clock.t += 100ms;
  EXPECT_FALSE(tracker.Report(event("j", "A")));
  EXPECT_TRUE(tracker.Report(event("j", "B"))) << "another table has its own window";
  EXPECT_TRUE(tracker.Report(event("j", ""))) << "a phase message has its own window";
  clock.t += 400ms;  // 500 ms after the first message of A
  // The window is closed below 500 ms and open at exactly 500 ms. It counts from the last message
  // sent: had the refused report at 100 ms restarted it, only 400 ms would have passed and this
  // one would be refused.
  EXPECT_TRUE(tracker.Report(event("j", "A")));

  // A forced message always goes out and restarts the window.
  clock.t += 100ms;
  // On the fake clock the forced message goes out at 600 ms, the next report is refused at 800 ms,
  // and the one at 1100 ms passes, exactly 500 ms after the forced one.
  tracker.ForceReport(event("j", "A"));
  clock.t += 200ms;
  EXPECT_FALSE(tracker.Report(event("j", "A")));
  clock.t += 300ms;
  EXPECT_TRUE(tracker.Report(event("j", "A")));

  // The six are A at 0 ms, B and the empty table at 100, A at 500, the forced one at 600 and A at
  // 1100. Refused reports leave nothing in the hub.
  ASSERT_EQ(hub->messages.size(), 6u);
  for (const auto& m : hub->messages) EXPECT_EQ(m["type"], "progress");
}

TEST(ProgressTracker, WithoutAHubSendsNothing) {
  ProgressTracker tracker(nullptr, 500ms);
  // Report tells whether a message was sent, so without a hub even the first call, which no window
  // could block, gives false.
  EXPECT_FALSE(tracker.Report(event("j", "A")));
  tracker.ForceReport(event("j", "A"));  // no crash, nothing recorded
  EXPECT_FALSE(tracker.Report(event("j", "A")));
}

TEST(ProgressEvent, LeavesOutOnlyAnEmptyPhaseAndAZeroBatchSize) {
  ProgressEvent e;
  e.Type = "progress";
  e.JobID = "j";
  EXPECT_EQ(e.to_json().dump(),
            R"({"type":"progress","job_id":"j","table_name":"","rows_read":0,"total_rows":0,"rows_written":0,)"
            R"("batch_number":0,"errors_count":0,"speed_rows_sec":0.0,"eta_seconds":0})");
  e.Phase = "transfer";
  e.EffectiveBatchSize = 5000;
  auto j = e.to_json();
  EXPECT_EQ(j["phase"], "transfer");
  EXPECT_EQ(j["effective_batch_size"], 5000);
}

TEST(ProgressEstimates, SpeedAndTimeLeft) {
  struct Case {
    std::int64_t done, total;
    Duration elapsed;
    std::int64_t eta;
  };
  // Time left is the remaining rows divided by the speed so far: 250 rows in 10 s is 25 per
  // second, so the other 750 need 30 s. With nothing done, no time elapsed, or the total reached
  // or passed, the answer is 0, never negative.
  for (const Case& c : std::initializer_list<Case>{
           {250, 1000, 10s, 30},
           {0, 1000, 10s, 0},
           {1000, 1000, 10s, 0},
           {1200, 1000, 10s, 0},
           {250, 1000, 0s, 0},
           {3, 10, 1s, 2},  // 2.33 truncated
       }) {
    SCOPED_TRACE(::testing::Message() << c.done << "/" << c.total);
    EXPECT_EQ(CalculateETA(c.done, c.total, c.elapsed), c.eta);
  }
  EXPECT_DOUBLE_EQ(CalculateSpeed(300, 1500ms), 200.0);
  EXPECT_EQ(CalculateSpeed(0, 1s), 0);
  EXPECT_EQ(CalculateSpeed(10, 0s), 0);
}

TEST(BatchFailureStreak, CountsOneSignatureAcrossValuesAndNumbers) {
  batchFailureStreak s;
  EXPECT_EQ(s.record(Error("Duplicate entry '17' for key 'PRIMARY'")), 1);
  EXPECT_EQ(s.record(Error("Duplicate  entry '42' for key \"PRIMARY\" at row 9")), 1) << "the words differ";
  // Case, spacing, the quote style and the values are ignored, so this matches the previous error
  // and the count grows. A different signature starts again at 1.
  EXPECT_EQ(s.record(Error("duplicate entry '5' for key `PRIMARY` at row 12 ")), 2);
  EXPECT_EQ(s.record(Error("Data too long for column 'x' at row 1")), 1);
  s.reset();
  // Without the reset this repeated error would count 2.
  EXPECT_EQ(s.record(Error("Data too long for column 'x' at row 1")), 1);

  // Numbers become # and each quoted piece becomes ?. The doubled quote in 'a''b' is read as the
  // end of one piece and the start of another, hence the two question marks.
  EXPECT_EQ(batchErrorSignature("  Error 1062:\tDuplicate entry 'a''b' at  row 3 "),
            "error #: duplicate entry ?? at row #");
}

TEST(BatchFailureStreak, StopMessageDropsTheWriterPrefix) {
  EXPECT_EQ(repeatedBatchFailureMessage(10, Error("batch INSERT failed: CHECK constraint failed: c"), 50, 0),
            "Transfert de la table arrêté : l'écriture dans la destination a échoué 10 fois de suite avec la même "
            "erreur (CHECK constraint failed: c). 50 ligne(s) lue(s), 0 déjà écrite(s) dans la destination. "
            "Corrigez la cause puis relancez les tables restantes.");
}

}  // namespace
}  // namespace cvx::transfer
