/*
 * Asks a connected database server which tables exist and which privileges the account holds, for
 * six dialects plus MariaDB through the MySQL branch. Pure functions turn an object or a
 * permission request into a SELECT text with its bound arguments. The inspector and the permission
 * probe check that text with isReadOnlyPermissionSQL and pass it to a queryer, which scans one
 * boolean. The probe asks equal queries once, possibly in parallel, and maps the answers back to
 * request order. A permission question that cannot be asked or answered becomes Unknown, while the
 * end of the context fails the whole call.
 */
#include "assurance/probes.hpp"

#include <map>

#include "base/for_each_index.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::assurance {

namespace {

using target::Dialect;
using Op = PermissionOperation;

// A failed query or scan comes back as an error and not as false, so that CheckPermissions can
// tell Unknown from Denied.
Result<bool> queryBool(const std::shared_ptr<sql::DB>& db, const Context& ctx, std::string_view query, sql::Args args) {
  bool answer = false;
  CVX_TRY(db->query_row(ctx, query, args).scan(&answer));
  return answer;
}

// Builds the argument for SQL Server's named placeholders: p(2, "dbo") is bound to @p2.
sql::Arg p(int n, std::string value) { return sql::named("p" + std::to_string(n), sql::Value(std::move(value))); }
// Builds an argument for the dialects that write $1, ? or :1. These are matched by position, so
// the list order in a ProbeQuery has to follow the text.
sql::Arg a(std::string value) { return sql::Arg(sql::Value(std::move(value))); }

bool isMySQL(const Dialect& d) { return d == Dialect::MySQL || d == Dialect::MariaDB; }

// The current account as the privilege tables spell their grantee ('user'@'host'); the quotes are doubled,
// not backslash-escaped, so the text reads the same under any sql_mode.
constexpr std::string_view kMySQLGrantee = "CONCAT('''', REPLACE(CURRENT_USER(), '@', '''@'''), '''')";

// Firebird 3 lacks RDB$ROLE_IN_USE and RDB$DATABASE.RDB$OWNER_NAME; there the administrator is the
// RDB$ADMIN role in use or SYSDBA, and the database owner is read from the monitoring table.
struct FirebirdRewrite {
  std::string_view unknownName;  // what the server's error names
  // Must occur verbatim in the query text for the rewrite to apply. The Firebird queries are
  // therefore assembled from the same constants as this table, and a change of spelling in one
  // place alone would stop the fallback.
  std::string_view from;
  std::string_view to;
};
constexpr std::string_view kFirebirdAdminCheck = "RDB$ROLE_IN_USE('RDB$ADMIN')";
constexpr std::string_view kFirebirdOwnerCheck = "SELECT 1 FROM rdb$database WHERE rdb$owner_name=CURRENT_USER";
// A query may need both entries: the one for Create holds the administrator check and the owner
// check. Neither replacement contains its own "from" text, so an entry that has been applied no
// longer matches.
constexpr FirebirdRewrite kFirebird3Rewrites[] = {
    {"RDB$ROLE_IN_USE", kFirebirdAdminCheck, "(CURRENT_ROLE='RDB$ADMIN' OR CURRENT_USER='SYSDBA')"},
    {"RDB$OWNER_NAME", kFirebirdOwnerCheck, "SELECT 1 FROM mon$database WHERE mon$owner=CURRENT_USER"},
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contained the searched text
  // would not be replaced again without end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Separates an interrupted call from a server's refusal to answer. The first ends the whole
// permission check, the second leaves one decision Unknown.
bool isContextEnd(const Error& e) { return is(e, Canceled()) || is(e, DeadlineExceeded()); }

// The text and the arguments of a query, as the key of its answer.
std::string queryKey(const ProbeQuery& q) {
  std::string key = q.text;
  for (const sql::Arg& arg : q.args) {
    // The control characters mark where an argument and its name end, so that ("ab", "c") and
    // ("a", "bc") give different keys. Without them two different questions could share one
    // answer.
    key += '\x1f';
    key += arg.name;
    key += '\x1e';
    // The marker in front of "null" keeps a null argument apart from the text "null".
    key += arg.value.is_null() ? std::string("\x1dnull") : sql::to_string(arg.value);
  }
  return key;
}

// Gives the privilege word that the dialect functions bind as a value. An operation outside the
// two lists is an error, which CheckPermissions turns into an Unknown decision.
Result<std::string> permissionPrivilege(const PermissionOperation& op) {
  if (op == Op::Select || op == Op::Insert || op == Op::Create || op == Op::Alter || op == Op::Drop ||
      op == Op::Truncate || op == Op::References || op == Op::Usage) {
    return op.str();
  }
  // Creating a database and creating a namespace share the word CREATE. The dialect functions
  // therefore branch on the operation where the two need different queries.
  if (op == Op::CreateDatabase || op == Op::CreateNamespace) return std::string("CREATE");
  return fail(cvx::sprintf("unsupported permission operation %q", op.str()));
}

// Firebird's rdb$user_privileges stores a privilege as a short code, not as the word. Truncate
// maps to D, the code for DELETE, because Firebird has no TRUNCATE statement and a table is
// emptied by deleting its rows.
std::string firebirdPrivilegeCode(const PermissionOperation& op, const std::string& word) {
  if (op == Op::Truncate) return "D";
  if (op == Op::Insert) return "I";
  if (op == Op::Select) return "S";
  if (op == Op::References) return "R";
  if (op == Op::Alter) return "A";
  return word;
}

// One permission query per dialect: n is the namespace (or catalog), o the object, word the privilege.

Result<ProbeQuery> postgresPermission(const PermissionOperation& op, const std::string& word, const std::string& n,
                                      const std::string& o) {
  if (op == Op::Usage) return ProbeQuery{"SELECT has_schema_privilege(current_user,$1,'USAGE')", {a(n)}};
  if (op == Op::Create) return ProbeQuery{"SELECT has_schema_privilege(current_user,$1,'CREATE')", {a(n)}};
  // PostgreSQL has no grantable privilege for dropping or altering a table; that right belongs to
  // the owner. The query therefore asks whether the current user has the privileges of the owning
  // role, which also covers ownership through membership. A missing table gives false.
  if (op == Op::Drop || op == Op::Alter) {
    return ProbeQuery{
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
        "n.oid=c.relnamespace WHERE n.nspname=$1 AND c.relname=$2 AND "
        "pg_has_role(current_user,c.relowner,'USAGE'))",
        {a(n), a(o)}};
  }
  if (op == Op::CreateDatabase) {
    return ProbeQuery{"SELECT rolcreatedb OR rolsuper FROM pg_catalog.pg_roles WHERE rolname=current_user", {}};
  }
  if (op == Op::CreateNamespace) {
    return ProbeQuery{"SELECT has_database_privilege(current_user, current_database(), $1)", {a("CREATE")}};
  }
  return ProbeQuery{
      "SELECT COALESCE(has_table_privilege(current_user,format('%I.%I',$1::text,$2::text),$3::text),FALSE)",
      {a(n), a(o), a(word)}};
}

Result<ProbeQuery> sqlServerPermission(const PermissionOperation& op, const std::string& word, const std::string& n,
                                       const std::string& o) {
  if (op == Op::Usage) {
    return ProbeQuery{
        "SELECT CASE WHEN HAS_PERMS_BY_NAME(@p1,'SCHEMA','SELECT')=1 THEN CAST(1 AS bit) ELSE CAST(0 AS "
        "bit) END",
        {p(1, n)}};
  }
  // Creating a table in SQL Server takes two rights, CREATE TABLE in the database and ALTER on the
  // schema, so both must hold.
  if (op == Op::Create) {
    return ProbeQuery{
        "SELECT CASE WHEN HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','CREATE TABLE')=1 AND "
        "HAS_PERMS_BY_NAME(@p1,'SCHEMA','ALTER')=1 THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END",
        {p(1, n)}};
  }
  if (op == Op::CreateDatabase) {
    return ProbeQuery{
        "SELECT CASE WHEN IS_SRVROLEMEMBER('sysadmin')=1 OR HAS_PERMS_BY_NAME(NULL, 'SERVER', 'CREATE "
        "ANY DATABASE')=1 THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END",
        {}};
  }
  if (op == Op::CreateNamespace) {
    return ProbeQuery{
        "SELECT CASE WHEN HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'CREATE SCHEMA')=1 THEN CAST(1 AS "
        "bit) ELSE CAST(0 AS bit) END",
        {}};
  }
  // The securable is quoted part by part, so that a name holding "." or "]" addresses its own object.
  std::string objectPermission = op == Op::Drop || op == Op::Truncate ? "ALTER" : word;
  // The function gives NULL for a securable it cannot resolve. The CASE turns that into 0, so the
  // outcome is Denied and not a failed scan.
  return ProbeQuery{
      "SELECT CASE WHEN HAS_PERMS_BY_NAME(QUOTENAME(@p1)+'.'+QUOTENAME(@p2),'OBJECT',@p3)=1 THEN "
      "CAST(1 AS bit) ELSE CAST(0 AS bit) END",
      {p(1, n), p(2, o), p(3, objectPermission)}};
}

Result<ProbeQuery> mysqlPermission(const PermissionOperation& op, const std::string& word, const std::string& n,
                                   const std::string& o) {
  // This is an SQL expression spliced into the text, not a bound value, because the server has to
  // evaluate it. For the account app@% it yields 'app'@'%' with the quotes included.
  const std::string g(kMySQLGrantee);
  if (op == Op::Usage) {
    return ProbeQuery{"SELECT EXISTS (SELECT 1 FROM information_schema.schemata WHERE schema_name=?)", {a(n)}};
  }
  // A new database has no grants of its own yet, so the account-wide privileges are the ones
  // consulted here.
  if (op == Op::CreateNamespace) {
    return ProbeQuery{
        "SELECT EXISTS (SELECT 1 FROM information_schema.user_privileges WHERE grantee=" + g + " AND privilege_type=?)",
        {a("CREATE")}};
  }
  // A privilege may be granted for the account, for the schema or for the table, and one hit at
  // any of these levels is enough.
  return ProbeQuery{"SELECT EXISTS (SELECT 1 FROM information_schema.user_privileges WHERE grantee=" + g +
                        " AND privilege_type=? UNION ALL SELECT 1 FROM information_schema.schema_privileges WHERE "
                        "grantee=" +
                        g +
                        " AND table_schema=? AND privilege_type=? UNION ALL SELECT 1 FROM "
                        "information_schema.table_privileges WHERE grantee=" +
                        g + " AND table_schema=? AND table_name=? AND privilege_type=?)",
                    {a(word), a(n), a(word), a(n), a(o), a(word)}};
}

Result<ProbeQuery> oraclePermission(const PermissionOperation& op, const std::string& word, const std::string& n,
                                    const std::string& o) {
  // A schema in Oracle is a user, so the namespace is looked up among the users.
  if (op == Op::Usage) {
    return ProbeQuery{"SELECT CASE WHEN EXISTS (SELECT 1 FROM all_users WHERE username=:1) THEN 1 ELSE 0 END FROM dual",
                      {a(n)}};
  }
  if (op == Op::Create) {
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM session_privs WHERE privilege='CREATE TABLE') THEN 1 "
        "ELSE 0 END FROM dual",
        {}};
  }
  if (op == Op::CreateNamespace) {
    // Since a schema comes into being with its user, creating a namespace needs the CREATE USER
    // privilege.
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM session_privs WHERE privilege=:1) THEN 1 ELSE 0 END "
        "FROM dual",
        {a("CREATE USER")}};
  }
  // The owner of a schema needs no grant on its own tables, hence the comparison with USER.
  // Otherwise a grant to the user itself or to PUBLIC counts.
  return ProbeQuery{
      "SELECT CASE WHEN :1=USER OR EXISTS (SELECT 1 FROM all_tab_privs WHERE grantee IN (USER,'PUBLIC') "
      "AND owner=:1 AND table_name=:2 AND privilege=:3) THEN 1 ELSE 0 END FROM dual",
      {a(n), a(o), a(word)}};
}

// The namespace parameter is left unnamed because these queries find a table by its name alone.
Result<ProbeQuery> firebirdPermission(const PermissionOperation& op, const std::string& word, const std::string&,
                                      const std::string& o) {
  const std::string admin(kFirebirdAdminCheck);
  if (op == Op::Drop || op == Op::Alter) {
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM rdb$relations WHERE rdb$relation_name=? AND "
        "rdb$owner_name=CURRENT_USER) OR " +
            admin + " THEN TRUE ELSE FALSE END FROM rdb$database",
        {a(o)}};
  }
  if (op == Op::Usage) {
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM rdb$relations WHERE rdb$relation_name=?) THEN TRUE "
        "ELSE FALSE END FROM rdb$database",
        {a(o)}};
  }
  if (op == Op::Create) {
    // The owner check is inserted unchanged from its constant, so that SQLPermissionProbe::query
    // can find and replace it on an older server.
    return ProbeQuery{"SELECT CASE WHEN EXISTS (" + std::string(kFirebirdOwnerCheck) + ") OR " + admin +
                          " THEN TRUE ELSE FALSE END FROM rdb$database",
                      {}};
  }
  // Three ways lead to true: owning the table, being administrator, or holding the privilege code
  // directly. The object is bound twice because it occurs in both subqueries.
  return ProbeQuery{
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM rdb$relations WHERE rdb$relation_name=? AND "
      "rdb$owner_name=CURRENT_USER) OR " +
          admin +
          " OR EXISTS (SELECT 1 FROM rdb$user_privileges WHERE rdb$user=CURRENT_USER AND "
          "rdb$relation_name=? AND rdb$privilege=?) THEN TRUE ELSE FALSE END FROM rdb$database",
      {a(o), a(o), a(firebirdPrivilegeCode(op, word))}};
}

// SQLite has no accounts or grants. Reading is allowed for any object name that is not null, and
// other supported operations also require that the connection is not in query_only mode.
Result<ProbeQuery> sqlitePermission(const PermissionOperation& op, const std::string&, const std::string&,
                                    const std::string& o) {
  if (op == Op::Select || op == Op::Usage)
    return ProbeQuery{"SELECT CASE WHEN ? IS NOT NULL THEN 1 ELSE 0 END", {a(o)}};
  if (op == Op::CreateDatabase || op == Op::CreateNamespace) {
    // The error does not stop a permission check; CheckPermissions reports such a request as
    // Unknown.
    return fail(cvx::sprintf("unsupported SQLite permission operation %q", op.str()));
  }
  return ProbeQuery{"SELECT CASE WHEN (SELECT query_only FROM pragma_query_only)=0 AND ? IS NOT NULL THEN 1 ELSE 0 END",
                    {a(o)}};
}

}  // namespace

Result<bool> SQLDBObjectExistenceQueryer::QueryObjectExists(const Context& ctx, std::string_view query,
                                                            sql::Args args) {
  // A missing database handle is reported as an error, so it cannot be mistaken for a table that
  // does not exist.
  if (!db_) return fail("object inspection: database unavailable");
  return queryBool(db_, ctx, query, args);
}

Result<bool> SQLDBPermissionQueryer::QueryPermission(const Context& ctx, std::string_view query, sql::Args args) {
  if (!db_) return fail("permission probe: database unavailable");
  return queryBool(db_, ctx, query, args);
}

// Last check before a text goes to the server. The comparison is on words between spaces, after
// trimming and upper-casing.
bool isReadOnlyPermissionSQL(std::string_view query) {
  std::string q = unicode::to_upper(unicode::trim_space(query));
  if (q.size() <= 6 || !q.starts_with("SELECT ")) return false;
  // The added spaces let a word at either end match too. A privilege name in quotes does not
  // match: in 'CREATE TABLE' a quote and not a space precedes CREATE, so the probes' own queries
  // pass.
  const std::string spaced = " " + q + " ";
  for (std::string_view word :
       {" INSERT ", " UPDATE ", " DELETE ", " DROP ", " ALTER ", " CREATE ", " TRUNCATE ", " EXEC ", " MERGE "}) {
    if (spaced.find(word) != std::string::npos) return false;
  }
  return true;
}

Result<ProbeQuery> objectExistenceQuery(const Dialect& dialect, const target::ObjectRef& o) {
  if (dialect == Dialect::PostgreSQL) {
    return ProbeQuery{"SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname=$1 AND tablename=$2)",
                      {a(o.Namespace()), a(o.Name())}};
  }
  // MySQL has no schema level below the database, so the catalog part of the reference is compared
  // with table_schema.
  if (isMySQL(dialect)) {
    return ProbeQuery{"SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema=? AND table_name=?)",
                      {a(o.Catalog()), a(o.Name())}};
  }
  if (dialect == Dialect::SQLServer) {
    // sys.tables lists the tables of the current database. Without the DB_NAME() comparison a
    // table of the same name here would count as existing in another catalog.
    return ProbeQuery{
        "SELECT CASE WHEN DB_NAME()=@p1 AND EXISTS (SELECT 1 FROM sys.tables t JOIN sys.schemas s ON "
        "s.schema_id=t.schema_id WHERE s.name=@p2 AND t.name=@p3) THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END",
        {p(1, o.Catalog()), p(2, o.Namespace()), p(3, o.Name())}};
  }
  // Oracle and Firebird compare the names as the DDL created them: exact, not upper-cased.
  if (dialect == Dialect::Oracle) {
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM all_tables WHERE owner=:1 AND table_name=:2) THEN 1 ELSE 0 "
        "END FROM dual",
        {a(o.Namespace()), a(o.Name())}};
  }
  if (dialect == Dialect::Firebird) {
    // System tables are left out, and a null system flag counts as 0, that is, as a user table.
    return ProbeQuery{
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM rdb$relations WHERE COALESCE(rdb$system_flag,0)=0 AND "
        "TRIM(rdb$relation_name)=?) THEN TRUE ELSE FALSE END FROM rdb$database",
        {a(o.Name())}};
  }
  if (dialect == Dialect::SQLite) {
    return ProbeQuery{"SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)", {a(o.Name())}};
  }
  return fail(cvx::sprintf("object inspection: unsupported dialect %q", dialect.str()));
}

Result<ProbeQuery> permissionQuery(const Dialect& dialect, const PermissionPlan& plan, const PermissionRequest& r) {
  const std::string word = CVX_TRY(permissionPrivilege(r.Operation));
  // Where the destination's namespace is a catalog, the name to look in is in the request's
  // Catalog field, otherwise in Namespace. The dialect functions receive just this one name.
  const std::string n = plan.Destination.NamespaceKind == target::NamespaceKind::Catalog ? r.Catalog : r.Namespace;
  const std::string& o = r.Object;
  const auto& op = r.Operation;
  if (dialect == Dialect::PostgreSQL) return postgresPermission(op, word, n, o);
  if (dialect == Dialect::SQLServer) return sqlServerPermission(op, word, n, o);
  if (isMySQL(dialect)) return mysqlPermission(op, word, n, o);
  if (dialect == Dialect::Oracle) return oraclePermission(op, word, n, o);
  if (dialect == Dialect::Firebird) return firebirdPermission(op, word, n, o);
  if (dialect == Dialect::SQLite) return sqlitePermission(op, word, n, o);
  return fail(cvx::sprintf("unsupported permission dialect %q", dialect.str()));
}

Result<ObjectInspection> SQLObjectInspector::InspectObject(const Context& ctx, const target::ObjectRef& object) const {
  if (!queryer_) return fail("object inspection: invalid inspector");
  // The reference is validated before a query is built, so an invalid target gives an error and
  // not the answer "does not exist".
  if (auto valid = target::ValidateObjectRef(object); !valid) {
    return fail(errorf("object inspection: invalid target: %w", valid.error()));
  }
  ProbeQuery q = CVX_TRY(objectExistenceQuery(dialect_, object));
  if (!isReadOnlyPermissionSQL(q.text)) return fail("object inspection: non-read-only SQL rejected");
  bool exists = CVX_TRY(queryer_->QueryObjectExists(ctx, q.text, q.args));
  // Only existence is found out here; no collision is looked for, so the decision stays None.
  return ObjectInspection{.Exists = exists, .Collision = CollisionDecision::None};
}

// Asks one permission query and, on Firebird, repeats it in older forms when the server's error
// names something it does not know. Other dialects get their first answer, errors included.
Result<bool> SQLPermissionProbe::query(const Context& ctx, const ProbeQuery& q) const {
  std::string text = q.text;
  auto answer = queryer_->QueryPermission(ctx, text, q.args);
  if (dialect_ != Dialect::Firebird) return answer;
  // A server that does not know a name the query uses (below 4.0) is asked the older form, one name at a time.
  for (int retries = 0; !answer && retries < 2 && !isContextEnd(answer.error()); ++retries) {
    const FirebirdRewrite* rewrite = nullptr;
    for (const FirebirdRewrite& r : kFirebird3Rewrites) {
      // Both conditions are needed: the error must name the unknown item and the text must still
      // hold the part to replace. The Drop query also uses rdb$owner_name, but on rdb$relations,
      // so the owner rewrite leaves it alone.
      if (answer.error().text().find(r.unknownName) != std::string::npos && text.find(r.from) != std::string::npos) {
        rewrite = &r;
      }
    }
    // An error that no rewrite explains is returned as it is, since asking the same text again
    // would bring nothing new.
    if (!rewrite) break;
    text = replaceAll(text, rewrite->from, rewrite->to);
    // The caller checked the original text, so the rewritten one has to be checked again before it
    // is sent.
    if (!isReadOnlyPermissionSQL(text)) return fail("permission probe: non-read-only SQL rejected");
    answer = queryer_->QueryPermission(ctx, text, q.args);
  }
  return answer;
}

Result<std::vector<PermissionDecision>> SQLPermissionProbe::CheckPermissions(const Context& ctx,
                                                                             const PermissionPlan& plan) const {
  // The queries are written in the probe's own dialect, so a plan for another one is refused
  // before anything is asked.
  if (!queryer_ || plan.Dialect != dialect_) return fail("permission probe: invalid probe or dialect");
  if (auto e = ctx.err()) return fail(*e);
  // The distinct queries, asked up to `concurrency_` at a time; each request then reads its query's answer.
  std::vector<std::optional<ProbeQuery>> queries;
  // Position in `distinct` of the query behind each request. For queries A, B, A, `distinct` holds
  // A and B, and this holds 0, 1, 0.
  std::vector<std::size_t> answerOf;
  // Points into `queries`, which must not grow or be reordered after the first loop, or these
  // pointers would dangle.
  std::vector<const ProbeQuery*> distinct;
  std::map<std::string, std::size_t> seen;
  queries.reserve(plan.Requests.size());
  for (const PermissionRequest& r : plan.Requests) {
    auto q = permissionQuery(dialect_, plan, r);
    queries.push_back(q ? std::optional<ProbeQuery>(std::move(*q)) : std::nullopt);
  }
  for (const std::optional<ProbeQuery>& q : queries) {
    if (!q) {
      // A placeholder that keeps the indexes aligned with the requests. It is not read, because
      // the last loop looks at queries[i] first.
      answerOf.push_back(0);
      continue;
    }
    if (!isReadOnlyPermissionSQL(q->text)) return fail("permission probe: non-read-only SQL rejected");
    // The current size of `distinct` is the index a new query is about to get. For a known key
    // emplace changes nothing and `at` gives the earlier index.
    auto [at, added] = seen.emplace(queryKey(*q), distinct.size());
    if (added) distinct.push_back(&*q);
    answerOf.push_back(at->second);
  }
  std::vector<Result<bool>> answers(distinct.size(), Result<bool>(false));
  // Each call writes to its own element of a vector whose size is fixed, so the results need no
  // lock. The queryer itself is shared by the concurrent calls.
  forEachIndex(distinct.size(), concurrency_, [&](std::size_t i) {
    if (auto e = ctx.err()) {
      answers[i] = fail(*e);
      return;
    }
    answers[i] = query(ctx, *distinct[i]);
  });

  std::vector<PermissionDecision> decisions;
  decisions.reserve(plan.Requests.size());
  for (std::size_t i = 0; i < plan.Requests.size(); ++i) {
    const PermissionRequest& r = plan.Requests[i];
    if (auto e = ctx.err()) return fail(*e);
    // The decision starts as Unknown and stays so when no query could be built or when the server
    // answered with an ordinary error.
    PermissionDecision d{r.Operation, PermissionStatus::Unknown, r.Action, r.Catalog, r.Namespace, r.Object};
    if (queries[i]) {
      const Result<bool>& answer = answers[answerOf[i]];
      if (answer) {
        d.Status = *answer ? PermissionStatus::Allowed : PermissionStatus::Denied;
      } else if (isContextEnd(answer.error())) {
        // An interrupted check returns no partial list, so a caller cannot take unasked requests
        // for Unknown ones.
        return fail(answer.error());
      } else if (auto e = ctx.err()) {
        return fail(*e);  // a driver that hid the interruption behind its own error
      }
    }
    decisions.push_back(std::move(d));
  }
  return decisions;
}

std::shared_ptr<SQLObjectInspector> NewSQLObjectInspector(target::Dialect dialect,
                                                          std::shared_ptr<ObjectExistenceQueryer> queryer) {
  return std::make_shared<SQLObjectInspector>(std::move(dialect), std::move(queryer));
}

std::shared_ptr<SQLPermissionProbe> NewSQLPermissionProbe(target::Dialect dialect,
                                                          std::shared_ptr<PermissionScalarQueryer> queryer) {
  return std::make_shared<SQLPermissionProbe>(std::move(dialect), std::move(queryer));
}

Result<std::vector<PermissionDecision>> SQLPreflightBackend::CheckPermissions(const Context& ctx,
                                                                              const PermissionPlan& plan) {
  if (!probe_) return fail("execution preflight backend unavailable");
  return probe_->CheckPermissions(ctx, plan);
}

Result<ObjectInspection> SQLPreflightBackend::InspectObject(const Context& ctx, const target::ObjectRef& object) {
  if (!inspector_) return fail("execution preflight backend unavailable");
  return inspector_->InspectObject(ctx, object);
}

Result<std::vector<ObjectInspection>> SQLPreflightBackend::InspectObjects(const Context& ctx,
                                                                          std::span<const target::ObjectRef> objects) {
  // The inspector has no limit of its own and borrows the probe's. Without a probe the objects are
  // handled by the base class.
  const int atOnce = probe_ ? probe_->Concurrency() : 1;
  if (atOnce <= 1 || objects.size() < 2) return ReadOnlyPreflightBackend::InspectObjects(ctx, objects);
  if (!inspector_) return fail("execution preflight backend unavailable");
  std::vector<Result<ObjectInspection>> inspected(objects.size(), Result<ObjectInspection>(ObjectInspection{}));
  // The calls finish in any order, but each result lands at its object's index. A failure does not
  // keep the other objects from being inspected.
  forEachIndex(objects.size(), atOnce,
               [&](std::size_t i) { inspected[i] = inspector_->InspectObject(ctx, objects[i]); });
  std::vector<ObjectInspection> out;
  out.reserve(objects.size());
  for (Result<ObjectInspection>& r : inspected) {
    // Reading by index makes the reported error that of the earliest failing object, whichever
    // call failed first in time.
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::shared_ptr<SQLPreflightBackend> NewSQLPreflightBackend(std::shared_ptr<SQLObjectInspector> inspector,
                                                            std::shared_ptr<SQLPermissionProbe> probe) {
  return std::make_shared<SQLPreflightBackend>(std::move(inspector), std::move(probe));
}

}  // namespace cvx::assurance
