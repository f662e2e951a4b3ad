// Key predicates on each real source engine: every adversarial key finds exactly its own row, and a stored
// number text matches the integer the engine returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "transfer/engine_sides.hpp"
#include "transfer/table/replay.hpp"

namespace cvx::transfer {
namespace {

using sql::Value;
using testing::Side;

// Runs the same checks on one engine per parameter. Rows go in through bound parameters and are
// found again through a WHERE clause made of literals, so a literal that escapes a text wrongly
// shows up as a missing or extra row.
class SourceEngine : public ::testing::TestWithParam<std::string> {
 protected:
  // Firebird folds unquoted names to upper case.
  std::string name(std::string n) const {
    // The tables are created with unquoted names, which Firebird stores as CLES, while select()
    // quotes the name and so needs the stored spelling. The cast keeps toupper defined for bytes
    // above 127.
    if (GetParam() == "firebird")
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  }
  std::string placeholders() const { return GetParam() == "postgresql" ? "($1, $2)" : "(?, ?)"; }

  // The table name is left unquoted, as in CREATE TABLE, and the two values are bound, so a key
  // such as '; DROP TABLE cles; -- reaches the column with no escaping here. The table must have
  // exactly two columns.
  void insert(const Side& s, const std::string& table, Value a, Value b) const {
    std::string stmt = "INSERT INTO " + table + " VALUES " + placeholders();
    if (auto r = s.drv->DB()->exec(Context::background(), stmt, {std::move(a), std::move(b)}); !r)
      ADD_FAILURE() << stmt << ": " << r.error().text();
  }

  // The canonical key texts of the rows the predicate of these keys selects.
  std::vector<std::string> select(const Side& s, const std::string& table, const std::vector<driver::ColumnInfo>& cols,
                                  const std::vector<KeyMap>& keys) const {
    auto quote = [&s](std::string_view n) { return s.drv->QuoteIdentifier(n); };
    auto pred = buildKeyPredicate(s.drv->SGBDType().str(), quote, cols, keys);
    if (!pred) {
      ADD_FAILURE() << pred.error().text();
      return {};
    }
    std::string stmt = "SELECT * FROM " + s.drv->QuoteIdentifier(table) + " WHERE " + *pred;
    auto it = s.drv->StreamRows(Context::background(), stmt);
    if (!it) {
      ADD_FAILURE() << stmt << ": " << it.error().text();
      return {};
    }
    std::vector<std::string> out;
    while ((*it)->Next()) {
      std::vector<Value> row(cols.size());
      std::vector<sql::Dest> dest;
      for (Value& v : row) dest.emplace_back(&v);
      if (auto r = (*it)->Scan(dest); !r) ADD_FAILURE() << r.error().text();
      // A row whose key cannot be built still adds an entry, the signature of an empty key ("0:|"
      // for one key column), so it fails the comparison instead of vanishing.
      out.push_back(keySignature(cols, primaryKeyOf(cols, row).value_or(KeyMap{})));
    }
    if (auto r = (*it)->Err(); !r) ADD_FAILURE() << stmt << ": " << r.error().text();
    (void)(*it)->Close();  // a read cursor: Err() above reported what matters
    return out;
  }
};

TEST_P(SourceEngine, EachTextKeyFindsExactlyItsRow) {
  CVX_NEED_SIDE(GetParam(), s);
  std::string text = GetParam() == "firebird" ? "VARCHAR(60) CHARACTER SET UTF8" : "VARCHAR(60)";
  s->exec({"CREATE TABLE cles (k " + text + " NOT NULL PRIMARY KEY, n INTEGER)"});
  // Near twins sit side by side: a\b and a\\b differ by one backslash, and 007 and 7 would be
  // equal as numbers but must stay two texts. The others carry quotes, wildcards, SQL fragments, a
  // final backslash and letters outside ASCII, for which Firebird's column is declared UTF8.
  const std::vector<std::string> keys = {"O'Neil",     "a\\b", "a\\\\b", "\\'",      "it''s",
                                         "Zoë ñ 漢字", "007",  "7",      "1 OR 1=1", "'; DROP TABLE cles; --",
                                         "%_*",        "x\\",  "\"q\""};
  const std::string table = name("cles");
  for (size_t i = 0; i < keys.size(); ++i) insert(*s, table, keys[i], static_cast<int>(i));
  auto schema = s->drv->GetTableSchema(Context::background(), table);
  ASSERT_TRUE(schema) << schema.error().text();
  const auto& cols = *schema->Columns;
  const std::string k = name("k");

  std::vector<KeyMap> all;
  for (const std::string& key : keys) {
    KeyMap m = {{k, key}};
    all.push_back(m);
    EXPECT_THAT(select(*s, table, cols, {m}), ::testing::ElementsAre(keySignature(cols, m))) << key;
  }
  // The thirteen keys joined by OR in one predicate return thirteen rows, so no literal swallows
  // the terms after it.
  EXPECT_EQ(select(*s, table, cols, all).size(), keys.size());
}

TEST_P(SourceEngine, NumberKeysMatchTheIntegersReadBack) {
  CVX_NEED_SIDE(GetParam(), s);
  s->exec({"CREATE TABLE nums (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(10))"});
  const std::string table = name("nums");
  for (int id : {7, 42, 420}) insert(*s, table, id, "v" + std::to_string(id));
  auto schema = s->drv->GetTableSchema(Context::background(), table);
  ASSERT_TRUE(schema) << schema.error().text();
  const auto& cols = *schema->Columns;
  const std::string id = name("id");

  // The stored JSON number 42 and the integer the engine returns share one signature.
  KeyMap stored = {{id, sql::Decimal{"42"}}};
  EXPECT_THAT(select(*s, table, cols, {stored}), ::testing::ElementsAre(keySignature(cols, stored)));
  // A number-like text in an integer column is written bare and finds the number.
  EXPECT_THAT(select(*s, table, cols, {{{id, "0420"}}}), ::testing::ElementsAre("3:420|"));
  // Key 5 has no row, which is not an error: the predicate on 7 or 5 simply returns row 7.
  EXPECT_THAT(select(*s, table, cols, {{{id, std::int64_t{7}}}, {{id, sql::Decimal{"5"}}}}),
              ::testing::ElementsAre("1:7|"));
}

TEST(ReplayKeyColumns, ReadsTheSourceSchemaOnceAndKeepsIt) {
  CVX_NEED_SIDE("sqlite", s);
  s->exec({"CREATE TABLE t (code TEXT NOT NULL PRIMARY KEY, n INTEGER)"});
  PipelineSettings p;
  p.SourceDriver = s->drv;
  p.SourceTableName = "t";
  auto cols = replayKeyColumns(Context::background(), p);
  ASSERT_TRUE(cols) << cols.error().text();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_TRUE((*cols)[0].IsPrimaryKey);
  ASSERT_TRUE(p.SourceSchema);
  EXPECT_EQ(p.SourceSchema->Columns, *cols);

  // The held schema is dropped first, otherwise it would answer for the missing table without a
  // read. The failed read must leave SourceSchema empty, so that a later call does not take it for
  // a known schema.
  p.SourceSchema.reset();
  p.SourceTableName = "absente";
  EXPECT_FALSE(replayKeyColumns(Context::background(), p));
  EXPECT_FALSE(p.SourceSchema);
}

INSTANTIATE_TEST_SUITE_P(Engines, SourceEngine,
                         ::testing::Values("sqlite", "postgresql", "mariadb", "firebird", "hfsql"));

}  // namespace
}  // namespace cvx::transfer
