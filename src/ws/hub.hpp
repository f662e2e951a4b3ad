// The event hub: the one broadcast point from which JSON messages go to every connected interface.
#pragma once

#include <chrono>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/json.hpp"
#include "logging/events.hpp"

namespace cvx::ws {

// An encoded message, shared read-only by every queue it is put in.
using Message = std::shared_ptr<const std::string>;

// A bounded first-in first-out queue of messages that one side can close. Its consumer takes messages
// without waiting; when it finds the queue empty, the next arrival (or the close) calls the waker once.
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : capacity_(capacity) {}

  // Set before the queue is shared.
  void SetWaker(std::function<void()> waker) { waker_ = std::move(waker); }

  // Adds without waiting; false when the queue is full or closed.
  bool TryPush(const Message& message);
  void Close();

  enum class Next { Message, Closed, Empty };
  // The next message (queued messages come before the close); Empty arms the waker.
  Next TryPop(Message& out);

 private:
  const size_t capacity_;
  std::function<void()> waker_;
  std::mutex mu_;
  std::deque<Message> items_;
  bool closed_ = false;
  bool idle_ = true;  // the consumer found the queue empty and waits for the waker
};

class Hub final : public logging::Broadcaster {
 public:
  // Adds the client's queue; `first`, when given, is queued ahead of every broadcast that reaches it, and a
  // broadcast made once the client has received `first` reaches it.
  void Register(const std::string& id, std::shared_ptr<SendQueue> queue, const Message& first = nullptr);
  // Closes and removes the client's queue; an unknown identifier does nothing.
  void Unregister(const std::string& id);

  using logging::Broadcaster::Broadcast;
  // Encodes once and offers the bytes to every client's queue without waiting; a full queue drops the
  // message for that client only. A message that cannot be encoded is dropped for everyone.
  void Broadcast(const json::Json& message) override;

  size_t ClientCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SendQueue>> clients_;
};

std::shared_ptr<Hub> NewHub();

}  // namespace cvx::ws
