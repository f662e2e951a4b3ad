#include <gtest/gtest.h>

#include <functional>

#include "assurance/preflight.hpp"
#include "assurance/fakes.hpp"
#include "support/matchers.hpp"

namespace cvx::assurance {
namespace {

using ::testing::StartsWith;

using testing::FakeBackend;
using testing::MemoryAuthorizationStore;

target::ResolvedDestination destination(std::string_view dialect, std::string_view database, std::string_view kind,
                                        std::string_view ns, std::string_view mode = "default",
                                        std::string_view policy = "require_existing") {
  auto d = target::NewResolvedDestination(target::Dialect(dialect), database, target::NamespaceKind(kind), ns,
                                          target::SelectionMode(mode), target::CreatePolicy(policy));
  CVX_EXPECT_OK(d);
  // A failure is already recorded above; the empty destination lets the test go on to its own
  // checks instead of reading a value that is not there.
  return d.value_or(target::ResolvedDestination{});
}

// A request that passes all checks on its own, so a refusal comes from what a test changes.
// Dialect, destination and selection describe the same namespace and have to be changed together.
PreflightRequest pgRequest(std::vector<TableRequest> tables) {
  PreflightRequest r;
  r.SourceConnectionID = "src";
  r.SourceConnectionRevision = 2;
  r.TargetConnectionID = "dst";
  r.TargetConnectionRevision = 5;
  r.ModelID = "model";
  r.ModelVersion = 9;
  r.Dialect = "postgresql";
  r.Destination = destination("postgresql", "appdb", "schema", "public");
  r.Selection = {"default", "", "require_existing", "user"};
  r.NamespaceExists = true;
  r.Tables = std::move(tables);
  return r;
}

// The same request against a missing, explicitly chosen namespace that may be created.
PreflightRequest withCreatedNamespace(PreflightRequest r, std::string_view dialect, std::string_view database,
                                      std::string_view kind, std::string_view ns) {
  r.Dialect = target::Dialect(dialect);
  // The policy appears in the destination and in the selection, and validation compares the two,
  // so both say "create_if_missing" here.
  r.Destination = destination(dialect, database, kind, ns, "explicit", "create_if_missing");
  r.Selection = {"explicit", std::string(ns), "create_if_missing", "user"};
  r.NamespaceExists = false;
  return r;
}

std::shared_ptr<PreflightService> service(std::shared_ptr<FakeBackend> backend,
                                          std::shared_ptr<AuthorizationStore> store = nullptr) {
  // The null clock and random source make the service use its own. Without a store BuildPlan still
  // works; Inspect does not.
  return NewPreflightService(std::move(backend), std::move(store), nullptr, nullptr);
}

// Gives a text in both cases, so a plan built by mistake shows up as a failed comparison instead
// of an access to a missing error.
std::string errorText(const Result<DestinationPlan>& r) { return r ? std::string("(plan built)") : r.error().text(); }

std::vector<std::string> kinds(const DestinationPlan& p) {
  std::vector<std::string> out;
  // Actions on a database or namespace carry no object and are shown by their kind alone. The list
  // of actions must be set, as it is read without a check.
  for (const Action& a : *p.Actions) out.push_back(a.Kind.str() + (a.Object.empty() ? "" : " " + a.Object));
  return out;
}

std::vector<std::string> operations(const std::vector<PermissionRequest>& requests) {
  std::vector<std::string> out;
  for (const PermissionRequest& r : requests) out.push_back(r.Operation.str());
  return out;
}

// The starting request, a replace of T1 on an empty backend, would succeed. Each case breaks one
// step, and its exact text tells which step answered.
TEST(BuildPlan, RefusesAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    std::function<void(PreflightRequest&, FakeBackend&)> change;
    std::string error;
    bool noBackend = false;
  };
  auto tables = [](PreflightRequest& r, std::vector<TableRequest> t) { r.Tables = std::move(t); };
  for (const Case& c : std::vector<Case>{
           {"no backend", [](PreflightRequest&, FakeBackend&) {},
            "[PREFLIGHT_INVALID] preflight dependencies unavailable", true},
           {"no model id", [](PreflightRequest&r, FakeBackend&) { r.ModelID.clear(); },
            "[PREFLIGHT_INVALID] persisted model and connection revisions are required"},
           {"source revision 0", [](PreflightRequest&r, FakeBackend&) { r.SourceConnectionRevision = 0; },
            "[PREFLIGHT_INVALID] persisted model and connection revisions are required"},
           {"no tables", [&](PreflightRequest&r, FakeBackend&) { tables(r, {}); },
            "[PREFLIGHT_INVALID] preflight requires at least one target object"},
           {"invalid selection", [](PreflightRequest&r, FakeBackend&) { r.Selection.Mode = "sideways"; },
            "[PREFLIGHT_INVALID] destination selection invalid: destination namespace: invalid mode \"sideways\""},
           {"no destination", [](PreflightRequest&r, FakeBackend&) { r.Destination = {}; },
            "[PREFLIGHT_INVALID] resolved destination invalid or dialect mismatched: "},
           {"dialect mismatch", [](PreflightRequest&r, FakeBackend&) { r.Dialect = "sqlserver"; },
            "[PREFLIGHT_INVALID] resolved destination invalid or dialect mismatched"},
           {"database missing, creation not authorised",
            [](PreflightRequest&r, FakeBackend&) { r.DatabaseExists = false; },
            "[PREFLIGHT_INVALID] target database is missing and creation was not authorized"},
           {"database missing on MySQL",
            [](PreflightRequest&r, FakeBackend&) {
              // The namespace alone could be created on MySQL, as a later test shows, so the
              // refusal is due to the missing database.
              r = withCreatedNamespace(r, "mysql", "shop", "catalog", "shop");
              r.DatabaseExists = false;
            },
            "[PREFLIGHT_INVALID] target engine cannot create a database"},
           {"owner namespace cannot be created",
            [](PreflightRequest&r, FakeBackend&) {
              // Oracle's destination comes from a constructor of its own, which also takes the
              // name limit, here 128. The selection asks for creation, but a namespace of this
              // kind cannot be created by the preflight.
              r.Dialect = "oracle";
              r.Destination =
                  target::NewOracleResolvedDestination("ORCL", "SALES", "explicit", "require_existing", 128).value();
              r.Selection = {"explicit", "SALES", "create_if_missing", "user"};
              r.NamespaceExists = false;
            },
            "[PREFLIGHT_INVALID] target cannot create the selected namespace"},
           {"empty source name",
            [&](PreflightRequest&r, FakeBackend&) {
              tables(r, {{"", "t", "create"}});
            },
            "[PREFLIGHT_INVALID] source object name is required"},
           {"unaddressable target",
            [&](PreflightRequest&r, FakeBackend&) {
              // Without a target name the source name is used, so its dot ends up in the target,
              // where it is refused.
              tables(r, {{"a.b", "", "create"}});
            },
            "[PREFLIGHT_INVALID] target object invalid: "},
           {"two tables, one destination",
            [&](PreflightRequest&r, FakeBackend&) {
              // Two different sources meet in one target: A is renamed to shared, and the second
              // table keeps its own name, shared. Duplicates are therefore looked for among the
              // resolved target names.
              tables(r, {{"A", "shared", "create"}, {"shared", "", "create"}});
            },
            "[PREFLIGHT_COLLISION] duplicate target object"},
           {"inspection fails", [](PreflightRequest&, FakeBackend&b) { b.inspectFailure = Error("probe down"); },
            "[PREFLIGHT_INVALID] target object inspection failed: probe down"},
           {"ambiguous",
            [](PreflightRequest&, FakeBackend&b) {
              b.objects["T1"] = {true, "ambiguous"};
            },
            "[PREFLIGHT_COLLISION] target object collision is ambiguous"},
           {"invalid collision decision",
            [](PreflightRequest&, FakeBackend&b) {
              b.objects["T1"] = {true, "maybe"};
            },
            "[PREFLIGHT_COLLISION] target object returned an invalid collision decision"},
           {"append to a missing table",
            [&](PreflightRequest&r, FakeBackend&) {
              tables(r, {{"T1", "", "append"}});
            },
            "[PREFLIGHT_COLLISION] append target does not exist"},
           {"create over an existing table",
            [&](PreflightRequest&r, FakeBackend&b) {
              tables(r, {{"T1", "", "create"}});
              // An empty collision decision counts as no collision, unlike "maybe" above, so this
              // case gets as far as the check of the mode.
              b.objects["T1"] = {true, ""};
            },
            "[PREFLIGHT_COLLISION] create target already exists"},
           {"unknown mode",
            [&](PreflightRequest&r, FakeBackend&) {
              tables(r, {{"T1", "", "merge"}});
            },
            "[PREFLIGHT_INVALID] unsupported table mode"},
           {"permission check fails",
            [](PreflightRequest&, FakeBackend&b) { b.permissionFailure = Error("no catalog"); },
            "[PREFLIGHT_PERMISSION_UNKNOWN] permission inspection failed: no catalog"},
       }) {
    auto backend = std::make_shared<FakeBackend>();
    // Replace accepts a table whether it exists or not, so the mode cannot be what stops a case
    // that changes something else.
    PreflightRequest r = pgRequest({{"T1", "", "replace"}});
    c.change(r, *backend);
    auto plan = service(c.noBackend ? nullptr : backend)->BuildPlan(Context::background(), r);
    ASSERT_FALSE(plan) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(plan, HasErrorText(StartsWith(c.error))) << c.name;
    } else {
      EXPECT_THAT(plan, ErrorText(c.error)) << c.name;
    }
    // Refusals keep the typed error, also where a cause from the backend is attached, so callers
    // can tell them by code instead of by text.
    EXPECT_NE(as<PreflightError>(plan.error()), nullptr) << c.name;
  }
}

// With the database missing there is nothing to inspect, so tables count as absent: the replace of
// B turns into a create. The tables are given as B, A and come out as A, B, after the database and
// the schema they need.
TEST(BuildPlan, PostgreSQLDatabaseAndSchemaBootstrapChecksOnlyDatabaseCreation) {
  auto backend = std::make_shared<FakeBackend>();
  PreflightRequest r = withCreatedNamespace(pgRequest({{"B", "", "replace"}, {"A", "", "create"}}), "postgresql",
                                            "appdb", "schema", "sales");
  r.DatabaseExists = false;
  auto plan = service(backend)->BuildPlan(Context::background(), r);
  ASSERT_TRUE(plan) << errorText(plan);
  EXPECT_EQ(backend->inspections, 0);
  EXPECT_EQ(kinds(*plan),
            (std::vector<std::string>{"CREATE_DATABASE", "CREATE_SCHEMA", "CREATE_TABLE A", "CREATE_TABLE B"}));
  const Action& db = (*plan->Actions)[0];
  // The database action fills in the catalog alone, as the schema has an action of its own that
  // follows it.
  EXPECT_EQ(db.Catalog, "appdb");
  EXPECT_EQ(db.Namespace, "");
  EXPECT_EQ(db.Postcondition, "database_present");
  const Action& schema = (*plan->Actions)[1];
  EXPECT_EQ(schema.Namespace, "sales");
  EXPECT_EQ(schema.Postcondition, "namespace_present_and_usable");
  ASSERT_EQ(backend->permissionPlans.size(), 1u);
  // Privileges inside a database that does not exist cannot be checked, so the one request is for
  // creating it. The backend still receives all four actions as context.
  EXPECT_EQ(operations(backend->permissionPlans[0].Requests), (std::vector<std::string>{"CREATE_DATABASE"}));
  EXPECT_EQ(backend->permissionPlans[0].Actions.size(), 4u);
  ASSERT_EQ(plan->Permissions->size(), 1u);
  // A plan without warnings leaves the list unset. An empty list would be written as [] instead of
  // null and change the hash.
  EXPECT_FALSE(plan->Warnings.has_value());
  EXPECT_TRUE(ValidateDestinationPlan(plan->Hash, *plan)) << "a built plan validates against its own hash";

  // An append needs an existing table, so it is refused here too, although no table was inspected.
  r.Tables.push_back({"C", "", "append"});
  EXPECT_EQ(errorText(service(backend)->BuildPlan(Context::background(), r)),
            "[PREFLIGHT_COLLISION] append target does not exist");
}

// On MySQL the catalog is the namespace: the object keeps "shop" as its catalog and has an empty
// namespace. The action is CREATE_CATALOG, while the privilege asked for is the general
// CREATE_NAMESPACE.
TEST(BuildPlan, MissingMySQLCatalogIsCreatedWithOneNamespaceRequest) {
  auto backend = std::make_shared<FakeBackend>();
  PreflightRequest r = withCreatedNamespace(pgRequest({{"T", "", "replace"}}), "mysql", "shop", "catalog", "shop");
  auto plan = service(backend)->BuildPlan(Context::background(), r);
  ASSERT_TRUE(plan) << errorText(plan);
  EXPECT_EQ(kinds(*plan), (std::vector<std::string>{"CREATE_CATALOG", "CREATE_TABLE T"}));
  EXPECT_EQ((*plan->Objects)[0].Catalog, "shop");
  EXPECT_EQ((*plan->Objects)[0].Namespace, "");
  EXPECT_EQ(operations(backend->permissionPlans[0].Requests), (std::vector<std::string>{"CREATE_NAMESPACE"}));
}

TEST(TableAction, EveryModeAndExistence) {
  struct Case {
    std::string mode;
    bool exists;
    std::string result;  // "KIND postcondition" or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"append", true, "APPEND_TABLE target_identity_unchanged"},
           {"append", false, "[PREFLIGHT_COLLISION] append target does not exist"},
           {"create", false, "CREATE_TABLE table_present"},
           {"create", true, "[PREFLIGHT_COLLISION] create target already exists"},
           {"replace", false, "CREATE_TABLE table_present"},
           {"replace", true, "REPLACE_TABLE table_reset_complete"},
           {"", true, "[PREFLIGHT_INVALID] unsupported table mode"},
           {"Replace", false, "[PREFLIGHT_INVALID] unsupported table mode"},
       }) {
    // The object is called "src" with the target name "dst", and the action must carry "dst", the
    // name used at the destination.
    auto a = tableAction({"db", "s", "src", "dst", TableMode(c.mode), c.exists, "none"});
    // Modes are compared with their case, so "Replace" is as unsupported as an empty mode.
    EXPECT_EQ(a ? a->Kind.str() + " " + a->Postcondition : a.error().text(), c.result) << c.mode << " " << c.exists;
    if (a) {
      EXPECT_EQ(a->Object, "dst");
      EXPECT_EQ(a->Catalog, "db");
      EXPECT_EQ(a->Namespace, "s");
    }
  }
}

TEST(PermissionRequests, PerActionAndDialect) {
  auto table = [](std::string kind, std::string ns, std::string object = "t") {
    return Action{PlannedAction(kind), "db", std::move(ns), std::move(object), ""};
  };
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::string dialect;
    std::vector<std::string> operations;
  };
  // USAGE is asked for only where the action names a namespace, and a replace adds TRUNCATE on
  // PostgreSQL and Firebird but not on MySQL or MariaDB. Creating a database drops all other
  // requests, and creating a namespace drops those for tables, because what they concern does not
  // exist yet.
  for (const Case& c : std::vector<Case>{
           {"replace on a MySQL catalog",
            {table("REPLACE_TABLE", "")},
            "mysql",
            {"ALTER", "CREATE", "DROP", "INSERT", "REFERENCES", "SELECT"}},
           {"replace on MariaDB",
            {table("REPLACE_TABLE", "")},
            "mariadb",
            {"ALTER", "CREATE", "DROP", "INSERT", "REFERENCES", "SELECT"}},
           {"replace on a PostgreSQL schema",
            {table("REPLACE_TABLE", "public")},
            "postgresql",
            {"ALTER", "CREATE", "DROP", "INSERT", "REFERENCES", "SELECT", "TRUNCATE", "USAGE"}},
           {"replace on Firebird",
            {table("REPLACE_TABLE", "")},
            "firebird",
            {"ALTER", "CREATE", "DROP", "INSERT", "REFERENCES", "SELECT", "TRUNCATE"}},
           {"append", {table("APPEND_TABLE", "dbo")}, "sqlserver", {"INSERT", "SELECT", "USAGE"}},
           {"create", {table("CREATE_TABLE", "dbo")}, "sqlserver", {"CREATE", "USAGE"}},
           {"equal requests once",
            {table("CREATE_TABLE", "s"), table("CREATE_TABLE", "s")},
            "postgresql",
            {"CREATE", "USAGE"}},
           {"a namespace bootstrap keeps only bootstrap actions",
            {table("APPEND_TABLE", "s"), table("CREATE_SCHEMA", "s", "")},
            "postgresql",
            {"CREATE_NAMESPACE"}},
           {"a database bootstrap keeps only itself",
            {table("CREATE_DATABASE", "", ""), table("CREATE_SCHEMA", "s", ""), table("CREATE_TABLE", "s")},
            "postgresql",
            {"CREATE_DATABASE"}},
           {"no actions", {}, "postgresql", {}},
       }) {
    EXPECT_EQ(operations(permissionRequestsForActions(c.actions, c.dialect)), c.operations) << c.name;
  }
  // Requests sort by their whole key: operation first, then the action and the securable.
  auto requests =
      permissionRequestsForActions({table("CREATE_TABLE", "s", "b"), table("CREATE_TABLE", "s", "a")}, "postgresql");
  // Two tables times CREATE and USAGE make four requests. The operation sorts first, so both
  // CREATE requests come before both USAGE requests, and within them a comes before b although b
  // was given first.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Object, "a");
  EXPECT_EQ(requests[1].Object, "b");
  EXPECT_EQ(requests[0].Action, "CREATE_TABLE");
}

// Decisions are checked for their number, then against the requests position by position, then for
// their status. An unknown DROP or TRUNCATE blocks, as they destroy data, while an unknown SELECT,
// USAGE or REFERENCES becomes a warning. An empty status counts as unknown.
TEST(BuildPlan, DecisionChecks) {
  struct Case {
    std::string name;
    std::function<void(FakeBackend&)> answer;
    std::string result;  // the error text, or the plan's warnings joined with "|"
  };
  auto status = [](std::string op, std::string s) {
    // The strings are captured by value because the returned function runs after this call has
    // ended.
    return [op, s](FakeBackend& b) { b.statuses[op] = PermissionStatus(s); };
  };
  for (const Case& c : std::vector<Case>{
           {"all allowed", [](FakeBackend&) {}, ""},
           {"one decision missing", [](FakeBackend& b) { b.edit = [](auto& d) { d.pop_back(); }; },
            "[PREFLIGHT_PERMISSION_BLOCKED] permission inspection returned an incomplete decision set"},
           {"one decision too many", [](FakeBackend& b) { b.edit = [](auto& d) { d.push_back(d.back()); }; },
            "[PREFLIGHT_PERMISSION_BLOCKED] permission inspection returned an incomplete decision set"},
           {"another securable", [](FakeBackend& b) { b.edit = [](auto& d) { d[1].Object = "other"; }; },
            "[PREFLIGHT_PERMISSION_BLOCKED] permission inspection returned a decision for a different securable"},
           {"decisions reordered", [](FakeBackend& b) { b.edit = [](auto& d) { std::swap(d[0], d[1]); }; },
            "[PREFLIGHT_PERMISSION_BLOCKED] permission inspection returned a decision for a different securable"},
           {"invalid status", status("INSERT", "maybe"),
            "[PREFLIGHT_PERMISSION_BLOCKED] permission INSERT returned invalid status \"maybe\""},
           {"denied", status("SELECT", "denied"), "[PREFLIGHT_PERMISSION_DENIED] permission SELECT is denied"},
           {"unknown DROP blocks", status("DROP", "unknown"),
            "[PREFLIGHT_PERMISSION_UNKNOWN] permission DROP is unknown"},
           {"empty TRUNCATE blocks", status("TRUNCATE", ""),
            "[PREFLIGHT_PERMISSION_UNKNOWN] permission TRUNCATE is unknown"},
           {"unknown SELECT warns", status("SELECT", "unknown"), "permission SELECT is unknown"},
           {"empty status is unknown",
            [](FakeBackend& b) {
              // USAGE is set first, yet its warning comes last: warnings follow the sorted
              // requests, so equal decisions give equal bytes and an equal hash.
              b.statuses["USAGE"] = PermissionStatus("");
              b.statuses["REFERENCES"] = PermissionStatus("unknown");
            },
            "permission REFERENCES is unknown|permission USAGE is unknown"},
       }) {
    auto backend = std::make_shared<FakeBackend>();
    // The table has to exist so that the replace becomes REPLACE_TABLE, which asks for DROP,
    // TRUNCATE and the other operations used in the cases. For a missing table it would be a plain
    // create.
    backend->objects["T"] = {true, "none"};
    c.answer(*backend);
    auto plan = service(backend)->BuildPlan(Context::background(), pgRequest({{"T", "", "replace"}}));
    std::string got;
    if (!plan) {
      got = plan.error().text();
    } else {
      for (const auto& w : plan->Warnings.value_or(std::vector<std::string>{})) got += (got.empty() ? "" : "|") + w;
      EXPECT_EQ(plan->Warnings.has_value(), !got.empty()) << c.name;
      // An empty status from the backend must not reach the plan.
      for (const PermissionDecision& d : *plan->Permissions) EXPECT_FALSE(d.Status.empty()) << c.name;
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(BuildPlan, OrderIsByBytesAndEqualRequestsHashEqually) {
  auto backend = std::make_shared<FakeBackend>();
  backend->objects["alpha"] = {true, "none"};
  // Zeta repeats its source name as the target name. The plan drops such a repetition, so the
  // expected entry is "Zeta/", since validation refuses a target name equal to the name.
  std::vector<TableRequest> tables{
      {"\xc3\xa9t\xc3\xa9", "", "create"}, {"SRC", "alpha", "append"}, {"Zeta", "Zeta", "replace"}};
  auto plan = service(backend)->BuildPlan(Context::background(), pgRequest(tables));
  ASSERT_TRUE(plan) << errorText(plan);
  std::vector<std::string> names;
  for (const PlannedObject& o : *plan->Objects) names.push_back(o.Name + "/" + o.TargetName);
  EXPECT_EQ(names, (std::vector<std::string>{"SRC/alpha", "Zeta/", "\xc3\xa9t\xc3\xa9/"}));  // by name: S < Z < é
  // alpha comes first although Z is below a in byte order, so actions are not sorted by target
  // name alone.
  EXPECT_EQ(kinds(*plan),
            (std::vector<std::string>{"APPEND_TABLE alpha", "CREATE_TABLE Zeta", "CREATE_TABLE \xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(plan->Hash.size(), 64u);

  // The same tables in reverse order have to give the same bytes, as otherwise an unchanged
  // request could be taken for a stale plan.
  std::reverse(tables.begin(), tables.end());
  auto again = service(backend)->BuildPlan(Context::background(), pgRequest(tables));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Hash, plan->Hash);
  EXPECT_EQ(MarshalDestinationPlan(*again).value(), MarshalDestinationPlan(*plan).value());
}

TEST(RecalculateForExecution, ReturnsTheAuthorisedPlanOrReportsItStale) {
  auto backend = std::make_shared<FakeBackend>();
  backend->objects["T"] = {true, "none"};
  // T exists and is appended to; U is absent, so its replace is planned as a create. When U
  // appears later, the action becomes REPLACE_TABLE and the hash changes although the request is
  // the same.
  const PreflightRequest request = pgRequest({{"T", "", "append"}, {"U", "", "replace"}});
  const std::string hash = service(backend)->BuildPlan(Context::background(), request).value().Hash;

  struct Case {
    std::string name;
    std::function<void(PreflightRequest&, FakeBackend&)> change;
    std::string expected;
    std::string error;
  };
  // A differing plan and a plan that can no longer be built are both reported as stale. In the
  // latter case the text of the inner refusal is kept behind the outer one, as when T has been
  // dropped and the append fails.
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](PreflightRequest&, FakeBackend&) {}, hash, ""},
           {"no expected hash", [](PreflightRequest&, FakeBackend&) {}, "",
            "[PREFLIGHT_PLAN_STALE] expected plan hash missing"},
           {"model version moved", [](PreflightRequest&r, FakeBackend&) { r.ModelVersion++; }, hash,
            "[PREFLIGHT_PLAN_STALE] execution preflight differs from authorized plan"},
           {"table created meanwhile",
            [](PreflightRequest&, FakeBackend&b) {
              b.objects["U"] = {true, "none"};
            },
            hash, "[PREFLIGHT_PLAN_STALE] execution preflight differs from authorized plan"},
           {"a privilege turned unknown", [](PreflightRequest&, FakeBackend&b) { b.statuses["SELECT"] = "unknown"; },
            hash, "[PREFLIGHT_PLAN_STALE] execution preflight differs from authorized plan"},
           {"a table more",
            [](PreflightRequest&r, FakeBackend&) {
              r.Tables.push_back({"V", "", "create"});
            },
            hash, "[PREFLIGHT_PLAN_STALE] execution preflight differs from authorized plan"},
           {"appended table dropped meanwhile", [](PreflightRequest&, FakeBackend&b) { b.objects.erase("T"); }, hash,
            "[PREFLIGHT_PLAN_STALE] execution preflight cannot reproduce authorized plan: "
            "[PREFLIGHT_COLLISION] append target does not exist"},
       }) {
    auto b = std::make_shared<FakeBackend>();
    // Starts from the destination as it was when the hash was made, so the case's own change is
    // the only difference.
    b->objects = backend->objects;
    PreflightRequest r = request;
    c.change(r, *b);
    auto plan = service(b)->RecalculateForExecution(Context::background(), c.expected, r);
    if (c.error.empty()) {
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
      EXPECT_EQ(plan->Hash, hash);
    } else {
      EXPECT_EQ(errorText(plan), c.error) << c.name;
    }
  }
}

TEST(Inspect, IssuesATokenAndStoresOnlyItsDigest) {
  const Instant now = Instant(std::chrono::seconds(1'800'000'000)) + std::chrono::nanoseconds(123);
  int reads = 0;
  RandomSource random = [&](std::size_t n) {
    ++reads;
    Bytes b(n);
    // For the 32 bytes asked for, the values run from 224 to 255, the top of a byte's range. Their
    // encoding holds both "-" and "_", so the expected token also pins down the URL-safe alphabet.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(224 + i);
    return Result<Bytes>(b);
  };
  auto backend = std::make_shared<FakeBackend>();
  auto store = std::make_shared<MemoryAuthorizationStore>();
  PreflightRequest request = pgRequest({{"T", "", "create"}});
  auto svc = NewPreflightService(
      backend, store, [&] { return now; }, random);
  auto result = svc->Inspect(Context::background(), request);
  CVX_ASSERT_OK(result);
  EXPECT_EQ(result->Token, "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8");
  // The expiry is reckoned from the injected clock and keeps its 123 nanoseconds; 300 seconds is
  // also the longest lifetime the store accepts.
  EXPECT_EQ(result->ExpiresAt, now + std::chrono::seconds(300));
  ASSERT_EQ(store->saved.size(), 1u);
  const AuthorizationRecord& rec = store->saved[0];
  // The stored record carries this digest of the token. The token itself is handed to the caller
  // and must not turn up in the stored plan, as checked below.
  EXPECT_EQ(rec.TokenDigest, "d90bad97384181273203dd0f8cc30e16a817bef7a51b026eb6bf0a7fcba3312a");
  EXPECT_EQ(rec.PlanHash, result->Plan.Hash);
  EXPECT_EQ(rec.ModelID, "model");
  EXPECT_EQ(rec.ModelVersion, 9);
  EXPECT_EQ(rec.SourceConnectionRevision, 2);
  EXPECT_EQ(rec.TargetConnectionRevision, 5);
  EXPECT_EQ(rec.IssuedAt, now);
  EXPECT_EQ(rec.ExpiresAt, now + std::chrono::seconds(300));
  EXPECT_EQ(rec.PlanJSON, MarshalDestinationPlan(result->Plan).value());
  EXPECT_EQ(rec.PlanJSON.find(result->Token), std::string::npos);
  // The stored JSON has to decode to a plan with the recorded hash, so the record remains usable
  // without the original request.
  EXPECT_EQ(DecodeDestinationPlan(rec.PlanJSON).value().Hash, rec.PlanHash);

  // The system's source gives a fresh URL-safe token each time.
  auto live = NewPreflightService(backend, store, nullptr, nullptr);
  auto a = live->Inspect(Context::background(), request);
  auto b = live->Inspect(Context::background(), request);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Token, b->Token);
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(a->Token.size(), 43u);
  EXPECT_EQ(a->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(store->saved.back().TokenDigest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Inspect, Failures) {
  int reads = 0;
  // Builds a source that gives the same answer whatever size is asked for, which makes a short
  // read possible, and counts its calls.
  auto counting = [&](Result<Bytes> answer) {
    return RandomSource([&reads, answer](std::size_t) {
      ++reads;
      return answer;
    });
  };
  const Bytes good(32, 7);
  struct Case {
    std::string name;
    bool withStore;
    std::optional<Error> storeFailure;
    Result<Bytes> random;
    std::string error;
    // Shows the order of the steps: without a store no random bytes are drawn, while a store that
    // fails on saving is reached only after the token has been made.
    int reads;
  };
  for (const Case& c : std::vector<Case>{
           {"no store", false, std::nullopt, good,
            "[PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE] authorization store unavailable", 0},
           {"store fails", true, Error("disk full"), good,
            "[PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE] authorization persistence failed: "
            "preflight authorization: persist digest: disk full",
            1},
           {"random fails", true, std::nullopt, fail(Error("entropy")),
            "[PREFLIGHT_INVALID] preflight token generation failed: entropy", 1},
           {"short random read", true, std::nullopt, Bytes(31, 7),
            "[PREFLIGHT_INVALID] preflight token generation failed: read 31 of 32 random bytes", 1},
       }) {
    reads = 0;
    auto store = std::make_shared<MemoryAuthorizationStore>();
    store->failure = c.storeFailure;
    auto svc = NewPreflightService(std::make_shared<FakeBackend>(), c.withStore ? store : nullptr, nullptr,
                                   counting(c.random));
    auto r = svc->Inspect(Context::background(), pgRequest({{"T", "", "create"}}));
    // The short read is refused by its length, 31 of 32 bytes, instead of giving a weaker token.
    ASSERT_THAT(r, ErrorText(c.error)) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
    // Nothing may be left in the store after a failure, wherever it happened.
    EXPECT_TRUE(store->saved.empty());
  }
  // A plan that cannot be built is reported unchanged, before the store is looked at.
  auto svc = NewPreflightService(std::make_shared<FakeBackend>(), nullptr, nullptr, nullptr);
  EXPECT_THAT(svc->Inspect(Context::background(), pgRequest({})),
              ErrorText("[PREFLIGHT_INVALID] preflight requires at least one target object"));
}

TEST(TableRequests, ModeAndTargetNameHelpers) {
  EXPECT_EQ(TableModeForCreateTable(true), "replace");
  EXPECT_EQ(TableModeForCreateTable(false), "append");
  domain::DestinationNamespace legacy{"default", "", "require_existing", "legacy_migration"};
  domain::DestinationNamespace user{"default", "", "require_existing", "user"};
  // Upper case is applied only for Oracle together with the "legacy_migration" origin; the two
  // checks further down change one of these each and keep the name. Letters outside ASCII are
  // converted as well: é becomes É.
  EXPECT_EQ(ResolveTargetObjectName("oracle", legacy, "Clients_\xc3\xa9t\xc3\xa9"), "CLIENTS_\xc3\x89T\xc3\x89");
  // ß stays as it is instead of becoming SS, so the conversion maps one character to one
  // character.
  EXPECT_EQ(ResolveTargetObjectName("oracle", legacy, "Straße"), "STRAßE");
  EXPECT_EQ(ResolveTargetObjectName("oracle", user, "Clients"), "Clients");
  EXPECT_EQ(ResolveTargetObjectName("postgresql", legacy, "Clients"), "Clients");
}

}  // namespace
}  // namespace cvx::assurance
