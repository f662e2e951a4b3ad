/*
 * Turns the export text of a request into an analysis in one pass: decode the body, refuse blank
 * input, parse, then run the engine on the parsed schema. The handler has no fields, so nothing
 * carries over between requests. A bad body gives 400, text the parser refuses gives 422.
 */
#include "api/handlers/analyze.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "analyzer/engine/engine.hpp"
#include "analyzer/parser/parser.hpp"
#include "api/handlers/respond.hpp"
#include "base/unicode.hpp"

namespace cvx::api {

namespace {

struct AnalyzeRequest {
  std::string Input;
  std::optional<std::string> Format;
  // Two key forms of one setting: target_db wins whenever its key is present, even empty.
  std::optional<std::string> TargetDB;
  std::optional<std::string> TargetDb;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("input", &AnalyzeRequest::Input), Key("format", &AnalyzeRequest::Format),
                      Key("target_db", &AnalyzeRequest::TargetDB), Key("targetDb", &AnalyzeRequest::TargetDb)};
  }
};

class EngineAnalyzeHandler final : public AnalyzeHandler {
 public:
  Response Analyze(Request& r) override {
    AnalyzeRequest body;
    if (auto d = decodeJSON(r, body); !d) return writeInvalidBody(d.error(), "invalid request body");
    if (unicode::trim_space(body.Input).empty())
      return writeCodeMessage(400, "EMPTY_INPUT", "input field is required and must not be empty");

    std::optional<std::string_view> format;
    // The view points into body.Format, so body must outlive the Parse call. An absent key leaves
    // format unset.
    if (body.Format) format = *body.Format;
    auto schema = analyzer::parser::Parse(body.Input, format);
    if (!schema) {
      const auto* parseErr = as<analyzer::parser::ParseError>(schema.error());
      std::string code = parseErr ? parseErr->Code : std::string(analyzer::parser::CodeParseError);
      return writeCodeMessage(422, code, schema.error().text());
    }

    std::optional<std::string> target = body.TargetDB ? body.TargetDB : body.TargetDb;
    std::optional<std::string_view> targetView;
    // With target_db "" and targetDb "x", the empty one is chosen above, the view stays unset and
    // "x" is ignored.
    if (target && !target->empty()) targetView = *target;
    return writeJSON(200, analyzer::engine::Analyze(*schema, targetView));
  }
};

}  // namespace

std::shared_ptr<AnalyzeHandler> NewAnalyzeHandler() { return std::make_shared<EngineAnalyzeHandler>(); }

}  // namespace cvx::api
