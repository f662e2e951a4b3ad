// The schedule endpoints through the server, with the real scheduler over the same store, a scripted
// trigger, a clock the test sets and the zone Europe/Paris.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/handlers/schedules.hpp"
#include "catalog_records.hpp"
#include "scheduler/repository_store.hpp"
#include "support/instants.hpp"

namespace cvx::api {
namespace {

using namespace std::chrono_literals;
using cvx::testing::Compact;
using cvx::testing::JSONAnswer;
using cvx::testing::Settled;

using ::cvx::testing::at;

// A body that does not parse becomes a default Json instead of stopping here, so a caller that
// depends on the status has to check it separately.
json::Json parsed(const cvx::testing::HttpReply& reply) { return json::parse(reply.body).value_or(json::Json()); }

class ScheduleEndpoints : public ::testing::Test {
 protected:
  // The model needs both connections to exist first. The repository is shared by the scheduler,
  // the handler and the tests, so a test can check in the store what an endpoint answered.
  void SetUp() override {
    std::string src = cvx::testing::AddConnection(data, "source", "mysql");
    std::string dst = cvx::testing::AddConnection(data, "dest", "postgresql");
    model = cvx::testing::AddModel(data, "M", src, dst);
    repo = std::make_shared<store::ScheduleRepository>(data.store());
    const date::time_zone* paris = date::locate_zone("Europe/Paris");
    scheduler::SchedulerOptions so;
    // Scheduler and handler both read the fixture's clock through the captured this, so one
    // assignment in a test moves the time for both.
    so.now = [this] { return clock.load(); };
    sched = scheduler::Scheduler::New(
        std::make_shared<scheduler::RepositoryScheduleStore>(repo),
        [this](const Context& ctx, const domain::Schedule& s, Instant occurrence) {
          // Calls the member at each run instead of copying it at construction, so a test can
          // assign a new trigger after SetUp and the existing scheduler picks it up.
          return trigger(ctx, s, occurrence);
        },
        logging::Logger(), paris, so);
    start(std::make_shared<SchedulerReloader>(sched));
  }

  // Builds the server anew around the given reloader and leaves repository, clock and log as they
  // are. SetUp calls it with the real scheduler; a test may call it again to swap the reloader
  // without losing stored data.
  void start(std::shared_ptr<ScheduleReloader> reloader) {
    api.reset();
    RouterConfig config;
    // The handler gets its own zone and clock because it computes the next run itself before
    // asking for a reload. Both must match the scheduler's, or the time answered would differ from
    // the time at which the schedule fires.
    config.ScheduleHandler = NewScheduleHandler(
        repo, std::move(reloader),
        ScheduleHandlerOptions{date::locate_zone("Europe/Paris"), [this] { return clock.load(); }, log.logger()});
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // refused create the test therefore goes on, with whatever id the body gave.
  std::string create(const std::string& body) {
    auto reply = api->Post("/api/schedules", body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return parsed(reply).value("id", "");
  }
  // Nine o'clock in Paris, Monday to Friday. With the clock's starting value the first run is
  // Monday 19 January at 08:00 UTC, the instant the tests below move the clock past.
  std::string weekdays() { return create(R"({"model_id":")" + model + R"(","cron_expression":"0 9 * * 1-5"})"); }

  // Members are destroyed in reverse order: the server goes first, then the scheduler, and after
  // them the trigger, clock and log that their callbacks reach through this. The store, declared
  // first, goes last. Keep this order when adding members.
  cvx::testing::TestStore data;
  cvx::testing::RecordingLog log;
  std::string model;
  std::shared_ptr<store::ScheduleRepository> repo;
  std::atomic<Instant> clock{at("2026-01-16T09:30:00Z")};  // a Friday, 10:30 in Paris
  // Succeeds unless a test replaces it. No lock guards this function object, so assign it while no
  // tick is running.
  std::function<Result<void>(const Context&, const domain::Schedule&, Instant)> trigger =
      [](const Context&, const domain::Schedule&, Instant) -> Result<void> { return {}; };
  std::shared_ptr<scheduler::Scheduler> sched;
  std::unique_ptr<cvx::testing::TestAPI> api;
};

TEST_F(ScheduleEndpoints, CreateComputesTheNextRunInTheZoneAndAnswersItInUTC) {
  EXPECT_THAT(api->Get("/api/schedules"), JSONAnswer(200, "[]"));

  auto reply = api->Post("/api/schedules", R"({"model_id":")" + model + R"(","cron_expression":"0 9 * * 1-5"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The drawn fields differ from run to run and are compared as placeholders. Friday 10:30 is past
  // that day's nine o'clock and 1-5 leaves out the weekend, so the run falls on Monday 09:00 in
  // Paris, which is 08:00 UTC in winter.
  EXPECT_EQ(Settled(reply.body, {"id", "model_id", "created_at"}), Compact(R"({"id":"<drawn>","model_id":"<drawn>",
      "cron_expression":"0 9 * * 1-5","enabled":true,"next_run_at":"2026-01-19T08:00:00Z","created_at":"<drawn>"})"));
  std::string id = parsed(reply)["id"];
  EXPECT_EQ(repo->GetByID(Context{}, id)->NextRunAt, at("2026-01-19T08:00:00Z"));

  // In summer Paris is two hours ahead.
  clock = at("2026-07-01T12:00:00Z");
  // Noon UTC is 14:00 in Paris, so nine o'clock has passed and the next run is on 2 July: 09:00
  // minus two hours gives 07:00 UTC.
  auto summer = parsed(api->Post("/api/schedules", R"({"model_id":")" + model + R"(","cron_expression":"0 9 * * *"})"));
  EXPECT_EQ(summer["next_run_at"], "2026-07-02T07:00:00Z");

  // A schedule created disabled leaves the next_run_at key out altogether; it is not answered as
  // null.
  auto off = parsed(api->Post("/api/schedules",
                              R"({"model_id":")" + model + R"(","cron_expression":"0 9 * * 1-5","enabled":false})"));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_FALSE(off.contains("next_run_at"));
  // An expression that parses but never comes has no next run.
  auto never = api->Post("/api/schedules", R"({"model_id":")" + model + R"(","cron_expression":"0 0 30 2 *"})");
  EXPECT_EQ(never.status, 201);
  EXPECT_FALSE(parsed(never).contains("next_run_at"));
  // The list holds the four created above, including the disabled one and the one without a next
  // run.
  EXPECT_EQ(parsed(api->Get("/api/schedules")).size(), 4u);
}

TEST_F(ScheduleEndpoints, RequestsThatAreRefused) {
  // Gives the update rows an existing target, so their 400 comes from the body and not from an
  // unknown id.
  std::string id = weekdays();
  const std::string invalidHour =
      R"({"error":"Expression de planification invalide « 0 25 * * * ». Le champ de l'heure doit être compris entre 0 et 23 (ou * pour toutes les heures).","code":"INVALID_CRON"})";
  // The JSON parser's own wording is part of the answer, so a change of that wording shows up
  // here. An empty body is refused as invalid JSON and is not read as an empty object.
  const std::string emptyBody =
      R"({"error":"invalid request body: invalid JSON: parse error at line 1, column 1: syntax error while parsing )"
      R"(value - unexpected end of input; expected '[', '{', or a literal"})";
  // Each row breaks one thing and is otherwise valid, so the answer can be tied to that fault. The
  // unknown update sends "{}", which parses, so its 404 comes from the lookup.
  cvx::testing::ExpectAnswers(
      *api, {
                {"invalid hour", "POST", "/api/schedules",
                 R"({"model_id":")" + model + R"(","cron_expression":"0 25 * * *"})", 400, invalidHour},
                {"invalid hour on update", "PUT", "/api/schedules/" + id, R"({"cron_expression":"0 25 * * *"})", 400,
                 invalidHour},
                {"empty create body", "POST", "/api/schedules", "", 400, emptyBody},
                {"empty update body", "PUT", "/api/schedules/" + id, "", 400, emptyBody},
                {"a number for the model", "POST", "/api/schedules", R"({"model_id":5,"cron_expression":"0 9 * * *"})",
                 400, R"({"error":"invalid request body: field \"model_id\": expected a text"})"},
                {"a text for enabled", "PUT", "/api/schedules/" + id, R"({"enabled":"yes"})", 400,
                 R"({"error":"invalid request body: field \"enabled\": expected a boolean"})"},
                {"no model", "POST", "/api/schedules", R"({"cron_expression":"0 9 * * *"})", 400,
                 R"({"error":"model_id is required"})"},
                {"no expression", "POST", "/api/schedules", R"({"model_id":")" + model + "\"}", 400,
                 R"({"error":"cron_expression is required"})"},
                {"get unknown", "GET", "/api/schedules/nope", "", 404, R"({"error":"schedule not found"})"},
                {"update unknown", "PUT", "/api/schedules/nope", "{}", 404, R"({"error":"schedule not found"})"},
                {"toggle unknown", "POST", "/api/schedules/nope/toggle", "", 404, R"({"error":"schedule not found"})"},
                {"delete unknown", "DELETE", "/api/schedules/nope", "", 404, R"({"error":"schedule not found"})"},
            });
  // The handler does not look the model up beforehand: the insert fails in the store, hence a 500.
  // The text after the prefix comes from the store, so just the start is compared.
  auto unknownModel = api->Post("/api/schedules", R"({"model_id":"nope","cron_expression":"0 9 * * *"})");
  EXPECT_EQ(unknownModel.status, 500);
  EXPECT_THAT(parsed(unknownModel).value("error", ""), ::testing::StartsWith("schedules: insert: "));
  // Still the one schedule from weekdays(): no refused create left a row behind.
  EXPECT_EQ(repo->List(Context{})->size(), 1u);
}

TEST_F(ScheduleEndpoints, UpdateAndToggleRecomputeTheNextRunFromNow) {
  std::string id = weekdays();
  clock = at("2026-01-19T08:00:30Z");  // Monday's run has come
  // The model of a schedule cannot be changed this way: the field is ignored without an error. The
  // next run is still recomputed from the clock, and as Monday 09:00 passed thirty seconds ago it
  // becomes Tuesday.
  auto moved = parsed(api->Put("/api/schedules/" + id, R"({"model_id":"other"})"));
  EXPECT_EQ(moved["next_run_at"], "2026-01-20T08:00:00Z");
  EXPECT_EQ(moved["cron_expression"], "0 9 * * 1-5");
  EXPECT_EQ(moved["enabled"], true);
  EXPECT_EQ(moved["model_id"], model);

  // 07:30 in Paris is 06:30 UTC. Monday's 07:30 is already past at 09:00:30, so the new expression
  // also starts on Tuesday.
  auto changed = parsed(api->Put("/api/schedules/" + id, R"({"cron_expression":"30 7 * * *","enabled":true})"));
  EXPECT_EQ(changed["next_run_at"], "2026-01-20T06:30:00Z");

  // Switching off clears the next run in the store as well as in the answer, so no old time is
  // left for the scheduler to find.
  auto first = parsed(api->Post("/api/schedules/" + id + "/toggle", ""));
  EXPECT_EQ(first["enabled"], false);
  EXPECT_FALSE(first.contains("next_run_at"));
  EXPECT_FALSE(repo->GetByID(Context{}, id)->NextRunAt);
  // Switching on computes the time again from now. The clock has not moved, so the result equals
  // the one before the first toggle.
  auto second = parsed(api->Post("/api/schedules/" + id + "/toggle", ""));
  EXPECT_EQ(second["enabled"], true);
  EXPECT_EQ(second["next_run_at"], "2026-01-20T06:30:00Z");

  EXPECT_THAT(api->Delete("/api/schedules/" + id), JSONAnswer(200, R"({"message":"schedule deleted"})"));
  EXPECT_THAT(api->Get("/api/schedules"), JSONAnswer(200, "[]"));
}

TEST_F(ScheduleEndpoints, ATriggerFailureIsShownUntilATriggerSucceeds) {
  std::string id = weekdays();
  // Longer than the 300 characters that are kept, so the answer must show the cut and the ellipsis
  // after it.
  std::string longMessage(400, 'x');
  trigger = [&](const Context&, const domain::Schedule&, Instant) -> Result<void> { return fail(longMessage); };
  clock = at("2026-01-19T08:00:30Z");
  // The tick is called directly, so the due run fires at once without waiting for real time.
  sched->tick(Context{});

  auto one = parsed(api->Get("/api/schedules/" + id));
  EXPECT_EQ(one["last_error"], std::string(300, 'x') + "…");
  EXPECT_EQ(one["last_error_at"], "2026-01-19T08:00:30Z");
  // The failure must also reach the list, with the same text and instant as the single read.
  auto list = parsed(api->Get("/api/schedules"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["last_error"], one["last_error"]);
  EXPECT_EQ(list[0]["last_error_at"], one["last_error_at"]);

  trigger = [](const Context&, const domain::Schedule&, Instant) -> Result<void> { return {}; };
  clock = at("2026-01-19T08:01:30Z");
  // Tuesday's run is far off, so this tick fires just because the failed occurrence stayed due.
  // Success removes both error fields, and last_run_at takes the time of this tick, 08:01:30, not
  // the planned 08:00:00.
  sched->tick(Context{});
  auto after = parsed(api->Get("/api/schedules/" + id));
  EXPECT_FALSE(after.contains("last_error"));
  EXPECT_FALSE(after.contains("last_error_at"));
  EXPECT_EQ(after["last_run_at"], "2026-01-19T08:01:30Z");
}

// Fails each reload without touching a scheduler, which separates what the handler stores from
// what the scheduler does.
class FailingReloader : public ScheduleReloader {
 public:
  Result<void> Reload(const Context&) override { return fail("scheduler: store is gone"); }
};

TEST_F(ScheduleEndpoints, AFailedReloadKeepsTheChangeAndSaysSo) {
  start(std::make_shared<FailingReloader>());
  const std::string failed = R"({"error":"failed to synchronize scheduler"})";
  EXPECT_THAT(api->Post("/api/schedules", R"({"model_id":")" + model + R"(","cron_expression":"0 9 * * 1-5"})"),
              JSONAnswer(500, failed));
  // The row is written before the reload, so a 500 here does not mean that nothing changed: a
  // client that repeats the create would add a second schedule. The next run is already set,
  // though no scheduler took part.
  auto stored = repo->List(Context{}).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].NextRunAt, at("2026-01-19T08:00:00Z"));
  std::string id = stored[0].ID;
  EXPECT_THAT(api->Post("/api/schedules/" + id + "/toggle", ""), JSONAnswer(500, failed));
  EXPECT_FALSE(repo->GetByID(Context{}, id)->Enabled);
  EXPECT_THAT(api->Delete("/api/schedules/" + id), JSONAnswer(500, failed));
  EXPECT_TRUE(repo->List(Context{})->empty());

  // One error for each of the create, the toggle and the delete. The cause stays in the log, while
  // the client gets the general sentence.
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, logging::Level::Error);
  EXPECT_EQ(entries[0].message, "schedule handler: scheduler reload failed");
  EXPECT_EQ(entries[0].attrs["error"], "scheduler: store is gone");
}

// A trigger that runs holds the scheduler's lock: a change waits for it without holding the store, so the
// trigger can still use the store and finish, while the failures are read at once.
TEST_F(ScheduleEndpoints, AChangeWaitsForARunningTriggerWithoutHoldingTheStore) {
  std::string id = weekdays();
  // firing tells the test that the trigger has been entered, and release lets it return. A second
  // set_value on a promise throws, so this trigger can run just once.
  std::promise<void> firing, release;
  auto released = release.get_future().share();
  std::atomic<bool> storeRead{false};
  trigger = [&](const Context& ctx, const domain::Schedule& s, Instant) -> Result<void> {
    firing.set_value();
    released.wait();
    // Runs while the update is still waiting for its reload. If the update held the store during
    // that wait, this read and the reload would wait for each other.
    storeRead = repo->GetByID(ctx, s.ID).has_value();
    return fail("destination unreachable");
  };
  clock = at("2026-01-19T08:00:30Z");
  // The tick blocks inside the trigger, so it needs its own thread; waiting for firing then makes
  // sure the update meets a trigger that is already running.
  std::thread ticking([&] { sched->tick(Context{}); });
  firing.get_future().wait();

  auto update = std::async(std::launch::async, [&] { return api->Put("/api/schedules/" + id, R"({"enabled":true})"); });
  EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout);  // the reload waits for the trigger
  EXPECT_EQ(api->Get("/api/schedules/" + id).status, 200);         // reading failures does not
  // Must come before the join, since the ticking thread cannot end until the trigger is released.
  release.set_value();
  ticking.join();
  // The wait is bounded so that a stuck reload is reported as a failure before get() is called.
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(update.get().status, 200);
  EXPECT_TRUE(storeRead);
}

}  // namespace
}  // namespace cvx::api
