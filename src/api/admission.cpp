// What the server learns of the routes before it reads a body: their body limits and the guard.
#include "api/middleware/middleware.hpp"
#include "api/router.hpp"

namespace cvx::api {

namespace {

constexpr size_t kSmallBody = 1 << 20;
constexpr size_t kImportBody = 64 << 20;

// Whether the path is /api/models/{id}/analysis-export/<last>.
bool analysisExportPath(std::string_view path, std::string_view last) {
  constexpr std::string_view kPrefix = "/api/models/";
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  return path.substr(slash) == std::string("/analysis-export/").append(last);
}

}  // namespace

size_t BodyLimit(std::string_view method, std::string_view path) {
  if (method != "POST") return kSmallBody;
  if (path == "/api/config/import" || path == "/api/analyze") return kImportBody;
  if (analysisExportPath(path, "preview") || analysisExportPath(path, "apply")) return kImportBody;
  return kSmallBody;
}

http::HeadCheck NewHeadCheck(const RouterConfig& config) {
  std::vector<std::string> allowed = config.CORS.AllowedOrigins;
  if (allowed.empty()) allowed = DefaultAllowedOrigins();
  return HeadGuard(config.Logger, http::AllowedOrigins(allowed), config.Token, BodyLimit);
}

}  // namespace cvx::api
