// The sealed transfer-schema repository over the store's transfer-schema repository on a real store file:
// the same cases as over the in-memory store.
#include "base/format.hpp"
#include "store/job_fixture.hpp"
#include "store/transfer_schemas.hpp"
#include "store/schema_repo_cases.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

// Counts the reads that reach the store.
class CountingRepo : public domain::TransferSchemaRepository {
 public:
  explicit CountingRepo(SQLiteTransferSchemaRepo& inner) : inner_(inner) {}
  int reads = 0;

  Result<void> Create(const Context& ctx, const domain::TransferSchema& s) override { return inner_.Create(ctx, s); }
  Result<void> Update(const Context& ctx, const domain::TransferSchema& s) override { return inner_.Update(ctx, s); }
  Result<void> Delete(const Context& ctx, const std::string& id) override { return inner_.Delete(ctx, id); }
  Result<domain::TransferSchema> GetByID(const Context& ctx, const std::string& id) override {
    reads++;
    return inner_.GetByID(ctx, id);
  }
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context& ctx, const std::string& model) override {
    reads++;
    return inner_.ListByModelID(ctx, model);
  }

 private:
  SQLiteTransferSchemaRepo& inner_;
};

// The shared cases' store: a migrated store file holding models m1 and m2. Schemas are written by the
// repository, then given the case's id (the repository makes its own).
class SQLiteSchemaStore {
 public:
  void SetUp() {
    path_ = testing::tempStorePath("corvane.db");
    auto s = Store::New(path_);
    CVX_ASSERT_OK(s);
    store_ = *s;
    CVX_ASSERT_OK(store_->Migrate());
    testing::execFile(path_, testing::kJobFixtureRows);
    inner_ = std::make_unique<SQLiteTransferSchemaRepo>(store_);
    counting_ = std::make_unique<CountingRepo>(*inner_);
  }

  domain::TransferSchemaRepository& repo() { return *counting_; }
  int reads() const { return counting_->reads; }

  void put(const domain::TransferSchema& s) {
    domain::TransferSchema stored = s;
    CVX_ASSERT_OK(inner_->Create(ctx_, stored));
    testing::execFile(path_, cvx::sprintf("UPDATE transfer_schemas SET id=%s WHERE id=%s", testing::sqlText(s.ID),
                                          testing::sqlText(stored.ID)));
  }
  void setUpdatedAt(const std::string& id, Instant t) {
    testing::execFile(
        path_, cvx::sprintf("UPDATE transfer_schemas SET updated_at=%s WHERE id=%s",
                            testing::sqlText(t == Instant{} ? "" : formatSQLiteSeconds(t)), testing::sqlText(id)));
  }
  void rename(const std::string& id, const std::string& name) {
    auto s = inner_->GetByID(ctx_, id);
    CVX_ASSERT_OK(s);
    s->Name = name;
    CVX_ASSERT_OK(inner_->Update(ctx_, *s));
  }
  void remove(const std::string& id) {
    // Removing a schema that is not there is fine here: its "not found" is dropped.
    (void)inner_->Delete(ctx_, id);
  }

 private:
  const Context ctx_ = Context::background();
  std::string path_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SQLiteTransferSchemaRepo> inner_;
  std::unique_ptr<CountingRepo> counting_;
};

}  // namespace
}  // namespace cvx::store

namespace cvx::store::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(SealedOverSQLiteStore, SealedTransferSchemaTest,
                               ::testing::Types<cvx::store::SQLiteSchemaStore>);
}  // namespace cvx::store::testing
