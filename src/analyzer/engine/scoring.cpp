// Table and schema scores, effort estimates, the recommended destination and the top risks.
#include <algorithm>

#include "analyzer/engine/engine.hpp"
#include "analyzer/engine/detail/engine.hpp"
#include "analyzer/typemap/typemap.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::analyzer::engine {

namespace sc = cvx::analyzer::schema;

namespace {

// Turns the counts and lists found by the analysis into levels, texts and advice. A table is
// scored from its own content plus two counts, the worst table level then decides the global
// score, and the duration estimate follows from that score alone. The top risks draw on the
// incompatibilities, table scores, links and schema together. Nothing here changes its inputs or
// keeps state, but table scores must exist before the global score and the risks can be computed.
constexpr std::string_view kDefaultReason =
    "Requêtes complexes, types riches et hébergement cloud (AWS/Azure/GCP) — défaut Corvane.";

bool has_primary_index(const sc::HfsqlTable& t) {
  return std::any_of(t.Indexes.begin(), t.Indexes.end(), [](const sc::HfsqlIndex& i) { return i.Primary; });
}

// The comparison is exact, case included; ComputeRecommendation treats a text that fails it like
// an absent target.
bool isValidTarget(std::string_view t) {
  return t == sc::TargetMySQL || t == sc::TargetOracle || t == sc::TargetMariaDB || t == sc::TargetFirebird ||
         t == sc::TargetPostgreSQL || t == sc::TargetSQLServer;
}

// PostgreSQL has no branch of its own and reaches the last return, which gives the same text as
// the default recommendation.
std::string justificationForTarget(std::string_view t) {
  if (t == sc::TargetMySQL) return "Large écosystème, performances en lecture et compatibilité hébergeurs.";
  if (t == sc::TargetMariaDB) return "Fork MySQL avec fonctionnalités avancées et licence GPL.";
  if (t == sc::TargetSQLServer) return "Intégration Microsoft, reporting et environnement Windows/Azure.";
  if (t == sc::TargetOracle) return "Environnements d'entreprise Oracle et types NUMBER/CLOB natifs.";
  if (t == sc::TargetFirebird) return "Firebird embarqué ou serveur léger — types BOOLEAN, BLOB et IDENTITY natifs.";
  return std::string(kDefaultReason);
}

// Either sign is enough: a view listed in the metadata, or a column whose type falls in the memo
// category and whose normalized type name contains "json". Excluded columns are looked at as well.
bool hasJSONMemoOrViews(const sc::HfsqlSchema& db) {
  if (db.Metadata && !db.Metadata->Views.empty()) return true;
  for (const auto& t : db.Tables)
    for (const auto& c : t.Columns)
      if (typemap::CategorizeType(c.Type, c.is_computed()) == sc::CategoryMemo &&
          typemap::NormalizeTypeName(c.Type).find("json") != std::string::npos)
        return true;
  return false;
}

}  // namespace

// Works in two stages. A computed column, a trigger, more than 3 incompatibilities or a single
// implicit link makes the table critical, and every such reason is listed. Only a table with none
// of these goes on to the moderate reasons, so a critical table never mentions a missing primary
// key.
sc::TableScore score_counted(const sc::HfsqlTable& table, std::size_t n, std::size_t k) {
  sc::TableScore score;
  score.Table = table.Name;
  bool computed =
      std::any_of(table.Columns.begin(), table.Columns.end(), [](const sc::HfsqlColumn& c) { return c.is_computed(); });
  bool critical = false;
  if (computed) {
    score.Reasons.emplace_back("Contient des colonnes calculées nécessitant une reconstruction");
    critical = true;
  }
  if (!table.Triggers.empty()) {
    score.Reasons.emplace_back("Contient des triggers nécessitant une réécriture");
    critical = true;
  }
  // The limit is strict: 3 incompatibilities leave the table moderate, 4 make it critical.
  if (n > 3) {
    score.Reasons.push_back(cvx::sprintf("Contient %d incompatibilités de types", n));
    critical = true;
  }
  if (k >= 1) {
    score.Reasons.emplace_back("Contient des liens implicites nécessitant des FOREIGN KEY");
    critical = true;
  }
  if (critical) {
    score.Level = sc::LevelCritical;
    return score;
  }
  if (n >= 1) score.Reasons.push_back(cvx::sprintf("Contient %d incompatibilité(s) de types", n));
  if (!has_primary_index(table)) score.Reasons.emplace_back("Aucune clé primaire documentée");
  // With n = 0, the absence of a primary index is enough for the moderate level; a table is simple
  // only when no reason at all was recorded.
  score.Level = score.Reasons.empty() ? sc::LevelSimple : sc::LevelModerate;
  return score;
}

// Scans both lists for one table, ignoring the case of its name. Analyze counts all tables in one
// pass with fold_key instead and calls score_counted directly, so the two ways of comparing names
// must keep agreeing.
sc::TableScore ScoreTable(const std::vector<sc::Incompatibility>& incompatibilities,
                          const std::vector<sc::HfsqlLink>& implicit_links, const sc::HfsqlTable& table) {
  auto n = std::count_if(incompatibilities.begin(), incompatibilities.end(),
                         [&](const sc::Incompatibility& i) { return unicode::equal_fold(i.Table, table.Name); });
  auto k = std::count_if(implicit_links.begin(), implicit_links.end(),
                         [&](const sc::HfsqlLink& l) { return unicode::equal_fold(l.FromTable, table.Name); });
  return score_counted(table, static_cast<std::size_t>(n), static_cast<std::size_t>(k));
}

// One critical table makes the whole schema complex, however many simple ones surround it. An
// empty list has neither critical nor moderate tables and scores as simple.
sc::GlobalScore ComputeGlobalScore(const std::vector<sc::TableScore>& scores) {
  auto any = [&scores](std::string_view level) {
    return std::any_of(scores.begin(), scores.end(), [level](const sc::TableScore& s) { return s.Level == level; });
  };
  if (any(sc::LevelCritical)) return sc::GlobalScore(sc::ScoreComplex);
  if (any(sc::LevelModerate)) return sc::GlobalScore(sc::ScoreModerate);
  return sc::GlobalScore(sc::ScoreSimple);
}

// Any text other than the complex and moderate scores, an empty one included, gets the shortest
// estimate.
sc::DurationEstimate ComputeDurationEstimate(std::string_view global_score) {
  if (global_score == sc::ScoreComplex) return {"48h", "5-10 jours", "À planifier"};
  if (global_score == sc::ScoreModerate) return {"24h", "3-5 jours", "À planifier"};
  return {"24h", "48-72h", "À planifier"};
}

// A recognised target is returned as it is, without looking at the schema. Otherwise the answer is
// PostgreSQL in both remaining cases, and the schema decides only which justification goes with
// it.
sc::TargetRecommendation ComputeRecommendation(const sc::HfsqlSchema& db, std::optional<std::string_view> target) {
  if (target && isValidTarget(*target)) return {std::string(*target), justificationForTarget(*target)};
  if (hasJSONMemoOrViews(db))
    return {std::string(sc::TargetPostgreSQL), "Support JSON natif et vues matérialisées — recommandé pour ce schéma."};
  return {std::string(sc::TargetPostgreSQL), std::string(kDefaultReason)};
}

std::vector<sc::RiskItem> ComputeTopRisks(const std::vector<sc::Incompatibility>& incompatibilities,
                                          const std::vector<sc::TableScore>& scores, const sc::HfsqlSchema& db,
                                          const std::vector<sc::HfsqlLink>& implicit_links) {
  auto critical = std::count_if(incompatibilities.begin(), incompatibilities.end(),
                                [](const sc::Incompatibility& i) { return i.Severity == sc::SeverityCritical; });
  // Whatever is not critical counts as moderate: 7 entries of which 2 are critical leave 5.
  auto moderate = static_cast<std::int64_t>(incompatibilities.size()) - critical;

  std::vector<sc::RiskItem> risks;
  if (critical > 0)
    risks.push_back(
        {cvx::sprintf("%d incompatibilités critiques détectées nécessitant une analyse approfondie", critical),
         "Prioriser la résolution des colonnes calculées et liens implicites"});
  if (std::any_of(scores.begin(), scores.end(), [](const sc::TableScore& s) { return s.Level == sc::LevelCritical; }))
    risks.push_back({"Tables complexes identifiées pouvant ralentir la migration",
                     "Planifier une analyse détaillée par table complexe"});
  if (!implicit_links.empty())
    risks.push_back(
        {cvx::sprintf("%d liens implicites détectés nécessitant des contraintes FOREIGN KEY", implicit_links.size()),
         "Valider les relations et créer les contraintes explicites"});
  if (!db.Metadata || db.Metadata->EstimatedSize.empty())
    risks.push_back({"Informations manquantes dans le schéma source",
                     "Compléter les métadonnées (taille estimée, nombre d'enregistrements)"});
  if (moderate > 0)
    risks.push_back({cvx::sprintf("%d incompatibilités modérées nécessitant des adaptations de types", moderate),
                     "Préparer les scripts de conversion de types"});
  if (std::any_of(db.Tables.begin(), db.Tables.end(), [](const sc::HfsqlTable& t) { return !has_primary_index(t); }))
    risks.push_back(
        {"Tables sans clé primaire documentée", "Identifier et définir les clés primaires avant migration"});
  // Six risks can apply at once, and the cut drops the last one added, so the order of the tests
  // above is also their priority: tables without a primary key are the first to go.
  if (risks.size() > 5) risks.resize(5);
  return risks;
}

}  // namespace cvx::analyzer::engine
