// MariaDB batches by LOAD DATA LOCAL from memory against the server of scripts/test-servers: a batch is kept
// only where it stores what the INSERT stores; anything else goes by the INSERT, with its errors and bytes.
#include <gtest/gtest.h>

#include <limits>

#include "base/context.hpp"
#include "convert/type_converter.hpp"
#include "sql/bulk.hpp"
#include "sql/mysql/mysql.hpp"
#include "support/matchers.hpp"
#include "transfer/support.hpp"
#include "transfer/table/pinned_target.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

using namespace std::string_literals;
using driver::ColumnInfo;
using sql::Value;
using testing::bytes;
using testing::kId;
using testing::src;

class LoadTest : public testing::PinnedTargetTest {
 protected:
  LoadTest() : PinnedTargetTest("mariadb") {}

  std::string text(const std::string& sql) {
    std::optional<std::string> s;
    if (auto r = pin_->QueryRow(Context(), sql).scan(&s); !r) ADD_FAILURE() << sql << ": " << r.error().text();
    return s ? *s : "<null>";
  }
};

// Each case goes by INSERT into one table and through the LOAD DATA path into its twin: the same value is
// stored, or the same refusal reported by the INSERT the load fell back to, with the same byte count.
TEST_F(LoadTest, LoadStoresWhatTheInsertStoresOrFallsBackToIt) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  struct Case {
    ColumnInfo source;
    Value value;
    std::string dest;
    bool loads;  // kept by LOAD DATA, else written by the INSERT
  };
  const Case cases[] = {
      // Texts: quotes and the format's own characters, NUL, invalid UTF-8, a text the column cannot hold.
      {src("varchar(200)", "string"), Value("it's a\ttab, a\nline, a\rreturn, a \\ and \\N"), "text", true},
      {src("varchar(200)", "string"), Value("\\N"), "varchar(10)", true},
      {src("varchar(200)", "string"), Value("nul\0in"s), "text", true},
      {src("varchar(200)", "string"), Value("bad \xC3\x28 utf8 \xE9"), "varchar(50)", true},
      {src("varchar(200)", "string"), Value(""), "varchar(10)", true},
      {src("varchar(200)", "string"), Value(), "text", true},
      {src("varchar(200)", "string"), Value("abcd"), "varchar(3)", false},  // refused by the INSERT
      {src("bigint", "int64"), Value(42), "text", true},
      // Bytes: unhexed by the load; a binary-looking byte text into a text column keeps the INSERT.
      {src("blob", "[]byte"), bytes(all_bytes), "longblob", true},
      {src("blob", "[]byte"), bytes("ab"), "varbinary(10)", true},
      {src("blob", "[]byte"), bytes("abcd"), "varbinary(3)", false},  // refused by the INSERT
      {src("varchar(20)", "[]byte"), bytes("caf\xE9"), "text", true},
      // Numbers.
      {src("bigint", "int64"), Value(std::numeric_limits<std::int64_t>::min()), "bigint", true},
      {src("bigint", "int64"), Value(70000), "smallint", false},  // out of range
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"12.50"}), "decimal(10,2)", true},
      {src("decimal(10,2)", "string"), Value("12,50"), "decimal(10,2)", true},
      {src("decimal(10,2)", "string"), Value("abc"), "decimal(10,2)", false},
      {src("decimal(10,2)", "decimal"), Value(sql::Decimal{"123456.78"}), "decimal(5,2)", false},
      {src("double", "float64"), Value(0.1), "double", true},
      {src("double", "float64"), Value(-0.0), "double", true},
      {src("double", "float64"), Value(1e300), "double", true},
      {src("double", "float64"), Value(std::numeric_limits<double>::quiet_NaN()), "double", false},
      {src("float", "float32"), Value(std::numeric_limits<float>::max()), "float", false},  // a rounding note
      {src("double", "float64"), Value(1.5), "varchar(20)", true},
      {src("boolean", "bool"), Value(true), "tinyint(1)", true},
      // Dates and times.
      {src("date", "string"), Value("2024-03-01"), "date", true},
      {src("date", "string"), Value("31/12/2024"), "date", false},
      {src("datetime", "time.Time"), Value(WallTime{2024, 3, 1, 14, 5, 9, 123456000}), "datetime(6)", true},
      {src("time", "time.Time"), Value(WallTime{0, 1, 1, 23, 59, 59, 0}), "time", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " into " + c.dest);
    std::string ins = "ld_i" + std::to_string(i), ld = "ld_l" + std::to_string(i);
    for (const auto& t : {ins, ld})
      exec("CREATE TABLE " + t + " (id integer PRIMARY KEY, v " + c.dest + ") ENGINE=InnoDB");
    Batcher bi = batcher(ins, {kId, c.source}), bl = batcher(ld, {kId, c.source});
    DestWriter wi(pin_.get()), wl(pin_.get());
    ASSERT_EQ(wl.ChooseLoad(Context(), bl), "");
    ASSERT_TRUE(wl.loads());

    bi.AddRow(Row{1, c.value});
    bl.AddRow(Row{1, c.value});
    std::int64_t bytesI = 0, bytesL = 0;
    BatchResult ri = wi.WriteRows(Context(), bi, &bytesI);
    const bool kept = wl.TryLoad(Context(), bl, &bytesL);
    EXPECT_EQ(kept, c.loads);
    EXPECT_EQ(bl.Len(), kept ? 0u : 1u);
    BatchResult rl = kept ? BatchResult{.Success = true} : wl.WriteRows(Context(), bl, &bytesL);
    EXPECT_EQ(bytesL, bytesI);
    ASSERT_EQ(ri.Success, rl.Success) << (ri.Error ? ri.Error->text() : "") << (rl.Error ? rl.Error->text() : "");
    if (ri.Success) {
      auto stored = [&](const std::string& t) {
        return text("SELECT CONCAT(COUNT(*), ':', COALESCE(MAX(HEX(v)), 'null')) FROM " + t);
      };
      EXPECT_EQ(stored(ld), stored(ins));
    } else {
      std::string insertError = ri.Error->text();
      if (auto at = insertError.find(ins); at != std::string::npos) insertError.replace(at, ins.size(), ld);
      EXPECT_EQ(rl.Error->text(), insertError);
      EXPECT_EQ(text("SELECT COUNT(*) FROM " + ld), "0");
    }
  }
}

// A batch holding a duplicate key: LOCAL would skip the row, so the load is dropped and the INSERT refuses
// the batch whole; the batch without that row then loads.
TEST_F(LoadTest, ADuplicateKeyFallsBackToTheInsert) {
  exec("CREATE TABLE dup_l (id integer PRIMARY KEY, t varchar(20)) ENGINE=InnoDB");
  exec("INSERT INTO dup_l VALUES (2, 'there')");
  const std::vector<ColumnInfo> cols = {kId, src("varchar(20)", "string", "t")};
  Batcher b = batcher("dup_l", cols);
  DestWriter w(pin_.get());
  ASSERT_EQ(w.ChooseLoad(Context(), b), "");
  b.AddRow(Row{1, "a"});
  b.AddRow(Row{2, "b"});
  b.AddRow(Row{3, "c"});
  auto rows = b.Rows();
  EXPECT_FALSE(w.TryLoad(Context(), b, nullptr));
  EXPECT_EQ(b.Len(), 3u);
  BatchResult r = w.WriteRows(Context(), b, nullptr);
  ASSERT_FALSE(r.Success);
  EXPECT_TRUE(r.Error->text().starts_with("batch INSERT failed: mysql: exec batch statement 0: ")) << r.Error->text();
  EXPECT_NE(r.Error->text().find("Duplicate entry"), std::string::npos) << r.Error->text();
  EXPECT_EQ(text("SELECT GROUP_CONCAT(id ORDER BY id) FROM dup_l"), "2");

  Batcher rest = b.withRows({rows[0], rows[2]});
  EXPECT_TRUE(w.TryLoad(Context(), rest, nullptr));
  EXPECT_EQ(text("SELECT GROUP_CONCAT(CONCAT(id, t) ORDER BY id) FROM dup_l"), "1a,2there,3c");
}

// Tables the load would not serve as the INSERT does keep the INSERT, with the reason.
TEST_F(LoadTest, TablesThatKeepTheInsert) {
  exec("CREATE TABLE keep_bit (id integer PRIMARY KEY, v bit(8)) ENGINE=InnoDB");
  exec("CREATE TABLE keep_myisam (id integer PRIMARY KEY, v text) ENGINE=MyISAM");
  exec("CREATE TABLE keep_base (id integer PRIMARY KEY, v text) ENGINE=InnoDB");
  exec("CREATE VIEW keep_view AS SELECT id, v FROM keep_base");
  const std::vector<ColumnInfo> cols = {kId, src("text", "string")};
  struct Case {
    std::string table, reason;
  } cases[] = {
      {"keep_bit", "INSERT kept: column \"v\" of type bit would not read every value as the INSERT writes it"},
      {"keep_myisam", "is not transactional"},
      {"keep_view", "is not a table"},
      {"keep_missing", "not found in the catalogue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Batcher b = batcher(c.table, cols);
    DestWriter w(pin_.get());
    EXPECT_NE(w.ChooseLoad(Context(), b).find(c.reason), std::string::npos) << w.ChooseLoad(Context(), b);
    EXPECT_FALSE(w.loads());
  }
}

// The client serves only the data it was handed: a LOAD DATA LOCAL of the session outside mysql_load_local
// reads no file.
TEST_F(LoadTest, NoFileIsServedOutsideALoad) {
  exec("CREATE TABLE served (v text) ENGINE=InnoDB");
  auto r = pin_->ExecSQL(Context(), "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE served");
  ASSERT_FALSE(r);
  EXPECT_EQ(text("SELECT COUNT(*) FROM served"), "0");
  auto loaded = pin_->Raw([](sql::DriverConn& dc) -> Result<void> {
    auto n =
        sql::mysql_load_local(Context(), dc, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE served", "one\ntwo\n");
    if (!n) return fail(n.error());
    EXPECT_EQ(n->rows, 2);
    EXPECT_EQ(n->warnings, 0u);
    return {};
  });
  CVX_ASSERT_OK(loaded);
  EXPECT_EQ(text("SELECT GROUP_CONCAT(v ORDER BY v) FROM served"), "one,two");
}

// The client's bulk load holds the pieces it is given and sends them as one file at the end, whatever their
// cut; one it aborts sends nothing.
TEST_F(LoadTest, TheBulkLoadSendsItsPiecesAsOneFile) {
  exec("CREATE TABLE pieces (v text) ENGINE=InnoDB");
  const std::string statement = "LOAD DATA LOCAL INFILE 'batch' INTO TABLE pieces";
  auto loaded = pin_->Raw([&](sql::DriverConn& dc) -> Result<void> {
    sql::BulkLoad* bulk = sql::bulk_load(dc);
    if (!bulk) return fail("no bulk load");
    EXPECT_FALSE(bulk->bulk_streams());
    EXPECT_FALSE(bulk->bulk_put(Context(), "lost\n"));  // nothing started
    CVX_TRY(bulk->bulk_start(Context(), statement));
    CVX_TRY(bulk->bulk_put(Context(), "gone\n"));
    bulk->bulk_abort();
    EXPECT_FALSE(bulk->bulk_open());
    CVX_TRY(bulk->bulk_start(Context(), statement));
    for (std::string_view piece : {"one\nt", "", "wo\nthr", "ee\n"}) CVX_TRY(bulk->bulk_put(Context(), piece));
    sql::BulkLoaded n = CVX_TRY(bulk->bulk_finish(Context()));
    EXPECT_FALSE(bulk->bulk_open());
    EXPECT_EQ(n.rows, 3);
    EXPECT_EQ(n.warnings, 0u);
    return {};
  });
  CVX_ASSERT_OK(loaded);
  EXPECT_EQ(text("SELECT GROUP_CONCAT(v ORDER BY v) FROM pieces"), "one,three,two");
}

// A server with local_infile off keeps the INSERT, and says why.
TEST_F(LoadTest, AServerRefusingLocalKeepsTheInsert) {
  exec("CREATE TABLE refused (id integer PRIMARY KEY, v text) ENGINE=InnoDB");
  if (auto r = pin_->ExecSQL(Context(), "SET GLOBAL local_infile = 0"); !r)
    GTEST_SKIP() << "cannot switch local_infile: " << r.error().text();
  Batcher b = batcher("refused", {kId, src("text", "string")});
  DestWriter w(pin_.get());
  std::string why = w.ChooseLoad(Context(), b);
  // A refusal met during the run ends the load for the table.
  DestWriter late(pin_.get());
  exec("SET GLOBAL local_infile = 1");
  ASSERT_EQ(late.ChooseLoad(Context(), b), "");
  exec("SET GLOBAL local_infile = 0");
  b.AddRow(Row{1, "x"});
  const bool kept = late.TryLoad(Context(), b, nullptr);
  const bool loadsAfter = late.loads();
  exec("SET GLOBAL local_infile = 1");
  EXPECT_EQ(why, "INSERT kept: the server refuses LOAD DATA LOCAL (local_infile is OFF)");
  EXPECT_FALSE(w.loads());
  EXPECT_FALSE(kept);
  EXPECT_FALSE(loadsAfter);
  BatchResult r = late.WriteRows(Context(), b, nullptr);
  ASSERT_TRUE(r.Success) << r.Error->text();
  EXPECT_EQ(text("SELECT v FROM refused"), "x");
}

}  // namespace
}  // namespace cvx::transfer
