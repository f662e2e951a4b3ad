// The SQLite adapter over real files in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/capabilities.hpp"
#include "driver/driver.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

namespace fs = std::filesystem;

// Gives each test an empty folder and an SQLite adapter that isn't connected yet. Most tests call
// connect and then build their tables with exec; those about paths, memory databases or the
// unconnected state call Connect themselves with their own settings.
class SQLiteAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cvx_drv_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto d = NewDriver("sqlite");
    // If this fails, the test body is skipped but TearDown still runs, which is why TearDown
    // checks the pointer before closing.
    ASSERT_TRUE(d);
    drv = std::move(*d);
  }
  void TearDown() override {
    if (drv) (void)drv->Close();  // teardown: the test has already judged
    // The folder goes after the adapter is closed, so no database file is removed while it is
    // still open.
    fs::remove_all(dir_);
  }
  // Takes a bare file name and places it in the test's folder. The file is created when it doesn't
  // exist.
  void connect(const std::string& file = "db.sqlite") {
    ConnectionConfig cfg;
    cfg.SGBDType = "sqlite";
    cfg.Database = (dir_ / file).string();
    auto r = drv->Connect(ctx, cfg);
    CVX_ASSERT_OK(r);
  }
  void exec(const std::string& sql) {
    auto r = drv->ExecSQL(ctx, sql);
    CVX_ASSERT_OK(r);
  }

  fs::path dir_;
  std::unique_ptr<Driver> drv;
  Context ctx;
};

// Reads in binary mode so that no byte is translated. A file that can't be opened gives an empty
// string.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SQLiteAdapterTest, AReadOnlySourceIsLeftByteForByteAndNeverMade) {
  connect("made.sqlite");
  // A normal connect puts the database in WAL mode, which is stored in the file. Going back to a
  // rollback journal gives a source on which a switch to WAL would show up as changed bytes.
  exec("PRAGMA journal_mode=DELETE");
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT, parent INTEGER REFERENCES t(id))");
  exec("INSERT INTO t VALUES (1, 'a', NULL), (2, 'b', 1)");
  // The file is compared only while no connection is open, so all writes have reached it before
  // its bytes are taken.
  ASSERT_TRUE(drv->Close());
  const fs::path file = dir_ / "made.sqlite";
  const std::string before = fileBytes(file);

  ConnectionConfig cfg;
  cfg.SGBDType = "sqlite";
  cfg.Database = file.string();
  cfg.ReadOnly = true;
  CVX_ASSERT_OK(drv->Connect(ctx, cfg));
  // The calls from here on cover the ways a source is read: ping, table list, description and
  // streamed rows. None of them may leave a trace in the file.
  CVX_ASSERT_OK(drv->Ping(ctx));
  auto tables = drv->ListTables(ctx, "");
  CVX_ASSERT_OK(tables);
  EXPECT_EQ(*tables, std::vector<std::string>{"t"});
  CVX_ASSERT_OK(drv->GetTableSchema(ctx, "t"));
  auto rows = drv->StreamRows(ctx, "SELECT * FROM t");
  CVX_ASSERT_OK(rows);
  // Reads the result to its end without using the rows, so that the whole read path has run before
  // the bytes are compared.
  while ((*rows)->Next()) {
  }
  CVX_ASSERT_OK((*rows)->Close());
  // The write has to be refused by the connection itself; the byte comparison below then confirms
  // that nothing got through.
  EXPECT_FALSE(drv->ExecSQL(ctx, "INSERT INTO t VALUES (3, 'c', NULL)"));
  ASSERT_TRUE(drv->Close());
  EXPECT_EQ(fileBytes(file), before);
  // Opening in WAL mode would create this side file even if the database's own bytes stayed the
  // same.
  EXPECT_FALSE(fs::exists(dir_ / "made.sqlite-wal"));

  // A missing file is an error naming it, and stays missing.
  cfg.Database = (dir_ / "missing.sqlite").string();
  auto missing = drv->Connect(ctx, cfg);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(cfg.Database), std::string::npos) << missing.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite"));

  // A destination is still made.
  cfg.ReadOnly = false;
  // The same path that was just refused is now created, so ReadOnly is what makes the difference.
  CVX_ASSERT_OK(drv->Connect(ctx, cfg));
  EXPECT_TRUE(fs::exists(dir_ / "missing.sqlite"));
}

TEST_F(SQLiteAdapterTest, ReadsColumnsKeysIndexesAndForeignKeys) {
  connect();
  // One table holds three cases: a rowid key, an index that exists only through UNIQUE, and a NOT
  // NULL column with a default.
  exec("CREATE TABLE customers (id INTEGER PRIMARY KEY, email VARCHAR(20) UNIQUE, name TEXT NOT NULL DEFAULT 'x')");
  exec("CREATE TABLE products (sku TEXT, rev INT, price DOUBLE PRECISION, img BLOB, PRIMARY KEY (sku, rev))");
  exec(
      "CREATE TABLE orders (id BIGINT, customer_id INTEGER REFERENCES customers(id) ON DELETE CASCADE, "
      "sku TEXT, rev INT, at DATETIME, total DECIMAL(10,2), geo POINT, misc, "
      "FOREIGN KEY (sku, rev) REFERENCES products(sku, rev))");
  // The index has the order at, id, the reverse of the declaration, so a description that listed
  // columns in table order would fail.
  exec("CREATE INDEX orders_at ON orders (at, id)");
  exec("CREATE TABLE odd (a ınt)");  // declared types are upper-cased with Unicode case mapping

  auto s = drv->GetTableSchema(ctx, "customers");
  CVX_ASSERT_OK(s);
  ASSERT_TRUE(s->Columns);
  const auto& id = (*s->Columns)[0];
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_TRUE(id.IsAutoIncr);  // the rowid: new rows are numbered
  EXPECT_EQ(id.GoType, "int64");
  EXPECT_FALSE((*s->Columns)[2].IsNullable);
  // The default is the SQL expression as declared, quotes included. The column without one below
  // has no value at all, which is different from an empty text.
  EXPECT_EQ((*s->Columns)[2].DefaultValue, "'x'");
  EXPECT_FALSE((*s->Columns)[1].DefaultValue);
  // INTEGER PRIMARY KEY has no index entry; UNIQUE adds SQLite's automatic index.
  ASSERT_TRUE(s->Indexes);
  ASSERT_EQ(s->Indexes->size(), 1u);
  EXPECT_TRUE((*s->Indexes)[0].IsUnique);
  EXPECT_FALSE((*s->Indexes)[0].IsPrimary);
  EXPECT_EQ((*s->Indexes)[0].Columns, std::vector<std::string>{"email"});
  // A table without foreign keys leaves the list unset, so it must be tested before it is read.
  EXPECT_FALSE(s->ForeignKeys);

  s = drv->GetTableSchema(ctx, "products");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s->Columns)[0].IsPrimaryKey);
  EXPECT_TRUE((*s->Columns)[1].IsPrimaryKey);
  EXPECT_EQ((*s->Columns)[2].GoType, "float64");
  EXPECT_EQ((*s->Columns)[3].GoType, "[]byte");
  ASSERT_TRUE(s->Indexes);
  ASSERT_EQ(s->Indexes->size(), 1u);
  // A key over two columns can't be the rowid, so SQLite builds an index for it, and that one is
  // marked as primary.
  EXPECT_TRUE((*s->Indexes)[0].IsPrimary);
  EXPECT_EQ((*s->Indexes)[0].Columns, (std::vector<std::string>{"sku", "rev"}));

  s = drv->GetTableSchema(ctx, "orders");
  ASSERT_TRUE(s);
  std::vector<std::string> go;
  // POINT gives int64 because the type name contains INT, the same rule SQLite uses for affinity.
  // DECIMAL(10,2) and DATETIME are read as strings, while DOUBLE PRECISION in the products table
  // gave float64.
  for (const auto& c : *s->Columns) go.push_back(c.GoType);
  // A column without a type has SQLite's BLOB affinity: it holds each value as given.
  EXPECT_EQ(go, (std::vector<std::string>{"int64", "int64", "string", "int64", "string", "string", "int64", "[]byte"}));
  EXPECT_EQ((*s->Columns)[7].DataType, "");
  ASSERT_TRUE(s->ForeignKeys);
  ASSERT_EQ(s->ForeignKeys->size(), 2u);
  // SQLite numbers the keys from the last declared one.
  const auto& fk0 = (*s->ForeignKeys)[0];
  const auto& fk1 = (*s->ForeignKeys)[1];
  // The names are built from the table and SQLite's key number. Since the last declared key has
  // number 0, adding another one to the table would shift the names of the earlier ones.
  EXPECT_EQ(fk0.Name, "fk_orders_0");
  EXPECT_EQ(fk1.Name, "fk_orders_1");
  EXPECT_EQ(fk0.ReferencedTable, "products");
  EXPECT_EQ(fk0.Columns, (std::vector<std::string>{"sku", "rev"}));
  EXPECT_EQ(fk0.ReferencedColumns, (std::vector<std::string>{"sku", "rev"}));
  EXPECT_EQ(fk1.ChildTable, "orders");
  EXPECT_EQ(fk1.OnDelete, "CASCADE");
  // No ON UPDATE was declared, and SQLite reports its default, NO ACTION, instead of nothing.
  EXPECT_EQ(fk1.OnUpdate, "NO ACTION");
  EXPECT_EQ(fk1.Origin, "catalog");
  EXPECT_EQ(fk1.Confidence, 1);
  ASSERT_TRUE(s->Indexes);
  EXPECT_EQ((*s->Indexes)[0].Name, "orders_at");
  EXPECT_EQ((*s->Indexes)[0].Columns, (std::vector<std::string>{"at", "id"}));

  s = drv->GetTableSchema(ctx, "odd");
  CVX_ASSERT_OK(s);
  EXPECT_EQ((*s->Columns)[0].GoType, "int64");

  auto missing = drv->GetTableSchema(ctx, "nope");
  ASSERT_THAT(missing, ErrorText("sqlite: no such table: nope"));
}

TEST_F(SQLiteAdapterTest, OnlyTheRowidKeyIsAutoNumbered) {
  connect();
  // Only a single column declared exactly INTEGER in a rowid table stands for the rowid. INT and
  // BIGINT don't, nor does a key over two columns or a WITHOUT ROWID table. INTEGER PRIMARY KEY
  // DESC is an SQLite exception and gets an ordinary index.
  const struct {
    const char* ddl;
    bool numbered;
  } cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", true},
      {"CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, v TEXT)", true},
      {"CREATE TABLE t (v TEXT, id INTEGER, PRIMARY KEY (id))", true},
      {"CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", false},
      {"CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)", false},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY DESC, v TEXT)", false},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID", false},
      {"CREATE TABLE t (id INTEGER, v INTEGER, PRIMARY KEY (id, v))", false},
      {"CREATE TABLE t (id INTEGER, v TEXT)", false},
  };
  for (const auto& c : cases) {
    // Each case declares the same table name again, so the one from the round before has to go
    // first.
    exec("DROP TABLE IF EXISTS t");
    exec(c.ddl);
    auto s = drv->GetTableSchema(ctx, "t");
    CVX_ASSERT_OK(s);
    bool numbered = false;
    // Looks at all columns, because the third case has the key in second place.
    for (const auto& col : *s->Columns) numbered = numbered || col.IsAutoIncr;
    EXPECT_EQ(numbered, c.numbered) << c.ddl;
  }
}

// The sizes in a declared type reach the description, so a destination keeps the fractions and lengths.
TEST_F(SQLiteAdapterTest, ReadsLengthPrecisionAndScaleFromTheDeclaredType) {
  connect();
  struct Case {
    const char* type;
    std::int64_t length, precision, scale;
  };
  // One number means a length for character types and a precision for DECIMAL and NUMERIC. The
  // numbers after INT and DOUBLE are ignored, and inner blanks or lower case make no difference.
  const std::vector<Case> cases = {
      {"VARCHAR(20)", 20, 0, 0},   {"CHAR(3)", 3, 0, 0},    {"nvarchar( 40 )", 40, 0, 0},
      {"DECIMAL(12,2)", 0, 12, 2}, {"NUMERIC(9)", 0, 9, 0}, {"decimal(10, 4)", 0, 10, 4},
      {"DECIMAL", 0, 0, 0},        {"INT(11)", 0, 0, 0},    {"DOUBLE(10,2)", 0, 0, 0},
      {"TEXT", 0, 0, 0},
  };
  std::string ddl = "CREATE TABLE sized (";
  // Names the columns by their position in the list, giving "c0 VARCHAR(20), c1 CHAR(3)" and so
  // on, so the index of a case is also the index of its column.
  for (size_t i = 0; i < cases.size(); ++i) ddl += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].type;
  exec(ddl + ")");
  auto s = drv->GetTableSchema(ctx, "sized");
  CVX_ASSERT_OK(s);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = (*s->Columns)[i];
    // The declared text is kept as written, blanks included; only the numbers are taken out of it.
    EXPECT_EQ(c.DataType, cases[i].type);
    EXPECT_EQ(std::make_tuple(c.MaxLength, c.Precision, c.Scale),
              std::make_tuple(cases[i].length, cases[i].precision, cases[i].scale))
        << cases[i].type;
  }
}

TEST_F(SQLiteAdapterTest, ListsTablesWithoutHidingUserTables) {
  connect();
  exec("CREATE TABLE b (x INTEGER PRIMARY KEY AUTOINCREMENT)");  // creates sqlite_sequence
  // In a LIKE pattern such as sqlite_% the underscore matches any character, so a careless filter
  // for the internal tables would hide this one as well.
  exec("CREATE TABLE SQLiteData (x)");
  exec("CREATE TABLE a (x)");
  exec("CREATE VIEW v AS SELECT 1");
  auto t = drv->ListTables(ctx, "ignored");
  CVX_ASSERT_OK(t);
  // The internal table and the view are left out. Capitals sort before small letters, so
  // SQLiteData comes first, and the database name passed in has no effect.
  EXPECT_EQ(*t, (std::vector<std::string>{"SQLiteData", "a", "b"}));

  auto yes = drv->TableExists(ctx, "SQLiteData");
  // The name is compared exactly, although SQLite itself would find the table under either
  // spelling in a query.
  auto no = drv->TableExists(ctx, "sqlitedata");
  auto view = drv->TableExists(ctx, "v");
  ASSERT_TRUE(yes && no && view);
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*no);
  EXPECT_FALSE(*view);

  auto dbs = drv->ListDatabases(ctx);
  ASSERT_TRUE(dbs);
  // For SQLite the one database is the file, so the list holds its full path.
  EXPECT_EQ(*dbs, std::vector<std::string>{(dir_ / "db.sqlite").string()});
}

TEST_F(SQLiteAdapterTest, BatchIsRolledBackAtTheFirstFailure) {
  connect();
  exec("CREATE TABLE a (x INTEGER PRIMARY KEY)");
  // The first insert succeeds before the second fails, so row 1 would remain if the batch weren't
  // one transaction. The third statement is never reached.
  auto r =
      drv->ExecBatch(ctx, {"INSERT INTO a VALUES (1)", "INSERT INTO nowhere VALUES (2)", "INSERT INTO a VALUES (3)"});
  ASSERT_THAT(r, HasErrorText(StartsWith("SQL logic error: no such table: nowhere")));
  ASSERT_TRUE(drv->ExecBatch(ctx, {}));
  // Also shows that the connection is usable after the rollback, with no transaction left open on
  // it.
  ASSERT_TRUE(drv->ExecBatch(ctx, {"INSERT INTO a VALUES (4)", "INSERT INTO a VALUES (5)"}));

  auto it = drv->StreamRows(ctx, "SELECT x FROM a ORDER BY x");
  ASSERT_TRUE(it);
  auto cols = (*it)->Columns();
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, std::vector<std::string>{"x"});
  std::vector<std::int64_t> xs;
  std::int64_t x = 0;
  while ((*it)->Next()) {
    ASSERT_TRUE((*it)->Scan(&x));
    xs.push_back(x);
  }
  // Next gives false both at the end and on a failure, so this result has to be checked before the
  // rows count as complete; it is true when no error occurred.
  EXPECT_TRUE((*it)->Err());
  EXPECT_TRUE((*it)->Close());
  EXPECT_FALSE((*it)->Columns());  // closed
  // Neither 1 nor 3 is there: 1 was rolled back and 3 was never run.
  EXPECT_EQ(xs, (std::vector<std::int64_t>{4, 5}));
}

TEST_F(SQLiteAdapterTest, ConnectChecksThePath) {
  struct Case {
    std::string database;
    std::string want;  // prefix of the error, empty for success
  };
  // An ordinary file full of text that serves two cases: as a parent that isn't a folder and as a
  // file that isn't a database.
  std::ofstream(dir_ / "file") << std::string(4096, 'x');
  // The cases go from a blank path through the parent folder to the file's content. The last one
  // has a NUL in the middle: a C string ends there, so without the check SQLite would open cut.db,
  // a different file from the one named.
  Case cases[] = {
      {"   ", "sqlite: file path is required"},
      {(dir_ / "missing" / "db.sqlite").string(), "sqlite: parent directory is not accessible: stat "},
      {(dir_ / "file" / "db.sqlite").string(), "sqlite: parent path is not a directory: " + (dir_ / "file").string()},
      {(dir_ / "file").string(), "sqlite: ping: file is not a database"},
      {(dir_ / "cut.db").string() + std::string(1, '\0') + "rest.db", "sqlite: file path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    ConnectionConfig cfg;
    cfg.Database = c.database;
    auto r = drv->Connect(ctx, cfg);
    ASSERT_FALSE(r) << c.database;
    EXPECT_THAT(r, HasErrorText(StartsWith(c.want)));
    // A failed Connect leaves no pool behind, so the same adapter can be used for the next case.
    EXPECT_FALSE(drv->DB());
  }
  EXPECT_FALSE(fs::exists(dir_ / "cut.db"));

  // A relative path with blanks around it is made absolute against the working folder.
  auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is changed just for the Connect call
  // and put back before the result is checked. A failed check then can't leave later tests in a
  // folder that is about to be removed.
  fs::current_path(dir_);
  ConnectionConfig cfg;
  // The blanks include a no-break space and an ideographic space, so trimming only ASCII blanks
  // would leave them in the file name.
  cfg.Database = "\u00a0 rel.db \t\u3000";
  cfg.MaxOpenConns = 5;  // not used: the pool keeps one connection
  auto r = drv->Connect(ctx, cfg);
  fs::current_path(cwd);
  CVX_ASSERT_OK(r);
  auto dbs = drv->ListDatabases(ctx);
  ASSERT_TRUE(dbs);
  // The working folder is already back at its old value here, so the path was made absolute while
  // connecting and no longer depends on it.
  EXPECT_EQ(*dbs, std::vector<std::string>{(dir_ / "rel.db").string()});
  std::string mode;
  ASSERT_TRUE(drv->DB()->query_row(ctx, "PRAGMA journal_mode").scan(&mode));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(drv->DB()->stats().max_open, 1);
  std::int64_t fk = 0;
  ASSERT_TRUE(drv->DB()->query_row(ctx, "PRAGMA foreign_keys").scan(&fk));
  // SQLite leaves foreign keys unenforced unless each connection turns them on, so the adapter has
  // to do it when it connects.
  EXPECT_EQ(fk, 1);

  ASSERT_TRUE(drv->Close());
  EXPECT_THAT(drv->Ping(ctx), ErrorText("sqlite: not connected"));
  EXPECT_THAT(drv->ListTables(ctx, ""), ErrorText("sqlite: not connected"));
  // A second Close has nothing left to do and succeeds.
  EXPECT_TRUE(drv->Close());
}

TEST_F(SQLiteAdapterTest, MemoryDatabaseIsSharedAndHasNoWal) {
  ConnectionConfig cfg;
  cfg.Database = ":memory:";
  ASSERT_TRUE(drv->Connect(ctx, cfg));
  // The memory database is shared within the process, so the statement also allows for a table
  // that is already there.
  exec("CREATE TABLE IF NOT EXISTS shared_mem (x)");
  auto other = NewDriver("sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Connect(ctx, cfg));
  // Two separate adapters with the same setting see the same tables. With private memory databases
  // the second one would be empty.
  auto exists = (*other)->TableExists(ctx, "shared_mem");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  std::string mode;
  ASSERT_TRUE(drv->DB()->query_row(ctx, "PRAGMA journal_mode").scan(&mode));
  // A database in memory has no file for a write-ahead log, so SQLite keeps its journal mode at
  // memory and connecting must not fail over it.
  EXPECT_EQ(mode, "memory");
  auto dbs = drv->ListDatabases(ctx);
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs, std::vector<std::string>{":memory:"});
  (void)(*other)->Close();  // the test is over with it
}

TEST_F(SQLiteAdapterTest, DestinationCapabilitiesAndTargetProbes) {
  // The interfaces are views of the same adapter object, so they can be fetched before connecting
  // and used after it, for as long as drv lives.
  auto* inspector = Capability<TargetObjectInspector>(*drv);
  auto* schemas = Capability<TargetObjectSchemaInspector>(*drv);
  auto* caps = Capability<NamespaceCapabilitiesProvider>(*drv);
  ASSERT_TRUE(inspector && schemas && caps);
  // SQLite has no schemas to list, so the adapter offers no lister, though it still describes its
  // namespace capabilities.
  EXPECT_EQ(Capability<NamespaceLister>(*drv), nullptr);
  // Compares the adapter's answer with the target module's entry for the dialect, so the two can't
  // drift apart.
  EXPECT_EQ(caps->NamespaceCapabilities(), *target::CapabilitiesForDialect(target::Dialect("sqlite")));

  auto dest = target::NewResolvedDestination("sqlite", (dir_ / "db.sqlite").string(), "none", "", "default",
                                             "require_existing");
  CVX_ASSERT_OK(dest);
  // The reference is built from the destination alone; nothing checks yet whether the table or
  // even the file exists.
  auto ref = dest->Object("Orders");
  ASSERT_TRUE(ref);

  // The reference is valid, so the error comes from the missing connection.
  auto nc = inspector->TargetTableExists(ctx, *ref);
  ASSERT_THAT(nc, ErrorText("target object inspection: not connected"));

  connect();
  exec("CREATE TABLE Orders (id INTEGER PRIMARY KEY)");
  exec("CREATE VIEW OrdersView AS SELECT 1");
  auto yes = inspector->TargetTableExists(ctx, *ref);
  ASSERT_THAT(yes, IsOkAndHolds(true));
  // A view can be queried like a table but doesn't count as one here, so the probe answers false
  // and not with an error.
  auto view = inspector->TargetTableExists(ctx, *dest->Object("OrdersView"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view);

  auto s = schemas->GetTargetTableSchema(ctx, *ref);
  CVX_ASSERT_OK(s);
  EXPECT_EQ(s->Name, "Orders");

  // A reference of another dialect is refused before any query.
  auto pg = target::NewResolvedDestination("postgresql", "db", "schema", "public", "default", "require_existing");
  ASSERT_TRUE(pg);
  auto pgref = pg->Object("Orders");
  ASSERT_TRUE(pgref);
  // The adapter is connected and has a table called Orders, so only the dialect of the reference
  // can be the reason for the refusal.
  auto refused = inspector->TargetTableExists(ctx, *pgref);
  ASSERT_THAT(refused, HasErrorText(StartsWith("target object inspection: [TARGET_OBJECT_INVALID]")));
  EXPECT_FALSE(schemas->GetTargetTableSchema(ctx, *pgref));
}

}  // namespace
}  // namespace cvx::driver
