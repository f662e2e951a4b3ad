/*
 * Exercises the logging path from a Logger call to its outputs: JSON lines given to a writer or a
 * file, and events given to a broadcaster. In-memory captures stand in for the two ends, so most
 * tests log something and then take what arrived. File tests go through Init in a temporary
 * directory, and must close the logger before reading the file. The display functions are tested
 * separately, as they turn stored fields and lines back into readable text. The last test changes
 * the process-wide default logger and resets it at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/display.hpp"
#include "logging/events.hpp"
#include "logging/handlers.hpp"
#include "logging/log.hpp"
#include "support/matchers.hpp"

namespace cvx::logging {
namespace {

using json::Json;

// Stores one entry per Write call. The line tests rely on this: a single entry ending in a newline
// means the handler passed the whole line in one call.
class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    lines.emplace_back(bytes);
    // Reports all bytes as written, so the caller sees a complete write.
    return bytes.size();
  }
  // Empties the list under the lock, so each call returns just what arrived since the one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Keeps copies of the events for inspection. The using declaration is needed because overriding
// one Broadcast hides the base class's other overloads of that name.
class CaptureBroadcaster : public Broadcaster {
 public:
  void Broadcast(const Json& message) override {
    std::lock_guard lock(mu);
    messages.push_back(message);
  }
  using Broadcaster::Broadcast;
  std::vector<Json> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<Json> messages;
};

// Owns a fresh directory and deletes it with its contents. Tests declare it before their loggers,
// so it is destroyed after them. Copying it would make two objects delete the same path.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvx-log-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The newline that ends the last line adds no empty entry, so the size of the result equals the
// number of log lines.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Parsing ignores case and surrounding blanks, and falls back to Info for unknown or empty text. A
// level between two names is written as the nearest name below plus the distance: 6 is two above
// Warn (4), giving "WARN+2".
TEST(LevelTest, ParseAndText) {
  struct Case {
    std::string in;
    Level want;
  };
  for (const Case& c : std::vector<Case>{{"DEBUG", Level::Debug},
                                         {" warning ", Level::Warn},
                                         {"warn", Level::Warn},
                                         {"Error", Level::Error},
                                         {"INFO", Level::Info},
                                         {"verbose", Level::Info},
                                         {"", Level::Info}}) {
    EXPECT_EQ(parseLevel(c.in), c.want) << c.in;
  }
  EXPECT_EQ(LevelText(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelText(Level::Info), "INFO");
  EXPECT_EQ(LevelText(Level::Warn), "WARN");
  EXPECT_EQ(LevelText(Level::Error), "ERROR");
  EXPECT_EQ(LevelText(static_cast<Level>(6)), "WARN+2");
  EXPECT_EQ(LevelText(static_cast<Level>(12)), "ERROR+4");
  EXPECT_EQ(LevelText(static_cast<Level>(1)), "INFO+1");
}

// Everything of a file line after its "time" member.
std::string after_time(const std::string& line) {
  // Accepts exactly three fractional digits and either Z or a numeric offset, and includes the
  // comma, so the remainder starts at the level member. It is static because building a regex is
  // costly.
  static const std::regex head(R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)",)re");
  std::smatch m;
  // No expected text starts this way, so a malformed time fails the comparison and shows the whole
  // line.
  if (!std::regex_search(line, m, head)) return "BAD TIME: " + line;
  return line.substr(static_cast<size_t>(m.length(0)));
}

// Compares complete lines, apart from the time, so member order, escaping and number format are
// all fixed. The handler takes Debug and above, so no case is filtered out.
TEST(LineFormatTest, Table) {
  auto out = std::make_shared<CaptureWriter>();
  Logger log(std::make_shared<JSONHandler>(out, Level::Debug));
  // The two lengths sit on either side of the cut: 1000 bytes stay whole, while 1001 bytes lose
  // the final "y" and gain the truncation mark.
  std::string sql1000(1000, 'x');
  std::string sql1001 = sql1000 + "y";
  struct Case {
    const char* name;
    std::function<void()> emit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"accumulated attributes come first, in order",
       [&] { log.With("job_id", "j1", "table", "t").Warn("m", "n", 5, "ok", true); },
       R"("level":"WARN","msg":"m","job_id":"j1","table":"t","n":5,"ok":true})"},
      {"value kinds",
       [&] {
         // The largest 64-bit unsigned value would turn negative if it passed through a signed
         // type. Durations are written in nanoseconds, so 1500 ms becomes 1500000000.
         log.Error("kinds", "u", std::uint64_t{18446744073709551615u}, "f", 1.5, "d", std::chrono::milliseconds(1500),
                   "err", cvx::Error("boom"), "any", Json::parse(R"({"a":[1,null]})"), "nil", nullptr);
       },
       R"("level":"ERROR","msg":"kinds","u":18446744073709551615,"f":1.5,"d":1500000000,"err":"boom","any":{"a":[1,null]},"nil":null})"},
      {"texts are escaped without HTML escapes", [&] { log.Warn("a \"q\" <b> & c\n", "k", "\x01\t"); },
       R"("level":"WARN","msg":"a \"q\" <b> & c\n","k":"\u0001\t"})"},
      {"prepared attributes mix with pairs",
       [&] {
         // An Attr takes up one argument and a loose key takes two, so the argument list cannot
         // simply be read in pairs.
         log.Info("m", Attr{"a", 1}, "b", "x");
       },
       R"("level":"INFO","msg":"m","a":1,"b":"x"})"},
      {"a level between names", [&] { log.Log(static_cast<Level>(6), "m"); }, R"("level":"WARN+2","msg":"m"})"},
      {"transfer error with SQL of 1000 bytes is whole and local-only",
       [&] { LogTransferError(log, cvx::Error("dup key"), sql1000); },
       R"("level":"ERROR","msg":"transfer error","error":"dup key","sql":")" + sql1000 + R"(","local_only":true})"},
      {"SQL of 1001 bytes is cut", [&] { LogTransferError(log, cvx::Error("dup key"), sql1001); },
       R"("level":"ERROR","msg":"transfer error","error":"dup key","sql":")" + sql1000 +
           R"(... [truncated]","local_only":true})"},
      {"context helpers",
       [&] {
         // The innermost call adds its attributes first, so the job and table come before the
         // database, and the batch comes last.
         WithBatchContext(WithSGBDContext(WithTransferContext(log, "job", "T"), "mysql", "h", "db"), 3, 101, 150)
             .Warn("batch failed");
       },
       R"("level":"WARN","msg":"batch failed","job_id":"job","table":"T","sgbd":"mysql","host":"h","database":"db","batch":3,"row_start":101,"row_end":150})"},
  };
  for (const Case& c : cases) {
    c.emit();
    // Emptying the capture for each case makes the count below refer to this case alone.
    auto lines = out->take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    ASSERT_TRUE(lines[0].ends_with("\n")) << c.name;
    EXPECT_EQ(after_time(lines[0]), c.want + "\n") << c.name;
    CVX_EXPECT_OK(json::parse(lines[0])) << c.name;
  }
}

TEST(LineFormatTest, LocalTimeCarriesTheZoneOffset) {
  // Copied into a string because setenv may invalidate the pointer from getenv. The flag below
  // distinguishes an unset variable from an empty one, so the original state can be restored
  // exactly.
  std::string old = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  // 1700000000 s is 22:13:20 UTC on 14 November 2023. The extra 7 ms must appear padded as ".007".
  Instant t = Instant(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(7);
  // In POSIX zone strings the sign is reversed: "CVX-2" is two hours ahead of UTC, which moves
  // 22:13:20 to 00:13:20 on the next day.
  setenv("TZ", "CVX-2", 1);
  tzset();
  // An EXPECT rather than an ASSERT, since leaving early would skip the restoring of the zone and
  // affect later tests.
  EXPECT_EQ(FormatLocalTimeMillis(t), "2023-11-15T00:13:20.007+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTimeMillis(t), "2023-11-14T22:13:20.007Z");
  if (had) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(InitTest, FileTakesWarnAndAboveOnly) {
  TempDir dir;
  auto path = dir.path / "corvane.log";
  for (bool developer : {false, true}) {
    Logger base = Init("debug", path.string(), developer);
    auto hub = std::make_shared<CaptureBroadcaster>();
    // The broadcasting handler wraps the one made by Init, and the rotator is handed on so that
    // closing this logger also closes the file.
    Logger log(NewWSHandler(base.handler(), hub), base.rotator());
    EXPECT_EQ(log.Enabled(Level::Debug), developer);
    log.Info("quiet");
    log.Warn("loud", "n", 1);
    CVX_ASSERT_OK(log.Close());
    auto lines = read_lines(path);
    // Both rounds use the same file, so the second expects two lines, one "loud" from each round,
    // and still no "quiet".
    ASSERT_EQ(lines.size(), developer ? 2u : 1u);
    EXPECT_NE(lines.back().find(R"("msg":"loud","n":1)"), std::string::npos);
    auto events = hub->take();
    // One event in either mode: developer mode enables Debug on the logger, yet the Info record is
    // still not broadcast.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "loud");
  }
}

TEST(WSHandlerTest, BuildsTheEvent) {
  auto out = std::make_shared<CaptureWriter>();
  auto hub = std::make_shared<CaptureBroadcaster>();
  Logger log(NewWSHandler(std::make_shared<JSONHandler>(out, Level::Warn), hub));
  // Carries an older "error" attribute on purpose. The one given with the record must replace it,
  // both in the fields and in the message, where it is appended after a dash.
  Logger scoped = log.With("job_id", "j", "error", "old");
  scoped.Error("copy failed", "error", cvx::Error("disk full"), "rows", 3);
  log.Warn("plain");

  auto events = hub->take();
  ASSERT_EQ(events.size(), 2u);
  const Json& e = events[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // Compares the keys as a sequence, so the order of the event's members is part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "level", "message", "timestamp", "fields"}));
  EXPECT_EQ(e["type"], "log");
  EXPECT_EQ(e["level"], "ERROR");
  EXPECT_EQ(e["message"], "copy failed \u2014 disk full");
  EXPECT_TRUE(
      std::regex_match(e["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")));
  EXPECT_EQ(e["fields"], Json::parse(R"({"error":"disk full","job_id":"j","rows":3})"));
  // The derived logger's attributes never leak into the original.
  EXPECT_FALSE(events[1].contains("fields"));
  // Broadcasting does not replace logging: both records were written to the inner handler too.
  EXPECT_EQ(out->take().size(), 2u);

  // A record marked NotBroadcast reaches the log only.
  log.Warn("http request rejected", NotBroadcast());
  // The marker stands alone among the key and value pairs, and must work on a derived logger just
  // as on the original.
  scoped.Error("quiet failure", "path", "/x", NotBroadcast());
  EXPECT_TRUE(hub->take().empty());
  EXPECT_EQ(out->take().size(), 2u);
}

// Covers the split between the two outputs. A warning is broadcast even when the inner handler
// fails, and that failure is still returned; an Info record reaches only the inner handler.
TEST(WSHandlerTest, LevelsAndFailingInner) {
  struct Failing : Handler {
    bool Enabled(Level) const override { return true; }
    Result<void> Handle(const Record&) const override { return fail("disk gone"); }
    std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return std::make_shared<Failing>(); }
  };
  auto hub = std::make_shared<CaptureBroadcaster>();
  WSHandler h(std::make_shared<Failing>(), hub);
  EXPECT_TRUE(h.Enabled(Level::Debug));  // the inner handler's answer
  Record info{now(), Level::Info, "i", {}};
  Record warn{now(), Level::Warn, "w", {}};
  EXPECT_FALSE(h.Handle(info).has_value());
  EXPECT_TRUE(hub->take().empty());
  auto r = h.Handle(warn);
  ASSERT_THAT(r, ErrorText("disk gone"));
  EXPECT_EQ(hub->take().size(), 1u);

  // The inner handler takes only errors, yet Warn counts as enabled, because events start at Warn
  // whatever the inner level. The null hub must be tolerated when such a record is handled.
  WSHandler quiet(std::make_shared<JSONHandler>(std::make_shared<CaptureWriter>(), Level::Error), nullptr);
  EXPECT_FALSE(quiet.Enabled(Level::Info));
  EXPECT_TRUE(quiet.Enabled(Level::Warn));
  CVX_EXPECT_OK(quiet.Handle(warn));
}

TEST(WSHandlerTest, EventTimestampKeepsNineDigits) {
  // 120 microseconds are 120000 ns, so the nine digits read 000120000; neither the leading nor the
  // trailing zeros may be dropped.
  Instant t = Instant(std::chrono::seconds(1700000000)) + std::chrono::microseconds(120);
  EXPECT_EQ(FormatEventTimestamp(t), "2023-11-14T22:13:20.000120000Z");
}

TEST(MultiHandlerTest, StopsAtFirstError) {
  struct Scripted : Handler {
    // The counter lives outside the handler because Handle is const and cannot change a plain
    // member.
    Scripted(Level min, bool ok, int* calls) : min(min), ok(ok), calls(calls) {}
    bool Enabled(Level l) const override { return l >= min; }
    Result<void> Handle(const Record&) const override {
      ++*calls;
      return ok ? Result<void>{} : fail("broken");
    }
    std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
    Level min;
    bool ok;
    int* calls;
  };
  int a = 0, b = 0, c = 0;
  // For a Warn record the first handler is below its level and is skipped, the second runs and
  // fails, and the third is never reached: 0, 1, 0 calls. The whole counts as enabled if at least
  // one part is, hence Info yes and Debug no.
  multiHandler m({std::make_shared<Scripted>(Level::Error, true, &a),
                  std::make_shared<Scripted>(Level::Info, false, &b),
                  std::make_shared<Scripted>(Level::Info, true, &c)});
  EXPECT_FALSE(m.Enabled(Level::Debug));
  EXPECT_TRUE(m.Enabled(Level::Info));
  auto r = m.Handle(Record{now(), Level::Warn, "m", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::tuple(a, b, c), std::tuple(0, 1, 0));
}

// The request part needs both method and path, and is left out when the message already contains
// it, as is an error text. A status counts only as a number and loses its fraction, so 404.9 shows
// as 404. Further details follow in a fixed order, whatever their order in the JSON: api_error,
// panic, error_summary, code; blanks are trimmed and null is skipped.
TEST(DisplayTest, FormatDisplayMessage) {
  struct Case {
    std::string message;
    const char* fields;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "{}", ""},
      {"request failed", R"({"method":"GET","path":"/api/x","status":500,"error":"boom"})",
       "request failed \u00b7 GET /api/x (500) \u2014 boom"},
      {"boom happened", R"({"error":"boom"})", "boom happened"},
      {"GET /api/x (500) broke", R"({"method":"GET","path":"/api/x","status":500})", "GET /api/x (500) broke"},
      {"m", R"({"method":"GET","path":"/p","status":"500"})", "m \u00b7 GET /p"},
      {"m", R"({"method":"GET","path":"/p","status":404.9})", "m \u00b7 GET /p (404)"},
      {"m", R"({"method":"GET","status":500})", "m"},
      {"m", R"({"code":"E1","panic":"  p  ","error_summary":"s","api_error":"a","error":null})",
       "m \u2014 a \u2014 p \u2014 s \u2014 E1"},
      {"m", R"({"error":3.0})", "m \u2014 3"},
  };
  for (const Case& c : cases) {
    Fields f = slogEntryFields(Json::parse(c.fields));
    EXPECT_EQ(FormatDisplayMessage(c.message, f), c.want) << c.fields;
  }
}

// A line without a time gives just its message. Anything that cannot be shown as an entry, such as
// plain text, an array or an entry with an empty message, comes back as it was, less the
// surrounding blanks.
TEST(DisplayTest, FormatSlogJSONLineAndExport) {
  struct Case {
    std::string line;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"time":"2024-01-02T03:04:05.678+01:00","level":"warn","msg":"disk low"})",
       "[2024-01-02T03:04:05.678+01:00] [WARN] disk low"},
      {R"(  {"time":"t","level":"ERROR","msg":"x","error":"boom","extra":1}  )", "[t] [ERROR] x \u2014 boom"},
      {R"({"level":"ERROR","message":"only message"})", "only message"},
      {R"({"time":"t","level":"WARN","msg":""})", R"({"time":"t","level":"WARN","msg":""})"},
      {"not json at all ", "not json at all"},
      {"[1,2]", "[1,2]"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSlogJSONLine(c.line), c.want) << c.line;

  // The blank line between the entries must vanish, while the plain line is kept; each remaining
  // line ends with one newline.
  std::string file = std::string(R"({"time":"t1","level":"WARN","msg":"a"})") + "\n\n" +
                     R"({"time":"t2","level":"ERROR","msg":"b","error":"e"})" + "\nplain\n";
  EXPECT_EQ(FormatLogFileExport(file), "[t1] [WARN] a\n[t2] [ERROR] b \u2014 e\nplain\n");
}

TEST(ConcurrencyTest, ManyThreadsKeepEveryLineWhole) {
  TempDir dir;
  auto path = dir.path / "corvane.log";
  Logger base = Init("INFO", path.string(), false);
  auto hub = std::make_shared<CaptureBroadcaster>();
  Logger log(NewWSHandler(base.handler(), hub), base.rotator());
  constexpr int kThreads = 8, kPerThread = 400;
  // Makes the lines long, so that writes mixing between threads would break the JSON or the filler
  // compared below.
  std::string filler(300, 'f');
  {
    // The threads join at the end of this block, which must come before the close: records logged
    // later could miss the file. It also keeps the captured references valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = log.With("thread", t);
        for (int i = 0; i < kPerThread; ++i) {
          mine.Warn("concurrent", "i", i, "filler", filler);
          mine.Info("dropped", "i", i);
        }
      });
    }
  }
  CVX_ASSERT_OK(log.Close());
  auto lines = read_lines(path);
  // 8 threads times 400 warnings are 3200 lines. The equally many Info records must leave no
  // trace.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // The next number expected from each thread. Lines of different threads may mix freely, but
  // within one thread none may be lost, repeated or swapped.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto j = json::parse(line);
    CVX_ASSERT_OK(j) << line;
    ASSERT_EQ((*j)["filler"], filler);
    int t = (*j)["thread"].get<int>();
    EXPECT_EQ((*j)["i"].get<int>(), next[t]++);  // each thread's lines keep their order
  }
  EXPECT_EQ(hub->take().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(DefaultTest, SetAndGet) {
  auto out = std::make_shared<CaptureWriter>();
  Default().Error("discarded before any default is set");
  SetDefault(Logger(std::make_shared<JSONHandler>(out, Level::Info)));
  Default().Info("hello");
  EXPECT_EQ(out->take().size(), 1u);
  // Puts an empty logger back, so that later tests do not write into this test's capture.
  SetDefault(Logger());
}

}  // namespace
}  // namespace cvx::logging
