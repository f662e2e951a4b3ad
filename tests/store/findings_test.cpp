// Job findings on a real store file: replacement under the claim fence, insertion order and times,
// attempts and the one allowed change of status.
#include <regex>

#include "store/findings.hpp"
#include "store/job_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs a finding repository against a store prepared by the job fixture. The setup launches one
// job and claims it for runner-a, and the tests share that job and claim. Replacing a table's
// findings needs the current claim, while adding, recording an attempt and resolving go without
// one. Tests write through the repository, then check through its reads or by querying the row
// directly, which shows the stored text itself.
class FindingTest : public JobStoreTest {
 protected:
  // The base setup must run first, because the store, the job repository and the context used here
  // come from it. The job is claimed at T0, so a test that lets another runner take over has to
  // claim at a time after that lease has lapsed.
  void SetUp() override {
    JobStoreTest::SetUp();
    auto r = NewFindingRepository(store);
    CVX_ASSERT_OK(r);
    findings = std::move(*r);
    job = insertLaunchedJob();
    auto c = jobs->ClaimExecution(ctx, job, "runner-a", kLease, T0);
    CVX_ASSERT_OK(c);
    claim = *c;
  }

  // The ID and JobID set here are decoys: the repository must replace them with a generated id and
  // the job passed to the call. TableName stays unset, since it comes from the call's table
  // argument.
  static domain::JobFinding finding(std::string kind, std::string severity = "adapted", std::string status = "applied",
                                    domain::JsonMap details = {}) {
    domain::JobFinding f;
    f.ID = "ignored-id";
    f.JobID = "ignored-job";
    f.Kind = domain::FindingKind(kind);
    f.Severity = domain::FindingSeverity(severity);
    f.Status = domain::FindingStatus(status);
    f.Message = "message " + kind;
    f.Details = std::move(details);
    return f;
  }

  // Keeps the order ListByJob returns, so the ElementsAre checks built on it test ordering as well
  // as content.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto list = findings->ListByJob(ctx, job).value();
    for (const auto& f : list) out.push_back(f.TableName + "/" + f.Kind.str());
    return out;
  }

  std::unique_ptr<FindingRepository> findings;
  std::string job;
  domain::ExecutionClaim claim;
};

// SetUp has already built one repository on this store, so this call is the second.
TEST_F(FindingTest, CreatingTwiceIsHarmless) { CVX_EXPECT_OK(NewFindingRepository(store)); }

TEST_F(FindingTest, ReplaceKeepsOrderSharesOneTimeAndEmptyListDeletes) {
  CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("a"), finding("b")}, claim));
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T2", {finding("c")}));
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T1", {finding("d")}));
  // The list follows insertion across tables and is not grouped by table: d belongs to T1 but
  // comes after T2/c.
  EXPECT_THAT(kinds(), ElementsAre("T1/a", "T1/b", "T2/c", "T1/d"));

  auto list = findings->ListByJob(ctx, job).value();
  // Findings stored by one call share one timestamp, so the time alone cannot tell a from b in the
  // list.
  EXPECT_EQ(list[0].CreatedAt, list[1].CreatedAt);
  EXPECT_EQ(list[0].CreatedAt, list[0].UpdatedAt);
  EXPECT_EQ(list[0].JobID, job);
  // The pattern is a version 4 UUID, which the decoy "ignored-id" could not match.
  EXPECT_TRUE(
      std::regex_match(list[0].ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << list[0].ID;
  EXPECT_NE(list[0].ID, list[1].ID);
  EXPECT_TRUE(list[0].Details.empty());
  // Empty details are stored as empty text, not as "{}", and still read back as an empty map.
  EXPECT_EQ(one("SELECT details_json FROM job_findings WHERE id=" + sqlText(list[0].ID)), "");

  // Replacing T1 touches T2; an empty replacement deletes.
  CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("e")}, claim));
  // The replacement removes a, b and also d, which was added later without a claim. The new e
  // lands after c because it was inserted last.
  EXPECT_THAT(kinds(), ElementsAre("T2/c", "T1/e"));
  CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {}, claim));
  EXPECT_THAT(kinds(), ElementsAre("T2/c"));
}

TEST_F(FindingTest, AddingAnEmptyListOpensNoTransaction) {
  // The connection is held elsewhere: a call that needed it would wait and fail with the context.
  auto held = store->lease(ctx);
  CVX_ASSERT_OK(held);
  // The job "any" was never inserted, so success also shows that an empty list does not reach the
  // foreign key.
  EXPECT_TRUE(findings->AddForTable(ctx, "any", "T1", {}).has_value());
}

TEST_F(FindingTest, ABadSeverityInTheSecondFindingStoresNone) {
  CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("old")}, claim));
  // The first finding is valid and the second has an unknown severity. T1/old must survive as
  // well, so a refused replacement may leave neither its delete nor its first insert behind.
  EXPECT_FALSE(findings->ReplaceForTable(ctx, job, "T1", {finding("a"), finding("b", "fatal")}, claim));
  // Here the severity is valid and the status "closed" is what gets refused.
  EXPECT_FALSE(findings->AddForTable(ctx, job, "T1", {finding("a"), finding("b", "adapted", "closed")}));
  EXPECT_THAT(kinds(), ElementsAre("T1/old"));
  // An unknown job fails on the foreign key.
  EXPECT_FALSE(findings->AddForTable(ctx, "no-such-job", "T1", {finding("a")}));
}

TEST_F(FindingTest, FencedReplacementIsRefusedAfterATakeOver) {
  CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("a")}, claim));
  auto taken = jobs->ClaimExecution(ctx, job, "runner-b", kLease, T0 + 1h);
  CVX_ASSERT_OK(taken);
  // The list is empty, so this would be a pure delete; the fence has to guard that too.
  EXPECT_THAT(findings->ReplaceForTable(ctx, job, "T1", {}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  // With a claim involved, an unknown job reports a lost lease, unlike AddForTable, which fails on
  // the foreign key.
  EXPECT_THAT(findings->ReplaceForTable(ctx, "no-such-job", "T1", {}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  EXPECT_THAT(findings->ReplaceForTable(ctx, job, "T1", {}, domain::ExecutionClaim{}),
              ErrorIs(ErrJobExecutionLeaseLost()));
  EXPECT_THAT(kinds(), ElementsAre("T1/a"));
  CVX_EXPECT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("b")}, *taken));
  EXPECT_THAT(kinds(), ElementsAre("T1/b"));
}

TEST_F(FindingTest, DetailsKeepSortedKeysAndExactIntegers) {
  // The integers sit where a double loses precision: 9007199254740993 is 2^53 + 1 and would round
  // to 9007199254740992, and 18446744073709551615 is the largest unsigned 64-bit value.
  domain::JsonMap details{{"z", 1},
                          {"big", json::Json(std::uint64_t{18446744073709551615u})},
                          {"past53", json::Json(std::int64_t{9007199254740993})},
                          {"nested", json::parse(R"({"b":1,"a":[1.5,"x"]})").value()}};
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T1", {finding("a", "adapted", "applied", details)}));
  auto id = findings->ListByJob(ctx, job).value()[0].ID;
  // Sorting applies to the top level; the nested object keeps b before a, as it was parsed.
  EXPECT_EQ(one("SELECT details_json FROM job_findings WHERE id=" + sqlText(id)),
            R"({"big":18446744073709551615,"nested":{"b":1,"a":[1.5,"x"]},"past53":9007199254740993,"z":1})");
  auto f = findings->Get(ctx, job, id);
  CVX_ASSERT_OK(f);
  EXPECT_EQ(json::dump(f->Details.at("past53")), "9007199254740993");
  EXPECT_EQ(json::dump(f->Details.at("big")), "18446744073709551615");

  // Numbers beyond 64 bits and written fractions come back as they were written, and are written again so.
  const std::string written = R"({"f":42.0,"huge":123456789012345678901234,"past53":9007199254740993})";
  exec("UPDATE job_findings SET details_json=" + sqlText(written) + " WHERE id=" + sqlText(id));
  auto again = findings->Get(ctx, job, id);
  CVX_ASSERT_OK(again);
  EXPECT_EQ(json::dump(json::to_value(again->Details)), written);
  // Recording an attempt rewrites the whole details text, so the untouched numbers must survive a
  // full decode and encode.
  CVX_ASSERT_OK(findings->RecordAttempt(ctx, job, id, {}));
  EXPECT_THAT(one("SELECT details_json FROM job_findings WHERE id=" + sqlText(id)),
              HasSubstr(R"("f":42.0,"huge":123456789012345678901234,"last_attempt":)"));

  // A stored text that is not an object fails the reads.
  exec("UPDATE job_findings SET details_json='[1]' WHERE id=" + sqlText(id));
  // '[1]' is valid JSON, so the failure comes from its not being an object. One such row fails the
  // whole list.
  EXPECT_THAT(findings->ListByJob(ctx, job), ErrorText(HasSubstr("findings: decode details: ")));
  EXPECT_THAT(findings->RecordAttempt(ctx, job, id, {}), ErrorText(HasSubstr("findings: decode details: ")));
}

TEST_F(FindingTest, FindingsAreOnlyFoundUnderTheirOwnJob) {
  // The other job really exists, so the not-found errors below come from the mismatch between job
  // and finding.
  std::string other = insertJob("completed");
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T1", {finding("a", "action_required", "open")}));
  auto id = findings->ListByJob(ctx, job).value()[0].ID;
  EXPECT_THAT(findings->Get(ctx, other, id), ErrorIs(ErrFindingNotFound()));
  EXPECT_THAT(findings->RecordAttempt(ctx, other, id, {}), ErrorIs(ErrFindingNotFound()));
  EXPECT_THAT(findings->Resolve(ctx, other, id, domain::FindingStatus("resolved"), {}), ErrorIs(ErrFindingNotFound()));
  EXPECT_EQ(findings->Get(ctx, job, id).value().Status, "open");
  EXPECT_THAT(findings->ListByJob(ctx, other), IsOkAndHolds(IsEmpty()));
}

TEST_F(FindingTest, AttemptsKeepTheLastAndResolutionKeepsThem) {
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T1", {finding("a", "action_required", "open", {{"k", "v"}})}));
  auto before = findings->ListByJob(ctx, job).value()[0];
  CVX_ASSERT_OK(findings->RecordAttempt(ctx, job, before.ID, {{"try", 1}}));
  CVX_ASSERT_OK(findings->RecordAttempt(ctx, job, before.ID, {{"try", 2}, {"at", "mine"}}));
  auto after = findings->Get(ctx, job, before.ID).value();
  // The second attempt replaces the first rather than merging with it, and an "at" given by the
  // caller is kept.
  EXPECT_EQ(json::dump(after.Details.at("last_attempt")), R"({"at":"mine","try":2})");
  EXPECT_EQ(after.Status, "open");

  auto resolved = findings->Resolve(ctx, job, before.ID, domain::FindingStatus("ignored"), {{"by", "user"}});
  CVX_ASSERT_OK(resolved);
  EXPECT_EQ(resolved->Status, "ignored");
  // The earlier time was read before both attempts, so this covers the attempts and the resolution
  // together.
  EXPECT_GT(resolved->UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(resolved->Details.at("k"), "v");
  EXPECT_EQ(resolved->Details.at("last_attempt").at("try"), 2);
  const auto& resolution = resolved->Details.at("resolution");
  EXPECT_EQ(resolution.at("by"), "user");
  // The caller passed just "by"; "at" is added by Resolve. A date and time to the second, such as
  // 2026-05-01T10:00:30, takes 19 characters, so the text must carry more than that.
  EXPECT_GT(resolution.at("at").get<std::string>().size(), 19u);
}

TEST_F(FindingTest, ResolveOnlyFromOpenToResolvedOrIgnored) {
  struct Case {
    std::string stored, target;
    const Error* sentinel;  // nullptr: ok, or the argument error when target is not final
  };
  const std::vector<Case> cases = {
      {"open", "resolved", nullptr},
      {"open", "ignored", nullptr},
      {"applied", "resolved", &ErrFindingNotOpen()},
      {"resolved", "ignored", &ErrFindingNotOpen()},
      {"ignored", "resolved", &ErrFindingNotOpen()},
      {"open", "open", nullptr},
      {"open", "applied", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.target);
    // Replacing clears the previous case's finding, so index 0 below is the row of this case.
    CVX_ASSERT_OK(findings->ReplaceForTable(ctx, job, "T1", {finding("a", "adapted", c.stored)}, claim));
    auto id = findings->ListByJob(ctx, job).value()[0].ID;
    auto r = findings->Resolve(ctx, job, id, domain::FindingStatus(c.target), {});
    // The target is tested before the sentinel, because the last two cases have a null sentinel
    // and still must fail.
    if (c.target != "resolved" && c.target != "ignored") {
      EXPECT_THAT(r, ErrorText("findings: a finding can only become resolved or ignored, not \"" + c.target + "\""));
    } else if (c.sentinel) {
      EXPECT_THAT(r, ErrorIs(*c.sentinel));
    } else {
      CVX_EXPECT_OK(r);
    }
    // A refused change leaves the stored status: open to applied stays open, while open to ignored
    // reads back as ignored.
    EXPECT_EQ(findings->Get(ctx, job, id).value().Status, c.sentinel || !r ? c.stored : c.target);
  }
}

TEST_F(FindingTest, DeletingTheJobDeletesItsFindings) {
  CVX_ASSERT_OK(findings->AddForTable(ctx, job, "T1", {finding("a")}));
  // A fatal assertion inside the helper would return from the helper alone; this wrapper stops the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(deleteJobThroughStore(job));
  // The count has no job filter, so a finding left behind without its job would show up.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_findings"), "0");
}

}  // namespace
}  // namespace cvx::store
