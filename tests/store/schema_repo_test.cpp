// The sealed transfer-schema repository over an in-memory store: the shared cases, and the store answers that
// only a store that can misbehave gives (another schema than the one asked for, a failing read).
#include "store/schema_repo.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/format.hpp"
#include "support/matchers.hpp"
#include "store/schema_repo_cases.hpp"

namespace cvx::store {
namespace {

using namespace testing;

// An in-memory store: schemas by id, with an optional override of what GetByID returns.
class MemoryRepo : public domain::TransferSchemaRepository {
 public:
  std::map<std::string, domain::TransferSchema> byID;
  std::optional<domain::TransferSchema> answer;  // returned by GetByID whatever the id
  int reads = 0;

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
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string&) override {
    reads++;
    return std::vector<domain::TransferSchema>{};
  }
  Result<void> Update(const Context&, const domain::TransferSchema& s) override {
    byID[s.ID] = s;
    return {};
  }
};

// The shared cases' store, kept in memory.
class MemorySchemaStore {
 public:
  void SetUp() {}
  domain::TransferSchemaRepository& repo() { return repo_; }
  int reads() const { return repo_.reads; }
  void put(const domain::TransferSchema& s) { repo_.byID[s.ID] = s; }
  void setUpdatedAt(const std::string& id, Instant t) { repo_.byID.at(id).UpdatedAt = t; }
  void rename(const std::string& id, const std::string& name) { repo_.byID.at(id).Name = name; }
  void remove(const std::string& id) { repo_.byID.erase(id); }

 private:
  MemoryRepo repo_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(SealedOverMemory, SealedTransferSchemaTest, ::testing::Types<MemorySchemaStore>);

TEST(SealedTransferSchema, RefusesAnotherSchemaThanTheOneAsked) {
  MemoryRepo store;
  store.answer = Schema("S1");
  auto r = NewSealedTransferSchemaRepository(Context::background(), &store, "m1", "s1", At("2026-01-02T03:04:05Z"));
  EXPECT_THAT(r, ErrorText("sealed transfer schema identity drift: expected \"s1\", got \"S1\""));
}

TEST(SealedTransferSchema, KeepsTheStoresErrorAsTheCause) {
  struct BrokenRepo : MemoryRepo {
    Error cause{"disk gone"};
    Result<domain::TransferSchema> GetByID(const Context&, const std::string&) override { return fail(cause); }
  } broken;
  auto r = NewSealedTransferSchemaRepository(Context::background(), &broken, "m1", "s1", At("2026-01-02T03:04:05Z"));
  EXPECT_THAT(r, ErrorIs(broken.cause));
}

}  // namespace
}  // namespace cvx::store
