// Job records: status changes, cancellations, table results with busy retries, reads and history.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "store/job_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace testing;
using namespace std::chrono_literals;

using JobRecordTest = JobStoreTest;

// The plain form is "2024-05-01 10:00:00": ten date characters, a space at index 10 and 19
// characters in all, while "2024-05-01T10:00:00Z" has 20. The length is tested before s[10] is
// read. The time must also lie within the last minute, which shows that it came from the clock and
// not from a fixture constant such as T0.
bool isPlainTime(const std::string& s) {
  auto t = parse_store(s);
  return s.size() == 19 && s[10] == ' ' && t && *t <= cvx::now() && cvx::now() - *t < 1min;
}

// Runs 15 pairs of a final state and a requested one, including "failed" to "failed". The request
// must succeed without touching the row, so a late report from a runner is no error.
TEST_F(JobRecordTest, StatusChangesNeverLeaveAFinalState) {
  // Owner and fence match what insertJob writes below, so it is the final state that stops the
  // change and not a foreign claim.
  const domain::ExecutionClaim claim{"runner-a", 1, {}};
  for (std::string final : {"completed", "failed", "cancelled", "partial", "interrupted"}) {
    for (std::string to : {"running", "failed", "pending"}) {
      std::string id = insertJob(final, "'2024-05-01 10:00:00'", "", "runner-a", 1);
      // The whole row is compared, so a rewritten time or a cleared claim would show up as well as
      // a changed status.
      std::string before = row(id);
      auto r = jobs->UpdateStatus(ctx, id, to, claim);
      EXPECT_TRUE(r) << final << " -> " << to << ": " << r.error().text();
      EXPECT_EQ(row(id), before) << final << " -> " << to;
    }
  }
  // An unknown id is an error, unlike a final state, which is answered with success.
  auto missing = jobs->UpdateStatus(ctx, "nope", "running", claim);
  ASSERT_THAT(missing, ErrorText("jobs: not found: nope"));
}

TEST_F(JobRecordTest, StatusChangesOfARunningJobWriteThePlainTimes) {
  std::string id = insertLaunchedJob();
  // The claim gets the fixed time T0, while UpdateStatus takes no time. A recent started_at
  // therefore proves that the change to "running" wrote it.
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "running", *claim));
  EXPECT_TRUE(isPlainTime(one("SELECT started_at FROM transfer_jobs WHERE id=" + sqlText(id))));
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "completed", *claim));
  auto done = one("SELECT status, completed_at FROM transfer_jobs WHERE id=" + sqlText(id));
  // "completed|" is ten characters long, so the first ten hold the status with its separator and
  // the rest is completed_at.
  EXPECT_EQ(done.substr(0, 10), "completed|");
  EXPECT_TRUE(isPlainTime(done.substr(10))) << done;
  // The claim still matches, yet the second final status is dropped: success is returned and
  // "completed" stays.
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "failed", *claim));
  EXPECT_EQ(one("SELECT status FROM transfer_jobs WHERE id=" + sqlText(id)), "completed");
}

TEST_F(JobRecordTest, RunningTotalsAndTableCountsAreStoredAndReadBack) {
  std::string id = insertLaunchedJob();
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "running", *claim));
  // Rows so far are written while the job runs and read in the detail and the list alike.
  CVX_ASSERT_OK(jobs->UpdateRunningTotals(ctx, id, 120, 100, *claim));
  EXPECT_EQ(jobs->GetByID(ctx, id)->TotalRowsWritten, 100);
  // front() is this job because the fixture rows contain no jobs and the test inserts just one.
  EXPECT_EQ(jobs->ListRecent(ctx, 5)->front().TotalRowsRead, 120);
  // The counts are written before the final status, while the job is still running.
  CVX_ASSERT_OK(jobs->UpdateTableCounts(ctx, id, 3, 1, *claim));
  ASSERT_TRUE(jobs->UpdateStatus(ctx, id, "partial", *claim));
  // Once final, the rows so far no longer change it; the counts are read back.
  CVX_ASSERT_OK(jobs->UpdateRunningTotals(ctx, id, 999, 999, *claim));
  // The late totals of 999 were accepted without an error, but the stored 100 must remain.
  auto after = jobs->GetByID(ctx, id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TotalRowsWritten, 100);
  EXPECT_EQ(after->TablesSucceeded, 3);
  EXPECT_EQ(after->TablesFailed, 1);
  EXPECT_EQ(jobs->ListRecent(ctx, 5)->front().TablesSucceeded, 3);
  // Another claim writes nothing.
  const domain::ExecutionClaim other{"runner-b", 9, {}};
  // A foreign claim gets an error here, whereas late totals under the right claim were dropped
  // silently. Callers can thus tell a lost claim from a finished job.
  EXPECT_FALSE(jobs->UpdateTableCounts(ctx, id, 0, 0, other));
  EXPECT_EQ(jobs->GetByID(ctx, id)->TablesFailed, 1);
}

TEST_F(JobRecordTest, CancellationsAndAbortsChangeOnlyTheExpectedState) {
  // Pending: cancelled (or failed with the summary) together with its dispatch row.
  std::string p1 = insertLaunchedJob(), p2 = insertLaunchedJob(), p3 = insertLaunchedJob();
  // The answer has two layers: the Result says whether the call worked, and the bool inside
  // whether a job was changed.
  ASSERT_EQ(jobs->CancelPending(ctx, p1).value(), true);
  auto cancelled = one("SELECT status, completed_at FROM transfer_jobs WHERE id=" + sqlText(p1));
  EXPECT_EQ(cancelled.substr(0, 10), "cancelled|");
  EXPECT_TRUE(isPlainTime(cancelled.substr(10))) << cancelled;
  const std::string summary =
      "Instantané d'exécution incomplet : la reprise directe est indisponible — relancez depuis le modèle.";
  ASSERT_EQ(jobs->AbortUnlaunchablePending(ctx, p2, summary).value(), true);
  EXPECT_EQ(one("SELECT status, error_summary FROM transfer_jobs WHERE id=" + sqlText(p2)), "failed|" + summary);
  ASSERT_EQ(jobs->AbortUnlaunchablePending(ctx, p3, "").value(), true);
  // An empty summary is stored as NULL and not as empty text; queryOne prints that as "NULL".
  EXPECT_EQ(one("SELECT error_summary FROM transfer_jobs WHERE id=" + sqlText(p3)), "NULL");
  // insertLaunchedJob queued one row per job, so this count would be 3 had the rows been left
  // behind. A row that stayed could still be taken for a launch.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id IN (" + sqlText(p1) + "," + sqlText(p2) + "," +
                sqlText(p3) + ")"),
            "0");

  // Other states answer false and stay.
  std::string running = insertLaunchedJob();
  // Claiming moves the job from pending to running, so the two calls for pending jobs must now
  // refuse it.
  ASSERT_TRUE(jobs->ClaimExecution(ctx, running, "runner-a", kLease, T0));
  std::string before = row(running);
  EXPECT_EQ(jobs->CancelPending(ctx, running).value(), false);
  EXPECT_EQ(jobs->AbortUnlaunchablePending(ctx, running, "x").value(), false);
  // Job p1 was cancelled above, so this covers the opposite case: a cancellation of a running job
  // that meets a final one.
  EXPECT_EQ(jobs->CancelRunning(ctx, p1).value(), false);
  EXPECT_EQ(row(running), before);
  EXPECT_EQ(jobs->CancelRunning(ctx, running).value(), true);
  // Cancelling leaves owner and fence in place, since the runner may still be working;
  // ReleaseExecution later needs them to match.
  EXPECT_EQ(one("SELECT status, execution_owner, execution_fence FROM transfer_jobs WHERE id=" + sqlText(running)),
            "cancelled|runner-a|1");

  // Unknown jobs.
  EXPECT_THAT(jobs->CancelPending(ctx, "nope"), ErrorText("jobs: not found: nope"));
  EXPECT_THAT(jobs->CancelRunning(ctx, "nope"), ErrorText("jobs: not found: nope"));
  // Unlike the two cancellations, this call answers false for an unknown job instead of giving an
  // error.
  EXPECT_EQ(jobs->AbortUnlaunchablePending(ctx, "nope", "x").value(), false);
}

TEST_F(JobRecordTest, ACancellationWhoseDispatchRowCannotGoChangesNothing) {
  std::string a = insertLaunchedJob(), b = insertLaunchedJob();
  // The trigger is stored in the file's schema, so it also acts on the store's own connection. It
  // makes the dispatch row's deletion fail after the call has already begun its work on the job.
  exec("CREATE TRIGGER keep_outbox BEFORE DELETE ON job_dispatch_outbox BEGIN SELECT RAISE(ABORT, 'outbox kept'); END");
  std::string beforeA = row(a), beforeB = row(b);
  auto cancel = jobs->CancelPending(ctx, a);
  // The prefix names the outbox step, which shows that the failure came from the deletion and not
  // from the status change.
  ASSERT_THAT(cancel, HasErrorText(StartsWith("jobs: cancel pending outbox: ")));
  auto abort = jobs->AbortUnlaunchablePending(ctx, b, "x");
  ASSERT_THAT(abort, HasErrorText(StartsWith("jobs: abort unlaunchable pending outbox: ")));
  // Unchanged rows show that status change and deletion form one transaction. Otherwise a job
  // could be cancelled while its dispatch row still waits in the queue.
  EXPECT_EQ(row(a), beforeA);
  EXPECT_EQ(row(b), beforeB);
  // The store's connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(jobs->ClaimExecution(ctx, a, "runner-a", kLease, T0));
}

// Adds a claimed running job and a filled-in result to the store fixture, plus the means to make
// the database busy for a chosen time.
class TableResultTest : public JobStoreTest {
 protected:
  // The base SetUp must come first: it creates the store, the model rows and the `jobs` repository
  // that the following lines use.
  void SetUp() override {
    JobStoreTest::SetUp();
    id = insertLaunchedJob();
    claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0).value();
    result.JobID = id;
    result.TableName = "CLIENT";
    result.Status = "failed";
    result.RowsRead = 10;
    result.RowsWritten = 7;
    result.DurationMs = 55;
    result.ErrorMessage = "ligne 8 refusée";
  }
  // Holds the file's write lock from another connection for `hold`, from a thread of its own.
  std::jthread holdWriteLock(std::chrono::milliseconds hold) {
    // Shared between this function and the thread, so the flag lives until the last of them has
    // finished with it.
    auto locked = std::make_shared<std::atomic<bool>>(false);
    // The thread reads `path` through `this`, so it must end before the fixture does. The jthread
    // joins when the caller's variable goes out of scope.
    std::jthread t([this, hold, locked] {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
      // block nobody. The flag is set only after this call.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      *locked = true;
      std::this_thread::sleep_for(hold);
      // Nothing was written in the transaction, so the commit merely gives the lock back.
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    while (!*locked) std::this_thread::yield();
    // Returned once the flag is set, so the caller's next write meets a held lock and does not
    // race the thread's start.
    return t;
  }
  // busy_timeout belongs to a connection and not to the file, so it is set through a lease on the
  // store. Through execFile it would vanish with that helper's connection. Each attempt now waits
  // about 40 ms for the lock.
  void shortenBusyTimeout() {
    auto lease = store->lease(ctx);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->exec(ctx, "PRAGMA busy_timeout=40"));
  }
  std::string id;
  domain::ExecutionClaim claim;
  domain::JobTableResult result;
};

TEST_F(TableResultTest, StoresTheResultWithANewIDAndReadsItBack) {
  // A caller's ID must not be used: the same result is added twice below, and both rows need an ID
  // of their own.
  result.ID = "ignored";
  result.TargetDisplayName = "appdb.public.client";
  ASSERT_TRUE(jobs->AddTableResult(ctx, result, claim));
  ASSERT_TRUE(jobs->AddTableResult(ctx, result, claim));
  auto job = jobs->GetByID(ctx, id);
  CVX_ASSERT_OK(job);
  ASSERT_EQ(job->TableResults.size(), 2u);
  const auto& t = job->TableResults[0];
  // 32 characters is also the length of the schema's default key, 16 random bytes written in hex.
  EXPECT_EQ(t.ID.size(), 32u);
  EXPECT_NE(t.ID, job->TableResults[1].ID);
  EXPECT_EQ(t.JobID, id);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.RowsWritten, 7);
  EXPECT_EQ(t.ErrorMessage, "ligne 8 refusée");
  EXPECT_EQ(t.TargetDisplayName, "appdb.public.client");
  // Fields left unset in the result are stored as NULL and not as empty text. Either row will do
  // for LIMIT 1, since both came from the same result.
  EXPECT_EQ(one("SELECT error_sql IS NULL, target_catalog IS NULL FROM job_table_results LIMIT 1"), "1|1");
}

TEST_F(TableResultTest, AStatusOutsideTheSchemaIsRefusedAtOnce) {
  // 'partial' is a valid status for a job but not for a table result, so the table's CHECK refuses
  // it.
  result.Status = "partial";
  auto started = std::chrono::steady_clock::now();
  auto r = jobs->AddTableResult(ctx, result, claim);
  ASSERT_FALSE(r);
  // A constraint error would fail again on each try, so no retry pause may be spent on it. The
  // limit lies far below the 350 ms that the pauses of a full retry take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_THAT(r, HasErrorText(StartsWith("jobs: insert table result: ")));
  EXPECT_THAT(r, HasErrorText("CHECK constraint failed"));
  EXPECT_FALSE(isSQLiteBusy(r.error()));
}

TEST_F(TableResultTest, ABusyDatabaseIsRetriedAndThenGivenUp) {
  // Without this, a single attempt could wait inside SQLite for the whole time the lock is held,
  // and the retries would never be reached.
  shortenBusyTimeout();
  {
    // Held past the first attempt and its pause: a later attempt lands.
    auto holder = holdWriteLock(150ms);
    auto started = std::chrono::steady_clock::now();
    auto r = jobs->AddTableResult(ctx, result, claim);
    CVX_ASSERT_OK(r);
    // The clock starts a little after the lock was taken, so slightly less than 150 ms can be
    // measured; the bound allows 10 ms for that.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  }
  // The holder has been joined at the end of the block, so the lock is free again. One row means
  // that the failed attempts left nothing behind and the retry did not insert twice.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_results"), "1");
  {
    // Held past all four attempts (4 x 40 ms waits and 350 ms of pauses).
    auto holder = holdWriteLock(1500ms);
    // Four waits of 40 ms and 350 ms of pauses make about 510 ms, well inside the 1500 ms for
    // which the lock is held.
    auto started = std::chrono::steady_clock::now();
    auto r = jobs->AddTableResult(ctx, result, claim);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // The busy error must stay recognisable under the added prefix, so that callers can tell a
    // locked database from a refused row.
    EXPECT_TRUE(isSQLiteBusy(r.error())) << r.error().text();
    EXPECT_THAT(r, HasErrorText(StartsWith("jobs: insert table result: ")));
    EXPECT_GE(took, 350ms);  // the three pauses: four attempts were made
    // Ending before 1400 ms shows that the call gave up while the lock was still held, and did not
    // merely wait for its release.
    EXPECT_LT(took, 1400ms);
  }
  // Still the one row of the first block: giving up stored nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_results"), "1");
}

TEST_F(JobRecordTest, GetByIDReadsTheWholeRecord) {
  std::string id = insertLaunchedJob();
  auto claim = jobs->ClaimExecution(ctx, id, "runner-a", kLease, T0).value();
  // The effect begins one second into the 30-second lease. The later time lets the heartbeat,
  // 10:00:01, be told from the start, 10:00:00, and the lease end, 10:00:30.
  ASSERT_TRUE(effects->Begin(ctx, id, "runner-a", 1, "action", "CREATE_SCHEMA:h:0", R"({"state":"intent"})", T0 + 1s));
  exec(
      "UPDATE transfer_jobs SET audit_snapshot_json='{\"model_name\":\"model\",\"max_concurrency\":2,"
      "\"batch_size\":500,\"tables\":[{\"table_name\":\"CLIENT\",\"create_table\":true,\"preserve_indexes\":false}]}'"
      " WHERE id=" +
      sqlText(id));
  std::vector<domain::JobTableVerification> checks{{.TableName = "CLIENT",
                                                    .Status = "failed",
                                                    .SourceCount = 3,
                                                    .TargetCount = 2,
                                                    .Difference = 1,
                                                    .KeyColumn = "ID",
                                                    .SourceKeyMin = 1}};
  ASSERT_TRUE(jobs->UpdateVerification(ctx, id, checks, claim));
  ASSERT_TRUE(jobs->UpdateResults(ctx, id, 3, 2, 40, "une ligne refusée", claim));

  auto job = jobs->GetByID(ctx, id);
  CVX_ASSERT_OK(job);
  // fixturePlan gives the same values on each call, so this plan has the same hash as the one the
  // job was launched with.
  auto plan = fixturePlan();
  // No UpdateStatus was called: the claim alone made the job running and set its start to T0.
  EXPECT_EQ(job->Status, "running");
  EXPECT_EQ(job->ModelID, "m1");
  EXPECT_EQ(job->TriggeredBy, "manual");
  EXPECT_EQ(job->StartedAt, T0);
  EXPECT_FALSE(job->CompletedAt);
  EXPECT_EQ(job->TotalRowsWritten, 2);
  EXPECT_EQ(job->ErrorSummary, "une ligne refusée");
  ASSERT_TRUE(job->AuditSnapshot);
  EXPECT_EQ(job->AuditSnapshot->BatchSize, 500);
  ASSERT_TRUE(job->AuditSnapshot->Tables);
  EXPECT_EQ(job->AuditSnapshot->Tables->at(0).TableName, "CLIENT");
  ASSERT_EQ(job->Verifications.size(), 1u);
  EXPECT_EQ(job->Verifications[0].KeyColumn, "ID");
  EXPECT_EQ(job->Verifications[0].SourceKeyMin, 1);
  ASSERT_TRUE(job->ExecutionSnapshot);
  EXPECT_EQ(job->ExecutionSnapshot->DestinationPlanHash, plan.Hash);
  // Recomputed from the plan hash, model m1 and version 5, the same inputs that insertLaunchedJob
  // used.
  EXPECT_EQ(job->ExecutionSnapshot->ResumeFingerprint, resumeFingerprint(plan.Hash, "m1", kFixtureModelVersion));
  EXPECT_EQ(job->ExecutionSnapshot->TargetConnectionRevision, kFixtureTargetRevision);
  EXPECT_EQ(job->ExecutionSnapshot->LauncherContractVersion, 14);
  ASSERT_TRUE(job->ExecutionSnapshot->ResolvedDestination);
  // Dumping the parsed destination must give back the sealed text exactly; a changed key order or
  // number format would fail here.
  EXPECT_EQ(json::dump(*job->ExecutionSnapshot->ResolvedDestination),
            assurance::MarshalExecutionSnapshot(plan).value());
  // The launch wrote 0 for the runner's contract version, so the 14 comes from the claim.
  EXPECT_EQ(job->RunnerContractVersion, 14);
  EXPECT_EQ(job->ExecutionOwner, "runner-a");
  EXPECT_EQ(job->ExecutionFence, 1);
  EXPECT_EQ(job->ExecutionLeaseUntil, T0 + kLease);
  EXPECT_EQ(job->HeartbeatAt, T0 + 1s);
  EXPECT_EQ(job->EffectPhase, "action");
  EXPECT_EQ(job->EffectMarker, "CREATE_SCHEMA:h:0");
  ASSERT_TRUE(job->ExecutionCheckpoint);
  EXPECT_EQ(json::dump(*job->ExecutionCheckpoint), R"({"state":"intent"})");

  // An empty verification list is stored as [] and read as none; a plain job has no execution snapshot.
  ASSERT_TRUE(jobs->UpdateVerification(ctx, id, {}, claim));
  EXPECT_EQ(one("SELECT verification_json FROM transfer_jobs WHERE id=" + sqlText(id)), "[]");
  EXPECT_TRUE(jobs->GetByID(ctx, id)->Verifications.empty());
  auto plain = jobs->GetByID(ctx, insertJob("failed", "'2024-05-01 10:00:00'"));
  CVX_ASSERT_OK(plain);
  // insertJob fills none of the launch columns, so there is nothing to build a snapshot from and
  // the field stays empty.
  EXPECT_FALSE(plain->ExecutionSnapshot);
  EXPECT_FALSE(plain->AuditSnapshot);  // stored {}
  EXPECT_EQ(plain->EffectPhase, "none");
  EXPECT_THAT(jobs->GetByID(ctx, "nope"), ErrorText("jobs: not found: nope"));
}

TEST_F(JobRecordTest, StoredTextsThatDoNotDecodeFailTheReads) {
  struct Case {
    std::string set, text;
  };
  // Each case damages one column of an otherwise readable job, so the error prefix must name that
  // very column.
  for (const Case& c : std::vector<Case>{
           {"audit_snapshot_json='not json'", "jobs: decode audit snapshot: "},
           {"verification_json='{'", "jobs: decode verifications: "},
           {"started_at='01/05/2024'", "jobs: decode started_at: invalid SQLite timestamp \"01/05/2024\""},
           {"completed_at='x'", "jobs: decode completed_at: "},
           {"execution_lease_until='x'", "jobs: decode execution lease: "},
           {"heartbeat_at='x'", "jobs: decode execution heartbeat: "},
           {"triggered_by=NULL", "jobs: get by id: "},
       }) {
    std::string id = insertJob("failed");
    exec("PRAGMA ignore_check_constraints=ON; UPDATE transfer_jobs SET " + c.set + " WHERE id=" + sqlText(id));
    auto r = jobs->GetByID(ctx, id);
    ASSERT_FALSE(r) << c.set;
    // Compares the start alone, because the rest can be wording from the JSON or time parser.
    EXPECT_THAT(r, HasErrorText(StartsWith(c.text)));
    // The part below updates and lists the whole table, so a damaged row left over from a case
    // would mix into those reads.
    exec("DELETE FROM transfer_jobs WHERE id=" + sqlText(id));
  }
  insertJob("failed");
  exec("UPDATE transfer_jobs SET audit_snapshot_json='not json'");
  // One undecodable row fails the whole list; it is not skipped, so the caller never gets a list
  // that is silently short.
  EXPECT_THAT(jobs->GetHistory(ctx, "m1", 1, 20), HasErrorText(StartsWith("jobs: decode audit snapshot: ")));
  EXPECT_THAT(jobs->ListRecent(ctx, 5), HasErrorText(StartsWith("jobs: decode audit snapshot: ")));
  // The audit text is made readable again, so the start time is now the value that fails. The
  // three reads use different prefixes for it: "started_at", "history started_at" and "recent
  // started_at".
  exec("UPDATE transfer_jobs SET audit_snapshot_json='{}', started_at='x'");
  EXPECT_THAT(jobs->GetHistory(ctx, "m1", 1, 20), HasErrorText(StartsWith("jobs: decode history started_at: ")));
  EXPECT_THAT(jobs->ListRecent(ctx, 5), HasErrorText(StartsWith("jobs: decode recent started_at: ")));
}

TEST_F(JobRecordTest, HistoryIsOrderedByTimeWhateverTheStoredForm) {
  // As texts "2024-05-01T01:00:00Z" sorts after "2024-05-01 23:00:00"; as times it is 22 hours earlier.
  std::string late = insertJob("completed", "'2024-05-01 23:00:00'");
  std::string early = insertJob("failed", "'2024-05-01T01:00:00Z'");
  std::string middle = insertJob("partial", "'2024-05-01T12:30:00.5Z'");
  // No start time is given, so the column is NULL; such a job comes last in the history.
  std::string never = insertJob("cancelled");
  std::string latest = insertJob("interrupted", "'2024-05-02 00:00:00'");
  // The newest job of all belongs to m2. It must stay out of m1's history and its count, but lead
  // the list across models.
  insertJob("completed", "'2030-01-01 00:00:00'", "", "", 0, "m2");

  auto ids = [](const std::vector<domain::TransferJob>& js) {
    std::vector<std::string> out;
    for (const auto& j : js) out.push_back(j.ID);
    return out;
  };
  // Page 0 and size 0 are accepted and give the first page, with room for all five jobs.
  auto all = jobs->GetHistory(ctx, "m1", 0, 0);
  CVX_ASSERT_OK(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{latest, late, middle, early, never}));
  // The half second is kept when read back, and the next check shows that a stored time without a
  // zone is taken as UTC.
  EXPECT_EQ((*all)[2].StartedAt, fixtureTime("2024-05-01T12:30:00.5Z"));
  EXPECT_EQ((*all)[1].StartedAt, fixtureTime("2024-05-01T23:00:00Z"));
  EXPECT_FALSE((*all)[4].StartedAt);
  // With two per page the five jobs split into latest and late, middle and early, then never. Page
  // 2 therefore skips two, and page 3 holds a single job.
  EXPECT_EQ(ids(jobs->GetHistory(ctx, "m1", 2, 2).value()), (std::vector<std::string>{middle, early}));
  EXPECT_EQ(ids(jobs->GetHistory(ctx, "m1", 3, 2).value()), (std::vector<std::string>{never}));
  EXPECT_EQ(jobs->CountHistory(ctx, "m1").value(), 5);
  EXPECT_EQ(jobs->CountHistory(ctx, "m0").value(), 0);

  auto recent = jobs->ListRecent(ctx, 3);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 3u);
  // Index 0 is the m2 job of 2030, so the newest job of m1 comes second.
  EXPECT_EQ((*recent)[1].ID, latest);
  // A limit of 0 does not mean an empty list: all six jobs come back, five of m1 and one of m2.
  EXPECT_EQ(jobs->ListRecent(ctx, 0)->size(), 6u);
}

TEST_F(JobRecordTest, ClearingHistoryRemovesFinishedChainsAndKeepsLiveOrOpenJobs) {
  // A chain of three finished retries, removed from its last child up.
  std::string root = insertJob("failed");
  // The third argument is the parent, so the links run from retry2 to retry1 to root. A parent
  // cannot go while a child still refers to it, so clearing must work from the end of the chain.
  std::string retry1 = insertJob("failed", "NULL", root);
  std::string retry2 = insertJob("completed", "NULL", retry1);
  exec("INSERT INTO job_table_results (id, job_id, table_name, status) VALUES ('r1', " + sqlText(retry2) +
       ", 'CLIENT', 'completed')");
  exec("INSERT INTO job_dispatch_outbox (job_id, state, attempts, updated_at) VALUES (" + sqlText(root) +
       ", 'dispatched', 1, '2024-05-01T00:00:00Z')");
  // Kept: a failed parent of a partial retry, a finished job under a live lease, open jobs.
  std::string parent = insertJob("failed");
  // A partial job accepts no further status change, yet clearing keeps it, and its parent has to
  // stay with it.
  std::string partial = insertJob("partial", "NULL", parent);
  std::string leased = insertJob("completed");
  // The lease end is computed from the current time, so it stays in the future whenever the test
  // runs. It is written with T and Z, the expired one below with a space, so both forms must be
  // compared as times.
  exec("UPDATE transfer_jobs SET execution_lease_until=strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hour') WHERE id=" +
       sqlText(leased));
  std::string expired = insertJob("interrupted");
  exec("UPDATE transfer_jobs SET execution_lease_until='2024-05-01 10:00:00' WHERE id=" + sqlText(expired));
  std::string blankLease = insertJob("cancelled");
  // A lease of blanks counts as no lease, so this job is cleared.
  exec("UPDATE transfer_jobs SET execution_lease_until='  ' WHERE id=" + sqlText(blankLease));
  std::string pending = insertLaunchedJob();
  std::string running = insertLaunchedJob();
  // Claimed at the fixed T0, so its lease may have run out long ago; the job is kept because it is
  // running.
  ASSERT_TRUE(jobs->ClaimExecution(ctx, running, "runner-a", kLease, T0));

  ASSERT_TRUE(jobs->DeleteClearableHistory(ctx));
  auto left = queryFile(path, "SELECT id FROM transfer_jobs ORDER BY id");
  std::vector<std::string> kept{parent, partial, leased, pending, running};
  // The ids are generated and have no order of their own, so the expected ones are sorted to match
  // the query's ORDER BY.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  // The result of retry2 went together with its job.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_table_results"), "0");
  // The dispatch row of the cleared root stays: clearing the history removes jobs and not their
  // outbox rows.
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id=" + sqlText(root)), "1");
}

// A job that its execution has ended is cleared at once, whatever time its lease had left; a running job,
// and a cancelled one whose execution has not yet let go, keep their lease.
TEST_F(JobRecordTest, AnEndedExecutionLeavesItsJobClearableAtOnce) {
  // Claims at the current time and not at T0, so each lease really has about 30 seconds left when
  // the history is cleared. With T0 the leases might have expired, and the test would prove
  // nothing.
  auto claimNow = [&](const std::string& id) {
    auto c = jobs->ClaimExecution(ctx, id, "runner-a", kLease, cvx::now());
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(domain::ExecutionClaim{});
  };
  std::string completed = insertLaunchedJob(), failed = insertLaunchedJob(), running = insertLaunchedJob();
  std::map<std::string, domain::ExecutionClaim> claims;
  for (const auto& [id, status] : {std::pair{completed, "completed"}, {failed, "failed"}, {running, "running"}}) {
    claims[id] = claimNow(id);
    // The change to "completed" or "failed" also ends the lease, while "running" leaves it in
    // force.
    CVX_ASSERT_OK(jobs->UpdateStatus(ctx, id, status, claims[id]));
  }
  std::string cancelled = insertLaunchedJob();
  claims[cancelled] = claimNow(cancelled);
  // Unlike a final status reported by the runner itself, a cancellation from outside leaves the
  // lease alone, so the job must survive the first clearing.
  ASSERT_EQ(jobs->CancelRunning(ctx, cancelled).value(), true);
  CVX_ASSERT_OK(jobs->DeleteClearableHistory(ctx));
  auto left = [&] {
    auto ids = queryFile(path, "SELECT id FROM transfer_jobs");
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The ids are generated, so min and max put the two expected ones into the sorted order that
  // left() returns.
  EXPECT_EQ(left(), (std::vector<std::string>{std::min(running, cancelled), std::max(running, cancelled)}));

  // Released under another claim, or while still running: nothing changes.
  std::string before = row(cancelled);
  // One call has the wrong owner with the right fence, the next the right owner with a fence one
  // too high, so both parts must match. A mismatch returns success and changes nothing.
  CVX_ASSERT_OK(jobs->ReleaseExecution(ctx, cancelled, {"runner-b", claims[cancelled].Fence, {}}, cvx::now()));
  CVX_ASSERT_OK(jobs->ReleaseExecution(ctx, cancelled, {"runner-a", claims[cancelled].Fence + 1, {}}, cvx::now()));
  EXPECT_EQ(row(cancelled), before);
  before = row(running);
  // Even the right claim cannot release a job that is still running; it needs a final status
  // first.
  CVX_ASSERT_OK(jobs->ReleaseExecution(ctx, running, claims[running], cvx::now()));
  EXPECT_EQ(row(running), before);
  // Released by its own execution once it has stopped: cleared.
  CVX_ASSERT_OK(jobs->ReleaseExecution(ctx, cancelled, claims[cancelled], cvx::now()));
  CVX_ASSERT_OK(jobs->DeleteClearableHistory(ctx));
  // Only the release made the cancelled job clearable: its status had been final since
  // CancelRunning.
  EXPECT_EQ(left(), std::vector<std::string>{running});
}

}  // namespace
}  // namespace cvx::store
