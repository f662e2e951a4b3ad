// A private home for one backend run: its own data folder (XDG_CONFIG_HOME) and runtime folder
// (XDG_RUNTIME_DIR), telemetry off, port chosen by the system.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cvx::testing {

// The backend program under test.
inline const std::string kProgram = CVX_BACKEND_PROGRAM;

// Gives one backend run a temporary home and reads back what the run leaves in it. The caller
// starts the program with the variables from Env(), or calls Apply() before running the service in
// its own process, then polls WaitForPortFile for the port and token and reads the log as needed.
// The BackendHome must outlive the run, since its destructor deletes the whole tree.
struct PortFile {
  int port = 0;
  std::string token;
  // The file exactly as read, with the line ends that `port` and `token` drop.
  std::string text;
};

class BackendHome {
 public:
  BackendHome() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "cvx_backend_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, which is why it gets the string's own
    // buffer and `root` is set afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    root = pattern;
    std::filesystem::create_directories(root / "config");
    // The XDG base directory rules want the runtime folder open to its owner only, hence the mode
    // set next.
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
  }
  ~BackendHome() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path dataDir() const { return root / "config" / "Corvane"; }
  std::filesystem::path portFile() const { return root / "run" / "corvane.port"; }
  std::filesystem::path logFile() const { return dataDir() / "corvane.log"; }

  // The variables of this home, `extra` ("NAME=value") replacing or adding.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + root.string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                    "CVX_TELEMETRY_ENABLED=false",
                                    "CVX_PORT=0"};
    // The list starts from nothing, so sanitizer settings and the ODBC configuration folder are
    // carried over by hand when they are set.
    for (const char* pass : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "ODBCSYSINI"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (const std::string& e : extra) {
      // The name keeps its "=", so "CVX_PORT=8080" removes "CVX_PORT=0" but would leave a longer
      // name such as "CVX_PORT_X=1". Each extra entry must contain "=".
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
      env.push_back(e);
    }
    return env;
  }

  // Sets the same variables in this process, for a service run in it.
  void Apply() const {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("CVX_TELEMETRY_ENABLED", "false", 1);
    ::setenv("CVX_PORT", "0", 1);
    // Unlike Env(), this works on an inherited environment, so values left there have to be
    // cleared. Call it before other threads start, as setenv and unsetenv are not thread-safe.
    for (const char* name : {"CVX_DB_PATH", "CVX_LOG_LEVEL", "CVX_DEV_MODE", "CVX_SEALING_KEY"}) ::unsetenv(name);
  }

  // The port file once it holds two lines, within the limit.
  std::optional<PortFile> WaitForPortFile(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Opened anew in each round, as the file may not exist yet or may still be incomplete.
      std::ifstream in(portFile());
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        PortFile pf;
        pf.text = ss.str();
        std::istringstream lines(pf.text);
        std::string port;
        // With only the port line present the second read fails, and the loop tries again 20 ms
        // later.
        if (std::getline(lines, port) && std::getline(lines, pf.token)) {
          pf.port = std::atoi(port.c_str());
          return pf;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Gives an empty text when there is no log yet.
  std::string ReadLog() const {
    std::ifstream in(logFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path root;
};

}  // namespace cvx::testing
