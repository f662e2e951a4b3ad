// One migration job's settings: both connections, the destination namespace choice, the destination it is
// bound to by the job's sealed execution snapshot, and the rules derived from them (destination object
// names, worker count); and the job-level error MigrationError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"

namespace cvx::transfer {

// The record has no serialised form: the snapshot, its plan hash and the connections' passwords never
// reach JSON or a log line.
struct MigrationConfig {
  driver::ConnectionConfig Source;
  driver::ConnectionConfig Target;
  domain::DestinationNamespace DestinationNamespace;
  std::optional<target::ResolvedDestination> ResolvedDestination;
  std::string ExecutionDestinationSnapshot;  // raw JSON bytes of the sealed snapshot
  std::string ExecutionDestinationPlanHash;

 private:
  // Source object name to destination object name; present (even empty) once bound.
  std::optional<std::map<std::string, std::string, std::less<>>> sealedTargetObjectNames_;

 public:
  std::string TargetDatabaseName;  // completed by Validate
  int BatchSize = 0;
  std::int64_t BatchBytes = 0;  // byte budget of a batch; 0: the pipeline's default
  int WorkerCount = 0;
  bool CreateTable = false;
  bool PreserveIndexes = false;
  bool VerifyAfterTransfer = false;
  bool ChecksumVerification = false;

  // Binds the configuration to the sealed destination plan that the snapshot carries, checked against
  // planHash. Nothing is stored unless every check passes; binding twice with one snapshot gives the
  // same configuration.
  Result<void> ApplyExecutionDestinationSnapshotBound(std::string_view snapshot, std::string_view planHash);

  // Checks the whole configuration and reports every problem in one error; on success only,
  // TargetDatabaseName becomes the canonical destination database.
  Result<void> Validate();

  // The destination object name of a source table. Bound: the sealed plan's name, empty for a table the
  // plan does not list. Unbound: the name itself, upper-cased for an Oracle destination whose namespace
  // came from the migration of legacy models.
  std::string EffectiveTargetObjectName(std::string_view name) const;

  // The worker count the run may use: 1 in place of a larger count when the destination is a file
  // database (Firebird, SQLite) or the source is a classic-mode HFSQL folder; otherwise WorkerCount.
  int EffectiveWorkerCount() const;

 private:
  bool catalogDestinationPinsDatabase(std::string_view database) const;
  Result<void> validateResolvedDestinationBinding(std::string_view database) const;
};

// A job-level failure of one phase ("introspect", "prepare_target") against one side's connection.
// Its text is "[migration:<phase>] <phase> (sgbd=<type>, host=<host>, db=<database>): <cause>".
struct MigrationError {
  std::string Phase;
  std::string SGBDType;
  std::string Host;
  std::string Database;
  Error Err;

  std::string text() const;
  const Error* unwrap() const { return &Err; }
};

Error NewMigrationError(std::string phase, const driver::ConnectionConfig& side, Error cause);

}  // namespace cvx::transfer
