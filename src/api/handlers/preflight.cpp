// The model preflight, its progress tracker and its background runs.
#include "api/handlers/preflight.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "api/handlers/models.hpp"
#include "api/handlers/respond.hpp"
#include "base/exception.hpp"
#include "telemetry/client.hpp"

namespace cvx::api {

using json::Json;

namespace {

// Checks whether a model is ready to transfer, either inside one request or on a detached thread
// that clients poll and can cancel. The thread reports each step to a tracker while request
// threads take snapshots of it, so the tracker guards its state with its own mutex. A run holds
// the status and outcome under a second mutex, and the registry guards its maps of runs with a
// third. Where the registry's and a run's locks are both needed, the registry's is taken first;
// keep that order to avoid deadlock.
constexpr std::string_view kRunning = "running";
// How long a finished run can still be fetched at least; removal happens only when another run
// starts.
constexpr Duration kPruneAfter = std::chrono::minutes(15);
constexpr size_t kSlowestKept = 5;
// The client sees this text when the work throws, while the exception's own text goes to the log.
constexpr std::string_view kInternalFailure =
    "erreur interne pendant le contrôle (détails dans le journal de l'application)";

// Fractions are cut off, not rounded: 1,999 microseconds give 1.
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

preflightResult failed(int status, std::string message) {
  return preflightResult{.failure = preflightFailure{status, std::move(message)}};
}

// The status a preflight that could not be built answers.
int preflightStatus(services::PreflightFault fault) {
  using F = services::PreflightFault;
  // ConnectFailed and Ended leave through the break and share the 503 below, which also covers a
  // value outside the listed ones.
  switch (fault) {
    case F::Unavailable:
    case F::Unsupported: return 400;
    case F::Unresolvable: return 422;
    case F::ResolutionFailed: return 409;
    case F::ConnectFailed:
    case F::Ended: break;
  }
  return 503;
}

}  // namespace

// ---- report pieces ----

Json preflightReportJSON(const assurance::PreflightReport& report) {
  Json j = report.to_json();
  // Replaces whatever to_json wrote, so a report without tables carries an explicit null.
  if (report.Tables.empty()) j["tables"] = nullptr;
  return j;
}

// ---- tracker ----

Json preflightProgress::to_json() const {
  Json j = Json::object();
  // The three names are left out while empty, as before the first step; the counts below are
  // written even when they are 0.
  json::put_omitempty(j, "phase", phase);
  json::put_omitempty(j, "table", table);
  json::put_omitempty(j, "column", column);
  json::put(j, "tables_done", tables_done);
  json::put(j, "tables_total", tables_total);
  json::put(j, "step_elapsed_ms", step_elapsed_ms);
  return j;
}

// startedAt_ reads the member clock_, since the parameter may have been moved from. The total
// duration therefore counts from construction, not from the first step.
preflightTracker::preflightTracker(logging::Logger logger, std::string modelID, PreflightClock clock, Duration slowStep)
    : logger_(std::move(logger)),
      modelID_(std::move(modelID)),
      clock_(clock ? std::move(clock) : PreflightClock([] { return cvx::now(); })),
      slowStep_(slowStep),
      startedAt_(clock_()) {}

void preflightTracker::begin(std::int64_t tables) {
  std::lock_guard lock(mu_);
  progress_.tables_total = tables;
}

void preflightTracker::tableDone() {
  std::lock_guard lock(mu_);
  ++progress_.tables_done;
}

// Runs the work, passes its result back unchanged and records its duration whether it succeeded or
// failed. The mutex is held before and after the work but not during it, so a snapshot can be
// taken while a long step is running.
Result<void> preflightTracker::step(std::string_view phase, std::string_view table, std::string_view column,
                                    const std::function<Result<void>()>& work) {
  const Instant started = clock_();
  {
    std::lock_guard lock(mu_);
    progress_.phase = phase;
    progress_.table = table;
    progress_.column = column;
    stepStarted_ = started;
  }
  Result<void> result = work();
  const Duration elapsed = clock_() - started;
  const std::int64_t ms = millis(elapsed);
  {
    std::lock_guard lock(mu_);
    // A default Instant means that no step is running, which snapshot relies on. The phase, table
    // and column stay, so progress keeps showing the last step between two steps.
    stepStarted_ = Instant{};
    // Steps of one phase add up: 40 ms and then 60 ms under the same phase give 100.
    phasesMs_[std::string(phase)] += ms;
    slowest_.push_back(assurance::PreflightStep{
        .Phase = std::string(phase), .Table = std::string(table), .Column = std::string(column), .DurationMs = ms});
    // Sorts longest first, then cuts to five. With 90, 70, 50, 40 and 30 kept, a new 60 goes third
    // and the 30 drops out. The stable sort puts a new step after older ones of equal length, so
    // the older ones win a tie for the last place.
    std::stable_sort(slowest_.begin(), slowest_.end(),
                     [](const auto& a, const auto& b) { return a.DurationMs > b.DurationMs; });
    if (slowest_.size() > kSlowestKept) slowest_.resize(kSlowestKept);
  }
  // Compares the full duration, not the truncated milliseconds, and logs after the lock is
  // released so that readers do not wait for the logger.
  if (elapsed >= slowStep_)
    logger_.Warn("preflight step slow", "model_id", modelID_, "phase", phase, "table", table, "column", column,
                 "duration_ms", ms, "failed", !result);
  return result;
}

preflightProgress preflightTracker::snapshot() const {
  std::lock_guard lock(mu_);
  preflightProgress p = progress_;
  // The stored progress has no elapsed time; it is worked out for each snapshot and is 0 between
  // steps.
  p.step_elapsed_ms = stepStarted_ == Instant{} ? 0 : millis(clock_() - stepStarted_);
  return p;
}

// Returns copies made under the lock. The total runs up to the moment of the call, so a later call
// gives a larger figure.
assurance::PreflightDiagnostics preflightTracker::diagnostics() const {
  std::lock_guard lock(mu_);
  return assurance::PreflightDiagnostics{
      .DurationMs = millis(clock_() - startedAt_), .PhasesMs = phasesMs_, .SlowestSteps = slowest_};
}

// ---- runs ----

Json preflightRun::snapshot(Instant now) const {
  // The tracker is read before this run's mutex is taken, so the two locks are not held together.
  preflightProgress progress = tracker->snapshot();
  std::lock_guard lock(mu);
  Json j = Json::object();
  j["id"] = id;
  j["model_id"] = modelID;
  j["status"] = status;
  j["started_at"] = format_rfc3339(startedAt);
  // A running job reports the current time; a finished one reports the fixed time at which it
  // ended.
  j["updated_at"] = format_rfc3339(status == kRunning ? now : updatedAt);
  j["progress"] = progress.to_json();
  if (report) j["report"] = preflightReportJSON(*report);
  if (!errorReason.empty()) j["error"] = errorReason;
  return j;
}

void preflightRun::finish(Instant now, const preflightResult& result) {
  std::lock_guard lock(mu);
  // The first final status wins. If a run was cancelled and its work then completes, it stays
  // "cancelled" and the late report is dropped.
  if (status != kRunning) return;
  updatedAt = now;
  if (result.failure) {
    status = "failed";
    errorReason = result.failure->message;
  } else {
    status = "completed";
    report = result.report;
  }
}

bool preflightRun::markCancelled(Instant now) {
  std::lock_guard lock(mu);
  // False means the run had already ended and nothing was changed.
  if (status != kRunning) return false;
  status = "cancelled";
  updatedAt = now;
  return true;
}

// Allows one running job per model. While one is running, the caller gets it back with false, and
// the new tracker and work are dropped unused. The registry lock covers both the test and the
// insertion, so two simultaneous requests cannot each start a run.
std::pair<std::shared_ptr<preflightRun>, bool> preflightRuns::start(const std::string& modelID,
                                                                    std::shared_ptr<preflightTracker> tracker,
                                                                    Work work, const PreflightClock& clock) {
  std::lock_guard lock(mu);
  if (auto it = byModel.find(modelID); it != byModel.end()) {
    std::lock_guard runLock(it->second->mu);
    if (it->second->status == kRunning) return {it->second, false};
  }
  // The context comes from the background, not from the request, so the run goes on after the
  // request that started it has been answered.
  auto [ctx, cancel] = with_cancel(Context::background());
  const Instant now = clock();
  pruneLocked(now);
  auto run = std::make_shared<preflightRun>(new_uuid(), modelID, now, std::move(tracker), cancel);
  byModel[modelID] = run;
  byID[run->id] = run;
  // The thread owns copies of all it needs, including the run, so pruning the registry cannot free
  // a run in use. It never touches the registry itself.
  std::thread([run, ctx, cancel, work = std::move(work), clock] {
    preflightResult result;
    try {
      result = work(ctx);
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, so it is logged with
      // its stack and turned into a failed result.
      std::string value = current_exception_text().value_or("unknown exception");
      run->tracker->logger().Error("preflight run panicked", "model_id", run->modelID, "recover", value, "stack",
                                   telemetry::CaptureStack());
      result = failed(500, std::string(kInternalFailure));
    }
    run->finish(clock(), result);
    // The outcome is already recorded here; this ends the context that the work was using.
    cancel();
  }).detach();
  return {run, true};
}

std::shared_ptr<preflightRun> preflightRuns::get(const std::string& modelID, const std::string& runID) {
  std::lock_guard lock(mu);
  auto it = byID.find(runID);
  // A run id that belongs to another model is treated like an unknown one, so both get the same
  // 404.
  if (it == byID.end() || it->second->modelID != modelID) return nullptr;
  return it->second;
}

// The caller must hold mu. A run that ended at 10:00 survives a start at 10:14 and is removed by
// one at 10:16. Only byID is cleared: the byModel entry stays until that model's next start
// replaces it, and a finished run there does not block that start.
void preflightRuns::pruneLocked(Instant now) {
  std::erase_if(byID, [&](const auto& entry) {
    std::lock_guard runLock(entry.second->mu);
    return entry.second->status != kRunning && now - entry.second->updatedAt > kPruneAfter;
  });
}

// ---- the endpoints ----

namespace detail {

preflightResult ModelRecord::buildPreflight(const Context& ctx, preflightTracker* tracker,
                                            const domain::TransferModel& model) {
  auto report = preflights.Run(ctx, tracker, model, options_.clock());
  // The result holds either a report or a failure, never both, and callers test the failure before
  // they read the report.
  if (report) return preflightResult{.report = std::move(*report)};
  return failed(preflightStatus(report.error().fault), std::move(report.error().text));
}

preflightResult ModelRecord::runPreflightInBackground(const Context& ctx, preflightTracker* tracker,
                                                      const domain::TransferModel& model) {
  preflightResult result = buildPreflight(ctx, tracker, model);
  // The timings come from the tracker, so without one there is nothing to log. A failed run is
  // logged at the same level, with its message added.
  if (tracker) {
    auto d = tracker->diagnostics();
    std::vector<logging::Attr> attrs{
        {"model_id", logging::Value(model.ID)},
        {"tables", logging::Value(static_cast<std::int64_t>(model.Tables ? model.Tables->size() : 0))},
        {"duration_ms", logging::Value(d.DurationMs)},
        {"phases_ms", logging::Value(json::to_value(d.PhasesMs))}};
    if (result.failure) attrs.push_back({"error", logging::Value(result.failure->message)});
    logger.LogAttrs(logging::Level::Info, "preflight run finished", std::move(attrs));
  }
  return result;
}

Response ModelRecord::Preflight(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  auto model = models->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    return writeError(500, "failed to retrieve model");
  }
  // The check runs within the request and under its context; with no tracker, no progress is
  // recorded.
  preflightResult result = buildPreflight(r.ctx, nullptr, *model);
  if (result.failure) return writeError(result.failure->status, result.failure->message);
  return writeJSON(200, preflightReportJSON(*result.report));
}

Response ModelRecord::StartPreflightRun(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  auto model = models->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    return writeError(500, "failed to retrieve model");
  }
  // The run and the work share this tracker, which is how a poll sees the steps as the thread
  // makes them.
  auto tracker = std::make_shared<preflightTracker>(logger, id, options_.clock, options_.slowStep);
  // The lambda holds the record, the tracker and a copy of the model, since the thread can outlast
  // this request and its locals. The raw tracker pointer stays valid because the lambda owns the
  // tracker.
  auto work = [self = shared_from_this(), tracker, m = *model](const Context& ctx) {
    return self->runPreflightInBackground(ctx, tracker.get(), m);
  };
  auto [run, created] = preflightRuns.start(id, tracker, std::move(work), options_.clock);
  // 202 means a run was started; 200 means the client has joined one that was already running.
  return writeJSON(created ? 202 : 200, run->snapshot(options_.clock()));
}

Response ModelRecord::GetPreflightRun(Request& r) {
  auto run = preflightRuns.get(r.PathValue("id"), r.PathValue("runId"));
  if (!run) return writeError(404, "preflight run not found");
  return writeJSON(200, run->snapshot(options_.clock()));
}

Response ModelRecord::CancelPreflightRun(Request& r) {
  auto run = preflightRuns.get(r.PathValue("id"), r.PathValue("runId"));
  if (!run) return writeError(404, "preflight run not found");
  (void)run->markCancelled(options_.clock());  // a finished run keeps its outcome
  // The status is marked before the context is cancelled. In the other order, the work could stop
  // on the cancelled context and be recorded as failed first.
  run->cancel();
  // The answer is 202 even for a run that had already ended; the status inside tells the client
  // which case it was.
  return writeJSON(202, run->snapshot(options_.clock()));
}

}  // namespace detail

}  // namespace cvx::api
