/*
 * Feeds rows to a `Batcher` for each destination engine and compares the SQL text, bound values,
 * COPY data and LOAD DATA text it renders with results written out in the tests. `make` builds the
 * `Batcher` for a table reference, `AddRow` fills its buffer, and a flush turns the buffer into
 * one or more statements and empties it. Row counts, bound-value counts and statement sizes decide
 * where a flush cuts. COPY and LOAD DATA text may also be rendered before the flush, and several
 * tests check that such text keeps in step with the buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/type_converter.hpp"
#include "support/matchers.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/records.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"
#include "support/values.hpp"

namespace cvx::transfer {
namespace {

using ::cvx::testing::bytes;
using driver::ColumnInfo;
using sql::Value;

// Sets the four fields these tests rely on and leaves the others at their defaults. `identity`
// marks a column the server fills itself, which makes PostgreSQL and SQL Server statements carry
// extra clauses.
ColumnInfo col(std::string name, std::string type, std::string go = "", bool identity = false) {
  ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.GoType = std::move(go);
  c.IsAutoIncr = identity;
  return c;
}

// The table reference is built for the dialect, but `NewBatcher` gets the engine name itself:
// "neon" resolves to the PostgreSQL dialect and so to schema public. Names and columns are passed
// in the same order, which is also the order of the values in a row. The 100 does not cap the
// buffer, as a test below adds 1001 rows and gets a first statement of 1000.
Batcher make(std::string_view sgbd, std::vector<ColumnInfo> cols, std::string_view table = "t") {
  // Dereferenced without a check, so the engine must have a destination dialect. The HFSQL test
  // calls `NewBatcher` directly for this reason.
  std::string dialect = *targetDialect(sgbd);
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.Name);
  auto b = NewBatcher(testing::refFor(dialect, table), names, cols, 100, sgbd,
                      std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(sgbd)));
  CVX_EXPECT_OK(b);
  // A failed build has already been reported as a test failure by this point. The empty `Batcher`
  // merely lets the caller carry on.
  return b ? std::move(*b) : Batcher{};
}

// Drops the bound values, so tests that use it check the number of arguments separately.
std::vector<std::string> texts(const std::vector<parameterizedStatement>& s) {
  std::vector<std::string> out;
  for (const auto& p : s) out.push_back(p.SQL);
  return out;
}

TEST(Batcher, GoldenStatementPerDialect) {
  struct Case {
    std::string_view sgbd;
    std::vector<ColumnInfo> cols;
    std::vector<Row> rows;
    std::vector<std::string> want;
    // The number of arguments expected on the first statement. Each case yields exactly one.
    size_t bound;
  } cases[] = {
      {"mysql",
       {col("ID", "int", "int64"), col("NAME", "varchar(20)", "string")},
       {{1, "a"}, {2, "b'c\\"}},
       {"INSERT INTO `shop`.`t` (`ID`, `NAME`) VALUES (1, 'a'), (2, 'b''c\\\\')"},
       0},
      {"sqlite",
       {col("ID", "INTEGER", "int64"), col("N", "TEXT", "string")},
       {{1, nullptr}},
       {R"(INSERT INTO "t" ("ID", "N") VALUES (1, NULL))"},
       0},
      {"neon",
       {col("ID", "integer", "int64", true), col("DATA", "bytea", "[]byte")},
       {{1, bytes("\x01\x02")}, {2, bytes("z")}},
       {R"(INSERT INTO "public"."t" ("ID", "DATA") OVERRIDING SYSTEM VALUE VALUES (1, $1), (2, $2))"},
       2},
      {"postgresql",
       {col("ID", "integer", "int64"), col("DATA", "bytea", "[]byte")},
       {{1, nullptr}},
       {R"(INSERT INTO "public"."t" ("ID", "DATA") VALUES (1, NULL))"},
       0},
      {"oracle",
       {col("ID", "NUMBER(10)", "int64"), col("NAME", "VARCHAR2(20)", "string")},
       {{1, "x"}},
       {R"(INSERT ALL INTO "App"."t" ("ID", "NAME") VALUES (1, 'x') SELECT 1 FROM DUAL)"},
       0},
  };
  for (auto& c : cases) {
    Batcher b = make(c.sgbd, c.cols);
    for (auto& r : c.rows) b.AddRow(std::move(r));
    auto got = b.FlushParameterized();
    EXPECT_EQ(texts(got), c.want) << c.sgbd;
    EXPECT_EQ(got.empty() ? 0 : got[0].Args.size(), c.bound) << c.sgbd;
    EXPECT_EQ(b.Len(), 0u);
    // The first flush must have taken the rows with it. A second one that still returned SQL would
    // insert them twice.
    EXPECT_TRUE(b.FlushParameterized().empty()) << "an empty buffer gives no statement";
  }
}

// Oracle gets several rows through INSERT ALL, with one INTO clause per row and placeholders
// numbered across the whole statement, :1 then :2. Long text cannot be a single literal there, so
// it is written as TO_CLOB pieces joined by ||. The short text of row 2 stays a plain literal
// although its column is a CLOB.
TEST(Batcher, OracleRowsAndLongTextChain) {
  Batcher b =
      make("oracle", {col("ID", "NUMBER(10)", "int64"), col("DATA", "BLOB", "[]byte"), col("T", "CLOB", "string")});
  std::string long_text(9000, 'a');
  // Puts a quote well inside the long text, to check that escaping also happens within the chained
  // pieces.
  long_text[4500] = '\'';
  b.AddRow(Row{1, bytes("\x01"), long_text});
  b.AddRow(Row{2, bytes("\x02"), "b"});
  auto got = b.FlushParameterized();
  ASSERT_EQ(got.size(), 1u);
  const std::string& s = got[0].SQL;
  EXPECT_TRUE(s.starts_with(R"(INSERT ALL INTO "App"."t" ("ID", "DATA", "T") VALUES (1, :1, TO_CLOB(')"))
      << s.substr(0, 80);
  EXPECT_NE(s.find(R"(') || TO_CLOB(')"), std::string::npos);
  EXPECT_NE(s.find("''"), std::string::npos);
  EXPECT_TRUE(s.ends_with(R"( INTO "App"."t" ("ID", "DATA", "T") VALUES (2, :2, 'b') SELECT 1 FROM DUAL)"))
      << s.substr(s.size() - 90);
  EXPECT_EQ(got[0].Args.size(), 2u);
}

// The quote in the table name needs different treatment in two places: it is doubled inside the
// string literal given to OBJECT_ID and left alone inside the brackets. Text gets the N prefix,
// which keeps characters such as é. Four values are bound, two byte columns in each of two rows,
// while the text and the NULL stay in the SQL.
TEST(Batcher, SQLServerIdentityWrapperNationalTextAndPlaceholders) {
  Batcher b = make("sqlserver",
                   {col("ID", "int", "int64", true), col("A", "varbinary(max)", "[]byte"),
                    col("N", "nvarchar(20)", "string"), col("B", "image", "[]byte")},
                   "o'brien");
  b.AddRow(Row{1, bytes("a"), "é'x", bytes("b")});
  b.AddRow(Row{2, bytes("c"), nullptr, bytes("d")});
  auto got = b.FlushParameterized();
  ASSERT_EQ(got.size(), 1u);
  // The same condition stands before each SET IDENTITY_INSERT, so the setting is touched only if
  // the table really has an identity column. The CATCH block switches it off before THROW, because
  // the setting belongs to the session and would otherwise outlive a failed insert.
  const std::string guard = "IF OBJECTPROPERTY(OBJECT_ID(N'[dbo].[o''brien]'), 'TableHasIdentity') = 1 ";
  EXPECT_EQ(got[0].SQL, guard + "SET IDENTITY_INSERT [dbo].[o'brien] ON;\nBEGIN TRY\n" +
                            "INSERT INTO [dbo].[o'brien] ([ID], [A], [N], [B]) VALUES (1, @p1, N'é''x', @p2), "
                            "(2, @p3, NULL, @p4);\nEND TRY\nBEGIN CATCH\n" +
                            guard + "SET IDENTITY_INSERT [dbo].[o'brien] OFF;\nTHROW;\nEND CATCH;\n" + guard +
                            "SET IDENTITY_INSERT [dbo].[o'brien] OFF;");
  EXPECT_EQ(got[0].Args.size(), 4u);
}

TEST(Batcher, LiteralOrBoundByColumn) {
  // A byte string goes as a literal into a text-typed or non-byte column, and an absent one is NULL.
  Batcher b =
      make("mysql", {col("V", "VARCHAR(10)", "[]byte"), col("B", "BLOB", "string"), col("C", "BLOB", "[]byte")});
  b.AddRow(Row{bytes("hi"), bytes("x"), nullptr});
  auto got = b.FlushParameterized();
  ASSERT_EQ(got.size(), 1u);
  // `V` has a text type, so its bytes become 'hi'. `B` is a BLOB whose Go type is string, so "x"
  // is written as the hex literal 0x78. The byte column `C` would be bound, but its null is
  // written directly.
  EXPECT_EQ(got[0].SQL, "INSERT INTO `shop`.`t` (`V`, `B`, `C`) VALUES ('hi', 0x78, NULL)");
  EXPECT_TRUE(got[0].Args.empty());
}

// Firebird gets one statement for each row, each with its own arguments. The method answers for
// Firebird alone: for MySQL it returns nothing and leaves the row buffered, so the ordinary flush
// can still write it.
TEST(Batcher, FirebirdStatementPerRow) {
  Batcher b = make("firebird", {col("ID", "INTEGER", "int64"), col("DATA", "BLOB SUB_TYPE BINARY", "[]byte")});
  EXPECT_TRUE(b.FlushFirebirdParameterizedStatements().empty());
  b.AddRow(Row{1, bytes("a")});
  b.AddRow(Row{2, bytes("b")});
  auto got = b.FlushFirebirdParameterizedStatements();
  EXPECT_EQ(texts(got), (std::vector<std::string>{R"(INSERT INTO "t" ("ID", "DATA") VALUES (1, ?))",
                                                  R"(INSERT INTO "t" ("ID", "DATA") VALUES (2, ?))"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Args.size(), 1u);
  Batcher m = make("mysql", {col("ID", "int", "int64")});
  m.AddRow(Row{1});
  EXPECT_TRUE(m.FlushFirebirdParameterizedStatements().empty());
  EXPECT_EQ(m.Len(), 1u) << "other destinations keep their buffer";
}

TEST(Batcher, SplitsAtTheirBounds) {
  {  // SQL Server: 1000 rows per statement, each piece in its own wrapper.
    Batcher b = make("sqlserver", {col("ID", "int", "int64", true)});
    // One row more than a statement may hold: 1000 rows go into the first piece and row 1001 into
    // the second. The text "(1000);" directly before END TRY shows that the cut falls exactly
    // there.
    for (int i = 1; i <= 1001; ++i) b.AddRow(Row{i});
    auto got = b.FlushParameterized();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].SQL.find("(1000);\nEND TRY") != std::string::npos);
    EXPECT_TRUE(got[1].SQL.find("VALUES (1001);\nEND TRY") != std::string::npos) << got[1].SQL;
    EXPECT_TRUE(got[1].SQL.starts_with("IF OBJECTPROPERTY"));
  }
  {  // SQL Server: 2100 bound values; numbering restarts in every piece.
    Batcher b = make("sqlserver", {col("A", "varbinary(max)", "[]byte"), col("B", "varbinary(max)", "[]byte"),
                                   col("C", "varbinary(max)", "[]byte")});
    // 701 rows of 3 values make 2103. The first piece takes 700 rows, exactly 2100 values, and the
    // last row's 3 go into the second, numbered from @p1 again. No column is an identity here, so
    // the pieces have no wrapper.
    for (int i = 0; i < 701; ++i) b.AddRow(Row{bytes("a"), bytes("b"), bytes("c")});
    auto got = b.FlushParameterized();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Args.size(), 2100u);
    EXPECT_EQ(got[1].Args.size(), 3u);
    EXPECT_TRUE(got[0].SQL.ends_with("(@p2098, @p2099, @p2100)"));
    EXPECT_EQ(got[1].SQL, "INSERT INTO [dbo].[t] ([A], [B], [C]) VALUES (@p1, @p2, @p3)");
  }
  {  // SQLite: doubles into number columns are bound, at most 32,766 to a statement; text stays in the SQL.
    Batcher b =
        make("sqlite", {col("X", "REAL", "float64"), col("Y", "DOUBLE", "float64"), col("T", "TEXT", "string")});
    // 16384 rows with two doubles each make 32768 bound values. 16383 rows fill the first
    // statement with 32766, and the last row's 2 go into the second.
    for (int i = 0; i < 16384; ++i) b.AddRow(Row{1.5, 2.5e-300, "t"});
    auto got = b.FlushParameterized();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Args.size(), 32766u);
    EXPECT_EQ(got[1].Args.size(), 2u);
    EXPECT_EQ(got[1].SQL, R"(INSERT INTO "t" ("X", "Y", "T") VALUES (?, ?, 't'))");
  }
  {  // Every dialect: 4 MiB of text; a larger row goes alone.
    Batcher b = make("postgresql", {col("ID", "integer", "int64"), col("T", "text", "string")});
    const std::string mib(1024 * 1024, 'x');
    // Three texts of 1 MiB fit beside the SQL around them and a fourth would pass 4 MiB, so rows 1
    // to 3 form the first piece. Rows 4 and 5 form the second, because the 5 MiB row 6 does not
    // fit after them. Row 6 goes alone and row 7 follows, which makes four.
    for (int i = 1; i <= 5; ++i) b.AddRow(Row{i, mib});
    b.AddRow(Row{6, std::string(5 * 1024 * 1024, 'y')});
    b.AddRow(Row{7, "z"});
    auto got = b.FlushParameterized();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& p : got) {
      EXPECT_TRUE(p.SQL.starts_with(R"(INSERT INTO "public"."t" ("ID", "T") VALUES ()"));
      EXPECT_FALSE(p.SQL.ends_with(", "));
    }
    // Only a piece holding a single oversize row may pass the bound, as the third one does.
    EXPECT_LE(got[0].SQL.size(), kMaxStatementBytes);
    EXPECT_NE(got[0].SQL.find("(3, '"), std::string::npos);
    // The offset 7 leads from the V of "VALUES (" to its parenthesis, so equality means that row 4
    // is the first row of the piece.
    EXPECT_EQ(got[1].SQL.find("(4, '"), got[1].SQL.find("VALUES (") + 7);
    EXPECT_NE(got[1].SQL.find("(5, '"), std::string::npos);
    EXPECT_GT(got[2].SQL.size(), kMaxStatementBytes);
    EXPECT_TRUE(got[3].SQL.ends_with("VALUES (7, 'z')"));
  }
}

// Under a server's statement limit, text, bound values and overhead together stay within it; a row that alone
// passes it is taken out before the write, with its size.
TEST(Batcher, StatementLimitCutsPiecesAndTakesOversizeRowsOut) {
  Batcher b = make("mariadb", {col("ID", "int", "int64"), col("T", "longtext", "string"), col("B", "blob", "[]byte")});
  const size_t limit = 2000;
  // The limit is set before the rows are added, and it covers bound bytes as well as SQL text.
  b.LimitStatements(limit);
  // Each of these rows carries 500 bytes of data, so the six together pass 2000 and need at least
  // two statements, while each fits alone.
  for (int i = 1; i <= 6; ++i) b.AddRow(Row{i, std::string(300, 'a'), bytes(std::string(200, 'b'))});
  b.AddRow(Row{7, std::string(1000, 'x'), bytes(std::string(1000, 'y'))});  // passes the limit alone
  b.AddRow(Row{8, "z", nullptr});

  auto oversize = b.TakeOversizeRows();
  ASSERT_EQ(oversize.size(), 1u);
  // The index is the row's position in the buffer before the removal: row 7 was at 6. The rows
  // left behind close up, so later positions no longer match it.
  EXPECT_EQ(oversize[0].index, 6u);
  EXPECT_GT(oversize[0].bytes, limit);
  EXPECT_EQ(std::get<std::int64_t>((*oversize[0].row)[0]), 7);
  EXPECT_EQ(b.Len(), 7u);
  EXPECT_TRUE(b.TakeOversizeRows().empty());

  auto got = b.FlushParameterized();
  ASSERT_GE(got.size(), 2u);
  size_t rows = 0;
  for (const auto& p : got) {
    size_t boundBytes = 0;
    // `std::get` throws if an argument is not a byte string, so this line also checks that the
    // blob column is the sole source of bound values here.
    for (const auto& a : p.Args) boundBytes += std::get<Bytes>(a.value).size();
    EXPECT_LE(p.SQL.size() + boundBytes + kStatementOverheadBytes, limit) << p.SQL;
    // The texts contain letters only and the blobs are bound, so each parenthesis in the SQL
    // belongs to a row or to the column list.
    rows += static_cast<size_t>(std::count(p.SQL.begin(), p.SQL.end(), '('));
  }
  EXPECT_EQ(rows, 7u + got.size());  // one parenthesis per row, one for each column list
  // Row 8 stood after the row taken out and is still written last, so removal keeps the order of
  // the others.
  EXPECT_TRUE(got.back().SQL.ends_with("(8, 'z', NULL)"));

  // The limit holds for the Batchers made from this one; without a limit nothing is taken.
  Batcher part = b.withRows({std::make_shared<const Row>(Row{9, std::string(3000, 'w'), nullptr})});
  EXPECT_EQ(part.TakeOversizeRows().size(), 1u);
  Batcher open = make("mariadb", {col("ID", "int", "int64"), col("T", "longtext", "string")});
  open.AddRow(Row{1, std::string(3000, 'w')});
  EXPECT_TRUE(open.TakeOversizeRows().empty());
}

// COPY data rendered a few rows at a time is the data, the INSERT measure and the piece cuts of one render,
// across a piece cut and bound bytes; a flush starts the next batch's render afresh.
TEST(Batcher, CopyRenderedInStepsMatchesOneRender) {
  const std::vector<ColumnInfo> cols = {col("ID", "integer", "int64"), col("T", "text", "string"),
                                        col("B", "bytea", "[]byte")};
  // Both receive the same rows. `steps` renders after every odd row and `whole` renders at its
  // flush, so a difference in the results comes from the stepping.
  Batcher steps = make("postgresql", cols), whole = make("postgresql", cols);
  const std::string mib(1024 * 1024, 'x');
  for (int i = 1; i <= 7; ++i) {
    // `T` is null for rows 3 and 6, which leaves five texts of 1 MiB, enough to pass the 4 MiB
    // bound and force a cut. `B` is null for even rows, so bound and unbound rows alternate.
    Row r{i, i % 3 ? Value(mib) : Value(nullptr), i % 2 ? bytes("\x01'") : Value(nullptr)};
    steps.AddRow(r);
    whole.AddRow(r);
    if (i % 2) {
      EXPECT_TRUE(steps.RenderCopy().ends_with('\n'));
    }
  }
  const std::string_view sofar = steps.RenderCopy();
  // One line per row, row 2 and the other even rows included: a later render catches up on what
  // was added since the one before.
  EXPECT_EQ(std::count(sofar.begin(), sofar.end(), '\n'), 7);
  auto a = steps.FlushCopy(), b = whole.FlushCopy();
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.insertBytes, b.insertBytes);
  EXPECT_EQ(a.pieceStart, b.pieceStart);
  EXPECT_GT(a.pieceStart.size(), 1u);
  // `binds` is true because some rows hold bytes, which an INSERT of the same batch would bind.
  EXPECT_TRUE(a.binds && b.binds);
  EXPECT_EQ(a.rows.size(), 7u);

  steps.AddRow(Row{8, "y", nullptr});
  (void)steps.RenderCopy();
  auto c = steps.FlushCopy();
  // Columns are separated by tabs, \N stands for null and a newline ends the row. Had the flush
  // left rendered text behind, row 8 would follow the earlier seven.
  EXPECT_EQ(c.data, "8\ty\t\\N\n");
  EXPECT_EQ(c.pieceStart, std::vector<size_t>{0});
  // The flag describes the batch, not the column types: the byte column is still there, but its
  // one value is null.
  EXPECT_FALSE(c.binds);
  steps.AddRow(Row{9, "z", nullptr});
  (void)steps.RenderCopy();
  // Reset must drop the rendered text along with the row. Otherwise the next flush would write row
  // 9 after all.
  steps.Reset();
  EXPECT_TRUE(steps.FlushCopy().data.empty());
}

// A LOAD DATA rendered ahead is given only while the buffer is the one it was rendered from: a row added,
// oversize rows taken out, a reset or a batch taken leave it behind.
TEST(Batcher, PreparedLoadFollowsTheBuffer) {
  Batcher b = make("mariadb", {col("ID", "int", "int64"), col("T", "longtext", "string")});
  b.LimitStatements(2000);
  auto load = [](Batcher& x) {
    auto l = x.TakeLoad();
    return l ? l->data : std::string("<none>");
  };
  b.AddRow(Row{1, "a"});
  b.PrepareLoad();
  EXPECT_EQ(load(b), "1\ta\n");
  b.PrepareLoad();
  // The text prepared a line earlier lacks row 2. Taking the load must render again, and row 1 is
  // in the result because taking a load leaves the rows buffered.
  b.AddRow(Row{2, "b"});
  EXPECT_EQ(load(b), "1\ta\n2\tb\n");

  // 3000 characters pass the limit of 2000, so this row is rendered by `PrepareLoad` and then
  // removed. Its text must go with it.
  b.AddRow(Row{3, std::string(3000, 'w')});
  b.PrepareLoad();
  ASSERT_EQ(b.TakeOversizeRows().size(), 1u);
  EXPECT_EQ(load(b), "1\ta\n2\tb\n");

  b.PrepareLoad();
  // The rows move to `taken`, which must render them, while `b` must not hand out the text it had
  // prepared for them.
  Batcher taken = b.TakeBatch();
  EXPECT_EQ(load(taken), "1\ta\n2\tb\n");
  EXPECT_EQ(load(b), "");
  taken.PrepareLoad();
  taken.Reset();
  EXPECT_EQ(load(taken), "");
}

// The storage handle keeps the rows added by value alive after the Batcher and its rows are gone.
TEST(Batcher, StorageOutlivesTheBatch) {
  std::shared_ptr<const void> storage;
  // A weak pointer watches the row without owning it, so it does not itself keep the row alive.
  std::weak_ptr<const Row> row;
  {
    Batcher b = make("mysql", {col("ID", "int", "int64")});
    b.AddRow(Row{1});
    row = b.Rows()[0];
    // Taken while the row is still buffered. The flush then empties the buffer and the end of the
    // block destroys the `Batcher`, which leaves this handle as the owner.
    storage = b.storage();
    (void)b.FlushParameterized();
  }
  EXPECT_FALSE(row.expired());
  storage.reset();
  // Releasing the handle frees the row, so nothing else still holds it.
  EXPECT_TRUE(row.expired());
}

TEST(Batcher, RowsAreSharedAndWithRowsWritesASubset) {
  Batcher b = make("mysql", {col("ID", "int", "int64")});
  b.AddRow(Row{1});
  b.AddRow(Row{2});
  auto rows = b.Rows();
  // Both calls give pointers to the same row object, so callers can share rows without copying
  // their values.
  EXPECT_EQ(rows[0].get(), b.Rows()[0].get());
  (void)b.FlushParameterized();
  // `rows` holds its own references, so row 2 can still be written after the flush emptied `b`.
  // The new `Batcher` takes its table and columns from `b`.
  Batcher sub = b.withRows({rows[1]});
  EXPECT_EQ(texts(sub.FlushParameterized()), (std::vector<std::string>{"INSERT INTO `shop`.`t` (`ID`) VALUES (2)"}));
}

TEST(Batcher, NewBatcherRefusesHFSQL) {
  // The reference is a valid MySQL one, yet the call is refused: the engine name decides, not the
  // dialect of the reference.
  auto b = NewBatcher(testing::refFor("mysql", "t"), {}, {}, 10, "hfsql", nullptr);
  ASSERT_THAT(b, ErrorText("batcher target: target SGBD \"hfsql\" has no supported destination dialect"));
}

TEST(Batcher, HelpersTable) {
  // Hosted PostgreSQL names follow the PostgreSQL form. MariaDB and Firebird use a bare question
  // mark, so the number is ignored and the order of the arguments alone matters.
  EXPECT_EQ(parameterPlaceholder("supabase", 3), "$3");
  EXPECT_EQ(parameterPlaceholder("sqlserver", 12), "@p12");
  EXPECT_EQ(parameterPlaceholder("oracle", 1), ":1");
  EXPECT_EQ(parameterPlaceholder("mariadb", 9), "?");
  EXPECT_EQ(parameterPlaceholder("firebird", 9), "?");

  std::string sql(5000, 's');
  // Text longer than 1000 characters is cut there and marked. Exactly 1000 stays whole, without
  // the marker.
  EXPECT_EQ(truncateSQL(sql), std::string(1000, 's') + "... [truncated]");
  EXPECT_EQ(truncateSQL(std::string(1000, 's')), std::string(1000, 's'));
  EXPECT_EQ(stringError("x: y").text(), "x: y");

  std::vector<ColumnInfo> plain{col("ID", "int", "int64"), col("NAME", "varchar(10)", "string")};
  EXPECT_EQ(EffectiveBatchSize(5000, plain), 5000);
  std::vector<ColumnInfo> memo{col("ID", "int", "int64"), col("PHOTO", "Memo binaire", "[]byte")};
  // One binary memo column brings the batch down to a single row, whatever size was asked for.
  EXPECT_EQ(EffectiveBatchSize(5000, memo), 1);
}

}  // namespace
}  // namespace cvx::transfer
