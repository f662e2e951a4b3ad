// The foreign-key precheck and the integer alignment on the MariaDB test server: catalogue facts of real
// tables, plans compared with the statements and checks they must hold, and applications verified on the
// tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include "base/format.hpp"
#include "transfer/repair/fk_alignment.hpp"
#include "transfer/mariadb_scratch.hpp"
#include "transfer/repair/mysql_fk_precheck.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs each test against a scratch MariaDB database, with the context, pool and database name
// coming from the base class. Tests create small parent and child tables with `Exec`, describe the
// relation with `Input`, and read the catalogue back through `One` and `ColumnType` to see what
// really changed on the server.
class ForeignKeyAlignmentServerTest : public MariaDBScratchTest<ForeignKeyAlignmentServerTest> {
 protected:
  std::string One(const std::string& query) {
    auto rows = db->query(ctx, query);
    // The error text is only evaluated when the expectation fails, so `rows.error()` is not
    // touched on a successful query.
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    if (!rows || !rows->next()) return "<none>";
    std::string out = sql::to_string(rows->values()[0]);
    (void)rows->close();  // one value read
    return out;
  }
  std::string ColumnType(const std::string& table, const std::string& column) {
    return One("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
               table + "' AND COLUMN_NAME = '" + column + "'");
  }
  // Relies on the naming used by the tables here: prefix "wide" means child `wide_c`, parent
  // `wide_p` and key `fk_wide`. The namespace stays unset, which makes the planned statements name
  // their tables without a database.
  static AlignmentInput Input(const std::string& prefix, std::vector<std::string> columns = {"ref"},
                              std::vector<std::string> referenced = {"id"}) {
    return {.SGBD = domain::SGBDType("mariadb"),
            .ChildTable = prefix + "_c",
            .KeyName = "fk_" + prefix,
            .Columns = std::move(columns),
            .ReferencedTable = prefix + "_p",
            .ReferencedColumns = std::move(referenced)};
  }
};

// Flattens each check to one comparable string, in plan order: "catalog ok" when it passes without
// detail, "orphans failed: ..." when it fails with one. Labels are left out, so a change of
// wording there does not show up in these comparisons.
std::vector<std::string> Checks(const AlignmentPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Checks)
    out.push_back(c.Code + (c.OK ? " ok" : " failed") + (c.Detail.empty() ? "" : ": " + c.Detail));
  return out;
}

// Flattens each type change to a string such as "wide_c.ref int(10) unsigned -> bigint". The
// source type carries the server's display width while the target type has none.
std::vector<std::string> Steps(const AlignmentPlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Steps) out.push_back(s.Table + "." + s.Column + " " + s.FromType + " -> " + s.ToType);
  return out;
}

TEST_F(ForeignKeyAlignmentServerTest, ReadsTableFacts) {
  Exec(
      {"CREATE TABLE facts_t (Id INT UNSIGNED NOT NULL, Label VARCHAR(20) CHARACTER SET utf8mb4 COLLATE "
       "utf8mb4_bin, n BIGINT, PRIMARY KEY (Id), KEY ix_ln (Label, n))"});
  // An empty namespace must resolve to the connection's current database, so both turns of the
  // loop expect identical facts for the same table.
  for (const std::string& ns : {std::string(), scratch_->name}) {
    auto facts = readMySQLTableFacts(ctx, *db, ns, "facts_t");
    CVX_ASSERT_OK(facts);
    EXPECT_TRUE(facts->exists);
    std::vector<std::string> cols;
    for (const auto& [key, c] : facts->columns)
      cols.push_back(key + "=" + c.name + "|" + c.columnType + "|" + c.dataType + "|" + c.charset + "|" + c.collation);
    // The map key is the lower-cased column name, while the `name` field keeps the declared
    // spelling: "id" maps to "Id". Integer columns have an empty charset and collation.
    EXPECT_THAT(cols, ElementsAre("id=Id|int(10) unsigned|int||", "label=Label|varchar(20)|varchar|utf8mb4|utf8mb4_bin",
                                  "n=n|bigint(20)|bigint||"))
        << ns;
    // Index columns are lower-cased like the column keys, so the two can be matched directly, and
    // they stay in index order: KEY (Label, n) gives "label", "n".
    EXPECT_EQ(facts->indexes,
              (std::map<std::string, std::vector<std::string>>{{"PRIMARY", {"id"}}, {"ix_ln", {"label", "n"}}}));
  }
  // A table that does not exist is a successful read with `exists` false and no columns, not an
  // error.
  auto missing = readMySQLTableFacts(ctx, *db, "", "facts_none");
  CVX_ASSERT_OK(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_THAT(missing->columns, IsEmpty());
}

TEST_F(ForeignKeyAlignmentServerTest, PrecheckKeepsBackAnIntegerMismatch) {
  Exec({"CREATE TABLE pre_p (id BIGINT PRIMARY KEY, code VARCHAR(5))",
        "CREATE TABLE pre_c (p_id INT, code VARCHAR(5))"});
  // Both keys end up refused: `bad` pairs an INT with a BIGINT, and `good` is a copy of it
  // pointing at a table that is never created. "P_ID" differs in case from the real column `p_id`,
  // so column matching has to ignore case.
  driver::ForeignKeyInfo bad, good;
  bad.Name = "fk_bad";
  bad.Columns = std::vector<std::string>{"P_ID"};
  bad.ReferencedTable = "pre_p";
  bad.ReferencedColumns = std::vector<std::string>{"id"};
  good = bad;
  good.Name = "fk_missing";
  good.ReferencedTable = "pre_none";
  auto out = precheckMySQLForeignKeys(ctx, *db, scratch_->name, "pre_c", {bad, good});
  EXPECT_THAT(out.keep, IsEmpty());
  ASSERT_EQ(out.refused.size(), 2u);
  // Refusals follow the order in which the keys were given. The integer mismatch is found despite
  // the different case, and the message keeps the key's own spelling, "P_ID".
  EXPECT_EQ(out.refused[0].key.Name, "fk_bad");
  ASSERT_EQ(out.refused[0].reasons.size(), 1u);
  EXPECT_EQ(out.refused[0].reasons[0].code, "integer_mismatch");
  EXPECT_THAT(out.refused[0].text, HasSubstr("« pre_c.P_ID » est de type int et « pre_p.id » de type bigint"));
  EXPECT_EQ(out.refused[1].reasons[0].code, "table_missing");
}

TEST_F(ForeignKeyAlignmentServerTest, Plans) {
  // Every pair is created up front because planning changes no table. The rows matter: -1 in
  // `neg_c` is both negative and without a parent, and `orph_c` holds eight rows of which seven
  // count as orphans, since a row with a NULL in a key column is not held to the foreign key.
  Exec({
      "CREATE TABLE neg_p (id INT UNSIGNED PRIMARY KEY)",
      "CREATE TABLE neg_c (ref INT(11) NOT NULL)",
      "INSERT INTO neg_p VALUES (1)",
      "INSERT INTO neg_c VALUES (1), (-1)",
      "CREATE TABLE wide_p (id BIGINT PRIMARY KEY)",
      "CREATE TABLE wide_c (ref INT UNSIGNED)",
      "CREATE TABLE narrow_p (id INT PRIMARY KEY)",
      "CREATE TABLE narrow_c (ref INT UNSIGNED)",
      "CREATE TABLE big_p (id INT PRIMARY KEY)",
      "CREATE TABLE big_c (ref BIGINT)",
      "CREATE TABLE same_p (id INT PRIMARY KEY)",
      "CREATE TABLE same_c (ref INT(5))",
      "CREATE TABLE done_p (id INT PRIMARY KEY)",
      "CREATE TABLE done_c (ref INT, CONSTRAINT other_name FOREIGN KEY "
      "(ref) REFERENCES done_p (id))",
      "CREATE TABLE expr_p (id BIGINT PRIMARY KEY)",
      "CREATE TABLE expr_c (ref INT DEFAULT (1 + 1))",
      "CREATE TABLE minus_p (id BIGINT PRIMARY KEY)",
      "CREATE TABLE minus_c (ref INT NOT NULL DEFAULT -3)",
      "CREATE TABLE orph_p (x BIGINT, y INT, PRIMARY KEY (x, y))",
      "CREATE TABLE orph_c (a INT, b INT)",
      "INSERT INTO orph_c VALUES (11, 1), (12, 1), (13, 1), (14, 1), (15, 1), (16, 1), (17, 1), (NULL, 1)",
      "CREATE TABLE taken_p (id BIGINT PRIMARY KEY)",
      "CREATE TABLE taken_c (ref INT)",
      "CREATE TABLE other_c (ref BIGINT, CONSTRAINT fk_taken FOREIGN KEY (ref) REFERENCES taken_p (id))",
      "CREATE TABLE cs_p (x BIGINT, y VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, PRIMARY KEY (x, y))",
      "CREATE TABLE cs_c (a INT, b VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)",
      "CREATE TABLE lone_p (id BIGINT PRIMARY KEY)",
      "CREATE TABLE lone_c (ref INT)",
  });
  // Builds the expected foreign-key statement. Column lists are inserted as they are, so callers
  // pass them already quoted and comma-separated, as in "`a`, `b`".
  auto fk = [](const std::string& prefix, const std::string& cols = "`ref`", const std::string& refs = "`id`") {
    return "ALTER TABLE `" + prefix + "_c` ADD CONSTRAINT `fk_" + prefix + "` FOREIGN KEY (" + cols + ") REFERENCES `" +
           prefix + "_p` (" + refs + ")";
  };
  // Without a key name, the planner makes one from the child table and column, here
  // `FK_wide_c_ref`.
  auto nameless = Input("wide");
  nameless.KeyName.clear();
  auto postgres = Input("wide");
  postgres.SGBD = domain::SGBDType("postgresql");
  // One child column against two referenced columns cannot be paired, which is refused before any
  // table comparison matters.
  auto incomplete = Input("wide", {"ref"}, {"id", "x"});
  // An empty `reason` means a supported plan, and then the other fields are compared. `canApply`
  // is set to false exactly in the cases where a check fails; the statements are still expected
  // there, because a blocked plan shows what it would run.
  struct Case {
    const char* name;
    AlignmentInput in;
    std::string reason;  // a refusal: nothing else to compare
    std::vector<std::string> steps;
    std::vector<std::string> checks;
    std::vector<std::string> statements;
    bool canApply = true;
  };
  // Whether a column can change depends on value ranges. INT UNSIGNED reaches 4294967295, which
  // fits a BIGINT parent, so `wide` is widened; a signed INT stops at 2147483647, so `narrow` is
  // refused. INT(5) against INT differs only in display width, so `same` needs no type change and
  // gets only the foreign key. MODIFY COLUMN drops attributes that are not restated, hence NOT
  // NULL and DEFAULT -3 in the `minus` statement. In `taken`, the name is used by another table of
  // the database, and that alone blocks the plan.
  const Case cases[] = {
      {"signed child of an unsigned parent",
       Input("neg"),
       "",
       {"neg_c.ref int(11) -> int unsigned"},
       {"no_negative_values failed: 1 valeur(s) négative(s)", "catalog ok",
        "orphans failed: 1 ligne(s) de « neg_c » n'ont pas de parent correspondant (par exemple -1)", "name_free ok"},
       {"ALTER TABLE `neg_c` MODIFY COLUMN `ref` int unsigned NOT NULL", fk("neg")},
       false},
      {"unsigned child of a wider parent",
       Input("wide"),
       "",
       {"wide_c.ref int(10) unsigned -> bigint"},
       {"lossless ok", "catalog ok", "orphans ok", "name_free ok"},
       {"ALTER TABLE `wide_c` MODIFY COLUMN `ref` bigint", fk("wide")}},
      {"unsigned child of a signed parent of its size", Input("narrow"),
       "« narrow_c.ref » : la colonne enfant (int unsigned) peut contenir des valeurs que la colonne référencée (int) "
       "ne peut pas contenir : l'application ne réduit jamais une colonne, et ne modifie pas la colonne référencée."},
      {"never narrows", Input("big"),
       "« big_c.ref » : la colonne enfant (bigint) peut contenir des valeurs que la colonne référencée (int) ne peut "
       "pas contenir : l'application ne réduit jamais une colonne, et ne modifie pas la colonne référencée."},
      {"display width only", Input("same"), "", {}, {"catalog ok", "orphans ok", "name_free ok"}, {fk("same")}},
      {"expression default", Input("expr"),
       "« expr_c.ref » a une valeur par défaut qui n'est pas un entier simple : l'application ne la recopie pas "
       "seule."},
      {"integer default written back",
       Input("minus"),
       "",
       {"minus_c.ref int(11) -> bigint"},
       {"lossless ok", "catalog ok", "orphans ok", "name_free ok"},
       {"ALTER TABLE `minus_c` MODIFY COLUMN `ref` bigint NOT NULL DEFAULT -3", fk("minus")}},
      {"orphans",
       Input("orph", {"a", "b"}, {"x", "y"}),
       "",
       {"orph_c.a int(11) -> bigint"},
       {"lossless ok", "catalog ok", "orphans failed", "name_free ok"},
       {"ALTER TABLE `orph_c` MODIFY COLUMN `a` bigint", fk("orph", "`a`, `b`", "`x`, `y`")},
       false},
      {"name taken",
       Input("taken"),
       "",
       {"taken_c.ref int(11) -> bigint"},
       {"lossless ok", "catalog ok", "orphans ok", "name_free failed: une relation nommée « fk_taken » existe déjà"},
       {"ALTER TABLE `taken_c` MODIFY COLUMN `ref` bigint", fk("taken")},
       false},
      {"empty key name",
       nameless,
       "",
       {"wide_c.ref int(10) unsigned -> bigint"},
       {"lossless ok", "catalog ok", "orphans ok", "name_free ok"},
       {"ALTER TABLE `wide_c` MODIFY COLUMN `ref` bigint",
        "ALTER TABLE `wide_c` ADD CONSTRAINT `FK_wide_c_ref` FOREIGN KEY (`ref`) REFERENCES `wide_p` (`id`)"}},
      {"another destination", postgres,
       "La correction guidée n'existe que pour une destination MySQL ou MariaDB : créez la relation avec les outils "
       "de votre destination."},
      {"incomplete", incomplete,
       "La relation enregistrée est incomplète : elle ne peut pas être corrigée automatiquement."},
      {"child missing", Input("gone"), "La table « gone_c » n'existe plus dans la destination."},
      {"referenced missing", Input("lone", {"ref"}, {"id"}), ""},
      {"charset besides the integer", Input("cs", {"a", "b"}, {"x", "y"}),
       "Cette relation n'a pas une simple différence de taille ou de signe entre entiers, l'application ne la corrige "
       "pas seule : « cs_c.b » (utf8mb4, utf8mb4_general_ci) et « cs_p.y » (utf8mb4, utf8mb4_bin) : le jeu de "
       "caractères et la collation doivent être identiques."},
  };
  for (const auto& c : cases) {
    AlignmentInput in = c.in;
    std::string reason = c.reason;
    // The table here bears a name that does not follow the prefix rule, so the input is adjusted
    // on a copy. The branch is chosen by the case's name: renaming the case means changing this
    // string too.
    if (std::string(c.name) == "referenced missing") {
      in.ReferencedTable = "lone_none";
      reason = "La table référencée « lone_none » n'existe pas dans la destination : transférez-la d'abord.";
    }
    auto plan = PlanForeignKeyAlignment(ctx, db, in);
    CVX_ASSERT_OK(plan);
    if (!reason.empty()) {
      EXPECT_FALSE(plan->Supported) << c.name;
      EXPECT_EQ(plan->Reason, reason) << c.name;
      // Comparing the whole JSON with a plan holding nothing but the reason shows that a refusal
      // carries no leftover steps, checks or statements.
      EXPECT_EQ(json::dump(plan->to_json()), json::dump(AlignmentPlan{.Reason = reason}.to_json())) << c.name;
      continue;
    }
    EXPECT_TRUE(plan->Supported) << c.name << ": " << plan->Reason;
    EXPECT_FALSE(plan->AlreadyDone) << c.name;
    EXPECT_EQ(Steps(*plan), c.steps) << c.name;
    auto checks = Checks(*plan);
    // The sample values in the detail are not pinned to particular rows, so the text is checked by
    // pattern and then replaced with a fixed string for the list comparison. The values run from
    // 11 to 17, so any sample begins with "1", and five values are separated by four commas.
    if (std::string(c.name) == "orphans") {
      ASSERT_EQ(plan->Checks.size(), 4u);
      const std::string& detail = plan->Checks[2].Detail;
      EXPECT_THAT(detail, StartsWith("7 ligne(s) de « orph_c » n'ont pas de parent correspondant (par exemple 1"));
      EXPECT_EQ(std::count(detail.begin(), detail.end(), ','), 4) << detail;  // five examples, all from `a`
      checks[2] = "orphans failed";
    }
    EXPECT_EQ(checks, c.checks) << c.name;
    EXPECT_EQ(plan->Statements, c.statements) << c.name;
    EXPECT_EQ(plan->CanApply, c.canApply) << c.name;
    // The hash depends on the statements alone, so it can be recomputed here without the plan.
    EXPECT_EQ(plan->Hash, alignmentPlanHash(plan->Statements)) << c.name;
    EXPECT_EQ(plan->Risks.back(),
              "L'application ne modifie aucune ligne de vos données. Elle lit seulement ce qu'il faut pour les "
              "contrôles (comptages et quelques valeurs en exemple), puis n'exécute que les instructions listées dans "
              "les détails techniques.")
        << c.name;
    // A type change adds two risks, the write lock and the note that no value changes, to the
    // closing one that is present in every supported plan.
    EXPECT_EQ(plan->Risks.size(), c.steps.empty() ? 1u : 3u) << c.name;
  }
}

TEST_F(ForeignKeyAlignmentServerTest, PlanAlreadyDoneAndRisksInANamedDatabase) {
  // ANALYZE TABLE refreshes the server's row estimate, which lets the risk text below say about 3
  // rows for the three just inserted.
  Exec({"CREATE TABLE ns_p (id BIGINT PRIMARY KEY)", "CREATE TABLE ns_c (ref INT NOT NULL)",
        "INSERT INTO ns_p VALUES (1), (2)", "INSERT INTO ns_c VALUES (1), (2), (2)", "ANALYZE TABLE ns_c"});
  auto in = Input("ns");
  // With a namespace set, every table in the statements must be qualified, including the one after
  // REFERENCES.
  in.Namespace = scratch_->name;
  auto plan = PlanForeignKeyAlignment(ctx, db, in);
  CVX_ASSERT_OK(plan);
  const std::string q = "`" + scratch_->name + "`.";
  EXPECT_THAT(plan->Statements,
              ElementsAre("ALTER TABLE " + q + "`ns_c` MODIFY COLUMN `ref` bigint NOT NULL",
                          "ALTER TABLE " + q + "`ns_c` ADD CONSTRAINT `fk_ns` FOREIGN KEY (`ref`) REFERENCES " + q +
                              "`ns_p` (`id`)"));
  ASSERT_EQ(plan->Risks.size(), 3u);
  EXPECT_EQ(plan->Risks[0],
            "La table « ns_c » (environ 3 lignes) est verrouillée en écriture pendant le changement de type.");
  EXPECT_EQ(plan->Risks[1], "Aucune valeur n'est modifiée : seule la taille ou le signe de la colonne change.");
  EXPECT_EQ(plan->Checks[0].Label, "« ns_c.ref » passe de int(11) à bigint sans perte de valeur");

  // The existing relation is called `ns_other_name` while the input asks for `fk_ns_done`. It
  // still counts as done, so it is recognised by its tables and columns, not its name.
  Exec({"CREATE TABLE ns_done_p (id INT PRIMARY KEY)",
        "CREATE TABLE ns_done_c (ref INT, CONSTRAINT ns_other_name FOREIGN KEY (ref) REFERENCES ns_done_p (id))"});
  auto done = PlanForeignKeyAlignment(ctx, db, Input("ns_done"));
  CVX_ASSERT_OK(done);
  // An already-done plan remains supported and applicable but has no statements, so its hash is
  // that of an empty list.
  EXPECT_TRUE(done->Supported && done->AlreadyDone && done->CanApply);
  EXPECT_THAT(done->Statements, IsEmpty());
  EXPECT_EQ(done->Hash, alignmentPlanHash({}));
}

TEST_F(ForeignKeyAlignmentServerTest, AppliesAndVerifies) {
  Exec({"CREATE TABLE app_p (id BIGINT PRIMARY KEY)", "CREATE TABLE app_c (ref INT NOT NULL DEFAULT 1)",
        "INSERT INTO app_p VALUES (1), (2)", "INSERT INTO app_c VALUES (1), (2)"});
  auto in = Input("app");
  auto plan = PlanForeignKeyAlignment(ctx, db, in);
  CVX_ASSERT_OK(plan);
  ASSERT_TRUE(plan->CanApply);

  // Neither an empty hash nor the hash of other statements may start the application. The refusal
  // hands back the current plan, whose hash the caller can use next, and the column type proves
  // that nothing ran.
  for (const std::string& stale : {std::string(), alignmentPlanHash({"ALTER TABLE `x`"})}) {
    auto app = ApplyForeignKeyAlignment(ctx, db, in, stale, nullptr);
    ASSERT_TRUE(app.error.has_value());
    EXPECT_TRUE(is(*app.error, ErrAlignmentPlanChanged()));
    EXPECT_EQ(app.plan.Hash, plan->Hash);
    EXPECT_EQ(app.outcome.Action, "");
    EXPECT_EQ(ColumnType("app_c", "ref"), "int(11)");
  }

  // Only the hash of the plan just computed is accepted. The failure callback may be null.
  auto app = ApplyForeignKeyAlignment(ctx, db, in, plan->Hash, nullptr);
  ASSERT_FALSE(app.error.has_value()) << app.error->text();
  EXPECT_EQ(
      json::dump(app.outcome.to_json()),
      json::dump(AlignmentOutcome{.Action = "aligned", .Executed = plan->Statements, .Verified = true}.to_json()));
  EXPECT_EQ(ColumnType("app_c", "ref"), "bigint(20)");
  // The default must survive the type change, since MODIFY COLUMN would lose it if it were not
  // written back. The table has a single column, so the query needs no column filter.
  EXPECT_EQ(One("SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                "TABLE_NAME = 'app_c'"),
            "1");
  // The session's settings went away with it.
  for (int i = 0; i < 3; ++i) EXPECT_NE(One("SELECT @@SESSION.lock_wait_timeout"), "60");

  // Done now: any hash gives the already-done outcome and runs nothing.
  for (const std::string& any : {std::string(), std::string("whatever")}) {
    // The existing relation is noticed before the hash is compared; otherwise these values would
    // give the changed-plan error seen above.
    auto again = ApplyForeignKeyAlignment(ctx, db, in, any, nullptr);
    ASSERT_FALSE(again.error.has_value());
    EXPECT_EQ(json::dump(again.outcome.to_json()), R"({"action":"already_done","executed":[],"verified":true})");
    EXPECT_TRUE(again.plan.AlreadyDone);
  }
}

// The value -5 cannot go into an unsigned column, so the plan is blocked. Even its own correct
// hash does not get it applied, and an empty hash gives the same error rather than the
// changed-plan one: applicability is decided first.
TEST_F(ForeignKeyAlignmentServerTest, NotApplicableWhateverTheHash) {
  Exec({"CREATE TABLE na_p (id INT UNSIGNED PRIMARY KEY)", "CREATE TABLE na_c (ref INT)",
        "INSERT INTO na_c VALUES (-5)"});
  auto plan = PlanForeignKeyAlignment(ctx, db, Input("na"));
  CVX_ASSERT_OK(plan);
  ASSERT_FALSE(plan->CanApply);
  for (const std::string& hash : {plan->Hash, std::string()}) {
    auto app = ApplyForeignKeyAlignment(ctx, db, Input("na"), hash, nullptr);
    ASSERT_TRUE(app.error.has_value());
    EXPECT_TRUE(is(*app.error, ErrAlignmentNotApplicable()));
    EXPECT_FALSE(app.plan.CanApply);
  }
  // A plan that is not supported at all, here because the referenced table does not exist, ends in
  // the same error as one blocked by a failed check.
  auto unsupported = Input("na");
  unsupported.ReferencedTable = "na_none";
  auto app = ApplyForeignKeyAlignment(ctx, db, unsupported, "", nullptr);
  ASSERT_TRUE(app.error.has_value());
  EXPECT_TRUE(is(*app.error, ErrAlignmentNotApplicable()));
  EXPECT_EQ(ColumnType("na_c", "ref"), "int(11)");
}

TEST_F(ForeignKeyAlignmentServerTest, ColumnStatementRefusedForAUserWithoutAlter) {
  Exec({"CREATE TABLE ro_p (id BIGINT PRIMARY KEY)", "CREATE TABLE ro_c (ref INT)"});
  // Accounts belong to the whole server, not to one database, so the end of the scratch name keeps
  // this one distinct. That name must have at least six characters, or `substr` throws.
  const std::string user = "cvx_ro_" + scratch_->name.substr(scratch_->name.size() - 6);
  // SELECT is enough to read the catalogue and run the checks, so planning succeeds and the
  // refusal comes only when the ALTER TABLE runs.
  Exec({"DROP USER IF EXISTS '" + user + "'@'%'", "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'ro-secret'",
        "GRANT SELECT ON `" + scratch_->name + "`.* TO '" + user + "'@'%'"});
  cvx::testing::ScratchDb readOnly = *scratch_;
  readOnly.server.user = user;
  readOnly.server.password = "ro-secret";
  auto roDb = cvx::testing::open_pool(readOnly);

  auto plan = PlanForeignKeyAlignment(ctx, roDb, Input("ro"));
  CVX_ASSERT_OK(plan);
  std::vector<std::string> refused;
  auto app = ApplyForeignKeyAlignment(
      ctx, roDb, Input("ro"), plan->Hash,
      [&](const std::string& step, const Error& err) { refused.push_back(step + ": " + err.text()); });
  (void)roDb->close();  // the application has ended
  // Dropped before the assertions on the result, because a failed ASSERT leaves the test at once
  // and the account would stay on the server.
  Exec({"DROP USER '" + user + "'@'%'"});
  // A statement refused by the server is not an error of the application itself: it is described
  // in the outcome and passed to the callback.
  ASSERT_FALSE(app.error.has_value()) << app.error->text();
  // The type change comes before the foreign key, so its refusal stops everything: no statement is
  // listed as executed and the callback is called once. The server did answer, so the result is
  // known and `Unknown` stays false.
  EXPECT_EQ(app.outcome.FailedStep, "column");
  EXPECT_FALSE(app.outcome.Unknown);
  EXPECT_THAT(app.outcome.Executed, IsEmpty());
  EXPECT_EQ(app.outcome.Failure, "La destination a refusé le changement de type de la colonne : rien n'a été modifié.");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], StartsWith("column: "));
  EXPECT_EQ(ColumnType("ro_c", "ref"), "int(11)");
}

}  // namespace
}  // namespace cvx::transfer
