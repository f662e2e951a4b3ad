// Start time of corvane-backend on a filled store (50 connections, 20 models, 2,000 finished jobs; telemetry
// off): from its start until /health answers with the run's token. Alternates with the probe child on an
// empty request, which loads the same program and opens nothing, as the yardstick of loading alone.
// Prints both medians and, last, start_ms=<x> load_ms=<y> start_ratio=<x/y>.
//
//   bench_backend_start [--runs 11]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/format.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/store.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cvx::bench::die;

// Fills a store in this process, closes it, and then times two kinds of child process on the same
// program, comparing their medians. startOnce measures from the spawn to the first 200 from
// health, loadOnce from the spawn to the child's exit; both use spawn and waitFor, so the cost of
// creating a process is in both figures. The two alternate, so a slow change in the machine's
// speed falls on both. Each child is waited for before the next starts, which keeps runs from
// overlapping.
extern char** environ;

namespace {

const std::string kProgram = CVX_BACKEND_PROGRAM;

void check(const cvx::Result<void>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

// The store of a user who has used the program for a while.
void fillStore(const fs::path& dataDir) {
  auto store = cvx::store::Store::New((dataDir / "corvane.db").string());
  if (!store) die(store.error().text());
  auto s = *store;
  check(s->Migrate(), "migrate");
  // The key is loaded for the directory that holds the store, and both repositories below work
  // with it.
  auto key = cvx::store::loadSealingKey(*s, dataDir.string());
  if (!key) die(key.error().text());
  cvx::Context ctx;
  cvx::store::ConnectionRepository connections(s, *key);
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    cvx::domain::Connection c;
    c.Name = cvx::sprintf("connection %d", i);
    c.SGBDType = cvx::domain::SGBDType(i % 2 ? "postgresql" : "mysql");
    c.Host = "127.0.0.1";
    c.Port = 5432;
    c.Username = "user";
    c.Password = "secret";
    c.DatabaseName = "db";
    auto created = connections.Create(ctx, c);
    if (!created) die(created.error().text());
    ids.push_back(created->ID);
  }
  cvx::store::ModelRepository models(s, *key);
  std::vector<std::string> modelIDs;
  for (int i = 0; i < 20; ++i) {
    cvx::domain::TransferModel m;
    m.Name = cvx::sprintf("model %d", i);
    // Model i takes connections 2i and 2i + 1, a mysql source and a postgresql destination. Model
    // 19 needs 38 and 39, well within the 50 created above.
    m.SourceConnectionID = ids[static_cast<size_t>(2 * i)];
    m.DestConnectionID = ids[static_cast<size_t>(2 * i + 1)];
    m.Tables = std::vector<cvx::domain::ModelTable>{};
    auto created = models.Create(ctx, m);
    if (!created) die(created.error().text());
    modelIDs.push_back(created->ID);
  }
  auto lease = s->lease(ctx);
  if (!lease) die(lease.error().text());
  // One transaction spans all the inserts, so SQLite does not have to commit 2,000 times; they run
  // on the same lease that began it.
  auto tx = lease->begin(ctx);
  if (!tx) die(tx.error().text());
  for (int i = 0; i < 2000; ++i) {
    // The index i % 20 spreads the jobs evenly, 100 to each model.
    auto r = lease->exec(
        ctx,
        "INSERT INTO transfer_jobs (id, model_id, status, started_at, completed_at, triggered_by) "
        "VALUES (?, ?, 'completed', '2026-05-01 10:00:00', '2026-05-01 10:05:00', 'manual')",
        {cvx::sql::Value(cvx::store::generateID()), cvx::sql::Value(modelIDs[static_cast<size_t>(i % 20)])});
    if (!r) die(r.error().text());
  }
  // The commit comes before the lease is given back and the store is closed last, so the first
  // backend finds the complete data.
  check(tx->commit(), "commit");
  lease->release();
  check(s->Close(), "close");
}

// Returns as soon as the child is started; the caller must pass the pid to waitFor, or the ended
// child stays a zombie.
pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at its end from the start, which is what makes the probe child's request
  // empty.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, cvx::bench::cArgs(argv).data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + kProgram + ": " + std::strerror(rc));
  return pid;
}

// A death by signal is reported as 128 plus its number, so an unhandled SIGTERM, 15, gives 143 and
// cannot be mistaken for a normal end with 0.
int waitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The status of GET /health with the token, or 0 when the connection fails.
int health(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  // A short write is treated like a failed connection; startOnce simply tries again.
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return 0;
  }
  char buf[64] = {};
  // Only the status line matters, so one read of at most 63 bytes is enough. The buffer starts
  // zeroed and its last byte is left alone, so atoi meets a terminator.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 12) return 0;
  return std::atoi(buf + 9);  // "HTTP/1.1 200"
}

// Milliseconds from the start until /health answers 200; the backend is then stopped with SIGTERM.
double startOnce(const fs::path& portFile) {
  // A file left by the previous run would give a port and token that are no longer valid.
  fs::remove(portFile);
  auto start = Clock::now();
  pid_t pid = spawn({});
  std::string line1, token;
  for (;;) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > 30) die("no port file within 30 s");
    std::ifstream in(portFile);
    if (in && std::getline(in, line1) && std::getline(in, token)) {
      // The file can be there before the backend answers, so anything but 200 leads to another
      // round, which reads the file again.
      if (health(std::atoi(line1.c_str()), token) == 200) break;
    }
    // The sleep is short because it adds to the measured time: about half a millisecond at most is
    // lost after the backend becomes ready.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Taken before SIGTERM, so the shutdown is not part of the figure.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::kill(pid, SIGTERM);
  // Waiting here also makes sure that the old backend has let go of the store before the next one
  // starts on it.
  if (int code = waitFor(pid); code != 0) die(cvx::sprintf("corvane-backend ended with %d", code));
  return ms;
}

// Milliseconds of the probe child on an empty request (it refuses it with status 2).
double loadOnce() {
  auto start = Clock::now();
  pid_t pid = spawn({"--internal-hfsql-metadata-probe-v1"});
  // Status 2 is the expected refusal; any other end means that the child did something else, and
  // its time would be no yardstick.
  if (int code = waitFor(pid); code != 2) die(cvx::sprintf("the probe child ended with %d", code));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);

  std::string pattern = (fs::temp_directory_path() / "cvx_bench_start_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  fs::path root = pattern;
  fs::create_directories(root / "config" / "Corvane");
  fs::create_directories(root / "run");
  ::chmod((root / "config" / "Corvane").c_str(), 0700);
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("CVX_TELEMETRY_ENABLED", "false", 1);
  ::setenv("CVX_PORT", "0", 1);
  for (const char* name : {"CVX_SEALING_KEY", "CVX_DB_PATH", "CVX_DEV_MODE", "CVX_LOG_LEVEL"}) ::unsetenv(name);
  // Done once, before the timed runs, so every start meets the same filled store and the filling
  // is not measured.
  fillStore(root / "config" / "Corvane");

  std::vector<double> starts, loads;
  for (int i = 0; i < runs; ++i) {
    starts.push_back(startOnce(root / "run" / "corvane.port"));
    loads.push_back(loadOnce());
  }
  double startMs = cvx::bench::median(starts), loadMs = cvx::bench::median(loads);
  std::printf("runs: %d each, goal: start under 300 ms\n", runs);
  std::printf("start_ms=%.1f load_ms=%.1f start_ratio=%.2f\n", startMs, loadMs, startMs / loadMs);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
