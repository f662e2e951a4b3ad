// The PostgreSQL adapter against a scratch database on the test server.
#include <gtest/gtest.h>

#include "driver/capabilities.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"
#include "driver/engines/support.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

using testing::ScratchDb;

// Checks the PostgreSQL adapter on schema reading, listings, batches, namespaces and connection
// handling, with expectations taken from the definitions in fixture(). Tables are read by bare
// name through drv, or through a capability with a reference from ref(), which names the schema.
// The fixture puts a table called orders in two schemas, so the tests can tell which one was read.
// One test changes a setting of the scratch database itself and resets it before it checks the
// outcome.
class PostgresAdapterTest : public testing::ServerAdapterTest<PostgresAdapterTest> {
 public:
  static constexpr const char* kEnv = "CVX_TEST_PG";
  static constexpr std::string_view kType = "postgresql";
  // Statements must run in this order, because orders refers to customers and shipments to orders.
  // The key of shipments refers to (region, id) although the primary key of orders is (id,
  // region), so pairing by the index's order would give other pairs. sales.orders has the single
  // column x, unlike the three columns of the public table of that name.
  static std::vector<std::string_view> fixture() {
    return {
        "CREATE TABLE customers (id serial PRIMARY KEY, email varchar(120) NOT NULL UNIQUE, "
        "score numeric(10,2) DEFAULT 0, created timestamptz, uid uuid, active boolean NOT NULL DEFAULT true, "
        "photo bytea)",
        "CREATE INDEX idx_lower_email ON customers (lower(email))",
        "CREATE UNIQUE INDEX idx_covering ON customers (uid) INCLUDE (score)",
        "CREATE TABLE \"OrderLines\" (\"OrderId\" integer, \"LineNo\" integer, "
        "qty integer GENERATED ALWAYS AS IDENTITY, note text, PRIMARY KEY (\"OrderId\", \"LineNo\"))",
        "CREATE TABLE orders (id integer, region integer, customer_id integer REFERENCES customers(id) "
        "ON DELETE CASCADE, PRIMARY KEY (id, region))",
        "CREATE TABLE shipments (id integer PRIMARY KEY, order_region integer, order_id integer, "
        "CONSTRAINT fk_ship_order FOREIGN KEY (order_region, order_id) REFERENCES orders (region, id) "
        "ON UPDATE SET NULL)",
        "CREATE VIEW v_customers AS SELECT id FROM customers",
        "CREATE TABLE no_columns ()",
        "CREATE SCHEMA sales",
        "CREATE TABLE sales.orders (x integer)",
        "CREATE VIEW sales.v_orders AS SELECT 1 AS x",
        "CREATE TABLE t_batch (id integer PRIMARY KEY)"};
  }

 protected:
  // Here the schema is the namespace and the scratch database is the catalog; the dialect is
  // fixed, so tests vary only the schema and the table.
  target::ObjectRef ref(std::string_view schema, std::string_view table) {
    auto dest = target::NewResolvedDestination(
        target::Dialect("postgresql"), scratch_->name, target::NamespaceKind("schema"), schema,
        target::SelectionMode("explicit"), target::CreatePolicy("require_existing"));
    CVX_EXPECT_OK(dest);
    auto o = dest->Object(table);
    CVX_EXPECT_OK(o);
    return *o;
  }
};

using ::cvx::testing::col;
using ::cvx::testing::idx;
using Names = std::vector<std::string>;

TEST_F(PostgresAdapterTest, ReadsColumnsIndexesAndKeysOfTheFixture) {
  auto s = drv->GetTableSchema(ctx, "customers");
  CVX_ASSERT_OK(s);
  ASSERT_TRUE(s->Columns);
  ASSERT_EQ(s->Columns->size(), 7u);
  const auto& id = col(*s, "id");
  EXPECT_EQ(id.DataType, "integer");
  EXPECT_EQ(id.GoType, "int64");
  // A serial column is an integer whose default draws from a sequence; the default checked below
  // is that nextval call.
  EXPECT_TRUE(id.IsAutoIncr);
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_TRUE(id.DefaultValue && id.DefaultValue->starts_with("nextval("));
  EXPECT_EQ(id.Precision, 32);  // the view's precision in bits
  const auto& email = col(*s, "email");
  // The type is the server's long name without the length, which is reported apart in MaxLength.
  EXPECT_EQ(email.DataType, "character varying");
  EXPECT_EQ(email.MaxLength, 120);
  EXPECT_FALSE(email.IsNullable);
  EXPECT_FALSE(email.IsPrimaryKey);
  const auto& score = col(*s, "score");
  EXPECT_EQ(score.GoType, "float64");
  EXPECT_EQ(score.Precision, 10);
  EXPECT_EQ(score.Scale, 2);
  EXPECT_EQ(score.DefaultValue, "0");
  EXPECT_TRUE(score.IsNullable);
  EXPECT_EQ(col(*s, "created").GoType, "time.Time");
  EXPECT_EQ(col(*s, "created").DataType, "timestamp with time zone");
  EXPECT_EQ(col(*s, "uid").GoType, "string");
  EXPECT_EQ(col(*s, "active").GoType, "bool");
  EXPECT_EQ(col(*s, "photo").GoType, "[]byte");

  ASSERT_TRUE(s->Indexes);
  // Four indexes: one each for the primary key and the UNIQUE constraint, which the server creates
  // itself, and the two that the fixture creates by name.
  ASSERT_EQ(s->Indexes->size(), 4u);
  // Indexes in name order; an expression key reads as its expression; INCLUDE columns are not keys.
  EXPECT_EQ((*s->Indexes)[0].Name, "customers_email_key");
  ASSERT_NE(idx(*s, "customers_pkey"), nullptr);
  EXPECT_TRUE(idx(*s, "customers_pkey")->IsPrimary);
  EXPECT_TRUE(idx(*s, "customers_pkey")->IsUnique);
  EXPECT_EQ(idx(*s, "customers_email_key")->Columns, Names{"email"});
  // The fixture writes lower(email); the server keeps the expression with the cast it added, as
  // email is varchar and lower() takes text.
  EXPECT_EQ(idx(*s, "idx_lower_email")->Columns, Names{"lower(email::text)"});
  EXPECT_FALSE(idx(*s, "idx_lower_email")->IsUnique);
  EXPECT_EQ(idx(*s, "idx_covering")->Columns, Names{"uid"});
  ASSERT_TRUE(s->ForeignKeys);
  // A table without foreign keys gives a list that is present but empty, hence the two separate
  // checks.
  EXPECT_TRUE(s->ForeignKeys->empty());
}

TEST_F(PostgresAdapterTest, MixedCaseCompositeKeyIsMarkedColumnByColumn) {
  auto s = drv->GetTableSchema(ctx, "OrderLines");
  CVX_ASSERT_OK(s);
  EXPECT_EQ(s->Name, "OrderLines");
  ASSERT_NE(idx(*s, "OrderLines_pkey"), nullptr);
  // Key order is kept, and so is the case of the names; the server derived the index name from the
  // table name in the same case.
  EXPECT_EQ(idx(*s, "OrderLines_pkey")->Columns, (Names{"OrderId", "LineNo"}));
  EXPECT_TRUE(col(*s, "OrderId").IsPrimaryKey);
  EXPECT_TRUE(col(*s, "LineNo").IsPrimaryKey);
  EXPECT_FALSE(col(*s, "qty").IsPrimaryKey);
  // An identity column numbers its rows without a sequence default.
  EXPECT_TRUE(col(*s, "qty").IsAutoIncr);
  EXPECT_FALSE(col(*s, "qty").DefaultValue);
  EXPECT_FALSE(col(*s, "note").IsAutoIncr);
  EXPECT_FALSE(s->Indexes->empty());
  // Lower-case asks for another table, which does not exist.
  auto lower = drv->GetTableSchema(ctx, "orderlines");
  ASSERT_THAT(lower, ErrorText("postgres: table \"orderlines\" does not exist"));
}

TEST_F(PostgresAdapterTest, ForeignKeysPairColumnsByPosition) {
  auto s = drv->GetTableSchema(ctx, "orders");
  CVX_ASSERT_OK(s);
  ASSERT_TRUE(s->ForeignKeys);
  ASSERT_EQ(s->ForeignKeys->size(), 1u);
  const auto& fk = (*s->ForeignKeys)[0];
  EXPECT_EQ(fk.ReferencedTable, "customers");
  EXPECT_EQ(fk.Columns, Names{"customer_id"});
  EXPECT_EQ(fk.ReferencedColumns, Names{"id"});
  EXPECT_EQ(fk.OnDelete, "CASCADE");
  // The fixture sets no ON UPDATE rule, and NO ACTION is what PostgreSQL applies then.
  EXPECT_EQ(fk.OnUpdate, "NO ACTION");
  EXPECT_EQ(fk.Origin, "catalog");
  EXPECT_EQ(fk.Confidence, 1);
  EXPECT_TRUE(fk.ChildTable.empty());

  s = drv->GetTableSchema(ctx, "shipments");
  CVX_ASSERT_OK(s);
  ASSERT_EQ(s->ForeignKeys->size(), 1u);
  const auto& two = (*s->ForeignKeys)[0];
  EXPECT_EQ(two.Name, "fk_ship_order");
  // Position pairs the two lists: order_region with region and order_id with id. All four columns
  // are integers, so a swapped pair would not show up by its types.
  EXPECT_EQ(two.Columns, (Names{"order_region", "order_id"}));
  EXPECT_EQ(two.ReferencedColumns, (Names{"region", "id"}));
  EXPECT_EQ(two.OnUpdate, "SET NULL");
  // The primary key (id, region) keeps its own column order.
  auto orders = drv->GetTableSchema(ctx, "orders");
  EXPECT_EQ(idx(*orders, "orders_pkey")->Columns, (Names{"id", "region"}));
}

TEST_F(PostgresAdapterTest, ExistenceDecidesAMissingTableNotAnEmptyColumnList) {
  auto missing = drv->GetTableSchema(ctx, "nope");
  ASSERT_THAT(missing, ErrorText("postgres: table \"nope\" does not exist"));
  // A table without columns exists and reads as such.
  auto empty = drv->GetTableSchema(ctx, "no_columns");
  CVX_ASSERT_OK(empty);
  // The lists are absent here, not empty, so a caller has to test them before use. The call itself
  // succeeds, which keeps this case apart from the missing table above.
  EXPECT_FALSE(empty->Columns);
  EXPECT_FALSE(empty->Indexes);
  // The target form reads the named schema, and fails the same way for a missing table.
  auto* inspector = Capability<TargetObjectSchemaInspector>(*drv);
  ASSERT_NE(inspector, nullptr);
  auto sales = inspector->GetTargetTableSchema(ctx, ref("sales", "orders"));
  CVX_ASSERT_OK(sales);
  // One column proves that the reference's schema was read, since public.orders has three.
  ASSERT_EQ(sales->Columns->size(), 1u);
  EXPECT_EQ((*sales->Columns)[0].Name, "x");
  // customers exists only in public, so this shows that the target form does not fall back to
  // another schema. The message names the table without its schema.
  auto gone = inspector->GetTargetTableSchema(ctx, ref("sales", "customers"));
  ASSERT_THAT(gone, ErrorText("postgres: table \"customers\" does not exist"));
}

TEST_F(PostgresAdapterTest, ListsPublicTablesAndProbesExistence) {
  // The name given matches no database and the call still succeeds: the listing is of the
  // connected database.
  auto tables = drv->ListTables(ctx, "any database name");
  // Compared without sorting, so the order is part of the check, with the upper-case name first.
  // Views are left out, and so are the tables of the schema sales: orders appears once.
  ASSERT_THAT(tables, IsOkAndHolds((Names{"OrderLines", "customers", "no_columns", "orders", "shipments", "t_batch"})));
  auto dbs = drv->ListDatabases(ctx);
  CVX_ASSERT_OK(dbs);
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), scratch_->name), dbs->end());
  // template0 exists on the server as a template, so its absence shows that the listing filters.
  EXPECT_EQ(std::find(dbs->begin(), dbs->end(), "template0"), dbs->end());

  EXPECT_EQ(drv->TableExists(ctx, "v_customers"), true);  // views count
  EXPECT_EQ(drv->TableExists(ctx, "orders"), true);
  EXPECT_EQ(drv->TableExists(ctx, "x"), false);

  auto* probe = Capability<TargetObjectInspector>(*drv);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("sales", "orders")), true);
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("sales", "v_orders")), true);
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("sales", "customers")), false);  // only in public
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("public", "customers")), true);
}

TEST_F(PostgresAdapterTest, BatchFailingHalfWayLeavesNothing) {
  auto r = drv->ExecBatch(ctx, {"INSERT INTO t_batch VALUES (1)", "INSERT INTO t_batch VALUES (1)"});
  // Unlike the MySQL adapter's message, this one carries no statement number.
  ASSERT_THAT(r, HasErrorText(StartsWith("postgres: exec batch: ERROR: duplicate key")));
  EXPECT_THAT(r, HasErrorText("(SQLSTATE 23505)"));
  EXPECT_EQ(testing::count_through(*drv, "t_batch"), 0);
  // An empty batch is a success, and it also shows the driver still usable after the failed one.
  CVX_ASSERT_OK(drv->ExecBatch(ctx, {}));
  // ExecSQL hands the engine's error back as it came.
  auto e = drv->ExecSQL(ctx, "SELECT * FROM missing_table");
  ASSERT_THAT(e, HasErrorText(StartsWith("ERROR: relation \"missing_table\" does not exist")));
}

TEST_F(PostgresAdapterTest, NamespacesArePagedFilteredAndInspected) {
  // The names probe the filter and the order. PostgreSQL reserves only the lower-case prefix pg_,
  // so it accepts "PG_Custom", and pgagent lacks the underscore.
  testing::exec_all(*drv->DB(), {"CREATE SCHEMA IF NOT EXISTS \"Zeta\"", "CREATE SCHEMA IF NOT EXISTS pgagent",
                                 "CREATE SCHEMA IF NOT EXISTS \"PG_Custom\"", "CREATE SCHEMA IF NOT EXISTS alpha"});
  auto* lister = Capability<NamespaceLister>(*drv);
  ASSERT_NE(lister, nullptr);
  Names all;
  NamespacePageRequest req;
  // Five names at two per page take three pages of 2, 2 and 1, so the cursor is used twice.
  req.Limit = 2;
  for (int guard = 0; guard < 20; ++guard) {
    auto page = lister->ListNamespaces(ctx, req);
    CVX_ASSERT_OK(page);
    EXPECT_LE(page->Items.size(), 2u);
    for (const auto& i : page->Items) all.push_back(i.Name);
    if (page->NextCursor.empty()) break;
    req.Cursor = page->NextCursor;
  }
  // "PG_Custom" is missing because the filter on pg_ ignores case, while pgagent stays. "Zeta"
  // comes first by bytes: 'Z' is 90 and 'a' is 97.
  EXPECT_EQ(all, (Names{"Zeta", "alpha", "pgagent", "public", "sales"}));

  auto* inspector = Capability<NamespaceInspector>(*drv);
  ASSERT_NE(inspector, nullptr);
  EXPECT_EQ(inspector->NamespaceExists(ctx, "pgagent"), true);
  // pg_catalog is there on the server, yet reserved schemas are reported as not existing.
  EXPECT_EQ(inspector->NamespaceExists(ctx, "pg_catalog"), false);
  EXPECT_EQ(inspector->NamespaceExists(ctx, "information_schema"), false);
  EXPECT_EQ(inspector->NamespaceExists(ctx, "missing"), false);
  EXPECT_EQ(inspector->CanUseNamespace(ctx, "sales"), true);
  // A reserved name gives a plain false, whereas the missing schema below gives an error, so
  // callers must handle both outcomes.
  EXPECT_EQ(inspector->CanUseNamespace(ctx, "PG_toast"), false);
  auto bad = inspector->CanUseNamespace(ctx, "missing");
  ASSERT_THAT(bad, HasErrorText(StartsWith("postgres: check usage of namespace: ")));

  auto* resolver = Capability<DefaultNamespaceResolver>(*drv);
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver->ResolveDefaultNamespace(ctx), "public");
  // A search path naming no existing schema leaves no default.
  testing::exec_all(*drv->DB(), {"ALTER DATABASE \"" + scratch_->name + "\" SET search_path = nowhere"});
  auto other = connect("postgresql");
  auto none = Capability<DefaultNamespaceResolver>(*other)->ResolveDefaultNamespace(ctx);
  // Reset before the assertion on the result, so that a failure there does not leave later
  // connections without a default schema.
  testing::exec_all(*drv->DB(), {"ALTER DATABASE \"" + scratch_->name + "\" RESET search_path"});
  (void)other->Close();  // the test is over with it
  ASSERT_THAT(none, ErrorText("postgres: default namespace is empty"));
}

TEST_F(PostgresAdapterTest, NeonIsAPostgresAdapterReportingNeonWithThePostgresRow) {
  auto d = NewDriver("neon");
  CVX_ASSERT_OK(d);
  EXPECT_EQ((*d)->SGBDType(), "neon");
  // The quote inside the name is doubled, so a"b becomes "a""b". No connection has been made at
  // this point, so quoting does not need one.
  EXPECT_EQ((*d)->QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  auto caps = Capability<NamespaceCapabilitiesProvider>(**d)->NamespaceCapabilities();
  EXPECT_EQ(caps, *target::CapabilitiesForDialect(target::Dialect("postgresql")));
  // neon verifies the server's certificate: a server without TLS is refused.
  auto cfg = scratch_->config("neon");
  // Limits how long the attempt may take, as it is expected to fail.
  cfg.TimeoutSec = 5;
  auto r = (*d)->Connect(ctx, cfg);
  ASSERT_THAT(r, HasErrorText(StartsWith("postgres: ping: ")));
  // After the failed connect the driver counts as not connected, and Ping reports that with its
  // own error.
  EXPECT_THAT((*d)->Ping(ctx), ErrorText("postgres: not connected"));
}

TEST_F(PostgresAdapterTest, DestroyingTheAdapterClosesItsPool) { expectDestructionCloses(); }

}  // namespace
}  // namespace cvx::driver
