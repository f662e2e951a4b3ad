// The SQL Server repair engine as the planner drives it: statements, steps and risks from table facts, the
// identity rebuild script, error classification, and an application on the scripted stand-in driver.
#include <gmock/gmock.h>

#include <functional>
#include <sstream>

#include "odbc/odbc.hpp"
#include "support/matchers.hpp"
#include "transfer/repair/scripted.hpp"
#include "transfer/repair/sqlserver/engine.hpp"
#include "transfer/repair/sqlserver_fixture.hpp"

namespace cvx::transfer::sqlserver_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Shared ending of the skip reasons: the tests put the specific cause and a colon before it.
const std::string kRefuses =
    "SQL Server refuse de la modifier tant que cet objet existe et l'application ne le supprime pas seule";

// One destination table's facts (as the catalogue reader records them) and the structure a transfer expects.
struct Table {
  repairTableFacts facts;
  // Kept non-const here while facts.engine holds a const pointer to the same object, so what
  // deps() and index() add after construction is seen by the planner. A copied Table shares this
  // object with its source.
  std::shared_ptr<sqlServerFactsExt> ext = std::make_shared<sqlServerFactsExt>();
  driver::TableSchema schema;
  // Column name to the reason it must be left alone; the reason comes back word for word as the
  // step's SkipReason.
  std::map<std::string, std::string> locked;
  // The physical schema and table, used in the SQL. Steps and risk messages use the logical name
  // "Orders" instead.
  std::string ns = "sales";
  std::string name = "orders";

  Table() {
    facts.exists = true;
    facts.rows = 1200;
    facts.engine = std::shared_ptr<const sqlServerFactsExt>(ext);
    schema.Name = "Orders";
    // Both lists are optional values, and want() and wantIndex() dereference them, so they have to
    // exist before a test adds anything.
    schema.Columns.emplace();
    schema.Indexes.emplace();
  }

  // A destination column; character types get a case-insensitive collation.
  repairColumnFact& have(std::string column, std::string type, bool nullable = true) {
    repairColumnFact c{.name = std::move(column), .columnType = type, .nullable = nullable};
    // The bare type is the text before the parenthesis: "decimal(18,2)" gives "decimal". For
    // "int", find returns npos and substr keeps the whole word.
    c.dataType = type.substr(0, type.find('('));
    if (c.dataType.find("char") != std::string::npos) c.collation = "French_CI_AS";
    facts.columns.push_back(std::move(c));
    // The reference points into a vector, so it must be used before the next have(), which may
    // move the elements.
    return facts.columns.back();
  }
  // Creates an empty entry when the column has none. Keys are lower case, so "Amount" and "amount"
  // share one entry.
  sqlServerColumnDeps& deps(const std::string& column) { return ext->deps[unicode::to_lower(column)]; }
  // An existing index with its definition; listed among the facts' indexes when it has keys.
  void index(sqlServerIndexDef def) {
    repairIndexFact f{.name = def.name, .unique = def.unique, .primary = def.primary};
    for (const auto& k : def.keys) {
      f.columns.push_back(k.column);
      // Columns and definitions are tied by the lower-case index name: the same key is used in
      // deps and in indexDefs.
      deps(k.column).indexes.push_back(unicode::to_lower(def.name));
    }
    // An included column depends on the index as a key column does, but it is not added to the
    // columns of the index fact.
    for (const auto& c : def.includes) deps(c).indexes.push_back(unicode::to_lower(def.name));
    if (def.clustered) f.ext["clustered"] = "1";
    if (!def.filter.empty()) f.ext["filter"] = def.filter;
    if (!f.columns.empty()) facts.indexes.push_back(f);
    // This comes last because it moves def away, and the lines above still read it. std::move is
    // only a cast, so the name is still whole when the key is computed.
    ext->indexDefs[unicode::to_lower(def.name)] = std::move(def);
  }

  // As with have(), the reference lasts only until the next column is added.
  driver::ColumnInfo& want(std::string column, std::string dataType, std::int64_t maxLength = 0) {
    schema.Columns->push_back({.Name = std::move(column), .DataType = std::move(dataType), .MaxLength = maxLength});
    return schema.Columns->back();
  }
  // Expected FLOAT on SQL Server.
  driver::ColumnInfo& wantFloat(std::string column) { return want(std::move(column), "double"); }
  // Expected NVARCHAR(64): with a token-like name, the transfer gives it the binary collation.
  driver::ColumnInfo& wantText(std::string column) { return want(std::move(column), "varchar", 64); }
  void wantIndex(std::string index, bool unique, std::vector<std::string> columns) {
    schema.Indexes->push_back({.Name = std::move(index), .Columns = std::move(columns), .IsUnique = unique});
  }

  // Registers the facts under the physical name, so a test must set name before planning. The
  // schema is copied, and the Table itself is unchanged and can be planned again.
  plannedRepairResult plan(scripted::Script& script) const {
    script.facts[name] = facts;
    scripted::Destination dest(script);
    const auto& engine = *GetSQLServerRepairEngine();
    RepairTable t{"Orders", ns, name, std::make_shared<driver::TableSchema>(schema), locked};
    auto planned = planRepairTable(Context(), engine, dest, domain::SGBDType("sqlserver"), t);
    CVX_EXPECT_OK(planned);
    // A failed plan has already been reported as a test failure; the empty result lets the
    // caller's checks run without dereferencing an absent value.
    return planned ? *planned : plannedRepairResult{};
  }
  plannedRepairResult plan() const {
    scripted::Script script;
    return plan(script);
  }
};

// Marked recreatable, with ascending keys and neither unique, clustered nor filtered. Tests change
// these fields before handing the definition to Table::index().
sqlServerIndexDef plainIndex(std::string name, std::vector<std::string> columns) {
  sqlServerIndexDef d{.name = std::move(name), .recreatable = true};
  for (auto& c : columns) d.keys.push_back({std::move(c), false});
  return d;
}

// "kind column" for a retained step, "kind column: reason" for a skipped one.
std::vector<std::string> stepsOf(const plannedRepairResult& r) {
  // A kept step reads "float amount" and a skipped one "float amount: choisi à la main", so one
  // string shows both the order and the outcome.
  std::vector<std::string> out;
  for (const auto& s : r.table.steps) out.push_back(s.Kind + " " + s.Column + (s.Skipped ? ": " + s.SkipReason : ""));
  return out;
}

// SQL Server refuses to alter the type of a column that an index depends on in this way, hence the
// order: drop, alter, then create from the recorded definition.
TEST(SQLServerRepairEngine, ADecimalExpectedAsFloatDropsAlterAndRecreatesItsPlainIndex) {
  Table t;
  t.have("amount", "decimal(18,2)");
  t.index(plainIndex("IX_amount", {"amount"}));
  t.wantFloat("amount");
  auto r = t.plan();

  ASSERT_EQ(r.table.steps.size(), 1u);
  // The whole step is compared, so a field not named here, such as Skipped or ManualSQL, must keep
  // its default value.
  EXPECT_EQ(
      r.table.steps[0],
      (RepairStep{.Table = "Orders", .Column = "amount", .Kind = "float", .From = "decimal(18,2)", .To = "float"}));
  EXPECT_THAT(r.table.statements, ElementsAre("DROP INDEX [IX_amount] ON [sales].[orders]",
                                              "ALTER TABLE [sales].[orders] ALTER COLUMN [amount] float NULL",
                                              "CREATE INDEX [IX_amount] ON [sales].[orders] ([amount])"));
  EXPECT_THAT(
      r.risks,
      ElementsAre("La table « Orders » (environ 1200 lignes) est verrouillée en modification de structure pendant le "
                  "changement de type, d'interclassement ou de nullité de ses colonnes : ses lectures et ses écritures "
                  "sont bloquées le temps que SQL Server réécrit les colonnes.",
                  "La construction d'un index ou d'une clé sur la table « Orders » bloque les écritures de cette table "
                  "pendant sa durée (la construction n'est pas faite en ligne).",
                  "Sur la table « Orders », chaque index suivant est supprimé puis recréé à l'identique dans la même "
                  "transaction (SQL Server refuse de modifier une colonne tant qu'il existe) : IX_amount.",
                  "Les modifications de la table « Orders » sont appliquées en tout ou rien : si l'une est refusée, "
                  "SQL Server restaure la table comme elle était."));

  // Without a row estimate the first risk names no count; without drops there is no third risk.
  Table bare;
  // A negative count means that no estimate is available, as opposed to an empty table.
  bare.facts.rows = -1;
  bare.have("amount", "numeric(9,0)", false);
  bare.wantFloat("amount");
  auto plain = bare.plan();
  // The column was NOT NULL, and the statement says so again: ALTER COLUMN does not carry the old
  // nullability over when it is left out.
  EXPECT_THAT(plain.table.statements, ElementsAre("ALTER TABLE [sales].[orders] ALTER COLUMN [amount] float NOT NULL"));
  // No index is dropped or built here, so two of the four risks above go away.
  ASSERT_EQ(plain.risks.size(), 2u);
  EXPECT_THAT(plain.risks[0], ::testing::StartsWith("La table « Orders » est verrouillée"));
}

// A planning scenario: setup fills a fresh Table, steps are in the form of stepsOf, and empty
// statements mean that the plan runs nothing on this table.
struct Golden {
  std::string name;
  std::function<void(Table&)> setup;
  std::vector<std::string> steps;
  std::vector<std::string> statements;
};

// Each case compares both the steps and the SQL in exact order, so a skipped step that still left
// a statement behind would fail here.
TEST(SQLServerRepairEngine, Goldens) {
  const std::string Q = "[sales].[orders]";
  const std::string defaultReason = "la colonne a une valeur par défaut (contrainte DEFAULT) : " + kRefuses;
  const std::string checkReason = "une contrainte de contrôle (CHECK) porte sur cette colonne : " + kRefuses;
  const std::string fkReason = "la colonne fait partie d'une relation (clé étrangère) : " + kRefuses;
  const Golden cases[] = {
      {"a DEFAULT blocks the float change but not the collation change",
       [](Table& t) {
         // Both columns have a DEFAULT. Changing decimal to float is a change of type and is
         // skipped, while the collation change keeps nvarchar(64) and goes through.
         t.have("amount", "decimal(18,2)").hasDefault = true;
         t.have("api_token", "nvarchar(64)").hasDefault = true;
         t.wantFloat("amount");
         t.wantText("api_token");
       },
       {"float amount: " + defaultReason, "collation api_token"},
       {"ALTER TABLE " + Q + " ALTER COLUMN [api_token] nvarchar(64) COLLATE Latin1_General_100_BIN2 NULL"}},
      {"CHECK and foreign keys block float and collation, not NOT NULL before a key",
       [](Table& t) {
         t.have("amount", "decimal(18,2)");
         t.have("api_token", "nvarchar(64)");
         t.have("ref", "decimal(9,0)");
         t.deps("amount").check = true;
         t.deps("api_token").check = true;
         t.facts.fkColumns = {"ref"};
         // The column is wanted both as float and as the key. The float step is skipped because of
         // the CHECK, so the key's own ALTER must restate decimal(18,2) and change nothing but the
         // nullability.
         t.wantFloat("amount").IsPrimaryKey = true;
         t.wantText("api_token");
         t.wantFloat("ref");
       },
       {"float amount: " + checkReason, "collation api_token: " + checkReason, "float ref: " + fkReason,
        "primary_key amount"},
       {"ALTER TABLE " + Q + " ALTER COLUMN [amount] decimal(18,2) NOT NULL",
        "ALTER TABLE " + Q + " ADD CONSTRAINT [PK_orders] PRIMARY KEY ([amount])"}},
      {"a unique index blocks the float change",
       [](Table& t) {
         t.have("amount", "decimal(18,2)");
         auto d = plainIndex("UX_amount", {"amount"});
         // Being unique is enough to block, even though plainIndex marks the definition
         // recreatable. Distinct decimals can meet as floats: 9999999999999999.01 and
         // 9999999999999999.02 round to the same value, and a unique index could then not be
         // rebuilt.
         d.unique = true;
         t.index(d);
         t.wantFloat("amount");
       },
       {"float amount: l'index unique « UX_amount » dépend de cette colonne : l'application ne sait supprimer puis "
        "recréer à l'identique qu'un index simple (ni unique, ni filtré, ni cluster)"},
       {}},
      {"a recreatable unique index is dropped and recreated for a collation change",
       [](Table& t) {
         t.have("api_token", "nvarchar(64)");
         auto d = plainIndex("UX_token", {"api_token"});
         d.unique = true;
         // The filter text is written back as recorded, with its own parentheses, so the expected
         // CREATE adds none around it.
         d.filter = "([api_token] IS NOT NULL)";
         // No column fact exists for note: the recreated statement takes its included columns from
         // the index definition alone.
         d.includes = {"note"};
         d.keys[0].desc = true;
         t.index(d);
         t.wantText("api_token");
       },
       {"collation api_token"},
       {"DROP INDEX [UX_token] ON " + Q,
        "ALTER TABLE " + Q + " ALTER COLUMN [api_token] nvarchar(64) COLLATE Latin1_General_100_BIN2 NULL",
        "CREATE UNIQUE INDEX [UX_token] ON " + Q +
            " ([api_token] DESC) INCLUDE ([note]) WHERE ([api_token] IS NOT NULL)"}},
      {"a recreatable unique index is dropped and recreated for NOT NULL, on a table with a clustered index",
       [](Table& t) {
         t.have("code", "varchar(10)");
         t.have("id", "int");
         auto d = plainIndex("UX_code", {"code"});
         d.unique = true;
         t.index(d);
         auto c = plainIndex("CX_id", {"id"});
         // A table can have only one clustered index, so with CX_id in place the new key has to be
         // NONCLUSTERED. CX_id is on id, not on the altered column, so it need not be recreatable.
         c.clustered = true;
         c.recreatable = false;
         t.index(c);
         t.want("code", "varchar", 10).IsPrimaryKey = true;
       },
       {"primary_key code"},
       {"DROP INDEX [UX_code] ON " + Q,
        "ALTER TABLE " + Q + " ALTER COLUMN [code] varchar(10) COLLATE French_CI_AS NOT NULL",
        "ALTER TABLE " + Q + " ADD CONSTRAINT [PK_orders] PRIMARY KEY NONCLUSTERED ([code])",
        "CREATE UNIQUE INDEX [UX_code] ON " + Q + " ([code])"}},
      {"an index that cannot be recreated blocks the key",
       [](Table& t) {
         t.have("code", "int");
         auto d = plainIndex("IX_code", {"code"});
         // The column must become NOT NULL before it can be a key, and that needs this index
         // dropped. As it could not be put back, the whole key step is skipped and nothing is
         // dropped.
         d.recreatable = false;
         t.index(d);
         t.want("code", "int").IsPrimaryKey = true;
       },
       {"primary_key code: la colonne « code » devrait d'abord devenir NOT NULL, ce que SQL Server refuse : l'index "
        "particulier (partitionné, compressé, désactivé ou aux options spéciales) « IX_code » dépend de cette colonne "
        ": l'application ne sait pas le supprimer puis le recréer à l'identique"},
       {}},
      {"a nullable key column whose type cannot be restated blocks the key",
       [](Table& t) {
         // ALTER COLUMN has to repeat the full type even to change nullability alone. The
         // norestate mark says this type cannot be written out again, so the key is given up.
         t.have("stamp", "timestamp").ext["norestate"] = "1";
         t.want("stamp", "int").IsPrimaryKey = true;
       },
       {"primary_key stamp: le type de la colonne « stamp » ne peut pas être répété à l'identique pour la rendre NOT "
        "NULL : l'application ne la modifie pas seule"},
       {}},
      {"a binary collation needs nothing; a locked or unrestatable column is skipped",
       [](Table& t) {
         // Already binary, so this column gives no step at all, not even a skipped one. That is
         // why the expected list begins with secret.
         t.have("api_token", "nvarchar(64)").collation = "Latin1_General_BIN2";
         t.have("secret", "nvarchar(64)").ext["norestate"] = "1";
         t.have("amount", "decimal(18,2)");
         t.locked["amount"] = "choisi à la main";
         t.wantText("api_token");
         t.wantText("secret");
         t.wantFloat("amount");
       },
       {"collation secret: le type de la colonne ne peut pas être répété à l'identique : l'application ne la modifie "
        "pas seule",
        "float amount: choisi à la main"},
       {}},
      {"a column made float then NOT NULL keeps float in its second ALTER",
       [](Table& t) {
         t.have("amount", "decimal(18,2)");
         // Two ALTERs touch the same column. The second must name float, the type left by the
         // first; restating the recorded decimal(18,2) would undo the change.
         t.wantFloat("amount").IsPrimaryKey = true;
       },
       {"float amount", "primary_key amount"},
       {"ALTER TABLE " + Q + " ALTER COLUMN [amount] float NULL",
        "ALTER TABLE " + Q + " ALTER COLUMN [amount] float NOT NULL",
        "ALTER TABLE " + Q + " ADD CONSTRAINT [PK_orders] PRIMARY KEY ([amount])"}},
      {"an index on two key columns is dropped and recreated once",
       [](Table& t) {
         t.have("a", "int");
         t.have("b", "int");
         // Both altered columns depend on this index, but it must be dropped once before the first
         // ALTER and created once after the key. A second DROP of the same name would fail.
         t.index(plainIndex("IX_ab", {"a", "b"}));
         t.want("a", "int").IsPrimaryKey = true;
         t.want("b", "int").IsPrimaryKey = true;
       },
       {"primary_key a, b"},
       {"DROP INDEX [IX_ab] ON " + Q, "ALTER TABLE " + Q + " ALTER COLUMN [a] int NOT NULL",
        "ALTER TABLE " + Q + " ALTER COLUMN [b] int NOT NULL",
        "ALTER TABLE " + Q + " ADD CONSTRAINT [PK_orders] PRIMARY KEY ([a], [b])",
        "CREATE INDEX [IX_ab] ON " + Q + " ([a], [b])"}},
      {"a unique index is filtered on its nullable columns outside the key; a plain one never",
       [](Table& t) {
         t.have("a", "int", false);
         t.have("b", "int");
         t.have("k", "int");
         t.want("a", "int");
         t.want("b", "int");
         t.want("k", "int").IsPrimaryKey = true;
         // SQL Server counts two NULLs as equal in a unique index, so the filter lets several rows
         // have no b. Column a is already NOT NULL and needs no filter.
         t.wantIndex("UX_ab", true, {"a", "b"});
         // Column k is nullable in the facts, but the key planned before this index makes it NOT
         // NULL, so only b appears in the filter.
         t.wantIndex("UX_kb", true, {"k", "b"});
         t.wantIndex("IX_b", false, {"b"});
       },
       {"primary_key k", "index a, b", "index k, b", "index b"},
       {"ALTER TABLE " + Q + " ALTER COLUMN [k] int NOT NULL",
        "ALTER TABLE " + Q + " ADD CONSTRAINT [PK_orders] PRIMARY KEY ([k])",
        "CREATE UNIQUE INDEX [UX_ab] ON " + Q + " ([a], [b]) WHERE [b] IS NOT NULL",
        "CREATE UNIQUE INDEX [UX_kb] ON " + Q + " ([k], [b]) WHERE [b] IS NOT NULL",
        "CREATE INDEX [IX_b] ON " + Q + " ([b])"}},
      {"names holding ] are doubled everywhere",
       [](Table& t) {
         // Inside brackets a closing bracket is written twice, so the name x] becomes [x]]]: the
         // doubled bracket, then the one that closes the quoting.
         t.ns = "s]";
         t.name = "o]";
         t.have("x]", "decimal(9,2)");
         t.index(plainIndex("IX]", {"x]"}));
         t.wantFloat("x]");
       },
       {"float x]"},
       {"DROP INDEX [IX]]] ON [s]]].[o]]]", "ALTER TABLE [s]]].[o]]] ALTER COLUMN [x]]] float NULL",
        "CREATE INDEX [IX]]] ON [s]]].[o]]] ([x]]])"}},
  };
  for (const auto& c : cases) {
    // A fresh Table for each case keeps the facts and the shared extension object of one case out
    // of the next.
    Table t;
    c.setup(t);
    auto r = t.plan();
    EXPECT_THAT(stepsOf(r), ElementsAreArray(c.steps)) << c.name;
    EXPECT_THAT(r.table.statements, ElementsAreArray(c.statements)) << c.name;
  }
}

// Obstacles are piled up on one column, then removed or added one at a time, so that each call
// shows which reason wins over those still present.
TEST(SQLServerRepairEngine, AssessGivesTheFirstReasonInOrder) {
  sqlServerFactsExt ext;
  repairColumnFact col{.name = "Amount", .hasDefault = true};
  // The column is called "Amount" but its entry is keyed "amount": the lookup has to go through
  // the lower-case name.
  auto& deps = ext.deps["amount"];
  deps.check = deps.stat = true;
  ext.indexDefs["ix"] = plainIndex("IX", {"Amount"});
  // "ix" has a definition above and "gone" has none, which stands for an index that the catalogue
  // listed but whose details are not known.
  deps.indexes = {"ix", "gone"};

  // A DEFAULT, a statistic and an unknown index are present too, yet the CHECK is reported.
  EXPECT_EQ(sqlServerAssess(ext, 0, false, col).first,
            "une contrainte de contrôle (CHECK) porte sur cette colonne : " + kRefuses);
  // With these arguments neither the CHECK nor the DEFAULT is an obstacle, though both are still
  // set, and the statistic comes ahead of the unknown index.
  EXPECT_EQ(sqlServerAssess(ext, 2, true, col).first,
            "une statistique créée à la main porte sur cette colonne : " + kRefuses);
  deps.stat = false;
  EXPECT_EQ(sqlServerAssess(ext, 2, true, col).first,
            "un index « gone » dépend de cette colonne et n'a pas pu être lu : " + kRefuses);
  // The unknown index is still listed, so this shows that the schema-bound view is reported before
  // it.
  deps.view = true;
  EXPECT_EQ(sqlServerAssess(ext, 2, false, col).first,
            "une vue liée au schéma (SCHEMABINDING) utilise cette colonne : " + kRefuses);
  // The view and the CHECK are still set, so the computed column ranks above both.
  deps.computed = true;
  EXPECT_EQ(sqlServerAssess(ext, 1, false, col).first, "une colonne calculée utilise cette colonne : " + kRefuses);
  // A "special" text outranks every obstacle set so far and is returned as it stands, without the
  // common ending.
  col.ext["special"] = "spéciale";
  EXPECT_EQ(sqlServerAssess(ext, 1, false, col).first, "spéciale");

  sqlServerFactsExt clean;
  clean.indexDefs["ix"] = plainIndex("IX", {"Amount"});
  clean.deps["amount"].indexes = {"ix"};
  // An empty reason means that the change may go ahead, and the second value then lists the index
  // definitions to drop and recreate around it.
  auto [reason, defs] = sqlServerAssess(clean, 0, false, repairColumnFact{.name = "amount"});
  EXPECT_EQ(reason, "");
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "IX");
}

// ---- identity ----

Table identityTable() {
  Table t;
  // The apostrophes tell two kinds of quoting apart: a bracketed name leaves them as they are,
  // while an N'...' string must double them.
  t.ns = "sa'les";
  t.name = "or'ders";
  t.have("id", "int");
  // A line break in a name is legal inside brackets and must survive in the statements, or they
  // would name another column.
  t.have("label\nx", "nvarchar(40)", false);
  auto& qty = t.have("qty", "decimal(9,2)");
  qty.hasDefault = true;
  qty.defaultValue = "((0))";
  // The recorded name is reused when the DEFAULT is rebuilt. The flag column has none, so its
  // constraint gets a name made from the table and column: DF_or'ders_flag.
  qty.ext["default_name"] = "DF_qty";
  auto& flag = t.have("flag", "bit", false);
  flag.hasDefault = true;
  flag.defaultValue = "((1))";
  auto d = plainIndex("IX_label", {"label\nx"});
  d.includes = {"qty"};
  t.index(d);
  // IsPrimaryKey is not set: a key on id is still planned, because the auto-number implies it.
  t.want("id", "int").IsAutoIncr = true;
  t.want("label\nx", "varchar", 40);
  // This index does not exist yet, so the rebuild script must create it along with the existing
  // IX_label.
  t.wantIndex("IX_qty", false, {"qty"});
  return t;
}

TEST(SQLServerRepairEngine, AnIntegerAutoNumberIsSkippedWithARebuildScript) {
  auto r = identityTable().plan();
  // The plan also holds steps for the key and the new index, so the auto-number step is picked out
  // by its kind.
  std::vector<RepairStep> identity;
  for (const auto& s : r.table.steps)
    if (s.Kind == "auto_increment") identity.push_back(s);
  ASSERT_EQ(identity.size(), 1u);
  const auto& step = identity[0];
  EXPECT_TRUE(step.Skipped);
  EXPECT_EQ(step.From, "int");
  EXPECT_EQ(step.To, "int IDENTITY(1,1)");
  EXPECT_EQ(step.SkipReason,
            "SQL Server ne sait pas ajouter IDENTITY à une colonne existante : il faut reconstruire la table (nouvelle "
            "table avec IDENTITY, copie des lignes, remplacement). L'application ne le fait pas seule : le script est "
            "donné dans les détails, à relire et à exécuter vous-même après une sauvegarde.");

  // The key on id is planned first (the auto-number is the implied key), then the index on qty.
  const std::string T = "[sa'les].[or'ders]", N = "[sa'les].[or'ders_nouvelle]";
  // The order matters. IDENTITY_INSERT lets the copy keep the existing ids, and the reseed then
  // makes new numbers follow the highest one. The old table must go before the rename frees its
  // name, and before DF_qty can be added again, since constraint names are unique within a schema.
  // sp_rename takes the new name as a plain string: brackets there would become part of the name.
  EXPECT_EQ(step.ManualSQL,
            "-- Reconstruction de " + T +
                " avec une colonne IDENTITY. L'application ne l'exécute pas : à relire et à adapter.\n"
                "-- Faites une sauvegarde d'abord. La colonne [id] ne doit contenir ni valeur vide (NULL) ni doublon.\n"
                "-- Les clés étrangères qui partent de cette table ou y arrivent, les déclencheurs et les droits ne "
                "sont pas recopiés : à recréer vous-même.\n"
                "BEGIN TRANSACTION;\n"
                "CREATE TABLE " +
                N +
                " (\n"
                "  [id] int IDENTITY(1,1) NOT NULL,\n"
                "  [label\nx] nvarchar(40) COLLATE French_CI_AS NOT NULL,\n"
                "  [qty] decimal(9,2) NULL,\n"
                "  [flag] bit NOT NULL\n"
                ");\n"
                "SET IDENTITY_INSERT " +
                N +
                " ON;\n"
                "INSERT INTO " +
                N + " ([id], [label\nx], [qty], [flag]) SELECT [id], [label\nx], [qty], [flag] FROM " + T +
                ";\n"
                "SET IDENTITY_INSERT " +
                N +
                " OFF;\n"
                "DBCC CHECKIDENT (N'[sa''les].[or''ders_nouvelle]', RESEED);\n"
                "DROP TABLE " +
                T +
                ";\n"
                "EXEC sp_rename N'sa''les.or''ders_nouvelle', N'or''ders';\n"
                "CREATE INDEX [IX_label] ON " +
                T +
                " ([label\nx]) INCLUDE ([qty]);\n"
                "ALTER TABLE " +
                T +
                " ADD CONSTRAINT [PK_or'ders] PRIMARY KEY ([id]);\n"
                "CREATE INDEX [IX_qty] ON " +
                T +
                " ([qty]);\n"
                "ALTER TABLE " +
                T +
                " ADD CONSTRAINT [DF_qty] DEFAULT ((0)) FOR [qty];\n"
                "ALTER TABLE " +
                T +
                " ADD CONSTRAINT [DF_or'ders_flag] DEFAULT ((1)) FOR [flag];\n"
                "COMMIT TRANSACTION;\n");
}

// A line break ends a "--" comment, so the rest of a name printed raw there would be run as SQL.
TEST(SQLServerRepairEngine, ScriptCommentLinesNeverCarryALineBreakOfAName) {
  Table t = identityTable();
  t.ns = "";
  t.name = "x\n DROP TABLE y --";
  // The fact and the expected column are renamed together; if only one were, the column would have
  // no fact and no auto-number step would be planned.
  t.facts.columns[0].name = "id\r\nGO";
  t.schema.Columns->at(0).Name = "id\r\nGO";
  auto r = t.plan();
  std::string script;
  for (const auto& s : r.table.steps)
    if (s.Kind == "auto_increment") script = s.ManualSQL;
  // The script is cut at each line feed, so a break left inside a comment would shift the lines
  // checked below.
  std::istringstream lines(script);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  // Each break character turns into one space: "x\n DROP" gets two with the space already there.
  // An empty namespace leaves out the schema part.
  EXPECT_EQ(all[0],
            "-- Reconstruction de [x  DROP TABLE y --] avec une colonne IDENTITY. L'application ne l'exécute "
            "pas : à relire et à adapter.");
  // The pair \r\n becomes two spaces, which shows that the carriage return is replaced as well as
  // the line feed.
  EXPECT_EQ(all[1],
            "-- Faites une sauvegarde d'abord. La colonne [id  GO] ne doit contenir ni valeur vide (NULL) ni "
            "doublon.");
  // Without a namespace the new table is renamed by its bare name.
  EXPECT_THAT(script,
              ::testing::HasSubstr("EXEC sp_rename N'x\n DROP TABLE y --_nouvelle', N'x\n DROP TABLE y --';\n"));
}

// Column indexes follow identityTable: 0 is id, 1 the label, 2 qty and 3 flag. The reason
// "rebuild" is a marker for the long rebuild message, not a text to match.
TEST(SQLServerRepairEngine, OtherAutoNumberCases) {
  struct Case {
    std::string name;
    std::function<void(Table&)> setup;
    std::string reason;  // empty: no step
    // False in every case here: a script is worth giving only when each column can be written out
    // again in a new CREATE TABLE, which a computed, sparse or unrestatable column prevents.
    bool script;
  } cases[] = {
      {"decimal", [](Table& t) { t.facts.columns[0].dataType = "decimal"; },
       "la colonne n'est pas un entier simple : l'application ne la change pas seule", false},
      {"another identity", [](Table& t) { t.facts.columns[3].identity = true; },
       "la colonne « flag » est déjà IDENTITY : une table n'en porte qu'une", false},
      {"identity already", [](Table& t) { t.facts.columns[0].identity = true; }, "", false},
      {"computed column", [](Table& t) { t.facts.columns[2].generated = "computed"; }, "rebuild", false},
      {"sparse column", [](Table& t) { t.facts.columns[2].ext["special"] = "éparse"; }, "rebuild", false},
      {"unrestatable column", [](Table& t) { t.facts.columns[2].ext["norestate"] = "1"; }, "rebuild", false},
      {"no fact", [](Table& t) { t.schema.Columns->at(0).Name = "other"; }, "", false},
  };
  for (const auto& c : cases) {
    Table t = identityTable();
    c.setup(t);
    auto r = t.plan();
    std::vector<RepairStep> identity;
    for (const auto& s : r.table.steps)
      if (s.Kind == "auto_increment") identity.push_back(s);
    // No step at all is expected, as opposed to a skipped one: either the column is already
    // IDENTITY or the expected column has no matching fact.
    if (c.reason.empty()) {
      EXPECT_THAT(identity, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(identity.size(), 1u) << c.name;
    EXPECT_TRUE(identity[0].Skipped) << c.name;
    if (c.reason != "rebuild") EXPECT_EQ(identity[0].SkipReason, c.reason) << c.name;
    else
      EXPECT_THAT(identity[0].SkipReason, ::testing::StartsWith("SQL Server ne sait pas ajouter IDENTITY")) << c.name;
    // Checked for the "rebuild" cases too: they explain that the table must be rebuilt, yet come
    // with no script.
    EXPECT_EQ(!identity[0].ManualSQL.empty(), c.script) << c.name;
  }
}

// ---- errors ----

Error odbcRecord(std::string state, std::int64_t native) {
  // One diagnostic record, wrapped in context as a failed call would be, so the classifier has to
  // look through the wrapping to find the state and the native number.
  return Error::typed(odbc::Error{"SQLExecute", {{std::move(state), native, "message"}}}).wrap("sqlserver: exec sql");
}

// A refusal needs an ODBC record with a native number and a state outside the connection and
// timeout classes. A number alone is not enough: 08001 with 17 stays uncertain, since the link may
// have failed before the outcome was known.
TEST(SQLServerRepairEngine, ClassifyErrorRefusesOnlyTheServersOwnErrors) {
  struct Case {
    std::string name;
    Error err;
    repairErrorClass want;
  } cases[] = {
      {"server error", odbcRecord("42000", 5074), repairErrorClass::repairRefused},
      {"constraint violation", odbcRecord("23000", 1505), repairErrorClass::repairRefused},
      {"record through the SQL layer",
       sql::engine_error({.engine = "odbc", .message = "m", .sqlstate = "42S22", .number = 207}),
       repairErrorClass::repairRefused},
      {"no native number", odbcRecord("HY000", 0), repairErrorClass::repairUncertain},
      {"link failure", odbcRecord("08S01", 20004), repairErrorClass::repairUncertain},
      {"connection class", odbcRecord("08001", 17), repairErrorClass::repairUncertain},
      {"timeout", odbcRecord("HYT00", 1222), repairErrorClass::repairUncertain},
      {"connection timeout", odbcRecord("HYT01", 1), repairErrorClass::repairUncertain},
      {"another engine", sql::engine_error({.engine = "mysql", .sqlstate = "42000", .number = 1064}),
       repairErrorClass::repairUncertain},
      {"bad connection", sql::ErrBadConn().wrap("exec"), repairErrorClass::repairUncertain},
      {"cancelled", Canceled().wrap("exec"), repairErrorClass::repairUncertain},
      {"plain error", Error("driver gave up"), repairErrorClass::repairUncertain},
  };
  const auto& engine = *GetSQLServerRepairEngine();
  for (const auto& c : cases) EXPECT_EQ(engine.ClassifyError(c.err), c.want) << c.name;
}

// A MAX length can be told from the declared type or from the "max" mark, so a bare "varchar" with
// that mark is refused as a key too. A bounded nvarchar(50) is accepted.
TEST(SQLServerRepairEngine, NonKeyableTypes) {
  const auto& engine = *GetSQLServerRepairEngine();
  EXPECT_TRUE(engine.NonKeyable({.columnType = "xml", .dataType = "xml"}));
  EXPECT_TRUE(engine.NonKeyable({.columnType = "geography", .dataType = "geography"}));
  EXPECT_TRUE(engine.NonKeyable({.columnType = "nvarchar(MAX)", .dataType = "nvarchar"}));
  EXPECT_TRUE(engine.NonKeyable({.columnType = "varchar", .dataType = "varchar", .ext = {{"max", "1"}}}));
  EXPECT_FALSE(engine.NonKeyable({.columnType = "nvarchar(50)", .dataType = "nvarchar"}));
  // SQL Server identifiers hold at most 128 characters, so a name of 140 is cut down.
  EXPECT_EQ(engine.IndexName({.Name = std::string(140, 'i')}).size(), 128u);
}

// ---- application on the stand-in ----

// Two tables of dbo, t1 (object 1) and t2 (object 2), each with one decimal column expected as float.
class SQLServerApply : public SQLServerDestinationTest {
 protected:
  void SetUp() override {
    SQLServerDestinationTest::SetUp();
    scriptEmptyTable();
    // The handler answers the two queries that differ between the tables. Returning nullopt passes
    // a call on, so the other catalogue queries keep the empty answers scripted just above.
    script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
      // SET and ALTER statements carry no arguments, and arg() would throw on them through at().
      if (c.args.empty()) return std::nullopt;
      const auto arg = [&](std::size_t i) { return sql::to_string(c.args.at(i).value); };
      // Argument 0 is the schema and 1 the table, in the order of the markers in kObjectID. The id
      // given here comes back as argument 0 of the columns query.
      if (c.text == kObjectID) return arg(1) == "t1" ? one(std::int64_t{1}) : one(std::int64_t{2});
      if (c.text == kColumns)
        return columnRows({{.id = 1,
                            .name = arg(0) == "1" ? "amount" : "price",
                            .systemType = "decimal",
                            .declaredType = "decimal",
                            .maxLength = 9,
                            .precision = 18,
                            .scale = 2}});
      return std::nullopt;
    });
    // The ALTER of t1 is left out on purpose: the test scripts its own answer for it, a refusal.
    for (const char* s :
         {"SET LOCK_TIMEOUT 60000", "SET XACT_ABORT ON", "SET XACT_ABORT OFF", "SET LOCK_TIMEOUT -1", kAlterT2})
      script->on(s, Response::affected(0));
    for (const auto& [table, column] : {std::pair{"T1", "amount"}, std::pair{"T2", "price"}}) {
      auto schema = std::make_shared<driver::TableSchema>();
      schema->Name = table;
      schema->Columns = std::vector<driver::ColumnInfo>{{.Name = column, .DataType = "double"}};
      // The label is "T1" and the physical name "t1", so the test can tell which of the two a
      // message or a statement uses.
      in.Tables.push_back({table, "dbo", unicode::to_lower(table), schema, {}});
    }
  }

  // The calls of the repair session's connection, from its first setting on.
  std::vector<std::string> sessionTranscript() const {
    using K = sqlscript::Call::Kind;
    // This is a local copy, so the iterators below stay valid whatever the script records later.
    auto calls = script->calls();
    auto first = std::find_if(calls.begin(), calls.end(),
                              [](const sqlscript::Call& c) { return c.text == "SET LOCK_TIMEOUT 60000"; });
    std::vector<std::string> out;
    if (first == calls.end()) return out;
    for (auto it = first; it != calls.end(); ++it) {
      // Calls on other pooled connections, such as catalogue reads, are dropped so that the list
      // shows a single session in order.
      if (it->conn != first->conn) continue;
      if (it->kind == K::Exec || it->kind == K::Query) out.push_back(it->text);
      if (it->kind == K::Begin) out.push_back("BEGIN");
      if (it->kind == K::Commit) out.push_back("COMMIT");
      if (it->kind == K::Rollback) out.push_back("ROLLBACK");
    }
    return out;
  }

  static constexpr const char* kAlterT1 = "ALTER TABLE [dbo].[t1] ALTER COLUMN [amount] float NULL";
  static constexpr const char* kAlterT2 = "ALTER TABLE [dbo].[t2] ALTER COLUMN [price] float NULL";
  RepairInput in{.SGBD = domain::SGBDType("sqlserver")};
};

// Shows that each table has its own transaction: the refusal of t1 undoes t1 alone and does not
// stop t2.
TEST_F(SQLServerApply, ARefusedTableIsRolledBackAndTheNextOneApplied) {
  // A 42000 state with a native number is classed as a refusal by the server, not as an uncertain
  // outcome, which is why the run may go on.
  script->on(kAlterT1, Response::fails(odbcRecord("42000", 5074)));
  auto plan = PlanSchemaRepair(ctx, db, in);
  CVX_ASSERT_OK(plan);
  EXPECT_EQ(plan->Engine, "sqlserver");
  EXPECT_THAT(plan->Statements, ElementsAre(kAlterT1, kAlterT2));

  // Forgets the calls made while planning, so that the transcript below covers the application
  // alone.
  script->clear_calls();
  std::vector<std::string> refused;
  auto applied = ApplySchemaRepair(ctx, db, in, plan->Hash,
                                   [&](const std::string& table, const Error&) { refused.push_back(table); });
  // A refused table is not an error of the run: it is told through the outcome and the callback.
  ASSERT_FALSE(applied.error) << applied.error->text();
  EXPECT_EQ(applied.outcome.FailedStep, "T1");
  EXPECT_FALSE(applied.outcome.Unknown);
  // Only the ALTER of t2 counts, as that of t1 was rolled back.
  EXPECT_EQ(applied.outcome.Executed, 1);
  EXPECT_EQ(applied.outcome.Failure,
            "La destination a refusé la modification de la table « T1 » : cette table n'a pas été modifiée. Les "
            "autres tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.");
  EXPECT_THAT(refused, ElementsAre("T1"));
  // The session settings are made once, before the first transaction, and undone after the last
  // one, in reverse order. A lock timeout of -1 is SQL Server's default, to wait without limit, so
  // the connection goes back to the pool without the 60-second limit.
  EXPECT_THAT(sessionTranscript(),
              ElementsAre("SET LOCK_TIMEOUT 60000", "SET XACT_ABORT ON", "BEGIN", kAlterT1, "ROLLBACK", "BEGIN",
                          kAlterT2, "COMMIT", "SET XACT_ABORT OFF", "SET LOCK_TIMEOUT -1"));
  // The session's connection must have been handed back to the pool, even after a refusal.
  EXPECT_EQ(db->stats().in_use, 0);
}

}  // namespace
}  // namespace cvx::transfer::sqlserver_test
