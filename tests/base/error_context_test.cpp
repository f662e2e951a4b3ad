/*
 * Covers errors that wrap, join and carry types, contexts that end by cancellation or deadline,
 * and the text taken from the exception being handled. Error tests look through layers of wrapping
 * with is, as and code. Context tests follow an ending from parent to child and on to registered
 * callbacks, and check that dropping a registration or a context leaves nothing running or armed.
 * Waits that depend on the timer thread have an upper bound, so a lost wake-up fails the test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/context.hpp"
#include "base/exception.hpp"
#include "base/format.hpp"
#include "support/matchers.hpp"

namespace cvx {
namespace {

const Error ErrSentinel("sentinel");

// Matches ErrSentinel through its own is method although it neither wraps it nor mentions it in
// its text. This lets a typed error belong to a category and still carry data.
struct NameTakenError {
  std::string name;
  std::string text() const { return "name " + name + " taken"; }
  bool is(const Error& target) const { return target == ErrSentinel; }
};

// Supplies a code and a cause. The pointer from unwrap refers to the member, so it is valid only
// as long as this object.
struct LaunchError {
  std::string code_;
  Error cause;
  std::string text() const { return code_ + ": " + cause.text(); }
  std::string code() const { return code_; }
  const Error* unwrap() const { return &cause; }
};

TEST(Error, WrappingKeepsIdentityAndText) {
  Error base = errorf("exec %s failed: %w", "INSERT", ErrSentinel);
  EXPECT_EQ(base.text(), "exec INSERT failed: sentinel");
  Error outer = base.wrap("hfsql").wrap("transfer");
  EXPECT_EQ(outer.text(), "transfer: hfsql: exec INSERT failed: sentinel");
  EXPECT_TRUE(is(outer, ErrSentinel));
  // Wrapping is one-way: the outer error contains the inner one, but the inner one knows nothing
  // of its wrappers, so the reverse test is false.
  EXPECT_TRUE(is(outer, base));
  EXPECT_FALSE(is(base, outer));
  EXPECT_FALSE(is(Error("sentinel"), ErrSentinel)) << "equal text is not identity";
  // %v does not wrap.
  EXPECT_FALSE(is(errorf("x: %v", ErrSentinel), ErrSentinel));
}

TEST(Error, TypedErrorsAndCodes) {
  Error taken = Error::typed(NameTakenError{"a"});
  EXPECT_TRUE(is(taken.wrap("store"), ErrSentinel));
  ASSERT_NE(as<NameTakenError>(taken.wrap("store")), nullptr);
  EXPECT_EQ(as<NameTakenError>(taken.wrap("store"))->name, "a");
  EXPECT_EQ(as<LaunchError>(taken), nullptr);

  Error launch = Error::typed(LaunchError{"PREFLIGHT_TOKEN_INVALID", Error("bad token")});
  Error wrapped = errorf("launch: %w", launch);
  // The plain wrapper has no code of its own, so the code is found further down the chain.
  EXPECT_EQ(wrapped.code(), "PREFLIGHT_TOKEN_INVALID");
  EXPECT_EQ(wrapped.text(), "launch: PREFLIGHT_TOKEN_INVALID: bad token");
  ASSERT_NE(as<LaunchError>(wrapped), nullptr);

  Error joined = Error::join({Error("a"), taken});
  EXPECT_EQ(joined.text(), "a\nname a taken");
  // A joined error matches if one of its parts does; here it is the second part that matches,
  // through NameTakenError's own is method.
  EXPECT_TRUE(is(joined, ErrSentinel));
}

Result<int> half(int v) {
  if (v % 2) return fail(errorf("odd value %d", v));
  return v / 2;
}
// The second step fails on its own input: 6 halves to 3, and the error names 3, not 6. For 8 the
// steps give 4 and then 2.
Result<int> quarter(int v) {
  int h = CVX_TRY(half(v));
  return CVX_TRY(half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_THAT(quarter(6), ErrorText("odd value 3"));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_cancel(parent);
  // The live callback adds 1 and the dropped one 100, so a wrong total tells which of them ran.
  // The counter is declared before the registrations that refer to it, and so outlives them.
  std::atomic<int> calls = 0;
  auto reg = child.on_done([&] { calls++; });
  auto dropped = child.on_done([&] { calls += 100; });
  dropped.reset();
  EXPECT_FALSE(child.done());
  cancel(Error("shutting down"));
  EXPECT_TRUE(child.done());
  // err gives the general reason and cause the specific one. Both reach the child although only
  // the parent was cancelled.
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_TRUE(is(*child.err(), Canceled()));
  EXPECT_EQ(child.cause()->text(), "shutting down");
  EXPECT_EQ(calls.load(), 1);
  // Already done: the callback runs at once, and a child made now is born cancelled.
  auto late = child.on_done([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  auto [grandchild, gc] = with_cancel(child);
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineFiresCallbackAndKeepsEarliest) {
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::milliseconds(30));
  std::atomic<bool> fired = false;
  auto reg = ctx.on_done([&] { fired = true; });
  EXPECT_TRUE(ctx.wait_for(std::chrono::seconds(5)));
  // Waiters wake when the context is done; its callbacks then run on the timer thread.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");

  auto [outer, c1] = with_timeout(Context::background(), std::chrono::milliseconds(50));
  auto [inner, c2] = with_timeout(outer, std::chrono::hours(1));
  // The inner context asks for an hour but cannot outlast its parent's 50 ms, so it takes the
  // earlier deadline.
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
  EXPECT_TRUE(inner.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(is(*inner.err(), DeadlineExceeded()));

  // A deadline already in the past ends the context during creation, with no wait for the timer.
  auto [past, c3] = with_timeout(Context::background(), std::chrono::seconds(-1));
  EXPECT_TRUE(past.done());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // The thread holds its own copy of the cancel function. Being declared last, it is joined before
  // the context is destroyed.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> started = false, finished = false;
  auto reg = ctx.on_done([&] {
    started = true;
    // Keeps the callback busy long enough for reset to be called in the middle of it. If reset
    // returned early, finished would still be false, and the callback could go on using locals
    // that its owner had destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::jthread canceller([c = cancel] { c(); });
  while (!started.load()) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());

  // A callback may drop its own registration without waiting for itself; one dropped before the end never runs.
  auto [ctx2, cancel2] = with_cancel(Context::background());
  // The callback destroys the registration it is running from. Waiting for the running callback
  // here would be waiting for itself, a deadlock.
  std::optional<ContextRegistration> self;
  std::atomic<int> calls = 0;
  self.emplace(ctx2.on_done([&] {
    calls++;
    self.reset();
  }));
  auto never = ctx2.on_done([&] { calls += 100; });
  // Joining at once makes sure the registration is gone before cancel2 runs, and shows that a
  // thread other than the one that registered may drop it.
  std::jthread([&never] { never.reset(); }).join();
  cancel2();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(self.has_value());
}

TEST(Context, EarlyEndFreesTheDeadlineEntry) {
  // Counts are compared with this starting value, so the test does not depend on the number being
  // zero.
  const std::size_t before = detail::armed_deadlines();
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::hours(1));
  EXPECT_EQ(detail::armed_deadlines(), before + 1);
  cancel();
  EXPECT_EQ(detail::armed_deadlines(), before);
  // A parent's cancellation frees its children's entries too, and so does dropping a context unended.
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, c1] = with_timeout(parent, std::chrono::hours(1));
  cancel_parent();
  EXPECT_EQ(detail::armed_deadlines(), before);
  {
    // Never cancelled: leaving the block destroys the context and its cancel function, and that
    // alone must free the entry.
    auto dropped = with_timeout(Context::background(), std::chrono::hours(1));
    EXPECT_EQ(detail::armed_deadlines(), before + 1);
  }
  EXPECT_EQ(detail::armed_deadlines(), before);
  // A deadline that fires leaves nothing behind either.
  auto [soon, c2] = with_timeout(Context::background(), std::chrono::milliseconds(10));
  EXPECT_TRUE(soon.wait_for(std::chrono::seconds(5)));
  // The waiter can wake before the entry is removed, so this polls for up to 500 steps of 10 ms.
  for (int i = 0; i < 500 && detail::armed_deadlines() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detail::armed_deadlines(), before);
}

// An exception with an empty message, which forces the fallback to the type name.
struct Silent : std::exception {
  const char* what() const noexcept override { return ""; }
};

TEST(CurrentExceptionText, MessageElseTypeNameElseNothing) {
  EXPECT_EQ(current_exception_text(), std::nullopt);
  // The text must be taken inside the handler, because outside it there is no current exception,
  // as the first check shows.
  auto textOf = [](auto thrown) -> std::optional<std::string> {
    try {
      throw thrown;
    } catch (...) {
      return current_exception_text();
    }
  };
  EXPECT_EQ(textOf(std::runtime_error("boom")), "boom");
  EXPECT_EQ(textOf(Silent{}), "cvx::(anonymous namespace)::Silent");
  EXPECT_EQ(textOf(42), "int");
}

}  // namespace
}  // namespace cvx
