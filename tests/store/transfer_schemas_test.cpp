// The transfer-schema repository on a migrated store: revisions, stored lists, the active schema's model
// version, names and ordering.
#include "domain/errors.hpp"
#include "store/models.hpp"
#include "store/repos_fixture.hpp"
#include "store/transfer_schemas.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace std::chrono;
using testing::RepoFixture;
using testing::testKey;

using ::cvx::testing::at;

TEST(TransferSchemaRevision, MovesStrictlyForwardInWholeSeconds) {
  struct Case {
    const char* stored;
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:05.7Z", "2026-01-01T10:00:05Z"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.9Z", "2026-01-01T10:00:01Z"},  // same second
      {"2026-01-01T10:00:01Z", "2026-01-01T10:00:00.5Z", "2026-01-01T10:00:02Z"},  // a second ahead already
      {"2026-01-01T10:00:00.8Z", "2026-01-01T09:00:00Z", "2026-01-01T10:00:01Z"},  // the clock went back
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339(nextTransferSchemaRevision(at(c.stored), at(c.now))), c.want) << c.stored << " " << c.now;
}

class TransferSchemasTest : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    // The base SetUp must come first: it provides the store and the connection ids used from here
    // on.
    repo = SQLiteTransferSchemaRepo(store);
    for (const char* name : {"A", "B"}) {
      domain::TransferModel m;
      m.Name = name;
      m.SourceConnectionID = sourceID;
      m.DestConnectionID = destID;
      auto r = models().Create(ctx, m);
      CVX_ASSERT_OK(r);
      (*name == 'A' ? modelA : modelB) = r->ID;
    }
  }
  ModelRepository models() { return ModelRepository(store, testKey()); }
  // Create fills in the id and times of the schema it is given, so the returned s carries them.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  domain::TransferSchema create(const std::string& modelID, const std::string& name) {
    domain::TransferSchema s;
    s.ModelID = modelID;
    s.Name = name;
    auto r = repo.Create(ctx, s);
    CVX_EXPECT_OK(r);
    return s;
  }
  // Reads the whole model and writes it back with one field changed. An empty schemaID leaves the
  // model without an active schema.
  void activate(const std::string& modelID, const std::string& schemaID) {
    auto m = models().GetByID(ctx, modelID).value();
    m.ActiveSchemaID = schemaID;
    auto r = models().Update(ctx, m);
    CVX_ASSERT_OK(r);
  }

  // Built over no store, and not to be used until SetUp replaces it.
  SQLiteTransferSchemaRepo repo{nullptr};
  std::string modelA, modelB;
};

TEST_F(TransferSchemasTest, ListsAreStoredAndReadBackNormalised) {
  auto bare = create(modelA, "bare");
  EXPECT_EQ(bare.ID.size(), 32u);
  EXPECT_EQ(bare.CreatedAt, bare.UpdatedAt);
  EXPECT_EQ(bare.CreatedAt, floor<seconds>(bare.CreatedAt));
  // No WHERE is needed while bare is the only row. Unset column mappings are stored as JSON null,
  // the two other unset lists as [].
  EXPECT_EQ(
      text("SELECT column_mappings || ' ' || transformations_json || ' ' || index_hints_json FROM transfer_schemas"),
      "null [] []");
  auto read = repo.GetByID(ctx, bare.ID).value();
  // The null comes back as an unset optional, the [] as lists that are set but empty, so
  // ColumnMappings must be checked before it is dereferenced.
  EXPECT_FALSE(read.ColumnMappings);
  ASSERT_TRUE(read.Transformations && read.IndexHints);
  EXPECT_TRUE(read.Transformations->empty());
  EXPECT_TRUE(read.IndexHints->empty());
  EXPECT_EQ(read.CreatedAt, bare.CreatedAt);

  domain::TransferSchema full;
  full.ModelID = modelA;
  full.Name = "full";
  full.ColumnMappings = {{{"T", "c", "TEXT", true}}};
  domain::IndexHint hint;
  hint.TableName = "T";
  hint.Columns = {"a", "b"};
  full.IndexHints = {{hint}};
  full.CreatedAt = at("2025-03-04T05:06:07.89Z");
  ASSERT_TRUE(repo.Create(ctx, full));
  // The hint was given columns but no column name; Create fills the name from the first column, in
  // the caller's object too.
  EXPECT_EQ((*full.IndexHints)[0].ColumnName, "a");
  EXPECT_EQ(format_rfc3339(full.CreatedAt), "2025-03-04T05:06:07Z");
  // Written past the repository with an empty column_name, so only the read can fill it in from
  // the first column, x.
  exec(cvx::sprintf(
      R"(UPDATE transfer_schemas SET index_hints_json = '[{"table_name":"T","column_name":"","columns":["x","y"]}]' WHERE id = '%s')",
      full.ID));
  read = repo.GetByID(ctx, full.ID).value();
  ASSERT_EQ(read.IndexHints->size(), 1u);
  EXPECT_EQ((*read.IndexHints)[0].ColumnName, "x");
  ASSERT_TRUE(read.ColumnMappings);
  EXPECT_EQ((*read.ColumnMappings)[0].TargetType, "TEXT");

  EXPECT_THAT(repo.GetByID(ctx, "nope"), ErrorText("transfer_schemas: not found: nope"));
  exec(cvx::sprintf("UPDATE transfer_schemas SET transformations_json = '{' WHERE id = '%s'", full.ID));
  EXPECT_THAT(repo.GetByID(ctx, full.ID), HasErrorText(StartsWith("transfer_schemas: unmarshal transformations: ")));
}

TEST_F(TransferSchemasTest, UpdatesInOneSecondGetDistinctRevisions) {
  auto s = create(modelA, "rules");
  // A revision a second ahead of now (as a previous update in the same second leaves it).
  Instant ahead = floor<seconds>(cvx::now()) + seconds(1);
  exec(cvx::sprintf("UPDATE transfer_schemas SET updated_at = '%s'", formatSQLiteSeconds(ahead)));

  domain::TransferSchema first = s;
  first.ModelID = modelB;  // ignored
  // Cleared to show that the next revision is worked out from the stored one and not from the
  // caller's.
  first.UpdatedAt = Instant{};
  first.Name = "renamed";
  ASSERT_TRUE(repo.Update(ctx, first));
  EXPECT_EQ(first.ModelID, modelA);
  EXPECT_GT(first.UpdatedAt, ahead);
  domain::TransferSchema second = first;
  ASSERT_TRUE(repo.Update(ctx, second));
  // With the clock still in second T, the stored revision is T+1, the first update gives T+2 and
  // this one T+3.
  EXPECT_EQ(second.UpdatedAt, first.UpdatedAt + seconds(1));
  auto read = repo.GetByID(ctx, s.ID).value();
  EXPECT_EQ(read.UpdatedAt, second.UpdatedAt);
  EXPECT_EQ(read.Name, "renamed");
  EXPECT_EQ(read.CreatedAt, s.CreatedAt);

  // The next revision has to pass the stored one, so an unreadable stored value stops the update
  // instead of being replaced by the clock's time.
  exec("UPDATE transfer_schemas SET updated_at = 'yesterday'");
  EXPECT_THAT(repo.Update(ctx, second),
              ErrorText(R"(transfer_schemas: invalid stored revision: invalid SQLite timestamp "yesterday")"));
  domain::TransferSchema missing = s;
  missing.ID = "nope";
  EXPECT_THAT(repo.Update(ctx, missing), ErrorText("transfer_schemas: not found: nope"));
}

TEST_F(TransferSchemasTest, UpdatingTheActiveSchemaRaisesTheModelVersion) {
  auto active = create(modelA, "active");
  auto idle = create(modelA, "idle");
  activate(modelA, active.ID);
  // Read after activate, so that whatever that write does to the version is not counted.
  auto before = models().GetByID(ctx, modelA).value();
  // Version and time joined into one text stand for the row of model B, which neither update may
  // touch.
  auto otherBefore = text("SELECT version || updated_at FROM transfer_models WHERE id = '" + modelB + "'");

  ASSERT_TRUE(repo.Update(ctx, idle));
  EXPECT_EQ(models().GetByID(ctx, modelA)->Version, before.Version);

  ASSERT_TRUE(repo.Update(ctx, active));
  auto after = models().GetByID(ctx, modelA).value();
  EXPECT_EQ(after.Version, before.Version + 1);
  // Update writes the new revision back into active, and the model takes the same time.
  EXPECT_EQ(after.UpdatedAt, active.UpdatedAt);
  EXPECT_EQ(text("SELECT version || updated_at FROM transfer_models WHERE id = '" + modelB + "'"), otherBefore);

  // A failed update (a taken name) changes neither the schema nor the model.
  domain::TransferSchema clash = active;
  clash.Name = "idle";
  auto r = repo.Update(ctx, clash);
  ASSERT_FALSE(r);
  EXPECT_NE(as<domain::NameTakenError>(r.error()), nullptr);
  EXPECT_EQ(models().GetByID(ctx, modelA)->Version, after.Version);
}

TEST_F(TransferSchemasTest, TheActiveSchemaIsNotDeleted) {
  auto s = create(modelA, "rules");
  activate(modelA, s.ID);
  auto r = repo.Delete(ctx, s.ID);
  ASSERT_THAT(
      r, ErrorText(cvx::sprintf("transfer_schemas: cannot delete active schema %s for model %s; deactivate it first",
                                s.ID, modelA)));
  EXPECT_TRUE(repo.GetByID(ctx, s.ID));
  activate(modelA, "");
  ASSERT_TRUE(repo.Delete(ctx, s.ID));
  EXPECT_THAT(repo.Delete(ctx, s.ID), ErrorText(cvx::sprintf("transfer_schemas: not found: %s", s.ID)));
}

TEST_F(TransferSchemasTest, NamesAreUniquePerModelAndListsAreNewestFirst) {
  create(modelA, "rules");
  create(modelB, "rules");
  domain::TransferSchema dup;
  dup.ModelID = modelA;
  dup.Name = "rules";
  auto r = repo.Create(ctx, dup);
  ASSERT_FALSE(r);
  // The typed error is found behind the prefix that the insert added, so callers can show
  // UserMessage without parsing the text.
  const auto* taken = as<domain::NameTakenError>(r.error());
  ASSERT_NE(taken, nullptr) << r.error().text();
  EXPECT_EQ(taken->UserMessage(), "Un schéma nommé « rules » existe déjà pour ce modèle : choisissez un autre nom.");
  EXPECT_THAT(r, HasErrorText(StartsWith("transfer_schemas: insert: ")));

  // Created just now, rules is the newest; the other two go in oldest first with set times, so the
  // expected order rules, new, old follows CreatedAt and not the order of insertion.
  for (auto [name, created] : {std::pair{"old", "2024-01-01T00:00:00Z"}, std::pair{"new", "2025-01-01T00:00:00Z"}}) {
    domain::TransferSchema s;
    s.ModelID = modelB;
    s.Name = name;
    s.CreatedAt = at(created);
    ASSERT_TRUE(repo.Create(ctx, s));
  }
  auto list = repo.ListByModelID(ctx, modelB).value();
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"rules", "new", "old"}));
  // A model id with no schemas, even an unknown one, gives an empty list and no error.
  EXPECT_TRUE(repo.ListByModelID(ctx, "nobody").value().empty());
}

}  // namespace
}  // namespace cvx::store
