// The tools analyze_complexity and migration_strategy: the analyzer's advice on an introspected database.
#include "analyzer/engine/engine.hpp"
#include "mcp/tools/errors.hpp"
#include "mcp/tools/strategy.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {
namespace {

namespace sc = analyzer::schema;

// Both parts are decoded from the same flat "arguments" object: PrepareConnection takes the target
// as an extra field beside those of the connection.
struct MigrationStrategyInput {
  ConnectionInput Connection;
  std::optional<std::string> TargetDb;  // absent: no target chosen
};

// An empty list gives [], so callers that want null or no key at all must test for emptiness
// first.
json::Json names(const std::vector<std::string>& list) {
  json::Json a = json::Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

json::Json incompatibilityOutput::to_json() const {
  json::Json j = json::Json::object();
  j["table"] = Table;
  j["column"] = Column;
  j["hfsqlType"] = HfsqlType;
  j["problem"] = Problem;
  j["solution"] = Solution;
  return j;
}

// Builds the reply for a database that has tables. Absent and empty `cycles` look the same to the
// reader: both are written as [].
server::ToolResult marshalStrategyResult(const std::vector<std::string>& order, const std::vector<rankedTarget>& ranked,
                                         const std::vector<incompatibilityOutput>& incompatibilities,
                                         const std::optional<std::vector<std::vector<std::string>>>& cycles) {
  json::Json out = json::Json::object();
  // Only this list turns to null when empty; the other three stay []. The fixed reply for a
  // database without tables writes [] here instead.
  out["migrationOrder"] = order.empty() ? json::Json(nullptr) : names(order);
  json::Json rankedList = json::Json::array();
  for (const auto& r : ranked) rankedList.push_back(r.to_json());
  json::Json recommendation = json::Json::object();
  recommendation["ranked"] = std::move(rankedList);
  out["targetRecommendation"] = std::move(recommendation);
  json::Json problems = json::Json::array();
  for (const auto& i : incompatibilities) problems.push_back(i.to_json());
  out["incompatibilities"] = std::move(problems);
  json::Json loops = json::Json::array();
  if (cycles)
    for (const auto& c : *cycles) loops.push_back(names(c));
  out["circularDependencies"] = std::move(loops);
  return server::ToolResult::text(json::dump(out));
}

// The arguments are completed and checked before IntrospectInput runs, so a bad request is refused
// without the introspection being started. Each failing step ends the call through WrapError.
Result<server::ToolResult> HandleAnalyzeComplexity(const Context& ctx, const std::string& arguments) {
  ConnectionInput in;
  if (auto r = PrepareConnection(arguments, in); !r) return WrapError(r.error());
  auto tables = IntrospectInput(ctx, in);
  if (!tables) return WrapError(tables.error());
  sc::HfsqlSchema schema = convert::ToHfsqlSchema(*tables);
  sc::AnalysisResult result = analyzer::engine::Analyze(schema);
  json::Json scores = json::Json::array();
  for (const auto& s : result.TableScores) {
    json::Json t = json::Json::object();
    t["name"] = s.Table;
    t["complexityLevel"] = s.Level;
    // A table without reasons has no "reasons" key, rather than an empty list.
    if (!s.Reasons.empty()) t["reasons"] = names(s.Reasons);
    scores.push_back(std::move(t));
  }
  json::Json out = json::Json::object();
  out["tables"] = std::move(scores);
  // With no tables there is nothing to score, so the lowest-effort label is set here and the
  // engine's own global score is not consulted.
  out["globalScore"] = tables->empty() ? std::string(sc::ScoreSimple) : result.GlobalScore;
  return server::ToolResult::text(json::dump(out));
}

Result<server::ToolResult> HandleMigrationStrategy(const Context& ctx, const std::string& arguments) {
  MigrationStrategyInput in;
  // The field writes into in.TargetDb while PrepareConnection decodes, so `in` has to be declared
  // first and outlive the call.
  const jsonrpc::Field extra[] = {jsonrpc::OptionalTextField("targetDb", in.TargetDb)};
  if (auto r = PrepareConnection(arguments, in.Connection, extra); !r) return WrapError(r.error());
  // The target is optional, so absent and empty both pass. Anything else must match an entry of
  // TargetEngines to the letter: "Oracle" passes, "oracle" is refused.
  if (in.TargetDb && !in.TargetDb->empty())
    if (auto r = CheckTargetDb(*in.TargetDb); !r) return WrapError(r.error());
  auto tables = IntrospectInput(ctx, in.Connection);
  if (!tables) return WrapError(tables.error());
  // Ends early, before sorting, ranking and analysis. The literal repeats the four keys of
  // marshalStrategyResult by hand, so a key added or renamed there has to change here as well.
  if (tables->empty())
    return server::ToolResult::text(
        R"({"migrationOrder":[],"targetRecommendation":{"ranked":[]},"incompatibilities":[],"circularDependencies":[]})");

  sc::HfsqlSchema schema = convert::ToHfsqlSchema(*tables);
  TableOrder order = TopologicalSort(*tables);
  // Excluded columns do not count towards the ranking: tables of 3 and 2 columns with one of them
  // excluded give 4.
  std::int64_t columns = 0;
  for (const auto& t : schema.Tables)
    for (const auto& c : t.Columns)
      if (!c.Excluded) ++columns;
  std::vector<rankedTarget> ranked = buildRankedRecommendation(schema, columns);

  // The target is handed over as given, on a schema of its own: the analysis appends links to it.
  sc::HfsqlSchema fresh = convert::ToHfsqlSchema(*tables);
  // The call without a target is a separate overload, so an absent target is not passed on as an
  // empty name.
  sc::AnalysisResult result =
      in.TargetDb ? analyzer::engine::Analyze(fresh, *in.TargetDb) : analyzer::engine::Analyze(fresh);
  std::vector<incompatibilityOutput> problems;
  // Only the incompatibilities are taken from this analysis; the order and cycles come from
  // TopologicalSort and the ranking from buildRankedRecommendation.
  for (const auto& i : result.Incompatibilities)
    problems.push_back({i.Table, i.Column, i.HfsqlType, i.Problem, i.Solution});
  return marshalStrategyResult(order.Order, ranked, problems, order.Cycles);
}

}  // namespace cvx::mcp::tools
