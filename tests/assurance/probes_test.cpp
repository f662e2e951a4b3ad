// The permission and existence probes: their guard and query texts, SQL Server and Oracle through the
// scripted stand-in behind the adapters' marker rewrite, and real runs on PostgreSQL, MariaDB, Firebird
// and SQLite with a privileged and a less privileged principal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "assurance/probes.hpp"
#include "driver/odbc_engines.hpp"
#include "driver/engines/servers.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::assurance {
namespace {

using ::testing::StartsWith;

using sqlscript::Response;

// Oracle has its own constructor, so kind is ignored for it; the other dialects take kind and get
// the mode "explicit" when ns is given and "default" when it is empty. A failed build is recorded
// as a test failure and an empty destination is returned, so the cause shows up here and not first
// in a later step.
target::ResolvedDestination dest(std::string_view dialect, std::string_view database, std::string_view kind,
                                 std::string_view ns) {
  auto d = dialect == "oracle"
               ? target::NewOracleResolvedDestination(database, ns, "explicit", "require_existing", 128)
               : target::NewResolvedDestination(target::Dialect(dialect), database, target::NamespaceKind(kind), ns,
                                                ns.empty() ? "default" : "explicit", "require_existing");
  CVX_EXPECT_OK(d);
  return d.value_or(target::ResolvedDestination{});
}

// The plan's dialect is taken from the destination's own view, so the two cannot disagree by
// accident. A test that wants a mismatch has to overwrite Dialect afterwards, as
// UnknownAndFatalFailures does.
PermissionPlan planFor(const target::ResolvedDestination& d, std::vector<PermissionRequest> requests) {
  auto view = d.View().value();
  return PermissionPlan{view.Dialect, view, {}, std::move(requests)};
}

// The operation and action strings are wrapped as given, without a check here, which lets the
// tests pass an operation such as "GRANT" that the package must refuse.
PermissionRequest request(std::string op, const target::ObjectRef& o, std::string action = "REPLACE_TABLE") {
  return {PermissionOperation(op), PlannedAction(action), o.Catalog(), o.Namespace(), o.Name()};
}

// Flattens the decisions into one line in the order they were returned, for example "USAGE=unknown
// SELECT=allowed", so a single string comparison checks operation, status and order together. A
// failed check becomes "error: ..." and its message then appears in the assertion output.
std::string statusesOf(const Result<std::vector<PermissionDecision>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& d : *r) out += (out.empty() ? "" : " ") + d.Operation.str() + "=" + d.Status.str();
  return out;
}

// ReadOnlyGuard runs each of these against seven dialects. An operation added to the package is
// only covered there once it is listed here too.
const std::vector<std::string> kAllOperations{
    "SELECT",     "INSERT", "CREATE",           "ALTER",          "DROP", "TRUNCATE",
    "REFERENCES", "USAGE",  "CREATE_NAMESPACE", "CREATE_DATABASE"};

// First pins the guard with fixed texts, then feeds it the queries the package builds, so that
// tightening the guard cannot silently block a real probe.
TEST(Probes, ReadOnlyGuard) {
  // Leading blanks and lower case pass, and so do the quoted 'CREATE TABLE' and the parenthesised
  // DROP. A bare SELECT, a tab directly after SELECT, a leading WITH, a second statement after a
  // semicolon and a free-standing word such as MERGE or exec are refused.
  for (auto [query, ok] : std::vector<std::pair<std::string, bool>>{
           {"SELECT 1", true},
           {"  select exists (select 1)\n", true},
           {"SELECT CASE WHEN x='CREATE TABLE' THEN 1 END", true},
           {"SELECT (DROP)", true},
           {"SELECT", false},
           {"SELECT\t1", false},
           {"INSERT INTO t VALUES (1)", false},
           {"WITH x AS (SELECT 1) SELECT * FROM x", false},
           {"SELECT 1; DROP TABLE t", false},
           {"SELECT 1 FROM t; delete from t", false},
           {"SELECT 1 UNION SELECT 2 MERGE ", false},
           {"SELECT exec x", false},
       }) {
    EXPECT_EQ(isReadOnlyPermissionSQL(query), ok) << query;
  }
  // Every query this package sends passes.
  for (std::string dialect : {"postgresql", "mysql", "mariadb", "sqlserver", "oracle", "firebird", "sqlite"}) {
    // The namespace kind has to fit the dialect: schemas for PostgreSQL and SQL Server, an owner
    // for Oracle, the database itself for MySQL and MariaDB, and none for Firebird and SQLite.
    std::string kind = dialect == "postgresql" || dialect == "sqlserver" ? "schema"
                       : dialect == "oracle"                             ? "owner"
                       : dialect == "mysql" || dialect == "mariadb"      ? "catalog"
                                                                         : "none";
    // For the catalog dialects the namespace is the database, so both are named "app" here and in
    // the next line; with kind "none" the namespace must stay empty, which dest turns into the
    // "default" mode.
    std::string ns = kind == "none" ? "" : kind == "catalog" ? "app" : "S";
    auto d = dest(dialect, kind == "catalog" ? "app" : "db", kind, ns);
    auto o = d.Object("T").value();
    auto exists = objectExistenceQuery(dialect, o);
    ASSERT_TRUE(exists) << dialect;
    EXPECT_TRUE(isReadOnlyPermissionSQL(exists->text)) << exists->text;
    for (const auto& op : kAllOperations) {
      auto q = permissionQuery(dialect, planFor(d, {}), request(op, o));
      // A query that was built must pass the guard. Having no query at all is accepted for SQLite
      // only, which has none for CREATE_NAMESPACE, for instance; in any other dialect a refusal
      // fails the test and prints the operation and the reason.
      if (q) EXPECT_TRUE(isReadOnlyPermissionSQL(q->text)) << q->text;
      else EXPECT_EQ(dialect, "sqlite") << op << ": " << q.error().text();
    }
  }
}

// The dialect argument decides the query text: the plan stays a PostgreSQL one throughout, and the
// refusals still name the dialect that was passed in.
TEST(Probes, QueryRefusals) {
  auto d = dest("postgresql", "db", "schema", "s");
  auto o = d.Object("t").value();
  EXPECT_THAT(permissionQuery("postgresql", planFor(d, {}), request("GRANT", o)),
              ErrorText("unsupported permission operation \"GRANT\""));
  // Both the dialect and the operation are unknown here, and the error names the operation, so the
  // operation is checked first.
  EXPECT_THAT(permissionQuery("db2", planFor(d, {}), request("GRANT", o)),
              ErrorText("unsupported permission operation \"GRANT\""));
  EXPECT_THAT(permissionQuery("db2", planFor(d, {}), request("SELECT", o)),
              ErrorText("unsupported permission dialect \"db2\""));
  // CREATE_NAMESPACE is a known operation in general, so it gets past the first check and is
  // refused by the SQLite branch with its own message.
  EXPECT_THAT(permissionQuery("sqlite", planFor(d, {}), request("CREATE_NAMESPACE", o)),
              ErrorText("unsupported SQLite permission operation \"CREATE_NAMESPACE\""));
  EXPECT_THAT(objectExistenceQuery("db2", o), ErrorText("object inspection: unsupported dialect \"db2\""));
}

// A queryer that answers from a function and records what it was asked.
struct RecordingQueryer : PermissionScalarQueryer, ObjectExistenceQueryer {
  // Must be set before the first question, because calling an empty std::function throws. The
  // tests replace it between runs to change how the same probe is answered.
  std::function<Result<bool>(std::string_view)> answer;
  // Holds the question texts in the order they arrive, without the arguments; the Firebird test
  // picks entries by index. There is no lock, unlike in Counting below, so this queryer is for
  // probes that ask one question at a time.
  std::vector<std::string> asked;
  Result<bool> QueryPermission(const Context&, std::string_view q, sql::Args) override {
    asked.emplace_back(q);
    return answer(q);
  }
  Result<bool> QueryObjectExists(const Context&, std::string_view q, sql::Args) override {
    asked.emplace_back(q);
    return answer(q);
  }
};

// Separates failures that cost one decision from those that end the whole check: an ordinary query
// error gives "unknown" and the next request still runs, while a cancellation is returned as the
// error of the call.
TEST(Probes, UnknownAndFatalFailures) {
  auto d = dest("postgresql", "db", "schema", "s");
  auto o = d.Object("t").value();
  auto q = std::make_shared<RecordingQueryer>();
  // Only the schema question fails. USAGE therefore becomes unknown, while SELECT, whose text does
  // not contain has_schema_privilege, is answered with true.
  q->answer = [](std::string_view text) -> Result<bool> {
    if (text.find("has_schema_privilege") != std::string_view::npos) return fail("permission denied for schema");
    return true;
  };
  auto probe = NewSQLPermissionProbe("postgresql", q);
  Context ctx;
  auto plan = planFor(d, {request("USAGE", o), request("SELECT", o), request("GRANT", o)});
  // Three requests but two questions: USAGE is asked and fails, SELECT is asked and allowed, and
  // GRANT has no query, so it is unknown without reaching the queryer.
  EXPECT_EQ(statusesOf(probe->CheckPermissions(ctx, plan)), "USAGE=unknown SELECT=allowed GRANT=unknown");
  EXPECT_EQ(q->asked.size(), 2u) << "an operation without a query asks nothing";

  // The cancellation is wrapped in another message on purpose: the probe has to recognise it
  // through the wrapping, not by comparing the outermost error.
  q->answer = [](std::string_view) -> Result<bool> { return fail(Canceled().wrap("pq: query")); };
  EXPECT_TRUE(is(probe->CheckPermissions(ctx, plan).error(), Canceled()));

  Context ended = Context::background();
  auto [cancelled, cancel] = with_cancel(ended);
  cancel();
  // The log still holds questions from the runs above; without clearing it the emptiness check
  // below would not show that a context cancelled beforehand stops the probe before its first
  // question.
  q->asked.clear();
  EXPECT_TRUE(is(probe->CheckPermissions(cancelled, plan).error(), Canceled()));
  EXPECT_TRUE(q->asked.empty());

  // The probe was built for PostgreSQL, so a plan for another dialect is refused as a whole and no
  // decisions are returned.
  auto mysqlPlan = plan;
  mysqlPlan.Dialect = "mysql";
  EXPECT_THAT(probe->CheckPermissions(ctx, mysqlPlan), ErrorText("permission probe: invalid probe or dialect"));
  // The constructors accept a null queryer or database and report it only when used. This and the
  // checks below fix the error text of each such object.
  EXPECT_THAT(NewSQLPermissionProbe("postgresql", nullptr)->CheckPermissions(ctx, plan),
              ErrorText("permission probe: invalid probe or dialect"));

  auto inspector = NewSQLObjectInspector("postgresql", q);
  // Only the prefix is compared, since the rest of the message describes what is wrong with the
  // empty reference and is not the inspector's own text.
  EXPECT_THAT(inspector->InspectObject(ctx, target::ObjectRef{}),
              HasErrorText(StartsWith("object inspection: invalid target: ")));
  EXPECT_THAT(NewSQLObjectInspector("postgresql", nullptr)->InspectObject(ctx, o),
              ErrorText("object inspection: invalid inspector"));
  EXPECT_THAT(NewSQLPreflightBackend(nullptr, nullptr)->InspectObject(ctx, o),
              ErrorText("execution preflight backend unavailable"));
  EXPECT_THAT(SQLDBPermissionQueryer(nullptr).QueryPermission(ctx, "SELECT 1", {}),
              ErrorText("permission probe: database unavailable"));
  EXPECT_THAT(SQLDBObjectExistenceQueryer(nullptr).QueryObjectExists(ctx, "SELECT 1", {}),
              ErrorText("object inspection: database unavailable"));
}

// Plays a server that lacks a function and a column the newer query forms use. The probe should
// fall back to an older form for exactly those two errors and treat any other error as an unknown
// decision.
TEST(Probes, FirebirdAsksTheOlderFormOfWhatTheServerDoesNotKnow) {
  auto d = dest("firebird", "/db/x.fdb", "none", "");
  auto o = d.Object("T").value();
  auto q = std::make_shared<RecordingQueryer>();
  q->answer = [](std::string_view text) -> Result<bool> {
    // This test comes first so that a text using the function reports the missing function even if
    // it also reads the owner column or the privileges table, as a server failing on the first
    // unknown name would.
    if (text.find("RDB$ROLE_IN_USE") != std::string_view::npos) return fail("Function unknown -RDB$ROLE_IN_USE");
    // Both fragments are required, so only the owner lookup on rdb$database fails; an owner test
    // that reads another table is still answered.
    if (text.find("rdb$owner_name=CURRENT_USER) OR") != std::string_view::npos &&
        text.find("FROM rdb$database WHERE rdb$owner_name") != std::string_view::npos) {
      return fail("Column unknown -RDB$OWNER_NAME");
    }
    if (text.find("rdb$user_privileges") != std::string_view::npos) return fail("lock conflict");
    return true;
  };
  auto probe = NewSQLPermissionProbe("firebird", q);
  Context ctx;
  EXPECT_EQ(statusesOf(probe->CheckPermissions(
                ctx, planFor(d, {request("CREATE", o), request("DROP", o), request("INSERT", o)}))),
            "CREATE=allowed DROP=allowed INSERT=unknown");
  // CREATE takes three questions: the newest form fails on the function, the next on the owner
  // column, and the one reading mon$database succeeds. DROP and INSERT take two each, since only
  // the function is in their way, which makes 3 + 2 + 2 = 7.
  ASSERT_EQ(q->asked.size(), 7u);
  EXPECT_NE(q->asked[2].find("FROM mon$database WHERE mon$owner=CURRENT_USER) OR (CURRENT_ROLE='RDB$ADMIN' OR "
                             "CURRENT_USER='SYSDBA')"),
            std::string::npos)
      << q->asked[2];
  EXPECT_NE(q->asked[6].find("rdb$user_privileges"), std::string::npos) << "a failure naming neither is not retried";
}

// Two replaced tables in one PostgreSQL schema: the schema's questions and the owner question that ALTER and
// DROP share are asked once; several at a time the decisions are the same, in request order.
TEST(Probes, SameQuestionAskedOnceAndAnswersKeepRequestOrder) {
  auto d = dest("postgresql", "db", "schema", "s");
  auto a = d.Object("a").value();
  auto b = d.Object("b").value();
  std::vector<PermissionRequest> requests;
  // All eight operations for table a come first, then the same eight for b. The expected string
  // below follows this order, so its first half belongs to a and its second half to b.
  for (const auto* o : {&a, &b})
    for (std::string op : {"USAGE", "ALTER", "DROP", "CREATE", "INSERT", "SELECT", "REFERENCES", "TRUNCATE"})
      requests.push_back(request(op, *o));
  const auto plan = planFor(d, requests);

  struct Counting : PermissionScalarQueryer {
    std::mutex mu;
    std::map<std::string, int> asked;
    Result<bool> QueryPermission(const Context&, std::string_view q, sql::Args args) override {
      // The key joins the text and the argument values with "|", so the same text asked about two
      // tables counts as two questions. A table privilege on b, for example, gives a key that
      // contains "|b|" and ends with "|TRUNCATE".
      std::string key(q);
      for (const sql::Arg& arg : args.span()) key += "|" + sql::to_string(arg.value);
      {
        // The lock covers the counter only. Holding it during the sleep would line the threads up
        // again and the questions would not overlap.
        std::lock_guard lock(mu);
        ++asked[key];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the questions overlap
      // One table gets a denial and the other a failure, each for a different privilege, so an
      // answer attached to the wrong request changes the result string.
      if (key.find("|b|") != std::string::npos && key.ends_with("|TRUNCATE")) return false;
      if (key.find("|a|") != std::string::npos && key.ends_with("|INSERT")) return fail("permission probe failed");
      return true;
    }
  };
  const std::string want =
      "USAGE=allowed ALTER=allowed DROP=allowed CREATE=allowed INSERT=unknown SELECT=allowed REFERENCES=allowed "
      "TRUNCATE=allowed USAGE=allowed ALTER=allowed DROP=allowed CREATE=allowed INSERT=allowed SELECT=allowed "
      "REFERENCES=allowed TRUNCATE=denied";
  for (int atOnce : {1, 4}) {
    SCOPED_TRACE(atOnce);
    // Each round needs a fresh queryer, because the counts from the first round would otherwise
    // make each question look asked twice in the second.
    auto q = std::make_shared<Counting>();
    auto probe = NewSQLPermissionProbe("postgresql", q);
    probe->SetConcurrency(atOnce);
    Context ctx;
    EXPECT_EQ(statusesOf(probe->CheckPermissions(ctx, plan)), want);
    // USAGE and CREATE of the schema once for both tables; ALTER and DROP one owner question per table;
    // four table privileges per table.
    EXPECT_EQ(q->asked.size(), 2u + 2u + 8u);
    // The size check alone would miss a question sent twice under the same key, so the count of
    // each key is checked as well.
    for (const auto& [key, times] : q->asked) EXPECT_EQ(times, 1) << key;
  }
}

// ---- SQL Server and Oracle through the stand-in, behind the adapters' marker rewrite ----

struct Sent {
  // The text as it arrives at the scripted driver, after the adapter has turned the dialect's own
  // markers into "?".
  std::string text;
  std::vector<std::string> args;
  friend bool operator==(const Sent&, const Sent&) = default;
  // Lets GoogleTest print the text and arguments when a comparison fails, instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << s.text << " [";
    for (const auto& a : s.args) os << a << ";";
    return os << "]";
  }
};

// Keeps only the query calls, in call order. An argument that still carries a name is written as
// "named:" plus that name, so a value that was not made positional shows up as a mismatch.
std::vector<Sent> sentTo(const sqlscript::Script& s) {
  std::vector<Sent> out;
  for (const auto& c : s.calls()) {
    if (c.kind != sqlscript::Call::Kind::Query) continue;
    Sent x{c.text, {}};
    for (const auto& a : c.args) x.args.push_back(a.name.empty() ? sql::to_string(a.value) : "named:" + a.name);
    out.push_back(std::move(x));
  }
  return out;
}

std::shared_ptr<sql::DB> scripted(std::shared_ptr<sqlscript::Script> script, driver::markerStyle style) {
  // The counter gives every script its own key, so the tests do not answer each other's queries.
  // The script has to be installed under that key before the pool is opened with it.
  static std::atomic<int> n{0};
  std::string key = "assurance-probe-" + std::to_string(++n);
  sqlscript::Install(key, script);
  return driver::openODBCEnginePool("script", key, style);
}

TEST(Probes, SQLServerQueriesReachODBCPositionally) {
  auto script = std::make_shared<sqlscript::Script>();
  script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.kind != sqlscript::Call::Kind::Query) return std::nullopt;
    // Answers true to everything except the question about SELECT on the schema, which is the one
    // USAGE asks; hence USAGE is the only denial expected below.
    return Response::rows_of({""}, {{sql::Value(c.text.find("'SCHEMA','SELECT'") == std::string::npos)}});
  });
  auto db = scripted(script, driver::markerStyle::AtName);
  auto d = dest("sqlserver", "shop", "schema", "dbo");
  // The closing bracket would end a bracketed SQL Server name. It must arrive unchanged as a bound
  // value, with the quoting left to QUOTENAME on the server.
  auto o = d.Object("Or]ders").value();
  auto probe = NewSQLPermissionProbe("sqlserver", std::make_shared<SQLDBPermissionQueryer>(db));
  Context ctx;
  auto r =
      probe->CheckPermissions(ctx, planFor(d, {request("DROP", o), request("TRUNCATE", o), request("SELECT", o),
                                               request("USAGE", o), request("CREATE_NAMESPACE", o, "CREATE_SCHEMA")}));
  EXPECT_EQ(statusesOf(r), "DROP=allowed TRUNCATE=allowed SELECT=allowed USAGE=denied CREATE_NAMESPACE=allowed");
  const std::string object =
      "SELECT CASE WHEN HAS_PERMS_BY_NAME(QUOTENAME(?)+'.'+QUOTENAME(?),'OBJECT',?)=1 THEN CAST(1 AS bit) ELSE "
      "CAST(0 AS bit) END";
  // Five requests lead to four queries. The last one has no arguments because the database name
  // comes from DB_NAME() and the permission is part of the text.
  EXPECT_EQ(
      sentTo(*script),
      (std::vector<Sent>{
          {object, {"dbo", "Or]ders", "ALTER"}},  // DROP and TRUNCATE ask the same question: once
          {object, {"dbo", "Or]ders", "SELECT"}},
          {"SELECT CASE WHEN HAS_PERMS_BY_NAME(?,'SCHEMA','SELECT')=1 THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END",
           {"dbo"}},
          {"SELECT CASE WHEN HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'CREATE SCHEMA')=1 THEN CAST(1 AS bit) ELSE "
           "CAST(0 AS bit) END",
           {}},
      }));

  // Drops the permission queries, so that index 0 below is the inspector's own query. It binds
  // database, schema and table, three values where the table permission check bound only schema
  // and table as names.
  script->clear_calls();
  auto inspector = NewSQLObjectInspector("sqlserver", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  ASSERT_TRUE(inspector->InspectObject(ctx, o));
  EXPECT_EQ(sentTo(*script)[0].args, (std::vector<std::string>{"shop", "dbo", "Or]ders"}));
  (void)db->close();  // the pool's close result says nothing about the probes
}

TEST(Probes, OracleComparesExactNamesAndBindsTheOwnerTwice) {
  auto script = std::make_shared<sqlscript::Script>();
  script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.kind != sqlscript::Call::Kind::Query) return std::nullopt;
    // The answer is a decimal and not a boolean, so the queryer must read a numeric 1 as true for
    // the checks below to come out as allowed.
    return Response::rows_of({"V"}, {{sql::Value(sql::Decimal{"1"})}});  // Oracle's NUMBER
  });
  auto db = scripted(script, driver::markerStyle::ColonNumber);
  auto d = dest("oracle", "ORCL", "owner", "Sales");
  auto o = d.Object("Orders").value();
  Context ctx;
  auto probe = NewSQLPermissionProbe("oracle", std::make_shared<SQLDBPermissionQueryer>(db));
  auto r = probe->CheckPermissions(
      ctx, planFor(d, {request("INSERT", o), request("CREATE_NAMESPACE", o, "CREATE_SCHEMA"), request("USAGE", o)}));
  EXPECT_EQ(statusesOf(r), "INSERT=allowed CREATE_NAMESPACE=allowed USAGE=allowed");
  auto sent = sentTo(*script);
  ASSERT_EQ(sent.size(), 3u);
  // The owner is compared with the current user and again with the owner column. ODBC markers are
  // matched by position, so the value has to be sent twice, giving four arguments for three
  // distinct values. "Sales" and "Orders" keep their case.
  EXPECT_EQ(sent[0], (Sent{"SELECT CASE WHEN ?=USER OR EXISTS (SELECT 1 FROM all_tab_privs WHERE grantee IN "
                           "(USER,'PUBLIC') AND owner=? AND table_name=? AND privilege=?) THEN 1 ELSE 0 END FROM dual",
                           {"Sales", "Sales", "Orders", "INSERT"}}));
  // Creating a namespace in Oracle means creating a user, so the privilege asked for is CREATE
  // USER and the object's name is not bound.
  EXPECT_EQ(sent[1].args, (std::vector<std::string>{"CREATE USER"}));
  EXPECT_EQ(sent[2].args, (std::vector<std::string>{"Sales"}));

  script->clear_calls();
  auto inspector = NewSQLObjectInspector("oracle", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  auto seen = inspector->InspectObject(ctx, o);
  CVX_ASSERT_OK(seen);
  EXPECT_TRUE(seen->Exists);
  // Only owner and table are bound; the database name "ORCL" is not part of the question.
  EXPECT_EQ(sentTo(*script)[0].args, (std::vector<std::string>{"Sales", "Orders"}));
  (void)db->close();  // the pool's close result says nothing about the probes
}

// ---- real engines ----

std::string inspect(const Context& ctx, const SQLObjectInspector& inspector, const target::ResolvedDestination& d,
                    std::string_view table) {
  // An error becomes text of its own, so a failed lookup cannot pass for "absent". The table name
  // must be valid for the destination, since its reference is unwrapped without a check.
  auto r = inspector.InspectObject(ctx, d.Object(table).value());
  return r ? (r->Exists ? "exists" : "absent") : "error: " + r.error().text();
}

// Builds a new probe for every call, so a second call after a REVOKE asks the server again. Probe
// and plan both take their dialect from d, which the probe requires to match.
std::string probeAll(const Context& ctx, std::shared_ptr<sql::DB> db, const target::ResolvedDestination& d,
                     std::string_view table, const std::vector<std::string>& ops) {
  auto o = d.Object(table).value();
  std::vector<PermissionRequest> requests;
  for (const auto& op : ops) requests.push_back(request(op, o));
  auto probe = NewSQLPermissionProbe(d.View()->Dialect, std::make_shared<SQLDBPermissionQueryer>(std::move(db)));
  return statusesOf(probe->CheckPermissions(ctx, planFor(d, requests)));
}

TEST(ProbesOnPostgreSQL, OwnerAndCatalogTables) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
  CVX_ASSERT_OK(scratch);
  auto db = cvx::testing::open_pool(*scratch);
  // The quotes keep the mixed case, which PostgreSQL would otherwise fold to lower case. The
  // lookups below show that names are compared exactly.
  cvx::testing::exec_all(*db, {"CREATE SCHEMA app", R"(CREATE TABLE app."MixedCase" (id int))"});
  Context ctx;
  auto inspector = NewSQLObjectInspector("postgresql", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  auto app = dest("postgresql", scratch->name, "schema", "app");
  EXPECT_EQ(inspect(ctx, *inspector, app, "MixedCase"), "exists");
  EXPECT_EQ(inspect(ctx, *inspector, app, "mixedcase"), "absent");

  const std::vector<std::string> ops{
      "USAGE",      "CREATE",           "DROP",           "ALTER", "SELECT", "INSERT", "TRUNCATE",
      "REFERENCES", "CREATE_NAMESPACE", "CREATE_DATABASE"};
  // The connected role owns the schema and the table.
  EXPECT_EQ(probeAll(ctx, db, app, "MixedCase", ops),
            "USAGE=allowed CREATE=allowed DROP=allowed ALTER=allowed SELECT=allowed INSERT=allowed TRUNCATE=allowed "
            "REFERENCES=allowed CREATE_NAMESPACE=allowed CREATE_DATABASE=allowed");
  // The owner gives up CREATE on the schema and INSERT on the table: DROP and ALTER still follow ownership.
  cvx::testing::exec_all(*db, {"REVOKE CREATE ON SCHEMA app FROM CURRENT_USER",
                               R"(REVOKE INSERT, TRUNCATE ON app."MixedCase" FROM CURRENT_USER)"});
  // The denials need a role that is not a superuser, because PostgreSQL lets a superuser pass
  // privilege checks whatever was revoked.
  EXPECT_EQ(probeAll(ctx, db, app, "MixedCase", {"USAGE", "CREATE", "DROP", "ALTER", "SELECT", "INSERT", "TRUNCATE"}),
            "USAGE=allowed CREATE=denied DROP=allowed ALTER=allowed SELECT=allowed INSERT=denied TRUNCATE=denied");
  // The same role on the system catalogue: usage and reading only; a missing schema cannot be asked.
  auto catalog = dest("postgresql", scratch->name, "schema", "pg_catalog");
  EXPECT_EQ(probeAll(ctx, db, catalog, "pg_class", {"USAGE", "CREATE", "DROP", "SELECT", "INSERT", "TRUNCATE"}),
            "USAGE=allowed CREATE=denied DROP=denied SELECT=allowed INSERT=denied TRUNCATE=denied");
  // PostgreSQL raises an error when asked about privileges on a schema that does not exist, so the
  // decision is "unknown" and not "denied".
  EXPECT_EQ(probeAll(ctx, db, dest("postgresql", scratch->name, "schema", "nowhere"), "t", {"USAGE", "SELECT"}),
            "USAGE=unknown SELECT=unknown");
  (void)db->close();  // closing only releases the connections
  // The pool is closed before this because PostgreSQL by default refuses to drop a database that
  // still has sessions.
  ASSERT_TRUE(scratch->drop());
}

TEST(ProbesOnMariaDB, DirectGrantsOnly) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  auto scratch = cvx::testing::ScratchDb::create("mariadb", server);
  CVX_ASSERT_OK(scratch);
  auto db = cvx::testing::open_pool(*scratch);
  // Accounts belong to the whole server and not to the scratch database, so a random suffix keeps
  // parallel or aborted runs from colliding.
  const std::string user = "cvx_low_" + new_id().substr(0, 8);
  cvx::testing::exec_all(*db, {"CREATE TABLE `MixedCase` (id int)"});
  auto created = db->exec(Context{}, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'low-pass-1'");
  CVX_ASSERT_OK(created);
  // The grant is on the whole database and not on the table, so the SELECT decision further down
  // has to take database-level grants into account.
  ASSERT_TRUE(db->exec(Context{}, "GRANT SELECT ON `" + scratch->name + "`.* TO '" + user + "'@'%'"));
  Context ctx;
  // The namespace of a MariaDB destination is its database, so the same name is passed for both.
  auto app = dest("mariadb", scratch->name, "catalog", scratch->name);
  auto inspector = NewSQLObjectInspector("mariadb", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  EXPECT_EQ(inspect(ctx, *inspector, app, "MixedCase"), "exists");
  EXPECT_EQ(inspect(ctx, *inspector, app, "Nothing"), "absent");

  const std::vector<std::string> ops{"USAGE", "SELECT", "INSERT", "ALTER", "DROP", "CREATE", "CREATE_NAMESPACE"};
  EXPECT_EQ(probeAll(ctx, db, app, "MixedCase", ops),
            "USAGE=allowed SELECT=allowed INSERT=allowed ALTER=allowed DROP=allowed CREATE=allowed "
            "CREATE_NAMESPACE=allowed");
  // A copy with another login but the same database name: both accounts are asked about the same
  // table, and the original keeps the credentials used for cleaning up.
  cvx::testing::ScratchDb asLow = *scratch;
  asLow.server.user = user;
  asLow.server.password = "low-pass-1";
  auto low = cvx::testing::open_pool(asLow);
  // One connection, whose session reads backslashes literally: the grantee text must not depend on it.
  low->set_max_open_conns(1);
  cvx::testing::exec_all(*low, {"SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"});
  // The single SELECT grant allows USAGE and SELECT, and everything that writes or creates is
  // denied.
  EXPECT_EQ(
      probeAll(ctx, low, app, "MixedCase", ops),
      "USAGE=allowed SELECT=allowed INSERT=denied ALTER=denied DROP=denied CREATE=denied CREATE_NAMESPACE=denied");
  (void)low->close();                                         // closing only releases the connections
  (void)db->exec(Context{}, "DROP USER '" + user + "'@'%'");  // best effort: the scratch server goes away anyway
  (void)db->close();
  ASSERT_TRUE(scratch->drop());
}

TEST(ProbesOnFirebird, OwnerGrantsAndTheOlderAdministratorTest) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_FIREBIRD", server);
  auto scratch = cvx::testing::ScratchDb::create("firebird", server);
  CVX_ASSERT_OK(scratch);
  auto db = cvx::testing::open_pool(*scratch);
  const std::string user = "CVX_LOW_" + new_id().substr(0, 8);
  // Firebird folds unquoted names to upper case. With the quotes the table is stored as written,
  // so "MIXEDCASE" is a different name and must be reported absent.
  cvx::testing::exec_all(*db, {R"(CREATE TABLE "MixedCase" (id int))"});
  ASSERT_TRUE(db->exec(Context{}, "CREATE USER " + user + " PASSWORD 'lowpass1'"));
  ASSERT_TRUE(db->exec(Context{}, "GRANT SELECT ON \"MixedCase\" TO " + user));
  Context ctx;
  auto fb = dest("firebird", scratch->name, "none", "");
  auto inspector = NewSQLObjectInspector("firebird", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  EXPECT_EQ(inspect(ctx, *inspector, fb, "MixedCase"), "exists");
  EXPECT_EQ(inspect(ctx, *inspector, fb, "MIXEDCASE"), "absent");

  const std::vector<std::string> ops{"USAGE", "SELECT", "INSERT", "DROP", "ALTER", "CREATE", "TRUNCATE", "REFERENCES"};
  // SYSDBA: administrator on a server that predates RDB$ROLE_IN_USE as on one that has it.
  EXPECT_EQ(probeAll(ctx, db, fb, "MixedCase", ops),
            "USAGE=allowed SELECT=allowed INSERT=allowed DROP=allowed ALTER=allowed CREATE=allowed TRUNCATE=allowed "
            "REFERENCES=allowed");
  cvx::testing::ScratchDb asLow = *scratch;
  asLow.server.user = user;
  asLow.server.password = "lowpass1";
  auto low = cvx::testing::open_pool(asLow);
  // The new user neither owns the table nor is an administrator, so only the explicit SELECT grant
  // counts, and it allows USAGE and SELECT.
  EXPECT_EQ(probeAll(ctx, low, fb, "MixedCase", ops),
            "USAGE=allowed SELECT=allowed INSERT=denied DROP=denied ALTER=denied CREATE=denied TRUNCATE=denied "
            "REFERENCES=denied");
  (void)low->close();                              // closing only releases the connections
  (void)db->exec(Context{}, "DROP USER " + user);  // best effort: the scratch server goes away anyway
  (void)db->close();
  ASSERT_TRUE(scratch->drop());
}

TEST(ProbesOnSQLite, QueryOnlyConnectionsMayOnlyRead) {
  // A real file is needed because two separate pools open the database below; each would see its
  // own empty database if it were in memory.
  auto dir = std::filesystem::temp_directory_path() / ("cvx-probe-" + new_id().substr(0, 8));
  std::filesystem::create_directories(dir);
  auto path = (dir / "probe.db").string();
  // The driver has to be registered before the first open by the name "sqlite".
  sql::register_sqlite_driver();
  auto db = sql::DB::open("sqlite", path).value();
  cvx::testing::exec_all(*db, {R"(CREATE TABLE "MixedCase" (id int))"});
  Context ctx;
  auto lite = dest("sqlite", path, "none", "");
  auto inspector = NewSQLObjectInspector("sqlite", std::make_shared<SQLDBObjectExistenceQueryer>(db));
  EXPECT_EQ(inspect(ctx, *inspector, lite, "MixedCase"), "exists");
  EXPECT_EQ(inspect(ctx, *inspector, lite, "Other"), "absent");

  const std::vector<std::string> ops{"SELECT", "USAGE", "INSERT", "DROP", "CREATE", "TRUNCATE", "CREATE_NAMESPACE"};
  // SQLite has no accounts, so an ordinary connection is allowed everything it can be asked.
  // CREATE_NAMESPACE has no SQLite query and therefore stays unknown on both pools.
  EXPECT_EQ(probeAll(ctx, db, lite, "MixedCase", ops),
            "SELECT=allowed USAGE=allowed INSERT=allowed DROP=allowed CREATE=allowed TRUNCATE=allowed "
            "CREATE_NAMESPACE=unknown");
  auto readOnly = sql::DB::open("sqlite", path).value();
  readOnly->set_max_open_conns(1);
  cvx::testing::exec_all(*readOnly, {"PRAGMA query_only=1"});
  EXPECT_EQ(probeAll(ctx, readOnly, lite, "MixedCase", ops),
            "SELECT=allowed USAGE=allowed INSERT=denied DROP=denied CREATE=denied TRUNCATE=denied "
            "CREATE_NAMESPACE=unknown");
  (void)readOnly->close();  // closing only releases the connections
  (void)db->close();
  // Both pools are closed first, since some platforms refuse to delete a file that is still open.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvx::assurance
