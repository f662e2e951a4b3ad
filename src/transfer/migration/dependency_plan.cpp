/*
 * Orders tables so that parents load before the tables that reference them, then runs them in that
 * order. BuildDependencyPlan turns foreign keys into parent and child lists, merges tables that
 * reference one another into groups, and peels the graph into levels whose tables do not wait for
 * each other. Execute runs one level at a time on one or more threads and records each table's
 * status, which decides whether tables of later levels run or are blocked.
 */
#include "transfer/migration/dependency_plan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::transfer {
namespace {

// Position, then lower-cased name byte by byte (no trimming).
class TableOrder {
 public:
  // A SortOrder of 0 means unset, and the table's index stands in: orders 0, 5, 0 give positions
  // 0, 5, 2. If two names normalize alike, the later one wins.
  explicit TableOrder(std::span<const domain::ModelTable> selected) {
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const domain::ModelTable& t = selected[i];
      positions_[normalize(t.TableName)] = t.SortOrder != 0 ? t.SortOrder : static_cast<std::int64_t>(i);
    }
  }

  // Computes each key once and sorts indexes, so the names move just at the end. Equal keys keep
  // their incoming order.
  void sort(std::vector<std::string>& names) const {
    std::vector<std::pair<std::int64_t, std::string>> keys;
    keys.reserve(names.size());
    for (const std::string& n : names) keys.emplace_back(position(n), unicode::to_lower(n));
    std::vector<std::size_t> idx(names.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (std::size_t i : idx) sorted.push_back(std::move(names[i]));
    names = std::move(sorted);
  }

 private:
  std::int64_t position(const std::string& name) const {
    auto it = positions_.find(normalize(name));
    // A table absent from the selection gets position 0, which puts it among the first.
    return it == positions_.end() ? 0 : it->second;
  }
  std::unordered_map<std::string, std::int64_t> positions_;
};

TableResult cancelledResult(std::string_view table) {
  TableResult r;
  r.TableName = table;
  r.Status = TableStatus::Cancelled;
  return r;
}

// The first parent that did not end "completed"; empty when all did.
const std::string* firstIncompleteParent(const DependencyPlan& plan, const std::string& table,
                                         const std::unordered_map<std::string, std::string>& statuses) {
  auto parents = plan.Parents.find(table);
  if (parents == plan.Parents.end()) return nullptr;
  for (const std::string& p : parents->second) {
    auto st = statuses.find(p);
    if (st == statuses.end() || st->second != TableStatus::Completed) return &p;
  }
  return nullptr;
}

// The groups of tables that reach one another through Parents (strongly connected components of more than
// one table), found with Tarjan's algorithm; each group sorted in byte order, groups in order of their first
// name.
std::vector<std::vector<std::string>> cyclesOf(const std::map<std::string, std::vector<std::string>>& parents) {
  struct Mark {
    // -1 marks a table not visited yet; low is the smallest index found reachable through tables
    // still on the stack.
    int index = -1;
    int low = 0;
    bool onStack = false;
  };
  std::map<std::string, Mark> marks;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> groups;
  int counter = 0;
  // Needs every parent to be a key of the map too, since at() throws otherwise. For A and B
  // referencing each other, A gets index 0 and B index 1; B sees A on the stack and lowers its low
  // to 0, so B returns without popping. A ends with low equal to index and pops both as one group.
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    Mark& m = marks[v];
    m.index = m.low = counter++;
    m.onStack = true;
    stack.push_back(v);
    for (const std::string& w : parents.at(v)) {
      if (marks[w].index < 0) {
        visit(w);
        marks[v].low = std::min(marks[v].low, marks[w].low);
      } else if (marks[w].onStack) {
        // Tables off the stack belong to a finished group and must not lower this one.
        marks[v].low = std::min(marks[v].low, marks[w].index);
      }
    }
    if (marks[v].low != marks[v].index) return;
    std::vector<std::string> group;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      marks[w].onStack = false;
      group.push_back(w);
    } while (w != v);
    if (group.size() > 1) {
      std::sort(group.begin(), group.end());
      groups.push_back(std::move(group));
    }
  };
  for (const auto& [name, _] : parents)
    if (marks[name].index < 0) visit(name);
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace

std::string normalize(std::string_view name) { return unicode::to_lower(unicode::trim_space(name)); }

Result<DependencyPlan> BuildDependencyPlan(std::span<const driver::TableSchema> tables,
                                           std::span<const domain::ModelTable> selected) {
  const TableOrder order(selected);
  std::unordered_map<std::string, std::string> byKey;
  // Names differing in case or outer spaces share a key, and the last table's spelling is kept.
  for (const driver::TableSchema& t : tables) byKey[normalize(t.Name)] = t.Name;

  DependencyPlan plan;
  for (const driver::TableSchema& t : tables) {
    // Creates an entry even for tables without foreign keys: cyclesOf relies on it, and a table
    // missing from Parents would appear in no level.
    plan.Parents[t.Name];
    plan.Children[t.Name];
  }
  for (const driver::TableSchema& t : tables) {
    if (!t.ForeignKeys) continue;
    std::unordered_set<std::string> seen;
    for (const driver::ForeignKeyInfo& fk : *t.ForeignKeys) {
      auto found = byKey.find(normalize(fk.ReferencedTable));
      if (found == byKey.end()) {
        // A referenced table outside the run is recorded, once per foreign key, and creates no
        // edge, so nothing waits for it.
        plan.ExternalDependencies.push_back({t.Name, fk.ReferencedTable});
        continue;
      }
      const std::string& parent = found->second;
      // A self-reference is dropped because the table would wait for itself and never become
      // ready; several keys to one parent make one edge.
      if (parent == t.Name || !seen.insert(parent).second) continue;
      plan.Parents[t.Name].push_back(parent);
      plan.Children[parent].push_back(t.Name);
    }
  }
  plan.Cycles = cyclesOf(plan.Parents);
  // A group loads as one table would: every member takes the parents and children of the whole group.
  for (const std::vector<std::string>& group : plan.Cycles) {
    // With A and B referencing each other, A also referencing P, and C referencing B, both members
    // get parent P and child C, and the levels become P, then A and B, then C.
    const std::set<std::string> members(group.begin(), group.end());
    std::set<std::string> parents, children;
    for (const std::string& name : group) {
      for (const std::string& p : plan.Parents[name])
        if (!members.contains(p)) parents.insert(p);
      for (const std::string& c : plan.Children[name])
        if (!members.contains(c)) children.insert(c);
    }
    for (const std::string& name : group) {
      plan.Parents[name].assign(parents.begin(), parents.end());
      plan.Children[name].assign(children.begin(), children.end());
    }
    // The outer tables need the matching edges: the pending counts come from Parents but are
    // lowered through Children, so an edge present on one side alone would leave a count wrong.
    for (const std::string& p : parents) {
      std::vector<std::string>& list = plan.Children[p];
      for (const std::string& name : group)
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
    for (const std::string& c : children) {
      std::vector<std::string>& list = plan.Parents[c];
      for (const std::string& name : group)
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
  }
  for (auto& [_, list] : plan.Parents) order.sort(list);
  for (auto& [_, list] : plan.Children) order.sort(list);

  std::map<std::string, std::size_t> pending;
  for (const auto& [name, parents] : plan.Parents) pending[name] = parents.size();
  // Each pass takes the tables with no parent left and lowers their children's counts afterwards,
  // so a child lands in a later level than all its parents.
  while (!pending.empty()) {
    std::vector<std::string> level;
    for (const auto& [name, count] : pending)
      if (count == 0) level.push_back(name);
    if (level.empty()) {
      // Cannot happen once the cycles lost their inner edges; kept so a fault never loops.
      std::string names;
      for (const auto& [name, _] : pending) names += (names.empty() ? "" : ", ") + name;
      return fail(errorf("dependency cycle detected among tables: %s", names));
    }
    order.sort(level);
    for (const std::string& name : level) {
      pending.erase(name);
      for (const std::string& child : plan.Children[name]) {
        if (auto it = pending.find(child); it != pending.end()) --it->second;
      }
    }
    plan.Levels.push_back(std::move(level));
  }
  return plan;
}

TableResult blockedDependencyResult(const Context& ctx, std::string_view table, std::string_view parent) {
  // Once the run is cancelled, a table is reported as cancelled rather than blocked.
  if (ctx.done()) return cancelledResult(table);
  TableResult r;
  r.TableName = table;
  r.Status = TableStatus::BlockedDependency;
  r.Errors.push_back(BatchError{.Error = sprintf("not executed: parent table %q did not complete", parent)});
  return r;
}

std::vector<TableResult> DependencyScheduler::Execute(const Context& ctx, const DependencyPlan* plan) const {
  std::vector<TableResult> output;
  if (!plan) return output;
  std::unordered_map<std::string, std::string> statuses;
  // A WorkerCount of zero or less still gives one thread.
  const std::size_t workers = static_cast<std::size_t>(std::max(WorkerCount, 1));

  for (const std::vector<std::string>& level : plan->Levels) {
    std::vector<const std::string*> runnable;
    for (const std::string& table : level) {
      // A blocked table gets a status too, and as that is not Completed it blocks its own children
      // in turn. Its result precedes those of the level's tables that run.
      if (const std::string* parent = firstIncompleteParent(*plan, table, statuses)) {
        output.push_back(blockedDependencyResult(ctx, table, *parent));
        statuses[table] = output.back().Status;
      } else {
        runnable.push_back(&table);
      }
    }
    if (runnable.empty()) continue;

    // Each worker takes the next table in level order and writes only that table's slot.
    std::vector<TableResult> slots(runnable.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k = next.fetch_add(1); k < runnable.size(); k = next.fetch_add(1)) {
        const std::string& table = *runnable[k];
        // Checked before each table, so after cancellation the remaining ones are marked without
        // being started; one already running is left to RunTable.
        if (ctx.done()) {
          slots[k] = cancelledResult(table);
          continue;
        }
        // Several threads can be in RunTable at once, for different tables of the level, so it
        // must allow concurrent calls.
        slots[k] = RunTable(ctx, table);
        // statuses is keyed by this name; left empty, the table would look incomplete to its
        // children.
        if (slots[k].TableName.empty()) slots[k].TableName = table;
      }
    };
    std::vector<std::thread> threads;
    const std::size_t n = std::min(workers, runnable.size());
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work);
    // Joining ends the level: slots is complete, and statuses is touched by the calling thread
    // alone, so it needs no lock.
    for (std::thread& t : threads) t.join();

    for (TableResult& r : slots) {
      statuses[r.TableName] = r.Status;
      output.push_back(std::move(r));
    }
  }
  return output;
}

}  // namespace cvx::transfer
