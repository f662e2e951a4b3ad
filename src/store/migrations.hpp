// Internal to the store: the schema migration runner, its steps, the orphan repair and the schema
// contracts. Every function works on the store's one connection, without cancellation (start-up only).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sql/sql.hpp"

namespace cvx::store {

using Handle = sql::Conn;

// A transaction opened with plain BEGIN on the connection; rolled back unless committed.
class ConnTx {
 public:
  static Result<ConnTx> begin(Handle& h);
  ConnTx(ConnTx&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ConnTx& operator=(ConnTx&&) = delete;
  ~ConnTx() { rollback(); }
  // On failure the transaction is rolled back.
  Result<void> commit();
  void rollback();

 private:
  explicit ConnTx(Handle* h) : h_(h) {}
  Handle* h_;
};

// Helpers over the handle with an uncancellable context.
Result<sql::ExecResult> execSQL(Handle& h, std::string_view query, sql::Args args = {});
Result<std::int64_t> queryInt(Handle& h, std::string_view query, sql::Args args = {});
Result<std::string> queryText(Handle& h, std::string_view query, sql::Args args = {});

// ---- Runner (schema version bookkeeping) ----

struct migrationStep {
  int version = 0;
  std::string name;
  std::function<Result<void>(Handle&)> apply;
  bool contractPhase = false;
};
const std::vector<migrationStep>& migrationSteps();
int currentSchemaVersion();

struct CVXSchemaVersion {
  std::int64_t version = 0;
  std::string contract;
  bool found = false;
};
Result<CVXSchemaVersion> readCVXSchemaVersion(Handle& h);
int detectExistingVersion(Handle& h);
bool validMarkerPair(std::int64_t version, std::string_view contract);

Result<void> migrateSchema(Handle& h);
Result<void> ensureTransferSchemaIndexHints(Handle& h);

// ---- Orphan repair and enforcement ----

struct foreignKeyViolation {
  std::string table;
  std::string parent;  // the parent table the key names
  std::optional<std::int64_t> rowID;
  std::int64_t foreignKeyID = 0;
};
struct cascadeOrphan {
  std::string table;
  std::int64_t rowID = 0;
};

Result<void> repairCascadeOrphans(Handle& h);
Result<void> assertOrphanRepairSupportedVersion(Handle& h);
Result<std::vector<foreignKeyViolation>> readForeignKeyViolations(Handle& h);
Result<std::set<std::int64_t>> tableCascadeForeignKeys(Handle& h, const std::string& table);
std::string describeViolationCounts(const std::map<std::string, std::int64_t>& counts);
Result<void> assertForeignKeyEnforcement(Handle& h);

// ---- Legacy steps ----

Result<void> migrateV1CreateTables(Handle& h);
Result<void> migrateV5PartialStatus(Handle& h);
Result<void> migrateV6RepairJobResultsKey(Handle& h);
Result<void> migrateV10FirebirdConnections(Handle& h);
Result<void> migrateV11Verification(Handle& h);
Result<void> migrateV12HFSQLClassic(Handle& h);

// ---- Contract phase (versions 13 to 17) ----

Result<void> migrateV13DestinationRouting(Handle& h);
Result<void> migrateV14ManagedPostgresTypes(Handle& h);
Result<void> migrateV15SQLiteType(Handle& h);
Result<void> migrateV16RunnerContract(Handle& h);
Result<void> migrateV17StrictRunnerContract(Handle& h);
Result<void> validateMarkedV13Schema(Handle& h);

}  // namespace cvx::store
