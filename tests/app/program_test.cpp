// The built corvane-backend as the desktop program starts it: a child process with its own data and runtime
// folders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "base/context.hpp"
#include "store/passwords.hpp"
#include "store/store.hpp"
#include "support/child/child.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Passed alone and then followed by another argument in the probe test, so that the test tells a
// sole switch from one that merely comes first.
constexpr std::string_view kProbeFlag = "--internal-hfsql-metadata-probe-v1";

// An empty string passes too, since it has no character outside the set; the caller checks the
// length of 64 separately.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Answers -1 when no HTTP reply came, which no real status can equal. An empty token sends no
// Authorization header at all, rather than an empty bearer value, and `body` is written only when
// a reply arrived.
int healthStatus(int port, const std::string& token, std::string* body = nullptr) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = HttpRequest(port, "GET", "/health", headers);
  if (!reply) return -1;
  if (body) *body = reply->body;
  return reply->status;
}

TEST(BackendProgramTest, PublishesPortAndTokenAndEndsCleanlyOnASignal) {
  BackendHome home;
  std::string firstToken;
  // Both rounds use the same home, so the second start also shows that the first shutdown left
  // nothing behind that blocks it. It also gives the token comparison a real earlier value; in the
  // first round `firstToken` is still empty.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "terminate" : "interrupt");
    // The checks on `exit.out` below read the log's developer copy on standard output, so this
    // start asks for developer mode.
    Child backend(kProgram, {}, home.Env({"CVX_DEV_MODE=1"}));
    auto pf = home.WaitForPortFile(30s);
    // The message is built only on failure, so the extra Wait costs a good run nothing; it shows
    // what the backend wrote to standard error.
    ASSERT_TRUE(pf) << backend.Wait(1s).err;

    // Two lines: the port actually bound, then 64 lower-case hexadecimal digits.
    EXPECT_EQ(pf->text, std::to_string(pf->port) + "\n" + pf->token + "\n");
    EXPECT_GT(pf->port, 0);
    EXPECT_EQ(pf->token.size(), 64u);
    EXPECT_TRUE(isLowerHex(pf->token)) << pf->token;
    EXPECT_NE(pf->token, firstToken);  // a new token each start
    firstToken = pf->token;
    struct stat st {};
    ASSERT_EQ(::stat(home.portFile().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the file carries the token, so
    // only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(home.dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string body;
    EXPECT_EQ(healthStatus(pf->port, pf->token), 200);
    EXPECT_EQ(healthStatus(pf->port, "", &body), 401);
    EXPECT_NE(body.find("token required"), std::string::npos) << body;
    // Same length and alphabet as a published token, so the refusal concerns its value and not its
    // form.
    EXPECT_EQ(healthStatus(pf->port, std::string(64, '0')), 401);

    backend.Signal(sig);
    auto exit = backend.Wait(20s);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.err, "");
    // A stop by signal removes the port file. After SIGKILL nothing does, which is why the store
    // test below removes it by hand.
    EXPECT_FALSE(fs::exists(home.portFile()));
    EXPECT_NE(exit.out.find("\"HTTP server listening\",\"port\":" + std::to_string(pf->port)), std::string::npos)
        << exit.out;
    EXPECT_NE(exit.out.find("shutdown complete"), std::string::npos);
    // The token reaches no log: not the developer copy, not the file (which holds the refused request).
    EXPECT_EQ(exit.out.find(pf->token), std::string::npos);
    // Shows first that the refused request did reach the log file; without that, the missing token
    // on the next line would prove little.
    EXPECT_NE(home.ReadLog().find("token required"), std::string::npos);
    EXPECT_EQ(home.ReadLog().find(pf->token), std::string::npos);
  }
}

TEST(BackendProgramTest, ABusyPortEndsTheStartWithoutAPortFile) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero here, so the kernel picks a free one; getsockname reads it
  // back for CVX_PORT.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  BackendHome home;
  Child backend(kProgram, {}, home.Env({"CVX_PORT=" + std::to_string(port)}));
  // The socket must stay open until the child has ended: closed earlier, the port would be free
  // and the backend could bind it.
  auto exit = backend.Wait(30s);
  ::close(fd);
  EXPECT_EQ(exit.status, 1);
  // rfind from position 0 can match only at the very start, so this is a "starts with" test; the
  // system's own reason after the prefix is left open.
  EXPECT_EQ(exit.err.rfind("error: listening on port " + std::to_string(port) + ": ", 0), 0u) << exit.err;
  // The first newline is also the last character. On empty text both sides would wrap to the same
  // value and match, so the prefix check above is needed as well.
  EXPECT_EQ(exit.err.find('\n'), exit.err.size() - 1) << "one line";
  EXPECT_FALSE(fs::exists(home.portFile()));
}

// One backend per store: a second start on the same folder is refused and names the first one; a job that a
// killed backend left "running" is ended at once by the next start, before any lease could lapse.
TEST(BackendProgramTest, OneBackendPerStoreAndJobsLeftRunningEndAtTheNextStart) {
  BackendHome home;
  const fs::path db = home.dataDir() / "corvane.db";
  std::string jobID = "left-running-1";
  {
    Child first(kProgram, {}, home.Env({"CVX_DEV_MODE=1"}));
    ASSERT_TRUE(home.WaitForPortFile(30s)) << first.Wait(1s).err;
    // The lock file lies beside the database and its first line is the holder's pid, which the
    // refusal of the second start must quote.
    std::ifstream lockFile(db.string() + ".lock");
    std::string pid;
    std::getline(lockFile, pid);
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(first.Output().find("\"pid\":" + pid), std::string::npos) << first.Output();

    Child second(kProgram, {}, home.Env());
    auto refused = second.Wait(30s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: locking the data folder: another Corvane backend (pid " + pid +
                               ") is already using " + db.string() + "\n");

    // The first one is killed while its job runs with a lease that has a long while to go.
    {
      // The test opens the database itself while the first backend runs: the lock file turns away
      // a second backend, not this direct opening.
      auto s = store::Store::New(db.string());
      ASSERT_TRUE(s);
      auto lease = (*s)->lease(Context());
      ASSERT_TRUE(lease);
      // The rows go in from the connection to the model to the job, because each one names the row
      // before it.
      ASSERT_TRUE(lease->exec(Context(),
                              "INSERT INTO connections (id, name, sgbd_type, host, username, password) VALUES "
                              "('c1', 'c1', 'sqlite', '', '', '')"));
      ASSERT_TRUE(lease->exec(Context(),
                              "INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id) "
                              "VALUES ('m1', 'm1', 'c1', 'c1')"));
      // A running job as a launch and a claim leave it, its lease with a long while to go.
      auto inserted = lease->exec(
          Context(),
          "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, resolved_destination_json, "
          "destination_plan_hash, resume_fingerprint, source_connection_revision, target_connection_revision, "
          "launcher_contract_version, runner_contract_version, launch_request_id, execution_owner, execution_fence, "
          "execution_lease_until, heartbeat_at, effect_phase) VALUES ('" +
              jobID +
              "', 'm1', 'running', 'manual', '{}', 'h', 'f', 1, 1, 14, 14, 'l1', 'gone', 1, "
              "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+10 minutes'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'none')");
      ASSERT_TRUE(inserted) << inserted.error().text();
      // The lease goes back before the store is closed.
      lease->release();
      EXPECT_TRUE((*s)->Close());
    }
    // SIGKILL cannot be caught, so no shutdown code runs: the job's row stays "running" and its
    // lease stays ten minutes ahead.
    first.Signal(SIGKILL);
    first.Wait(10s);
  }
  // The killed backend left its port file behind; kept, it could satisfy the wait below before the
  // new backend has published its own.
  fs::remove(home.portFile());

  Child again(kProgram, {}, home.Env());
  ASSERT_TRUE(home.WaitForPortFile(30s)) << again.Wait(1s).err;
  auto s = store::Store::New(db.string());
  ASSERT_TRUE(s);
  std::string status;
  {
    auto lease = (*s)->lease(Context());
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->query_row(Context(), "SELECT status FROM transfer_jobs WHERE id='" + jobID + "'").scan(&status));
  }
  // The lease was set to lapse ten minutes after the insert and the waits here add up to far less,
  // so the status comes from the start itself and not from an expired lease.
  EXPECT_EQ(status, "interrupted");
  EXPECT_TRUE((*s)->Close());
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(20s).status, 0);
}

TEST(BackendProgramTest, TheProbeSwitchAloneRunsTheProbeChild) {
  BackendHome home;
  // Alone: the probe child, which refuses a request that is not one and opens nothing of the service.
  Child alone(kProgram, {std::string(kProbeFlag)}, home.Env());
  // Malformed JSON, then the end of input, so the child has the whole request and does not wait
  // for more.
  alone.Write("{not json");
  alone.CloseInput();
  auto exit = alone.Wait(20s);
  // Status 2 sets the probe's refusal apart from the status 1 of a failed service start.
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.err, "");
  // Must come before the second child, which shares this home and creates the data folder when the
  // service starts.
  EXPECT_FALSE(fs::exists(home.dataDir()));

  // With any further argument the service starts.
  Child service(kProgram, {std::string(kProbeFlag), "extra"}, home.Env());
  auto pf = home.WaitForPortFile(30s);
  ASSERT_TRUE(pf) << service.Wait(1s).err;
  EXPECT_EQ(healthStatus(pf->port, pf->token), 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20s).status, 0);
}

// Start-up failures: one line on standard error, exit 1, no port file.
TEST(BackendProgramTest, StartUpFailures) {
  // `prepare` spoils a fresh home before the backend starts and returns the variables that lead
  // the backend to the damage; the list is empty when the damage lies in the default place.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const BackendHome&)> prepare;  // the extra variables
    std::string error;                                                    // the start of the line
  };
  const Case cases[] = {
      {"database path under a regular file",
       [](const BackendHome& h) {
         // A regular file stands where a folder is needed, so the path fails whatever the user's
         // rights, even for root.
         std::ofstream(h.root / "plain") << "x";
         return std::vector<std::string>{"CVX_DB_PATH=" + (h.root / "plain" / "corvane.db").string()};
       },
       "error: opening store: "},
      {"a store from a later version",
       [](const BackendHome& h) {
         auto s = store::Store::New((h.root / "future.db").string());
         EXPECT_TRUE(s);
         auto lease = (*s)->lease(Context());
         EXPECT_TRUE(lease);
         // Opening a store does not migrate it, so the version table is made by hand; the 99
         // inserted next is the number the expected error quotes.
         EXPECT_TRUE(lease->exec(Context(), "CREATE TABLE schema_version (version INTEGER NOT NULL)"));
         EXPECT_TRUE(lease->exec(Context(), "INSERT INTO schema_version (version) VALUES (99)"));
         lease->release();
         EXPECT_TRUE((*s)->Close());
         return std::vector<std::string>{"CVX_DB_PATH=" + (h.root / "future.db").string()};
       },
       "error: running migrations: store: future legacy schema version 99"},
      {"a runtime folder that is a file",
       [](const BackendHome& h) {
         std::ofstream(h.root / "runfile") << "x";
         return std::vector<std::string>{"XDG_RUNTIME_DIR=" + (h.root / "runfile").string()};
       },
       "error: writing port file: "},
      {"a configuration with a port of the wrong type",
       [](const BackendHome& h) {
         // No backend has run in this home yet, so the folder for the configuration file has to be
         // made first.
         fs::create_directories(h.dataDir());
         // The quotes make the value a TOML string, where a port has to be an integer.
         std::ofstream(h.dataDir() / "config.toml") << "port = \"8080\"\n";
         return std::vector<std::string>{};
       },
       "error: loading config: loading config file "},
      {"a data folder that cannot be made",
       [](const BackendHome& h) {
         std::ofstream(h.root / "noconfig") << "x";
         return std::vector<std::string>{"XDG_CONFIG_HOME=" + (h.root / "noconfig").string()};
       },
       "error: resolving config path: creating app data directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that one case's damage cannot cause the next one's error.
    BackendHome home;
    auto extra = c.prepare(home);
    Child backend(kProgram, {}, home.Env(extra));
    auto exit = backend.Wait(30s);
    EXPECT_EQ(exit.status, 1);
    // Only the start is compared, because what follows may hold paths of this run's temporary home
    // or the system's wording.
    EXPECT_EQ(exit.err.rfind(c.error, 0), 0u) << exit.err;
    EXPECT_EQ(exit.err.find('\n'), exit.err.size() - 1) << exit.err;
    EXPECT_FALSE(fs::exists(home.portFile()));
  }
}

TEST(BackendProgramTest, SealedPasswordsWithoutTheirKeyRefuseToStart) {
  BackendHome home;
  ::unsetenv("CVX_SEALING_KEY");
  fs::create_directories(home.dataDir());
  ::chmod(home.dataDir().c_str(), 0700);
  {
    auto s = store::Store::New((home.dataDir() / "corvane.db").string());
    CVX_ASSERT_OK(s);
    ASSERT_TRUE((*s)->Migrate());
    // Loading the key also creates `sealing.key` in the data folder when there is none, as its
    // removal below confirms. The environment variable is unset above so that the key comes from
    // this file.
    auto key = store::loadSealingKey(**s, home.dataDir().string());
    CVX_ASSERT_OK(key);
    store::ConnectionRepository repo(*s, *key);
    domain::Connection c;
    c.Name = "source";
    c.SGBDType = domain::SGBDType("postgresql");
    c.Host = "127.0.0.1";
    c.Username = "u";
    c.Password = "secret";
    ASSERT_TRUE(repo.Create(Context(), c));
    // Closed before the backend starts, so that the child finds a finished database with one
    // sealed password in it.
    ASSERT_TRUE((*s)->Close());
  }
  auto keyFile = home.dataDir() / "sealing.key";
  // fs::remove answers false when there was no file, so this also proves that the key had been
  // written there.
  ASSERT_TRUE(fs::remove(keyFile));

  Child backend(kProgram, {}, home.Env());
  auto exit = backend.Wait(30s);
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err.rfind("error: loading sealing key: ", 0), 0u) << exit.err;
  // The error has to name the missing file, so that the user knows what to restore.
  EXPECT_NE(exit.err.find(keyFile.string()), std::string::npos) << exit.err;
  EXPECT_FALSE(fs::exists(keyFile));  // no new key that would leave the sealed values unreadable
  EXPECT_FALSE(fs::exists(home.portFile()));
}

}  // namespace
}  // namespace cvx::testing
