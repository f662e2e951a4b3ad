// The MySQL adapter (made for mariadb and for mysql) against a scratch database on the MariaDB test server.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "driver/capabilities.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"
#include "driver/engines/support.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

using testing::ScratchDb;
using Names = std::vector<std::string>;

// Drives the MySQL adapter through the driver interface and its optional capabilities, and
// compares the answers with tables of known definition. fixture() gives the statements that build
// those tables, ref() makes target references to them, and the inherited drv, ctx and scratch_
// carry the driver, the context and the scratch database. Users and databases that a test makes
// beside the scratch database belong to the whole server, so they get random names and the test
// drops them itself.
class MySQLAdapterTest : public testing::ServerAdapterTest<MySQLAdapterTest> {
 public:
  static constexpr const char* kEnv = "CVX_TEST_MARIADB";
  static constexpr std::string_view kType = "mariadb";
  // The order matters: `OrderLines` must exist before the foreign key of shipments, and customers
  // before its view. shipments declares line_no before order_id while its key lists order_id
  // first, so a reader that follows column order instead of key order gives a different result.
  static std::vector<std::string_view> fixture() {
    return {
        "CREATE TABLE customers (id int unsigned AUTO_INCREMENT PRIMARY KEY, email varchar(120) NOT NULL, "
        "active tinyint(1) NOT NULL DEFAULT 1, score decimal(12,2), born date, seen datetime, at_time time, "
        "yr year, photo varbinary(16), kind enum('a','b'), UNIQUE KEY uq_email_kind (email, kind))",
        "CREATE TABLE `OrderLines` (`OrderId` int, `LineNo` int, qty bigint unsigned, "
        "PRIMARY KEY (`OrderId`, `LineNo`))",
        "CREATE TABLE shipments (id int PRIMARY KEY, line_no int, order_id int, "
        "CONSTRAINT fk_ship_line FOREIGN KEY (order_id, line_no) REFERENCES `OrderLines` (`OrderId`, `LineNo`) "
        "ON DELETE CASCADE)",
        "CREATE VIEW v_customers AS SELECT id FROM customers", "CREATE TABLE t_batch (id int PRIMARY KEY)"};
  }

 protected:
  // The catalog is the scratch database in each reference and only the dialect comes from the
  // caller. A "mariadb" and a "mysql" reference to one table thus differ in nothing but the
  // dialect, which is what the refusal checks rely on.
  target::ObjectRef ref(std::string_view dialect, std::string_view table) {
    auto dest = target::NewResolvedDestination(
        target::Dialect(dialect), scratch_->name, target::NamespaceKind("catalog"), scratch_->name,
        target::SelectionMode("explicit"), target::CreatePolicy("require_existing"));
    CVX_EXPECT_OK(dest);
    return *dest->Object(table);
  }
};

using ::cvx::testing::col;
using ::cvx::testing::idx;

TEST_F(MySQLAdapterTest, ReadsColumnsKindsAndIndexes) {
  auto s = drv->GetTableSchema(ctx, "customers");
  CVX_ASSERT_OK(s);
  const auto& id = col(*s, "id");
  // The fixture says plain int unsigned; the server adds the display width, 10 because 4294967295
  // has ten digits.
  EXPECT_EQ(id.DataType, "int(10) unsigned");
  EXPECT_EQ(id.GoType, "uint64");
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_TRUE(id.IsAutoIncr);
  EXPECT_FALSE(id.IsNullable);
  EXPECT_EQ(col(*s, "email").MaxLength, 120);
  struct Kind {
    const char* column;
    const char* go;
  };
  // The mapping depends on more than the base type: active is a bool because it is tinyint(1).
  // at_time stays a string since a TIME can run to 838 hours either way and so is not a time of
  // day.
  for (auto k : {Kind{"active", "bool"}, Kind{"score", "float64"}, Kind{"born", "time.Time"}, Kind{"seen", "time.Time"},
                 Kind{"at_time", "string"}, Kind{"yr", "int64"}, Kind{"photo", "[]byte"}, Kind{"kind", "string"}})
    EXPECT_EQ(col(*s, k.column).GoType, k.go) << k.column;
  EXPECT_EQ(col(*s, "score").Precision, 12);
  EXPECT_EQ(col(*s, "score").Scale, 2);
  EXPECT_EQ(col(*s, "active").DefaultValue, "1");

  ASSERT_TRUE(s->Indexes);
  // A missing index gives a null pointer, so this has to stop the test before the dereferences
  // below.
  ASSERT_NE(idx(*s, "PRIMARY"), nullptr);
  EXPECT_TRUE(idx(*s, "PRIMARY")->IsPrimary);
  EXPECT_EQ(idx(*s, "PRIMARY")->Columns, Names{"id"});
  ASSERT_NE(idx(*s, "uq_email_kind"), nullptr);
  EXPECT_TRUE(idx(*s, "uq_email_kind")->IsUnique);
  EXPECT_FALSE(idx(*s, "uq_email_kind")->IsPrimary);
  EXPECT_EQ(idx(*s, "uq_email_kind")->Columns, (Names{"email", "kind"}));
}

TEST_F(MySQLAdapterTest, MixedCaseCompositeKeyAndTwoColumnForeignKey) {
  auto s = drv->GetTableSchema(ctx, "OrderLines");
  CVX_ASSERT_OK(s);
  EXPECT_TRUE(col(*s, "OrderId").IsPrimaryKey);
  EXPECT_TRUE(col(*s, "LineNo").IsPrimaryKey);
  EXPECT_EQ(col(*s, "qty").GoType, "uint64");
  EXPECT_EQ(idx(*s, "PRIMARY")->Columns, (Names{"OrderId", "LineNo"}));

  auto sh = drv->GetTableSchema(ctx, "shipments");
  CVX_ASSERT_OK(sh);
  ASSERT_TRUE(sh->ForeignKeys);
  // A key over two columns must come back as one entry with two columns, not as one entry per
  // column.
  ASSERT_EQ(sh->ForeignKeys->size(), 1u);
  const auto& fk = (*sh->ForeignKeys)[0];
  EXPECT_EQ(fk.Name, "fk_ship_line");
  EXPECT_EQ(fk.ReferencedTable, "OrderLines");
  // Both lists are in key order and pair by position: order_id with OrderId, line_no with LineNo.
  EXPECT_EQ(fk.Columns, (Names{"order_id", "line_no"}));
  EXPECT_EQ(fk.ReferencedColumns, (Names{"OrderId", "LineNo"}));
  EXPECT_EQ(fk.OnDelete, "CASCADE");
  // The fixture sets no ON UPDATE rule; MariaDB reports the omitted rule as RESTRICT.
  EXPECT_EQ(fk.OnUpdate, "RESTRICT");
  EXPECT_EQ(fk.Origin, "catalog");
}

TEST_F(MySQLAdapterTest, MissingTableAndMissingDatabaseHaveTheirOwnErrors) {
  auto missing = drv->GetTableSchema(ctx, "nope");
  ASSERT_THAT(missing, ErrorText("mysql: table \"nope\" does not exist"));

  // With no database configured, reading a schema is an error of its own, while the existence
  // check below answers a plain false.
  auto nodb = connect("mysql", "");
  auto r = nodb->GetTableSchema(ctx, "customers");
  ASSERT_THAT(r, ErrorText("mysql: no database configured to read table \"customers\""));
  EXPECT_EQ(nodb->TableExists(ctx, "customers"), false);
  // Listing another database leaves the pooled connection without a current database, as configured.
  auto listed = nodb->ListTables(ctx, scratch_->name);
  CVX_ASSERT_OK(listed);
  EXPECT_EQ(nodb->TableExists(ctx, "customers"), false);
  (void)nodb->Close();  // the test is over with it

  // The target form reads the reference's catalog; a reference of the other dialect is refused.
  auto* inspector = Capability<TargetObjectSchemaInspector>(*drv);
  auto t = inspector->GetTargetTableSchema(ctx, ref("mariadb", "OrderLines"));
  CVX_ASSERT_OK(t);
  auto wrong = inspector->GetTargetTableSchema(ctx, ref("mysql", "OrderLines"));
  ASSERT_THAT(wrong, HasErrorText(StartsWith("mysql: target schema: ")));
}

TEST_F(MySQLAdapterTest, ListsTablesWithViewsAndProbesExistence) {
  auto tables = drv->ListTables(ctx, scratch_->name);
  CVX_ASSERT_OK(tables);
  // Sorting here keeps the test independent of the order of the listing. The comparison is by
  // bytes, so "OrderLines" comes before the lower-case names.
  std::sort(tables->begin(), tables->end());
  EXPECT_EQ(*tables, (Names{"OrderLines", "customers", "shipments", "t_batch", "v_customers"}));
  auto bad = drv->ListTables(ctx, "no`such");
  ASSERT_THAT(bad, HasErrorText(StartsWith("mysql: use database \"no`such\": ")));
  // The pooled connection kept its configured database.
  EXPECT_EQ(drv->TableExists(ctx, "v_customers"), true);
  EXPECT_EQ(drv->TableExists(ctx, "x"), false);

  auto* probe = Capability<TargetObjectInspector>(*drv);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("mariadb", "customers")), true);
  EXPECT_EQ(probe->TargetTableExists(ctx, ref("mariadb", "none_here")), false);
  auto mismatch = probe->TargetTableExists(ctx, ref("mysql", "customers"));
  ASSERT_THAT(mismatch, HasErrorText(StartsWith("target object inspection: ")));
}

TEST_F(MySQLAdapterTest, BatchFailingHalfWayLeavesNothing) {
  // The third insert repeats key 1. The message counts statements from zero, so it names statement
  // 2.
  auto r = drv->ExecBatch(
      ctx, {"INSERT INTO t_batch VALUES (1)", "INSERT INTO t_batch VALUES (2)", "INSERT INTO t_batch VALUES (1)"});
  ASSERT_THAT(r, HasErrorText(StartsWith("mysql: exec batch statement 2: Error 1062 (23000): Duplicate entry")));
  // Zero proves that the two inserts that had succeeded were undone; a count that could not be
  // read would be -1.
  EXPECT_EQ(testing::count_through(*drv, "t_batch"), 0);
  auto e = drv->ExecSQL(ctx, "INSERT INTO missing VALUES (1)");
  ASSERT_THAT(e, HasErrorText(StartsWith("mysql: exec sql: Error 1146 (42S02)")));
}

TEST_F(MySQLAdapterTest, SpecialCharactersInThePasswordReachTheServer) {
  const std::string user = "cvx_p" + new_id().substr(0, 8);
  const std::string password = "p@ss:w/rd?%x&y=z#";
  testing::exec_all(*drv->DB(), {"CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p@ss:w/rd?%x&y=z#'"});
  auto d = *NewDriver("mariadb");
  // No database is named, because the new user has been granted no rights on the scratch database
  // and connecting to it would be refused.
  auto cfg = testing::config_for(scratch_->server, "mariadb", "");
  cfg.Username = user;
  cfg.Password = password;
  auto r = d->Connect(ctx, cfg);
  // This check does not end the test, so the user is dropped below even when the connection fails.
  CVX_EXPECT_OK(r);
  (void)d->Close();  // the test is over with it
  testing::exec_all(*drv->DB(), {"DROP USER '" + user + "'@'%'"});
}

TEST_F(MySQLAdapterTest, LocalhostIsReachedOverTcpOnTheConfiguredPort) {
  // The client would take localhost as its local socket and ignore the port.
  auto d = *NewDriver("mariadb");
  auto cfg = testing::config_for(scratch_->server, "mariadb", scratch_->name);
  // Only the host is replaced; the port stays the configured one, so the server has to be
  // reachable on this machine under that port.
  cfg.Host = "localhost";
  auto r = d->Connect(ctx, cfg);
  CVX_EXPECT_OK(r);
  (void)d->Close();  // the test is over with it
}

TEST_F(MySQLAdapterTest, NamespacesArePagedAndMatchedByTheServersRule) {
  const std::string prefix = "cvx_ns_" + new_id().substr(0, 6);
  // The two names tell byte order from an order that ignores case: 'B' is 66 and 'a' is 97, so _B
  // comes first by bytes, whereas _a would come first if case were ignored.
  testing::exec_all(*drv->DB(), {"CREATE DATABASE `" + prefix + "_B`", "CREATE DATABASE `" + prefix + "_a`"});
  auto* lister = Capability<NamespaceLister>(*drv);
  ASSERT_NE(lister, nullptr);
  Names all;
  NamespacePageRequest req;
  // One name per page makes the listing go through the cursor between any two names, so a skipped
  // or repeated name at a page border would show.
  req.Limit = 1;
  // The bound ends the loop should the cursor never become empty. Each database on the server
  // costs one turn, not only those of this test.
  for (int guard = 0; guard < 1000; ++guard) {
    auto page = lister->ListNamespaces(ctx, req);
    CVX_ASSERT_OK(page);
    for (const auto& i : page->Items) all.push_back(i.Name);
    if (page->NextCursor.empty()) break;
    req.Cursor = page->NextCursor;
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const char* system : {"information_schema", "mysql", "performance_schema", "sys"})
    EXPECT_EQ(std::find(all.begin(), all.end(), system), all.end()) << system;
  auto at = std::find(all.begin(), all.end(), prefix + "_B");
  ASSERT_NE(at, all.end());
  ASSERT_NE(at + 1, all.end());
  EXPECT_EQ(*(at + 1), prefix + "_a");  // upper case sorts first

  auto* inspector = Capability<NamespaceInspector>(*drv);
  EXPECT_EQ(inspector->NamespaceExists(ctx, prefix + "_a"), true);
  EXPECT_EQ(inspector->NamespaceExists(ctx, "Mysql"), false);
  EXPECT_EQ(inspector->CanUseNamespace(ctx, prefix + "_B"), true);
  // The server on Linux compares names exactly (lower_case_table_names = 0).
  EXPECT_EQ(inspector->NamespaceExists(ctx, prefix + "_b"), false);
  auto ids = Capability<NamespaceIdentityResolver>(*drv)->ResolveNamespaceIdentity(ctx, prefix + "_a");
  ASSERT_THAT(ids, IsOkAndHolds(Names{prefix + "_a"}));

  auto* resolver = Capability<DefaultNamespaceResolver>(*drv);
  EXPECT_EQ(resolver->ResolveDefaultNamespace(ctx), scratch_->name);
  // The odd capitals show that a reserved name is recognised whatever its case, and that the error
  // repeats it as it was configured.
  auto reserved = connect("mysql", "Information_Schema");
  auto r = Capability<DefaultNamespaceResolver>(*reserved)->ResolveDefaultNamespace(ctx);
  ASSERT_THAT(r, ErrorText("mysql: connection catalog \"Information_Schema\" is reserved"));
  (void)reserved->Close();  // the test is over with it
  testing::exec_all(*drv->DB(), {"DROP DATABASE `" + prefix + "_B`", "DROP DATABASE `" + prefix + "_a`"});

  EXPECT_EQ(Capability<NamespaceCapabilitiesProvider>(*drv)->NamespaceCapabilities(),
            *target::CapabilitiesForDialect(target::Dialect("mariadb")));
  EXPECT_EQ(drv->SGBDType(), "mariadb");
}

TEST_F(MySQLAdapterTest, DestroyingTheAdapterClosesItsPool) { expectDestructionCloses(); }

}  // namespace
}  // namespace cvx::driver
