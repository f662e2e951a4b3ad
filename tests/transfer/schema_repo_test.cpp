// The sealed transfer-schema repository: its refusals at construction, reads of copies, refused writes.
#include "transfer/schema_repo.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include <map>

#include "base/format.hpp"

namespace cvx::transfer {
namespace {

// An in-memory store: schemas by id, with an optional override of what GetByID returns.
class MemoryRepo : public domain::TransferSchemaRepository {
 public:
  // Tests edit this map directly to imitate changes made in the store after a schema was sealed.
  std::map<std::string, domain::TransferSchema> byID;
  // Takes precedence over `byID`, which lets the store answer with a schema whose ID differs from
  // the one asked for. The identity check needs that.
  std::optional<domain::TransferSchema> answer;  // returned by GetByID whatever the id
  // Counts calls to `GetByID` and `ListByModelID`, failed lookups included, but not writes. An
  // unchanged count shows that the sealed repository answered without asking the store.
  int reads = 0;

  // Stores by ID and silently replaces an existing entry, exactly as `Update` does.
  Result<void> Create(const Context&, const domain::TransferSchema& s) override {
    byID[s.ID] = s;
    return {};
  }
  Result<void> Delete(const Context&, const std::string& id) override {
    byID.erase(id);
    return {};
  }
  Result<domain::TransferSchema> GetByID(const Context&, const std::string& id) override {
    reads++;
    if (answer) return *answer;
    auto it = byID.find(id);
    if (it == byID.end()) return fail(errorf("transfer_schemas: not found: %s", id));
    return it->second;
  }
  // Gives an empty list whatever is stored. A non-empty list from the sealed repository therefore
  // cannot have come from here.
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string&) override {
    reads++;
    return std::vector<domain::TransferSchema>{};
  }
  Result<void> Update(const Context&, const domain::TransferSchema& s) override {
    byID[s.ID] = s;
    return {};
  }
};

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
Instant At(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// The defaults form a schema that seals successfully for model "m1", id "s1" and the revision
// 2026-01-02T03:04:05Z. A test changes one argument to break one condition.
domain::TransferSchema Schema(const char* id = "s1", const char* model = "m1",
                              Instant updated = At("2026-01-02T03:04:05Z")) {
  domain::TransferSchema s;
  s.ID = id;
  s.ModelID = model;
  s.Name = "main";
  domain::ColumnTypeMapping m;
  m.TableName = "orders";
  m.ColumnName = "note";
  m.TargetType = "TEXT";
  s.ColumnMappings = std::vector{m};
  domain::IndexHint h;
  h.TableName = "orders";
  h.Columns = {"a", "b"};
  s.IndexHints = std::vector{h};
  // Set to an empty list and not left unset, so that a test can append to a returned copy's list
  // without creating it first.
  s.Transformations = std::vector<domain::ColumnTransformation>{};
  s.CreatedAt = At("2026-01-01T00:00:00Z");
  s.UpdatedAt = updated;
  return s;
}

// Apart from the condition under test, each case is meant to be sealable, so the message shows
// which check refused it.
TEST(SealedTransferSchema, Refusals) {
  const Instant rev = At("2026-01-02T03:04:05Z");
  struct Case {
    const char* what;
    bool withRepo;
    std::optional<domain::TransferSchema> stored;  // what the store answers, else its not-found error
    const char* model;
    const char* id;
    std::optional<Instant> revision;
    std::string want;
  };
  // A zero revision counts as missing, just like none at all, whereas a zero `UpdatedAt` in the
  // store is an ordinary mismatch, printed as 1970-01-01T00:00:00Z. The ID comparison is exact:
  // "S1" is not "s1". Revisions must match to the fraction of a second, and fractions print
  // without trailing zeros, so .1234567 appears in full and a whole second has none. A quote in
  // the ID is escaped in the refusal, but the store's own text is appended unchanged.
  const std::vector<Case> cases = {
      {"revision without id", true, Schema(), "m1", "", rev, "transfer schema revision is sealed without a schema id"},
      {"no repository", false, Schema(), "m1", "s1", rev,
       "sealed transfer schema \"s1\" cannot be loaded: repository is unavailable"},
      {"no model", true, Schema(), "", "s1", rev,
       "sealed transfer schema \"s1\" cannot be validated: model id is missing"},
      {"no revision", true, Schema(), "m1", "s1", std::nullopt,
       "sealed transfer schema \"s1\" is missing its revision"},
      {"zero revision", true, Schema(), "m1", "s1", Instant{}, "sealed transfer schema \"s1\" is missing its revision"},
      {"store refuses", true, std::nullopt, "m1", "s\"1", rev,
       "sealed transfer schema \"s\\\"1\" is unavailable: transfer_schemas: not found: s\"1"},
      {"identity drift", true, Schema("S1"), "m1", "s1", rev,
       "sealed transfer schema identity drift: expected \"s1\", got \"S1\""},
      {"other model", true, Schema("s1", "m2"), "m1", "s1", rev,
       "sealed transfer schema \"s1\" belongs to model \"m2\", expected \"m1\""},
      {"edited after launch", true, Schema("s1", "m1", rev + std::chrono::seconds(1)), "m1", "s1", rev,
       "sealed transfer schema \"s1\" is stale: expected revision 2026-01-02T03:04:05Z, found 2026-01-02T03:04:06Z"},
      {"fraction printed trimmed", true, Schema(), "m1", "s1", At("2026-01-02T03:04:05.1234567Z"),
       "sealed transfer schema \"s1\" is stale: expected revision 2026-01-02T03:04:05.1234567Z, found "
       "2026-01-02T03:04:05Z"},
      {"zero updated_at", true, Schema("s1", "m1", Instant{}), "m1", "s1", rev,
       "sealed transfer schema \"s1\" is stale: expected revision 2026-01-02T03:04:05Z, found 1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    MemoryRepo store;
    // With no answer set, the lookup falls through to the empty map and yields the store's
    // not-found error.
    store.answer = c.stored;
    auto r = NewSealedTransferSchemaRepository(Context::background(), c.withRepo ? &store : nullptr, c.model, c.id,
                                               c.revision);
    EXPECT_THAT(r, ErrorText(c.want)) << c.what;
  }

  // The store's error stays reachable through the refusal.
  Error cause("disk gone");
  // Fails every `GetByID` with an error the test holds, so the refusal can be checked for that
  // very cause. The table above compares texts alone, which a message copied into a new error
  // would also satisfy.
  struct BrokenRepo : MemoryRepo {
    Error cause;
    Result<domain::TransferSchema> GetByID(const Context&, const std::string&) override { return fail(cause); }
  } broken;
  broken.cause = cause;
  auto r = NewSealedTransferSchemaRepository(Context::background(), &broken, "m1", "s1", rev);
  EXPECT_THAT(r, ErrorIs(cause));
}

// An empty ID without a revision is a valid state: construction succeeds and the repository holds
// nothing. An empty ID with a revision is refused above.
TEST(SealedTransferSchema, NoActiveSchemaSealsNothing) {
  MemoryRepo store;
  // A schema is stored under the empty ID so that a repository passing the call on would find it.
  // The miss below shows that it does not.
  store.byID[""] = Schema("", "m1");
  auto r = NewSealedTransferSchemaRepository(Context::background(), &store, "m1", "", std::nullopt);
  CVX_ASSERT_OK(r);
  auto got = (*r)->GetByID(Context::background(), "");
  EXPECT_THAT(got, ErrorText("sealed transfer schema \"\" is unavailable"));
  auto list = (*r)->ListByModelID(Context::background(), "m1");
  CVX_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  // Zero covers construction as well: with nothing to seal, the store is not consulted at all.
  EXPECT_EQ(store.reads, 0);
}

TEST(SealedTransferSchema, ReadsCopiesOfTheSealedSchema) {
  MemoryRepo store;
  store.byID["s1"] = Schema();
  // The same instant written in another zone is the same revision.
  auto r =
      NewSealedTransferSchemaRepository(Context::background(), &store, "m1", "s1", At("2026-01-02T05:04:05+02:00"));
  // 05:04:05 at +02:00 is 03:04:05Z, the `UpdatedAt` that `Schema()` sets by default.
  CVX_ASSERT_OK(r);
  domain::TransferSchemaRepository& sealed = **r;
  const Context ctx = Context::background();

  // Later edits and deletion in the store do not reach it.
  store.byID["s1"].Name = "edited";
  store.byID.erase("s1");
  // Taken after construction, which does read the store, so that the check further down measures
  // the reads made through the sealed repository.
  const int reads = store.reads;

  auto first = sealed.GetByID(ctx, "s1");
  CVX_ASSERT_OK(first);
  EXPECT_EQ(first->Name, "main");
  // Changes the copy at several depths: a plain field, fields inside list elements, and the length
  // of a list. A copy that shared any of these with the sealed schema would alter the next read.
  first->Name = "changed";
  first->ColumnMappings->at(0).TargetType = "INT";
  first->IndexHints->at(0).Columns[0] = "z";
  first->Transformations->push_back({});
  auto second = sealed.GetByID(ctx, "s1");
  CVX_ASSERT_OK(second);
  // The comparison is with a newly built schema, so it catches both the edit made in the store and
  // the changes made to the first copy.
  EXPECT_EQ(json::dump(second->to_json()), json::dump(Schema().to_json()));

  // IDs are compared exactly, without trimming or case folding. A miss is an error that quotes the
  // ID, so a trailing space stays visible.
  for (const char* id : {"S1", "s1 ", ""}) {
    auto miss = sealed.GetByID(ctx, id);
    EXPECT_THAT(miss, ErrorText(cvx::sprintf("sealed transfer schema %q is unavailable", id))) << id;
  }
  struct List {
    const char* model;
    size_t want;
  };
  // Model IDs are compared exactly too, but a model without the sealed schema gives an empty list,
  // not an error.
  for (const List& l : std::vector<List>{{"m1", 1}, {"M1", 0}, {"m2", 0}, {"", 0}}) {
    auto list = sealed.ListByModelID(ctx, l.model);
    ASSERT_TRUE(list.has_value()) << l.model;
    EXPECT_EQ(list->size(), l.want) << l.model;
  }
  EXPECT_EQ(store.reads, reads);

  const std::string readOnly = "sealed transfer schema repository is read-only";
  // The three writes cover a new ID, an existing one and a deletion. All get the same refusal,
  // whatever the ID.
  auto created = sealed.Create(ctx, Schema("s9"));
  auto updated = sealed.Update(ctx, Schema());
  auto deleted = sealed.Delete(ctx, "s1");
  for (const auto* w : {&created, &updated, &deleted}) {
    EXPECT_THAT(*w, ErrorText(readOnly));
  }
  // The refused `Delete` must also have had no effect on what is sealed.
  EXPECT_TRUE(sealed.GetByID(ctx, "s1").has_value());
}

}  // namespace
}  // namespace cvx::transfer
