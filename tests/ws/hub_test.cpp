#include <gtest/gtest.h>

#include <cmath>

#include "ws/hub.hpp"

namespace cvx::ws {
namespace {

using json::Json;

std::vector<std::string> drain(SendQueue& q) {
  std::vector<std::string> out;
  Message m;
  while (q.TryPop(m) == SendQueue::Next::Message) out.push_back(*m);
  return out;
}

TEST(HubTest, BroadcastFillsBoundedQueuesInOrder) {
  Hub hub;
  hub.Broadcast(Json{{"type", "nobody"}});  // no client: nothing to do
  auto small = std::make_shared<SendQueue>(2);
  auto large = std::make_shared<SendQueue>(10);
  hub.Register("small", small);
  hub.Register("large", large);
  for (int i = 0; i < 4; ++i) hub.Broadcast(Json{{"type", "progress"}, {"n", i}});
  EXPECT_EQ(drain(*small), (std::vector<std::string>{R"({"type":"progress","n":0})", R"({"type":"progress","n":1})"}));
  EXPECT_EQ(drain(*large).size(), 4u);
  hub.Broadcast(Json{{"type", "progress"}, {"n", 4}});  // the drained queue takes messages again
  EXPECT_EQ(drain(*small), std::vector<std::string>{R"({"type":"progress","n":4})"});
}

TEST(HubTest, SameBufferForEveryClientAndUnencodableDropped) {
  Hub hub;
  auto a = std::make_shared<SendQueue>(4), b = std::make_shared<SendQueue>(4);
  hub.Register("a", a);
  hub.Register("b", b);
  hub.Broadcast(Json{{"type", "x"}, {"v", {1.5, std::nan("")}}});
  Message ma, mb;
  EXPECT_EQ(a->TryPop(ma), SendQueue::Next::Empty);
  hub.Broadcast(Json{{"type", "html"}, {"v", "<b>&"}});
  ASSERT_EQ(a->TryPop(ma), SendQueue::Next::Message);
  ASSERT_EQ(b->TryPop(mb), SendQueue::Next::Message);
  EXPECT_EQ(ma.get(), mb.get());
  EXPECT_EQ(*ma, R"({"type":"html","v":"\u003cb\u003e\u0026"})");
}

TEST(HubTest, LogEventsGoOutAsTheirJSON) {
  Hub hub;
  auto q = std::make_shared<SendQueue>(4);
  hub.Register("c", q);
  logging::LogEvent e;
  e.Level = "WARN";
  e.Message = "m";
  e.Timestamp = "2024-01-01T00:00:00.000000000Z";
  hub.Broadcast(e);
  e.Fields["b"] = 1;
  e.Fields["a"] = "x";
  hub.Broadcast(e);
  EXPECT_EQ(
      drain(*q),
      (std::vector<std::string>{
          R"({"type":"log","level":"WARN","message":"m","timestamp":"2024-01-01T00:00:00.000000000Z"})",
          R"({"type":"log","level":"WARN","message":"m","timestamp":"2024-01-01T00:00:00.000000000Z","fields":{"a":"x","b":1}})"}));
}

TEST(HubTest, UnregisterClosesOnceAndQueuedMessagesComeFirst) {
  Hub hub;
  auto q = std::make_shared<SendQueue>(4);
  hub.Register("c", q);
  hub.Broadcast(Json{{"type", "last"}});
  hub.Unregister("c");
  hub.Unregister("c");
  hub.Unregister("never-registered");
  EXPECT_EQ(hub.ClientCount(), 0u);
  hub.Broadcast(Json{{"type", "after"}});
  Message m;
  ASSERT_EQ(q->TryPop(m), SendQueue::Next::Message);
  EXPECT_EQ(*m, R"({"type":"last"})");
  EXPECT_EQ(q->TryPop(m), SendQueue::Next::Closed);
  EXPECT_FALSE(q->TryPush(m));
}

// Under a flood of log records a slow client still gets every job message: logs make room, a job's table
// progress keeps only its latest value, and a queue that cannot hold a message that matters overflows.
TEST(HubTest, FullQueuesDropLogsFirstAndKeepJobMessages) {
  Hub hub;
  auto q = std::make_shared<SendQueue>(4);
  hub.Register("c", q);
  auto log = [](int n) { return Json{{"type", "log"}, {"n", n}}; };
  auto progress = [](std::string table, int n) {
    return Json{{"type", "progress"}, {"job_id", "j"}, {"table_name", table}, {"rows_read", n}};
  };
  for (int i = 0; i < 10; ++i) hub.Broadcast(log(i));
  hub.Broadcast(progress("a", 1));
  hub.Broadcast(progress("b", 1));
  hub.Broadcast(progress("a", 2));  // replaces the unsent progress of table a where it stands
  hub.Broadcast(log(10));           // no room for it
  hub.Broadcast(Json{{"type", "completion"}, {"job_id", "j"}});  // the oldest log makes room
  EXPECT_EQ(drain(*q), (std::vector<std::string>{
                           R"({"type":"log","n":3})",
                           R"({"type":"progress","job_id":"j","table_name":"a","rows_read":2})",
                           R"({"type":"progress","job_id":"j","table_name":"b","rows_read":1})",
                           R"({"type":"completion","job_id":"j"})",
                       }));

  // Full of messages that matter: a log is dropped, the next job message overflows the queue.
  for (int i = 0; i < 4; ++i) hub.Broadcast(Json{{"type", "completion"}, {"job_id", std::to_string(i)}});
  hub.Broadcast(log(11));
  Message m;
  ASSERT_EQ(q->TryPop(m), SendQueue::Next::Message);
  EXPECT_EQ(*m, R"({"type":"completion","job_id":"0"})");
  hub.Broadcast(Json{{"type", "completion"}, {"job_id", "4"}});  // fits again
  hub.Broadcast(Json{{"type", "completion"}, {"job_id", "5"}});
  EXPECT_EQ(q->TryPop(m), SendQueue::Next::Overflowed);
  EXPECT_FALSE(q->TryPush(m));
  EXPECT_EQ(q->TryPop(m), SendQueue::Next::Overflowed);
}

TEST(HubTest, WakerRunsOncePerIdleSpell) {
  int wakes = 0;
  SendQueue q(8);
  q.SetWaker([&] { ++wakes; });
  auto m = std::make_shared<const std::string>("x");
  Message out;
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Empty);  // the consumer goes idle
  q.TryPush(m);
  q.TryPush(m);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Message);
  q.TryPush(m);  // the consumer is busy: no wake
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Message);
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Message);
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Empty);
  q.Close();  // an idle consumer learns of the close
  EXPECT_EQ(wakes, 2);
  q.Close();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q.TryPop(out), SendQueue::Next::Closed);
}

}  // namespace
}  // namespace cvx::ws
