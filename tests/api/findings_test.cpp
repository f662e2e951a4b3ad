// The finding review endpoints through the server on a real store, with a scripted aligner: the checks in
// their order, the consent, the two plan refusals, the recorded attempt or resolution, the dismissal, the one
// operation per job and the time limit of a preview.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "api/handlers/findings.hpp"
#include "api/review_fixture.hpp"
#include "transfer/repair/fk_alignment.hpp"

namespace cvx::testing {
namespace {

using namespace std::chrono_literals;
using transfer::AlignmentApplication;
using transfer::AlignmentPlan;

// Only the hash varies, so a test can tell which plan an answer carries. kPlanJSON spells out the
// same plan, so a change to one needs the same change in the other.
AlignmentPlan plan(std::string hash) {
  AlignmentPlan p;
  p.Supported = true;
  p.Steps = {{"COMMANDE", "client_id", "int(11)", "bigint(20)"}};
  p.Statements = {"ALTER TABLE `COMMANDE` MODIFY COLUMN `client_id` bigint(20) NOT NULL"};
  p.CanApply = true;
  p.Hash = std::move(hash);
  return p;
}
// The JSON form of plan("h-new"): lists left unset are written as [] and not left out. The raw
// strings need the delimiter j because the text holds )" after int(11), which would end a plain
// raw string.
constexpr const char* kPlanJSON =
    R"j({"supported":true,"already_done":false,"steps":[{"table":"COMMANDE","column":"client_id",)j"
    R"j("from_type":"int(11)","to_type":"bigint(20)"}],"checks":[],"risks":[],"statements":["ALTER TABLE )j"
    R"j(`COMMANDE` MODIFY COLUMN `client_id` bigint(20) NOT NULL"],"can_apply":true,"hash":"h-new"})j";

// Answers as each test sets it; counts its calls.
class ScriptedAligner final : public api::FindingAligner {
 public:
  // Preview answers plan "h1" unless a test replaces it. Apply has no default: a request that
  // reaches it without a script throws std::bad_function_call.
  std::function<Result<AlignmentPlan>(const Context&)> preview = [](const Context&) { return plan("h1"); };
  std::function<AlignmentApplication(const Context&, const std::string&)> apply;
  // Atomic because requests may overlap, as in the test of one operation per job.
  std::atomic<int> previews{0}, applies{0};

  Result<AlignmentPlan> Preview(const Context& ctx, const domain::TransferJob&, const domain::JobFinding&) override {
    // Counted before the script runs, so a call that then fails still counts. A count of zero
    // proves that the handler refused the request earlier.
    ++previews;
    return preview(ctx);
  }
  AlignmentApplication Apply(const Context& ctx, const domain::TransferJob&, const domain::JobFinding&,
                             const std::string& hash) override {
    ++applies;
    return apply(ctx, hash);
  }
};

// The store, except Get or Resolve failing when told to.
class FaultyFindings final : public api::FindingStore {
 public:
  explicit FaultyFindings(std::shared_ptr<api::FindingStore> next) : next_(std::move(next)) {}
  // All off at first, which makes this a plain pass-through. Tests may flip them after serve(),
  // since the handler holds this same object.
  bool failGet = false, failResolve = false, resolvedMeanwhile = false;

  Result<domain::JobFinding> Get(const Context& ctx, const std::string& job, const std::string& id) override {
    if (failGet) return fail("findings: query: disk I/O error");
    return next_->Get(ctx, job, id);
  }
  Result<void> RecordAttempt(const Context& ctx, const std::string& job, const std::string& id,
                             const domain::JsonMap& attempt) override {
    return next_->RecordAttempt(ctx, job, id, attempt);
  }
  Result<domain::JobFinding> Resolve(const Context& ctx, const std::string& job, const std::string& id,
                                     const domain::FindingStatus& status, const domain::JsonMap& res) override {
    // Both refusals return before the real store is reached, so the stored finding stays as it
    // was. With both flags set, this one wins.
    if (failResolve) return fail("findings: update: database is locked");
    // Plays a finding closed between the handler's check and its write. The error is wrapped, so
    // the handler has to recognise it through the wrapping.
    if (resolvedMeanwhile) return fail(store::ErrFindingNotOpen().wrap("findings: resolve"));
    return next_->Resolve(ctx, job, id, status, res);
  }

 private:
  std::shared_ptr<api::FindingStore> next_;
};

// Each test starts with a completed job "j1" and one open foreign key finding, whose id is in fk.
// A test scripts the aligner, sets options if needed, calls serve(), sends requests, then reads
// the stored finding to see what was really kept.
class FindingEndpointsTest : public ReviewStoreTest {
 protected:
  void SetUp() override {
    ReviewStoreTest::SetUp();
    addJob("j1", "completed");
    fk = addFinding("j1", "foreign_key_refused", "action_required", "open",
                    {{"child_table", "COMMANDE"}, {"columns", json::Json::array({"client_id"})}});
    aligner = std::make_shared<ScriptedAligner>();
    store = std::make_shared<FaultyFindings>(api::StoredFindings(findings));
  }

  // Builds the server from the members as they stand, so options must be set before this call. The
  // aligner's scripts and the store's flags can still change afterwards, because they are shared.
  // With false the handler gets a null aligner.
  void serve(bool withAligner = true) {
    api::RouterConfig config;
    config.TransferHandler = std::make_shared<UnusedTransfers>();
    config.FindingHandler = api::NewFindingHandler(store, jobs, withAligner ? aligner : nullptr, logger, options);
    api = std::make_unique<TestAPI>(std::move(config));
  }

  // Preview and apply share the "alignment" path and differ by method, GET or POST; "ignore" is
  // the dismissal.
  static std::string path(const std::string& job, const std::string& finding, const std::string& op = "alignment") {
    return "/api/transfers/" + job + "/findings/" + finding + "/" + op;
  }
  // The same shape as writeStableError: "error" first, then "code".
  static std::string stable(std::string_view error, std::string_view code) {
    return json::dump(json::Json{{"error", error}, {"code", code}});
  }

  std::string fk;
  std::shared_ptr<ScriptedAligner> aligner;
  std::shared_ptr<FaultyFindings> store;
  api::FindingHandlerOptions options;
  // Null until serve() runs.
  std::unique_ptr<TestAPI> api;
};

// The single answer to each form of missing consent. A malformed body gets it too, so the client
// sees no decoding error.
const std::string kConsent = R"({"error":"La correction demande votre confirmation explicite après l'aperçu.",)"
                             R"("code":"CONSENT_REQUIRED"})";

// Consent means exactly one object with "confirm" true, a hash that is not empty and no other key.
// An unknown key such as "force" voids it, even beside a valid hash.
TEST_F(FindingEndpointsTest, ApplyWithoutExplicitConsentIsRefusedBeforeTheAligner) {
  serve();
  ExpectAnswers(
      *api, {
                {"no hash", "POST", path("j1", fk), R"({"confirm":true})", 400, kConsent},
                {"empty hash", "POST", path("j1", fk), R"({"confirm":true,"hash":""})", 400, kConsent},
                {"confirm false", "POST", path("j1", fk), R"({"confirm":false,"hash":"h1"})", 400, kConsent},
                {"extra key", "POST", path("j1", fk), R"({"confirm":true,"hash":"h1","force":true})", 400, kConsent},
                {"two values", "POST", path("j1", fk), R"({"confirm":true,"hash":"h1"}{})", 400, kConsent},
                {"empty body", "POST", path("j1", fk), "", 400, kConsent},
            });
  // No apply script is set here either, so a request that slipped through would throw as well as
  // raise this count.
  EXPECT_EQ(aligner->applies, 0);
}

TEST_F(FindingEndpointsTest, PlanRefusalsAnswerTheRecomputedPlanAndLeaveTheFindingOpen) {
  struct Case {
    const Error& err;
    std::string code, message;
  } cases[] = {
      {transfer::ErrAlignmentPlanChanged(), "ALIGNMENT_PLAN_CHANGED",
       "La destination a changé depuis l'aperçu : relisez le nouvel aperçu avant de confirmer."},
      {transfer::ErrAlignmentNotApplicable(), "ALIGNMENT_NOT_APPLICABLE",
       "Cette correction ne peut pas être appliquée en l'état : relisez l'aperçu."},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The script checks that the hash from the body arrives unchanged, then refuses with a fresh
    // plan "h-new". The error is wrapped so that the handler must match it through the wrapping.
    // Capturing c by reference holds because the request below ends within the same loop turn.
    aligner->apply = [&](const Context&, const std::string& hash) {
      EXPECT_EQ(hash, "h-old");
      return AlignmentApplication{{}, plan("h-new"), c.err.wrap("foreign key alignment")};
    };
    // The answer carries the recomputed plan, so the client can show it and confirm with its hash
    // without another preview.
    EXPECT_THAT(
        api->Post(path("j1", fk), R"({"confirm":true,"hash":"h-old"})"),
        JSONAnswer(409, R"({"code":")" + c.code + R"(","message":")" + c.message + R"(","plan":)" + kPlanJSON + "}"));
    auto f = stored("j1", fk);
    EXPECT_EQ(f.Status, "open");
    // A refused plan executed nothing, so no attempt is recorded.
    EXPECT_FALSE(f.Details.contains("last_attempt"));
  }
}

// A step refused by the destination is an outcome and not a request error: the reply is 200, the
// finding stays open and the attempt is kept in its details.
TEST_F(FindingEndpointsTest, RefusedStepRecordsTheAttemptAndKeepsTheFindingOpen) {
  aligner->apply = [](const Context& ctx, const std::string&) {
    // The context reaches the aligner still live but with a deadline, though this test sets no
    // limit. EXPECT is used because ASSERT would return void from a lambda that returns a value.
    EXPECT_FALSE(ctx.done());
    EXPECT_TRUE(ctx.deadline().has_value());
    transfer::AlignmentOutcome o;
    o.Action = "aligned";
    o.Executed = {"ALTER TABLE `COMMANDE` MODIFY COLUMN `client_id` bigint(20) NOT NULL"};
    o.FailedStep = "constraint";
    o.Failure = "Cannot add foreign key constraint";
    // The empty error tells the handler that the application ran; the failure travels in the
    // outcome.
    return AlignmentApplication{o, plan("h1"), std::nullopt};
  };
  serve();
  auto reply = api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body).value();
  EXPECT_EQ(body["outcome"]["failed_step"], "constraint");
  // The reply holds the outcome, the finding as it now stands and the plan, so the page needs no
  // second read.
  EXPECT_EQ(body["finding"]["status"], "open");
  EXPECT_EQ(body["finding"]["id"], fk);
  EXPECT_EQ(body["plan"]["hash"], "h1");

  auto f = stored("j1", fk);
  EXPECT_EQ(f.Status, "open");
  ASSERT_TRUE(f.Details.contains("last_attempt"));
  const auto& attempt = f.Details["last_attempt"];
  EXPECT_EQ(attempt["failed_step"], "constraint");
  EXPECT_EQ(attempt["failure"], "Cannot add foreign key constraint");
  EXPECT_EQ(attempt["executed"].size(), 1u);
  // Only its presence is checked, because the time depends on the clock.
  EXPECT_TRUE(attempt.contains("at"));
}

TEST_F(FindingEndpointsTest, SuccessResolvesTheFindingWithItsResolution) {
  aligner->apply = [](const Context&, const std::string&) {
    transfer::AlignmentOutcome o;
    o.Action = "aligned";
    o.Executed = {"ALTER TABLE a", "ALTER TABLE b"};
    o.Verified = true;
    return AlignmentApplication{o, plan("h1"), std::nullopt};
  };
  serve();
  auto reply = api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body).value();
  EXPECT_EQ(body["finding"]["status"], "resolved");
  // The whole object is compared, which also proves that the failure keys are left out when
  // nothing failed.
  EXPECT_EQ(body["outcome"], json::parse(R"({"action":"aligned","executed":["ALTER TABLE a","ALTER TABLE b"],)"
                                         R"("verified":true})")
                                 .value());

  auto f = stored("j1", fk);
  EXPECT_EQ(f.Status, "resolved");
  // The outcome is copied into the finding's details, which keep the record of what was run.
  const auto& res = f.Details["resolution"];
  EXPECT_EQ(res["action"], "aligned");
  EXPECT_EQ(res["verified"], true);
  EXPECT_EQ(res["executed"].size(), 2u);

  // Resolved is final.
  EXPECT_THAT(api->Get(path("j1", fk)),
              JSONAnswer(409, stable("Cette anomalie a déjà été traitée.", "FINDING_NOT_OPEN")));
}

// The correction has run by the time the write fails, so this case has its own code and tells the
// user to reload, since a new preview will show the relation in place.
TEST_F(FindingEndpointsTest, AResolutionThatCannotBeStoredAnswers500AndLeavesTheFindingOpen) {
  aligner->apply = [](const Context&, const std::string&) {
    transfer::AlignmentOutcome o;
    o.Action = "aligned";
    o.Verified = true;
    return AlignmentApplication{o, plan("h1"), std::nullopt};
  };
  store->failResolve = true;
  serve();
  EXPECT_THAT(api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(500, stable("La correction a été exécutée, mais son enregistrement a échoué : rechargez la "
                                     "page, un nouvel aperçu indiquera que la relation existe.",
                                     "RESOLUTION_NOT_RECORDED")));
  EXPECT_EQ(stored("j1", fk).Status, "open");
  EXPECT_THAT(logs->lines(), ::testing::ElementsAre("ERROR finding alignment: record resolution"));
  ExpectAllLocal();
}

// Two separate rules: the kind decides whether a guided correction exists, and the severity
// decides whether the finding can be ignored.
TEST_F(FindingEndpointsTest, OnlyTheForeignKeyKindsHaveAGuidedCorrectionButAnyActionRequiredFindingCanBeIgnored) {
  std::string index = addFinding("j1", "index_unique_relaxed", "action_required");
  std::string post = addFinding("j1", "post_transfer_failed", "action_required");
  // Fails both rules: its kind has no correction, and as "adapted" it calls for no action.
  std::string repaired = addFinding("j1", "schema_repaired", "adapted", "open");
  std::string failedFK = addFinding("j1", "foreign_key_failed", "action_required");
  serve();
  // One code serves both refusals; only the sentence tells a missing correction from a finding
  // that needs no treatment.
  const std::string notCorrectable = stable("Cette anomalie n'a pas de correction guidée.", "FINDING_NOT_CORRECTABLE");
  const std::string noNeed = stable("Cette anomalie n'a pas besoin d'être traitée.", "FINDING_NOT_CORRECTABLE");
  // The apply requests carry full consent, so their 422 comes from the kind of finding. Ignoring
  // needs "confirm" alone, without a hash, yet still refuses other keys.
  ExpectAnswers(
      *api,
      {
          {"index preview", "GET", path("j1", index), "", 422, notCorrectable},
          {"index apply", "POST", path("j1", index), R"({"confirm":true,"hash":"h"})", 422, notCorrectable},
          {"post-transfer preview", "GET", path("j1", post), "", 422, notCorrectable},
          {"post-transfer apply", "POST", path("j1", post), R"({"confirm":true,"hash":"h"})", 422, notCorrectable},
          {"repaired preview", "GET", path("j1", repaired), "", 422, notCorrectable},
          {"ignore adapted", "POST", path("j1", repaired, "ignore"), R"({"confirm":true})", 422, noNeed},
          {"ignore without consent", "POST", path("j1", post, "ignore"), R"({"confirm":false})", 400,
           stable("Confirmez que vous laissez cette anomalie telle quelle.", "CONSENT_REQUIRED")},
          {"ignore extra key", "POST", path("j1", post, "ignore"), R"({"confirm":true,"why":"x"})", 400,
           stable("Confirmez que vous laissez cette anomalie telle quelle.", "CONSENT_REQUIRED")},
      });
  // Read before the one valid preview below, which would raise the count.
  EXPECT_EQ(aligner->previews, 0);
  std::string planH1 = kPlanJSON;
  // The default preview script answers plan "h1", so the five characters of "h-new" are swapped in
  // the expected text.
  planH1.replace(planH1.find("h-new"), 5, "h1");
  EXPECT_THAT(api->Get(path("j1", failedFK)), JSONAnswer(200, planH1));

  // These are the two findings refused a correction above; that refusal left them open to being
  // ignored.
  for (const std::string& id : {post, index}) {
    auto reply = api->Post(path("j1", id, "ignore"), R"({"confirm":true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body).value();
    EXPECT_EQ(body["finding"]["status"], "ignored");
    EXPECT_EQ(body["finding"]["details"]["resolution"]["action"], "ignored");
    EXPECT_EQ(stored("j1", id).Status, "ignored");
  }
  EXPECT_THAT(api->Post(path("j1", post, "ignore"), R"({"confirm":true})"),
              JSONAnswer(409, stable("Cette anomalie a déjà été traitée.", "FINDING_NOT_OPEN")));
}

TEST_F(FindingEndpointsTest, AnIgnoreThatCannotBeStoredSaysWhy) {
  serve();
  // The finding is open when checked and closed when written. The user gets the same 409 as for a
  // finding already treated, and nothing is logged because no operation failed.
  store->resolvedMeanwhile = true;
  EXPECT_THAT(api->Post(path("j1", fk, "ignore"), R"({"confirm":true})"),
              JSONAnswer(409, stable("Cette anomalie a déjà été traitée.", "FINDING_NOT_OPEN")));
  EXPECT_TRUE(logs->records().empty());
  // Cleared so that each half of the test shows one cause alone.
  store->resolvedMeanwhile = false;
  store->failResolve = true;
  EXPECT_THAT(api->Post(path("j1", fk, "ignore"), R"({"confirm":true})"),
              JSONAnswer(500, stable("La décision n'a pas pu être enregistrée.", "FINDING_UPDATE_FAILED")));
  // The store's own error text stays out of the reply, which has a fixed sentence; the failure
  // leaves one log line.
  EXPECT_THAT(logs->lines(), ::testing::ElementsAre("ERROR finding ignore failed"));
  ExpectAllLocal();
  EXPECT_EQ(stored("j1", fk).Status, "open");
}

// The job is looked up first, then its state and the finding. A finding reached through the wrong
// job is answered like an unknown one.
TEST_F(FindingEndpointsTest, JobAndFindingChecksComeInOrder) {
  addJob("j2", "completed");
  std::string other = addFinding("j2", "foreign_key_refused", "action_required");
  // A pending job is refused with the same "running" answer as one under way.
  addJob("jp", "pending");
  std::string pendingFK = addFinding("jp", "foreign_key_refused", "action_required");
  addJob("jr", "running");
  std::string runningFK = addFinding("jr", "foreign_key_refused", "action_required");
  serve();
  const std::string jobNotFound = stable("Transfert introuvable.", "JOB_NOT_FOUND");
  const std::string findingNotFound = stable("Anomalie introuvable.", "FINDING_NOT_FOUND");
  const std::string running =
      stable("Le transfert tourne encore : corrigez ses anomalies une fois qu'il est terminé.", "JOB_RUNNING");
  ExpectAnswers(
      *api, {
                {"unknown job", "GET", path("nope", fk), "", 404, jobNotFound},
                {"finding of another job", "GET", path("j1", other), "", 404, findingNotFound},
                {"finding of another job, ignore", "POST", path("j1", other, "ignore"), R"({"confirm":true})", 404,
                 findingNotFound},
                {"unknown finding", "POST", path("j1", "nope"), R"({"confirm":true,"hash":"h"})", 404, findingNotFound},
                {"pending job", "GET", path("jp", pendingFK), "", 409, running},
                {"running job", "POST", path("jr", runningFK, "ignore"), R"({"confirm":true})", 409, running},
            });
  EXPECT_EQ(aligner->previews, 0);
  // Refusals caused by the request leave no log line; the failed read below does.
  EXPECT_TRUE(logs->records().empty());

  // Takes effect on the running server, since the handler shares this store.
  store->failGet = true;
  EXPECT_THAT(api->Get(path("j1", fk)),
              JSONAnswer(500, stable("L'anomalie n'a pas pu être lue.", "FINDING_READ_FAILED")));
  EXPECT_THAT(logs->lines(), ::testing::ElementsAre("ERROR findings: read"));
  ExpectAllLocal();
}

TEST_F(FindingEndpointsTest, WithoutAnAlignerPreviewAndApplyAnswer503AndIgnoreStillWorks) {
  serve(false);
  const std::string unavailable = stable("La correction guidée n'est pas disponible.", "ALIGNMENT_UNAVAILABLE");
  ExpectAnswers(*api, {
                          {"preview", "GET", path("j1", fk), "", 503, unavailable},
                          {"apply", "POST", path("j1", fk), R"({"confirm":true,"hash":"h"})", 503, unavailable},
                          {"apply without consent", "POST", path("j1", fk), R"({})", 400, kConsent},
                      });
  // Ignoring only writes to the store, so it needs no aligner.
  EXPECT_EQ(api->Post(path("j1", fk, "ignore"), R"({"confirm":true})").status, 200);
}

TEST_F(FindingEndpointsTest, PreviewFailuresAnswerTheUserSentenceOrTheDefaultOne) {
  // Set before serve(), which hands the options to the handler.
  options.previewLimit = 50ms;
  serve();
  // Past its limit: the aligner sees its context end.
  aligner->preview = [](const Context& ctx) -> Result<AlignmentPlan> {
    // Returns as soon as the context ends; the 10 s are reached only if the limit does not cut it.
    ctx.wait_for(10s);
    // The fallback keeps this line valid when the context has no error.
    return fail(ctx.err().value_or(Error("not cut")).wrap("mysql: query catalogue"));
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(api->Get(path("j1", fk)),
              JSONAnswer(502, stable("La destination n'a pas pu être consultée : vérifiez qu'elle est joignable puis "
                                     "réessayez.",
                                     "ALIGNMENT_PREVIEW_FAILED")));
  // With a limit of 50 ms the reply comes well within 5 s. Without the cut, the script's 10 s wait
  // would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  const std::string sentence =
      "La connexion de destination a été modifiée depuis ce transfert : par sécurité la "
      "correction est refusée. Faites-la avec les outils de votre destination.";
  // An error that carries a sentence for the user replaces the default one, even when wrapped.
  aligner->preview = [&](const Context&) -> Result<AlignmentPlan> {
    return fail(UserRefusal(sentence).wrap("open destination"));
  };
  EXPECT_THAT(api->Get(path("j1", fk)), JSONAnswer(502, stable(sentence, "ALIGNMENT_PREVIEW_FAILED")));

  // An error that is neither of the two plan refusals gives 502, without a plan in the body.
  aligner->apply = [&](const Context&, const std::string&) {
    return AlignmentApplication{{}, {}, UserRefusal(sentence)};
  };
  EXPECT_THAT(api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(502, stable(sentence, "ALIGNMENT_FAILED")));
  // A plain technical error is not shown to the user, who gets the default sentence.
  aligner->apply = [&](const Context&, const std::string&) {
    return AlignmentApplication{{}, {}, Error("mysql: connection reset")};
  };
  EXPECT_THAT(api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(502, stable("La correction n'a pas pu s'exécuter jusqu'au bout : la destination est "
                                     "injoignable ou la connexion s'est interrompue. Ouvrez de nouveau l'aperçu pour "
                                     "voir l'état réel de la destination.",
                                     "ALIGNMENT_FAILED")));
  // Exactly four lines in request order, two previews then two applies, so each failure is logged
  // once.
  EXPECT_THAT(logs->lines(),
              ::testing::ElementsAre("ERROR finding alignment preview failed", "ERROR finding alignment preview failed",
                                     "ERROR finding alignment failed", "ERROR finding alignment failed"));
  // The job id is an attribute of the record, since the message text does not name the job.
  for (const auto& r : logs->records()) EXPECT_EQ(LogRecords::attr(r, "job_id"), "j1");
  ExpectAllLocal();
}

TEST_F(FindingEndpointsTest, OneApplyOrIgnorePerJobAtATimeAndPreviewsAreNotBlocked) {
  std::string post = addFinding("j1", "post_transfer_failed", "action_required");
  addJob("j2", "completed");
  std::string otherJob = addFinding("j2", "foreign_key_failed", "action_required");

  // "entered" tells the test that the first apply is inside the aligner; "release" lets that apply
  // finish. Between the two, the job is known to be busy.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  aligner->apply = [&](const Context& ctx, const std::string&) {
    // exchange lets exactly one call take this branch. Later applies must pass straight through:
    // they would block on the wait, and a second set_value would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    // Checked after the wait too, so the held operation still has a live context while other
    // requests are answered.
    EXPECT_FALSE(ctx.done());
    transfer::AlignmentOutcome o;
    o.Action = "aligned";
    o.Verified = true;
    return AlignmentApplication{o, plan("h1"), std::nullopt};
  };
  serve();
  // The async policy forces a real thread. A deferred call would start only at get(), and the wait
  // below would never end.
  auto running =
      std::async(std::launch::async, [&] { return api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})"); });
  // Without this wait the next requests could arrive before the job is held and succeed.
  entered.get_future().wait();

  // Apply and ignore share one hold per job, so an ignore of another finding is refused too. The
  // code is the same for both, but the sentence differs.
  EXPECT_THAT(api->Post(path("j1", post, "ignore"), R"({"confirm":true})"),
              JSONAnswer(409, stable("Une correction de ce transfert est en cours : attendez sa fin.",
                                     "ALIGNMENT_IN_PROGRESS")));
  EXPECT_THAT(api->Post(path("j1", fk), R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(409, stable("Une correction de ce transfert est déjà en cours.", "ALIGNMENT_IN_PROGRESS")));
  // A preview changes nothing, so it passes while the apply is held.
  EXPECT_EQ(api->Get(path("j1", fk)).status, 200);
  // Another job is not held.
  EXPECT_EQ(api->Post(path("j2", otherJob), R"({"confirm":true,"hash":"h1"})").status, 200);

  // Must come before get(), which waits for a reply that itself waits for this release. The checks
  // above are EXPECT and not ASSERT: an early return would block in the destructor of the async
  // future.
  release.set_value();
  EXPECT_EQ(running.get().status, 200);
  // The hold ends with the operation, and the ignore refused earlier had left this finding open,
  // so it now succeeds.
  EXPECT_EQ(api->Post(path("j1", post, "ignore"), R"({"confirm":true})").status, 200);
}

}  // namespace
}  // namespace cvx::testing
