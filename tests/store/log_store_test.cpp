/*
 * Exercises the in-memory list of recent problems and the broadcaster placed in front of it. The
 * list admits events by level and drops the oldest once it exceeds a count or a byte bound;
 * readers get copies. The broadcaster offers an event to the list and then forwards it to a hub,
 * while Keep feeds the list alone. A recording hub stands in for the clients, so the tests can
 * compare what was listed with what was sent.
 */
#include <gtest/gtest.h>

#include "store/log_store.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using logging::LogEvent;

LogEvent event(std::string level, std::string message = "m") {
  LogEvent e;
  e.Level = std::move(level);
  e.Message = std::move(message);
  e.Timestamp = "2024-01-01T00:00:00.000000000Z";
  return e;
}

// Matching ignores case and surrounding whitespace, but the level is kept as it was given: " warn
// " is listed with its spaces. The match is on the whole word, so "ERROR+4" is not taken for
// ERROR.
TEST(InMemoryLogStoreTest, KeepsActionableLevelsUnchanged) {
  struct Case {
    std::string level;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"WARN", true},
                                         {"ERROR", true},
                                         {" warn ", true},
                                         {"error\t", true},
                                         {"INFO", false},
                                         {"DEBUG", false},
                                         {"ERROR+4", false},
                                         {"WARN+2", false},
                                         {"", false}}) {
    InMemoryLogStore s;
    s.Append(event(c.level));
    auto list = s.List(Context());
    ASSERT_EQ(list.size(), c.kept ? 1u : 0u) << c.level;
    if (c.kept) {
      EXPECT_EQ(list[0].Level, c.level);
    }
  }
}

TEST(InMemoryLogStoreTest, KeepsTheNewestThousandInOrder) {
  InMemoryLogStore s;
  EXPECT_TRUE(s.List(Context()).empty());
  // Messages 0 to 1000 are one more than fits, so 0 is dropped and 1 becomes the oldest.
  for (int i = 0; i < 1001; ++i) s.Append(event("WARN", std::to_string(i)));
  auto list = s.List(Context());
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().Message, "1");
  for (int i = 1001; i < 2500; ++i) s.Append(event("ERROR", std::to_string(i)));
  auto after = s.List(Context());
  ASSERT_EQ(after.size(), 1000u);
  // After 2500 events the last thousand remain, 1500 to 2499, in the order they were appended.
  for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i].Message, std::to_string(1500 + i));
  EXPECT_EQ(list.size(), 1000u);  // an earlier copy is untouched
  EXPECT_EQ(list.front().Message, "1");

  CVX_ASSERT_OK(s.DeleteAll(Context()));
  EXPECT_TRUE(s.List(Context()).empty());
  // The store goes on accepting events after it was emptied.
  s.Append(event("WARN", "fresh"));
  ASSERT_EQ(s.List(Context()).size(), 1u);
}

// Large events (a long path in the message and a field) are bounded by their bytes, not only by their count.
TEST(InMemoryLogStoreTest, KeepsAtMostItsBytesOfLargeEvents) {
  InMemoryLogStore s;
  // The path goes into both the message and a field, so an event weighs about 400 KiB and a
  // thousand of them about 390 MiB.
  const std::string path(200 * 1024, 'a');
  for (int i = 0; i < 1000; ++i) {
    LogEvent e = event("WARN", std::to_string(i) + " " + path);
    e.Fields["path"] = path;
    s.Append(std::move(e));
  }
  auto list = s.List(Context());
  size_t bytes = 0;
  // Uses the store's own measure, so the sum can be compared with its bound.
  for (const auto& e : list) bytes += InMemoryLogStore::EventBytes(e);
  EXPECT_LE(bytes, InMemoryLogStore::kMaxBytes);
  ASSERT_GE(list.size(), 2u);
  EXPECT_LT(list.size(), 1000u);
  EXPECT_TRUE(list.back().Message.starts_with("999 "));  // the newest are kept

  // One event over the bound alone is still kept, and it replaces the others.
  LogEvent huge = event("ERROR", std::string(InMemoryLogStore::kMaxBytes + 1, 'x'));
  s.Append(huge);
  ASSERT_EQ(s.List(Context()).size(), 1u);
  // Small events then fill the list up to its count again.
  for (int i = 0; i < 1000; ++i) s.Append(event("WARN", std::to_string(i)));
  // The oversized event is the oldest, so it is the first to make room for the small ones.
  EXPECT_EQ(s.List(Context()).size(), 1000u);
}

// Keeps the JSON messages it receives in order. The using declaration brings back the base class
// overloads that the override would otherwise hide.
class Recorder : public logging::Broadcaster {
 public:
  using Broadcaster::Broadcast;
  void Broadcast(const json::Json& message) override { sent.push_back(message); }
  std::vector<json::Json> sent;
};

TEST(LogBroadcasterTest, OffersEventsToTheListThenForwardsEverything) {
  auto hub = std::make_shared<Recorder>();
  auto problems = NewInMemoryLogStore();
  logBroadcaster b(hub, problems);
  b.Broadcast(event("WARN", "w"));
  b.Broadcast(event("INFO", "cancelled"));  // reaches the clients, not the list
  b.Broadcast(json::Json{{"type", "progress"}});
  auto list = problems->List(Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Message, "w");
  // The hub gets all three messages, including the INFO event that the list turned away and the
  // progress message that is not a log event.
  ASSERT_EQ(hub->sent.size(), 3u);
  EXPECT_EQ(hub->sent[0]["message"], "w");
  EXPECT_EQ(hub->sent[1]["level"], "INFO");
  EXPECT_EQ(hub->sent[2]["type"], "progress");

  // Either target may be null: without a hub the list still gains the event, and without both the
  // call does nothing.
  logBroadcaster no_hub(nullptr, problems);
  no_hub.Broadcast(event("ERROR", "e"));
  EXPECT_EQ(problems->List(Context()).size(), 2u);
  logBroadcaster nothing(nullptr, nullptr);
  nothing.Broadcast(event("ERROR", "e"));
}

TEST(LogBroadcasterTest, AKeptEventJoinsTheListButNeverTheStream) {
  auto hub = std::make_shared<Recorder>();
  auto problems = NewInMemoryLogStore();
  logBroadcaster b(hub, problems);
  // Keep is for an event that belongs among the problems but must not reach the clients.
  b.Keep(event("WARN", "http request rejected"));
  auto list = problems->List(Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Message, "http request rejected");
  EXPECT_TRUE(hub->sent.empty());
}

}  // namespace
}  // namespace cvx::store
