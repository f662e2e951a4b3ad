// Bootstrap actions on the real servers: the connection the job opens first, the statement, the
// postcondition before and after, and the reconnection to the created database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "jobs/destination_actions.hpp"
#include "assurance/revalidation.hpp"
#include "driver/engines/servers.hpp"
#include "driver/odbc_engines.hpp"
#include "jobs/plan_fixture.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::jobs {
namespace {

using assurance::Action;
using testing::planFor;

// A journal that keeps the markers it saw, in order.
struct MarkerLog : executionEffectJournal {
  // Both calls append here, so the list shows the order across begin and complete; a begin with no
  // complete after it stands for an action that was started and not settled.
  std::vector<std::string> markers;
  Result<void> Begin(const Context&, const std::string&, const std::string&, std::int64_t,
                     const domain::EffectPhase& phase, const std::string& marker, std::string_view, Instant) override {
    // Neither call ever fails, so a failed run in these tests cannot come from the journal.
    markers.push_back("begin " + marker);
    return {};
  }
  Result<void> Complete(const Context&, const std::string&, const std::string&, std::int64_t, const std::string& marker,
                        std::string_view, Instant) override {
    markers.push_back("complete " + marker);
    return {};
  }
};

// The process id keeps test processes on one machine apart, and the counter keeps calls within a
// process apart: process 4242 gets cvx_t_act_4242_1, then cvx_t_act_4242_2. The name holds only
// lower-case letters, digits and underscores, so the drop statements can quote it without
// escaping.
std::string freshName() {
  static std::atomic<int> n{0};
  return "cvx_t_act_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// Drops a database through a pool on another database of the server.
void dropDatabase(const cvx::testing::ServerUrl& server, const std::string& sgbd, const std::string& via,
                  const std::string& statement) {
  // The caller must have closed its own connections to the database by now, because PostgreSQL
  // refuses to drop a database that still has sessions. A failed ASSERT in here returns from this
  // helper only, not from the calling test.
  auto d = driver::NewDriver(sgbd);
  ASSERT_TRUE(d) << d.error().text();
  Context ctx;
  CVX_ASSERT_OK((*d)->Connect(ctx, cvx::testing::config_for(server, sgbd, via)));
  // An EXPECT, so that the connections are still released when the drop fails.
  EXPECT_TRUE((*d)->ExecSQL(ctx, statement));
  (void)(*d)->Close();  // only releases the connections
}

// A PostgreSQL session is bound to one database, so the two bootstrap actions need two
// connections: one to an existing database for CREATE_DATABASE, then one to the new database for
// CREATE_SCHEMA.
TEST(DestinationActionsOnServers, PostgreSQLCreatesTheDatabaseFromPostgresThenItsSchema) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  const std::string name = freshName();
  // The table action stands first so that the bootstrap actions have the sealed indexes 1 and 2. A
  // marker numbered within its one-action batch would end in :0 and fail the comparison below.
  const auto plan = planFor("postgresql", name, "schema", "sales", {"CLIENT"},
                            std::vector<Action>{{"APPEND_TABLE", name, "sales", "CLIENT", "target_identity_unchanged"},
                                                {"CREATE_DATABASE", name, "", "", "database_present"},
                                                {"CREATE_SCHEMA", name, "sales", "", "namespace_present_and_usable"}});
  // These settings name a database that does not exist yet, so they cannot be used to connect
  // until it has been created.
  const driver::ConnectionConfig target = cvx::testing::config_for(server, "postgresql", name);
  auto bootstrap = ChooseDestinationConnection(target, plan);
  ASSERT_TRUE(bootstrap) << bootstrap.error().text();
  EXPECT_EQ(bootstrap->Settings.Database, "postgres");
  ASSERT_TRUE(bootstrap->CreatesDatabase);

  Context ctx;
  auto d = driver::NewDriver("postgresql");
  ASSERT_TRUE(d) << d.error().text();
  driver::Driver& dest = **d;
  CVX_ASSERT_OK(dest.Connect(ctx, bootstrap->Settings));
  // The executor and the check are built once over the same driver object. Reconnecting that
  // object later moves both to the new database, so it must outlive them.
  DriverActionExecutor executor(dest);
  auto check = DestinationPostcondition(dest, plan.Dialect);
  const ActionBatch sealed = ActionBatch::Of(plan);
  // These are references into the plan's own list, so the plan must stay alive and unchanged while
  // they are used.
  const Action& database = (*plan.Actions)[1];
  const Action& schema = (*plan.Actions)[2];
  MarkerLog journal;

  // The answer before the statement must be false; otherwise the true that follows would not show
  // that the statement had any effect.
  EXPECT_THAT(check(ctx, database), IsOkAndHolds(false));
  // Both creating kinds are asked for, whatever the dialect; this plan holds only CREATE_DATABASE,
  // so the batch has one action, still carrying index 1.
  auto created = executeTypedDestinationActions(ctx, "j1", "owner", 1, &executor,
                                                sealed.Only({"CREATE_DATABASE", "CREATE_CATALOG"}), &journal, check);
  EXPECT_TRUE(created) << created.error().text();
  EXPECT_THAT(check(ctx, database), IsOkAndHolds(true));
  // Sending it again is refused by the server and reported with the server's error.
  EXPECT_THAT(executeTypedDestinationActions(ctx, "j1", "owner", 1, &executor, sealed.Only({"CREATE_DATABASE"}),
                                             &journal, check),
              ErrorText(::testing::StartsWith("destination action CREATE_DATABASE failed: ")));

  CVX_ASSERT_OK(dest.Close());
  CVX_ASSERT_OK(dest.Connect(ctx, target));  // the check follows the adapter's new pool
  // PostgreSQL keeps schemas per database, so this question concerns the new database only after
  // the reconnection.
  EXPECT_THAT(check(ctx, schema), IsOkAndHolds(false));
  auto schemas =
      executeTypedDestinationActions(ctx, "j1", "owner", 1, &executor, sealed.Only({"CREATE_SCHEMA"}), &journal, check);
  EXPECT_TRUE(schemas) << schemas.error().text();
  EXPECT_THAT(check(ctx, schema), IsOkAndHolds(true));
  // The second begin of CREATE_DATABASE has no complete: the server refused the repeated
  // statement, and a failed action leaves its marker open. The schema action then begins under its
  // own index, 2.
  EXPECT_THAT(journal.markers, ::testing::ElementsAre("begin CREATE_DATABASE:" + plan.Hash + ":1",
                                                      "complete CREATE_DATABASE:" + plan.Hash + ":1",
                                                      "begin CREATE_DATABASE:" + plan.Hash + ":1",
                                                      "begin CREATE_SCHEMA:" + plan.Hash + ":2",
                                                      "complete CREATE_SCHEMA:" + plan.Hash + ":2"));
  // This must come before the drop, which goes through "postgres" because PostgreSQL cannot drop
  // the database a session is connected to.
  CVX_EXPECT_OK(dest.Close());
  dropDatabase(server, "postgresql", "postgres", "DROP DATABASE \"" + name + "\"");
}

// In MariaDB a schema and a database are the same thing, so a single CREATE_CATALOG action does
// the work of the two PostgreSQL steps and no second batch follows.
TEST(DestinationActionsOnServers, MariaDBCreatesTheCatalogueWithoutADatabase) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  const std::string name = freshName();
  const auto plan = planFor("mariadb", name, "catalog", name, {"CLIENT"},
                            std::vector<Action>{{"APPEND_TABLE", name, "", "CLIENT", "target_identity_unchanged"},
                                                {"CREATE_CATALOG", name, "", "", "namespace_present_and_usable"}});
  const driver::ConnectionConfig target = cvx::testing::config_for(server, "mariadb", name);
  auto bootstrap = ChooseDestinationConnection(target, plan);
  ASSERT_TRUE(bootstrap) << bootstrap.error().text();
  EXPECT_EQ(bootstrap->Settings.Database, "");
  ASSERT_TRUE(bootstrap->CreatesCatalog);

  Context ctx;
  auto d = driver::NewDriver("mariadb");
  ASSERT_TRUE(d) << d.error().text();
  driver::Driver& dest = **d;
  CVX_ASSERT_OK(dest.Connect(ctx, bootstrap->Settings));
  DriverActionExecutor executor(dest);
  auto check = DestinationPostcondition(dest, plan.Dialect);
  const Action& catalog = (*plan.Actions)[1];
  MarkerLog journal;
  EXPECT_THAT(check(ctx, catalog), IsOkAndHolds(false));
  // The filter is the same as for PostgreSQL; here it picks CREATE_CATALOG, whose sealed index is
  // 1 because the table action stands before it.
  auto created = executeTypedDestinationActions(ctx, "j1", "owner", 1, &executor,
                                                ActionBatch::Of(plan).Only({"CREATE_DATABASE", "CREATE_CATALOG"}),
                                                &journal, check);
  EXPECT_TRUE(created) << created.error().text();
  EXPECT_THAT(check(ctx, catalog), IsOkAndHolds(true));
  EXPECT_THAT(journal.markers, ::testing::ElementsAre("begin CREATE_CATALOG:" + plan.Hash + ":1",
                                                      "complete CREATE_CATALOG:" + plan.Hash + ":1"));
  CVX_ASSERT_OK(dest.Close());
  CVX_ASSERT_OK(dest.Connect(ctx, target));  // the created catalogue is reachable
  CVX_EXPECT_OK(dest.Close());
  dropDatabase(server, "mariadb", "", "DROP DATABASE `" + name + "`");
}

// An executor over a pool of the SQL layer.
struct PoolExecutor : actionSQLExecutor {
  // Shared ownership keeps the pool object alive as long as the executor, even if the test lets go
  // of its own pointer.
  std::shared_ptr<sql::DB> db;
  explicit PoolExecutor(std::shared_ptr<sql::DB> d) : db(std::move(d)) {}
  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override {
    return db->exec(ctx, statement);
  }
};

// No server is needed here: the script remembers each executed statement and answers the
// postcondition queries from that memory. A check therefore holds only if the exact bracket-quoted
// statement was sent before it.
TEST(DestinationActionsOnServers, SQLServerStatementsThroughTheScriptedDriver) {
  auto script = std::make_shared<sqlscript::Script>();
  std::set<std::string> created;
  std::mutex mu;
  // The handler captures the set and the mutex by reference, so both must outlive the last call
  // through the pool.
  script->handle([&](const sqlscript::Call& c) -> std::optional<sqlscript::Response> {
    std::lock_guard lock(mu);
    if (c.kind == sqlscript::Call::Kind::Exec) {
      created.insert(c.text);
      return sqlscript::Response::affected(0);
    }
    if (c.kind != sqlscript::Call::Kind::Query) return std::nullopt;
    // A query that mentions sys.databases is taken as the question about the database, and every
    // other query as the one about the schema.
    bool present = c.text.find("sys.databases") != std::string::npos ? created.contains("CREATE DATABASE [shop]")
                                                                     : created.contains("CREATE SCHEMA [sales]");
    return sqlscript::Response::rows_of({""}, {{sql::Value(present)}});
  });
  static std::atomic<int> n{0};
  // The script is installed and the pool opened under the same key. The counter gives each
  // repetition of the test in one process a key of its own.
  const std::string key = "app-destination-actions-" + std::to_string(++n);
  sqlscript::Install(key, script);
  auto db = driver::openODBCEnginePool("script", key, driver::markerStyle::AtName);
  const auto plan =
      planFor("sqlserver", "shop", "schema", "sales", {"CLIENT"},
              std::vector<Action>{{"CREATE_DATABASE", "shop", "", "", "database_present"},
                                  {"CREATE_SCHEMA", "shop", "sales", "", "namespace_present_and_usable"}});
  // Both actions run in one batch over one pool, without the reconnection that a real target needs
  // between them.
  PoolExecutor executor(db);
  auto check = [&](const Context& ctx, const Action& a) {
    return assurance::VerifyDestinationActionPostcondition(ctx, db, plan.Dialect, a);
  };
  MarkerLog journal;
  Context ctx;
  CVX_ASSERT_OK(
      executeTypedDestinationActions(ctx, "j1", "owner", 1, &executor, ActionBatch::Of(plan), &journal, check));
  std::vector<std::string> sent;
  for (const auto& c : script->calls()) {
    if (c.kind == sqlscript::Call::Kind::Exec) sent.push_back(c.text);
    // SQL Server does not allow CREATE DATABASE inside a multi-statement transaction, so the
    // statements must go out without a Begin.
    if (c.kind == sqlscript::Call::Kind::Begin) ADD_FAILURE() << "a statement ran inside a transaction";
  }
  EXPECT_THAT(sent, ::testing::ElementsAre("CREATE DATABASE [shop]", "CREATE SCHEMA [sales]"));
  (void)db->close();  // closing only releases the connections
}

}  // namespace
}  // namespace cvx::jobs
