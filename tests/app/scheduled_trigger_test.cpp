// The scheduled trigger on a real store: a preflight whose authorization is captured instead of stored, and
// the store's launch transaction.
#include <vector>

#include "app/scheduled_trigger.hpp"
#include "store/launch_ledger_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/matchers.hpp"

namespace cvx::app {
namespace {

using namespace std::chrono_literals;
using ::cvx::testing::LogLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the last authorization in memory, so that the preflight stores nothing itself and its
// record can be handed to the launch transaction.
class CapturedAuthorization : public assurance::AuthorizationStore {
 public:
  Result<void> SaveAuthorization(const Context&, const assurance::AuthorizationRecord& record) override {
    record_ = record;
    return {};
  }
  // Empty until a preflight has saved its authorization; the preflighter reads it only after
  // Inspect has succeeded.
  std::optional<assurance::AuthorizationRecord> record_;
};

class ScheduledTriggerTest : public store::testing::LaunchLedgerFixture {
 protected:
  void SetUp() override {
    // Runs first, because the schedule below takes its model id from the base fixture.
    LaunchLedgerFixture::SetUp();
    schedule.ID = "s1";
    schedule.ModelID = model.ID;
  }

  // A destination preflight of the model as the routing service runs it, its authorization captured.
  ScheduledPreflighter Preflighter() {
    // Captures the fixture and not its current values, so a test can switch unreachable or tamper
    // after the trigger has been built.
    return [this](const Context& c, const std::string& modelID, std::int64_t version) -> Result<ScheduledPreflight> {
      // Counted before the simulated failure, so an unreachable destination still counts as one
      // preflight per call.
      ++preflights;
      if (unreachable) return fail("connect: destination unreachable");
      assurance::PreflightRequest request;
      request.SourceConnectionID = sourceID;
      // Revisions are read at each call, so the authorization matches the connections as they
      // stand at that moment.
      request.SourceConnectionRevision = revision(sourceID);
      request.TargetConnectionID = destID;
      request.TargetConnectionRevision = revision(destID);
      request.ModelID = modelID;
      request.ModelVersion = version;
      request.Dialect = "postgresql";
      request.Destination = target::NewResolvedDestination(
                                target::Dialect("postgresql"), "appdb", target::NamespaceKind("schema"), "public",
                                target::SelectionMode("default"), target::CreatePolicy("require_existing"))
                                .value();
      request.Selection = {"default", "", "require_existing", "user"};
      request.NamespaceExists = true;
      request.Tables.push_back({"T", "", "create"});
      auto captured = std::make_shared<CapturedAuthorization>();
      // The service takes its time from the fixture's issued field, which lets a test move the
      // moment of authorization.
      auto svc = assurance::NewPreflightService(
          std::make_shared<assurance::testing::FakeBackend>(), captured, [&] { return issued; }, nullptr);
      auto r = CVX_TRY(svc->Inspect(c, request));
      // A reference into the captured store, which lives until the lambda returns; the fields are
      // copied into the result before that.
      const assurance::AuthorizationRecord& rec = *captured->record_;
      ScheduledPreflight out{r.Plan.Hash, r.Token,
                             domain::JobLaunchAuthorization{
                                 .TokenDigest = rec.TokenDigest,
                                 .PlanHash = rec.PlanHash,
                                 .ModelID = rec.ModelID,
                                 .ModelVersion = rec.ModelVersion,
                                 .SourceConnectionRevision = rec.SourceConnectionRevision,
                                 .TargetConnectionRevision = rec.TargetConnectionRevision,
                                 .IssuedAt = rec.IssuedAt,
                                 .ExpiresAt = rec.ExpiresAt,
                                 .PlanJSON = json::parse(rec.PlanJSON).value(),
                             }};
      // Applied last, so a test can spoil a finished preflight and have the launch transaction
      // receive it.
      if (tamper) tamper(out);
      return out;
    };
  }
  scheduler::TriggerFunc Trigger() {
    return buildScheduledTrigger(logging::Logger(logs), std::make_shared<store::JobLaunchRepository>(repo()),
                                 std::make_shared<store::ModelRepository>(store, store::testing::testKey()),
                                 Preflighter());
  }

  scheduler::Schedule schedule;
  std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
  int preflights = 0;
  bool unreachable = false;
  std::function<void(ScheduledPreflight&)> tamper;
  const Instant occurrence = parse_rfc3339("2026-01-01T09:00:00Z").value();
};

// The id must be the same for the same instant however it is written: 09:00:00.120000000Z becomes
// 09:00:00.12Z, and a zero fraction disappears. An offset can move the date, as 00:30 at +01:00 on
// 10 March becomes 23:30Z on 9 March.
TEST(ScheduledLaunchRequestIDTest, WritesTheOccurrenceInUTCWithoutTrailingZeros) {
  struct Case {
    std::string occurrence;
    std::string id;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-01-01T09:00:00Z", "schedule:s-1:2026-01-01T09:00:00Z"},
           {"2026-01-01T09:00:00.120000000Z", "schedule:s-1:2026-01-01T09:00:00.12Z"},
           {"2026-01-01T09:00:00.000000001Z", "schedule:s-1:2026-01-01T09:00:00.000000001Z"},
           {"2026-01-01T09:00:00.000000000Z", "schedule:s-1:2026-01-01T09:00:00Z"},
           {"2026-03-10T08:00:00+01:00", "schedule:s-1:2026-03-10T07:00:00Z"},
           {"2026-03-10T00:30:00+01:00", "schedule:s-1:2026-03-09T23:30:00Z"},
       }) {
    EXPECT_EQ(ScheduledLaunchRequestID("s-1", parse_rfc3339(c.occurrence).value()), c.id) << c.occurrence;
  }
}

TEST_F(ScheduledTriggerTest, AnOccurrenceLaunchesOneJobHoweverOftenItIsTriggered) {
  auto fire = Trigger();
  CVX_ASSERT_OK(fire(ctx, schedule, occurrence));
  CVX_ASSERT_OK(fire(ctx, schedule, occurrence));
  EXPECT_EQ(counts(), "1|1|1|1");
  // The second call finds the committed occurrence before it reaches the preflight, so the
  // destination is not inspected again.
  EXPECT_EQ(preflights, 1);
  const std::string job = text("SELECT id FROM transfer_jobs");
  EXPECT_EQ(text("SELECT status || '|' || triggered_by || '|' || launch_request_id FROM transfer_jobs"),
            "pending|scheduler|schedule:s1:2026-01-01T09:00:00Z");
  EXPECT_EQ(text("SELECT job_id FROM schedule_occurrences WHERE schedule_id = 's1'"), job);
  const std::string m = "\"" + model.ID + "\"";
  // The authorizing line is expected on both calls, as it is logged before the outcome of the
  // lookup; only the last line tells a new launch from a repeated one.
  EXPECT_EQ(logs->Lines(),
            (std::vector<std::string>{
                "INFO scheduler trigger: authorizing occurrence schedule_id=\"s1\" "
                "occurrence_utc=\"2026-01-01T09:00:00Z\" model_id=" +
                    m,
                "INFO scheduler trigger: occurrence committed job_id=\"" + job + "\" model_id=" + m,
                "INFO scheduler trigger: authorizing occurrence schedule_id=\"s1\" "
                "occurrence_utc=\"2026-01-01T09:00:00Z\" model_id=" +
                    m,
                "INFO scheduler trigger: occurrence already committed job_id=\"" + job + "\" schedule_id=\"s1\"",
            }));
  // Another occurrence of the same schedule is a launch of its own.
  CVX_ASSERT_OK(fire(ctx, schedule, occurrence + 1h));
  // One hour later is a different instant, hence another request id, and each of the four counts
  // goes from 1 to 2.
  EXPECT_EQ(counts(), "2|2|2|2");
}

TEST_F(ScheduledTriggerTest, EachFailingStepIsReturnedWithItsPrefixAndLaunchesNothing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // the beginning of the error text, "{model}" standing for the model id
    int preflights;
  };
  // Ordered by how far the trigger gets. The first two cases fail before the preflight and expect
  // 0; the last two reach it and expect 1. The refused launch replaces the token digest, so the
  // transaction itself has to reject it.
  std::vector<Case> cases{
      {"occurrence lookup", [&] { exec("DROP TABLE schedule_occurrences"); },
       "scheduler: occurrence lookup failed: ", 0},
      {"deleted model", [&] { exec("DELETE FROM transfer_models"); },
       "scheduler: failed to load model {model}: models: not found: {model}", 0},
      {"unreachable destination", [&] { unreachable = true; },
       "scheduler: destination preflight failed for model {model}: connect: destination unreachable", 1},
      {"refused launch", [&] { tamper = [](ScheduledPreflight& p) { p.Authorization.TokenDigest.assign(64, 'a'); }; },
       "scheduler: atomic occurrence launch failed for model {model}: internal scheduler authorization is invalid", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt for each case because the preparations drop a table or delete the
    // models.
    TearDown();
    SetUp();
    // SetUp does not touch these three fields, so they are reset by hand before the case's
    // preparation sets its own.
    preflights = 0;
    unreachable = false;
    tamper = nullptr;
    c.prepare();
    std::string error = c.error;
    // Replaces each occurrence, since the deleted model's error names the id twice; 7 is the
    // length of the placeholder.
    for (auto at = error.find("{model}"); at != std::string::npos; at = error.find("{model}"))
      error.replace(at, 7, model.ID);
    // Built after the reset, so that its repositories work on the new store.
    auto fire = Trigger();
    // Every call fails the same way.
    for (int call = 0; call < 2; ++call) {
      auto r = fire(ctx, schedule, occurrence);
      ASSERT_THAT(r, HasErrorText(StartsWith(error)));
    }
    // Twice the figure for one call: a failure is not remembered as a launch, so the second call
    // goes through the same steps again.
    EXPECT_EQ(preflights, 2 * c.preflights);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox"), 0);
  }
}

// A failed attempt must leave the occurrence open, so that a later retry can still launch it.
TEST_F(ScheduledTriggerTest, ALateLaunchCarriesTheOccurrenceThatWasDue) {
  auto fire = Trigger();
  unreachable = true;
  ASSERT_FALSE(fire(ctx, schedule, occurrence));
  // Reachable again hours later: the scheduler retries the same occurrence.
  unreachable = false;
  // Moves the authorization's time, and the next line moves the fixture's other clock by the same
  // three hours, so the two stay in step.
  issued += 3h;
  clock += 3h;
  CVX_ASSERT_OK(fire(ctx, schedule, occurrence));
  // Still carries 09:00, the instant that was due, and not the time of the retry.
  EXPECT_EQ(text("SELECT launch_request_id FROM transfer_jobs"), "schedule:s1:2026-01-01T09:00:00Z");
  auto found = repo().FindScheduledOccurrence(ctx, "s1", occurrence);
  CVX_ASSERT_OK(found);
  EXPECT_TRUE(found->Found);
}

}  // namespace
}  // namespace cvx::app
