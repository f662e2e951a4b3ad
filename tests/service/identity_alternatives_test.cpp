// The types offered to an identity column, chosen as overrides: every entry of the "auto" role list, the
// "idauto" category list and the "auto_increment" class list must give a CREATE TABLE with one identity
// clause, and the engines that run here must accept it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "base/encoding.hpp"
#include "ddl/ddl.hpp"
#include "ddl/override.hpp"
#include "driver/engines/servers.hpp"
#include "service/alternatives.hpp"
#include "service/type_analysis.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"

namespace cvx::service {
namespace {

using L = std::vector<std::string>;

driver::TableSchema keyTable() {
  driver::ColumnInfo id;
  id.Name = "id";
  id.DataType = "int";
  id.IsNullable = false;
  id.IsPrimaryKey = true;
  id.IsAutoIncr = true;
  driver::TableSchema t;
  t.Name = "ident_t";
  t.Columns = std::vector<driver::ColumnInfo>{id};
  return t;
}

// Everything an auto-increment key column may be offered on a destination engine.
L identityEntries(std::string_view sgbd) {
  const TargetDB target = mapSGBDToTargetDB(sgbd);
  const driver::ColumnInfo col = keyTable().Columns->front();
  const std::string mapped = ddl::NewDDLGenerator(domain::SGBDType(sgbd))->MapColumnType(col);
  L all = getFieldRoleAlternatives("auto", target);
  for (auto& e : getAlternatives("idauto", target)) all.push_back(e);
  for (auto& e : destinationAlternatives("auto_increment", sgbd, mapped, col)) all.push_back(e);
  return uniqueStrings(all);
}

// Identity markers in a statement: AUTO_INCREMENT, IDENTITY, AUTOINCREMENT and the serial types.
int identityMarkers(std::string_view stmt) {
  int n = 0;
  std::string word;
  auto flush = [&] {
    if (word == "AUTO_INCREMENT" || word == "IDENTITY" || word == "AUTOINCREMENT" || word == "SERIAL" ||
        word == "BIGSERIAL" || word == "SMALLSERIAL")
      n++;
    word.clear();
  };
  for (char c : stmt) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  return n;
}

target::ObjectRef refOn(std::string_view sgbd, const std::string& database) {
  target::Dialect dialect(sgbd);
  const auto explicitMode = target::SelectionMode("explicit");
  const auto existing = target::CreatePolicy("require_existing");
  Result<target::ResolvedDestination> dest = fail("unset");
  if (sgbd == "oracle") {
    dest = target::NewOracleResolvedDestination("ORCL", "App", explicitMode, existing, 128);
  } else if (sgbd == "postgresql") {
    dest = target::NewResolvedDestination(dialect, database, target::NamespaceKind("schema"), "public", explicitMode,
                                          existing);
  } else if (sgbd == "sqlserver") {
    dest = target::NewResolvedDestination(dialect, database, target::NamespaceKind("schema"), "dbo", explicitMode,
                                          existing);
  } else if (sgbd == "mysql" || sgbd == "mariadb") {
    dest = target::NewResolvedDestination(dialect, database, target::NamespaceKind("catalog"), database, explicitMode,
                                          existing);
  } else {
    dest = target::NewResolvedDestination(dialect, database, target::NamespaceKind("none"), "",
                                          target::SelectionMode("default"), existing);
  }
  CVX_EXPECT_OK(dest);
  if (!dest) return {};
  auto ref = dest->Object("ident_t");
  CVX_EXPECT_OK(ref);
  return ref ? *ref : target::ObjectRef{};
}

// The statement the override generator writes for `entry` chosen on the key column; fails the test and
// returns nothing when the generator refuses it.
std::optional<std::string> overrideStatement(std::string_view sgbd, const std::string& entry,
                                             const target::ObjectRef& ref) {
  const domain::SGBDType engine(sgbd);
  const std::vector<domain::ColumnTypeMapping> mappings = {{"ident_t", "id", entry, true}};
  auto gen = ddl::NewOverrideDDLGenerator(ddl::NewDDLGenerator(engine), mappings, "ident_t", engine);
  CVX_EXPECT_OK(gen);
  if (!gen) return std::nullopt;
  const driver::TableSchema t = keyTable();
  auto stmt = (*gen)->CreateTable(ref, &t);
  CVX_EXPECT_OK(stmt);
  if (!stmt) return std::nullopt;
  // SQLite writes its inline AUTOINCREMENT only on an INTEGER key; elsewhere the generator adds its own
  // clause only when the chosen type carries none, and the statement holds exactly one.
  if (sgbd == "sqlite") {
    EXPECT_LE(identityMarkers(*stmt), 1) << *stmt;
    return *stmt;
  }
  const std::string normalized = ddl::NormalizeOverrideType(entry, engine);
  EXPECT_EQ(identityMarkers(*stmt) > identityMarkers(normalized), !ddl::TypeCarriesIdentity(engine, normalized))
      << *stmt;
  EXPECT_EQ(identityMarkers(*stmt), 1) << *stmt;
  return *stmt;
}

TEST(IdentityAlternatives, EveryEntryIsOneTypeWithOneIdentityClause) {
  for (const char* sgbd : {"postgresql", "mysql", "mariadb", "sqlserver", "oracle", "firebird", "sqlite"}) {
    const L entries = identityEntries(sgbd);
    ASSERT_FALSE(entries.empty()) << sgbd;
    const target::ObjectRef ref = refOn(sgbd, "db");
    for (const std::string& e : entries) {
      SCOPED_TRACE(std::string(sgbd) + ": " + e);
      EXPECT_TRUE(ddl::IsSingleTypeText(e));
      (void)overrideStatement(sgbd, e, ref);  // checked inside
    }
  }
}

struct Engine {
  const char* sgbd;
  const char* env;  // null: SQLite, on a file of its own
};

class IdentityAlternativesOnEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine e = GetParam();
    driver::ConnectionConfig config;
    if (e.env) {
      cvx::testing::ServerUrl server;
      CVX_NEED_SERVER(e.env, server);
      auto s = cvx::testing::ScratchDb::create(e.sgbd, server);
      CVX_ASSERT_OK(s);
      scratch = *s;
      config = scratch->config(e.sgbd);
      database = scratch->name;
    } else {
      sqliteFile = std::filesystem::temp_directory_path() / ("cvx_ident_" + new_id().substr(0, 12) + ".db");
      config.SGBDType = "sqlite";
      config.Database = sqliteFile.string();
      database = "main";
    }
    auto d = driver::NewDriver(e.sgbd);
    CVX_ASSERT_OK(d);
    drv = std::move(*d);
    auto c = drv->Connect(ctx, config);
    CVX_ASSERT_OK(c);
  }

  void TearDown() override {
    // Clean-up failures leave a scratch database behind, nothing the test could act on.
    if (drv) (void)drv->Close();
    if (scratch) (void)scratch->drop();
    if (!sqliteFile.empty()) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sqliteFile.string() + suffix, ec);
    }
  }

  Context ctx;
  std::optional<cvx::testing::ScratchDb> scratch;
  std::filesystem::path sqliteFile;
  std::string database;
  std::unique_ptr<driver::Driver> drv;
};

TEST_P(IdentityAlternativesOnEngines, TheEngineTakesEveryEntry) {
  if (!drv) return;  // skipped in SetUp
  const std::string_view sgbd = GetParam().sgbd;
  const target::ObjectRef ref = refOn(sgbd, database);
  for (const std::string& e : identityEntries(sgbd)) {
    SCOPED_TRACE(std::string(sgbd) + ": " + e);
    auto stmt = overrideStatement(sgbd, e, ref);
    if (!stmt) continue;
    auto created = drv->ExecSQL(ctx, *stmt);
    EXPECT_TRUE(created) << *stmt << "\n" << created.error().text();
    if (!created) continue;
    auto dropped = drv->ExecSQL(ctx, "DROP TABLE " + drv->QuoteIdentifier("ident_t"));
    CVX_ASSERT_OK(dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, IdentityAlternativesOnEngines,
                         ::testing::Values(Engine{"postgresql", "CVX_TEST_PG"}, Engine{"mariadb", "CVX_TEST_MARIADB"},
                                           Engine{"firebird", "CVX_TEST_FIREBIRD"}, Engine{"sqlite", nullptr}),
                         [](const auto& info) { return std::string(info.param.sgbd); });

}  // namespace
}  // namespace cvx::service
