// The event hub: the one broadcast point from which JSON messages go to every connected interface.
#pragma once

#include <chrono>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "logging/events.hpp"

namespace cvx::ws {

// An encoded message, shared read-only by every queue it is put in.
using Message = std::shared_ptr<const std::string>;

// A bounded first-in first-out queue of messages that one side can close. Its consumer takes messages
// without waiting; when it finds the queue empty, the next arrival (or the close) calls the waker once.
//
// Messages differ in what a full queue does with them. A passing message (a log record) finds no room in a
// full queue, and the oldest passing message queued makes room for any other message.
// A progress message replaces the unsent one of the same key (job and table) where it stands. Every other
// message is kept: when no passing message can make room, the queue overflows: it takes nothing more, and
// its consumer learns it ahead of the messages left.
class SendQueue {
 public:
  enum class Kind { Kept, Progress, Passing };

  explicit SendQueue(size_t capacity) : capacity_(capacity) {}

  // Set before the queue is shared.
  void SetWaker(std::function<void()> waker) { waker_ = std::move(waker); }

  // Adds without waiting; false when the message was dropped or the queue is closed or has overflowed.
  bool TryPush(const Message& message, Kind kind = Kind::Kept, std::string_view key = {});
  void Close();

  enum class Next { Message, Closed, Empty, Overflowed };
  // Overflowed once the queue has overflowed; otherwise the next message (queued messages come before the
  // close). Empty arms the waker.
  Next TryPop(Message& out);

 private:
  struct Item {
    Message message;
    Kind kind;
    std::string key;
  };
  const size_t capacity_;
  std::function<void()> waker_;
  std::mutex mu_;
  std::deque<Item> items_;
  size_t passing_ = 0;  // passing messages among the items
  bool closed_ = false;
  bool overflowed_ = false;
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
  // Encodes once and offers the bytes to every client's queue without waiting, as a passing message for a
  // "log" or a progress without job, as a progress keyed by its job and table, as a kept message otherwise.
  // A message that cannot be encoded is dropped for everyone.
  void Broadcast(const json::Json& message) override;

  size_t ClientCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SendQueue>> clients_;
};

std::shared_ptr<Hub> NewHub();

}  // namespace cvx::ws
