#include <gtest/gtest.h>

#include <mutex>

#include "logging/handlers.hpp"
#include "support/matchers.hpp"
#include "telemetry/filter.hpp"
#include "telemetry/log_handler.hpp"

namespace cvx::telemetry {
namespace {

using logging::Attr;
using logging::Level;
using logging::Record;
using logging::Value;

struct Call {
  std::string op, message, fingerprint;
  EventContext context;
};

// Records the reports it is given.
class FakeReporter : public FingerprintReporter {
 public:
  void ReportAnalytics(std::string_view) override {}
  void ReportError(std::string_view m, const EventContext& c) override { add("error", m, "", c); }
  void ReportFatal(std::string_view, std::string_view, const EventContext&) override {}
  void ReportLaunch() override {}
  void ReportWarning(std::string_view m, const EventContext& c) override { add("warning", m, "", c); }
  void SetEnabled(bool) override {}
  void StartHeartbeat(const Context&) override {}
  void ReportErrorWithFingerprint(std::string_view m, std::string_view f, const EventContext& c) override {
    add("error+fp", m, f, c);
  }
  void ReportWarningWithFingerprint(std::string_view m, std::string_view f, const EventContext& c) override {
    add("warning+fp", m, f, c);
  }
  std::vector<Call> calls;

 private:
  void add(std::string op, std::string_view m, std::string_view f, const EventContext& c) {
    calls.push_back(Call{std::move(op), std::string(m), std::string(f), c});
  }
};

// The same operations without the fingerprint ones.
class PlainReporter : public Reporter {
 public:
  void ReportAnalytics(std::string_view) override {}
  void ReportError(std::string_view m, const EventContext& c) override {
    calls.push_back({"error", std::string(m), "", c});
  }
  void ReportFatal(std::string_view, std::string_view, const EventContext&) override {}
  void ReportLaunch() override {}
  void ReportWarning(std::string_view m, const EventContext& c) override {
    calls.push_back({"warning", std::string(m), "", c});
  }
  void SetEnabled(bool) override {}
  void StartHeartbeat(const Context&) override {}
  std::vector<Call> calls;
};

// The wrapped handler: keeps every record it receives, with its own accumulated attributes.
class Next : public logging::Handler {
 public:
  explicit Next(std::shared_ptr<std::vector<Record>> got, std::vector<Attr> attrs = {})
      : got_(std::move(got)), attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return level >= Level::Info; }
  Result<void> Handle(const Record& r) const override {
    Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    got_->push_back(copy);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Next>(got_, std::move(all));
  }

 private:
  std::shared_ptr<std::vector<Record>> got_;
  std::vector<Attr> attrs_;
};

Record record(Level level, std::string message, std::vector<Attr> attrs = {}) {
  return Record{Instant{}, level, std::move(message), std::move(attrs)};
}

std::string ctxText(const EventContext& c) {
  std::string out;
  for (const auto& [k, v] : c) {
    out += k + "=";
    if (const auto* s = std::get_if<std::string>(&v)) out += *s;
    else out += "#" + std::to_string(std::get<std::int64_t>(v));
    out += ";";
  }
  return out;
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(LogHandler, ReportsWhatThePrivacyFilterLetsThrough) {
  struct Case {
    Level level;
    std::string message;
    std::vector<Attr> attrs;
    std::string want;  // "op message|context", or "" when nothing is reported
  } cases[] = {
      // The message rules.
      {Level::Warn, "mail to jean.dupont@example.fr failed", {}, "warning+fp application_warning|"},
      {Level::Warn, "fetch https://updates.example/x failed", {}, "warning+fp application_warning|"},
      {Level::Warn, R"(cannot open C:\Users\jean\base)", {}, "warning+fp application_warning|"},
      {Level::Warn, "cannot read CLIENTS.FIC", {}, "warning+fp application_warning|"},
      {Level::Warn, "SELECT id FROM clients WHERE x = 1 failed", {}, "warning+fp application_warning|"},
      {Level::Warn, "login with password=hunter2", {}, "warning+fp application_warning|"},
      {Level::Warn, "header Bearer abc.def", {}, "warning+fp application_warning|"},
      {Level::Warn, "key sk-abcdefgh1234 leaked", {}, "warning+fp application_warning|"},
      {Level::Warn, "reading /srv/data/clients failed", {}, "warning+fp application_warning|"},
      {Level::Warn, "share \\\\server\\dump", {}, "warning+fp application_warning|"},
      {Level::Warn, "GET /api/jobs/12 failed", {}, "warning+fp application_warning: GET /api/jobs/12 failed|"},
      {Level::Error, "  copy failed  for\ttable  ", {}, "error+fp application_error: copy failed for table|"},
      {Level::Error, std::string(200, 'a'), {}, ("error+fp application_error: " + std::string(160, 'a') + "|")},
      {static_cast<Level>(12), "disk full", {}, "error+fp application_error: disk full|"},
      // Engine texts that carry row values, user and host names.
      {Level::Error,
       R"(duplicate key value violates unique constraint "clients_email_key")",
       {},
       "error+fp application_error|"},
      {Level::Error, "Key (email)=(a.b) already exists.", {}, "error+fp application_error|"},
      {Level::Error, "Duplicate entry '4412' for key 'PRIMARY'", {}, "error+fp application_error|"},
      {Level::Error, "Data too long for column 'nom' at row 1", {}, "error+fp application_error|"},
      {Level::Error,
       "Access denied for user 'jean'@'10.1.2.3' (using password: YES)",
       {},
       "error+fp application_error|"},
      {Level::Error,
       "connection to server at db.example.com (10.1.2.3), port 5432 failed",
       {},
       "error+fp application_error|"},
      {Level::Error, "dial tcp [fe80::1%eth0]:5432 refused", {}, "error+fp application_error|"},
      {Level::Error, "dial localhost:5432 refused", {}, "error+fp application_error|"},
      {Level::Error, "UNIQUE constraint failed: clients.email", {}, "error+fp application_error|"},
      {Level::Error, "row 12345 rejected", {}, "error+fp application_error|"},
      {Level::Error, "value « x » refused", {}, "error+fp application_error|"},
      {Level::Error, "impossible d'ouvrir l'archive", {}, "error+fp application_error: impossible d'ouvrir l'archive|"},
      {Level::Error, "database is locked", {}, "error+fp application_error: database is locked|"},
      // Skips.
      {Level::Info, "started", {}, ""},
      {Level::Warn, "telemetry: send failed", {}, ""},
      {Level::Error, "panic recovered", {}, ""},
      {Level::Warn, "disk full", {logging::LocalOnly()}, ""},
      {Level::Warn, "disk full", {{"skip_telemetry", true}}, ""},
      {Level::Warn, "disk full", {{"local_only", false}}, "warning+fp application_warning: disk full|"},
      {Level::Warn, "disk full", {{"local_only", "true"}}, "warning+fp application_warning: disk full|"},
      {Level::Warn, "disk full", {{"details", json::Json{{"inner", {{"local_only", true}}}}}}, ""},
      {Level::Warn,
       "disk full",
       {{"details", json::Json{{"op", "load"}, {"local_only", false}}}},
       "warning+fp application_warning: disk full|"},
      // The allow-list.
      {Level::Warn,
       "x",
       {{"route", "/api/models/:id"}, {"method", "GET"}},
       "warning+fp application_warning: x|method=GET;route=/api/models/:id;"},
      {Level::Warn, "x", {{"route", "/api/models/42"}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"route", "/api/jobs/" + kHex32}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"route", "unmatched"}}, "warning+fp application_warning: x|route=unmatched;"},
      {Level::Warn, "x", {{"route", "/other/a"}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"http_status", "404"}}, "warning+fp application_warning: x|http_status=#404;"},
      {Level::Warn, "x", {{"http_status", " 503 "}}, "warning+fp application_warning: x|http_status=#503;"},
      {Level::Warn, "x", {{"http_status", 502u}}, "warning+fp application_warning: x|http_status=#502;"},
      {Level::Warn, "x", {{"http_status", 99}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"http_status", 600}}, "warning+fp application_warning: x|"},
      {Level::Warn,
       "x",
       {{"engine", "postgresql"}, {"kind", "schema"}},
       "warning+fp application_warning: x|engine=postgresql;kind=schema;"},
      {Level::Warn,
       "x",
       {{"engine", "neon"}, {"method", "get"}, {"code", "nope"}},
       "warning+fp application_warning: x|"},
      {Level::Warn,
       "x",
       {{"code", "PREFLIGHT_EXPIRED"}, {"result", "failed"}},
       "warning+fp application_warning: x|code=PREFLIGHT_EXPIRED;result=failed;"},
      {Level::Warn,
       "x",
       {{"job_id", kHex32}, {"op", 42}, {"stage", "copy_rows-2"}},
       "warning+fp application_warning: x|job_id=" + kHex32 + ";op=42;stage=copy_rows-2;"},
      // A dotted token reads as a host name.
      {Level::Warn, "x", {{"stage", "copy.rows"}, {"op", "v1.2"}}, "warning+fp application_warning: x|op=v1.2;"},
      {Level::Warn, "x", {{"job_id", "/home/jean/x"}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"job_id", "jean@example.fr"}}, "warning+fp application_warning: x|"},
      {Level::Warn,
       "x",
       {{"component", "db.example.com"}, {"op", "10.1.2.3"}, {"stage", "localhost"}},
       "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"error_code", std::string(65, 'a')}}, "warning+fp application_warning: x|"},
      {Level::Warn, "x", {{"job_id", "abc"}, {"job_id", "/tmp/x"}}, "warning+fp application_warning: x|job_id=abc;"},
      {Level::Warn,
       "x",
       {{"user", "jean"}, {"table", "clients"}, {"error", "timeout"}, {"err", Error("boom")}},
       "warning+fp application_warning: x|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = std::make_shared<std::vector<Record>>();
    auto reporter = std::make_shared<FakeReporter>();
    auto h = NewSlogHandler(std::make_shared<Next>(got), reporter);
    CVX_ASSERT_OK(h->Handle(record(c.level, c.message, c.attrs)));
    EXPECT_EQ(got->size(), 1u);  // every record goes on
    if (c.want.empty()) {
      EXPECT_TRUE(reporter->calls.empty());
      continue;
    }
    ASSERT_EQ(reporter->calls.size(), 1u);
    const Call& call = reporter->calls[0];
    EXPECT_EQ(call.op + " " + call.message + "|" + ctxText(call.context), c.want);
    EXPECT_EQ(call.fingerprint.size(), 16u);
  }
}

TEST(LogHandler, FingerprintFollowsTheMessageAndErrorsOnly) {
  auto fp = [](std::vector<Attr> attrs, std::vector<Attr> handler = {}) {
    return fingerprint(handler, record(Level::Error, "copy failed", std::move(attrs)));
  };
  EXPECT_NE(fp({{"error", "timeout"}}), fp({{"error", "refused"}}));
  EXPECT_NE(fp({{"error", Error("timeout")}}), fp({}));
  EXPECT_NE(fp({{"api_error", "x"}}), fp({{"err", "x"}}));
  EXPECT_EQ(fp({{"error", "timeout"}, {"job_id", "a"}}), fp({{"error", "timeout"}, {"job_id", "b"}}));
  EXPECT_EQ(fp({{"error", "timeout"}}), fp({}, {{"error", "timeout"}}));
  // Error texts count up to their first 512 bytes.
  EXPECT_EQ(fp({{"error", std::string(512, 'x') + "a"}}), fp({{"error", std::string(512, 'x') + "b"}}));
  EXPECT_NE(fp({{"error", std::string(511, 'x') + "a"}}), fp({{"error", std::string(511, 'x') + "b"}}));
  EXPECT_EQ(fp({}), sha256_hex("copy failed").substr(0, 16));
  EXPECT_EQ(fp({{"error", "t"}}), sha256_hex("copy failed|error=t").substr(0, 16));
}

TEST(LogHandler, HandlerAttributesRoutingAndEnabled) {
  auto got = std::make_shared<std::vector<Record>>();
  auto plain = std::make_shared<PlainReporter>();
  auto base = NewSlogHandler(std::make_shared<Next>(got), plain);
  EXPECT_FALSE(base->Enabled(Level::Debug));
  EXPECT_TRUE(base->Enabled(Level::Info));

  auto with = base->WithAttrs({{"op", "load"}, {"user", "jean"}});
  CVX_ASSERT_OK(with->Handle(record(Level::Warn, "slow", {{"op", "copy"}})));
  CVX_ASSERT_OK(with->Handle(record(Level::Error, "failed")));
  ASSERT_EQ(plain->calls.size(), 2u);
  EXPECT_EQ(plain->calls[0].op + " " + plain->calls[0].message + "|" + ctxText(plain->calls[0].context),
            "warning application_warning: slow|op=copy;");
  EXPECT_EQ(plain->calls[1].op + " " + plain->calls[1].message + "|" + ctxText(plain->calls[1].context),
            "error application_error: failed|op=load;");
  // The wrapped handler received its own WithAttrs and every record.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].attrs.size(), 2u);
  EXPECT_EQ((*got)[1].attrs[1].key, "user");

  auto local = with->WithAttrs({logging::LocalOnly()});
  CVX_ASSERT_OK(local->Handle(record(Level::Error, "kept here")));
  EXPECT_EQ(plain->calls.size(), 2u);
  EXPECT_EQ(got->size(), 3u);
}

// Unicode white space that the patterns do not see must not hide a secret or a path: what passes is
// exactly what is sent.
TEST(LogHandler, ChecksRunOnTheCollapsedText) {
  EXPECT_EQ(sanitizeTelemetryMessage("login failed password\v= hunter2"), "");
  EXPECT_EQ(sanitizeTelemetryMessage("e\v/a/b"), "");
  EXPECT_EQ(sanitizeTelemetryMessage("token\u00A0: abc"), "");
  EXPECT_EQ(scrubErrorValue(Value(Error("cannot open\u00A0/srv/data/clients.csv"))), "");
  EXPECT_EQ(scrubErrorValue(Value("secret\u2003= x")), "");
  // Plain texts still pass, collapsed.
  EXPECT_EQ(sanitizeTelemetryMessage(" disk\u00A0\vfull "), "disk full");
  EXPECT_EQ(scrubErrorValue(Value("a\u2003b")), "a b");
}

TEST(LogHandler, ErrorValuesAndPanicMessages) {
  EXPECT_EQ(scrubErrorValue(Value(std::string(300, 'x'))), std::string(120, 'x'));
  EXPECT_EQ(scrubErrorValue(Value("  a \t b  ")), "a b");
  EXPECT_EQ(scrubErrorValue(Value(Error("password: hunter2"))), "");
  EXPECT_EQ(scrubErrorValue(Value(42)), "");
  EXPECT_EQ(scrubErrorValue(Value(Error("timeout"))), "timeout");

  EXPECT_EQ(sanitizePanicMessage("panic: index out of range"), "panic: index out of range");
  EXPECT_EQ(sanitizePanicMessage("panic: open /home/jean/x: denied"), "panic");
  EXPECT_EQ(sanitizePanicMessage("panic: Duplicate entry '4412'"), "panic");

  EXPECT_EQ(
      sanitizeStack(
          "thread 1 [running]:\nmain()\n\t/home/jean/src/app/main.cpp:3\nrun\n\tC:\\Users\\jean\\run.cpp:9 +0x1f\n"
          "\tnested.cpp:4\nlast"),
      "thread 1 [running]:\nmain()\n\tmain.cpp:3\nrun\n\trun.cpp:9 +0x1f\n\tnested.cpp:4\nlast");
}

}  // namespace
}  // namespace cvx::telemetry
