/*
 * Turns a constant table of routes into the backend's one request handler. Each row carries a bind
 * function, which ServeRoutes calls once, while the router is built, to fetch an operation from
 * the composed records; an empty result makes the row answer 501 or drops it, as the row says.
 * NewRouter then wraps the filled mux in the request steps, one around the other, so the step
 * added last sees a request first. Binding reads the configuration through references that last
 * only while NewRouter runs, so a bound handler has to keep its own copies or shared pointers.
 */
#include "api/router.hpp"

#include <utility>

#include "api/middleware/middleware.hpp"
#include "api/mux.hpp"
#include "base/json.hpp"
#include "http/origins.hpp"

namespace cvx::api {

namespace {

// The answer of a route whose handler was not built.
http::Response notImplemented(Request&) { return JSONError(501, "not implemented"); }

// Reads no record, so it answers the same under any configuration. Inside NewRouter it sits behind
// the same steps as the API routes, the token guard included.
http::Response health(Request&) {
  http::Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = "{\"status\":\"ok\"}\n";
  return r;
}

// The operation of a composed handler record, or nothing when the record is absent.
template <auto Record, auto Operation>
http::Handler op(const Composed& c) {
  // This is a reference into the configuration, but the lambda below captures by value and so
  // takes its own shared pointer: the record stays alive as long as the route does, after the
  // configuration is gone.
  const auto& h = c.config.*Record;
  if (!h) return {};
  return [h](Request& r) { return ((*h).*Operation)(r); };
}

// A review record's operation: the review routes exist only beside the transfer handler's.
template <auto Record, auto Operation>
http::Handler review(const Composed& c) {
  // With a RejectedRowHandler composed but no TransferHandler, this returns an empty handler, and
  // the row's kNoRoute then leaves the route out altogether.
  if (!c.config.TransferHandler) return {};
  return op<Record, Operation>(c);
}

http::Handler healthRoute(const Composed&) { return health; }

http::Handler eventSocket(const Composed& c) {
  // An empty handler here makes /ws answer 501, because its row keeps the default for an absent
  // record.
  if (!c.config.Hub) return {};
  return ws::Handler(c.config.Hub, c.config.Logger, c.origins, c.config.Token, c.config.WebSocket);
}

// Ignores the records: starting a migration gets this fixed answer even when a MigrationHandler is
// composed, while reading one by id still goes to that handler.
http::Handler retiredMigration(const Composed&) { return RetiredRawMigration; }

// The transfer handler reads a model's history from the jobs; the model handler serves it without one.
http::Handler modelHistory(const Composed& c) {
  // An empty handler tests false, so the model handler is tried next; with both records absent the
  // result is empty too and the row answers 501.
  if (auto h = op<&RouterConfig::TransferHandler, &TransferHandler::ModelHistory>(c)) return h;
  return op<&RouterConfig::ModelHandler, &ModelHandler::History>(c);
}

// Wraps a handler with a check on the body already read into the request. The limit itself is
// allowed: with kImportBody, 67,108,864 bytes pass and one more gets 413 without reaching the
// handler.
http::Handler limitBody(http::Handler h, std::size_t limit) {
  return [h = std::move(h), limit](Request& r) {
    if (r.body.size() > limit) return JSONError(413, "request body too large");
    return h(r);
  };
}

// RouterConfig names each record after its class.
#define CVX_OP(record, operation) op<&RouterConfig::record, &::cvx::api::record::operation>
// The one name serves twice, as the RouterConfig member and as the class.
// CVX_REVIEW(FindingHandler, Apply) becomes review<&RouterConfig::FindingHandler,
// &::cvx::api::FindingHandler::Apply>, a plain function that fits Route::bind, which lets the
// table be constant.
#define CVX_REVIEW(record, operation) review<&RouterConfig::record, &::cvx::api::record::operation>

constexpr WhenAbsent kNoRoute = WhenAbsent::NoRoute;
// The same value as the field's default; rows spell it out only to reach max_body, which comes
// after it.
constexpr WhenAbsent kAbsent501 = WhenAbsent::NotImplemented;
// The imports of a configuration or an analysis take the server's whole limit.
constexpr std::size_t kImportBody = std::size_t{64} << 20;

// The fields are method, pattern, bind, absent and max_body, in that order. A row that stops after
// bind answers 501 when its record is absent and gets no limit check of its own from ServeRoutes.
// Rows for review records need both CVX_REVIEW and kNoRoute: the macro yields the empty handler,
// the flag turns it into a missing route.
constexpr Route kRoutes[] = {
    {"GET", "/health", healthRoute},
    {"GET", "/ws", eventSocket},
    // Connections. There is no route reading one connection.
    {"GET", "/api/connections/", CVX_OP(ConnectionHandler, List)},
    {"POST", "/api/connections/", CVX_OP(ConnectionHandler, Create)},
    {"PUT", "/api/connections/{id}", CVX_OP(ConnectionHandler, Update)},
    {"DELETE", "/api/connections/{id}", CVX_OP(ConnectionHandler, Delete)},
    {"POST", "/api/connections/{id}/test", CVX_OP(ConnectionHandler, Test)},
    {"GET", "/api/connections/{id}/databases", CVX_OP(ConnectionHandler, Databases)},
    {"GET", "/api/connections/{id}/tables", CVX_OP(ConnectionHandler, Tables)},
    {"GET", "/api/connections/{id}/table-schema", CVX_OP(ConnectionHandler, TableSchema)},
    {"GET", "/api/connections/{id}/table-preview", CVX_OP(ConnectionHandler, TablePreview)},
    {"GET", "/api/connections/{id}/namespaces", CVX_OP(DestinationRoutingHandler, ListNamespaces)},
    {"POST", "/api/connections/{id}/namespaces/resolve", CVX_OP(DestinationRoutingHandler, ResolveNamespace)},
    // Models.
    {"GET", "/api/models/", CVX_OP(ModelHandler, List)},
    {"POST", "/api/models/", CVX_OP(ModelHandler, Create)},
    {"GET", "/api/models/{id}", CVX_OP(ModelHandler, Get)},
    {"PUT", "/api/models/{id}", CVX_OP(ModelHandler, Update)},
    {"DELETE", "/api/models/{id}", CVX_OP(ModelHandler, Delete)},
    {"POST", "/api/models/{id}/duplicate", CVX_OP(ModelHandler, Duplicate)},
    {"POST", "/api/models/{id}/preflight", CVX_OP(ModelHandler, Preflight)},
    {"POST", "/api/models/{id}/preflight-runs", CVX_OP(ModelHandler, StartPreflightRun)},
    {"GET", "/api/models/{id}/preflight-runs/{runId}", CVX_OP(ModelHandler, GetPreflightRun)},
    {"DELETE", "/api/models/{id}/preflight-runs/{runId}", CVX_OP(ModelHandler, CancelPreflightRun)},
    {"POST", "/api/models/{id}/destination-preflight", CVX_OP(DestinationRoutingHandler, PreflightModel)},
    {"PUT", "/api/models/{id}/active-schema", CVX_OP(ModelHandler, SetActiveSchema)},
    {"POST", "/api/models/{id}/analysis-export/preview", CVX_OP(AnalysisExportHandler, Preview), kNoRoute,
     kImportBody},
    {"POST", "/api/models/{id}/analysis-export/apply", CVX_OP(AnalysisExportHandler, Apply), kNoRoute, kImportBody},
    {"GET", "/api/models/{id}/history", modelHistory},
    {"POST", "/api/models/{id}/analyze-types", CVX_OP(TypeAnalysisHandler, AnalyzeTypes)},
    // Transfer schemas.
    {"POST", "/api/transfer-schemas/", CVX_OP(TransferSchemaHandler, Create)},
    {"GET", "/api/transfer-schemas/", CVX_OP(TransferSchemaHandler, List)},
    {"GET", "/api/transfer-schemas/{id}", CVX_OP(TransferSchemaHandler, GetByID)},
    {"PUT", "/api/transfer-schemas/{id}", CVX_OP(TransferSchemaHandler, Update)},
    {"DELETE", "/api/transfer-schemas/{id}", CVX_OP(TransferSchemaHandler, Delete)},
    // Jobs and transfers, with the review records, whose routes exist only when they are composed.
    {"GET", "/api/jobs/", CVX_OP(TransferHandler, ListJobs)},
    {"POST", "/api/jobs/", CVX_OP(TransferHandler, StartJob)},
    {"GET", "/api/jobs/{id}", CVX_OP(TransferHandler, GetJob)},
    {"POST", "/api/jobs/{id}/cancel", CVX_OP(TransferHandler, CancelJob)},
    {"GET", "/api/jobs/{id}/target-results/{resultID}/schema", CVX_OP(TransferHandler, TargetResultSchema)},
    {"GET", "/api/jobs/{id}/target-results/{resultID}/preview", CVX_OP(TransferHandler, TargetResultPreview)},
    {"DELETE", "/api/transfers/history", CVX_OP(TransferHandler, ClearHistory)},
    {"POST", "/api/transfers/{id}/cancel", CVX_OP(TransferHandler, CancelJob)},
    {"POST", "/api/transfers/{id}/retry", CVX_OP(TransferHandler, RetryJob)},
    {"POST", "/api/transfers/{id}/retry-failed", CVX_OP(TransferHandler, RetryFailed)},
    {"POST", "/api/transfers/{id}/replay", CVX_OP(TransferHandler, ReplayJob)},
    {"POST", "/api/transfers/{id}/dry-run", CVX_OP(TransferHandler, DryRunTransfer)},
    {"GET", "/api/transfers/{id}/rejected-rows", CVX_REVIEW(RejectedRowHandler, List), kNoRoute},
    {"GET", "/api/transfers/{id}/rejected-rows/export", CVX_REVIEW(RejectedRowHandler, Export), kNoRoute},
    {"POST", "/api/transfers/{id}/rejected-rows/replay", CVX_REVIEW(RejectedRowHandler, Replay), kNoRoute},
    {"PATCH", "/api/transfers/{id}/rejected-rows/{rowId}", CVX_REVIEW(RejectedRowHandler, Patch), kNoRoute},
    {"GET", "/api/transfers/{id}/findings/{findingId}/alignment", CVX_REVIEW(FindingHandler, Preview), kNoRoute},
    {"POST", "/api/transfers/{id}/findings/{findingId}/alignment", CVX_REVIEW(FindingHandler, Apply), kNoRoute},
    {"POST", "/api/transfers/{id}/findings/{findingId}/ignore", CVX_REVIEW(FindingHandler, Ignore), kNoRoute},
    {"GET", "/api/transfers/schema-repair-engines", CVX_REVIEW(SchemaRepairHandler, Engines), kNoRoute},
    {"GET", "/api/transfers/{id}/schema-repair", CVX_REVIEW(SchemaRepairHandler, Preview), kNoRoute},
    {"POST", "/api/transfers/{id}/schema-repair", CVX_REVIEW(SchemaRepairHandler, Apply), kNoRoute},
    // Schedules, configuration and the rest.
    {"GET", "/api/schedules/", CVX_OP(ScheduleHandler, List)},
    {"POST", "/api/schedules/", CVX_OP(ScheduleHandler, Create)},
    {"GET", "/api/schedules/{id}", CVX_OP(ScheduleHandler, Get)},
    {"PUT", "/api/schedules/{id}", CVX_OP(ScheduleHandler, Update)},
    {"DELETE", "/api/schedules/{id}", CVX_OP(ScheduleHandler, Delete)},
    {"POST", "/api/schedules/{id}/toggle", CVX_OP(ScheduleHandler, Toggle)},
    {"POST", "/api/analytics/event", CVX_OP(AnalyticsHandler, TrackEvent)},
    {"GET", "/api/config/smtp", CVX_OP(ConfigHandler, GetSMTP)},
    {"PUT", "/api/config/smtp", CVX_OP(ConfigHandler, UpdateSMTP)},
    {"POST", "/api/config/export", CVX_OP(ConfigHandler, Export)},
    {"POST", "/api/config/import", CVX_OP(ConfigHandler, Import), kAbsent501, kImportBody},
    {"POST", "/api/migrations/", retiredMigration},
    {"GET", "/api/migrations/{id}", CVX_OP(MigrationHandler, GetMigration)},
    {"POST", "/api/analyze", CVX_OP(AnalyzeHandler, Analyze), kAbsent501, kImportBody},
    {"GET", "/api/logs/export", CVX_OP(LogHandler, Export)},
    {"GET", "/api/logs", CVX_OP(LogHandler, List)},
    {"DELETE", "/api/logs", CVX_OP(LogHandler, Clear)},
};

#undef CVX_OP
#undef CVX_REVIEW

}  // namespace

std::vector<std::string> DefaultAllowedOrigins() {
  return {std::string(http::kDefaultAllowedOrigin), std::string(http::kDesktopOrigin)};
}

// The span views an array of static storage, so it stays valid for the whole run.
std::span<const Route> RouteTable() { return kRoutes; }

http::Handler ServeRoutes(std::span<const Route> routes, const Composed& composed) {
  // Shared, because the returned closure owns the mux: copies of the closure serve from the same
  // one. It is filled only in the loop below, before anything can be served.
  auto mux = std::make_shared<Mux>();
  for (const Route& route : routes) {
    http::Handler h = route.bind(composed);
    if (!h) {
      // Skipping the row leaves the mux unaware of it, unlike a 501, which is a registered route.
      if (route.absent == WhenAbsent::NoRoute) continue;
      h = notImplemented;
    }
    // The limit goes around whatever was chosen above, the 501 answer included: an import over 64
    // MiB gets 413 even when no ConfigHandler is composed.
    if (route.max_body > 0) h = limitBody(std::move(h), route.max_body);
    mux->Handle(route.method, route.pattern, std::move(h));
  }
  return [mux](Request& r) { return mux->Serve(r); };
}

http::Handler NewRouter(RouterConfig config) {
  // Must come before the origins are built from the list. The configuration was taken by value, so
  // the caller's own list stays as it was.
  if (config.CORS.AllowedOrigins.empty()) config.CORS.AllowedOrigins = DefaultAllowedOrigins();
  http::AllowedOrigins origins(config.CORS.AllowedOrigins);

  http::Handler h = ServeRoutes(RouteTable(), Composed{config, origins});
  // From here each line puts a new step outside the previous ones. A request therefore passes
  // Recoverer, CORS, RequestLog, Guard, RequestID and RealIP before the mux, and the response
  // returns the other way.
  h = RealIP(std::move(h));
  h = RequestID(std::move(h));
  // Inside CORS and RequestLog, so a refusal made here still travels back through both; what Guard
  // answers itself does not reach the routes.
  h = Guard(origins, config.Token, std::move(h));
  h = RequestLog(config.Logger, std::move(h));
  h = CORS(origins, std::move(h));
  // Outermost, so that an exception from a route or from a step inside it can still be caught
  // here.
  h = Recoverer(config.Logger, config.Reporter, std::move(h));
  return h;
}

}  // namespace cvx::api
