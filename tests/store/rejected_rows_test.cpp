// Rejected rows on a real store file: recording under the claim fence, paging, review, replay and the
// exactness of stored numbers.
#include "store/rejected_rows.hpp"

#include "store/job_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using domain::JsonMap;
using domain::RejectedRow;
using json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Exercises the refused rows of a job from recording to replay, on a real store file. Rows are
// recorded per table under the job's execution claim and start as pending. From there a review
// corrects or excludes them, and a replay turns them into replayed or failed. The tests set up
// states with direct SQL where that is shorter, then check what the repository returns and what
// the columns hold. Numbers are parsed with their original text, because stored values have to
// come back digit for digit.
Json exact(std::string_view text) { return json::parse_exact(text).value(); }
// The parsed object is held in a local variable because the loop walks it by reference; it has to
// outlive the iteration.
JsonMap exactMap(std::string_view text) {
  JsonMap out;
  const Json object = exact(text);
  for (const auto& [k, v] : object.items()) out[k] = v;
  return out;
}

// A refused row numbered `number`, keyed by id; its values {id, name, price} unless given.
RejectedRow rejected(std::int64_t number, std::optional<JsonMap> values = std::nullopt, bool replayable = true,
                     std::string category = "type") {
  // The id, job, table, status, override and replay error are filled with values that recording
  // must ignore. The repository sets these itself, so one of them showing up in a stored row means
  // that caller data leaked through.
  RejectedRow r;
  r.ID = "ignored-id";
  r.JobID = "ignored-job";
  r.TableName = "ignored-table";
  r.RowNumber = number;
  r.Key = {{"id", number}};
  // An argument of {} makes an empty optional and so gives the default values, while JsonMap{}
  // makes a present but empty map and gives a row without values. The tests use both forms.
  r.Values = values ? std::move(*values) : JsonMap{{"id", number}, {"name", "x"}, {"price", 1.5}};
  r.Category = std::move(category);
  r.Column = "price";
  r.Error = "refused";
  r.Recommendation = "advice";
  r.Replayable = replayable;
  r.Status = domain::RejectedRowStatus("replayed");
  r.Override = {{"name", "ignored"}};
  r.ReplayError = "ignored";
  return r;
}

class RejectedRowTest : public JobStoreTest {
 protected:
  // The order matters: the job must exist before it can be claimed, and recording rows needs the
  // resulting claim.
  void SetUp() override {
    JobStoreTest::SetUp();
    auto r = NewRejectedRowRepository(store);
    CVX_ASSERT_OK(r);
    repo = std::move(*r);
    CVX_ASSERT_OK(NewRejectedRowRepository(store));  // a second creation is harmless
    job = insertLaunchedJob();
    auto c = jobs->ClaimExecution(ctx, job, "runner-a", kLease, T0);
    CVX_ASSERT_OK(c);
    claim = *c;
  }

  // The job's rows as "table#row_number:status", in listing order.
  std::vector<std::string> listed(const std::string& id, domain::RejectedRowFilter filter = {.Limit = 1000}) {
    // The default limit of 1000 is the largest page the repository gives, so a table set beyond
    // that would be cut off here.
    std::vector<std::string> out;
    const auto page = repo->List(ctx, id, filter).value();
    for (const auto& r : page.Rows) out.push_back(cvx::sprintf("%s#%d:%s", r.TableName, r.RowNumber, r.Status.str()));
    return out;
  }
  // The id of the job's row with that table and number.
  std::string idOf(const std::string& table, std::int64_t number) {
    return one(cvx::sprintf("SELECT id FROM job_rejected_rows WHERE job_id=%s AND table_name=%s AND row_number=%d",
                            sqlText(job), sqlText(table), number));
  }
  // Sets the status directly in SQL, past the repository's own rules for changing it. It looks the
  // row up under the fixture's job, so rows of other jobs stay as they are.
  void setStatus(const std::string& table, std::int64_t number, const std::string& status) {
    exec(cvx::sprintf("UPDATE job_rejected_rows SET status=%s WHERE id=%s", sqlText(status),
                      sqlText(idOf(table, number))));
  }

  std::unique_ptr<RejectedRowRepository> repo;
  std::string job;
  domain::ExecutionClaim claim;
};

TEST_F(RejectedRowTest, ReplacingRecordsExactlyTheGivenRowsAsPending) {
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T2", {rejected(9)}, claim));
  // The rows are given as 3, 1 and T1 is recorded after T2, yet the listing is ordered by table
  // and then by row number.
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(3), rejected(1, JsonMap{}, false)}, claim));
  EXPECT_THAT(listed(job), ElementsAre("T1#1:pending", "T1#3:pending", "T2#9:pending"));

  auto page = repo->List(ctx, job, {.TableName = "T1"}).value();
  ASSERT_EQ(page.Rows.size(), 2u);
  const RejectedRow& r = page.Rows[1];
  // A generated id of 32 characters takes the place of the "ignored-id" that was passed in.
  EXPECT_EQ(r.ID.size(), 32u);
  EXPECT_NE(r.ID, page.Rows[0].ID);
  EXPECT_EQ(r.JobID, job);
  EXPECT_EQ(r.TableName, "T1");
  EXPECT_EQ(json::dump(json::to_value(r.Key)), R"({"id":3})");
  EXPECT_EQ(json::dump(json::to_value(r.Values)), R"({"id":3,"name":"x","price":1.5})");
  EXPECT_EQ(r.Category, "type");
  EXPECT_EQ(r.Column, "price");
  EXPECT_EQ(r.Error, "refused");
  EXPECT_EQ(r.Recommendation, "advice");
  EXPECT_TRUE(r.Replayable);
  EXPECT_FALSE(page.Rows[0].Replayable);
  EXPECT_TRUE(r.Override.empty());
  EXPECT_EQ(r.ReplayError, "");
  // A new row has the same creation and update time, and rows recorded in one call share that
  // time.
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
  EXPECT_EQ(r.CreatedAt, page.Rows[0].CreatedAt);
  EXPECT_GT(r.CreatedAt, Instant{});
  // An empty map is stored as empty text, not as {}, so the values and the override of row 1 leave
  // nothing between the separators.
  EXPECT_EQ(one("SELECT key_json || '|' || values_json || '|' || override_json FROM job_rejected_rows "
                "WHERE row_number=1"),
            R"({"id":1}||)");

  // Recording again replaces the table's rows and their review state; an empty list deletes them.
  setStatus("T1", 3, "excluded");
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(3)}, claim));
  EXPECT_THAT(listed(job), ElementsAre("T1#3:pending", "T2#9:pending"));
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {}, claim));
  EXPECT_THAT(listed(job), ElementsAre("T2#9:pending"));
}

TEST_F(RejectedRowTest, AFailedReplacementLeavesThePreviousRows) {
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(1)}, claim));
  // JSON has no NaN, so encoding this row fails. The valid row 2 comes before it in the list, and
  // the old row 1 must still survive: the replacement happens completely or not at all.
  auto bad = rejected(3, JsonMap{{"price", std::nan("")}});
  EXPECT_THAT(repo->ReplaceForTable(ctx, job, "T1", {rejected(2), bad}, claim),
              ErrorText(HasSubstr("rejected rows: encode: ")));
  EXPECT_THAT(listed(job), ElementsAre("T1#1:pending"));
}

TEST_F(RejectedRowTest, FencedReplacementIsRefusedAfterATakeOver) {
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(1)}, claim));
  auto taken = jobs->ClaimExecution(ctx, job, "runner-b", kLease, T0 + 1h);
  CVX_ASSERT_OK(taken);
  // An empty list is still a write, because it would delete the table's rows, and so it meets the
  // same fence.
  EXPECT_THAT(repo->ReplaceForTable(ctx, job, "T1", {}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  // A default claim names no runner and must not pass as a claim on the job.
  EXPECT_THAT(repo->ReplaceForTable(ctx, job, "T1", {}, domain::ExecutionClaim{}), ErrorIs(ErrJobExecutionLeaseLost()));
  EXPECT_THAT(repo->ReplaceForTable(ctx, "no-such-job", "T1", {}, claim), ErrorIs(ErrJobExecutionLeaseLost()));
  EXPECT_THAT(listed(job), ElementsAre("T1#1:pending"));
  CVX_EXPECT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(2)}, *taken));
  EXPECT_THAT(listed(job), ElementsAre("T1#2:pending"));
}

TEST_F(RejectedRowTest, ListingClampsItsPageAndFiltersByEqualFields) {
  std::vector<RejectedRow> big;
  // 1100 rows in one table exceed the largest page of 1000, so the upper clamp can be seen. With 3
  // rows in B and 1 in C the job has 1104.
  for (int i = 1; i <= 1100; ++i) big.push_back(rejected(i));
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "A", big, claim));
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "B", {rejected(2), rejected(1, {}, true, "fk"), rejected(3)}, claim));
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "C", {rejected(5, {}, true, "fk")}, claim));
  setStatus("A", 1100, "excluded");
  setStatus("B", 2, "excluded");
  setStatus("C", 5, "excluded");
  // Another job's rows never show.
  std::string other = insertJob("completed", "NULL", "", "runner-x", 1);
  // The claim is built by hand to match the runner and the number given to insertJob. The
  // completed status of that job does not stop the write, since the fence looks at the claim.
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, other, "B", {rejected(1, {}, true, "fk")}, {"runner-x", 1, {}}));

  struct Case {
    const char* what;
    domain::RejectedRowFilter filter;
    size_t rows;
    // Counts the rows that match the filter, regardless of limit and offset, so a page past the
    // end has no rows but still reports 1104.
    std::int64_t total;
    std::vector<std::string> first;  // the page's first rows
  };
  // A limit of zero or below falls back to 200 and one above 1000 is cut to 1000; a negative
  // offset counts as 0. Offset 1099 skips A#1 to A#1099, so the page begins with the last row of A
  // and runs on into B. Filters combine, and the table name is compared with regard to case: "b"
  // does not find B.
  const std::vector<Case> cases = {
      {"limit 0", {.Limit = 0}, 200, 1104, {"A#1:pending"}},
      {"limit -1", {.Limit = -1}, 200, 1104, {"A#1:pending"}},
      {"limit 5000", {.Limit = 5000}, 1000, 1104, {"A#1:pending"}},
      {"negative offset", {.Limit = 2, .Offset = -3}, 2, 1104, {"A#1:pending", "A#2:pending"}},
      {"offset", {.Limit = 3, .Offset = 1099}, 3, 1104, {"A#1100:excluded", "B#1:pending", "B#2:excluded"}},
      {"past the end", {.Limit = 3, .Offset = 2000}, 0, 1104, {}},
      {"table", {.TableName = "B"}, 3, 3, {"B#1:pending", "B#2:excluded", "B#3:pending"}},
      {"category", {.Category = "fk"}, 2, 2, {"B#1:pending", "C#5:excluded"}},
      {"status alone, every table",
       {.Status = domain::RejectedRowStatus("excluded")},
       3,
       3,
       {"A#1100:excluded", "B#2:excluded", "C#5:excluded"}},
      {"all three",
       {.TableName = "C", .Category = "fk", .Status = domain::RejectedRowStatus("excluded")},
       1,
       1,
       {"C#5:excluded"}},
      {"no match", {.TableName = "b"}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = repo->List(ctx, job, c.filter);
    CVX_ASSERT_OK(page);
    EXPECT_EQ(page->Rows.size(), c.rows);
    EXPECT_EQ(page->Total, c.total);
    std::vector<std::string> got;
    // Stops at the shorter of the two lists, so a page that is too short fails in the comparison
    // below instead of being read past its end.
    for (size_t i = 0; i < std::min(page->Rows.size(), c.first.size()); ++i)
      got.push_back(
          cvx::sprintf("%s#%d:%s", page->Rows[i].TableName, page->Rows[i].RowNumber, page->Rows[i].Status.str()));
    EXPECT_THAT(got, ElementsAreArray(c.first));
  }
}

TEST_F(RejectedRowTest, RowsAreOnlyFoundAndChangedUnderTheirOwnJob) {
  std::string other = insertJob("completed");
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(1)}, claim));
  const std::string id = idOf("T1", 1);
  // A snapshot of the whole row, to show afterwards that none of the calls under the wrong job
  // changed it.
  const std::string before = one("SELECT * FROM job_rejected_rows");

  EXPECT_THAT(repo->Get(ctx, other, id), ErrorIs(ErrRejectedRowNotFound()));
  EXPECT_THAT(repo->Get(ctx, job, "no-such-row"), ErrorIs(ErrRejectedRowNotFound()));
  EXPECT_THAT(repo->Update(ctx, other, id, JsonMap{{"name", "y"}}, true), ErrorIs(ErrRejectedRowNotFound()));
  // Applying a replay to a row of another job succeeds and changes nothing, unlike Get and Update,
  // which report that the row was not found.
  CVX_EXPECT_OK(repo->ApplyReplay(ctx, other, {{.ID = id, .Replayed = true}}));
  EXPECT_THAT(repo->ListForReplay(ctx, other, "T1", {id}), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(repo->Summaries(ctx, other), IsOkAndHolds(IsEmpty()));
  EXPECT_EQ(one("SELECT * FROM job_rejected_rows"), before);
  CVX_EXPECT_OK(repo->Get(ctx, job, id));
}

TEST_F(RejectedRowTest, CorrectionsAndExclusion) {
  // Each é takes two bytes in UTF-8, so this text has 10000 characters but 20000 bytes. It is
  // accepted and one more character is refused, so the limit counts characters.
  const std::string tenThousand = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* what;
    std::string stored;  // the row's status before the call
    std::optional<JsonMap> corrections;
    // Absent leaves the status alone and true excludes the row. False brings back an excluded row
    // as pending but does not touch a failed one.
    std::optional<bool> excluded;
    std::string error;     // the refusal's text, or "" when the call succeeds
    // Null when the call should succeed; the loop below chooses its branch by this pointer.
    const Error* refusal;  // its sentinel
    std::string override;  // override_json afterwards
    std::string status;    // status afterwards
  };
  const std::string kept = R"({"name":"earlier"})";
  // Given corrections replace the earlier set as a whole, an empty map clears it, and absent ones
  // keep it. A refusal stops the entire call: the unknown column case also asks for exclusion, yet
  // the row stays pending with its old override, and its valid correction of name is dropped too.
  const std::vector<Case> cases = {
      {"text 12.50", "pending", JsonMap{{"price", "12.50"}}, {}, "", nullptr, R"({"price":"12.50"})", "pending"},
      {"number kept as text",
       "failed",
       JsonMap{{"price", exact("12.50")}},
       {},
       "",
       nullptr,
       R"({"price":12.50})",
       "failed"},
      {"null, boolean, integer and the longest text",
       "pending",
       JsonMap{{"name", nullptr}, {"price", 3}, {"flag", true}, {"note", tenThousand}},
       {},
       "",
       nullptr,
       R"({"flag":true,"name":null,"note":")" + tenThousand + R"(","price":3})",
       "pending"},
      {"key column",
       "pending",
       JsonMap{{"id", 2}},
       {},
       R"(rejected row key columns cannot be corrected: "id")",
       &ErrRejectedRowKeyColumns(),
       kept,
       "pending"},
      {"unknown column", "pending", JsonMap{{"name", "y"}, {"nope", 1}}, true,
       R"(rejected row has no such column: "nope")", &ErrRejectedRowNoSuchColumn(), kept, "pending"},
      {"object",
       "pending",
       JsonMap{{"name", Json{{"a", 1}}}},
       {},
       R"(corrected value must be a text, a number, a boolean or null: column "name")",
       &ErrCorrectedValueNotScalar(),
       kept,
       "pending"},
      {"list",
       "pending",
       JsonMap{{"name", Json::array({1})}},
       {},
       R"(corrected value must be a text, a number, a boolean or null: column "name")",
       &ErrCorrectedValueNotScalar(),
       kept,
       "pending"},
      {"10001 characters",
       "pending",
       JsonMap{{"name", tenThousand + "x"}},
       {},
       R"(corrected value must be a text, a number, a boolean or null: column "name")",
       &ErrCorrectedValueNotScalar(),
       kept,
       "pending"},
      {"replayed",
       "replayed",
       JsonMap{{"price", 2}},
       {},
       "rejected row already replayed",
       &ErrRejectedRowAlreadyReplayed(),
       kept,
       "replayed"},
      {"empty map clears", "pending", JsonMap{}, {}, "", nullptr, "", "pending"},
      {"new set replaces the old", "pending", JsonMap{{"price", 2}}, {}, "", nullptr, R"({"price":2})", "pending"},
      {"exclude keeps corrections", "pending", std::nullopt, true, "", nullptr, kept, "excluded"},
      {"exclude a failed row", "failed", std::nullopt, true, "", nullptr, kept, "excluded"},
      {"bring back an excluded row", "excluded", std::nullopt, false, "", nullptr, kept, "pending"},
      {"not excluded leaves failed", "failed", std::nullopt, false, "", nullptr, kept, "failed"},
      {"nothing given", "failed", std::nullopt, std::nullopt, "", nullptr, kept, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recording the table again gives each case a fresh single row, with a new id that has to be
    // looked up. The values include flag and note because a correction may only name a column the
    // row already has.
    CVX_ASSERT_OK(repo->ReplaceForTable(
        ctx, job, "T1", {rejected(1, JsonMap{{"id", 1}, {"name", "x"}, {"price", 1.5}, {"flag", false}, {"note", ""}})},
        claim));
    const std::string id = idOf("T1", 1);
    // No condition is needed, as the table holds one row. The old update time makes any later
    // write visible: a refused call leaves it in place and a successful one moves it forward.
    exec(cvx::sprintf("UPDATE job_rejected_rows SET status=%s, override_json=%s, updated_at='2020-01-01T00:00:00Z'",
                      sqlText(c.stored), sqlText(kept)));
    auto r = repo->Update(ctx, job, id, c.corrections, c.excluded);
    if (c.refusal) {
      EXPECT_THAT(r, ErrorText(c.error));
      EXPECT_THAT(r, ErrorIs(*c.refusal));
      EXPECT_EQ(one("SELECT updated_at FROM job_rejected_rows"), "2020-01-01T00:00:00Z");
    } else {
      CVX_ASSERT_OK(r);
      EXPECT_EQ(r->Status, c.status);
      EXPECT_GT(r->UpdatedAt, fixtureTime("2020-01-01T00:00:00Z"));
      EXPECT_EQ(r->Override.empty(), c.override.empty());
    }
    EXPECT_EQ(one("SELECT override_json || '|' || status FROM job_rejected_rows"), c.override + "|" + c.status);
  }
}

TEST_F(RejectedRowTest, NumbersKeepTheirTextThroughReadsAndCorrections) {
  // Each number would change if it passed through a native type: big is above 2^64 and would lose
  // digits as a double, and the spellings 42.0 and -1.50e3 are not certain to survive.
  const std::string values = R"({"big":98765432109876543210,"id":7,"name":"x","ratio":42.0,"small":-1.50e3})";
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(7, exactMap(values))}, claim));
  EXPECT_EQ(one("SELECT values_json FROM job_rejected_rows"), values);
  const std::string id = idOf("T1", 7);

  auto row = repo->Get(ctx, job, id);
  CVX_ASSERT_OK(row);
  EXPECT_EQ(json::dump(row->Values.at("big")), "98765432109876543210");
  EXPECT_EQ(json::dump(row->Values.at("ratio")), "42.0");

  // The values read back, sent again as corrections with another column changed, keep their digits.
  JsonMap corrections = row->Values;
  // The id is a key column, and sending it back would have the whole correction refused.
  corrections.erase("id");
  corrections["name"] = "y";
  auto updated = repo->Update(ctx, job, id, corrections, std::nullopt);
  CVX_ASSERT_OK(updated);
  const std::string written = R"({"big":98765432109876543210,"name":"y","ratio":42.0,"small":-1.50e3})";
  EXPECT_EQ(one("SELECT override_json FROM job_rejected_rows"), written);
  EXPECT_EQ(json::dump(json::to_value(updated->Override)), written);
  // Excluding the row writes its corrections again, unchanged.
  CVX_ASSERT_OK(repo->Update(ctx, job, id, std::nullopt, true));
  EXPECT_EQ(one("SELECT override_json || '|' || values_json FROM job_rejected_rows"), written + "|" + values);

  // Stored text that is not a JSON object reads as no map.
  exec("UPDATE job_rejected_rows SET key_json='[1]', values_json='{bad', override_json='7'");
  // Damaged text in these columns does not fail the read. An array, broken JSON and a bare number
  // each come back as an empty map, so the row can still be fetched.
  auto damaged = repo->Get(ctx, job, id);
  CVX_ASSERT_OK(damaged);
  EXPECT_TRUE(damaged->Key.empty() && damaged->Values.empty() && damaged->Override.empty());
}

TEST_F(RejectedRowTest, ReplayTakesOnlyReplayableRowsInPendingOrFailed) {
  // Recorded in descending order, so the ascending results below come from the repository. Row 2
  // is marked as not replayable; with the statuses set next, only 1, 5 and 6 remain eligible.
  CVX_ASSERT_OK(repo->ReplaceForTable(
      ctx, job, "T1", {rejected(6), rejected(5), rejected(4), rejected(3), rejected(2, {}, false), rejected(1)},
      claim));
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T2", {rejected(1)}, claim));
  setStatus("T1", 3, "excluded");
  setStatus("T1", 4, "replayed");
  setStatus("T1", 5, "failed");
  std::vector<std::string> every;
  // Index i holds the id of T1 row i + 1, and index 6 holds the row of T2.
  for (int n = 1; n <= 6; ++n) every.push_back(idOf("T1", n));
  every.push_back(idOf("T2", 1));

  auto numbers = [&](const std::vector<std::string>& ids) {
    std::vector<std::int64_t> out;
    const auto rows = repo->ListForReplay(ctx, job, "T1", ids).value();
    for (const auto& r : rows) out.push_back(r.RowNumber);
    return out;
  };
  // An empty id list means no restriction, not an empty selection.
  EXPECT_THAT(numbers({}), ElementsAre(1, 5, 6));
  EXPECT_THAT(numbers(every), ElementsAre(1, 5, 6));
  // Naming a row does not make it eligible: these are rows 2, 3 and 4, each ruled out on its own
  // account, and one row of another table.
  EXPECT_THAT(numbers({every[1], every[2], every[3], every[6]}), IsEmpty());
  // The result follows the row number, not the order of the ids asked for.
  EXPECT_THAT(numbers({every[4], every[0]}), ElementsAre(1, 5));

  auto summaries = repo->Summaries(ctx, job);
  CVX_ASSERT_OK(summaries);
  std::vector<std::string> counted;
  for (const auto& s : *summaries)
    counted.push_back(cvx::sprintf("%s %d: %d %d %d %d, %d/%d", s.TableName, s.Total, s.Pending, s.Replayed, s.Excluded,
                                   s.Failed, s.Replayable, s.ToReplay));
  // In T1 rows 1, 2 and 6 are pending, and 3, 4 and 5 are excluded, replayed and failed. Five rows
  // are replayable, but only three are to be replayed, because row 2 counts as pending without
  // being replayable.
  EXPECT_THAT(counted, ElementsAre("T1 6: 3 1 1 1, 5/3", "T2 1: 1 0 0 0, 1/1"));
}

TEST_F(RejectedRowTest, ApplyingAReplayChangesOnlyRowsStillToReplay) {
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(1), rejected(2), rejected(3), rejected(4)}, claim));
  setStatus("T1", 2, "failed");
  setStatus("T1", 3, "excluded");
  // Gives the failed row an old error, so that the successful replay below can be seen to clear
  // it.
  exec("UPDATE job_rejected_rows SET replay_error='old' WHERE row_number=2");
  auto state = [&] {
    return queryFile(path,
                     "SELECT row_number || ' ' || status || ' ' || category || ' ' || column_name || ' ' || "
                     "recommendation || ' [' || replay_error || ']' FROM job_rejected_rows ORDER BY row_number");
  };
  // An outcome with empty fields keeps what the row had: row 1 keeps its category and column, and
  // row 4 keeps its recommendation. The excluded row 3 is left alone even though its outcome says
  // replayed, and an unknown id does not fail the batch.
  CVX_ASSERT_OK(repo->ApplyReplay(
      ctx, job,
      {
          {.ID = idOf("T1", 1), .Replayed = false, .Error = "again", .Recommendation = "other advice"},
          {.ID = idOf("T1", 2), .Replayed = true},
          {.ID = idOf("T1", 3), .Replayed = true},
          {.ID = idOf("T1", 4), .Replayed = false, .Category = "fk", .Column = "id", .Error = "e4"},
          {.ID = "no-such-row", .Replayed = true},
      }));
  EXPECT_THAT(state(), ElementsAre("1 failed type price other advice [again]", "2 replayed type price advice []",
                                   "3 excluded type price advice []", "4 failed fk id advice [e4]"));

  // A replayed row is final.
  const auto before = state();
  // The call succeeds but has no effect, whereas an update of the same row is refused with an
  // error.
  CVX_ASSERT_OK(repo->ApplyReplay(ctx, job, {{.ID = idOf("T1", 2), .Replayed = false, .Error = "x"}}));
  EXPECT_EQ(state(), before);
  EXPECT_THAT(repo->Update(ctx, job, idOf("T1", 2), std::nullopt, true), ErrorIs(ErrRejectedRowAlreadyReplayed()));
}

TEST_F(RejectedRowTest, NewerTransferTouchedTable) {
  // Jobs of model m1 in insertion order: older, the job, newer; one job of model m2 after them all.
  std::string older = insertJob("completed");
  std::string mine = insertJob("completed");
  std::string newer = insertJob("failed");
  std::string elsewhere = insertJob("completed", "NULL", "", "", 0, "m2");
  // The fixture's own job has to go first. It is claimed and running, and an active job of the
  // model counts as touching every table, which would turn the false cases below into true.
  exec(
      cvx::sprintf("DELETE FROM transfer_jobs WHERE id=%s;"
                   "INSERT INTO job_table_results (job_id, table_name, status) VALUES (%s, 'OLD', 'completed'), "
                   "(%s, 'MINE', 'completed'), (%s, 'NEW', 'failed'), (%s, 'M2', 'completed');",
                   sqlText(job), sqlText(older), sqlText(mine), sqlText(newer), sqlText(elsewhere)));

  struct Case {
    std::string job, table;
    bool want;
  };
  // A later job counts even when its table failed, as NEW shows. Results of the job itself, of an
  // older job or of another model do not count, the table name is matched with regard to case, and
  // an unknown job gives false rather than an error.
  for (const Case& c : std::vector<Case>{
           {mine, "NEW", true},
           {mine, "new", false},
           {mine, "OLD", false},
           {mine, "MINE", false},
           {mine, "M2", false},
           {newer, "NEW", false},
           {older, "MINE", true},
           {"no-such-job", "NEW", false},
       }) {
    SCOPED_TRACE(c.job + " " + c.table);
    EXPECT_THAT(repo->NewerTransferTouchedTable(ctx, c.job, c.table), IsOkAndHolds(c.want));
  }

  // Another job of the model pending or running touches every table.
  std::string busy = insertLaunchedJob();
  // The same job goes through both states, so pending must come first; the claim then moves it to
  // running.
  for (const char* status : {"pending", "running"}) {
    SCOPED_TRACE(status);
    if (std::string_view(status) == "running") {
      CVX_ASSERT_OK(jobs->ClaimExecution(ctx, busy, "runner", kLease, T0));
    }
    ASSERT_EQ(one("SELECT status FROM transfer_jobs WHERE id=" + sqlText(busy)), status);
    // No job has a result for ANY, so a true answer can come only from the active job. The other
    // model is unaffected, and the active job does not count against itself.
    EXPECT_THAT(repo->NewerTransferTouchedTable(ctx, newer, "ANY"), IsOkAndHolds(true));
    EXPECT_THAT(repo->NewerTransferTouchedTable(ctx, elsewhere, "ANY"), IsOkAndHolds(false));
    EXPECT_THAT(repo->NewerTransferTouchedTable(ctx, busy, "ANY"), IsOkAndHolds(false));
  }
}

TEST_F(RejectedRowTest, DeletingTheJobDeletesItsRows) {
  CVX_ASSERT_OK(repo->ReplaceForTable(ctx, job, "T1", {rejected(1)}, claim));
  // A fatal assertion inside the helper would only leave the helper; this wrapper ends the test
  // too, so the count is not checked after a failed deletion.
  ASSERT_NO_FATAL_FAILURE(deleteJobThroughStore(job));
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_rejected_rows"), "0");
}

}  // namespace
}  // namespace cvx::store
