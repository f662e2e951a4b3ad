// corvane-mcp: the assistant server, one JSON-RPC message per line on standard input and output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "base/context.hpp"
#include "mcp/jsonrpc/jsonrpc.hpp"
#include "mcp/server/server.hpp"
#include "mcp/tools/tools.hpp"

namespace {

void log_failure(const cvx::Error& err) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s corvane-mcp: %s\n", stamp, err.text().c_str());
  std::fflush(stderr);
}

// The request deadline: 30 s; CVX_MCP_REQUEST_TIMEOUT_MS shortens it for tests.
std::chrono::milliseconds request_deadline() {
  const char* v = std::getenv("CVX_MCP_REQUEST_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return std::chrono::seconds(30);
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 30000) return std::chrono::seconds(30);
  return std::chrono::milliseconds(ms);
}

}  // namespace

int main() {
  // A closed output is only a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // Interrupt and terminate reach only the waiting thread, which ends the context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = cvx::with_cancel(cvx::Context::background());
  std::thread([stop_signals, cancel] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) cancel();
  }).detach();

  std::ios::sync_with_stdio(false);
  cvx::mcp::jsonrpc::Router router(request_deadline());
  auto server = std::make_shared<cvx::mcp::server::Server>();
  cvx::mcp::tools::Register(*server);
  cvx::mcp::server::Server::Bind(server, router);

  auto done = router.Run(ctx, std::cin, std::cout);
  std::cout.flush();
  // Handlers past their deadline may still run: end without waiting for them or destroying under them.
  if (!done) {
    log_failure(done.error());
    std::quick_exit(1);
  }
  std::quick_exit(0);
}
