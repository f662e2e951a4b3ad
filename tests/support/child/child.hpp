// Starts a built program with pipes on its standard input, output and error, a given environment and a
// time limit, for end-to-end tests of the programs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cvx::testing {

struct ChildExit {
  int status = -1;         // exit status; -1 when ended by a signal or not ended
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts path with the arguments and exactly the environment given ("NAME=value" entries); with
  // `output_closed` its standard output is a pipe nobody reads (closed at once). A program that cannot be
  // started fails the test and reads as one that never ran: writes fail, Wait gives status -1.
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
        bool output_closed = false);
  ~Child();  // kills the child when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to its standard input; false when the pipe is closed.
  bool Write(std::string_view data);
  void CloseInput();
  void Signal(int sig);

  // Waits until its standard output holds at least `lines` LF-ended lines; false at the time limit.
  bool WaitForLines(size_t lines, std::chrono::milliseconds limit);
  std::string Output() const;

  // Waits for the end within the limit, killing it after; collects both outputs.
  ChildExit Wait(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the program to its end with `input` on its standard input (then closed).
ChildExit RunChild(const std::string& path, const std::vector<std::string>& env, std::string_view input,
                   std::chrono::milliseconds limit);

// The current process's environment entries, for passing on with additions.
std::vector<std::string> CurrentEnvironment();

}  // namespace cvx::testing
