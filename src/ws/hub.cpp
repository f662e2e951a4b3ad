#include "ws/hub.hpp"

#include <cmath>

namespace cvx::ws {

namespace {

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

bool SendQueue::TryPush(const Message& message) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(message);
    wake = std::exchange(idle_, false);
  }
  if (wake && waker_) waker_();
  return true;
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
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Next::Message;
  }
  if (closed_) return Next::Closed;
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
  std::shared_lock lock(mu_);
  for (auto& [id, queue] : clients_) queue->TryPush(bytes);
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

}  // namespace cvx::ws
