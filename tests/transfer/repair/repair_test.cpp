// Repair planning and application against a scripted engine, destination and session; the plan hash.
#include "transfer/repair/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include "transfer/fixture.hpp"
#include "transfer/repair/scripted.hpp"

namespace cvx::transfer {
namespace {

using fixture::Col;
using fixture::Index;
using ::testing::ElementsAre;

// Exercises repair planning and application without a database. A script held by the fixture
// supplies the table facts, the probe answers and the failures, and records what the session was
// told to do. Tests fill the script, build a plan from the wanted schemas, and compare its steps,
// statements, risks and hash. Application tests then pass that hash back, because a plan with work
// to do is applied only if its hash still matches, and read the outcome, the refusals and the
// script's log. The facts must therefore be final before the hash is taken.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives the column the same text as full type and as base type, so tests choose behaviour with one
// word such as "text", "decimal" or "double".
repairColumnFact F(const char* name, const char* type = "int") {
  repairColumnFact f;
  f.name = name;
  f.columnType = type;
  f.dataType = type;
  return f;
}

// Marks the table as existing. A table for which a test sets no facts is planned as missing from
// the destination.
repairTableFacts Facts(std::vector<repairColumnFact> cols, std::vector<repairIndexFact> idx = {}) {
  repairTableFacts f;
  f.exists = true;
  f.columns = std::move(cols);
  f.indexes = std::move(idx);
  return f;
}

// Source and destination names differ on purpose: messages are expected to say "src_t" while
// statements say "t". The locked map goes from a column name to the reason its type must not be
// changed.
RepairTable T(const char* name, driver::TableSchema schema, std::map<std::string, std::string> locked = {}) {
  return {.SourceName = std::string("src_") + name,
          .Name = name,
          .Schema = std::make_shared<driver::TableSchema>(std::move(schema)),
          .Locked = std::move(locked)};
}

class RepairTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a new script, which is why the engine is registered again
  // under the same name: the later registration replaces the one tied to the previous test's
  // script.
  void SetUp() override { registerRepairEngine("scripted", std::make_shared<scripted::Engine>(s)); }
  Result<RepairPlan> Plan(std::vector<RepairTable> tables) {
    scripted::Destination dest(s);
    auto built = buildSchemaRepair(Context::background(), &dest, {domain::SGBDType("scripted"), std::move(tables)});
    if (!built) return fail(built.error());
    return built->plan;
  }
  // Collects each reported refusal as "table: error", so tests can count the calls apart from what
  // the outcome says.
  RepairApplication Apply(std::vector<RepairTable> tables, const std::string& hash,
                          const Context& ctx = Context::background()) {
    scripted::Destination dest(s);
    return applySchemaRepair(
        ctx, &dest, {domain::SGBDType("scripted"), std::move(tables)}, hash,
        [&](const std::string& table, const Error& err) { refusals.push_back(table + ": " + err.text()); });
  }
  std::vector<std::string> Stmts(const RepairPlan& p) { return p.Statements; }

  scripted::Script s;
  std::vector<std::string> refusals;
};

TEST_F(RepairTest, EverythingInPlaceIsAlreadyDoneAndAppliesWithoutComparingTheHash) {
  s.facts["t"] =
      Facts({F("id"), F("v", "double")}, {{.name = "PRIMARY", .columns = {"id"}, .unique = true, .primary = true}});
  auto table = T("t", fixture::Table("t", {{.name = "id", .key = true}, {.name = "v", .kind = "float64"}}));
  auto plan = Plan({table});
  CVX_ASSERT_OK(plan);
  EXPECT_TRUE(plan->AlreadyDone);
  EXPECT_FALSE(plan->CanApply);
  // An empty plan still has a hash, the one for an empty statement list, rather than an empty
  // string.
  EXPECT_EQ(plan->Hash, kEmptyHash);
  EXPECT_EQ(plan->to_json().dump(),
            R"({"engine":"scripted","supported":true,"alreadyDone":true,"steps":[],"statements":[],"risks":[],)"
            R"("canApply":false,"hash":")" +
                std::string(kEmptyHash) + R"("})");

  // Any hash is accepted here, since there is no statement to approve. The result counts as
  // verified without a session being used.
  auto app = Apply({table}, "whatever");
  EXPECT_FALSE(app.error);
  EXPECT_TRUE(app.outcome.Verified);
  EXPECT_TRUE(app.outcome.AlreadyDone);
  EXPECT_TRUE(s.log.empty());  // nothing opened
}

// A plan is already done when it has no statements, even if it still lists steps. The text column
// gives one skipped step, while the missing table gives a risk and no step.
TEST_F(RepairTest, SkippedStepsAndMissingTablesOnlyAreAlreadyDone) {
  s.facts["t"] = Facts({F("id", "text")});
  auto plan = Plan({T("t", fixture::Table("t", {{.name = "id", .key = true}})), T("gone", fixture::Table("gone", {}))});
  CVX_ASSERT_OK(plan);
  EXPECT_TRUE(plan->AlreadyDone);
  ASSERT_EQ(plan->Steps.size(), 1u);
  EXPECT_TRUE(plan->Steps[0].Skipped);
  EXPECT_EQ(plan->Steps[0].SkipReason,
            "la colonne « id » est un texte long ou binaire : elle ne peut pas porter une clé primaire");
  EXPECT_THAT(plan->Risks, ElementsAre("La table « src_gone » n'existe pas dans la destination : elle est ignorée."));
}

// A plain index on (a) is covered by any index that starts with the same columns, compared without
// regard to case. A unique one needs a unique index on exactly its columns: unique (a,b) accepts
// the rows (1,1) and (1,2), so it does not keep a unique.
TEST_F(RepairTest, IndexCoverage) {
  struct Case {
    const char* name;
    repairIndexFact existing;
    bool unique;
    bool planned;
  };
  const Case cases[] = {
      {"non-unique by longer", {.name = "x", .columns = {"a", "b"}}, false, false},
      {"non-unique by other case", {.name = "x", .columns = {"A"}}, false, false},
      {"unique not by longer unique", {.name = "x", .columns = {"a", "b"}, .unique = true}, true, true},
      {"unique not by non-unique", {.name = "x", .columns = {"a"}}, true, true},
      {"unique by exact unique", {.name = "x", .columns = {"a"}, .unique = true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.facts["t"] = Facts({F("a"), F("b")}, {c.existing});
    auto plan = Plan({T("t", fixture::Table("t", {{.name = "a"}, {.name = "b"}}, {Index("ix_a", {"a"}, c.unique)}))});
    CVX_ASSERT_OK(plan);
    EXPECT_EQ(plan->Statements.size(), c.planned ? 1u : 0u);
  }
}

TEST_F(RepairTest, KeyAndIndexSteps) {
  struct Case {
    const char* name;
    repairTableFacts facts;
    driver::TableSchema schema;
    // Entries read table, column and a flag, separated by bars. The flag is 0 in the primary key
    // case and 1 in the unique index case.
    std::set<std::string> notUnique;
    std::vector<std::string> statements;
    std::vector<std::string> skipReasons;  // one per step, "" when retained
  };
  const std::string dupKey =
      "la colonne contient des doublons ou des valeurs vides (NULL) : une clé primaire serait refusée. Corrigez ces "
      "valeurs dans la destination puis relancez";
  const std::string sameName = "un index de même nom mais d'autres colonnes existe déjà dans la destination";
  // Planned steps count as if already in place for the steps after them. Once ix (a,b) is planned,
  // a wanted ix (a) is covered and gives no step; once ix (a) is planned, ix (b) is skipped
  // because the name is taken. A skipped index takes no name, so ix (b) can still be planned after
  // it. A key already present on other columns gives no step at all, and one missing column skips
  // the whole key.
  const Case cases[] = {
      {"two indexes, one name: the second covered",
       Facts({F("a"), F("b")}),
       fixture::Table("t", {{.name = "a"}, {.name = "b"}}, {Index("ix", {"a", "b"}), Index("ix", {"a"})}),
       {},
       {"ALTER TABLE t ADD INDEX ix (a,b)"},
       {""}},
      {"two indexes, one name: the second skipped",
       Facts({F("a"), F("b")}),
       fixture::Table("t", {{.name = "a"}, {.name = "b"}}, {Index("ix", {"a"}), Index("ix", {"b"})}),
       {},
       {"ALTER TABLE t ADD INDEX ix (a)"},
       {"", sameName}},
      {"a skipped index leaves its name free",
       Facts({F("a", "text"), F("b")}),
       fixture::Table("t", {{.name = "a"}, {.name = "b"}}, {Index("ix", {"a"}), Index("ix", {"b"})}),
       {},
       {"ALTER TABLE t ADD INDEX ix (b)"},
       {"la colonne « a » est un texte long ou binaire : elle ne peut pas être indexée entièrement", ""}},
      {"a key already there on other columns",
       Facts({F("a"), F("b")}, {{.name = "PRIMARY", .columns = {"b"}, .unique = true, .primary = true}}),
       fixture::Table("t", {{.name = "a", .key = true}, {.name = "b"}}),
       {},
       {},
       {}},
      {"a key from an auto-increment column alone, in destination spelling",
       Facts({F("A"), F("B")}),
       fixture::Table("t", {{.name = "a"}, {.name = "b", .identity = true}}),
       {},
       {"ALTER TABLE t ADD PRIMARY KEY (B)"},
       {""}},
      {"key column missing",
       Facts({F("a")}),
       fixture::Table("t", {{.name = "a", .key = true}, {.name = "z", .key = true}}),
       {},
       {},
       {"la colonne « z » n'existe pas dans la destination"}},
      {"key with duplicates",
       Facts({F("a")}),
       fixture::Table("t", {{.name = "a", .key = true}}),
       {"t|a|0"},
       {},
       {dupKey}},
      {"unique index with duplicates; the planned key covers nothing else",
       Facts({F("a"), F("b")}),
       fixture::Table("t", {{.name = "a", .key = true}, {.name = "b"}}, {Index("u", {"b"}, true)}),
       {"t|b|1"},
       {"ALTER TABLE t ADD PRIMARY KEY (a)"},
       {"",
        "les valeurs contiennent des doublons : un index unique serait refusé. Corrigez ces valeurs dans la "
        "destination puis relancez"}},
      {"the planned key covers a unique index on its columns",
       Facts({F("a")}),
       fixture::Table("t", {{.name = "a", .key = true}}, {Index("u", {"a"}, true)}),
       {},
       {"ALTER TABLE t ADD PRIMARY KEY (a)"},
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is shared by the cases, so both the facts and the duplicates are replaced each
    // time, even when the new value is empty.
    s.facts["t"] = c.facts;
    s.notUnique = c.notUnique;
    auto plan = Plan({T("t", c.schema)});
    CVX_ASSERT_OK(plan);
    EXPECT_EQ(plan->Statements, c.statements);
    // The list has one entry per step, so it also checks the number of steps: a covered index or
    // key must leave no entry, not even an empty one.
    std::vector<std::string> reasons;
    for (const auto& step : plan->Steps) reasons.push_back(step.SkipReason);
    EXPECT_EQ(reasons, c.skipReasons);
  }
}

// Type changes come first, then the key, then the indexes, so v already has its final type when
// ix_v is created on it. The locked column w still appears as a step, but skipped and without a
// statement.
TEST_F(RepairTest, StepOrderRisksAndLockedColumns) {
  s.facts["t"] = Facts({F("v", "decimal"), F("w", "decimal"), F("id")});
  auto table =
      T("t",
        fixture::Table(
            "t", {{.name = "v", .kind = "float64"}, {.name = "w", .kind = "float64"}, {.name = "id", .key = true}},
            {Index("ix_v", {"v"})}),
        {{"w", "verrouillée"}});
  auto plan = Plan({table});
  CVX_ASSERT_OK(plan);
  std::vector<std::string> kinds;
  for (const auto& step : plan->Steps) kinds.push_back(step.Kind + (step.Skipped ? "-" : "+"));
  EXPECT_THAT(kinds, ElementsAre("float+", "float-", "primary_key+", "index+"));
  EXPECT_THAT(plan->Statements, ElementsAre("ALTER TABLE t MODIFY v double", "ALTER TABLE t ADD PRIMARY KEY (id)",
                                            "ALTER TABLE t ADD INDEX ix_v (v)"));
  // The order of the risks is fixed: the warning about values already rounded, then the engine's
  // own risk, then the general notice.
  ASSERT_EQ(plan->Risks.size(), 3u);
  EXPECT_TRUE(plan->Risks[0].starts_with("Les valeurs déjà arrondies par une ancienne colonne DECIMAL"));
  EXPECT_EQ(plan->Risks[1], "risque moteur 1");
  EXPECT_TRUE(plan->Risks[2].starts_with("L'application ne modifie, ne supprime"));
  EXPECT_TRUE(plan->CanApply);
  // The hash depends on the statements alone, so the skipped step for w has no part in it.
  EXPECT_EQ(plan->Hash, alignmentPlanHash(plan->Statements));
}

// An engine offering both optional operations.
class Optional : public scripted::Engine, public repairIndexNamer, public repairPrimaryKeyBlocker {
 public:
  using Engine::Engine;
  // Prefixes the table name, so the index wanted as "ix" on table t must appear as "t_ix" in both
  // the step and the statement.
  std::string IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const override {
    return std::string(table) + "_" + index.Name;
  }
  // A text returned here becomes the skip reason of the key step. This one blocks every key and
  // repeats the columns it was given, which shows how they were spelled.
  std::string PrimaryKeyBlocker(const repairTableCtx&, const std::vector<std::string>& cols) const override {
    return "bloquée sur " + scripted::joinCols(cols);
  }
};

TEST_F(RepairTest, OptionalOperationsAreAskedWhenOffered) {
  // Replaces the engine registered by the fixture's setup, which does not offer these two
  // operations.
  registerRepairEngine("scripted", std::make_shared<Optional>(s));
  s.facts["t"] = Facts({F("A"), F("b")});
  auto plan = Plan({T("t", fixture::Table("t", {{.name = "a", .key = true}, {.name = "b"}}, {Index("ix", {"b"})}))});
  CVX_ASSERT_OK(plan);
  ASSERT_EQ(plan->Steps.size(), 2u);
  // The schema says "a" and the destination "A": the blocker is handed the destination's spelling.
  // The index step after the blocked key is still planned.
  EXPECT_EQ(plan->Steps[0].SkipReason, "bloquée sur A");
  EXPECT_EQ(plan->Steps[1].To, "INDEX t_ix (b)");
  EXPECT_THAT(plan->Statements, ElementsAre("ALTER TABLE t ADD INDEX t_ix (b)"));
}

// Planning the key on a makes the engine probe its values. An error there fails the whole plan
// instead of turning into a skipped step.
TEST_F(RepairTest, ProbeErrorEndsThePlan) {
  s.facts["t"] = Facts({F("a")});
  s.probeError = "probe failed";
  EXPECT_THAT(Plan({T("t", fixture::Table("t", {{.name = "a", .key = true}}))}), ErrorText("probe failed"));
}

TEST(ExpectedRepairSchema, HintsTransformationsAndLockedColumns) {
  auto source = std::make_shared<driver::TableSchema>(
      fixture::Table("Orders", {{.name = "id", .key = true}, {.name = "Email"}, {.name = "amount"}, {.name = "memo"}}));
  auto none = ExpectedRepairSchema(source, nullptr);
  CVX_ASSERT_OK(none);
  // Without a transfer schema the source comes back as the same object, not as an equal copy,
  // because comparing shared pointers compares addresses.
  EXPECT_EQ(none->schema, source);
  EXPECT_TRUE(none->locked.empty());

  domain::TransferSchema ts;
  auto mapping = [](const char* table, const char* column) {
    domain::ColumnTypeMapping m;
    m.TableName = table;
    m.ColumnName = column;
    m.TargetType = "varchar(10)";
    return m;
  };
  // Table names match whatever their case or surrounding spaces, so the first three mappings apply
  // to Orders. The last names another table and must not lock id.
  ts.ColumnMappings = {mapping(" orders ", "Email"), mapping("ORDERS", "memo"), mapping("orders", "amount"),
                       mapping("other", "id")};
  domain::ColumnTransformation rename;
  rename.TableName = "orders";
  rename.SourceColumn = "Email";
  rename.Kind = domain::ColumnTransformationKind("rename");
  rename.TargetColumn = "Mail";
  // Starts as a copy of the rename, so the source column, the kind and the target must all be
  // overridden.
  domain::ColumnTransformation omit = rename;
  omit.SourceColumn = "memo";
  omit.Kind = domain::ColumnTransformationKind("omit");
  omit.TargetColumn = "";
  ts.Transformations = {rename, omit};
  ts.IndexHints = {fixture::Hint("orders", {"amount"})};

  auto expected = ExpectedRepairSchema(source, &ts);
  CVX_ASSERT_OK(expected);
  std::vector<std::string> names;
  for (const auto& c : *expected->schema->Columns) names.push_back(c.Name);
  EXPECT_THAT(names, ElementsAre("id", "Mail", "amount"));
  ASSERT_TRUE(expected->schema->Indexes);
  EXPECT_FALSE(expected->schema->Indexes->empty());  // the hint's index
  const std::string reason =
      "le type de cette colonne a été choisi dans le schéma de transfert : l'application ne le change pas seule";
  // Locks are keyed by the lower-case name in the destination: Email is renamed to Mail and locked
  // as "mail". The mapping for memo leaves no lock because that column is omitted.
  EXPECT_EQ(expected->locked, (std::map<std::string, std::string>{{"mail", reason}, {"amount", reason}}));

  // An unknown kind of transformation is an error, not something to pass over.
  omit.Kind = domain::ColumnTransformationKind("bogus");
  ts.Transformations = {omit};
  EXPECT_FALSE(ExpectedRepairSchema(source, &ts).has_value());
}

TEST(RepairHash, OrderCountsAndGolden) {
  EXPECT_EQ(alignmentPlanHash({}), kEmptyHash);
  EXPECT_NE(alignmentPlanHash({"a", "b"}), alignmentPlanHash({"b", "a"}));
  // sha256("a\n;\nb")
  EXPECT_EQ(alignmentPlanHash({"a", "b"}), sha256_hex("a\n;\nb"));
  // The literal value also catches a change in sha256_hex itself, which the comparison above would
  // miss because both sides would move together.
  EXPECT_EQ(alignmentPlanHash({"a", "b"}), "dc89cece39801f25fafccfa60627bcf93d36e943bcdc2e524046eb610d68e1c4");
}

// ---- application ----

class RepairApplyTest : public RepairTest {
 protected:
  // Three tables each needing one key.
  std::vector<RepairTable> Three() {
    std::vector<RepairTable> out;
    for (const char* n : {"t1", "t2", "t3"}) {
      s.facts[n] = Facts({F("a")});
      out.push_back(T(n, fixture::Table(n, {{.name = "a", .key = true}})));
    }
    return out;
  }
  // Gives an empty string when planning fails.
  std::string HashOf(const std::vector<RepairTable>& tables) {
    auto plan = Plan(tables);
    return plan ? plan->Hash : "";
  }
};

TEST_F(RepairApplyTest, AnotherHashRunsNothing) {
  auto tables = Three();
  auto app = Apply(tables, "other");
  ASSERT_TRUE(app.error);
  EXPECT_TRUE(is(*app.error, ErrSchemaRepairPlanChanged()));
  // The error comes with the newly built plan, so the caller has the current statements at hand
  // for another approval.
  EXPECT_EQ(app.plan.Statements.size(), 3u);
  // Closing a session is logged, so an empty log means that no session was used and no statement
  // was sent.
  EXPECT_TRUE(s.log.empty());
}

TEST_F(RepairApplyTest, UnsupportedIsNotApplicable) {
  scripted::Destination dest(s);
  auto app = applySchemaRepair(Context::background(), nullptr, {domain::SGBDType("hfsql"), {}}, "", nullptr);
  ASSERT_TRUE(app.error);
  // Applying turns the unsupported plan into an error, although planning reports it as a success.
  // The hash stays empty, unlike that of a supported plan with nothing to do.
  EXPECT_TRUE(is(*app.error, ErrSchemaRepairNotApplicable()));
  EXPECT_FALSE(app.plan.Supported);
  EXPECT_EQ(app.plan.Engine, "hfsql");
  EXPECT_EQ(app.plan.Hash, "");
}

TEST_F(RepairApplyTest, RefusalsAndUncertainty) {
  struct Case {
    const char* name;
    // Maps the exact text of a statement to the error the session gives for it.
    std::map<std::string, std::string> failing;
    bool twoStatementsFirst;
    std::int64_t executed;
    std::string failedStep;
    std::string failure;
    bool unknown;
    std::size_t refusals;
  };
  const std::string rest = " Les autres tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.";
  // A refusal does not stop the run: the remaining tables are still handled, and the message names
  // the first refused table and counts the others, so three refusals read as t1 and 2 more. A lost
  // connection leaves the state unknown and ends the run at once, under its own message.
  const Case cases[] = {
      {"three refused",
       {{"ALTER TABLE t1 ADD PRIMARY KEY (a)", "no"},
        {"ALTER TABLE t2 ADD PRIMARY KEY (a)", "no"},
        {"ALTER TABLE t3 ADD PRIMARY KEY (a)", "no"}},
       false,
       0,
       "src_t1",
       "La destination a refusé la modification de la table « src_t1 » : cette table n'a pas été modifiée. 2 "
       "autre(s) table(s) ont aussi été refusées." +
           rest,
       false,
       3},
      {"refused after an earlier statement",
       {{"ALTER TABLE t1 ADD INDEX ix (b)", "no"}},
       true,
       2,
       "src_t1",
       "La destination a refusé une modification de la table « src_t1 » après en avoir appliqué d'autres : cette "
       "destination n'annule pas une modification de structure, la table est donc modifiée en partie." +
           rest,
       false,
       1},
      {"uncertain on the second stops",
       {{"ALTER TABLE t2 ADD PRIMARY KEY (a)", "lost connection"}},
       false,
       1,
       "src_t2",
       "L'état de la destination est incertain : la connexion s'est interrompue ou le délai a été dépassé pendant "
       "l'opération. Cliquez sur « Revoir l'aperçu » pour voir l'état réel avant de continuer.",
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the script and the refusals are cleared by hand; otherwise
    // the log and the counts of one case would run into the next.
    s = {};
    refusals.clear();
    registerRepairEngine("scripted", std::make_shared<scripted::Engine>(s));
    auto tables = Three();
    if (c.twoStatementsFirst) {
      // Comes after Three(), which sets one column for t1. With b and its index, t1 needs two
      // statements, so the index can be refused when the key is already there.
      s.facts["t1"] = Facts({F("a"), F("b")});
      tables[0].Schema = std::make_shared<driver::TableSchema>(
          fixture::Table("t1", {{.name = "a", .key = true}, {.name = "b"}}, {Index("ix", {"b"})}));
    }
    // Taken after the facts and schemas are final, since any later change to the statements would
    // make the hash differ and nothing would run.
    auto hash = HashOf(tables);
    s.failing = c.failing;
    auto app = Apply(tables, hash);
    EXPECT_FALSE(app.error);
    EXPECT_EQ(app.outcome.Executed, c.executed);
    EXPECT_EQ(app.outcome.FailedStep, c.failedStep);
    EXPECT_EQ(app.outcome.Failure, c.failure);
    EXPECT_EQ(app.outcome.Unknown, c.unknown);
    EXPECT_FALSE(app.outcome.Verified);
    EXPECT_EQ(refusals.size(), c.refusals);
    // The session is closed last, whether tables were refused or the state became uncertain.
    EXPECT_EQ(s.log.back(), "close");
    if (c.unknown) {
      // t3 comes after the uncertain table, so its statement must never be sent.
      EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "ALTER TABLE t3 ADD PRIMARY KEY (a)"), 0);
    }
  }
}

TEST_F(RepairApplyTest, TransactionalRollbackOutlivesTheCallersCancellation) {
  s.transactional = true;
  auto tables = Three();
  auto hash = HashOf(tables);
  s.failing = {{"ALTER TABLE t2 ADD PRIMARY KEY (a)", "no"}};
  // The context is cancelled before the application even starts, which is the hardest case for the
  // rollback.
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto app = Apply(tables, hash, ctx);
  EXPECT_FALSE(app.error);
  // One rollback took place, and the context it received was not cancelled. With the caller's own
  // context, a rollback could be abandoned before it ran.
  EXPECT_THAT(s.rollbackCancelled, ElementsAre(false));
  // t1 and t3 count as executed; t2 was refused and rolled back. With no other refused table, the
  // message leaves out the count of others.
  EXPECT_EQ(app.outcome.Executed, 2);
  EXPECT_EQ(app.outcome.Tables.size(), 2u);
  EXPECT_EQ(app.outcome.Failure,
            "La destination a refusé la modification de la table « src_t2 » : cette table n'a pas été modifiée. Les "
            "autres tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.");
}

// An engine that promises transactions needs a session that can begin one. The mismatch is
// reported as an error before any statement runs, and the session already opened is still closed.
TEST_F(RepairApplyTest, TransactionalEngineWithoutTransactionalSession) {
  s.transactional = true;
  s.plainSession = true;
  auto tables = Three();
  auto app = Apply(tables, HashOf(tables));
  EXPECT_THAT(*app.error, ErrorText("repair engine scripted declares transactional DDL but its session cannot "
                                    "begin a transaction"));
  EXPECT_EQ(app.outcome.Executed, 0);
  EXPECT_THAT(s.log, ElementsAre("close"));
}

TEST_F(RepairApplyTest, Verification) {
  struct Case {
    const char* name;
    std::string verifyError;
    bool clean;
    bool verified;
    std::string failure;
  };
  // After the statements, the destination is read again and must need nothing more. A failed
  // reading and a reading that still shows work to do give different messages, but both leave the
  // result unverified.
  const Case cases[] = {
      {"unreadable", "boom", false, false,
       "Les instructions ont été exécutées, mais la destination n'a pas pu être relue pour le vérifier. Cliquez "
       "sur « Revoir l'aperçu » pour voir l'état réel."},
      {"statements left", "", false, false,
       "Les instructions ont été exécutées, mais la destination ne montre pas encore la structure attendue à la "
       "relecture. Cliquez sur « Revoir l'aperçu » pour voir l'état réel."},
      {"clean", "", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s = {};
    registerRepairEngine("scripted", std::make_shared<scripted::Engine>(s));
    auto tables = Three();
    auto hash = HashOf(tables);
    // Set after the hash is taken, so that the first plan is built without it.
    s.verifyError = c.verifyError;
    // Gives the facts seen after the statements: with the key on a in place, the second reading
    // finds nothing left to do.
    if (c.clean)
      for (const char* n : {"t1", "t2", "t3"})
        s.after[n] = Facts({F("a")}, {{.name = "PRIMARY", .columns = {"a"}, .unique = true, .primary = true}});
    auto app = Apply(tables, hash);
    EXPECT_FALSE(app.error);
    EXPECT_EQ(app.outcome.Executed, 3);
    EXPECT_EQ(app.outcome.Verified, c.verified);
    // A refusal puts a table name here; a failed check puts the fixed word "verification". In both
    // situations the error field stays empty and the outcome tells what happened.
    EXPECT_EQ(app.outcome.FailedStep, c.verified ? "" : "verification");
    EXPECT_EQ(app.outcome.Failure, c.failure);
    EXPECT_EQ(app.plan.Statements.size(), 3u);  // the plan before the application
  }
}

}  // namespace
}  // namespace cvx::transfer
