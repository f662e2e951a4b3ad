/*
 * Covers the order that puts referenced tables before those that refer to them, with the cycles
 * that prevent it, and the ranking of target databases by a compatibility score. Small builders
 * make tables from names, keys and column types, so that expected orders and scores can be worked
 * out by hand. The ranking runs the engine's analysis, which can add to a schema, on copies; the
 * tests therefore also check what a copy carries and that the original is unchanged.
 */
#include <gtest/gtest.h>

#include "analyzer/engine/engine.hpp"
#include "mcp/tools/strategy.hpp"

namespace cvx::mcp::tools {
namespace {

using convert::TableMeta;
using Names = std::vector<std::string>;
namespace sc = analyzer::schema;

// A table whose keys reference the given tables.
TableMeta table(std::string name, Names references = {}) {
  TableMeta t;
  t.Name = std::move(name);
  for (auto& r : references) t.ForeignKeys.push_back({"ID" + r, r, "ID" + r, "inferred", 0.85});
  return t;
}

TEST(TopologicalSort, OrdersReferencedTablesFirstAndReportsCycles) {
  struct Case {
    const char* what;
    std::vector<TableMeta> tables;
    Names order;
    // An empty optional, not an empty list, stands for no cycle.
    std::optional<std::vector<Names>> cycles;
  };
  // With C and B both keyed to A, and D to both, A comes first, then C before B because C's edge
  // was recorded first, and D last. Where A and B refer to each other and C to A, nothing can be
  // ordered, not even C outside the cycle. The search from A reports A, B, A; B is then visited
  // and skipped as a start, but the search from C enters A again and reports the same cycle.
  const Case cases[] = {
      {"no tables", {}, {}, std::nullopt},
      {"a key to a referenced table",
       {table("Commande", {"Client"}), table("Client")},
       {"Client", "Commande"},
       std::nullopt},
      {"a key to itself and to an unknown table", {table("Noeud", {"Noeud", "Ailleurs"})}, {"Noeud"}, std::nullopt},
      {"two keys to one table make one edge",
       {table("Ligne", {"Produit", "Produit"}), table("Produit")},
       {"Produit", "Ligne"},
       std::nullopt},
      {"dependents in the order their edges were recorded",
       {table("C", {"A"}), table("B", {"A"}), table("A"), table("D", {"C", "B"})},
       {"A", "C", "B", "D"},
       std::nullopt},
      {"a cycle, reported again from a later start",
       {table("A", {"B"}), table("B", {"A"}), table("C", {"A"})},
       {},
       std::vector<Names>{{"A", "B", "A"}, {"A", "B", "A"}}},
      {"a cycle beside ordered tables",
       {table("X"), table("B", {"A"}), table("A", {"B", "X"}), table("Y", {"X"})},
       {"X", "Y"},
       std::vector<Names>{{"B", "A", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableOrder got = TopologicalSort(c.tables);
    EXPECT_EQ(got.Order, c.order);
    EXPECT_EQ(got.Cycles, c.cycles);
  }
}

TEST(TopologicalSort, ACycleSearchEntersWhatEarlierSearchesVisited) {
  Dependencies deps = {{"A", {"B"}}, {"B", {"A"}}, {"C", {"A"}}};
  std::set<std::string> remaining = {"A", "B", "C"};
  std::set<std::string> visited;
  // The path starts where the cycle closes: C leads into it but is cut off the result.
  EXPECT_EQ(findCycleDFS("C", remaining, deps, visited), (Names{"A", "B", "A"}));
  EXPECT_EQ(visited, remaining);
  // A dependency outside the remaining tables is not followed.
  std::set<std::string> only_a = {"A"};
  std::set<std::string> fresh;
  EXPECT_EQ(findCycleDFS("A", only_a, deps, fresh), std::nullopt);
  // From C the search marks all three tables, so B and A no longer serve as starts and the cycle
  // appears once.
  EXPECT_EQ(detectCycles({"C", "B", "A"}, deps), (std::vector<Names>{{"A", "B", "A"}}));
}

sc::HfsqlColumn column(std::string name, std::string type) {
  sc::HfsqlColumn c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// A table of n columns, the first `unknown` of an unknown type.
sc::HfsqlTable columns(std::string name, int n, int unknown) {
  sc::HfsqlTable t;
  t.Name = std::move(name);
  for (int i = 0; i < n; ++i) t.Columns.push_back(column("C" + std::to_string(i), i < unknown ? "Inconnu" : "Entier"));
  return t;
}

TEST(RankedRecommendation, ScoresEveryTargetAndKeepsTheirOrderOnEqualScores) {
  sc::HfsqlSchema schema;
  schema.Tables = {columns("T", 6, 4), columns("U", 4, 0)};
  // The second argument is the number of columns: 6 + 4 = 10, of which 4 have an unknown type,
  // giving 1 - 4/10 = 0.6.
  auto ranked = buildRankedRecommendation(schema, 10);
  ASSERT_EQ(ranked.size(), 5u);
  Names targets;
  for (const auto& r : ranked) {
    targets.push_back(r.Target);
    EXPECT_DOUBLE_EQ(r.CompatibilityScore, 0.6) << r.Target;
    sc::HfsqlSchema copy = copySchema(schema);
    EXPECT_EQ(r.Reason, analyzer::engine::ComputeRecommendation(copy, r.Target).Reason);
  }
  EXPECT_EQ(targets, (Names{"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle"}));
  EXPECT_EQ(ranked[1].Reason, "Large écosystème, performances en lecture et compatibilité hébergeurs.");
  EXPECT_NE(ranked[1].Reason, ranked[2].Reason);
  EXPECT_EQ(
      ranked[4].to_json().dump(),
      R"({"target":"Oracle","compatibilityScore":0.6,"reason":"Environnements d'entreprise Oracle et types NUMBER/CLOB natifs."})");

  sc::HfsqlSchema worse;
  worse.Tables = {columns("T", 5, 5)};
  // Five unknown columns against a count of 3 would give 1 - 5/3, below zero, so the score stops
  // at 0. A count of 0 with no tables gives 1, where a plain division would have no result.
  for (const auto& r : buildRankedRecommendation(worse, 3)) EXPECT_EQ(r.CompatibilityScore, 0.0) << r.Target;
  for (const auto& r : buildRankedRecommendation(sc::HfsqlSchema{}, 0))
    EXPECT_EQ(r.CompatibilityScore, 1.0) << r.Target;
}

TEST(RankedRecommendation, AnalysesCopiesAndLeavesTheSchemaAsItWas) {
  sc::HfsqlSchema schema;
  schema.Tables = {columns("Client", 1, 0), columns("Commande", 1, 0)};
  schema.Tables[1].Columns.push_back(column("IDClient", "Entier"));  // an implicit link the analysis adds
  schema.Tables[1].CompositeKeys.push_back({"K", {"C0", "IDClient"}, "unique"});
  schema.Metadata.emplace();
  schema.Metadata->Views = {"V"};
  auto ranked = buildRankedRecommendation(schema, 3);
  EXPECT_TRUE(schema.Tables[1].Links.empty());
  // One implicit-link incompatibility of three columns, for each target.
  for (const auto& r : ranked) EXPECT_DOUBLE_EQ(r.CompatibilityScore, 1 - 1.0 / 3) << r.Target;

  sc::HfsqlSchema copy = copySchema(schema);
  // Composite keys are left out of the copy, while columns and the metadata's views come along.
  EXPECT_TRUE(copy.Tables[1].CompositeKeys.empty());
  EXPECT_EQ(copy.Tables[1].Columns.size(), 2u);
  ASSERT_TRUE(copy.Metadata.has_value());
  EXPECT_EQ(copy.Metadata->Views, Names{"V"});
}

}  // namespace
}  // namespace cvx::mcp::tools
