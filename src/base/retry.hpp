// Tries an action again after a failure the caller calls passing, a bounded number of times, with a pause
// that doubles from one try to the next; the pauses end early when the context ends.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.hpp"

namespace cvx {

struct RetryPolicy {
  int tries = 5;  // the first one included
  Duration firstPause = std::chrono::milliseconds(250);
  Duration longestPause = std::chrono::seconds(4);
};

// Calls attempt(n) for n = 1, 2, ... until again(outcome) is false, the tries run out or the context ends;
// the last outcome. notice(n, outcome, pause) is told of each try about to be made again.
template <class Attempt, class Again, class Notice>
auto Retry(const Context& ctx, const RetryPolicy& policy, Attempt&& attempt, Again&& again, Notice&& notice) {
  Duration pause = policy.firstPause;
  for (int n = 1;; ++n) {
    auto outcome = attempt(n);
    if (n >= policy.tries || !again(outcome) || ctx.done()) return outcome;
    notice(n, outcome, pause);
    if (ctx.wait_for(pause)) return outcome;
    pause = std::min(pause * 2, policy.longestPause);
  }
}

}  // namespace cvx
