// The type analysis through real adapters: an HFSQL source behind the stand-in ODBC driver, and a MariaDB
// source on the test server.
#include <gtest/gtest.h>

#include "analyzer/typemap/typemap.hpp"
#include "driver/engines/servers.hpp"
#include "driver/hfsql/standin.hpp"
#include "service/type_analysis.hpp"
#include "support/matchers.hpp"

namespace cvx::service {
namespace {

using L = std::vector<std::string>;

// The factory hands out the real adapters, chosen by the engine name of the source, so nothing
// between the service and the database is scripted.
std::shared_ptr<const TypeAnalysisService> realService() {
  return NewTypeAnalysisService([](std::string_view sgbd) { return driver::NewDriver(sgbd); });
}

TypeAnalysisRequest request(driver::ConnectionConfig source, std::string target, L tables) {
  TypeAnalysisRequest r;
  r.ModelID = "m-e2e";
  r.Source = std::move(source);
  r.TargetSGBD = std::move(target);
  for (auto& t : tables) r.Tables.push_back(domain::ModelTable{.TableName = std::move(t)});
  return r;
}

// One text per column, "table.column:category:severity:role", lets a single comparison cover the
// order and all these fields. A column without a role ends in a bare colon.
L rowsOf(const TypeAnalysisResult& r) {
  L out;
  for (const auto& c : r.Columns) {
    out.push_back(c.TableName + "." + c.ColumnName + ":" + c.Category + ":" + c.Severity + ":" + c.FieldRole);
  }
  return out;
}

using TypeAnalysisHFSQLSource = driver::testing::HFSQLStandin;

TEST_F(TypeAnalysisHFSQLSource, ReportsIncompatibleColumnsThroughTheODBCDriver) {
  // The declared types are HFSQL names, quoted because several contain spaces, parentheses or
  // accents.
  sqlite(
      "CREATE TABLE client(IDClient 'Identifiant automatique 8' PRIMARY KEY, nom 'Texte(50)' NOT NULL, "
      "solde 'Monétaire', notes 'Mémo texte', photo 'Binaire', actif 'Booléen', ref 'GUID', duree 'Durée');"
      "CREATE TABLE commande(IDCommande 'Identifiant automatique 8' PRIMARY KEY, IDClient 'Entier sur 8 octets', "
      "quand 'Date');");
  driver::ConnectionConfig cfg = serverConfig();
  cfg.SGBDType = domain::SGBDType("hfsql");
  // The missing table stands between two that exist, to show that it is skipped and that the
  // analysis goes on with the next.
  auto r = realService()->Analyze(Context::background(), request(cfg, "postgresql", {"client", "absent", "commande"}));
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->TablesAnalyzed, 2);
  EXPECT_EQ(r->TablesSkipped, L{"absent"});
  EXPECT_EQ(r->InfoCount, 0);
  L rows = rowsOf(*r);
  std::string all;
  // The joined text serves the messages of the checks below, so a failure shows all rows at once.
  for (const auto& row : rows) all += row + "\n";
  // The adapter reports the driver's SQL type names: only the memo, binary and boolean ones are incompatible.
  EXPECT_EQ(rows, (L{"client.notes:memo:warning:", "client.photo:binary:warning:", "client.actif:boolean:warning:"}));
  EXPECT_NE(all.find("client.notes:memo:warning:"), std::string::npos) << all;
  EXPECT_EQ(all.find("client.nom:"), std::string::npos) << all;
  EXPECT_EQ(all.find("commande.quand:"), std::string::npos) << all;
  for (const auto& c : r->Columns) {
    EXPECT_FALSE(c.Problem.empty()) << c.ColumnName;
    EXPECT_FALSE(c.Alternatives.empty()) << c.ColumnName;
  }
  // Three warnings still give 100: a warning does not lower the percentage, unlike the critical
  // column in the MariaDB test.
  EXPECT_EQ(r->CompatibilityPercentage, 100);
  EXPECT_EQ(r->Columns[0].ProposedType, analyzer::typemap::GetSolution("memo", "PostgreSQL"));
  EXPECT_EQ(r->Columns[0].Alternatives, (L{"TEXT", "VARCHAR"}));
}

TEST(TypeAnalysisMariaDBSource, ReportsEveryColumn) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  cvx::testing::ScratchDb* db = cvx::testing::create_fixture(
      "CVX_TEST_MARIADB", "mariadb",
      {"CREATE TABLE customers (id int unsigned AUTO_INCREMENT PRIMARY KEY, email varchar(36) NOT NULL, "
       "active tinyint(1) NOT NULL DEFAULT 1, score decimal(12,2), shape geometry, account_id int)"});
  ASSERT_NE(db, nullptr);
  auto r = realService()->Analyze(Context::background(),
                                  request(db->config("mariadb"), "postgresql", {"customers", "missing"}));
  // The fixture is dropped before the first check on the result, because a failed assertion
  // returns at once and would leave the database on the server.
  cvx::testing::drop_fixture(db);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->TablesSkipped, L{"missing"});
  // The table declares no foreign key, so the role "fk" of account_id does not come from a
  // constraint.
  EXPECT_EQ(rowsOf(*r), (L{"customers.id:auto_increment:warning:auto", "customers.email:string:info:",
                           "customers.active:boolean:warning:", "customers.score:decimal:info:",
                           "customers.shape:unknown:critical:", "customers.account_id:integer:info:fk"}));
  // An unsigned int reaches 4294967295, beyond the 2147483647 of SERIAL, so the proposed type has
  // to be the wider one.
  EXPECT_EQ(r->Columns[0].ProposedType, "BIGSERIAL");
  EXPECT_EQ(r->Columns[3].ProposedType, "DECIMAL(12,2)");
  // Five of the six columns are not critical: 5 / 6 is 83.3 percent, reported as 83.
  EXPECT_EQ(r->CompatibilityPercentage, 83);
}

}  // namespace
}  // namespace cvx::service
