// The migration configuration of a launched job, rebuilt from its two sealed records (the execution snapshot
// with the authorized destination plan, the audit snapshot with the model as launched) and the two
// connections as they are stored now. Any drift of contract, connections, destination database or table
// selection since the launch is refused.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "domain/connection.hpp"
#include "domain/job.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "transfer/migration/config.hpp"

namespace cvx::jobs {

// What a run needs of its job: the bound and validated configuration, the selected tables in audit order
// and the foreign keys the user declared.
struct SnapshotMigration {
  transfer::MigrationConfig Config;
  std::vector<domain::ModelTable> SelectedTables;
  std::vector<driver::ForeignKeyInfo> ManualForeignKeys;
};

// The connections must come from ConnectionRepository::GetForConnect: a plain read carries no password.
// Every refusal is a plain text (no cause), kept by the execution as the job's summary.
Result<SnapshotMigration> buildMigrationFromSnapshot(const std::optional<domain::TransferAuditSnapshot>& audit,
                                                     const domain::JobExecutionSnapshot& execution,
                                                     const domain::Connection& source,
                                                     const domain::Connection& destination);

// Binds the configuration to its own sealed snapshot and validates it.
Result<void> prepareProductionMigrationConfig(transfer::MigrationConfig* config);

}  // namespace cvx::jobs
