/*
 * Checks how tables are sorted into levels by their foreign keys and how those levels are then run
 * by several workers. The planning tests build small schemas and compare levels, parents,
 * children, cycles and references to tables outside the set. The scheduling tests write their plan
 * by hand, independent of the planner, and pass in a callback that plays the table copy and
 * chooses its status. The parents map joins the two halves: the planner fills it, and the
 * scheduler reads it to block a table whose parent did not complete.
 */
#include "transfer/migration/dependency_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/matchers.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

// Each reference becomes a foreign key of its own with nothing but the referenced name set.
// Repeated names are kept, so {"A", "A"} really gives two keys.
driver::TableSchema table(std::string name, std::vector<std::string> references = {}) {
  driver::TableSchema t;
  t.Name = std::move(name);
  std::vector<driver::ForeignKeyInfo> fks;
  for (std::string& r : references) {
    driver::ForeignKeyInfo fk;
    fk.ReferencedTable = std::move(r);
    fks.push_back(std::move(fk));
  }
  t.ForeignKeys = std::move(fks);
  return t;
}

// A sortOrder of 0 means that none was given, and the table's index in the selection counts
// instead.
domain::ModelTable selected(std::string name, std::int64_t sortOrder = 0) {
  domain::ModelTable m;
  m.TableName = std::move(name);
  m.SortOrder = sortOrder;
  return m;
}

TEST(DependencyPlan, LevelsParentsChildrenAndExternalKeys) {
  const std::vector<driver::TableSchema> tables = {
      table("C", {"A", "B"}),
      table("B", {"A", "A"}),  // two keys to one parent: one edge
      table("A", {"A"}),       // self reference: no edge
      table("D", {"ARCHIVE", "A", "audit"}),
  };
  auto plan = BuildDependencyPlan(tables, {});
  ASSERT_TRUE(plan) << plan.error().text();
  // A has no parent and comes first, B and D wait for A alone, and C waits for B as well, which
  // puts it third. The keys of D to ARCHIVE and audit do not delay it, because those tables are
  // not in the set.
  EXPECT_THAT(plan->Levels, ElementsAre(Names{"A"}, Names{"B", "D"}, Names{"C"}));
  EXPECT_THAT(plan->Parents["A"], IsEmpty());
  EXPECT_THAT(plan->Parents["B"], ElementsAre("A"));
  EXPECT_THAT(plan->Parents["C"], ElementsAre("A", "B"));
  // Children follow the keys and not the levels: C is listed under A although it loads two levels
  // later.
  EXPECT_THAT(plan->Children["A"], ElementsAre("B", "C", "D"));
  EXPECT_THAT(plan->Children["C"], IsEmpty());
  EXPECT_THAT(plan->ExternalDependencies,
              ElementsAre(ExternalDependency{"D", "ARCHIVE"}, ExternalDependency{"D", "audit"}));
}

TEST(DependencyPlan, NamesMatchIgnoringCaseAndBlanksAndKeepTheirIntrospectedSpelling) {
  // Both references differ from "Client" in case or blanks and must fold into one parent. If they
  // did not match, they would turn up as external dependencies and Commande would no longer wait
  // for Client.
  const std::vector<driver::TableSchema> tables = {table("Commande", {" CLIENT\t", "client"}), table("Client")};
  auto plan = BuildDependencyPlan(tables, {});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_THAT(plan->Levels, ElementsAre(Names{"Client"}, Names{"Commande"}));
  EXPECT_THAT(plan->Parents["Commande"], ElementsAre("Client"));
  EXPECT_THAT(plan->ExternalDependencies, IsEmpty());
  // The blanks here are a no-break space and an em space, and the capital is accented, so trimming
  // and lower-casing both have to work on Unicode.
  EXPECT_EQ(normalize("\u00a0 Élève\u2003"), "élève");
}

TEST(DependencyPlan, LevelOrderFollowsTheSelection) {
  // No table has a key, so all of them share one level and the order inside it is the one thing
  // that varies.
  const std::vector<driver::TableSchema> tables = {table("zeta"), table("Alpha"), table("beta"), table("gamma"),
                                                   table("Unselected")};
  struct Case {
    std::string name;
    std::vector<domain::ModelTable> selection;
    Names level;
  };
  // In the last case zeta has position 5, gamma 1 and beta 2 from their indexes, while Alpha and
  // Unselected are not selected and have 0. Sorting by position and then by lower-cased name gives
  // Alpha, Unselected, gamma, beta, zeta.
  for (const Case& tc : std::vector<Case>{
           {"no selection: lower-cased names", {}, {"Alpha", "beta", "gamma", "Unselected", "zeta"}},
           {"selection order when every SortOrder is 0",
            {selected("zeta"), selected("GAMMA "), selected("beta"), selected("alpha")},
            // Unselected has position 0, like zeta; then by lower-cased name.
            {"Unselected", "zeta", "gamma", "beta", "Alpha"}},
           {"SortOrder 5 after selection index 2",
            {selected("zeta", 5), selected("gamma"), selected("beta")},
            {"Alpha", "Unselected", "gamma", "beta", "zeta"}},
       }) {
    auto plan = BuildDependencyPlan(tables, tc.selection);
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_EQ(plan->Levels.size(), 1u) << tc.name;
    EXPECT_EQ(plan->Levels[0], tc.level) << tc.name;
  }
}

TEST(DependencyPlan, ACycleLoadsAsOneLevelAfterTheParentsOfAnyOfItsTables) {
  // A <-> b, A -> D, C -> A, E -> C; and a second loop x -> y -> z -> x below b.
  const std::vector<driver::TableSchema> tables = {table("b", {"A"}), table("A", {"b", "D"}), table("C", {"A"}),
                                                   table("D"),        table("E", {"C"}),      table("x", {"y"}),
                                                   table("y", {"z"}), table("z", {"x", "b"}), table("solo")};
  auto plan = BuildDependencyPlan(tables, {});
  ASSERT_TRUE(plan) << plan.error().text();
  // D and solo have no parents. The loop of A and b waits for D because A references it. C
  // references A, and z references b, so C and the second loop share the third level. E follows C.
  EXPECT_THAT(plan->Levels, ElementsAre(Names{"D", "solo"}, Names{"A", "b"}, Names{"C", "x", "y", "z"}, Names{"E"}));
  EXPECT_THAT(plan->Cycles, ElementsAre(Names{"A", "b"}, Names{"x", "y", "z"}));
  // Each table of a loop waits for the parents of the whole loop, never for its own companions.
  EXPECT_THAT(plan->Parents["b"], ElementsAre("D"));
  EXPECT_THAT(plan->Parents["A"], ElementsAre("D"));
  // x itself references y and nothing else. It gets A and b because its companion z references b,
  // and b stands for its whole loop.
  EXPECT_THAT(plan->Parents["x"], ElementsAre("A", "b"));
  EXPECT_THAT(plan->Children["D"], ElementsAre("A", "b"));
  // The reverse view widens in the same way: C is a child of b although its key points to A.
  EXPECT_THAT(plan->Children["b"], ElementsAre("C", "x", "y", "z"));
}

// ---- scheduler ----

// A scripted table runner: records starts and ends, the most tables running at once, and gives each table
// the status asked for ("completed" by default).
class ScriptedRunner {
 public:
  std::map<std::string, std::string> statuses;
  // Long enough for tables to overlap when several workers run; without it maxRunning could stay
  // at 1 even with a parallel scheduler.
  std::chrono::milliseconds work{5};
  std::function<void(const std::string&)> onStart;

  // The callback keeps a pointer to this object, which must therefore outlive Execute. It may be
  // called from several threads at once.
  TableRunner runner() {
    return [this](const Context&, const std::string& name) {
      {
        std::lock_guard lock(mu_);
        events_.push_back("start " + name);
        maxRunning_ = std::max(maxRunning_, ++running_);
      }
      // Called without the lock, so the hook can take its time or call events() without a
      // deadlock.
      if (onStart) onStart(name);
      std::this_thread::sleep_for(work);
      TableResult r;
      r.TableName = name;
      // Read without the lock, so statuses has to be filled before the run starts.
      if (auto it = statuses.find(name); it != statuses.end()) r.Status = it->second;
      std::lock_guard lock(mu_);
      --running_;
      events_.push_back("end " + name);
      return r;
    };
  }
  Names events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int maxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  // Guards the event list and both counters below.
  std::mutex mu_;
  Names events_;
  int running_ = 0;
  int maxRunning_ = 0;
};

DependencyPlan levelsOf(std::vector<Names> levels, std::map<std::string, Names> parents = {}) {
  DependencyPlan p;
  for (const Names& level : levels)
    for (const std::string& t : level) p.Parents[t] = parents[t];
  // Must come after the loop, which still reads the levels.
  p.Levels = std::move(levels);
  return p;
}

std::vector<std::pair<std::string, std::string>> outcome(const std::vector<TableResult>& results) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TableResult& r : results) out.emplace_back(r.TableName, r.Status);
  return out;
}

TEST(DependencyScheduler, NeverRunsMoreThanItsWorkersNorTwoLevelsAtOnce) {
  const DependencyPlan plan = levelsOf({{"a1", "a2", "a3", "a4", "a5", "a6", "a7"}, {"b1", "b2", "b3", "b4"}},
                                       {{"b1", {"a1"}}, {"b4", {"a7"}}});
  // The second number is the highest concurrency allowed. Counts of 0 and -3 act as one worker,
  // and 50 workers reach at most 7 because the larger level has seven tables.
  for (auto [workers, most] : std::vector<std::pair<int, int>>{{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {50, 7}}) {
    SCOPED_TRACE(workers);
    ScriptedRunner run;
    auto results = DependencyScheduler{workers, run.runner()}.Execute(Context::background(), &plan);
    EXPECT_LE(run.maxRunning(), most);
    if (workers >= 3) {
      // Asks for just two at once, since how far the workers overlap depends on thread timing.
      EXPECT_GE(run.maxRunning(), 2);
    }  // the level did run in parallel
    // Results in level order, whatever the order of completion.
    EXPECT_THAT(outcome(results),
                ElementsAre(std::pair{"a1", "completed"}, std::pair{"a2", "completed"}, std::pair{"a3", "completed"},
                            std::pair{"a4", "completed"}, std::pair{"a5", "completed"}, std::pair{"a6", "completed"},
                            std::pair{"a7", "completed"}, std::pair{"b1", "completed"}, std::pair{"b2", "completed"},
                            std::pair{"b3", "completed"}, std::pair{"b4", "completed"}));
    // Every table of the first level ended before any of the second started.
    Names events = run.events();
    auto firstB = std::find_if(events.begin(), events.end(), [](const std::string& e) {
      return e == "start b1" || e == "start b2" || e == "start b3" || e == "start b4";
    });
    // Counts the "end a" events ahead of the first start in level b. Finding fewer than 7 would
    // mean that the second level began too early.
    EXPECT_EQ(std::count_if(events.begin(), firstB, [](const std::string& e) { return e.starts_with("end a"); }), 7);
    if (workers <= 1) {
      // One worker finishes a table before it starts the next, and takes them in level order.
      EXPECT_THAT(Names(events.begin(), events.begin() + 4), ElementsAre("start a1", "end a1", "start a2", "end a2"));
    }
  }
}

TEST(DependencyScheduler, AFailedParentBlocksItsDescendantsEachNamingItsNearestParent) {
  // orders and invoices reference clients; lines references orders and products; notes references lines.
  const DependencyPlan plan = levelsOf(
      {{"clients", "products"}, {"invoices", "orders"}, {"lines"}, {"notes"}},
      {{"invoices", {"clients"}}, {"orders", {"clients"}}, {"lines", {"orders", "products"}}, {"notes", {"lines"}}});
  ScriptedRunner run;
  // One failure spreads through three levels. invoices and orders name clients, lines names orders
  // because a blocked parent has not completed either, and notes names lines.
  run.statuses = {{"clients", "failed"}};
  auto results = DependencyScheduler{2, run.runner()}.Execute(Context::background(), &plan);
  EXPECT_THAT(outcome(results),
              ElementsAre(std::pair{"clients", "failed"}, std::pair{"products", "completed"},
                          std::pair{"invoices", "blocked_dependency"}, std::pair{"orders", "blocked_dependency"},
                          std::pair{"lines", "blocked_dependency"}, std::pair{"notes", "blocked_dependency"}));
  ASSERT_EQ(results.size(), 6u);
  EXPECT_THAT(results[3].Errors,
              ElementsAre(BatchError{0, "", R"(not executed: parent table "clients" did not complete)", ""}));
  EXPECT_EQ(results[4].Errors.at(0).Error, R"(not executed: parent table "orders" did not complete)");
  EXPECT_EQ(results[5].Errors.at(0).Error, R"(not executed: parent table "lines" did not complete)");
  EXPECT_EQ(results[4].RowsWritten, 0);
  // Blocked tables must not reach the runner, so the log holds just the two tables of the first
  // level.
  for (const std::string& e : run.events()) EXPECT_TRUE(e.ends_with("clients") || e.ends_with("products")) << e;
}

TEST(DependencyScheduler, BlockedTablesComeFirstInTheirLevelAndANamelessResultGetsItsTable) {
  const DependencyPlan plan = levelsOf({{"p"}, {"x", "y", "z"}}, {{"x", {}}, {"y", {"p"}}, {"z", {}}});
  std::atomic<int> calls{0};
  TableRunner runner = [&](const Context&, const std::string& name) {
    ++calls;
    // TableName stays empty on purpose; the names compared below must have been filled in by the
    // scheduler.
    TableResult r;
    r.Status = name == "p" ? "cancelled" : "completed";  // any status but "completed" blocks
    return r;
  };
  auto results = DependencyScheduler{4, runner}.Execute(Context::background(), &plan);
  // y is blocked without running and is recorded ahead of x and z, although it stands between them
  // in the level.
  EXPECT_THAT(outcome(results), ElementsAre(std::pair{"p", "cancelled"}, std::pair{"y", "blocked_dependency"},
                                            std::pair{"x", "completed"}, std::pair{"z", "completed"}));
  // p, x and z ran; y did not.
  EXPECT_EQ(calls, 3);
  const DependencyScheduler scheduler{4, runner};
  EXPECT_THAT(scheduler.Execute(Context::background(), nullptr), IsEmpty());
}

TEST(DependencyScheduler, CancelledBeforeTheFirstLevelRunsNothing) {
  const DependencyPlan plan = levelsOf({{"a", "b"}, {"c"}}, {{"c", {"a"}}});
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  ScriptedRunner run;
  auto results = DependencyScheduler{2, run.runner()}.Execute(ctx, &plan);
  EXPECT_THAT(outcome(results),
              ElementsAre(std::pair{"a", "cancelled"}, std::pair{"b", "cancelled"}, std::pair{"c", "cancelled"}));
  // The parent of c did not complete either, but cancellation takes precedence: the status is
  // "cancelled" and no parent is blamed.
  EXPECT_THAT(results[2].Errors, IsEmpty());
  EXPECT_THAT(run.events(), IsEmpty());
}

TEST(DependencyScheduler, CancelledDuringALevelStartsNoFurtherTable) {
  // One worker: t1 runs and cancels; t2..t4 and the next level are never started.
  const DependencyPlan plan = levelsOf({{"t1", "t2", "t3", "t4"}, {"u", "v"}}, {{"u", {"t1"}}});
  auto [ctx, cancel] = with_cancel(Context::background());
  ScriptedRunner run;
  // Cancels from inside the running table, so the cancellation is certain to arrive after t1
  // started and before t2 is due.
  run.onStart = [&, cancel = cancel](const std::string& name) {
    if (name == "t1") cancel();
  };
  auto results = DependencyScheduler{1, run.runner()}.Execute(ctx, &plan);
  // The running table is left to finish and keeps its own result. u is cancelled although its
  // parent t1 completed, because no new table starts on a cancelled context.
  EXPECT_THAT(outcome(results),
              ElementsAre(std::pair{"t1", "completed"}, std::pair{"t2", "cancelled"}, std::pair{"t3", "cancelled"},
                          std::pair{"t4", "cancelled"}, std::pair{"u", "cancelled"}, std::pair{"v", "cancelled"}));
  EXPECT_THAT(run.events(), ElementsAre("start t1", "end t1"));
}

TEST(DependencyScheduler, BlockedResultOnACancelledContextIsCancelled) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // The quotes inside the parent name must come out escaped in the message.
  TableResult blocked = blockedDependencyResult(ctx, "child", "parent \"x\"");
  EXPECT_EQ(blocked.Status, "blocked_dependency");
  EXPECT_EQ(blocked.Errors.at(0).Error, R"(not executed: parent table "parent \"x\"" did not complete)");
  cancel();
  // The same helper checks the context first, so after cancel() it returns "cancelled" with no
  // error entry instead of a blocked result.
  TableResult cancelled = blockedDependencyResult(ctx, "child", "parent");
  EXPECT_EQ(cancelled.TableName, "child");
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_THAT(cancelled.Errors, IsEmpty());
}

}  // namespace
}  // namespace cvx::transfer
