/*
 * Turns a table's counters into JSON messages and hands them to the hub at a limited pace. Both
 * send paths stamp the type, build the same key and share one map of last send times under one
 * mutex, so a forced send also holds back the next throttled one. The speed and remaining-time
 * estimates touch none of this state.
 */
#include "transfer/table/progress.hpp"

namespace cvx::transfer {

using json::Json;

Json ProgressEvent::to_json() const {
  Json j = Json::object();
  j["type"] = Type;
  j["job_id"] = JobID;
  j["table_name"] = TableName;
  j["rows_read"] = RowsRead;
  j["total_rows"] = TotalRows;
  j["rows_written"] = RowsWritten;
  j["batch_number"] = BatchNumber;
  j["errors_count"] = ErrorsCount;
  j["speed_rows_sec"] = Speed;
  j["eta_seconds"] = ETA;
  if (!Phase.empty()) j["phase"] = Phase;
  if (EffectiveBatchSize != 0) j["effective_batch_size"] = EffectiveBatchSize;
  return j;
}

namespace {
std::string ThrottleKey(const ProgressEvent& e) {
  std::string key;
  key.reserve(e.JobID.size() + 1 + e.TableName.size());
  key += e.JobID;
  // Without a separator, job "a" with table "bc" and job "ab" with table "c" would share the key
  // "abc" and throttle each other.
  key += '\0';
  key += e.TableName;
  return key;
}
}  // namespace

ProgressTracker::ProgressTracker(std::shared_ptr<logging::Broadcaster> hub, Duration minInterval, Clock clock)
    : hub(std::move(hub)), minInterval(minInterval), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProgressTracker::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool ProgressTracker::Report(ProgressEvent event) {
  if (!hub) return false;
  event.Type = "progress";
  std::string key = ThrottleKey(event);
  std::lock_guard lock(mu);
  auto t = Now();
  auto it = lastEmit.find(key);
  // A dropped event leaves the stored time alone, so the window runs from the last send: with 500
  // ms, after a send at 0, an event at 400 is dropped and one at 500 goes out.
  if (it != lastEmit.end() && t - it->second < minInterval) return false;
  if (it != lastEmit.end()) it->second = t;
  else lastEmit.emplace(std::move(key), t);
  hub->Broadcast(event.to_json());  // the hub never blocks, so the lock is held briefly
  return true;
}

void ProgressTracker::ForceReport(ProgressEvent event) {
  if (!hub) return;
  event.Type = "progress";
  {
    std::lock_guard lock(mu);
    lastEmit[ThrottleKey(event)] = Now();
  }
  hub->Broadcast(event.to_json());
}

std::shared_ptr<ProgressTracker> NewProgressTracker(std::shared_ptr<logging::Broadcaster> hub, Duration minInterval) {
  return std::make_shared<ProgressTracker>(std::move(hub), minInterval);
}

double CalculateSpeed(std::int64_t rows, Duration elapsed) {
  if (rows <= 0 || elapsed <= Duration::zero()) return 0;
  return static_cast<double>(rows) / std::chrono::duration<double>(elapsed).count();
}

std::int64_t CalculateETA(std::int64_t done, std::int64_t total, Duration elapsed) {
  // An unknown total of 0 ends here too, since done is then not below it. Otherwise, 250 of 1000
  // rows in 10 s gives 750 * 10 / 250 = 30.
  if (done <= 0 || done >= total || elapsed <= Duration::zero()) return 0;
  double secs = std::chrono::duration<double>(elapsed).count();
  return static_cast<std::int64_t>(static_cast<double>(total - done) * secs / static_cast<double>(done));
}

}  // namespace cvx::transfer
