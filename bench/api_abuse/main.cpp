// corvane-backend under hostile and heavy callers at once, started under a soft limit of 1,024 open files:
// 2,000 idle sockets, 1,100 WebSocket upgrades that never present the token, 20 callers without the token each
// sending a 60 MiB body, and a flood of requests without the token on 8 KiB paths; meanwhile 200 admitted
// event clients watch a 200,000-row job (a SQLite file into another) and 50 clients with the token call the
// API every 50 ms. Every caller that the backend closes comes back at once. Traffic goes to 127.0.0.1 only;
// the run ends with the job, at most after --limit seconds.
// Prints the load's figures, then, last: authed_p99_ms=<x> rss_mib=<peak resident> completion_received=<n>/200
// threads=<most threads seen>.
//
//   bench_api_abuse [--rows 200000] [--limit 180]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using cvx::bench::die;

// Starts the backend as a child in a temporary directory, reads its port and token from the port
// file, and loads it from threads of this process. The main thread creates the connections, model
// and job through callJSON and samples the child's threads and memory while it waits; the load
// functions run on their own threads until gStop is set. gPort and gToken are written before the
// first of those threads exists and only read afterwards, so they need no lock. The order matters:
// watchers are admitted before the load, the job is launched under it, and all threads are joined
// before their results are summed.
extern char** environ;

namespace {

const std::string kProgram = CVX_BACKEND_PROGRAM;
int gPort = 0;
std::string gToken;
// Polled by the load loops; a thread inside a blocking call sees it only when that call returns,
// which is why main also shuts the watchers' sockets down.
std::atomic<bool> gStop{false};

// Gives a connected, blocking loopback socket that the caller must close, or -1.
int dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests go out at once instead of waiting under Nagle's algorithm for earlier data to
  // be acknowledged, so that wait cannot enter the measured times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the bytes, so the loop goes on with the rest. False means an error
// or, where the socket has a send timeout, that the time ran out; part of the bytes may already
// have gone.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer (header and Content-Length body) within the time; its status, or 0.
int readResponse(int fd, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string in;
  // want stays 0 without a Content-Length, so such an answer counts as complete at the end of its
  // header.
  size_t headerEnd = std::string::npos, want = 0;
  char buf[16384];
  while (true) {
    // The 4 is the blank line's CR LF CR LF: with headerEnd at 120 and a length of 50, reading
    // stops at 174 bytes.
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + want) break;
    // The time left is worked out anew on each round, so an answer that trickles in cannot stretch
    // the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
    // The whole buffer is searched, not just the new bytes, so a blank line split over two reads
    // is still found.
    if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, headerEnd);
      // Header names may come in any case, so the search runs on a lowered copy.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos) want = std::stoul(head.substr(at + 15));
    }
  }
  // The status starts at offset 9, after "HTTP/1.1 ", and atoi stops at the space behind it.
  return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// One request with the token on a fresh connection; the status and the body.
std::pair<int, std::string> call(const std::string& method, const std::string& target, const std::string& body) {
  int fd = dial();
  if (fd < 0) return {0, ""};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + gToken +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  std::string in;
  if (sendAll(fd, req)) {
    char buf[16384];
    // Connection: close makes the end of the stream the end of the body, so no length is parsed
    // here. A read error ends the loop in the same way.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headerEnd = in.find("\r\n\r\n");
  // An answer without a complete header gives status 0 and the raw bytes, which callJSON then
  // shows in its message.
  if (in.size() < 12 || headerEnd == std::string::npos) return {0, in};
  return {std::atoi(in.c_str() + 9), in.substr(headerEnd + 4)};
}

// A null body is sent as an empty one, not as the text null. Any status other than want, or an
// answer that is not JSON, goes to die, so the steps in main carry no checks of their own.
cvx::json::Json callJSON(const std::string& method, const std::string& target, const cvx::json::Json& body, int want) {
  auto [status, text] = call(method, target, body.is_null() ? "" : cvx::json::dump(body));
  if (status != want) die(method + " " + target + ": status " + std::to_string(status) + ": " + text);
  auto j = cvx::json::parse(text);
  if (!j) die(method + " " + target + ": not JSON: " + text);
  return *j;
}

// The recursive query counts from 1 to rows inside SQLite, so a single INSERT fills the table; row
// 3 becomes (3, 'client 3', 4.5). With rows at 1 or below the table still gets one row.
void writeSource(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  std::string sql =
      "CREATE TABLE clients (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO clients SELECT i, 'client ' || i, i * 1.5 FROM n;";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(std::string("source: ") + err);
  sqlite3_close(db);
}

// Moves only the soft limit and caps it at the hard one, which setrlimit would otherwise refuse.
// The hard limit stays as it was, so the soft one can be raised again after startBackend lowers
// it.
void setOpenFiles(rlim_t soft) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(soft, lim.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) die("setrlimit");
}

// A field of /proc/<pid>/status, in its own unit.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon is part of the match, so a longer field name with the same beginning is not taken.
  // atol skips the blanks before the number and stops before the unit.
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  // A missing field or a process that is gone gives 0, which cannot raise the maxima kept in main.
  return 0;
}

// Sockets held open doing nothing, or after a WebSocket upgrade request without the token; each one the
// backend closes is opened again.
void holdSockets(int idle, int upgrades, std::atomic<long>& reopened) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<pollfd> fds;
  // Entry i keeps its role for the whole run: those below idle stay silent, the others send the
  // upgrade, so with 2,000 and 1,100 entry 2,000 is the first upgrade. A failed dial stores -1,
  // which poll ignores and the loop below tries again.
  auto open = [&](size_t i) {
    int fd = dial();
    if (fd >= 0 && static_cast<int>(i) >= idle) sendAll(fd, upgrade);
    fds[i] = pollfd{fd, POLLIN, 0};
  };
  fds.resize(static_cast<size_t>(idle + upgrades));
  for (size_t i = 0; i < fds.size(); ++i) open(i);
  char buf[4096];
  while (!gStop) {
    // The wait ends after 100 ms at the latest, so gStop is noticed and failed dials are retried
    // even when no socket has news.
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    for (size_t i = 0; i < fds.size() && !gStop; ++i) {
      if (fds[i].fd < 0) {
        open(i);
        continue;
      }
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Bytes from the backend are dropped and the socket is kept; only an end of stream or an
      // error counts as a closing and leads to a new connection.
      if (n > 0) continue;
      ::close(fds[i].fd);
      ++reopened;
      open(i);
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

// A caller without the token sending 60 MiB bodies, again and again.
void sendBodies(std::atomic<long long>& accepted) {
  // This is 62,914,560 bytes, exactly 960 chunks of 65,536, so the loop below stops at the
  // announced length.
  const size_t kBody = 60 << 20;
  std::string chunk(64 << 10, 'x');
  while (!gStop) {
    int fd = dial();
    if (fd < 0) continue;
    std::string head =
        "POST /api/config/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    if (sendAll(fd, head)) {
      // Without a send timeout, a backend that stopped reading but kept the connection open would
      // block send, and this thread would not get to look at gStop.
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      for (size_t sent = 0; sent < kBody && !gStop; sent += chunk.size()) {
        if (!sendAll(fd, chunk)) break;
        // Counts whole chunks taken by the local socket, which can be more than the backend has
        // read.
        accepted += static_cast<long long>(chunk.size());
      }
    }
    ::close(fd);
  }
}

// Requests without the token on long paths, as fast as they are answered.
void floodLog(std::atomic<long>& sent) {
  const std::string path = "/api/" + std::string(8192, 'p');
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  while (!gStop) {
    int fd = dial();
    if (fd < 0) continue;
    // Only a 401 within 2 s is counted; a connection closed without an answer or another status
    // leaves the figure as it was.
    if (sendAll(fd, req) && readResponse(fd, 2s) == 401) ++sent;
    ::close(fd);
  }
}

// A client with the token calling the API every 50 ms on a kept-alive connection; each call's time.
void callAPI(std::vector<double>& latencies, std::atomic<long>& failures) {
  const std::string req =
      "GET /api/connections HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + gToken + "\r\n\r\n";
  int fd = -1;
  while (!gStop) {
    auto t0 = Clock::now();
    if (fd < 0) fd = dial();
    // A failed dial or send becomes status 0 at once, without waiting 5 s for an answer that
    // cannot come.
    int status = fd >= 0 && sendAll(fd, req) ? readResponse(fd, 5s) : 0;
    if (status != 200) {
      ++failures;
      if (fd >= 0) ::close(fd);
      // The next round dials anew, since the old stream may be broken or still owe a late answer
      // that would be taken for the next one.
      fd = -1;
    }
    // Failed calls are recorded too, so a timeout of 5 s weighs on the percentiles. After a
    // failure the time also includes the new connection.
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  if (fd >= 0) ::close(fd);
}

// An admitted event client: reads every message and notes the jobs whose completion it received. Comes back
// when closed, as the interface does.
struct Watcher {
  // Guards completed; admitted and native are atomic because main reads them while the watcher's
  // thread runs.
  std::mutex mu;
  std::set<std::string> completed;
  std::atomic<bool> admitted{false};
  std::atomic<int> reconnects{0};
  // The descriptor of the latest connection, through which main wakes a blocked read; -1 until the
  // first connection is made.
  std::atomic<int> native{-1};
};

void watch(Watcher& w) {
  while (!gStop) {
    try {
      net::io_context ioc;
      websocket::stream<net::ip::tcp::socket> ws(ioc);
      ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(gPort)});
      ws.handshake("127.0.0.1", "/ws");
      // The upgrade request carries no token; this first message presents it, and admitted is set
      // only once auth_ok comes back.
      ws.write(net::buffer(R"({"type":"auth","token":")" + gToken + "\"}"));
      w.native = ws.next_layer().native_handle();
      beast::flat_buffer buf;
      while (!gStop) {
        buf.clear();
        // Blocks without a time limit; a closed or shut down socket makes it throw, which leads to
        // the catch below.
        ws.read(buf);
        std::string text = beast::buffers_to_string(buf.data());
        if (text.find("auth_ok") != std::string::npos) w.admitted = true;
        // A plain text search comes first, so that only likely completion messages cost a JSON
        // parse.
        if (text.find("\"completion\"") == std::string::npos) continue;
        auto j = cvx::json::parse(text);
        if (j && j->contains("job_id")) {
          std::lock_guard lock(w.mu);
          // A set, so a completion received again after a reconnect still counts once.
          w.completed.insert((*j)["job_id"].get<std::string>());
        }
      }
    } catch (const std::exception&) {
      // Failed connects, handshakes and reads all end here, with the old stream already destroyed.
      // Once gStop is set, as before main's shutdown of the sockets, the exception is not counted
      // as a reconnect.
      if (!gStop) ++w.reconnects;
      std::this_thread::sleep_for(100ms);
    }
  }
}

pid_t startBackend(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (root / "backend.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{kProgram};
  // A child inherits the limits in force when it is spawned, so this process lowers its own soft
  // limit just for the spawn and then takes the remembered value back for its thousands of
  // sockets.
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  setOpenFiles(1024);  // the child starts under the common soft limit
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, cvx::bench::cArgs(argv).data(), environ);
  setOpenFiles(mine.rlim_cur);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so the message is built from rc and not from errno.
  if (rc != 0) die("cannot start " + kProgram + ": " + std::strerror(rc));
  return pid;
}

// Takes its own copy because it sorts. The index is p times the count, rounded down and capped: of
// 250 values, p 0.99 takes index 247, while p 1.0 would give 250 and is capped to 249, the
// largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 200000, limit = 180, minLoad = 30;
  // Options come in pairs of name and value; an unknown pair is skipped, and so is a last name
  // without a value. --load sets the least number of seconds that the load lasts.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--load") == 0) minLoad = std::atoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The held sockets alone take 3,100 descriptors in this process, before those of the watchers
  // and callers.
  if (lim.rlim_max < 8192) die("the hard limit of open files is under 8192: the load cannot be held");
  setOpenFiles(lim.rlim_max);

  // mkdtemp replaces the X's inside this string, which then holds the real path.
  std::string pattern = (fs::temp_directory_path() / "cvx_bench_abuse_XXXXXX").string();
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
  // The child receives this process's environment, so values set in the caller's shell would
  // otherwise reach the backend and change what is measured.
  for (const char* name : {"CVX_SEALING_KEY", "CVX_DB_PATH", "CVX_DEV_MODE", "CVX_LOG_LEVEL"}) ::unsetenv(name);
  const std::string source = (root / "source.db").string(), destination = (root / "destination.db").string();
  writeSource(source, rows);

  pid_t backend = startBackend(root);
  auto started = Clock::now();
  for (;;) {
    if (Clock::now() - started > 30s) die("no port file within 30 s");
    std::ifstream in(root / "run" / "corvane.port");
    std::string port;
    // Line one is the port, line two the token. Unless both can be read the file is opened again
    // later, so one that is not yet complete does no harm.
    if (in && std::getline(in, port) && std::getline(in, gToken)) {
      gPort = std::atoi(port.c_str());
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  // The thread count before any load, printed beside the highest one for comparison.
  long idleThreads = procStatus(backend, "Threads");

  using cvx::json::Json;
  auto src = callJSON("POST", "/api/connections",
                      Json{{"name", "source"}, {"sgbd_type", "sqlite"}, {"database_name", source}}, 201);
  auto dst = callJSON("POST", "/api/connections",
                      Json{{"name", "destination"}, {"sgbd_type", "sqlite"}, {"database_name", destination}}, 201);
  auto model = callJSON("POST", "/api/models",
                        Json{{"name", "clients"},
                             {"source_connection_id", src["id"]},
                             {"dest_connection_id", dst["id"]},
                             {"max_concurrency", 1},
                             {"batch_size", 1000},
                             {"tables", Json::array({{{"table_name", "clients"}, {"create_table", true}}})}},
                        201);
  const std::string modelID = model["id"].get<std::string>();
  // Its answer holds the preflight_token and plan_hash that the job launch sends back, so it has
  // to come before the launch and use the same model version.
  auto preflight = callJSON("POST", "/api/models/" + modelID + "/destination-preflight",
                            Json{{"model_version", model["version"]}}, 200);

  // The watchers first, all admitted; then the load.
  std::vector<Watcher> watchers(200);
  std::vector<std::thread> threads;
  for (auto& w : watchers) threads.emplace_back([&w] { watch(w); });
  auto admittedBy = Clock::now() + 30s;
  while (std::any_of(watchers.begin(), watchers.end(), [](const Watcher& w) { return !w.admitted; })) {
    if (Clock::now() > admittedBy) die("the 200 event clients were not admitted within 30 s");
    std::this_thread::sleep_for(10ms);
  }

  std::atomic<long> reopened{0}, flooded{0}, apiFailures{0};
  std::atomic<long long> bodyBytes{0};
  threads.emplace_back([&] { holdSockets(2000, 1100, reopened); });
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { sendBodies(bodyBytes); });
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { floodLog(flooded); });
  // One vector for each caller, so callAPI appends without a lock; they are merged only after the
  // join.
  std::vector<std::vector<double>> latencies(50);
  for (auto& l : latencies) threads.emplace_back([&l, &apiFailures] { callAPI(l, apiFailures); });

  long maxThreads = 0, maxRssKiB = 0;
  auto sample = [&] {
    maxThreads = std::max(maxThreads, procStatus(backend, "Threads"));
    maxRssKiB = std::max(maxRssKiB, procStatus(backend, "VmRSS"));
  };
  // Waiting and sampling are one: the child's figures are read about every 100 ms while main
  // pauses, so a short peak between two samples can be missed.
  auto pause = [&](std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; Clock::now() < end;) {
      sample();
      std::this_thread::sleep_for(100ms);
    }
  };
  auto loadStart = Clock::now();
  pause(3s);  // the load settles

  auto job = callJSON("POST", "/api/jobs",
                      Json{{"model_id", modelID},
                           {"model_version", model["version"]},
                           {"preflight_token", preflight["data"]["preflight_token"]},
                           {"plan_hash", preflight["data"]["plan_hash"]},
                           {"launch_request_id", "launch-abuse-1"}},
                      202);
  const std::string jobID = job["id"].get<std::string>();
  auto jobStart = Clock::now();
  std::string status;
  while (Clock::now() - started < std::chrono::seconds(limit)) {
    pause(500ms);
    auto [code, text] = call("GET", "/api/jobs/" + jobID, "");
    auto j = cvx::json::parse(text);
    // A failed or unreadable call keeps the last known status and the loop asks again. If the
    // limit runs out first, that last status is what gets printed.
    if (code == 200 && j && j->contains("status")) status = (*j)["status"].get<std::string>();
    if (status == "completed" || status == "failed" || status == "partial" || status == "cancelled") break;
  }
  // The status is asked for about every 500 ms, so this can exceed the job's real duration by
  // roughly that much.
  double jobSeconds = std::chrono::duration<double>(Clock::now() - jobStart).count();
  pause(2s);  // the completions reach the watchers
  // The load goes on long enough for the backend's time limits to close idle sockets and silent upgrades.
  while (Clock::now() - loadStart < std::chrono::seconds(minLoad) &&
         Clock::now() - started < std::chrono::seconds(limit))
    pause(500ms);

  // Set before the sockets are shut down; otherwise the woken watchers would count a reconnect and
  // connect again.
  gStop = true;
  for (auto& w : watchers)
    if (int fd = w.native.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();

  int received = 0, reconnects = 0;
  for (auto& w : watchers) {
    std::lock_guard lock(w.mu);
    received += w.completed.contains(jobID) ? 1 : 0;
    reconnects += w.reconnects;
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // The kernel's own peak also covers moments between the samples. It must be read before the
  // backend is stopped, since its status file goes away with the process.
  long peakKiB = procStatus(backend, "VmHWM");
  ::kill(backend, SIGTERM);
  int st = 0;
  ::waitpid(backend, &st, 0);

  std::printf("job: %s, %d rows in %.1f s\n", status.c_str(), rows, jobSeconds);
  std::printf("authenticated calls: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms, failed %ld\n", all.size(),
              percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), apiFailures.load());
  std::printf("idle and unauthenticated sockets reopened after the backend closed them: %ld\n", reopened.load());
  std::printf("body bytes sent without the token before the backend closed: %lld; flood requests refused: %ld\n",
              bodyBytes.load(), flooded.load());
  std::printf("event clients reconnected: %d; backend threads idle %ld, most %ld; resident now %ld MiB\n", reconnects,
              idleThreads, maxThreads, maxRssKiB / 1024);
  std::printf(
      "goals: authed_p99_ms < 100, rss_mib < 200, completion_received 200/200, threads independent of "
      "connections\n");
  std::printf("authed_p99_ms=%.1f rss_mib=%ld completion_received=%d/200 threads=%ld\n", percentile(all, 0.99),
              std::max(peakKiB, maxRssKiB) / 1024, received, maxThreads);
  std::error_code ec;
  // The form with an error_code does not throw, so leftover files cannot spoil a finished run.
  fs::remove_all(root, ec);
  return 0;
}
