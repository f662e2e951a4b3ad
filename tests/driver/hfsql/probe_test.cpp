// The HFSQL catalogue probe: its messages, the parent's attempts, the child's answers, and the whole round
// trip through this test program started again as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "driver/hfsql/standin.hpp"
#include "support/matchers.hpp"
#include "driver/hfsql/support.hpp"

// Exercises a table listing that runs in a separate process, from both ends. The parent side,
// listHFSQLTablesWithProcess, encodes a request, hands it to a runner for at most two attempts and
// judges the text that comes back. The child side, runHFSQLMetadataProbe, reads one request from a
// stream, calls a lister and writes one response. Scripted runners and listers first stand in for
// the far end; later tests start real programs, and finally this test program itself as the child,
// against the fixture database.
extern char** environ;

namespace cvx::driver {
namespace {

using namespace std::chrono_literals;
using testing::HFSQLStandin;

// The parent's errors start with this text and end with the reason for the failure, which is the
// part the tests tell apart.
const std::string kUnavailable = "hfsql: catalogue distant indisponible: ";

// readlink does not end the text with a null byte, so the string is built from the returned
// length. On failure the result is empty.
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Copies the entries up to the null pointer that ends environ, so a test can add to the list
// without changing its own process.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

using ::cvx::testing::secondsSince;

// The extra text lands just before the closing brace, so it has to start with its own comma. The
// spaces around "srv" are deliberate: they show later that the child does not trim the host.
std::string validRequest(const std::string& extra = "") {
  return R"({"version":1,"operation":"list_tables","host":" srv ","port":4900,"database":"db","username":"u",)"
         R"("password":"p","timeout_seconds":5)" +
         extra + "}";
}

// ---- messages ------------------------------------------------------------------------------------------

TEST(HFSQLProbeMessages, RequestEncodingAndStrictDecoding) {
  hfsqlMetadataRequest r{1, "list_tables", "h<&>", 4900, "d", "u", "p", 3};
  EXPECT_EQ(encodeHFSQLMetadataRequest(r),
            R"({"version":1,"operation":"list_tables","host":"h\u003c\u0026\u003e","port":4900,"database":"d",)"
            R"("username":"u","password":"p","timeout_seconds":3})");
  // White space after the object is accepted; the list below shows that anything else after it is
  // not.
  auto back = decodeHFSQLMetadataRequest(encodeHFSQLMetadataRequest(r) + " \n");
  CVX_ASSERT_OK(back);
  EXPECT_EQ(back->host, "h<&>");
  EXPECT_EQ(back->timeout_seconds, 3);

  // Decoding refuses an unknown field, a second object, trailing text, a value of the wrong type
  // (a string or a fraction for a number, null for a string), a top-level array and empty input.
  for (const std::string& bad :
       {validRequest(R"(,"extra":1)"), validRequest() + "{}", validRequest() + " x", std::string(R"({"version":"1"})"),
        std::string(R"({"port":4900.5})"), std::string(R"({"password":null})"), std::string("[1]"), std::string("")}) {
    EXPECT_FALSE(decodeHFSQLMetadataRequest(bad).has_value()) << bad;
  }
}

TEST(HFSQLProbeMessages, ResponseForms) {
  // The two forms carry different fields: a success has tables and no code, a failure has a code
  // and no tables. Both end with a line break.
  EXPECT_EQ(encodeHFSQLMetadataResponse({1, true, {"A", "b"}, ""}),
            "{\"version\":1,\"ok\":true,\"tables\":[\"A\",\"b\"]}\n");
  EXPECT_EQ(encodeHFSQLMetadataResponse({1, false, {}, "CATALOG_UNAVAILABLE"}),
            "{\"version\":1,\"ok\":false,\"code\":\"CATALOG_UNAVAILABLE\"}\n");
  // A success without the tables field means an empty catalogue, not an error.
  auto empty = decodeHFSQLMetadataResponse("{\"version\":1,\"ok\":true}\n");
  CVX_ASSERT_OK(empty);
  EXPECT_TRUE(empty->tables.empty());
  for (const char* bad : {R"({"version":1,"ok":true}{"version":1})", R"({"version":1,"ok":true,"more":[]})",
                          R"({"version":1,"ok":"yes"})", R"({"version":1,"tables":[1]})"}) {
    EXPECT_FALSE(decodeHFSQLMetadataResponse(bad).has_value()) << bad;
  }
}

TEST(HFSQLProbeMessages, TableNameRules) {
  // Four names shrink to one: each is trimmed, the blank one is dropped, and names that differ
  // only in case count as the same, the first spelling being kept.
  auto one = normalizeHFSQLMetadataTables({" Clients", "CLIENTS", "clients ", "  "});
  ASSERT_THAT(one, IsOkAndHolds(std::vector<std::string>{"Clients"}));
  EXPECT_EQ(*normalizeHFSQLMetadataTables({"b", "A", "c"}), (std::vector<std::string>{"A", "b", "c"}));
  // 512 characters is the longest name accepted; AnswersOneRequest's counterpart,
  // RefusesWithoutWriting, shows 513 refused.
  CVX_EXPECT_OK(normalizeHFSQLMetadataTables({std::string(512, 'x')}));

  struct Case {
    std::vector<std::string> names;
    const char* want;
  };
  // The explicit length 3 keeps the null byte inside the string. The 10001 equal names would merge
  // into one, so their refusal shows that the limit applies to the names as received, before
  // duplicates are removed.
  const Case cases[] = {
      {{std::string(600, 'x')}, "invalid metadata table name"},
      {{std::string("a\0b", 3)}, "invalid metadata table name"},
      {std::vector<std::string>(10001, "t"), "too many metadata tables"},
  };
  for (const Case& c : cases) {
    auto r = normalizeHFSQLMetadataTables(c.names);
    ASSERT_THAT(r, ErrorText(c.want));
  }
}

TEST(HFSQLProbeMessages, BoundedBufferAndReducedEnvironment) {
  BoundedBuffer b{kHFSQLMetadataMaxBytes};
  // Filled to one byte below the limit, so that the next write of two bytes straddles it.
  EXPECT_EQ(b.write(std::string(kHFSQLMetadataMaxBytes - 1, 'x')), kHFSQLMetadataMaxBytes - 1);
  EXPECT_FALSE(b.overflow);
  // The write reports both bytes as taken although only "y" still fits. The loss shows in the
  // overflow flag, not in the returned count, so a caller has to look at the flag.
  EXPECT_EQ(b.write("yz"), 2u);
  EXPECT_TRUE(b.overflow);
  EXPECT_EQ(b.buffer.size(), kHFSQLMetadataMaxBytes);
  EXPECT_EQ(b.buffer.back(), 'y');

  std::vector<std::string> env = {"PATH=/usr/bin",  "TEMP=/t",           "tmp=/x",       "ODBCSYSINI=/etc/o",
                                  "CVX_PORT=1",     "HOME=/home/u",      "SystemRoot=C", "LD_LIBRARY_PATH=/l",
                                  "ODBCINI=/o.ini", "ODBCINSTINI=i.ini", "WINDIR",       "NOEQUALS"};
  // Entries pass by name, with their order and spelling kept, and both "TEMP" and "tmp" get
  // through. A bare "WINDIR" without an equals sign is kept too, while "PATH", "HOME",
  // "LD_LIBRARY_PATH" and "CVX_PORT" are dropped.
  EXPECT_EQ(metadataProbeEnvironment(env),
            (std::vector<std::string>{"TEMP=/t", "tmp=/x", "ODBCSYSINI=/etc/o", "SystemRoot=C", "ODBCINI=/o.ini",
                                      "ODBCINSTINI=i.ini", "WINDIR"}));
}

// ---- parent side with a scripted runner ----------------------------------------------------------------

struct Attempt {
  hfsqlMetadataRequest request;
  double deadlineIn = 0;  // seconds left on the runner's context
};

TEST(HFSQLProbeParent, RequestsAndAttempts) {
  struct Case {
    int timeoutSec;
    std::int64_t first, second;
  };
  // The first attempt gets at most 3 seconds and the second the configured time, up to 30. So 45
  // gives 3 then 30, 2 gives 2 twice, and 0, meaning not set, gives 3 then 15.
  for (Case c : {Case{0, 3, 15}, Case{45, 3, 30}, Case{2, 2, 2}}) {
    std::vector<Attempt> attempts;
    // Fails each time, so that both attempts are made and recorded. The remaining time is read
    // without a check, which relies on the parent giving the runner a context with a deadline.
    hfsqlMetadataRunner runner = [&](const Context& ctx, std::string_view req) -> Result<std::string> {
      auto r = decodeHFSQLMetadataRequest(req);
      CVX_EXPECT_OK(r);
      attempts.push_back({*r, std::chrono::duration<double>(*ctx.remaining()).count()});
      return fail("child failed");
    };
    ConnectionConfig cfg;
    cfg.Host = "  srv ";
    cfg.Database = " ventes\t";
    cfg.Username = " u ";
    cfg.Password = " p ";
    cfg.TimeoutSec = c.timeoutSec;
    auto r = listHFSQLTablesWithProcess(Context(), runner, cfg);
    ASSERT_THAT(r, ErrorText(kUnavailable + "isolated metadata process failed"));
    EXPECT_TRUE(is(r.error(), ErrHFSQLRemoteCatalogUnavailable()));
    // Has to stop the test on a mismatch, since the lines below index both attempts.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].request.timeout_seconds, c.first);
    EXPECT_EQ(attempts[1].request.timeout_seconds, c.second);
    // The parent waits 2 seconds longer than the time it grants in the request, so a child that
    // keeps to its own limit can still answer. The tolerance of 0.5 covers the time spent before
    // the runner reads the clock.
    EXPECT_NEAR(attempts[0].deadlineIn, c.first + 2, 0.5);
    EXPECT_NEAR(attempts[1].deadlineIn, c.second + 2, 0.5);
    const hfsqlMetadataRequest& q = attempts[0].request;
    EXPECT_EQ(q.version, 1);
    EXPECT_EQ(q.operation, "list_tables");
    // Host and database are trimmed, but user name and password travel as typed, because spaces
    // may belong to them. The port was not set here and still arrives as 4900.
    EXPECT_EQ(q.host, "srv");
    EXPECT_EQ(q.port, 4900);
    EXPECT_EQ(q.database, "ventes");
    EXPECT_EQ(q.username, " u ");
    EXPECT_EQ(q.password, " p ");
  }
}

TEST(HFSQLProbeParent, ResponsesJudged) {
  struct Case {
    const char* name;
    std::vector<Result<std::string>> outputs;  // per attempt
    std::string want;                          // error text, or "" for success
    std::vector<std::string> tables;
  };
  auto ok = [](std::string s) { return Result<std::string>(std::move(s)); };
  // One byte over the limit. An output that long is reported as a failed process, not as an
  // invalid response.
  const std::string big(kHFSQLMetadataMaxBytes + 1, ' ');
  // When both attempts fail, the reason reported is that of the last one. The two "bad names" rows
  // show it by swapping the same kinds of output: the invalid table name is reported only when it
  // comes second. An empty output counts as a failed process.
  const std::vector<Case> cases = {
      {"second attempt answers",
       {fail("killed"), ok("{\"version\":1,\"ok\":true,\"tables\":[\"b\",\"A\"]}\n")},
       "",
       {"A", "b"}},
      {"no tables", {ok("{\"version\":1,\"ok\":true}")}, "", {}},
      {"unsuccessful",
       {ok("{\"version\":1,\"ok\":false,\"code\":\"CATALOG_UNAVAILABLE\"}"), ok("{\"version\":2,\"ok\":true}")},
       kUnavailable + "metadata catalog unavailable",
       {}},
      {"trailing object",
       {ok("{\"version\":1,\"ok\":true}{}"), ok("{\"version\":1,\"ok\":true,\"x\":1}")},
       kUnavailable + "invalid metadata response",
       {}},
      {"bad names",
       {ok("{\"version\":1,\"ok\":true,\"tables\":[\"" + std::string(600, 'x') + "\"]}"), ok("")},
       kUnavailable + "isolated metadata process failed",
       {}},
      {"bad names last",
       {ok(""), ok("{\"version\":1,\"ok\":true,\"tables\":[\"" + std::string(600, 'x') + "\"]}")},
       kUnavailable + "invalid metadata tables",
       {}},
      {"too long", {ok(big), ok(big)}, kUnavailable + "isolated metadata process failed", {}},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    hfsqlMetadataRunner runner = [&](const Context&, std::string_view) {
      // Moves to the next output on each attempt; the minimum keeps the index in range if a row
      // lists fewer outputs than there are attempts.
      return c.outputs[std::min(n++, c.outputs.size() - 1)];
    };
    ConnectionConfig cfg;
    cfg.Host = "h";
    cfg.Database = "d";
    auto r = listHFSQLTablesWithProcess(Context(), runner, cfg);
    if (c.want.empty()) {
      CVX_ASSERT_OK(r) << "; " << c.name;
      EXPECT_EQ(*r, c.tables) << c.name;
    } else {
      ASSERT_THAT(r, ErrorText(c.want)) << c.name;
    }
  }
}

TEST(HFSQLProbeParent, OneProbeAtATime) {
  std::atomic<bool> release{false}, running{false};
  // Holds the probe open until the test sets release; running tells the test that the first call
  // has really reached its runner, so the second call is sure to find the probe taken.
  hfsqlMetadataRunner slow = [&](const Context&, std::string_view) -> Result<std::string> {
    running = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return std::string("{\"version\":1,\"ok\":true,\"tables\":[\"t\"]}");
  };
  ConnectionConfig cfg;
  cfg.Host = "h";
  cfg.Database = "d";
  // Written by the other thread and read only after the join, so it needs no lock.
  std::optional<Result<std::vector<std::string>>> first;
  std::jthread holder([&] { first = listHFSQLTablesWithProcess(Context(), slow, cfg); });
  while (!running) std::this_thread::sleep_for(5ms);

  std::atomic<int> calls{0};
  hfsqlMetadataRunner counting = [&](const Context&, std::string_view) -> Result<std::string> {
    ++calls;
    return fail("unused");
  };
  // The second caller has to wait for its turn, and its own 100 ms run out while the first probe
  // is still held.
  auto [ctx, cancel] = with_timeout(Context(), 100ms);
  auto waited = listHFSQLTablesWithProcess(ctx, counting, cfg);
  ASSERT_THAT(waited, ErrorText(kUnavailable + "metadata probe cancelled"));
  // Zero calls show that the second caller gave up while waiting, before its runner was ever
  // started.
  EXPECT_EQ(calls.load(), 0);

  // Must come before the join, as the first probe returns only once it sees this flag.
  release = true;
  holder.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, std::vector<std::string>{"t"});
}

// ---- child side ----------------------------------------------------------------------------------------

TEST(HFSQLProbeChild, AnswersOneRequest) {
  ConnectionConfig seen;
  double deadlineIn = 0;
  hfsqlMetadataLister lister = [&](const Context& ctx,
                                   const ConnectionConfig& cfg) -> Result<std::vector<std::string>> {
    seen = cfg;
    deadlineIn = std::chrono::duration<double>(*ctx.remaining()).count();
    // The names come back unsorted, with a stray space and a duplicate that differs in case, so
    // the response below also shows that the child normalizes them before writing.
    return std::vector<std::string>{"b&c", " A", "a"};
  };
  std::istringstream in(validRequest() + "\n");
  std::ostringstream out;
  auto r = runHFSQLMetadataProbe(in, out, lister);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(out.str(), "{\"version\":1,\"ok\":true,\"tables\":[\"A\",\"b\\u0026c\"]}\n");
  // The child hands the host to the lister exactly as received; trimming is done on the parent's
  // side.
  EXPECT_EQ(seen.Host, " srv ");
  EXPECT_EQ(seen.Port, 4900);
  EXPECT_EQ(seen.Database, "db");
  EXPECT_EQ(seen.Username, "u");
  EXPECT_EQ(seen.Password, "p");
  EXPECT_EQ(seen.TimeoutSec, 5);
  // The requested 5 seconds arrive twice: as the configured time-out and as the deadline of the
  // lister's context.
  EXPECT_NEAR(deadlineIn, 5, 0.5);

  std::istringstream in2(validRequest());
  std::ostringstream out2;
  auto unavailable = runHFSQLMetadataProbe(in2, out2, [](const Context&, const ConnectionConfig&) {
    return Result<std::vector<std::string>>(std::unexpected(Error("driver secret detail")));
  });
  // A lister that fails is still a request answered, so the probe itself succeeds. The response
  // holds only the fixed code; the driver's error text stays in the child.
  CVX_ASSERT_OK(unavailable);
  EXPECT_EQ(out2.str(), "{\"version\":1,\"ok\":false,\"code\":\"CATALOG_UNAVAILABLE\"}\n");
}

TEST(HFSQLProbeChild, RefusesWithoutWriting) {
  // Swaps one field's value in a valid request. The 3 added to the name's length covers its two
  // quotes and the colon, so for "port" the value starts 7 characters after the match. It ends at
  // the next comma or brace, which works because no value in validRequest contains either.
  auto request = [](const std::string& field, const std::string& value) {
    std::string r = validRequest();
    size_t at = r.find("\"" + field + "\":");
    size_t start = at + field.size() + 3;
    size_t end = r.find_first_of(",}", start);
    return r.substr(0, start) + value + r.substr(end);
  };
  struct Case {
    std::string input;
    const char* want;
    std::vector<std::string> names = {"t"};
  };
  // The numbers lie just outside the accepted ranges: 0 and 65536 for the port, 0 and 31 for the
  // seconds. The last row sends a valid request and fails on its result, a name of 513 characters.
  const Case cases[] = {
      {request("operation", "\"drop_tables\""), "invalid metadata request"},
      {request("version", "2"), "invalid metadata request"},
      {request("port", "0"), "invalid metadata request"},
      {request("port", "65536"), "invalid metadata request"},
      {request("timeout_seconds", "31"), "invalid metadata request"},
      {request("timeout_seconds", "0"), "invalid metadata request"},
      {request("host", "\"  \""), "invalid metadata request"},
      {request("database", "\"\""), "invalid metadata request"},
      {validRequest() + "{}", "invalid metadata request"},
      {validRequest(",\"debug\":true"), "invalid metadata request"},
      {std::string(kHFSQLMetadataMaxBytes + 10, ' ') + validRequest(), "invalid metadata request"},
      {validRequest(), "invalid metadata result", {std::string(513, 'x')}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = runHFSQLMetadataProbe(
        in, out, [&c](const Context&, const ConnectionConfig&) { return Result<std::vector<std::string>>(c.names); });
    // The input is cut to 200 characters because one row is longer than kHFSQLMetadataMaxBytes.
    ASSERT_FALSE(r.has_value()) << c.input.substr(0, 200);
    EXPECT_THAT(r, ErrorText(c.want));
    // A refusal must leave the output empty, which the parent takes as a failed process.
    EXPECT_EQ(out.str(), "");
  }
}

// ---- child processes -----------------------------------------------------------------------------------

TEST(HFSQLProbeProcess, PlumbingEnvironmentAndKill) {
  const Context ctx;
  // The request reaches the child's standard input and its output comes back.
  auto echoed = runHFSQLMetadataProcess(ctx, "/bin/cat", {}, "request bytes", {});
  ASSERT_THAT(echoed, IsOkAndHolds("request bytes"));

  // The child's environment is exactly the reduced list: no PATH, no backend settings.
  std::vector<std::string> env = processEnvironment();
  // Added by hand so that there is something to filter out, whatever environment the tests were
  // started with.
  env.push_back("CVX_DB_PATH=/secret");
  env.push_back("PATH=/usr/bin");
  auto printed = runHFSQLMetadataProcess(ctx, "/usr/bin/env", {}, "", metadataProbeEnvironment(env));
  CVX_ASSERT_OK(printed);
  EXPECT_EQ(printed->find("PATH="), std::string::npos) << *printed;
  EXPECT_EQ(printed->find("CVX_"), std::string::npos) << *printed;
  // Checked only when the variable is set in this run, since otherwise there is nothing to pass
  // on.
  if (std::getenv("ODBCSYSINI")) {
    EXPECT_NE(printed->find("ODBCSYSINI="), std::string::npos) << *printed;
  }

  auto failed = runHFSQLMetadataProcess(ctx, "/bin/false", {}, "", {});
  ASSERT_THAT(failed, ErrorText("exit status 1"));

  // A program that cannot be started comes back as an error; its wording is left open.
  auto missing = runHFSQLMetadataProcess(ctx, "/nonexistent/probe", {}, "", {});
  ASSERT_FALSE(missing.has_value());

  auto [short_ctx, release] = with_timeout(ctx, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto killed = runHFSQLMetadataProcess(short_ctx, "/bin/sleep", {"5"}, "", {});
  ASSERT_THAT(killed, ErrorText("signal: killed"));
  // The sleep would last 5 seconds, so returning within 1 shows that the child was killed at the
  // 200 ms deadline and not waited for.
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST(HFSQLProbeProcess, ChildModeOfThisProgram) {
  const std::string self = selfPath();
  const std::vector<std::string> flag = {std::string(kHFSQLMetadataProbeFlag)};
  // An empty object is valid JSON but no valid request, and this program, started with the flag,
  // ends with status 2.
  auto refused = runHFSQLMetadataProcess(Context(), self, flag, "{}", {});
  ASSERT_THAT(refused, ErrorText("exit status 2"));

  const char* argv[] = {"prog", "--internal-hfsql-metadata-probe-v1"};
  // The flag counts only as the sole argument: the same array with a count of 1 is refused, and so
  // is the flag followed by another word.
  EXPECT_TRUE(IsHFSQLMetadataProbeCommand(2, argv));
  EXPECT_FALSE(IsHFSQLMetadataProbeCommand(1, argv));
  const char* extra[] = {"prog", "--internal-hfsql-metadata-probe-v1", "x"};
  EXPECT_FALSE(IsHFSQLMetadataProbeCommand(3, extra));
}

using HFSQLProbeEndToEnd = HFSQLStandin;

TEST_F(HFSQLProbeEndToEnd, ListsThroughTheChildAndReconnects) {
  // The view is there to show that only tables are listed.
  sqlite(
      "CREATE TABLE commandes(x INTEGER); CREATE TABLE Clients(x INTEGER); CREATE TABLE Articles(x INTEGER);"
      "CREATE VIEW v AS SELECT 1");
  auto d = connected(serverConfig());
  auto names = d->ListTables(Context(), "");
  ASSERT_THAT(names, IsOkAndHolds((std::vector<std::string>{"Articles", "Clients", "commandes"})));
  // The connection has to remain usable after the listing.
  CVX_EXPECT_OK(d->Ping(Context()));

  // A catalogue the driver cannot read is reported by the child as unavailable.
  ConnectionConfig wrong = serverConfig();
  wrong.Database = dir_ + "/none.sqlite";
  auto unavailable = listHFSQLTablesIsolated(Context(), wrong);
  // The reason shows that the child ran and answered; a child that had crashed would give
  // "isolated metadata process failed" instead.
  ASSERT_THAT(unavailable, ErrorText(kUnavailable + "metadata catalog unavailable"));
}

TEST(HFSQLProbeProcess, AProbeChildNeverStartsAnother) {
  // A program that does not answer the probe flag runs its own main in the child: that copy must not start
  // a child in turn.
  ::setenv("CVX_HFSQL_PROBE_CHILD", "1", 1);
  // The result is kept and the variable removed before the assertion, so a failure here cannot
  // leave the setting behind for later tests.
  auto out = runHFSQLMetadataChildProcess(Context(), "{}");
  ::unsetenv("CVX_HFSQL_PROBE_CHILD");
  ASSERT_THAT(out, HasErrorText("does not answer the probe flag"));
}

TEST_F(HFSQLProbeEndToEnd, HangingCatalogueKilledThenSecondAttempt) {
  sqlite("CREATE TABLE t1(x INTEGER)");
  // Stored in the fixture database because the child gets a reduced environment. The 30 seconds
  // are far beyond the limit of either attempt.
  setSwitch("HANG_TABLES", "30");
  std::vector<double> took;
  std::vector<bool> succeeded;
  hfsqlMetadataRunner runner = [&](const Context& ctx, std::string_view req) -> Result<std::string> {
    auto start = std::chrono::steady_clock::now();
    auto out = runHFSQLMetadataChildProcess(ctx, req);
    took.push_back(secondsSince(start));
    succeeded.push_back(out.has_value());
    // Runs once the first child has ended, so only that child meets the hanging catalogue. After
    // the second attempt it runs again and finds nothing to delete.
    sqlite("DELETE FROM _standin_settings");  // the next child finds a catalogue that answers
    return out;
  };
  // A time-out of 1 second is below the first attempt's limit of 3, so both attempts ask for 1
  // second.
  ConnectionConfig cfg = serverConfig(1);
  auto names = listHFSQLTablesWithProcess(Context(), runner, cfg);
  ASSERT_THAT(names, IsOkAndHolds(std::vector<std::string>{"t1"}));
  ASSERT_EQ(took.size(), 2u);
  EXPECT_FALSE(succeeded[0]);
  EXPECT_GE(took[0], 2.9);  // killed at its time-out (1 s) plus 2 s
  // The upper bound shows that the child was stopped at about 3 seconds instead of sitting out the
  // 30-second hang.
  EXPECT_LT(took[0], 4.0);
  EXPECT_TRUE(succeeded[1]);
}

}  // namespace
}  // namespace cvx::driver
