/*
 * Checks how a batch of destination actions is run, journaled, resumed and reconciled, with a fake
 * destination in place of a server. The journal, the executor and the postcondition check append
 * to one event list, so a test compares the whole sequence at once. The table of run cases is used
 * twice: over a journal that only records, and over the store's journal, where the marker left in
 * the job row is compared. Other tests cover the statement of each dialect, the first connection
 * to open, and the settling of a marker that an earlier claim left open.
 */
#include "jobs/destination_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "jobs/plan_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::jobs {
namespace {

using assurance::Action;
using store::testing::fixtureTime;
using store::testing::JobStoreTest;
using store::testing::sqlText;
using testing::planFor;

// One log shared by the journal, the executor and the check, so that their order shows.
using Events = std::vector<std::string>;

// Records every journal call and passes it on to an inner journal when there is one.
class RecordingJournal : public executionEffectJournal {
 public:
  // The event list is held by reference and the inner journal is not owned, so both must outlive
  // this object. With a null inner journal, a call is recorded and succeeds.
  RecordingJournal(Events& events, executionEffectJournal* inner) : events_(events), inner_(inner) {}

  Result<void> Begin(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                     const domain::EffectPhase& phase, const std::string& marker, std::string_view checkpoint,
                     Instant now) override {
    // The event is written before the call is passed on, so a begin that the inner journal refuses
    // still shows in the log. The owner, the fence and the time are not logged.
    events_.push_back("begin " + phase.str() + " " + marker + " " + std::string(checkpoint));
    if (!inner_) return {};
    return inner_->Begin(ctx, jobID, owner, fence, phase, marker, checkpoint, now);
  }
  Result<void> Complete(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                        const std::string& marker, std::string_view checkpoint, Instant now) override {
    events_.push_back("complete " + marker + " " + std::string(checkpoint));
    if (!inner_) return {};
    return inner_->Complete(ctx, jobID, owner, fence, marker, checkpoint, now);
  }

 protected:
  Events& events_;
  executionEffectJournal* inner_;
};

// The same with the resumed-action question: answered by the inner journal, else from a set of open markers.
class InspectingJournal final : public RecordingJournal, public resumedActionInspector {
 public:
  // Deriving from the second interface is what makes a run ask about resumption: the cases with a
  // plain RecordingJournal expect no "resumed?" event.
  InspectingJournal(Events& events, executionEffectJournal* inner, std::set<std::string> open)
      : RecordingJournal(events, inner), open_(std::move(open)) {}

  Result<bool> IsResumedAction(const Context& ctx, const std::string& jobID, const std::string& owner,
                               std::int64_t fence, const std::string& marker) override {
    events_.push_back("resumed? " + marker);
    // A dynamic_cast of a null pointer gives null, so the set of open markers answers both when
    // there is no inner journal and when the inner one lacks this interface.
    if (auto* inspector = dynamic_cast<resumedActionInspector*>(inner_)) {
      return inspector->IsResumedAction(ctx, jobID, owner, fence, marker);
    }
    return open_.contains(marker);
  }

 private:
  std::set<std::string> open_;
};

// A destination that knows which names exist: a statement creates the last quoted name it holds.
struct FakeDestination : actionSQLExecutor {
  Events& events;
  // Databases and schemas share this one set, so a test must give them different names, such as
  // "newdb" and "sales".
  std::set<std::string> existing;
  std::string failWith;        // the statement fails with this text
  bool withoutEffect = false;  // the statement succeeds but creates nothing

  explicit FakeDestination(Events& e) : events(e) {}

  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view statement) override {
    // Logged before the outcome is decided, so a statement that fails still counts as sent.
    events.push_back("exec " + std::string(statement));
    if (!failWith.empty()) return fail(failWith);
    if (!withoutEffect) {
      // The name is cut out between the last two double quotes. In CREATE SCHEMA "sales" they
      // stand at 14 and 20, so five characters from 15 are taken. The single quotes of ENCODING
      // 'UTF8' do not disturb this. It needs a quoted name with no double quote inside it.
      std::string s(statement);
      auto close = s.rfind('"');
      auto open = s.rfind('"', close - 1);
      existing.insert(s.substr(open + 1, close - open - 1));
    }
    return sql::ExecResult{};
  }

  actionPostconditionCheck check() {
    // The returned function captures this object by pointer, so the destination must outlive it.
    // It reads the set at each call and so sees what earlier statements created.
    return [this](const Context&, const Action& a) -> Result<bool> {
      // A schema is looked up by its namespace and any other action by its catalogue, which
      // matches the name that the statement quotes.
      const std::string& name = a.Kind == "CREATE_SCHEMA" ? a.Namespace : a.Catalog;
      events.push_back("check " + a.Kind.str() + " " + name);
      return existing.contains(name);
    };
  }
};

// A plan that creates database "newdb" and its schema "sales" beside an appended table: sorted by kind, the
// actions stand as APPEND_TABLE 0, CREATE_DATABASE 1, CREATE_SCHEMA 2.
assurance::DestinationPlan bootstrapPlan() {
  return planFor("postgresql", "newdb", "schema", "sales", {"CLIENT"},
                 std::vector<Action>{{"APPEND_TABLE", "newdb", "sales", "CLIENT", "target_identity_unchanged"},
                                     {"CREATE_DATABASE", "newdb", "", "", "database_present"},
                                     {"CREATE_SCHEMA", "newdb", "sales", "", "namespace_present_and_usable"}});
}

// Built through json::dump, so a match does not prove the key order on its own; the
// ActionCheckpoints test pins that with literal text.
std::string intentOf(const Action& a, const std::string& hash) {
  return json::dump(json::Json{{"action", a.to_json()}, {"plan_hash", hash}, {"state", "intent"}});
}
// Unlike the intent, the closing checkpoint also names the postcondition that was found to hold.
std::string completeOf(const Action& a, const std::string& hash) {
  return json::dump(json::Json{
      {"action", a.to_json()}, {"plan_hash", hash}, {"postcondition", a.Postcondition}, {"state", "complete"}});
}

// Only filters without renumbering: the schema action is alone at position 0 of its batch but
// keeps Index 2. The marker ends in that index, which lets a later claim find the action in the
// sealed plan.
TEST(ActionBatch, KeepsTheSealedIndexOfEachAction) {
  const auto plan = bootstrapPlan();
  ActionBatch schemas = ActionBatch::Of(plan).Only({"CREATE_SCHEMA"});
  ASSERT_EQ(schemas.Actions.size(), 1u);
  EXPECT_EQ(schemas.Actions[0].Index, 2u);
  EXPECT_EQ(ActionMarker(schemas.Actions[0], plan.Hash), "CREATE_SCHEMA:" + plan.Hash + ":2");
  EXPECT_EQ(ActionBatch::Of(plan).Only({"CREATE_DATABASE", "CREATE_CATALOG"}).Actions[0].Index, 1u);
}

// The expected text is written out literally because its two levels are ordered differently. The
// outer keys are sorted (action, plan_hash, postcondition, state), while inside the action kind
// comes before catalog. Sorting the inner keys too would change the stored text.
TEST(ActionCheckpoints, AreJSONWithKeysInByteOrderAndTheActionInItsFieldOrder) {
  const auto plan = bootstrapPlan();
  Events events;
  FakeDestination dest(events);
  RecordingJournal journal(events, nullptr);
  CVX_ASSERT_OK(executeTypedDestinationActions(
      Context(), "j1", "owner", 1, &dest, ActionBatch::Of(plan).Only({"CREATE_DATABASE"}), &journal, dest.check()));
  const std::string h = plan.Hash;
  EXPECT_THAT(events,
              ::testing::ElementsAre("begin action CREATE_DATABASE:" + h + ":1 " +
                                         R"({"action":{"kind":"CREATE_DATABASE","catalog":"newdb","namespace":"",)"
                                         R"("postcondition":"database_present"},"plan_hash":")" +
                                         h + R"(","state":"intent"})",
                                     R"(exec CREATE DATABASE "newdb" ENCODING 'UTF8')", "check CREATE_DATABASE newdb",
                                     "complete CREATE_DATABASE:" + h + ":1 " +
                                         R"({"action":{"kind":"CREATE_DATABASE","catalog":"newdb","namespace":"",)"
                                         R"("postcondition":"database_present"},"plan_hash":")" +
                                         h + R"(","postcondition":"database_present","state":"complete"})"));
}

// One batch run: the statement table, the journal around each statement, and each refusal's text.
struct RunCase {
  std::string name;
  std::vector<Action> actions;  // the batch, indexed from 0
  std::string dialect = "postgresql";
  // Read only by the test without a store; the store test uses an inspecting journal for every
  // case it runs.
  bool inspector = false;  // the journal can tell a resumed action
  bool resumed = false;    // the claim holds the first action's marker open
  // The names the destination already holds before the run.
  std::set<std::string> existing;
  std::string failWith;
  bool withoutEffect = false;
  bool cancelled = false;
  // The store test runs only the cases with 1 here, since there the real claim supplies the fence.
  std::int64_t fence = 1;
  // Compared as a whole list, so an extra, missing or reordered event fails the case.
  Events want;  // with M for the first action's marker, I and C for its checkpoints
  // The start of the expected error text; when empty, the run must succeed.
  std::string error;
};

const Action kSchema{"CREATE_SCHEMA", "appdb", "sales", "", "namespace_present_and_usable"};

// Fields left out of a case keep the defaults of RunCase, and those given must follow its
// declaration order, as C++ requires of designated initializers.
std::vector<RunCase> runCases() {
  const std::string stmt = R"(exec CREATE SCHEMA "sales")";
  // A kind that the run accepts for MySQL and MariaDB but refuses for PostgreSQL.
  const Action catalog{"CREATE_CATALOG", "shop", "", "", "database_present"};
  // An empty want beside an error means the refusal comes before anything is journaled or sent. A
  // resumed action is checked before its begin: if the effect is present the statement is skipped,
  // but begin, a second check and complete still follow. The long schema name has 64 characters,
  // one over PostgreSQL's limit of 63 bytes. The unknown dialect is refused even though its batch
  // holds no action.
  return {
      {.name = "fresh action",
       .actions = {kSchema},
       .want = {"begin action M I", stmt, "check CREATE_SCHEMA sales", "complete M C"}},
      {.name = "fresh action asked whether resumed",
       .actions = {kSchema},
       .inspector = true,
       .want = {"resumed? M", "begin action M I", stmt, "check CREATE_SCHEMA sales", "complete M C"}},
      {.name = "resumed and present",
       .actions = {kSchema},
       .inspector = true,
       .resumed = true,
       .existing = {"sales"},
       .want = {"resumed? M", "check CREATE_SCHEMA sales", "begin action M I", "check CREATE_SCHEMA sales",
                "complete M C"}},
      {.name = "resumed and absent",
       .actions = {kSchema},
       .inspector = true,
       .resumed = true,
       .want = {"resumed? M", "check CREATE_SCHEMA sales", "begin action M I", stmt, "check CREATE_SCHEMA sales",
                "complete M C"}},
      {.name = "statement failing",
       .actions = {kSchema},
       .failWith = "permission denied",
       .want = {"begin action M I", stmt},
       .error = "destination action CREATE_SCHEMA failed: permission denied"},
      {.name = "no effect after the statement",
       .actions = {kSchema},
       .withoutEffect = true,
       .want = {"begin action M I", stmt, "check CREATE_SCHEMA sales"},
       .error = "destination action CREATE_SCHEMA: postcondition not satisfied"},
      {.name = "schema name over the PostgreSQL limit",
       .actions = {{"CREATE_SCHEMA", "appdb", std::string(64, 's'), "", "namespace_present_and_usable"}},
       .want = {},
       .error = "destination action: invalid identifier: "},
      {.name = "empty batch of an unknown dialect",
       .actions = {},
       .dialect = "db2",
       .want = {},
       .error = "[TARGET_DESTINATION_INVALID] dialect: unsupported target dialect"},
      {.name = "cancelled context",
       .actions = {kSchema},
       .cancelled = true,
       .want = {},
       .error = "destination action: execution canceled before effect: "},
      {.name = "no fence",
       .actions = {kSchema},
       .fence = 0,
       .want = {},
       .error = "destination action: invalid execution boundary"},
      {.name = "catalogue on PostgreSQL",
       .actions = {catalog},
       .want = {},
       .error = "destination action: CREATE_CATALOG is forbidden for postgresql"},
      {.name = "table actions are skipped",
       .actions = {{"APPEND_TABLE", "appdb", "public", "t", "target_identity_unchanged"}},
       .want = {}},
  };
}

// The events with the first action's marker and checkpoints written out.
Events expand(const RunCase& c, const std::string& hash) {
  Events out;
  // Without an action there is no marker to build, and such a case expects no events.
  if (c.actions.empty()) return out;
  const Action& a = c.actions[0];
  // The tests number each batch from 0, so the first action's marker ends in :0, as in
  // CREATE_SCHEMA:<hash>:0.
  const std::string m = a.Kind.str() + ":" + hash + ":0";
  // Each event is copied so that the case itself stays unchanged. Only the three exact
  // placeholders are replaced; statements and checks pass through as written.
  for (std::string e : c.want) {
    if (e == "begin action M I") e = "begin action " + m + " " + intentOf(a, hash);
    if (e == "complete M C") e = "complete " + m + " " + completeOf(a, hash);
    if (e == "resumed? M") e = "resumed? " + m;
    out.push_back(e);
  }
  return out;
}

TEST(ExecuteTypedDestinationActions, RunsEachActionUnderItsMarker) {
  const std::string hash = std::string(64, 'e');
  for (const RunCase& c : runCases()) {
    SCOPED_TRACE(c.name);
    Events events;
    FakeDestination dest(events);
    dest.existing = c.existing;
    dest.failWith = c.failWith;
    dest.withoutEffect = c.withoutEffect;
    // Built by hand rather than through planFor, so that an unsupported dialect or an overlong
    // name reaches the run itself.
    ActionBatch batch{c.dialect, hash, {}};
    for (std::size_t i = 0; i < c.actions.size(); ++i) batch.Actions.push_back({c.actions[i], i});
    std::set<std::string> open;
    // A resumed case needs at least one action, because its first one supplies the open marker.
    if (c.resumed) open.insert(ActionMarker(batch.Actions[0], hash));
    std::unique_ptr<RecordingJournal> journal;
    if (c.inspector) {
      journal = std::make_unique<InspectingJournal>(events, nullptr, open);
    } else {
      journal = std::make_unique<RecordingJournal>(events, nullptr);
    }
    auto [ctx, cancel] = with_cancel(Context());
    // Cancelled before the run starts, so the case covers the test made on entry and not an
    // interruption between two actions.
    if (c.cancelled) cancel();
    auto r = executeTypedDestinationActions(ctx, "j1", "owner", c.fence, &dest, batch, journal.get(), dest.check());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_THAT(r, ErrorText(::testing::StartsWith(c.error)));
    }
    // Compared after failures too, which shows how far the run got: a failing statement leaves
    // begin and exec, with no check and no complete.
    EXPECT_EQ(events, expand(c, hash));
  }
}

// Each pair of dialect and kind has one statement form, and the closing quote character is doubled
// inside a name. In PostgreSQL New"db becomes "New""db", in SQL Server sa]les becomes [sa]]les],
// and in MariaDB sh`op becomes `sh``op`.
TEST(ExecuteTypedDestinationActions, ChoosesTheStatementOfEachDialect) {
  struct Case {
    std::string dialect;
    Action action;
    std::string statement;
  };
  const std::vector<Case> cases = {
      {"postgresql",
       {"CREATE_DATABASE", "New\"db", "", "", "database_present"},
       R"(CREATE DATABASE "New""db" ENCODING 'UTF8')"},
      {"sqlserver", {"CREATE_DATABASE", "shop", "", "", "database_present"}, "CREATE DATABASE [shop]"},
      {"sqlserver", {"CREATE_SCHEMA", "shop", "sa]les", "", "namespace_present_and_usable"}, "CREATE SCHEMA [sa]]les]"},
      {"mysql", {"CREATE_CATALOG", "shop", "", "", "database_present"}, "CREATE DATABASE `shop`"},
      {"mariadb", {"CREATE_CATALOG", "sh`op", "", "", "database_present"}, "CREATE DATABASE `sh``op`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialect + " " + c.action.Kind.str());
    std::vector<std::string> sent;
    struct Recorder : actionSQLExecutor {
      std::vector<std::string>& sent;
      explicit Recorder(std::vector<std::string>& s) : sent(s) {}
      Result<sql::ExecResult> ExecSQL(const Context&, std::string_view s) override {
        // The text is copied, because the view need not stay valid after the call.
        sent.emplace_back(s);
        return sql::ExecResult{};
      }
    } exec(sent);
    Events events;
    RecordingJournal journal(events, nullptr);
    // This journal cannot be asked about resumption, so the check is called only after the
    // statement; answering true lets the run complete.
    auto present = [](const Context&, const Action&) -> Result<bool> { return true; };
    CVX_EXPECT_OK(executeTypedDestinationActions(Context(), "j1", "owner", 1, &exec,
                                                 ActionBatch{c.dialect, "h", {{c.action, 0}}}, &journal, present));
    EXPECT_THAT(sent, ::testing::ElementsAre(c.statement));
  }
  // A pair outside the table.
  Events events;
  FakeDestination dest(events);
  RecordingJournal journal(events, nullptr);
  EXPECT_THAT(executeTypedDestinationActions(Context(), "j1", "owner", 1, &dest,
                                             ActionBatch{"mariadb", "h", {{kSchema, 0}}}, &journal, dest.check()),
              ErrorText("destination action: CREATE_SCHEMA is forbidden for mariadb"));
  // The refusal comes before the journal is touched, so no marker is left open for a statement
  // that could never be sent.
  EXPECT_TRUE(events.empty());
}

// Two failures around the statement: the journal refusing to begin, and the check that precedes a
// resumed action failing to answer.
TEST(ExecuteTypedDestinationActions, PassesJournalAndReplayCheckErrorsOn) {
  Events events;
  FakeDestination dest(events);
  struct Refusing : executionEffectJournal {
    Result<void> Begin(const Context&, const std::string&, const std::string&, std::int64_t, const domain::EffectPhase&,
                       const std::string&, std::string_view, Instant) override {
      return fail(store::ErrJobExecutionLeaseLost());
    }
    Result<void> Complete(const Context&, const std::string&, const std::string&, std::int64_t, const std::string&,
                          std::string_view, Instant) override {
      return {};
    }
  } refusing;
  ActionBatch batch{"postgresql", "h", {{kSchema, 0}}};
  auto r = executeTypedDestinationActions(Context(), "j1", "owner", 1, &dest, batch, &refusing, dest.check());
  // The store's error keeps both its identity and its exact text, with no prefix added, so a
  // caller can still recognise a lost lease.
  EXPECT_THAT(r, ErrorIs(store::ErrJobExecutionLeaseLost()));
  EXPECT_THAT(r, ErrorText("job execution lease is lost"));
  EXPECT_TRUE(events.empty());  // nothing sent after a refused journal

  // The marker is listed as open, so the run checks first. An unreadable answer stops it there,
  // and the text says "replay postcondition" to tell this apart from a check made after the
  // statement.
  InspectingJournal resumed(events, nullptr, {ActionMarker(batch.Actions[0], "h")});
  auto broken = [](const Context&, const Action&) -> Result<bool> { return fail("catalogue unreadable"); };
  EXPECT_THAT(executeTypedDestinationActions(Context(), "j1", "owner", 1, &dest, batch, &resumed, broken),
              ErrorText("destination action CREATE_SCHEMA replay postcondition: catalogue unreadable"));
}

// The first connection differs from the target only when the plan creates the database or
// catalogue itself, since the target cannot be opened before it exists. A schema is created inside
// an existing database, so a schema-only plan connects straight to the target.
TEST(ChooseDestinationConnection, FollowsTheBootstrapRule) {
  driver::ConnectionConfig target;
  target.Host = "h";
  target.Database = "newdb";
  struct Case {
    std::string name;
    assurance::DestinationPlan plan;
    // One field serves both outcomes, so a case that is refused or accepted against expectation
    // fails on the text comparison.
    std::string database;  // or the refusal's text
    bool createsDatabase = false;
    bool createsCatalog = false;
  };
  const std::vector<Case> cases = {
      {"no bootstrap action", planFor("postgresql", "newdb", "schema", "public"), "newdb"},
      {"postgresql database", bootstrapPlan(), "postgres", true},
      {"sqlserver database",
       planFor("sqlserver", "newdb", "schema", "dbo", {"CLIENT"},
               std::vector<Action>{{"CREATE_DATABASE", "newdb", "", "", "database_present"}}),
       "master", true},
      {"schema only", planFor("postgresql", "newdb", "schema", "sales", {"CLIENT"}, std::vector<Action>{kSchema}),
       "newdb"},
      {"mariadb catalogue",
       planFor("mariadb", "newdb", "catalog", "newdb", {"CLIENT"},
               std::vector<Action>{{"CREATE_CATALOG", "newdb", "", "", "database_present"}}),
       "", false, true},
      {"mariadb database",
       planFor("mariadb", "newdb", "catalog", "newdb", {"CLIENT"},
               std::vector<Action>{{"CREATE_DATABASE", "newdb", "", "", "database_present"}}),
       "CREATE_DATABASE is forbidden for target dialect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = ChooseDestinationConnection(target, c.plan);
    if (!chosen) {
      EXPECT_EQ(chosen.error().text(), c.database);
      continue;
    }
    EXPECT_EQ(chosen->Settings.Database, c.database);
    // Only the database name is replaced; the host must come through from the target.
    EXPECT_EQ(chosen->Settings.Host, "h");
    EXPECT_EQ(chosen->CreatesDatabase, c.createsDatabase);
    EXPECT_EQ(chosen->CreatesCatalog, c.createsCatalog);
    // A second connection is needed exactly when the first one was opened somewhere other than the
    // target.
    EXPECT_EQ(chosen->Reconnects(), c.createsDatabase || c.createsCatalog);
  }
}

// Reconciliation of the marker an earlier attempt left open.
TEST(ReconcileResumedDestinationAction, SettlesOnlyAnActionWhoseEffectShows) {
  // The database action has index 1 and the schema action index 2, so the schema's marker ends in
  // :2 even when it comes from a batch of one.
  const auto plan = bootstrapPlan();
  const ActionBatch sealed = ActionBatch::Of(plan);
  const Action& schema = (*plan.Actions)[2];
  domain::TransferJob job;
  job.ID = "j1";
  job.ExecutionOwner = "owner";
  job.ExecutionFence = 2;
  // The marker the schema batch journaled: its index in the sealed plan, not in its batch.
  job.EffectMarker = ActionMarker(ActionBatch::Of(plan).Only({"CREATE_SCHEMA"}).Actions[0], plan.Hash);
  // Beginning again with the state "reconcile" tells this begin apart from the "intent" written
  // before a statement is sent.
  const std::string reconcile =
      json::dump(json::Json{{"action", schema.to_json()}, {"plan_hash", plan.Hash}, {"state", "reconcile"}});

  struct Case {
    std::string name;
    std::string marker;
    std::set<std::string> existing;
    // The check fails instead of answering false. Its replacement logs nothing, which is why that
    // case expects no events.
    bool broken = false;
    Events want;
    std::string error;
  };
  // The effect is looked up before anything is journaled, so an absent or unreadable one leaves
  // the marker as it was. Two markers are refused without a check: CREATE_SCHEMA with index 0,
  // where the plan holds APPEND_TABLE, and APPEND_TABLE with its correct index 0, because a table
  // action is not settled here.
  const std::vector<Case> cases = {
      {"present",
       job.EffectMarker,
       {"sales"},
       false,
       {"check CREATE_SCHEMA sales", "begin action " + job.EffectMarker + " " + reconcile,
        "complete " + job.EffectMarker + " " + completeOf(schema, plan.Hash)}},
      {"absent",
       job.EffectMarker,
       {},
       false,
       {"check CREATE_SCHEMA sales"},
       "resumed destination action CREATE_SCHEMA is uncertain: postcondition not satisfied"},
      {"unreadable",
       job.EffectMarker,
       {},
       true,
       {},
       "resumed destination action CREATE_SCHEMA is uncertain: catalogue unreadable"},
      {"batch index",
       "CREATE_SCHEMA:" + plan.Hash + ":0",
       {"sales"},
       false,
       {},
       "resumed destination action marker does not match sealed plan"},
      {"table action",
       "APPEND_TABLE:" + plan.Hash + ":0",
       {"sales"},
       false,
       {},
       "resumed destination action marker does not match sealed plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    FakeDestination dest(events);
    dest.existing = c.existing;
    RecordingJournal journal(events, nullptr);
    // Each case works on its own copy, so a marker set for one does not reach the next.
    domain::TransferJob resumed = job;
    resumed.EffectMarker = c.marker;
    actionPostconditionCheck check = dest.check();
    if (c.broken) check = [](const Context&, const Action&) -> Result<bool> { return fail("catalogue unreadable"); };
    // No executor is passed in, so reconciliation can observe and journal but cannot send the
    // statement again.
    auto rest = reconcileResumedDestinationAction(Context(), &journal, check, sealed, resumed);
    EXPECT_EQ(events, c.want);
    if (!c.error.empty()) {
      EXPECT_THAT(rest, ErrorText(c.error));
      continue;
    }
    ASSERT_TRUE(rest) << rest.error().text();
    // The settled action is taken out and the other two are returned as they stood in the sealed
    // batch.
    ASSERT_EQ(rest->Actions.size(), 2u);
    EXPECT_EQ(rest->Actions[0], sealed.Actions[0]);
    EXPECT_EQ(rest->Actions[1], sealed.Actions[1]);
  }
}

// ---- on the store's journal ----

class StoreJournalTest : public JobStoreTest {
 protected:
  // A launched job of the plan, claimed by owner with a lease from `at`.
  std::string claimed(const assurance::DestinationPlan& plan, const std::string& owner, Instant at) {
    std::string id = insertLaunchedJob(plan);
    auto claim = jobs->ClaimExecution(ctx, id, owner, kLease, at);
    // An EXPECT because googletest's ASSERT macros can be used only in functions that return void.
    EXPECT_TRUE(claim) << claim.error().text();
    return id;
  }
  // The row's marker as "<phase> <marker>".
  std::string marker(const std::string& id) {
    // In SQL, joining text with NULL gives NULL, hence the COALESCE. A closed marker reads as
    // "none " with the trailing space, which the comparisons include.
    return one("SELECT effect_phase || ' ' || COALESCE(effect_marker, '') FROM transfer_jobs WHERE id=" + sqlText(id));
  }
};

// Runs the same table against real job rows. The event order is not compared again; the question
// here is which marker each outcome leaves in the row.
TEST_F(StoreJournalTest, EachRunLeavesTheMarkerItsOutcomeCalls) {
  const std::string hash = std::string(64, 'e');
  const Instant at = cvx::now();
  for (const RunCase& c : runCases()) {
    if (c.fence != 1) continue;  // the claim decides the fence here
    SCOPED_TRACE(c.name);
    // A new job for each case, so that a marker left open by a failed one cannot affect the next.
    std::string id = claimed(store::testing::fixturePlan(), "owner", at);
    // Read back from the row, because the journal calls must carry the fence that the claim was
    // given.
    const std::int64_t fence = jobs->GetByID(ctx, id).value().ExecutionFence;
    ActionBatch batch{c.dialect, hash, {}};
    for (std::size_t i = 0; i < c.actions.size(); ++i) batch.Actions.push_back({c.actions[i], i});
    const std::string m = batch.Actions.empty() ? "" : ActionMarker(batch.Actions[0], hash);
    if (c.resumed) {
      // Opens the marker directly in the store, as an attempt that stopped halfway would have left
      // it.
      CVX_ASSERT_OK(effects->Begin(ctx, id, "owner", fence, "action", m, "", at));
    }
    Events events;
    FakeDestination dest(events);
    dest.existing = c.existing;
    dest.failWith = c.failWith;
    dest.withoutEffect = c.withoutEffect;
    StoreEffectJournal inner(*effects);
    // The set of open markers is left empty, so a yes to the resumed question can come only from
    // the inner journal.
    InspectingJournal journal(events, &inner, {});
    auto [cctx, cancel] = with_cancel(ctx);
    if (c.cancelled) cancel();
    // The clock is fixed one second after the claim, which keeps the journal calls inside the
    // lease however long the test takes.
    auto r = executeTypedDestinationActions(cctx, id, "owner", fence, &dest, batch, &journal, dest.check(),
                                            [&] { return at + std::chrono::seconds(1); });
    // Tells a failure after begin from one before it: "statement failing" has logged a begin,
    // "cancelled context" has not.
    const bool opened =
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("begin "); }) > 0;
    EXPECT_EQ(r.has_value(), c.error.empty());
    // Success closes the marker; a failure after the journal keeps it open; one before it opens none.
    EXPECT_EQ(marker(id), (!r && opened) || (c.resumed && !r) ? "action " + m : "none ");
  }
}

TEST_F(StoreJournalTest, ATakenOverJobReconcilesTheSchemaActionItStoppedIn) {
  const auto plan = bootstrapPlan();
  const ActionBatch sealed = ActionBatch::Of(plan);
  const Instant first = cvx::now() - std::chrono::seconds(60);  // its lease runs out 30 s later
  // The claim starts a minute in the past. To the fixed clock, one second later, the lease still
  // holds; by the real time it has already run out, so the takeover below needs no waiting.
  std::string id = claimed(plan, "owner-a", first);
  const std::int64_t fenceA = jobs->GetByID(ctx, id).value().ExecutionFence;
  Events events;
  FakeDestination dest(events);
  StoreEffectJournal journal(*effects);
  auto clock = [&] { return first + std::chrono::seconds(1); };

  CVX_ASSERT_OK(executeTypedDestinationActions(ctx, id, "owner-a", fenceA, &dest,
                                               sealed.Only({"CREATE_DATABASE", "CREATE_CATALOG"}), &journal,
                                               dest.check(), clock));
  EXPECT_EQ(marker(id), "none ");
  // The schema is created, then the process stops before the marker closes: the check fails.
  auto stopped = [](const Context&, const Action&) -> Result<bool> { return fail("process stopped"); };
  EXPECT_THAT(executeTypedDestinationActions(ctx, id, "owner-a", fenceA, &dest, sealed.Only({"CREATE_SCHEMA"}),
                                             &journal, stopped, clock),
              ErrorText("destination action CREATE_SCHEMA: process stopped"));
  const std::string schemaMarker = "CREATE_SCHEMA:" + plan.Hash + ":2";
  // The failed check leaves the marker open. With index 2 from the sealed plan, it tells the next
  // owner which action is in doubt.
  EXPECT_EQ(marker(id), "action " + schemaMarker);

  // Another owner takes the job over once the lease has run out, and inherits the open marker.
  auto claimB = jobs->ClaimExecution(ctx, id, "owner-b", kLease, cvx::now());
  ASSERT_TRUE(claimB) << claimB.error().text();
  domain::TransferJob job = jobs->GetByID(ctx, id).value();
  // Each takeover raises the fence by one, so calls that still carry the old number can be told
  // apart.
  EXPECT_EQ(job.ExecutionFence, fenceA + 1);
  EXPECT_EQ(job.EffectMarker, schemaMarker);
  // The old claim can no longer journal.
  EXPECT_THAT(effects->Complete(ctx, id, "owner-a", fenceA, schemaMarker, "{}", cvx::now()),
              ErrorIs(store::ErrJobExecutionLeaseLost()));

  // The job was read after the takeover, so it carries the new owner and fence along with the
  // inherited marker. The real check now finds "sales".
  auto rest = reconcileResumedDestinationAction(ctx, &journal, dest.check(), sealed, job);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(marker(id), "none ");
  // The checkpoint must end as complete and not stay at the state written by the begin of the
  // reconciliation.
  EXPECT_EQ(one("SELECT json_extract(execution_checkpoint_json, '$.state') FROM transfer_jobs WHERE id=" + sqlText(id)),
            "complete");
  // The remaining schema batch is empty; the database batch runs again only if asked.
  EXPECT_TRUE(rest->Only({"CREATE_SCHEMA"}).Actions.empty());
  // Cleared so that the final comparison covers this last run alone. An empty batch succeeds
  // without a journal call, a statement or a check.
  events.clear();
  CVX_ASSERT_OK(executeTypedDestinationActions(ctx, id, "owner-b", job.ExecutionFence, &dest,
                                               rest->Only({"CREATE_SCHEMA"}), &journal, dest.check()));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace cvx::jobs
