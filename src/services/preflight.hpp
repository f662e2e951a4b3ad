// The model preflight: a read-only readiness report of a model's source and destination (table by table
// comparison, the DDL that would create each table, row counts, findings, foreign-key suggestions and orphan
// counts). Both connections are opened for the call and closed before it returns, on every path; nothing is
// created or written on either side.
//
// The service keeps no state and may be called from any number of tasks at once; a call reports its steps to
// the observer it is given, from the calling task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/report.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/connection.hpp"
#include "domain/model.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"

namespace cvx::services {

// What follows a preflight's progress: the tables to go through, each step (named by its phase, table and
// column) run through Step, each table done, and the timings so far.
class PreflightObserver {
 public:
  virtual ~PreflightObserver() = default;
  virtual void Begin(std::int64_t tables) = 0;
  virtual void TableDone() = 0;
  // Runs the work and returns its error.
  virtual Result<void> Step(std::string_view phase, std::string_view table, std::string_view column,
                            const std::function<Result<void>()>& work) = 0;
  virtual assurance::PreflightDiagnostics Diagnostics() const = 0;
};

// Why a preflight could not be built at all; `text` says what.
enum class PreflightFault {
  Unavailable,       // a connection cannot be read
  Unsupported,       // no adapter for a connection's engine
  ConnectFailed,     // a connection did not connect
  Unresolvable,      // the destination cannot resolve its namespace, or has no destination dialect
  ResolutionFailed,  // the destination namespace did not resolve
  Ended,             // the context ended; text: its cause
};

struct PreflightError {
  PreflightFault fault;
  std::string text;
};

// Reads a saved connection with its passwords opened.
using ConnectionLookup = std::function<Result<domain::Connection>(const Context&, const std::string& id)>;

// The destination dialect of a connection's engine type (exact): "postgresql", "neon" and "supabase" give
// "postgresql"; "mysql", "mariadb", "oracle", "sqlite", "firebird" and "sqlserver" give themselves;
// anything else fails with "unsupported destination driver %q".
Result<std::string> modelDestinationDialect(std::string_view sgbdType);

// The text key of a foreign key's child side: trimmed lower-cased table, ".", trimmed lower-cased columns
// joined with ",".
std::string preflightForeignKeyKey(std::string_view table, const std::vector<std::string>& columns);
// The inferred suggestions less those on a declared key's child columns, followed by the declared keys.
std::vector<assurance::ForeignKeySuggestion> mergePreflightForeignKeySuggestions(
    std::vector<assurance::ForeignKeySuggestion> suggestions, const std::vector<domain::ModelForeignKey>& declared);
// The destination table the source table should give: renamed and omitted columns applied, mapped types set.
Result<driver::TableSchema> preflightExpectedSchema(const driver::TableSchema& source,
                                                    const domain::TransferSchema* active);

// COUNT(*) queries read as one 64-bit integer; the cursor is closed on every path.
Result<std::int64_t> countPreflightQuery(const Context& ctx, driver::Driver& drv, std::string_view query);
Result<std::int64_t> countRowsForPreflight(const Context& ctx, driver::Driver& drv, std::string_view table);
Result<std::int64_t> countForeignKeyOrphans(const Context& ctx, driver::Driver& drv,
                                            const assurance::ForeignKeySuggestion& fk);

class ModelPreflightService {
 public:
  // A missing lookup makes every preflight fail as unavailable; a missing schema repository makes a model's
  // active transfer schema a blocking finding. A missing factory makes every engine unsupported.
  ModelPreflightService(ConnectionLookup connections, driver::Factory drivers,
                        std::shared_ptr<domain::TransferSchemaRepository> schemas);

  // The report of the model, dated `generatedAt`; `observer` may be null.
  std::expected<assurance::PreflightReport, PreflightError> Run(const Context& ctx, PreflightObserver* observer,
                                                                const domain::TransferModel& model,
                                                                Instant generatedAt) const;

 private:
  ConnectionLookup connections_;
  driver::Factory drivers_;
  std::shared_ptr<domain::TransferSchemaRepository> schemas_;
};

}  // namespace cvx::services
