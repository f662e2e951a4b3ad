// The backend's router served on 127.0.0.1: the route table over stub records, the request steps, the
// Host, Origin and token guard, and the event WebSocket behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/middleware/middleware.hpp"
#include "api/mux.hpp"
#include "api/router.hpp"
#include "http/server.hpp"
#include "http/token.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::api {

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using cvx::testing::HttpReply;
using cvx::testing::WsClient;

// The tests also search log records for this text, so it must not occur by chance in a path or
// message they send.
constexpr const char* kToken = "s3cret-run-token";
const std::string kBearer = std::string("Bearer ") + kToken;

// What a stub operation answers instead of its own name, by "Record.Operation".
class Script {
 public:
  // Setting an operation again replaces its earlier answer. The lock is needed because requests
  // read the map on the server's threads.
  void Set(const std::string& op, std::function<Response(Request&)> fn) {
    std::lock_guard lock(mu_);
    ops_[op] = std::move(fn);
  }
  // The function is copied out under the lock and run after it is released, so a slow or throwing
  // answer does not block other requests.
  Response Answer(const char* record, const char* op, Request& r) {
    std::string name = std::string(record) + "." + op;
    std::function<Response(Request&)> fn;
    {
      std::lock_guard lock(mu_);
      if (auto it = ops_.find(name); it != ops_.end()) fn = it->second;
    }
    // An operation without a script falls through to the default answer, such as
    // "ConnectionHandler.Update id=c1", which the route table compares.
    if (fn) return fn(r);
    Response res;  // the operation's name and the path values it was given
    res.body = name;
    for (const auto& [k, v] : r.params) res.body += " " + k + "=" + v;
    return res;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::function<Response(Request&)>> ops_;
};

// Defines StubX, an implementation of the record interface X whose operations all ask the shared
// Script. The operations come in as variadic arguments, so commas between them do no harm.
#define STUB(Record, ...)                                                      \
  struct Stub##Record final : Record {                                         \
    explicit Stub##Record(std::shared_ptr<Script> s) : script(std::move(s)) {} \
    std::shared_ptr<Script> script;                                            \
    __VA_ARGS__                                                                \
  };
// Both names are turned into text to form the script's key. `override` makes the compiler reject
// an operation that the record does not declare.
#define OP(Record, name) \
  Response name(Request& r) override { return script->Answer(#Record, #name, r); }

STUB(ConnectionHandler,
     OP(ConnectionHandler, List) OP(ConnectionHandler, Create) OP(ConnectionHandler, Update)
         OP(ConnectionHandler, Delete) OP(ConnectionHandler, Test) OP(ConnectionHandler, Databases)
             OP(ConnectionHandler, Tables) OP(ConnectionHandler, TableSchema) OP(ConnectionHandler, TablePreview))
STUB(DestinationRoutingHandler,
     OP(DestinationRoutingHandler, ListNamespaces) OP(DestinationRoutingHandler, ResolveNamespace)
         OP(DestinationRoutingHandler, PreflightModel))
STUB(ModelHandler,
     OP(ModelHandler, List) OP(ModelHandler, Create) OP(ModelHandler, Get) OP(ModelHandler, Update)
         OP(ModelHandler, Delete) OP(ModelHandler, Duplicate) OP(ModelHandler, Preflight)
             OP(ModelHandler, StartPreflightRun) OP(ModelHandler, GetPreflightRun) OP(ModelHandler, CancelPreflightRun)
                 OP(ModelHandler, SetActiveSchema) OP(ModelHandler, History))
STUB(TypeAnalysisHandler, OP(TypeAnalysisHandler, AnalyzeTypes))
STUB(AnalysisExportHandler, OP(AnalysisExportHandler, Preview) OP(AnalysisExportHandler, Apply))
STUB(TransferSchemaHandler,
     OP(TransferSchemaHandler, Create) OP(TransferSchemaHandler, List) OP(TransferSchemaHandler, GetByID)
         OP(TransferSchemaHandler, Update) OP(TransferSchemaHandler, Delete))
STUB(TransferHandler,
     OP(TransferHandler, ListJobs) OP(TransferHandler, StartJob) OP(TransferHandler, GetJob)
         OP(TransferHandler, CancelJob) OP(TransferHandler, TargetResultSchema) OP(TransferHandler, TargetResultPreview)
             OP(TransferHandler, ClearHistory) OP(TransferHandler, RetryJob) OP(TransferHandler, RetryFailed)
                 OP(TransferHandler, ReplayJob) OP(TransferHandler, DryRunTransfer) OP(TransferHandler, ModelHistory))
STUB(RejectedRowHandler, OP(RejectedRowHandler, List) OP(RejectedRowHandler, Export) OP(RejectedRowHandler, Replay)
                             OP(RejectedRowHandler, Patch))
STUB(FindingHandler, OP(FindingHandler, Preview) OP(FindingHandler, Apply) OP(FindingHandler, Ignore))
STUB(SchemaRepairHandler,
     OP(SchemaRepairHandler, Engines) OP(SchemaRepairHandler, Preview) OP(SchemaRepairHandler, Apply))
STUB(ScheduleHandler, OP(ScheduleHandler, List) OP(ScheduleHandler, Create) OP(ScheduleHandler, Get)
                          OP(ScheduleHandler, Update) OP(ScheduleHandler, Delete) OP(ScheduleHandler, Toggle))
STUB(AnalyticsHandler, OP(AnalyticsHandler, TrackEvent))
STUB(ConfigHandler,
     OP(ConfigHandler, GetSMTP) OP(ConfigHandler, UpdateSMTP) OP(ConfigHandler, Export) OP(ConfigHandler, Import))
STUB(MigrationHandler, OP(MigrationHandler, GetMigration))
STUB(AnalyzeHandler, OP(AnalyzeHandler, Analyze))
STUB(LogHandler, OP(LogHandler, Export) OP(LogHandler, List) OP(LogHandler, Clear))

// Every record present.
RouterConfig fullConfig(const std::shared_ptr<Script>& s) {
  // The stubs share one Script, so a test can change an answer after the router has been built.
  // Copies of the config share the same stubs and hub, because its fields are shared pointers.
  RouterConfig c;
  c.Token = kToken;
  c.ConnectionHandler = std::make_shared<StubConnectionHandler>(s);
  c.ModelHandler = std::make_shared<StubModelHandler>(s);
  c.TransferHandler = std::make_shared<StubTransferHandler>(s);
  c.ScheduleHandler = std::make_shared<StubScheduleHandler>(s);
  c.ConfigHandler = std::make_shared<StubConfigHandler>(s);
  c.MigrationHandler = std::make_shared<StubMigrationHandler>(s);
  c.AnalyzeHandler = std::make_shared<StubAnalyzeHandler>(s);
  c.LogHandler = std::make_shared<StubLogHandler>(s);
  c.TypeAnalysisHandler = std::make_shared<StubTypeAnalysisHandler>(s);
  c.TransferSchemaHandler = std::make_shared<StubTransferSchemaHandler>(s);
  c.AnalyticsHandler = std::make_shared<StubAnalyticsHandler>(s);
  c.DestinationRoutingHandler = std::make_shared<StubDestinationRoutingHandler>(s);
  c.RejectedRowHandler = std::make_shared<StubRejectedRowHandler>(s);
  c.FindingHandler = std::make_shared<StubFindingHandler>(s);
  c.SchemaRepairHandler = std::make_shared<StubSchemaRepairHandler>(s);
  c.AnalysisExportHandler = std::make_shared<StubAnalysisExportHandler>(s);
  // A hub of its own for each config, so client counts and broadcasts do not mix between servers
  // built from separate calls.
  c.Hub = ws::NewHub();
  return c;
}

// Keeps every record, in order.
class Records final : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  // Loggers derived with attributes keep writing to this list, but the added attributes are not
  // stored.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this_();
  }
  // Returns a copy, so a test can go through the records while the server is still adding to them.
  std::vector<logging::Record> All() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<logging::Record> WithMessage(std::string_view m) const {
    std::vector<logging::Record> out;
    for (auto& r : All())
      if (r.message == m) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Must be set by whoever creates the object, as Served does in its constructor; while it is
  // empty, WithAttrs returns null.
  std::weak_ptr<const Records> self;

 private:
  std::shared_ptr<const logging::Handler> shared_from_this_() const { return self.lock(); }
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// The pointer leads into the record passed in, so it is valid only as long as that record. Null
// means the key is absent; the first match wins.
const logging::Value* attr(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}
std::string text(const logging::Record& r, std::string_view key) {
  const auto* v = attr(r, key);
  // An attribute of another kind also reads as "<absent>", so numbers such as the status have to
  // be read through attr.
  return v && v->kind() == logging::Value::Kind::Text ? v->text() : "<absent>";
}
// Keeps the order in which the attributes were logged, and the tests compare that order.
std::vector<std::string> keys(const logging::Record& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attrs) out.push_back(a.key);
  return out;
}

// Only fatal reports are kept, because the recovery test asks for nothing else. Tests take `mu`
// themselves before touching `fatals`.
class FatalRecorder final : public telemetry::Reporter {
 public:
  struct Fatal {
    std::string message, stack;
    telemetry::EventContext context;
  };
  void ReportAnalytics(std::string_view) override {}
  void ReportError(std::string_view, const telemetry::EventContext&) override {}
  void ReportFatal(std::string_view message, std::string_view stack, const telemetry::EventContext& c) override {
    std::lock_guard lock(mu);
    // The views are copied into strings, since the text behind them need not outlive the call.
    fatals.push_back({std::string(message), std::string(stack), c});
  }
  void ReportLaunch() override {}
  void ReportWarning(std::string_view, const telemetry::EventContext&) override {}
  void SetEnabled(bool) override {}
  void StartHeartbeat(const Context&) override {}
  std::mutex mu;
  std::vector<Fatal> fatals;
};

// A router served on 127.0.0.1.
class Served {
 public:
  // With `headCheck`, the server runs the router's check on each header, as the backend does.
  explicit Served(RouterConfig config, bool headCheck = false) {
    // Lets WithAttrs hand out this same object.
    records->self = records;
    // A logger given by the test is respected; `records` then stays empty.
    if (!config.Logger.handler()) config.Logger = logging::Logger(records);
    http::ServerOptions options;
    // Built before the config is moved into the router on the next line. Without a head check, the
    // guard runs only once the router has the whole request.
    if (headCheck) options.head_check = NewHeadCheck(config);
    auto s = http::Server::Listen(options, NewRouter(std::move(config)));
    CVX_EXPECT_OK(s);
    server = std::move(*s);
    server->Start();
  }
  int port() const { return server->port(); }

  // A request carrying the token unless the headers say otherwise (an "Authorization" of "" leaves it out).
  HttpReply Call(const std::string& method, const std::string& target, Headers headers = {},
                 const std::string& body = "") {
    bool own = false;
    // The name is compared exactly, so a test has to write "Authorization" with this capital for
    // its own value to count.
    for (auto& [k, v] : headers) own = own || k == "Authorization";
    if (!own) headers.emplace_back("Authorization", kBearer);
    // Dropping the empty value sends a request with no Authorization field at all, which is a
    // different case from a field with a wrong value.
    std::erase_if(headers, [](const auto& h) { return h.first == "Authorization" && h.second.empty(); });
    auto r = cvx::testing::HttpRequest(port(), method, target, headers, body);
    CVX_EXPECT_OK(r) << "; " << method << " " << target;
    // A transport failure is recorded and gives an empty reply, so the caller's checks on it run
    // and fail without a crash.
    return r ? *r : HttpReply{};
  }

  // Declared before the server, so the server is destroyed first and its threads no longer use the
  // records.
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::unique_ptr<http::Server> server;
};

// One request and the answer expected for it. `config` is the key of one of the servers that the
// route table test starts.
struct RouteCase {
  std::string config;  // "full", "none", "partial", "no-review"
  std::string method, path;
  int status;
  std::string body;  // the stub's answer; for router answers, the JSON body
};

// The router ends its JSON bodies with a newline, and the comparisons include it.
const std::string k404 = "{\"error\":\"not found\"}\n";
const std::string k405 = "{\"error\":\"method not allowed\"}\n";
const std::string k501 = "{\"error\":\"not implemented\"}\n";

// Four servers differ only in which records are composed. The same request is then sent to several
// of them to show whether an absent record gives 501, 404 or a fallback.
TEST(Router, RouteTable) {
  auto script = std::make_shared<Script>();
  std::map<std::string, std::unique_ptr<Served>> servers;
  servers["full"] = std::make_unique<Served>(fullConfig(script));
  RouterConfig none;
  // The token is still needed: without it the guard would answer 401 before any route is looked
  // up.
  none.Token = kToken;
  servers["none"] = std::make_unique<Served>(none);
  // Connections and models without their helpers or the transfer handler.
  RouterConfig partial = fullConfig(script);
  // The config is a copy, so resetting a record here leaves the full one untouched.
  partial.DestinationRoutingHandler.reset();
  partial.TypeAnalysisHandler.reset();
  partial.TransferHandler.reset();
  servers["partial"] = std::make_unique<Served>(partial);
  // As composed when the review tables could not be prepared.
  RouterConfig noReview = fullConfig(script);
  noReview.RejectedRowHandler.reset();
  noReview.FindingHandler.reset();
  noReview.SchemaRepairHandler.reset();
  noReview.AnalysisExportHandler.reset();
  servers["no-review"] = std::make_unique<Served>(noReview);

  // Some rows pin how paths match. A group answers with or without its last slash
  // ("/api/connections/"), while "/api/models/m1/" and "/api/analyze/" are 404. An empty segment
  // fills no parameter, so "/api/models//duplicate" is 404, and "a%20b" reaches the handler
  // decoded as "a b". Without the transfer handler, a model's history falls back to the model
  // handler.
  const std::vector<RouteCase> cases = {
      {"full", "GET", "/health", 200, "{\"status\":\"ok\"}\n"},
      // Connections.
      {"full", "GET", "/api/connections", 200, "ConnectionHandler.List"},
      {"full", "GET", "/api/connections/", 200, "ConnectionHandler.List"},
      {"full", "POST", "/api/connections", 200, "ConnectionHandler.Create"},
      {"full", "PUT", "/api/connections/c1", 200, "ConnectionHandler.Update id=c1"},
      {"full", "DELETE", "/api/connections/c1", 200, "ConnectionHandler.Delete id=c1"},
      {"full", "GET", "/api/connections/c1", 405, k405},
      {"full", "POST", "/api/connections/c1/test", 200, "ConnectionHandler.Test id=c1"},
      {"full", "GET", "/api/connections/c1/databases", 200, "ConnectionHandler.Databases id=c1"},
      {"full", "GET", "/api/connections/c1/tables", 200, "ConnectionHandler.Tables id=c1"},
      {"full", "GET", "/api/connections/c1/table-schema", 200, "ConnectionHandler.TableSchema id=c1"},
      {"full", "GET", "/api/connections/c1/table-preview", 200, "ConnectionHandler.TablePreview id=c1"},
      {"full", "GET", "/api/connections/c1/namespaces", 200, "DestinationRoutingHandler.ListNamespaces id=c1"},
      {"full", "POST", "/api/connections/c1/namespaces/resolve", 200,
       "DestinationRoutingHandler.ResolveNamespace id=c1"},
      {"full", "GET", "/api/connections/a%20b/tables", 200, "ConnectionHandler.Tables id=a b"},
      // Models.
      {"full", "GET", "/api/models", 200, "ModelHandler.List"},
      {"full", "POST", "/api/models/", 200, "ModelHandler.Create"},
      {"full", "GET", "/api/models/m1", 200, "ModelHandler.Get id=m1"},
      {"full", "PUT", "/api/models/m1", 200, "ModelHandler.Update id=m1"},
      {"full", "DELETE", "/api/models/m1", 200, "ModelHandler.Delete id=m1"},
      {"full", "GET", "/api/models/m1/", 404, k404},
      {"full", "GET", "/api/models//duplicate", 404, k404},
      {"full", "POST", "/api/models/m1/duplicate", 200, "ModelHandler.Duplicate id=m1"},
      {"full", "POST", "/api/models/m1/preflight", 200, "ModelHandler.Preflight id=m1"},
      {"full", "POST", "/api/models/m1/preflight-runs", 200, "ModelHandler.StartPreflightRun id=m1"},
      {"full", "GET", "/api/models/m1/preflight-runs/r9", 200, "ModelHandler.GetPreflightRun id=m1 runId=r9"},
      {"full", "DELETE", "/api/models/m1/preflight-runs/r9", 200, "ModelHandler.CancelPreflightRun id=m1 runId=r9"},
      {"full", "POST", "/api/models/m1/destination-preflight", 200, "DestinationRoutingHandler.PreflightModel id=m1"},
      {"full", "PUT", "/api/models/m1/active-schema", 200, "ModelHandler.SetActiveSchema id=m1"},
      {"full", "POST", "/api/models/m1/analysis-export/preview", 200, "AnalysisExportHandler.Preview id=m1"},
      {"full", "POST", "/api/models/m1/analysis-export/apply", 200, "AnalysisExportHandler.Apply id=m1"},
      {"full", "GET", "/api/models/m1/history", 200, "TransferHandler.ModelHistory id=m1"},
      {"full", "POST", "/api/models/m1/analyze-types", 200, "TypeAnalysisHandler.AnalyzeTypes id=m1"},
      // Transfer schemas.
      {"full", "POST", "/api/transfer-schemas", 200, "TransferSchemaHandler.Create"},
      {"full", "GET", "/api/transfer-schemas/", 200, "TransferSchemaHandler.List"},
      {"full", "GET", "/api/transfer-schemas/t1", 200, "TransferSchemaHandler.GetByID id=t1"},
      {"full", "PUT", "/api/transfer-schemas/t1", 200, "TransferSchemaHandler.Update id=t1"},
      {"full", "DELETE", "/api/transfer-schemas/t1", 200, "TransferSchemaHandler.Delete id=t1"},
      // Jobs and transfers.
      {"full", "GET", "/api/jobs", 200, "TransferHandler.ListJobs"},
      {"full", "POST", "/api/jobs", 200, "TransferHandler.StartJob"},
      {"full", "GET", "/api/jobs/j1", 200, "TransferHandler.GetJob id=j1"},
      {"full", "POST", "/api/jobs/j1/cancel", 200, "TransferHandler.CancelJob id=j1"},
      {"full", "GET", "/api/jobs/j1/target-results/7/schema", 200,
       "TransferHandler.TargetResultSchema id=j1 resultID=7"},
      {"full", "GET", "/api/jobs/j1/target-results/7/preview", 200,
       "TransferHandler.TargetResultPreview id=j1 resultID=7"},
      {"full", "DELETE", "/api/transfers/history", 200, "TransferHandler.ClearHistory"},
      {"full", "GET", "/api/transfers/history", 405, k405},
      {"full", "POST", "/api/transfers/j1/cancel", 200, "TransferHandler.CancelJob id=j1"},
      {"full", "POST", "/api/transfers/j1/retry", 200, "TransferHandler.RetryJob id=j1"},
      {"full", "POST", "/api/transfers/j1/retry-failed", 200, "TransferHandler.RetryFailed id=j1"},
      {"full", "POST", "/api/transfers/j1/replay", 200, "TransferHandler.ReplayJob id=j1"},
      {"full", "POST", "/api/transfers/j1/dry-run", 200, "TransferHandler.DryRunTransfer id=j1"},
      {"full", "GET", "/api/transfers/j1/rejected-rows", 200, "RejectedRowHandler.List id=j1"},
      {"full", "GET", "/api/transfers/j1/rejected-rows/export", 200, "RejectedRowHandler.Export id=j1"},
      {"full", "POST", "/api/transfers/j1/rejected-rows/replay", 200, "RejectedRowHandler.Replay id=j1"},
      {"full", "PATCH", "/api/transfers/j1/rejected-rows/44", 200, "RejectedRowHandler.Patch id=j1 rowId=44"},
      {"full", "GET", "/api/transfers/j1/findings/f2/alignment", 200, "FindingHandler.Preview id=j1 findingId=f2"},
      {"full", "POST", "/api/transfers/j1/findings/f2/alignment", 200, "FindingHandler.Apply id=j1 findingId=f2"},
      {"full", "POST", "/api/transfers/j1/findings/f2/ignore", 200, "FindingHandler.Ignore id=j1 findingId=f2"},
      {"full", "GET", "/api/transfers/schema-repair-engines", 200, "SchemaRepairHandler.Engines"},
      {"full", "GET", "/api/transfers/j1/schema-repair", 200, "SchemaRepairHandler.Preview id=j1"},
      {"full", "POST", "/api/transfers/j1/schema-repair", 200, "SchemaRepairHandler.Apply id=j1"},
      // Schedules, configuration and the rest.
      {"full", "GET", "/api/schedules", 200, "ScheduleHandler.List"},
      {"full", "POST", "/api/schedules", 200, "ScheduleHandler.Create"},
      {"full", "GET", "/api/schedules/s1", 200, "ScheduleHandler.Get id=s1"},
      {"full", "PUT", "/api/schedules/s1", 200, "ScheduleHandler.Update id=s1"},
      {"full", "DELETE", "/api/schedules/s1", 200, "ScheduleHandler.Delete id=s1"},
      {"full", "POST", "/api/schedules/s1/toggle", 200, "ScheduleHandler.Toggle id=s1"},
      {"full", "POST", "/api/analytics/event", 200, "AnalyticsHandler.TrackEvent"},
      {"full", "GET", "/api/config/smtp", 200, "ConfigHandler.GetSMTP"},
      {"full", "PUT", "/api/config/smtp", 200, "ConfigHandler.UpdateSMTP"},
      {"full", "POST", "/api/config/export", 200, "ConfigHandler.Export"},
      {"full", "POST", "/api/config/import", 200, "ConfigHandler.Import"},
      {"full", "POST", "/api/migrations", 410, ""},
      {"full", "GET", "/api/migrations/x1", 200, "MigrationHandler.GetMigration id=x1"},
      {"full", "POST", "/api/analyze", 200, "AnalyzeHandler.Analyze"},
      {"full", "POST", "/api/analyze/", 404, k404},
      {"full", "GET", "/api/logs/export", 200, "LogHandler.Export"},
      {"full", "GET", "/api/logs", 200, "LogHandler.List"},
      {"full", "DELETE", "/api/logs", 200, "LogHandler.Clear"},
      {"full", "PATCH", "/api/logs", 405, k405},
      {"full", "GET", "/api/nothing", 404, k404},
      {"full", "GET", "/", 404, k404},
      {"full", "HEAD", "/health", 405, k405},
      // Nothing built: every route answers 501 but the review records', which do not exist.
      {"none", "GET", "/health", 200, "{\"status\":\"ok\"}\n"},
      {"none", "GET", "/ws", 501, k501},
      {"none", "GET", "/api/connections", 501, k501},
      {"none", "POST", "/api/connections/", 501, k501},
      {"none", "GET", "/api/connections/c1", 405, k405},
      {"none", "PUT", "/api/connections/c1", 501, k501},
      {"none", "DELETE", "/api/connections/c1", 501, k501},
      {"none", "POST", "/api/connections/c1/test", 501, k501},
      {"none", "GET", "/api/connections/c1/databases", 501, k501},
      {"none", "GET", "/api/connections/c1/tables", 501, k501},
      {"none", "GET", "/api/connections/c1/table-schema", 501, k501},
      {"none", "GET", "/api/connections/c1/namespaces", 501, k501},
      {"none", "GET", "/api/models", 501, k501},
      {"none", "POST", "/api/models", 501, k501},
      {"none", "GET", "/api/models/m1", 501, k501},
      {"none", "PUT", "/api/models/m1", 501, k501},
      {"none", "DELETE", "/api/models/m1", 501, k501},
      {"none", "POST", "/api/models/m1/preflight", 501, k501},
      {"none", "POST", "/api/models/m1/preflight-runs", 501, k501},
      {"none", "GET", "/api/models/m1/preflight-runs/r1", 501, k501},
      {"none", "DELETE", "/api/models/m1/preflight-runs/r1", 501, k501},
      {"none", "POST", "/api/models/m1/destination-preflight", 501, k501},
      {"none", "GET", "/api/models/m1/history", 501, k501},
      {"none", "POST", "/api/models/m1/analyze-types", 501, k501},
      {"none", "POST", "/api/models/m1/duplicate", 501, k501},
      {"none", "POST", "/api/models/m1/analysis-export/preview", 404, k404},
      {"none", "POST", "/api/transfer-schemas", 501, k501},
      {"none", "GET", "/api/transfer-schemas", 501, k501},
      {"none", "GET", "/api/transfer-schemas/t1", 501, k501},
      {"none", "PUT", "/api/transfer-schemas/t1", 501, k501},
      {"none", "DELETE", "/api/transfer-schemas/t1", 501, k501},
      {"none", "GET", "/api/jobs", 501, k501},
      {"none", "POST", "/api/jobs", 501, k501},
      {"none", "GET", "/api/jobs/j1", 501, k501},
      {"none", "POST", "/api/jobs/j1/cancel", 501, k501},
      {"none", "GET", "/api/jobs/j1/target-results/7/schema", 501, k501},
      {"none", "DELETE", "/api/transfers/history", 501, k501},
      {"none", "POST", "/api/transfers/j1/cancel", 501, k501},
      {"none", "POST", "/api/transfers/j1/retry", 501, k501},
      {"none", "POST", "/api/transfers/j1/retry-failed", 501, k501},
      {"none", "POST", "/api/transfers/j1/replay", 501, k501},
      {"none", "POST", "/api/transfers/j1/dry-run", 501, k501},
      {"none", "GET", "/api/transfers/j1/rejected-rows", 404, k404},
      {"none", "GET", "/api/transfers/schema-repair-engines", 404, k404},
      {"none", "GET", "/api/schedules", 501, k501},
      {"none", "POST", "/api/schedules", 501, k501},
      {"none", "GET", "/api/schedules/s1", 501, k501},
      {"none", "PUT", "/api/schedules/s1", 501, k501},
      {"none", "DELETE", "/api/schedules/s1", 501, k501},
      {"none", "POST", "/api/schedules/s1/toggle", 501, k501},
      {"none", "POST", "/api/analytics/event", 501, k501},
      {"none", "GET", "/api/config/smtp", 501, k501},
      {"none", "PUT", "/api/config/smtp", 501, k501},
      {"none", "POST", "/api/config/export", 501, k501},
      {"none", "POST", "/api/config/import", 501, k501},
      {"none", "POST", "/api/migrations", 410, ""},
      {"none", "GET", "/api/migrations/x1", 501, k501},
      {"none", "POST", "/api/analyze", 501, k501},
      {"none", "GET", "/api/logs", 501, k501},
      {"none", "DELETE", "/api/logs", 501, k501},
      {"none", "GET", "/api/logs/export", 501, k501},
      // Helpers of the connection and model handlers absent; no transfer handler.
      {"partial", "GET", "/api/connections/c1/tables", 200, "ConnectionHandler.Tables id=c1"},
      {"partial", "GET", "/api/connections/c1/namespaces", 501, k501},
      {"partial", "POST", "/api/connections/c1/namespaces/resolve", 501, k501},
      {"partial", "POST", "/api/models/m1/destination-preflight", 501, k501},
      {"partial", "POST", "/api/models/m1/analyze-types", 501, k501},
      {"partial", "GET", "/api/models/m1/history", 200, "ModelHandler.History id=m1"},
      {"partial", "GET", "/api/jobs", 501, k501},
      {"partial", "POST", "/api/transfers/j1/retry", 501, k501},
      {"partial", "GET", "/api/transfers/j1/rejected-rows", 404, k404},
      {"partial", "GET", "/api/transfers/j1/findings/f2/alignment", 404, k404},
      {"partial", "GET", "/api/transfers/schema-repair-engines", 404, k404},
      // The review records absent: their routes do not exist.
      {"no-review", "GET", "/api/transfers/j1/rejected-rows", 404, k404},
      {"no-review", "GET", "/api/transfers/j1/rejected-rows/export", 404, k404},
      {"no-review", "POST", "/api/transfers/j1/rejected-rows/replay", 404, k404},
      {"no-review", "PATCH", "/api/transfers/j1/rejected-rows/44", 404, k404},
      {"no-review", "GET", "/api/transfers/j1/findings/f2/alignment", 404, k404},
      {"no-review", "POST", "/api/transfers/j1/findings/f2/ignore", 404, k404},
      {"no-review", "GET", "/api/transfers/schema-repair-engines", 404, k404},
      {"no-review", "POST", "/api/transfers/j1/schema-repair", 404, k404},
      {"no-review", "POST", "/api/models/m1/analysis-export/apply", 404, k404},
      {"no-review", "POST", "/api/transfers/j1/retry", 200, "TransferHandler.RetryJob id=j1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.method + " " + c.path);
    // `at` throws on a config name that is not in the map, so a misspelled row cannot pass
    // unnoticed.
    HttpReply r = servers.at(c.config)->Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // The body of the 410 answer is not compared; the empty text in those rows is only a filler.
    if (c.status != 410) {
      EXPECT_EQ(r.body, c.body);
    }
    // These answers come from the router itself and must be JSON. The stubs set no content type,
    // so their rows are left out.
    if (c.status == 404 || c.status == 405 || c.status == 501 || c.path == "/health") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  // The Allow field names the methods registered for the path. It is the same on the server
  // without records, because the 405 is decided before any record is needed.
  EXPECT_EQ(servers["full"]->Call("GET", "/api/connections/c1").header("Allow"), "PUT, DELETE");
  EXPECT_EQ(servers["none"]->Call("GET", "/api/connections/c1").header("Allow"), "PUT, DELETE");
  EXPECT_EQ(servers["full"]->Call("PUT", "/api/transfers/j1/schema-repair").header("Allow"), "GET, POST");
}

// A path that the pattern matches, each {name} segment given a value.
std::string pathOf(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    // Moves to the closing brace; the loop's own step then goes past it.
    i = pattern.find('}', i);
    out += "v1";
  }
  return out;
}

// Each row of the table answers from its own record: the stub's operation when composed; 501 when not,
// or no route at all for the review records.
TEST(Router, EveryRowAnswersFromItsOwnRecord) {
  // Goes through RouteTable itself, so a row added there is covered without an entry in the list
  // above.
  auto script = std::make_shared<Script>();
  Served full(fullConfig(script));
  RouterConfig noneConfig;
  noneConfig.Token = kToken;
  Served none(noneConfig);
  for (const Route& route : RouteTable()) {
    std::string path = pathOf(route.pattern);
    SCOPED_TRACE(std::string(route.method) + " " + path);
    if (route.pattern == "/ws") continue;  // the event socket has tests of its own
    HttpReply served = full.Call(std::string(route.method), path);
    // The same request on both servers: the difference between the answers shows that the row
    // depends on a record.
    HttpReply absent = none.Call(std::string(route.method), path);
    // These two patterns need no record, so both servers must agree and neither may answer 501.
    if (route.pattern == "/health" || route.pattern == "/api/migrations/") {  // always served
      EXPECT_EQ(served.status, absent.status);
      EXPECT_NE(served.status, 501);
      continue;
    }
    EXPECT_EQ(served.status, 200);
    // The router's own bodies checked in these tests contain no dot, so a dot shows that a stub
    // answered.
    EXPECT_NE(served.body.find('.'), std::string::npos) << served.body;  // "Record.Operation"
    if (route.absent == WhenAbsent::NotImplemented) {
      EXPECT_EQ(absent.status, 501);
      EXPECT_EQ(absent.body, k501);
    } else {
      // Without its own row, the path can still match a pattern registered for another method, and
      // that gives 405 instead of 404.
      EXPECT_TRUE(absent.status == 404 || absent.status == 405) << absent.status;
    }
  }
}

// A row's body limit answers 413 above it and leaves smaller bodies to the handler.
TEST(Router, RowBodyLimit) {
  // Calls the handler directly, with no server or guard in between, so the limit of the row is the
  // only thing tested.
  RouterConfig config;
  http::AllowedOrigins origins;
  // The last field is the limit, here 4 bytes.
  const Route rows[] = {
      {"POST", "/small", [](const Composed&) -> http::Handler { return [](Request&) { return Response{}; }; },
       WhenAbsent::NotImplemented, 4},
  };
  http::Handler h = ServeRoutes(rows, Composed{config, origins});
  Request r;
  r.method = "POST";
  r.path = "/small";
  // Exactly 4 bytes, the limit itself, is still accepted; the fifth byte below tips it over.
  r.body = "1234";
  EXPECT_EQ(h(r).status, 200);
  r.body = "12345";
  Response big = h(r);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body too large\"}\n");
}

// The request log: one record per request, level and message from the status and the body's error text.
TEST(Router, RequestLog) {
  // Each scripted answer stands for one way of finding the error text in a body. The list of cases
  // then gives the level, the message and the error code that the log must draw from it.
  auto script = std::make_shared<Script>();
  auto answer = [](int status, std::string body) {
    // Status and body are captured by value, since the returned function outlives this call.
    return [status, body](Request&) {
      Response r;
      r.status = status;
      r.headers.Set("Content-Type", "application/json");
      r.body = body;
      return r;
    };
  };
  // The padding brings the body above 5000 bytes, past the part the log reads. The error text at
  // its start must then not be logged.
  std::string big = "{\"error\":\"driver not found\",\"pad\":\"" + std::string(5000, 'p') + "\"}";
  script->Set("ModelHandler.Get", answer(404, R"({"error":"model not found"})"));
  // The spaces around the text are trimmed in the record. A 409 is logged at Info, unlike the
  // other 4xx answers here.
  script->Set("ModelHandler.Create", answer(409, R"({"error":"  name already exists "})"));
  // A 200 whose body says success is false counts as a failure: "http request failed", still at
  // Info, with the stock text "operation failed".
  script->Set("ModelHandler.Update", answer(200, R"({"success":false})"));
  // With no "error" field, the "message" field supplies the text on a failing status.
  script->Set("ModelHandler.Delete", answer(500, R"({"message":"connection timed out"})"));
  // The same "message" field on a successful answer is not an error, so nothing is extracted.
  script->Set("ModelHandler.Duplicate", answer(200, R"({"message":"copied","success":true})"));
  // An "error" that is not text is passed over in favour of "message".
  script->Set("ModelHandler.Preflight", answer(400, R"({"error":5,"message":"Password authentication failed"})"));
  script->Set("ModelHandler.StartPreflightRun", answer(400, big));
  // Neither plain text nor, on the next line, a JSON array holds an error field, so these records
  // carry no api_error and no error_code.
  script->Set("ModelHandler.GetPreflightRun", answer(400, "oops, not JSON"));
  script->Set("ModelHandler.CancelPreflightRun", answer(400, R"(["error"])"));
  script->Set("ModelHandler.SetActiveSchema", answer(502, R"({"error":"ODBC Driver 18 not found"})"));
  // An "error" made of blanks counts as empty, so "message" is used.
  script->Set("ModelHandler.List", answer(422, R"({"error":"   ","message":"Login failed for user"})"));
  // The request for this one carries the token in its query, which must not reach the log.
  script->Set("ConnectionHandler.Test", answer(400, R"({"error":"connect: access denied","success":false})"));
  Served s(fullConfig(script));

  struct Case {
    std::string method, target;
    int status;
    logging::Level level;
    std::string message, route, api_error, error_code;  // "<absent>" when left out
  };
  // The same text that text() returns for an attribute that is not there, so absent values compare
  // equal without a special case.
  const std::string none = "<absent>";
  // Server errors are logged at Error, client errors at Warn except 409, and successes at Info.
  // Parameters in `route` are all written ":id", and requests that reach no route, the refused one
  // included, are "unmatched".
  const std::vector<Case> cases = {
      {"GET", "/health", 200, logging::Level::Info, "http request", "/health", none, none},
      {"GET", "/api/models/m1", 404, logging::Level::Warn, "http request rejected", "/api/models/:id",
       "model not found", "not_found"},
      {"POST", "/api/models", 409, logging::Level::Info, "http request rejected", "/api/models", "name already exists",
       "conflict"},
      {"PUT", "/api/models/m1", 200, logging::Level::Info, "http request failed", "/api/models/:id", "operation failed",
       "unclassified"},
      {"DELETE", "/api/models/m1", 500, logging::Level::Error, "http request failed", "/api/models/:id",
       "connection timed out", "timeout"},
      {"POST", "/api/models/m1/duplicate", 200, logging::Level::Info, "http request", "/api/models/:id/duplicate", none,
       none},
      {"POST", "/api/models/m1/preflight", 400, logging::Level::Warn, "http request rejected",
       "/api/models/:id/preflight", "Password authentication failed", "auth_failed"},
      {"POST", "/api/models/m1/preflight-runs", 400, logging::Level::Warn, "http request rejected",
       "/api/models/:id/preflight-runs", none, none},
      {"GET", "/api/models/m1/preflight-runs/r2", 400, logging::Level::Warn, "http request rejected",
       "/api/models/:id/preflight-runs/:id", none, none},
      {"DELETE", "/api/models/m1/preflight-runs/r2", 400, logging::Level::Warn, "http request rejected",
       "/api/models/:id/preflight-runs/:id", none, none},
      {"PUT", "/api/models/m1/active-schema", 502, logging::Level::Error, "http request failed",
       "/api/models/:id/active-schema", "ODBC Driver 18 not found", "driver_not_found"},
      {"GET", "/api/models/", 422, logging::Level::Warn, "http request rejected", "/api/models",
       "Login failed for user", "auth_failed"},
      {"POST", "/api/connections/c1/test?token=" + std::string(kToken), 400, logging::Level::Warn,
       "http request rejected", "/api/connections/:id/test", "connect: access denied", "auth_failed"},
      {"GET", "/api/nowhere", 404, logging::Level::Warn, "http request rejected", "unmatched", "not found",
       "not_found"},
      {"PATCH", "/api/logs", 405, logging::Level::Warn, "http request rejected", "unmatched", "method not allowed",
       "unclassified"},
      {"GET", "/api/logs", 401, logging::Level::Warn, "http request rejected", "unmatched", "token required",
       "unclassified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Emptied before each call so that the size check below counts this request's record alone.
    s.records->Clear();
    Headers h;
    // The 401 row needs a token that is wrong; the other rows get the right one from Call.
    if (c.status == 401) h.emplace_back("Authorization", "Bearer wrong");
    HttpReply r = s.Call(c.method, c.target, h);
    ASSERT_EQ(r.status, c.status);
    auto all = s.records->All();
    ASSERT_EQ(all.size(), 1u);
    const auto& rec = all[0];
    EXPECT_EQ(rec.level, c.level);
    EXPECT_EQ(rec.message, c.message);
    // The exact attributes in order; api_error and error_code come as a pair or not at all.
    std::vector<std::string> want{"method", "path", "status", "http_status", "duration", "route"};
    if (c.api_error != none) {
      want.push_back("api_error");
      want.push_back("error_code");
    }
    if (c.status == 401) {  // kept out of the stream and of telemetry
      want.push_back("not_broadcast");
      want.push_back("local_only");
    }
    EXPECT_EQ(keys(rec), want);
    EXPECT_EQ(text(rec, "method"), c.method);
    // The path is logged without its query, which is where the token of the connection test
    // stands.
    EXPECT_EQ(text(rec, "path"), c.target.substr(0, c.target.find('?')));
    EXPECT_EQ(attr(rec, "status")->int_value(), c.status);
    EXPECT_EQ(attr(rec, "http_status")->int_value(), c.status);
    EXPECT_EQ(attr(rec, "duration")->kind(), logging::Value::Kind::Duration);
    EXPECT_EQ(text(rec, "route"), c.route);
    EXPECT_EQ(text(rec, "api_error"), c.api_error);
    EXPECT_EQ(text(rec, "error_code"), c.error_code);
    // Looks through every attribute and not just the path, since a token could also come back in
    // an error text.
    for (const auto& a : rec.attrs) {
      EXPECT_EQ(json::dump(a.value.ToJSON()).find(kToken), std::string::npos) << a.key;
    }
  }
  // A body over the 4096 bytes the log reads is still served whole.
  EXPECT_EQ(s.Call("POST", "/api/models/m1/preflight-runs").body, big);
}

// Which of competing patterns answers, whatever the order of registration.
TEST(Router, FixedSegmentsWinOverParameters) {
  // Builds a handler that answers with its name, the matched pattern and the parameters, so one
  // comparison shows which route won and how it read the path.
  auto named = [](std::string name) {
    return [name](Request& r) {
      Response res;
      res.body = name + " " + r.route;
      for (const auto& [k, v] : r.params) res.body += " " + k + "=" + v;
      return res;
    };
  };
  // Runs the same checks with the parameter routes registered before and after the fixed ones; the
  // result must not change.
  for (bool paramFirst : {true, false}) {
    SCOPED_TRACE(paramFirst);
    Mux m;
    auto params = [&](Mux& g) {
      g.Handle("GET", "/{id}", named("param"));
      g.Handle("POST", "/{id}", named("param"));
      g.Handle("GET", "/{id}/{sub}", named("two"));
    };
    auto fixed = [&](Mux& g) {
      g.Handle("GET", "/engines", named("fixed"));
      g.Handle("GET", "/{id}/list", named("list"));
      g.Handle("GET", "/", named("root"));
    };
    // Nested groups join their prefixes, so "/{id}" registered here is reported as "/api/t/{id}".
    m.Route("/api", [&](Mux& api) {
      api.Route("/t", [&](Mux& g) {
        if (paramFirst) params(g);
        fixed(g);
        if (!paramFirst) params(g);
      });
    });
    // Asks the mux directly, without a server.
    auto serve = [&](std::string method, std::string path) {
      Request r;
      r.method = std::move(method);
      r.path = std::move(path);
      return m.Serve(r).body;
    };
    EXPECT_EQ(serve("GET", "/api/t/engines"), "fixed /api/t/engines");
    // The fixed route takes GET only, so a POST to the same path falls back to the parameter
    // route, with "engines" as the id.
    EXPECT_EQ(serve("POST", "/api/t/engines"), "param /api/t/{id} id=engines");
    EXPECT_EQ(serve("GET", "/api/t/x7"), "param /api/t/{id} id=x7");
    // The rule holds segment by segment: "/{id}/list" wins over "/{id}/{sub}" because its second
    // segment is fixed.
    EXPECT_EQ(serve("GET", "/api/t/x7/list"), "list /api/t/{id}/list id=x7");
    EXPECT_EQ(serve("GET", "/api/t/x7/other"), "two /api/t/{id}/{sub} id=x7 sub=other");
    // The group's "/" route answers with and without the last slash, and reports the same pattern
    // for both.
    EXPECT_EQ(serve("GET", "/api/t"), "root /api/t/");
    EXPECT_EQ(serve("GET", "/api/t/"), "root /api/t/");
    // An empty segment does not fill {id}.
    EXPECT_EQ(serve("GET", "/api/t//list"), k404);
    // Patterns match this path, but none of them for DELETE, so it is 405 and not 404.
    EXPECT_EQ(serve("DELETE", "/api/t/engines"), k405);
  }
}

TEST(Router, NormalizeRoute) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/models/{id}/preflight-runs/{runId}", "/api/models/:id/preflight-runs/:id"},
      {"/api/connections/", "/api/connections"},
      {"/health", "/health"},
      {"", "unmatched"},
      {"/", "unmatched"},
      {"/*", "unmatched"},
      {"//api//logs/*", "/api/logs"},
      {"/api/{a}{b}/x", "/api/:id:id/x"},
      {"/api/{open", "/api/{open"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::NormalizeRoute(in), out) << in;
}

TEST(Router, CORS) {
  // Goes from preflights to plain requests and then to a configured list of origins. A refusal
  // never shows in the status, only in the Access-Control headers that are left out.
  Served s(fullConfig(std::make_shared<Script>()));
  // A preflight is answered here: no token, no handler, no record.
  HttpReply pre = s.Call("OPTIONS", "/api/models",
                         {{"Authorization", ""},
                          {"Origin", "http://localhost:5173"},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type, authorization"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The requested method and headers are echoed, not a full list of what the server supports.
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type, authorization");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "300");
  // Credentials are not offered; the token travels in the Authorization field.
  EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "");
  // Preflights are answered before the request log, so they leave no record.
  EXPECT_TRUE(s.records->All().empty());

  struct Case {
    std::string method, origin;
    std::vector<std::pair<std::string, std::string>> extra;
    bool allowed;
  };
  // The host must be exactly localhost: "localhost.evil.example" only begins with it. Letter case
  // does not matter, and the port is free. An allowed origin that asks for an unlisted header such
  // as X-Custom is refused as a whole.
  const std::vector<Case> preflights = {
      {"OPTIONS", "http://evil.example", {}, false},
      {"OPTIONS", "http://localhost.evil.example:80", {}, false},
      {"OPTIONS", "HTTP://LOCALHOST:4000", {}, true},
      {"OPTIONS", std::string(http::kDesktopOrigin), {}, true},
      {"OPTIONS", "http://corvane.localhost", {}, false},
      {"OPTIONS", "http://localhost:5173", {{"Access-Control-Request-Headers", "X-Custom"}}, false},
  };
  for (const auto& c : preflights) {
    SCOPED_TRACE(c.origin);
    Headers h{{"Authorization", ""}, {"Origin", c.origin}, {"Access-Control-Request-Method", "DELETE"}};
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    HttpReply r = s.Call("OPTIONS", "/api/models/m1", h);
    // Still 200 when refused; it is the browser that stops the real request when the headers are
    // absent.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), c.allowed ? "300" : "");
  }
  EXPECT_TRUE(s.records->All().empty());

  // Plain requests: served either way, the headers only for an allowed origin.
  HttpReply ok = s.Call("GET", "/api/models", {{"Origin", "http://LocalHost:5173"}});
  EXPECT_EQ(ok.body, "ModelHandler.List");
  // The origin comes back in the letters the client sent, since a browser compares it with its
  // own.
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://LocalHost:5173");
  EXPECT_EQ(ok.header("Access-Control-Expose-Headers"), "X-Request-Id");
  // The answer depends on the Origin field, and Vary tells caches not to reuse it for another
  // origin.
  EXPECT_EQ(ok.header("Vary"), "Origin");
  EXPECT_EQ(ok.header("X-Request-Id"), "");
  // Reading from a foreign origin is served, but without the Allow-Origin header a browser does
  // not let the page see the answer.
  HttpReply foreign = s.Call("GET", "/api/models", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.body, "ModelHandler.List");
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  // A configured list replaces the default one.
  RouterConfig only = fullConfig(std::make_shared<Script>());
  only.CORS.AllowedOrigins = {"https://app.example"};
  Served narrow(only);
  EXPECT_EQ(narrow.Call("GET", "/health", {{"Origin", "https://app.example"}}).header("Access-Control-Allow-Origin"),
            "https://app.example");
  // Localhost, allowed by default, is refused once a list is configured.
  EXPECT_EQ(narrow.Call("GET", "/health", {{"Origin", "http://localhost:1"}}).header("Access-Control-Allow-Origin"),
            "");
}

// A request on a raw connection, with the given version and extra header lines, and no Host unless given.
std::string rawRequest(int port, std::string_view version, std::string_view extra = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // An empty answer fails the callers' starts_with checks.
    return "";
  }
  // "Connection: close" makes the server end the connection after its answer, and the read loop
  // below relies on that to stop.
  std::string req = "GET /health " + std::string(version) + "\r\nAuthorization: " + kBearer + "\r\n" +
                    std::string(extra) + "Connection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  // Read returns 0 when the server has closed and a negative value on an error; both end the loop.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The guard checks the Host first, then the Origin, then the token. The cases that break two rules
// at once show this order through the message they get.
TEST(Router, Guard) {
  Served s(fullConfig(std::make_shared<Script>()));
  const std::string host = R"({"error":"host not allowed"})"
                           "\n";
  const std::string origin = R"({"error":"origin not allowed"})"
                             "\n";
  const std::string token = R"({"error":"token required"})"
                            "\n";
  struct Case {
    std::string name, method, target;
    Headers headers;
    int status;
    std::string body;
  };
  // A foreign host gives 403 even where no route exists, and a foreign origin is named before an
  // absent token. The origin is checked on POST, PUT, PATCH and DELETE here, while a GET from a
  // foreign origin is served. The word "Bearer" is accepted in any letter case; the token has to
  // match in full and come in the header, not the query.
  const std::vector<Case> cases = {
      {"foreign host", "GET", "/health", {{"Host", "evil.example:8080"}}, 403, host},
      {"foreign host, no route", "GET", "/nowhere", {{"Host", "evil.example"}}, 403, host},
      {"rebinding name", "GET", "/health", {{"Host", "localhost.evil.example"}}, 403, host},
      {"host with a path", "GET", "/health", {{"Host", "localhost:80/x"}}, 403, host},
      {"loopback name", "GET", "/health", {{"Host", "LOCALHOST:1"}}, 200, ""},
      {"loopback v6", "GET", "/health", {{"Host", "[::1]:5"}}, 200, ""},
      {"loopback v4", "GET", "/health", {{"Host", "127.0.0.1"}}, 200, ""},
      {"foreign origin", "POST", "/api/analyze", {{"Origin", "http://evil.example"}}, 403, origin},
      {"null origin", "DELETE", "/api/models/m1", {{"Origin", "null"}}, 403, origin},
      {"foreign origin, no token",
       "PUT",
       "/api/models/m1",
       {{"Origin", "http://evil.example"}, {"Authorization", ""}},
       403,
       origin},
      {"allowed origin",
       "PATCH",
       "/api/transfers/j1/rejected-rows/3",
       {{"Origin", "http://localhost:5173"}},
       200,
       "RejectedRowHandler.Patch id=j1 rowId=3"},
      {"no origin", "POST", "/api/analyze", {}, 200, "AnalyzeHandler.Analyze"},
      {"foreign origin reading", "GET", "/api/models", {{"Origin", "http://evil.example"}}, 200, "ModelHandler.List"},
      {"no token", "GET", "/api/models", {{"Authorization", ""}}, 401, token},
      {"another token", "GET", "/api/models", {{"Authorization", "Bearer other"}}, 401, token},
      {"token prefix", "GET", "/api/models", {{"Authorization", "Bearer s3cret"}}, 401, token},
      {"token and more", "GET", "/api/models", {{"Authorization", kBearer + "x"}}, 401, token},
      {"scheme only", "GET", "/api/models", {{"Authorization", "bearer"}}, 401, token},
      {"basic", "GET", "/api/models", {{"Authorization", std::string("Basic ") + kToken}}, 401, token},
      {"bare token", "GET", "/api/models", {{"Authorization", kToken}}, 401, token},
      {"scheme case",
       "GET",
       "/api/models",
       {{"Authorization", std::string("bEaReR ") + kToken}},
       200,
       "ModelHandler.List"},
      {"token in query", "GET", "/api/models?token=" + std::string(kToken), {{"Authorization", ""}}, 401, token},
      {"health", "GET", "/health", {{"Authorization", ""}}, 401, token},
      {"unknown path", "GET", "/api/nowhere", {{"Authorization", ""}}, 401, token},
      {"ws without upgrade", "GET", "/ws", {{"Authorization", ""}}, 401, token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.records->Clear();
    HttpReply r = s.Call(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // An empty expected body means that the body is not compared.
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
      // The checks below are for refusals.
      continue;
    }
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto rejected = s.records->WithMessage("http request rejected");
    // Each refusal is logged once, whichever of the three rules it broke.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].level, logging::Level::Warn);
  }
  // Only HTTP/1.0 may leave the Host field out.
  std::string raw = rawRequest(s.port(), "HTTP/1.0");
  // HTTP/1.0 has no required Host field, so its absence is accepted there.
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200")) << raw;
  // No field, an empty one and a blank one are treated alike under HTTP/1.1: 400, not the 403 of a
  // foreign host.
  for (std::string_view extra : {"", "Host:\r\n", "Host: \r\n"}) {
    raw = rawRequest(s.port(), "HTTP/1.1", extra);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << extra << raw;
    EXPECT_NE(raw.find(R"({"error":"host required"})"), std::string::npos) << raw;
  }
  // The same request with a Host passes, so the 400 above was due to that field.
  EXPECT_TRUE(rawRequest(s.port(), "HTTP/1.1", "Host: localhost\r\n").starts_with("HTTP/1.1 200"));

  // An empty token admits nothing.
  RouterConfig open = fullConfig(std::make_shared<Script>());
  // "Bearer " with nothing after it would equal an empty configured token in a plain comparison,
  // and it must be refused all the same.
  open.Token = "";
  Served empty(open);
  EXPECT_EQ(empty.Call("GET", "/health", {{"Authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(empty.Call("GET", "/health", {{"Authorization", "Bearer x"}}).status, 401);
  EXPECT_EQ(empty.Call("GET", "/health", {{"Authorization", ""}}).status, 401);
}

// A flood of requests without the token, on long paths, leaves a few short records that stay in the log.
TEST(Router, RefusalsWithoutTheTokenAreLoggedAtABoundedRateWithTheirPathCut) {
  Served s(fullConfig(std::make_shared<Script>()));
  // 20005 characters, far above the 256 that the log keeps.
  const std::string longPath = "/api/" + std::string(20000, 'p');
  for (int i = 0; i < 100; ++i) {
    // Every request gets its 401; the limit concerns the records, not the answers.
    ASSERT_EQ(s.Call("GET", longPath, {{"Authorization", "Bearer wrong"}}).status, 401);
  }
  auto rejected = s.records->WithMessage("http request rejected");
  EXPECT_GE(rejected.size(), 20u);
  // The upper bound leaves room for two seconds of refill: 20 + 2 * 5 = 30. A run slower than that
  // could log more.
  EXPECT_LE(rejected.size(), 30u);  // a burst of 20, then 5 a second
  for (const auto& rec : rejected) {
    // The first 256 characters of the path, then an ellipsis as the sign that it was cut.
    EXPECT_EQ(text(rec, "path"), longPath.substr(0, 256) + "\u2026");
    ASSERT_NE(attr(rec, "not_broadcast"), nullptr);
  }
  // Other refusals are all logged, their paths cut the same way.
  s.records->Clear();
  // Sent with the right token, so it passes the guard and is refused for its path. Such records
  // are not marked not_broadcast.
  ASSERT_EQ(s.Call("GET", longPath).status, 404);
  auto notFound = s.records->WithMessage("http request rejected");
  ASSERT_EQ(notFound.size(), 1u);
  // The ellipsis takes three bytes in UTF-8, so the size is 256 + 3 = 259.
  EXPECT_EQ(text(notFound[0], "path").size(), 256u + std::string("\u2026").size());
  EXPECT_EQ(attr(notFound[0], "not_broadcast"), nullptr);
}

// Asks BodyLimit directly. 64u << 20 is 64 MiB (67108864 bytes) and 1u << 20 is 1 MiB (1048576
// bytes), the limit for ordinary routes.
TEST(Router, BodyLimitsPerRoute) {
  struct Case {
    std::string method, path;
    size_t limit;
  };
  // The larger limit needs the exact method and path. PUT on the import, a slash at its end, an
  // empty model id or an extra segment before "analysis-export" all fall back to 1 MiB.
  const std::vector<Case> cases = {
      {"POST", "/api/config/import", 64u << 20},
      {"POST", "/api/analyze", 64u << 20},
      {"POST", "/api/models/m1/analysis-export/preview", 64u << 20},
      {"POST", "/api/models/m1/analysis-export/apply", 64u << 20},
      {"POST", "/api/models//analysis-export/apply", 1u << 20},
      {"POST", "/api/models/m1/x/analysis-export/apply", 1u << 20},
      {"PUT", "/api/config/import", 1u << 20},
      {"POST", "/api/config/import/", 1u << 20},
      {"POST", "/api/models", 1u << 20},
      {"POST", "/api/connections", 1u << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyLimit(c.method, c.path), c.limit) << c.method << " " << c.path;
}

// A request without the token is answered from its header alone: no 100 Continue, no body read, no handler.
TEST(Router, TheHeadCheckAnswersBeforeTheBody) {
  auto script = std::make_shared<Script>();
  // Atomic, because the handler runs on a server thread while the test reads the count.
  std::atomic<int> imports{0};
  script->Set("ConfigHandler.Import", [&](Request& r) {
    ++imports;
    Response res;
    // The handler answers with the size it received, which later shows that a large body arrived
    // whole.
    res.body = std::to_string(r.body.size());
    return res;
  });
  // The second argument turns on the check that runs on the header alone.
  Served s(fullConfig(script), true);

  // Sends the text as it stands and returns whatever comes back until the server closes the
  // connection. A plain socket is needed to announce a body and never send it.
  auto send = [&](const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  };
  // Announces 60000000 bytes, which is under the import's 64 MiB limit, so the size cannot be the
  // reason for the refusal. With the Expect field, a server that wants the body would first answer
  // 100 Continue.
  const std::string head =
      "POST /api/config/import HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n"
      "Expect: 100-continue\r\nContent-Length: 60000000\r\n";
  std::string refused = send(head + "\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  // An interim answer would invite the client to send a body that is going to be refused.
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  EXPECT_NE(refused.find(R"({"error":"token required"})"), std::string::npos);
  // The refusal carries the CORS header, so a page on an allowed origin can read the 401.
  EXPECT_NE(refused.find("Access-Control-Allow-Origin: http://localhost:5173"), std::string::npos);
  // No token here either, but the foreign host is noticed first, hence 403.
  std::string foreign = send("GET /api/models HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
  EXPECT_EQ(imports, 0);
  auto rejected = s.records->WithMessage("http request rejected");
  // In order of arrival: the token refusal is kept out of the broadcast, the host refusal is not.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_NE(attr(rejected[0], "not_broadcast"), nullptr);
  EXPECT_EQ(attr(rejected[1], "not_broadcast"), nullptr);

  // With the token: an ordinary route takes 1 MiB, the import more.
  std::string tooLarge = send("POST /api/models HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + kBearer +
                              "\r\nContent-Length: 1048577\r\n\r\n");
  // One byte over 1 MiB (1048576 + 1). No body is sent, so the answer rests on the announced
  // length.
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge;
  // 2 << 20 is 2097152 bytes: too much for an ordinary route, accepted for the import.
  auto imported = s.Call("POST", "/api/config/import", {}, std::string(2 << 20, 'x'));
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.body, std::to_string(2 << 20));
  // A preflight passes without the token.
  EXPECT_EQ(
      s.Call("OPTIONS", "/api/models",
             {{"Authorization", ""}, {"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}})
          .status,
      200);
}

// What the handlers see of the request id and client address steps.
TEST(Router, RequestIdAndClientAddress) {
  // The handler echoes the address and the request id it sees, separated by a space, because
  // neither is visible from outside.
  auto script = std::make_shared<Script>();
  script->Set("AnalyzeHandler.Analyze", [](Request& r) {
    Response res;
    res.body = r.remote_addr + " " + r.headers.Get("X-Request-Id");
    return res;
  });
  Served s(fullConfig(script));
  struct Case {
    Headers headers;
    std::string addr, id;  // "loopback": 127.0.0.1 with a port; "generated": any non-empty id
  };
  const std::vector<Case> cases = {
      {{{"X-Request-Id", "req-1"}}, "loopback", "req-1"},
      {{}, "loopback", "generated"},
      {{{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}}, "203.0.113.7", "generated"},
      {{{"X-Real-IP", "::1"}, {"X-Forwarded-For", "203.0.113.7"}}, "::1", "generated"},
      {{{"True-Client-IP", "198.51.100.2"}, {"X-Real-IP", "::1"}}, "198.51.100.2", "generated"},
      {{{"X-Forwarded-For", "not-an-address"}}, "loopback", "generated"},
  };
  for (const auto& c : cases) {
    HttpReply r = s.Call("POST", "/api/analyze", c.headers);
    // Split at the first space; the address part contains none.
    std::string addr = r.body.substr(0, r.body.find(' '));
    std::string id = r.body.substr(r.body.find(' ') + 1);
    if (c.addr == "loopback") {
      // The peer's own address keeps its port, whereas one taken from a header is used as given.
      EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << r.body;
    } else {
      EXPECT_EQ(addr, c.addr);
    }
    if (c.id == "generated") {
      EXPECT_FALSE(id.empty());
    } else {
      EXPECT_EQ(id, c.id);
    }
    // The id is for the handlers and is not sent back in the reply.
    EXPECT_EQ(r.header("X-Request-Id"), "");
  }
}

TEST(Router, TokenMatches) {
  EXPECT_TRUE(http::TokenMatches("abc", "abc"));
  EXPECT_FALSE(http::TokenMatches("abd", "abc"));
  EXPECT_FALSE(http::TokenMatches("ab", "abc"));
  // Four bytes, the last a NUL. The comparison must cover the full length and not stop at the NUL
  // as a C string comparison would.
  EXPECT_FALSE(http::TokenMatches(std::string("abc\0", 4), "abc"));
  // Two empty tokens are equal but do not match, so a server without a token lets nobody in.
  EXPECT_FALSE(http::TokenMatches("", ""));
}

// An exception that leaves a handler becomes a 500, one log record and one fatal report, and the
// server goes on serving.
TEST(Router, RecoveryAnswers500AndKeepsServing) {
  auto script = std::make_shared<Script>();
  script->Set("ModelHandler.Get", [](Request&) -> Response { throw std::runtime_error("boom"); });
  // Not a std::exception, so there is no text to report and the type's name, "int", is used.
  script->Set("ModelHandler.Update", [](Request&) -> Response { throw 42; });
  auto reporter = std::make_shared<FatalRecorder>();
  RouterConfig c = fullConfig(script);
  c.Reporter = reporter;
  Served s(c);

  struct Case {
    std::string method, panic;
  };
  for (const auto& [method, panic] : std::vector<Case>{{"GET", "boom"}, {"PUT", "int"}}) {
    // GET leads to the handler that throws the exception, PUT to the one that throws a number.
    SCOPED_TRACE(method);
    s.records->Clear();
    {
      // The reporter is called from a server thread, so the list is locked even to empty it.
      std::lock_guard lock(reporter->mu);
      reporter->fatals.clear();
    }
    HttpReply r = s.Call(method, "/api/models/m1");
    EXPECT_EQ(r.status, 500);
    // The client gets a fixed text; "boom" appears only in the log and in the report.
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto all = s.records->All();
    ASSERT_EQ(all.size(), 1u);  // the request log writes nothing for it
    EXPECT_EQ(all[0].level, logging::Level::Error);
    EXPECT_EQ(all[0].message, "panic recovered");
    EXPECT_EQ(keys(all[0]), (std::vector<std::string>{"panic", "stack", "method", "path"}));
    EXPECT_EQ(text(all[0], "panic"), panic);
    EXPECT_NE(text(all[0], "stack"), "");
    EXPECT_EQ(text(all[0], "method"), method);
    EXPECT_EQ(text(all[0], "path"), "/api/models/m1");
    std::lock_guard lock(reporter->mu);
    ASSERT_EQ(reporter->fatals.size(), 1u);
    EXPECT_EQ(reporter->fatals[0].message, "panic: " + panic);
    EXPECT_NE(reporter->fatals[0].stack, "");
    // The report's context holds the method and path and nothing else.
    EXPECT_EQ(reporter->fatals[0].context, (telemetry::EventContext{{"method", method}, {"path", "/api/models/m1"}}));
  }
  // Another request on the same server still works after two failures.
  EXPECT_EQ(s.Call("GET", "/api/models").body, "ModelHandler.List");

  // Without a reporter the failure is still logged and answered.
  RouterConfig bare = fullConfig(script);
  // The config has no Reporter, so recovery must manage without one.
  Served quiet(bare);
  EXPECT_EQ(quiet.Call("GET", "/api/models/m1").status, 500);
  EXPECT_EQ(quiet.records->WithMessage("panic recovered").size(), 1u);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The first message a client has to send: {"type":"auth","token":"..."}.
std::string authMessage(const std::string& token) { return json::dump(json::Json{{"type", "auth"}, {"token", token}}); }

class EventSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterConfig c = fullConfig(std::make_shared<Script>());
    // Short, so that the client which stays silent is closed well within the 3 s its test waits
    // for.
    c.WebSocket.auth_wait = 300ms;
    // Kept so that tests can broadcast and count clients on the very hub the router uses.
    hub = c.Hub;
    served = std::make_unique<Served>(c);
  }
  // Without an argument the handshake carries no Origin field at all, which is accepted like an
  // allowed one.
  std::unique_ptr<WsClient> connect(std::optional<std::string> origin = std::nullopt) {
    auto c = WsClient::Connect(served->port(), {.origin = std::move(origin)});
    CVX_EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }
  std::shared_ptr<ws::Hub> hub;
  std::unique_ptr<Served> served;
};

// Access takes two steps: the origin is judged during the handshake, with a 403, and the token in
// the first message after it.
TEST_F(EventSocket, OriginRuleThenTokenInTheFirstMessage) {
  auto refused = WsClient::Connect(served->port(), {.origin = "http://evil.example"});
  ASSERT_FALSE(refused.has_value());
  // The typed error tells a handshake the server refused from a connection that failed for some
  // other reason.
  const auto* why = as<cvx::testing::HandshakeRefused>(refused.error());
  ASSERT_NE(why, nullptr) << refused.error().text();
  EXPECT_EQ(why->status, 403);

  auto allowed = connect("http://localhost:5173");
  auto without = connect();
  ASSERT_TRUE(allowed && without);
  for (auto* c : {allowed.get(), without.get()}) {
    // A browser's WebSocket cannot set an Authorization header, which is why the token goes into a
    // message.
    ASSERT_TRUE(c->Write(authMessage(kToken)).has_value());
    ASSERT_THAT(c->Read(2s), IsOkAndHolds(R"({"type":"auth_ok"})"));
  }
  EXPECT_EQ(hub->ClientCount(), 2u);  // admitted before the acknowledgement
  // Both clients have read their acknowledgement, so both are registered and must receive this.
  hub->Broadcast(json::Json{{"type", "progress"}, {"seq", 1}});
  for (auto* c : {allowed.get(), without.get()}) {
    auto m = c->Read(2s);
    ASSERT_THAT(m, IsOkAndHolds(R"({"type":"progress","seq":1})"));
  }
  // Each connection's record is written once it is handed over, with status 200: the handler holds no thread
  // for the connection's life.
  auto records = served->records->WithMessage("http request");
  // Both sockets are still open here, so the records cannot have waited for their end.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(text(rec, "route"), "/ws");
    EXPECT_EQ(attr(rec, "status")->int_value(), 200);
  }
  CVX_ASSERT_OK(allowed->Close(1000));
}

// Five wrong starts must end alike: no message received, close code 1008 and no client left on the
// hub.
TEST_F(EventSocket, WithoutTheTokenFirstTheConnectionIsClosed) {
  struct Case {
    std::string name;
    std::optional<std::string> first;  // nothing: silence
  };
  // The bare token is the right secret in the wrong form, and the "subscribe" message has it under
  // the wrong type; neither is enough.
  const std::vector<Case> cases = {
      {"bare token", std::string(kToken)},
      {"another token", authMessage("other")},
      {"another type", R"({"type":"subscribe","token":")" + std::string(kToken) + "\"}"},
      {"token as a number", R"({"type":"auth","token":1})"},
      {"silence", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client);
    if (c.first) {
      CVX_ASSERT_OK(client->Write(*c.first));
    }
    // Sent while the client is connected but not admitted. Had it been registered too early, the
    // read below would return this message.
    hub->Broadcast(json::Json{{"type", "secret"}});
    auto m = client->Read(3s);
    EXPECT_FALSE(m.has_value()) << *m;
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(client->close_code(), 1008);
    EXPECT_EQ(hub->ClientCount(), 0u);
  }
  // The token appears in no record.
  for (const auto& rec : served->records->All()) {
    for (const auto& a : rec.attrs) {
      EXPECT_EQ(json::dump(a.value.ToJSON()).find(kToken), std::string::npos) << rec.message << " " << a.key;
    }
  }
}

// The same rule as for requests: an empty configured token is not matched by an empty one.
TEST(EventSocketEmptyToken, AdmitsNobody) {
  RouterConfig c = fullConfig(std::make_shared<Script>());
  c.Token = "";
  Served s(c);
  auto client = WsClient::Connect(s.port(), {});
  CVX_ASSERT_OK(client);
  CVX_ASSERT_OK((*client)->Write(authMessage("")));
  // The handshake succeeded, so the refusal has to show as a close after the first message.
  EXPECT_FALSE((*client)->Read(3s).has_value());
  EXPECT_EQ((*client)->close_code(), 1008);
}

}  // namespace
}  // namespace cvx::api
