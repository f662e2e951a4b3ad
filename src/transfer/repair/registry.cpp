// The repair engine registry, the not-yet table and the capability list.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/mysql/engine.hpp"
#include "transfer/repair/oracle/engine.hpp"
#include "transfer/repair/postgres/engine.hpp"
#include "transfer/repair/sqlserver/engine.hpp"

namespace cvx::transfer {
namespace {

constexpr std::string_view kNotWritten =
    "la réparation n'a pas encore été écrite pour ce moteur (lecture de sa structure, instructions de "
    "modification des types, clés et index, contrôles de sécurité).";

// Consulted by repairEngineInfoFor after the registry, so an entry here counts only for a name
// without a registered engine. The map key is the name asked for and the first value is the engine
// identifier, which is why "neon" and "supabase" both carry "postgresql". The text follows "Il
// manque pour <label> : " in unsupportedRepairReason, so it must end as a full sentence: another
// one is appended right after it.
const std::map<std::string, notYetRepairEngine, std::less<>>& notYetRepairEngines() {
  static const std::map<std::string, notYetRepairEngine, std::less<>> table = {
      {"firebird",
       {"firebird",
        "les modifications de structure d'une colonne existante (type, numérotation automatique) y sont très "
        "limitées et n'ont pas encore été étudiées pour ce moteur."}},
      {"sqlite",
       {"sqlite",
        "SQLite ne sait ni modifier le type d'une colonne ni ajouter une clé primaire à une table existante : il "
        "faudrait reconstruire la table, ce que l'application ne fait pas encore."}},
      {"postgresql", {"postgresql", std::string(kNotWritten)}},
      {"neon", {"postgresql", std::string(kNotWritten)}},
      {"supabase", {"postgresql", std::string(kNotWritten)}},
      {"sqlserver", {"sqlserver", std::string(kNotWritten)}},
      {"oracle", {"oracle", std::string(kNotWritten)}},
  };
  return table;
}

// Sets the order of both RepairCapabilities and supportedRepairLabels. Registering an engine is
// not enough to make it appear there: its name must be listed here too, spelled exactly like its
// registry key.
constexpr std::string_view repairCapabilityOrder[] = {"mysql",     "mariadb", "postgresql", "neon",  "supabase",
                                                      "sqlserver", "oracle",  "firebird",   "sqlite"};

struct Registry {
  std::shared_mutex mu;
  // Guarded by mu. The transparent comparator lets lookups pass a string_view without building a
  // std::string.
  std::map<std::string, std::shared_ptr<const repairEngineInfo>, std::less<>> engines;
};

// Filled on first use with every engine of the package, so no static-initialisation order is involved.
Registry& repairEngineRegistry() {
  // The lambda runs once, under the language's guarantee for function-local statics, so it can
  // fill the map without taking mu: no other thread can reach the registry before it returns.
  static Registry* registry = [] {
    auto* r = new Registry;  // never destroyed: lookups may run while the process ends
    // Each engine of the package registers here under the engine type names it serves.
    r->engines["mysql"] = r->engines["mariadb"] = GetMySQLRepairEngine();
    // The three names share one engine object, so Support and the planning rules are the same for
    // all of them.
    r->engines["postgresql"] = r->engines["neon"] = r->engines["supabase"] = GetPostgresRepairEngine();
    r->engines["sqlserver"] = GetSQLServerRepairEngine();
    r->engines["oracle"] = GetOracleRepairEngine();
    return r;
  }();
  return *registry;
}

}  // namespace

// Ranks the step kinds in the same sequence in which planRepairTable lists steps: columns, primary
// key, numbering, then indexes. A new kind needs a rank here.
const std::map<std::string, int, std::less<>>& repairKindOrder() {
  static const std::map<std::string, int, std::less<>> order = {
      {"float", 0}, {"collation", 1}, {"primary_key", 2}, {"auto_increment", 3}, {"index", 4}};
  return order;
}

// Replaces the engine already held under the same name. The name is stored as given and lookups
// are case-sensitive, so callers must register the spelling that will be asked for.
void registerRepairEngine(const std::string& sgbd, std::shared_ptr<const repairEngineInfo> engine) {
  auto& r = repairEngineRegistry();
  std::unique_lock lock(r.mu);
  r.engines[sgbd] = std::move(engine);
}

std::shared_ptr<const repairEngineInfo> repairEngineInfoFor(std::string_view sgbd) {
  {
    auto& r = repairEngineRegistry();
    std::shared_lock lock(r.mu);
    // The shared pointer is copied before the lock is released, so the caller's engine stays alive
    // even if registerRepairEngine replaces the entry meanwhile.
    if (auto it = r.engines.find(sgbd); it != r.engines.end()) return it->second;
  }
  const auto& notYet = notYetRepairEngines();
  if (auto it = notYet.find(sgbd); it != notYet.end()) return std::make_shared<notYetRepairEngine>(it->second);
  // A name found in neither table still gets an object, so callers can ask for Support without a
  // null check. It carries the lower-cased name and no explanation.
  return std::make_shared<notYetRepairEngine>(unicode::to_lower(sgbd), "");
}

std::pair<bool, std::string> RepairEngineSupported(std::string_view sgbd) {
  auto support = repairEngineInfoFor(sgbd)->Support();
  return {support.Supported, support.Missing};
}

std::unique_ptr<repairDestination> openRepairDestination(std::shared_ptr<sql::DB> db, std::string_view sgbd) {
  auto info = repairEngineInfoFor(sgbd);
  // The registry holds the smaller repairEngineInfo interface; only an entry that is also a
  // repairEngine can open a destination. Callers must expect nullptr here, and buildSchemaRepair
  // turns that case into an unsupported plan.
  auto engine = std::dynamic_pointer_cast<const repairEngine>(info);
  if (!engine || !engine->Support().Supported) return nullptr;
  return engine->Open(std::move(db));
}

std::vector<RepairCapability> RepairCapabilities() {
  std::vector<RepairCapability> out;
  for (auto name : repairCapabilityOrder) {
    auto support = repairEngineInfoFor(name)->Support();
    out.push_back(
        {std::string(name), ddl::EngineLabel(domain::SGBDType(std::string(name))), support.Supported, support.Missing});
  }
  return out;
}

std::vector<std::string> supportedRepairLabels() {
  std::vector<std::string> labels;
  for (auto name : repairCapabilityOrder) {
    if (!repairEngineInfoFor(name)->Support().Supported) continue;
    auto label = ddl::EngineLabel(domain::SGBDType(std::string(name)));
    // Names that share a label are listed once, at the place of the first; the linear search keeps
    // the display order that a set would lose.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  return labels;
}

std::string joinOr(const std::vector<std::string>& labels) {
  // With no label the sentence of unsupportedRepairReason still reads correctly, as "une
  // destination prise en charge".
  if (labels.empty()) return "prise en charge";
  if (labels.size() == 1) return labels[0];
  // At least two labels remain here, so first(size - 1) is not empty: {"A", "B", "C"} gives "A, B
  // ou C".
  return join(std::span(labels).first(labels.size() - 1), ", ") + " ou " + labels.back();
}

std::string unsupportedRepairReason(std::string_view sgbd, std::string_view missing) {
  auto label = ddl::EngineLabel(domain::SGBDType(std::string(sgbd)));
  std::string out = "La réparation de la structure n'existe que pour une destination " +
                    joinOr(supportedRepairLabels()) + " (votre destination : " + label + ").";
  if (!missing.empty()) out += " Il manque pour " + label + " : " + std::string(missing);
  out +=
      " Les index, clés uniques, clés composées et clés primaires de l'export d'analyse sont bien créés à chaque "
      "transfert vers ce moteur : pour une table déjà créée, relancez son transfert en mode remplacement, ou "
      "appliquez le SQL de votre moteur donné dans le guide (sujet « Cas particuliers »).";
  return out;
}

json::Json RepairCapability::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "sgbd", sgbd);
  json::put(j, "label", label);
  json::put(j, "supported", supported);
  // An empty explanation drops the key altogether, while `supported` is written even when false.
  json::put_omitempty(j, "missing", missing);
  return j;
}

}  // namespace cvx::transfer
