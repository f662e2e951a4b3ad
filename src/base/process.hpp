// A child process run under a context, its input given and its output captured.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cvx {

// Keeps at most `limit` bytes of what is written to it; never refuses bytes.
struct BoundedBuffer {
  size_t limit = 0;
  std::string buffer;
  bool overflow = false;  // more than `limit` bytes were written
  size_t write(std::string_view bytes);
};

// Runs program with args and exactly the environment env (no PATH lookup), writes input to its standard
// input and captures at most max_output bytes of its standard output (standard error goes to /dev/null). The end of ctx
// kills the child
// ("signal: killed"); an exit other than 0 fails with "exit status N" or "signal: <name>".
Result<BoundedBuffer> run_process(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input, const std::vector<std::string>& env, size_t max_output);

}  // namespace cvx
