// The model repository on a migrated store: defaults, names, sealed table passwords, versions, the active
// schema binding, the strict namespace reader and deletion with jobs.
#include "base/json.hpp"
#include "domain/errors.hpp"
#include "store/models.hpp"
#include "store/repos_fixture.hpp"
#include "store/transfer_schemas.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using testing::RepoFixture;
using testing::testKey;

// Checks a model repository from two sides: models go in and out through its own methods, while
// raw SQL inspects, or deliberately alters, the rows underneath. Tests commonly create a value
// with the small helpers, read it back, change it and update it, so later steps start from what
// the store returned rather than from the object first sent. Rows written directly supply data
// that calls here do not produce, such as malformed JSON or a namespace text without a policy. The
// namespace decoder is also driven alone, through a table of inputs and exact error texts.
domain::ModelTable table(std::string name, std::int64_t sortOrder = 0, std::string password = "") {
  domain::ModelTable t;
  t.TableName = std::move(name);
  t.SortOrder = sortOrder;
  t.HFSQLPassword = std::move(password);
  return t;
}

// Keeps arguments that do not matter to a test out of its body. The store, the context and the two
// connection ids must be ready before the first helper runs, because model() copies both ids into
// what it builds.
class ModelsTest : public RepoFixture {
 protected:
  // Leaving out the table list gives the model one table, CLIENT. Passing an empty list is
  // different: model("M", {}) has no tables at all, which the insertModelTable test relies on.
  domain::TransferModel model(std::string name, std::vector<domain::ModelTable> tables = {table("CLIENT")}) {
    domain::TransferModel m;
    m.Name = std::move(name);
    m.SourceConnectionID = sourceID;
    m.DestConnectionID = destID;
    m.Tables = std::move(tables);
    return m;
  }
  // A failed call is recorded by the macro, and the fallback then hands back a blank model instead
  // of reading a value that is not there. Its id is empty, so later mismatches in the same test
  // may only follow from that first failure.
  domain::TransferModel create(domain::TransferModel m) {
    auto r = repo().Create(ctx, std::move(m));
    CVX_EXPECT_OK(r);
    return r.value_or(domain::TransferModel{});
  }
  domain::TransferModel get(const std::string& id) {
    auto r = repo().GetByID(ctx, id);
    CVX_EXPECT_OK(r);
    return r.value_or(domain::TransferModel{});
  }
  // Builds a new repository for each call, so a test sees what went through the store and not
  // something remembered by an earlier repository object. The key must stay the same between
  // calls, or a password sealed by one could not be opened later.
  ModelRepository repo() { return ModelRepository(store, testKey()); }
};

TEST_F(ModelsTest, CreateAppliesItsDefaultsAndReadsBackInSortOrder) {
  // A and B both arrive with sort order 0, C with 5. A zero gives way to the table's position in
  // the list, so A at position 0 keeps 0, B at position 1 becomes 1, and C keeps its 5.
  auto m = model("M", {table("A"), table("B"), table("C", 5)});
  // Neither the active schema nor the version is the caller's to choose on creation: "given" comes
  // back empty, without an error about an unknown schema, and 9 comes back as 1.
  m.ActiveSchemaID = "given";
  m.Version = 9;
  auto created = create(m);
  EXPECT_EQ(created.Version, 1);
  // The batch size was left unset and is filled in, whereas a concurrency of 0 is a value in its
  // own right and stays.
  EXPECT_EQ(created.BatchSize, 10000);
  EXPECT_EQ(created.MaxConcurrency, 0);
  EXPECT_EQ(created.ActiveSchemaID, "");
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  // The returned time must already be cut to whole seconds. A fraction present here but absent
  // from the stored text would make the comparison with the read-back model below fail.
  EXPECT_EQ(created.CreatedAt, std::chrono::floor<std::chrono::seconds>(created.CreatedAt));
  EXPECT_EQ(created.DestinationNamespace.Origin, "user");
  EXPECT_EQ(text("SELECT destination_namespace_json FROM transfer_models"),
            R"({"mode":"default","create_policy":"require_existing","origin":"user"})");
  EXPECT_EQ(text("SELECT group_concat(sort_order) FROM (SELECT sort_order FROM model_tables ORDER BY table_name)"),
            "0,1,5");

  auto read = get(created.ID);
  ASSERT_TRUE(read.Tables);
  std::vector<std::string> names;
  for (const auto& t : *read.Tables) names.push_back(t.TableName + "@" + std::to_string(t.SortOrder));
  EXPECT_EQ(names, (std::vector<std::string>{"A@0", "B@1", "C@5"}));
  // The ids in the returned model are those written to the store, so a caller can use them without
  // reading the model again.
  EXPECT_EQ((*read.Tables)[0].ID, (*created.Tables)[0].ID);
  EXPECT_EQ(read.CreatedAt, created.CreatedAt);

  // The flag is true for exactly 1. Storing 2 for A tells this apart from a plain nonzero test,
  // which would turn A on as well.
  exec("UPDATE model_tables SET create_table = 2 WHERE table_name = 'A'");
  exec("UPDATE model_tables SET create_table = 1 WHERE table_name = 'B'");
  read = get(created.ID);
  EXPECT_FALSE((*read.Tables)[0].CreateTable);
  EXPECT_TRUE((*read.Tables)[1].CreateTable);
}

TEST_F(ModelsTest, NamesAreUniqueExactlyAsWritten) {
  create(model("Prod"));
  create(model("prod"));
  auto dup = repo().Create(ctx, model("Prod"));
  ASSERT_FALSE(dup);
  // The typed error sits beneath the "models: insert model:" prefix, so it has to be found through
  // the wrapping. The same error must answer both to its type, which carries the parts of the
  // message, and to the general name-already-used error.
  const auto* taken = as<domain::NameTakenError>(dup.error());
  ASSERT_NE(taken, nullptr) << dup.error().text();
  EXPECT_EQ(taken->Subject, "Un modèle nommé");
  EXPECT_EQ(taken->Scope, "");
  EXPECT_TRUE(is(dup.error(), domain::ErrNameAlreadyUsed()));
  EXPECT_THAT(dup, ErrorText(R"(models: insert model: Un modèle nommé "Prod" already used)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_models"), 2);

  // Each listed model carries its own tables.
  auto other = repo().List(ctx).value();
  ASSERT_EQ(other.size(), 2u);
  for (const auto& m : other) {
    ASSERT_TRUE(m.Tables) << m.Name;
    ASSERT_EQ(m.Tables->size(), 1u);
    EXPECT_EQ((*m.Tables)[0].ModelID, m.ID);
  }

  // An update onto a taken name is refused the same way and changes nothing.
  auto lower = other[1];
  // The listing puts upper case first, so "Prod" is at 0 and "prod" at 1. The assertion stops the
  // test if that order changes, since renaming the wrong model to "Prod" would be no clash at all.
  ASSERT_EQ(lower.Name, "prod");
  lower.Name = "Prod";
  auto up = repo().Update(ctx, lower);
  ASSERT_FALSE(up);
  EXPECT_NE(as<domain::NameTakenError>(up.error()), nullptr);
  // The version goes up with a successful update, so a 1 here shows that the refused one left no
  // partial write.
  EXPECT_EQ(get(lower.ID).Version, 1);
}

TEST_F(ModelsTest, TablePasswordsAreSealedAndNeverReadBack) {
  auto created = create(model("M", {table("A", 0, "s3cret"), table("B")}));
  std::string sealed = text("SELECT hfsql_password FROM model_tables WHERE table_name = 'A'");
  EXPECT_TRUE(sealing::hasSealedShape(sealed)) << sealed;
  EXPECT_EQ(sealing::decryptPassword(testKey(), sealed).value(), "s3cret");
  // A table without a password gets a null column, which the query helper shows as the word NULL.
  // Sealing an empty string instead would make a missing password look like a stored one.
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE table_name = 'B'"), "NULL");

  auto read = get(created.ID);
  auto listed = repo().List(ctx).value();
  // These are the three ways a model leaves the repository here: as the result of a create, by id
  // and in a list. Each must blank the password by itself.
  for (const auto& m : {created, read, listed.at(0)}) {
    ASSERT_TRUE(m.Tables);
    for (const auto& t : *m.Tables) EXPECT_EQ(t.HFSQLPassword, "") << t.TableName;
    // The field name must be missing from the JSON too, not merely hold an empty value.
    std::string doc = json::dump(m.to_json());
    EXPECT_EQ(doc.find("hfsql_password"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("s3cret"), std::string::npos);
  }

  // An update that sends the tables back without passwords keeps the stored sealed value as it is;
  // a new password replaces it.
  ASSERT_TRUE(repo().Update(ctx, read));
  // Comparing the sealed text itself, rather than what it opens to, shows that the value was
  // carried over untouched. This matters because an update replaces the table rows, so the old
  // password has to be taken across to the new row.
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE table_name = 'A'"), sealed);
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE table_name = 'B'"), "NULL");
  (*read.Tables)[1].HFSQLPassword = "other";
  // Tables come back in sort order, so index 1 is B. A is sent with an empty password and keeps
  // its sealed value, while B goes from null to a newly sealed one in the same update.
  ASSERT_TRUE(repo().Update(ctx, read));
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE table_name = 'A'"), sealed);
  EXPECT_EQ(sealing::decryptPassword(testKey(), text("SELECT hfsql_password FROM model_tables WHERE table_name = 'B'"))
                .value(),
            "other");
}

// Unlike Create and Update, this function does no sealing, so its caller must pass a value that is
// already sealed. Sealing again inside it would wrap the value twice, and one decryption would no
// longer give the password.
TEST_F(ModelsTest, InsertModelTableWritesThePasswordAsGiven) {
  // The model starts without tables, so the row inserted below is its only one.
  auto created = create(model("M", {}));
  std::string stored = sealing::encryptPassword(testKey(), "imported").value();
  {
    auto lease = store->lease(ctx).value();
    auto tx = lease.begin(ctx).value();
    domain::ModelTable t = table("X", 3, stored);
    // The row and model ids are set by hand because the table helper leaves both blank. The model
    // id ties the row to an existing model.
    t.ID = "t-x";
    t.ModelID = created.ID;
    ASSERT_TRUE(insertModelTable(ctx, tx, t));
    // The insert belongs to the caller's transaction and lasts only through this commit. The block
    // then ends, giving up the lease before the row is checked.
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE id = 't-x'"), stored);
}

TEST_F(ModelsTest, UpdateRaisesTheVersionAndReplacesTheTables) {
  auto created = create(model("M", {table("A"), table("B")}));
  auto before = get(created.ID);
  before.Version = 40;   // ignored
  before.BatchSize = 0;  // an update writes what it receives
  ASSERT_TRUE(repo().Update(ctx, before));
  auto after = get(created.ID);
  // The new version is counted from the stored one, 1 + 1 = 2, and not from the 40 in the request.
  EXPECT_EQ(after.Version, 2);
  // The default of 10000 belongs to creation. An update does not repeat it, so a zero sent here is
  // stored as zero.
  EXPECT_EQ(after.BatchSize, 0);
  EXPECT_EQ(after.CreatedAt, created.CreatedAt);
  ASSERT_EQ(after.Tables->size(), 2u);
  // Tables are written as new rows under new ids, even when the list has not changed. A table id
  // kept from before an update must not be used afterwards.
  EXPECT_NE((*after.Tables)[0].ID, (*before.Tables)[0].ID);
  // The variant that leaves the namespace alone still counts as an update and raises the version,
  // from 2 to 3.
  ASSERT_TRUE(repo().UpdatePreservingDestinationNamespace(ctx, after));
  EXPECT_EQ(get(created.ID).Version, 3);

  auto missing = before;
  missing.ID = "nope";
  EXPECT_THAT(repo().Update(ctx, missing), ErrorText("models: not found: nope"));
}

TEST_F(ModelsTest, TheActiveSchemaMustBelongToTheModel) {
  auto a = create(model("A"));
  auto b = create(model("B"));
  SQLiteTransferSchemaRepo schemas(store);
  domain::TransferSchema s;
  s.ModelID = b.ID;
  s.Name = "rules";
  // The cases below read s.ID after this call, so Create has to fill it in on the object it is
  // given.
  ASSERT_TRUE(schemas.Create(ctx, s));

  struct Case {
    std::string active;
    std::string want;  // "" for success
  } cases[] = {
      {s.ID, cvx::sprintf("models: active transfer schema %q belongs to model %q, expected %q", s.ID, b.ID, a.ID)},
      {"nope", "models: active transfer schema not found: nope"},
      {"", ""},
  };
  // The model is read anew for each case, so a refused schema id does not leak into the next one.
  // Clearing the field is always allowed, which is why the last case expects success.
  for (const auto& c : cases) {
    auto m = get(a.ID);
    m.ActiveSchemaID = c.active;
    auto r = repo().Update(ctx, m);
    if (c.want.empty()) {
      CVX_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r) << c.active;
      EXPECT_THAT(r, ErrorText(c.want));
    }
  }
  auto m = get(b.ID);
  m.ActiveSchemaID = s.ID;
  ASSERT_TRUE(repo().Update(ctx, m));
  EXPECT_EQ(get(b.ID).ActiveSchemaID, s.ID);
}

TEST_F(ModelsTest, TheNamespaceOriginFollowsTheChoice) {
  constexpr auto legacy = R"({"mode":"default","origin":"legacy_migration"})";
  auto created = create(model("M"));
  // This stored text has no create_policy. Reading supplies "require_existing" in memory, which
  // makes it possible to tell below whether an update wrote the text again.
  exec(cvx::sprintf("UPDATE transfer_models SET destination_namespace_json = '%s'", legacy));
  auto read = get(created.ID);
  EXPECT_EQ(read.DestinationNamespace.CreatePolicy, "require_existing");
  EXPECT_EQ(read.DestinationNamespace.Origin, "legacy_migration");

  // Preserving leaves the stored text byte for byte.
  ASSERT_TRUE(repo().UpdatePreservingDestinationNamespace(ctx, read));
  // Writing the decoded value back would have added the filled-in create_policy. Equality with the
  // original text shows that the column was not rewritten.
  EXPECT_EQ(text("SELECT destination_namespace_json FROM transfer_models"), legacy);

  // The same choice keeps the stored origin, whatever the request says.
  read.DestinationNamespace.Origin = "user";
  // The request differs from the stored namespace only in its origin, so the choice counts as
  // unchanged and the stored origin wins over "user".
  ASSERT_TRUE(repo().Update(ctx, read));
  EXPECT_EQ(get(created.ID).DestinationNamespace.Origin, "legacy_migration");

  // Another choice is the user's.
  read.DestinationNamespace.Mode = "explicit";
  read.DestinationNamespace.Name = "sales";
  read.DestinationNamespace.Origin = "legacy_migration";
  // Mode and name now differ from the stored ones, so the origin becomes "user" although the
  // request claims "legacy_migration". The origin is thus worked out by comparison and not
  // accepted from the caller.
  ASSERT_TRUE(repo().Update(ctx, read));
  EXPECT_EQ(text("SELECT destination_namespace_json FROM transfer_models"),
            R"({"mode":"explicit","name":"sales","create_policy":"require_existing","origin":"user"})");

  // A stored namespace that does not read blocks both updates.
  exec(R"(UPDATE transfer_models SET destination_namespace_json = '{"mode":"default","origin":"user","mode":"x"}')");
  // Both updates run while this list is being built, before the first check. Update fails even
  // though it carries a valid replacement, because it must read the stored namespace to settle the
  // origin.
  for (const Result<void>& r : {repo().Update(ctx, read), repo().UpdatePreservingDestinationNamespace(ctx, read)}) {
    ASSERT_THAT(r, ErrorText(R"(models: decode destination namespace: destination namespace: duplicate field "mode")"));
  }
  EXPECT_THAT(repo().GetByID(ctx, created.ID),
              ErrorText(R"(models: decode destination namespace: destination namespace: duplicate field "mode")"));
  // One unreadable row fails the whole listing instead of being skipped. The message adds the
  // model id, which a caller of List could not otherwise know.
  EXPECT_THAT(repo().List(ctx),
              ErrorText(cvx::sprintf(
                  R"(models: decode destination namespace for %q: destination namespace: duplicate field "mode")",
                  created.ID)));
}

// Reading is stricter than ordinary JSON: repeated fields, unknown fields, differences in case and
// non-string values are refused, as is anything after the object. A missing create_policy is
// accepted only with the legacy origin, and even there an empty one is an error. Text that merely
// stops early reports the plain JSON message without the namespace prefix.
TEST(NamespaceDecoder, ReadsOnlyOneObjectOfTheFourTextFields) {
  struct Case {
    const char* text;
    const char* want;  // error text, or "" for success
  } cases[] = {
      {R"({"mode":"default","create_policy":"require_existing","origin":"user"})", ""},
      {R"({"mode":"default","origin":"user"})", R"(destination namespace: default mode requires "require_existing")"},
      {R"( {"mode":"explicit","name":"s\u00e9","create_policy":"create_if_missing","origin":"user"} )", ""},
      {R"({"mode":"explicit","name":"\ud83d\ude00","origin":"user","create_policy":"require_existing"})", ""},
      {R"({"mode":"default","origin":"legacy_migration"})", ""},
      {R"({"mode":"default","origin":"legacy_migration","create_policy":""})",
       "destination namespace: legacy create policy must be omitted or valid"},
      {R"({"mode":"default","mode":"default","origin":"user"})", R"(destination namespace: duplicate field "mode")"},
      {R"({"Mode":"default","origin":"user"})", R"(destination namespace: unknown field "Mode")"},
      {R"({"mode":"default","origin":1})", R"(destination namespace: field "origin" must be a string)"},
      {R"({"mode":null,"origin":"user"})", R"(destination namespace: field "mode" must be a string)"},
      {R"({"mode":["default"],"origin":"user"})", R"(destination namespace: field "mode" must be a string)"},
      {R"({"mode":"default","origin":"user"}{})", "destination namespace: trailing JSON value {"},
      {R"({"mode":"default","origin":"user"} "x")", "destination namespace: trailing JSON value x"},
      {R"({"mode":"default","origin":"user"} x)",
       "destination namespace: trailing JSON: invalid character 'x' looking for beginning of value"},
      {R"({"mode":"default","name":"\ud83d","origin":"user"})",
       "destination namespace: unpaired high surrogate escape"},
      {R"({"mode":"default","name":"\ude00","origin":"user"})", "destination namespace: unpaired low surrogate escape"},
      {R"({"mode":"default","name":"\ud83d\u0041","origin":"user"})",
       "destination namespace: unpaired high surrogate escape"},
      {R"({"name":"\u12G4"})", "destination namespace: invalid Unicode escape"},
      {"{\"name\":\"\\", "destination namespace: incomplete JSON escape"},
      {"{\"name\":\"\xff\"}", "destination namespace: invalid UTF-8"},
      {R"(["mode"])", "destination namespace: expected one JSON object"},
      {R"("x")", "destination namespace: expected one JSON object"},
      {"", "unexpected end of JSON input"},
      {R"({1:"x"})", "destination namespace: expected a string field name"},
      {R"({"mode":"default","origin":"user")", "unexpected end of JSON input"},
      {R"({"mode":"default"])", "destination namespace: expected object terminator"},
      {R"({"mode":"explicit","name":"s","create_policy":"require_existing","origin":"somewhere"})",
       R"(destination namespace: invalid origin "somewhere")"},
      {R"({"mode":"default","name":"x","origin":"user"})", "destination namespace: default mode cannot include a name"},
  };
  for (const auto& c : cases) {
    auto r = unmarshalAndValidateDestinationNamespace(c.text);
    // An empty expectation marks an input that must be accepted. Such a failure lets the loop go
    // on, while a wrong error text ends the test at that case.
    if (!*c.want) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_THAT(r, ErrorText(c.want)) << c.text;
    }
  }
  // The two escapes form one character: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) =
  // 0x1F600, which is F0 9F 98 80 in UTF-8. Encoding each half separately would give invalid
  // UTF-8.
  auto emoji = unmarshalAndValidateDestinationNamespace(
      R"({"mode":"explicit","name":"\ud83d\ude00","origin":"user","create_policy":"require_existing"})");
  EXPECT_EQ(emoji->Name, "\xF0\x9F\x98\x80");
}

TEST_F(ModelsTest, ForeignKeysAreStoredAsJSONAndOneToManyReadsAsManyToOne) {
  auto m = model("M", {table("A"), table("B")});
  domain::ModelForeignKey k;
  k.TableName = "A";
  k.Columns = {{"b_id"}};
  k.ReferencedTable = "B";
  k.ReferencedColumns = {{"id"}};
  // The relation is stored as sent and changed on reading, so the column and the loaded model
  // differ on purpose: "one_to_many" in the text, "many_to_one" in memory.
  k.RelationType = "one_to_many";
  m.ForeignKeys = {k};
  auto created = create(m);
  EXPECT_EQ(
      text("SELECT foreign_keys_json FROM transfer_models"),
      R"([{"table_name":"A","columns":["b_id"],"referenced_table":"B","referenced_columns":["id"],"relation_type":"one_to_many"}])");
  auto read = get(created.ID);
  ASSERT_EQ(read.ForeignKeys.size(), 1u);
  EXPECT_EQ(read.ForeignKeys[0].RelationType, "many_to_one");

  read.ForeignKeys.clear();
  ASSERT_TRUE(repo().Update(ctx, read));
  // No keys are stored as an empty array, so the column still holds JSON that can be decoded.
  EXPECT_EQ(text("SELECT foreign_keys_json FROM transfer_models"), "[]");
  exec("UPDATE transfer_models SET foreign_keys_json = '[{'");
  // Only the repository's own prefix is compared; the rest of the message describes the JSON error
  // and is left open.
  EXPECT_THAT(repo().GetByID(ctx, created.ID), HasErrorText(StartsWith("models: decode foreign keys: ")));
}

TEST_F(ModelsTest, DeleteRefusesActiveJobsElseTakesTheJobsAndTheirOutboxRows) {
  // This model and its finished job stay untouched throughout, to show that deleting another model
  // does not reach beyond its own jobs.
  auto kept = create(model("Kept"));
  addJob("k1", kept.ID, "completed");
  addOutbox("k1");

  // Both unfinished states must block the deletion, and a refusal must leave the model and the
  // waiting outbox row in place.
  for (const char* status : {"pending", "running"}) {
    auto busy = create(model(std::string("Busy-") + status));
    addJob(std::string("b-") + status, busy.ID, status);
    addOutbox(std::string("b-") + status);
    auto r = repo().Delete(ctx, busy.ID);
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(is(r.error(), ErrModelHasActiveJobs()));
    EXPECT_THAT(r, ErrorText("model has pending or running jobs"));
    EXPECT_EQ(count(cvx::sprintf("SELECT COUNT(*) FROM transfer_models WHERE id = '%s'", busy.ID)), 1);
    EXPECT_EQ(count(cvx::sprintf("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id = 'b-%s'", status)), 1);
  }

  auto gone = create(model("Gone", {table("A"), table("B")}));
  addJob("g1", gone.ID, "completed");
  addJob("g2", gone.ID, "failed");
  // A link between two jobs of the same model must not stop them from being deleted together.
  exec("UPDATE transfer_jobs SET parent_job_id = 'g1' WHERE id = 'g2'");
  addOutbox("g1");
  exec(cvx::sprintf("INSERT INTO schedules (id, model_id, cron_expression) VALUES ('s1', '%s', '0 * * * *')", gone.ID));
  exec(cvx::sprintf("INSERT INTO transfer_schemas (id, model_id, name, column_mappings) VALUES ('x1', '%s', 'r', '[]')",
                    gone.ID));
  ASSERT_TRUE(repo().Delete(ctx, gone.ID));
  // The model's own row is found by id, the rows of the other tables by model_id, hence the choice
  // of column in the query.
  for (const char* t : {"transfer_models", "model_tables", "schedules", "transfer_schemas", "transfer_jobs"})
    EXPECT_EQ(count(cvx::sprintf("SELECT COUNT(*) FROM %s WHERE %s = '%s'", t,
                                 std::string(t) == "transfer_models" ? "id" : "model_id", gone.ID)),
              0)
        << t;
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id IN ('g1','g2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_table_results WHERE job_id IN ('g1','g2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE id = 'k1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id = 'k1'"), 1);

  // An unknown id leaves every job in place.
  std::int64_t jobs = count("SELECT COUNT(*) FROM transfer_jobs");
  EXPECT_THAT(repo().Delete(ctx, "nope"), ErrorText("models: not found: nope"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs"), jobs);
}

}  // namespace
}  // namespace cvx::store
