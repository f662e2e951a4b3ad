/*
 * Turns each broadcast JSON value into one shared byte buffer, picks from its fields how a full
 * queue treats it, and offers it to every registered queue. A consumer drains its queue with
 * TryPop until that reports Empty, then sleeps until the waker fires. Locks nest in one order, the
 * hub's and then a queue's. Wakers run while the hub's lock is held, so a waker must not call back
 * into the hub.
 */
#include "ws/hub.hpp"

#include <algorithm>
#include <cmath>

namespace cvx::ws {

namespace {

// JSON has no form for NaN or infinity, so one such number at any depth rejects the whole message.
bool encodable(const json::Json& j) {
  switch (j.type()) {
    case json::Json::value_t::number_float: return std::isfinite(j.get<double>());
    case json::Json::value_t::array:
    case json::Json::value_t::object:
      for (const auto& e : j)
        if (!encodable(e)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

bool SendQueue::TryPush(const Message& message, Kind kind, std::string_view key) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || overflowed_) return false;
    // Replacing comes before the capacity check, so it works in a full queue too. No wake is
    // needed: idle_ is set only on an empty queue and the push that filled it cleared it.
    if (kind == Kind::Progress) {
      auto same = std::find_if(items_.begin(), items_.end(),
                               [&](const Item& i) { return i.kind == Kind::Progress && i.key == key; });
      if (same != items_.end()) {
        same->message = message;
        return true;
      }
    }
    // With capacity 256 and 256 items, one of them passing, a kept message evicts that one and is
    // appended, leaving 256. With none passing, the queue overflows.
    if (items_.size() >= capacity_) {
      if (kind == Kind::Passing) return false;
      auto oldest = passing_ > 0 ? std::find_if(items_.begin(), items_.end(),
                                                [](const Item& i) { return i.kind == Kind::Passing; })
                                 : items_.end();
      if (oldest == items_.end()) {
        overflowed_ = true;
        items_.clear();
        passing_ = 0;
      } else {
        items_.erase(oldest);
        --passing_;
      }
    }
    if (!overflowed_) {
      items_.push_back(Item{message, kind, std::string(kind == Kind::Progress ? key : std::string_view{})});
      if (kind == Kind::Passing) ++passing_;
    }
    wake = std::exchange(idle_, false);
  }
  // Called after mu_ is released, so a waker may use the queue itself.
  if (wake && waker_) waker_();
  return !overflowed_;
}

void SendQueue::Close() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake = std::exchange(idle_, false);
  }
  if (wake && waker_) waker_();
}

SendQueue::Next SendQueue::TryPop(Message& out) {
  std::lock_guard lock(mu_);
  if (overflowed_) return Next::Overflowed;
  if (!items_.empty()) {
    Item& front = items_.front();
    if (front.kind == Kind::Passing) --passing_;
    out = std::move(front.message);
    items_.pop_front();
    return Next::Message;
  }
  if (closed_) return Next::Closed;
  // Set under the lock that saw the queue empty, so no push slips between: a later one finds idle_
  // true and wakes.
  idle_ = true;
  return Next::Empty;
}

void Hub::Register(const std::string& id, std::shared_ptr<SendQueue> queue, const Message& first) {
  std::unique_lock lock(mu_);
  // Under the exclusive lock no broadcast is under way: whoever has read `first` is registered already.
  if (first) (void)queue->TryPush(first);  // a new queue has room
  clients_[id] = std::move(queue);
}

void Hub::Unregister(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second->Close();
  clients_.erase(it);
}

void Hub::Broadcast(const json::Json& message) {
  if (!encodable(message)) return;
  auto bytes = std::make_shared<const std::string>(json::dump(message));
  auto kind = SendQueue::Kind::Kept;
  std::string key;
  if (message.is_object()) {
    auto text = [&](const char* name) -> const std::string* {
      auto it = message.find(name);
      return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = text("type");
    if (type && *type == "log") {
      kind = SendQueue::Kind::Passing;
    } else if (type && *type == "progress") {
      const std::string* job = text("job_id");
      const std::string* table = text("table_name");
      kind = job ? SendQueue::Kind::Progress : SendQueue::Kind::Passing;
      // The NUL keeps pairs apart: without it, job "a" with table "bc" and job "ab" with table "c"
      // would share a key.
      if (job) key = *job + '\0' + (table ? *table : std::string());
    }
  }
  // Shared, so broadcasts may overlap, and two concurrent ones can land in different orders in
  // different queues.
  std::shared_lock lock(mu_);
  for (auto& [id, queue] : clients_) queue->TryPush(bytes, kind, key);
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

}  // namespace cvx::ws
