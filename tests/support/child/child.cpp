/*
 * Runs a program as a child process with its standard streams on pipes and collects what it prints
 * and how it ends. The constructor spawns the program and starts a reader thread for each output
 * left open; these append to strings in State under its mutex and wake WaitForLines. Wait polls
 * for the end, kills the child at the deadline, and joins the readers before it copies the
 * outputs. RunChild combines these steps and feeds the input from a third thread.
 */
#include "support/child/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

extern char** environ;

namespace cvx::testing {

struct Child::State {
  pid_t pid = -1;
  int in = -1;
  bool reaped = false;
  int wait_status = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  std::thread out_reader, err_reader;

  // Runs on a reader thread until end of file or a read error, then closes fd, which it owns. The
  // member pointer selects out or err.
  void drain(int fd, std::string State::*into) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Taken after the blocking read, so Output and WaitForLines are not held up while the child
      // is silent.
      std::lock_guard lock(mu);
      (this->*into).append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
    ::close(fd);
  }
};

namespace {
// A pipe whose ends close on exec; a failure fails the test.
bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) == 0) return true;
  ADD_FAILURE() << "pipe: " << std::strerror(errno);
  return false;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}
}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
             bool output_closed)
    : state_(std::make_unique<State>()) {
  // A child that exits early makes writes fail with EPIPE rather than end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
    CloseAll({in[0], in[1], out[0], out[1], err[0], err[1]});
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with default signal dispositions and an empty mask, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawn(&state_->pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed next, even after a failure: an open write
  // end here would keep the readers from seeing end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure; -1 tells the other methods that nothing
    // runs.
    state_->pid = -1;
    CloseAll({in[1], out[0], err[0]});
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    return;
  }
  state_->in = in[1];
  // The threads hold this raw pointer, so the destructor must join them before State is freed.
  State* s = state_.get();
  if (output_closed) ::close(out[0]);
  else s->out_reader = std::thread([s, fd = out[0]] { s->drain(fd, &State::out); });
  s->err_reader = std::thread([s, fd = err[0]] { s->drain(fd, &State::err); });
}

Child::~Child() {
  if (!state_) return;
  if (!state_->reaped && state_->pid > 0) {
    ::kill(state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
  }
  // After the kill above, the readers reach end of file and the joins below can finish.
  CloseInput();
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
}

bool Child::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(state_->in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take part of the data: if 4096 of 10000 bytes go in, the loop continues with the
    // other 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Child::CloseInput() {
  if (state_->in >= 0) ::close(state_->in);
  state_->in = -1;
}

void Child::Signal(int sig) {
  if (state_->pid > 0) ::kill(state_->pid, sig);
}

bool Child::WaitForLines(size_t lines, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count(state_->out.begin(), state_->out.end(), '\n')) >= lines;
  });
}

std::string Child::Output() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

ChildExit Child::Wait(std::chrono::milliseconds limit) {
  ChildExit r;
  if (state_->pid <= 0) return r;  // never started
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state_->reaped) {
    // Polled at least once, so a child that has already ended is not reported as timed out even
    // with a zero limit.
    pid_t p = ::waitpid(state_->pid, &state_->wait_status, WNOHANG);
    if (p == state_->pid) {
      state_->reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(state_->pid, SIGKILL);
      ::waitpid(state_->pid, &state_->wait_status, 0);
      // Keeps a second Wait, or the destructor, from waiting on a pid that has been collected.
      state_->reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The readers stop at end of file, so joining them first makes the copied outputs complete.
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
  if (WIFEXITED(state_->wait_status)) r.status = WEXITSTATUS(state_->wait_status);
  if (WIFSIGNALED(state_->wait_status)) r.signal = WTERMSIG(state_->wait_status);
  std::lock_guard lock(state_->mu);
  r.out = state_->out;
  r.err = state_->err;
  return r;
}

ChildExit RunChild(const std::string& path, const std::vector<std::string>& env, std::string_view input,
                   std::chrono::milliseconds limit) {
  Child c(path, {}, env);
  // Written from a thread of its own so that a child that stops reading cannot block the test; the
  // write ends when the child exits (EPIPE) or is killed at the limit.
  std::thread writer([&c, data = std::string(input)] {
    c.Write(data);
    c.CloseInput();
  });
  ChildExit r = c.Wait(limit);
  // The writer uses c by reference and must end before c is destroyed.
  writer.join();
  return r;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace cvx::testing
