// Destination structure repair: the engine contract, the registry of engines, and the planning and
// application that are the same for every engine.
//
// The planner compares, table by table, the structure a transfer would create today with what the
// destination's catalogue shows, and builds a plan: steps (some skipped, with a French reason), statements,
// risks and a hash of the statements. Everything that depends on the destination's dialect sits behind
// `repairEngine`; an engine reads the catalogue through a `repairDestination` and runs statements through a
// `repairSession`.
//
// Seams an engine implements:
//   - `repairEngine`: stateless; one value serves every request at once. Its planning operations receive a
//     `repairTableCtx` built by the planner and must not keep it.
//   - `repairIndexNamer` and `repairPrimaryKeyBlocker`: optional; the planner asks for them with
//     dynamic_cast. Without the first it uses `IndexName`; without the second there is no extra key check.
//   - `repairDestination`: lives for one preview or one application, used by one task.
//   - `repairSession`: one dedicated connection for one application. `close` must leave nothing it set on the
//     connection (lock wait, session settings) to the next user: it resets them or discards the connection.
//     The planner closes every session it opens, on every way out. A transactional engine's sessions are
//     `repairTxSession`s. `SQLRepairSession` (session.hpp) does all this over one pool connection.
//
// The registry is filled once on first use and only read afterwards; `registerRepairEngine` may still be
// called at any time (it takes the exclusive lock, lookups the shared one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/transfer_schema.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::sql {
class DB;
}

namespace cvx::transfer {

// ---- records crossing the engine contract ----

// One destination column as the catalogue shows it.
struct repairColumnFact {
  std::string name;        // as the destination spells it
  std::string columnType;  // full type text (length, precision, scale, sign)
  std::string dataType;    // bare type name, lower case
  std::string charset;
  std::string collation;
  bool nullable = false;
  bool hasDefault = false;
  std::string defaultValue;  // meaningful when hasDefault
  std::string comment;
  std::string extra;      // auto-increment, generation, on-update, invisibility as the engine reads them
  std::string generated;  // generation expression; empty for a plain column
  bool identity = false;
  std::map<std::string, std::string> ext;  // engine-private
};

// One existing (or already planned) index or key constraint.
struct repairIndexFact {
  std::string name;
  std::vector<std::string> columns;  // key order
  bool unique = false;
  bool primary = false;
  std::map<std::string, std::string> ext;  // engine-private
};

// The engines' own facts of a table, each read only by its engine.
struct postgresFacts;
struct oracleFacts;
struct sqlServerFactsExt;
using repairEngineFacts = std::variant<std::monostate, std::shared_ptr<const postgresFacts>,
                                       std::shared_ptr<const oracleFacts>, std::shared_ptr<const sqlServerFactsExt>>;

// What the catalogue says about one table.
struct repairTableFacts {
  bool exists = false;  // when false nothing else is read
  std::vector<repairColumnFact> columns;
  std::vector<repairIndexFact> indexes;  // the primary key included
  std::int64_t rows = -1;                // the catalogue's estimate; -1 without one
  std::set<std::string> fkColumns;       // lower-case names of columns in a foreign key (child or parent)
  repairEngineFacts engine;              // the planner never reads it

  // The engine's own record; an empty one when the catalogue gave none.
  template <class T>
  const T& engineFacts() const {
    static const T empty{};
    const auto* p = std::get_if<std::shared_ptr<const T>>(&engine);
    return p && *p ? **p : empty;
  }
};

enum class repairChangeClass : int {
  repairColumnChange = 0,  // changes an existing column (type, collation, auto-number, identity)
  repairKeyChange = 1,     // adds a key or an index
};

// One change of a table, made by an engine and given back to the same engine's Compose.
struct repairChange {
  std::string kind;  // "float", "collation", "primary_key", "auto_increment" or "index"
  repairChangeClass class_ = repairChangeClass::repairColumnChange;
  std::string sql;  // the engine's own form; only its Compose reads it
};

// One table to repair.
struct RepairTable {
  std::string SourceName;  // used in every step, risk and message
  std::string Namespace;   // destination schema, owner or database; empty: the connection's current one
  std::string Name;        // destination table name
  std::shared_ptr<const driver::TableSchema> Schema;  // expected structure; may be null
  std::map<std::string, std::string> Locked;          // lower-case column name -> French reason
};

struct RepairInput {
  domain::SGBDType SGBD;
  std::vector<RepairTable> Tables;  // planned and applied in this order
};

struct RepairStep {
  std::string Table;   // SourceName
  std::string Column;  // the column, or the key's columns joined by ", "
  std::string Kind;
  std::string From;
  std::string To;
  bool Skipped = false;
  std::string SkipReason;
  std::string ManualSQL;  // shown to the user, never executed

  json::Json to_json() const;
  friend bool operator==(const RepairStep&, const RepairStep&) = default;
};

struct RepairPlan {
  std::string Engine;
  bool Supported = false;
  std::string Reason;
  bool AlreadyDone = false;
  std::vector<RepairStep> Steps;
  std::vector<std::string> Statements;
  std::vector<std::string> Risks;
  bool CanApply = false;
  std::string Hash;

  json::Json to_json() const;
};

// A table whose statements all succeeded.
struct RepairedTable {
  std::string Table;
  std::string Namespace;
  std::string Statement;  // Statements joined by ";\n"
  std::vector<std::string> Statements;
  std::vector<RepairStep> Steps;  // its non-skipped steps
};

struct RepairOutcome {
  std::int64_t Executed = 0;
  std::string FailedStep;
  std::string Failure;
  bool Unknown = false;
  bool Verified = false;
  bool AlreadyDone = false;
  std::vector<RepairedTable> Tables;  // not serialised

  json::Json to_json() const;
};

struct repairColumnPlan {
  RepairStep step;
  std::optional<repairChange> change;  // absent when skipped or when no statement is needed
};

struct repairComposition {
  std::vector<std::string> statements;  // execution order
  std::vector<std::string> risks;       // French
};

struct plannedRepairTable {
  RepairTable table;
  std::vector<RepairStep> steps;  // skipped ones included
  std::vector<std::string> statements;
  // The steps that are not skipped, in order.
  std::vector<RepairStep> applied() const;
};

class repairEngine;
class repairDestination;

// The planning context of one table; built by the planner, lent to the engine's planning operations.
struct repairTableCtx {
  Context ctx;
  repairDestination* dest = nullptr;
  const repairEngine* engine = nullptr;
  domain::SGBDType sgbd;  // as the caller gave it ("mariadb" stays "mariadb")
  RepairTable table;
  repairTableFacts facts;
  std::map<std::string, repairColumnFact> byName;  // lower-case destination name -> fact
  std::vector<repairIndexFact> effective;          // destination indexes, then those planned so far
  // Lower-case column name -> the type a change planned so far gives it, for engines whose later changes
  // restate the column.
  mutable std::map<std::string, std::string> plannedTypes;
  // True when some index of `effective` starts with `column` (case-insensitive).
  bool indexLeadsWith(std::string_view column) const;
};

struct repairApplyPolicy {
  bool TransactionalDDL = false;  // each table applied inside one transaction
};

enum class repairErrorClass : int {
  repairRefused = 0,    // refused; the connection is sound
  repairUncertain = 1,  // connection lost, timeout, or not the server's own error report
};

struct RepairSupport {
  bool Supported = false;
  std::string Missing;  // French reason; may be empty
};

struct RepairCapability {
  std::string sgbd;
  std::string label;
  bool supported = false;
  std::string missing;  // left out of the JSON when empty

  json::Json to_json() const;
  friend bool operator==(const RepairCapability&, const RepairCapability&) = default;
};

// ---- sessions and destinations ----

class repairSession {
 public:
  virtual ~repairSession() = default;
  // Releases the connection, resetting what the session set on it or discarding it; errors ignored.
  virtual void close() = 0;
  virtual Result<void> exec(const Context& ctx, const std::string& statement) = 0;
};

class repairTxSession : public repairSession {
 public:
  virtual Result<void> begin(const Context& ctx) = 0;
  virtual Result<void> commit(const Context& ctx) = 0;
  virtual Result<void> rollback(const Context& ctx) = 0;
};

// Lock wait applied to every repair statement.
inline constexpr int repairLockTimeoutSeconds = 60;

// What the columns are to become unique as: a primary key takes no NULL, a unique index leaves rows with one
// aside.
enum class uniqueKind { primaryKey, uniqueIndex };

class repairDestination {
 public:
  virtual ~repairDestination() = default;
  // True when a CHECK constraint of the table mentions the column.
  virtual Result<bool> checkMentions(const Context& ctx, const std::string& ns, const std::string& table,
                                     const std::string& column) = 0;
  // For a primary key: a duplicate combination or any NULL. For a unique index: a duplicate among the rows
  // without NULL.
  virtual Result<bool> isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                                   const std::vector<std::string>& columns, uniqueKind kind) = 0;
  virtual Result<std::int64_t> nullCount(const Context& ctx, const std::string& ns, const std::string& table,
                                         const std::string& column) = 0;
  // One dedicated connection whose statements wait at most repairLockTimeoutSeconds for a lock. On error a
  // connection already taken is released.
  virtual Result<std::unique_ptr<repairSession>> session(const Context& ctx) = 0;
  // A missing table gives exists false and no error.
  virtual Result<repairTableFacts> tableFacts(const Context& ctx, const std::string& ns, const std::string& table) = 0;
};

// ---- engines ----

class repairEngineInfo {
 public:
  virtual ~repairEngineInfo() = default;
  virtual std::string ID() const = 0;
  virtual RepairSupport Support() const = 0;
};

// An engine type name without an engine: never supported.
class notYetRepairEngine final : public repairEngineInfo {
 public:
  notYetRepairEngine(std::string id, std::string missing) : id_(std::move(id)), missing_(std::move(missing)) {}
  std::string ID() const override { return id_; }
  RepairSupport Support() const override { return {false, missing_}; }

 private:
  std::string id_;
  std::string missing_;
};

class repairEngine : public repairEngineInfo {
 public:
  // Constant per engine; TransactionalDDL obliges session() to return a repairTxSession.
  virtual repairApplyPolicy ApplyPolicy() const = 0;
  virtual repairErrorClass ClassifyError(const Error& err) const = 0;
  // Called once per table with at least one change; changes in planning order.
  virtual Result<repairComposition> Compose(const repairTableCtx& t,
                                            const std::vector<repairChange>& changes) const = 0;
  // Engine-wide risk lines; receives only the tables that have statements.
  virtual std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>& tables) const = 0;
  // ID(): "mysql", "postgresql", "oracle" or "sqlserver", one for every engine type name served.
  virtual repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                                   const std::vector<std::string>& columns) const = 0;
  virtual std::string IndexName(const driver::IndexInfo& index) const = 0;
  virtual bool IsPrimaryIndex(const repairIndexFact& index) const = 0;
  // The column can carry neither a key nor a whole-column index.
  virtual bool NonKeyable(const repairColumnFact& column) const = 0;
  // No connection is made yet.
  virtual std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const = 0;
  // Steps of kind "auto_increment" and at most one change; called after key and index planning.
  virtual Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const = 0;
  // Nothing when the column needs nothing; else one "float" or "collation" step and, unless skipped, its change.
  virtual Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t,
                                                             const driver::ColumnInfo& expected,
                                                             const repairColumnFact& actual) const = 0;
  virtual repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const = 0;
  virtual std::string Qualify(std::string_view ns, std::string_view table) const = 0;
  virtual std::string Quote(std::string_view identifier) const = 0;
  // Statements a fresh plan of the same input still holds (verifyByReplan).
  virtual Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const = 0;
};

// Optional: engines whose index names are schema-wide.
class repairIndexNamer {
 public:
  virtual ~repairIndexNamer() = default;
  virtual std::string IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const = 0;
};

// Optional: an extra primary-key check; a non-empty answer is the French skip reason.
class repairPrimaryKeyBlocker {
 public:
  virtual ~repairPrimaryKeyBlocker() = default;
  virtual std::string PrimaryKeyBlocker(const repairTableCtx& t, const std::vector<std::string>& columns) const = 0;
};

// Step kind -> rank ("float" 0, "collation" 1, "primary_key" 2, "auto_increment" 3, "index" 4), for engines
// that sort their changes by kind.
const std::map<std::string, int, std::less<>>& repairKindOrder();

// ---- registry and capabilities ----

void registerRepairEngine(const std::string& sgbd, std::shared_ptr<const repairEngineInfo> engine);
// The engine registered under that exact name; else the not-yet entry; else not-yet with the lower-case name.
std::shared_ptr<const repairEngineInfo> repairEngineInfoFor(std::string_view sgbd);
std::pair<bool, std::string> RepairEngineSupported(std::string_view sgbd);
std::unique_ptr<repairDestination> openRepairDestination(std::shared_ptr<sql::DB> db, std::string_view sgbd);
std::vector<RepairCapability> RepairCapabilities();
std::vector<std::string> supportedRepairLabels();
std::string joinOr(const std::vector<std::string>& labels);
std::string unsupportedRepairReason(std::string_view sgbd, std::string_view missing);

// ---- planning and application ----

const Error& ErrSchemaRepairPlanChanged();
const Error& ErrSchemaRepairNotApplicable();

// SHA-256 of the statements joined by "\n;\n", lower-case hex.
std::string alignmentPlanHash(const std::vector<std::string>& statements);

struct ExpectedRepair {
  std::shared_ptr<const driver::TableSchema> schema;
  std::map<std::string, std::string> locked;
};
Result<ExpectedRepair> ExpectedRepairSchema(std::shared_ptr<const driver::TableSchema> source,
                                            const domain::TransferSchema* transfer);

bool indexCovers(const std::vector<std::string>& existing, const std::vector<std::string>& wanted);

struct plannedRepairResult {
  std::vector<std::string> risks;
  plannedRepairTable table;
};
Result<plannedRepairResult> planRepairTable(const Context& ctx, const repairEngine& engine, repairDestination& dest,
                                            const domain::SGBDType& sgbd, const RepairTable& table);

struct builtSchemaRepair {
  std::vector<plannedRepairTable> tables;
  RepairPlan plan;
};
Result<builtSchemaRepair> buildSchemaRepair(const Context& ctx, repairDestination* dest, const RepairInput& in);

Result<std::int64_t> verifyByReplan(const Context& ctx, repairDestination& dest, const RepairInput& in);

// partial: some statement of the table had succeeded before the failing one (never for a transaction).
struct repairRunFailure {
  Error error;
  bool partial = false;
};
std::optional<repairRunFailure> runRepairTable(const Context& ctx, repairSession& session, bool transactional,
                                               const std::vector<std::string>& statements);

using RepairRefusedFunc = std::function<void(const std::string& table, const Error& err)>;

// The outcome and the plan; on error the plan (possibly empty) is still given back.
struct RepairApplication {
  RepairOutcome outcome;
  RepairPlan plan;
  std::optional<Error> error;
};
RepairApplication applySchemaRepair(const Context& ctx, repairDestination* dest, const RepairInput& in,
                                    const std::string& hash, const RepairRefusedFunc& onRefused);

Result<RepairPlan> PlanSchemaRepair(const Context& ctx, std::shared_ptr<sql::DB> db, const RepairInput& in);
RepairApplication ApplySchemaRepair(const Context& ctx, std::shared_ptr<sql::DB> db, const RepairInput& in,
                                    const std::string& hash, const RepairRefusedFunc& onRefused);

}  // namespace cvx::transfer
