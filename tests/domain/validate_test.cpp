// The records' checks: each failing rule's exact message, in rule order.
#include <gtest/gtest.h>

#include <limits>

#include "domain/domain.hpp"
#include "domain/support.hpp"
#include "support/matchers.hpp"

namespace cvx::domain {
namespace {

// Checks the domain rules that return Result<void>, plus one yes/no predicate over job findings.
// Nearly all the tests are tables: each row builds a small input, calls the check and compares the
// outcome with one exact text. The helper here makes that possible by turning success into the
// marker "<valid>" and failure into the error's text, so good and bad rows share one column. The
// small builders below give inputs that pass, and a row then spoils just the fields it is about.
std::string message(const Result<void>& r) { return r ? std::string("<valid>") : r.error().text(); }

// Name, host and user are filled, which is enough for a server engine, as the plain "neon" row
// shows. The other fields keep their defaults, so an "sqlite" row has to set DatabaseName itself
// before it can get past the path rule.
Connection conn(std::string type) {
  Connection c;
  c.Name = "n";
  c.SGBDType = std::move(type);
  c.Host = "h";
  c.Username = "u";
  return c;
}

// A check stops at its first failing rule, so a row with two faults pins the order. With type
// "MySQL" and an empty host, the type error must win. The type match is exact on case, and the
// error lists the accepted names in a fixed order, so adding an engine changes these texts.
TEST(ConnectionValidate, RulesInOrder) {
  struct Case {
    const char* what;
    Connection c;
    const char* want;
  };
  // Takes the connection by value, edits that copy and returns it, so a row can be written as a
  // single expression inside the initializer list.
  auto with = [](Connection c, auto change) {
    change(c);
    return c;
  };
  std::vector<Case> cases = {
      {"no name", with(conn("mysql"), [](Connection& c) { c.Name = ""; }), "connection name is required"},
      {"capitalised type before host", with(conn("MySQL"), [](Connection& c) { c.Host = ""; }),
       "invalid SGBD type: field \"sgbd_type\" is \"MySQL\", expected one of hfsql, mysql, mariadb, postgresql, neon, "
       "supabase, sqlserver, oracle, firebird, sqlite"},
      {"postgres short name", conn("postgres"),
       "invalid SGBD type: field \"sgbd_type\" is \"postgres\", expected one of hfsql, mysql, mariadb, postgresql, "
       "neon, supabase, sqlserver, oracle, firebird, sqlite"},
      {"no host", with(conn("postgresql"), [](Connection& c) { c.Host = ""; }), "host is required"},
      {"no user", with(conn("oracle"), [](Connection& c) { c.Username = ""; }), "username is required"},
      {"valid server", conn("neon"), "<valid>"},
      {"hfsql classic without analysis",
       with(conn("hfsql"),
            [](Connection& c) {
              // Host and user are still set by conn, so the missing analysis path is the only
              // thing left to fail.
              c.HFSQLMode = "classic";
              c.HFSQLBasePath = "C:/d";
            }),
       "HFSQL Classic analysis path is required"},
      {"hfsql classic without data folder",
       with(conn("hfsql"),
            [](Connection& c) {
              // With the analysis path given, the check moves on to the data folder. Together with
              // the row above, this shows that classic mode needs both paths.
              c.HFSQLMode = "classic";
              c.HFSQLAnalysisPath = "a.wdd";
            }),
       "HFSQL Classic data directory is required"},
      {"hfsql classic needs no host or user",
       with(Connection{},
            [](Connection& c) {
              // Starts from an empty record instead of conn, so host and user are truly blank.
              // Classic mode must pass without them.
              c.Name = "n";
              c.SGBDType = "hfsql";
              c.HFSQLMode = "classic";
              c.HFSQLAnalysisPath = "a";
              c.HFSQLBasePath = "b";
            }),
       "<valid>"},
      {"hfsql unknown mode", with(conn("hfsql"), [](Connection& c) { c.HFSQLMode = "Classic"; }),
       "invalid HFSQL mode: field \"hfsql_mode\" is \"Classic\", expected one of client_server, classic"},
      {"hfsql client/server needs user",
       with(conn("hfsql"),
            [](Connection& c) {
              // Naming the mode outright brings back the server rules: the user is required again,
              // unlike in classic mode.
              c.HFSQLMode = "client_server";
              c.Username = "";
            }),
       "username is required"},
      {"sqlite blank path", with(conn("sqlite"), [](Connection& c) { c.DatabaseName = " \t"; }),
       "SQLite file path is required"},
      {"sqlite in-memory", with(conn("sqlite"), [](Connection& c) { c.DatabaseName = "  :Memory: "; }),
       "SQLite connection requires a persistent file path"},
      {"sqlite file without host or user",
       with(Connection{},
            [](Connection& c) {
              // A file engine also skips the host and user rules. Here the database name carries
              // the file path, which must be neither blank nor the in-memory name, whatever its
              // case or surrounding spaces.
              c.Name = "n";
              c.SGBDType = "sqlite";
              c.DatabaseName = "/tmp/a.db";
            }),
       "<valid>"},
      {"negative port", with(conn("mysql"), [](Connection& c) { c.Port = -5; }),
       "port must be between 1 and 65535 (0 for the default)"},
      {"port past 65535", with(conn("sqlite"), [](Connection& c) { c.DatabaseName = "/a.db", c.Port = 70000; }),
       "port must be between 1 and 65535 (0 for the default)"},
      {"last port", with(conn("mysql"), [](Connection& c) { c.Port = 65535; }), "<valid>"},
      {"huge time-out",
       with(conn("postgresql"), [](Connection& c) { c.TimeoutSec = std::numeric_limits<std::int64_t>::max(); }),
       "timeout_sec must be between 1 and 3600 (0 for the default)"},
      {"negative time-out", with(conn("postgresql"), [](Connection& c) { c.TimeoutSec = -1; }),
       "timeout_sec must be between 1 and 3600 (0 for the default)"},
      {"negative pool", with(conn("mariadb"), [](Connection& c) { c.PoolMaxOpen = -1; }),
       "pool_max_open must be between 1 and 1000 (0 for the default)"},
      {"idle pool too large", with(conn("mariadb"), [](Connection& c) { c.PoolMaxIdle = 1001; }),
       "pool_max_idle must be between 1 and 1000 (0 for the default)"},
      {"lifetime past a day", with(conn("mariadb"), [](Connection& c) { c.PoolMaxLifetime = 86401; }),
       "pool_max_lifetime_sec must be between 1 and 86400 (0 for the default)"},
      {"every bound reached",
       with(conn("mariadb"),
            [](Connection& c) {
              // Both ends of the ranges are allowed: port and idle pool sit at their lowest value,
              // 1, while the time-out, open pool and lifetime sit at their highest. The rows above
              // go one step past some of these limits, such as 1001 and 86401. Zero means the
              // default.
              c.Port = 1, c.TimeoutSec = 3600, c.PoolMaxOpen = 1000, c.PoolMaxIdle = 1;
              c.PoolMaxLifetime = 86400;
            }),
       "<valid>"},
  };
  // The loop variable is not const because Validate may write to the record, as the next test
  // shows for the HFSQL mode.
  for (Case& tc : cases) EXPECT_EQ(message(tc.c.Validate()), tc.want) << tc.what;
}

// Validate is not a pure check: it fills an empty HFSQL mode with "client_server" before it looks
// at the host. A caller whose validation failed therefore still holds a changed record.
TEST(ConnectionValidate, FillsDefaultHFSQLModeEvenWhenALaterRuleFails) {
  Connection c = conn("hfsql");
  c.Host = "";
  EXPECT_EQ(message(c.Validate()), "host is required");
  EXPECT_EQ(c.HFSQLMode, "client_server");

  // For another engine the mode must stay empty, so the default is tied to the "hfsql" type.
  Connection other = conn("mysql");
  ASSERT_TRUE(other.Validate());
  EXPECT_EQ(other.HFSQLMode, "");
}

// Default mode takes no name and only the "require_existing" policy, while explicit mode needs a
// name that is not just spaces. Mode, policy and origin are matched exactly, so "Default" is
// refused.
TEST(DestinationNamespaceValidate, RulesInOrder) {
  struct Case {
    DestinationNamespace ns;
    const char* want;
  };
  using M = DestinationNamespaceMode;
  using P = DestinationNamespaceCreatePolicy;
  using O = DestinationNamespaceOrigin;
  std::vector<Case> cases = {
      {{M("default"), "", P("require_existing"), O("user")}, "<valid>"},
      {{M("default"), "x", P("require_existing"), O("user")},
       "destination namespace: default mode cannot include a name"},
      {{M("default"), "", P(""), O("user")}, R"(destination namespace: default mode requires "require_existing")"},
      {{M("default"), "", P("create_if_missing"), O("user")},
       R"(destination namespace: default mode requires "require_existing")"},
      {{M("default"), "", P("require_existing"), O("admin")}, R"(destination namespace: invalid origin "admin")"},
      {{M("explicit"), "   ", P("require_existing"), O("user")},
       "destination namespace: explicit mode requires a name"},
      {{M("explicit"), "s", P("maybe"), O("user")}, R"(destination namespace: invalid create policy "maybe")"},
      {{M("explicit"), "s", P(""), O("user")}, R"(destination namespace: invalid create policy "")"},
      {{M("explicit"), "s", P("create_if_missing"), O("")}, R"(destination namespace: invalid origin "")"},
      {{M("explicit"), "s", P("create_if_missing"), O("legacy_migration")}, "<valid>"},
      {{M("Default"), "", P("require_existing"), O("user")}, R"(destination namespace: invalid mode "Default")"},
      {{M("explicit"), "s", P("a\"b\\"), O("user")}, R"(destination namespace: invalid create policy "a\"b\\")"},
  };
  // The rows have no label, so a failure prints the namespace as JSON to identify it.
  for (Case& tc : cases) EXPECT_EQ(message(tc.ns.Validate()), tc.want) << json::dump(tc.ns.to_json());

  // A record with only its mode set does not pass. It has to go through Normalized, which is given
  // the origin to use, before it can be validated.
  DestinationNamespace raw;
  raw.Mode = M::Default;
  EXPECT_FALSE(raw.Validate());
  EXPECT_TRUE(raw.Normalized(O::User).Validate());
}

// The arguments are the source and destination ids, then their engine types in the same order.
// Equal ids fail even when the two types differ.
TEST(ValidateModelConnectionPair, SameConnectionAndHFSQLDestination) {
  EXPECT_EQ(message(ValidateModelConnectionPair("a", "a", "mysql", "postgresql")),
            "source and destination connections must be different");
  auto r = ValidateModelConnectionPair("a", "b", "mysql", "hfsql");
  ASSERT_THAT(r, ErrorText("target SGBD unsupported: HFSQL can only be used as a source connection"));
  // The error must still be recognised by identity after a caller wraps it with more context, so
  // callers can test for it without comparing text.
  EXPECT_TRUE(cvx::is(r.error().wrap("models"), ErrTargetSGBDUnsupported()));
  // HFSQL on both sides passes here because the destination type is compared exactly and "HFSQL"
  // is not "hfsql". Unknown types such as "anything" pass too; Connection::Validate is the check
  // that limits the type to the known list.
  EXPECT_TRUE(ValidateModelConnectionPair("a", "b", "hfsql", "HFSQL"));
  EXPECT_TRUE(ValidateModelConnectionPair("a", "b", "anything", "postgresql"));
}

// The default relation is one the check accepts, so a row names a relation only when that is what
// it tests.
ModelForeignKey fk(std::string child, std::vector<std::string> cols, std::string parent,
                   std::vector<std::string> refCols, std::string relation = "many_to_one") {
  ModelForeignKey k;
  k.TableName = std::move(child);
  k.Columns = std::move(cols);
  k.ReferencedTable = std::move(parent);
  k.ReferencedColumns = std::move(refCols);
  k.RelationType = std::move(relation);
  return k;
}

TEST(ValidateModelForeignKeys, RulesInOrder) {
  // The selected tables mix upper and lower case on purpose, so rows can show that table names
  // match whatever their case.
  std::vector<ModelTable> tables(3);
  tables[0].TableName = "Client";
  tables[1].TableName = "FACTURE";
  tables[2].TableName = "Ligne";
  const char* shape = "each foreign key must have one child column and one parent column";
  struct Case {
    const char* what;
    std::vector<ModelForeignKey> keys;
    const char* want;
  };
  ModelForeignKey noColumns = fk("FACTURE", {}, "Client", {"ID"});
  // Leaves the column list absent, which is not the same as an empty list. The check must report
  // it as a shape error and not read through it.
  noColumns.Columns.reset();
  // Shape comes before selection: an empty table name gets the shape message, not "not selected".
  // Table names ignore case but relation types do not, so "One_To_One" fails. A duplicate is
  // judged by child table and column alone, ignoring case: FACTURE.IDCLIENT to Client and
  // facture.idclient to Ligne clash although their parents differ.
  std::vector<Case> cases = {
      {"empty list", {}, "<valid>"},
      {"composite with both tables selected", {fk("FACTURE", {"A", "B"}, "Client", {"A", "B"})}, shape},
      {"absent columns", {noColumns}, shape},
      {"empty child column", {fk("FACTURE", {""}, "Client", {"ID"})}, shape},
      {"empty parent table", {fk("FACTURE", {"C"}, "", {"ID"})}, shape},
      {"empty child table", {fk("", {"C"}, "Client", {"ID"})}, shape},
      {"child not selected",
       {fk("Autre", {"C"}, "Client", {"ID"})},
       "foreign key child table is not selected by the model"},
      {"parent not selected",
       {fk("FACTURE", {"C"}, "Autre", {"ID"})},
       "foreign key parent table is not selected by the model"},
      {"relation", {fk("FACTURE", {"C"}, "Client", {"ID"}, "many_to_many")}, "unsupported foreign key relation type"},
      {"relation case",
       {fk("FACTURE", {"C"}, "Client", {"ID"}, "One_To_One")},
       "unsupported foreign key relation type"},
      {"parent in another case passes", {fk("facture", {"C"}, "CLIENT", {"ID"}, "one_to_one")}, "<valid>"},
      {"same child column twice, other case and parent",
       {fk("FACTURE", {"IDCLIENT"}, "Client", {"ID"}), fk("facture", {"idclient"}, "Ligne", {"ID"})},
       "duplicate foreign key relationship"},
      {"two columns of one table",
       {fk("FACTURE", {"A"}, "Client", {"ID"}), fk("FACTURE", {"B"}, "Ligne", {"ID"})},
       "<valid>"},
  };
  for (Case& tc : cases) EXPECT_EQ(message(ValidateModelForeignKeys(tc.keys, tables)), tc.want) << tc.what;
}

using ::cvx::testing::finding;

// The answer is true only when every non-empty line of the message equals the text of a settled
// finding on the same table. One unmatched line is enough to make it false.
TEST(IsAdaptationOnlyMessage, LinesMustAllRepeatSettledFindingsOfTheTable) {
  // Two ways to be settled: an adaptation that was applied, and a required action that was
  // ignored. A later row adds a third, a required action that was resolved; an open one does not
  // count.
  std::vector<JobFinding> both = {finding("T", "adapted", "applied", "Index relâché"),
                                  finding("T", "action_required", "ignored", "Clé étrangère refusée")};
  struct Case {
    const char* what;
    std::string message;
    std::vector<JobFinding> findings;
    bool want;
  };
  // Lines are split on the newline alone and compared byte for byte. "x\n" gives "x" and an empty
  // line that is skipped, so it matches, while a leading space or a trailing carriage return stays
  // in the line and breaks the match. An empty message is false although it has no unmatched line.
  std::vector<Case> cases = {
      {"empty message", "", both, false},
      {"two lines with an empty line between", "Index relâché\n\nClé étrangère refusée", both, true},
      {"finding for the first line only", "Index relâché\n\nClé étrangère refusée", {both[0]}, false},
      {"findings on another table", "Index relâché", {finding("U", "adapted", "applied", "Index relâché")}, false},
      {"no findings", "Index relâché", {}, false},
      {"open action_required does not settle", "x", {finding("T", "action_required", "open", "x")}, false},
      {"resolved settles", "x\n", {finding("T", "action_required", "resolved", "x")}, true},
      {"carriage return stays part of the line", "Index relâché\r\n", both, false},
      {"no trimming", " Index relâché", both, false},
  };
  for (Case& tc : cases) EXPECT_EQ(IsAdaptationOnlyMessage("T", tc.message, tc.findings), tc.want) << tc.what;
}

}  // namespace
}  // namespace cvx::domain
