/*
 * Carries one claimed transfer job from its sealed snapshot to its recorded status. The order is
 * fixed: decode the snapshot and load both connections, connect, settle or run the destination
 * actions, migrate, store the results. A step that fails records its own status and ends the run,
 * while guardStatus_ holds what an escaping exception would write. Two recorders accompany the
 * migration, one summing row totals from progress messages, the other keeping each table's
 * effects; both write under the job's claim. Each call of the start function builds a new
 * execution over shared collaborators.
 */
#include "logging/step_timer.hpp"
#include "jobs/execution.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>

#include "assurance/plan.hpp"
#include "assurance/preflight.hpp"
#include "assurance/probes.hpp"
#include "assurance/revalidation.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "jobs/destination_actions.hpp"
#include "jobs/migration_snapshot.hpp"
#include "jobs/results.hpp"
#include "logging/log.hpp"
#include "store/schema_repo.hpp"
#include "transfer/table/progress.hpp"

namespace cvx::jobs {
namespace {

using assurance::PlannedAction;

// The preparation steps write "failed" for an end before this run's first destination action, and
// "interrupted" from there on or when an earlier attempt's action stays uncertain.
constexpr std::string_view kFailed = domain::JobStatus::Failed;
constexpr std::string_view kInterrupted = domain::JobStatus::Interrupted;

// Asked after a cancelled run, to tell a job that the store already holds as ended from one still
// marked as running.
bool isFinalJobStatus(const domain::JobStatus& s) {
  return s == domain::JobStatus::Completed || s == domain::JobStatus::Partial || s == domain::JobStatus::Failed ||
         s == domain::JobStatus::Cancelled || s == domain::JobStatus::Interrupted;
}

// Probes in flight at once on the destination's pool: the connections they open stay for the tables.
constexpr int kProbesAtOnce = 4;

// The read-only preflight backend over the destination adapter's current pool.
std::shared_ptr<assurance::ReadOnlyPreflightBackend> PreflightBackend(const target::Dialect& dialect,
                                                                      driver::Driver& destination) {
  // The pool is taken once, when the backend is built. After the destination reconnects, a new
  // backend is needed, which is why PrepareDestination builds one for each check.
  std::shared_ptr<sql::DB> db = destination.DB();
  auto probe = assurance::NewSQLPermissionProbe(dialect, std::make_shared<assurance::SQLDBPermissionQueryer>(db));
  // SQLite's one connection answers one question at a time.
  if (dialect != target::Dialect::SQLite) probe->SetConcurrency(kProbesAtOnce);
  return assurance::NewSQLPreflightBackend(
      assurance::NewSQLObjectInspector(dialect, std::make_shared<assurance::SQLDBObjectExistenceQueryer>(db)),
      std::move(probe));
}

// Without a migration report the totals and table counts are sent as zeros; only the summary is
// left out when empty.
json::Json CompletionEvent(const std::string& jobID, const std::string& status, const RowTotals& totals,
                           std::int64_t durationMs, std::int64_t succeeded, std::int64_t failed,
                           const std::string& summary) {
  json::Json m = json::Json::object();
  m["type"] = "completion";
  m["job_id"] = jobID;
  m["status"] = status;
  m["total_rows_read"] = totals.RowsRead;
  m["total_rows_written"] = totals.RowsWritten;
  m["duration_ms"] = durationMs;
  m["tables_succeeded"] = succeeded;
  m["tables_failed"] = failed;
  if (!summary.empty()) m["error_summary"] = summary;
  return m;
}

// Passes every message on, and keeps the job's row totals as the progress messages give them, written to the
// store at most every two seconds while the job runs: the job's record shows the rows so far.
class ProgressRecorder final : public logging::Broadcaster {
 public:
  // The repository is a plain pointer that is used without a test, so it must be set and outlive
  // the recorder; the inner broadcaster may be null.
  ProgressRecorder(std::shared_ptr<logging::Broadcaster> inner, store::JobRepository* jobs, std::string jobID,
                   domain::ExecutionClaim claim)
      : inner_(std::move(inner)), jobs_(jobs), jobID_(std::move(jobID)), claim_(std::move(claim)) {}

  void Broadcast(const json::Json& message) override {
    // Forwarded before the filter and outside the lock, so other kinds of message pass too, and a
    // thread writing totals does not hold up what other threads forward.
    if (inner_) inner_->Broadcast(message);
    if (!message.is_object() || message.value("type", std::string()) != "progress") return;
    const std::string table = message.value("table_name", std::string());
    if (table.empty()) return;
    std::lock_guard lock(mu_);
    Figures& f = tables_[table];
    // The larger figure wins, so a late message cannot lower a total: 5000 followed by 4000 stays
    // 5000.
    f.read = std::max(f.read, message.value("rows_read", std::int64_t{0}));
    f.written = std::max(f.written, message.value("rows_written", std::int64_t{0}));
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWrite_ < std::chrono::seconds(2)) return;
    // Set before the write, so a failed write also waits two seconds for its next chance. Nothing
    // is lost in between, because each write sums all tables afresh: 300 rows in one and 200 in
    // another are stored as 500.
    lastWrite_ = now;
    std::int64_t read = 0, written = 0;
    for (const auto& [name, figures] : tables_) {
      read += figures.read;
      written += figures.written;
    }
    (void)jobs_->UpdateRunningTotals(Context::background(), jobID_, read, written, claim_);  // the next one retries
  }

 private:
  struct Figures {
    std::int64_t read = 0;
    std::int64_t written = 0;
  };
  std::shared_ptr<logging::Broadcaster> inner_;
  store::JobRepository* jobs_;
  const std::string jobID_;
  const domain::ExecutionClaim claim_;
  std::mutex mu_;
  std::map<std::string, Figures> tables_;
  std::chrono::steady_clock::time_point lastWrite_{};
};

// Keeps what each table has done to the destination as the tables tell it, and writes it to the store: a
// drop, a creation or the start of an append at once, as well as a table's end; the rows committed at most
// every two seconds, by a task of its own, so that a table held up keeps its last figures stored. Writes are
// fenced by the job's claim; a refused or failed write is dropped, the next one carries the figures again.
class TableProgressRecorder {
 public:
  TableProgressRecorder(store::TableProgressRepository* repo, std::string jobID, domain::ExecutionClaim claim)
      : repo_(repo), jobID_(std::move(jobID)), claim_(std::move(claim)) {
    // Without a repository no task starts, Tell returns at once and the final Flush finds nothing
    // to write.
    if (repo_) flusher_ = std::jthread([this](std::stop_token stop) { FlushEvery(stop); });
  }
  // Stops the task and writes what is left.
  ~TableProgressRecorder() {
    // Joined by hand, not left to the destructor of the thread member, so that the last Flush
    // below comes after the task has ended.
    if (flusher_.joinable()) {
      flusher_.request_stop();
      flusher_.join();
    }
    Flush();
  }
  TableProgressRecorder(const TableProgressRecorder&) = delete;
  TableProgressRecorder& operator=(const TableProgressRecorder&) = delete;

  void Tell(const transfer::TableEffect& e) {
    if (!repo_) return;
    using Kind = transfer::TableEffect::Kind;
    {
      std::lock_guard lock(mu_);
      Entry& entry = tables_[e.TableName];
      store::TableProgress& p = entry.progress;
      p.TableName = e.TableName;
      switch (e.What) {
        // These flags are only ever set, so a table that was dropped and then created keeps both
        // marks.
        case Kind::Dropped: p.Dropped = true; break;
        case Kind::Created: p.Created = true; break;
        case Kind::Appending: p.Appended = true; break;
        case Kind::Emptied: p.Emptied = true; break;
        case Kind::Committed:
        case Kind::Finished:
          // The end of a table also carries row figures, hence the shared case; the maximum keeps
          // a smaller, later figure from undoing progress already told.
          p.RowsRead = std::max(p.RowsRead, e.RowsRead);
          p.RowsCommitted = std::max(p.RowsCommitted, e.RowsCommitted);
          if (e.What == Kind::Finished) p.Status = FinishedStatus(e.Status);
          break;
      }
      entry.dirty = true;
    }
    // Called after mu_ is released: Flush locks it again, and doing so while still holding it
    // would deadlock. Commits are left to the periodic task, which spares the store a write for
    // each of them.
    if (e.What != Kind::Committed) Flush();
  }

 private:
  struct Entry {
    store::TableProgress progress;
    bool dirty = false;
  };

  // Folds table statuses into the job's vocabulary: a table blocked by a dependency counts as
  // failed, and whatever is neither failed nor cancelled counts as completed.
  static std::string FinishedStatus(std::string_view status) {
    if (status == transfer::TableStatus::Failed || status == transfer::TableStatus::BlockedDependency)
      return std::string(domain::JobStatus::Failed);
    if (status == transfer::TableStatus::Cancelled) return std::string(domain::JobStatus::Cancelled);
    return std::string(domain::JobStatus::Completed);
  }

  void FlushEvery(const std::stop_token& stop) {
    // This mutex guards no data; the wait merely requires a lock. The stop token ends the wait
    // early, so the destructor need not sit out the two seconds.
    std::mutex waitMu;
    std::condition_variable_any wake;
    std::unique_lock lock(waitMu);
    for (;;) {
      (void)wake.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });  // only time or stop end it
      // Leaves without flushing, since the destructor writes what remains once the task is joined.
      if (stop.stop_requested()) return;
      Flush();
    }
  }

  // Writes the tables changed since their last write; one writer at a time, so an older figure never lands
  // after a newer one.
  void Flush() {
    // Held across both the copying and the store writes, while mu_ covers the copying only, so
    // tables can go on telling their effects during a slow write. The order is writeMu_ first,
    // then mu_.
    std::lock_guard writing(writeMu_);
    std::vector<store::TableProgress> changed;
    {
      std::lock_guard lock(mu_);
      for (auto& [name, entry] : tables_) {
        if (!entry.dirty) continue;
        changed.push_back(entry.progress);
        // Cleared before the write, not after it: a change that arrives while the store is busy
        // marks the entry again and is picked up by the next flush.
        entry.dirty = false;
      }
    }
    for (const store::TableProgress& p : changed) {
      (void)repo_->Record(Context::background(), jobID_, p, claim_);  // the next change writes it again
    }
  }

  store::TableProgressRepository* repo_;
  const std::string jobID_;
  const domain::ExecutionClaim claim_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::map<std::string, Entry> tables_;
  std::jthread flusher_;
};

// One call of the start function.
class JobExecution {
 public:
  // Collaborators, context and job are held by reference and must outlive the execution. The
  // effects repository is dereferenced here and has to be set. A job without a lease end gets a
  // default instant in its claim.
  JobExecution(const JobExecutionCollaborators& c, const Context& ctx, const domain::TransferJob& job)
      : c_(c),
        ctx_(ctx),
        job_(job),
        claim_{job.ExecutionOwner, job.ExecutionFence, job.ExecutionLeaseUntil.value_or(Instant{})},
        logger_(logging::Default().With("job_id", job.ID, "model_id", job.ModelID)),
        journal_(*c.Effects) {}
  ~JobExecution() {
    // Only adapters whose connection succeeded are stored in these members; a null one was never
    // reached.
    for (const auto& adapter : {source_, destination_}) {
      if (adapter) (void)adapter->Close();  // nothing is left to report it to
    }
  }
  JobExecution(const JobExecution&) = delete;
  JobExecution& operator=(const JobExecution&) = delete;

  // The steps, with the panic guard around them.
  void Run() {
    // Stops exceptions here, so that the caller's task sees a normal return and the job still gets
    // a status.
    try {
      logger_.Info("[transfer] jobExecFn STARTED");
      Execute();
    } catch (const std::exception& e) {
      Panicked(e.what());
    } catch (...) {
      Panicked("unknown exception");
    }
  }

 private:
  // Writes the summary, when one is named, then the status: a reader that sees the final status sees its
  // summary too. Store errors are ignored while recording.
  void Record(std::string_view status, std::optional<std::string> summary) {
    // A background context, because these writes must also go through when the job's own context
    // is already cancelled.
    const Context bg = Context::background();
    if (summary) (void)c_.Jobs->UpdateResults(bg, job_.ID, 0, 0, 0, *summary, claim_);  // ignored while recording
    (void)c_.Jobs->UpdateStatus(bg, job_.ID, std::string(status), claim_);              // likewise
  }
  // The log line and the stored summary are separate texts. Passing nullopt as the summary skips
  // UpdateResults, so only the status is written; with a summary, the totals go in as zeros.
  void FailWith(std::string_view message, const Error& err, std::string_view status,
                std::optional<std::string> summary) {
    logger_.Error(message, "error", err.text());
    Record(status, std::move(summary));
  }

  void Panicked(const std::string& what) {
    logger_.Error("[PANIC] jobExecFn panicked", "recover", what);
    // Read at the moment of the exception, so the status depends on how far the run had come.
    Record(guardStatus_, "panic: " + what);
  }

  // A factory among the collaborators replaces the default one for both ends of the transfer.
  Result<std::unique_ptr<driver::Driver>> NewDriverFor(std::string_view sgbd) {
    return c_.NewDriver ? c_.NewDriver(sgbd) : driver::NewDriver(sgbd);
  }

  // What the sealed records give: the decoded snapshot, both connections as stored now, the configuration
  // and the sealed transfer-schema repository.
  struct PreparedRun {
    assurance::ExecutionSnapshot snapshot;
    domain::Connection source;
    domain::Connection destination;
    SnapshotMigration built;
    std::shared_ptr<domain::TransferSchemaRepository> schemas;
  };

  void Execute();
  std::optional<PreparedRun> LoadSnapshot();
  std::optional<DestinationBootstrap> ConnectBoth(PreparedRun& run);
  bool PrepareDestination(const PreparedRun& run, const DestinationBootstrap& bootstrap);
  bool RunActionBatch(const ActionBatch& batch, std::string_view message);
  void RunAndRecord(const SnapshotMigration& built, std::shared_ptr<domain::TransferSchemaRepository> schemas);
  Result<void> EmptyChosenTables(const transfer::MigrationConfig& cfg, TableProgressRecorder& progress);

  const JobExecutionCollaborators& c_;
  const Context& ctx_;
  const domain::TransferJob& job_;
  const domain::ExecutionClaim claim_;
  const logging::Logger logger_;
  std::string guardStatus_{kFailed};  // what a panic of the current step writes

  assurance::DestinationPlan plan_;
  StoreEffectJournal journal_;
  // Set once connected; closed on every way out.
  std::shared_ptr<driver::Driver> source_;
  std::shared_ptr<driver::Driver> destination_;
};

void JobExecution::Execute() {
  logging::StepTimer loading(logger_, "load snapshot");
  auto prepared = LoadSnapshot();
  // An empty or false result means the step has already logged and recorded its failure, so
  // nothing more is written here.
  if (!prepared) return;
  loading.done();
  logging::StepTimer connecting(logger_, "connect both");
  auto bootstrap = ConnectBoth(*prepared);
  if (!bootstrap) return;
  connecting.done();
  logging::StepTimer preparing(logger_, "prepare destination");
  if (!PrepareDestination(*prepared, *bootstrap)) return;
  preparing.done();
  RunAndRecord(prepared->built, std::move(prepared->schemas));
}

std::optional<JobExecution::PreparedRun> JobExecution::LoadSnapshot() {
  // No database of the transfer is opened in this step, which is why each of its exits records
  // "failed".
  if (!job_.ExecutionSnapshot) {
    const std::string text = "missing persisted destination execution snapshot";
    logger_.Error(text);
    Record(kFailed, text);
    return std::nullopt;
  }
  const domain::JobExecutionSnapshot& execution = *job_.ExecutionSnapshot;
  // Turned back into text because the decoder takes the document as text together with its hash;
  // an absent document is passed as an empty string.
  const std::string sealed = execution.ResolvedDestination ? json::dump(*execution.ResolvedDestination) : std::string();
  auto snapshot = assurance::DecodeExecutionSnapshot(sealed, execution.DestinationPlanHash);
  if (!snapshot) {
    FailWith("invalid persisted execution plan", snapshot.error(), kFailed,
             "invalid persisted execution plan: " + snapshot.error().text());
    return std::nullopt;
  }
  // Kept as a member because the later steps take the dialect, the hash and the planned actions
  // from it.
  plan_ = snapshot->Plan;

  // The id comes from the sealed plan, but the record is read as it stands now; its revision is
  // handed to the preflight request later.
  auto sourceConn = c_.Connections->GetForConnect(ctx_, plan_.SourceConnectionID);
  if (!sourceConn) {
    FailWith("failed to load source connection", sourceConn.error(), kFailed,
             "failed to load source connection: " + sourceConn.error().text());
    return std::nullopt;
  }
  auto destConn = c_.Connections->GetForConnect(ctx_, plan_.TargetConnectionID);
  if (!destConn) {
    FailWith("failed to load destination connection", destConn.error(), kFailed,
             "failed to load destination connection: " + destConn.error().text());
    return std::nullopt;
  }

  auto built = buildMigrationFromSnapshot(job_.AuditSnapshot, execution, *sourceConn, *destConn);
  if (!built) {
    FailWith("invalid immutable execution snapshot", built.error(), kFailed, built.error().text());
    return std::nullopt;
  }
  const domain::TransferAuditSnapshot& audit = *job_.AuditSnapshot;
  // Bound to both the schema's id and its update time, so a schema changed since the job was
  // sealed is not used in place of the sealed one.
  auto schemas = store::NewSealedTransferSchemaRepository(ctx_, c_.TransferSchemas.get(), job_.ModelID,
                                                          audit.ActiveSchemaID, audit.ActiveSchemaUpdatedAt);
  if (!schemas) {
    FailWith("sealed transfer schema is unavailable or stale", schemas.error(), kFailed, schemas.error().text());
    return std::nullopt;
  }

  const transfer::MigrationConfig& cfg = built->Config;
  logger_.Info("[debug] building migration", "source_sgbd", cfg.Source.SGBDType.str(), "source_host", cfg.Source.Host,
               "source_db", cfg.Source.Database, "source_hfsql_mode", cfg.Source.HFSQLMode.str(), "target_sgbd",
               cfg.Target.SGBDType.str(), "target_db", cfg.Target.Database);
  return PreparedRun{std::move(*snapshot), std::move(*sourceConn), std::move(*destConn), std::move(*built),
                     std::move(*schemas)};
}

// The source is connected first, so a failure there leaves the destination unopened. The run is
// taken as mutable because the target settings are adjusted below and used again for the
// reconnect.
std::optional<DestinationBootstrap> JobExecution::ConnectBoth(PreparedRun& run) {
  transfer::MigrationConfig& cfg = run.built.Config;
  auto sourceDriver = NewDriverFor(cfg.Source.SGBDType.str());
  if (!sourceDriver) {
    FailWith("failed to create source driver", sourceDriver.error(), kFailed,
             "failed to create source driver: " + sourceDriver.error().text());
    return std::nullopt;
  }
  logging::StepTimer sourceConnect(logger_, "connect source");
  if (auto r = (*sourceDriver)->Connect(ctx_, cfg.Source); !r) {
    FailWith("failed to connect to source", r.error(), kFailed, "failed to connect to source: " + r.error().text());
    return std::nullopt;
  }
  // Handed to the member only now that it is connected, from where the destructor closes it.
  source_ = std::move(*sourceDriver);
  sourceConnect.done();

  auto destDriver = NewDriverFor(cfg.Target.SGBDType.str());
  if (!destDriver) {
    FailWith("failed to create target driver", destDriver.error(), kFailed,
             "failed to create target driver: " + destDriver.error().text());
    return std::nullopt;
  }
  // Each running table holds one pinned destination connection: the pool keeps that many idle.
  cfg.Target.MaxIdleConns = std::max(cfg.Target.MaxIdleConns, cfg.EffectiveWorkerCount());
  // Has to follow the change of the idle limit, since the bootstrap settings are a copy of the
  // target: with a limit of 2 and 8 workers, both the first connection and a later reconnect get
  // 8.
  auto bootstrap = ChooseDestinationConnection(cfg.Target, plan_);
  if (!bootstrap) {
    logger_.Error("CREATE_DATABASE is forbidden for target dialect", "dialect", plan_.Dialect.str());
    // No summary is stored here; the reason appears only in the log.
    Record(kFailed, std::nullopt);
    return std::nullopt;
  }
  logging::StepTimer destConnect(logger_, "connect destination");
  if (auto r = (*destDriver)->Connect(ctx_, bootstrap->Settings); !r) {
    FailWith("failed to connect to target", r.error(), kFailed, "failed to connect to target: " + r.error().text());
    return std::nullopt;
  }
  destination_ = std::move(*destDriver);
  return std::move(*bootstrap);
}

bool JobExecution::PrepareDestination(const PreparedRun& run, const DestinationBootstrap& bootstrap) {
  ActionBatch working = ActionBatch::Of(plan_);
  // An action phase with a marker on the row means that an earlier attempt stopped inside an
  // action, which must be settled before anything new is sent.
  if (job_.EffectPhase == domain::EffectPhase::Action && !job_.EffectMarker.empty()) {
    // The earlier attempt may have changed the destination, so an exception during reconciliation
    // must not be recorded as a plain failure.
    guardStatus_ = kInterrupted;
    auto rest = reconcileResumedDestinationAction(
        ctx_, &journal_, DestinationPostcondition(*destination_, plan_.Dialect), working, job_);
    if (!rest) {
      logger_.Error("resumed destination action reconciliation failed", "error", rest.error().text());
      Record(kInterrupted, std::nullopt);
      return false;
    }
    working = std::move(*rest);
    // Back to "failed" for the preflight, which only reads.
    guardStatus_ = kFailed;
  }

  // Combines the sealed snapshot with the revisions that both connections had when LoadSnapshot
  // read them.
  auto request =
      assurance::PreflightRequestFromExecutionSnapshot(run.snapshot, run.source.Revision, run.destination.Revision);
  if (!request) {
    logger_.Error("invalid execution revalidation request", "error", request.error().text());
    Record(kFailed, std::nullopt);
    return false;
  }
  auto service = assurance::NewPreflightService(PreflightBackend(plan_.Dialect, *destination_), nullptr,
                                                assurance::SystemClock, assurance::SystemRandom);
  logging::StepTimer recalculating(logger_, "preflight recalculation");
  // The last gate before this run's first action: the preflight is computed again and held against
  // the sealed plan's hash, and a mismatch stops the job while "failed" is still the right status.
  if (auto r = service->RecalculateForExecution(ctx_, plan_.Hash, *request); !r) {
    FailWith("execution preflight became stale before first effect", r.error(), kFailed, r.error().text());
    return false;
  }

  recalculating.done();
  // From the first destination action on, a failure may follow a change of the destination.
  guardStatus_ = kInterrupted;
  // Databases and catalogues go first and alone, because a schema has to be created inside the new
  // database, which is reached only after the reconnect below.
  if (!RunActionBatch(working.Only({PlannedAction::CreateDatabase, PlannedAction::CreateCatalog}),
                      "typed destination action failed")) {
    return false;
  }
  // Decided from the whole plan and not from the remaining batch, so the reconnect also happens
  // when reconciliation has just settled the creation. On PostgreSQL the job is connected to
  // "postgres" up to here; without the switch CREATE SCHEMA would land there.
  if (bootstrap.Reconnects()) {
    if (auto r = destination_->Close(); !r) {
      logger_.Error("failed to close catalog bootstrap connection", "error", r.error().text());
      Record(kInterrupted, std::nullopt);
      return false;
    }
    if (auto r = destination_->Connect(ctx_, run.built.Config.Target); !r) {
      logger_.Error("failed to reconnect to created target catalog", "error", r.error().text());
      Record(kInterrupted, std::nullopt);
      return false;
    }
  }
  // Rights inside a database cannot be examined before it exists, so they are checked now, ahead
  // of the first CREATE SCHEMA.
  if (bootstrap.CreatesDatabase) {
    auto r =
        assurance::ValidatePostDatabaseCreationPermissions(ctx_, PreflightBackend(plan_.Dialect, *destination_), plan_);
    if (!r) {
      FailWith("post-database schema permission rejected before schema DDL", r.error(), kInterrupted, r.error().text());
      return false;
    }
  }
  if (!RunActionBatch(working.Only({PlannedAction::CreateSchema}), "typed destination schema action failed")) {
    return false;
  }
  logging::StepTimer permissions(logger_, "post-namespace permissions");
  // Runs for each job that gets this far, also when no action was planned, and precedes the
  // emptying and loading of tables.
  auto r =
      assurance::ValidatePostNamespaceCreationPermissions(ctx_, PreflightBackend(plan_.Dialect, *destination_), plan_);
  if (!r) {
    FailWith("post-creation destination permissions rejected before migration DDL", r.error(), kInterrupted,
             r.error().text());
    return false;
  }
  return true;
}

// An empty batch succeeds without sending anything. A failure is recorded as "interrupted" because
// a statement can have taken effect even though an error came back, or an earlier action of the
// batch may have gone through.
bool JobExecution::RunActionBatch(const ActionBatch& batch, std::string_view message) {
  DriverActionExecutor executor(*destination_);
  auto r = executeTypedDestinationActions(ctx_, job_.ID, job_.ExecutionOwner, job_.ExecutionFence, &executor, batch,
                                          &journal_, DestinationPostcondition(*destination_, plan_.Dialect));
  if (r) return true;
  FailWith(message, r.error(), kInterrupted, r.error().text());
  return false;
}

// The retry of a job that left rows behind empties the tables the user chose, before anything is loaded: the
// names come from the checkpoint the retry authorization sealed, each a table of this job's plan, rendered
// from the sealed destination.
Result<void> JobExecution::EmptyChosenTables(const transfer::MigrationConfig& cfg, TableProgressRecorder& progress) {
  const domain::RawJson& checkpoint = job_.ExecutionCheckpoint;
  // A job without this key is not such a retry, and no table is emptied.
  if (!checkpoint || !checkpoint->is_object() || !checkpoint->contains("empty_tables")) return {};
  const json::Json& names = checkpoint->at("empty_tables");
  if (!names.is_array()) return fail("invalid retry checkpoint: empty_tables is not a list");
  const target::ResolvedDestination destination = cfg.ResolvedDestination.value_or(target::ResolvedDestination{});
  for (const json::Json& name : names) {
    if (!name.is_string()) return fail("invalid retry checkpoint: empty_tables holds a non-text name");
    const std::string table = name.get<std::string>();
    // The checkpoint's name is mapped to the target object name, placed in the sealed destination
    // and rendered for the dialect; only that rendered form is joined to the DELETE below.
    auto object = destination.Object(cfg.EffectiveTargetObjectName(table));
    if (!object) return fail(errorf("empty destination table %q: %w", table, object.error()));
    auto rendered = target::RenderObject(*object, plan_.Dialect);
    if (!rendered) return fail(errorf("empty destination table %q: %w", table, rendered.error()));
    // No transaction spans the loop: if the third table fails, the first two stay emptied, which
    // is why each one is reported as soon as it is done.
    if (auto r = destination_->DB()->exec(ctx_, "DELETE FROM " + *rendered); !r)
      return fail(errorf("empty destination table %q: %w", table, r.error()));
    logger_.Info("destination table emptied before its retry", "table", table);
    // This kind of effect is flushed at once, so the store learns of the emptied table before the
    // next one is touched.
    progress.Tell(transfer::TableEffect{.What = transfer::TableEffect::Kind::Emptied, .TableName = table});
  }
  return {};
}

void JobExecution::RunAndRecord(const SnapshotMigration& built,
                                std::shared_ptr<domain::TransferSchemaRepository> schemas) {
  const transfer::MigrationConfig& cfg = built.Config;
  transfer::FullMigration migration;
  migration.Config = cfg;
  migration.SelectedTables = built.SelectedTables;
  migration.ManualForeignKeys = built.ManualForeignKeys;
  // Progress messages pass through the recorder, which keeps the totals, and then on to the hub.
  // The Hub field holds the unwrapped hub, so messages sent through it do not reach those totals.
  migration.Tables = transfer::RunSettings{
      .SourceDriver = source_,
      .DestDriver = destination_,
      .Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(cfg.Target.SGBDType.str())),
      .DDLGen = ddl::NewDDLGenerator(cfg.Target.SGBDType),
      .Progress = transfer::NewProgressTracker(
          std::make_shared<ProgressRecorder>(c_.Hub, c_.Jobs.get(), job_.ID, claim_), std::chrono::milliseconds(500)),
      .JobID = job_.ID,
      .Logger = logger_,
      .Hub = c_.Hub,
      .TransferSchemaRepo = std::move(schemas),
      .ModelID = job_.ModelID,
      .ActiveSchemaID = job_.AuditSnapshot->ActiveSchemaID};

  logging::StepTimer beginning(logger_, "effect marker");
  // One marker covers the whole migration, so unlike an action marker it ends with the hash and
  // has no index.
  const std::string marker = "MIGRATION:" + plan_.Hash;
  // The %q verb supplies the quotes around the hash: "abc" gives
  // {"plan_hash":"abc","state":"intent"}.
  const std::string intent = cvx::sprintf("{\"plan_hash\":%q,\"state\":\"intent\"}", plan_.Hash);
  // Comes before any table is emptied or loaded. A refusal still records "interrupted", since the
  // destination actions may already have changed something.
  if (auto r = c_.Effects->Begin(ctx_, job_.ID, job_.ExecutionOwner, job_.ExecutionFence,
                                 domain::EffectPhase(domain::EffectPhase::DDL), marker, intent, cvx::now());
      !r) {
    logger_.Error("migration effect marker rejected", "error", r.error().text());
    return Record(kInterrupted, std::nullopt);
  }

  beginning.done();
  const auto started = std::chrono::steady_clock::now();
  transfer::FullMigration::Outcome outcome;
  {
    // The block ends the recorder's life before the results are recorded: its destructor stops the
    // task and writes the last table figures first.
    TableProgressRecorder progress(c_.TableProgress.get(), job_.ID, claim_);
    if (auto r = EmptyChosenTables(cfg, progress); !r) {
      // A failed emptying becomes the outcome's error without a report, so it takes the same
      // recording path as a failed migration, and no table is loaded.
      outcome.Err = r.error();
    } else {
      migration.Tables.OnTableEffect = [&progress](const transfer::TableEffect& e) { progress.Tell(e); };
      logging::StepTimer running(logger_, "migration run");
      outcome = c_.RunMigration ? c_.RunMigration(ctx_, migration) : migration.Run(ctx_);
      // The callback refers to the recorder, which dies at the end of this block, while the
      // migration object lives on.
      migration.Tables.OnTableEffect = nullptr;
    }
  }
  std::optional<Error> runErr = outcome.Err;
  // Completed only when the run returned no error; single tables may still have failed, which the
  // report tells. If the completion itself is refused, that error takes the place of the run's and
  // the job ends as interrupted.
  if (!runErr) {
    const std::string complete = cvx::sprintf(
        "{\"plan_hash\":%q,\"postcondition\":\"migration_returned_with_durable_report\",\"state\":\"complete\"}",
        plan_.Hash);
    if (auto r =
            c_.Effects->Complete(ctx_, job_.ID, job_.ExecutionOwner, job_.ExecutionFence, marker, complete, cvx::now());
        !r) {
      runErr = r.error();
    }
  }
  // Counts from just after the marker was opened, so it includes the emptying of tables and the
  // completion of the marker, but not connecting or the destination actions.
  const std::int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Null when the run ended without a report; the totals and table counts then stay at zero.
  const transfer::MigrationReport* report = outcome.Report ? &*outcome.Report : nullptr;
  const std::string summary = transferJobFailureSummary(report, runErr);

  logging::StepTimer recording(logger_, "results recorded");
  RowTotals totals;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  if (report) {
    totals = PersistTableResults(*report, cfg, job_.ID, claim_, logger_,
                                 {c_.Jobs.get(), c_.RejectedRows.get(), c_.Phases.get(), c_.Findings.get()});
    succeeded = report->TablesSucceeded;
    failed = report->TablesFailed;
  }
  StoreResultSnapshotWriter writer(*c_.Jobs);
  std::vector<logging::Attr> telemetry =
      transferJobTelemetryArgs(job_.ID, job_.ModelID, cfg.Source.SGBDType.str(), cfg.Target.SGBDType.str(),
                               static_cast<std::int64_t>(built.SelectedTables.size()), durationMs);
  // The job's context may already be cancelled here, and the results have to be stored all the
  // same.
  const Context bg = Context::background();
  // the results go first: a reader that sees the final status sees its totals and summary
  persistJobResultSnapshot(writer, job_.ID, totals.RowsRead, totals.RowsWritten, durationMs, summary, report, claim_);
  (void)c_.Jobs->UpdateTableCounts(bg, job_.ID, succeeded, failed, claim_);  // ignored while recording
  std::string status;
  // Tested before runErr because a cancelled run may return an error as well, and that must not
  // overwrite the status chosen by whoever cancelled it.
  if (ctx_.done()) {
    logger_.Info("transfer job context cancelled, skipping status update");
    // A cancel request has already ended the job; a stop of the backend leaves it running for the sweep.
    auto stored = c_.Jobs->GetByID(bg, job_.ID);
    // Returning here also skips the closing of the marker and the completion event, so an open
    // marker stays on the row of a job that is not known to have ended.
    if (!stored || !isFinalJobStatus(stored->Status)) return;
    status = stored->Status.str();
  } else if (runErr) {
    std::vector<logging::Attr> attrs{{"error", logging::Value(summary)}};
    attrs.insert(attrs.end(), telemetry.begin(), telemetry.end());
    logger_.LogAttrs(logging::Level::Error, "transfer job failed", std::move(attrs));
    // Not "failed": the migration marker was opened, so rows or tables may already be on the
    // destination.
    status = kInterrupted;
    (void)c_.Jobs->UpdateStatus(bg, job_.ID, status, claim_);  // ignored while recording
  } else {
    // Without a run error the table counts alone decide the status, and anything short of
    // completed is logged as a warning with the same telemetry.
    status = transfer::DeriveJobStatus(static_cast<int>(succeeded), static_cast<int>(failed));
    (void)c_.Jobs->UpdateStatus(bg, job_.ID, status, claim_);  // ignored while recording
    if (status != domain::JobStatus::Completed) {
      std::vector<logging::Attr> attrs{{"status", logging::Value(status)},
                                       {"error", logging::Value(summary)},
                                       {"tables_succeeded", logging::Value(succeeded)},
                                       {"tables_failed", logging::Value(failed)}};
      attrs.insert(attrs.end(), telemetry.begin(), telemetry.end());
      logger_.LogAttrs(logging::Level::Warn, "transfer job completed with failures", std::move(attrs));
    }
  }
  // A marker still open (the run did not complete it) is closed with the final status.
  const std::string closing = cvx::sprintf("{\"plan_hash\":%q,\"state\":%q}", plan_.Hash, status);
  (void)c_.Effects->CloseFinal(bg, job_.ID, job_.ExecutionOwner, job_.ExecutionFence, marker, closing,
                               cvx::now());  // absent when already completed
  // Sent last, so a listener that reads the job on this event finds the totals and the status
  // already written, as far as the store accepted them.
  if (c_.Hub) c_.Hub->Broadcast(CompletionEvent(job_.ID, status, totals, durationMs, succeeded, failed, summary));
}

}  // namespace

// The returned function shares ownership of one constant set of collaborators, and copies of it
// use the same set. Each JobExecution only refers to that set, which holds because Run ends before
// the call returns.
JobStartFunc jobExecFn(JobExecutionCollaborators collaborators) {
  auto shared = std::make_shared<const JobExecutionCollaborators>(std::move(collaborators));
  return [shared](const Context& ctx, const domain::TransferJob& job) { JobExecution(*shared, ctx, job).Run(); };
}

}  // namespace cvx::jobs
