// The cases of the sealed transfer-schema repository, run over any store behind it: a test binary names its
// store type (see MemorySchemaStore) and instantiates the suite with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, SealedTransferSchemaTest, ::testing::Types<TheStore>).
//
// A store type offers:
//   void SetUp();                                       // before each case
//   domain::TransferSchemaRepository& repo();           // what the sealing reads, counting its reads
//   int reads() const;                                  // GetByID and ListByModelID calls so far
//   void put(const domain::TransferSchema& s);          // stores s under s.ID, its lists and times as given
//   void setUpdatedAt(const std::string& id, Instant t);  // the stored revision; zero: one that reads as zero
//   void rename(const std::string& id, const std::string& name);  // a later edit
//   void remove(const std::string& id);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/json.hpp"
#include "domain/transfer_schema.hpp"
#include "support/matchers.hpp"
#include "store/schema_repo.hpp"

namespace cvx::store::testing {

inline Instant At(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

inline domain::TransferSchema Schema(const char* id = "s1", const char* model = "m1",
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
  s.Transformations = std::vector<domain::ColumnTransformation>{};
  s.CreatedAt = At("2026-01-01T00:00:00Z");
  s.UpdatedAt = updated;
  return s;
}

template <class Store>
class SealedTransferSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { store.SetUp(); }
  Store store;
  const Context ctx = Context::background();
};

TYPED_TEST_SUITE_P(SealedTransferSchemaTest);

TYPED_TEST_P(SealedTransferSchemaTest, Refusals) {
  const Instant rev = At("2026-01-02T03:04:05Z");
  struct Case {
    const char* what;
    bool withRepo;
    std::optional<domain::TransferSchema> stored;  // what the store holds
    const char* model;
    const char* id;
    std::optional<Instant> revision;
    std::string want;
  };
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
    SCOPED_TRACE(c.what);
    this->store.remove("s1");
    if (c.stored) {
      this->store.put(*c.stored);
      this->store.setUpdatedAt(c.stored->ID, c.stored->UpdatedAt);
    }
    auto r = NewSealedTransferSchemaRepository(this->ctx, c.withRepo ? &this->store.repo() : nullptr, c.model, c.id,
                                               c.revision);
    EXPECT_THAT(r, ErrorText(c.want));
  }
}

TYPED_TEST_P(SealedTransferSchemaTest, NoActiveSchemaSealsNothing) {
  this->store.put(Schema("", "m1"));
  const int reads = this->store.reads();
  auto r = NewSealedTransferSchemaRepository(this->ctx, &this->store.repo(), "m1", "", std::nullopt);
  CVX_ASSERT_OK(r);
  EXPECT_THAT((*r)->GetByID(this->ctx, ""), ErrorText("sealed transfer schema \"\" is unavailable"));
  auto list = (*r)->ListByModelID(this->ctx, "m1");
  CVX_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(this->store.reads(), reads);
}

TYPED_TEST_P(SealedTransferSchemaTest, ReadsCopiesOfTheSealedSchema) {
  const Context& ctx = this->ctx;
  this->store.put(Schema());
  auto stored = this->store.repo().GetByID(ctx, "s1");
  CVX_ASSERT_OK(stored);
  // The same instant written in another zone is the same revision.
  auto r = NewSealedTransferSchemaRepository(ctx, &this->store.repo(), "m1", "s1", At("2026-01-02T05:04:05+02:00"));
  CVX_ASSERT_OK(r);
  domain::TransferSchemaRepository& sealed = **r;

  // Later edits and deletion in the store do not reach it.
  this->store.rename("s1", "edited");
  this->store.remove("s1");
  const int reads = this->store.reads();

  auto first = sealed.GetByID(ctx, "s1");
  CVX_ASSERT_OK(first);
  EXPECT_EQ(first->Name, "main");
  first->Name = "changed";
  first->ColumnMappings->at(0).TargetType = "INT";
  first->IndexHints->at(0).Columns[0] = "z";
  first->Transformations->push_back({});
  auto second = sealed.GetByID(ctx, "s1");
  CVX_ASSERT_OK(second);
  EXPECT_EQ(json::dump(second->to_json()), json::dump(stored->to_json()));

  for (const char* id : {"S1", "s1 ", ""}) {
    EXPECT_THAT(sealed.GetByID(ctx, id), ErrorText(cvx::sprintf("sealed transfer schema %q is unavailable", id))) << id;
  }
  struct List {
    const char* model;
    size_t want;
  };
  for (const List& l : std::vector<List>{{"m1", 1}, {"M1", 0}, {"m2", 0}, {"", 0}}) {
    auto list = sealed.ListByModelID(ctx, l.model);
    ASSERT_TRUE(list.has_value()) << l.model;
    EXPECT_EQ(list->size(), l.want) << l.model;
  }
  EXPECT_EQ(this->store.reads(), reads);

  const std::string readOnly = "sealed transfer schema repository is read-only";
  EXPECT_THAT(sealed.Create(ctx, Schema("s9")), ErrorText(readOnly));
  EXPECT_THAT(sealed.Update(ctx, Schema()), ErrorText(readOnly));
  EXPECT_THAT(sealed.Delete(ctx, "s1"), ErrorText(readOnly));
  EXPECT_TRUE(sealed.GetByID(ctx, "s1").has_value());
}

REGISTER_TYPED_TEST_SUITE_P(SealedTransferSchemaTest, Refusals, NoActiveSchemaSealsNothing,
                            ReadsCopiesOfTheSealedSchema);

}  // namespace cvx::store::testing
