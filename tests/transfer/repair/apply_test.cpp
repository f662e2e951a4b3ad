// Every repair engine's application over a scripted destination and session: a statement the server refuses
// gives its table as the failed step and the next table is applied; a lost connection leaves the outcome
// unknown and runs nothing more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "odbc/odbc.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "transfer/fixture.hpp"
#include "transfer/repair/scripted.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;

Error odbcRecord(std::string state, std::int64_t native) {
  return Error::typed(odbc::Error{"SQLExecute", {{std::move(state), native, "message"}}}).wrap("exec sql");
}

struct EngineCase {
  std::string sgbd;
  Error refused;
  Error lost;
};

std::ostream& operator<<(std::ostream& os, const EngineCase& c) { return os << c.sgbd; }

const EngineCase kEngines[] = {
    {"mysql", sql::engine_error({.engine = "mysql", .message = "ALTER command denied", .number = 1142}),
     sql::engine_error({.engine = "mysql", .message = "Lost connection", .number = 2013})},
    {"mariadb", sql::engine_error({.engine = "mysql", .message = "Duplicate key name", .number = 1061}),
     sql::ErrBadConn().wrap("exec")},
    {"postgresql", sql::engine_error({.engine = "postgres", .message = "permission denied", .sqlstate = "42501"}),
     sql::engine_error({.engine = "postgres", .message = "terminating connection", .sqlstate = "57P01"})},
    {"oracle", odbcRecord("HY000", 955), odbcRecord("HY000", 3113)},
    {"sqlserver", odbcRecord("42000", 5074), odbcRecord("08S01", 20004)},
};

// Two destination tables with a NOT NULL id and no key, each expected with a primary key on id: every
// engine plans one statement for each.
class RepairEngineApply : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"first", "second"}) {
      repairTableFacts facts{.exists = true, .rows = 10};
      facts.columns.push_back({.name = "id", .columnType = "int", .dataType = "int"});
      script.facts[name] = facts;
      auto schema = fixture::Table(name, {{.name = "id", .key = true}});
      in.Tables.push_back({.SourceName = std::string("Src_") + name,
                           .Name = name,
                           .Schema = std::make_shared<driver::TableSchema>(schema)});
    }
  }

  RepairApplication Apply(const Error& failure) {
    scripted::Destination dest(script);
    auto plan = buildSchemaRepair(Context::background(), &dest, in);
    CVX_EXPECT_OK(plan);
    if (!plan) return {};
    EXPECT_EQ(plan->plan.Statements.size(), 2u);
    statements = plan->plan.Statements;
    script.firstFailure = failure;
    return applySchemaRepair(Context::background(), &dest, in, plan->plan.Hash,
                             [&](const std::string& table, const Error&) { reported.push_back(table); });
  }

  // The statements that ran, without the session's transaction calls.
  std::vector<std::string> Executed() const {
    std::vector<std::string> out;
    for (const auto& l : script.log)
      if (l != "begin" && l != "commit" && l != "rollback" && l != "close") out.push_back(l);
    return out;
  }

  scripted::Script script;
  RepairInput in{.SGBD = domain::SGBDType(GetParam().sgbd)};
  std::vector<std::string> statements;
  std::vector<std::string> reported;  // tables given to the failure callback
};

TEST_P(RepairEngineApply, ARefusedStatementGivesItsStepAndTheNextTableIsApplied) {
  auto applied = Apply(GetParam().refused);
  ASSERT_FALSE(applied.error) << applied.error->text();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_FALSE(applied.outcome.Unknown);
  EXPECT_EQ(applied.outcome.FailedStep, "Src_first");
  EXPECT_EQ(applied.outcome.Executed, 1);
  EXPECT_THAT(reported, ElementsAre("Src_first"));
  EXPECT_THAT(Executed(), ElementsAre(statements[1]));
}

TEST_P(RepairEngineApply, ALostConnectionIsUnknownAndRunsNothingMore) {
  auto applied = Apply(GetParam().lost);
  ASSERT_FALSE(applied.error) << applied.error->text();
  EXPECT_TRUE(applied.outcome.Unknown);
  EXPECT_EQ(applied.outcome.FailedStep, "Src_first");
  EXPECT_EQ(applied.outcome.Executed, 0);
  EXPECT_THAT(reported, ElementsAre("Src_first"));
  EXPECT_THAT(Executed(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Engines, RepairEngineApply, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return info.param.sgbd; });

}  // namespace
}  // namespace cvx::transfer
