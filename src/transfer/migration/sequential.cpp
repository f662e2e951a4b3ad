// Tables one after another: foreign-key orderings of the pipelines, the sequential executor that withholds
// a table whose parent did not complete, the table-start message, and the verification of completed tables.
#include <algorithm>
#include <future>
#include <set>

#include "base/for_each_index.hpp"
#include "base/format.hpp"
#include "transfer/migration/detail/sequential.hpp"
#include "transfer/table/progress.hpp"

namespace cvx::transfer {

namespace {

// Keeps the first pipeline when two share a source name, because emplace does not overwrite. The
// keys are views into the pipelines' own SourceTableName strings, so the index must not outlive
// them.
std::map<std::string_view, TableSettings*> bySourceName(std::span<TableSettings* const> pipelines) {
  std::map<std::string_view, TableSettings*> index;
  for (TableSettings* p : pipelines) index.emplace(p->SourceTableName, p);
  return index;
}

}  // namespace

// Follows the plan level by level and skips names that have no pipeline. With levels {a}, {b} and
// pipelines b, c, a the order is a, b, c: a gets level 0, b gets level 1, and c, absent from the
// plan, has no entry in levels.
pipelineOrder orderPipelinesByPlan(std::span<TableSettings* const> pipelines, const DependencyPlan& plan) {
  const auto index = bySourceName(pipelines);
  pipelineOrder out;
  std::set<const TableSettings*> placed;
  for (std::size_t level = 0; level < plan.Levels.size(); ++level) {
    for (const std::string& name : plan.Levels[level]) {
      auto it = index.find(name);
      // A table named in two levels stays at the first one and is listed once.
      if (it == index.end() || placed.contains(it->second)) continue;
      out.pipelines.push_back(it->second);
      out.levels.insert_or_assign(name, static_cast<int>(level));
      placed.insert(it->second);
    }
  }
  // What the plan did not place follows in input order, including a second pipeline of the same
  // source name, which the index dropped.
  for (TableSettings* p : pipelines) {
    if (!placed.contains(p)) out.pipelines.push_back(p);
  }
  return out;
}

// Depth-first walk that appends a table after its parents: orders, customers becomes customers,
// orders when orders refers to customers. If a and b refer to each other and a comes first, b is
// appended before a.
std::vector<TableSettings*> orderParentsFirst(std::span<TableSettings* const> pipelines, const DependencyPlan& plan) {
  const auto index = bySourceName(pipelines);
  std::vector<TableSettings*> out;
  std::set<const TableSettings*> visited;
  // Marked before its parents are visited, so a cycle ends at the first table seen again.
  std::function<void(TableSettings*)> visit = [&](TableSettings* p) {
    if (!visited.insert(p).second) return;
    if (auto parents = plan.Parents.find(p->SourceTableName); parents != plan.Parents.end()) {
      for (const std::string& parent : parents->second) {
        // A parent without a pipeline in this run is passed over and does not hold its child back.
        if (auto it = index.find(parent); it != index.end()) visit(it->second);
      }
    }
    out.push_back(p);
  };
  for (TableSettings* p : pipelines) visit(p);
  return out;
}

// Stands in for the result when a pipeline returned none. A context that is already done gives
// Cancelled even if an error came with it; the error text is kept either way.
TableResult resultWithoutPipelineResult(const Context& ctx, std::string_view table, const std::optional<Error>& err) {
  TableResult r;
  r.TableName = std::string(table);
  r.Status = ctx.done() ? TableStatus::Cancelled : TableStatus::Failed;
  if (err) r.Errors.push_back(BatchError{.Error = err->text()});
  return r;
}

Pipeline::Outcome tableRunner::runPipeline(const Context& ctx, const TableSettings& table) const {
  // A set ExecutePipeline replaces the real pipeline entirely.
  if (ExecutePipeline) return ExecutePipeline(ctx, Run, table);
  return Pipeline(Run, table).Execute(ctx);
}

// Returns one result per pipeline, in the order given. With a plan, the pipelines must already be
// ordered parents first, since a parent's status is known only once its turn has passed; a null
// plan disables the parent check. Parents and statuses are both looked up by TableName.
std::vector<TableResult> tableRunner::executeSequential(const Context& ctx, std::span<TableSettings* const> pipelines,
                                                        const DependencyPlan* plan) const {
  std::vector<TableResult> results;
  results.reserve(pipelines.size());
  std::map<std::string, std::string, std::less<>> statusByTable;
  for (TableSettings* p : pipelines) {
    const std::string& table = p->TableName;
    if (plan) {
      const std::string* blocker = nullptr;
      if (auto parents = plan->Parents.find(table); parents != plan->Parents.end()) {
        for (const std::string& parent : parents->second) {
          auto seen = statusByTable.find(parent);
          // A parent without a recorded status blocks just like a failed one, whether it comes
          // later in the list or is not part of the run.
          if (seen == statusByTable.end() || seen->second != TableStatus::Completed) {
            blocker = &parent;
            break;
          }
        }
      }
      if (blocker) {
        TableResult r = blockedDependencyResult(ctx, table, *blocker);
        if (r.Status == TableStatus::BlockedDependency) {
          Logger.Warn("table not executed because its parent table did not complete", "table", table, "parent",
                      *blocker, logging::LocalOnly());
        }
        // Recording the blocked status carries the block down: if a fails, its child b is
        // withheld, and then b's child c.
        statusByTable.insert_or_assign(table, r.Status);
        results.push_back(std::move(r));
        continue;
      }
    }
    // After a cancellation the loop goes on, so that each remaining table still gets its own
    // result, without a start message.
    if (ctx.done()) {
      TableResult r;
      r.TableName = table;
      r.Status = TableStatus::Cancelled;
      statusByTable.insert_or_assign(table, r.Status);
      results.push_back(std::move(r));
      continue;
    }
    emitTableStarted(table);
    Pipeline::Outcome outcome = runPipeline(ctx, *p);
    // A result delivered together with an error is used as it is; the error is then only logged,
    // and the next table runs.
    TableResult r = outcome.Table ? std::move(*outcome.Table) : resultWithoutPipelineResult(ctx, table, outcome.Err);
    statusByTable.insert_or_assign(table, r.Status);
    if (outcome.Err) {
      Logger.Error("table transfer failed, continuing with remaining tables", "table", table, "error", *outcome.Err,
                   logging::LocalOnly());
    }
    results.push_back(std::move(r));
  }
  return results;
}

void completedTablesCheck::run(const Context& ctx, std::span<const driver::TableSchema> schemas,
                               MigrationReport& report) const {
  for (TableVerification& v : verify(ctx, completed(schemas, report))) report.Verifications.push_back(std::move(v));
}

// Keeps the schemas' order. The pointers refer into the caller's span, which must outlive the
// list.
std::vector<const driver::TableSchema*> completedTablesCheck::completed(std::span<const driver::TableSchema> schemas,
                                                                        const MigrationReport& report) const {
  std::vector<const driver::TableSchema*> out;
  for (const driver::TableSchema& schema : schemas) {
    if (std::ranges::any_of(report.TableResults, [&](const TableResult& r) {
          return r.TableName == schema.Name && r.Status == TableStatus::Completed;
        }))
      out.push_back(&schema);
  }
  return out;
}

// Gives one record per table, at the same index. A table that cannot be verified yields a Failed
// record and does not stop the others.
std::vector<TableVerification> completedTablesCheck::verify(
    const Context& ctx, std::span<const driver::TableSchema* const> completed) const {
  const VerificationEngine engine(SourceDrv, TargetDrv, Logger);
  auto failedRecord = [](const std::string& table) {
    TableVerification v;
    v.TableName = table;
    v.Status = VerificationStatus::Failed;
    return v;
  };
  auto verifyOne = [&](const driver::TableSchema& schema) {
    const std::string targetName = Config.EffectiveTargetObjectName(schema.Name);
    Result<target::ObjectRef> object = Config.ResolvedDestination
                                           ? Config.ResolvedDestination->Object(targetName)
                                           : Result<target::ObjectRef>(fail("no resolved destination"));
    if (!object) {
      Logger.Warn("verification failed for table", "table", schema.Name, "target_object", targetName, "error",
                  errorf("resolve verification target: %w", object.error()));
      return failedRecord(schema.Name);
    }
    // The key ranges are read while the counts run; they are compared after them.
    const std::optional<driver::ColumnInfo> key = singleIntegerPrimaryKey(schema);
    // Declared after key and object, which the task captures by reference, so it is destroyed
    // before them. The destructor of a std::async future waits for its task, which keeps those
    // references valid on the early return below.
    std::future<Result<std::pair<keyRange, keyRange>>> ranges;
    if (key && target::ValidateObjectRef(*object)) {
      ranges = std::async(std::launch::async, [&engine, &ctx, &schema, &key, &object] {
        return engine.readKeyRanges(ctx, schema.Name, key->Name, *object);
      });
    }
    Result<TableVerification> verified = engine.VerifyTable(ctx, schema.Name, *object, Config.ChecksumVerification);
    if (!verified) {
      Logger.Warn("verification failed for table", "table", schema.Name, "error", verified.error());
      return failedRecord(schema.Name);
    }
    // get() waits for the range read to end. The future is not valid when no read was started.
    if (ranges.valid()) engine.recordKeyRanges(schema, *key, ranges.get(), &*verified);
    return std::move(*verified);
  };
  // The tables are verified as many at a time as the run has workers; their records keep the schemas' order.
  std::vector<TableVerification> verified(completed.size());
  // The vector has its full size beforehand and each call writes only its own slot, so the workers
  // need no lock.
  forEachIndex(completed.size(), Config.EffectiveWorkerCount(),
               [&](std::size_t i) { verified[i] = verifyOne(*completed[i]); });
  return verified;
}

// Creates the tracker at most once, and only when there is a hub to report to.
void FullMigration::ensureProgress() {
  if (!Tables.Progress && Tables.Hub) Tables.Progress = NewProgressTracker(Tables.Hub, std::chrono::milliseconds(500));
}

void tableRunner::emitTableStarted(std::string_view table) const {
  if (!Run.Progress || Run.JobID.empty()) return;
  ProgressEvent event;
  event.JobID = Run.JobID;
  event.TableName = std::string(table);
  event.Phase = "transfer";
  Run.Progress->ForceReport(std::move(event));
}

// The event carries no table name, since a phase concerns the whole run. The tracker is created
// first, so the first phase can already be reported.
void FullMigration::emitPhase(std::string_view phase) {
  ensureProgress();
  if (!Tables.Progress || Tables.JobID.empty()) return;
  ProgressEvent event;
  event.JobID = Tables.JobID;
  event.Phase = std::string(phase);
  Tables.Progress->ForceReport(std::move(event));
}

}  // namespace cvx::transfer
