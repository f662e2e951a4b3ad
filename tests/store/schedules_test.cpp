// The schedule repository on a migrated store: stored forms, toggling, times in UTC seconds, missing ids
// and the two listings.
#include "store/models.hpp"
#include "store/repos_fixture.hpp"
#include "store/schedules.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using testing::RepoFixture;
using testing::testKey;

using ::cvx::testing::at;

// Drives the schedule repository against an in-memory store and checks each change twice: through
// the repository's own reads and through the raw columns. Set-up saves a model between the two
// fixture connections, because a schedule must point at an existing one. Tests then create
// schedules with create, change them through repo or direct SQL, and compare the stored text with
// row. Direct SQL is used for values that the repository calls here do not produce, such as a flag
// of 7 or an unreadable time.
class SchedulesTest : public RepoFixture {
 protected:
  void SetUp() override {
    // The base set-up must come first, since it opens the store and fills the two connection ids
    // used below.
    RepoFixture::SetUp();
    domain::TransferModel m;
    m.Name = "M";
    m.SourceConnectionID = sourceID;
    m.DestConnectionID = destID;
    auto r = ModelRepository(store, testKey()).Create(ctx, m);
    CVX_ASSERT_OK(r);
    modelID = r->ID;
  }
  domain::Schedule create(bool enabled, std::optional<Instant> next = std::nullopt) {
    domain::Schedule s;
    s.ModelID = modelID;
    s.CronExpression = "0 9 * * *";
    s.Enabled = enabled;
    s.NextRunAt = next;
    auto r = repo().Create(ctx, s);
    CVX_EXPECT_OK(r);
    // On failure the caller gets a default schedule, after the error has been recorded.
    return r.value_or(domain::Schedule{});
  }
  // Gives flag, last run and next run as "1|NULL|2026-01-15 08:00:00". COALESCE is needed because
  // joining a NULL with || would make the whole string NULL.
  std::string row(const std::string& id) {
    return text(
        "SELECT enabled || '|' || COALESCE(last_run_at, 'NULL') || '|' || COALESCE(next_run_at, 'NULL') "
        "FROM schedules WHERE id = '" +
        id + "'");
  }
  // Builds a new repository for each call, so a value read back cannot come from an earlier
  // repository object.
  ScheduleRepository repo() { return ScheduleRepository(store); }
  std::string modelID;
};

TEST_F(SchedulesTest, CreateStoresTheFlagAndTheOptionalNextRun) {
  auto off = create(false);
  EXPECT_EQ(off.ID.size(), 32u);
  EXPECT_EQ(row(off.ID), "0|NULL|NULL");
  auto read = repo().GetByID(ctx, off.ID).value();
  EXPECT_FALSE(read.Enabled);
  EXPECT_FALSE(read.NextRunAt);
  EXPECT_FALSE(read.LastRunAt);
  EXPECT_EQ(read.LastError, "");
  EXPECT_FALSE(read.LastErrorAt);
  EXPECT_EQ(read.CreatedAt, off.CreatedAt);
  EXPECT_EQ(read.CronExpression, "0 9 * * *");

  // The fraction .75 is cut off, not rounded: the stored second stays 00.
  auto on = create(true, at("2026-01-15T08:00:00.75Z"));
  EXPECT_EQ(row(on.ID), "1|NULL|2026-01-15 08:00:00");
  EXPECT_EQ(repo().GetByID(ctx, on.ID)->NextRunAt, at("2026-01-15T08:00:00Z"));

  // No model has this id, so the insert itself is refused.
  domain::Schedule orphan;
  orphan.ModelID = "nobody";
  orphan.CronExpression = "* * * * *";
  EXPECT_THAT(repo().Create(ctx, orphan), HasErrorText(StartsWith("schedules: insert: ")));
}

TEST_F(SchedulesTest, ToggleFlipsOnlyAnExactOne) {
  auto s = create(true);
  ASSERT_TRUE(repo().Toggle(ctx, s.ID));
  EXPECT_FALSE(repo().GetByID(ctx, s.ID)->Enabled);
  ASSERT_TRUE(repo().Toggle(ctx, s.ID));
  EXPECT_TRUE(repo().GetByID(ctx, s.ID)->Enabled);
  // Any flag other than 1 counts as off: 7 reads as disabled and is left out of the active list,
  // and toggling it gives 1, not 0.
  exec("UPDATE schedules SET enabled = 7");
  EXPECT_FALSE(repo().GetByID(ctx, s.ID)->Enabled);
  EXPECT_TRUE(repo().GetActive(ctx)->empty());
  ASSERT_TRUE(repo().Toggle(ctx, s.ID));
  EXPECT_EQ(row(s.ID), "1|NULL|NULL");
}

TEST_F(SchedulesTest, RunTimesAreStoredInUTCWholeSeconds) {
  auto s = create(true, at("2026-01-15T08:00:00Z"));
  // 10:00 at +02:00 is 08:00 UTC, so the stored text does not change.
  ASSERT_TRUE(repo().UpdateNextRun(ctx, s.ID, at("2026-01-15T10:00:00+02:00")));
  EXPECT_EQ(row(s.ID), "1|NULL|2026-01-15 08:00:00");
  // Here too the fraction is dropped: 01.999 is stored as 01.
  ASSERT_TRUE(repo().UpdateLastRun(ctx, s.ID, at("2026-01-15T08:00:01.999Z"), at("2026-01-16T08:00:00Z")));
  EXPECT_EQ(row(s.ID), "1|2026-01-15 08:00:01|2026-01-16 08:00:00");
  auto read = repo().GetByID(ctx, s.ID).value();
  EXPECT_EQ(read.LastRunAt, at("2026-01-15T08:00:01Z"));
  // An empty next run clears the column to NULL and leaves the last run alone.
  ASSERT_TRUE(repo().UpdateNextRun(ctx, s.ID, std::nullopt));
  EXPECT_EQ(row(s.ID), "1|2026-01-15 08:00:01|NULL");

  // Update rewrites expression, flag and next run only.
  read.CronExpression = "30 6 * * 1";
  read.Enabled = false;
  read.NextRunAt = at("2026-01-19T05:30:00Z");
  // The cleared last run and the foreign model id are bait: Update must succeed and leave both
  // stored values as they were.
  read.LastRunAt.reset();
  read.ModelID = "other";
  ASSERT_TRUE(repo().Update(ctx, read));
  auto after = repo().GetByID(ctx, s.ID).value();
  EXPECT_EQ(after.CronExpression, "30 6 * * 1");
  EXPECT_EQ(after.ModelID, modelID);
  EXPECT_EQ(after.LastRunAt, at("2026-01-15T08:00:01Z"));
  EXPECT_EQ(row(s.ID), "0|2026-01-15 08:00:01|2026-01-19 05:30:00");

  // Text that is not a time reads as the zero instant, which differs from the empty value a NULL
  // gives, and the read still succeeds.
  exec("UPDATE schedules SET next_run_at = 'soon'");
  EXPECT_EQ(repo().GetByID(ctx, s.ID)->NextRunAt, Instant{});
}

// Changing a missing row must be reported as an error rather than pass as a statement that touched
// nothing.
TEST_F(SchedulesTest, AnUnknownIdIsNotFoundEverywhere) {
  domain::Schedule ghost;
  ghost.ID = "ghost";
  const std::string want = "schedules: not found: ghost";
  EXPECT_THAT(repo().GetByID(ctx, "ghost"), ErrorText(want));
  EXPECT_THAT(repo().Update(ctx, ghost), ErrorText(want));
  EXPECT_THAT(repo().Toggle(ctx, "ghost"), ErrorText(want));
  EXPECT_THAT(repo().UpdateNextRun(ctx, "ghost", std::nullopt), ErrorText(want));
  EXPECT_THAT(repo().UpdateLastRun(ctx, "ghost", cvx::now(), std::nullopt), ErrorText(want));
  EXPECT_THAT(repo().Delete(ctx, "ghost"), ErrorText(want));
}

TEST_F(SchedulesTest, ListsRunOldestFirstAndActiveLeavesOutDisabled) {
  auto a = create(true);
  auto b = create(false);
  auto c = create(true);
  // Creation times are set by hand because rows made in quick succession could share a second. The
  // resulting order b, c, a differs from the insertion order a, b, c, so a listing in insertion
  // order would fail.
  exec("UPDATE schedules SET created_at = '2026-01-03 00:00:00' WHERE id = '" + a.ID + "'");
  exec("UPDATE schedules SET created_at = '2026-01-01 00:00:00' WHERE id = '" + b.ID + "'");
  exec("UPDATE schedules SET created_at = '2026-01-02 00:00:00' WHERE id = '" + c.ID + "'");
  auto ids = [](const std::vector<domain::Schedule>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids(repo().List(ctx).value()), (std::vector<std::string>{b.ID, c.ID, a.ID}));
  EXPECT_EQ(ids(repo().GetActive(ctx).value()), (std::vector<std::string>{c.ID, a.ID}));
  ASSERT_TRUE(repo().Delete(ctx, c.ID));
  EXPECT_EQ(ids(repo().List(ctx).value()), (std::vector<std::string>{b.ID, a.ID}));
}

}  // namespace
}  // namespace cvx::store
