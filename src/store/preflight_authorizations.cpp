// The preflight authorisation repository.
#include "store/preflight_authorizations.hpp"

#include <chrono>

#include "base/format.hpp"
#include "base/time.hpp"

namespace cvx::store {

namespace {

// The longest span allowed between issue and expiry. The comparison is strict: exactly 300 seconds
// passes and 301 is refused.
constexpr auto kMaxTTL = std::chrono::seconds(300);

// Empty text counts as blank too, because no character outside the whitespace set is found in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

// Checks the form alone and does not change the case, so SaveAuthorization stores a digest in the
// letters it was given.
bool validSHA256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<void> validatePreflightAuthorizationRecord(const assurance::AuthorizationRecord& r) {
  if (!validSHA256Hex(r.TokenDigest)) {
    return fail("preflight authorization: token digest must be 64 hexadecimal characters");
  }
  if (!validSHA256Hex(r.PlanHash)) return fail("preflight authorization: plan hash must be 64 hexadecimal characters");
  if (blank(r.ModelID) || r.ModelVersion <= 0 || r.SourceConnectionRevision <= 0 || r.TargetConnectionRevision <= 0) {
    return fail("preflight authorization: model identity and revisions are required");
  }
  // A default Instant stands for a time that was not set. Equal times are refused as well, so the
  // subtraction in the next check always yields a positive span.
  if (r.IssuedAt == Instant{} || r.ExpiresAt == Instant{} || r.ExpiresAt <= r.IssuedAt) {
    return fail("preflight authorization: expiry must be after issue time");
  }
  if (r.ExpiresAt - r.IssuedAt > kMaxTTL) return fail("preflight authorization: expiry exceeds maximum TTL");
  return {};
}

Result<void> PreflightAuthorizationRepository::SaveAuthorization(const Context& ctx,
                                                                 const assurance::AuthorizationRecord& r) {
  if (!store_) return fail("preflight authorization: store unavailable");
  // Validation comes before the lease, so a malformed record neither touches the database nor
  // triggers the purge.
  CVX_TRY(validatePreflightAuthorizationRecord(r));
  auto lease = store_->lease(ctx);
  if (!lease) return fail(errorf("preflight authorization: purge expired unconsumed: %w", lease.error()));
  // julianday compares the instants and not their text. A row expiring exactly now is removed,
  // while a row with either consumption column set stays, even long after its expiry.
  auto purged = lease->exec(ctx,
                            "DELETE FROM destination_preflights\n"
                            "WHERE consumed_request_id IS NULL AND consumed_job_id IS NULL\n"
                            "  AND julianday(expires_at) <= julianday(?)",
                            {sql::Value(format_rfc3339(cvx::now()))});
  // A failed purge stops the save here, before the new record is inserted.
  if (!purged) return fail(errorf("preflight authorization: purge expired unconsumed: %w", purged.error()));
  auto inserted = lease->exec(
      ctx,
      "INSERT INTO destination_preflights (token_digest, plan_hash, model_id, model_version,\n"
      "  source_connection_revision, target_connection_revision, issued_at, expires_at, plan_json,\n"
      "  consumed_request_id, consumed_job_id)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL)",
      {sql::Value(r.TokenDigest), sql::Value(r.PlanHash), sql::Value(r.ModelID), sql::Value(r.ModelVersion),
       sql::Value(r.SourceConnectionRevision), sql::Value(r.TargetConnectionRevision),
       sql::Value(format_rfc3339(r.IssuedAt)), sql::Value(format_rfc3339(r.ExpiresAt)), sql::Value(r.PlanJSON)});
  if (!inserted) return fail(errorf("preflight authorization: persist digest: %w", inserted.error()));
  return {};
}

std::shared_ptr<PreflightAuthorizationRepository> NewPreflightAuthorizationRepository(std::shared_ptr<Store> store) {
  return std::make_shared<PreflightAuthorizationRepository>(std::move(store));
}

}  // namespace cvx::store
