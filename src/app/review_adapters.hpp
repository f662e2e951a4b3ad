// The review adapters that change a finished job's destination structure: `schemaRepairer` (the repair of
// the loaded tables toward the structure the transfer meant them to have) and `findingAligner` (the
// alignment of one refused foreign key, MySQL and MariaDB only). Each rebuilds the job's source and
// destination from its sealed snapshots, refuses when the saved connections drifted since the job (the
// cause goes only to a local WARN line), opens the engine connections that its engine needs, closes them on
// every way out, and returns the engine's plan or outcome unchanged.
//
// A refusal the user can act on is a `userError`: one French sentence, shown as it stands. Any other error is
// logged by the endpoint and replaced by its general sentence.
//
// The adapters keep no state between calls; any number of requests may use one at once. Each call owns the
// engine connections it opens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handlers/findings.hpp"
#include "api/handlers/schema_repair.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/connection.hpp"
#include "domain/job.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "store/passwords.hpp"
#include "transfer/repair/fk_alignment.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::app {

// An error of one French sentence for the user: its text and its user message are both the sentence.
Error userError(std::string message);

// The saved connections, read with their passwords opened (the store's GetForConnect).
class connectionLoader {
 public:
  virtual ~connectionLoader() = default;
  virtual Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) = 0;
};

std::shared_ptr<connectionLoader> storedConnectionLoader(std::shared_ptr<store::ConnectionRepository> repo);

// A new, unconnected adapter for an engine type: driver::NewDriver unless a test gives its own.
using adapterFactory = std::function<Result<std::unique_ptr<driver::Driver>>(std::string_view sgbd)>;

// The source's table structures, as the repair reads them. A null structure means none came back.
class repairSchemaSource {
 public:
  virtual ~repairSchemaSource() = default;
  virtual Result<std::shared_ptr<const driver::TableSchema>> GetTableSchema(const Context& ctx,
                                                                            std::string_view table) = 0;
};

// A destination object: its namespace (schema, else catalogue) and name.
struct repairTarget {
  std::string Namespace;
  std::string Name;
};
using repairTargetResolver = std::function<Result<repairTarget>(std::string_view sourceTable)>;

// The adapters of one repair preview or apply, and what to repair. Closing runs the close actions in the
// order they were added (the source adapter first); destroying the session closes it.
class repairSession {
 public:
  repairSession() = default;
  repairSession(const repairSession&) = delete;
  repairSession& operator=(const repairSession&) = delete;
  ~repairSession() { close(); }

  // Keeps the connected adapter and adds its closing to the close actions.
  driver::Driver& adopt(std::unique_ptr<driver::Driver> adapter);
  void close();
  // The destination adapter's pool, or null without one.
  std::shared_ptr<sql::DB> db() const;

  driver::Driver* dest = nullptr;
  transfer::RepairInput input;

 private:
  std::vector<std::unique_ptr<driver::Driver>> adapters_;
  std::vector<std::function<void()>> closer_;
};

// The expected structure of each table, in the given order, read from the source and shaped by the transfer
// schema (none: the source alone); the first failure ends it. Refusals are userErrors; logger may be null.
Result<std::vector<transfer::RepairTable>> buildRepairTables(const Context& ctx, const std::vector<std::string>& names,
                                                             repairSchemaSource& source,
                                                             const domain::TransferSchema* transferSchema,
                                                             const repairTargetResolver& resolve,
                                                             const logging::Logger* logger);

class schemaRepairer final : public api::SchemaRepairer {
 public:
  schemaRepairer(std::shared_ptr<connectionLoader> connections,
                 std::shared_ptr<domain::TransferSchemaRepository> transferSchemas, logging::Logger logger,
                 adapterFactory adapters = {});

  Result<transfer::RepairPlan> Preview(const Context& ctx, const domain::TransferJob& job) override;
  transfer::RepairApplication Apply(const Context& ctx, const domain::TransferJob& job,
                                    const std::string& hash) override;

  // The session of one call: for an engine without repair support only its engine type; otherwise the
  // tables and the connected destination. What it opened is closed when it fails.
  Result<std::unique_ptr<repairSession>> open(const Context& ctx, const domain::TransferJob& job) const;

 private:
  std::shared_ptr<connectionLoader> connections_;
  std::shared_ptr<domain::TransferSchemaRepository> transferSchemas_;
  logging::Logger logger_;
  adapterFactory adapters_;
};

// The connected destination adapter of a job, closed when the value goes.
struct alignmentDestination {
  struct closer {
    void operator()(driver::Driver* d) const;
  };
  std::unique_ptr<driver::Driver, closer> adapter;
  domain::SGBDType sgbd;
};

// The key as the finding's details recorded it: texts taken as they are (anything else empty), lists of
// texts keeping their text members in order.
transfer::AlignmentInput alignmentInputFromFinding(const domain::SGBDType& sgbd, const domain::JobFinding& finding);

class findingAligner final : public api::FindingAligner {
 public:
  findingAligner(std::shared_ptr<connectionLoader> connections, logging::Logger logger, adapterFactory adapters = {});

  Result<transfer::AlignmentPlan> Preview(const Context& ctx, const domain::TransferJob& job,
                                          const domain::JobFinding& finding) override;
  transfer::AlignmentApplication Apply(const Context& ctx, const domain::TransferJob& job,
                                       const domain::JobFinding& finding, const std::string& hash) override;

  Result<alignmentDestination> openDestination(const Context& ctx, const domain::TransferJob& job) const;

 private:
  std::shared_ptr<connectionLoader> connections_;
  logging::Logger logger_;
  adapterFactory adapters_;
};

std::shared_ptr<api::SchemaRepairer> NewSchemaRepairer(
    std::shared_ptr<connectionLoader> connections, std::shared_ptr<domain::TransferSchemaRepository> transferSchemas,
    logging::Logger logger);
std::shared_ptr<api::FindingAligner> NewFindingAligner(std::shared_ptr<connectionLoader> connections,
                                                       logging::Logger logger);

}  // namespace cvx::app
