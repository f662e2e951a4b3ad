#include "base/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cvx {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace detail {

namespace {

// One thread fires every deadline. Each armed context holds the key of its entry and removes it when it
// ends early, so a cancelled context does not stay queued until its deadline.
class DeadlineTimer {
 public:
  using Key = std::pair<Instant, std::uint64_t>;

  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit; its thread is detached
    return *t;
  }
  Key add(Instant when, std::weak_ptr<ContextState> s) {
    Key key;
    {
      std::lock_guard lk(mu_);
      key = {when, next_seq_++};
      queue_.emplace(key, std::move(s));
    }
    cv_.notify_one();
    return key;
  }
  void remove(const Key& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Instant> deadline;
  std::optional<DeadlineTimer::Key> timer_key;  // while an entry of the deadline timer is armed for this context
  std::shared_ptr<ContextState> parent;
  std::map<unsigned long, std::function<void()>> callbacks;
  std::map<ContextState*, std::weak_ptr<ContextState>> children;
  unsigned long next_id = 1;
  // The callback being run by cancel() and its thread; a reset of that registration waits on `cv` for it.
  unsigned long running_id = 0;
  std::thread::id running_thread;

  ~ContextState() {
    if (timer_key) DeadlineTimer::instance().remove(*timer_key);
  }

  void cancel(const Error& e, const std::optional<Error>& c) {
    std::map<ContextState*, std::weak_ptr<ContextState>> kids;
    std::shared_ptr<ContextState> p;
    std::optional<DeadlineTimer::Key> key;
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c ? c : std::optional<Error>(e);
    kids.swap(children);
    p = std::move(parent);
    key = std::exchange(timer_key, std::nullopt);
    cv.notify_all();
    // Callbacks run one at a time, each taken out of the map first, so that a reset either removes a
    // callback before it starts or waits until it has finished.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lk.unlock();
      node.mapped()();
      lk.lock();
      running_id = 0;
      running_thread = {};
      cv.notify_all();
    }
    lk.unlock();
    if (key) DeadlineTimer::instance().remove(*key);
    for (auto& [ptr, weak] : kids)
      if (auto k = weak.lock()) k->cancel(e, c);
    if (p) {
      std::lock_guard plk(p->mu);
      p->children.erase(this);
    }
  }

  // Unregisters callback id; if cancel() is running it on another thread, waits until it returns.
  void unregister(unsigned long id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    if (running_thread == std::this_thread::get_id()) return;  // the callback resets its own registration
    cv.wait(lk, [&] { return running_id != id; });
  }
};

namespace {

void DeadlineTimer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    Instant when = queue_.begin()->first.first;
    if (now() < when) {
      cv_.wait_until(lk, std::chrono::system_clock::time_point(
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(when.time_since_epoch())));
      continue;
    }
    auto weak = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lk.unlock();
    if (auto s = weak.lock()) s->cancel(DeadlineExceeded(), std::nullopt);
    lk.lock();
  }
}

std::shared_ptr<ContextState> make_child(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  if (!parent) return s;
  std::unique_lock lk(parent->mu);
  s->deadline = parent->deadline;
  if (parent->done) {
    Error e = *parent->err;
    std::optional<Error> c = parent->cause;
    lk.unlock();
    s->cancel(e, c);
    return s;
  }
  s->parent = parent;
  parent->children.emplace(s.get(), s);
  return s;
}

}  // namespace
}  // namespace detail

void ContextRegistration::reset() {
  if (auto s = state_.lock()) s->unregister(id_);
  state_.reset();
}

std::size_t detail::armed_deadlines() { return DeadlineTimer::instance().size(); }

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Instant> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return *d - now();
}

void Context::wait() const {
  if (!state_) {
    // Never done: block forever, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::wait_for(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

ContextRegistration Context::on_done(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    fn();
    return {};
  }
  unsigned long id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return ContextRegistration(state_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(Canceled(), std::nullopt);
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->cancel(Canceled(), cause);
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto s = detail::make_child(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Instant deadline) {
  auto s = detail::make_child(parent.state_);
  bool arm = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->done && (!s->deadline || deadline < *s->deadline)) {
      s->deadline = deadline;
      arm = true;
    }
  }
  if (arm) {
    if (deadline <= now()) {
      s->cancel(DeadlineExceeded(), std::nullopt);
    } else {
      auto key = detail::DeadlineTimer::instance().add(deadline, s);
      std::unique_lock lk(s->mu);
      if (!s->done) {
        s->timer_key = key;
      } else {
        lk.unlock();
        detail::DeadlineTimer::instance().remove(key);
      }
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout) {
  return with_deadline(parent, now() + timeout);
}

}  // namespace cvx
