// The repair engine registry: lookups, capabilities, reasons for destinations without an engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "support/matchers.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/scripted.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;

// Checks how names resolve to repair engines, what the capability list reports, and which French
// sentences explain a destination without an engine. The engines are scripted ones whose ID is
// given per instance, so several registered names can answer with the same ID. Registrations
// outlast a single lookup, so the long test depends on its order: it reads the answers first,
// registers seven names, then reads again. The last test replaces one registration over and over
// while other threads look it up.
class Named : public scripted::Engine {
 public:
  Named(scripted::Script& s, std::string id) : Engine(s), id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

// Dumps the whole list as one string, so a single comparison fixes the order of the rows, the
// order of the keys and whether "missing" appears at all.
std::string CapabilitiesJSON() {
  json::Json engines = json::Json::array();
  for (const auto& c : RepairCapabilities()) engines.push_back(c.to_json());
  return engines.dump();
}

// Starts in lower case because the reason places it after "Il manque pour Firebird : ".
const std::string kFirebirdMissing =
    "les modifications de structure d'une colonne existante (type, numérotation automatique) y sont très limitées et "
    "n'ont pas encore été étudiées pour ce moteur.";
const std::string kSQLiteMissing =
    "SQLite ne sait ni modifier le type d'une colonne ni ajouter une clé primaire à une table existante : il faudrait "
    "reconstruire la table, ce que l'application ne fait pas encore.";
// The leading space matters: this sentence is appended directly to the one before it.
const std::string kLastSentence =
    " Les index, clés uniques, clés composées et clés primaires de l'export d'analyse sont bien créés à chaque "
    "transfert vers ce moteur : pour une table déjà créée, relancez son transfert en mode remplacement, ou appliquez "
    "le SQL de votre moteur donné dans le guide (sujet « Cas particuliers »).";

// Only the last separator becomes " ou ", and an empty list gives a fallback wording instead of an
// empty string.
TEST(RepairRegistry, JoinOr) {
  EXPECT_EQ(joinOr({}), "prise en charge");
  EXPECT_EQ(joinOr({"MySQL"}), "MySQL");
  EXPECT_EQ(joinOr({"A", "B"}), "A ou B");
  EXPECT_EQ(joinOr({"A", "B", "C"}), "A, B ou C");
}

// One test for the registry's whole life in this process: before and after the engines register.
TEST(RepairRegistry, LookupsCapabilitiesAndReasons) {
  // Not-yet answers, exact names only.
  auto mysqlUpper = repairEngineInfoFor("MySQL");
  // The info lookup maps "MySQL" to the ID "mysql" even with no engine registered, but the answer
  // says unsupported and gives no missing part.
  EXPECT_EQ(mysqlUpper->ID(), "mysql");
  EXPECT_FALSE(mysqlUpper->Support().Supported);
  EXPECT_EQ(mysqlUpper->Support().Missing, "");
  EXPECT_EQ(repairEngineInfoFor("neon")->ID(), "postgresql");
  EXPECT_FALSE(RepairEngineSupported("firebird").first);
  EXPECT_EQ(openRepairDestination(nullptr, "sqlite"), nullptr);

  scripted::Script s;
  // Seven names share four IDs. Oracle is registered before SQL Server here, the reverse of the
  // order expected from the capability list below.
  for (auto [name, id] : std::initializer_list<std::pair<const char*, const char*>>{{"mysql", "mysql"},
                                                                                    {"mariadb", "mysql"},
                                                                                    {"postgresql", "postgresql"},
                                                                                    {"neon", "postgresql"},
                                                                                    {"supabase", "postgresql"},
                                                                                    {"oracle", "oracle"},
                                                                                    {"sqlserver", "sqlserver"}})
    registerRepairEngine(name, std::make_shared<Named>(s, id));

  EXPECT_EQ(repairEngineInfoFor("supabase")->ID(), "postgresql");
  EXPECT_EQ(repairEngineInfoFor("mariadb")->ID(), "mysql");
  // Registration was under "mysql", and this lookup does not fold case, so "MySQL" stays
  // unsupported.
  EXPECT_FALSE(RepairEngineSupported("MySQL").first);
  EXPECT_NE(openRepairDestination(nullptr, "neon"), nullptr);
  EXPECT_EQ(openRepairDestination(nullptr, "firebird"), nullptr);

  // The rows keep a fixed order, not that of registration, and "missing" is written for the two
  // unsupported rows only.
  EXPECT_EQ(CapabilitiesJSON(), R"([{"sgbd":"mysql","label":"MySQL","supported":true},)"
                                R"({"sgbd":"mariadb","label":"MariaDB","supported":true},)"
                                R"({"sgbd":"postgresql","label":"PostgreSQL","supported":true},)"
                                R"({"sgbd":"neon","label":"PostgreSQL","supported":true},)"
                                R"({"sgbd":"supabase","label":"PostgreSQL","supported":true},)"
                                R"({"sgbd":"sqlserver","label":"SQL Server","supported":true},)"
                                R"({"sgbd":"oracle","label":"Oracle","supported":true},)"
                                R"({"sgbd":"firebird","label":"Firebird","supported":false,"missing":")" +
                                    kFirebirdMissing + R"("},)" +
                                    R"({"sgbd":"sqlite","label":"SQLite","supported":false,"missing":")" +
                                    kSQLiteMissing + R"("}])");
  // Seven supported rows give five labels: postgresql, neon and supabase share "PostgreSQL", which
  // is listed once.
  EXPECT_THAT(supportedRepairLabels(), ElementsAre("MySQL", "MariaDB", "PostgreSQL", "SQL Server", "Oracle"));

  const std::string first =
      "La réparation de la structure n'existe que pour une destination MySQL, MariaDB, PostgreSQL, SQL Server ou "
      "Oracle (votre destination : ";
  EXPECT_EQ(unsupportedRepairReason("firebird", kFirebirdMissing),
            first + "Firebird). Il manque pour Firebird : " + kFirebirdMissing + kLastSentence);
  // With no missing text the middle sentence is dropped, and a name without a label is shown as it
  // was given.
  EXPECT_EQ(unsupportedRepairReason("hfsql", ""), first + "hfsql)." + kLastSentence);

  // An unsupported destination is a successful result whose plan carries the reason, not an error,
  // and it needs no open destination.
  auto plan = buildSchemaRepair(Context::background(), nullptr, {domain::SGBDType("sqlite"), {}});
  CVX_ASSERT_OK(plan);
  EXPECT_FALSE(plan->plan.Supported);
  EXPECT_EQ(plan->plan.Engine, "sqlite");
  EXPECT_EQ(plan->plan.Reason, unsupportedRepairReason("sqlite", kSQLiteMissing));
}

TEST(RepairRegistry, LookupsRaceARegistration) {
  scripted::Script s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto info = repairEngineInfoFor("racer");
        // A reader may run before the first registration, so the answer for a still unregistered
        // name has to pass this check too.
        EXPECT_TRUE(info->ID() == "racer" || info->ID() == "racer2");
      }
    });
  // Even turns register "racer2" and odd ones "racer", so the registration keeps changing under
  // the readers.
  for (int i = 0; i < 200; ++i) registerRepairEngine("racer", std::make_shared<Named>(s, i % 2 ? "racer" : "racer2"));
  // The readers loop until this is set, so it must come before the joins, which would otherwise
  // never return.
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace cvx::transfer
