// corvane-backend: the service behind the desktop program's window, or, started with the single probe
// switch, the child that lists an HFSQL server's tables.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/service.hpp"
#include "driver/hfsql/hfsql.hpp"

namespace {

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

int main(int argc, char** argv) {
  if (cvx::driver::IsHFSQLMetadataProbeCommand(argc, argv)) return cvx::driver::RunHFSQLMetadataProbeMain();

  // A closed connection is only a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // Interrupt and terminate are blocked before the first thread exists, so that every thread inherits the
  // mask and only the waiter below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  cvx::app::ServiceOptions options;
  std::thread([stopSignals, stops = options.Stops] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) stops->Signal(signalName(sig));
  }).detach();

  // Never destroyed: job tasks may still run when the process ends.
  auto* service = new cvx::app::Service(std::move(options));
  auto done = service->Run();
  std::fflush(stdout);
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().text().c_str());
    std::fflush(stderr);
    std::quick_exit(1);
  }
  std::quick_exit(0);
}
