// The writer on the table's pinned connection, against PostgreSQL, MariaDB, Firebird and a SQLite file:
// a batch is all or nothing, its pieces share one transaction, values are stored as meant or refused, and
// session switches stay on the pinned connection.
#include <gtest/gtest.h>

#include "convert/text.hpp"
#include "convert/type_converter.hpp"
#include "support/engines/targets.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/records.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

using ::testing::StartsWith;

using namespace std::string_literals;
using driver::ColumnInfo;
using sql::Value;

using Target = cvx::testing::EngineTarget;

#define NEED_TARGET(engine, out) CVX_NEED_TARGET(engine, out)

const char* const kEngines[] = {"postgresql", "mariadb", "firebird", "sqlite"};

// Per engine: an integer key, a long text column and a binary column.
std::string ddl_for(std::string_view engine, const std::string& table) {
  // The types must hold the 3 MiB texts used further down. In MariaDB a plain text column stops at
  // 65,535 bytes, hence longtext.
  if (engine == "postgresql") return "CREATE TABLE " + table + " (id integer NOT NULL PRIMARY KEY, t text, b bytea)";
  if (engine == "mariadb")
    return "CREATE TABLE " + table + " (id integer NOT NULL PRIMARY KEY, t longtext, b longblob)";
  if (engine == "firebird")
    return "CREATE TABLE " + table + " (id integer NOT NULL PRIMARY KEY, t BLOB SUB_TYPE TEXT, b BLOB SUB_TYPE BINARY)";
  // Reached for any name not matched above; among the engines listed here that is sqlite.
  return "CREATE TABLE " + table + " (id integer NOT NULL PRIMARY KEY, t text, b blob)";
}

// The batcher is built from this name and these columns, so the three belong together.
struct Table {
  std::string name;
  std::vector<ColumnInfo> cols;
  Batcher batcher;
};

Result<Table> new_table(Target& t) {
  Table out;
  // Firebird folds unquoted names to upper case; the statements quote the name as given.
  out.name = (t.engine == "firebird" ? "W_" : "w_") + std::to_string(++t.tables);
  // The counter goes up before each creation, so several tables on one target get different names.
  if (auto r = t.drv->ExecSQL(Context(), ddl_for(t.engine, out.name)); !r) return fail(r.error());
  // The columns are read back from the engine, so the batcher works with the types the engine
  // reports and not with a list kept by hand.
  auto schema = t.drv->GetTableSchema(Context(), out.name);
  if (!schema) return fail(schema.error());
  out.cols = *schema->Columns;
  std::vector<std::string> names;
  // Names are collected in schema order: id, t, b. Test rows list their values in that same order.
  for (const auto& c : out.cols) names.push_back(c.Name);
  std::string dialect = *targetDialect(t.engine);
  auto b = NewBatcher(testing::refFor(dialect, out.name, t.ns()), names, out.cols, 100, t.engine,
                      std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(t.engine)));
  if (!b) return fail(b.error());
  out.batcher = std::move(*b);
  return out;
}

// Flushes and writes the buffered rows the way the batch loop does.
BatchResult flush(Target& t, DestWriter& w, Batcher& b) {
  // Firebird has its own flush and write path, whose errors name a row. The other engines get
  // pieces that may carry several rows each.
  if (t.engine == "firebird")
    return w.WriteParameterizedStatements(Context(), b.FlushFirebirdParameterizedStatements());
  return w.Write(Context(), b.FlushParameterized());
}

// Reads go through the pinned connection: SQLite's pool has only that one.
std::int64_t count(PinnedConn& p, const std::string& table) {
  // Starts at -1 so that a failed read is not mistaken for an empty table, since several tests
  // expect 0.
  std::int64_t n = -1;
  if (auto r = p.QueryRow(Context(), "SELECT COUNT(*) FROM " + table).scan(&n); !r) ADD_FAILURE() << r.error().text();
  return n;
}

std::string text_of(const Value& v) {
  // A text or binary column may arrive as bytes or as a string, so both are accepted. Any other
  // kind of value becomes its variant index in angle brackets, which shows up in the failed
  // comparison.
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "<" + std::to_string(v.index()) + ">";
}

TEST(Writer, OneBadRowLeavesNothingAndTheEngineErrorIsReachable) {
  for (std::string engine : kEngines) {
    SCOPED_TRACE(engine);
    NEED_TARGET(engine, t);
    auto made = new_table(*t);
    CVX_ASSERT_OK(made);
    Table tb = std::move(*made);
    auto pin = PinnedConn::Acquire(Context(), *t->drv);
    CVX_ASSERT_OK(pin);
    // The writer gets a raw pointer to the connection that pin owns. Since pin is declared first
    // it is destroyed last, and that order must stay.
    DestWriter w(pin->get());
    tb.batcher.AddRow(Row{1, "a", nullptr});
    tb.batcher.AddRow(Row{2, "b", nullptr});
    tb.batcher.AddRow(Row{1, "dup", nullptr});  // duplicate key
    BatchResult r = flush(*t, w, tb.batcher);
    ASSERT_FALSE(r.Success);
    ASSERT_TRUE(r.Error);
    // A connection sees its own uncommitted rows, so a count of 0 on the pinned one shows that
    // rows 1 and 2 were really undone and not merely left uncommitted.
    EXPECT_EQ(count(**pin, tb.name), 0);
    // The engine's error is looked up beneath the text the writer puts in front, so callers can
    // still test its code.
    const auto* e = as<sql::EngineError>(*r.Error);
    ASSERT_NE(e, nullptr) << r.Error->text();
    if (engine == "postgresql") {
      // The codes here and below are each engine's report of a broken key: unique violation in
      // PostgreSQL, duplicate entry in MariaDB, and the general integrity class 23000 in Firebird.
      EXPECT_EQ(e->sqlstate, "23505");
    }
    if (engine == "mariadb") {
      EXPECT_EQ(e->number, 1062);
    }
    if (engine == "firebird") {
      // Rows are counted from 1, so the duplicate added third is row 3.
      EXPECT_TRUE(r.Error->text().starts_with("parameterized Firebird batch failed at row 3: ")) << r.Error->text();
      EXPECT_EQ(e->sqlstate, "23000");
    } else {
      EXPECT_TRUE(r.Error->text().starts_with("batch INSERT failed: ")) << r.Error->text();
    }
    EXPECT_FALSE(r.SQL.empty());

    // The same rows without the duplicate go through; the writer reports what it ran.
    tb.batcher.AddRow(Row{1, "a", nullptr});
    // The batcher is used again after the failure. Had the flush kept the failed rows, the
    // duplicate would come back and this write would fail too.
    tb.batcher.AddRow(Row{2, "b", nullptr});
    BatchResult ok = flush(*t, w, tb.batcher);
    EXPECT_TRUE(ok.Success) << (ok.Error ? ok.Error->text() : "");
    // Only the Firebird path reports affected rows; for the other engines success is read from the
    // flag, and the number stays 0.
    EXPECT_EQ(ok.RowsAffected, engine == "firebird" ? 2 : 0);
    EXPECT_EQ(count(**pin, tb.name), 2);
  }
}

TEST(Writer, AFailingThirdPieceRollsBackTheFirstTwo) {
  // Firebird is left out because its rows do not go through the pieces tested here.
  for (std::string engine : {"postgresql", "mariadb", "sqlite"}) {
    SCOPED_TRACE(engine);
    NEED_TARGET(engine, t);
    auto made = new_table(*t);
    CVX_ASSERT_OK(made);
    Table tb = std::move(*made);
    auto pin = PinnedConn::Acquire(Context(), *t->drv);
    CVX_ASSERT_OK(pin);
    DestWriter w(pin->get());
    // At 3 MiB per text no two rows end up in the same piece, so three rows give three pieces.
    const std::string big(3 * 1024 * 1024, 'x');
    tb.batcher.AddRow(Row{1, big, nullptr});
    tb.batcher.AddRow(Row{2, big, nullptr});
    // Repeats key 2, so the first two pieces succeed and only the last one fails.
    tb.batcher.AddRow(Row{2, big, nullptr});
    auto pieces = tb.batcher.FlushParameterized();
    // Without three separate pieces the test would not show that they share one transaction, so it
    // stops here if the split changes.
    ASSERT_EQ(pieces.size(), 3u);
    BatchResult r = w.Write(Context(), pieces);
    ASSERT_FALSE(r.Success);
    EXPECT_EQ(count(**pin, tb.name), 0);
    // The result carries the statement that failed, shortened, and not the first or the last
    // successful one.
    EXPECT_EQ(r.SQL, truncateSQL(pieces[2].SQL));
    if (engine == "mariadb") {
      // The driver counts statements from 0, so the third piece is statement 2.
      EXPECT_TRUE(r.Error->text().starts_with("batch INSERT failed: mysql: exec batch statement 2: "))
          << r.Error->text();
    }

    tb.batcher.AddRow(Row{1, big, nullptr});
    tb.batcher.AddRow(Row{2, big, nullptr});
    auto good = tb.batcher.FlushParameterized();
    ASSERT_EQ(good.size(), 2u);
    EXPECT_TRUE(w.Write(Context(), good).Success);
    EXPECT_EQ(count(**pin, tb.name), 2);
  }
}

TEST(Writer, BinaryRoundTripAndAdversarialTexts) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Quotes, backslashes, comment and dollar marks would break a statement that pasted values in.
  // The s suffix keeps the text after the NUL, which a plain literal would lose, and C3 followed
  // by 28 is not valid UTF-8.
  const std::vector<std::string> texts = {"it's",
                                          "a\\'b",
                                          "\\",
                                          "x'); DROP TABLE w_1; --",
                                          "back\\\\slash\\",
                                          "nul\0in"s,
                                          "bad \xC3\x28 utf8",
                                          "{\\rtf1\\ansi {\\b gras} fin}",
                                          "\"double\" `tick` [br]",
                                          "é ü 漢字 😀",
                                          "'",
                                          "''",
                                          "E'\\x41'",
                                          "$$dollar$$"};
  for (std::string engine : kEngines) {
    SCOPED_TRACE(engine);
    NEED_TARGET(engine, t);
    auto made = new_table(*t);
    CVX_ASSERT_OK(made);
    Table tb = std::move(*made);
    auto pin = PinnedConn::Acquire(Context(), *t->drv);
    CVX_ASSERT_OK(pin);
    DestWriter w(pin->get());
    // All 256 byte values go into the binary column under id 0; the texts take the ids from 1 on.
    tb.batcher.AddRow(Row{0, "bin", Value(Bytes(all_bytes.begin(), all_bytes.end()))});
    for (size_t i = 0; i < texts.size(); ++i) tb.batcher.AddRow(Row{static_cast<int>(i + 1), texts[i], nullptr});
    BatchResult r = flush(*t, w, tb.batcher);
    ASSERT_TRUE(r.Success) << r.Error->text() << "\n" << r.SQL;
    // 14 texts and the binary row make 15. The table can still be counted, so the DROP TABLE text
    // was stored and not run.
    EXPECT_EQ(count(**pin, tb.name), static_cast<std::int64_t>(texts.size() + 1));

    Value b;
    // Bytes must come back exactly as sent, with no decoding or cleaning as there is for text.
    ASSERT_TRUE((*pin)->QueryRow(Context(), "SELECT b FROM " + tb.name + " WHERE id = 0").scan(&b));
    EXPECT_EQ(text_of(b), all_bytes);
    for (size_t i = 0; i < texts.size(); ++i) {
      Value v;
      ASSERT_TRUE(
          (*pin)->QueryRow(Context(), "SELECT t FROM " + tb.name + " WHERE id = " + std::to_string(i + 1)).scan(&v));
      // Texts are compared with their decoded and cleaned form, not with the raw input, because
      // that is the form the destination is meant to hold.
      EXPECT_EQ(text_of(v), convert::cleanSQLText(convert::decodeStringText(texts[i]))) << i;
    }
  }
}

TEST(PinnedConn, SwitchStaysOnThePinnedConnectionAndIsOnAfterRelease) {
  struct Case {
    std::string engine, off, read;
  } cases[] = {
      {"mariadb", "SET FOREIGN_KEY_CHECKS = 0", "SELECT @@SESSION.FOREIGN_KEY_CHECKS"},
      {"sqlite", "PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    NEED_TARGET(c.engine, t);
    auto db = t->drv->DB();
    auto pin = PinnedConn::Acquire(Context(), *t->drv);
    CVX_ASSERT_OK(pin);
    ASSERT_TRUE((*pin)->ExecSQL(Context(), c.off));
    std::int64_t on = -1;
    ASSERT_TRUE((*pin)->QueryRow(Context(), c.read).scan(&on));
    EXPECT_EQ(on, 0);
    if (c.engine != "sqlite") {  // SQLite's pool holds one connection: the pinned one
      // Taken while the pinned connection is still in use, so the pool has to hand out a different
      // one. It goes back at the end of this block, before the release below.
      auto other = db->conn(Context());
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->query_row(Context(), c.read).scan(&on));
      EXPECT_EQ(on, 1) << "another connection of the pool";
    }
    // The test never switches the setting back on itself, so the values of 1 read afterwards
    // depend on what Release does.
    ASSERT_TRUE((*pin)->Release(Context()));
    // Every idle connection of the pool has the switch on.
    std::vector<sql::Conn> held;
    // Connections stay in held, otherwise the second pass could get the first one again. MariaDB
    // has two to look at, the pinned one and the other; SQLite has one, and a second request could
    // not be met while it is held.
    for (int i = 0; i < (c.engine == "sqlite" ? 1 : 2); ++i) {
      auto cn = db->conn(Context());
      ASSERT_TRUE(cn);
      ASSERT_TRUE(cn->query_row(Context(), c.read).scan(&on));
      EXPECT_EQ(on, 1);
      held.push_back(std::move(*cn));
    }
  }
}

TEST(PinnedConn, MariaDBSessionIsStrict) {
  NEED_TARGET("mariadb", t);
  auto pin = PinnedConn::Acquire(Context(), *t->drv);
  ASSERT_TRUE(pin);
  // Drops the strict mode for this session, which would otherwise outlast the release because the
  // connection goes back to the pool.
  ASSERT_TRUE((*pin)->ExecSQL(Context(), "SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'"));
  ASSERT_TRUE((*pin)->Release(Context()));
  auto again = PinnedConn::Acquire(Context(), *t->drv);
  ASSERT_TRUE(again);
  std::string mode;
  ASSERT_TRUE((*again)->QueryRow(Context(), "SELECT @@SESSION.sql_mode").scan(&mode));
  // Searched for inside the list, since sql_mode may name other modes as well.
  EXPECT_NE(mode.find("STRICT_TRANS_TABLES"), std::string::npos) << mode;
  // A value too long for its column is refused, not cut.
  ASSERT_TRUE((*again)->ExecSQL(Context(), "CREATE TABLE strict_t (c varchar(3))"));
  // Six characters for a column of three. Without strict mode MariaDB would store 'abc' and give
  // only a warning.
  auto r = (*again)->ExecSQL(Context(), "INSERT INTO strict_t VALUES ('abcdef')");
  ASSERT_THAT(r, HasErrorText(StartsWith("mysql: exec sql: ")));
  ASSERT_NE(as<sql::EngineError>(r.error()), nullptr);
  // 1406 is the error for data too long, so the insert was refused for its length and not for
  // another reason.
  EXPECT_EQ(as<sql::EngineError>(r.error())->number, 1406);
}

}  // namespace
}  // namespace cvx::transfer
