// The Oracle repair engine as the planner drives it: steps, statements and risks from table facts, the two
// manual scripts, error classification, and an application through the Oracle destination on the stand-in.
#include <gmock/gmock.h>

#include <functional>
#include <sstream>

#include "odbc/odbc.hpp"
#include "support/matchers.hpp"
#include "transfer/repair/oracle/engine.hpp"
#include "transfer/repair/oracle_fixture.hpp"
#include "transfer/repair/scripted.hpp"

namespace cvx::transfer::oracle_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what the Oracle engine plans and how a plan is applied. Planning cases describe a table
// as a catalogue reader would have recorded it, add the structure a transfer expects, and run the
// planner over a scripted destination; steps, statements, risks and manual scripts are compared
// word for word. Index text, naming and error classes are also checked by calling the engine
// directly. The last part uses the real Oracle destination on a scripted driver: it makes a plan,
// applies it with the plan's hash, and checks the report of a refusal together with the statements
// of the session.
const std::string kFilled =
    "Oracle ne change le type d'une colonne que si elle ne contient aucune valeur. Sur une colonne remplie, il faut "
    "copier les valeurs dans une nouvelle colonne puis remplacer l'ancienne : cela écrit chaque ligne et ne peut pas "
    "être annulé, l'application ne le fait pas seule. Le script complet est donné dans le SQL manuel.";
const std::string kNoIdentity =
    "Oracle ne sait pas transformer une colonne existante en colonne d'identité, et l'application ne reconstruit pas "
    "la table seule. Le SQL manuel donne à la colonne la même numérotation automatique avec une séquence (Oracle 12c "
    "ou plus récent).";

// The scripted destination with the Oracle-only count and answers for the CHECK probe.
class Destination : public scripted::Destination, public oracleNonNullCounter {
 public:
  // The maps and error texts are held by reference, not copied, so their owner has to outlive this
  // object. In this file the owner is the Table whose tryPlan builds the destination as a local.
  Destination(scripted::Script& s, const std::map<std::string, std::int64_t>& filled,
              const std::set<std::string>& checks, const std::string& checkError, const std::string& countError)
      : scripted::Destination(s), filled_(filled), checks_(checks), checkError_(checkError), countError_(countError) {}
  Result<bool> checkMentions(const Context&, const std::string&, const std::string&,
                             const std::string& column) override {
    // A non-empty text stands for a probe that fails, and it wins over the listed columns. The
    // lookup is exact, so a test must name the column with the spelling used in the facts.
    if (!checkError_.empty()) return fail(checkError_);
    return checks_.contains(column);
  }
  Result<std::int64_t> oracleNonNullCount(const Context&, const std::string&, const std::string&,
                                          const std::string& column) override {
    if (!countError_.empty()) return fail(countError_);
    auto it = filled_.find(column);
    // A column that is not listed counts as holding no value, which is the case where the engine
    // may change its type in place. A test has to list a count to get the skipped step and its
    // manual script.
    return it == filled_.end() ? 0 : it->second;
  }

 private:
  const std::map<std::string, std::int64_t>& filled_;
  const std::set<std::string>& checks_;
  const std::string& checkError_;
  const std::string& countError_;
};

// One destination table's facts (as the catalogue reader records them) and the structure a transfer expects.
struct Table {
  repairTableFacts facts;
  // Kept non-const here although the facts hold the same object as const. A test can therefore
  // still add dependents or constraint columns after construction, and the planner sees them.
  std::shared_ptr<oracleFacts> ext = std::make_shared<oracleFacts>();
  driver::TableSchema schema;
  // Keyed by lower-case column name; the value is the reason shown when the column is skipped.
  std::map<std::string, std::string> locked;
  std::map<std::string, std::int64_t> filled;  // non-NULL values per column; 0 when absent
  std::set<std::string> checks;                // columns a CHECK constraint mentions
  std::string checkError, countError;

  Table() {
    facts.exists = true;
    facts.rows = 1200;
    ext->owner = "APP";
    ext->table = "ORDERS";
    facts.engine = std::shared_ptr<const oracleFacts>(ext);
    schema.Name = "Orders";
    // Both lists are optional values. They must be engaged before want() and wantIndex()
    // dereference them.
    schema.Columns.emplace();
    schema.Indexes.emplace();
  }

  // The bare type is cut at the parenthesis and lower-cased, so NUMBER(10,2) is recorded as
  // number; a type without one is taken whole. The returned reference holds only until the next
  // column is added, because the vector may move its elements.
  repairColumnFact& have(std::string column, std::string type, bool nullable = true) {
    repairColumnFact c{.name = std::move(column), .columnType = type, .nullable = nullable};
    c.dataType = unicode::to_lower(type.substr(0, type.find('(')));
    facts.columns.push_back(std::move(c));
    return facts.columns.back();
  }
  void primaryKey(std::vector<std::string> columns) {
    facts.indexes.push_back({.name = "PK_ORDERS", .columns = std::move(columns), .unique = true, .primary = true});
  }
  // As with have(), use the returned reference before adding another expected column.
  driver::ColumnInfo& want(std::string column, std::string dataType) {
    schema.Columns->push_back({.Name = std::move(column), .DataType = std::move(dataType)});
    return schema.Columns->back();
  }
  // Expected BINARY_DOUBLE on Oracle.
  driver::ColumnInfo& wantFloat(std::string column) { return want(std::move(column), "double"); }
  void wantIndex(std::string index, bool unique, std::vector<std::string> columns) {
    schema.Indexes->push_back({.Name = std::move(index), .Columns = std::move(columns), .IsUnique = unique});
  }

  // Script, destination and a copy of the schema are made anew on each call, so a test may change
  // the table and plan again without traces of the earlier run. The facts are filed under ORDERS,
  // the name the planned table carries, whatever name the Oracle part holds.
  Result<plannedRepairResult> tryPlan() const {
    scripted::Script script;
    script.facts["ORDERS"] = facts;
    Destination dest(script, filled, checks, checkError, countError);
    RepairTable t{"Orders", "APP", "ORDERS", std::make_shared<driver::TableSchema>(schema), locked};
    return planRepairTable(Context(), *GetOracleRepairEngine(), dest, domain::SGBDType("oracle"), t);
  }
  // A failed plan is recorded as a test failure and gives an empty result, so the comparisons that
  // follow fail plainly instead of reading an error as a value.
  plannedRepairResult plan() const {
    auto planned = tryPlan();
    CVX_EXPECT_OK(planned);
    return planned ? *planned : plannedRepairResult{};
  }
  // The step of that kind (the first), or an empty one.
  RepairStep step(std::string_view kind) const {
    // Plans afresh on each call. The loop binds to a member of the returned temporary, which keeps
    // the whole result alive until the loop ends.
    for (const auto& s : plan().table.steps)
      if (s.Kind == kind) return s;
    return {};
  }
};

// "kind column" for a retained step, "kind column: reason" for a skipped one.
std::vector<std::string> stepsOf(const plannedRepairResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.table.steps) out.push_back(s.Kind + " " + s.Column + (s.Skipped ? ": " + s.SkipReason : ""));
  return out;
}

// Splits at line feeds and drops them, but keeps a carriage return, so a stray one in a script
// would show up in the comparison.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A base table with one NUMBER(10,2) column expected as BINARY_DOUBLE is altered by one
// circumstance per case. With nothing in the way the column is changed in place; any obstacle
// turns the step into a skipped one with its reason and no statement. A plain NUMBER and an
// existing BINARY_DOUBLE give no step at all.
TEST(OracleRepairEngine, FloatCorrectionGoldens) {
  struct Case {
    std::string name;
    std::function<void(Table&)> setup;
    std::vector<std::string> steps;
    std::vector<std::string> statements;
  } cases[] = {
      {"a plain NUMBER has no precision to lose", [](Table& t) { t.facts.columns[0].columnType = "NUMBER"; }, {}, {}},
      {"already BINARY_DOUBLE",
       [](Table& t) {
         t.facts.columns[0] = {.name = "AMOUNT", .columnType = "BINARY_DOUBLE", .dataType = "binary_double"};
       },
       {},
       {}},
      {"an empty column is changed in place",
       [](Table&) {},
       {"float AMOUNT"},
       {R"(ALTER TABLE "APP"."ORDERS" MODIFY ("AMOUNT" BINARY_DOUBLE))"}},
      {"a filled column is left to the user",
       [](Table& t) { t.filled["AMOUNT"] = 1; },
       {"float AMOUNT: " + kFilled},
       {}},
      {"locked and generated: the lock speaks first",
       [](Table& t) {
         // Both obstacles apply to this column, and only one reason can be shown. The user's own
         // choice is expected to win over the generated column. The lock is keyed in lower case
         // while the column is AMOUNT.
         t.facts.columns[0].generated = "virtual";
         t.locked["amount"] = "choisi dans le schéma de transfert";
       },
       {"float AMOUNT: choisi dans le schéma de transfert"},
       {}},
      {"generated",
       [](Table& t) { t.facts.columns[0].generated = "virtual"; },
       {"float AMOUNT: la colonne est calculée par la destination : l'application ne la modifie pas"},
       {}},
      {"in a foreign key",
       [](Table& t) { t.facts.fkColumns.insert("amount"); },
       {"float AMOUNT: la colonne fait partie d'une relation (clé étrangère) : changer son type est refusé par la "
        "destination"},
       {}},
      {"in a unique constraint",
       [](Table& t) { t.ext->constraintColumns.insert("amount"); },
       {"float AMOUNT: la colonne fait partie d'une clé primaire ou d'une contrainte d'unicité : changer son type est "
        "refusé par la destination"},
       {}},
      {"named by a CHECK",
       [](Table& t) { t.checks.insert("AMOUNT"); },
       {"float AMOUNT: une contrainte de contrôle (CHECK) porte sur cette colonne : changer son type est refusé par "
        "la destination"},
       {}},
      {"unreadable CHECK constraints",
       [](Table& t) { t.checkError = "ORA-01031: insufficient privileges"; },
       {"float AMOUNT: les contraintes de contrôle de la table n'ont pas pu être lues : par prudence, l'application "
        "ne modifie pas cette colonne seule"},
       {}},
      {"dependents",
       [](Table& t) {
         t.ext->dependents = {"ORDERS_BI", "V_ORDERS"};
       },
       {"float AMOUNT: des vues ou des déclencheurs dépendent de la table (ORDERS_BI, V_ORDERS) : par prudence, "
        "l'application ne change pas le type d'une de ses colonnes seule"},
       {}},
  };
  for (const auto& c : cases) {
    Table t;
    t.have("AMOUNT", "NUMBER(10,2)");
    t.wantFloat("AMOUNT");
    // The setup runs after the base column exists, since several cases edit or replace the first
    // column.
    c.setup(t);
    auto r = t.plan();
    EXPECT_EQ(stepsOf(r), c.steps) << c.name;
    EXPECT_EQ(r.table.statements, c.statements) << c.name;
    for (const auto& s : r.table.steps) {
      EXPECT_EQ(s.From, "NUMBER(10,2)") << c.name;
      EXPECT_EQ(s.To, "BINARY_DOUBLE") << c.name;
      // Reads in both directions: a step has a manual script exactly when its reason is the filled
      // column. An applied step has an empty reason, which differs from kFilled, so its script
      // must be empty too.
      EXPECT_EQ(s.ManualSQL.empty(), s.SkipReason != kFilled) << c.name;
    }
  }

  // A failing count fails the table's planning.
  Table t;
  t.have("AMOUNT", "NUMBER(10,2)");
  t.wantFloat("AMOUNT");
  // An unreadable CHECK list merely skips the column, as a case above shows, but a failed count
  // ends the planning. Without the count the engine cannot tell an empty column from a filled one.
  t.countError = "ORA-01013: user requested cancel";
  EXPECT_THAT(t.tryPlan(), ErrorText("ORA-01013: user requested cancel"));
}

TEST(OracleRepairEngine, TheFloatScriptCopiesRestoresTheDefaultAndRecreatesPlainIndexes) {
  Table t;
  auto& amount = t.have("AMOUNT", "NUMBER(10,2)", false);
  // The default arrives as the quoted text '12.5' and is expected back as the bare number 12.5.
  // Together with the column's NOT NULL it goes into a single MODIFY after the rename, because the
  // copy starts out nullable and without a default.
  amount.hasDefault = true;
  amount.defaultValue = "'12.5'";
  t.have("ID", "NUMBER(10)", false);
  t.primaryKey({"ID"});
  // The index spells the column in lower case. It must still be recognised as carrying AMOUNT, and
  // the recreated index keeps the spelling of the index, not that of the table.
  t.facts.indexes.push_back({.name = "IX_AMT", .columns = {"ID", "amount"}});
  t.facts.indexes.push_back({.name = "UX_AMT", .columns = {"AMOUNT"}, .unique = true});
  // Dropping the column also drops this index, but its recorded columns do not say what the
  // expression was. It is therefore left to the closing remark instead of being recreated wrongly
  // as a plain index. IX_ID does not carry the column, survives the drop and needs no line.
  t.facts.indexes.push_back({.name = "IX_EXPR", .columns = {"AMOUNT"}, .ext = {{"expression", "1"}}});
  t.facts.indexes.push_back({.name = "IX_ID", .columns = {"ID"}});
  t.filled["AMOUNT"] = 10;
  t.wantFloat("AMOUNT");

  // The order matters. Values are copied and compared before COMMIT, while ROLLBACK can still undo
  // the copy; in Oracle the DROP would commit by itself. The check spells out the two one-sided
  // NULL cases because a comparison with NULL is never true, so <> alone would miss them. Indexes
  // come last, when the new column has taken the old name.
  EXPECT_EQ(t.step("float").ManualSQL,
            "-- Conversion de la colonne AMOUNT (NUMBER(10,2)) en BINARY_DOUBLE par copie dans une nouvelle colonne.\n"
            "-- NON ANNULABLE : chaque ligne est écrite puis l'ancienne colonne est supprimée. Faites une sauvegarde "
            "de la table avant, et exécutez ce script hors période d'activité.\n"
            "-- Les valeurs sont recopiées telles quelles (le nombre décimal devient un nombre à virgule flottante). "
            "La nouvelle colonne passe en fin de table.\n"
            "ALTER TABLE \"APP\".\"ORDERS\" ADD (\"AMOUNT__CVX\" BINARY_DOUBLE);\n"
            "UPDATE \"APP\".\"ORDERS\" SET \"AMOUNT__CVX\" = \"AMOUNT\";\n"
            "-- Contrôle : cette requête doit renvoyer 0 avant de continuer ; sinon, annulez avec ROLLBACK.\n"
            "SELECT COUNT(*) FROM \"APP\".\"ORDERS\" WHERE (\"AMOUNT\" IS NULL AND \"AMOUNT__CVX\" IS NOT NULL) OR "
            "(\"AMOUNT\" IS NOT NULL AND \"AMOUNT__CVX\" IS NULL) OR \"AMOUNT\" <> \"AMOUNT__CVX\";\n"
            "COMMIT;\n"
            "-- Point de non-retour : la suppression de l'ancienne colonne supprime aussi les index qui la portent.\n"
            "ALTER TABLE \"APP\".\"ORDERS\" DROP COLUMN \"AMOUNT\";\n"
            "ALTER TABLE \"APP\".\"ORDERS\" RENAME COLUMN \"AMOUNT__CVX\" TO \"AMOUNT\";\n"
            "ALTER TABLE \"APP\".\"ORDERS\" MODIFY (\"AMOUNT\" DEFAULT 12.5 NOT NULL);\n"
            "-- Recréez aussi à la main toute clé ou tout index fondé sur une expression qui portait cette colonne.\n"
            "CREATE INDEX \"APP\".\"IX_AMT\" ON \"APP\".\"ORDERS\" (\"ID\", \"amount\");\n"
            "CREATE UNIQUE INDEX \"APP\".\"UX_AMT\" ON \"APP\".\"ORDERS\" (\"AMOUNT\");");
}

TEST(OracleRepairEngine, TheFloatScriptsDefaultLine) {
  struct Case {
    std::string name;
    // An absent value leaves the column without a default. Simple numbers, quoted or not, are
    // written back into the MODIFY; other text, such as SYSDATE or '1.' with no digit after the
    // point, is only quoted in a remark. NOT NULL is restored either way.
    std::optional<std::string> defaultValue;
    bool nullable;
    std::vector<std::string> want;  // the lines between the RENAME and the closing comment
  } cases[] = {
      {"a negative number", "-3", true, {R"(ALTER TABLE "APP"."ORDERS" MODIFY ("AMOUNT" DEFAULT -3);)"}},
      {"SYSDATE",
       "SYSDATE",
       false,
       {"-- La valeur par défaut d'origine (SYSDATE) n'est pas un nombre simple : remettez-la vous-même.",
        R"(ALTER TABLE "APP"."ORDERS" MODIFY ("AMOUNT" NOT NULL);)"}},
      {"nullable without default", std::nullopt, true, {}},
      {"a point without decimals",
       "'1.'",
       true,
       {"-- La valeur par défaut d'origine ('1.') n'est pas un nombre simple : remettez-la vous-même."}},
      {"two lines stay on the comment",
       "CASE\nWHEN 1 = 1 THEN 0\r\nEND",
       true,
       {"-- La valeur par défaut d'origine (CASE WHEN 1 = 1 THEN 0  END) n'est pas un nombre simple : remettez-la "
        "vous-même."}},
  };
  for (const auto& c : cases) {
    Table t;
    auto& amount = t.have("AMOUNT", "NUMBER(10,2)", c.nullable);
    if (c.defaultValue) {
      amount.hasDefault = true;
      amount.defaultValue = *c.defaultValue;
    }
    t.filled["AMOUNT"] = 1;
    t.wantFloat("AMOUNT");
    auto all = splitLines(t.step("float").ManualSQL);
    ASSERT_GE(all.size(), 12u) << c.name;
    // The script opens with eleven lines, from the first remark to the RENAME, at positions 0 to
    // 10. What depends on the default therefore starts at 11 and ends before the closing remark. A
    // nullable column without default leaves twelve lines and an empty range. No index is defined
    // here, so the closing remark is the last line.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 11, all.end() - 1), c.want) << c.name;
    EXPECT_TRUE(all.back().starts_with("-- Recréez")) << c.name;
  }
}

// A line break inside a -- remark would end the remark, and the rest of the name would be read as
// a statement. Each carriage return and line feed becomes one space, so the name's \r\n turns into
// two.
TEST(OracleRepairEngine, ScriptCommentLinesNeverCarryALineBreakOfAName) {
  Table t;
  t.have("A\nDROP TABLE X;\r\n--", "NUMBER(10,2)");
  t.filled["A\nDROP TABLE X;\r\n--"] = 1;
  t.wantFloat("A\nDROP TABLE X;\r\n--");
  auto all = splitLines(t.step("float").ManualSQL);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0],
            "-- Conversion de la colonne A DROP TABLE X;  -- (NUMBER(10,2)) en BINARY_DOUBLE par copie dans une "
            "nouvelle colonne.");
  // Inside the quoted identifier the break is part of the name and has to stay. It splits this
  // statement over several lines here, which is why only its beginning is compared.
  EXPECT_TRUE(all[3].starts_with("ALTER TABLE \"APP\".\"ORDERS\" ADD (\"A")) << all[3];
}

// ---- indexes ----

TEST(OracleRepairEngine, AUniqueIndexOverNullableColumnsLeavesTheirNullRowsOut) {
  // Oracle leaves a row out of an index only when the whole entry is NULL. On plain ("A", "B") two
  // rows (1, NULL) would collide. Wrapping each column in CASE WHEN "B" IS NOT NULL makes both
  // parts NULL for such rows, so they are not indexed and may repeat. A single column needs no
  // wrapping, as its NULL is already the whole entry, and an index that is not unique has nothing
  // to collide.
  struct Case {
    std::string name;
    bool unique;
    std::vector<std::string> columns;
    // A key column counts as not nullable even when the facts still call it nullable, as B is
    // here. The key is given as b, so the match ignores case.
    std::vector<std::string> primary;  // the table's key columns
    std::string want;
  } cases[] = {
      {"one nullable column", true, {"B"}, {}, R"(CREATE UNIQUE INDEX "APP"."UX" ON "APP"."ORDERS" ("B"))"},
      {"the nullable column is in the key",
       true,
       {"A", "B"},
       {"b"},
       R"(CREATE UNIQUE INDEX "APP"."UX" ON "APP"."ORDERS" ("A", "B"))"},
      {"not unique", false, {"A", "B"}, {}, R"(CREATE INDEX "APP"."UX" ON "APP"."ORDERS" ("A", "B"))"},
      {"one nullable of two",
       true,
       {"A", "B"},
       {},
       R"(CREATE UNIQUE INDEX "APP"."UX" ON "APP"."ORDERS" (CASE WHEN "B" IS NOT NULL THEN "A" END, )"
       R"(CASE WHEN "B" IS NOT NULL THEN "B" END))"},
      {"two nullable of three",
       true,
       {"B", "A", "C"},
       {},
       R"(CREATE UNIQUE INDEX "APP"."UX" ON "APP"."ORDERS" (CASE WHEN "B" IS NOT NULL AND "C" IS NOT NULL THEN )"
       R"("B" END, CASE WHEN "B" IS NOT NULL AND "C" IS NOT NULL THEN "A" END, CASE WHEN "B" IS NOT NULL AND "C" )"
       R"(IS NOT NULL THEN "C" END))"},
  };
  // A can never be NULL, so it adds no condition of its own. In the three-column case the test on
  // B and C is repeated around each column, A included: a row with B = 1, A = 2 and C NULL must
  // give three NULLs, not two.
  Table t;
  t.have("A", "NUMBER(10)", false);
  t.have("B", "VARCHAR2(20)");
  t.have("C", "VARCHAR2(20)");
  for (const auto& c : cases) {
    // IndexChange is called without the planner, so the test fills in what it reads: the columns
    // under lower-case names and, when the case has a key, the key among the effective indexes.
    repairTableCtx ctx{.table = {"Orders", "APP", "ORDERS"}, .facts = t.facts};
    for (const auto& f : t.facts.columns) ctx.byName[unicode::to_lower(f.name)] = f;
    if (!c.primary.empty())
      ctx.effective.push_back({.name = "PRIMARY", .columns = c.primary, .unique = true, .primary = true});
    auto change = GetOracleRepairEngine()->IndexChange(ctx, "UX", c.unique, c.columns);
    EXPECT_EQ(change.sql, c.want) << c.name;
    EXPECT_EQ(change.kind, "index");
    EXPECT_EQ(change.class_, repairChangeClass::repairKeyChange);
  }
}

// The key comes before the indexes. An index name gets the table name in front and is upper-cased,
// so ux_code becomes ORDERS_UX_CODE. REGION is not nullable and CODE is, hence the CASE on CODE
// alone. The index on NOTES is skipped because its type cannot be indexed as a whole.
TEST(OracleRepairEngine, PlansKeysAndIndexesWithTableNamedIndexesAndOneRiskLine) {
  Table t;
  t.have("ID", "NUMBER(10)", false);
  t.have("CODE", "VARCHAR2(20)");
  t.have("REGION", "VARCHAR2(20)", false);
  t.have("NOTES", "CLOB");
  t.want("ID", "int").IsPrimaryKey = true;
  t.want("CODE", "varchar");
  t.want("REGION", "varchar");
  t.want("NOTES", "text");
  t.wantIndex("ux_code", true, {"REGION", "CODE"});
  t.wantIndex("ix_notes", false, {"NOTES"});
  auto r = t.plan();
  EXPECT_THAT(stepsOf(r), ElementsAre("primary_key ID", "index REGION, CODE",
                                      "index NOTES: la colonne « NOTES » est un texte long ou binaire : elle ne peut "
                                      "pas être indexée entièrement"));
  EXPECT_THAT(r.table.statements,
              ElementsAre(R"(ALTER TABLE "APP"."ORDERS" ADD PRIMARY KEY ("ID"))",
                          R"(CREATE UNIQUE INDEX "APP"."ORDERS_UX_CODE" ON "APP"."ORDERS" )"
                          R"((CASE WHEN "CODE" IS NOT NULL THEN "REGION" END, CASE WHEN "CODE" IS NOT NULL THEN )"
                          R"("CODE" END))"));
  // The count is of statements, not of steps: three steps are planned, but the skipped one runs
  // nothing. The sentence about locking depends on a key or index being created.
  EXPECT_THAT(r.risks, ElementsAre("La table « Orders » (environ 1200 lignes) : 2 instruction(s) de structure, "
                                   "validées une par une par Oracle. La création d'une clé ou d'un index verrouille la "
                                   "table en écriture le temps de sa construction."));

  // Without a row estimate and without a key change.
  Table bare;
  // Minus one means no statistics, and the row estimate then disappears from the sentence instead
  // of being shown as a number.
  bare.facts.rows = -1;
  bare.have("AMOUNT", "NUMBER(10,2)");
  bare.wantFloat("AMOUNT");
  EXPECT_THAT(bare.plan().risks,
              ElementsAre("La table « Orders » : 1 instruction(s) de structure, validées une par une par Oracle."));

  const auto& engine = *GetOracleRepairEngine();
  EXPECT_EQ(engine.IndexName({.Name = "ix_a"}), "IX_A");
  // 140 characters are cut to 128, the longest identifier that Oracle accepts.
  EXPECT_EQ(engine.IndexName({.Name = std::string(140, 'i')}).size(), 128u);
  for (const char* type : {"clob", "nclob", "blob", "long", "long raw", "bfile", "xmltype", "xmltype(schema)"})
    EXPECT_TRUE(engine.NonKeyable({.dataType = type})) << type;
  EXPECT_FALSE(engine.NonKeyable({.dataType = "varchar2"}));
  EXPECT_THAT(engine.ExtraRisks({}), ElementsAre(::testing::StartsWith("Oracle valide chaque instruction")));
}

// ---- auto-number ----

TEST(OracleRepairEngine, TheIdentityScriptQuotesTheSequenceForItsLiteral) {
  Table t;
  // Only the name in the Oracle part changes; the planned table is still called ORDERS. The
  // apostrophe in the expected script thus shows that the SQL takes its names from that part.
  t.ext->table = "ORD'ERS";
  t.have("ID", "NUMBER(10)", false);
  t.primaryKey({"ID"});
  t.want("ID", "int").IsAutoIncr = true;
  auto step = t.step("auto_increment");
  // The manual script is compared with itself here so that this check covers the other fields; its
  // text is checked on its own below.
  EXPECT_EQ(step, (RepairStep{.Table = "Orders",
                              .Column = "ID",
                              .Kind = "auto_increment",
                              .From = "NUMBER(10)",
                              .To = "IDENTITY",
                              .Skipped = true,
                              .SkipReason = kNoIdentity,
                              .ManualSQL = step.ManualSQL}));
  // START WITH takes no query, so the block reads the maximum first and builds the statement as
  // text. With a largest ID of 41 the sequence starts at 42, and an empty table gives 0 + 1 = 1.
  // The sequence name stands inside a string literal there, so its apostrophe is doubled; in the
  // final ALTER it is an ordinary quoted name and stays single. The slash alone on its line ends
  // the PL/SQL block for Oracle's command-line tools.
  EXPECT_EQ(step.ManualSQL,
            "-- Numérotation automatique de la colonne ID : une séquence démarre après la plus grande valeur et sert "
            "de valeur par défaut.\n"
            "-- La colonne ne doit contenir aucune valeur vide (NULL). Aucune ligne n'est modifiée.\n"
            "DECLARE\n"
            "  next_value NUMBER;\n"
            "BEGIN\n"
            "  SELECT NVL(MAX(\"ID\"), 0) + 1 INTO next_value FROM \"APP\".\"ORD'ERS\";\n"
            "  EXECUTE IMMEDIATE 'CREATE SEQUENCE \"APP\".\"ORD''ERS_ID_SEQ\" START WITH ' || next_value || ' "
            "INCREMENT BY 1';\n"
            "END;\n"
            "/\n"
            "ALTER TABLE \"APP\".\"ORD'ERS\" MODIFY (\"ID\" DEFAULT ON NULL \"APP\".\"ORD'ERS_ID_SEQ\".NEXTVAL);");
  EXPECT_THAT(t.plan().table.statements, IsEmpty());
}

TEST(OracleRepairEngine, OtherAutoNumberCases) {
  struct Case {
    std::string name;
    std::function<void(Table&)> setup;
    // An empty list means the planner has nothing to say: the column already numbers itself or is
    // not in the destination. A step appears only for the column that is not a number, and it
    // comes without a script.
    std::vector<std::string> steps;
  } cases[] = {
      {"a sequence default in any case",
       [](Table& t) {
         // A default that draws from a sequence already numbers the column, whatever the case of
         // nextval, so nothing is planned.
         t.facts.columns[0].hasDefault = true;
         t.facts.columns[0].defaultValue = "\"APP\".\"ORDERS_SEQ\".nextval";
       },
       {}},
      {"already an identity", [](Table& t) { t.facts.columns[0].identity = true; }, {}},
      {"not a number",
       [](Table& t) { t.facts.columns[0] = {.name = "ID", .columnType = "VARCHAR2(20)", .dataType = "varchar2"}; },
       {"auto_increment ID: la colonne n'est pas un nombre : l'application ne la numérote pas seule"}},
      {"missing from the destination", [](Table& t) { t.facts.columns[0].name = "OTHER"; }, {}},
      {"only the first auto-number column counts",
       [](Table& t) {
         // The first expected auto-number column is already an identity. The second is not, yet it
         // gives no step, because the search stops at the first.
         t.facts.columns[0].identity = true;
         t.have("SEQ", "NUMBER(10)", false);
         t.want("SEQ", "int").IsAutoIncr = true;
       },
       {}},
  };
  for (const auto& c : cases) {
    Table t;
    t.have("ID", "NUMBER(10)", false);
    t.primaryKey({"ID"});
    t.want("ID", "int").IsAutoIncr = true;
    c.setup(t);
    auto r = t.plan();
    EXPECT_EQ(stepsOf(r), c.steps) << c.name;
    EXPECT_THAT(r.table.statements, IsEmpty()) << c.name;
    for (const auto& s : r.table.steps) EXPECT_THAT(s.ManualSQL, IsEmpty()) << c.name;
  }
}

// ---- errors ----

Error odbcRecord(std::string state, std::int64_t native) {
  // Builds the error in the shape of a failed ODBC call, a diagnostic record below a wrapping
  // message. The classifier has to look through the wrapping to reach the state and number.
  return Error::typed(odbc::Error{"SQLExecute", {{std::move(state), native, "message"}}}).wrap("oracle: exec sql");
}

// A refusal means the server answered and did not carry out the statement, so the outcome is
// known. That takes an Oracle error number and a connection that still stands. A number alone is
// not enough: 3113, 12541 and 28 report a lost, unreachable or killed session, and 942 under the
// link-failure state 08S01 is also uncertain. Zero, another engine's error, a cancellation and
// plain text leave the outcome open.
TEST(OracleRepairEngine, ClassifyErrorRefusesOnlyTheServersOwnErrors) {
  struct Case {
    std::string name;
    Error err;
    repairErrorClass want;
  } cases[] = {
      {"ORA-00955 name already used", odbcRecord("HY000", 955), repairErrorClass::repairRefused},
      {"ORA-01408 such column list already indexed", odbcRecord("HY000", 1408), repairErrorClass::repairRefused},
      {"record through the SQL layer", sql::engine_error({.engine = "odbc", .message = "m", .number = 2437}),
       repairErrorClass::repairRefused},
      {"ORA-03113 end-of-file on communication channel", odbcRecord("HY000", 3113), repairErrorClass::repairUncertain},
      {"ORA-12541 no listener", odbcRecord("08001", 12541), repairErrorClass::repairUncertain},
      {"ORA-00028 session killed", odbcRecord("HY000", 28), repairErrorClass::repairUncertain},
      {"no number", odbcRecord("HY000", 0), repairErrorClass::repairUncertain},
      {"link failure", odbcRecord("08S01", 942), repairErrorClass::repairUncertain},
      {"another engine", sql::engine_error({.engine = "postgres", .sqlstate = "42P07", .number = 7}),
       repairErrorClass::repairUncertain},
      {"cancelled", Canceled().wrap("exec"), repairErrorClass::repairUncertain},
      {"plain error", Error("driver gave up"), repairErrorClass::repairUncertain},
  };
  const auto& engine = *GetOracleRepairEngine();
  for (const auto& c : cases) EXPECT_EQ(engine.ClassifyError(c.err), c.want) << c.name;
}

// ---- application on the stand-in ----

// APP.ORDERS with an empty NUMBER(10,2) column expected as BINARY_DOUBLE and a missing index on it.
class OracleApply : public OracleDestinationTest {
 protected:
  void SetUp() override {
    OracleDestinationTest::SetUp();
    tables({{"APP", "ORDERS", std::int64_t{50}}});
    // AMOUNT is NUMBER(10,2), and the count scripted further down is zero. Together these lead the
    // planner to change the column in place instead of skipping it.
    script->on(kColumns, rows({"a", "b", "c", "d", "e", "f", "g", "h"},
                              {{"ID", "NUMBER", std::int64_t{10}, std::int64_t{0}, "N", nullptr, "NO", "NO"},
                               {"AMOUNT", "NUMBER", std::int64_t{10}, std::int64_t{2}, "Y", nullptr, "NO", "NO"}}));
    // The constraint names PK_ORDERS as its index, and the index query lists the same name, so the
    // key must be recorded once.
    script->on(kConstraints, rows({"n", "t", "i", "c"}, {{"PK_ORDERS", "P", "PK_ORDERS", "ID"}}));
    script->on(kIndexes, rows({"n", "u", "c", "e"}, {{"PK_ORDERS", "UNIQUE", "ID", nullptr}}));
    script->on(kForeignKeyColumns, none());
    script->on(kDependents, none());
    script->on(kCheck, one(std::int64_t{0}));
    script->on(R"(SELECT COUNT("AMOUNT") FROM "APP"."ORDERS")", one(std::int64_t{0}));
    // The index statement is deliberately not among these: the test decides how the destination
    // answers it.
    for (const char* s : {kSetTimeout, kResetTimeout, kModify}) script->on(s, Response::affected(0));

    auto schema = std::make_shared<driver::TableSchema>();
    schema->Name = "Orders";
    schema->Columns = std::vector<driver::ColumnInfo>{{.Name = "ID", .DataType = "int", .IsPrimaryKey = true},
                                                      {.Name = "AMOUNT", .DataType = "double"}};
    schema->Indexes =
        std::vector<driver::IndexInfo>{{.Name = "ix_amount", .Columns = std::vector<std::string>{"AMOUNT"}}};
    // The table is given in lower case, while the dictionary knows APP.ORDERS. The statements
    // expected below carry the resolved spelling.
    in.Tables.push_back({"Orders", "app", "orders", schema, {}});
  }

  static constexpr const char* kSetTimeout = "ALTER SESSION SET DDL_LOCK_TIMEOUT = 60";
  static constexpr const char* kResetTimeout = "ALTER SESSION SET DDL_LOCK_TIMEOUT = 0";
  static constexpr const char* kModify = R"(ALTER TABLE "APP"."ORDERS" MODIFY ("AMOUNT" BINARY_DOUBLE))";
  static constexpr const char* kIndex = R"(CREATE INDEX "APP"."ORDERS_IX_AMOUNT" ON "APP"."ORDERS" ("AMOUNT"))";
  RepairInput in{.SGBD = domain::SGBDType("oracle")};
};

TEST_F(OracleApply, ARefusalAfterAnAppliedStatementSaysTheTableIsPartlyChanged) {
  // The type change succeeds and the index is then refused, so the table has changed by the time
  // the failure arrives. Oracle commits each DDL statement by itself, which leaves nothing to roll
  // back.
  script->on(kIndex, Response::fails(odbcRecord("HY000", 955)));
  auto plan = PlanSchemaRepair(ctx, db, in);
  CVX_ASSERT_OK(plan);
  EXPECT_EQ(plan->Engine, "oracle");
  EXPECT_THAT(plan->Statements, ElementsAre(kModify, kIndex));
  ASSERT_FALSE(plan->Risks.empty());

  // Planning has already read the dictionary; the log is emptied so that it shows the application
  // alone.
  script->clear_calls();
  std::vector<std::string> refused;
  auto applied = ApplySchemaRepair(ctx, db, in, plan->Hash,
                                   [&](const std::string& table, const Error&) { refused.push_back(table); });
  // A refusal by the destination is a result, not a failure of the call: it is reported in the
  // outcome and through the callback, and the error stays empty.
  ASSERT_FALSE(applied.error) << applied.error->text();
  EXPECT_EQ(applied.outcome.FailedStep, "Orders");
  // Error 955 is classed as refused, so the state of the table is known. An uncertain error would
  // not justify the message checked below.
  EXPECT_FALSE(applied.outcome.Unknown);
  EXPECT_EQ(applied.outcome.Failure,
            "La destination a refusé une modification de la table « Orders » après en avoir appliqué d'autres : cette "
            "destination n'annule pas une modification de structure, la table est donc modifiée en partie. Les autres "
            "tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.");
  EXPECT_THAT(refused, ElementsAre("Orders"));

  // The session's statements, all on one connection, between the lock time-out's setting and its reset.
  std::vector<std::string> session;
  std::set<int> connections;
  bool inSession = false;
  for (const auto& c : script->calls()) {
    if (c.kind != sqlscript::Call::Kind::Exec && c.kind != sqlscript::Call::Kind::Query) continue;
    // Stays true once the time-out has been set, so statements sent before the session are left
    // out and everything after its start is kept, on whichever connection it ran.
    inSession = inSession || c.text == kSetTimeout;
    if (!inSession) continue;
    session.push_back(c.text);
    connections.insert(c.conn);
  }
  // The reset is expected even though the statement before it was refused. Otherwise the
  // connection would go back to the pool with the 60 seconds still in force.
  EXPECT_THAT(session, ElementsAre(kSetTimeout, kModify, kIndex, kResetTimeout));
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(db->stats().in_use, 0);
}

}  // namespace
}  // namespace cvx::transfer::oracle_test
