// The analysis entry and the column-by-column findings: inventory, missing information, type
// incompatibilities and implicit links.
#include <unordered_map>
#include <unordered_set>

#include "analyzer/engine/engine.hpp"
#include "analyzer/engine/detail/engine.hpp"
#include "analyzer/typemap/typemap.hpp"
#include "base/unicode.hpp"

namespace cvx::analyzer::engine {

namespace sc = cvx::analyzer::schema;

namespace {

// Walks an HFSQL schema table by table and gathers the findings into one result. Analyze sets the
// order: type incompatibilities first, then links deduced from column names, which join both the
// incompatibility list and the schema itself, then the scores, effort, recommendation and risks
// computed from those lists. The two detectors only read the schema; Analyze is what changes it,
// through addImplicitLinksToTables. A column marked Excluded yields no incompatibility and no
// link, and the inventory leaves it out.
constexpr std::string_view kLinkProblem = "Lien implicite détecté — nécessite une contrainte FOREIGN KEY";

// The map is built once, on the first call, and its keys are views, so they must refer to text
// that lives as long as the program. A category without an entry gets the same wording as
// CategoryUnknown.
std::string getProblemDescription(std::string_view category) {
  static const std::unordered_map<std::string_view, std::string_view> problems = {
      {sc::CategoryDuration, "Le type Durée HFSQL n'a pas d'équivalent direct"},
      {sc::CategoryMonetary, "Le type Monétaire HFSQL nécessite une conversion en type décimal"},
      {sc::CategoryTime, "Le type Heure HFSQL nécessite une conversion de format"},
      {sc::CategoryMemo, "Le type Mémo HFSQL nécessite un type large (TEXT/BLOB)"},
      {sc::CategoryBinary, "Le type Binaire HFSQL nécessite un type binaire adapté"},
      {sc::CategoryBoolean, "Le type Booléen HFSQL nécessite une adaptation du type"},
      {sc::CategoryIdAuto, "Le type IDAuto HFSQL nécessite un mécanisme d'auto-incrémentation"},
      {sc::CategoryComputed, "Colonne calculée HFSQL — nécessite une reconstruction de la logique"},
      {sc::CategoryLink, kLinkProblem},
      {sc::CategoryImage, "Le type Image HFSQL nécessite un stockage binaire ou externe"},
      {sc::CategoryEnumeration, "Le type Énumération HFSQL nécessite un type ENUM ou CHECK"},
      {sc::CategoryCombination, "Le type Combinaison HFSQL nécessite un masque binaire"},
      {sc::CategoryPassword, "Le type MotDePasse HFSQL nécessite un champ hash adapté"},
      {sc::CategoryUnknown, "Type inconnu — analyse manuelle requise"},
  };
  if (auto it = problems.find(category); it != problems.end()) return std::string(it->second);
  return "Type inconnu — analyse manuelle requise";
}

// Triggers come from two places and are added up: 2 on one table and 3 in the metadata give a
// TriggerCount of 5. Without metadata, the view, procedure, size and record fields keep their
// defaults.
sc::Inventory computeInventory(const sc::HfsqlSchema& db) {
  sc::Inventory inv;
  inv.TableCount = static_cast<std::int64_t>(db.Tables.size());
  for (const auto& t : db.Tables) {
    for (const auto& c : t.Columns)
      if (!c.Excluded) ++inv.ColumnCount;
    inv.TriggerCount += static_cast<std::int64_t>(t.Triggers.size());
  }
  if (db.Metadata) {
    inv.ViewCount = static_cast<std::int64_t>(db.Metadata->Views.size());
    inv.StoredProcedureCount = static_cast<std::int64_t>(db.Metadata->StoredProcedures.size());
    inv.TriggerCount += static_cast<std::int64_t>(db.Metadata->Triggers.size());
    inv.EstimatedSize = db.Metadata->EstimatedSize;
    inv.RecordCount = db.Metadata->RecordCount;
  }
  return inv;
}

// One unknown type is enough for its note, so both loops stop at the first one found. Absent
// metadata and an empty estimated size produce the same note.
std::vector<std::string> detectMissingInfo(const sc::HfsqlSchema& db) {
  std::vector<std::string> notes;
  bool unknown = false;
  for (const auto& t : db.Tables) {
    for (const auto& c : t.Columns) {
      if (!c.Excluded && typemap::CategorizeType(c.Type, c.is_computed()) == sc::CategoryUnknown) {
        unknown = true;
        break;
      }
    }
    if (unknown) break;
  }
  if (unknown) notes.emplace_back("Types inconnus détectés dans le schéma");
  if (db.Tables.empty()) notes.emplace_back("Schéma vide — aucune table détectée");
  if (!db.Metadata || db.Metadata->EstimatedSize.empty()) notes.emplace_back("Taille estimée non renseignée");
  return notes;
}

// The declared (not implicit) links of one table, by lower-cased source column and destination table.
class DeclaredLinks {
 public:
  // Links flagged Implicit are left out, so those appended to a table by Analyze do not count as
  // declared.
  explicit DeclaredLinks(const std::vector<sc::HfsqlLink>& links) {
    for (const auto& l : links)
      if (!l.Implicit) keys_.insert(key(unicode::to_lower(l.FromColumn), unicode::to_lower(l.ToTable)));
  }
  // The column must arrive already lower-cased, as DetectImplicitLinks passes it; only the table
  // name is lowered here.
  bool hasExplicitLink(const std::string& lower_column, const std::string& referenced_table) const {
    return !keys_.empty() && keys_.contains(key(lower_column, unicode::to_lower(referenced_table)));
  }

 private:
  // The zero byte keeps the two parts apart: without it, column "ab" with table "c" would share a
  // key with column "a" and table "bc".
  static std::string key(const std::string& column, const std::string& table) {
    std::string k = column;
    k += '\0';
    k += table;
    return k;
  }
  std::unordered_set<std::string> keys_;
};

// Positions are grouped by source table first, so each table costs one lookup. Exact names are
// enough because DetectImplicitLinks copies FromTable from the table's own Name. The map keys are
// views into the links, which must stay alive and unchanged until the loop ends.
void addImplicitLinksToTables(sc::HfsqlSchema& db, const std::vector<sc::HfsqlLink>& links) {
  std::unordered_map<std::string_view, std::vector<size_t>> by_table;
  for (size_t i = 0; i < links.size(); ++i) by_table[links[i].FromTable].push_back(i);
  for (auto& t : db.Tables) {
    auto it = by_table.find(t.Name);
    if (it == by_table.end()) continue;
    for (size_t i : it->second) t.Links.push_back(links[i]);
  }
}

}  // namespace

std::string fold_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The smallest member of an ASCII letter's folding orbit is its upper-case form.
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    auto [cp, n] = unicode::decode_rune(s, i);
    char32_t r = cp < 0 ? unicode::kReplacement : static_cast<char32_t>(cp);
    char32_t least = r;
    // Follows the folding cycle until it returns to its start and keeps the smallest code point,
    // so every member of a cycle gives the same output. The Kelvin sign U+212A shares a cycle with
    // "K" and "k" and becomes "K", which matches the ASCII shortcut above.
    for (char32_t f = unicode::simple_fold(r); f != r; f = unicode::simple_fold(f)) least = std::min(least, f);
    unicode::append_utf8(out, least);
    i += n;
  }
  return out;
}

std::vector<sc::Incompatibility> DetectIncompatibilities(const sc::HfsqlSchema& db, std::string_view target) {
  std::vector<sc::Incompatibility> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : db.Tables) {
    for (const auto& c : t.Columns) {
      if (c.Excluded) continue;
      auto category = typemap::CategorizeType(c.Type, c.is_computed());
      if (!typemap::IsIncompatible(category)) continue;
      std::string key = t.Name + "|" + c.Name + "|" + c.Type;
      // The key keeps the case as written, so a repeated column is reported once only when table,
      // column and type are spelled identically.
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back({t.Name, c.Name, c.Type, getProblemDescription(category), typemap::GetSolution(category, target),
                     std::string(typemap::IsCritical(category) ? sc::SeverityCritical : sc::SeverityModerate)});
    }
  }
  return out;
}

// A column named "ID" plus the name of another table is taken as a reference to it. With tables
// Client and Commande, column IDClient in Commande gives a link from Commande.IDClient to
// Client.IDClient, unless the table already declares a link from that column to Client.
ImplicitLinks DetectImplicitLinks(const sc::HfsqlSchema& db, std::string_view target) {
  std::unordered_map<std::string, const std::string*> tables;
  // When two names differ only by case, the later table wins. The stored pointers refer to names
  // inside db, which is not modified here.
  for (const auto& t : db.Tables) tables.insert_or_assign(unicode::to_lower(t.Name), &t.Name);

  ImplicitLinks out;
  const std::string solution = typemap::GetSolution(sc::CategoryLink, target);
  for (const auto& t : db.Tables) {
    const std::string own = unicode::to_lower(t.Name);
    std::optional<DeclaredLinks> declared;
    for (const auto& c : t.Columns) {
      if (c.Excluded) continue;
      std::string lower = unicode::to_lower(c.Name);
      // A bare "id" names no table, so something must follow the prefix.
      if (!lower.starts_with("id") || lower.size() <= 2) continue;
      std::string_view rest = std::string_view(lower).substr(2);
      // IDClient inside Client is the table's own identifier, not a reference to another table.
      if (rest == own) continue;
      auto it = tables.find(std::string(rest));
      if (it == tables.end()) continue;
      const std::string& referenced = *it->second;
      // The set of declared links is built only once a column of this table matches a table name;
      // tables without such a column skip the cost.
      if (!declared) declared.emplace(t.Links);
      if (declared->hasExplicitLink(lower, referenced)) continue;
      out.Links.push_back({"", t.Name, c.Name, referenced, "ID" + referenced, true});
      out.Incompatibilities.push_back(
          {t.Name, c.Name, c.Type, std::string(kLinkProblem), solution, std::string(sc::SeverityCritical)});
    }
  }
  return out;
}

sc::AnalysisResult Analyze(sc::HfsqlSchema& db, std::optional<std::string_view> target) {
  // The default applies to the solution texts only; the recommendation below still receives the
  // caller's optional value, so it can tell an absent target from a chosen one.
  const std::string chosen(target.value_or(sc::TargetPostgreSQL));
  sc::AnalysisResult result;
  result.Incompatibilities = DetectIncompatibilities(db, chosen);
  ImplicitLinks implicit = DetectImplicitLinks(db, chosen);
  result.Incompatibilities.insert(result.Incompatibilities.end(), implicit.Incompatibilities.begin(),
                                  implicit.Incompatibilities.end());
  addImplicitLinksToTables(db, implicit.Links);

  // Per-table counts, table names compared without regard to case.
  std::unordered_map<std::string, size_t> incompatibilities_by_table, links_by_table;
  // Each implicit link also has an entry among the incompatibilities, so it counts in both maps: a
  // table whose sole finding is one such link is scored with n = 1 and k = 1.
  for (const auto& i : result.Incompatibilities) ++incompatibilities_by_table[fold_key(i.Table)];
  for (const auto& l : implicit.Links) ++links_by_table[fold_key(l.FromTable)];
  auto count = [](const std::unordered_map<std::string, size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? size_t{0} : it->second;
  };
  result.TableScores.reserve(db.Tables.size());
  for (const auto& t : db.Tables) {
    std::string k = fold_key(t.Name);
    result.TableScores.push_back(score_counted(t, count(incompatibilities_by_table, k), count(links_by_table, k)));
  }

  result.GlobalScore = ComputeGlobalScore(result.TableScores);
  result.DurationEstimate = ComputeDurationEstimate(result.GlobalScore);
  result.TargetRecommendation = ComputeRecommendation(db, target);
  result.TopRisks = ComputeTopRisks(result.Incompatibilities, result.TableScores, db, implicit.Links);
  result.Inventory = computeInventory(db);
  result.MissingInfo = detectMissingInfo(db);
  for (const auto& i : result.Incompatibilities)
    if (i.Severity == sc::SeverityCritical) ++result.CriticalIncompatibilityCount;
  return result;
}

}  // namespace cvx::analyzer::engine
