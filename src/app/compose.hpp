// The backend's assembly, done once by the start-up after the store is open and migrated: what the start-up
// hands over (`Foundation`) and what the assembly gives back for the entry to run and keep (`Composition`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "config/config.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "scheduler/scheduler.hpp"
#include "sealing/sealing.hpp"
#include "store/log_store.hpp"
#include "store/store.hpp"
#include "telemetry/client.hpp"
#include "ws/hub.hpp"

namespace cvx::app {

// Made by the start-up and owned by the service for the life of the process.
struct Foundation {
  config::Config Config;
  std::string DataDir;
  std::string LogPath;
  logging::Logger Log;  // the base log: the log file at WARN, standard output in developer mode
  std::shared_ptr<store::Store> Store;
  sealing::Key SealingKey;  // for the repositories that hold passwords
  std::shared_ptr<telemetry::Client> Telemetry;
  std::string Token;              // required on every route and on /ws
  std::vector<std::string> CORS;  // the browser origins the API admits
  // This process holds the store's lock file: a job still "running" in it was left by a process that is gone.
  bool ExclusiveStore = false;
};

// What the assembly gives the entry. Every record holds shared references; the service keeps this value
// until the process ends.
struct Composition {
  logging::Logger Logger;  // the final logger, also installed as the process-wide default
  http::Handler Router;
  http::HeadCheck HeadCheck;  // the router's check of a request's header, for the server
  std::shared_ptr<ws::Hub> Hub;
  std::shared_ptr<store::InMemoryLogStore> Logs;
  std::shared_ptr<scheduler::Scheduler> Scheduler;      // absent: no schedule is fired
  std::function<void(const Context&)> StartBackground;  // the launch dispatcher, on the background context
  std::shared_ptr<const void> Records;                  // whatever else the handlers hold
};

// The browser origins the API admits: the desktop window's, preceded in a development build by the
// interface's development server on any localhost port. Never empty.
std::vector<std::string> CORSOrigins(bool development);

// Whether this program was built as a development build.
bool DevelopmentBuild();

// The logger chain over the base log: telemetry's handler, then the WebSocket handler whose broadcaster
// feeds the hub and the list of recent problems. Installed as the process-wide default.
logging::Logger InstallLoggerChain(const logging::Logger& base, std::shared_ptr<telemetry::Reporter> reporter,
                                   std::shared_ptr<ws::Hub> hub, std::shared_ptr<store::InMemoryLogStore> logs);

// The whole composition (ComposeService); cannot fail.
Composition Compose(const Foundation& f);

}  // namespace cvx::app
