/*
 * Runs send through race_task, or directly if that yields nothing, and tells whether it finished.
 */
#include "base/race.hpp"
#include "sql/driver.hpp"

namespace cvx::sql {

bool send_interrupt(std::function<void()> send) {
  auto raced = race_task<bool>(Context::background(), kInterruptWait, [send] {
    send();
    return true;
  });
  if (!raced) {
    send();
    return true;
  }
  return raced->end == RaceEnd::done;
}

}  // namespace cvx::sql
