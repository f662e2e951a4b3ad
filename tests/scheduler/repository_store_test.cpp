// The scheduler over the store's schedule repository: what it loads, fires and records lands in the
// schedules table.
#include <gtest/gtest.h>

#include "scheduler/repository_store.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::scheduler {
namespace {

using ::cvx::testing::at;

// Builds the chain the rows refer to, from two connections to a model to three schedules, then
// runs one load and one tick and reads the results back from the repository.
TEST(RepositoryScheduleStore, TheSchedulerReadsAndRecordsThroughTheRepository) {
  Context ctx;
  auto opened = store::Store::New(":memory:");
  CVX_ASSERT_OK(opened);
  auto db = *opened;
  ASSERT_TRUE(db->Migrate());
  sealing::Key key;
  key.bytes.fill(1);
  store::ConnectionRepository connections(db, key);
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    domain::Connection c;
    c.Name = i ? "dest" : "source";
    c.SGBDType = domain::SGBDType(i ? "postgresql" : "mysql");
    c.Host = "127.0.0.1";
    c.Username = "u";
    auto r = connections.Create(ctx, c);
    CVX_ASSERT_OK(r);
    // The model below refers to both connections by the IDs that Create hands back.
    ids[i] = r->ID;
  }
  domain::TransferModel m;
  m.Name = "M";
  m.SourceConnectionID = ids[0];
  m.DestConnectionID = ids[1];
  auto model = store::ModelRepository(db, key).Create(ctx, m);
  CVX_ASSERT_OK(model);

  auto repo = std::make_shared<store::ScheduleRepository>(db);
  // Returns the new ID. The lambda yields a value, so it uses the non-fatal check, and a failed
  // insert gives the ID of a default Schedule.
  auto make = [&](bool enabled, std::optional<Instant> next) {
    domain::Schedule s;
    s.ModelID = model->ID;
    s.CronExpression = "0 9 * * *";
    s.Enabled = enabled;
    s.NextRunAt = next;
    auto r = repo->Create(ctx, s);
    CVX_EXPECT_OK(r);
    return r.value_or(domain::Schedule{}).ID;
  };
  std::string stored = make(true, at("2026-01-15T08:00:00Z"));  // 09:00 in Paris
  std::string fresh = make(true, std::nullopt);
  // Disabled but due at the same time as the others, so it would show up as a third firing if the
  // enabled flag were ignored.
  make(false, at("2026-01-15T08:00:00Z"));

  Instant clock = at("2026-01-15T07:00:00Z");
  std::vector<std::pair<std::string, Instant>> fired;
  SchedulerOptions o;
  // Reads the local variable by reference, so assigning to clock moves the scheduler's time.
  o.now = [&] { return clock; };
  auto scheduler = Scheduler::New(
      std::make_shared<RepositoryScheduleStore>(repo),
      [&](const Context&, const Schedule& s, Instant occurrence) -> Result<void> {
        fired.emplace_back(s.ID, occurrence);
        return {};
      },
      logging::Default(), date::locate_zone("Europe/Paris"), o);
  ASSERT_TRUE(scheduler->Reload(ctx));
  // The schedule without a next run got one at load.
  EXPECT_EQ(repo->GetByID(ctx, fresh)->NextRunAt, at("2026-01-15T08:00:00Z"));

  // The half second shows what gets recorded: the last run reads back as 08:00:30 without its
  // fraction, while the trigger receives the planned 08:00:00.
  clock = at("2026-01-15T08:00:30.5Z");
  scheduler->tick(ctx);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].second, at("2026-01-15T08:00:00Z"));
  for (const auto& id : {stored, fresh}) {
    auto s = repo->GetByID(ctx, id).value();
    EXPECT_EQ(s.LastRunAt, at("2026-01-15T08:00:30Z")) << id;
    // The next 09:00 in Paris after the tick, so both rows are ready for the following day.
    EXPECT_EQ(s.NextRunAt, at("2026-01-16T08:00:00Z")) << id;
  }
}

}  // namespace
}  // namespace cvx::scheduler
