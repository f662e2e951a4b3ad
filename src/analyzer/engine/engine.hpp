// The analysis of an HFSQL schema: inventory, type incompatibilities, implicit links, table and
// schema scores, top risks, a recommended destination and effort estimates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/schema/schema.hpp"

namespace cvx::analyzer::engine {

// The whole analysis for a destination (absent: "PostgreSQL"; any other text is used as given).
// Appends the implicit links it finds to the tables of `db`: analyse a copy of a schema you keep.
schema::AnalysisResult Analyze(schema::HfsqlSchema& db, std::optional<std::string_view> target = std::nullopt);

// Type incompatibilities in table and column order, one per distinct table, column and type.
std::vector<schema::Incompatibility> DetectIncompatibilities(const schema::HfsqlSchema& db, std::string_view target);

struct ImplicitLinks {
  std::vector<schema::HfsqlLink> Links;
  std::vector<schema::Incompatibility> Incompatibilities;  // one critical entry per link
};
// Relations expressed only by column names such as IDClient, in discovery order.
ImplicitLinks DetectImplicitLinks(const schema::HfsqlSchema& db, std::string_view target);

schema::TableScore ScoreTable(const std::vector<schema::Incompatibility>& incompatibilities,
                              const std::vector<schema::HfsqlLink>& implicit_links, const schema::HfsqlTable& table);
schema::GlobalScore ComputeGlobalScore(const std::vector<schema::TableScore>& scores);
schema::DurationEstimate ComputeDurationEstimate(std::string_view global_score);
schema::TargetRecommendation ComputeRecommendation(const schema::HfsqlSchema& db,
                                                   std::optional<std::string_view> target);
// At most five risks, in a fixed order.
std::vector<schema::RiskItem> ComputeTopRisks(const std::vector<schema::Incompatibility>& incompatibilities,
                                              const std::vector<schema::TableScore>& scores,
                                              const schema::HfsqlSchema& db,
                                              const std::vector<schema::HfsqlLink>& implicit_links);

}  // namespace cvx::analyzer::engine
