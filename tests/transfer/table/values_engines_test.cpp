// Values read back after a table run from a SQLite file, and from the same file behind the stand-in HFSQL
// driver, into each engine: exact decimals, doubles to the last bit and their sign, empty binary and text
// kept apart from NULL, and time fractions to what the engine keeps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "support/matchers.hpp"
#include "transfer/engine_sides.hpp"
#include "transfer/table/pipeline.hpp"

namespace cvx::transfer {
namespace {

namespace fs = std::filesystem;
using testing::Side;

// A SQLite file made with the library itself, so that doubles are stored bit for bit.
class SourceFile {
 public:
  SourceFile() {
    std::string pattern = (fs::temp_directory_path() / "cvx_values_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp " << pattern;
    dir_ = pattern;
    if (sqlite3_open((dir_ / "source.sqlite").c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite open";
  }
  ~SourceFile() {
    sqlite3_close(db_);
    fs::remove_all(dir_);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      ADD_FAILURE() << sql << ": " << e;
    }
  }
  void insertDoubles(const std::vector<double>& values) {
    exec("CREATE TABLE dbl (id INTEGER PRIMARY KEY, d DOUBLE)");
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO dbl VALUES (?, ?)", -1, &st, nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_double(st, 2, values[i]);
      if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
  }
  // The file read by the SQLite adapter or by the HFSQL one through the stand-in driver.
  std::shared_ptr<driver::Driver> open(const std::string& kind) const {
    driver::ConnectionConfig c;
    c.SGBDType = domain::SGBDType(kind);
    c.Database = (dir_ / "source.sqlite").string();
    if (kind == "hfsql") {
      c.Host = "127.0.0.1";
      c.Username = "admin";
      c.TimeoutSec = 5;
    }
    return testing::connectDriver(c);
  }

 private:
  fs::path dir_;
  sqlite3* db_ = nullptr;
};

// Moves the source table into a new table of the same name on the side.
TableResult run(const std::shared_ptr<driver::Driver>& source, const Side& side, const std::string& table) {
  PipelineSettings p;
  p.SourceDriver = source;
  p.DestDriver = side.drv;
  p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(side.engine));
  p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(side.engine));
  p.BatchSize = 500;
  p.SourceTableName = table;
  p.TableName = table;
  p.TargetObject = side.ref(table);
  p.Options.CreateTable = true;
  p.IsolateRejectedRows = true;
  p.JobID = "job-values";
  auto out = Pipeline(p).Execute(Context());
  EXPECT_FALSE(out.Err) << out.Err->text();
  if (!out.Table) {
    ADD_FAILURE() << "no table result";
    return {};
  }
  return *out.Table;
}

// The text of one expression over the row `id` of the side's table; nullopt for NULL.
std::optional<std::string> readText(const Side& side, const std::string& table, const std::string& expr, int id) {
  std::optional<std::string> v;
  std::string sql = "SELECT " + expr + " FROM " + side.drv->QuoteIdentifier(table) + " WHERE " +
                    side.drv->QuoteIdentifier("id") + " = " + std::to_string(id);
  auto rows = side.drv->StreamRows(Context(), sql);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().text();
    return v;
  }
  if (!(*rows)->Next()) {
    ADD_FAILURE() << sql << ": no row";
    return v;
  }
  if (auto r = (*rows)->Scan(&v); !r) ADD_FAILURE() << sql << ": " << r.error().text();
  (void)(*rows)->Close();  // its one row is read
  return v;
}

// A column read as text, or for "b" as its length in bytes, in the engine's own words.
std::string textOf(const Side& side, const std::string& column) {
  const std::string q = side.drv->QuoteIdentifier(column);
  const std::string& e = side.engine;
  if (column == "b") {
    if (e == "postgresql") return "CAST(octet_length(" + q + ") AS text)";
    if (e == "mariadb") return "CAST(LENGTH(" + q + ") AS CHAR)";
    if (e == "firebird") return "CAST(OCTET_LENGTH(" + q + ") AS VARCHAR(20))";
    return "CAST(length(" + q + ") AS TEXT)";
  }
  if (e == "postgresql") return "CAST(" + q + " AS text)";
  if (e == "mariadb") return "CAST(" + q + " AS CHAR)";
  if (e == "firebird") return "CAST(" + q + " AS VARCHAR(80))";
  return "CAST(" + q + " AS TEXT)";
}

// The source table of the cases: one row per id.
void makeCases(SourceFile& f) {
  f.exec(
      "CREATE TABLE vals (id INTEGER PRIMARY KEY, amount DECIMAL(12,2), price DECIMAL, d DOUBLE, b BLOB, t TEXT, "
      "ts TIMESTAMP, tm TIME)");
  f.exec(
      "INSERT INTO vals VALUES "
      "(1, 88502.12, 88502.12, 0.5, X'', '', '1970-01-01 00:00:00.5', '00:00:00.5'), "
      "(2, 0.99, 0.99, 0.0, NULL, NULL, '9999-12-31 23:59:59.999999', '23:59:59.999999'), "
      "(3, -7.5, 12345678.125, 1.5, X'00ff', 'x', '2024-03-01 14:05:09.123456', '14:05:09.123456'), "
      "(4, 1, 1234567890123456789, 2.5, X'01', 'y', '2024-03-01 00:00:00', '00:00:00')");
}

struct Expect {
  int id;
  const char* column;
  std::optional<std::string> text;
};

struct EngineCases {
  std::string engine;
  std::vector<Expect> values;
  std::vector<std::int64_t> refused;  // row numbers refused with their reason
};

const std::vector<EngineCases>& valueCases() {
  static const std::vector<EngineCases> cases = {
      {"postgresql",
       {{1, "amount", "88502.12"},
        {2, "amount", "0.99"},
        {1, "price", "88502.12"},
        {2, "price", "0.99"},
        {3, "price", "12345678.125"},
        {4, "price", "1234567890123456789"},
        {1, "b", "0"},
        {2, "b", std::nullopt},
        {3, "b", "2"},
        {1, "t", ""},
        {2, "t", std::nullopt},
        {1, "ts", "1970-01-01 00:00:00.5"},
        {2, "ts", "9999-12-31 23:59:59.999999"},
        {3, "ts", "2024-03-01 14:05:09.123456"},
        {1, "tm", "00:00:00.5"},
        {2, "tm", "23:59:59.999999"}},
       {}},
      {"mariadb",
       {{1, "amount", "88502.12"},
        {2, "amount", "0.99"},
        {1, "price", "88502.120000000000000000000000000000"},
        {2, "price", "0.990000000000000000000000000000"},
        {4, "price", "1234567890123456789.000000000000000000000000000000"},
        {1, "b", "0"},
        {2, "b", std::nullopt},
        {3, "b", "2"},
        {1, "t", ""},
        {2, "t", std::nullopt},
        {1, "ts", "1970-01-01 00:00:00.500000"},
        {2, "ts", "9999-12-31 23:59:59.999999"},
        {3, "ts", "2024-03-01 14:05:09.123456"},
        {1, "tm", "00:00:00.500000"},
        {2, "tm", "23:59:59.999999"}},
       {}},
      // Firebird keeps 1/10,000 s and at most 18 digits: the widest form of an unknown precision is
      // DECIMAL(18,4), where row 4's price does not fit.
      {"firebird",
       {{1, "amount", "88502.12"},
        {2, "amount", "0.99"},
        {1, "price", "88502.1200"},
        {2, "price", "0.9900"},
        {3, "price", "12345678.1250"},
        {1, "b", "0"},
        {2, "b", std::nullopt},
        {3, "b", "2"},
        {1, "t", ""},
        {2, "t", std::nullopt},
        {1, "ts", "1970-01-01 00:00:00.5000"},
        {2, "ts", "9999-12-31 23:59:59.9999"},
        {3, "ts", "2024-03-01 14:05:09.1234"},
        {1, "tm", "00:00:00.5000"},
        {2, "tm", "23:59:59.9999"}},
       {4}},
      {"sqlite",
       {{1, "amount", "88502.12"},
        {2, "amount", "0.99"},
        {1, "price", "88502.12"},
        {1, "b", "0"},
        {2, "b", std::nullopt},
        {1, "t", ""},
        {2, "t", std::nullopt},
        {1, "ts", "1970-01-01 00:00:00.500000"},
        {2, "ts", "9999-12-31 23:59:59.999999"},
        {1, "tm", "00:00:00.500000"},
        {2, "tm", "23:59:59.999999"}},
       {}},
  };
  return cases;
}

// Columns the stand-in HFSQL source cannot carry as SQLite holds them: a DECIMAL without precision is read
// at scale 0 (its column is left out), and an ODBC time has no fraction.
bool hfsqlCarries(std::string_view column) { return column != "price" && column != "tm"; }

class ValuesArrive : public ::testing::TestWithParam<std::string> {};

TEST_P(ValuesArrive, AsTheSourceHeldThem) {
  const std::string& sourceKind = GetParam();
  for (const EngineCases& c : valueCases()) {
    SCOPED_TRACE(sourceKind + " into " + c.engine);
    CVX_NEED_SIDE(c.engine, side);
    SourceFile file;
    makeCases(file);
    // Its fractions would be refused whole: the stand-in reads the column as DECIMAL(18,0).
    if (sourceKind == "hfsql") file.exec("ALTER TABLE vals DROP COLUMN price");
    auto source = file.open(sourceKind);
    TableResult r = run(source, *side, "vals");
    (void)source->Close();  // the file goes with the test
    EXPECT_EQ(r.Status, "completed");
    if (sourceKind == "sqlite") {
      std::vector<std::int64_t> refused;
      for (const RejectedRow& row : r.RejectedRows) {
        refused.push_back(row.RowNumber);
        EXPECT_FALSE(row.Error.empty());
      }
      EXPECT_EQ(refused, c.refused);
      EXPECT_EQ(r.RowsWritten, 4 - static_cast<std::int64_t>(c.refused.size()));
    }
    for (const Expect& e : c.values) {
      if (sourceKind == "hfsql" && !hfsqlCarries(e.column)) continue;
      EXPECT_EQ(readText(*side, "vals", textOf(*side, e.column), e.id), e.text) << e.column << " of row " << e.id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ValuesArrive, ::testing::Values("sqlite", "hfsql"));

// Decimals with more digits than their destination column keeps: each such row is refused with its reason
// before the write, never stored rounded, and the rows around it are written.
TEST(DecimalsThatDoNotFit, AreRefusedRowsNotRoundedValues) {
  struct Case {
    std::string engine;
    std::vector<std::int64_t> refused;
    std::vector<Expect> kept;
  };
  // Row 2: three decimals for DECIMAL(12,2); row 3: five for Firebird's DECIMAL(18,4); row 4: 31 for
  // MariaDB's DECIMAL(65,30); row 5: a REAL's binary residue; row 6: eleven digits before the point.
  const std::vector<Case> cases = {
      {"postgresql", {2, 6}, {{1, "amount", "0.50"}, {3, "price", "0.12345"}, {5, "amount", "3.00"}}},
      {"mariadb",
       {2, 4, 6},
       {{1, "amount", "0.50"}, {3, "price", "0.123450000000000000000000000000"}, {5, "amount", "3.00"}}},
      {"firebird", {2, 3, 4, 5, 6}, {{1, "amount", "0.50"}, {1, "price", "0.5000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    CVX_NEED_SIDE(c.engine, side);
    SourceFile file;
    file.exec("CREATE TABLE fracs (id INTEGER PRIMARY KEY, amount DECIMAL(12,2), price DECIMAL)");
    file.exec(
        "INSERT INTO fracs VALUES (1, 0.5, 0.5), (2, 0.125, 1), (3, 1, 0.12345), (4, 2, 1e-31), "
        "(5, 3, 0.1 + 0.2), (6, 12345678901.5, 1)");
    auto source = file.open("sqlite");
    TableResult r = run(source, *side, "fracs");
    (void)source->Close();  // the file goes with the test
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.RowsRead, 6);
    EXPECT_EQ(r.RowsWritten, 6 - static_cast<std::int64_t>(c.refused.size()));
    EXPECT_EQ(r.RejectedCount, static_cast<std::int64_t>(c.refused.size()));
    EXPECT_FALSE(TableLostRows(r));
    std::vector<std::int64_t> refused;
    for (const RejectedRow& row : r.RejectedRows) {
      refused.push_back(row.RowNumber);
      EXPECT_EQ(row.Category, "out_of_range") << row.Error;
      EXPECT_EQ(row.Column, row.RowNumber == 2 || row.RowNumber == 6 ? "amount" : "price") << row.Error;
      EXPECT_TRUE(row.Error.starts_with("valeur hors limites pour la colonne")) << row.Error;
    }
    EXPECT_EQ(refused, c.refused);
    for (std::int64_t id = 1; id <= 6; ++id) {
      bool gone = std::find(c.refused.begin(), c.refused.end(), id) != c.refused.end();
      auto count = readText(*side, "fracs",
                            "CAST(COUNT(*) AS " + std::string(c.engine == "mariadb" ? "CHAR" : "VARCHAR(20)") + ")",
                            static_cast<int>(id));
      EXPECT_EQ(count, gone ? "0" : "1") << "row " << id;
    }
    for (const Expect& e : c.kept)
      EXPECT_EQ(readText(*side, "fracs", textOf(*side, e.column), e.id), e.text) << e.column << " of row " << e.id;
  }
}

// Appending into an existing table: its own DECIMAL(12,2) bounds the values, not the source's type.
TEST(DecimalsThatDoNotFit, AreRefusedWhenAppendedToAnExistingTable) {
  for (const char* engine : {"postgresql", "mariadb", "firebird"}) {
    SCOPED_TRACE(engine);
    CVX_NEED_SIDE(engine, side);
    const std::string q = side->drv->QuoteIdentifier("app");
    side->exec({"CREATE TABLE " + q + " (" + side->drv->QuoteIdentifier("id") + " INTEGER NOT NULL PRIMARY KEY, " +
                side->drv->QuoteIdentifier("amount") + " DECIMAL(12,2))"});
    SourceFile file;
    file.exec("CREATE TABLE app (id INTEGER PRIMARY KEY, amount TEXT)");
    file.exec("INSERT INTO app VALUES (1, '0.5'), (2, '0.999'), (3, '12.34'), (4, '12345678901.5')");
    auto source = file.open("sqlite");
    PipelineSettings p;
    p.SourceDriver = source;
    p.DestDriver = side->drv;
    p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(side->engine));
    p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(side->engine));
    p.BatchSize = 100;
    p.SourceTableName = p.TableName = "app";
    p.TargetObject = side->ref("app");
    p.IsolateRejectedRows = true;
    p.JobID = "job-values";
    auto out = Pipeline(p).Execute(Context());
    (void)source->Close();  // the file goes with the test
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_EQ(out.Table->RowsWritten, 2);
    std::vector<std::int64_t> refused;
    for (const RejectedRow& row : out.Table->RejectedRows) {
      refused.push_back(row.RowNumber);
      EXPECT_TRUE(row.Error.starts_with("valeur hors limites pour la colonne 'amount'")) << row.Error;
    }
    EXPECT_EQ(refused, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(readText(*side, "app", textOf(*side, "amount"), 1), "0.50");
    EXPECT_EQ(readText(*side, "app", textOf(*side, "amount"), 3), "12.34");
  }
}

// Long decimals into SQLite, whose NUMERIC columns keep a decimal text as a double when it reads as one:
// a value with more than 15 significant digits (and not a 64-bit integer) is refused, never stored rounded.
TEST(DecimalsIntoSqlite, KeepEveryDigitOrAreRefused) {
  CVX_NEED_SIDE("postgresql", source);
  CVX_NEED_SIDE("sqlite", side);
  source->exec({"CREATE TABLE longdec (id integer PRIMARY KEY, d numeric(30,10))",
                "INSERT INTO longdec VALUES (1, 12345678901234567890.5), (2, 99999999999999999999.9999999999), "
                "(3, 0.5), (4, 123456789012345678), (5, -1234567.12345678), (6, NULL), (7, 1234567890.123456), (8, "
                "123456789012345)"});
  TableResult r = run(source->drv, *side, "longdec");
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.RowsWritten, 4);  // 4 has eighteen digits and a fraction of zeros, which SQLite reads as a double
  std::vector<std::int64_t> refused;
  for (const RejectedRow& row : r.RejectedRows) {
    refused.push_back(row.RowNumber);
    EXPECT_EQ(row.Category, "out_of_range") << row.Error;
    EXPECT_EQ(row.Column, "d");
    EXPECT_TRUE(row.Error.starts_with("valeur hors limites pour la colonne 'd'")) << row.Error;
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::int64_t>{1, 2, 4, 7}));
  const std::vector<Expect> kept = {
      {3, "d", "0.5"}, {8, "d", "123456789012345"}, {5, "d", "-1234567.12345678"}, {6, "d", std::nullopt}};
  for (const Expect& e : kept) EXPECT_EQ(readText(*side, "longdec", textOf(*side, "d"), e.id), e.text) << e.id;
}

// A double column that holds -0.0: SQLite keeps the sign only in a column without type, so the source's
// description is given. PostgreSQL and Firebird keep it, by COPY and by INSERT alike; MariaDB stores every
// zero as +0, and SQLite's REAL column stores a whole number as an integer: there the table says so once
// for the column, however many rows held one.
TEST(NegativeZero, ArrivesNegativeWhereTheEngineKeepsTheSign) {
  const driver::ColumnInfo id{.Name = "id", .DataType = "INTEGER", .GoType = "int64", .IsPrimaryKey = true};
  const driver::ColumnInfo d{.Name = "d", .DataType = "DOUBLE", .GoType = "float64", .IsNullable = true};
  struct Case {
    const char* engine;
    bool insert;  // PostgreSQL by INSERT (a rule on the table keeps it from COPY)
    bool negative;
  };
  for (const Case& c : {Case{"postgresql", false, true}, Case{"postgresql", true, true}, Case{"firebird", false, true},
                        Case{"mariadb", false, false}, Case{"sqlite", false, false}}) {
    SCOPED_TRACE(std::string(c.engine) + (c.insert ? " by INSERT" : ""));
    CVX_NEED_SIDE(c.engine, side);
    SourceFile file;
    file.exec("CREATE TABLE neg (id INTEGER PRIMARY KEY, d)");
    file.exec("INSERT INTO neg VALUES (1, -0.0), (2, 0.0), (3, -1.5), (4, -0.0)");
    auto source = file.open("sqlite");
    PipelineSettings p;
    p.SourceDriver = source;
    p.SourceSchema = driver::TableSchema{.Name = "neg", .Columns = std::vector<driver::ColumnInfo>{id, d}};
    p.DestDriver = side->drv;
    p.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(side->engine));
    p.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(side->engine));
    p.BatchSize = 10;
    p.SourceTableName = p.TableName = "neg";
    p.TargetObject = side->ref("neg");
    p.JobID = "job-values";
    const std::string q = side->drv->QuoteIdentifier("neg");
    if (c.insert) {
      side->exec({"CREATE TABLE " + q + " (id integer PRIMARY KEY, d double precision)",
                  "CREATE RULE keep AS ON INSERT TO " + q + " DO ALSO NOTHING"});
    } else {
      p.Options.CreateTable = true;
    }
    auto out = Pipeline(p).Execute(Context());
    (void)source->Close();  // the file goes with the test
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_EQ(out.Table->RowsWritten, 4);
    int notes = 0;
    for (const BatchError& e : out.Table->Errors) {
      if (e.RowRange != NoteKind::DestinationTable) continue;
      for (std::size_t at = e.Error.find("zéro négatif"); at != std::string::npos;
           at = e.Error.find("zéro négatif", at + 1))
        ++notes;
      EXPECT_THAT(e.Error, ::testing::HasSubstr("Colonne « d »"));
    }
    EXPECT_EQ(notes, c.negative ? 0 : 1);
    auto rows = side->drv->StreamRows(Context(), "SELECT " + side->drv->QuoteIdentifier("d") + " FROM " + q +
                                                     " ORDER BY " + side->drv->QuoteIdentifier("id"));
    CVX_ASSERT_OK(rows);
    std::vector<double> got;
    while ((*rows)->Next()) {
      double x = 1;
      ASSERT_TRUE((*rows)->Scan(&x));
      got.push_back(x);
    }
    (void)(*rows)->Close();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::signbit(got[0]), c.negative) << got[0];
    EXPECT_FALSE(std::signbit(got[1]));
    EXPECT_EQ(got[2], -1.5);
    EXPECT_EQ(std::signbit(got[3]), c.negative) << got[3];
  }
}

// Firebird keeps 1/10,000 s whatever the source called its date-time type, and a single-precision -0.0
// keeps its sign there as a double's does.
TEST(FirebirdValues, DatetimeFractionsAndFloatNegativeZero) {
  CVX_NEED_SIDE("firebird", side);
  {
    SourceFile file;
    file.exec("CREATE TABLE dt (id INTEGER PRIMARY KEY, w DATETIME)");
    file.exec("INSERT INTO dt VALUES (1, '2024-03-01 14:05:09.123456'), (2, '1999-12-31 23:59:59.9999')");
    auto source = file.open("sqlite");
    TableResult r = run(source, *side, "dt");
    (void)source->Close();  // the file goes with the test
    EXPECT_EQ(r.RowsWritten, 2);
    EXPECT_EQ(readText(*side, "dt", textOf(*side, "w"), 1), "2024-03-01 14:05:09.1234");
    EXPECT_EQ(readText(*side, "dt", textOf(*side, "w"), 2), "1999-12-31 23:59:59.9999");
  }
  CVX_NEED_SIDE("postgresql", pg);
  pg->exec({"CREATE TABLE fz (id integer PRIMARY KEY, f real)", "INSERT INTO fz VALUES (1, '-0'), (2, 0), (3, 1.5)"});
  TableResult r = run(pg->drv, *side, "fz");
  EXPECT_EQ(r.RowsWritten, 3);
  auto rows = side->drv->StreamRows(Context(), "SELECT " + side->drv->QuoteIdentifier("f") + " FROM " +
                                                   side->drv->QuoteIdentifier("fz") + " ORDER BY " +
                                                   side->drv->QuoteIdentifier("id"));
  CVX_ASSERT_OK(rows);
  std::vector<double> got;
  while ((*rows)->Next()) {
    double x = 1;
    ASSERT_TRUE((*rows)->Scan(&x));
    got.push_back(x);
  }
  (void)(*rows)->Close();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::signbit(got[0])) << got[0];
  EXPECT_FALSE(std::signbit(got[1]));
  EXPECT_EQ(got[2], 1.5);
}

// 2,000 doubles drawn over the whole range, by their bits, arrive bit for bit from both sources.
TEST(DoublesArrive, BitForBitOnEveryEngine) {
  std::mt19937_64 rng(20261217);
  std::vector<double> values;
  while (values.size() < 2000) {
    double x = std::bit_cast<double>(rng());
    if (std::isfinite(x)) values.push_back(x);
  }
  // Two that SQLite's reading of decimal text turns into a neighbour, however they are written.
  values[0] = 2.995224996457315e-299;
  values[1] = -9.83098952333343e-295;
  for (const char* sourceKind : {"sqlite", "hfsql"})
    for (const char* engine : {"postgresql", "mariadb", "firebird", "sqlite"}) {
      SCOPED_TRACE(std::string(sourceKind) + " into " + engine);
      CVX_NEED_SIDE(engine, side);
      SourceFile file;
      file.insertDoubles(values);
      auto source = file.open(sourceKind);
      TableResult r = run(source, *side, "dbl");
      (void)source->Close();  // the file goes with the test
      EXPECT_EQ(r.RowsWritten, 2000);
      EXPECT_TRUE(r.RejectedRows.empty()) << r.RejectedRows.front().Error;
      auto rows = side->drv->StreamRows(Context(), "SELECT " + side->drv->QuoteIdentifier("id") + ", " +
                                                       side->drv->QuoteIdentifier("d") + " FROM " +
                                                       side->drv->QuoteIdentifier("dbl"));
      CVX_ASSERT_OK(rows);
      int changed = 0, seen = 0;
      std::string first;
      while ((*rows)->Next()) {
        std::int64_t id = 0;
        double d = 0;
        ASSERT_TRUE((*rows)->Scan(&id, &d));
        ++seen;
        const double want = values.at(static_cast<size_t>(id - 1));
        if (std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(want)) {
          if (!changed++) first = std::to_string(id);
        }
      }
      (void)(*rows)->Close();
      EXPECT_EQ(seen, 2000);
      EXPECT_EQ(changed, 0) << "first changed id " << first;
    }
}

}  // namespace
}  // namespace cvx::transfer
