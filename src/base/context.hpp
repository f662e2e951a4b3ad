// Cancellation contexts: a parent chain, cancel with a cause, deadlines, and callbacks that interrupt
// blocking engine calls when the context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"

namespace cvx {

// "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
// The number of deadlines the timer still holds (for tests and diagnostics).
std::size_t armed_deadlines();
}  // namespace detail

// Unregisters a done-callback when destroyed (or on reset()). If the callback is already running on
// another thread, reset() and the destructor wait until it has returned, so that what it uses may be
// released right after; a callback may reset its own registration.
class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&&) noexcept = default;
  ContextRegistration& operator=(ContextRegistration&& o) noexcept {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    return *this;
  }
  ~ContextRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  ContextRegistration(std::weak_ptr<detail::ContextState> s, unsigned long id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;
  static Context background() { return {}; }

  bool done() const;
  // Canceled or DeadlineExceeded once done; nullopt before.
  std::optional<Error> err() const;
  // The cause given to cancel (or err() when none was given); nullopt before done.
  std::optional<Error> cause() const;
  std::optional<Instant> deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<Duration> remaining() const;

  // Blocks until done; or until done or the duration passes (true when done).
  void wait() const;
  bool wait_for(Duration d) const;

  // Runs fn once when the context ends, on the cancelling thread; at once if already done.
  // Destroying the registration before then unregisters fn; destroying it while fn runs waits for fn.
  // fn must not wait for a lock that the thread destroying the registration may hold meanwhile.
  [[nodiscard]] ContextRegistration on_done(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> with_cancel(const Context&);
  friend std::pair<Context, CancelFunc> with_deadline(const Context&, Instant);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (and the context's children); calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a cause that `cause()` reports; `err()` stays Canceled.
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> with_cancel(const Context&);
  friend std::pair<Context, CancelFunc> with_deadline(const Context&, Instant);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Instant deadline);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout);

}  // namespace cvx
