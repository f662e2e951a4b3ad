// The structure repair of a finished job's destination under /api/transfers: the engines' capabilities, the
// preview of a job's repair plan and its application after the user confirmed the previewed hash, each
// repaired table then recorded as a "schema_repaired" finding of the job. The repairer plans again and
// compares before it changes anything.
//
// The record is built once and shared by every request thread. Per job at most one apply runs at a time (a
// second one is refused at once); previews and the engine list are never blocked. An apply and the writing of
// its findings run under contexts of their own, which the client's departure does not end. Every log record
// stays on the machine (local_only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::api {

// Rebuilds a finished job's source and destination and plans or applies the repair of its tables. The
// handler has checked the job's status. A refusal the user can act on carries a domain::UserMessageError.
// Safe to call from several requests at once.
class SchemaRepairer {
 public:
  virtual ~SchemaRepairer() = default;
  virtual Result<transfer::RepairPlan> Preview(const Context& ctx, const domain::TransferJob& job) = 0;
  // The outcome (with the tables repaired), the plan computed for the application and the error;
  // ErrSchemaRepairPlanChanged and ErrSchemaRepairNotApplicable come with that plan.
  virtual transfer::RepairApplication Apply(const Context& ctx, const domain::TransferJob& job,
                                            const std::string& hash) = 0;
};

// Writes the findings of repaired tables.
class RepairFindingWriter {
 public:
  virtual ~RepairFindingWriter() = default;
  virtual Result<void> AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                                   const std::vector<domain::JobFinding>& findings) = 0;
};

// The store's finding repository as a RepairFindingWriter.
std::shared_ptr<RepairFindingWriter> StoredRepairFindings(std::shared_ptr<store::FindingRepository> repo);

// The "schema_repaired" finding of one repaired table: the kinds summary ("%s (%d)" per kind in order of
// first appearance, joined by ", ") in its message, and {namespace, kinds, steps} as details.
domain::JobFinding RepairFinding(const transfer::RepairedTable& table);

struct SchemaRepairHandlerOptions {
  Duration previewLimit = std::chrono::minutes(5);  // bound to the request
  Duration applyLimit = std::chrono::minutes(15);   // detached from the request
  Duration recordLimit = std::chrono::seconds(30);  // all the findings of one apply, detached
};

// jobs is required; without a repairer previews and applies answer 503; without a finding writer nothing is
// recorded.
std::shared_ptr<SchemaRepairHandler> NewSchemaRepairHandler(std::shared_ptr<store::JobRepository> jobs,
                                                            std::shared_ptr<SchemaRepairer> repairer,
                                                            std::shared_ptr<RepairFindingWriter> findings,
                                                            logging::Logger logger,
                                                            SchemaRepairHandlerOptions options = {});

}  // namespace cvx::api
