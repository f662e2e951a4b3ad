#include "api/handlers/respond.hpp"

#include <charconv>
#include <cmath>

#include "base/format.hpp"
#include "domain/errors.hpp"

namespace cvx::api {
namespace {

bool holdsNonFinite(const json::Json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (holdsNonFinite(e)) return true;
    }
  }
  return false;
}

// JSON has no NaN or infinity: such a float becomes the text of its kind.
void replaceNonFinite(json::Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) j = "NaN";
    else if (std::isinf(d)) j = d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (j.is_structured()) {
    for (auto& e : j) replaceNonFinite(e);
  }
}

http::Response jsonAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

}  // namespace

http::Response writeJSON(int status, const json::Json& value) {
  if (!holdsNonFinite(value)) return jsonAnswer(status, json::dump(value));
  json::Json copy = value;
  replaceNonFinite(copy);
  return jsonAnswer(status, json::dump(copy));
}

http::Response writeError(int status, std::string_view error, std::string_view code) {
  json::Json body = json::Json::object();
  if (!code.empty()) body["code"] = code;
  body["error"] = error;
  return writeJSON(status, body);
}

http::Response writeStableError(int status, std::string_view error, std::string_view code) {
  json::Json body = json::Json::object();
  body["error"] = error;
  body["code"] = code;
  return writeJSON(status, body);
}

http::Response writePreviewError(int status, std::string_view code, std::string_view error) {
  json::Json body = json::Json::object();
  body["code"] = code;
  body["error"] = error;
  return writeJSON(status, body);
}

http::Response writeCodeMessage(int status, std::string_view code, std::string_view message) {
  json::Json body = json::Json::object();
  body["code"] = code;
  body["message"] = message;
  return writeJSON(status, body);
}

const Error& ErrConnectionValidationUnavailable() {
  static const Error e("connection validation repository unavailable");
  return e;
}

std::optional<http::Response> writeNameTaken(const Error& err) {
  const auto* taken = as<domain::NameTakenError>(err);
  if (taken == nullptr) return std::nullopt;
  return writeStableError(409, taken->UserMessage(), "NAME_ALREADY_USED");
}

http::Response writeConnectionPairError(const Error& err) {
  if (is(err, ErrConnectionValidationUnavailable()))
    return writeCodeMessage(500, "TARGET_VALIDATION_UNAVAILABLE", "target validation is unavailable");
  if (is(err, domain::ErrTargetSGBDUnsupported())) return writeCodeMessage(422, "TARGET_SGBD_UNSUPPORTED", err.text());
  return writeError(400, err.text());
}

bool isNotFound(const Error& err) { return err.text().find("not found") != std::string::npos; }

Error errRequired(std::string_view field) { return Error(sprintf("%s is required", field)); }

int queryParamInt(const http::Request& r, std::string_view name, int def) {
  std::string v = r.QueryValue(name);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return def;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || n <= 0) return def;
  return n;
}

}  // namespace cvx::api
