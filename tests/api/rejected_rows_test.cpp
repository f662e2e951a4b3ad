// The rejected-row endpoints through the server on a real store, with a scripted replayer: paging, corrections
// and their refusals, the replay's gates in order and its one-at-a-time rule, and the CSV export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "api/handlers/rejected_rows.hpp"
#include "base/format.hpp"
#include "catalog_records.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using cvx::testing::AnswerCase;
using cvx::testing::JSONAnswer;
using ReplayFn = std::function<Result<std::vector<domain::RejectedRowReplayResult>>(
    const Context&, const domain::TransferJob&, const std::string&, const std::vector<domain::RejectedRow>&)>;

// Hands each replay to whatever function the running test has put in script, so one API can see a
// success, a refusal or a blocked replay in turn. script must be set before a request reaches
// Replay, because calling an empty std::function throws.
class ScriptedReplayer final : public RejectedRowReplayer {
 public:
  Result<std::vector<domain::RejectedRowReplayResult>> Replay(const Context& ctx, const domain::TransferJob& job,
                                                              const std::string& table,
                                                              const std::vector<domain::RejectedRow>& rows) override {
    // Counted before the script runs, so a call whose script blocks or reports a failure is still
    // counted.
    calls++;
    return script(ctx, job, table, rows);
  }
  ReplayFn script;
  // Atomic because a request sent from a second thread can reach Replay while the test's own
  // thread is still running.
  std::atomic<int> calls = 0;
};

// The review routes live beside the transfer handler's; these tests never call its own.
class AbsentTransfers final : public TransferHandler {
 public:
  Response ListJobs(Request&) override { return {}; }
  Response StartJob(Request&) override { return {}; }
  Response GetJob(Request&) override { return {}; }
  Response CancelJob(Request&) override { return {}; }
  Response TargetResultSchema(Request&) override { return {}; }
  Response TargetResultPreview(Request&) override { return {}; }
  Response ClearHistory(Request&) override { return {}; }
  Response RetryJob(Request&) override { return {}; }
  Response RetryFailed(Request&) override { return {}; }
  Response ReplayJob(Request&) override { return {}; }
  Response DryRunTransfer(Request&) override { return {}; }
  Response ModelHistory(Request&) override { return {}; }
};

// Quotes a value as an SQL literal by doubling its single quotes, so it's becomes 'it''s'. The
// helpers below build whole statements as text, and an undoubled quote would end the literal
// early.
std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Builds the expected refusal body through the JSON library, so quotes and accents in the message
// are encoded by the library and not by hand.
std::string StableError(std::string_view error, std::string_view code) {
  json::Json j = json::Json::object();
  j["error"] = error;
  j["code"] = code;
  return json::dump(j);
}

// Gives each test a fresh store holding one model and one completed job, with the handler under
// test wired to a replayer the test can reprogram.
class RejectedRowEndpoints : public ::testing::Test {
 protected:
  // The order follows the references: the model needs both connection ids, and addJob reads model,
  // so the job comes last. base() is usable only once job is set.
  void SetUp() override {
    std::string src = cvx::testing::AddConnection(data, "source", "sqlite");
    std::string dst = cvx::testing::AddConnection(data, "dest", "postgresql");
    model = cvx::testing::AddModel(data, "M", src, dst);
    auto repo = store::NewRejectedRowRepository(data.store());
    CVX_ASSERT_OK(repo);
    replayer = std::make_shared<ScriptedReplayer>();
    // The default script reports success for each row it was given. Tests that need another
    // outcome assign their own script.
    replayer->script = [](const Context&, const domain::TransferJob&, const std::string&,
                          const std::vector<domain::RejectedRow>& rows) {
      std::vector<domain::RejectedRowReplayResult> out;
      for (const auto& r : rows) out.push_back({.ID = r.ID, .Replayed = true});
      return Result<std::vector<domain::RejectedRowReplayResult>>(out);
    };
    RouterConfig config;
    config.TransferHandler = std::make_shared<AbsentTransfers>();
    // The handler shares ownership of the same replayer object the fixture keeps, which is why
    // assigning replayer->script later changes what the next request does.
    config.RejectedRowHandler =
        NewRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository>(std::move(*repo)),
                              std::make_shared<store::JobRepository>(data.store()), replayer, log.logger());
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
    job = addJob("completed");
  }

  // Runs one statement straight on the store, bypassing the endpoints. The lease is a local and
  // ends with the call, so it is not held while the test sends its next request.
  void exec(const std::string& sql) {
    auto lease = data.store()->lease(Context{});
    CVX_ASSERT_OK(lease);
    CVX_ASSERT_OK(lease->exec(Context{}, sql));
  }
  // The counter is raised before use: SetUp's job is job-1 and the next one a test adds is job-2.
  // All jobs belong to the same model, which the newer-transfer gate depends on.
  std::string addJob(const std::string& status) {
    std::string id = "job-" + std::to_string(++jobs);
    exec(cvx::sprintf("INSERT INTO transfer_jobs (id, model_id, status) VALUES (%s, %s, %s)", SqlText(id),
                      SqlText(model), SqlText(status)));
    return id;
  }
  // A refused row of table T keyed by id = number; returns its id.
  std::string addRow(const std::string& jobID, std::int64_t number, const std::string& values,
                     const std::string& status = "pending", const std::string& override = "",
                     const std::string& table = "T", const std::string& column = "price",
                     const std::string& category = "invalid_number", const std::string& replayError = "") {
    // The id joins job, table and number, as in job-1-T-1. The same number may be reused in
    // another table, but repeating all three would produce the same id twice.
    std::string id = cvx::sprintf("%s-%s-%d", jobID, table, number);
    // The arguments must keep the order of the placeholders, where category precedes column and
    // override precedes the replay error. key_json names id as the key column, which the key
    // correction test relies on, and replayable is fixed at 1, so status is what decides whether a
    // row can be picked.
    exec(cvx::sprintf(
        "INSERT INTO job_rejected_rows (id, job_id, table_name, row_number, key_json, values_json, category, "
        "column_name, error, recommendation, replayable, status, override_json, replay_error, created_at, "
        "updated_at) VALUES (%s, %s, %s, %d, %s, %s, %s, %s, 'refused', 'Corrigez', 1, %s, %s, %s, "
        "'2026-05-01 10:00:00', '2026-05-01 10:00:00')",
        SqlText(id), SqlText(jobID), SqlText(table), number, SqlText(cvx::sprintf(R"({"id":%d})", number)),
        SqlText(values), SqlText(category), SqlText(column), SqlText(status), SqlText(override), SqlText(replayError)));
    return id;
  }
  // Reads the row from the store and not through the API, giving status and corrections joined by
  // a space. A row without corrections therefore reads as "pending " with the trailing space,
  // which the expected values must include.
  std::string row(const std::string& id) {
    auto lease = data.store()->lease(Context{});
    std::string status, override;
    EXPECT_TRUE(
        lease
            ->query_row(Context{}, "SELECT status, override_json FROM job_rejected_rows WHERE id = ?", {sql::Value(id)})
            .scan(&status, &override));
    return status + " " + override;
  }
  std::string base() { return "/api/transfers/" + job + "/rejected-rows"; }
  // row_ids is left out when no ids are given, which asks for the whole table.
  static std::string replayBody(const std::string& table, const std::vector<std::string>& ids = {}) {
    json::Json j = json::Json::object();
    j["table_name"] = table;
    if (!ids.empty()) j["row_ids"] = ids;
    return json::dump(j);
  }

  // Members are destroyed in reverse order, so api goes first, while the store, log and replayer
  // its handler was built with still exist. Keep api declared after them.
  cvx::testing::TestStore data;
  cvx::testing::RecordingLog log;
  std::shared_ptr<ScriptedReplayer> replayer;
  std::unique_ptr<cvx::testing::TestAPI> api;
  std::string model, job;
  int jobs = 0;
};

// Uses 1001 rows, one more than the largest page, so that a capped page and the full count cannot
// be mistaken for each other.
TEST_F(RejectedRowEndpoints, ListPagesThroughTheStoreLimitsAndCountsEveryMatch) {
  // The recursive query counts from 1 to 1001 and inserts one row per number. The doubled percent
  // sign survives cvx::sprintf as a single one for SQLite's own printf, giving ids r0001 to r1001.
  exec(cvx::sprintf(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO job_rejected_rows (id, job_id, table_name, row_number, values_json, status, created_at, "
      "updated_at) SELECT printf('r%%04d', i), %s, 'T', i, '{\"id\":1}', 'pending', '2026-05-01 10:00:00', "
      "'2026-05-01 10:00:00' FROM n",
      SqlText(job)));
  // A missing, zero, negative or unreadable limit falls back to 200, and 5000 is cut to 1000. A
  // negative offset counts as 0, while offset 1000 leaves one row of the 1001, number 1001.
  struct Case {
    std::string query;
    size_t rows;
    std::int64_t first;
  } cases[] = {{"", 200, 1},
               {"?limit=0", 200, 1},
               {"?limit=-5", 200, 1},
               {"?limit=abc", 200, 1},
               {"?limit=5000", 1000, 1},
               {"?limit=3&offset=-1", 3, 1},
               {"?limit=3&offset=1000", 1, 1001},
               {"?table=U", 0, 0},
               {"?status=excluded", 0, 0}};
  for (const auto& c : cases) {
    auto reply = api->Get(base() + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << reply.body;
    auto j = json::parse(reply.body).value();
    EXPECT_EQ(j["rows"].size(), c.rows) << c.query;
    // Both filters match nothing here, so total must drop to 0. Without a filter it stays 1001
    // whatever the page size, because it counts matches and not returned rows.
    bool filtered = c.query.find("table") != std::string::npos || c.query.find("status") != std::string::npos;
    EXPECT_EQ(j["total"], filtered ? 0 : 1001) << c.query;
    // A page without rows has no first element to compare.
    if (c.rows > 0) {
      EXPECT_EQ(j["rows"][0]["row_number"], c.first) << c.query;
    }
    // The summaries describe the whole job, so they still count 1001 when the filter leaves the
    // page empty.
    EXPECT_EQ(j["summaries"][0]["total"], 1001) << c.query;
  }
  EXPECT_THAT(api->Get("/api/transfers/nope/rejected-rows"),
              JSONAnswer(404, StableError("Transfert introuvable.", "JOB_NOT_FOUND")));
}

// A job without rejected rows must answer [] and not null, so that a client can loop over both
// lists without a check.
TEST_F(RejectedRowEndpoints, EmptyListsAreArrays) {
  EXPECT_THAT(api->Get(base()), JSONAnswer(200, R"({"summaries":[],"rows":[],"total":0})"));
}

TEST_F(RejectedRowEndpoints, PatchMapsTheStoreRefusalsAndKeepsNumbersExact) {
  // The three rows cover the states a correction can meet: r1 is pending, r2 is excluded but holds
  // a correction, and r3 is already replayed.
  std::string r1 = addRow(job, 1, R"({"id":1,"price":"x","note":"n"})");
  std::string r2 = addRow(job, 2, R"({"id":2,"price":"y"})", "excluded", R"({"price":"3"})");
  std::string r3 = addRow(job, 3, R"({"id":3,"price":"z"})", "replayed");
  const std::string invalidCorrection = StableError(
      "Correction refusée : colonne inconnue pour cette ligne, ou valeur qui n'est ni un texte, ni un nombre, ni "
      "NULL.",
      "INVALID_CORRECTION");
  // The cases run in order on shared rows. "exact number" stores corrections on r1 and the next
  // case clears them, so moving one changes what the other proves. 12345678901234567890 is above
  // the signed 64-bit maximum and 0.10 has a trailing zero; a round trip through a double would
  // alter both. Bringing r2 back must keep its stored price of 3.
  struct Case {
    std::string name, row, body;
    int status;
    std::string error;  // stable error body; empty when accepted
    std::string after;  // the stored status and corrections when accepted
  } cases[] = {
      {"empty object", r1, "{}", 400, StableError("Une correction ou une exclusion est attendue.", "INVALID_REQUEST"),
       ""},
      {"both null", r1, R"({"override":null,"excluded":null})", 400,
       StableError("Une correction ou une exclusion est attendue.", "INVALID_REQUEST"), ""},
      {"unknown key", r1, R"({"overide":{}})", 400, StableError("Requête invalide.", "INVALID_REQUEST"), ""},
      {"two values", r1, R"({"excluded":true} {})", 400, StableError("Requête invalide.", "INVALID_REQUEST"), ""},
      {"key column", r1, R"({"override":{"id":9}})", 422,
       StableError("La clé primaire ne peut pas être corrigée : la ligne serait écrite sous une autre identité.",
                   "INVALID_CORRECTION"),
       ""},
      {"object value", r1, R"({"override":{"price":{"a":1}}})", 422, invalidCorrection, ""},
      {"unknown column", r1, R"({"override":{"nope":1}})", 422, invalidCorrection, ""},
      {"text too long", r1, R"({"override":{"price":")" + std::string(10001, 'a') + "\"}}", 422, invalidCorrection, ""},
      {"exact number", r1, R"({"override":{"price":0.10,"note":12345678901234567890}})", 200, "",
       R"(pending {"note":12345678901234567890,"price":0.10})"},
      {"empty override clears", r1, R"({"override":{}})", 200, "", "pending "},
      {"excluded false brings back", r2, R"({"excluded":false})", 200, "", R"(pending {"price":"3"})"},
      {"replayed row", r3, R"({"excluded":true})", 409,
       StableError("Cette ligne a déjà été rejouée : elle ne peut plus être modifiée.", "ROW_ALREADY_REPLAYED"), ""},
      {"unknown row", "nope", R"({"excluded":true})", 404, StableError("Ligne rejetée introuvable.", "ROW_NOT_FOUND"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request so that a refusal can be compared with it. The id "nope" has no row
    // to read, and row() would report a failed expectation for it.
    std::string before = c.row == "nope" ? "" : row(c.row);
    auto reply = api->Patch(base() + "/" + c.row, c.body);
    // A non-empty error marks a refusal, and continue skips the checks that apply to accepted
    // requests.
    if (!c.error.empty()) {
      EXPECT_THAT(reply, JSONAnswer(c.status, c.error));
      if (!before.empty()) {
        // A refusal must change neither the status nor the stored corrections.
        EXPECT_EQ(row(c.row), before);
      }
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body).value()["row"]["id"], c.row);
    EXPECT_EQ(row(c.row), c.after);
  }
}

// Each request passes the gates already shown and stops at the next: the job exists, a table is
// named, the id list is not too long, the job has finished, no newer transfer stands in the way,
// and some row is replayable.
TEST_F(RejectedRowEndpoints, ReplayGatesComeInOrder) {
  // 1000 ids is the longest accepted list and 1001 is refused. The ids are all "x", so repeats
  // count towards the limit, and none matches a row.
  std::vector<std::string> thousand(1000, "x"), tooMany(1001, "x");
  // job-2 serves two gates: addressed directly it is still running, and as a later job of the same
  // model it blocks the replay of job-1.
  std::string pending = addJob("pending");
  const std::string tooManyError = StableError(
      "Trop de lignes sélectionnées : rejouez la table entière ou par groupes de 1 000 lignes.", "INVALID_REQUEST");
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"unknown job", "POST", "/api/transfers/nope/rejected-rows/replay", replayBody("T"), 404,
           StableError("Transfert introuvable.", "JOB_NOT_FOUND")},
          {"blank table", "POST", base() + "/replay", replayBody("  "), 400,
           StableError("Le nom de la table est requis.", "INVALID_REQUEST")},
          {"unreadable body", "POST", base() + "/replay", "{", 400,
           StableError("Le nom de la table est requis.", "INVALID_REQUEST")},
          {"1001 ids before the job's state", "POST", "/api/transfers/" + pending + "/rejected-rows/replay",
           replayBody("T", tooMany), 400, tooManyError},
          {"pending job", "POST", "/api/transfers/" + pending + "/rejected-rows/replay", replayBody("T", thousand), 409,
           StableError("Le transfert tourne encore : rejouez ses lignes rejetées une fois qu'il est terminé.",
                       "JOB_RUNNING")},
          {"another job of the model pending", "POST", base() + "/replay", replayBody("T"), 409,
           StableError("Un transfert plus récent a écrit cette table : rejouer ces lignes risquerait de créer des "
                       "doublons. Corrigez la donnée dans la source puis relancez la table depuis le transfert le "
                       "plus récent.",
                       "NEWER_TRANSFER")},
      });
  // Finishing job-2 lifts the newer-transfer refusal, so the next request on job-1 gets as far as
  // looking for rows.
  exec("UPDATE transfer_jobs SET status = 'completed' WHERE id = " + SqlText(pending));
  cvx::testing::ExpectAnswers(
      *api, {
                {"1000 ids accepted, none replayable", "POST", base() + "/replay", replayBody("T", thousand), 422,
                 StableError("Aucune ligne rejouable n'attend dans cette table.", "NOTHING_TO_REPLAY")},
            });
  // Every refusal above must come before the replayer is called.
  EXPECT_EQ(replayer->calls, 0);

  // A second API over the same store, built with a null replayer. The table has no rejected rows
  // here, so getting 503 and not 422 shows that availability is checked before the search for
  // rows.
  RouterConfig without;
  without.TransferHandler = std::make_shared<AbsentTransfers>();
  auto repo = store::NewRejectedRowRepository(data.store());
  CVX_ASSERT_OK(repo);
  without.RejectedRowHandler =
      NewRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository>(std::move(*repo)),
                            std::make_shared<store::JobRepository>(data.store()), nullptr, log.logger());
  cvx::testing::TestAPI noReplayer(std::move(without));
  EXPECT_THAT(noReplayer.Post(base() + "/replay", replayBody("T")),
              JSONAnswer(503, StableError("Le rejeu n'est pas disponible.", "REPLAY_UNAVAILABLE")));
}

// Of the four rows, the pending and the failed one of table T are eligible. The excluded row and
// the row of table U must not reach the script.
TEST_F(RejectedRowEndpoints, ReplayRecordsTheOutcomeAndAnswersTheTableAfterwards) {
  std::string r1 = addRow(job, 1, R"({"id":1,"price":"x"})");
  std::string r2 = addRow(job, 2, R"({"id":2,"price":"y"})", "failed");
  addRow(job, 3, R"({"id":3,"price":"z"})", "excluded");
  // Reuses number 1 under table U. It must be absent from the reply's rows, yet it accounts for
  // the second summary.
  addRow(job, 1, R"({"id":1})", "pending", "", "U");
  std::vector<std::string> seen;
  // The script captures locals by reference, so it may run only while this test's body is still
  // active.
  replayer->script = [&](const Context& ctx, const domain::TransferJob& j, const std::string& table,
                         const std::vector<domain::RejectedRow>& rows) {
    EXPECT_EQ(j.ID, job);
    EXPECT_EQ(table, "T");
    // The handler must bound the replay in time, which shows here as a deadline on the context.
    EXPECT_TRUE(ctx.deadline().has_value());
    for (const auto& r : rows) seen.push_back(r.ID);
    return Result<std::vector<domain::RejectedRowReplayResult>>(std::vector<domain::RejectedRowReplayResult>{
        {.ID = r1, .Replayed = true},
        {.ID = r2, .Replayed = false, .Category = "out_of_range", .Column = "price", .Error = "still refused"}});
  };
  auto reply = api->Post(base() + "/replay", replayBody("T"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(seen, ::testing::ElementsAre(r1, r2));
  auto j = json::parse(reply.body).value();
  // Two counts are dumped and joined as text, so "11" means one row replayed and one failed, not
  // eleven.
  EXPECT_EQ(json::dump(j["replayed"]) + json::dump(j["failed"]), "11");
  // The reply lists the table after the replay, including the excluded row that was never sent:
  // three rows, although two were replayed.
  ASSERT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(j["rows"][0]["status"], "replayed");
  EXPECT_EQ(j["rows"][1]["status"], "failed");
  EXPECT_EQ(j["rows"][1]["replay_error"], "still refused");
  EXPECT_EQ(j["summaries"].size(), 2u);

  // Only the selected ids, once replayed, are never selected again.
  seen.clear();
  // r2 is still in the failed state, which a request for the whole table would pick up. Getting
  // 422 shows that the id list narrows the selection to r1, which is already replayed.
  EXPECT_THAT(api->Post(base() + "/replay", replayBody("T", {r1})),
              JSONAnswer(422, StableError("Aucune ligne rejouable n'attend dans cette table.", "NOTHING_TO_REPLAY")));
}

// Covers two points of failure: the replayer reporting an error, then the store refusing the
// result of a replay that succeeded.
TEST_F(RejectedRowEndpoints, ReplayFailuresLeaveTheRowsAndSayWhy) {
  std::string r1 = addRow(job, 1, R"({"id":1,"price":"x"})");
  replayer->script = [](const Context&, const domain::TransferJob&, const std::string&,
                        const std::vector<domain::RejectedRow>&) {
    return Result<std::vector<domain::RejectedRowReplayResult>>(
        fail("la table de destination n'existe plus: relancez le transfert de cette table"));
  };
  EXPECT_THAT(api->Post(base() + "/replay", replayBody("T")),
              JSONAnswer(502, StableError("Le rejeu n'a pas pu s'exécuter : la table de destination n'existe plus: "
                                          "relancez le transfert de cette table",
                                          "REPLAY_FAILED")));
  // The failed replay left the row pending, so the second request below can select it again.
  EXPECT_EQ(row(r1), "pending ");

  // The replay succeeded but its outcome cannot be written.
  replayer->script = [&](const Context&, const domain::TransferJob&, const std::string&,
                         const std::vector<domain::RejectedRow>& rows) {
    // Dropping the table from inside the script places the failure after the rows were selected
    // and before the outcome is recorded. Dropped earlier, it would already break the selection.
    exec("DROP TABLE job_rejected_rows");
    return Result<std::vector<domain::RejectedRowReplayResult>>(
        std::vector<domain::RejectedRowReplayResult>{{.ID = rows[0].ID, .Replayed = true}});
  };
  EXPECT_THAT(api->Post(base() + "/replay", replayBody("T")),
              JSONAnswer(500, StableError("Impossible de enregistrer le résultat du rejeu.", "INTERNAL_ERROR")));
  // The attribute check sits inside the loop and would pass unnoticed if no entry matched, so the
  // flag makes a missing log entry fail the test.
  bool logged = false;
  for (const auto& e : log.entries()) {
    if (e.message == "rejected rows: enregistrer le résultat du rejeu") {
      logged = true;
      EXPECT_EQ(e.attrs["local_only"], true);
    }
  }
  EXPECT_TRUE(logged);
}

// Holds one replay open inside the script while a second replay and a correction are tried on the
// same job.
TEST_F(RejectedRowEndpoints, OneReplayPerJobAtATimeAndNoCorrectionMeanwhile) {
  std::string r1 = addRow(job, 1, R"({"id":1,"price":"x"})");
  // entered tells the test that the first replay has reached the script, and release lets that
  // replay finish.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  replayer->script = [&](const Context&, const domain::TransferJob&, const std::string&,
                         const std::vector<domain::RejectedRow>&) {
    // A promise can be set only once, so this script must run a single time. The second POST has
    // to be refused before it reaches the replayer, and the script is replaced before the last
    // POST.
    entered.set_value();
    releaseFuture.wait();
    return Result<std::vector<domain::RejectedRowReplayResult>>(
        fail("la connexion source ou destination a été modifiée"));
  };
  // std::launch::async forces a separate thread. A deferred call would not start until
  // first.get(), and the wait on entered below would never end.
  auto first = std::async(std::launch::async, [&] { return api->Post(base() + "/replay", replayBody("T")); });
  // Without this wait the second POST could arrive first and become the running replay itself.
  entered.get_future().wait();
  EXPECT_THAT(api->Post(base() + "/replay", replayBody("T")),
              JSONAnswer(409, StableError("Un rejeu de ce transfert est déjà en cours.", "REPLAY_IN_PROGRESS")));
  EXPECT_THAT(api->Patch(base() + "/" + r1, R"({"excluded":true})"),
              JSONAnswer(409, StableError("Un rejeu de ce transfert est en cours : attendez sa fin avant de modifier "
                                          "une ligne.",
                                          "REPLAY_IN_PROGRESS")));
  // Must come before first.get(): that call waits for the request, which in turn waits for this
  // signal.
  release.set_value();
  EXPECT_EQ(first.get().status, 502);

  // The script is replaced only after first.get() has returned, so no thread is still running the
  // old one. The 200 that follows shows that a failed replay also frees the job for another.
  replayer->script = [](const Context&, const domain::TransferJob&, const std::string&,
                        const std::vector<domain::RejectedRow>& rows) {
    return Result<std::vector<domain::RejectedRowReplayResult>>(
        std::vector<domain::RejectedRowReplayResult>{{.ID = rows[0].ID, .Replayed = true}});
  };
  EXPECT_EQ(api->Post(base() + "/replay", replayBody("T")).status, 200);
}

// Checks the download headers, the exact bytes of the file, and the quoting and formula guarding
// of its cells.
TEST_F(RejectedRowEndpoints, ExportWritesAGuardedCSV) {
  // The table name decodes to "clients 2024.old", and its space and dot become underscores in the
  // file name. A table without rows still gets a file: the UTF-8 byte order mark and the seven
  // fixed headers.
  auto reply = api->Get(base() + "/export?table=" + "clients%202024.old");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.header("Content-Disposition"), R"(attachment; filename="lignes-rejetees-clients_2024_old.csv")");
  EXPECT_EQ(reply.body, "\xEF\xBB\xBFligne,etat,type_erreur,colonne_en_cause,recommandation,erreur,correction\n");

  // A correction to null is written as NULL, which keeps it apart from the empty cell of a row
  // without a correction.
  addRow(job, 1, R"({"id":1,"price":"=1+1","tel":"+33 6 12"})", "pending", R"({"price":null})");
  // The replay error "again" takes the place of the original "refused". The note has a comma and
  // quotes, so it is quoted with its inner quotes doubled, while +12 is a plain number and gets no
  // apostrophe.
  addRow(job, 2, R"({"id":2,"price":"+12","note":" blank, \"q\""})", "failed", R"({"price":"-0.5"})", "T", "price",
         "duplicate_key", "again");
  // The stored correction is for tel while the column at fault is price, so the correction cell
  // stays empty. A category without a label of its own is shown as "Autre erreur".
  addRow(job, 3, R"({"id":3,"price":-0.5,"flag":true})", "excluded", R"({"tel":"x"})", "T", "price", "whatever");
  // The column name is guarded as well as the values, so =cmd comes out with a leading apostrophe.
  addRow(job, 4, R"({"id":4,"price":"@x"})", "replayed", "", "T", "=cmd");
  reply = api->Get(base() + "/export?table=T");
  EXPECT_EQ(reply.status, 200);
  // After the fixed headers come the value keys of all four rows, merged and sorted: flag, id,
  // note, price, tel. A row lacking one of them gets an empty cell, as row 1 does for flag and
  // note.
  EXPECT_EQ(reply.body,
            "\xEF\xBB\xBF"
            "ligne,etat,type_erreur,colonne_en_cause,recommandation,erreur,correction,flag,id,note,price,tel\n"
            "1,À traiter,Nombre invalide,price,Corrigez,refused,NULL,,1,,'=1+1,'+33 6 12\n"
            "2,Encore refusée,Doublon de clé,price,Corrigez,again,-0.5,,2,\" blank, \"\"q\"\"\",+12,\n"
            "3,Exclue,Autre erreur,price,Corrigez,refused,,true,3,,-0.5,\n"
            "4,Rejouée,Nombre invalide,'=cmd,Corrigez,refused,,,4,,'@x,\n");

  // %20 decodes to a single space, which counts as no table name.
  EXPECT_THAT(api->Get(base() + "/export?table=%20"),
              JSONAnswer(400, StableError("La table est requise.", "INVALID_REQUEST")));
}

// A cell starting with =, +, -, @, a tab or a carriage return gets a leading apostrophe, which
// makes spreadsheets read it as text, unless the whole cell is an ordinary decimal number.
TEST(RejectedRowCells, FormulaGuard) {
  // -12.5 and -.5E-3 stay numbers, but "+33 6 12" does not parse as one and is guarded. -1e999
  // exceeds the range of a double, and -inf and +0x10 are not plain decimals, so they are guarded
  // too. In a=b the sign is not at the start, so nothing is added.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"-12.5", "-12.5"},
      {"+12", "+12"},
      {"1e5", "1e5"},
      {"-.5E-3", "-.5E-3"},
      {"+33 6 12", "'+33 6 12"},
      {"-", "'-"},
      {"@a", "'@a"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"-1e999", "'-1e999"},
      {"-inf", "'-inf"},
      {"+0x10", "'+0x10"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralizeFormula(c.in), c.out) << c.in;
}

// ASCII letters, digits, hyphens and underscores are kept, and anything else is replaced by an
// underscore.
TEST(RejectedRowCells, SafeFileName) {
  // An accented letter takes two bytes but yields one underscore, while the invalid bytes FF and
  // FE yield one each. The literal holding them is split before b because b is a hex digit and
  // would otherwise be read as part of the escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"clients 2024.old", "clients_2024_old"},
      {"Été-x_1", "_t_-x_1"},
      {"a\xFF\xFE"
       "b",
       "a__b"},
      {"../\"x\r\n", "____x__"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cvx::api
