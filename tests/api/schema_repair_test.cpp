// The schema repair endpoints through the server on a real store, with a scripted repairer: the engine list,
// the checks in their order, the consent, the two plan refusals, the user refusals answered without a log
// line, one repair per job at a time and the "schema_repaired" findings of an apply.
#include <atomic>
#include <functional>
#include <future>
#include <set>

#include "api/handlers/schema_repair.hpp"
#include "api/review_fixture.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::testing {
namespace {

using transfer::RepairApplication;
using transfer::RepairedTable;
using transfer::RepairOutcome;
using transfer::RepairPlan;

// One applicable float to double step. The plans built here differ in their hash alone, which is
// how the tests tell an old plan from a new one.
RepairPlan repairPlan(std::string hash) {
  RepairPlan p;
  p.Engine = "mariadb";
  p.Supported = true;
  p.Steps = {{"CLIENT", "prix", "float", "float", "double", false, "", ""}};
  p.Statements = {"ALTER TABLE `CLIENT` MODIFY COLUMN `prix` double NULL"};
  p.CanApply = true;
  p.Hash = std::move(hash);
  return p;
}
// The JSON form of repairPlan("h-new"), so the two must be changed together. Risks left unset
// appear as an empty array and alreadyDone as false, while the step's two trailing empty texts do
// not appear.
constexpr const char* kNewPlanJSON =
    R"({"engine":"mariadb","supported":true,"alreadyDone":false,"steps":[{"table":"CLIENT","column":"prix",)"
    R"("kind":"float","from":"float","to":"double","skipped":false}],"statements":["ALTER TABLE `CLIENT` MODIFY )"
    R"(COLUMN `prix` double NULL"],"risks":[],"canApply":true,"hash":"h-new"})";

// Each call is counted before its script runs, so a count of zero proves that the handler stopped
// earlier. Preview has a default script but apply has none: calling an empty std::function throws,
// so a test must set it before an apply can get this far.
class ScriptedRepairer final : public api::SchemaRepairer {
 public:
  std::function<Result<RepairPlan>(const Context&)> preview = [](const Context&) { return repairPlan("h1"); };
  std::function<RepairApplication(const Context&, const std::string&)> apply;
  // Atomic because requests for different jobs can be inside the repairer at the same time.
  std::atomic<int> previews{0}, applies{0};

  Result<RepairPlan> Preview(const Context& ctx, const domain::TransferJob&) override {
    ++previews;
    return preview(ctx);
  }
  RepairApplication Apply(const Context& ctx, const domain::TransferJob&, const std::string& hash) override {
    ++applies;
    return apply(ctx, hash);
  }
};

// The store's writer, failing for the tables named.
class FaultyWriter final : public api::RepairFindingWriter {
 public:
  // Wraps the writer that really stores, so tables not named in failing end up in the store and
  // can be read back.
  explicit FaultyWriter(std::shared_ptr<api::RepairFindingWriter> next) : next_(std::move(next)) {}
  std::set<std::string> failing;
  Result<void> AddForTable(const Context& ctx, const std::string& job, const std::string& table,
                           const std::vector<domain::JobFinding>& f) override {
    // Returns before the wrapped writer is called, so nothing of this table is stored.
    if (failing.contains(table)) return fail("findings: insert: database is locked");
    return next_->AddForTable(ctx, job, table, f);
  }

 private:
  std::shared_ptr<api::RepairFindingWriter> next_;
};

// Builds the steps of one table from pairs of column and kind. A column may be a joined list such
// as "id, code" for an index. Just the float kind gets types in From and To; the other kinds leave
// both empty, and the findings then show empty texts.
RepairedTable repaired(std::string table, std::string ns, std::vector<std::pair<std::string, std::string>> steps) {
  RepairedTable t;
  t.Table = table;
  t.Namespace = std::move(ns);
  for (auto& [column, kind] : steps) {
    transfer::RepairStep s;
    s.Table = table;
    s.Column = column;
    // Copied, not moved, because the two lines below still compare kind.
    s.Kind = kind;
    s.From = kind == "float" ? "float" : "";
    s.To = kind == "float" ? "double" : "";
    t.Steps.push_back(std::move(s));
  }
  return t;
}

class SchemaRepairEndpointsTest : public ReviewStoreTest {
 protected:
  // The base class must set up first: the job and the findings used here live in its store. Job j1
  // is completed, a state in which repair is allowed, and most tests work on it.
  void SetUp() override {
    ReviewStoreTest::SetUp();
    addJob("j1", "completed");
    repairer = std::make_shared<ScriptedRepairer>();
    writer = std::make_shared<FaultyWriter>(api::StoredRepairFindings(findings));
  }

  // Each test calls this itself, because whether a repairer exists is fixed when the handler is
  // built. The handler shares the repairer and the writer, so their scripts can be changed before
  // or after this call, as long as no request is using them.
  void serve(bool withRepairer = true) {
    api::RouterConfig config;
    config.TransferHandler = std::make_shared<UnusedTransfers>();
    config.SchemaRepairHandler = api::NewSchemaRepairHandler(jobs, withRepairer ? repairer : nullptr, writer, logger);
    api = std::make_unique<TestAPI>(std::move(config));
  }

  // Builds the expected error body through the JSON library, which takes care of escaping in the
  // sentences.
  static std::string stable(std::string_view error, std::string_view code) {
    return json::dump(json::Json{{"error", error}, {"code", code}});
  }

  std::shared_ptr<ScriptedRepairer> repairer;
  std::shared_ptr<FaultyWriter> writer;
  std::unique_ptr<TestAPI> api;
};

// One answer for three cases: confirm set to false, a missing hash, and a body with a key that is
// not expected.
const std::string kRepairConsent =
    R"({"error":"La réparation demande votre confirmation explicite après l'aperçu.","code":"CONSENT_REQUIRED"})";

TEST_F(SchemaRepairEndpointsTest, EngineListIsFixedAndReadsNoJob) {
  // Neither a running job nor the absent repairer may alter the list, so both are set up before it
  // is read.
  addJob("jr", "running");
  serve(false);
  // Neon and Supabase keep their own identifier but carry the PostgreSQL label. An engine without
  // support gives its reason in "missing", a key that supported engines do not have.
  EXPECT_THAT(api->Get("/api/transfers/schema-repair-engines"), JSONAnswer(200, R"({"engines":[
    {"sgbd":"mysql","label":"MySQL","supported":true},
    {"sgbd":"mariadb","label":"MariaDB","supported":true},
    {"sgbd":"postgresql","label":"PostgreSQL","supported":true},
    {"sgbd":"neon","label":"PostgreSQL","supported":true},
    {"sgbd":"supabase","label":"PostgreSQL","supported":true},
    {"sgbd":"sqlserver","label":"SQL Server","supported":true},
    {"sgbd":"oracle","label":"Oracle","supported":true},
    {"sgbd":"firebird","label":"Firebird","supported":false,"missing":"les modifications de structure d'une colonne existante (type, numérotation automatique) y sont très limitées et n'ont pas encore été étudiées pour ce moteur."},
    {"sgbd":"sqlite","label":"SQLite","supported":false,"missing":"SQLite ne sait ni modifier le type d'une colonne ni ajouter une clé primaire à une table existante : il faudrait reconstruire la table, ce que l'application ne fait pas encore."}
  ]})"));
}

TEST_F(SchemaRepairEndpointsTest, JobChecksComeBeforeTheRepairer) {
  addJob("jp", "pending");
  addJob("jr", "running");
  serve();
  // A pending job gets the same answer as a running one, although it has not started yet.
  const std::string running =
      stable("Le transfert tourne encore : réparez la structure une fois qu'il est terminé.", "JOB_RUNNING");
  // The apply on the running job carries valid consent, so its 409 comes from the job's state. The
  // three consent rows use the completed j1, so there the state cannot be the reason.
  ExpectAnswers(
      *api,
      {
          {"unknown job", "GET", "/api/transfers/nope/schema-repair", "", 404,
           stable("Transfert introuvable.", "JOB_NOT_FOUND")},
          {"pending preview", "GET", "/api/transfers/jp/schema-repair", "", 409, running},
          {"running preview", "GET", "/api/transfers/jr/schema-repair", "", 409, running},
          {"running apply", "POST", "/api/transfers/jr/schema-repair", R"({"confirm":true,"hash":"h"})", 409, running},
          {"confirm false", "POST", "/api/transfers/j1/schema-repair", R"({"confirm":false,"hash":"h"})", 400,
           kRepairConsent},
          {"no hash", "POST", "/api/transfers/j1/schema-repair", R"({"confirm":true})", 400, kRepairConsent},
          {"extra key", "POST", "/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h","tables":[]})", 400,
           kRepairConsent},
      });
  // Had a check come after the call to the repairer, one of the counters would be above zero.
  EXPECT_EQ(repairer->previews + repairer->applies, 0);

  // The handler is rebuilt without a repairer. Job and body are valid in both rows, which leaves
  // the missing repairer as the reason for the 503.
  serve(false);
  const std::string unavailable =
      stable("La réparation de la structure n'est pas disponible.", "SCHEMA_REPAIR_UNAVAILABLE");
  ExpectAnswers(*api, {
                          {"no repairer, preview", "GET", "/api/transfers/j1/schema-repair", "", 503, unavailable},
                          {"no repairer, apply", "POST", "/api/transfers/j1/schema-repair",
                           R"({"confirm":true,"hash":"h"})", 503, unavailable},
                      });
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(SchemaRepairEndpointsTest, UserRefusalsAnswer422WithoutALogLineAndOtherFailures502WithOne) {
  const std::string sentence =
      "Ce transfert n'a pas de configuration d'exécution enregistrée : la réparation de la "
      "structure n'est pas possible pour lui.";
  serve();
  // The handler must give the preview a deadline, so that a destination that does not respond
  // cannot hold the request for ever.
  repairer->preview = [&](const Context& ctx) -> Result<RepairPlan> {
    EXPECT_TRUE(ctx.deadline().has_value());
    // The refusal is wrapped on purpose: the handler has to find it beneath the added context and
    // answer with the bare sentence, without the "schema repair" prefix.
    return fail(UserRefusal(sentence).wrap("schema repair"));
  };
  repairer->apply = [&](const Context&, const std::string&) {
    // The parts are the outcome, the plan and the error, in that order. Here the error alone
    // decides the answer.
    return RepairApplication{{}, {}, UserRefusal(sentence)};
  };
  EXPECT_THAT(api->Get("/api/transfers/j1/schema-repair"),
              JSONAnswer(422, stable(sentence, "SCHEMA_REPAIR_UNAVAILABLE")));
  EXPECT_THAT(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(422, stable(sentence, "SCHEMA_REPAIR_UNAVAILABLE")));
  EXPECT_TRUE(logs->records().empty());

  // A plain error, in contrast to the refusals above, counts as a failure of the destination: the
  // client gets a general sentence with 502, and the raw cause is not sent.
  repairer->preview = [](const Context&) -> Result<RepairPlan> {
    return fail("connexion à la destination impossible: refused");
  };
  repairer->apply = [](const Context&, const std::string&) {
    return RepairApplication{{}, {}, Error("mysql: connection reset")};
  };
  EXPECT_THAT(api->Get("/api/transfers/j1/schema-repair"),
              JSONAnswer(502, stable("La destination n'a pas pu être consultée : vérifiez qu'elle est joignable puis "
                                     "réessayez.",
                                     "SCHEMA_REPAIR_FAILED")));
  EXPECT_THAT(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(502, stable("La réparation n'a pas pu s'exécuter jusqu'au bout : la destination est "
                                     "injoignable ou la connexion s'est interrompue. Ouvrez de nouveau l'aperçu pour "
                                     "voir l'état réel de la destination.",
                                     "SCHEMA_REPAIR_FAILED")));
  // The log was still empty after the two refusals, so these lines come from the two plain errors,
  // one each.
  EXPECT_THAT(logs->lines(),
              ::testing::ElementsAre("ERROR schema repair preview failed", "ERROR schema repair apply failed"));
  // The job id is an attribute of the record, not part of its message, so both are checked
  // separately.
  for (const auto& r : logs->records()) EXPECT_EQ(LogRecords::attr(r, "job_id"), "j1");
  ExpectAllLocal();
}

TEST_F(SchemaRepairEndpointsTest, PlanRefusalsCarryErrorMessageAndTheNewPlan) {
  serve();
  // Checks that the hash from the request reaches the repairer unchanged; comparing it with the
  // current plan is the repairer's task.
  repairer->apply = [](const Context&, const std::string& hash) {
    EXPECT_EQ(hash, "h-old");
    return RepairApplication{{}, repairPlan("h-new"), transfer::ErrSchemaRepairPlanChanged()};
  };
  const std::string changed = "La destination a changé depuis l'aperçu : relisez le nouvel aperçu avant de confirmer.";
  // The sentence appears under both "error" and "message", and the new plan comes along so that
  // the client can show it without another preview. The code is lower case here, unlike the other
  // codes, and clients depend on the exact text.
  EXPECT_THAT(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h-old"})"),
              JSONAnswer(409, R"({"code":"plan_changed","error":")" + changed + R"(","message":")" + changed +
                                  R"(","plan":)" + kNewPlanJSON + "}"));
  // This second refusal is wrapped as well, so it too must be recognised through added context and
  // not by comparing the message.
  repairer->apply = [](const Context&, const std::string&) {
    return RepairApplication{{}, repairPlan("h-new"), transfer::ErrSchemaRepairNotApplicable().wrap("schema repair")};
  };
  const std::string notApplicable = "Cette réparation ne peut pas être appliquée en l'état : relisez l'aperçu.";
  EXPECT_THAT(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h-old"})"),
              JSONAnswer(409, R"({"code":"SCHEMA_REPAIR_NOT_APPLICABLE","error":")" + notApplicable +
                                  R"(","message":")" + notApplicable + R"(","plan":)" + kNewPlanJSON + "}"));
  // A refused plan repaired nothing, so neither refusal may leave a finding.
  EXPECT_TRUE(findings->ListByJob(ctx, "j1").value().empty());
}

TEST_F(SchemaRepairEndpointsTest, EachRepairedTableBecomesOneFinding) {
  serve();
  repairer->apply = [](const Context& ctx, const std::string&) {
    // Apply also runs under a deadline, as the preview does.
    EXPECT_TRUE(ctx.deadline().has_value());
    RepairOutcome o;
    // Deliberately not the number of steps below, which is six: the answer must repeat the
    // repairer's own count instead of deriving one from the tables.
    o.Executed = 3;
    o.Verified = true;
    o.Tables = {repaired("CLIENT", "ventes", {{"prix", "float"}, {"id, code", "index"}, {"remise", "float"}}),
                repaired("COMMANDE", "ventes", {{"id", "primary_key"}, {"id", "auto_increment"}, {"ref", "gin"}})};
    return RepairApplication{o, repairPlan("h1"), std::nullopt};
  };
  // The body leaves out failedStep and failure when they are empty, and does not return the plan
  // that came with the outcome.
  EXPECT_THAT(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})"),
              JSONAnswer(200, R"({"executed":3,"verified":true,"alreadyDone":false})"));

  auto list = findings->ListByJob(ctx, "j1").value();
  ASSERT_EQ(list.size(), 2u);
  json::Json got = json::Json::array();
  // These fields are drawn anew on each run, so they are removed before the comparison.
  for (auto f : list) {
    json::Json j = f.to_json();
    for (const char* k : {"id", "created_at", "updated_at"}) j.erase(k);
    got.push_back(j);
  }
  // Kinds are grouped in order of first appearance: float, index, float gives "DOUBLE (2), index
  // (1)" in the message and two entries in kinds. The steps keep their original order and
  // repetitions. A kind without a French label, such as gin, is shown under its own name.
  EXPECT_EQ(json::dump(got) + "\n", GoldenBody(R"([
    {"job_id":"j1","table_name":"CLIENT","kind":"schema_repaired","severity":"adapted","status":"applied",
     "message":"La structure de la table « CLIENT » a été réparée après le transfert : colonnes réelles en DOUBLE (2), index (1).",
     "details":{"kinds":["float","index"],"namespace":"ventes","steps":[
       {"column":"prix","kind":"float","from":"float","to":"double"},
       {"column":"id, code","kind":"index","from":"","to":""},
       {"column":"remise","kind":"float","from":"float","to":"double"}]}},
    {"job_id":"j1","table_name":"COMMANDE","kind":"schema_repaired","severity":"adapted","status":"applied",
     "message":"La structure de la table « COMMANDE » a été réparée après le transfert : clé primaire (1), AUTO_INCREMENT (1), gin (1).",
     "details":{"kinds":["primary_key","auto_increment","gin"],"namespace":"ventes","steps":[
       {"column":"id","kind":"primary_key","from":"","to":""},
       {"column":"id","kind":"auto_increment","from":"","to":""},
       {"column":"ref","kind":"gin","from":"","to":""}]}}
  ])"));
}

TEST_F(SchemaRepairEndpointsTest, AFailedStepOrAFailedWriteStillRecordsTheOtherTables) {
  serve();
  // A repair that stops halfway: CLIENT is done and COMMANDE failed. COMMANDE is not among the
  // tables, so it gets no finding.
  repairer->apply = [](const Context&, const std::string&) {
    RepairOutcome o;
    o.Executed = 1;
    o.FailedStep = "COMMANDE";
    o.Failure = "Duplicate entry '1' for key 'PRIMARY'";
    o.Tables = {repaired("CLIENT", "", {{"prix", "float"}})};
    return RepairApplication{o, repairPlan("h1"), std::nullopt};
  };
  // A failed step is a result and not an error of the request: the status stays 200 and the body
  // says where and why it stopped. Verified keeps its default of false.
  EXPECT_THAT(
      api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})"),
      JSONAnswer(200, R"({"executed":1,"failedStep":"COMMANDE","failure":"Duplicate entry '1' for key 'PRIMARY'",)"
                      R"("verified":false,"alreadyDone":false})"));
  auto list = findings->ListByJob(ctx, "j1").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].TableName, "CLIENT");

  // The first table's write fails: a WARN, and the second is still written.
  writer->failing = {"A"};
  repairer->apply = [](const Context&, const std::string&) {
    RepairOutcome o;
    o.Executed = 2;
    o.Verified = true;
    o.Tables = {repaired("A", "", {{"x", "index"}}), repaired("B", "", {{"y", "collation"}})};
    return RepairApplication{o, repairPlan("h1"), std::nullopt};
  };
  // The repair itself has been carried out, so a finding that cannot be written must not turn the
  // answer into an error.
  EXPECT_EQ(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})").status, 200);
  list = findings->ListByJob(ctx, "j1").value();
  // One finding is CLIENT from the first apply and the other is B. A, whose write failed, is
  // missing.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].TableName, "B");
  EXPECT_EQ(list[1].Message,
            "La structure de la table « B » a été réparée après le transfert : interclassement binaire (1).");
  // A single line for both applies: the failed step of the first left no log entry, and the failed
  // write of the second left this one.
  EXPECT_THAT(logs->lines(), ::testing::ElementsAre("WARN schema repair: record finding"));
  ExpectAllLocal();
}

TEST_F(SchemaRepairEndpointsTest, ASecondApplyOfTheJobIsRefusedWhileTheFirstRuns) {
  // A failed transfer may be repaired too; only its being a different job from j1 matters below.
  addJob("j2", "failed");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  repairer->apply = [&](const Context& ctx, const std::string&) {
    // exchange lets just the first call block. Later calls, for j2 and for j1 again, pass straight
    // through; otherwise they would set the promise a second time, which throws.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    // The context must still be live after the wait, so the requests answered in the meantime have
    // not cancelled the running repair.
    EXPECT_FALSE(ctx.done());
    RepairOutcome o;
    o.Verified = true;
    return RepairApplication{o, repairPlan("h1"), std::nullopt};
  };
  serve();
  auto running = std::async(std::launch::async, [&] {
    return api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})");
  });
  // Without this wait the second apply could arrive first and take the place of the one meant to
  // be running.
  entered.get_future().wait();
  // The second apply is refused at once instead of queueing. It could not wait here anyway, as
  // release is set further down by this same thread.
  EXPECT_THAT(
      api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})"),
      JSONAnswer(409, stable("Une réparation de ce transfert est déjà en cours.", "SCHEMA_REPAIR_IN_PROGRESS")));
  // The running repair blocks neither the preview of the same job nor the engine list, and j2 can
  // be repaired meanwhile because the restriction applies per job.
  EXPECT_EQ(api->Get("/api/transfers/j1/schema-repair").status, 200);
  EXPECT_EQ(api->Get("/api/transfers/schema-repair-engines").status, 200);
  EXPECT_EQ(api->Post("/api/transfers/j2/schema-repair", R"({"confirm":true,"hash":"h1"})").status, 200);
  release.set_value();
  EXPECT_EQ(running.get().status, 200);
  // Once the first repair has been answered, the job accepts another one, so the mark of a running
  // repair is removed at its end.
  EXPECT_EQ(api->Post("/api/transfers/j1/schema-repair", R"({"confirm":true,"hash":"h1"})").status, 200);
}

}  // namespace
}  // namespace cvx::testing
