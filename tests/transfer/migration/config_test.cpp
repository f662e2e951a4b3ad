/*
 * Checks how a migration configuration is validated, bound to a sealed destination plan, and asked
 * for object names and worker counts, and how a migration error reads. The validation cases change
 * one valid PostgreSQL configuration and compare the error text as a whole, which pins both the
 * wording and the order of the problems. The binding cases hash and marshal a plan, then apply the
 * bytes and the hash to a configuration without a destination. What EffectiveTargetObjectName
 * answers afterwards shows whether a binding is in force.
 */
#include "transfer/migration/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "assurance/plan.hpp"
#include "support/matchers.hpp"

namespace cvx::transfer {
namespace {

using ::testing::HasSubstr;

// Goes through the factory, so the arguments must describe a destination it accepts; a refusal
// fails the test with the factory's own text. The default mode and policy equal those in
// validConfig, because validation compares both with the configured namespace.
target::ResolvedDestination destination(std::string_view dialect, std::string_view database, std::string_view kind,
                                        std::string_view ns, std::string_view mode = "default",
                                        std::string_view policy = "require_existing") {
  auto d = target::NewResolvedDestination(dialect, database, kind, ns, mode, policy);
  EXPECT_TRUE(d) << d.error().text();
  return *d;
}

// Fields not named here keep their defaults. Assigning the result over Source or Target therefore
// also drops the earlier host and HFSQLMode, and a case that needs a mode sets it after the
// assignment.
driver::ConnectionConfig connection(std::string_view type, std::string_view host, std::string_view database) {
  driver::ConnectionConfig c;
  c.SGBDType = type;
  c.Host = host;
  c.Database = database;
  return c;
}

// PostgreSQL to PostgreSQL, default namespace, valid as it stands.
MigrationConfig validConfig() {
  MigrationConfig c;
  c.Source = connection("postgresql", "src.local", "legacy");
  c.Target = connection("postgresql", "dst.local", "appdb");
  // Mode and CreatePolicy must equal the values inside the resolved destination. A difference in
  // either one is a validation error of its own.
  c.DestinationNamespace = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
  c.ResolvedDestination = destination("postgresql", "appdb", "schema", "public");
  // The same "appdb" is in Target.Database, in the resolved destination and here. Validation
  // cross-checks these, so a case that changes the database usually has to change several of them
  // together.
  c.TargetDatabaseName = "appdb";
  return c;
}

// Target and resolved destination both say "shop", and the destination is built with the same mode
// as the namespace, so those checks pass. A case uses the remaining arguments to put the namespace
// name or TargetDatabaseName out of step.
void mysqlCatalog(MigrationConfig& c, std::string_view mode, std::string_view name, std::string_view database) {
  c.Target = connection("mysql", "dst.local", "shop");
  c.DestinationNamespace = {
      .Mode = mode, .Name = std::string(name), .CreatePolicy = "require_existing", .Origin = "user"};
  c.ResolvedDestination = destination("mysql", "shop", "catalog", "shop", mode);
  // May be empty. With mode "explicit" and name "shop" validation is expected to fill in "shop";
  // with mode "default" and no name an empty value is an error.
  c.TargetDatabaseName = database;
}

// Problems are collected rather than stopping at the first one, and joined with "; " behind a
// single "invalid migration config: " prefix. Adding or moving a check in Validate shifts the text
// of the cases that break several rules at once.
TEST(MigrationConfigValidate, ReportsEveryProblemInTableOrderAndCompletesTheDatabaseOnlyOnSuccess) {
  struct Case {
    std::string name;
    std::function<void(MigrationConfig&)> change;
    std::string error;  // empty: valid
    // Expected TargetDatabaseName after a successful Validate. A failing case does not read it,
    // since the loop compares with the value held before the call instead.
    std::string database = "appdb";
  };
  const std::vector<Case> cases = {
      {"as built", [](MigrationConfig&) {}, ""},
      {"classic HFSQL source without host",
       [](MigrationConfig& c) {
         // The mode decides whether the host may be empty: this connection passes as "classic",
         // and the same connection is refused as "client_server" below.
         c.Source = connection("hfsql", "", "");
         c.Source.HFSQLMode = "classic";
       },
       ""},
      {"SQLite source without host", [](MigrationConfig& c) { c.Source = connection("sqlite", "", "src.db"); }, ""},
      {"client/server HFSQL source without host",
       [](MigrationConfig& c) {
         c.Source = connection("hfsql", "", "");
         c.Source.HFSQLMode = "client_server";
       },
       "invalid migration config: Source.Host is required"},
      {"SQLite source with a blank path", [](MigrationConfig& c) { c.Source = connection("sqlite", "", " \t "); },
       "invalid migration config: Source.Database SQLite file path is required"},
      {"managed PostgreSQL on both sides",
       [](MigrationConfig& c) {
         // Both names count as valid types, and the resolved destination still carries the dialect
         // "postgresql". The target type therefore has to be mapped to its dialect before the two
         // are compared.
         c.Source.SGBDType = "neon";
         c.Target.SGBDType = "supabase";
       },
       ""},
      {"in-memory SQLite destination",
       [](MigrationConfig& c) {
         // Blanks and capitals do not hide the in-memory name, yet the message quotes the value
         // untouched. One bad path gives three problems: it is not persistent, it differs from the
         // resolved database, and it differs from TargetDatabaseName.
         c.Target = connection("sqlite", "", " :MEMORY: ");
         c.ResolvedDestination = destination("sqlite", "app.db", "none", "");
         c.TargetDatabaseName = "app.db";
       },
       "invalid migration config: Target.Database SQLite must be a persistent file path; "
       R"(ResolvedDestination database "app.db" does not match target database snapshot " :MEMORY: "/"app.db"; )"
       "Target.Database must match TargetDatabaseName for a pre-provisioned file database",
       "app.db"},
      {"SQLite destination without path, without source host",
       [](MigrationConfig& c) {
         // Clearing the source host shows that source problems are listed before target ones. The
         // target host is empty too but goes unreported, as a SQLite target needs none.
         c.Source.Host = "";
         c.Target = connection("sqlite", "", "");
         c.ResolvedDestination = destination("sqlite", "app.db", "none", "");
         c.TargetDatabaseName = "app.db";
       },
       "invalid migration config: Source.Host is required; Target.Database SQLite file path is required; "
       R"(ResolvedDestination database "app.db" does not match target database snapshot ""/"app.db"; )"
       "Target.Database must match TargetDatabaseName for a pre-provisioned file database",
       "app.db"},
      {"SQLite destination whose file is the database",
       [](MigrationConfig& c) {
         // For a file database the connection path, the resolved database and TargetDatabaseName
         // must be the same string. Here all three are "app.db", so nothing is reported.
         c.Target = connection("sqlite", "", "app.db");
         c.ResolvedDestination = destination("sqlite", "app.db", "none", "");
         c.TargetDatabaseName = "app.db";
       },
       "", "app.db"},
      {"Firebird file that differs from the canonical database",
       [](MigrationConfig& c) {
         // Firebird has a host but is still held to the file database rule. The path itself is
         // acceptable; it is reported twice because it differs from the resolved database and from
         // TargetDatabaseName.
         c.Target = connection("firebird", "fb.local", "/data/other.fdb");
         c.ResolvedDestination = destination("firebird", "/data/app.fdb", "none", "");
         c.TargetDatabaseName = "/data/app.fdb";
       },
       "invalid migration config: ResolvedDestination database \"/data/app.fdb\" does not match target database "
       "snapshot \"/data/other.fdb\"/\"/data/app.fdb\"; Target.Database must match TargetDatabaseName for a "
       "pre-provisioned file database",
       "/data/app.fdb"},
      {"HFSQL as destination, unknown source type",
       [](MigrationConfig& c) {
         // HFSQL is accepted as a source in the cases above but refused as a target. The target
         // yields two messages, invalid type and no dialect, and no dialect mismatch is added
         // although the resolved destination is still the PostgreSQL one.
         c.Source.SGBDType = "access";
         c.Target.SGBDType = "hfsql";
       },
       R"(invalid migration config: Source.SGBDType "access" is not a valid SGBD type; Target.SGBDType "hfsql" is )"
       R"(not a valid SGBD type; target SGBD "hfsql" has no supported destination dialect)"},
      {"types compared in lower case only", [](MigrationConfig& c) { c.Source.SGBDType = "MySQL"; },
       R"(invalid migration config: Source.SGBDType "MySQL" is not a valid SGBD type)"},
      {"MySQL explicit with an empty database takes the namespace name",
       [](MigrationConfig& c) { mysqlCatalog(c, "explicit", "shop", ""); }, "", "shop"},
      {"MySQL explicit with another database", [](MigrationConfig& c) { mysqlCatalog(c, "explicit", "shop", "other"); },
       "invalid migration config: TargetDatabaseName must match DestinationNamespace.Name for MySQL/MariaDB targets; "
       R"(ResolvedDestination database "shop" does not match target database snapshot "shop"/"other")",
       "other"},
      {"MariaDB default mode pinned by its catalog destination",
       [](MigrationConfig& c) {
         // Mode "default" passes here because TargetDatabaseName is "shop", the same as the
         // catalog. The next case leaves that name empty and is told that the namespace must be
         // explicit.
         mysqlCatalog(c, "default", "", "shop");
         c.Target.SGBDType = "mariadb";
         // Replaces the MySQL destination made by mysqlCatalog, since the dialect has to follow
         // the type set on the line above.
         c.ResolvedDestination = destination("mariadb", "shop", "catalog", "shop");
       },
       "", "shop"},
      {"MySQL default mode without the database pinned", [](MigrationConfig& c) { mysqlCatalog(c, "default", "", ""); },
       "invalid migration config: DestinationNamespace must be explicit for mysql targets; ResolvedDestination "
       R"(database "shop" does not match target database snapshot "shop"/""; TargetDatabaseName is required)",
       ""},
      {"an invalid namespace hides the MySQL rule",
       [](MigrationConfig& c) { mysqlCatalog(c, "explicit", " ", "other"); },
       "invalid migration config: DestinationNamespace is invalid for mysql: destination namespace: explicit mode "
       R"(requires a name; ResolvedDestination database "shop" does not match target database snapshot )"
       R"("shop"/"other")",
       "other"},
      {"resolved destination of another dialect",
       [](MigrationConfig& c) { c.ResolvedDestination = destination("sqlserver", "appdb", "schema", "dbo"); },
       R"(invalid migration config: ResolvedDestination dialect "sqlserver" does not match target SGBD "postgresql")"},
      {"resolved destination with another policy",
       [](MigrationConfig& c) {
         c.DestinationNamespace = {
             .Mode = "explicit", .Name = "sales", .CreatePolicy = "require_existing", .Origin = "user"};
         // Mode and schema name agree with the namespace, so the policy alone differs:
         // "create_if_missing" against "require_existing".
         c.ResolvedDestination = destination("postgresql", "appdb", "schema", "sales", "explicit", "create_if_missing");
       },
       "invalid migration config: ResolvedDestination selection mode/policy does not match DestinationNamespace"},
      {"resolved destination with another schema",
       [](MigrationConfig& c) {
         c.DestinationNamespace = {
             .Mode = "explicit", .Name = "sales", .CreatePolicy = "require_existing", .Origin = "user"};
         // Mode and policy agree this time, which leaves the schema name, "billing" against
         // "sales", as the one difference.
         c.ResolvedDestination = destination("postgresql", "appdb", "schema", "billing", "explicit");
       },
       R"(invalid migration config: ResolvedDestination namespace "billing" does not match DestinationNamespace.Name )"
       R"("sales")"},
      {"invalid resolved destination and no database",
       [](MigrationConfig& c) {
         // The optional holds a value, but that value is an empty handle. The answer is therefore
         // "is invalid" with the handle's own error, not "is required" as after reset() in the
         // next case. With no destination to read, no database mismatch is reported either.
         c.ResolvedDestination = target::ResolvedDestination();
         c.TargetDatabaseName = "";
       },
       "invalid migration config: ResolvedDestination is invalid: [TARGET_DESTINATION_INVALID] destination: nil or "
       "zero destination handle; TargetDatabaseName is required",
       ""},
      {"no resolved destination, no hosts",
       [](MigrationConfig& c) {
         c.ResolvedDestination.reset();
         c.Source.Host = "";
         c.Target.Host = "";
       },
       "invalid migration config: Source.Host is required; Target.Host is required; ResolvedDestination is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each case, because both the change and a successful Validate may write to it.
    MigrationConfig c = validConfig();
    tc.change(c);
    // Read after the change, since several cases set the database name themselves. Comparing with
    // it proves that a refused Validate leaves the field alone: the case with "other" must still
    // hold "other" and not "shop".
    const std::string before = c.TargetDatabaseName;
    auto r = c.Validate();
    if (tc.error.empty()) {
      CVX_ASSERT_OK(r);
      EXPECT_EQ(c.TargetDatabaseName, tc.database);
    } else {
      EXPECT_THAT(r, ErrorText(tc.error));
      EXPECT_EQ(c.TargetDatabaseName, before);
    }
  }
}

// ---- binding ----

assurance::DestinationPlan postgresPlan() {
  assurance::DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = "src-1";
  p.SourceConnectionRevision = 3;
  p.TargetConnectionID = "dst-1";
  p.TargetConnectionRevision = 4;
  p.ModelID = "m-1";
  p.ModelVersion = 7;
  p.Dialect = "postgresql";
  // Describes the same destination as validConfig, so a bound configuration can pass Validate
  // later. The display name joins database and namespace with a dot and must keep doing so, as
  // another one is refused even under a fresh hash. The last value is the identifier limit that
  // the Oracle test varies.
  p.Destination = {"postgresql", "appdb", "schema", "public", "default", "require_existing", "appdb.public", 63};
  p.Selection = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
  // The two objects cover both ways of naming: CLIENT has a target name of its own, while ORDERS
  // leaves it empty and keeps its source name.
  p.Objects = std::vector<assurance::PlannedObject>{
      {"appdb", "public", "CLIENT", "client_renamed", "replace", true, "none"},
      {"appdb", "public", "ORDERS", "", "append", true, "none"},
  };
  return p;
}

// The sealed snapshot of the plan, hashed as it stands.
std::pair<std::string, std::string> seal(assurance::DestinationPlan p) {
  // The hash is taken while p.Hash is still unset and must be stored before marshalling. The plan
  // is a copy, so the caller's plan stays without a hash and can be changed and sealed again.
  p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
  auto bytes = assurance::MarshalExecutionSnapshot(p);
  EXPECT_TRUE(bytes) << bytes.error().text();
  // If marshalling fails, the failure is already recorded and the test goes on with an empty
  // snapshot.
  return {bytes.value_or(""), p.Hash};
}

// The last check tells the two states apart. Without a binding an unknown name comes back
// unchanged; with one it comes back empty, as "UNLISTED" does in the next test. A name map left
// behind by a refused call would show up here.
void expectUnbound(const MigrationConfig& c) {
  EXPECT_FALSE(c.ResolvedDestination.has_value());
  EXPECT_EQ(c.ExecutionDestinationSnapshot, "");
  EXPECT_EQ(c.ExecutionDestinationPlanHash, "");
  EXPECT_EQ(c.EffectiveTargetObjectName("NOT_IN_PLAN"), "NOT_IN_PLAN");
}

// Drops the two values tied to a chosen destination, so whatever destination a test finds
// afterwards came from the snapshot.
MigrationConfig unboundPostgres() {
  MigrationConfig c = validConfig();
  c.ResolvedDestination.reset();
  c.TargetDatabaseName = "";
  return c;
}

TEST(MigrationConfigBinding, BindsTheSealedDestinationAndNamesAndValidatesAfterwards) {
  auto [snapshot, hash] = seal(postgresPlan());
  MigrationConfig c = unboundPostgres();
  CVX_ASSERT_OK(c.ApplyExecutionDestinationSnapshotBound(snapshot, hash));

  ASSERT_TRUE(c.ResolvedDestination.has_value());
  EXPECT_THAT(c.ResolvedDestination->View(), IsOkAndHolds(postgresPlan().Destination));
  EXPECT_EQ(c.ExecutionDestinationSnapshot, snapshot);
  EXPECT_EQ(c.ExecutionDestinationPlanHash, hash);
  EXPECT_EQ(c.EffectiveTargetObjectName("CLIENT"), "client_renamed");
  EXPECT_EQ(c.EffectiveTargetObjectName("ORDERS"), "ORDERS");  // empty target_name: its own name
  // An empty answer means that the plan does not list the object. A caller has to tell this apart
  // from the empty target name inside a plan, which stands for the source name.
  EXPECT_EQ(c.EffectiveTargetObjectName("orders"), "");        // names compared exactly
  EXPECT_EQ(c.EffectiveTargetObjectName("UNLISTED"), "");

  // Binding the same snapshot again must succeed. Names kept from the first call may not count as
  // duplicates of those in the second.
  CVX_ASSERT_OK(c.ApplyExecutionDestinationSnapshotBound(snapshot, hash));
  EXPECT_THAT(c.ResolvedDestination->View(), IsOkAndHolds(postgresPlan().Destination));
  EXPECT_EQ(c.EffectiveTargetObjectName("CLIENT"), "client_renamed");

  // unboundPostgres left this empty, and it has to equal the plan's database for validation to
  // pass.
  c.TargetDatabaseName = "appdb";
  CVX_ASSERT_OK(c.Validate());
}

TEST(MigrationConfigBinding, RefusalsStoreNothing) {
  auto [good, goodHash] = seal(postgresPlan());
  assurance::DestinationPlan twice = postgresPlan();
  // The second CLIENT differs in target name and mode, so the source name alone makes it a
  // duplicate. The plan is sealed after this change, its hash matches, and the refusal comes from
  // the duplicate check.
  twice.Objects->push_back({"appdb", "public", "CLIENT", "", "append", true, "none"});
  assurance::DestinationPlan renamed = postgresPlan();
  // Sealed afterwards as well, so the hash is right and the refusal rests on the display name no
  // longer being "appdb.public".
  renamed.Destination.DisplayName = "Base appdb";

  struct Case {
    std::string name;
    // The snapshot bytes come first and the expected hash second, in the order in which the
    // binding call takes them.
    std::pair<std::string, std::string> sealed;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"no snapshot", {"", goodHash}, "execution destination snapshot is required"},
           {"another hash",
            {good, std::string(64, '0')},
            "decode execution destination snapshot: execution destination plan hash does not match persisted binding"},
           {"a source name twice", seal(twice),
            R"(execution destination snapshot contains duplicate source object binding "CLIENT")"},
           {"another display name, re-hashed", seal(renamed), "execution destination snapshot fields are inconsistent"},
       }) {
    SCOPED_TRACE(tc.name);
    MigrationConfig c = unboundPostgres();
    EXPECT_THAT(c.ApplyExecutionDestinationSnapshotBound(tc.sealed.first, tc.sealed.second), ErrorText(tc.error));
    // Looks at the destination, the snapshot, the hash and the name map, so a call that stored
    // some of them before finding the problem would fail here.
    expectUnbound(c);
  }

  // A bound configuration keeps its binding when a second binding fails.
  MigrationConfig c = unboundPostgres();
  CVX_ASSERT_OK(c.ApplyExecutionDestinationSnapshotBound(good, goodHash));
  auto [bad, badHash] = seal(twice);
  EXPECT_THAT(c.ApplyExecutionDestinationSnapshotBound(bad, badHash), ErrorText(HasSubstr("duplicate")));
  EXPECT_EQ(c.ExecutionDestinationSnapshot, good);
  EXPECT_EQ(c.EffectiveTargetObjectName("CLIENT"), "client_renamed");
}

TEST(MigrationConfigBinding, OracleKeepsItsIdentifierLimit) {
  // Two limits for one dialect show that the value travels through the snapshot. A limit worked
  // out from the dialect alone could match at most one of the rounds.
  for (std::int64_t limit : {30, 128}) {
    SCOPED_TRACE(limit);
    assurance::DestinationPlan p = postgresPlan();
    p.Dialect = "oracle";
    p.Destination = {"oracle", "ORCL", "owner", "APP", "default", "require_existing", "ORCL.APP", limit};
    p.Objects = std::vector<assurance::PlannedObject>{{"ORCL", "APP", "Client", "CLIENT", "replace", false, "none"}};
    auto [snapshot, hash] = seal(p);
    // Starts from an empty configuration: the binding needs no target type, namespace or database
    // set beforehand.
    MigrationConfig c;
    CVX_ASSERT_OK(c.ApplyExecutionDestinationSnapshotBound(snapshot, hash));
    EXPECT_THAT(c.ResolvedDestination->View(), IsOkAndHolds(p.Destination));
    EXPECT_EQ(c.EffectiveTargetObjectName("Client"), "CLIENT");
  }
}

// Names are put in upper case when the target is Oracle and the origin is "legacy_migration"
// together; the other rows miss one of the two and keep the name as written. The "é" must become
// "É", so an ASCII conversion is not enough.
TEST(MigrationConfig, UnboundObjectNames) {
  struct Case {
    std::string target;
    std::string origin;
    std::string name;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"oracle", "legacy_migration", "Clé_client", "CLÉ_CLIENT"},
           {"oracle", "user", "Clé_client", "Clé_client"},
           {"postgresql", "legacy_migration", "Clé_client", "Clé_client"},
           {"hfsql", "legacy_migration", "Clé_client", "Clé_client"},
       }) {
    MigrationConfig c;
    c.Target.SGBDType = tc.target;
    c.DestinationNamespace.Origin = tc.origin;
    EXPECT_EQ(c.EffectiveTargetObjectName(tc.name), tc.want) << tc.target << " " << tc.origin;
  }
}

// A Firebird or SQLite target, or a classic HFSQL source, caps the count at one. It is a cap and
// not a fixed value: 4 becomes 1, while 0 and -2 pass through unchanged. The scheduler is the one
// that treats such counts as a single worker.
TEST(MigrationConfig, EffectiveWorkerCount) {
  struct Case {
    std::string source;
    std::string mode;
    std::string target;
    int workers;
    int want;
  };
  for (const Case& tc : std::vector<Case>{
           {"postgresql", "", "firebird", 4, 1},
           {"postgresql", "", "sqlite", 4, 1},
           {"hfsql", "classic", "postgresql", 4, 1},
           {"hfsql", "client_server", "postgresql", 4, 4},
           {"mysql", "", "sqlite", 0, 0},
           {"hfsql", "classic", "firebird", -2, -2},
           {"mysql", "", "firebird", 1, 1},
       }) {
    MigrationConfig c;
    c.Source.SGBDType = tc.source;
    c.Source.HFSQLMode = tc.mode;
    c.Target.SGBDType = tc.target;
    c.WorkerCount = tc.workers;
    EXPECT_EQ(c.EffectiveWorkerCount(), tc.want)
        << tc.source << " " << tc.mode << " " << tc.target << " " << tc.workers;
  }
}

TEST(MigrationError, NamesThePhaseTwiceAndKeepsItsCause) {
  const Error cause("dial tcp 10.0.0.5:3306: connection refused");
  Error err = NewMigrationError("prepare_target", connection("mysql", "db.local", "shop"), cause);
  EXPECT_EQ(err.text(),
            "[migration:prepare_target] prepare_target (sgbd=mysql, host=db.local, db=shop): dial tcp 10.0.0.5:3306: "
            "connection refused");
  // The cause must stay reachable through the migration error, so that callers can test for it
  // without reading the text.
  EXPECT_TRUE(is(err, cause));
  // The extra "job" layer makes the lookup search below the outermost error.
  const MigrationError* m = as<MigrationError>(err.wrap("job"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Phase, "prepare_target");
}

}  // namespace
}  // namespace cvx::transfer
