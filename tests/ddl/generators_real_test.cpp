// The generated DDL run on real engines: PostgreSQL, MariaDB and Firebird 3 test servers, and SQLite files.
// Creates a parent and a child table with indexes and foreign keys, loads rows between the pre- and
// post-statements on one connection, empties, reseeds, and reads the tables back through the adapters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.hpp"
#include "ddl/ddl.hpp"
#include "base/format.hpp"
#include "ddl/fixture.hpp"
#include "ddl/override.hpp"
#include "ddl/override_fixture.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"

namespace cvx::ddl {
namespace {

struct Engine {
  const char* sgbd;
  const char* env;  // null: SQLite, on a file of its own
};

class GeneratorsOnRealEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine e = GetParam();
    sgbd = domain::SGBDType(e.sgbd);
    driver::ConnectionConfig config;
    if (e.env) {
      testing::ServerUrl server;
      CVX_NEED_SERVER(e.env, server);
      auto s = testing::ScratchDb::create(e.sgbd, server);
      CVX_ASSERT_OK(s);
      scratch = *s;
      config = scratch->config(e.sgbd);
      database = scratch->name;
    } else {
      sqliteFile = std::filesystem::temp_directory_path() / ("cvx_ddl_" + new_id().substr(0, 12) + ".db");
      config.SGBDType = "sqlite";
      config.Database = sqliteFile.string();
      database = "main";
    }
    auto d = driver::NewDriver(e.sgbd);
    CVX_ASSERT_OK(d);
    drv = std::move(*d);
    auto c = drv->Connect(ctx, config);
    CVX_ASSERT_OK(c);

    std::string_view s = e.sgbd;
    target::Dialect dialect(s);
    Result<target::ResolvedDestination> dest = fail("unset");
    if (s == "postgresql") {
      ns = "public";
      dest =
          target::NewResolvedDestination(dialect, database, target::NamespaceKind("schema"), ns,
                                         target::SelectionMode("explicit"), target::CreatePolicy("require_existing"));
    } else if (s == "mariadb") {
      ns = database;
      dest =
          target::NewResolvedDestination(dialect, database, target::NamespaceKind("catalog"), ns,
                                         target::SelectionMode("explicit"), target::CreatePolicy("require_existing"));
    } else {
      dest = target::NewResolvedDestination(dialect, database, target::NamespaceKind("none"), "",
                                            target::SelectionMode("default"), target::CreatePolicy("require_existing"));
    }
    CVX_ASSERT_OK(dest);
    parentRef = dest->Object("customers").value();
    childRef = dest->Object("orders").value();
    clientsRef = dest->Object("clients").value();
    gen = NewDDLGenerator(sgbd);
  }

  void TearDown() override {
    // Clean-up failures leave a scratch database behind, nothing the test could act on.
    if (drv) (void)drv->Close();  // teardown: the test has already judged
    if (scratch) (void)scratch->drop();
    if (!sqliteFile.empty()) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sqliteFile.string() + suffix, ec);
    }
  }

  void exec(sql::Conn& conn, const std::string& stmt) {
    auto r = conn.exec(ctx, stmt);
    EXPECT_TRUE(r) << stmt << "\n" << r.error().text();
  }
  void exec(const std::string& stmt) {
    auto r = drv->ExecSQL(ctx, stmt);
    EXPECT_TRUE(r) << stmt << "\n" << r.error().text();
  }
  void execAll(const Result<std::vector<std::string>>& stmts) {
    CVX_ASSERT_OK(stmts);
    for (const std::string& s : *stmts) exec(s);
  }
  std::int64_t scalar(const std::string& query) {
    std::int64_t v = -1;
    auto r = drv->DB()->query_row(ctx, query).scan(&v);
    EXPECT_TRUE(r) << query << "\n" << r.error().text();
    return v;
  }
  std::string q(std::string_view name) const { return drv->QuoteIdentifier(name); }
  std::string obj(const target::ObjectRef& ref) const {
    auto dialect = ddlDialect(sgbd).value();
    return renderObject(ref, dialect).value();
  }
  std::string insertCustomer(std::optional<int> id, std::string_view name) const {
    if (!id) return "INSERT INTO " + obj(parentRef) + " (" + q("name") + ") VALUES ('" + std::string(name) + "')";
    return sprintf("INSERT INTO %s (%s, %s) VALUES (%d, '%s')", obj(parentRef), q("id"), q("name"), *id, name);
  }
  std::string insertOrder(int id, int customer) const {
    return sprintf("INSERT INTO %s (%s, %s, %s, %s) VALUES (%d, 1, %d, 'Tok-%d')", obj(childRef), q("id"), q("line"),
                   q("customer_id"), q("api_token"), id, customer, id);
  }

  Context ctx;
  domain::SGBDType sgbd;
  std::optional<testing::ScratchDb> scratch;
  std::filesystem::path sqliteFile;
  std::string database, ns;
  std::unique_ptr<driver::Driver> drv;
  target::ObjectRef parentRef, childRef, clientsRef;
  std::shared_ptr<const DDLGenerator> gen;
};

TEST_P(GeneratorsOnRealEngines, CreateLoadEmptyReseedAndReadBack) {
  if (!gen) return;  // skipped in SetUp
  const std::string_view engine = sgbd;
  driver::TableSchema parent = fixture::Customers();
  auto child = std::make_shared<const driver::TableSchema>(fixture::Orders());

  // Structure: tables, the indexes the destination accepts, then the foreign keys.
  auto parentDDL = gen->CreateTable(parentRef, &parent);
  CVX_ASSERT_OK(parentDDL);
  exec(*parentDDL);
  auto childDDL = gen->CreateTable(childRef, child.get());
  CVX_ASSERT_OK(childDDL);
  exec(*childDDL);
  FilteredIndexes kept = FilterIndexesForDestination(sgbd, child);
  EXPECT_TRUE(kept.Warnings.empty()) << kept.Warnings.front();
  SchemaPtr indexed = RelaxUniqueIndexes(sgbd, WithUniqueNullSemantics(sgbd, kept.Schema)).Schema;
  execAll(gen->CreateIndexes(childRef, *indexed->Indexes));
  if (engine != "sqlite")
    for (const std::string& s : GenerateForeignKeyStatementsInNamespace(sgbd, ns, "orders", *child->ForeignKeys))
      exec(s);

  // Load each table between its pre- and post-statements on one pinned connection.
  auto conn = drv->DB()->conn(ctx);
  CVX_ASSERT_OK(conn);
  auto pre = gen->PreTransferSQL(parentRef, &parent);
  auto post = gen->PostTransferSQL(parentRef, &parent);
  ASSERT_TRUE(pre && post);
  for (const auto& s : *pre) exec(*conn, s);
  for (int id : {1, 2, 5}) exec(*conn, insertCustomer(id, "c" + std::to_string(id)));
  for (const auto& s : *post) exec(*conn, s);

  pre = gen->PreTransferSQL(childRef, child.get());
  post = gen->PostTransferSQL(childRef, child.get());
  ASSERT_TRUE(pre && post);
  for (const auto& s : *pre) exec(*conn, s);
  exec(*conn, insertOrder(10, 1));
  exec(*conn, insertOrder(11, 5));
  if (engine == "postgresql") {
    // Only user triggers are off: the foreign-key check still refuses an orphan row.
    auto orphan = conn->exec(ctx, insertOrder(12, 99));
    EXPECT_FALSE(orphan) << "an orphan row was accepted while user triggers were disabled";
  }
  for (const auto& s : *post) exec(*conn, s);
  ASSERT_TRUE(conn->close());

  // Defaults reached the rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + obj(childRef) + " WHERE " + q("status") + " = 'new' AND " + q("amount") +
                   " = 0 AND " + q("created") + " IS NOT NULL"),
            2);

  // Read back: columns in order, keys, identity, nullability, indexes and foreign keys.
  auto back = drv->GetTableSchema(ctx, "orders");
  CVX_ASSERT_OK(back);
  std::vector<std::string> names, keys;
  for (const auto& c : *back->Columns) {
    names.push_back(c.Name);
    if (c.IsPrimaryKey) keys.push_back(c.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "line", "customer_id", "api_token", "status", "active", "created",
                                             "amount", "note"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "line"}));
  // The PostgreSQL adapter reports serial columns only and the SQLite one no identity at all: ask their
  // catalogues.
  auto identity = [&](const driver::TableSchema& t, const char* table) {
    if (engine == "sqlite")
      return scalar(sprintf("SELECT COUNT(*) FROM sqlite_master WHERE name = '%s' AND sql LIKE "
                            "'%%\"id\" INTEGER PRIMARY KEY AUTOINCREMENT%%'",
                            table)) == 1;
    if (engine != "postgresql") return testing::column_named(t, "id").IsAutoIncr;
    return scalar(sprintf("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'public' AND "
                          "table_name = '%s' AND column_name = 'id' AND is_identity = 'YES'",
                          table)) == 1;
  };
  EXPECT_EQ(identity(*back, "orders"), engine != "sqlite");
  EXPECT_TRUE(testing::column_named(*back, "api_token").IsNullable);
  EXPECT_FALSE(testing::column_named(*back, "status").IsNullable);
  EXPECT_NE(testing::index_named(*back, engine == "mariadb" ? "ux_ref" : "orders_ux_ref"), nullptr);
  EXPECT_NE(testing::index_named(*back, engine == "mariadb" ? "ix_created" : "orders_ix_created"), nullptr);
  ASSERT_TRUE(back->ForeignKeys);
  ASSERT_EQ(back->ForeignKeys->size(), 1u);
  EXPECT_EQ(back->ForeignKeys->front().ReferencedTable, "customers");

  auto parentBack = drv->GetTableSchema(ctx, "customers");
  CVX_ASSERT_OK(parentBack);
  EXPECT_TRUE(identity(*parentBack, "customers"));
  EXPECT_TRUE(testing::column_named(*parentBack, "id").IsPrimaryKey);

  // Reseed: the next generated key follows the loaded ones (Firebird's statement is the pipeline's own).
  if (engine != "firebird") {
    execAll(IdentityReseedSQL(sgbd, parentRef, &parent));
    exec(insertCustomer(std::nullopt, "next"));
    EXPECT_EQ(scalar("SELECT MAX(" + q("id") + ") FROM " + obj(parentRef)), 6);
  }

  // Emptying.
  auto empty = gen->TruncateTable(childRef);
  CVX_ASSERT_OK(empty);
  exec(*empty);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + obj(childRef)), 0);
  if (engine == "postgresql") {
    // CASCADE empties the referencing table too; on an empty table the reseed restarts at 1.
    exec(insertOrder(20, 1));
    exec(gen->TruncateTable(parentRef).value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + obj(childRef)), 0);
    execAll(IdentityReseedSQL(sgbd, parentRef, &parent));
    exec(insertCustomer(std::nullopt, "first"));
    EXPECT_EQ(scalar("SELECT MAX(" + q("id") + ") FROM " + obj(parentRef)), 1);
  }
}

TEST_P(GeneratorsOnRealEngines, OverrideTypesCreateAWorkingTable) {
  if (!gen) return;  // skipped in SetUp
  const std::string_view engine = sgbd;
  auto over = NewOverrideDDLGenerator(gen, override_fixture::Mappings(engine), "clients", sgbd);
  CVX_ASSERT_OK(over);
  driver::TableSchema t = override_fixture::Clients();
  const target::ObjectRef& ref = clientsRef;
  auto stmt = (*over)->CreateTable(ref, &t);
  CVX_ASSERT_OK(stmt);
  exec(*stmt);

  // The identity fills the key where the engine generates it (SQLite's INTEGER member of a composite key
  // does not); the defaults that reached the statement apply; the override's wider text type holds 200
  // characters where the source type held 100.
  const std::string email(200, 'e');
  if (engine == "sqlite")
    exec(sprintf("INSERT INTO %s (%s, %s, %s) VALUES (7, 'A', '%s')", obj(ref), q("ID"), q("Code"), q("Email"), email));
  else exec(sprintf("INSERT INTO %s (%s, %s) VALUES ('A', '%s')", obj(ref), q("Code"), q("Email"), email));
  const char* yes = engine == "postgresql" || engine == "firebird" ? "TRUE" : "1";
  EXPECT_EQ(
      scalar(sprintf("SELECT COUNT(*) FROM %s WHERE %s IS NOT NULL AND %s = %s", obj(ref), q("ID"), q("Active"), yes)),
      1);
  if (engine == "postgresql" || engine == "mariadb") {
    EXPECT_EQ(scalar(sprintf("SELECT COUNT(*) FROM %s WHERE %s IS NOT NULL", obj(ref), q("Created"))), 1);
  }
}

// An identity column that does not lead the primary key is created and numbers the rows.
TEST_P(GeneratorsOnRealEngines, AnIdentityOutsideTheKeyNumbersRows) {
  if (!gen || std::string_view(sgbd) == "sqlite") return;  // skipped in SetUp; SQLite numbers only its rowid
  driver::TableSchema t;
  t.Name = "clients";
  t.Columns = std::vector<driver::ColumnInfo>{fixture::Column("OrderId", "int", false, true),
                                              fixture::Column("LineNo", "int", false, true),
                                              fixture::Column("qty", "int", false, false, true)};
  auto stmt = gen->CreateTable(clientsRef, &t);
  CVX_ASSERT_OK(stmt);
  exec(*stmt);
  for (int line : {1, 2})
    exec(sprintf("INSERT INTO %s (%s, %s) VALUES (1, %d)", obj(clientsRef), q("OrderId"), q("LineNo"), line));
  EXPECT_EQ(scalar(sprintf("SELECT COUNT(DISTINCT %s) FROM %s", q("qty"), obj(clientsRef))), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, GeneratorsOnRealEngines,
                         ::testing::Values(Engine{"postgresql", "CVX_TEST_PG"}, Engine{"mariadb", "CVX_TEST_MARIADB"},
                                           Engine{"firebird", "CVX_TEST_FIREBIRD"}, Engine{"sqlite", nullptr}),
                         [](const auto& info) { return std::string(info.param.sgbd); });

}  // namespace
}  // namespace cvx::ddl
