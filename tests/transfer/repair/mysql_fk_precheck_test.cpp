// Foreign-key refusal prediction on catalogue facts, and the precheck's reading of the catalogue on the
// scripted stand-in driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

#include "transfer/repair/mysql_fk_precheck.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first parameter is the schema and the second the table; an empty schema turns into NULL and
// falls back to the current database. The handlers compare the whole text, so these constants must
// follow the queries of the precheck exactly.
constexpr const char* kTableCount =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND "
    "TABLE_NAME = ?";
// The order is that of the fkColumnFact fields. Character set and collation are NULL for columns
// such as integers, so COALESCE turns them into empty text.
constexpr const char* kColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, COALESCE(CHARACTER_SET_NAME, ''), COALESCE(COLLATION_NAME, '') "
    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?";
// Sorting by SEQ_IN_INDEX keeps the columns of each index in their key order, which the test for
// leading columns depends on.
constexpr const char* kIndexColumns =
    "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, "
    "''), DATABASE()) AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";

fkColumnFact Col(const char* name, const char* columnType, const char* dataType, const char* charset = "",
                 const char* collation = "") {
  return {name, columnType, dataType, charset, collation};
}

// An existing table with these columns (keyed lower-cased) and indexes.
fkTableFacts Facts(std::vector<fkColumnFact> columns, std::map<std::string, std::vector<std::string>> indexes = {}) {
  // Lookups use the lower-cased key while the fact keeps the name as given. Two names that differ
  // only in case would share one entry, and the later one would win.
  fkTableFacts f{.exists = true};
  for (auto& c : columns) {
    // The key is copied out before the fact is moved into the map, since the name must not be read
    // after the move.
    std::string key = c.name;
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which non-ASCII bytes can be.
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    f.columns[key] = std::move(c);
  }
  f.indexes = std::move(indexes);
  return f;
}

// Every key is called fk; a test that has to tell keys apart sets Name itself.
driver::ForeignKeyInfo Key(std::vector<std::string> columns, const char* referenced,
                           std::vector<std::string> referencedColumns) {
  driver::ForeignKeyInfo k;
  k.Name = "fk";
  k.Columns = std::move(columns);
  k.ReferencedTable = referenced;
  k.ReferencedColumns = std::move(referencedColumns);
  return k;
}

// Joins code and text into one line, so a single comparison covers both, along with the number and
// order of the reasons.
std::vector<std::string> Lines(const std::vector<fkReason>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r.code + ": " + r.text);
  return out;
}

// Case and outer spaces are normalised and the sign is kept. The parentheses of decimal(10,2) stay
// because they give precision and scale, not a display width.
TEST(MySQLForeignKeyPrecheck, IntegerSignatureDropsOnlyDisplayWidths) {
  EXPECT_EQ(integerSignature("INT(11) UNSIGNED"), "int unsigned");
  EXPECT_EQ(integerSignature(" int(10) unsigned "), "int unsigned");
  EXPECT_EQ(integerSignature("bigint(20)"), "bigint");
  EXPECT_EQ(integerSignature("decimal(10,2)"), "decimal(10,2)");
}

TEST(MySQLForeignKeyPrecheck, ExplainsRefusalsPairByPair) {
  const std::map<std::string, std::vector<std::string>> pk = {{"PRIMARY", {"id"}}};
  struct Case {
    const char* name;
    fkTableFacts child;
    fkTableFacts parent;
    driver::ForeignKeyInfo key;
    std::vector<std::string> want;
  };
  // Left default-constructed to stand for a table that does not exist.
  fkTableFacts missing;
  // A missing table ends the analysis: the first case gives one reason although its column is
  // absent too. Character columns may differ in length and between char and varchar, but not in
  // collation, compared without regard to case. A long type is reported alone, without a second
  // complaint about type families. A missing column suppresses the index test, so that case has no
  // no_index line although its parent has no index. With two child columns and one referenced,
  // only the first pair is compared. Bad pairs each give their own reason, in key order.
  const Case cases[] = {
      {"referenced table missing",
       Facts({Col("ref", "text", "text")}),
       missing,
       Key({"ref"}, "p", {"nope"}),
       {"table_missing: la table référencée « p » n'existe pas dans la destination"}},
      {"display width only",
       Facts({Col("ref", "int", "int")}),
       Facts({Col("id", "int(11)", "int")}, pk),
       Key({"ref"}, "p", {"id"}),
       {}},
      {"sign",
       Facts({Col("ref", "int(11)", "int")}),
       Facts({Col("id", "int(10) unsigned", "int")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"integer_mismatch: « c.ref » est de type int et « p.id » de type int unsigned : la destination exige le même "
        "type entier (taille et signe)"}},
      {"size",
       Facts({Col("ref", "int(11)", "int")}),
       Facts({Col("id", "bigint(20)", "bigint")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"integer_mismatch: « c.ref » est de type int et « p.id » de type bigint : la destination exige le même type "
        "entier (taille et signe)"}},
      {"smaller child",
       Facts({Col("ref", "tinyint(4)", "tinyint")}),
       Facts({Col("id", "int(11)", "int")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"integer_mismatch: « c.ref » est de type tinyint et « p.id » de type int : la destination exige le même type "
        "entier (taille et signe)"}},
      {"char and varchar, collation case",
       Facts({Col("ref", "varchar(10)", "varchar", "utf8mb4", "UTF8MB4_BIN")}),
       Facts({Col("id", "char(10)", "char", "UTF8MB4", "utf8mb4_bin")}, pk),
       Key({"ref"}, "p", {"id"}),
       {}},
      {"collation",
       Facts({Col("ref", "varchar(50)", "varchar", "utf8mb4", "utf8mb4_general_ci")}),
       Facts({Col("id", "varchar(50)", "varchar", "utf8mb4", "utf8mb4_bin")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"charset_mismatch: « c.ref » (utf8mb4, utf8mb4_general_ci) et « p.id » (utf8mb4, utf8mb4_bin) : le jeu de "
        "caractères et la collation doivent être identiques"}},
      {"long type only",
       Facts({Col("ref", "varchar(50)", "varchar")}),
       Facts({Col("id", "text", "TEXT")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"long_type: « c.ref » (varchar(50)) et « p.id » (text) : une clé étrangère ne peut pas porter sur un texte ou "
        "un binaire long"}},
      {"families",
       Facts({Col("ref", "int(11)", "int")}),
       Facts({Col("id", "varchar(5)", "varchar")}, pk),
       Key({"ref"}, "p", {"id"}),
       {"type_mismatch: « c.ref » est de type int(11) et « p.id » de type varchar(5) : les deux colonnes doivent avoir "
        "des types compatibles"}},
      {"datetime family",
       Facts({Col("ref", "datetime", "datetime")}),
       Facts({Col("id", "timestamp", "timestamp")}, pk),
       Key({"ref"}, "p", {"id"}),
       {}},
      {"decimal family",
       Facts({Col("ref", "decimal(10,2)", "decimal")}),
       Facts({Col("id", "numeric(12,4)", "numeric")}, pk),
       Key({"ref"}, "p", {"id"}),
       {}},
      {"second column of the only index",
       Facts({Col("ref", "int", "int")}),
       Facts({Col("a", "int", "int"), Col("id", "int", "int")}, {{"ix", {"a", "id"}}}),
       Key({"ref"}, "p", {"id"}),
       {"no_index: « p.id » n'a ni clé primaire ni index qui commence par cette colonne : la destination exige un "
        "index sur la colonne référencée"}},
      {"first column of a composite key",
       Facts({Col("ref", "int", "int")}),
       Facts({Col("id", "int", "int"), Col("b", "int", "int")}, {{"PRIMARY", {"id", "b"}}}),
       Key({"ref"}, "p", {"id"}),
       {}},
      {"missing child column: no index test",
       Facts({Col("ref", "int", "int")}),
       Facts({Col("id", "int", "int")}),
       Key({"gone"}, "p", {"id"}),
       {"column_missing: la colonne « c.gone » est absente de la destination"}},
      {"names in another case",
       Facts({Col("Ref", "int", "int")}),
       Facts({Col("ID", "int", "int")}, {{"PRIMARY", {"id"}}}),
       Key({"REF"}, "p", {"Id"}),
       {}},
      {"surplus names not tested",
       Facts({Col("ref", "int", "int")}),
       Facts({Col("id", "int", "int")}, pk),
       Key({"ref", "other"}, "p", {"id"}),
       {}},
      {"two bad pairs",
       Facts({Col("a", "int", "int"), Col("b", "int", "int")}),
       Facts({Col("x", "bigint", "bigint"), Col("y", "date", "date")}, {{"PRIMARY", {"x", "y"}}}),
       Key({"a", "b"}, "p", {"x", "y"}),
       {"integer_mismatch: « c.a » est de type int et « p.x » de type bigint : la destination exige le même type "
        "entier "
        "(taille et signe)",
        "type_mismatch: « c.b » est de type int et « p.y » de type date : les deux colonnes doivent avoir des types "
        "compatibles"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Lines(explainForeignKeyRefusalReasons("c", c.child, "p", c.parent, c.key)), c.want) << c.name;
}

TEST(MySQLForeignKeyPrecheck, IndexMustLeadWithTheReferencedColumns) {
  // No columns are given because this check looks at the indexes alone.
  auto facts = Facts({}, {{"PRIMARY", {"a", "b"}}, {"ix", {"c"}}});
  // Names are compared without regard to case, and the whole of PRIMARY is matched in order.
  EXPECT_TRUE(referencedColumnsLeadAnIndex(facts, {"A", "b"}));
  // A prefix of a composite index is enough.
  EXPECT_TRUE(referencedColumnsLeadAnIndex(facts, {"a"}));
  // b is indexed, but only in second place behind a, so the index cannot serve a lookup by b
  // alone.
  EXPECT_FALSE(referencedColumnsLeadAnIndex(facts, {"b"}));
  // The columns must come from one index: c leads ix and a leads PRIMARY, but neither index starts
  // with both.
  EXPECT_FALSE(referencedColumnsLeadAnIndex(facts, {"c", "a"}));
  EXPECT_FALSE(referencedColumnsLeadAnIndex(Facts({}), {"a"}));
}

// The child reads fine; the parent's first read fails, the next key to it reads it again.
TEST(MySQLForeignKeyPrecheck, FailedReadIsNotCachedAndSuccessfulOnesAre) {
  auto script = std::make_shared<sqlscript::Script>();
  script->handle([](const sqlscript::Call& call) -> std::optional<sqlscript::Response> {
    // The catalogue queries bind exactly a schema and a table. Checking the count first keeps the
    // access to the second argument in range.
    if (call.args.size() != 2) return std::nullopt;
    std::string table = sql::to_string(call.args[1].value);
    // Only the table named gone is absent; every other name exists.
    if (call.text == kTableCount) return sqlscript::Response::rows_of({"n"}, {{std::int64_t{table == "gone" ? 0 : 1}}});
    // Both child columns are int, while any other table has a bigint id, so each key to an
    // existing parent that can be read is an integer mismatch.
    if (call.text == kColumns) {
      if (table == "child")
        return sqlscript::Response::rows_of({"a", "b", "c", "d", "e"},
                                            {{"p_id", "int(11)", "int", "", ""}, {"q_id", "int(11)", "int", "", ""}});
      return sqlscript::Response::rows_of({"a", "b", "c", "d", "e"}, {{"id", "bigint(20)", "bigint", "", ""}});
    }
    if (call.text == kIndexColumns) return sqlscript::Response::rows_of({"i", "c"}, {{"PRIMARY", "id"}});
    return std::nullopt;
  });
  // The two single-use answers are consumed in order, by the child and then by the first reading
  // of parent. Later counts go to the handler, so the second attempt on parent succeeds.
  script->once(kTableCount, sqlscript::Response::rows_of({"n"}, {{std::int64_t{1}}}));  // the child
  script->once(kTableCount, sqlscript::Response::fails(Error("lost")));                 // parent, first time
  auto db = sqlscript::Open(script);

  // Key 1 meets the failed reading of parent and is kept unchecked. Key 2 reads parent again and
  // is refused for int against bigint. Key 3 has the same columns as key 1 but is refused from the
  // cached facts. Keys 4 and 5 refer to the absent table, and key 5 reuses what key 4 found.
  std::vector<driver::ForeignKeyInfo> keys = {Key({"p_id"}, "parent", {"id"}), Key({"q_id"}, "parent", {"id"}),
                                              Key({"p_id"}, "parent", {"id"}), Key({"q_id"}, "gone", {"id"}),
                                              Key({"p_id"}, "gone", {"id"})};
  keys[0].Name = "unchecked";
  auto out = precheckMySQLForeignKeys(Context::background(), *db, "shop", "child", keys);
  // A reading that fails is no proof of a refusal, so the key stays in keep. ASSERT is used
  // because the next lines index into the vectors.
  ASSERT_EQ(out.keep.size(), 1u);
  EXPECT_EQ(out.keep[0].Name, "unchecked");
  ASSERT_EQ(out.refused.size(), 4u);
  // The message names the pair, gives the reason and adds that the data is transferred anyway,
  // since only the relation is left out.
  EXPECT_EQ(out.refused[0].text,
            "Relation « child (q_id) → parent (id) » non créée dans la destination : « child.q_id » est de type int et "
            "« parent.id » de type bigint : la destination exige le même type entier (taille et signe). Les données "
            "sont transférées ; pour ajouter la relation, alignez les deux colonnes dans la destination puis créez la "
            "clé étrangère.");
  EXPECT_EQ(out.refused[0].table, "child");
  // This is the fifth key: the absence of a table is a successful reading and is cached like any
  // other.
  EXPECT_EQ(out.refused[3].reasons[0].code, "table_missing");

  std::vector<std::string> read;
  for (const auto& c : script->calls())
    if (c.text == kTableCount) read.push_back(sql::to_string(c.args[1].value));
  // One entry for the child despite five keys, two for parent because the first failed, and one
  // for gone although two keys refer to it.
  EXPECT_THAT(read, ElementsAre("child", "parent", "parent", "gone"));
  for (const auto& c : script->calls())
    if (c.kind == sqlscript::Call::Kind::Query) {
      EXPECT_EQ(sql::to_string(c.args[0].value), "shop");
    }
}

// Without facts about the child no refusal can be predicted, whether its reading failed or the
// table is absent. The key is then kept and the real attempt decides.
TEST(MySQLForeignKeyPrecheck, UnreadableOrMissingChildSendsEveryKey) {
  for (bool failing : {true, false}) {
    auto script = std::make_shared<sqlscript::Script>();
    script->on(kTableCount, failing ? sqlscript::Response::fails(Error("denied"))
                                    : sqlscript::Response::rows_of({"n"}, {{std::int64_t{0}}}));
    auto db = sqlscript::Open(script);
    auto out = precheckMySQLForeignKeys(Context::background(), *db, "", "child", {Key({"a"}, "p", {"id"})});
    EXPECT_EQ(out.keep.size(), 1u);
    EXPECT_THAT(out.refused, IsEmpty());
    // The precheck stops at the table count: neither the child's columns nor any parent is read.
    EXPECT_EQ(script->statements().size(), 1u);
  }
}

// A partial reading must come back as an error. Facts without their columns or indexes would
// otherwise look complete and produce false refusals such as a missing index.
TEST(MySQLForeignKeyPrecheck, ReadErrorsOfEachQueryAreReturned) {
  for (const char* failing : {kColumns, kIndexColumns}) {
    auto script = std::make_shared<sqlscript::Script>();
    // The table has to exist for the reading to go on to its columns and indexes.
    script->on(kTableCount, sqlscript::Response::rows_of({"n"}, {{std::int64_t{1}}}));
    script->on(kColumns, sqlscript::Response::rows_of({"a", "b", "c", "d", "e"}, {{"id", "int", "int", "", ""}}));
    auto late = sqlscript::Response::rows_of({"i", "c"}, {{"PRIMARY", "id"}});
    // The query itself succeeds and the error arrives with the rows, so it is noticed only if the
    // reader checks for an error once the rows end.
    late.row_error = Error("connection lost");
    script->on(kIndexColumns, late);
    // Comparing pointers is enough here, because failing is a copy of one of the two constants in
    // the loop.
    if (failing == kColumns) script->on(kColumns, sqlscript::Response::fails(Error("denied")));
    auto db = sqlscript::Open(script);
    auto facts = readMySQLTableFacts(Context::background(), *db, "", "t");
    EXPECT_FALSE(facts.has_value()) << failing;
  }
}

}  // namespace
}  // namespace cvx::transfer
