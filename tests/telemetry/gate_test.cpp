#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "telemetry/client.hpp"
#include "telemetry/gate.hpp"

namespace cvx::telemetry {
namespace {

using namespace std::chrono;

// A gate on a clock that the test moves and a random source it sets.
struct FakeGate {
  Instant t = sys_days{2026y / 1 / 5} + hours(10);
  double r = 0;
  gate g{defaultGateConfig(), [this] { return t; }, [this] { return r; }};

  std::pair<bool, std::int64_t> admit(const std::string& key, bool priority = false) { return g.admit(key, priority); }
};

TEST(Gate, RefusesRepeatsWithinTheDedupeWindow) {
  FakeGate f;
  EXPECT_EQ(f.admit("a"), std::make_pair(true, std::int64_t{0}));
  f.t += seconds(59);
  EXPECT_EQ(f.admit("a"), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(f.admit("a", true), std::make_pair(false, std::int64_t{0}));  // priority too
  f.t += seconds(1);
  EXPECT_EQ(f.admit("a"), std::make_pair(true, std::int64_t{2}));
}

TEST(Gate, CapsReportsPerMinuteAndPerProcess) {
  FakeGate f;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.admit("k" + std::to_string(i)).first) << i;
  EXPECT_FALSE(f.admit("k20").first);
  f.t += seconds(60);
  EXPECT_EQ(f.admit("k20"), std::make_pair(true, std::int64_t{1}));

  // 200 per process lifetime, then only priority reports.
  int admitted = 21;
  for (int minute = 0; admitted < 200; ++minute) {
    f.t += seconds(60);
    for (int i = 0; i < 20 && admitted < 200; ++i, ++admitted)
      ASSERT_TRUE(f.admit("m" + std::to_string(minute) + "-" + std::to_string(i)).first);
  }
  f.t += hours(1);
  EXPECT_FALSE(f.admit("late").first);
  EXPECT_EQ(f.admit("late-panic", true), std::make_pair(true, std::int64_t{1}));
}

TEST(Gate, KeyTableIsBoundedAndSweptWhenFull) {
  FakeGate f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.admit("p" + std::to_string(i), true).first) << i;
  f.t += seconds(30);
  EXPECT_FALSE(f.admit("new", true).first);
  f.t += seconds(30);  // the first 256 are now 60 s old
  EXPECT_EQ(f.admit("new", true), std::make_pair(true, std::int64_t{1}));
}

TEST(Gate, BacksOffAfterFailuresAndHonoursTheServerDelay) {
  struct Case {
    const char* name;
    double r;
    int failures;                 // consecutive failures, each once the previous back-off has run out
    Duration server_delay;        // given with the last failure
    Duration want_min, want_max;  // retryAt - time of the last failure
  } cases[] = {
      {"one failure, low jitter", 0.0, 1, {}, seconds(15), seconds(15)},
      {"one failure, high jitter", 0.999999, 1, {}, seconds(29), seconds(30)},
      {"three failures", 0.0, 3, {}, seconds(60), seconds(60)},
      {"three failures, high jitter", 0.999999, 3, {}, seconds(119), seconds(120)},
      {"six failures", 0.0, 6, {}, seconds(450), seconds(450)},
      {"nine failures stay at the cap", 0.999999, 9, {}, seconds(899), seconds(900)},
      {"Retry-After 120 s", 0.0, 1, seconds(120), seconds(120), seconds(120)},
      {"Retry-After 7200 s is cut to 1 h", 0.0, 1, seconds(7200), hours(1), hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate f;
    f.r = c.r;
    for (int i = 0; i < c.failures; ++i) {
      f.t = std::max(f.t, f.g.retryAt());
      f.g.recordFailure(i + 1 == c.failures ? c.server_delay : Duration{});
    }
    EXPECT_EQ(f.g.failures(), c.failures);
    Duration wait = f.g.retryAt() - f.t;
    EXPECT_GE(wait, c.want_min);
    EXPECT_LE(wait, c.want_max);

    // Ordinary reports wait for the back-off; priority reports do not.
    f.t = f.g.retryAt() - seconds(1);
    EXPECT_FALSE(f.admit("ordinary").first);
    EXPECT_TRUE(f.admit("panic", true).first);
    f.t += seconds(1);
    EXPECT_TRUE(f.admit("ordinary").first);
  }
}

TEST(Gate, FailuresDuringABackOffDoNotRaiseItAndSuccessKeepsIt) {
  FakeGate f;
  for (int i = 0; i < 3; ++i) {
    f.t = std::max(f.t, f.g.retryAt());
    f.g.recordFailure({});
  }
  Instant until = f.g.retryAt();
  f.t += seconds(10);
  f.g.recordFailure({});  // inside the back-off: same count, a back-off of that count from now
  EXPECT_EQ(f.g.failures(), 3);
  EXPECT_EQ(f.g.retryAt(), f.t + seconds(60));
  until = f.g.retryAt();
  f.g.recordFailure(seconds(5));  // a shorter delay never shortens the back-off
  EXPECT_EQ(f.g.retryAt(), until);
  f.g.recordSuccess();
  EXPECT_EQ(f.g.failures(), 0);
  EXPECT_EQ(f.g.retryAt(), until);
  EXPECT_FALSE(f.admit("x").first);
}

TEST(Gate, StackHeadSkipsTheThrowOrThePlumbing) {
  const std::string thrown =
      "thread 139872 [running]:\n"
      "cvx::telemetry::CaptureStack(unsigned long)\n\tstack.cpp:14\n"
      "cvx::telemetry::Client::ReportPanic()\n\tclient.cpp:500\n"
      "__cxxabiv1::__terminate(void (*)())\n"
      "std::terminate()\n"
      "__cxa_throw\n"
      "app::load(int)\n\tload.cpp:10 +0x1f\n"
      "app::run()\n\trun.cpp:20\n"
      "app::main()\n\tmain.cpp:30\n"
      "start_thread\n";
  const std::string plumbing =
      "boost::stacktrace::basic_stacktrace<>::init(unsigned long, unsigned long)\n\tstacktrace.hpp:1\n"
      "cvx::telemetry::(anonymous namespace)::helper()\n\n"
      "\tstray.cpp:1\n"
      "app::load(int)\n\tload.cpp:10\n"
      "_Unwind_Resume\n";
  struct Case {
    std::string stack, head;
  } cases[] = {
      {"", ""},
      {thrown, "app::load\n\tload.cpp:10\napp::run\n\trun.cpp:20\napp::main\n\tmain.cpp:30\n"},
      // The same site seen from another thread, at other offsets.
      {"thread 7 [running]:\n__cxa_throw\napp::load(int)\n\tload.cpp:10 +0x99\napp::run()\n\trun.cpp:20\n"
       "app::main()\n\tmain.cpp:30\nother()\n",
       "app::load\n\tload.cpp:10\napp::run\n\trun.cpp:20\napp::main\n\tmain.cpp:30\n"},
      {plumbing, "app::load\n\tload.cpp:10\n_Unwind_Resume\n"},
      {"\tlost location\nsolo", "solo\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stackHead(c.stack), c.head) << c.stack;

  auto frames = parseFrames("thread 1 [running]:\nf(int)\n\tf.cpp:1 +0x10\ng\n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (stackFrame{"f", "\tf.cpp:1"}));
  EXPECT_EQ(frames[1], (stackFrame{"g", ""}));
  EXPECT_TRUE(isPlumbingFrame("__cxa_rethrow"));
  EXPECT_TRUE(isPlumbingFrame("void cvx::telemetry::Client::deliver"));
  EXPECT_FALSE(isPlumbingFrame("cvx::transfer::run"));
}

TEST(RetryAfter, SecondsAndHttpDates) {
  const Instant now = sys_days{1994y / 11 / 6} + hours(8) + minutes(49) + seconds(7);
  struct Case {
    const char* header;
    Duration want;
  } cases[] = {
      {"120", seconds(120)},
      {" 120\t", seconds(120)},
      {"+120", seconds(120)},
      {"0", Duration{}},
      {"3600", hours(1)},
      {"7200", hours(1)},
      {"99999999999999999999", hours(1)},
      {"-5", Duration{}},
      {"-99999999999999999999", Duration{}},
      {"", Duration{}},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(30)},
      {"Sun Nov  6 08:49:37 1994", seconds(30)},
      {"Sun, 06 Nov 1994 08:48:37 GMT", Duration{}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", Duration{}},
      {"Sun, 6 Nov 1994 08:49:37 GMT", Duration{}},
      {"Sun, 31 Nov 1994 08:49:37 GMT", Duration{}},
      {"soon", Duration{}},
      {"12s", Duration{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.header, now), c.want) << c.header;
  EXPECT_EQ((statusError{503, seconds(120)}.text()), "telemetry: server rejected event with status 503");
}

TEST(MachineID, KeyedHashOfTheSeed) {
  EXPECT_EQ(hashMachineID("/home/u/.config/Corvane-/home/u/db.sqlite", "0123456789abcdef0123456789abcdef"),
            "a509fd86aa2fb15db2997389946d029a");
  EXPECT_NE(hashMachineID("/home/u/.config/Corvane-/home/u/db.sqlite", "another key"),
            "a509fd86aa2fb15db2997389946d029a");
  EXPECT_EQ(hashMachineID("", "key"), "");
  EXPECT_EQ(hashMachineID("seed", ""), "");
}

}  // namespace
}  // namespace cvx::telemetry
