// The destination routing service on real engines: a PostgreSQL and a MariaDB scratch database, the stand-in
// HFSQL driver, and the store of a test data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers/routing.hpp"
#include "base/encoding.hpp"
#include "driver/engines/servers.hpp"
#include "services/routing.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/preflight_authorizations.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::services {
namespace {

using ::testing::HasSubstr;

// Runs the destination routing service through namespace listing, namespace resolution and
// preflight, and checks its answers, its error codes and what it leaves behind. The base fixture
// puts the repositories over one test store and gives them to the service with a recording driver
// factory, so a test can see which engine types were requested and how many authorization rows
// exist. A test saves its connections first, then a model holding their IDs, then calls the
// service with the model's ID and version. The server fixtures add one scratch database per suite,
// shared by that suite's tests. Two table-driven tests call free functions without a fixture.
bool hasAction(const DestinationPreflightResult& r, std::string_view kind) {
  if (!r.Actions) return false;
  return std::any_of(r.Actions->begin(), r.Actions->end(), [&](const auto& a) { return a.Kind == kind; });
}

// Tries the two typed errors in turn and gives an empty string for any other error. A comparison
// with a code therefore also fails when the error has lost its type on the way up.
std::string codeOf(const Error& err) {
  if (const auto* e = as<ns::Error>(err)) return e->Code.str();
  if (const auto* e = as<assurance::PreflightError>(err)) return e->Code.str();
  return "";
}

// The driver constructor, recording the engine types it is asked for.
struct RecordingFactory {
  // Both fields are shared pointers because the service keeps the function that factory() returns.
  // That function and the test then write to and read from the same list, whichever copy of the
  // recorder made it.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // One entry per driver requested, in request order. An ElementsAre check with a single name thus
  // proves that the whole call asked for one driver.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  // The lambda captures copies of the two pointers instead of `this`, so it does not depend on the
  // recorder's lifetime.
  driver::Factory factory() const {
    return [mu = mu, asked = asked](std::string_view type) {
      std::lock_guard lock(*mu);
      // Recorded before the driver is made, so a request counts even if what follows fails. The
      // lock is held until the return value is built, which makes concurrent requests take turns.
      asked->emplace_back(type);
      return driver::NewDriver(type);
    };
  }
};

// GoogleTest builds a new object for each test, so the store, the recorded list and the name
// counter start afresh. Members are destroyed in reverse order: the service goes first and the
// store's owner after the repositories that use it.
class RoutingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so the
    // repositories below are not built on a missing store.
    ASSERT_TRUE(data.store());
    connections = std::make_shared<store::ConnectionRepository>(data.store(), data.key());
    models = std::make_shared<store::ModelRepository>(data.store(), data.key());
    authorizations = store::NewPreflightAuthorizationRepository(data.store());
    // The service gets the same repository objects that the save helpers write through, so a
    // connection or model saved by a test is visible to the next service call.
    service = NewProductionDestinationRoutingService(connections, models, recorder.factory(), authorizations);
  }

  // Returns what Create gave back, not the local value, because the tests need the stored ID and
  // Revision. The database is a separate argument so that a test can name one the server does not
  // have.
  domain::Connection saveConnection(std::string type, const testing::ServerUrl& server, std::string database) {
    domain::Connection c;
    // The counter is shared with saveModel: one connection followed by one model gives "c1" and
    // "m2". No two names repeat within a test.
    c.Name = "c" + std::to_string(++made);
    c.SGBDType = domain::SGBDType(type);
    c.Host = server.host;
    c.Port = server.port;
    c.Username = server.user;
    c.Password = server.password;
    c.DatabaseName = std::move(database);
    c.TimeoutSec = 5;
    auto saved = connections->Create(ctx, c);
    // The streamed text is evaluated when the check fails, so error() is not called on a
    // successful result. After a failure the helper returns an empty connection and the test runs
    // on, already marked as failed.
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
    return saved.value_or(domain::Connection{});
  }

  // Each table is marked CreateTable, which the preflight treats as a replacement. A test that
  // needs an appended table has to build its model by hand, as the row count test does.
  domain::TransferModel saveModel(const domain::Connection& source, const domain::Connection& destination,
                                  domain::DestinationNamespace ns, std::vector<std::string> tables) {
    domain::TransferModel m;
    m.Name = "m" + std::to_string(++made);
    m.SourceConnectionID = source.ID;
    m.DestConnectionID = destination.ID;
    m.MaxConcurrency = 1;
    m.DestinationNamespace = std::move(ns);
    std::vector<domain::ModelTable> ts;
    for (auto& t : tables) {
      domain::ModelTable mt;
      mt.TableName = t;
      mt.CreateTable = true;
      ts.push_back(mt);
    }
    m.Tables = ts;
    auto saved = models->Create(ctx, m);
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
    return saved.value_or(domain::TransferModel{});
  }

  // Counts in the store itself instead of asking the service or the repository, so the number is
  // independent of the code under test. The lease ends with the function, before the next service
  // call.
  std::int64_t authorizationRows() {
    auto lease = data.store()->lease(ctx);
    // An EXPECT and not an ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(lease.has_value());
    // Starting at -1 keeps a failed scan from passing for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(lease->query_row(ctx, "SELECT COUNT(*) FROM destination_preflights").scan(&n).has_value());
    return n;
  }

  // The origin is fixed to "user". It matters on Oracle, where "legacy_migration" changes the
  // target name, as PreflightTableRequests shows with selections of its own.
  static domain::DestinationNamespace selection(std::string mode, std::string name, std::string policy) {
    domain::DestinationNamespace s;
    s.Mode = domain::DestinationNamespaceMode(mode);
    s.Name = std::move(name);
    s.CreatePolicy = domain::DestinationNamespaceCreatePolicy(policy);
    s.Origin = domain::DestinationNamespaceOrigin("user");
    return s;
  }

  Context ctx;
  testing::TestStore data;
  RecordingFactory recorder;
  std::shared_ptr<store::ConnectionRepository> connections;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<store::PreflightAuthorizationRepository> authorizations;
  std::shared_ptr<ProductionDestinationRoutingService> service;
  int made = 0;
};

class RoutingServicePostgres : public RoutingServiceTest {
 protected:
  // Runs once for the suite, so the tests share these objects and must leave them as they are.
  // They count on "sales" and "zeta" being listed, on "clients" being there to replace, and on
  // "orders" and "absent" not existing.
  static void SetUpTestSuite() {
    scratch_ =
        testing::create_fixture("CVX_TEST_PG", "postgresql",
                                {"CREATE SCHEMA sales", "CREATE SCHEMA zeta", "CREATE TABLE public.clients(id int)"});
  }
  static void TearDownTestSuite() { testing::drop_fixture(scratch_); }
  void SetUp() override {
    // Comes first because it fills `server`, whose host, port and login saveConnection copies
    // below.
    CVX_NEED_SERVER("CVX_TEST_PG", server);
    ASSERT_NE(scratch_, nullptr);
    RoutingServiceTest::SetUp();
    // Needs the base SetUp to have run, since it writes through the repository made there. It is
    // the first save, and the listing test expects its revision to be 1.
    pg = saveConnection("postgresql", server, scratch_->name);
  }

  // Static because the suite functions that set and drop it are static, while each test has its
  // own fixture object.
  static inline testing::ScratchDb* scratch_ = nullptr;
  testing::ServerUrl server;
  domain::Connection pg;
};

TEST_F(RoutingServicePostgres, ListsNamespacesPageByPage) {
  std::vector<std::string> names;
  // A page size of one forces a new cursor for each name, so paging itself is exercised even on a
  // small database.
  driver::NamespacePageRequest page{1, ""};
  // The bound ends the test if the cursor never becomes empty. It must stay large enough to reach
  // "zeta", which sorts after the other expected names.
  for (int i = 0; i < 10; ++i) {
    auto r = service->ListNamespaces(ctx, pg.ID, page);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->ConnectionID, pg.ID);
    EXPECT_EQ(r->ConnectionRevision, 1);
    EXPECT_EQ(r->Engine, "postgresql");
    EXPECT_TRUE(r->Capabilities.SupportsListing);
    // A page may hold fewer items than asked for, so the empty cursor, not an empty page, ends the
    // loop.
    ASSERT_LE(r->Items.size(), 1u);
    for (const auto& item : r->Items) names.push_back(item.Name);
    if (r->NextCursor.empty()) break;
    page.Cursor = r->NextCursor;
  }
  // A superset, because the server may list schemas of its own beside the three expected ones.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"public", "sales", "zeta"}));
  // The names come from separate pages, so this checks the order across cursors: a cursor that
  // stepped back would break it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // An unknown connection shares its code with an absent namespace, so the message is what tells
  // the two apart.
  auto missing = service->ListNamespaces(ctx, "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), "NAMESPACE_NOT_FOUND");
  EXPECT_EQ(as<ns::Error>(missing.error())->Message, "connection not found");
}

TEST_F(RoutingServicePostgres, ResolvesTheDefaultAndAnExplicitNamespace) {
  // The default mode carries no name. The service has to supply one, which is "public" for this
  // PostgreSQL connection.
  auto def = service->ResolveNamespace(ctx, pg.ID, selection("default", "", "require_existing"));
  ASSERT_TRUE(def.has_value()) << def.error().text();
  EXPECT_TRUE(def->Exists);
  EXPECT_TRUE(def->CanUse);
  EXPECT_EQ(def->Destination.View()->Namespace, "public");

  auto sales = service->ResolveNamespace(ctx, pg.ID, selection("explicit", "sales", "require_existing"));
  ASSERT_TRUE(sales.has_value()) << sales.error().text();
  EXPECT_EQ(sales->Destination.View()->Namespace, "sales");
  // An explicit choice changes the schema alone; the database is still the one stored in the
  // connection.
  EXPECT_EQ(sales->Destination.View()->Database, scratch_->name);

  // With require_existing a missing schema is an error. The same kind of choice with
  // create_if_missing gives a planned action instead, as the absent database test shows.
  auto absent = service->ResolveNamespace(ctx, pg.ID, selection("explicit", "absent", "require_existing"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(codeOf(absent.error()), "NAMESPACE_NOT_FOUND");
}

TEST_F(RoutingServicePostgres, InteractivePreflightsSaveOneAuthorizationEachScheduledOnesNone) {
  auto model = saveModel(pg, pg, selection("default", "", "require_existing"), {"clients", "orders"});
  auto first = service->PreflightModel(ctx, model.ID, model.Version);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(authorizationRows(), 1);
  auto second = service->PreflightModel(ctx, model.ID, model.Version);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(authorizationRows(), 2);
  // Two preflights of an unchanged model get different tokens but the same plan hash. The hash
  // must therefore not depend on the token or on anything else that varies from call to call.
  EXPECT_NE(first->PreflightToken, second->PreflightToken);
  EXPECT_EQ(first->PlanHash, second->PlanHash);
  EXPECT_EQ(first->ConnectionRevision, pg.Revision);
  EXPECT_EQ(first->ModelVersion, model.Version);
  EXPECT_EQ(first->Destination.Namespace, "public");
  ASSERT_TRUE(first->Collisions.has_value());
  ASSERT_EQ(first->Collisions->size(), 2u);  // every planned object, not only the colliding ones
  // Due to "clients", which the suite created in public; "orders" does not exist there.
  EXPECT_TRUE(hasAction(*first, "REPLACE_TABLE"));

  // The scheduled form hands the authorization back to its caller beside the result, so the row
  // count stays at 2.
  auto scheduled = service->PreflightScheduledModel(ctx, model.ID, model.Version);
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error().text();
  EXPECT_EQ(authorizationRows(), 2);
  const auto& [result, auth] = *scheduled;
  EXPECT_EQ(auth.PlanHash, result.PlanHash);
  // The digest is the SHA-256 of the token in hexadecimal. Together with the equal plan hash and
  // expiry it ties the two halves of the pair to the same preflight.
  EXPECT_EQ(auth.TokenDigest, sha256_hex(result.PreflightToken));
  EXPECT_EQ(auth.ModelID, model.ID);
  EXPECT_EQ(auth.ModelVersion, model.Version);
  EXPECT_EQ(auth.TargetConnectionRevision, pg.Revision);
  EXPECT_EQ(auth.ExpiresAt, result.ExpiresAt);
  ASSERT_TRUE(auth.PlanJSON.has_value());
  EXPECT_EQ((*auth.PlanJSON)["hash"], result.PlanHash);
}

TEST_F(RoutingServicePostgres, AStaleVersionIsRefusedBeforeAnyConnection) {
  // A copy of the working server with just the port changed, so a failed connection can be put
  // down to the port.
  testing::ServerUrl nowhere = server;
  nowhere.port = 1;  // nothing listens there
  auto unreachable = saveConnection("postgresql", nowhere, "x");
  auto model = saveModel(pg, unreachable, selection("default", "", "require_existing"), {"clients"});
  model.Name += "2";
  CVX_ASSERT_OK(models->Update(ctx, model));  // stored at version 2

  // The version is checked against the stored model, which is now at 2, so 1 is refused.
  auto stale = service->PreflightModel(ctx, model.ID, 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(codeOf(stale.error()), "PREFLIGHT_PLAN_STALE");
  EXPECT_EQ(as<assurance::PreflightError>(stale.error())->Message, "model version changed");
  // The proof of the order: no driver had been requested when the refusal came. A version check
  // placed after the connection would leave an entry here, and the error would be the
  // connection's.
  EXPECT_TRUE(recorder.asked->empty());

  // The matching version gets past the check and reaches the unreachable server. This shows that
  // the first refusal came from the version and not from the destination.
  auto current = service->PreflightModel(ctx, model.ID, 2);
  ASSERT_FALSE(current.has_value());
  EXPECT_THAT(current.error().text(), ::testing::StartsWith("target connection failed: "));

  auto missing = service->PreflightModel(ctx, "nope", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), "NAMESPACE_NOT_FOUND");
  EXPECT_EQ(as<ns::Error>(missing.error())->Message, "model not found");
}

TEST_F(RoutingServicePostgres, AnAbsentDatabaseIsPlannedOnTheBootstrapConnection) {
  auto absent = saveConnection("postgresql", server, "cvx_absent_db");
  auto model = saveModel(pg, absent, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto r = service->PreflightModel(ctx, model.ID, model.Version);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Destination.Database, "cvx_absent_db");
  EXPECT_EQ(r->Destination.Namespace, "sales");
  // Both actions are needed: a schema cannot exist in a database that does not, although the
  // scratch database has a "sales" of its own.
  EXPECT_TRUE(hasAction(*r, "CREATE_DATABASE"));
  EXPECT_TRUE(hasAction(*r, "CREATE_SCHEMA"));
  // A single request means that the plan was made on one connection, without a second attempt at
  // the absent database.
  EXPECT_THAT(*recorder.asked, ::testing::ElementsAre("postgresql"));
}

TEST_F(RoutingServicePostgres, TheDatabaseIsFoundTrimmedAndCaseSensitive) {
  // Found: the stored name with spaces counts as existing, so the service reconnects with it as stored.
  auto spaced = saveConnection("postgresql", server, "  " + scratch_->name + " ");
  auto model = saveModel(pg, spaced, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto r = service->PreflightModel(ctx, model.ID, model.Version);
  // Trimming is used for the comparison alone. The name matches an existing database, so no
  // creation is planned, and the connection is then attempted with the spaces still in the name.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("target connection failed: "));

  // Not found: a name differing in letter case is planned as a database to create.
  std::string upper = scratch_->name;
  // The scratch name must hold at least one lower-case letter, otherwise the two names would be
  // equal and this case would test nothing.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto cased = saveConnection("postgresql", server, upper);
  auto casedModel = saveModel(pg, cased, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto planned = service->PreflightModel(ctx, casedModel.ID, casedModel.Version);
  ASSERT_TRUE(planned.has_value()) << planned.error().text();
  EXPECT_TRUE(hasAction(*planned, "CREATE_DATABASE"));

  // The exact name: the namespace is resolved on the database itself.
  auto exact = saveModel(pg, pg, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto resolved = service->PreflightModel(ctx, exact.ID, exact.Version);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  // Database and schema both exist already, so create_if_missing adds neither action. The policy
  // permits a creation; it does not request one.
  EXPECT_FALSE(hasAction(*resolved, "CREATE_DATABASE"));
  EXPECT_FALSE(hasAction(*resolved, "CREATE_SCHEMA"));
}

TEST_F(RoutingServicePostgres, ADeletedDestinationConnectionGivesTheStoresError) {
  auto dest = saveConnection("postgresql", server, scratch_->name);
  auto model = saveModel(pg, dest, selection("default", "", "require_existing"), {"clients"});
  {
    // The block gives the lease back before the service needs the store. All three statements must
    // run on one lease, because SQLite keeps the foreign_keys setting per connection.
    auto lease = data.store()->lease(ctx);
    ASSERT_TRUE(lease.has_value());
    // The model still refers to this connection, so the delete needs enforcement switched off to
    // leave the model behind with a dangling ID.
    CVX_ASSERT_OK(lease->exec(ctx, "PRAGMA foreign_keys=OFF"));
    CVX_ASSERT_OK(lease->exec(ctx, "DELETE FROM connections WHERE id=?", {sql::Value(dest.ID)}));
    // Restored because the same SQLite connection may serve later calls once the lease ends.
    CVX_ASSERT_OK(lease->exec(ctx, "PRAGMA foreign_keys=ON"));
  }
  auto r = service->PreflightModel(ctx, model.ID, model.Version);
  ASSERT_FALSE(r.has_value());
  // The store's error comes through without a routing type. The API then has no code to map and
  // answers 500, while the text still names the missing ID.
  EXPECT_EQ(as<ns::Error>(r.error()), nullptr);
  EXPECT_THAT(r.error().text(), HasSubstr("not found"));
  EXPECT_THAT(r.error().text(), HasSubstr(dest.ID));
  EXPECT_EQ(api::writeDestinationRoutingError(r.error()).status, 500);
}

TEST_F(RoutingServicePostgres, AManagedOfferingTakesTheOrdinaryPath) {
  // The same explicit choice on an absent database: "postgresql" lists the databases on the bootstrap
  // connection, "neon" connects to its own database directly (and fails here, as nothing serves it).
  auto neon = saveConnection("neon", server, "cvx_absent_db");
  auto model = saveModel(pg, neon, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto r = service->PreflightModel(ctx, model.ID, model.Version);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("target connection failed: "));
  // The factory is asked for the offering's own name, not for the "postgresql" dialect that
  // routingDialect gives for it. One entry also shows that no separate connection was tried first.
  EXPECT_THAT(*recorder.asked, ::testing::ElementsAre("neon"));
}

TEST_F(RoutingServicePostgres, EveryCallClosesItsConnections) {
  // The three models cover a default namespace, an existing one under create_if_missing, and a
  // refused one. The failing calls matter most here, since an early return is where a connection
  // is easily left open.
  auto model = saveModel(pg, pg, selection("default", "", "require_existing"), {"clients"});
  auto created = saveModel(pg, pg, selection("explicit", "sales", "create_if_missing"), {"clients"});
  auto missing = saveModel(pg, pg, selection("explicit", "absent", "require_existing"), {"clients"});
  EXPECT_TRUE(service->ListNamespaces(ctx, pg.ID, {}).has_value());
  EXPECT_TRUE(service->ResolveNamespace(ctx, pg.ID, selection("default", "", "require_existing")).has_value());
  EXPECT_FALSE(service->ResolveNamespace(ctx, pg.ID, selection("explicit", "absent", "require_existing")).has_value());
  EXPECT_TRUE(service->PreflightModel(ctx, model.ID, model.Version).has_value());
  EXPECT_TRUE(service->PreflightModel(ctx, created.ID, created.Version).has_value());
  EXPECT_FALSE(service->PreflightModel(ctx, missing.ID, missing.Version).has_value());
  EXPECT_TRUE(service->PreflightScheduledModel(ctx, model.ID, model.Version).has_value());

  // Opened after the last service call. The query counts the other sessions on this database and
  // leaves out its own through pg_backend_pid().
  auto pool = testing::open_pool(*scratch_);
  std::int64_t open = -1;
  bool closed = false;
  // A PostgreSQL session can outlive the client's close for a moment, so the count is polled: up
  // to 100 rounds of 20 ms, about two seconds, ending at the first zero.
  for (int i = 0; i < 100 && !closed; ++i) {
    auto r = pool->query_row(ctx,
                             "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                             "pid <> pg_backend_pid()")
                 .scan(&open);
    ASSERT_TRUE(r) << r.error().text();
    closed = open == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)pool->close();  // the count is what the test judges
  EXPECT_EQ(open, 0);
}

TEST_F(RoutingServicePostgres, AnEndedContextIsReportedAsItsCondition) {
  // Saved with the fixture's live context; the ended contexts below are passed to the service
  // calls alone.
  auto model = saveModel(pg, pg, selection("default", "", "require_existing"), {"clients"});
  auto [cancelled, cancel] = with_cancel(Context::background());
  cancel();
  auto [expired, release] = with_timeout(Context::background(), std::chrono::nanoseconds(1));
  // Waits until the deadline has really passed. Otherwise the first call could start with a live
  // context and fail somewhere else.
  ASSERT_TRUE(expired.wait_for(std::chrono::seconds(1)));
  struct Case {
    std::string name;
    Context ctx;
    Error want;
    int status;
  };
  for (const Case& c :
       {Case{"cancelled", cancelled, Canceled(), 408}, Case{"expired", expired, DeadlineExceeded(), 504}}) {
    auto listed = service->ListNamespaces(c.ctx, pg.ID, {});
    ASSERT_FALSE(listed.has_value()) << c.name;
    // Compared as a whole error, so the condition must arrive unwrapped. A text such as "target
    // connection failed: " in front of it would hide from the caller whether to answer 408 or 504.
    EXPECT_TRUE(listed.error() == c.want) << c.name << ": " << listed.error().text();
    auto planned = service->PreflightModel(c.ctx, model.ID, model.Version);
    ASSERT_FALSE(planned.has_value()) << c.name;
    EXPECT_TRUE(planned.error() == c.want) << c.name << ": " << planned.error().text();
    EXPECT_EQ(api::writeDestinationRoutingError(planned.error()).status, c.status) << c.name;
  }
  release();
}

TEST(RoutingDialect, ManagedPostgreSQLIsPostgreSQL) {
  // Names outside the managed offerings come back unchanged. The last pair shows that the match is
  // case-sensitive: "Neon" is not recognised and stays "Neon".
  for (auto [engine, dialect] : std::vector<std::pair<std::string, std::string>>{{"neon", "postgresql"},
                                                                                 {"supabase", "postgresql"},
                                                                                 {"postgresql", "postgresql"},
                                                                                 {"oracle", "oracle"},
                                                                                 {"mariadb", "mariadb"},
                                                                                 {"Neon", "Neon"}}) {
    EXPECT_EQ(routingDialect(engine), dialect) << engine;
  }
}

TEST(PreflightTableRequests, NameAndModeFollowTheDestination) {
  struct Case {
    std::string engine;
    std::string origin;
    bool create;
    std::string wantTarget;
    std::string wantMode;
  };
  // The upper-case target needs both Oracle and the legacy_migration origin: the first row turns
  // "clients" into "CLIENTS", while the second and third each lack one condition. The mode follows
  // the create flag alone, true giving "replace" and false "append".
  const std::vector<Case> cases = {
      {"oracle", "legacy_migration", true, "CLIENTS", "replace"},
      {"oracle", "user", false, "clients", "append"},
      {"postgresql", "legacy_migration", false, "clients", "append"},
      {"neon", "legacy_migration", true, "clients", "replace"},
  };
  for (const auto& c : cases) {
    domain::TransferModel m;
    m.DestinationNamespace.Mode = domain::DestinationNamespaceMode("default");
    m.DestinationNamespace.Origin = domain::DestinationNamespaceOrigin(c.origin);
    domain::ModelTable t;
    t.TableName = "clients";
    t.CreateTable = c.create;
    m.Tables = std::vector{t};
    auto reqs = preflightTableRequests(c.engine, m);
    ASSERT_EQ(reqs.size(), 1u);
    // The source name keeps its spelling even where the target name changes, so the table can
    // still be found at the source.
    EXPECT_EQ(reqs[0].Name, "clients") << c.engine;
    EXPECT_EQ(reqs[0].TargetName, c.wantTarget) << c.engine << " " << c.origin;
    EXPECT_EQ(reqs[0].Mode, c.wantMode) << c.engine << " " << c.create;
  }
}

class RoutingServiceMariaDB : public RoutingServiceTest {
 protected:
  // No setup statements: on MariaDB the scratch database is itself the namespace that the test
  // looks for.
  static void SetUpTestSuite() { scratch_ = testing::create_fixture("CVX_TEST_MARIADB", "mariadb", {}); }
  static void TearDownTestSuite() { testing::drop_fixture(scratch_); }
  void SetUp() override {
    CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
    ASSERT_NE(scratch_, nullptr);
    RoutingServiceTest::SetUp();
  }
  static inline testing::ScratchDb* scratch_ = nullptr;
  testing::ServerUrl server;
};

TEST_F(RoutingServiceMariaDB, ListsCatalogsAndResolvesTheConnectionsOwn) {
  auto c = saveConnection("mariadb", server, scratch_->name);
  // A large page, so that the scratch name can be expected on the first one without following a
  // cursor.
  auto page = service->ListNamespaces(ctx, c.ID, {500, ""});
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(page->Engine, "mariadb");
  EXPECT_EQ(page->Capabilities.Kind, "catalog");
  std::vector<std::string> names;
  for (const auto& i : page->Items) names.push_back(i.Name);
  EXPECT_THAT(names, ::testing::Contains(scratch_->name));

  auto def = service->ResolveNamespace(ctx, c.ID, selection("default", "", "require_existing"));
  ASSERT_TRUE(def.has_value()) << def.error().text();
  // The default is the connection's own database here, where the PostgreSQL connection resolves to
  // "public".
  EXPECT_EQ(def->Destination.View()->Namespace, scratch_->name);
  EXPECT_TRUE(def->Exists);
}

// Uses a SQLite file in the test's data folder, so it runs without a server.
TEST_F(RoutingServiceTest, AReplacedTableCarriesTheRowsItHoldsAndNoOtherDoes) {
  std::string file = data.dataDir() + "/rows.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE \"Grand livre\"(id integer); INSERT INTO \"Grand livre\" VALUES (1), (2), (3);"
                         "CREATE TABLE notes(id integer); INSERT INTO notes VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the service opens the same file, so no other handle is left on it.
  sqlite3_close(db);
  domain::Connection c;
  c.Name = "rows";
  c.SGBDType = domain::SGBDType("sqlite");
  c.DatabaseName = file;
  auto conn = connections->Create(ctx, c);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();

  domain::TransferModel m;
  m.Name = "rows";
  m.SourceConnectionID = conn->ID;
  m.DestConnectionID = conn->ID;
  m.MaxConcurrency = 1;
  m.DestinationNamespace = selection("default", "", "require_existing");
  // replaced and present (its name needs quoting), replaced and absent, appended to
  std::vector<domain::ModelTable> tables;
  // The first entry spells out std::pair, and the braced entries after it take their type from
  // that one.
  for (auto [name, create] : {std::pair{"Grand livre", true}, {"orders", true}, {"notes", false}}) {
    domain::ModelTable t;
    t.TableName = name;
    t.CreateTable = create;
    // Takes the size before the push, so the tables are numbered 0, 1 and 2 in list order.
    t.SortOrder = static_cast<std::int64_t>(tables.size());
    tables.push_back(t);
  }
  m.Tables = tables;
  auto model = models->Create(ctx, m);
  ASSERT_TRUE(model.has_value()) << model.error().text();

  auto r = service->PreflightModel(ctx, model->ID, model->Version);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Read through the JSON form because the presence of the row_count key is part of what is
  // checked.
  const json::Json answer = r->to_json();
  std::map<std::string, std::optional<std::int64_t>> rows;
  for (const auto& o : answer.at("collisions")) {
    // A missing key becomes an empty optional, which stays distinct from a count of 0.
    rows[o.at("name").get<std::string>()] =
        o.contains("row_count") ? std::optional(o.at("row_count").get<std::int64_t>()) : std::nullopt;
  }
  // "notes" holds one row but is appended to, so it gets no count; "orders" is to be replaced but
  // does not exist. Comparing whole maps also fails on a missing or an extra table.
  EXPECT_EQ(rows, (std::map<std::string, std::optional<std::int64_t>>{
                      {"Grand livre", 3}, {"orders", std::nullopt}, {"notes", std::nullopt}}));
}

TEST_F(RoutingServiceTest, AnHFSQLConnectionCannotListNamespaces) {
  std::string dir = data.dataDir() + "/hfsql";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/base.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The file must exist with its table before the connection is used, since the connection's
  // DatabaseName points at it.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE client(id 'Entier 4')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  domain::Connection c;
  c.Name = "hf";
  c.SGBDType = domain::SGBDType("hfsql");
  c.Host = "127.0.0.1";
  c.Port = 4900;
  c.Username = "admin";
  c.DatabaseName = file;
  c.HFSQLMode = "client_server";
  c.TimeoutSec = 5;
  auto saved = connections->Create(ctx, c);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  auto r = service->ListNamespaces(ctx, saved->ID, {});
  ASSERT_FALSE(r.has_value());
  // The refusal has to be the typed one for an engine without listing, not a connection failure or
  // an empty page.
  EXPECT_EQ(codeOf(r.error()), "TARGET_SGBD_UNSUPPORTED");
  EXPECT_EQ(as<ns::Error>(r.error())->Message, "namespace listing unavailable");
}

// A table name the destination refuses or merges stops the destination preflight, before a job could create
// and load the tables that come before it.
TEST_F(RoutingServiceTest, TableNamesTheDestinationRefusesOrMergesStopThePreflight) {
  testing::ServerUrl firebird;
  CVX_NEED_SERVER("CVX_TEST_FIREBIRD", firebird);
  const domain::Connection fb = saveConnection("firebird", firebird, firebird.database);
  const std::string file = data.dataDir() + "/names.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Opening and closing leaves a database without tables, so the refusals below come from the
  // requested names and not from existing ones.
  sqlite3_close(db);
  const domain::Connection lite = saveConnection("sqlite", {}, file);
  const std::string longName = "commandes_fournisseurs_lignes_2024";  // 34 bytes, Firebird 3 takes 31
  struct Case {
    const char* name;
    // A reference, so `fb` and `lite` must outlive the table of cases; both are declared before
    // it.
    const domain::Connection& destination;
    std::vector<std::string> tables;
    std::vector<std::string> said;  // in the refusal; nothing: the preflight passes
  };
  const std::vector<Case> cases = {
      {"too long for Firebird 3", fb, {"clients", longName}, {"« " + longName + " »", "31 octets au plus", "Renommez"}},
      {"one name for SQLite",
       lite,
       {"Clients", "clients"},
       {"« Clients » et « clients »", "sans distinction de casse"}},
      {"distinct names", lite, {"clients", "commandes"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each model uses one connection as source and destination, since the names are judged by the
    // destination's rules.
    auto model = saveModel(c.destination, c.destination, selection("default", "", "require_existing"), c.tables);
    auto r = service->PreflightModel(ctx, model.ID, model.Version);
    if (c.said.empty()) {
      // The passing case shows that SQLite accepts two tables whose names differ by more than
      // case, so the refusal above is due to the clash.
      EXPECT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // A name that is too long and two names that merge share one code, so the text has to say
    // which tables are meant and why.
    EXPECT_EQ(codeOf(r.error()), "PREFLIGHT_COLLISION");
    for (const std::string& part : c.said) EXPECT_THAT(r.error().text(), HasSubstr(part));
  }
}

}  // namespace
}  // namespace cvx::services
