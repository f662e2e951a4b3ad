// The destination engines ranked by how much of the schema each takes without a type problem.
#include <algorithm>

#include "analyzer/engine/engine.hpp"
#include "mcp/tools/strategy.hpp"

namespace cvx::mcp::tools {

namespace sc = analyzer::schema;

json::Json rankedTarget::to_json() const {
  json::Json j = json::Json::object();
  j["target"] = Target;
  j["compatibilityScore"] = CompatibilityScore;
  j["reason"] = Reason;
  return j;
}

sc::HfsqlSchema copySchema(const sc::HfsqlSchema& schema) {
  sc::HfsqlSchema out;
  out.Tables.reserve(schema.Tables.size());
  for (const auto& t : schema.Tables) {
    sc::HfsqlTable copy;
    copy.Name = t.Name;
    copy.Columns = t.Columns;
    copy.Indexes = t.Indexes;
    copy.Links = t.Links;
    copy.Triggers = t.Triggers;
    out.Tables.push_back(std::move(copy));
  }
  out.Metadata = schema.Metadata;
  return out;
}

std::vector<rankedTarget> buildRankedRecommendation(const sc::HfsqlSchema& schema, std::int64_t columns) {
  std::vector<rankedTarget> ranked;
  for (const char* target : RankedTargets) {
    // The analysis appends the links it finds to the schema it is given.
    sc::HfsqlSchema copy = copySchema(schema);
    sc::AnalysisResult result = analyzer::engine::Analyze(copy, target);
    double score = 1;
    if (columns != 0) {
      score = 1 - static_cast<double>(result.Incompatibilities.size()) / static_cast<double>(columns);
      score = std::clamp(score, 0.0, 1.0);
    }
    ranked.push_back({target, score, result.TargetRecommendation.Reason});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const rankedTarget& a, const rankedTarget& b) {
    return a.CompatibilityScore > b.CompatibilityScore;
  });
  return ranked;
}

}  // namespace cvx::mcp::tools
