// The migration order of the tables and the cycles that break it.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "mcp/tools/strategy.hpp"

namespace cvx::mcp::tools {
namespace {

// The depth-first search of one start: its own entered set and path.
struct Search {
  const std::set<std::string>& remaining;
  const Dependencies& deps;
  // Shared by the searches of one detectCycles call and used there only to skip starts; within a
  // search, entered decides where to go.
  std::set<std::string>& visited;
  std::set<std::string> entered;
  std::vector<std::string> path;
  // Index in path of each node now on it; both must change together, or the cycle would be cut at
  // the wrong place.
  std::unordered_map<std::string, size_t> position;

  std::optional<std::vector<std::string>> visit(const std::string& node) {
    entered.insert(node);
    visited.insert(node);
    position[node] = path.size();
    path.push_back(node);
    if (auto it = deps.find(node); it != deps.end()) {
      for (const auto& dep : it->second) {
        // A table outside the remaining set is already ordered, so it cannot be part of a cycle.
        if (!remaining.contains(dep)) continue;
        // A dependency still on the path closes a cycle. With path [A, B, C] and C depending on B,
        // the position is 1 and the result is [B, C, B].
        if (auto on_path = position.find(dep); on_path != position.end()) {
          std::vector<std::string> cycle(path.begin() + static_cast<std::ptrdiff_t>(on_path->second), path.end());
          cycle.push_back(dep);
          return cycle;
        }
        // A node entered but no longer on the path was fully explored without a cycle, so it is
        // not walked again.
        if (!entered.contains(dep)) {
          if (auto cycle = visit(dep)) return cycle;
        }
      }
    }
    path.pop_back();
    position.erase(node);
    return std::nullopt;
  }
};

}  // namespace

TableOrder TopologicalSort(const std::vector<convert::TableMeta>& tables) {
  std::set<std::string> names;
  // The number of referenced tables not yet ordered; a table joins the queue when its count falls
  // to 0.
  std::unordered_map<std::string, int> in_degree;
  for (const auto& t : tables) {
    names.insert(t.Name);
    in_degree[t.Name] = 0;
  }
  Dependencies deps;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const auto& t : tables) {
    for (const auto& fk : t.ForeignKeys) {
      const std::string& r = fk.ReferencedTable;
      // An edge to the table itself or to an unknown one could never be released, and would keep
      // the table out of the order.
      if (r == t.Name || !names.contains(r)) continue;
      auto& mine = deps[t.Name];
      if (std::find(mine.begin(), mine.end(), r) != mine.end()) continue;
      mine.push_back(r);
      dependents[r].push_back(t.Name);
      ++in_degree[t.Name];
    }
  }

  TableOrder out;
  std::deque<std::string> queue;
  // Seeding in the given order, with a first-in first-out queue, makes the result repeatable for
  // the same input.
  for (const auto& t : tables)
    if (in_degree[t.Name] == 0) queue.push_back(t.Name);
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    out.Order.push_back(name);
    for (const auto& d : dependents[name])
      if (--in_degree[d] == 0) queue.push_back(d);
  }
  if (out.Order.size() < tables.size()) {
    std::set<std::string> ordered(out.Order.begin(), out.Order.end());
    std::vector<std::string> remaining;
    for (const auto& t : tables)
      if (!ordered.contains(t.Name)) remaining.push_back(t.Name);
    out.Cycles = detectCycles(remaining, deps);
  }
  return out;
}

std::vector<std::vector<std::string>> detectCycles(const std::vector<std::string>& remaining,
                                                   const Dependencies& deps) {
  std::set<std::string> remaining_set(remaining.begin(), remaining.end());
  std::set<std::string> visited;
  std::vector<std::vector<std::string>> cycles;
  for (const auto& start : remaining) {
    // Tables C, A and B, where C references A and A and B reference each other, give one search: C
    // enters the other two. Given as A, B, C, the start C is still unvisited and finds [A, B, A] a
    // second time.
    if (visited.contains(start)) continue;
    if (auto cycle = findCycleDFS(start, remaining_set, deps, visited)) cycles.push_back(std::move(*cycle));
  }
  return cycles;
}

std::optional<std::vector<std::string>> findCycleDFS(const std::string& start, const std::set<std::string>& remaining,
                                                     const Dependencies& deps, std::set<std::string>& visited) {
  Search search{remaining, deps, visited, {}, {}, {}};
  return search.visit(start);
}

}  // namespace cvx::mcp::tools
