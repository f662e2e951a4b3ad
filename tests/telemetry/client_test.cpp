/*
 * Runs the telemetry client against an HTTP server in the same process and checks what arrives:
 * paths, headers, exact JSON bodies and the number of requests. Report calls return before they
 * are answered, so a test calls one, waits on the sink until the request is recorded, and only
 * then looks at it. Holding the answers keeps send slots occupied, which makes limits and shutdown
 * testable. Where nothing more may arrive, a test sleeps for a fixed time and counts again. The
 * panic test starts this program a second time, and RunCrashChild is what that child runs.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "support/matchers.hpp"
#include "telemetry/client.hpp"
#include "telemetry/crash_child.hpp"

namespace cvx::telemetry {
namespace {

using namespace std::chrono;

// A loopback stand-in for the maker's service: records every request and answers as the test says.
class Sink {
 public:
  struct Got {
    std::string path, body, content_type, user_agent;
  };

  // The handler keeps a pointer to this object, so the sink must stay where it was built. The
  // server starts only once server_ is set.
  Sink() {
    http::ServerOptions o;
    auto s = http::Server::Listen(o, [this](http::Request& r) { return serve(r); });
    CVX_EXPECT_OK(s);
    server_ = std::move(*s);
    server_->Start();
  }
  ~Sink() {
    // A handler may still be waiting in serve() with no time limit, so it is let go before the
    // server is closed.
    release();
    server_->Close();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Answers 503 with this Retry-After from now on.
  void refuse(std::string retry_after) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(retry_after);
  }
  // Holds every answer until release().
  void hold() {
    std::lock_guard lock(mu_);
    // Only the answer is held back. The request is recorded before the wait, so waitFor() still
    // counts it.
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // Several handlers can be waiting at once, and waitFor() sleeps on the same condition
    // variable, so waking just one thread could leave the right one asleep.
    cv_.notify_all();
  }

  // Waits until at least n requests have arrived; false after `limit`.
  bool waitFor(size_t n, Duration limit = seconds(5)) {
    std::unique_lock lock(mu_);
    // True at once if n have already arrived, and true for more than n as well; a test that needs
    // an exact number has to check the size itself.
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<Got> got() {
    // Returns a copy, so requests that arrive later don't change what the test is looking at.
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  http::Response serve(http::Request& r) {
    std::unique_lock lock(mu_);
    got_.push_back(Got{r.path, r.body, r.headers.Get("Content-Type"), r.headers.Get("User-Agent")});
    cv_.notify_all();
    // Waiting gives up the mutex, which lets further requests in to be recorded while earlier ones
    // are held.
    cv_.wait(lock, [&] { return !held_; });
    http::Response answer;
    answer.status = 204;
    if (!refuse_.empty()) {
      answer.status = 503;
      answer.headers.Set("Retry-After", refuse_);
    }
    return answer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::string refuse_;
  bool held_ = false;
  // Declared last so that it is destroyed first, while the mutex and the lists its handlers use
  // still exist.
  std::unique_ptr<http::Server> server_;
};

// Records the default logger's lines while alive.
class LogCapture : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(r);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  std::vector<logging::Record> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> lines_;
};

// The old default logger is stored by the member initializers, before the constructor body
// replaces it. Declare this ahead of the clients in a test, so that they are gone before the old
// logger returns.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  logging::Logger previous = logging::Default();
  ScopedLogCapture() { logging::SetDefault(logging::Logger(capture)); }
  ~ScopedLogCapture() { logging::SetDefault(previous); }
};

std::string keyFile() {
  std::string path = ::testing::TempDir() + "/telemetry-machine-id";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path) << "0123456789abcdef0123456789abcdef\n";
  return path;
}

// The short heartbeat period lets a test see several beats within a fraction of a second. With an
// empty seed the client has no machine id, even though the key file is there.
std::shared_ptr<Client> client(const Sink& sink, std::string_view seed = "", bool enabled = true) {
  ClientOptions o;
  o.service_origin = sink.origin();
  o.machine_id_path = keyFile();
  o.heartbeat_period = milliseconds(20);
  return Client::New("1.2.3", seed, enabled, o);
}

bool waitIdle(const Client& c) {
  // Gives up after about five seconds, 500 rounds of 10 ms. It watches report slots only; usage
  // events have a counter of their own.
  for (int i = 0; i < 500 && c.inFlight() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  return c.inFlight() == 0;
}

std::string arch() { return std::string(buildArch()); }

// Each event is awaited before the next is reported, because sends overlap and the bodies are
// compared in order.
TEST(Client, EventBodiesAndHeaders) {
  Sink sink;
  auto c = client(sink, "/home/u/.config/Corvane-/home/u/db.sqlite");
  EXPECT_EQ(c->machineID(), "a509fd86aa2fb15db2997389946d029a");
  c->ReportError("copy failed", {});
  ASSERT_TRUE(sink.waitFor(1));
  c->ReportWarningWithFingerprint("bad <tag> & \xff", "0123abcd", {{"op", "load"}, {"http_status", std::int64_t{404}}});
  ASSERT_TRUE(sink.waitFor(2));
  c->ReportFatal("panic: oops", "main()\n\tmain.cpp:3\n", {{"method", "GET"}});
  ASSERT_TRUE(sink.waitFor(3));

  const std::string tail = R"("app_version":"1.2.3","os":"linux","arch":")" + arch() +
                           R"(","machine_id":"a509fd86aa2fb15db2997389946d029a")";
  std::vector<std::string> want = {
      R"({"event_type":"error","severity":"error","message":"copy failed",)" + tail + "}",
      R"({"event_type":"warning","severity":"warning","message":"bad \u003ctag\u003e \u0026 \ufffd",)" + tail +
          R"(,"context":{"fingerprint":"0123abcd","http_status":404,"op":"load"}})",
      R"({"event_type":"crash","severity":"fatal","message":"panic: oops","stack_trace":"main()\n\tmain.cpp:3\n",)" +
          tail + R"(,"context":{"method":"GET"}})",
  };
  auto got = sink.got();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> bodies;
  for (const auto& g : got) {
    EXPECT_EQ(g.path, "/api/telemetry");
    EXPECT_EQ(g.content_type, "application/json");
    EXPECT_EQ(g.user_agent, "Corvane/1.2.3");
    bodies.push_back(g.body);
  }
  EXPECT_EQ(bodies, want);
}

TEST(Client, UsageEventsWithoutMachineID) {
  Sink sink;
  auto c = client(sink, "");
  EXPECT_EQ(c->machineID(), "");
  // An event without a name is not sent, so the first request to arrive is the launch.
  c->ReportAnalytics("");
  c->ReportLaunch();
  ASSERT_TRUE(sink.waitFor(1));
  c->ReportAnalytics("migration_started");
  ASSERT_TRUE(sink.waitFor(2));
  c->ReportError("x", {});
  ASSERT_TRUE(sink.waitFor(3));
  std::this_thread::sleep_for(milliseconds(100));
  auto got = sink.got();
  ASSERT_EQ(got.size(), 3u);
  // With no machine id the key is left out of the body altogether, not sent empty.
  const std::string tail = R"("app_version":"1.2.3","os":"linux","arch":")" + arch() + R"("})";
  EXPECT_EQ(got[0].path, "/api/analytics/app");
  EXPECT_EQ(got[0].user_agent, "Corvane/1.2.3");
  EXPECT_EQ(got[0].body, R"({"event_type":"app_launch",)" + tail);
  EXPECT_EQ(got[1].body, R"({"event_type":"migration_started",)" + tail);
  EXPECT_EQ(got[2].body, R"({"event_type":"error","severity":"error","message":"x",)" + tail);
}

TEST(Client, DisabledOrWithoutAUsableOriginSendsNothing) {
  Sink sink;
  ScopedLogCapture logs;
  auto disabled = client(sink, "seed", false);
  auto [ctx, cancel] = with_cancel(Context::background());
  disabled->StartHeartbeat(ctx);
  disabled->ReportLaunch();
  disabled->ReportAnalytics("x");
  disabled->ReportError("e", {});
  disabled->ReportWarning("w", {});
  disabled->ReportFatal("f", "s", {});

  ClientOptions o;
  o.service_origin = "";
  auto no_origin = Client::New("1.2.3", "", true, o);
  no_origin->StartHeartbeat(ctx);
  no_origin->ReportError("e", {});

  // http:// is taken only for a loopback host; other schemes never.
  o.service_origin = "ftp" + sink.origin().substr(4);
  // Cutting "http" off the sink's origin and putting "ftp" in front keeps host and port valid, so
  // the scheme alone is at fault.
  auto bad_origin = Client::New("1.2.3", "", true, o);
  bad_origin->ReportError("e", {});
  ASSERT_TRUE(waitIdle(*bad_origin));

  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(sink.got().empty());
  auto lines = logs.capture->lines();
  // The one line comes from the client with the bad scheme. The disabled client and the one
  // without an origin must stay silent in the log too.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "telemetry: send failed");
  cancel();
}

TEST(Client, FifthConcurrentReportIsDroppedAndCounted) {
  Sink sink;
  auto c = client(sink);
  sink.hold();
  for (int i = 0; i < 5; ++i) c->ReportError("report " + std::to_string(i), {});
  ASSERT_TRUE(sink.waitFor(4));
  // Four arrivals don't prove the fifth was dropped, so this leaves time for it to show up.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(sink.got().size(), 4u);
  EXPECT_EQ(c->inFlight(), 4);
  sink.release();
  // The slots must be free again first, or "after" could be dropped as well and the count would
  // not be 1.
  ASSERT_TRUE(waitIdle(*c));
  c->ReportError("after", {});
  ASSERT_TRUE(sink.waitFor(5));
  auto body = json::parse(sink.got()[4].body);
  CVX_ASSERT_OK(body);
  EXPECT_EQ((*body)["message"], "after");
  EXPECT_EQ((*body)["context"], json::Json({{"telemetry_dropped", 1}}));
}

TEST(Client, UsageEventsHaveFourSlotsOfTheirOwn) {
  Sink sink;
  auto c = client(sink);
  sink.hold();
  for (int i = 0; i < 5; ++i) c->ReportAnalytics("event_" + std::to_string(i));
  ASSERT_TRUE(sink.waitFor(4));
  c->ReportError("reports keep their own slots", {});
  ASSERT_TRUE(sink.waitFor(5));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(sink.got().size(), 5u);
  sink.release();
  // The same wait as waitIdle(), but on the counter for usage events.
  for (int i = 0; i < 500 && c->analyticsInFlight() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  c->ReportAnalytics("after");
  ASSERT_TRUE(sink.waitFor(6));
  EXPECT_NE(sink.got()[5].body.find(R"("event_type":"after")"), std::string::npos);
}

TEST(Client, RefusalWithRetryAfterHoldsReportsBack) {
  Sink sink;
  ScopedLogCapture logs;
  sink.refuse("120");
  auto c = client(sink);
  c->ReportError("first", {});
  ASSERT_TRUE(sink.waitFor(1));
  // The answer has to be processed before the next report; otherwise "second" could leave before
  // the client knows about the delay.
  ASSERT_TRUE(waitIdle(*c));
  c->ReportError("second", {});
  c->ReportWarning("third", {});
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sink.got().size(), 1u);
  auto lines = logs.capture->lines();
  // The two reports held back add no log lines, so only the refusal itself is recorded.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "telemetry: server rejected event");
  ASSERT_EQ(lines[0].attrs.size(), 2u);
  EXPECT_EQ(lines[0].attrs[0].value.text(), "error");
  EXPECT_EQ(lines[0].attrs[1].key, "status");
  EXPECT_EQ(lines[0].attrs[1].value.int_value(), 503);
}

TEST(Client, HeartbeatUntilTheContextEnds) {
  Sink sink;
  auto c = client(sink);
  auto [ctx, cancel] = with_cancel(Context::background());
  c->StartHeartbeat(ctx);
  ASSERT_TRUE(sink.waitFor(3));
  cancel();
  // A beat already on its way when the context ended may still arrive, so the count is taken after
  // a pause. The 200 ms that follow cover ten periods.
  std::this_thread::sleep_for(milliseconds(100));
  size_t seen = sink.got().size();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sink.got().size(), seen);
  for (const auto& g : sink.got()) {
    EXPECT_EQ(g.path, "/api/analytics/app");
    EXPECT_NE(g.body.find(R"("event_type":"app_heartbeat")"), std::string::npos);
  }
}

TEST(Client, DestroyingTheClientCutsSendsInFlight) {
  Sink sink;
  sink.hold();
  auto c = client(sink);
  auto [ctx, cancel] = with_cancel(Context::background());
  c->StartHeartbeat(ctx);
  c->ReportError("stuck", {});
  ASSERT_TRUE(sink.waitFor(1));
  auto start = steady_clock::now();
  // The sink is still holding its answers, so destruction can't finish by waiting for them. The
  // context is cancelled only afterwards, so that it isn't what stops the heartbeat.
  c.reset();
  EXPECT_LT(steady_clock::now() - start, seconds(2));
  cancel();
}

}  // namespace
}  // namespace cvx::telemetry

// Throw sites for the panic reports, outside the telemetry namespace so their frames count.
namespace crashsite {

// The attribute keeps the function from being inlined or merged, so it has a frame of its own in
// the stack trace.
[[gnu::noipa]] void thrower() { throw std::runtime_error("boom"); }
[[gnu::noipa]] void middle() {
  thrower();
  // With something left to do after the call, it can't become a jump that would remove this frame
  // from the stack.
  asm volatile("" ::: "memory");
}
[[gnu::noipa]] void outer() {
  middle();
  asm volatile("" ::: "memory");
}

}  // namespace crashsite

namespace cvx::telemetry {
namespace {

// Starts this test program again as the crash child (see main.cpp): a fresh process, since a fork of this
// one would inherit the locks its server threads hold.
int crashChild(const std::string& origin, int depth) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return -1;
  // readlink doesn't terminate the string, which is why one byte of the buffer was kept back.
  path[n] = '\0';
  std::string flag(kCrashChildFlag), depthText = std::to_string(depth);
  char* argv[] = {path, flag.data(), const_cast<char*>(origin.c_str()), depthText.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(Client, UncaughtExceptionSendsOnePanicReportBeforeAborting) {
  Sink sink;
  std::vector<std::string> heads;
  for (int depth : {0, 2}) {
    // Both runs report to the same sink, so each one is counted from what was there before it.
    size_t before = sink.got().size();
    int pid = crashChild(sink.origin(), depth);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    ASSERT_TRUE(sink.waitFor(before + 1));
    auto got = sink.got();
    ASSERT_EQ(got.size(), before + 1);
    auto body = json::parse(got.back().body);
    CVX_ASSERT_OK(body);
    EXPECT_EQ((*body)["event_type"], "panic");
    EXPECT_EQ((*body)["severity"], "fatal");
    EXPECT_EQ((*body)["message"], "panic: boom");
    std::string stack = (*body)["stack_trace"].get<std::string>();
    EXPECT_LE(stack.size(), 4096u);
    heads.push_back(stackHead(stack));
  }
  // The same throw site reached from different threads gives one head, starting at the throw.
  EXPECT_EQ(heads[0], heads[1]);
  // The head begins at the function that threw, so the frames of the runtime and the handler above
  // it must have been removed.
  EXPECT_TRUE(heads[0].starts_with("crashsite::thrower\n\tclient_test.cpp:")) << heads[0];
  EXPECT_NE(heads[0].find("crashsite::middle\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace cvx::telemetry

namespace cvx::telemetry {

// A thread that throws out of crashsite::outer with the panic handler set, `depth` extra threads standing between
// the main thread and the one that throws.
int RunCrashChild(const std::string& origin, int depth) {
  ClientOptions o;
  o.service_origin = origin;
  auto c = Client::New("1.2.3", "", true, o);
  InstallPanicHandler(c);
  // A std::function, since the lambda has to call itself by name. With depth 2 the threads get
  // left = 2, 1 and 0, and the last one throws.
  std::function<void(int)> spawn = [&](int left) {
    std::thread t([&, left] {
      if (left > 0) spawn(left - 1);
      else crashsite::outer();
    });
    // The exception leaves the thread's function uncaught, which ends the whole process, so in a
    // crash run this join doesn't return.
    t.join();
  };
  spawn(depth);
  return 0;
}

}  // namespace cvx::telemetry
