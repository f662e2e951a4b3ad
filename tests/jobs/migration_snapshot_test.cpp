#include "jobs/migration_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/plan_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::jobs {
namespace {

using testing::executionOf;
using testing::fixturePlan;
using testing::planFor;

// Everything a job hands in, consistent with its plan.
struct Inputs {
  std::optional<domain::TransferAuditSnapshot> audit;
  domain::JobExecutionSnapshot execution;
  domain::Connection source;
  domain::Connection destination;

  Result<SnapshotMigration> build() const { return buildMigrationFromSnapshot(audit, execution, source, destination); }
};

Inputs inputsFor(const assurance::DestinationPlan& plan) {
  Inputs in;
  in.execution = executionOf(plan);
  in.source = {.ID = "c1",
               .Name = "source",
               .SGBDType = "hfsql",
               .Host = "h1",
               .Port = 4900,
               .Username = "u1",
               .Password = "source-secret",
               .DatabaseName = "db1",
               .HFSQLBasePath = "/data",
               .HFSQLMode = "client_server",
               .HFSQLAnalysisPath = "/data/app.wdd",
               .HFSQLPassword = "file-secret",
               .PoolMaxIdle = 7,
               .PoolMaxOpen = 8,
               .PoolMaxLifetime = 9,
               .TimeoutSec = 10,
               .Revision = plan.SourceConnectionRevision};
  in.destination = {.ID = "c2",
                    .Name = "dest",
                    .SGBDType = plan.Dialect.str(),
                    .Host = "h2",
                    .Port = 5432,
                    .Username = "u2",
                    .Password = "dest-secret",
                    .DatabaseName = plan.Destination.Database,
                    .PoolMaxIdle = 7,
                    .PoolMaxOpen = 8,
                    .PoolMaxLifetime = 9,
                    .TimeoutSec = 10,
                    .Revision = plan.TargetConnectionRevision};
  domain::TransferAuditSnapshot audit;
  audit.ModelName = "model";
  audit.ModelVersion = plan.ModelVersion;
  audit.MaxConcurrency = 4;
  audit.BatchSize = 500;
  audit.Tables = std::vector<domain::TransferAuditTable>{};
  for (const auto& o : *plan.Objects) audit.Tables->push_back({o.Name, true, false});
  audit.ForeignKeys = {{"fk_order_client", "ORDERS", std::vector<std::string>{"client_id"}, "CLIENT",
                        std::vector<std::string>{"id"}, "many_to_one"}};
  in.audit = audit;
  return in;
}

TEST(BuildMigrationFromSnapshot, RefusesEveryDriftWithItsOwnText) {
  const std::string contract = "execution snapshot contract or revision binding is inconsistent";
  const std::string drift = "connection revision drift detected before execution";
  const std::string incomplete = "sealed model execution snapshot is incomplete";
  const std::string selection = "sealed table selection does not match destination plan";
  const std::string database = "destination database drift detected before execution";
  const auto two = planFor("postgresql", "appdb", "schema", "public", {"CLIENT", "ORDERS"});
  struct Case {
    std::string name;
    assurance::DestinationPlan plan;
    std::function<void(Inputs&)> mutate;
    std::string want;  // empty: accepted; ending in ": ", the start of the text
  };
  const std::vector<Case> cases = {
      {"the fixture", fixturePlan(), [](Inputs&) {}, ""},
      {"another plan hash", fixturePlan(), [](Inputs& in) { in.execution.DestinationPlanHash = std::string(64, 'a'); },
       "execution destination plan hash does not match persisted binding"},
      {"no sealed snapshot", fixturePlan(), [](Inputs& in) { in.execution.ResolvedDestination.reset(); },
       "decode execution snapshot: "},
      {"launcher contract 13", fixturePlan(), [](Inputs& in) { in.execution.LauncherContractVersion = 13; }, contract},
      {"sealed source revision moved", fixturePlan(), [](Inputs& in) { in.execution.SourceConnectionRevision++; },
       contract},
      {"sealed target revision moved", fixturePlan(), [](Inputs& in) { in.execution.TargetConnectionRevision++; },
       contract},
      {"source edited after launch", fixturePlan(), [](Inputs& in) { in.source.Revision++; }, drift},
      {"destination edited after launch", fixturePlan(), [](Inputs& in) { in.destination.Revision++; }, drift},
      {"another source connection", fixturePlan(), [](Inputs& in) { in.source.ID = "c9"; }, drift},
      {"another destination connection", fixturePlan(), [](Inputs& in) { in.destination.ID = "c1"; }, drift},
      {"no audit snapshot", fixturePlan(), [](Inputs& in) { in.audit.reset(); }, incomplete},
      {"another model version", fixturePlan(), [](Inputs& in) { in.audit->ModelVersion++; }, incomplete},
      {"no audit table list", fixturePlan(), [](Inputs& in) { in.audit->Tables.reset(); }, incomplete},
      {"empty audit table list", fixturePlan(), [](Inputs& in) { in.audit->Tables->clear(); }, incomplete},
      {"negative batch size", fixturePlan(), [](Inputs& in) { in.audit->BatchSize = -1; }, incomplete},
      {"negative concurrency", fixturePlan(), [](Inputs& in) { in.audit->MaxConcurrency = -1; }, incomplete},
      {"one table more", fixturePlan(),
       [](Inputs& in) {
         in.audit->Tables->push_back({"ORDERS", true, true});
       },
       selection},
      {"one table less", two, [](Inputs& in) { in.audit->Tables->pop_back(); }, selection},
      {"a name twice", two, [](Inputs& in) { (*in.audit->Tables)[1].TableName = "CLIENT"; }, selection},
      {"a name in another case", fixturePlan(), [](Inputs& in) { (*in.audit->Tables)[0].TableName = "client"; },
       selection},
      {"an empty name", fixturePlan(), [](Inputs& in) { (*in.audit->Tables)[0].TableName = ""; }, selection},
      {"postgresql database renamed", fixturePlan(), [](Inputs& in) { in.destination.DatabaseName = "other"; },
       database},
      {"sqlserver database renamed", planFor("sqlserver", "shop", "schema", "dbo"),
       [](Inputs& in) { in.destination.DatabaseName = "other"; }, database},
      {"oracle service renamed", planFor("oracle", "XEPDB1", "owner", "APP"),
       [](Inputs& in) { in.destination.DatabaseName = "XE"; }, database},
      {"firebird file moved", planFor("firebird", "/db/x.fdb", "none", ""),
       [](Inputs& in) { in.destination.DatabaseName = "/db/y.fdb"; }, database},
      {"mariadb database is not compared", planFor("mariadb", "shop", "catalog", "shop"),
       [](Inputs& in) { in.destination.DatabaseName = "other"; }, ""},
      {"mysql database is not compared", planFor("mysql", "shop", "catalog", "shop"),
       [](Inputs& in) { in.destination.DatabaseName = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = inputsFor(c.plan);
    c.mutate(in);
    auto built = in.build();
    if (c.want.empty()) {
      EXPECT_TRUE(built) << built.error().text();
    } else if (c.want.ends_with(": ")) {
      EXPECT_THAT(built, ErrorText(::testing::StartsWith(c.want)));
    } else {
      EXPECT_THAT(built, ErrorText(c.want));
    }
  }
}

TEST(BuildMigrationFromSnapshot, MapsTheSealedRecordsOntoTheRun) {
  const auto plan = planFor("mariadb", "shop", "catalog", "shop", {"ORDERS", "CLIENT"});
  Inputs in = inputsFor(plan);
  in.destination.DatabaseName = "connection_db";
  auto built = in.build();
  ASSERT_TRUE(built) << built.error().text();
  const transfer::MigrationConfig& cfg = built->Config;

  EXPECT_EQ(cfg.Source.Host, "h1");
  EXPECT_EQ(cfg.Source.Port, 4900);
  EXPECT_EQ(cfg.Source.Username, "u1");
  EXPECT_EQ(cfg.Source.Password, "source-secret");
  EXPECT_EQ(cfg.Source.Database, "db1");
  EXPECT_EQ(cfg.Source.SGBDType.str(), "hfsql");
  EXPECT_EQ(cfg.Source.HFSQLPassword, "file-secret");
  EXPECT_EQ(cfg.Source.HFSQLBasePath, "/data");
  EXPECT_EQ(cfg.Source.HFSQLMode.str(), "client_server");
  EXPECT_EQ(cfg.Source.HFSQLAnalysisPath, "/data/app.wdd");
  EXPECT_EQ(cfg.Target.Host, "h2");
  EXPECT_EQ(cfg.Target.Password, "dest-secret");
  EXPECT_EQ(cfg.Target.SGBDType.str(), "mariadb");
  EXPECT_EQ(cfg.Target.Database, "shop");  // the plan's, not the connection's
  EXPECT_EQ(cfg.TargetDatabaseName, "shop");
  for (const driver::ConnectionConfig* side : {&cfg.Source, &cfg.Target}) {
    EXPECT_EQ(side->MaxIdleConns, 0);
    EXPECT_EQ(side->MaxOpenConns, 0);
    EXPECT_EQ(side->MaxLifetimeSec, 0);
    EXPECT_EQ(side->TimeoutSec, 0);
  }
  EXPECT_EQ(cfg.DestinationNamespace.Mode.str(), plan.Selection.Mode.str());
  EXPECT_EQ(cfg.ExecutionDestinationSnapshot, assurance::MarshalExecutionSnapshot(plan).value());
  EXPECT_EQ(cfg.ExecutionDestinationPlanHash, plan.Hash);
  ASSERT_TRUE(cfg.ResolvedDestination.has_value());
  EXPECT_EQ(cfg.ResolvedDestination->View().value(), plan.Destination);
  EXPECT_EQ(cfg.EffectiveTargetObjectName("CLIENT"), "CLIENT");
  EXPECT_EQ(cfg.EffectiveTargetObjectName("UNPLANNED"), "");
  EXPECT_EQ(cfg.BatchSize, 500);
  EXPECT_EQ(cfg.WorkerCount, 4);
  EXPECT_TRUE(cfg.CreateTable);
  EXPECT_TRUE(cfg.PreserveIndexes);
  EXPECT_TRUE(cfg.VerifyAfterTransfer);
  EXPECT_FALSE(cfg.ChecksumVerification);

  ASSERT_EQ(built->SelectedTables.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    const domain::ModelTable& t = built->SelectedTables[j];
    EXPECT_EQ(t.TableName, (*plan.Objects)[j].Name);  // audit order
    EXPECT_EQ(t.ModelID, "m1");
    EXPECT_EQ(t.SortOrder, static_cast<std::int64_t>(j));
    EXPECT_TRUE(t.CreateTable);
    EXPECT_FALSE(t.PreserveIndexes);
    EXPECT_EQ(t.ID, "");
    EXPECT_EQ(t.HFSQLPassword, "");
  }
  driver::ForeignKeyInfo want{.Name = "fk_order_client",
                              .ChildTable = "ORDERS",
                              .Columns = std::vector<std::string>{"client_id"},
                              .ReferencedTable = "CLIENT",
                              .ReferencedColumns = std::vector<std::string>{"id"},
                              .Origin = "analyzer",
                              .Confidence = 1.0,
                              .RelationType = "many_to_one"};
  EXPECT_THAT(built->ManualForeignKeys, ::testing::ElementsAre(want));
}

TEST(BuildMigrationFromSnapshot, ClassicHFSQLSourceRunsOneWorker) {
  Inputs in = inputsFor(fixturePlan());
  in.source.HFSQLMode = "classic";
  in.source.Host = "";
  in.audit->MaxConcurrency = 8;
  auto built = in.build();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->Config.WorkerCount, 1);
}

TEST(PrepareProductionMigrationConfig, RefusesAnUnboundOrInvalidConfiguration) {
  EXPECT_THAT(prepareProductionMigrationConfig(nullptr), ErrorText("migration config is nil"));
  transfer::MigrationConfig empty;
  EXPECT_THAT(prepareProductionMigrationConfig(&empty),
              ErrorText("persisted execution destination snapshot is required"));

  auto built = inputsFor(fixturePlan()).build();
  ASSERT_TRUE(built) << built.error().text();
  transfer::MigrationConfig noHash = built->Config;
  noHash.ExecutionDestinationPlanHash.clear();
  EXPECT_THAT(prepareProductionMigrationConfig(&noHash),
              ErrorText("persisted execution destination snapshot is required"));

  transfer::MigrationConfig otherHash = built->Config;
  otherHash.ExecutionDestinationPlanHash = std::string(64, 'b');
  EXPECT_THAT(prepareProductionMigrationConfig(&otherHash),
              ErrorText(::testing::StartsWith("decode execution destination snapshot: ")));

  transfer::MigrationConfig noHost = built->Config;
  noHost.Target.Host.clear();
  EXPECT_THAT(prepareProductionMigrationConfig(&noHost), ErrorText(::testing::HasSubstr("Target.Host is required")));

  transfer::MigrationConfig again = built->Config;
  CVX_ASSERT_OK(prepareProductionMigrationConfig(&again));
  EXPECT_EQ(again.ResolvedDestination->View().value(), built->Config.ResolvedDestination->View().value());
}

}  // namespace
}  // namespace cvx::jobs
