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

http::Response health(Request&) {
  http::Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = "{\"status\":\"ok\"}\n";
  return r;
}

// The operation of a shared handler record as a route handler.
template <class H>
http::Handler op(const std::shared_ptr<H>& h, Response (H::*fn)(Request&)) {
  return [h, fn](Request& r) { return ((*h).*fn)(r); };
}

void placeholders(Mux& m, std::initializer_list<std::pair<std::string_view, std::string_view>> routes) {
  for (const auto& [method, pattern] : routes) m.Handle(method, pattern, notImplemented);
}

void connectionRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.ConnectionHandler;
  if (!h) {
    placeholders(g, {{"GET", "/"},
                     {"POST", "/"},
                     {"GET", "/{id}"},
                     {"PUT", "/{id}"},
                     {"DELETE", "/{id}"},
                     {"POST", "/{id}/test"},
                     {"GET", "/{id}/databases"},
                     {"GET", "/{id}/tables"}});
    return;
  }
  using H = ::cvx::api::ConnectionHandler;
  g.Handle("GET", "/", op(h, &H::List));
  g.Handle("POST", "/", op(h, &H::Create));
  g.Handle("PUT", "/{id}", op(h, &H::Update));
  g.Handle("DELETE", "/{id}", op(h, &H::Delete));
  g.Handle("POST", "/{id}/test", op(h, &H::Test));
  g.Handle("GET", "/{id}/databases", op(h, &H::Databases));
  g.Handle("GET", "/{id}/tables", op(h, &H::Tables));
  g.Handle("GET", "/{id}/table-schema", op(h, &H::TableSchema));
  g.Handle("GET", "/{id}/table-preview", op(h, &H::TablePreview));
  if (const auto& d = c.DestinationRoutingHandler) {
    using D = ::cvx::api::DestinationRoutingHandler;
    g.Handle("GET", "/{id}/namespaces", op(d, &D::ListNamespaces));
    g.Handle("POST", "/{id}/namespaces/resolve", op(d, &D::ResolveNamespace));
  } else {
    placeholders(g, {{"GET", "/{id}/namespaces"}, {"POST", "/{id}/namespaces/resolve"}});
  }
}

void modelRoutes(Mux& g, const RouterConfig& c) {
  if (const auto& e = c.AnalysisExportHandler) {
    using E = ::cvx::api::AnalysisExportHandler;
    g.Route("/{id}", [&](Mux& one) {
      one.Handle("POST", "/analysis-export/preview", op(e, &E::Preview));
      one.Handle("POST", "/analysis-export/apply", op(e, &E::Apply));
    });
  }
  const auto& h = c.ModelHandler;
  if (!h) {
    placeholders(g, {{"GET", "/"},
                     {"POST", "/"},
                     {"GET", "/{id}"},
                     {"PUT", "/{id}"},
                     {"DELETE", "/{id}"},
                     {"POST", "/{id}/preflight"},
                     {"POST", "/{id}/preflight-runs"},
                     {"GET", "/{id}/preflight-runs/{runId}"},
                     {"DELETE", "/{id}/preflight-runs/{runId}"},
                     {"POST", "/{id}/destination-preflight"},
                     {"GET", "/{id}/history"},
                     {"POST", "/{id}/analyze-types"}});
    return;
  }
  using H = ::cvx::api::ModelHandler;
  g.Handle("GET", "/", op(h, &H::List));
  g.Handle("POST", "/", op(h, &H::Create));
  g.Handle("GET", "/{id}", op(h, &H::Get));
  g.Handle("PUT", "/{id}", op(h, &H::Update));
  g.Handle("DELETE", "/{id}", op(h, &H::Delete));
  g.Handle("POST", "/{id}/duplicate", op(h, &H::Duplicate));
  g.Handle("POST", "/{id}/preflight", op(h, &H::Preflight));
  g.Handle("POST", "/{id}/preflight-runs", op(h, &H::StartPreflightRun));
  g.Handle("GET", "/{id}/preflight-runs/{runId}", op(h, &H::GetPreflightRun));
  g.Handle("DELETE", "/{id}/preflight-runs/{runId}", op(h, &H::CancelPreflightRun));
  if (const auto& d = c.DestinationRoutingHandler) {
    g.Handle("POST", "/{id}/destination-preflight", op(d, &::cvx::api::DestinationRoutingHandler::PreflightModel));
  } else {
    g.Handle("POST", "/{id}/destination-preflight", notImplemented);
  }
  g.Handle("PUT", "/{id}/active-schema", op(h, &H::SetActiveSchema));
  if (const auto& t = c.TransferHandler) {
    g.Handle("GET", "/{id}/history", op(t, &::cvx::api::TransferHandler::ModelHistory));
  } else {
    g.Handle("GET", "/{id}/history", op(h, &H::History));
  }
  if (const auto& a = c.TypeAnalysisHandler) {
    g.Handle("POST", "/{id}/analyze-types", op(a, &::cvx::api::TypeAnalysisHandler::AnalyzeTypes));
  } else {
    g.Handle("POST", "/{id}/analyze-types", notImplemented);
  }
}

void transferSchemaRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.TransferSchemaHandler;
  if (!h) {
    placeholders(g, {{"POST", "/"}, {"GET", "/"}, {"GET", "/{id}"}, {"PUT", "/{id}"}, {"DELETE", "/{id}"}});
    return;
  }
  using H = ::cvx::api::TransferSchemaHandler;
  g.Handle("POST", "/", op(h, &H::Create));
  g.Handle("GET", "/", op(h, &H::List));
  g.Handle("GET", "/{id}", op(h, &H::GetByID));
  g.Handle("PUT", "/{id}", op(h, &H::Update));
  g.Handle("DELETE", "/{id}", op(h, &H::Delete));
}

void jobRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.TransferHandler;
  if (!h) {
    placeholders(g, {{"GET", "/"}, {"POST", "/"}, {"GET", "/{id}"}, {"POST", "/{id}/cancel"}});
    return;
  }
  using H = ::cvx::api::TransferHandler;
  g.Handle("GET", "/", op(h, &H::ListJobs));
  g.Handle("POST", "/", op(h, &H::StartJob));
  g.Handle("GET", "/{id}", op(h, &H::GetJob));
  g.Handle("POST", "/{id}/cancel", op(h, &H::CancelJob));
  g.Handle("GET", "/{id}/target-results/{resultID}/schema", op(h, &H::TargetResultSchema));
  g.Handle("GET", "/{id}/target-results/{resultID}/preview", op(h, &H::TargetResultPreview));
}

void transferRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.TransferHandler;
  if (!h) {
    placeholders(g, {{"DELETE", "/history"},
                     {"POST", "/{id}/cancel"},
                     {"POST", "/{id}/retry"},
                     {"POST", "/{id}/retry-failed"},
                     {"POST", "/{id}/replay"},
                     {"POST", "/{id}/dry-run"}});
    return;
  }
  using H = ::cvx::api::TransferHandler;
  g.Handle("DELETE", "/history", op(h, &H::ClearHistory));
  g.Handle("POST", "/{id}/cancel", op(h, &H::CancelJob));
  g.Handle("POST", "/{id}/retry", op(h, &H::RetryJob));
  g.Handle("POST", "/{id}/retry-failed", op(h, &H::RetryFailed));
  g.Handle("POST", "/{id}/replay", op(h, &H::ReplayJob));
  g.Handle("POST", "/{id}/dry-run", op(h, &H::DryRunTransfer));
  // The review handlers' own routes.
  if (const auto& r = c.RejectedRowHandler) {
    using R = ::cvx::api::RejectedRowHandler;
    g.Handle("GET", "/{id}/rejected-rows", op(r, &R::List));
    g.Handle("GET", "/{id}/rejected-rows/export", op(r, &R::Export));
    g.Handle("POST", "/{id}/rejected-rows/replay", op(r, &R::Replay));
    g.Handle("PATCH", "/{id}/rejected-rows/{rowId}", op(r, &R::Patch));
  }
  if (const auto& f = c.FindingHandler) {
    using F = ::cvx::api::FindingHandler;
    g.Handle("GET", "/{id}/findings/{findingId}/alignment", op(f, &F::Preview));
    g.Handle("POST", "/{id}/findings/{findingId}/alignment", op(f, &F::Apply));
    g.Handle("POST", "/{id}/findings/{findingId}/ignore", op(f, &F::Ignore));
  }
  if (const auto& s = c.SchemaRepairHandler) {
    using S = ::cvx::api::SchemaRepairHandler;
    g.Handle("GET", "/schema-repair-engines", op(s, &S::Engines));
    g.Handle("GET", "/{id}/schema-repair", op(s, &S::Preview));
    g.Handle("POST", "/{id}/schema-repair", op(s, &S::Apply));
  }
}

void scheduleRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.ScheduleHandler;
  if (!h) {
    placeholders(g, {{"GET", "/"},
                     {"POST", "/"},
                     {"GET", "/{id}"},
                     {"PUT", "/{id}"},
                     {"DELETE", "/{id}"},
                     {"POST", "/{id}/toggle"}});
    return;
  }
  using H = ::cvx::api::ScheduleHandler;
  g.Handle("GET", "/", op(h, &H::List));
  g.Handle("POST", "/", op(h, &H::Create));
  g.Handle("GET", "/{id}", op(h, &H::Get));
  g.Handle("PUT", "/{id}", op(h, &H::Update));
  g.Handle("DELETE", "/{id}", op(h, &H::Delete));
  g.Handle("POST", "/{id}/toggle", op(h, &H::Toggle));
}

void configRoutes(Mux& g, const RouterConfig& c) {
  const auto& h = c.ConfigHandler;
  if (!h) {
    placeholders(g, {{"GET", "/smtp"}, {"PUT", "/smtp"}, {"POST", "/export"}, {"POST", "/import"}});
    return;
  }
  using H = ::cvx::api::ConfigHandler;
  g.Handle("GET", "/smtp", op(h, &H::GetSMTP));
  g.Handle("PUT", "/smtp", op(h, &H::UpdateSMTP));
  g.Handle("POST", "/export", op(h, &H::Export));
  g.Handle("POST", "/import", op(h, &H::Import));
}

void apiRoutes(Mux& api, const RouterConfig& c) {
  api.Route("/connections", [&](Mux& g) { connectionRoutes(g, c); });
  api.Route("/models", [&](Mux& g) { modelRoutes(g, c); });
  api.Route("/transfer-schemas", [&](Mux& g) { transferSchemaRoutes(g, c); });
  api.Route("/jobs", [&](Mux& g) { jobRoutes(g, c); });
  api.Route("/transfers", [&](Mux& g) { transferRoutes(g, c); });
  api.Route("/schedules", [&](Mux& g) { scheduleRoutes(g, c); });
  if (const auto& h = c.AnalyticsHandler) {
    api.Handle("POST", "/analytics/event", op(h, &::cvx::api::AnalyticsHandler::TrackEvent));
  } else {
    api.Handle("POST", "/analytics/event", notImplemented);
  }
  api.Route("/config", [&](Mux& g) { configRoutes(g, c); });
  api.Route("/migrations", [&](Mux& g) {
    g.Handle("POST", "/", RetiredRawMigration);
    if (const auto& h = c.MigrationHandler) {
      g.Handle("GET", "/{id}", op(h, &::cvx::api::MigrationHandler::GetMigration));
    } else {
      g.Handle("GET", "/{id}", notImplemented);
    }
  });
  if (const auto& h = c.AnalyzeHandler) {
    api.Handle("POST", "/analyze", op(h, &::cvx::api::AnalyzeHandler::Analyze));
  } else {
    api.Handle("POST", "/analyze", notImplemented);
  }
  if (const auto& h = c.LogHandler) {
    using H = ::cvx::api::LogHandler;
    api.Handle("GET", "/logs/export", op(h, &H::Export));
    api.Handle("GET", "/logs", op(h, &H::List));
    api.Handle("DELETE", "/logs", op(h, &H::Clear));
  } else {
    placeholders(api, {{"GET", "/logs"}, {"DELETE", "/logs"}});
  }
}

}  // namespace

std::vector<std::string> DefaultAllowedOrigins() {
  return {std::string(http::kDefaultAllowedOrigin), std::string(http::kDesktopOrigin)};
}

http::Handler NewRouter(RouterConfig config) {
  if (config.CORS.AllowedOrigins.empty()) config.CORS.AllowedOrigins = DefaultAllowedOrigins();
  http::AllowedOrigins origins(config.CORS.AllowedOrigins);

  auto mux = std::make_shared<Mux>();
  mux->Handle("GET", "/health", health);
  if (config.Hub) {
    mux->Handle("GET", "/ws", ws::Handler(config.Hub, config.Logger, origins, config.Token, config.WebSocket));
  } else {
    mux->Handle("GET", "/ws", notImplemented);
  }
  mux->Route("/api", [&](Mux& api) { apiRoutes(api, config); });

  http::Handler h = [mux](Request& r) { return mux->Serve(r); };
  h = RealIP(std::move(h));
  h = RequestID(std::move(h));
  h = Guard(origins, config.Token, std::move(h));
  h = RequestLog(config.Logger, std::move(h));
  h = CORS(origins, std::move(h));
  h = Recoverer(config.Logger, config.Reporter, std::move(h));
  return h;
}

}  // namespace cvx::api
