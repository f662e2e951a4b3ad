// What the migration strategy is made of: an order of the tables that puts referenced tables first, the
// cycles that prevent one, and the destination engines ranked by compatibility.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analyzer/schema/schema.hpp"
#include "mcp/convert/meta.hpp"
#include "mcp/server/server.hpp"

namespace cvx::mcp::tools {

// The engines ranked, in the order that equal scores keep.
inline constexpr const char* RankedTargets[] = {"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle"};

struct rankedTarget {
  std::string Target;
  double CompatibilityScore = 0;  // from 0 to 1
  std::string Reason;

  json::Json to_json() const;
};

// A type problem of the chosen destination, without its severity.
struct incompatibilityOutput {
  std::string Table;
  std::string Column;
  std::string HfsqlType;
  std::string Problem;
  std::string Solution;

  json::Json to_json() const;
};

struct TableOrder {
  std::vector<std::string> Order;                               // referenced tables first
  std::optional<std::vector<std::vector<std::string>>> Cycles;  // absent when every table is ordered
};

// Each table's referenced tables, one edge per pair, in the order the keys give them.
using Dependencies = std::map<std::string, std::vector<std::string>>;

// Kahn's algorithm over the foreign keys; self-references and keys to unknown tables make no edge. Tables
// caught in a cycle, or depending on one, are left out of the order, and the cycles are given.
TableOrder TopologicalSort(const std::vector<convert::TableMeta>& tables);

// One search per remaining table not yet visited, in the given order; each found cycle is a list of
// names whose last repeats its first. A cycle reached again from a later start is reported again.
std::vector<std::vector<std::string>> detectCycles(const std::vector<std::string>& remaining, const Dependencies& deps);

// The first cycle a depth-first search from start finds among the remaining tables; marks what it enters
// in visited.
std::optional<std::vector<std::string>> findCycleDFS(const std::string& start, const std::set<std::string>& remaining,
                                                     const Dependencies& deps, std::set<std::string>& visited);

// The five engines, each scored 1 - incompatibilities / columns (clamped to [0, 1]; 1 without columns)
// by an analysis of a copy of the schema, with the analysis' reason; highest score first.
std::vector<rankedTarget> buildRankedRecommendation(const analyzer::schema::HfsqlSchema& schema, std::int64_t columns);

// A copy with the same tables, columns, indexes, links and triggers, without composite keys.
analyzer::schema::HfsqlSchema copySchema(const analyzer::schema::HfsqlSchema& schema);

// The strategy document: "migrationOrder" (null when it holds no name), "targetRecommendation",
// "incompatibilities" and "circularDependencies" ([] when there is none).
server::ToolResult marshalStrategyResult(const std::vector<std::string>& order, const std::vector<rankedTarget>& ranked,
                                         const std::vector<incompatibilityOutput>& incompatibilities,
                                         const std::optional<std::vector<std::vector<std::string>>>& cycles);

}  // namespace cvx::mcp::tools
