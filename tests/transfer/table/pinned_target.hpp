// A test on one pinned connection to an engine's target database (tests/support/engines): statements run on
// it, batchers for its tables, and the source columns that describe them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "convert/type_converter.hpp"
#include "support/engines/targets.hpp"
#include "support/matchers.hpp"
#include "transfer/support.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer::testing {

class PinnedTargetTest : public ::testing::Test {
 protected:
  explicit PinnedTargetTest(std::string engine) : engine_(std::move(engine)) {}

  // Skips the test when the engine's server is not set.
  void SetUp() override {
    CVX_NEED_TARGET(engine_, t);
    target_ = t;
    auto p = PinnedConn::Acquire(Context(), *t->drv);
    CVX_ASSERT_OK(p);
    pin_ = std::move(*p);
  }

  void exec(const std::string& sql) {
    auto r = pin_->ExecSQL(Context(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  Batcher batcher(const std::string& table, std::vector<driver::ColumnInfo> cols, int size = 100) {
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.Name);
    auto b = NewBatcher(refFor(engine_, table, target_->ns()), names, cols, size, engine_,
                        std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(engine_)));
    CVX_EXPECT_OK(b);
    return std::move(*b);
  }

  std::string engine_;
  ::cvx::testing::EngineTarget* target_ = nullptr;
  std::unique_ptr<PinnedConn> pin_;
};

inline const driver::ColumnInfo kId{.Name = "id", .DataType = "integer", .GoType = "int64", .IsPrimaryKey = true};

inline driver::ColumnInfo src(std::string type, std::string go, std::string name = "v") {
  return driver::ColumnInfo{.Name = std::move(name), .DataType = std::move(type), .GoType = std::move(go)};
}

inline sql::Value bytes(std::string_view s) { return sql::Value(Bytes(s.begin(), s.end())); }

}  // namespace cvx::transfer::testing
