// The telemetry client: problem reports and usage events posted as JSON to the maker's service, through
// the send gate, with at most four report sends in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "telemetry/gate.hpp"

namespace cvx::telemetry {

// Context values of a report: texts and integers, written with their keys in byte order.
using EventContext = std::map<std::string, std::variant<std::string, std::int64_t>>;

// A problem report, posted to "/api/telemetry".
struct Event {
  std::string event_type;  // "error", "warning", "crash" or "panic"
  std::string severity;    // "error", "warning" or "fatal"
  std::string message;
  std::string stack_trace;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string machine_id;
  EventContext context;

  json::Json to_json() const;
};

// A usage event, posted to "/api/analytics/app".
struct AnalyticsEvent {
  std::string event_type;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string machine_id;

  json::Json to_json() const;
};

// The service answered with a status outside 200-299.
struct statusError {
  int Status = 0;
  Duration RetryAfter{};
  std::string text() const;
};

// The Retry-After header as a delay: seconds (capped at one hour) or an HTTP date; zero for none.
Duration parseRetryAfter(std::string_view header, Instant now);

// The operating system and processor architecture of the build, as reports name them.
std::string_view buildOS();
std::string_view buildArch();

// The pseudonymous installation identifier: HMAC-SHA-256 of the seed keyed by the machine's own id,
// the first 16 bytes in hex; empty when the seed or the key is empty.
std::string hashMachineID(std::string_view seed, std::string_view key);

// What the rest of the backend reaches the client through.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void ReportAnalytics(std::string_view event) = 0;
  virtual void ReportError(std::string_view message, const EventContext& context) = 0;
  virtual void ReportFatal(std::string_view message, std::string_view stack, const EventContext& context) = 0;
  virtual void ReportLaunch() = 0;
  virtual void ReportWarning(std::string_view message, const EventContext& context) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void StartHeartbeat(const Context& ctx) = 0;
};

// A reporter that also takes a fingerprint, which joins the de-duplication key and the context.
class FingerprintReporter : public Reporter {
 public:
  virtual void ReportErrorWithFingerprint(std::string_view message, std::string_view fingerprint,
                                          const EventContext& context) = 0;
  virtual void ReportWarningWithFingerprint(std::string_view message, std::string_view fingerprint,
                                            const EventContext& context) = 0;
};

// The maker's service origin that the build was given (CVX_SERVICE_ORIGIN); empty by default.
std::string_view DefaultServiceOrigin();

struct ClientOptions {
  // "https://host[:port]"; "http://" only for a loopback host. Empty: nothing is ever sent.
  std::string service_origin{DefaultServiceOrigin()};
  Clock now;         // the current time when unset
  RandomSource rnd;  // a uniform source when unset
  Duration heartbeat_period = std::chrono::minutes(30);
  std::string machine_id_path = "/etc/machine-id";  // the key of the installation identifier
};

class Client final : public FingerprintReporter {
 public:
  static std::shared_ptr<Client> New(std::string version, std::string_view machine_seed, bool enabled,
                                     ClientOptions options = {});
  // Cuts the sends in flight and waits for every task of the client.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void ReportAnalytics(std::string_view event) override;
  void ReportError(std::string_view message, const EventContext& context) override;
  void ReportFatal(std::string_view message, std::string_view stack, const EventContext& context) override;
  void ReportLaunch() override;
  void ReportWarning(std::string_view message, const EventContext& context) override;
  void SetEnabled(bool enabled) override;
  void StartHeartbeat(const Context& ctx) override;
  void ReportErrorWithFingerprint(std::string_view message, std::string_view fingerprint,
                                  const EventContext& context) override;
  void ReportWarningWithFingerprint(std::string_view message, std::string_view fingerprint,
                                    const EventContext& context) override;

  // Called by the terminate handler that InstallPanicHandler sets: when an exception is ending the
  // process, sends a "panic" report now, with priority, with the throw site's stack.
  void ReportPanic();

  const std::string& machineID() const { return machineID_; }
  // Report sends and usage-event sends in progress.
  int inFlight() const { return inflight_.load(); }
  int analyticsInFlight() const { return analyticsInflight_.load(); }

 private:
  Client(std::string version, std::string machine_id, bool enabled, ClientOptions options);

  // A report is sent from a task of its own (taking one of the report slots), or on the calling thread.
  enum class sending { background, onCaller };
  void deliver(std::string_view type, std::string_view severity, std::string_view message, std::string_view fingerprint,
               std::string_view stack, const EventContext& context, sending how);
  void sendEvent(const Event& event);
  Result<void> doSend(const Event& event);
  void sendAnalytics(std::string_view event);
  bool spawn(std::function<void()> task);  // false once the client is closing
  bool enabled() const;

  std::string endpoint_;
  std::string analyticsEndpoint_;
  std::string appVersion_;
  std::string machineID_;
  std::string origin_;
  mutable std::shared_mutex mu_;
  bool enabled_;
  Clock now_;
  gate gate_;
  Duration heartbeatPeriod_;
  std::atomic<int> inflight_{0};
  std::atomic<int> analyticsInflight_{0};
  std::shared_ptr<std::atomic<bool>> closing_;

  std::mutex tasksMu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Task> tasks_;
  std::optional<CancelFunc> heartbeatCancel_;
};

// Sets a std::terminate handler that lets `client` report the exception ending the process, then calls
// the handler it replaced. The client must stay alive while the handler is set; destroying it unsets it.
void InstallPanicHandler(const std::shared_ptr<Client>& client);

// The current thread's stack, one frame per two lines ("function", then a tab and "file:line" with the
// file's base name), at most `max_bytes`; a first line names the thread.
std::string CaptureStack(size_t max_bytes = 4096);

}  // namespace cvx::telemetry
