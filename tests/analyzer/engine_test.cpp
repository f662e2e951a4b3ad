/*
 * Checks the analysis that turns a schema into incompatibilities, table scores, a global score, a
 * recommended target, durations and top risks. Analyze receives the schema by reference and adds
 * the implicit links it finds, so a second run on the same object is not neutral. The small
 * builders below fill in a primary index and an estimated size, so that a test sees just the
 * findings it provokes. The scoring functions are also called directly, with incompatibilities and
 * links made by hand. The French texts are compared exactly.
 */
#include <gtest/gtest.h>

#include "analyzer/engine/engine.hpp"
#include "base/json.hpp"

namespace cvx::analyzer {
namespace {

using namespace schema;
using engine::Analyze;

// The other fields keep their defaults. A test that needs an excluded or computed column sets that
// flag afterwards.
HfsqlColumn col(std::string name, std::string type) {
  HfsqlColumn c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// Pass false for with_primary to get a table whose score mentions the missing primary key.
HfsqlTable table(std::string name, std::vector<HfsqlColumn> cols, bool with_primary = true) {
  HfsqlTable t;
  t.Name = std::move(name);
  t.Columns = std::move(cols);
  // Name and columns are read from t because the parameters have been moved from by now. The index
  // covers the first column, or "ID" when the table has none.
  if (with_primary) t.Indexes.push_back({"PK_" + t.Name, {t.Columns.empty() ? "ID" : t.Columns[0].Name}, true, true});
  return t;
}

// Without an estimated size, Analyze reports it as missing information, which would disturb the
// tests on MissingInfo and TopRisks.
HfsqlSchema with_size(std::vector<HfsqlTable> tables) {
  HfsqlSchema s;
  s.Tables = std::move(tables);
  s.Metadata.emplace();
  s.Metadata->EstimatedSize = "1 Go";
  return s;
}

std::vector<std::string> solutions(const AnalysisResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Incompatibilities) out.push_back(i.Solution);
  return out;
}

TEST(Analyze, SolutionsFollowTheTarget) {
  // Builds a new schema for each target, because Analyze may modify the one it is given.
  auto make = [] { return with_size({table("T", {col("ID", "IDAuto8"), col("X", "Inconnu")})}); };
  auto s = make();
  // With no target, the solutions are those written for PostgreSQL.
  auto none = Analyze(s);
  EXPECT_EQ(solutions(none),
            (std::vector<std::string>{"Utiliser SERIAL ou BIGSERIAL (GENERATED ALWAYS AS IDENTITY recommandé)",
                                      "Type inconnu — analyse manuelle requise"}));
  s = make();
  auto sqlite = Analyze(s, "SQLite");
  EXPECT_EQ(sqlite.Incompatibilities[1].Solution, "Type inconnu — choisir explicitement une affinité SQLite");
  // SQLite changes the wording of the solutions but is not itself recommended for this schema.
  EXPECT_EQ(sqlite.TargetRecommendation.TargetDB, "PostgreSQL");
  s = make();
  auto lower = Analyze(s, "postgres");
  // "postgres" is not the name "PostgreSQL", so no solution text is found. The incompatibilities
  // remain, with their severity.
  EXPECT_EQ(solutions(lower), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(lower.Incompatibilities[0].Severity, "moderate");
  EXPECT_EQ(lower.Incompatibilities[1].Severity, "critical");
  EXPECT_EQ(lower.CriticalIncompatibilityCount, 1);
  EXPECT_EQ(lower.MissingInfo, std::vector<std::string>{"Types inconnus détectés dans le schéma"});
}

TEST(Analyze, ImplicitLinkFromColumnName) {
  auto s = with_size(
      {table("Commande", {col("ID", "IDAuto8"), col("IDClient", "Entier8")}), table("CLIENT", {col("ID", "IDAuto8")})});
  auto r = Analyze(s, "MySQL");
  ASSERT_EQ(s.Tables[0].Links.size(), 1u);
  // "IDClient" without its "ID" prefix leaves "Client", which matches the table CLIENT regardless
  // of case. The link keeps the table's own spelling.
  EXPECT_EQ(
      json::dump(s.Tables[0].Links[0].to_json()),
      R"({"fromTable":"Commande","fromColumn":"IDClient","toTable":"CLIENT","toColumn":"IDCLIENT","implicit":true})");
  EXPECT_TRUE(s.Tables[1].Links.empty());
  ASSERT_EQ(r.Incompatibilities.size(), 3u);  // two IDAuto, then the link
  const auto& link = r.Incompatibilities[2];
  EXPECT_EQ(json::dump(link.to_json()),
            R"({"table":"Commande","column":"IDClient","hfsqlType":"Entier8",)"
            R"("problem":"Lien implicite détecté — nécessite une contrainte FOREIGN KEY",)"
            R"j("solution":"Créer une contrainte FOREIGN KEY (InnoDB requis)","severity":"critical"})j");
  // The IDAuto8 column of this table is a moderate finding, but once a critical reason exists the
  // moderate one is not listed.
  EXPECT_EQ(r.TableScores[0].Level, "critical");
  EXPECT_EQ(r.TableScores[0].Reasons,
            std::vector<std::string>{"Contient des liens implicites nécessitant des FOREIGN KEY"});
  // CLIENT is just the target of the link, so its level comes from its IDAuto8 column alone.
  EXPECT_EQ(r.TableScores[1].Level, "moderate");

  // A second analysis of the same schema appends the same link again.
  Analyze(s);
  EXPECT_EQ(s.Tables[0].Links.size(), 2u);
}

TEST(Analyze, ColumnsThatMakeNoLink) {
  // Three names that must not link: IDCommande points to its own table, ID has nothing after the
  // prefix, and Identite leaves no known table name.
  HfsqlTable commande = table("Commande", {col("IDCommande", "Entier8"), col("ID", "Entier8"), col("Identite", "Texte"),
                                           col("IDClient", "Entier8")});
  // A declared link already covers IDClient. It is recognised although its source table is empty
  // and its names are in lower case.
  commande.Links.push_back({"FK", "", "idclient", "client", "IDCLIENT", false});
  HfsqlColumn excluded = col("IDClient", "Inconnu");
  // Without this flag the column would give both an implicit link to Client and an unknown type.
  excluded.Excluded = true;
  auto s =
      with_size({commande, table("Client", {col("ID", "Entier8")}), table("Autre", {col("ID", "Entier8"), excluded})});
  auto r = Analyze(s);
  EXPECT_TRUE(r.Incompatibilities.empty());
  EXPECT_EQ(s.Tables[0].Links.size(), 1u);
  // Four columns in Commande, one in Client and one in Autre, whose excluded column is not
  // counted.
  EXPECT_EQ(r.Inventory.ColumnCount, 6);
  EXPECT_TRUE(r.MissingInfo.empty());
  EXPECT_EQ(r.GlobalScore, "simple");
  EXPECT_TRUE(r.TopRisks.empty());
  EXPECT_EQ(json::dump(r.DurationEstimate.to_json()),
            R"({"diagnostic":"24h","migrationTest":"48-72h","production":"À planifier"})");
}

TEST(Analyze, RepeatedColumnsAndExcludedUnknowns) {
  HfsqlColumn hidden = col("H", "Inconnu");
  hidden.Excluded = true;
  auto s = with_size(
      {table("T", {col("ID", "Entier8"), col("M", "Mémo texte"), col("M", "Mémo texte"), col("M", "Image"), hidden})});
  auto r = Analyze(s);
  // The repeated memo on M is reported once. The same column name with type Image is a separate
  // finding.
  ASSERT_EQ(r.Incompatibilities.size(), 2u);
  EXPECT_EQ(r.Incompatibilities[0].HfsqlType, "Mémo texte");
  EXPECT_EQ(r.Incompatibilities[1].HfsqlType, "Image");
  // Repeated columns do count in the inventory: ID and three times M, without the excluded one.
  EXPECT_EQ(r.Inventory.ColumnCount, 4);
  EXPECT_TRUE(r.MissingInfo.empty());
}

TEST(Analyze, EmptySchemaAndInventory) {
  HfsqlSchema empty;
  auto r = Analyze(empty);
  EXPECT_EQ(r.MissingInfo,
            (std::vector<std::string>{"Schéma vide — aucune table détectée", "Taille estimée non renseignée"}));
  auto j = r.to_json();
  // With no table the list is written as an empty array.
  EXPECT_EQ(json::dump(j["tableScores"]), "[]");
  EXPECT_EQ(j["inventory"]["tableCount"], 0);
  EXPECT_EQ(r.GlobalScore, "simple");

  HfsqlTable a = table("A", {col("ID", "Entier8")}), b = table("B", {col("ID", "Entier8")});
  a.Triggers = {"t1"};
  b.Triggers = {"t2"};
  HfsqlSchema s;
  s.Tables = {a, b};
  s.Metadata.emplace();
  s.Metadata->Triggers = {"t3"};
  s.Metadata->Views = {"v"};
  // A count of zero is still a known value and must appear in the JSON below.
  s.Metadata->RecordCount = 0;
  r = Analyze(s);
  // The three triggers are one from each table and one from the metadata.
  EXPECT_EQ(
      json::dump(r.Inventory.to_json()),
      R"({"tableCount":2,"columnCount":2,"viewCount":1,"storedProcedureCount":0,"triggerCount":3,"recordCount":0})");
  EXPECT_EQ(r.TableScores[0].Reasons, std::vector<std::string>{"Contient des triggers nécessitant une réécriture"});
}

TEST(Scores, TableLevels) {
  std::vector<Incompatibility> incs;
  auto add = [&incs](const std::string& t, int n) {
    for (int i = 0; i < n; ++i) incs.push_back({t, "c", "x", "p", "s", "moderate"});
  };
  // Three and four findings sit on either side of the limit: up to three make a table moderate,
  // four make it critical even though each is moderate.
  add("COMMANDE", 3);
  add("quatre", 4);
  HfsqlTable computed = table("Calc", {col("A", "Texte")}, false);
  computed.Columns[0].Computed = true;
  // The link starts from "LIEN" while the table is named "lien": names are compared without regard
  // to case, as for COMMANDE and quatre.
  std::vector<HfsqlLink> links = {{"", "LIEN", "IDX", "X", "IDX", true}};

  // The critical cases also lack a primary index, yet their reasons do not say so. That reason is
  // added for lower levels, as in the second case, where it follows the count.
  struct Case {
    HfsqlTable table;
    std::string level;
    std::vector<std::string> reasons;
  } cases[] = {
      {table("Commande", {col("ID", "Entier8")}), "moderate", {"Contient 3 incompatibilité(s) de types"}},
      {table("Commande", {col("ID", "Entier8")}, false),
       "moderate",
       {"Contient 3 incompatibilité(s) de types", "Aucune clé primaire documentée"}},
      {table("QUATRE", {col("ID", "Entier8")}, false), "critical", {"Contient 4 incompatibilités de types"}},
      {table("lien", {col("ID", "Entier8")}, false),
       "critical",
       {"Contient des liens implicites nécessitant des FOREIGN KEY"}},
      {table("Simple", {col("ID", "Entier8")}), "simple", {}},
      {table("Simple", {col("ID", "Entier8")}, false), "moderate", {"Aucune clé primaire documentée"}},
      {computed, "critical", {"Contient des colonnes calculées nécessitant une reconstruction"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.Name);
    auto score = engine::ScoreTable(incs, links, c.table);
    EXPECT_EQ(score.Table, c.table.Name);
    EXPECT_EQ(score.Level, c.level);
    EXPECT_EQ(score.Reasons, c.reasons);
  }
  // Analyze counts the same way as ScoreTable.
  auto s = with_size({table("Commande", {col("A", "Image"), col("B", "Heure"), col("C", "Durée")}),
                      table("COMMANDE", {col("D", "Texte")})});
  auto r = Analyze(s);
  EXPECT_EQ(r.TableScores[1].Reasons, std::vector<std::string>{"Contient 3 incompatibilité(s) de types"});
  EXPECT_EQ(r.GlobalScore, "moderate");
  EXPECT_EQ(r.DurationEstimate.MigrationTest, "3-5 jours");
}

TEST(Scores, GlobalScoreAndEstimates) {
  EXPECT_EQ(engine::ComputeGlobalScore({}), "simple");
  // One critical table is enough. The global scale ends with "complex", where the scale for tables
  // ends with "critical".
  EXPECT_EQ(engine::ComputeGlobalScore({{"a", "moderate", {}}, {"b", "critical", {}}}), "complex");
  auto e = engine::ComputeDurationEstimate("complex");
  EXPECT_EQ(e.Diagnostic, "48h");
  EXPECT_EQ(e.MigrationTest, "5-10 jours");
  EXPECT_EQ(e.Production, "À planifier");
}

TEST(Scores, Recommendation) {
  HfsqlSchema views;
  views.Metadata.emplace();
  views.Metadata->Views = {"v"};
  HfsqlSchema plain;
  HfsqlSchema json_memo;
  json_memo.Tables.push_back(table("T", {col("J", "longtext(json)")}));
  const std::string json_reason = "Support JSON natif et vues matérialisées — recommandé pour ce schéma.";
  const std::string default_reason =
      "Requêtes complexes, types riches et hébergement cloud (AWS/Azure/GCP) — défaut Corvane.";
  // Views or a JSON type lead to PostgreSQL with the JSON reason, whether the target is absent,
  // SQLite or mysql. Naming PostgreSQL itself gives the default reason, even with views. SQL
  // Server and Firebird are kept on a schema that has neither.
  struct Case {
    const HfsqlSchema* schema;
    std::optional<std::string_view> target;
    std::string want_target, want_reason;
  } cases[] = {
      {&views, "SQLite", "PostgreSQL", json_reason},
      {&views, "PostgreSQL", "PostgreSQL", default_reason},
      {&views, std::nullopt, "PostgreSQL", json_reason},
      {&plain, std::nullopt, "PostgreSQL", default_reason},
      {&json_memo, "mysql", "PostgreSQL", json_reason},
      {&plain, "SQL Server", "SQL Server", "Intégration Microsoft, reporting et environnement Windows/Azure."},
      {&plain, "Firebird", "Firebird", "Firebird embarqué ou serveur léger — types BOOLEAN, BLOB et IDENTITY natifs."},
  };
  for (const auto& c : cases) {
    auto r = engine::ComputeRecommendation(*c.schema, c.target);
    EXPECT_EQ(r.TargetDB, c.want_target) << c.target.value_or("(none)");
    EXPECT_EQ(r.Reason, c.want_reason) << c.target.value_or("(none)");
  }
}

TEST(Scores, TopRisksKeepTheFirstFive) {
  // Two critical incompatibilities (one an implicit link), two moderate ones, a critical table,
  // no metadata and a table without a primary index.
  HfsqlSchema s;
  // X is an unknown type, hence critical, and M is moderate. This table has no primary index.
  s.Tables.push_back(table("Client", {col("ID", "Entier8"), col("X", "Inconnu"), col("M", "Mémo texte")}, false));
  // IDClient links to the table above, the second critical finding, and H is the second moderate
  // one.
  s.Tables.push_back(table("Facture", {col("ID", "Entier8"), col("IDClient", "Entier8"), col("H", "Heure")}));
  auto r = Analyze(s);
  EXPECT_EQ(r.CriticalIncompatibilityCount, 2);
  auto j = r.to_json();
  // The entries follow a fixed order, not the size of their counts. The missing primary index of
  // Client does not appear, since five entries come before it.
  EXPECT_EQ(
      json::dump(j["topRisks"]),
      R"([{"risk":"2 incompatibilités critiques détectées nécessitant une analyse approfondie",)"
      R"("action":"Prioriser la résolution des colonnes calculées et liens implicites"},)"
      R"({"risk":"Tables complexes identifiées pouvant ralentir la migration","action":"Planifier une analyse détaillée par table complexe"},)"
      R"({"risk":"1 liens implicites détectés nécessitant des contraintes FOREIGN KEY","action":"Valider les relations et créer les contraintes explicites"},)"
      R"j({"risk":"Informations manquantes dans le schéma source","action":"Compléter les métadonnées (taille estimée, nombre d'enregistrements)"},)j"
      R"({"risk":"2 incompatibilités modérées nécessitant des adaptations de types","action":"Préparer les scripts de conversion de types"}])");
}

}  // namespace
}  // namespace cvx::analyzer
