#include "shell/main_loop.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace cvx::shell {

namespace {

// Work queued for the loop, under a lock of ours: the hand-over between threads is in plain sight of the
// thread checkers, not only inside GLib.
std::mutex queueLock;
std::deque<std::function<void()>> queued;

gboolean runQueued(gpointer) {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(queueLock);
    work.swap(queued);
  }
  for (auto& w : work) w();
  return G_SOURCE_REMOVE;
}

}  // namespace

void OnMainLoop(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(queueLock);
    first = queued.empty();
    queued.push_back(std::move(work));
  }
  // One run of the loop takes everything queued until then.
  if (first) g_idle_add(runQueued, nullptr);
}

}  // namespace cvx::shell
