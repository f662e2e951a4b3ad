/*
 * Turns a finished migration report into stored job records and the texts and events built from a
 * job's end. For the table results, the calling thread converts each table and queues it, while
 * one persister thread writes the row with its children and sends back an outcome. The caller then
 * takes as many outcomes as the report has tables, so each table must yield exactly one, whether
 * it was stored, failed or never reached the persister. The job-level writes, the failure summary,
 * the completion event and the log attributes are separate functions that share no state with that
 * exchange.
 */
#include "jobs/results.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.hpp"

namespace cvx::jobs {
namespace {

// A queue between the execution and the persister, closed by its one writer.
template <class T>
class Queue {
 public:
  // The queue has no size limit, so a push never waits for the reader. The lock is dropped before
  // the notify, so the woken thread does not run straight into a held mutex.
  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  // The flag is set under the mutex because a Pop that has just tested its condition and is about
  // to sleep would otherwise miss the wake-up and wait forever. Items already queued stay and are
  // still handed out.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next item; nullopt once closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    // The condition is tested again after every wake-up, so a spurious one only goes back to
    // waiting.
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Empty here means closed as well. Items go first: a queue closed with two items left gives
    // both, then nullopt on every later call.
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  // Guarded by mu_ like items_, and never set back to false.
  bool closed_ = false;
};

// An absent err means that the table's result row was stored. Failed writes of its rejected rows,
// phases or findings are only logged and do not show here.
struct TableOutcome {
  std::string table;
  std::optional<Error> err;
};

// A table blocked by a dependency counts as failed. Every status not named here is stored as
// Completed, so a new status that means failure must be added to this function.
domain::JobStatus StoredTableStatus(std::string_view status) {
  if (status == transfer::TableStatus::Failed || status == transfer::TableStatus::BlockedDependency) {
    return domain::JobStatus(domain::JobStatus::Failed);
  }
  if (status == transfer::TableStatus::Cancelled) return domain::JobStatus(domain::JobStatus::Cancelled);
  return domain::JobStatus(domain::JobStatus::Completed);
}

// Copies a finding while forcing severity and status into the two values accepted for each, so
// that an unexpected one shows up as open work instead of being taken as settled.
domain::JobFinding StoredFinding(const std::string& table, const transfer::TableFinding& f) {
  domain::JobFinding out;
  out.TableName = table;
  out.Kind = domain::FindingKind(f.Kind);
  out.Message = f.Message;
  out.Details = f.Details;
  std::string severity = f.Severity;
  std::string status = f.Status;
  // An unrecognised severity overrides the status too: such a finding marked Applied is stored as
  // ActionRequired and Open.
  if (severity != domain::FindingSeverity::Adapted && severity != domain::FindingSeverity::ActionRequired) {
    severity = domain::FindingSeverity::ActionRequired;
    status = domain::FindingStatus::Open;
  }
  // Only matters when the severity was recognised, since the branch above has already set Open
  // otherwise.
  if (status != domain::FindingStatus::Applied && status != domain::FindingStatus::Open) {
    status = domain::FindingStatus::Open;
  }
  out.Severity = domain::FindingSeverity(severity);
  out.Status = domain::FindingStatus(status);
  return out;
}

// One table's result row, then its children once the row is stored.
TableOutcome StoreTable(const Context& ctx, const tableResultWrite& w, const domain::ExecutionClaim& claim,
                        const logging::Logger& logger, const JobResultStores& stores) {
  const std::string& jobID = w.result.JobID;
  const std::string& table = w.result.TableName;
  // The row goes first, and its failure ends the table here, so no children are written for a row
  // that was refused.
  auto added = stores.Jobs->AddTableResult(ctx, w.result, claim);
  if (!added) return {table, added.error()};
  // From here on a failure is logged and the next kind of record is still tried; the outcome stays
  // a success. An empty list makes no store call.
  if (stores.RejectedRows && !w.rejected.empty()) {
    if (auto r = stores.RejectedRows->ReplaceForTable(ctx, jobID, table, w.rejected, claim); !r) {
      logger.Error("failed to persist rejected rows", logging::LocalOnly(), "error", r.error().text());
    }
  }
  // Phases are an optional value, not a list: their presence alone decides whether they are
  // written.
  if (stores.Phases && w.phases) {
    if (auto r = stores.Phases->ReplaceForTable(ctx, jobID, table, *w.phases, claim); !r) {
      logger.Error("failed to persist table phases", logging::LocalOnly(), "error", r.error().text());
    }
  }
  if (stores.Findings && !w.findings.empty()) {
    if (auto r = stores.Findings->ReplaceForTable(ctx, jobID, table, w.findings, claim); !r) {
      logger.Error("failed to persist job findings", logging::LocalOnly(), "error", r.error().text());
    }
  }
  return {table, std::nullopt};
}

// Stores each queued table until the queue is closed, one outcome per table.
void tableResultPersister(Queue<tableResultWrite>& writes, Queue<TableOutcome>& outcomes,
                          const domain::ExecutionClaim& claim, const logging::Logger& logger,
                          const JobResultStores& stores) {
  const Context ctx = Context::background();
  while (auto w = writes.Pop()) {
    try {
      outcomes.Push(StoreTable(ctx, *w, claim, logger, stores));
    } catch (const std::exception& e) {
      // The execution waits for one outcome per table: an exception becomes this table's error.
      outcomes.Push({w->result.TableName, Error(std::string("panic: ") + e.what())});
    } catch (...) {
      outcomes.Push({w->result.TableName, Error("panic: unknown exception")});
    }
  }
}

}  // namespace

// Builds the records without touching the store, so it can run on the calling thread while the
// persister is busy with earlier tables.
Result<tableResultWrite> TableResultWriteOf(const transfer::TableResult& table, const transfer::MigrationConfig& config,
                                            const std::string& jobID) {
  // Without a resolved destination a default-constructed one is used, and Object and View below
  // decide whether that is an error.
  const target::ResolvedDestination destination = config.ResolvedDestination.value_or(target::ResolvedDestination{});
  // The target object may be named differently from the table. The result stays filed under
  // table.TableName; the name found here goes only into the Target fields.
  auto object = destination.Object(config.EffectiveTargetObjectName(table.TableName));
  if (!object) return fail(errorf("resolve persisted target result %q: %w", table.TableName, object.error()));
  auto view = destination.View();
  if (!view) return fail(errorf("view persisted target result %q: %w", table.TableName, view.error()));

  tableResultWrite w;
  domain::JobTableResult& r = w.result;
  r.JobID = jobID;
  r.TableName = table.TableName;
  r.Status = StoredTableStatus(table.Status);
  r.RowsRead = table.RowsRead;
  r.RowsWritten = table.RowsWritten;
  // Integer division drops the remainder: 1,500,000 becomes 1, and anything below 1,000,000
  // becomes 0.
  r.DurationMs = table.DurationMs / 1'000'000;  // the table's duration is in nanoseconds
  // The row has room for one error, so only the first is kept; with no errors both fields keep
  // their defaults.
  if (!table.Errors.empty()) {
    r.ErrorMessage = table.Errors.front().Error;
    r.ErrorSQL = table.Errors.front().SQL;
  }
  r.TargetCatalog = object->Catalog();
  r.TargetNamespace = object->Namespace();
  r.TargetObject = object->Name();
  r.TargetDisplayName = view->DisplayName + "." + object->Name();
  for (const transfer::RejectedRow& row : table.RejectedRows) {
    domain::RejectedRow out;
    out.TableName = table.TableName;
    out.RowNumber = row.RowNumber;
    out.Key = row.Key;
    out.Values = row.Values;
    out.Category = row.Category;
    out.Column = row.Column;
    out.Error = row.Error;
    out.Recommendation = row.Recommendation;
    out.Replayable = row.Replayable;
    w.rejected.push_back(std::move(out));
  }
  for (const transfer::TableFinding& f : table.Findings) w.findings.push_back(StoredFinding(table.TableName, f));
  w.phases = table.Phases;
  return w;
}

RowTotals PersistTableResults(const transfer::MigrationReport& report, const transfer::MigrationConfig& config,
                              const std::string& jobID, const domain::ExecutionClaim& claim,
                              const logging::Logger& logger, const JobResultStores& stores) {
  // The declaration order matters. Locals are destroyed in reverse, so the guard below joins the
  // thread before the thread object and the two queues it refers to go away. Destroying a thread
  // that is still joinable would terminate the process.
  Queue<tableResultWrite> writes;
  Queue<TableOutcome> outcomes;
  std::thread persister([&] { tableResultPersister(writes, outcomes, claim, logger, stores); });
  // On every way out the persister is let go and waited for; closing twice is harmless.
  struct Finish {
    Queue<tableResultWrite>& writes;
    std::thread& persister;
    ~Finish() {
      writes.Close();
      persister.join();
    }
  } finish{writes, persister};
  RowTotals totals;
  for (const transfer::TableResult& table : report.TableResults) {
    // Added before the conversion, because the continue below would otherwise leave out a table
    // that cannot be named.
    totals.RowsRead += table.RowsRead;
    totals.RowsWritten += table.RowsWritten;
    auto w = TableResultWriteOf(table, config, jobID);
    if (!w) {
      // Stands in for the outcome the persister will never send for this table; without it the
      // loop below would wait forever.
      outcomes.Push({table.TableName, w.error()});
      continue;
    }
    writes.Push(std::move(*w));
  }
  // Closed before the outcomes are collected, so the persister can finish as soon as it has
  // drained the queue.
  writes.Close();
  // Ends by count, since outcomes is never closed. With three tables of which one cannot be named,
  // one outcome comes from this thread and two from the persister. They may arrive out of report
  // order, which is why each carries its table's name.
  for (std::size_t i = 0; i < report.TableResults.size(); ++i) {
    auto outcome = outcomes.Pop();
    if (outcome && outcome->err) {
      logger.Error("failed to persist table result", "table", outcome->table, "error", outcome->err->text());
    }
  }
  return totals;
}

// A run error takes precedence over everything in the report, so the table counts do not appear
// beside it.
std::string transferJobFailureSummary(const transfer::MigrationReport* report, const std::optional<Error>& err) {
  if (err) return err->text();
  if (report == nullptr || report->TablesFailed == 0) return "";
  std::string summary = cvx::sprintf("%d table(s) failed, %d completed", report->TablesFailed, report->TablesSucceeded);
  if (report->Errors.empty()) return summary;
  constexpr std::size_t kShown = 5;
  summary += ": ";
  for (std::size_t i = 0; i < report->Errors.size() && i < kShown; ++i) {
    if (i > 0) summary += "; ";
    summary += report->Errors[i];
  }
  // Exactly five errors get no suffix. With seven, the first five are listed and the text ends in
  // "; +2 more".
  if (report->Errors.size() > kShown) {
    summary += cvx::sprintf("; +%d more", static_cast<std::int64_t>(report->Errors.size() - kShown));
  }
  return summary;
}

Result<void> StoreResultSnapshotWriter::UpdateResults(const Context& ctx, const std::string& jobID,
                                                      std::int64_t rowsRead, std::int64_t rowsWritten,
                                                      std::int64_t durationMs, const std::string& summary,
                                                      const domain::ExecutionClaim& claim) {
  return jobs_.UpdateResults(ctx, jobID, rowsRead, rowsWritten, durationMs, summary, claim);
}

Result<void> StoreResultSnapshotWriter::UpdateVerification(
    const Context& ctx, const std::string& jobID, const std::vector<domain::JobTableVerification>& verifications,
    const domain::ExecutionClaim& claim) {
  return jobs_.UpdateVerification(ctx, jobID, verifications, claim);
}

// The two writes are independent: the verifications are tried even when the totals were refused.
// The context is a fresh one, so cancelling the job does not stop them.
void persistJobResultSnapshot(jobResultSnapshotWriter& writer, const std::string& jobID, std::int64_t rowsRead,
                              std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                              const transfer::MigrationReport* report, const domain::ExecutionClaim& claim) {
  const Context ctx = Context::background();
  (void)writer.UpdateResults(ctx, jobID, rowsRead, rowsWritten, durationMs, summary, claim);  // ignored while recording
  if (report != nullptr) {
    (void)writer.UpdateVerification(ctx, jobID, jobVerificationsFromReport(report), claim);  // likewise
  }
}

std::vector<domain::JobTableVerification> jobVerificationsFromReport(const transfer::MigrationReport* report) {
  std::vector<domain::JobTableVerification> out;
  if (report == nullptr) return out;
  // Read once before the loop, so all rows of one report carry the same time.
  const Instant checkedAt = cvx::now();
  for (const transfer::TableVerification& v : report->Verifications) {
    domain::JobTableVerification j;
    j.TableName = v.TableName;
    j.Status = v.Status;
    j.SourceCount = v.SourceCount;
    j.TargetCount = v.TargetCount;
    j.Difference = v.Difference;
    j.CheckedAt = checkedAt;
    j.KeyRangeMatch = v.KeyRangeMatch;
    j.KeyColumn = v.KeyColumn;
    j.SourceKeyMin = v.SourceKeyMin;
    j.SourceKeyMax = v.SourceKeyMax;
    j.TargetKeyMin = v.TargetKeyMin;
    j.TargetKeyMax = v.TargetKeyMax;
    out.push_back(std::move(j));
  }
  return out;
}

json::Json JobCompletionEvent(const domain::TransferJob& job) {
  json::Json m = json::Json::object();
  m["type"] = "completion";
  m["job_id"] = job.ID;
  m["status"] = job.Status.str();
  m["total_rows_read"] = job.TotalRowsRead;
  m["total_rows_written"] = job.TotalRowsWritten;
  m["duration_ms"] = job.DurationMs;
  m["tables_succeeded"] = job.TablesSucceeded;
  m["tables_failed"] = job.TablesFailed;
  // The key is left out, not sent empty, so a reader must test for its presence.
  if (!job.ErrorSummary.empty()) m["error_summary"] = job.ErrorSummary;
  return m;
}

// The "duration" attribute is a plain integer in milliseconds, though its name does not carry the
// unit.
std::vector<logging::Attr> transferJobTelemetryArgs(const std::string& jobID, const std::string& modelID,
                                                    const std::string& source, const std::string& target,
                                                    std::int64_t tables, std::int64_t durationMs) {
  return {{"job_id", logging::Value(jobID)},  {"model_id", logging::Value(modelID)},
          {"source", logging::Value(source)}, {"target", logging::Value(target)},
          {"tables", logging::Value(tables)}, {"duration", logging::Value(durationMs)}};
}

}  // namespace cvx::jobs
