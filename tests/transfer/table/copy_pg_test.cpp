// PostgreSQL batches by COPY against the server of scripts/test-servers: each value is stored or refused as
// the INSERT stores or refuses it, with the INSERT's error texts, entry statement and byte count.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/context.hpp"
#include "convert/type_converter.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "transfer/table/pinned_target.hpp"
#include "transfer/table/records.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

using namespace std::string_literals;
using driver::ColumnInfo;
using sql::Value;
using testing::bytes;
using testing::kId;
using testing::src;

class CopyTest : public testing::PinnedTargetTest {
 protected:
  CopyTest() : PinnedTargetTest("postgresql") {}

  std::int64_t count(const std::string& table) {
    std::int64_t n = -1;
    if (auto r = pin_->QueryRow(Context(), "SELECT COUNT(*) FROM " + table).scan(&n); !r)
      ADD_FAILURE() << r.error().text();
    return n;
  }
  bool same(const std::string& sql) {
    bool b = false;
    if (auto r = pin_->QueryRow(Context(), sql).scan(&b); !r) ADD_FAILURE() << sql << ": " << r.error().text();
    return b;
  }
};

// Each case is written by INSERT into one table and through the table's chosen path into its twin. Where the
// rule keeps COPY, both agree on what is stored, what is refused and what is reported; where the rule keeps
// the INSERT, a forced COPY would not have agreed.
TEST_F(CopyTest, CopyAgreesWithInsertWhereverTheRuleKeepsIt) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  struct Case {
    ColumnInfo source;
    Value value;
    std::string dest;  // destination type
    bool copies;       // the rule's path
  };
  const Case cases[] = {
      // Texts: quotes, the COPY format's own characters, a line of only \., NUL, invalid UTF-8, RTF.
      {src("varchar(200)", "string"), Value("it's a\ttab, a\nline, a\rreturn, a \\ and \\N"), "text", true},
      {src("varchar(200)", "string"), Value("\\."), "text", true},
      {src("varchar(200)", "string"), Value("nul\0in"s), "text", true},
      {src("varchar(200)", "string"), Value("bad \xC3\x28 utf8 \xE9"), "varchar(50)", true},
      {src("text", "string"), Value("{\\rtf1\\ansi {\\b gras} \\'e9t\\'e9\\par fin}"), "text", true},
      {src("varchar(200)", "string"), Value("abcd"), "varchar(3)", true},  // refused by both
      {src("varchar(200)", "string"), Value(), "text", true},
      {src("bigint", "int64"), Value(42), "text", true},
      // Bytes: bound by the INSERT, COPY's hexadecimal input; a byte text into a text column.
      {src("blob", "[]byte"), bytes(all_bytes), "bytea", true},
      {src("blob", "[]byte"), bytes(""), "bytea", true},
      {src("blob", "[]byte"), bytes("abcd"), "short_bytes", true},  // refused by both
      {src("varchar(20)", "[]byte"), bytes("caf\xE9"), "text", true},
      // Numbers.
      {src("integer", "int64"), Value(-2147483647 - 1), "int4", true},
      {src("bigint", "int64"), Value(std::numeric_limits<std::int64_t>::min()), "int8", true},
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"12.50"}), "numeric(10,2)", true},
      {src("decimal(10,2)", "string"), Value("12,50"), "numeric(10,2)", true},
      {src("decimal(10,2)", "string"), Value("abc"), "numeric(10,2)", true},                      // refused by both
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"123456.78"}), "numeric(5,2)", true},  // overflow
      {src("double", "float64"), Value(0.1), "float8", true},
      // The binary format's own limits: digit groups, signs, scales, ranges, the smallest doubles.
      {src("decimal(20,6)", "decimal"), Value(sql::Decimal{"-0.000100"}), "numeric(20,6)", true},
      {src("decimal(30,10)", "decimal"), Value(sql::Decimal{"12345678901234567890.0123456789"}), "numeric", true},
      {src("decimal(10,0)", "decimal"), Value(sql::Decimal{"10000"}), "numeric", true},
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"-0.00"}), "numeric", true},
      {src("decimal(10,3)", "decimal"), Value(sql::Decimal{"1.005"}), "numeric(10,2)", true},  // rounded by both
      {src("decimal(10,2)", "string"), Value(".5"), "numeric", true},
      {src("smallint", "int64"), Value(-32768), "int2", true},
      {src("bigint", "int64"), Value(std::numeric_limits<std::int64_t>::max()), "int8", true},
      {src("integer", "int64"), Value(std::int64_t{1} << 31), "int8", true},
      {src("float", "float32"), Value(0.1f), "float4", true},
      {src("double", "string"), Value("1e300"), "float8", true},
      {src("double", "float64"), Value(4.9e-324), "float8", true},
      {src("double", "float64"), Value(-std::numeric_limits<double>::infinity()), "float8", true},
      {src("boolean", "bool"), Value(false), "bool", true},
      {src("char(5)", "string"), Value("ab"), "char(5)", true},
      {src("date", "time.Time"), Value(WallTime{1, 1, 1}), "date", true},
      {src("date", "time.Time"), Value(WallTime{1999, 12, 31}), "date", true},
      {src("date", "time.Time"), Value(WallTime{2024, 2, 29}), "date", true},
      {src("datetime", "time.Time"), Value(WallTime{1969, 12, 31, 23, 59, 59, 999999000}), "timestamp", true},
      {src("datetime", "time.Time"), Value(WallTime{2024, 1, 1, 0, 0, 0, 500000000}), "timestamp(0)", true},
      {src("datetime", "time.Time"), Value(WallTime{9999, 12, 31, 23, 59, 59, 999999999}), "timestamp", true},
      {src("datetime", "string"), Value("2023-08-25 10:02:47"), "timestamp", true},
      {src("datetime", "string"), Value("2023-08-25T10:02:47.5"), "timestamp(6)", true},
      {src("datetime", "string"), Value("2023-08-25"), "timestamp", true},
      {src("datetime", "string"), Value("2023-02-30 00:00:00"), "timestamp", true},  // refused by both
      {src("datetime", "string"), Value("2023-08-25 10:02:47.1234567"), "timestamp", true},
      {src("datetime", "string"), Value("2023-08-25 24:00:00"), "timestamp", true},
      {src("time", "string"), Value("24:00:00"), "time", true},
      {src("time", "string"), Value("07:05:00.25"), "time(1)", true},
      {src("uuid", "string"), Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "uuid", true},
      {src("uuid", "string"), Value("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), "uuid", true},
      {src("uuid", "string"), Value("{a0eebc999c0b4ef8bb6d6bb9bd380a11}"), "uuid", true},
      {src("uuid", "string"), Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1g"), "uuid", true},  // refused by both
      {src("json", "string"), Value("{\"b\": [1, 2.50], \"a\": \"\\u00e9\"}"), "json", true},
      {src("json", "string"), Value("{\"b\": 1, \"a\": 2, \"b\": 3}"), "jsonb", true},
      {src("json", "string"), Value("{\"a\": }"), "jsonb", true},  // refused by both
      {src("double", "float64"), Value(-0.0), "float8", true},
      {src("double", "float64"), Value(1e23), "numeric", true},
      {src("double", "float64"), Value(std::numeric_limits<double>::quiet_NaN()), "float8", true},
      {src("float", "float32"), Value(std::numeric_limits<float>::max()), "float4", true},
      // Booleans, dates and times.
      {src("boolean", "bool"), Value(true), "bool", true},
      {src("Booléen", "string"), Value("non"), "bool", true},  // not a boolean word: refused by both
      {src("date", "string"), Value("2024-03-01"), "date", true},
      {src("date", "string"), Value("31/12/2024"), "date", true},  // refused by both
      {src("timestamp with time zone", "time.Time"), Value(WallTime{2024, 3, 1, 14, 5, 9, 123456000, 7200}),
       "timestamptz", true},
      {src("time(3)", "time.Time"), Value(WallTime{0, 1, 1, 23, 59, 59, 500000000}), "time", true},
      // Fractions whatever the source called its type, an exact number of unknown precision.
      {src("DATETIME", "string"), Value("1970-01-01 00:00:00.5"), "timestamp", true},
      {src("TIMESTAMP", "string"), Value("9999-12-31 23:59:59.999999"), "timestamp", true},
      {src("TIME", "string"), Value("23:59:59.999999"), "time", true},
      {src("DECIMAL", "string"), Value(88502.12), "numeric", true},
      // Kept on the INSERT: the literal goes through a cast that the type's input does not reproduce.
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"12.50"}), "int4", false},  // rounded by the cast
      {src("decimal(10,2)", "string"), Value("5."), "text", false},                    // 5 once a number
      {src("bigint", "int64"), Value(1), "bool", false},                               // refused by the INSERT
      {src("boolean", "bool"), Value(true), "text", false},                            // true, not TRUE
      {src("bigint", "int64"), Value(70000), "int2", false},                           // another message
      {src("bigint", "int64"), Value(20240301), "date", false},                        // read as a date by COPY
  };
  exec("CREATE DOMAIN short_bytes AS bytea CHECK (length(VALUE) < 3)");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " into " + c.dest);
    std::string ins = "eq_i" + std::to_string(i), cp = "eq_c" + std::to_string(i);
    for (const auto& t : {ins, cp}) exec("CREATE TABLE " + t + " (id integer PRIMARY KEY, v " + c.dest + ")");
    Batcher bi = batcher(ins, {kId, c.source}), bc = batcher(cp, {kId, c.source});
    DestWriter wi(pin_.get()), wc(pin_.get());
    std::string why = wc.ChooseCopy(Context(), bc);
    ASSERT_EQ(wc.copies(), c.copies) << why;
    EXPECT_EQ(why.empty(), c.copies) << why;

    bi.AddRow(Row{1, c.value});
    bc.AddRow(Row{1, c.value});
    std::int64_t bytesI = 0, bytesC = 0;
    BatchResult ri = wi.WriteRows(Context(), bi, &bytesI);
    BatchResult rc = c.copies ? wc.WriteRows(Context(), bc, &bytesC) : wc.WriteCopy(Context(), bc, &bytesC);
    EXPECT_EQ(bytesI, bytesC);
    std::string sameRows = "SELECT (SELECT v::text FROM " + ins + ") IS NOT DISTINCT FROM (SELECT v::text FROM " + cp +
                           ") AND (SELECT count(*) FROM " + ins + ") = (SELECT count(*) FROM " + cp + ")";
    if (!c.copies) {
      bool agreed = ri.Success == rc.Success && (ri.Success ? same(sameRows) : ri.Error->text() == rc.Error->text());
      EXPECT_FALSE(agreed) << (ri.Error ? ri.Error->text() : "stored") << " / "
                           << (rc.Error ? rc.Error->text() : "stored");
      continue;
    }
    ASSERT_EQ(ri.Success, rc.Success) << (ri.Error ? ri.Error->text() : "") << (rc.Error ? rc.Error->text() : "");
    if (ri.Success) {
      EXPECT_TRUE(same(sameRows));
      EXPECT_EQ(count(cp), 1);
    } else {
      EXPECT_EQ(rc.Error->text(), ri.Error->text());
      std::string entry = ri.SQL;
      entry.replace(entry.find(ins), ins.size(), cp);
      EXPECT_EQ(rc.SQL, entry);
      const auto* ei = as<sql::EngineError>(*ri.Error);
      const auto* ec = as<sql::EngineError>(*rc.Error);
      ASSERT_TRUE(ei && ec);
      EXPECT_EQ(ec->sqlstate, ei->sqlstate);
      EXPECT_EQ(count(cp), 0);
    }
  }
}

// One bad row leaves nothing; the entry names the INSERT piece of the failing row, cut; a subset of the
// batch then goes by COPY as it would by INSERT; identity values are kept.
TEST_F(CopyTest, BadRowSubsetsAndIdentity) {
  exec("CREATE TABLE ids_c (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, t text NOT NULL)");
  exec("CREATE TABLE ids_i (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, t text NOT NULL)");
  ColumnInfo id = kId;
  id.IsAutoIncr = true;
  const std::vector<ColumnInfo> cols = {id, src("varchar(2000)", "string", "t")};
  Batcher b = batcher("ids_c", cols);
  Batcher bi = batcher("ids_i", cols);
  DestWriter w(pin_.get()), wi(pin_.get());
  ASSERT_EQ(w.ChooseCopy(Context(), b), "");
  const std::string long_text(600, 'x');
  for (Batcher* x : {&b, &bi}) {
    x->AddRow(Row{10, long_text});
    x->AddRow(Row{20, long_text});
    x->AddRow(Row{30, nullptr});  // NOT NULL
    x->AddRow(Row{40, "d"});
  }
  auto rows = b.Rows();
  std::int64_t bytes = 0, bytesI = 0;
  BatchResult r = w.WriteRows(Context(), b, &bytes);
  BatchResult ri = wi.WriteRows(Context(), bi, &bytesI);
  ASSERT_FALSE(r.Success);
  EXPECT_EQ(count("ids_c"), 0);
  EXPECT_EQ(bytes, bytesI);
  std::string insertError = ri.Error->text();
  insertError.replace(insertError.find("ids_i"), 5, "ids_c");
  EXPECT_EQ(r.Error->text(), insertError);
  EXPECT_TRUE(r.Error->text().starts_with("batch INSERT failed: postgres: exec batch: ERROR: ")) << r.Error->text();
  EXPECT_EQ(as<sql::EngineError>(*r.Error)->sqlstate, "23502");
  std::string entry = ri.SQL;
  entry.replace(entry.find("ids_i"), 5, "ids_c");
  EXPECT_EQ(r.SQL, entry);
  EXPECT_TRUE(r.SQL.ends_with("... [truncated]"));
  EXPECT_TRUE(
      r.SQL.starts_with("INSERT INTO \"public\".\"ids_c\" (\"id\", \"t\") OVERRIDING SYSTEM VALUE VALUES (10, "))
      << r.SQL.substr(0, 80);

  // The rows without the bad one, as the isolation writes a subset.
  Batcher half = b.withRows({rows[0], rows[1], rows[3]});
  BatchResult ok = w.WriteRows(Context(), half, &bytes);
  ASSERT_TRUE(ok.Success) << ok.Error->text();
  EXPECT_TRUE(same("SELECT array_agg(id ORDER BY id) = '{10,20,40}' FROM ids_c"));
}

// A batch past the statement bound: COPY counts the bytes of the INSERT pieces, placeholders numbered per
// piece, and names the piece holding the failing row.
TEST_F(CopyTest, PiecesAreMeasuredAndNamedAsTheInsertBuildsThem) {
  exec("CREATE TABLE split_t (id integer PRIMARY KEY, t text, b bytea)");
  const std::vector<ColumnInfo> cols = {kId, src("text", "string", "t"),
                                        ColumnInfo{.Name = "b", .DataType = "blob", .GoType = "[]byte"}};
  Batcher b = batcher("split_t", cols), twin = batcher("split_t", cols);
  DestWriter w(pin_.get());
  ASSERT_EQ(w.ChooseCopy(Context(), b), "");
  const std::string big(3 * 1024 * 1024, 'x');
  for (Batcher* x : {&b, &twin}) {
    x->AddRow(Row{1, big, bytes("\x01")});
    x->AddRow(Row{2, big, bytes("\x02")});
    x->AddRow(Row{2, big, bytes("\x03")});  // duplicate key, in the third piece
  }
  auto pieces = twin.FlushParameterized();
  ASSERT_EQ(pieces.size(), 3u);
  std::int64_t bytes = 0;
  BatchResult r = w.WriteRows(Context(), b, &bytes);
  ASSERT_FALSE(r.Success);
  EXPECT_EQ(bytes, statementBytes(pieces));
  EXPECT_EQ(r.SQL, truncateSQL(pieces[2].SQL));
  EXPECT_TRUE(r.Error->text().starts_with("parameterized batch INSERT failed: ERROR: duplicate key"))
      << r.Error->text();
  EXPECT_EQ(count("split_t"), 0);
}

// A cancelled batch leaves nothing and the pinned connection serves the next batch.
TEST_F(CopyTest, CancellationLeavesNothingAndTheConnectionServesOn) {
  exec("CREATE TABLE cancelled (id integer PRIMARY KEY, t text)");
  // Every row waits in a trigger, so the server is still at work when the context ends.
  exec(
      "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.01); "
      "RETURN NEW; END $$");
  exec("CREATE TRIGGER slow BEFORE INSERT ON cancelled FOR EACH ROW EXECUTE FUNCTION slow_row()");
  const std::vector<ColumnInfo> cols = {kId, src("text", "string", "t")};
  Batcher b = batcher("cancelled", cols, 1000);
  DestWriter w(pin_.get());
  ASSERT_EQ(w.ChooseCopy(Context(), b), "");
  for (int i = 0; i < 1000; ++i) b.AddRow(Row{i, "row"});
  auto [ctx, cancel] = with_cancel(Context());
  std::thread stop([c = cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  std::int64_t bytes = 0;
  BatchResult r = w.WriteRows(ctx, b, &bytes);
  stop.join();
  ASSERT_FALSE(r.Success);
  EXPECT_TRUE(r.Error->text().starts_with("batch INSERT failed: postgres: exec batch: ")) << r.Error->text();
  EXPECT_EQ(count("cancelled"), 0);

  // An ended context refuses the batch before anything is sent.
  b.AddRow(Row{1, "x"});
  r = w.WriteRows(ctx, b, &bytes);
  ASSERT_FALSE(r.Success);

  b.AddRow(Row{1, "after"});
  BatchResult ok = w.WriteRows(Context(), b, &bytes);
  ASSERT_TRUE(ok.Success) << ok.Error->text();
  EXPECT_EQ(count("cancelled"), 1);
}

// Where every column has a binary form the batches go in COPY's binary format; a batch holding a value
// without one goes as text from its first row, also once binary data of it was sent, and stores what the
// text stores.
TEST_F(CopyTest, BinaryBatchesAndTheirTurnToText) {
  CVX_NEED_TARGET("postgresql", t);
  exec("CREATE TABLE bin (id integer PRIMARY KEY, n numeric(12,2), t varchar(200), ts timestamp)");
  const std::vector<ColumnInfo> cols = {kId, src("decimal(12,2)", "string", "n"), src("text", "string", "t"),
                                        src("datetime", "time.Time", "ts")};
  const std::string padding(150, 'x');
  // Row i: n = i.25 (or a text with an exponent, which has no binary form), t, ts = i seconds past 2001.
  auto fill = [&](Batcher& b, int first, int last, int exponentAt) {
    for (int i = first; i <= last; ++i) {
      Value n = i == exponentAt ? Value("1e3") : Value(std::to_string(i) + ".25");
      b.AddRow(Row{i, n, Value("row " + std::to_string(i) + padding), Value(WallTime{2001, 1, 1, 0, 0, 0, 0})});
    }
  };
  auto stored = [&](int first, int last, int exponentAt) {
    return same("SELECT count(*) = " + std::to_string(last - first + 1) +
                " AND bool_and(n = CASE WHEN id = " + std::to_string(exponentAt) +
                " THEN 1000 ELSE id + 0.25 END AND t = 'row ' || id || repeat('x', 150)"
                " AND ts = '2001-01-01') FROM bin WHERE id BETWEEN " +
                std::to_string(first) + " AND " + std::to_string(last));
  };

  Batcher b = batcher("bin", cols, 20000);
  DestWriter w(pin_.get());
  ASSERT_EQ(w.ChooseCopy(Context(), b), "");
  ASSERT_EQ(b.tableFacts().copyBinary.size(), 4u);

  // Whole batches in the binary format, rendered beforehand or as they are sent.
  fill(b, 1, 1000, 0);
  (void)b.RenderCopy();
  EXPECT_TRUE(b.copyBinary());
  EXPECT_TRUE(b.copyStatement().ends_with(" (FORMAT binary)"));
  BatchResult r = w.WriteRows(Context(), b, nullptr);
  ASSERT_TRUE(r.Success) << r.Error->text();
  EXPECT_TRUE(stored(1, 1000, 0));

  // A value without a binary form rendered beforehand: the batch is text from the start.
  fill(b, 1001, 2000, 1500);
  (void)b.RenderCopy();
  EXPECT_FALSE(b.copyBinary());
  EXPECT_FALSE(b.copyStatement().ends_with(" (FORMAT binary)"));
  r = w.WriteRows(Context(), b, nullptr);
  ASSERT_TRUE(r.Success) << r.Error->text();
  EXPECT_TRUE(stored(1001, 2000, 1500));

  // Met after a first piece went out: the pieces start again as text, from the first row.
  fill(b, 2001, 2300, 2290);
  std::string first = b.TakeCopyData(1000);
  EXPECT_TRUE(first.starts_with("PGCOPY\n\xff\r\n"s + '\0'));
  std::string next = b.TakeCopyData(1 << 20);
  EXPECT_TRUE(b.TakeCopyRestart());
  EXPECT_FALSE(b.TakeCopyRestart());
  EXPECT_TRUE(next.starts_with("2001\t2001.25\trow 2001")) << next.substr(0, 40);
  b.Reset();

  // The same through the writer, the batch past a piece's size: stored whole, as text stores it.
  fill(b, 3001, 13000, 12990);
  r = w.WriteRows(Context(), b, nullptr);
  ASSERT_TRUE(r.Success) << r.Error->text();
  EXPECT_TRUE(stored(3001, 13000, 12990));

  // A refusal in a binary batch: nothing kept, the INSERT's entry and the row the server names.
  b.AddRow(Row{20001, Value("1.50"), Value("ok"), Value(WallTime{2001, 1, 1, 0, 0, 0, 0})});
  b.AddRow(Row{20002, Value("1.50"), Value(std::string(201, 'y')), Value(WallTime{2001, 1, 1, 0, 0, 0, 0})});
  (void)b.RenderCopy();
  EXPECT_TRUE(b.copyBinary());
  r = w.WriteRows(Context(), b, nullptr);
  ASSERT_FALSE(r.Success);
  EXPECT_TRUE(
      r.Error->text().starts_with("batch INSERT failed: postgres: exec batch: ERROR: value too long for "
                                  "type character varying(200)"))
      << r.Error->text();
  EXPECT_TRUE(r.SQL.starts_with("INSERT INTO")) << r.SQL;
  EXPECT_TRUE(same("SELECT count(*) = 0 FROM bin WHERE id > 20000"));
}

// Views, foreign tables and tables with INSERT rules keep the INSERT.
TEST_F(CopyTest, TargetsThatKeepTheInsert) {
  exec("CREATE TABLE base_t (id integer PRIMARY KEY, t text)");
  exec("CREATE VIEW view_t AS SELECT id, t FROM base_t");
  exec("CREATE TABLE ruled_t (id integer PRIMARY KEY, t text)");
  exec("CREATE RULE keep AS ON INSERT TO ruled_t DO ALSO NOTHING");
  const std::vector<ColumnInfo> cols = {kId, src("text", "string", "t")};
  struct Case {
    std::string table, why;
  } cases[] = {
      {"base_t", ""},
      {"view_t", "INSERT kept: \"public\".\"view_t\" is a view"},
      {"ruled_t", "INSERT kept: \"public\".\"ruled_t\" has INSERT rules"},
      {"missing_t", "INSERT kept: \"public\".\"missing_t\" not found in the catalogue"},
  };
  for (const auto& c : cases) {
    Batcher b = batcher(c.table, cols);
    DestWriter w(pin_.get());
    EXPECT_EQ(w.ChooseCopy(Context(), b), c.why);
    EXPECT_EQ(w.copies(), c.why.empty());
  }
}

}  // namespace
}  // namespace cvx::transfer
