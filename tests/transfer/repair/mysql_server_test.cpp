// The MySQL repair engine on the MariaDB test server: catalogue reads, plans compared with the statements
// they must produce, applications verified on the tables, and the errors the server really gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/matchers.hpp"

#include "base/format.hpp"
#include "sql/mysql/mysql.hpp"
#include "transfer/fixture.hpp"
#include "transfer/mariadb_scratch.hpp"
#include "transfer/repair/mysql/catalogue.hpp"
#include "transfer/repair/mysql/engine.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A step as one line: kind, column, from -> to, and the skip reason.
std::string Line(const RepairStep& s) {
  // An empty From still leaves its space, so a key that does not exist yet reads "primary_key id [
  // -> PRIMARY KEY (id)]"; the expected lines below rely on that spacing.
  std::string out = s.Kind + " " + s.Column + " [" + s.From + " -> " + s.To + "]";
  // The reason follows the Skipped flag, not the text, so an expected line without a colon also
  // asserts that the step is to be carried out.
  if (s.Skipped) out += ": " + s.SkipReason;
  return out;
}

// Plan order is kept, so comparing with ElementsAreArray checks the order of the steps as well as
// their content.
std::vector<std::string> Lines(const RepairPlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Steps) out.push_back(Line(s));
  return out;
}

// Builds what the program wants of one destination table. An empty ns means the connection's
// current database, and locked maps a column name to the reason why it must stay as it is.
RepairTable Table(const std::string& name, driver::TableSchema schema, std::string ns = "",
                  std::map<std::string, std::string> locked = {}) {
  // The source name differs from the destination name on purpose: a message that says "src_r1"
  // instead of "r1" shows which of the two it was built from.
  return {.SourceName = "src_" + name,
          .Namespace = std::move(ns),
          .Name = name,
          .Schema = std::make_shared<driver::TableSchema>(std::move(schema)),
          .Locked = std::move(locked)};
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty from would match at each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

// The tests lean on what the base provides: db for the pool, ctx for the calls, Exec for setup
// statements and scratch_ for the name and server of the database they work in.
class MySQLRepairServerTest : public MariaDBScratchTest<MySQLRepairServerTest> {
 protected:
  // Gives the first value of each row as text, in the order of the query, so a caller that
  // compares lists needs an ORDER BY or a single row.
  std::vector<std::string> Column(const std::string& query) {
    std::vector<std::string> out;
    auto rows = db->query(ctx, query);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds rows.
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // hence the explicit return before rows is dereferenced.
    if (!rows) return out;
    while (rows->next()) out.push_back(sql::to_string(rows->values()[0]));
    // The loop also ends when reading breaks off, so a short list could pass for a complete one
    // without this check.
    EXPECT_TRUE(rows->err().has_value());
    return out;
  }
  // The destination type is "mariadb" although the plans are expected to name the engine "mysql":
  // both destination types are served by the same engine.
  RepairInput Input(std::vector<RepairTable> tables) { return {domain::SGBDType("mariadb"), std::move(tables)}; }
};

TEST_F(MySQLRepairServerTest, ReadsTheCatalogue) {
  // The order matters because of the foreign keys: cat_parent must exist before cat, and cat
  // before cat_child. This puts cat on both sides of a relation, through pk as the referring
  // column and through id as the referenced one.
  Exec({"CREATE TABLE cat_parent (k INT PRIMARY KEY)",
        "CREATE TABLE cat (id INT NOT NULL, price_total DECIMAL(10,2) DEFAULT 0.00 COMMENT 'prix', n INT, "
        "label VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT 'x', "
        "twice INT AS (n * 2) VIRTUAL, hidden INT INVISIBLE, "
        "changed TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, pk INT, "
        "PRIMARY KEY (id), UNIQUE KEY u_ln (label, n), KEY a_n (n), CONSTRAINT ck CHECK (price_total > 0), "
        "FOREIGN KEY (pk) REFERENCES cat_parent (k))",
        "CREATE TABLE cat_child (ref INT, FOREIGN KEY (ref) REFERENCES cat (id))"});
  sqlRepairDestination dest(db);

  auto facts = dest.tableFacts(ctx, "", "cat");
  CVX_ASSERT_OK(facts);
  ASSERT_TRUE(facts->exists);
  EXPECT_EQ(facts->rows, 0);
  std::vector<std::string> cols;
  // One line per column, with the default written as flag:text. In
  // "price_total|decimal(10,2)|decimal||true|true:0.00|prix||" the empty fourth field is the
  // collation, which a number does not have.
  for (const auto& c : facts->columns)
    cols.push_back(cvx::sprintf("%s|%s|%s|%s|%v|%v:%s|%s|%s|%s", c.name, c.columnType, c.dataType, c.collation,
                                c.nullable, c.hasDefault, c.defaultValue, c.comment, c.extra, c.generated));
  // MariaDB gives defaults as expression text: the string x arrives with its quotes, and a
  // nullable column without a default arrives as the word NULL. That word must not count as a
  // default, hence "false:NULL", while id, NOT NULL without default, has no text at all.
  EXPECT_THAT(
      cols,
      ElementsAre("id|int(11)|int||false|false:|||", "price_total|decimal(10,2)|decimal||true|true:0.00|prix||",
                  "n|int(11)|int||true|false:NULL|||", "label|varchar(20)|varchar|utf8mb4_general_ci|false|true:'x'|||",
                  "twice|int(11)|int||true|false:NULL||virtual generated|`n` * 2",
                  "hidden|int(11)|int||true|false:NULL||invisible|",
                  "changed|timestamp|timestamp||false|true:current_timestamp()||on update "
                  "current_timestamp()|",
                  "pk|int(11)|int||true|false:NULL|||"));
  // Each index becomes one string with its columns in key order, so "u_ln(label,n)" would fail if
  // the order of the two columns were lost.
  std::vector<std::string> idx;
  for (const auto& i : facts->indexes) {
    std::string cols;
    for (const auto& c : i.columns) cols += (cols.empty() ? "" : ",") + c;
    idx.push_back(i.name + "(" + cols + ")" + (i.unique ? " unique" : ""));
  }
  // The names sort without regard to case, which is why pk comes before PRIMARY. The index pk was
  // not declared: the server adds it to support the foreign key on that column.
  EXPECT_THAT(idx, ElementsAre("a_n(n)", "pk(pk)", "PRIMARY(id) unique", "u_ln(label,n) unique"));
  // Both ends of a relation are listed: pk refers to cat_parent, and id is referred to by
  // cat_child. Changing the type of either would break the match between the two columns.
  EXPECT_THAT(facts->fkColumns, ElementsAre("id", "pk"));

  // The namespace written out finds the same table; a missing table is no error.
  auto named = dest.tableFacts(ctx, scratch_->name, "cat");
  CVX_ASSERT_OK(named);
  EXPECT_EQ(named->columns.size(), facts->columns.size());
  EXPECT_THAT(dest.tableFacts(ctx, "", "no_such_table"),
              IsOkAndHolds(::testing::Field(&repairTableFacts::exists, false)));

  // CHECK mentions are substring searches: "price" is mentioned through price_total.
  EXPECT_THAT(columnCheckMentions(ctx, *db, "", "cat", "PRICE"), IsOkAndHolds(true));
  // The letter n does not occur in the clause on price_total, so the substring search finds
  // nothing, although the generated column twice does use n.
  EXPECT_THAT(columnCheckMentions(ctx, *db, scratch_->name, "cat", "n"), IsOkAndHolds(false));
}

TEST_F(MySQLRepairServerTest, ProbesCountDuplicatesAndNulls) {
  // Column c is NULL in the second and third rows, b in the third and fourth, and the pair (3, 3)
  // in a and b occurs twice. The expected answers below come from these six rows.
  Exec({"CREATE TABLE probe (a INT, b INT, c INT)",
        "INSERT INTO probe VALUES (1, 1, 1), (1, 2, NULL), (2, NULL, NULL), (2, NULL, 5), (3, 3, 3), (3, 3, 4)"});
  sqlRepairDestination dest(db);
  // For a primary key a NULL is as bad as a duplicate; for a unique index, rows with a NULL in one
  // of the columns do not count, since MySQL lets them repeat.
  struct Case {
    std::vector<std::string> columns;
    uniqueKind kind;
    bool want;
  };
  constexpr auto key = uniqueKind::primaryKey, index = uniqueKind::uniqueIndex;
  // For b and c as an index, the rows without NULL are (1, 1), (3, 3) and (3, 4). They all differ,
  // so the answer is false even though b alone holds 3 twice.
  const Case cases[] = {
      {{"a", "b"}, key, true},     // NULLs in b
      {{"a", "b"}, index, true},   // (3, 3) twice
      {{"a", "c"}, key, true},     // NULLs in c
      {{"a", "c"}, index, false},  // no duplicate among rows without NULL
      {{"b", "c"}, index, false},
  };
  for (const auto& c : cases)
    EXPECT_THAT(dest.isNotUnique(ctx, "", "probe", c.columns, c.kind), IsOkAndHolds(c.want))
        << c.columns[0] << "," << c.columns[1] << " unique index=" << (c.kind == index);
  EXPECT_THAT(dest.nullCount(ctx, scratch_->name, "probe", "c"), IsOkAndHolds(2));
  // Error 1146 is the server's "table doesn't exist". Counting NULLs passes it on, whereas
  // tableFacts reports a missing table as a normal result.
  EXPECT_THAT(dest.nullCount(ctx, "", "no_such_table", "c"), ErrorText(HasSubstr("1146")));
}

// Plans of one table each, compared line by line with the steps and statements they must hold.
TEST_F(MySQLRepairServerTest, PlansTheExpectedStatements) {
  using fixture::Col;
  // A text default blocks the collation change of secret_hash, while the plain numeric default of
  // f1.c is carried over into the new definition. Both behaviours are expected below.
  const std::string kHasDefault = "la colonne a une valeur par défaut : l'application ne la recopie pas seule";
  struct Case {
    const char* name;
    // All cases run in the same scratch database and nothing drops their tables in between, so a
    // new case needs table names that no other case uses.
    std::vector<std::string> setup;
    RepairTable table;
    // Skipped steps are listed too, with their reason, so the user can see what was left alone. A
    // column that already fits has no line, such as jti in c1, which is binary from the start.
    std::vector<std::string> steps;
    // The steps of one table share a single ALTER TABLE. The server accepts AUTO_INCREMENT only on
    // a column that is a key, so in a1 the MODIFY and the ADD PRIMARY KEY have to arrive together.
    // With nothing but skipped steps, the list is empty.
    std::vector<std::string> statements;  // "{ns}" stands for the scratch database
  };
  // Some cases turn on small details. In f2 the program's column L matches the destination's l and
  // its lock, and the step shows the destination's spelling. In a2 the index k_id leads with id,
  // so a usable key exists and the three NULLs are what blocks auto-increment. In a4 the key is
  // (x, id), which does not start with id. In a5 the key is still added although auto-increment is
  // skipped: one skipped step does not hold back the others.
  const Case cases[] = {
      {"decimal columns become DOUBLE",
       {"CREATE TABLE f1 (id INT PRIMARY KEY, c DECIMAL(10,2) NOT NULL DEFAULT '0.00', n DECIMAL(10,2))"},
       Table("f1", fixture::Table("f1", {{.name = "id", .key = true},
                                         {.name = "c", .type = "double", .kind = "float64"},
                                         {.name = "n", .type = "double", .kind = "float64"}})),
       {"float c [decimal(10,2) -> double]", "float n [decimal(10,2) -> double]"},
       {"ALTER TABLE `f1` MODIFY COLUMN `c` DOUBLE NOT NULL DEFAULT 0.00, MODIFY COLUMN `n` DOUBLE"}},
      {"decimal columns the program leaves alone",
       {"CREATE TABLE f2p (k DECIMAL(10,2) PRIMARY KEY)",
        "CREATE TABLE f2 (id INT PRIMARY KEY, e DECIMAL(10,2) DEFAULT (1+1), m DECIMAL(10,2) COMMENT 'note', "
        "k DECIMAL(10,2), p DECIMAL(10,2), l DECIMAL(10,2), CONSTRAINT ck CHECK (p > 0), "
        "FOREIGN KEY (k) REFERENCES f2p (k))"},
       Table("f2",
             fixture::Table("f2", {{.name = "id", .key = true},
                                   {.name = "e", .type = "double", .kind = "float64"},
                                   {.name = "m", .type = "double", .kind = "float64"},
                                   {.name = "k", .type = "double", .kind = "float64"},
                                   {.name = "p", .type = "double", .kind = "float64"},
                                   {.name = "L", .type = "double", .kind = "float64"}}),
             "", {{"l", "choisi par l'utilisateur"}}),
       {"float e [decimal(10,2) -> double]: la valeur par défaut de la colonne n'est pas un nombre simple : "
        "l'application ne la recopie pas seule",
        "float m [decimal(10,2) -> double]: la colonne porte un commentaire, une valeur générée, une mise à jour "
        "automatique ou est invisible : la modifier le ferait perdre, l'application ne le fait pas seule",
        "float k [decimal(10,2) -> double]: la colonne fait partie d'une relation (clé étrangère) : changer son type "
        "est refusé par la destination",
        "float p [decimal(10,2) -> double]: une contrainte de contrôle (CHECK) porte sur cette colonne : la modifier "
        "la supprimerait, l'application ne le fait pas seule",
        "float l [decimal(10,2) -> double]: choisi par l'utilisateur"},
       {}},
      {"token-like columns get a binary collation",
       {"CREATE TABLE c1 (id INT PRIMARY KEY, "
        "api_token VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL, "
        "jti VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, "
        "secret_hash VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci DEFAULT 'x', "
        "label VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)"},
       Table("c1", fixture::Table("c1", {{.name = "id", .key = true},
                                         {.name = "api_token", .type = "varchar", .kind = "string", .length = 64},
                                         {.name = "jti", .type = "varchar", .kind = "string", .length = 64},
                                         {.name = "secret_hash", .type = "varchar", .kind = "string", .length = 64},
                                         {.name = "label", .type = "varchar", .kind = "string", .length = 64}})),
       {"collation api_token [utf8mb4_general_ci -> utf8mb4_bin]",
        "collation secret_hash [utf8mb4_general_ci -> utf8mb4_bin]: " + kHasDefault},
       {"ALTER TABLE `c1` MODIFY COLUMN `api_token` varchar(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL"}},
      {"a table without key gets its auto-increment key and its index",
       {"CREATE TABLE a1 (id INT NOT NULL, v INT)"},
       Table("a1", fixture::Table("a1", {{.name = "id", .key = true, .identity = true}, {.name = "v"}},
                                  {fixture::Index("idx_v", {"v"})})),
       {"primary_key id [ -> PRIMARY KEY (id)]", "auto_increment id [int(11) -> int(11) AUTO_INCREMENT]",
        "index v [ -> INDEX idx_v (v)]"},
       {"ALTER TABLE `a1` MODIFY COLUMN `id` int(11) NOT NULL AUTO_INCREMENT, ADD PRIMARY KEY (`id`), "
        "ADD INDEX `idx_v` (`v`)"}},
      {"NULLs in the candidate",
       {"CREATE TABLE a2 (id INT, v INT, KEY k_id (id))",
        "INSERT INTO a2 VALUES (NULL, 1), (NULL, 2), (NULL, 3), (1, 4)"},
       Table("a2", fixture::Table("a2", {{.name = "id", .key = true, .identity = true}, {.name = "v"}})),
       {"primary_key id [ -> PRIMARY KEY (id)]: la colonne contient des doublons ou des valeurs vides (NULL) : une "
        "clé primaire serait refusée. Corrigez ces valeurs dans la destination puis relancez",
        "auto_increment id [int(11) -> int(11) AUTO_INCREMENT]: la colonne contient 3 valeur(s) vide(s) (NULL) : "
        "l'auto-incrément les remplacerait, l'application ne modifie aucune ligne"},
       {}},
      {"another auto-increment column",
       {"CREATE TABLE a3 (seq INT AUTO_INCREMENT PRIMARY KEY, id INT NOT NULL)"},
       Table("a3", fixture::Table("a3", {{.name = "seq"}, {.name = "id", .identity = true}})),
       {"auto_increment id [int(11) -> int(11) AUTO_INCREMENT]: la colonne « seq » est déjà auto-incrémentée : une "
        "table n'en porte qu'une"},
       {}},
      {"an existing PRIMARY that does not lead with the column",
       {"CREATE TABLE a4 (x INT NOT NULL, id INT NOT NULL, PRIMARY KEY (x, id))"},
       Table("a4", fixture::Table("a4", {{.name = "x"}, {.name = "id", .key = true, .identity = true}})),
       {"auto_increment id [int(11) -> int(11) AUTO_INCREMENT]: aucune clé de la destination ne commence par cette "
        "colonne (la clé primaire n'a pas pu être créée ou ne la place pas en premier)"},
       {}},
      {"not a plain integer",
       {"CREATE TABLE a5 (id INT(11) UNSIGNED ZEROFILL NOT NULL)"},
       Table("a5", fixture::Table("a5", {{.name = "id", .key = true, .identity = true}})),
       {"primary_key id [ -> PRIMARY KEY (id)]",
        "auto_increment id [int(11) unsigned zerofill -> int(11) unsigned zerofill AUTO_INCREMENT]: la colonne n'est "
        "pas un entier simple : l'application ne la change pas seule"},
       {"ALTER TABLE `a5` ADD PRIMARY KEY (`id`)"}},
      {"backticks in names, namespace written out",
       {"CREATE TABLE `we``ird` (`i``d` INT NOT NULL, `c``ol` DECIMAL(8,3) NOT NULL)"},
       Table("we`ird",
             fixture::Table("we`ird", {{.name = "i`d", .key = true, .identity = true},
                                       {.name = "c`ol", .type = "double", .kind = "float64"}}),
             "{ns}"),
       {"float c`ol [decimal(8,3) -> double]", "primary_key i`d [ -> PRIMARY KEY (i`d)]",
        "auto_increment i`d [int(11) -> int(11) AUTO_INCREMENT]"},
       {"ALTER TABLE `{ns}`.`we``ird` MODIFY COLUMN `c``ol` DOUBLE NOT NULL, MODIFY COLUMN `i``d` int(11) NOT NULL "
        "AUTO_INCREMENT, ADD PRIMARY KEY (`i``d`)"}},
  };
  for (const auto& c : cases) {
    // The expectations are shared by all cases, so without the trace a failure would not tell
    // which table it belongs to.
    SCOPED_TRACE(c.name);
    Exec(c.setup);
    // The cases are const, so the placeholder namespace is filled in on a copy.
    RepairTable table = c.table;
    if (table.Namespace == "{ns}") table.Namespace = scratch_->name;
    auto plan = PlanSchemaRepair(ctx, db, Input({table}));
    CVX_ASSERT_OK(plan);
    EXPECT_EQ(plan->Engine, "mysql");
    EXPECT_THAT(Lines(*plan), ElementsAreArray(c.steps));
    std::vector<std::string> want;
    // The steps need no such replacement because they name columns, not the database. Names there
    // appear as they are, while the statements double the backticks.
    for (const auto& s : c.statements) want.push_back(Replace(s, "{ns}", scratch_->name));
    EXPECT_THAT(plan->Statements, ElementsAreArray(want));
  }
}

TEST_F(MySQLRepairServerTest, RiskLineCarriesTheRowEstimate) {
  Exec({"CREATE TABLE risk (id INT NOT NULL)"});
  auto plan = PlanSchemaRepair(ctx, db, Input({Table("risk", fixture::Table("risk", {{.name = "id", .key = true}}))}));
  CVX_ASSERT_OK(plan);
  ASSERT_FALSE(plan->Risks.empty());
  // The text uses the source name and the estimate from the catalogue, which is 0 for this empty
  // table. When the server has no estimate, the bracketed part is left out.
  EXPECT_EQ(plan->Risks[0],
            "La table « src_risk » (environ 0 lignes) est reconstruite par la destination : elle est verrouillée en "
            "écriture pendant l'opération.");
}

// Applying changes the tables as planned, keeps the rows (a key 0 included) and leaves nothing to do.
TEST_F(MySQLRepairServerTest, AppliesAndVerifies) {
  // The row with id 0 is the delicate one: with the usual SQL mode, turning id into an
  // auto-increment column would give that row a new number. The NULL token checks that the unique
  // index u_tok accepts it, and the decimals are exact in binary, so DOUBLE keeps them unchanged.
  Exec(
      {"CREATE TABLE z (id INT NOT NULL, amount DECIMAL(10,2) NOT NULL DEFAULT '1.50', "
       "api_token VARCHAR(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, v INT)",
       "INSERT INTO z VALUES (0, 1.25, 'Ab', 10), (1, 2.50, 'Cd', 11), (2, 3.75, NULL, 12)",
       "CREATE TABLE `b``q` (`i``d` INT NOT NULL, `c``ol` DECIMAL(8,3) NOT NULL)",
       "INSERT INTO `b``q` VALUES (5, 1.125)"});
  using fixture::Col;
  // The same input serves the preview, the application and the second plan, so differences between
  // the results come from the tables alone.
  auto in =
      Input({Table("z", fixture::Table("z",
                                       {{.name = "id", .key = true, .identity = true},
                                        {.name = "amount", .type = "double", .kind = "float64"},
                                        {.name = "api_token", .type = "varchar", .kind = "string", .length = 40},
                                        {.name = "v"}},
                                       {fixture::Index("idx_v", {"v"}), fixture::Index("u_tok", {"api_token"}, true)})),
             Table("b`q", fixture::Table("b`q", {{.name = "i`d", .key = true, .identity = true},
                                                 {.name = "c`ol", .type = "double", .kind = "float64"}}))});
  auto preview = PlanSchemaRepair(ctx, db, in);
  CVX_ASSERT_OK(preview);
  // Two tables, two statements: the six steps of z are merged into one ALTER TABLE and the three
  // of b`q into another.
  ASSERT_EQ(preview->Statements.size(), 2u);

  std::vector<std::string> refusals;
  // The hash ties the application to the plan that was shown. The callback receives the table name
  // and the server's error for each refusal, and here it should not be called.
  auto app = ApplySchemaRepair(ctx, db, in, preview->Hash,
                               [&](const std::string& t, const Error& e) { refusals.push_back(t + ": " + e.text()); });
  // This error stands for an application that could not go ahead as a whole; a table refused by
  // the server is reported in the outcome instead.
  ASSERT_FALSE(app.error) << app.error->text();
  EXPECT_TRUE(app.outcome.Verified) << app.outcome.Failure;
  EXPECT_EQ(app.outcome.FailedStep, "");
  // Steps are counted here, not statements, so two ALTER TABLE statements give nine.
  EXPECT_EQ(app.outcome.Executed, 9);  // z: float, collation, key, auto-number, 2 indexes; b`q: float, key, auto
  EXPECT_THAT(refusals, ElementsAre());

  // Planning again reads the catalogue afresh, so an empty plan shows that the changed tables now
  // meet the wanted schema.
  auto again = PlanSchemaRepair(ctx, db, in);
  CVX_ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyDone);
  EXPECT_THAT(again->Statements, ElementsAre());

  // The key 0 kept its value; new rows are numbered after the highest key.
  EXPECT_THAT(Column("SELECT id FROM z ORDER BY id"), ElementsAre("0", "1", "2"));
  // No id is given, so the server has to number the row itself: after 0, 1 and 2 the next key is
  // 3.
  Exec({"INSERT INTO z (amount, v) VALUES (4.5, 13)"});
  EXPECT_THAT(Column("SELECT id FROM z ORDER BY id"), ElementsAre("0", "1", "2", "3"));
  // CONCAT gives NULL as soon as one part is NULL, hence the COALESCE around collation and
  // default. The default '1.50' now reads 1.5 because the column holds a double, and api_token has
  // its binary collation.
  EXPECT_THAT(Column("SELECT CONCAT(DATA_TYPE, ' ', COALESCE(COLLATION_NAME, '-'), ' ', COALESCE(COLUMN_DEFAULT, "
                     "'-')) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'z' "
                     "ORDER BY ORDINAL_POSITION"),
              ElementsAre("int - -", "double - 1.5", "varchar utf8mb4_bin NULL", "int - NULL"));
  EXPECT_THAT(Column("SELECT `c``ol` FROM `b``q`"), ElementsAre("1.125"));
}

TEST_F(MySQLRepairServerTest, ChangeBetweenPreviewAndApplyIsRefused) {
  Exec({"CREATE TABLE pc (id INT NOT NULL)"});
  // The wanted schema already has the column d, which the table lacks at the time of the preview.
  // That first plan therefore has the primary key but no change for d.
  auto in = Input({Table(
      "pc", fixture::Table("pc", {{.name = "id", .key = true}, {.name = "d", .type = "double", .kind = "float64"}}))});
  auto preview = PlanSchemaRepair(ctx, db, in);
  CVX_ASSERT_OK(preview);
  // With d present as DECIMAL, a new plan needs a change to DOUBLE as well. Its statement differs
  // from the one shown, so the old hash no longer fits.
  Exec({"ALTER TABLE pc ADD COLUMN d DECIMAL(5,2)"});

  auto app = ApplySchemaRepair(ctx, db, in, preview->Hash, nullptr);
  ASSERT_TRUE(app.error);
  EXPECT_THAT(*app.error, ErrorIs(ErrSchemaRepairPlanChanged()));
  // The refusal brings the fresh plan with it, again one statement for the one table, so the
  // caller can show what would be done now.
  EXPECT_EQ(app.plan.Statements.size(), 1u);
  // No index at all on pc means that not even the primary key, which both plans contain, was
  // added.
  EXPECT_THAT(Column("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = 'pc'"),
              ElementsAre("0"));
}

// A user without ALTER on the first table: that table is refused and named, the second one is changed.
TEST_F(MySQLRepairServerTest, RefusedTableIsNamedAndTheOthersApplied) {
  // The name drops the first six characters of the scratch name and keeps the rest, which ties the
  // account to this database. A shorter scratch name would make substr throw.
  const std::string user = "cvx_repair_" + scratch_->name.substr(6);
  const std::string password = "pw-" + scratch_->name;
  // SELECT on the whole database lets the user read both tables and see them in the catalogue.
  // ALTER TABLE also asks for CREATE and INSERT, so r2 gets these too, and r1 stays readable but
  // cannot be changed.
  Exec({"CREATE TABLE r1 (id INT NOT NULL)", "CREATE TABLE r2 (id INT NOT NULL)",
        "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'",
        "GRANT SELECT ON `" + scratch_->name + "`.* TO '" + user + "'@'%'",
        "GRANT ALTER, CREATE, INSERT, INDEX ON `" + scratch_->name + "`.`r2` TO '" + user + "'@'%'"});
  // An account belongs to the server, not to the database, so it would outlive the scratch tables.
  // The destructor also runs when an ASSERT leaves the test early, and it uses the main pool
  // because the limited user may not drop accounts.
  struct DropUser {
    std::shared_ptr<sql::DB> db;
    std::string user;
    ~DropUser() { (void)db->exec(Context(), "DROP USER '" + user + "'@'%'"); }  // cleanup, judged already
  } dropUser{db, user};

  auto limited = sql::DB::open_connector(sql::mysql_connector(
      {scratch_->server.host, static_cast<unsigned>(scratch_->server.port), user, password, scratch_->name, 10}));
  // The refused table comes first, so the change to r2 proves that the work goes on after a
  // refusal.
  auto in = Input({Table("r1", fixture::Table("r1", {{.name = "id", .key = true}})),
                   Table("r2", fixture::Table("r2", {{.name = "id", .key = true}}))});
  // Planning only reads, so missing rights do not show yet and both tables get a statement.
  auto preview = PlanSchemaRepair(ctx, limited, in);
  CVX_ASSERT_OK(preview);
  ASSERT_EQ(preview->Statements.size(), 2u);

  std::vector<std::string> refusals;
  auto app = ApplySchemaRepair(ctx, limited, in, preview->Hash,
                               [&](const std::string& t, const Error& e) { refusals.push_back(t + ": " + e.text()); });
  (void)limited->close();  // the application is over
  ASSERT_FALSE(app.error) << app.error->text();
  // A refusal is a clear answer: the server says that it did nothing. Unknown is for errors that
  // leave the result open.
  EXPECT_FALSE(app.outcome.Unknown);
  EXPECT_EQ(app.outcome.FailedStep, "src_r1");
  EXPECT_EQ(app.outcome.Failure,
            "La destination a refusé la modification de la table « src_r1 » : cette table n'a pas été modifiée. Les "
            "autres tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.");
  // Only the primary key of r2 counts, and the list of changed tables below holds r2 alone.
  EXPECT_EQ(app.outcome.Executed, 1);
  ASSERT_EQ(app.outcome.Tables.size(), 1u);
  EXPECT_EQ(app.outcome.Tables[0].Table, "src_r2");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_THAT(refusals[0], HasSubstr("src_r1: "));
  // 1142 is the server's "command denied" for a table, which shows that the callback gets the
  // original error and not just the message meant for the user.
  EXPECT_THAT(refusals[0], HasSubstr("1142"));
  EXPECT_THAT(Column("SELECT TABLE_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                     "INDEX_NAME = 'PRIMARY' AND TABLE_NAME IN ('r1', 'r2')"),
              ElementsAre("r2"));
}

// The session's settings live only on its connection: the pool's next user finds the server's own.
TEST_F(MySQLRepairServerTest, SessionSettingsStayOnTheSession) {
  // With a single connection in the pool, the last query has to reuse the one the session had.
  // With more, it might run on a fresh connection and pass without testing anything. The session
  // must be closed first, or that query would wait for it.
  db->set_max_open_conns(1);
  auto before = Column("SELECT CONCAT(@@SESSION.sql_mode, ' ', @@SESSION.lock_wait_timeout)");
  sqlRepairDestination dest(db);
  auto session = dest.session(ctx);
  CVX_ASSERT_OK(session);
  (*session)->close();
  EXPECT_EQ(Column("SELECT CONCAT(@@SESSION.sql_mode, ' ', @@SESSION.lock_wait_timeout)"), before);
}

// What the server and the client really report, as the engine classes it.
TEST_F(MySQLRepairServerTest, ClassifiesRealErrors) {
  const auto& engine = *GetMySQLRepairEngine();
  sqlRepairDestination dest(db);

  {  // A statement the server refuses.
    auto session = dest.session(ctx);
    CVX_ASSERT_OK(session);
    // The table does not exist, so the server answers with an error of its own and it is certain
    // that nothing was changed.
    auto r = (*session)->exec(ctx, "ALTER TABLE no_such_table ADD PRIMARY KEY (x)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(engine.ClassifyError(r.error()), repairErrorClass::repairRefused) << r.error().text();
    (*session)->close();
  }

  // The id has to be asked on the connection itself; a query through the pool could run on another
  // one, and the wrong connection would be killed.
  auto connectionId = [&](sql::Conn& conn) {
    std::int64_t id = 0;
    EXPECT_TRUE(conn.query_row(ctx, "SELECT CONNECTION_ID()").scan(&id).has_value());
    return id;
  };
  {  // A connection killed from another session while idle, then while a statement runs.
    for (bool running : {false, true}) {
      auto conn = db->conn(ctx);
      CVX_ASSERT_OK(conn);
      auto id = connectionId(*conn);
      // KILL goes through the pool, which has to use a second connection because conn is held
      // here. The thread refers to running and id, and both outlive it since a jthread joins when
      // it is destroyed.
      std::jthread killer([&] {
        // The pause gives SLEEP(5) time to start, so the kill hits a running statement; five
        // seconds leave ample room after the 300 milliseconds.
        if (running) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto r = db->exec(ctx, cvx::sprintf("KILL %d", id));
        EXPECT_TRUE(r.has_value()) << r.error().text();
      });
      // In the idle case the kill must be over before the next statement is sent, or the two would
      // race.
      if (!running) killer.join();
      auto r = conn->exec(ctx, "DO SLEEP(5)");
      ASSERT_FALSE(r.has_value());
      // The connection is gone without an answer from the server, so the engine cannot tell
      // whether the statement took effect.
      EXPECT_EQ(engine.ClassifyError(r.error()), repairErrorClass::repairUncertain)
          << (running ? "running: " : "idle: ") << r.error().text();
    }
  }
  {  // The request's context cancelled while an ALTER TABLE waits for another session's lock.
    Exec({"CREATE TABLE lk (id INT)"});
    // The lock belongs to this connection and keeps the ALTER TABLE, sent on another one, waiting
    // until the cancellation arrives.
    auto holder = db->conn(ctx);
    CVX_ASSERT_OK(holder);
    CVX_ASSERT_OK(holder->exec(ctx, "LOCK TABLES lk WRITE"));
    auto session = dest.session(ctx);
    CVX_ASSERT_OK(session);
    // Only the derived context is cancelled; ctx stays usable for the unlock that follows.
    auto [cctx, cancel] = with_cancel(ctx);
    std::jthread canceller([c = std::move(cancel)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    auto r = (*session)->exec(cctx, "ALTER TABLE lk ADD COLUMN q INT");
    (*session)->close();
    // The lock is released before the assertions, because a failing ASSERT would leave the test
    // with the table still locked.
    CVX_EXPECT_OK(holder->exec(ctx, "UNLOCK TABLES"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(engine.ClassifyError(r.error()), repairErrorClass::repairUncertain) << r.error().text();
  }
}

}  // namespace
}  // namespace cvx::transfer
