// A task raced against the end of a context and a time limit.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"

namespace cvx {

enum class RaceEnd { done, cancelled, timed_out };

// How a raced task ended; value is set when it finished first.
template <class T>
struct Raced {
  RaceEnd end = RaceEnd::done;
  std::optional<T> value;
};

namespace detail {

// The one-slot queue a raced task posts into; the task and the waiter share it, so a late post lands here
// after the waiter has gone.
template <class T>
struct RaceSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
};

}  // namespace detail

// Runs fn on a task of its own and waits for its outcome, the end of ctx or the time limit, whichever
// comes first. An abandoned task runs on alone; fn must hold shared ownership of what it touches.
// Fails only when the task cannot start ("cannot start task: ...").
template <class T, class F>
Result<Raced<T>> race_task(const Context& ctx, std::optional<Duration> limit, F fn) {
  auto slot = std::make_shared<detail::RaceSlot<T>>();
  try {
    std::thread([slot, fn = std::move(fn)]() mutable {
      T v = fn();
      {
        std::lock_guard lk(slot->mu);
        slot->value.emplace(std::move(v));
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(sprintf("cannot start task: %s", e.what())));
  }
  auto wake = ctx.on_done([slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  auto ready = [&] { return slot->value.has_value() || ctx.done(); };
  bool ended = limit ? slot->cv.wait_for(lk, *limit, ready) : (slot->cv.wait(lk, ready), true);
  Raced<T> out;
  // An ended context wins over an outcome posted meanwhile: that outcome is most often the task's own
  // failure caused by the cancellation.
  if (ctx.done()) {
    out.end = RaceEnd::cancelled;
  } else if (slot->value) {
    out.value = std::move(slot->value);
  } else {
    out.end = ended ? RaceEnd::cancelled : RaceEnd::timed_out;
  }
  return out;
}

// Why a context ended: its cause, else its error, else Canceled().
inline Error cause_of(const Context& ctx) { return ctx.cause().value_or(ctx.err().value_or(Canceled())); }

}  // namespace cvx
