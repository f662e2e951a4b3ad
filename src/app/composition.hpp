// The backend assembled once, after the store is open and migrated and before anything is served: the
// repositories over the store's one connection, the hub and the list of recent problems, the logger chain,
// the handler records with their collaborators, the job runner, the scheduler with its trigger, the launch
// dispatcher and the router. Records hold shared references; the composition keeps every one alive.
#pragma once

#include <memory>

#include "app/compose.hpp"
#include "configexport/import.hpp"
#include "logging/log.hpp"
#include "sealing/sealing.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/phases.hpp"
#include "store/rejected_rows.hpp"
#include "store/schedules.hpp"
#include "store/table_progress.hpp"
#include "store/store.hpp"
#include "store/transfer_schemas.hpp"
#include "telemetry/client.hpp"

namespace cvx::app {

// The repositories made first, in this order. The last three prepare their own table and are absent when
// they cannot; their feature is then off until the next start.
struct Repositories {
  std::shared_ptr<store::ConnectionRepository> Connections;
  std::shared_ptr<store::ModelRepository> Models;
  std::shared_ptr<store::JobRepository> Jobs;
  std::shared_ptr<store::ExecutionEffectRepository> Effects;
  std::shared_ptr<store::ScheduleRepository> Schedules;
  std::shared_ptr<store::ConfigRepository> Config;
  std::shared_ptr<store::SQLiteTransferSchemaRepo> TransferSchemas;
  std::shared_ptr<store::RejectedRowRepository> RejectedRows;
  std::shared_ptr<store::PhaseRepository> Phases;
  std::shared_ptr<store::TableProgressRepository> TableProgress;
  std::shared_ptr<store::FindingRepository> Findings;
};

// An optional repository that cannot prepare its table is logged at ERROR on `log` with its cause:
// "rejected rows review unavailable", "table phases unavailable", "job findings unavailable".
Repositories OpenRepositories(const std::shared_ptr<store::Store>& store, const sealing::Key& key,
                              const logging::Logger& log);

struct CompositionOptions {
  // Where WARN and ERROR records and the router's recovered failures are reported; the foundation's
  // telemetry client when absent.
  std::shared_ptr<telemetry::Reporter> Reporter;
};

// Cannot fail. The scheduler is built but not started; StartBackground ends the running jobs whose lease
// nobody renews any more, then starts the launch dispatcher on the context it is given.
Composition ComposeService(const Foundation& f, CompositionOptions options = {});

}  // namespace cvx::app
