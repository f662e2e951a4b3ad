// Stand-ins shared by the app tests.
#pragma once

#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/transfer_schema.hpp"

namespace cvx::testing {

// A transfer schema store that holds none and refuses every write.
class NoTransferSchemas final : public domain::TransferSchemaRepository {
 public:
  Result<void> Create(const Context&, const domain::TransferSchema&) override { return fail("read only"); }
  Result<void> Delete(const Context&, const std::string&) override { return fail("read only"); }
  Result<domain::TransferSchema> GetByID(const Context&, const std::string& id) override {
    return fail("transfer_schemas: not found: " + id);
  }
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string&) override {
    return std::vector<domain::TransferSchema>{};
  }
  Result<void> Update(const Context&, const domain::TransferSchema&) override { return fail("read only"); }
};

}  // namespace cvx::testing
