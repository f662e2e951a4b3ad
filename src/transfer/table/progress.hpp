// Live progress of a job's tables: the "progress" message, the tracker that sends it over the hub with a
// per-job-and-table throttle, and the speed and remaining-time estimates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/json.hpp"
#include "base/time.hpp"
#include "logging/events.hpp"

namespace cvx::transfer {

// One "progress" WebSocket message. "phase" is left out when empty and "effective_batch_size" when 0;
// every other key is always written.
struct ProgressEvent {
  std::string Type;  // "progress", set by the tracker on every send
  std::string JobID;
  std::string TableName;  // empty in a phase message
  std::int64_t RowsRead = 0;
  std::int64_t TotalRows = 0;  // 0 when the source could not be counted
  std::int64_t RowsWritten = 0;
  int BatchNumber = 0;
  int ErrorsCount = 0;
  double Speed = 0;  // rows written per second since the table started
  std::int64_t ETA = 0;
  std::string Phase;
  int EffectiveBatchSize = 0;

  json::Json to_json() const;
};

// Sends progress messages of one job, shared by all its table workers. Report throttles per job and table
// (job id, NUL, table name): a key sent less than minInterval ago is not sent again. ForceReport always
// sends and restarts its key's window. Without a hub nothing is ever sent. The throttle map keeps one entry
// per key for the tracker's lifetime.
class ProgressTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressTracker(std::shared_ptr<logging::Broadcaster> hub, Duration minInterval, Clock clock = {});

  // Sends a copy of the event unless its key was sent less than minInterval ago; true when sent.
  bool Report(ProgressEvent event);
  // Always sends a copy of the event (when there is a hub) and restarts its key's window.
  void ForceReport(ProgressEvent event);

 private:
  std::chrono::steady_clock::time_point Now() const;

  std::shared_ptr<logging::Broadcaster> hub;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastEmit;
  std::mutex mu;
  Duration minInterval;
  Clock clock_;
};

std::shared_ptr<ProgressTracker> NewProgressTracker(std::shared_ptr<logging::Broadcaster> hub, Duration minInterval);

// rows / elapsed seconds; 0 when either is not above 0.
double CalculateSpeed(std::int64_t rows, Duration elapsed);
// (total - done) * elapsed seconds / done, truncated; 0 unless 0 < done < total and elapsed > 0.
std::int64_t CalculateETA(std::int64_t done, std::int64_t total, Duration elapsed);

}  // namespace cvx::transfer
