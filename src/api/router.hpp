// The backend's one HTTP handler: the request steps, /health, the event WebSocket and the API under /api.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "http/message.hpp"
#include "http/origins.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "telemetry/client.hpp"
#include "ws/client.hpp"
#include "ws/hub.hpp"

namespace cvx::api {

// The default allowed origins: any port of http://localhost, then the desktop web view's origin.
std::vector<std::string> DefaultAllowedOrigins();

struct CORSConfig {
  // Exact origins, or origins where "*" stands for any text; letter case is ignored. Empty: the default list.
  std::vector<std::string> AllowedOrigins;
};

// Every reference may be absent: an absent handler's routes answer 501, or do not exist for the review
// handlers and the analysis export.
struct RouterConfig {
  logging::Logger Logger;
  std::shared_ptr<::cvx::telemetry::Reporter> Reporter;  // told of every recovered failure
  CORSConfig CORS;
  std::shared_ptr<::cvx::api::ConnectionHandler> ConnectionHandler;
  std::shared_ptr<::cvx::api::ModelHandler> ModelHandler;
  std::shared_ptr<::cvx::api::TransferHandler> TransferHandler;
  std::shared_ptr<::cvx::api::ScheduleHandler> ScheduleHandler;
  std::shared_ptr<::cvx::api::ConfigHandler> ConfigHandler;
  std::shared_ptr<::cvx::api::MigrationHandler> MigrationHandler;
  std::shared_ptr<::cvx::api::AnalyzeHandler> AnalyzeHandler;
  std::shared_ptr<::cvx::api::LogHandler> LogHandler;
  std::shared_ptr<::cvx::api::TypeAnalysisHandler> TypeAnalysisHandler;
  std::shared_ptr<::cvx::api::TransferSchemaHandler> TransferSchemaHandler;
  std::shared_ptr<::cvx::api::AnalyticsHandler> AnalyticsHandler;
  std::shared_ptr<::cvx::api::DestinationRoutingHandler> DestinationRoutingHandler;
  std::shared_ptr<::cvx::api::RejectedRowHandler> RejectedRowHandler;
  std::shared_ptr<::cvx::api::FindingHandler> FindingHandler;
  std::shared_ptr<::cvx::api::SchemaRepairHandler> SchemaRepairHandler;
  std::shared_ptr<::cvx::api::AnalysisExportHandler> AnalysisExportHandler;
  std::shared_ptr<::cvx::ws::Hub> Hub;
  // The API token of this run: every request but a CORS preflight carries it as "Authorization: Bearer
  // <token>", the event WebSocket in its first message. Empty admits nothing.
  std::string Token;
  // The event WebSocket's connection constants (tests shorten the times).
  ::cvx::ws::Settings WebSocket;
};

// What the router composes a route's handler from: the configuration and the origins it admits.
struct Composed {
  const RouterConfig& config;
  const http::AllowedOrigins& origins;
};

// What a route answers when the record behind it was not composed.
enum class WhenAbsent {
  NotImplemented,  // 501 {"error":"not implemented"}
  NoRoute,         // the route does not exist: 404, or 405 where the path has other methods
};

// One row of the route table: a method, a path pattern (segments fixed or {name}; a final "/" answers with
// and without it), and the operation it calls.
struct Route {
  std::string_view method;
  std::string_view pattern;
  // The route's handler from the composed records; an empty handler when its record is absent.
  http::Handler (*bind)(const Composed&);
  WhenAbsent absent = WhenAbsent::NotImplemented;
  // The most bytes the request's body may hold; 0 is the default, kDefaultBodyLimit.
  std::size_t max_body = 0;
};

// Every route of the backend, in the order the router registers them.
std::span<const Route> RouteTable();

// Registers the table's rows on a fresh handler; exposed so that a table can be checked on its own.
http::Handler ServeRoutes(std::span<const Route> routes, const Composed& composed);

// Builds the router once; the handler it returns is read-only and serves any number of threads at once.
http::Handler NewRouter(RouterConfig config);

// A route's body limit unless its row says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;

// The most bytes a request's body may hold on the route of the table that answers method and path (the
// default where none does).
size_t BodyLimit(std::string_view method, std::string_view path);

// The check the server runs on a request's header before reading its body: the router's Host, Origin and
// token guard, and BodyLimit. Give it to the server beside NewRouter's handler.
http::HeadCheck NewHeadCheck(const RouterConfig& config);

}  // namespace cvx::api
