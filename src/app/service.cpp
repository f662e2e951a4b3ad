/*
 * Takes the backend from configuration to a listening server and back down again. Run opens the
 * log, the store and its lock, then the sealing key, the composed parts, the socket and the port
 * file, each step using what earlier ones put in the shared foundation. It then blocks in serve
 * until the stop queue yields its first event: a signal leads to the orderly shutdown, a serve
 * failure to an error. Scope guards declared along the way run in reverse order when Run returns.
 */
#include "app/service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/portfile.hpp"
#include "base/format.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "store/passwords.hpp"

namespace cvx::app {

namespace {

// Runs its action when the scope ends, on every way out.
class Undo {
 public:
  // An empty action is allowed and does nothing. Copying is deleted because two copies would run
  // the action twice.
  explicit Undo(std::function<void()> action) : action_(std::move(action)) {}
  ~Undo() {
    if (action_) action_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> action_;
};

// Holds an exclusive lock on the file beside the store for the life of the process, with this process's id
// written in it; the lock goes with the process however it ends.
Result<void> LockStoreFolder(const std::string& dbPath) {
  const std::string path = dbPath + ".lock";
  // O_TRUNC is left out because opening happens before the lock is held and would erase the pid of
  // a running holder. O_CLOEXEC keeps a program started by this one from inheriting the
  // descriptor, and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(cvx::sprintf("opening lock file %s: %s", path, std::strerror(errno)));
  // LOCK_NB makes a held lock fail at once instead of blocking start-up until the other process
  // ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    // One byte of the buffer is left out of the read, and the length comes from n. A file holding
    // "4242" and a newline gives "4242" once trimmed; an empty or unreadable one gives "?".
    const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return fail(cvx::sprintf("another Corvane backend (pid %s) is already using %s", holder, dbPath));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first because the old pid may be longer: writing "99" and a newline over "12345" and a
  // newline would leave "45" on a second line.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    return fail(cvx::sprintf("writing lock file %s: %s", path, std::strerror(errno)));
  }
  return {};  // the descriptor stays open, and the lock with it, until the process ends
}

}  // namespace

void StopQueue::put(Stop stop) {
  {
    // The first event stays in stop_ and later ones return here, so a serve error that follows a
    // signal cannot replace it.
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = std::move(stop);
  }
  cv_.notify_all();
}

void StopQueue::Signal(std::string name) { put(Stop{std::move(name), std::nullopt}); }

void StopQueue::ServeFailed(Error err) { put(Stop{"", std::move(err)}); }

StopQueue::Stop StopQueue::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a stop that came before this call as well as spurious wake-ups. The
  // result is copied and stop_ stays set, so a further Wait returns at once.
  cv_.wait(lock, [&] { return stop_.has_value(); });
  return *stop_;
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

Service::~Service() {
  // server_ is null when Run ended before listening. Members are destroyed in reverse order, so
  // serveTask_ is joined while the server it points to still exists.
  if (server_) server_->Close();  // ends the serve task before it is joined
}

Result<void> Service::Run() {
  Foundation& f = foundation_;
  auto configPath = config::ConfigFilePath();
  if (!configPath) return fail(errorf("resolving config path: %w", configPath.error()));
  auto cfg = config::Load(*configPath);
  if (!cfg) return fail(errorf("loading config: %w", cfg.error()));
  f.Config = *cfg;
  auto dataDir = config::AppDataDir();
  if (!dataDir) return fail(errorf("resolving app data dir: %w", dataDir.error()));
  f.DataDir = *dataDir;

  f.LogPath = (std::filesystem::path(f.DataDir) / "corvane.log").string();
  f.Log = logging::Init(f.Config.LogLevel, f.LogPath, f.Config.DevMode);
  // The first guard declared is the last to run, so the other guards can still log.
  Undo closeLog([&] { (void)f.Log.Close(); });  // nothing is left to report a failure to
  f.Log.Info("starting Corvane backend", "pid", static_cast<std::int64_t>(::getpid()), "db_path", f.Config.DBPath,
             "port", f.Config.Port);

  auto store = store::Store::New(f.Config.DBPath);
  if (!store) return fail(errorf("opening store: %w", store.error()));
  f.Store = *store;
  // Taken before anything reads the store: a second backend on the same store stops here.
  if (auto r = LockStoreFolder(f.Config.DBPath); !r) return fail(errorf("locking the data folder: %w", r.error()));
  // Set once the lock is held, and before Compose receives the foundation.
  f.ExclusiveStore = true;

  f.Telemetry =
      telemetry::Client::New(std::string(Version), f.DataDir + "-" + f.Config.DBPath, f.Config.TelemetryEnabled);
  telemetry::InstallPanicHandler(f.Telemetry);
  f.Telemetry->ReportLaunch();
  auto [heartbeat, stopHeartbeat] = with_cancel(Context::background());
  Undo cancelHeartbeat([stop = stopHeartbeat] { stop(); });
  f.Telemetry->StartHeartbeat(heartbeat);

  // After an orderly shutdown this is a second close, whose result does not matter.
  Undo closeStore([&] { (void)f.Store->Close(); });
  // The order matters: the key is loaded from a migrated store, and sealing old passwords needs
  // that key.
  if (auto r = f.Store->Migrate(); !r) return fail(errorf("running migrations: %w", r.error()));
  auto key = store::loadSealingKey(*f.Store, f.DataDir);
  if (!key) return fail(errorf("loading sealing key: %w", key.error()));
  f.SealingKey = *key;
  if (auto r = store::sealLegacyPasswords(*f.Store, f.SealingKey); !r)
    return fail(errorf("sealing legacy passwords: %w", r.error()));

  f.Token = NewAPIToken();
  f.CORS = CORSOrigins(DevelopmentBuild());
  // The foundation is handed over here, so the store, key, token and origins must be set by now.
  // The reference below points into the composition_ member, which outlives this call.
  composition_ = options_.Compose(f);
  const logging::Logger& log = composition_.Logger;

  auto [background, stopBackground] = with_cancel(Context::background());
  // Kept in a member as well, so that shutdown can cancel the background work before it closes the
  // store; the guard covers the early error returns.
  stopBackground_ = stopBackground;
  Undo cancelBackground([stop = stopBackground] { stop(); });
  if (composition_.StartBackground) composition_.StartBackground(background);
  if (composition_.Scheduler) {
    if (auto r = composition_.Scheduler->Start(background); !r)
      return fail(errorf("starting scheduler: %w", r.error()));
  }

  const std::int64_t port = f.Config.Port;
  // Checked at full width before the cast to int. Port 70000 ends with "listening on port 70000:
  // listen tcp: address 70000: invalid port", while 0 passes.
  if (port < 0 || port > 65535)
    return fail(
        errorf("listening on port %d: %w", port, Error(cvx::sprintf("listen tcp: address %d: invalid port", port))));
  http::RaiseOpenFileLimit();  // the connection cap is half of it
  auto server = http::Server::Listen(
      http::ServerOptions{.port = static_cast<int>(port), .head_check = composition_.HeadCheck}, composition_.Router);
  if (!server) return fail(errorf("listening on port %d: %w", port, server.error()));
  server_ = std::move(*server);
  log.Info("HTTP server listening", "port", server_->port());

  auto portFile = port_file_path();
  if (!portFile) return fail(errorf("writing port file: %w", portFile.error()));
  // Written after Listen, since the file records the server's own port, which may differ from a
  // configured 0, together with the token made for this run.
  if (auto r = WritePortFile(*portFile, server_->port(), f.Token); !r)
    return fail(errorf("writing port file: %w", r.error()));
  portFile_ = *portFile;

  return serve();
}

Result<void> Service::serve() {
  server_->Start();
  // The task shares ownership of the queue but borrows the server. A server that ends without an
  // error puts nothing in the queue, so an orderly shutdown raises no second event.
  serveTask_ = std::jthread([server = server_.get(), stops = options_.Stops] {
    if (auto r = server->Wait(); !r) stops->ServeFailed(r.error());
  });
  auto stop = options_.Stops->Wait();
  // A serve failure skips shutdown and leaves the closing to Run's guards and the destructor.
  if (stop.ServeError) return fail(errorf("server error: %w", *stop.ServeError));
  shutdown(stop.Signal);
  return {};
}

void Service::shutdown(const std::string& signal) {
  const logging::Logger& log = composition_.Logger;
  log.Info("received shutdown signal", "signal", signal);
  log.Info("shutting down gracefully...");
  // Sources of new work stop first and the store closes after them, because scheduler and request
  // handlers may still use it. A failing step is logged and the next one still runs, so one error
  // does not keep the store open.
  if (composition_.Scheduler) composition_.Scheduler->Stop();
  if (auto r = server_->Shutdown(options_.ShutdownLimit); !r) log.Error("server shutdown error", "error", r.error());
  stopBackground_();  // the dispatcher ends at its next wait; nobody waits for it
  if (auto r = foundation_.Store->Close(); !r) log.Error("store close error", "error", r.error());
  if (auto r = RemovePortFile(portFile_); !r) log.Error("removing port file", "error", r.error());
  log.Info("shutdown complete");
}

}  // namespace cvx::app
