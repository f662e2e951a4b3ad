/*
 * Exercises plan execution in three parts: rebuilding a preflight request from a sealed plan,
 * asking for permissions again once a database or namespace exists, and checking that an action's
 * effect is present. The first two run against FakeBackend, whose fields set the answers and
 * record the permission plans it was sent. In the first, a request goes through BuildPlan, is
 * sealed and rebuilt, and must recalculate to the hash it started with. Postconditions run on
 * scratch PostgreSQL and MariaDB databases, and for SQL Server on a scripted ODBC pool.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "assurance/fakes.hpp"
#include "assurance/revalidation.hpp"
#include "driver/odbc_engines.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::assurance {
namespace {

using testing::FakeBackend;

// Both connection revisions are fixed at 1, so a rebuilt request matches only when it is given 1
// and 1 again. The namespace is marked as existing, and DatabaseExists keeps its default; a test
// that plans to create either one overrides these after the call.
PreflightRequest requestFor(std::string_view dialect, target::ResolvedDestination d, domain::DestinationNamespace sel,
                            std::vector<TableRequest> tables) {
  PreflightRequest r;
  r.SourceConnectionID = "src";
  r.SourceConnectionRevision = 1;
  r.TargetConnectionID = "dst";
  r.TargetConnectionRevision = 1;
  r.ModelID = "m";
  r.ModelVersion = 3;
  r.Dialect = target::Dialect(dialect);
  r.Destination = std::move(d);
  r.Selection = std::move(sel);
  r.NamespaceExists = true;
  r.Tables = std::move(tables);
  return r;
}

// Takes a plan through its serialized form and back, so the tests work on what survives encoding
// and not on the plan in memory. Decoding is given the plan's own hash. A failure is recorded and
// an empty snapshot returned, so the caller still runs on and may report further failures.
ExecutionSnapshot sealed(const DestinationPlan& plan) {
  auto bytes = MarshalExecutionSnapshot(plan);
  CVX_EXPECT_OK(bytes);
  auto s = DecodeExecutionSnapshot(bytes.value_or(""), plan.Hash);
  CVX_EXPECT_OK(s);
  return s.value_or(ExecutionSnapshot{});
}

// Hash equality is the real check here: a field lost while rebuilding would show up as a different
// hash when the service recalculates. The field-by-field expectations before it only make such a
// loss easier to locate.
TEST(PreflightRequestFromExecutionSnapshot, RebuildsTheRequestThatReproducesTheHash) {
  auto backend = std::make_shared<FakeBackend>();
  auto service = NewPreflightService(backend, nullptr, nullptr, nullptr);
  Context ctx;

  // Database and schema created by the plan.
  auto pg =
      target::NewResolvedDestination("postgresql", "newdb", "schema", "Sales", "explicit", "create_if_missing").value();
  // CLIENT is given a target name and ORDERS is not, to cover both the explicit and the defaulted
  // name. The two actions differ as well, replace and create.
  PreflightRequest bootstrap = requestFor("postgresql", pg, {"explicit", "Sales", "create_if_missing", "user"},
                                          {{"CLIENT", "client", "replace"}, {"ORDERS", "", "create"}});
  bootstrap.NamespaceExists = false;
  bootstrap.DatabaseExists = false;
  DestinationPlan plan = service->BuildPlan(ctx, bootstrap).value();
  auto rebuilt = PreflightRequestFromExecutionSnapshot(sealed(plan), 1, 1);
  CVX_ASSERT_OK(rebuilt);
  // The flags must come back as they were before execution, although nothing in the rebuild call
  // passes them. The hash was computed for a missing database and schema.
  EXPECT_EQ(rebuilt->DatabaseExists, std::optional<bool>(false));
  EXPECT_FALSE(rebuilt->NamespaceExists);
  ASSERT_EQ(rebuilt->Tables.size(), 2u);
  EXPECT_EQ(rebuilt->Tables[0].Name, "CLIENT");
  EXPECT_EQ(rebuilt->Tables[0].TargetName, "client");
  // The request left this target name blank, and the rebuilt one carries the resolved name, which
  // is the source name ORDERS. The hash must still come out the same with the name filled in.
  EXPECT_EQ(rebuilt->Tables[1].TargetName, "ORDERS");
  EXPECT_EQ(rebuilt->Destination.View().value(), plan.Destination);
  auto again = service->RecalculateForExecution(ctx, plan.Hash, *rebuilt);
  CVX_ASSERT_OK(again);
  EXPECT_EQ(again->Hash, plan.Hash);

  // An edited destination connection makes the plan stale.
  auto edited = PreflightRequestFromExecutionSnapshot(sealed(plan), 1, 2).value();
  // Only the last argument differs from the accepted rebuild, 2 in place of 1. Rebuilding itself
  // succeeds, and the mismatch is found when the service compares hashes.
  EXPECT_THAT(service->RecalculateForExecution(ctx, plan.Hash, edited),
              ErrorText("[PREFLIGHT_PLAN_STALE] execution preflight differs from authorized plan"));

  // Table actions only.
  backend->objects["T"] = {true, "none"};
  auto mysql =
      target::NewResolvedDestination("mysql", "shop", "catalog", "shop", "explicit", "require_existing").value();
  DestinationPlan tablesOnly =
      service
          ->BuildPlan(
              ctx, requestFor("mysql", mysql, {"explicit", "shop", "require_existing", "user"}, {{"T", "", "append"}}))
          .value();
  auto plain = PreflightRequestFromExecutionSnapshot(sealed(tablesOnly), 1, 1).value();
  // requestFor never set DatabaseExists, yet the rebuilt request states true: this plan has no
  // action that creates a database.
  EXPECT_EQ(plain.DatabaseExists, std::optional<bool>(true));
  EXPECT_TRUE(plain.NamespaceExists);
  EXPECT_TRUE(service->RecalculateForExecution(ctx, tablesOnly.Hash, plain));

  // A plan changed after hashing is refused as validation refuses it.
  ExecutionSnapshot tampered = sealed(tablesOnly);
  // The version goes from 3 to 4 while the stored hash still describes 3. Here the rebuild itself
  // fails, before the service is involved.
  tampered.Plan.ModelVersion++;
  EXPECT_THAT(PreflightRequestFromExecutionSnapshot(tampered, 1, 1),
              ErrorText("execution destination plan canonical hash is invalid"));
}

// Fills in only the dialect, destination and actions. The hash stays unset, so these plans suit
// the permission validators below but not the snapshot functions, which check it.
DestinationPlan planWith(std::string dialect, target::DestinationView view, std::vector<Action> actions) {
  DestinationPlan p;
  p.Dialect = target::Dialect(dialect);
  p.Destination = std::move(view);
  p.Actions = std::move(actions);
  return p;
}

// Each row runs one validator on a fresh backend and compares a single text, either the operations
// asked for or the whole error. An unknown or blank status must block just as a denial does, and
// so must an answer that is short or about another object.
TEST(PostCreationPermissions, EveryPrivilegeMustBeAllowed) {
  const target::DestinationView pgView{"postgresql", "db", "schema", "s", "explicit", "create_if_missing", "db.s", 63};
  const Action createDb{"CREATE_DATABASE", "db", "", "", "database_present"};
  const Action createSchema{"CREATE_SCHEMA", "db", "s", "", "namespace_present_and_usable"};
  const Action createT{"CREATE_TABLE", "db", "s", "t", "table_present"};
  const Action appendU{"APPEND_TABLE", "db", "s", "u", "target_identity_unchanged"};
  Context ctx;

  // A result of "ok: " with nothing after the space means that no permission plan reached the
  // backend at all. A plan sent without requests would give "ok:" with no space, so the two cases
  // stay distinct.
  struct Case {
    std::string name;
    DestinationPlan plan;
    std::function<void(FakeBackend&)> answer;
    bool database;       // ValidatePostDatabaseCreationPermissions, else the namespace one
    std::string result;  // "ok: <operations asked>" or the error
  };
  // The returned function runs after this call has ended, so it captures the operation and status
  // by copy; references to the parameters would dangle.
  auto status = [](std::string op, std::string s) {
    return [=](FakeBackend& b) { b.statuses[op] = PermissionStatus(s); };
  };
  auto allowed = [](FakeBackend&) {};
  // Holds every kind of action the PostgreSQL rows need. Only the created table leads to namespace
  // questions: the row with a schema and an append alone asks nothing. Rows that build a smaller
  // plan leave out one action to show that it is what triggers the question.
  const DestinationPlan full = planWith("postgresql", pgView, {createDb, createSchema, createT, appendU});
  for (const Case& c : std::vector<Case>{
           {"database: schema creation allowed", full, allowed, true, "ok: CREATE_NAMESPACE"},
           {"database: no schema action", planWith("postgresql", pgView, {createDb, createT}), allowed, true, "ok: "},
           {"database: no database action", planWith("postgresql", pgView, {createSchema, createT}), allowed, true,
            "ok: "},
           {"database: unknown", full, status("CREATE_NAMESPACE", "unknown"), true,
            "[PREFLIGHT_PERMISSION_BLOCKED] post-database schema creation permission is not allowed"},
           {"database: incomplete", full, [](FakeBackend& b) { b.edit = [](auto& d) { d.clear(); }; }, true,
            "[PREFLIGHT_PERMISSION_BLOCKED] post-database permission inspection returned an incomplete decision set"},
           {"database: check fails", full, [](FakeBackend& b) { b.permissionFailure = Error("gone"); }, true,
            "[PREFLIGHT_PERMISSION_UNKNOWN] post-database permission inspection failed: gone"},
           {"namespace: created tables", full, allowed, false, "ok: CREATE USAGE"},
           {"namespace: no created table", planWith("postgresql", pgView, {createSchema, appendU}), allowed, false,
            "ok: "},
           {"namespace: no bootstrap", planWith("postgresql", pgView, {createT}), allowed, false, "ok: "},
           {"namespace: unknown USAGE fails", full, status("USAGE", "unknown"), false,
            "[PREFLIGHT_PERMISSION_UNKNOWN] post-creation permission USAGE is unknown"},
           {"namespace: empty status fails", full, status("CREATE", ""), false,
            "[PREFLIGHT_PERMISSION_UNKNOWN] post-creation permission CREATE is unknown"},
           {"namespace: denied", full, status("CREATE", "denied"), false,
            "[PREFLIGHT_PERMISSION_DENIED] post-creation permission CREATE is denied"},
           {"namespace: another object", full, [](FakeBackend& b) { b.edit = [](auto& d) { d[0].Object = "x"; }; },
            false,
            "[PREFLIGHT_PERMISSION_BLOCKED] post-creation permission inspection returned a decision for a different "
            "securable"},
           {"namespace: incomplete", full, [](FakeBackend& b) { b.edit = [](auto& d) { d.pop_back(); }; }, false,
            "[PREFLIGHT_PERMISSION_BLOCKED] post-creation permission inspection returned an incomplete decision set"},
           {"namespace: MySQL catalog asks CREATE only",
            planWith("mysql", {"mysql", "shop", "catalog", "shop", "explicit", "create_if_missing", "shop", 64},
                     {{"CREATE_CATALOG", "shop", "shop", "", "namespace_present_and_usable"},
                      {"CREATE_TABLE", "shop", "", "a", "table_present"},
                      {"CREATE_TABLE", "shop", "", "b", "table_present"}}),
            allowed, false, "ok: CREATE CREATE"},
       }) {
    // A new backend for each row keeps statuses, edits and recorded plans from leaking into the
    // next one.
    auto backend = std::make_shared<FakeBackend>();
    c.answer(*backend);
    auto r = c.database ? ValidatePostDatabaseCreationPermissions(ctx, backend, c.plan)
                        : ValidatePostNamespaceCreationPermissions(ctx, backend, c.plan);
    std::string got;
    if (r) {
      // Operations are appended in the order they were requested, so the expected text also fixes
      // that order. Two MySQL tables give "ok: CREATE CREATE", one question for each table and no
      // USAGE.
      got = "ok:";
      for (const auto& p : backend->permissionPlans) {
        for (const auto& q : p.Requests) got += " " + q.Operation.str();
      }
      if (backend->permissionPlans.empty()) got += " ";
    } else {
      got = r.error().text();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
  // With no backend there is nobody to ask, and the plan does need permissions, so both validators
  // must refuse and not let the plan pass.
  EXPECT_THAT(ValidatePostDatabaseCreationPermissions(ctx, nullptr, full),
              ErrorText("[PREFLIGHT_PERMISSION_UNKNOWN] post-database permission backend unavailable"));
  EXPECT_THAT(ValidatePostNamespaceCreationPermissions(ctx, nullptr, full),
              ErrorText("[PREFLIGHT_PERMISSION_UNKNOWN] post-creation permission backend unavailable"));
}

// Folds the three outcomes into one text: the effect is there, it is not there, or the check could
// not be made. Keeping the last apart matters, since a failed check says nothing about the
// destination.
std::string holds(const Context& ctx, const std::shared_ptr<sql::DB>& db, std::string dialect, Action a) {
  auto r = VerifyDestinationActionPostcondition(ctx, db, target::Dialect(dialect), a);
  return r ? (*r ? "holds" : "missing") : "error: " + r.error().text();
}

TEST(ActionPostconditions, PostgreSQLDatabaseAndSchema) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
  CVX_ASSERT_OK(scratch);
  auto db = cvx::testing::open_pool(*scratch);
  cvx::testing::exec_all(*db, {R"(CREATE SCHEMA "Sales")"});
  Context ctx;
  EXPECT_EQ(holds(ctx, db, "postgresql", {"CREATE_DATABASE", scratch->name, "", "", ""}), "holds");
  EXPECT_EQ(holds(ctx, db, "postgresql", {"CREATE_DATABASE", scratch->name + "_none", "", "", ""}), "missing");
  EXPECT_EQ(holds(ctx, db, "postgresql", {"CREATE_SCHEMA", scratch->name, "Sales", "", ""}), "holds");
  // The schema was created with a quoted name, so PostgreSQL kept its capital letter. The
  // lower-case spelling is a different schema and must not count as present.
  EXPECT_EQ(holds(ctx, db, "postgresql", {"CREATE_SCHEMA", scratch->name, "sales", "", ""}), "missing");
  // An append leaves no new object whose presence could be tested, so it is an error and not
  // "missing".
  EXPECT_EQ(holds(ctx, db, "postgresql", {"APPEND_TABLE", scratch->name, "Sales", "t", ""}),
            "error: destination action postcondition: unsupported action APPEND_TABLE for postgresql");
  (void)db->close();  // closing only releases the connections
  // PostgreSQL refuses a plain DROP DATABASE while sessions are connected to it, so the pool is
  // closed first.
  ASSERT_TRUE(scratch->drop());
}

TEST(ActionPostconditions, MariaDBCatalog) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  auto scratch = cvx::testing::ScratchDb::create("mariadb", server);
  CVX_ASSERT_OK(scratch);
  auto db = cvx::testing::open_pool(*scratch);
  Context ctx;
  EXPECT_EQ(holds(ctx, db, "mariadb", {"CREATE_CATALOG", scratch->name, scratch->name, "", ""}), "holds");
  EXPECT_EQ(holds(ctx, db, "mysql", {"CREATE_CATALOG", scratch->name + "_none", "", "", ""}), "missing");
  // The database exists, yet the action is refused: under this dialect the creating action is
  // CREATE_CATALOG. Support is decided by the pair of dialect and action, not by what the server
  // holds.
  EXPECT_EQ(holds(ctx, db, "mysql", {"CREATE_DATABASE", scratch->name, "", "", ""}),
            "error: destination action postcondition: unsupported action CREATE_DATABASE for mysql");
  (void)db->close();  // closing only releases the connections
  ASSERT_TRUE(scratch->drop());
}

// A schema of the right name in the wrong database must not satisfy the check. The script stands
// in for the server, so what is tested is the query text, the order of its arguments and the
// reading of the returned bit.
TEST(ActionPostconditions, SQLServerSchemaOnAnotherDatabaseIsMissing) {
  auto script = std::make_shared<sqlscript::Script>();
  script->handle([](const sqlscript::Call& c) -> std::optional<sqlscript::Response> {
    if (c.kind != sqlscript::Call::Kind::Query) return std::nullopt;
    // The connection is attached to "other": DB_NAME()=? holds only for that name.
    bool attached = !c.args.empty() && sql::to_string(c.args[0].value) == "other";
    return sqlscript::Response::rows_of({""}, {{sql::Value(attached)}});
  });
  // The key ties the installed script to the pool opened below. The static counter gives each run
  // in the same process its own key, so a repeated test does not meet an earlier script.
  static std::atomic<int> n{0};
  std::string key = "assurance-postcondition-" + std::to_string(++n);
  sqlscript::Install(key, script);
  auto db = driver::openODBCEnginePool("script", key, driver::markerStyle::AtName);
  Context ctx;
  EXPECT_EQ(holds(ctx, db, "sqlserver", {"CREATE_SCHEMA", "shop", "sales", "", ""}), "missing");
  EXPECT_EQ(holds(ctx, db, "sqlserver", {"CREATE_SCHEMA", "other", "sales", "", ""}), "holds");
  auto calls = script->calls();
  std::vector<std::string> args;
  for (const auto& c : calls) {
    if (c.kind != sqlscript::Call::Kind::Query) continue;
    EXPECT_EQ(c.text,
              "SELECT CASE WHEN DB_NAME()=? AND EXISTS (SELECT 1 FROM sys.schemas WHERE name=?) THEN CAST(1 AS "
              "bit) ELSE CAST(0 AS bit) END");
    for (const auto& a : c.args) args.push_back(sql::to_string(a.value));
  }
  // Each check binds the database first and the schema second. The exact list also shows that two
  // checks sent two queries, with no extra lookup.
  EXPECT_EQ(args, (std::vector<std::string>{"shop", "sales", "other", "sales"}));
  EXPECT_EQ(holds(ctx, nullptr, "sqlserver", {"CREATE_SCHEMA", "other", "sales", "", ""}),
            "error: destination action postcondition: database unavailable");
  (void)db->close();  // closing only releases the connections
}

}  // namespace
}  // namespace cvx::assurance
