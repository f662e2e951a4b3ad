/*
 * Turns a failure of any kind into one tool result. classifyAppError picks the code and the
 * details, to_json lays them out, and appErrorToToolResult writes them as text. Connection and
 * introspection messages pass through sanitizeMessage on the way, while an AppError keeps the
 * message its maker gave it.
 */
#include "mcp/tools/errors.hpp"

#include <re2/re2.h>

#include "base/unicode.hpp"
#include "mcp/conn/errors.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {

json::Json AppError::to_json() const {
  json::Json j = json::Json::object();
  j["code"] = Code;
  j["message"] = Message;
  j["retryable"] = Retryable;
  j["details"] = Details;
  return j;
}

AppError classifyAppError(const Error& err) {
  if (const auto* c = as<conn::ConnectionError>(err))
    return {c->Code, sanitizeMessage(c->Message), c->Retryable, nullptr};
  if (const auto* i = as<conn::IntrospectionError>(err)) {
    json::Json details = json::Json::object();
    details["tables"] = json::to_value(i->Tables);
    return {CodeIntrospection, sanitizeMessage(i->Message), false, std::move(details)};
  }
  if (const auto* a = as<AppError>(err)) return *a;
  return {CodeInternal, "Erreur interne du serveur", false, nullptr};
}

server::ToolResult appErrorToToolResult(const AppError& err) {
  std::string text;
  try {
    text = json::dump(err.to_json());
  } catch (...) {  // the writer of a details value that cannot be written
    // The constant is already JSON text, so this path needs no writer; the code and message of err
    // are lost.
    text = InternalErrorText;
  }
  return server::ToolResult::text(std::move(text), true);
}

server::ToolResult WrapError(const Error& err) { return appErrorToToolResult(classifyAppError(err)); }

std::string sanitizeMessage(std::string_view text) {
  static const RE2 sourceFile(R"re((?:[A-Za-z]:)?[/\\][\w/\\.\-]+\.(?:cpp|hpp)(?::\d+)?)re");
  static const RE2 qualifiedName(R"re(\b\w+\.(\(\*?\w+\)\.)?[A-Z]\w+\b)re");
  std::string s(text);
  RE2::GlobalReplace(&s, sourceFile, "");
  RE2::GlobalReplace(&s, qualifiedName, "");
  constexpr size_t kLimit = 500, kKept = 497;
  size_t points = 0, cut = 0;
  for (size_t i = 0; i < s.size(); ++points) {
    // Notes the byte where the 498th code point starts, so the cut never splits a multi-byte
    // character. A text of 499 points stays whole; one of 501 keeps 497 and the dots.
    if (points == kKept) cut = i;
    i += unicode::decode_rune(s, i).second;
  }
  if (points > kLimit) {
    s.resize(cut);
    s += "...";
  }
  return s;
}

}  // namespace cvx::mcp::tools
