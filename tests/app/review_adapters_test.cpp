// The structure repairer's and the foreign-key aligner's refusals, step by step, with a connection loader
// and an adapter factory that record what they open and close; and the key an alignment reads from a
// finding's details.
#include "app/review_adapters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "jobs/plan_fixture.hpp"
#include "app/support.hpp"
#include "support/matchers.hpp"

namespace cvx::app {
namespace {

using jobs::testing::executionOf;
using jobs::testing::planFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the fakes did, in order: "load c1", "new mariadb", "connect mariadb", "read CLIENT", "close mariadb".
struct Journal {
  // The loader, the factory and the drivers all append to this one list, so a test can check the
  // order across them, for example that the destination is created before the source is closed.
  std::vector<std::string> events;
  std::set<std::string> refusedEngines;  // the factory fails for these
  std::set<std::string> downEngines;     // Connect fails for these
  bool unreadable = false;               // GetTableSchema fails
};

// Events carry the engine name and not the connection id, so source and destination can be told
// apart in the journal when their engines differ, as with mariadb and postgresql in the repair
// tests.
class RecordingDriver final : public driver::Driver {
 public:
  RecordingDriver(Journal& j, std::string engine) : j_(j), engine_(std::move(engine)) {}
  // This is where a close event comes from: the class has no recording destructor, so "close
  // mariadb" in the journal means that Close was really called and not merely that the driver was
  // destroyed.
  Result<void> Close() override {
    j_.events.push_back("close " + engine_);
    return {};
  }
  // The attempt is recorded before the failure is decided, so an engine listed in downEngines
  // still leaves its "connect" event.
  Result<void> Connect(const Context&, const driver::ConnectionConfig& cfg) override {
    j_.events.push_back("connect " + engine_);
    // The expected errors of both "destination down" cases repeat this text after their own
    // prefix, so the two must change together.
    if (j_.downEngines.contains(engine_)) return fail("dial tcp 127.0.0.1:1: connection refused");
    return {};
  }
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  // The methods that fail with "unused" are not needed on the tested paths; failing turns an
  // unexpected call into an error instead of an empty success.
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail("unused"); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail("unused"); }
  // Answers any table name with the same one-column schema, an int primary key named id. The read
  // is recorded first, so the "source unreadable" case still shows "read CLIENT" before its close.
  Result<driver::TableSchema> GetTableSchema(const Context&, std::string_view table) override {
    j_.events.push_back("read " + std::string(table));
    if (j_.unreadable) return fail("mysql: table CLIENT: connection lost");
    driver::TableSchema s;
    s.Name = std::string(table);
    driver::ColumnInfo id;
    id.Name = "id";
    id.DataType = "int";
    id.GoType = "int64";
    id.IsPrimaryKey = true;
    s.Columns = std::vector<driver::ColumnInfo>{id};
    return s;
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return fail("unused"); }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return fail("unused"); }
  Result<void> Ping(const Context&) override { return {}; }
  std::string QuoteIdentifier(std::string_view name) const override { return std::string(name); }
  domain::SGBDType SGBDType() const override { return domain::SGBDType(engine_); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context&, std::string_view) override {
    return fail("unused");
  }
  Result<bool> TableExists(const Context&, std::string_view) override { return true; }

 private:
  // Borrowed, not owned: the journal must outlive the drivers that write to it.
  Journal& j_;
  std::string engine_;
};

// The returned function keeps a reference to the journal, so refusedEngines is looked up on each
// call and a test may fill it after the factory has been built.
adapterFactory recordingFactory(Journal& j) {
  return [&j](std::string_view sgbd) -> Result<std::unique_ptr<driver::Driver>> {
    // Recorded before the refusal, so "new mariadb" means an adapter was asked for, not that one
    // was obtained.
    j.events.push_back("new " + std::string(sgbd));
    if (j.refusedEngines.contains(std::string(sgbd)))
      return fail("unsupported driver type: \"" + std::string(sgbd) + "\"");
    // The pointer is converted to the base type explicitly, so that the return only has to wrap it
    // in the Result.
    return std::unique_ptr<driver::Driver>(std::make_unique<RecordingDriver>(j, std::string(sgbd)));
  };
}

// Stands in for the saved connections. A test deletes a connection by erasing its id from the map,
// and edits one by raising its Revision.
class FakeConnections final : public connectionLoader {
 public:
  explicit FakeConnections(Journal& j) : j_(j) {}
  std::map<std::string, domain::Connection> saved;
  // Hands out a copy of the saved entry. The load is recorded even when the id is missing, which
  // is why "source deleted" still expects "load c1".
  Result<domain::Connection> GetForConnect(const Context&, const std::string& id) override {
    j_.events.push_back("load " + id);
    auto it = saved.find(id);
    // The alignment cases expect this text behind a prefix, as in "connexion source introuvable:
    // connections: not found: c1".
    if (it == saved.end()) return fail("connections: not found: " + id);
    return it->second;
  }

 private:
  Journal& j_;
};

using ::cvx::testing::NoTransferSchemas;

class Logs final : public logging::Handler {
 public:
  // Accepts each level, so an unexpected record of even the lowest level shows up in the exact
  // comparisons of lines().
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  // Renders each record as level, message and an optional mark, for example "WARN schema repair
  // refused: connection drift (local)". Other attributes are left out, so the tests do not pin
  // them.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records) {
      // Set only by a local_only attribute whose value is the JSON boolean true; the text "true"
      // or a false value adds no mark.
      bool local = false;
      for (const auto& a : r.attrs)
        if (a.key == "local_only" && a.value.ToJSON() == json::Json(true)) local = true;
      out.push_back(logging::LevelText(r.level) + " " + r.message + (local ? " (local)" : ""));
    }
    return out;
  }
  // Mutable because Handle is const in the handler interface yet has to store the record. It is
  // public so that a test can empty it between cases.
  mutable std::vector<logging::Record> records;

 private:
  mutable std::mutex mu_;
};

bool isUserError(const Error& err) { return as<domain::UserMessageError>(err) != nullptr; }

// A finished job of model m1 (source c1 on MariaDB, destination c2 on the plan's engine) and its connections.
class ReviewAdapterTest : public ::testing::Test {
 public:
  // Also called by hand from the repair test's loop, to rebuild the job and connections before
  // each case.
  void SetUp() override { useDestination(planFor("postgresql", "appdb", "schema", "public", {"CLIENT"})); }

  // Derives the job and both connections from one plan, so that ids and revisions agree and a job
  // left untouched can be opened. Each refusal case then breaks one thing.
  void useDestination(const assurance::DestinationPlan& plan) {
    // Starts from an empty job, so that nothing an earlier case changed, such as the sealed schema
    // id, survives.
    job = {};
    job.ID = "j1";
    job.ModelID = plan.ModelID;
    job.Status = domain::JobStatus(domain::JobStatus::Completed);
    job.ExecutionSnapshot = executionOf(plan);
    domain::TransferAuditSnapshot audit;
    audit.ModelName = "model";
    audit.ModelVersion = plan.ModelVersion;
    audit.BatchSize = 100;
    audit.MaxConcurrency = 1;
    // The optional list has to hold a vector before the loop below can push into it through the
    // arrow.
    audit.Tables = std::vector<domain::TransferAuditTable>{};
    for (const auto& o : *plan.Objects) audit.Tables->push_back({o.Name, true, true});
    job.AuditSnapshot = audit;
    // Brings back entries that a case erased, and drops the old destination when the plan changes.
    connections->saved.clear();
    connections->saved["c1"] = {.ID = "c1",
                                .Name = "source",
                                .SGBDType = "mariadb",
                                .Host = "h1",
                                .Port = 3306,
                                .Username = "u1",
                                .Password = "secret",
                                .DatabaseName = "db1",
                                .Revision = plan.SourceConnectionRevision};
    // Engine, database and revision follow the plan, while host and port stay fixed even for a
    // mariadb or sqlite destination; the recording driver ignores its connection settings.
    connections->saved["c2"] = {.ID = "c2",
                                .Name = "dest",
                                .SGBDType = plan.Dialect.str(),
                                .Host = "h2",
                                .Port = 5432,
                                .Username = "u2",
                                .Password = "secret",
                                .DatabaseName = plan.Destination.Database,
                                .Revision = plan.TargetConnectionRevision};
  }

  // Each call builds a new repairer over the same connections, log and journal, so what a case
  // arranged beforehand is visible to it.
  schemaRepairer repairer() {
    return schemaRepairer(connections, std::make_shared<NoTransferSchemas>(), logging::Logger(logs),
                          recordingFactory(journal));
  }
  findingAligner aligner() { return findingAligner(connections, logging::Logger(logs), recordingFactory(journal)); }

  Context ctx;
  // Declared before connections, whose loader refers to it. Members are destroyed in reverse
  // order, so the journal goes after the fixture's own pointer to the loader.
  Journal journal;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>(journal);
  std::shared_ptr<Logs> logs = std::make_shared<Logs>();
  domain::TransferJob job;
};

// The cases follow the order in which open works: snapshots, both loads, drift, sealed schema,
// source adapter, source read, then destination adapter. A case's events therefore show how far it
// got, and no adapter is asked for before the checks on the job and its connections have passed.
TEST_F(ReviewAdapterTest, RepairOpenRefusesStepByStepAndClosesWhatItOpened) {
  // Shared by the cases refused once both connections are loaded but before an adapter is asked
  // for.
  const std::vector<std::string> loads = {"load c1", "load c2"};
  struct Case {
    std::string name;
    std::function<void(ReviewAdapterTest&)> arrange;
    std::string error;  // the whole text, or its beginning when it ends with "..."
    bool user;
    std::vector<std::string> events;
    std::vector<std::string> logs;
  } cases[] = {
      {"no execution snapshot",
       [](auto& t) { t.job.ExecutionSnapshot.reset(); },
       "Ce transfert n'a pas de configuration d'exécution enregistrée : la réparation de la structure n'est pas "
       "possible pour lui.",
       true,
       {},
       {}},
      {"no audit snapshot",
       [](auto& t) { t.job.AuditSnapshot.reset(); },
       "Ce transfert n'a pas de configuration d'exécution enregistrée : la réparation de la structure n'est pas "
       "possible pour lui.",
       true,
       {},
       {}},
      {"undecodable snapshot",
       [](auto& t) { t.job.ExecutionSnapshot->DestinationPlanHash = "0000"; },
       "configuration d'exécution illisible: ...",
       false,
       {},
       {}},
      {"source deleted",
       [](auto& t) { t.connections->saved.erase("c1"); },
       "La connexion source de ce transfert n'existe plus : la réparation a besoin de la lire pour connaître la "
       "structure attendue.",
       true,
       {"load c1"},
       {}},
      {"destination deleted",
       [](auto& t) { t.connections->saved.erase("c2"); },
       "La connexion de destination de ce transfert n'existe plus : la réparation n'est pas possible.",
       true,
       loads,
       {}},
      {"destination edited",
       [](auto& t) { t.connections->saved["c2"].Revision += 1; },
       "La connexion source ou destination a été modifiée depuis ce transfert : par sécurité la réparation est "
       "refusée. Faites-la avec les outils de votre destination.",
       true,
       loads,
       {"WARN schema repair refused: connection drift (local)"}},
      {"sealed transfer schema gone",
       [](auto& t) {
         // Makes the audit name a transfer schema that the job was sealed with. The expected
         // refusal comes after both loads and before any adapter.
         t.job.AuditSnapshot->ActiveSchemaID = "s1";
         t.job.AuditSnapshot->ActiveSchemaUpdatedAt = parse_rfc3339("2026-05-01T10:00:00Z").value();
       },
       "Le schéma de transfert de ce job n'est plus disponible : la réparation automatique est refusée.",
       true,
       loads,
       {"WARN schema repair refused: sealed transfer schema (local)"}},
      {"no source adapter",
       [](auto& t) { t.journal.refusedEngines = {"mariadb"}; },
       "unsupported driver type: \"mariadb\"",
       false,
       {"load c1", "load c2", "new mariadb"},
       {}},
      {"source down",
       [](auto& t) { t.journal.downEngines = {"mariadb"}; },
       "La source n'est pas joignable : la réparation a besoin de la lire pour connaître la structure attendue. "
       "Vérifiez la connexion source puis réessayez.",
       true,
       {"load c1", "load c2", "new mariadb", "connect mariadb"},
       {"WARN schema repair: source unreachable (local)"}},
      {"source unreadable",
       [](auto& t) { t.journal.unreadable = true; },
       "La source n'est pas joignable ou n'a pas pu être relue : la réparation a besoin de la lire pour connaître "
       "la structure attendue. Vérifiez la connexion source puis réessayez.",
       true,
       {"load c1", "load c2", "new mariadb", "connect mariadb", "read CLIENT", "close mariadb"},
       {"WARN schema repair: source schema unreadable (local)"}},
      {"no destination adapter",
       [](auto& t) { t.journal.refusedEngines = {"postgresql"}; },
       "unsupported driver type: \"postgresql\"",
       false,
       {"load c1", "load c2", "new mariadb", "connect mariadb", "read CLIENT", "new postgresql", "close mariadb"},
       {}},
      {"destination down",
       [](auto& t) { t.journal.downEngines = {"postgresql"}; },
       "connexion à la destination impossible: dial tcp 127.0.0.1:1: connection refused",
       false,
       {"load c1", "load c2", "new mariadb", "connect mariadb", "read CLIENT", "new postgresql", "connect postgresql",
        "close mariadb"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the job and the connections only; the journal and the log are separate and are
    // emptied by the next two lines.
    SetUp();
    // Assigns into the same object, so the references held by the fakes stay valid. It also clears
    // the refused and down engines and the unreadable flag of the previous case.
    journal = {};
    logs->records.clear();
    // Must come after the resets, which would otherwise undo what the case arranges.
    c.arrange(*this);
    auto session = repairer().open(ctx, job);
    ASSERT_FALSE(session);
    // An expected text ending in three dots is compared as a prefix: "configuration d'exécution
    // illisible: ..." loses its last 3 characters, so the decoder's own wording is not pinned.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(session.error().text(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(session.error().text(), c.error);
    }
    EXPECT_EQ(isUserError(session.error()), c.user);
    // A user error must reach the user word for word and not as the fallback "other". The
    // comparison uses the whole expected text, so a case with user set cannot use the three-dot
    // form.
    if (c.user) {
      EXPECT_EQ(domain::userMessage(session.error(), "other"), c.error);
    }
    // Pins the cleanup as well: once the source is connected, each later failure must end with
    // "close mariadb". A driver whose Connect failed is expected to leave no close event here.
    EXPECT_EQ(journal.events, c.events);
    EXPECT_EQ(logs->lines(), c.logs);
  }
}

// Checks ownership on success: both drivers stay open as long as the session lives, and destroying
// it closes them.
TEST_F(ReviewAdapterTest, RepairSessionHoldsTheTablesAndClosesTheSourceFirst) {
  auto session = repairer().open(ctx, job);
  CVX_ASSERT_OK(session);
  ASSERT_EQ((*session)->input.Tables.size(), 1u);
  // Refers into the session, so it must not be used after the reset further down.
  const auto& t = (*session)->input.Tables[0];
  EXPECT_EQ(t.SourceName, "CLIENT");
  EXPECT_EQ(t.Namespace, "public");
  EXPECT_EQ(t.Name, "CLIENT");
  ASSERT_TRUE(t.Schema);
  EXPECT_EQ((*session)->input.SGBD, "postgresql");
  // No close event may appear yet, although the source has already been read.
  EXPECT_THAT(journal.events, ElementsAre("load c1", "load c2", "new mariadb", "connect mariadb", "read CLIENT",
                                          "new postgresql", "connect postgresql"));
  // Resets the pointer inside the Result, not the Result itself. That destroys the session, and
  // the journal must then gain "close mariadb" followed by "close postgresql".
  session->reset();
  EXPECT_THAT(journal.events, ElementsAre("load c1", "load c2", "new mariadb", "connect mariadb", "read CLIENT",
                                          "new postgresql", "connect postgresql", "close mariadb", "close postgresql"));
}

// Lack of support is an ordinary answer for Preview, which succeeds with Supported false and a
// reason, but an error for Apply.
TEST_F(ReviewAdapterTest, AnEngineWithoutRepairSupportIsAnsweredWithoutAnyAdapter) {
  for (auto plan : {planFor("sqlite", "/tmp/base.db", "none", "", {"CLIENT"}),
                    planFor("firebird", "/tmp/base.fdb", "none", "", {"CLIENT"})}) {
    SCOPED_TRACE(plan.Dialect.str());
    useDestination(plan);
    journal = {};
    auto r = repairer();
    auto preview = r.Preview(ctx, job);
    CVX_ASSERT_OK(preview);
    EXPECT_FALSE(preview->Supported);
    EXPECT_FALSE(preview->Reason.empty());
    EXPECT_FALSE(preview->CanApply);
    auto applied = r.Apply(ctx, job, "any");
    ASSERT_TRUE(applied.error);
    EXPECT_TRUE(is(*applied.error, transfer::ErrSchemaRepairNotApplicable())) << applied.error->text();
    // Preview and Apply each load both connections, which gives four loads; a "new" event would
    // mean that an adapter was requested.
    EXPECT_THAT(journal.events, ElementsAre("load c1", "load c2", "load c1", "load c2"));
  }
}

TEST_F(ReviewAdapterTest, AlignmentOpensOnlyTheDestination) {
  // Replaces the postgresql destination of SetUp with a mariadb one, so source and destination
  // share an engine here. A single "new mariadb" in the events shows that only one adapter is
  // asked for.
  useDestination(planFor("mariadb", "shop", "catalog", "shop", {"CLIENT"}));
  struct Case {
    std::string name;
    std::function<void(ReviewAdapterTest&)> arrange;
    std::string error;
    bool user;
    std::vector<std::string> events;
  } cases[] = {
      {"no execution snapshot",
       [](auto& t) { t.job.ExecutionSnapshot.reset(); },
       "Ce transfert n'a pas de configuration d'exécution enregistrée : la correction guidée n'est pas possible pour "
       "lui.",
       true,
       {}},
      {"source deleted",
       [](auto& t) { t.connections->saved.erase("c1"); },
       "connexion source introuvable: connections: not found: c1",
       false,
       {"load c1"}},
      {"destination deleted",
       [](auto& t) { t.connections->saved.erase("c2"); },
       "connexion destination introuvable: connections: not found: c2",
       false,
       {"load c1", "load c2"}},
      {"destination edited",
       [](auto& t) { t.connections->saved["c2"].Revision += 1; },
       "La connexion de destination a été modifiée depuis ce transfert : par sécurité la correction est refusée. "
       "Faites-la avec les outils de votre destination.",
       true,
       {"load c1", "load c2"}},
      {"destination down",
       [](auto& t) { t.journal.downEngines = {"mariadb"}; },
       "connexion à la destination impossible: dial tcp 127.0.0.1:1: connection refused",
       false,
       {"load c1", "load c2", "new mariadb", "connect mariadb", "close mariadb"}},
  };
  // The loop restores these copies rather than calling SetUp, which would bring back the
  // postgresql destination.
  const domain::TransferJob finished = job;
  const auto saved = connections->saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job = finished;
    connections->saved = saved;
    journal = {};
    logs->records.clear();
    c.arrange(*this);
    auto dest = aligner().openDestination(ctx, job);
    ASSERT_FALSE(dest);
    EXPECT_EQ(dest.error().text(), c.error);
    EXPECT_EQ(isUserError(dest.error()), c.user);
    // Here a destination whose Connect failed is still closed, unlike in the repair cases, so
    // "destination down" ends with "close mariadb".
    EXPECT_EQ(journal.events, c.events);
    // Selected by the case's name, so renaming that case means changing this line too. The other
    // refusals must log nothing.
    if (c.name == "destination edited") {
      EXPECT_THAT(logs->lines(), ElementsAre("WARN finding alignment refused: connection drift (local)"));
    } else {
      EXPECT_THAT(logs->lines(), IsEmpty());
    }
  }

  job = finished;
  connections->saved = saved;
  // Also lifts the down engine left by the last case, without which the successful opening below
  // would fail.
  journal = {};
  {
    // The inner block ends the destination's life before the last check: inside it the journal has
    // no close event, and leaving it must add one.
    auto dest = aligner().openDestination(ctx, job);
    CVX_ASSERT_OK(dest);
    EXPECT_EQ(dest->sgbd, "mariadb");
    EXPECT_THAT(journal.events, ElementsAre("load c1", "load c2", "new mariadb", "connect mariadb"));
  }
  EXPECT_EQ(journal.events.back(), "close mariadb");
}

// Values of another kind are dropped without an error, since the function returns a plain input
// and no Result.
TEST(AlignmentInputFromFinding, ReadsTextsAndTextListsOnly) {
  struct Case {
    std::string name;
    domain::JsonMap details;
    std::vector<std::string> columns, referenced;
    std::string onDelete, onUpdate, child;
  } cases[] = {
      {"texts",
       {{"child_table", "COMMANDE"},
        {"columns", json::Json::array({"client_id", "site"})},
        {"referenced_columns", json::Json::array({"id", "site"})},
        {"on_delete", "CASCADE"},
        {"on_update", "RESTRICT"}},
       {"client_id", "site"},
       {"id", "site"},
       "CASCADE",
       "RESTRICT",
       "COMMANDE"},
      {"mixed list", {{"columns", json::Json::array({1, "a", nullptr, "b"})}}, {"a", "b"}, {}, "", "", ""},
      {"no rules", {{"child_table", "T"}}, {}, {}, "", "", "T"},
      {"wrong kinds", {{"child_table", 3}, {"columns", "a"}, {"on_delete", false}}, {}, {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::JobFinding f;
    f.Details = c.details;
    // These three keys are the same in each case, so the table lists only the details that vary.
    f.Details["namespace"] = "shop";
    f.Details["key_name"] = "fk_commande_client";
    f.Details["referenced_table"] = "CLIENT";
    auto in = alignmentInputFromFinding(domain::SGBDType("mariadb"), f);
    EXPECT_EQ(in.SGBD, "mariadb");
    EXPECT_EQ(in.Namespace, "shop");
    EXPECT_EQ(in.KeyName, "fk_commande_client");
    EXPECT_EQ(in.ReferencedTable, "CLIENT");
    EXPECT_EQ(in.ChildTable, c.child);
    // Non-text entries are skipped and the order is kept: [1, "a", null, "b"] gives a and b. A
    // bare text "a" is not taken as a list of one and gives no columns.
    EXPECT_EQ(in.Columns, c.columns);
    EXPECT_EQ(in.ReferencedColumns, c.referenced);
    EXPECT_EQ(in.OnDelete, c.onDelete);
    EXPECT_EQ(in.OnUpdate, c.onUpdate);
  }
}

TEST(UserError, IsAUserMessageErrorWhoseTextIsTheSentence) {
  Error e = userError("Phrase.");
  EXPECT_EQ(e.text(), "Phrase.");
  // The sentence must still be found once the error is wrapped in outer context; the fallback is
  // for errors that carry no user message, as on the next line.
  EXPECT_EQ(domain::userMessage(e.wrap("outer"), "défaut"), "Phrase.");
  EXPECT_EQ(domain::userMessage(Error("plain"), "défaut"), "défaut");
}

}  // namespace
}  // namespace cvx::app
