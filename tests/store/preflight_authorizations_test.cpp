// The preflight authorisation repository on a migrated store: the record's checks in order, the stored
// row, the purge of expired unconsumed rows and the duplicate digest.
#include "store/preflight_authorizations.hpp"

#include <string>

#include "base/encoding.hpp"

#include "assurance/fakes.hpp"
#include "store/repos_fixture.hpp"
#include "support/matchers.hpp"
#include "support/instants.hpp"

namespace cvx::store {
namespace {

using ::testing::HasSubstr;
using testing::RepoFixture;
using ::testing::StartsWith;

// Checks how a preflight authorisation is validated, stored and purged. A save first checks the
// record's fields in a fixed order, then purges expired unconsumed rows, then inserts the new one,
// and the tests tell these stages apart by the error text. The helpers build a valid record for a
// test to spoil, or write rows directly with SQL where a save could not produce the wanted state.
// The last test drives the same repository through the preflight service.
const std::string kDigest(64, 'a');
const std::string kHash(64, 'b');

using ::cvx::testing::at;

// Builds a record that passes the checks, so a test changes just the field it is about. The expiry
// lies 60 s ahead of the real clock, which keeps a saved row out of reach of the purge that later
// saves in the same test run.
assurance::AuthorizationRecord record(std::string digest = kDigest) {
  assurance::AuthorizationRecord r;
  r.TokenDigest = std::move(digest);
  r.PlanHash = kHash;
  r.ModelID = "m1";
  r.ModelVersion = 3;
  r.SourceConnectionRevision = 4;
  r.TargetConnectionRevision = 5;
  r.IssuedAt = cvx::now();
  r.ExpiresAt = r.IssuedAt + std::chrono::seconds(60);
  r.PlanJSON = R"({"plan":1})";
  return r;
}

class PreflightAuthorizationsTest : public RepoFixture {
 protected:
  // Makes a fresh repository for each call, so whatever one call leaves for the next has to be in
  // the store.
  PreflightAuthorizationRepository repo() { return PreflightAuthorizationRepository(store); }
  // Writes a row without the repository's checks or its purge, which is how a test gets a row that
  // is already expired or consumed. An empty consumedJob stores NULL in both consumption columns;
  // otherwise the row counts as consumed by that job.
  std::string insertRaw(const std::string& digest, const std::string& expires, const std::string& consumedJob) {
    exec(
        "INSERT INTO destination_preflights (token_digest, plan_hash, model_id, model_version,"
        " source_connection_revision, target_connection_revision, issued_at, expires_at, plan_json,"
        " consumed_request_id, consumed_job_id) VALUES ('" +
        digest + "', '" + kHash + "', 'm', 1, 1, 1, '2020-01-01T00:00:00Z', '" + expires + "', '{}', " +
        (consumedJob.empty() ? "NULL, NULL" : "'req', '" + consumedJob + "'") + ")");
    return digest;
  }
  std::string count(const std::string& digest) {
    return text("SELECT COUNT(*) FROM destination_preflights WHERE token_digest = '" + digest + "'");
  }
};

TEST_F(PreflightAuthorizationsTest, StoresTheRowWithUTCTimesAndNoConsumption) {
  auto r = record();
  // The two times are written with different offsets: 12:04:00.25+02:00 is 10:04:00.25 UTC, which
  // is 239.75 s after the issue time and so within the 300 s limit. The stored text must be in UTC
  // and keep the fraction without padding zeros.
  r.IssuedAt = at("2026-03-01T10:00:00.5Z");
  r.ExpiresAt = at("2026-03-01T12:04:00.25+02:00");
  CVX_ASSERT_OK(repo().SaveAuthorization(ctx, r));
  EXPECT_EQ(text("SELECT plan_hash || '|' || model_id || '|' || model_version || '|' || source_connection_revision"
                 " || '|' || target_connection_revision || '|' || issued_at || '|' || expires_at || '|' || plan_json"
                 " || '|' || COALESCE(consumed_request_id, 'NULL') || '|' || COALESCE(consumed_job_id, 'NULL')"
                 " FROM destination_preflights WHERE token_digest = '" +
                 kDigest + "'"),
            kHash + "|m1|3|4|5|2026-03-01T10:00:00.5Z|2026-03-01T10:04:00.25Z|{\"plan\":1}|NULL|NULL");
}

// Pins both the checks and their order, since a caller sees only the first failure. The order is
// token digest, plan hash, model identity and revisions, expiry after issue, then maximum
// lifetime.
TEST_F(PreflightAuthorizationsTest, ChecksTheRecordInOrder) {
  const std::string digestMsg = "preflight authorization: token digest must be 64 hexadecimal characters";
  const std::string hashMsg = "preflight authorization: plan hash must be 64 hexadecimal characters";
  const std::string identityMsg = "preflight authorization: model identity and revisions are required";
  const std::string expiryMsg = "preflight authorization: expiry must be after issue time";
  const std::string ttlMsg = "preflight authorization: expiry exceeds maximum TTL";
  using Edit = void (*)(assurance::AuthorizationRecord&);
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  // Cases with two faults show which check wins. A zero issue time is also such a case: the gap to
  // the expiry is far above 300 s, yet the expiry message is wanted, so a zero time is refused
  // before the lifetime is measured. The lifetime limit is inclusive, with 300 s accepted and one
  // nanosecond more refused.
  const Case cases[] = {
      {"upper-case digest", [](auto& r) { r.TokenDigest = std::string(64, 'F'); }, ""},
      {"mixed-case digest", [](auto& r) { r.TokenDigest = std::string(32, 'c') + std::string(32, 'D'); }, ""},
      {"63 characters", [](auto& r) { r.TokenDigest = std::string(63, 'a'); }, digestMsg},
      {"65 characters", [](auto& r) { r.TokenDigest = std::string(65, 'a'); }, digestMsg},
      {"a letter g", [](auto& r) { r.TokenDigest = std::string(63, 'a') + "g"; }, digestMsg},
      {"digest before hash",
       [](auto& r) {
         r.TokenDigest = "";
         r.PlanHash = "";
       },
       digestMsg},
      {"bad hash", [](auto& r) { r.PlanHash = std::string(64, 'z'); }, hashMsg},
      {"hash before identity",
       [](auto& r) {
         r.PlanHash = "";
         r.ModelID = "";
       },
       hashMsg},
      {"blank model id", [](auto& r) { r.ModelID = " \t "; }, identityMsg},
      {"model version 0", [](auto& r) { r.ModelVersion = 0; }, identityMsg},
      {"source revision 0", [](auto& r) { r.SourceConnectionRevision = 0; }, identityMsg},
      {"target revision -1", [](auto& r) { r.TargetConnectionRevision = -1; }, identityMsg},
      {"identity before times",
       [](auto& r) {
         // Both the version and the issue time are bad here; the identity message must come first.
         r.ModelVersion = 0;
         r.IssuedAt = Instant{};
       },
       identityMsg},
      {"expiry equal to issue", [](auto& r) { r.ExpiresAt = r.IssuedAt; }, expiryMsg},
      {"expiry before issue", [](auto& r) { r.ExpiresAt = r.IssuedAt - std::chrono::seconds(1); }, expiryMsg},
      {"zero issue time", [](auto& r) { r.IssuedAt = Instant{}; }, expiryMsg},
      {"zero expiry", [](auto& r) { r.ExpiresAt = Instant{}; }, expiryMsg},
      {"exactly 300 s", [](auto& r) { r.ExpiresAt = r.IssuedAt + std::chrono::seconds(300); }, ""},
      {"300 s and 1 ns",
       [](auto& r) { r.ExpiresAt = r.IssuedAt + std::chrono::seconds(300) + std::chrono::nanoseconds(1); }, ttlMsg},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Gives each case its own digest of 64 characters: 62 zeros and a two-digit number, such as 07
    // or 12. Without that, accepted cases could collide on the digest and fail for the wrong
    // reason.
    auto r = record(std::string(62, '0') + (n < 10 ? "0" : "") + std::to_string(n));
    c.edit(r);
    auto saved = repo().SaveAuthorization(ctx, r);
    if (c.want.empty()) {
      CVX_EXPECT_OK(saved);
      EXPECT_EQ(count(r.TokenDigest), "1");
    } else {
      EXPECT_THAT(saved, ErrorText(c.want));
      // A refused record must leave no row behind. The expected count is the number of accepted
      // cases before this one: 2 at "bad hash", after the two accepted digests, and 3 at the last
      // case, after "exactly 300 s" was stored too.
      EXPECT_EQ(text("SELECT COUNT(*) FROM destination_preflights WHERE plan_json = '{\"plan\":1}'"),
                std::to_string(std::count_if(&cases[0], &c, [](const Case& k) { return k.want.empty(); })));
    }
  }
}

// The purge has no call of its own here; it happens as part of saving another record. A row goes
// only if it is both expired and unconsumed, so the consumed row stays although its expiry is
// years past.
TEST_F(PreflightAuthorizationsTest, PurgesExpiredUnconsumedRowsOnly) {
  auto expired = insertRaw(std::string(64, '1'), format_rfc3339(cvx::now() - std::chrono::seconds(1)), "");
  auto consumed = insertRaw(std::string(64, '2'), "2020-01-01T00:05:00Z", "job-1");
  auto live = insertRaw(std::string(64, '3'), format_rfc3339(cvx::now() + std::chrono::seconds(120)), "");
  CVX_ASSERT_OK(repo().SaveAuthorization(ctx, record()));
  EXPECT_EQ(count(expired), "0");
  EXPECT_EQ(count(consumed), "1");
  EXPECT_EQ(count(live), "1");
  EXPECT_EQ(count(kDigest), "1");
}

TEST_F(PreflightAuthorizationsTest, FailuresAreWrapped) {
  CVX_ASSERT_OK(repo().SaveAuthorization(ctx, record()));
  // The first row is still live, so the purge keeps it and the insert meets the same digest again.
  EXPECT_THAT(repo().SaveAuthorization(ctx, record()),
              ErrorText(StartsWith("preflight authorization: persist digest: ")));
  EXPECT_THAT(PreflightAuthorizationRepository(nullptr).SaveAuthorization(ctx, record()),
              ErrorText("preflight authorization: store unavailable"));
  // With the table gone the purge is the first statement to fail. The purge prefix in the error,
  // in place of the persist one, shows that it runs before the insert.
  exec("DROP TABLE destination_preflights");
  EXPECT_THAT(repo().SaveAuthorization(ctx, record(std::string(64, 'e'))),
              ErrorText(StartsWith("preflight authorization: purge expired unconsumed: ")));
}

// The preflight's Inspect over this repository: the row holds the digest, never the token, and a store
// failure reaches the caller as the preflight's own error with this repository's cause.
TEST_F(PreflightAuthorizationsTest, InspectStoresThroughTheRepository) {
  assurance::PreflightRequest request;
  request.SourceConnectionID = "src";
  request.SourceConnectionRevision = 2;
  request.TargetConnectionID = "dst";
  request.TargetConnectionRevision = 5;
  request.ModelID = "model";
  request.ModelVersion = 9;
  request.Dialect = "postgresql";
  request.Destination =
      target::NewResolvedDestination(target::Dialect("postgresql"), "appdb", target::NamespaceKind("schema"), "public",
                                     target::SelectionMode("default"), target::CreatePolicy("require_existing"))
          .value();
  request.Selection = {"default", "", "require_existing", "user"};
  request.NamespaceExists = true;
  request.Tables = {{"T", "", "create"}};
  // One fixed instant serves as the service's clock, so the stored expiry can be compared exactly
  // with issue time plus 300 s.
  const Instant issued = cvx::now();
  // Replaces the random source with a constant one, so that a second inspection produces the same
  // token and collides in the store.
  assurance::RandomSource fixed = [](std::size_t n) { return Result<Bytes>(Bytes(n, 7)); };
  auto svc = assurance::NewPreflightService(
      std::make_shared<assurance::testing::FakeBackend>(), NewPreflightAuthorizationRepository(store),
      [&] { return issued; }, fixed);
  auto result = svc->Inspect(ctx, request);
  CVX_ASSERT_OK(result);
  // The caller gets the token itself, while the row can be found only by the token's SHA-256 in
  // hexadecimal.
  std::string digest = sha256_hex(result->Token);
  EXPECT_EQ(text("SELECT plan_hash || '|' || model_id || '|' || model_version || '|' || expires_at FROM "
                 "destination_preflights WHERE token_digest = '" +
                 digest + "'"),
            result->Plan.Hash + "|model|9|" + format_rfc3339(issued + std::chrono::seconds(300)));
  // The plan is stored as JSON beside the digest, so it too must not contain the token.
  EXPECT_EQ(text("SELECT COUNT(*) FROM destination_preflights WHERE instr(plan_json, '" + result->Token + "') > 0"),
            "0");
  // The same random bytes give the same token again: its digest is already stored.
  EXPECT_THAT(svc->Inspect(ctx, request),
              ErrorText(StartsWith("[PREFLIGHT_AUTHORIZATION_STORE_UNAVAILABLE] authorization persistence failed: "
                                   "preflight authorization: persist digest: ")));
}

}  // namespace
}  // namespace cvx::store
