// The benchmarks' child processes: the program run again and measured, and the engines' command-line clients.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/server_url.hpp"

namespace cvx::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

using Argv = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::vector<char*> cArgs(const Argv& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Starts `program` (looked up in PATH unless it holds a '/') as a fresh process with `argv`, `env` laid over this
// process's environment and `actions` applied to its descriptors. Everything is prepared before the spawn: the
// child runs none of our code, so no lock held by another of our threads can stop it.
inline pid_t spawn(const std::string& program, const Argv& argv, const Env& env,
                   const posix_spawn_file_actions_t* actions) {
  Argv environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
      environment.emplace_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  std::vector<char*> args = cArgs(argv), envp = cArgs(environment);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), actions, nullptr, args.data(), envp.data()); rc != 0)
    die("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

struct ChildOutput {
  std::string text;  // its standard output
  long peakKiB = 0;  // its peak resident memory
};

// Runs this program again with `args` (the first is its name); ends the benchmark unless it exits with 0.
inline ChildOutput runSelf(const Argv& args, const std::string& what) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = spawn("/proc/self/exe", args, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ChildOutput r;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(what + " failed");
  r.peakKiB = ru.ru_maxrss;
  return r;
}

// Runs the commands at once, with `env` added to their environment; the seconds until the last one ended.
// Ends the benchmark if one fails.
inline double runCommands(const std::vector<Argv>& commands, const Env& env) {
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const Argv& argv : commands) pids.push_back(spawn(argv.front(), argv, env, nullptr));
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) die(commands.front().front() + " failed");
  return took;
}

// psql running the statements in turn, stopping at the first error.
inline Argv psqlArgv(const Server& s, const std::vector<std::string>& statements) {
  Argv argv{"psql", "-X",   "-q", "-v",      "ON_ERROR_STOP=1", "-h", s.host, "-p", std::to_string(s.port),
            "-U",   s.user, "-d", s.database};
  for (const auto& c : statements) {
    argv.push_back("-c");
    argv.push_back(c);
  }
  return argv;
}

// The mariadb client running the statements, LOCAL INFILE allowed.
inline Argv mariadbArgv(const Server& s, const std::vector<std::string>& statements) {
  std::string joined;
  for (const auto& c : statements) joined += c + ";";
  return {"mariadb", "--skip-ssl", "--local-infile=1", "-h", s.host, "-P", std::to_string(s.port),
          "-u",      s.user,       s.database,         "-e", joined};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace cvx::bench
