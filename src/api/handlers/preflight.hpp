// The model preflight's answers: the report (services/preflight.hpp builds it) answered at once or built by a
// background run that the interface polls, with the run's progress tracker.
//
// Runs live in memory in a registry of the model handler. Locks: the registry's, then a run's (the only
// nesting); a tracker's lock is never held with another one, nor while a step's work runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assurance/report.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "domain/model.hpp"
#include "domain/transfer_schema.hpp"
#include "logging/log.hpp"
#include "services/preflight.hpp"

namespace cvx::api {

// A failure of the whole preflight: answered as `status` with {"error": message}.
struct preflightFailure {
  int status = 0;
  std::string message;
};

// Exactly one of the two is set.
struct preflightResult {
  std::optional<assurance::PreflightReport> report;
  std::optional<preflightFailure> failure;
};

// The report's JSON: lists to which nothing was added are null.
json::Json preflightReportJSON(const assurance::PreflightReport& report);

using PreflightClock = std::function<Instant()>;

struct preflightProgress {
  std::string phase;
  std::string table;
  std::string column;
  std::int64_t tables_done = 0;
  std::int64_t tables_total = 0;
  std::int64_t step_elapsed_ms = 0;

  json::Json to_json() const;
};

// The progress of one preflight: current step, tables done, time per phase and the five slowest steps.
// Safe from any thread.
class preflightTracker final : public services::PreflightObserver {
 public:
  // `slowStep`: a step that lasts at least this long is logged at WARN.
  preflightTracker(logging::Logger logger, std::string modelID, PreflightClock clock,
                   Duration slowStep = std::chrono::seconds(5));

  void begin(std::int64_t tables);
  void tableDone();
  // Runs the work outside the lock and returns its error.
  Result<void> step(std::string_view phase, std::string_view table, std::string_view column,
                    const std::function<Result<void>()>& work);
  preflightProgress snapshot() const;
  assurance::PreflightDiagnostics diagnostics() const;

  void Begin(std::int64_t tables) override { begin(tables); }
  void TableDone() override { tableDone(); }
  Result<void> Step(std::string_view phase, std::string_view table, std::string_view column,
                    const std::function<Result<void>()>& work) override {
    return step(phase, table, column, work);
  }
  assurance::PreflightDiagnostics Diagnostics() const override { return diagnostics(); }

  const logging::Logger& logger() const { return logger_; }
  const std::string& modelID() const { return modelID_; }

 private:
  mutable std::mutex mu_;
  logging::Logger logger_;
  std::string modelID_;
  PreflightClock clock_;
  Duration slowStep_;
  Instant startedAt_;
  preflightProgress progress_;
  Instant stepStarted_{};  // zero between steps
  std::map<std::string, std::int64_t> phasesMs_;
  std::vector<assurance::PreflightStep> slowest_;
};

class preflightRun {
 public:
  preflightRun(std::string id, std::string modelID, Instant startedAt, std::shared_ptr<preflightTracker> tracker,
               CancelFunc cancel)
      : id(std::move(id)),
        modelID(std::move(modelID)),
        startedAt(startedAt),
        tracker(std::move(tracker)),
        cancel(std::move(cancel)),
        updatedAt(startedAt) {}

  // {"id","model_id","status","started_at","updated_at","progress","report"?,"error"?}; updated_at is `now`
  // while the run works.
  json::Json snapshot(Instant now) const;
  // Ends a running run with its result; a run that no longer runs is left as it is.
  void finish(Instant now, const preflightResult& result);
  // Marks a running run "cancelled"; true when it was running.
  bool markCancelled(Instant now);

  const std::string id;
  const std::string modelID;
  const Instant startedAt;
  const std::shared_ptr<preflightTracker> tracker;
  const CancelFunc cancel;

 private:
  friend class preflightRuns;
  mutable std::mutex mu;
  std::string status = "running";
  Instant updatedAt;
  std::optional<assurance::PreflightReport> report;
  std::string errorReason;
};

// The registry of preflight runs: at most one running run per model.
class preflightRuns {
 public:
  using Work = std::function<preflightResult(const Context&)>;

  // The model's running run (created false), else a new run whose work starts on a task of its own with a
  // context of its own (created true). Finished runs older than 15 minutes are dropped first.
  std::pair<std::shared_ptr<preflightRun>, bool> start(const std::string& modelID,
                                                       std::shared_ptr<preflightTracker> tracker, Work work,
                                                       const PreflightClock& clock);
  // The run of that id, only when it belongs to the model.
  std::shared_ptr<preflightRun> get(const std::string& modelID, const std::string& runID);

 private:
  void pruneLocked(Instant now);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<preflightRun>> byModel;
  std::map<std::string, std::shared_ptr<preflightRun>> byID;
};

}  // namespace cvx::api
