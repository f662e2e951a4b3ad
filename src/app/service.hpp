// The corvane-backend service: start-up in a fixed order, serving the API on 127.0.0.1 until a stop signal
// or a serve failure, and the orderly shutdown.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/compose.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "http/server.hpp"

namespace cvx::app {

// The application version handed to telemetry.
inline constexpr std::string_view Version = "2.2.26";

// What ends serving: a stop signal (its name) or the serve task's failure, whichever comes first. Later
// events are dropped.
class StopQueue {
 public:
  struct Stop {
    std::string Signal;  // "interrupt" or "terminated"; empty for a serve failure
    std::optional<Error> ServeError;
  };

  void Signal(std::string name);
  void ServeFailed(Error err);
  // Blocks until the first event.
  Stop Wait();

 private:
  void put(Stop stop);
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Stop> stop_;
};

struct ServiceOptions {
  std::shared_ptr<StopQueue> Stops = std::make_shared<StopQueue>();  // the program's signal waiter feeds it
  std::function<Composition(const Foundation&)> Compose = app::Compose;
  Duration ShutdownLimit = std::chrono::seconds(5);
};

// Runs once. Every object it makes stays held by the service after Run returns: the program ends with
// std::quick_exit and never destroys them, so no job task still running finds its store, repositories, hub
// or logger gone (a closed store answers such a task with an error instead).
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up, serving and, after a stop signal, the shutdown. An error is a failed start-up ("<step>: <cause>")
  // or "server error: %w"; every step taken is undone on the way out, the log closed last.
  Result<void> Run();

 private:
  Result<void> serve();
  void shutdown(const std::string& signal);

  ServiceOptions options_;
  Foundation foundation_;
  Composition composition_;
  std::unique_ptr<http::Server> server_;
  CancelFunc stopBackground_;
  std::jthread serveTask_;
  std::string portFile_;
};

}  // namespace cvx::app
