// One-time launch authorisations issued by the destination preflight. Only the SHA-256 digest of the
// token is kept; a launch later finds the row by digest and consumes it.
#pragma once

#include <memory>
#include <string_view>

#include "assurance/preflight.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace cvx::store {

// True when the text is exactly 64 hexadecimal digits (either case).
bool validSHA256Hex(std::string_view text);

// The record's checks in order; the first failing rule gives its message, which carries no value.
Result<void> validatePreflightAuthorizationRecord(const assurance::AuthorizationRecord& record);

class PreflightAuthorizationRepository : public assurance::AuthorizationStore {
 public:
  explicit PreflightAuthorizationRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Validates, removes the expired rows nobody consumed, then inserts the record with both consumption
  // columns NULL. The purge and the insert are two statements: a failed insert leaves the purge done.
  Result<void> SaveAuthorization(const Context& ctx, const assurance::AuthorizationRecord& record) override;

 private:
  std::shared_ptr<Store> store_;
};

std::shared_ptr<PreflightAuthorizationRepository> NewPreflightAuthorizationRepository(std::shared_ptr<Store> store);

}  // namespace cvx::store
