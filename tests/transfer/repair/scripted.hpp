// A scripted repair engine, destination and session: facts and probe answers set by the test, statements
// recorded, failures chosen per statement.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::transfer::scripted {

// Fakes the three layers a repair goes through, with one Script shared by reference between them:
// an Engine opens Destinations, a Destination opens Sessions, and they read their answers from
// that Script, which must therefore outlive them. Statements that succeed are appended to the log,
// and the log feeds back into the facts: once it holds a statement starting with ALTER, the
// destination can answer with the second set of table facts. A test fills in the Script, runs a
// repair and then reads what was logged.
struct Script {
  std::map<std::string, repairTableFacts> facts;  // by destination table name
  std::map<std::string, repairTableFacts> after;  // facts once some statement ran
  // The key is table, columns in the order the caller gave, then 1 for a unique index and 0 for
  // another kind: "t|a,b|1" does not match a probe for b,a.
  std::set<std::string> notUnique;                // "table|a,b|0" or "table|a,b|1"
  std::string probeError;                         // every probe fails with it when set
  // Matched on the whole statement text, and the entry stays, so a retry of the same statement
  // fails again.
  std::map<std::string, std::string> failing;     // statement -> error text ("lost..." is uncertain)
  std::optional<Error> firstFailure;              // the first statement run fails with it
  bool transactional = false;
  bool plainSession = false;  // session without transactions
  std::string sessionError;
  std::string verifyError;
  std::vector<std::string> log;         // exec, begin, commit, rollback, close
  // One entry per rollback, in call order, so a test can tell whether the rollback ran under a
  // context that was already done.
  std::vector<bool> rollbackCancelled;  // was the rollback context done
};

// No space after the comma: the result is part of the notUnique keys as well as of the key and
// index clauses, so another separator would break the texts tests match.
inline std::string joinCols(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : ",") + c;
  return out;
}

// Transactions are only logged. A rollback removes nothing from the log, so an ALTER that was
// rolled back still counts as run for tableFacts.
class Session : public repairTxSession {
 public:
  explicit Session(Script& s) : s_(s) {}
  void close() override { s_.log.push_back("close"); }
  Result<void> exec(const Context&, const std::string& stmt) override {
    // Looked up before firstFailure, so a statement listed here leaves firstFailure armed for a
    // later one. Neither kind of failure reaches the log.
    if (auto it = s_.failing.find(stmt); it != s_.failing.end()) return fail(it->second);
    // The exchange empties firstFailure as it is read, so exactly one statement fails with it.
    if (s_.firstFailure) return fail(*std::exchange(s_.firstFailure, std::nullopt));
    s_.log.push_back(stmt);
    return {};
  }
  Result<void> begin(const Context&) override {
    s_.log.push_back("begin");
    return {};
  }
  Result<void> commit(const Context&) override {
    s_.log.push_back("commit");
    return {};
  }
  Result<void> rollback(const Context& ctx) override {
    s_.log.push_back("rollback");
    s_.rollbackCancelled.push_back(ctx.done());
    return {};
  }

 private:
  Script& s_;
};

// Derives from repairSession alone, so a cast to repairTxSession yields null, while statements
// still go through a Session and obey the same failures and log.
class PlainSession : public repairSession {
 public:
  explicit PlainSession(Script& s) : inner_(s) {}
  void close() override { inner_.close(); }
  Result<void> exec(const Context& ctx, const std::string& stmt) override { return inner_.exec(ctx, stmt); }

 private:
  Session inner_;
};

class Destination : public repairDestination {
 public:
  explicit Destination(Script& s) : s_(s) {}
  Result<bool> checkMentions(const Context&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  Result<bool> isNotUnique(const Context&, const std::string&, const std::string& table,
                           const std::vector<std::string>& cols, uniqueKind kind) override {
    // Tested before the lookup, so a set error wins over an entry in notUnique.
    if (!s_.probeError.empty()) return fail(s_.probeError);
    return s_.notUnique.contains(table + "|" + joinCols(cols) + "|" + (kind == uniqueKind::uniqueIndex ? "1" : "0"));
  }
  Result<std::int64_t> nullCount(const Context&, const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  Result<std::unique_ptr<repairSession>> session(const Context&) override {
    if (!s_.sessionError.empty()) return fail(s_.sessionError);
    if (s_.plainSession) return std::unique_ptr<repairSession>(new PlainSession(s_));
    return std::unique_ptr<repairSession>(new Session(s_));
  }
  Result<repairTableFacts> tableFacts(const Context&, const std::string&, const std::string& table) override {
    // Compose starts its statements with ALTER, while "begin" or "commit" in the log do not count.
    // A failed ALTER is not logged and so leaves the first facts in force.
    bool ran = std::any_of(s_.log.begin(), s_.log.end(), [](const std::string& l) { return l.starts_with("ALTER"); });
    // With no later facts scripted, the first ones keep being served after an ALTER.
    auto& source = ran && !s_.after.empty() ? s_.after : s_.facts;
    auto it = source.find(table);
    // An unknown table gives default facts and no error. This also holds for a table present in
    // facts but left out of a non-empty after.
    if (it == source.end()) return repairTableFacts{};
    return it->second;
  }

 private:
  Script& s_;
};

// Plans "float" for an expected float64 stored as "decimal", keys and indexes as ADD clauses, no auto-number.
class Engine : public repairEngine {
 public:
  explicit Engine(Script& s) : s_(s) {}
  std::string ID() const override { return "scripted"; }
  RepairSupport Support() const override { return {true, ""}; }
  repairApplyPolicy ApplyPolicy() const override { return {s_.transactional}; }
  repairErrorClass ClassifyError(const Error& err) const override {
    // Only the start of the text counts: "lost link" is uncertain, "link lost" is refused.
    return err.text().starts_with("lost") ? repairErrorClass::repairUncertain : repairErrorClass::repairRefused;
  }
  // One statement per change, in the given order and with the unqualified table name: table t with
  // "MODIFY a double" gives "ALTER TABLE t MODIFY a double", the text to use as a key in
  // Script::failing.
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override {
    repairComposition out;
    for (const auto& c : changes) out.statements.push_back("ALTER TABLE " + t.table.Name + " " + c.sql);
    return out;
  }
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>& tables) const override {
    return {"risque moteur " + std::to_string(tables.size())};
  }
  repairChange IndexChange(const repairTableCtx&, const std::string& name, bool unique,
                           const std::vector<std::string>& cols) const override {
    return {"index", repairChangeClass::repairKeyChange,
            std::string(unique ? "ADD UNIQUE " : "ADD INDEX ") + name + " (" + joinCols(cols) + ")"};
  }
  std::string IndexName(const driver::IndexInfo& index) const override { return index.Name; }
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }
  bool NonKeyable(const repairColumnFact& c) const override { return c.dataType == "text"; }
  // The database handle is ignored; each destination opened works on the same Script, so state
  // carries over between them.
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB>) const override {
    return std::make_unique<Destination>(s_);
  }
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx&) const override {
    return std::pair<std::vector<RepairStep>, std::optional<repairChange>>{};
  }
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override {
    // An empty optional inside a successful result means there is nothing to plan for this column.
    if (expected.GoType != "float64" || actual.dataType != "decimal") return std::optional<repairColumnPlan>{};
    repairColumnPlan p;
    p.step = {
        .Table = t.table.SourceName, .Column = actual.name, .Kind = "float", .From = actual.columnType, .To = "double"};
    // The name is lowered before the lookup, so keys of Locked must be lower case. A locked column
    // still yields a step, marked as skipped with its reason, but no change to compose.
    if (auto it = t.table.Locked.find(unicode::to_lower(actual.name)); it != t.table.Locked.end()) {
      p.step.Skipped = true;
      p.step.SkipReason = it->second;
    } else {
      p.change = repairChange{"float", repairChangeClass::repairColumnChange, "MODIFY " + actual.name + " double"};
    }
    return std::optional<repairColumnPlan>(p);
  }
  repairChange PrimaryKeyChange(const repairTableCtx&, const std::vector<std::string>& cols) const override {
    return {"primary_key", repairChangeClass::repairKeyChange, "ADD PRIMARY KEY (" + joinCols(cols) + ")"};
  }
  std::string Qualify(std::string_view ns, std::string_view table) const override {
    return ns.empty() ? std::string(table) : std::string(ns) + "." + std::string(table);
  }
  std::string Quote(std::string_view id) const override { return std::string(id); }
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    // Ends the check before the destination is read again.
    if (!s_.verifyError.empty()) return fail(s_.verifyError);
    return verifyByReplan(ctx, dest, in);
  }

 private:
  Script& s_;
};

}  // namespace cvx::transfer::scripted
