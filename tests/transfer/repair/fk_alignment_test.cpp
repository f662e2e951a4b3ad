// Foreign-key integer alignment without a server: the integer decision, the statements, the JSON shapes,
// and applications whose failures the MariaDB test server cannot produce, on the scripted stand-in driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/repair/support.hpp"

#include "sql/errors.hpp"
#include "transfer/repair/fk_alignment.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Unwraps the parse result without checking it, so only type texts that parse as an integer column
// belong in these tests.
integerColumn Int(const char* type) { return parseIntegerColumn(type).value(); }

// With the same sign on both sides, the child may grow or stay equal in bytes but not shrink. An
// unsigned child needs a strictly wider signed parent. A signed child may move to an unsigned type
// at least as wide, provided its data holds no negative value.
TEST(ForeignKeyAlignment, IntegerDecisionNeverNarrows) {
  struct Case {
    const char* child;
    const char* referenced;
    bool allowed;
    // Expected needsNoNegativeCheck: the types alone permit the change, but the existing rows
    // still have to be checked for negative values.
    bool noNegativeCheck;
  };
  // The sizes are 1, 2, 3, 4 and 8 bytes from tinyint to bigint. For example, mediumint unsigned
  // reaches 16777215 while signed mediumint stops at 8388607, so equal width is refused; int
  // unsigned reaches 4294967295, which bigint holds. The mixed-sign rows cover both directions
  // because the rule is not symmetric: int to int unsigned passes with a check, int unsigned to
  // int does not.
  const Case cases[] = {
      {"tinyint", "smallint", true, false},
      {"smallint", "mediumint", true, false},
      {"mediumint", "int", true, false},
      {"int", "bigint", true, false},
      {"int", "int", true, false},
      {"bigint", "int", false, false},
      {"mediumint", "smallint", false, false},
      {"int unsigned", "bigint unsigned", true, false},
      {"bigint unsigned", "int unsigned", false, false},
      // unsigned child: the signed side needs strictly more bytes
      {"int unsigned", "bigint", true, false},
      {"int unsigned", "int", false, false},
      {"tinyint unsigned", "smallint", true, false},
      {"mediumint unsigned", "mediumint", false, false},
      // signed child of an unsigned parent: no narrowing, and no negative value may exist
      {"int", "int unsigned", true, true},
      {"tinyint", "bigint unsigned", true, true},
      {"bigint", "int unsigned", false, false},
      {"mediumint", "smallint unsigned", false, false},
  };
  for (const auto& c : cases) {
    auto d = decideIntegerAlignment(Int(c.child), Int(c.referenced));
    EXPECT_EQ(d.allowed, c.allowed) << c.child << " -> " << c.referenced;
    EXPECT_EQ(d.needsNoNegativeCheck, c.noNegativeCheck) << c.child << " -> " << c.referenced;
    // A refusal text is present exactly when the change is refused. The conditional cases that
    // need the negative check therefore carry none.
    EXPECT_EQ(d.refusal.empty(), c.allowed) << c.child << " -> " << c.referenced;
  }
  // The display widths (10) and (11) disappear from the message, which names the bare types, since
  // they have no effect on the range a column can hold.
  EXPECT_EQ(decideIntegerAlignment(Int("int(10) unsigned"), Int("int(11)")).refusal,
            "la colonne enfant (int unsigned) peut contenir des valeurs que la colonne référencée (int) ne peut pas "
            "contenir : l'application ne réduit jamais une colonne, et ne modifie pas la colonne référencée");
}

// All columns of a table go into one ALTER TABLE, and a backtick inside a name is doubled. MODIFY
// COLUMN redefines the whole column, so NOT NULL and the default must be repeated or the server
// would drop them.
TEST(ForeignKeyAlignment, ModifyStatementAndDefaults) {
  EXPECT_EQ(alignmentModifySQL("shop", "order`s",
                               {{.name = "a", .to = Int("bigint"), .nullable = false, .defaultValue = "-3"},
                                {.name = "B", .to = Int("int unsigned"), .nullable = true}}),
            "ALTER TABLE `shop`.`order``s` MODIFY COLUMN `a` bigint NOT NULL DEFAULT -3, MODIFY COLUMN `B` int "
            "unsigned");
  // The last value is above the signed 64-bit maximum of 9223372036854775807, so a literal test
  // that converted to int64 would reject a valid bigint unsigned default.
  for (const char* yes : {"0", "-3", "12345678901234567890"}) EXPECT_TRUE(isIntegerLiteral(yes)) << yes;
  // alignmentModifySQL writes the default without quotes, as in DEFAULT -3, so quoted text,
  // decimals, expressions, leading spaces and a plus sign do not count as integer literals.
  for (const char* no : {"", "-", "'5'", "1.5", "(1 + 1)", " 5", "+5"}) EXPECT_FALSE(isIntegerLiteral(no)) << no;
}

TEST(ForeignKeyAlignment, InputValidityAndKey) {
  AlignmentInput in{.SGBD = domain::SGBDType("mysql"),
                    .ChildTable = "c",
                    .KeyName = "fk",
                    .Columns = {"a"},
                    .ReferencedTable = "p",
                    .ReferencedColumns = {"x"},
                    .OnDelete = "CASCADE"};
  EXPECT_TRUE(in.valid());
  auto fk = in.foreignKeyOf();
  EXPECT_EQ(fk.Name, "fk");
  EXPECT_EQ(fk.ChildTable, "");
  EXPECT_EQ(fk.OnDelete, "CASCADE");
  EXPECT_EQ(fk.ReferencedColumns, std::vector<std::string>{"x"});
  // Each mutation gets its own copy of the valid input, so one broken field at a time decides the
  // result. The third clears both column lists: their lengths still agree, so only a test for
  // emptiness can reject it. The fourth leaves one child column against two referenced ones.
  for (const std::function<void(AlignmentInput&)>& broken : std::vector<std::function<void(AlignmentInput&)>>{
           [](AlignmentInput& i) { i.ChildTable.clear(); }, [](AlignmentInput& i) { i.ReferencedTable.clear(); },
           [](AlignmentInput& i) { i.Columns.clear(), i.ReferencedColumns.clear(); },
           [](AlignmentInput& i) { i.ReferencedColumns.push_back("y"); }}) {
    AlignmentInput copy = in;
    broken(copy);
    EXPECT_FALSE(copy.valid());
  }
}

TEST(ForeignKeyAlignment, JSONKeysAndEmptyLists) {
  // The dump is compared as text, so the key order counts as well as the values. Empty lists are
  // written as [] and not left out, while an unset reason has no key at all.
  EXPECT_EQ(json::dump(AlignmentPlan{}.to_json()),
            R"({"supported":false,"already_done":false,"steps":[],"checks":[],"risks":[],"statements":[],)"
            R"("can_apply":false,"hash":""})");
  AlignmentPlan p{.Supported = true,
                  .Reason = "r",
                  .Steps = {{"c", "a", "int(11)", "bigint"}},
                  .Checks = {{"catalog", "l", true, ""}, {"orphans", "m", false, "d"}}};
  // The j delimiter is needed because int(11) followed by a quote contains the sequence that would
  // end a plain raw string. The passing check has no detail key; the failing one keeps it.
  EXPECT_EQ(json::dump(p.to_json()),
            R"j({"supported":true,"reason":"r","already_done":false,"steps":[{"table":"c","column":"a",)j"
            R"j("from_type":"int(11)","to_type":"bigint"}],"checks":[{"code":"catalog","label":"l","ok":true},)j"
            R"j({"code":"orphans","label":"m","ok":false,"detail":"d"}],"risks":[],"statements":[],)j"
            R"j("can_apply":false,"hash":""})j");
  // Here failed_step, failure and unknown are unset and so are omitted, whereas executed and
  // verified are written even when empty or false, as the next expectation also shows.
  EXPECT_EQ(json::dump(AlignmentOutcome{.Action = "already_done", .Verified = true}.to_json()),
            R"({"action":"already_done","executed":[],"verified":true})");
  EXPECT_EQ(json::dump(AlignmentOutcome{
                .Action = "aligned", .Executed = {"x"}, .FailedStep = "constraint", .Failure = "f", .Unknown = true}
                           .to_json()),
            R"({"action":"aligned","executed":["x"],"failed_step":"constraint","failure":"f","unknown":true,)"
            R"("verified":false})");
}

TEST(ForeignKeyAlignment, SentinelsSurviveWrapping) {
  // Callers can add context to a sentinel and still recognise it with is(). The two sentinels must
  // stay distinct, since a changed plan and a case that does not apply are different answers.
  EXPECT_TRUE(is(wrap(ErrAlignmentPlanChanged(), "review"), ErrAlignmentPlanChanged()));
  EXPECT_FALSE(is(ErrAlignmentPlanChanged(), ErrAlignmentNotApplicable()));
  EXPECT_EQ(ErrAlignmentNotApplicable().text(), "foreign key alignment is not applicable");
  EXPECT_EQ(ErrAlignmentPlanChanged().text(), "foreign key alignment plan changed");
}

// ---- on the scripted stand-in ----

constexpr const char* kSessionSettings = "SELECT @@SESSION.sql_mode, @@SESSION.lock_wait_timeout";
// Counts child rows whose value has no parent. NULL references are left out because a foreign key
// accepts them. The scripted answers match this text exactly, so a change in the generated SQL has
// to be repeated here.
constexpr const char* kOrphanCount =
    "SELECT COUNT(*) FROM `c` c LEFT JOIN `p` p ON c.`ref` = p.`id` WHERE c.`ref` IS NOT NULL AND p.`id` IS NULL";
// NOT NULL comes from the scripted IS_NULLABLE answer; without it, MODIFY COLUMN would make the
// column nullable.
constexpr const char* kAlter = "ALTER TABLE `c` MODIFY COLUMN `ref` bigint NOT NULL";
constexpr const char* kAddKey = "ALTER TABLE `c` ADD CONSTRAINT `fk` FOREIGN KEY (`ref`) REFERENCES `p` (`id`)";

using testing::ServerError;

// A child c(ref int(11) NOT NULL) referencing p(id bigint primary key), no key between them yet. The
// third reading of the keys (the verification after a plan and its re-plan) fails with verifyError.
std::shared_ptr<sqlscript::Script> ChildOfBigint(std::optional<Error> verifyError = std::nullopt) {
  auto script = std::make_shared<sqlscript::Script>();
  // The counter sits behind a shared_ptr so that every copy of the handler counts the same
  // readings, and so that the lambda can increment it without being mutable.
  script->handle([verifyError, keyReads = std::make_shared<int>(0)](
                     const sqlscript::Call& call) -> std::optional<sqlscript::Response> {
    using sqlscript::Response;
    const std::string& t = call.text;
    // Bound values are read by position: 0 is the schema and 1 the table. A position beyond the
    // bound arguments gives an empty text instead of an out-of-range access.
    auto arg = [&](std::size_t i) { return i < call.args.size() ? sql::to_string(call.args[i].value) : ""; };
    if (t.find("information_schema.TABLES") != std::string::npos && t.starts_with("SELECT COUNT(*)"))
      return Response::rows_of({"n"}, {{std::int64_t{1}}});
    if (t.starts_with("SELECT TABLE_ROWS")) return Response::rows_of({"n"}, {{sql::Value()}});
    // The child is int and the parent bigint, so the decision is an allowed widening from 4 to 8
    // bytes of the same sign.
    if (t.starts_with("SELECT COLUMN_NAME, COLUMN_TYPE"))
      return arg(1) == "c" ? Response::rows_of({"a", "b", "c", "d", "e"}, {{"ref", "int(11)", "int", "", ""}})
                           : Response::rows_of({"a", "b", "c", "d", "e"}, {{"id", "bigint(20)", "bigint", "", ""}});
    // Only p has an index, and its primary key starts with id, which a referenced column requires.
    if (t.starts_with("SELECT INDEX_NAME"))
      return arg(1) == "p" ? Response::rows_of({"i", "c"}, {{"PRIMARY", "id"}}) : Response::rows_of({"i", "c"}, {});
    if (t.starts_with("SELECT CONSTRAINT_NAME, COLUMN_NAME")) {
      // Reading 1 belongs to the plan, 2 to the re-plan inside the application and 3 to the
      // verification. One more reading of the keys anywhere in that path would move the failure to
      // another step.
      if (++*keyReads == 3 && verifyError) return Response::fails(*verifyError);
      return Response::rows_of({"a", "b", "c"}, {});
    }
    if (t.starts_with("SELECT IS_NULLABLE"))
      return Response::rows_of({"a", "b", "c", "d", "e"}, {{"NO", sql::Value(), "", "", ""}});
    // Zero answers three different questions: no CHECK constraint in the way, no orphan row, and
    // no constraint that already has the wanted name.
    if (t.find("CHECK_CONSTRAINTS") != std::string::npos || t == kOrphanCount ||
        t.find("information_schema.TABLE_CONSTRAINTS WHERE") != std::string::npos)
      return Response::rows_of({"n"}, {{std::int64_t{0}}});
    // The session starts with a lock wait of 50 seconds, the value the application test expects to
    // see restored.
    if (t == kSessionSettings) return Response::rows_of({"m", "w"}, {{sql::Value(""), std::int64_t{50}}});
    if (t.starts_with("SET SESSION") || t.starts_with("ALTER TABLE")) return Response::affected(0);
    return std::nullopt;
  });
  return script;
}

// The names must agree with the SQL constants above and with the handler, which tell the child
// from the parent by the bound table name.
AlignmentInput ScriptedInput() {
  return {.SGBD = domain::SGBDType("mariadb"),
          .ChildTable = "c",
          .KeyName = "fk",
          .Columns = {"ref"},
          .ReferencedTable = "p",
          .ReferencedColumns = {"id"}};
}

TEST(ForeignKeyAlignment, ScriptedPlanReadsBoundValues) {
  auto script = ChildOfBigint();
  auto db = sqlscript::Open(script);
  auto plan = PlanForeignKeyAlignment(Context::background(), db, ScriptedInput());
  CVX_ASSERT_OK(plan);
  // The order matters: the column has to reach bigint before the key is added, because the server
  // refuses a key between integers of different sizes.
  EXPECT_THAT(plan->Statements, ElementsAre(kAlter, kAddKey));
  EXPECT_TRUE(plan->CanApply);
  EXPECT_EQ(plan->Risks[0], "La table « c » est verrouillée en écriture pendant le changement de type.");
  // The hash is reproducible from the statements alone, which lets an application compare a fresh
  // plan with the one that was shown.
  EXPECT_EQ(plan->Hash, alignmentPlanHash(plan->Statements));
  auto calls = script->calls();
  auto attributes =
      std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.text.starts_with("SELECT IS_NULLABLE"); });
  // Stops the test before the iterator is dereferenced if the query was not sent.
  ASSERT_NE(attributes, calls.end());
  std::vector<std::string> args;
  for (const auto& a : attributes->args) args.push_back(sql::to_string(a.value));
  EXPECT_THAT(args, ElementsAre("", "c", "ref"));
}

TEST(ForeignKeyAlignment, ScriptedApplicationFailures) {
  struct Case {
    const char* name;
    // When null, every statement succeeds and the reading after them fails instead.
    const char* failing;  // statement that fails, or null
    Error error;
    const char* failedStep;
    bool unknown;
    // Statements that succeeded before the failure. The failing one is not listed, even when its
    // real effect is unknown.
    std::vector<std::string> executed;
    const char* failure;
  };
  // ALTER TABLE commits implicitly, so the first statement stays in place when the second fails.
  // Error 1452 is an answer from the server, so the state is known. A bad connection, or client
  // error 2013, leaves open whether the statement took effect, hence unknown, although 2013 has a
  // number like a server refusal. A null failure text skips the message comparison.
  const Case cases[] = {
      {"constraint refused",
       kAddKey,
       ServerError(1452, "Cannot add or update a child row"),
       "constraint",
       false,
       {kAlter},
       "Les colonnes sont alignées, mais la destination a refusé la création de la relation. Relisez l'aperçu : il "
       "proposera seulement la relation."},
      {"connection lost",
       kAlter,
       sql::ErrBadConn(),
       "column",
       true,
       {},
       "L'état de la destination est incertain : la connexion s'est interrompue ou le délai a été dépassé pendant "
       "l'opération. Cliquez sur « Revoir l'aperçu » pour voir l'état réel avant de continuer."},
      {"client error",
       kAddKey,
       ServerError(2013, "Lost connection to server during query"),
       "constraint",
       true,
       {kAlter},
       nullptr},
      {"unreadable verification",
       nullptr,
       Error(""),
       "verification",
       false,
       {kAlter, kAddKey},
       "Les instructions ont été exécutées, mais la destination n'a pas pu être relue pour le vérifier : l'anomalie "
       "reste à traiter. Cliquez sur « Revoir l'aperçu » pour voir l'état réel."},
  };
  for (const auto& c : cases) {
    auto script = ChildOfBigint(c.failing ? std::nullopt : std::optional<Error>(Error("timeout")));
    auto db = sqlscript::Open(script);
    auto plan = PlanForeignKeyAlignment(Context::background(), db, ScriptedInput());
    CVX_ASSERT_OK(plan);
    // Registered after planning and for one exact statement, so the plan is read normally and only
    // the application meets the error.
    if (c.failing) script->once(c.failing, sqlscript::Response::fails(c.error));
    std::vector<std::string> refused;
    // Passes back the hash of the reviewed plan. The callback records the step of each refused
    // statement.
    auto app = ApplyForeignKeyAlignment(Context::background(), db, ScriptedInput(), plan->Hash,
                                        [&](const std::string& step, const Error&) { refused.push_back(step); });
    // A statement that fails during the run is reported in the outcome, not as an error of the
    // call, so the caller still learns what was executed.
    EXPECT_FALSE(app.error.has_value()) << c.name;
    EXPECT_EQ(app.outcome.Action, "aligned") << c.name;
    EXPECT_EQ(app.outcome.FailedStep, c.failedStep) << c.name;
    EXPECT_EQ(app.outcome.Unknown, c.unknown) << c.name;
    EXPECT_EQ(app.outcome.Executed, c.executed) << c.name;
    EXPECT_FALSE(app.outcome.Verified) << c.name;
    if (c.failure) {
      EXPECT_EQ(app.outcome.Failure, c.failure) << c.name;
    }
    // A failed verification does not reach the callback: no statement was refused.
    EXPECT_EQ(refused, c.failing ? std::vector<std::string>{c.failedStep} : std::vector<std::string>{}) << c.name;
    // The statements ran on one connection after the lock wait and a strict sql_mode (a value the new type
    // cannot hold is refused, never cut) were set on it; both were put back before it left the session.
    std::vector<std::string> onConn;
    int conn = 0;
    for (const auto& call : script->calls()) {
      // The raised lock wait marks the connection used for the work; 0 means it has not been seen
      // yet. An ALTER TABLE sent before it would be compared with 0 and fail.
      if (call.text == "SET SESSION lock_wait_timeout = 60") conn = call.conn;
      if (conn != 0 && call.conn == conn && call.text.starts_with("SET SESSION")) onConn.push_back(call.text);
      if (call.text.starts_with("ALTER TABLE")) {
        EXPECT_EQ(call.conn, conn) << c.name;
      }
    }
    // The exact list shows both settings applied and then restored, with 50 replacing 60. This
    // holds for every failure case too, otherwise a reused connection would keep the altered
    // session.
    EXPECT_THAT(onConn, ElementsAre("SET SESSION lock_wait_timeout = 60",
                                    "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES'",
                                    "SET SESSION lock_wait_timeout = 50", "SET SESSION sql_mode = ''"))
        << c.name;
  }
}

TEST(ForeignKeyAlignment, CatalogueHelpersOnTheScript) {
  auto script = std::make_shared<sqlscript::Script>();
  auto db = sqlscript::Open(script);
  AlignmentInput in = ScriptedInput();
  // Without a key name there is nothing that could be taken, so the answer is false and no query
  // is sent.
  in.KeyName.clear();
  auto taken = foreignKeyNameTaken(Context::background(), *db, in);
  CVX_ASSERT_OK(taken);
  EXPECT_FALSE(*taken);
  EXPECT_THAT(script->statements(), IsEmpty());

  // The examples query failing leaves the count.
  script->on(kOrphanCount, sqlscript::Response::rows_of({"n"}, {{std::int64_t{3}}}));
  // Only the count has a scripted answer. The follow-up query for examples gets none, and its
  // failure costs the examples but neither the count of 3 nor the call.
  auto orphans = countOrphans(Context::background(), *db, ScriptedInput());
  CVX_ASSERT_OK(orphans);
  EXPECT_EQ(orphans->count, 3);
  EXPECT_THAT(orphans->examples, IsEmpty());
  EXPECT_EQ(script->statements().back(),
            "SELECT DISTINCT c.`ref` FROM `c` c LEFT JOIN `p` p ON c.`ref` = p.`id` WHERE c.`ref` IS NOT NULL AND "
            "p.`id` IS NULL LIMIT 5");

  // Key columns of several constraints: only an exact, ordered match counts, whatever its name.
  script->on(
      "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
      "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? AND REFERENCED_TABLE_SCHEMA "
      "= TABLE_SCHEMA AND REFERENCED_TABLE_NAME = ? ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION",
      sqlscript::Response::rows_of({"a", "b", "c"}, {{"k1", "A", "X"}, {"k1", "B", "Y"}, {"k2", "B", "X"}}));
  // k1 pairs A with X and B with Y in that order, so this matches despite the difference in case.
  // The input has no key name, so the match rests on the columns.
  in.Columns = {"a", "b"};
  in.ReferencedColumns = {"x", "y"};
  auto exists = foreignKeyExists(Context::background(), *db, in);
  CVX_ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  // The same pairs in reverse order do not match k1.
  in.Columns = {"b", "a"};
  in.ReferencedColumns = {"y", "x"};
  EXPECT_FALSE(*foreignKeyExists(Context::background(), *db, in));
  // A prefix of k1 is not a match, and k2, the only single-column key, starts from B instead of A.
  in.Columns = {"a"};
  in.ReferencedColumns = {"x"};
  EXPECT_FALSE(*foreignKeyExists(Context::background(), *db, in));
}

}  // namespace
}  // namespace cvx::transfer
