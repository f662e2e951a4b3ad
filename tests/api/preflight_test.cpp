// The model preflight through the server: a SQLite source and a PostgreSQL destination on the test server.
#include <gtest/gtest.h>

#include "api/models_fixture.hpp"
#include "base/format.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"
#include "transfer/forwarding_driver.hpp"

namespace cvx::api::testing {
namespace {

using namespace std::chrono_literals;
using H = ModelHandler;

// A source whose COUNT(*) of one table fails.
class FailingCount : public transfer::testing::ForwardingDriver {
 public:
  using ForwardingDriver::ForwardingDriver;
  // Matches the exact query text, so a change to how the preflight writes its row count must be
  // made here too, or the count of "article" succeeds and the expected
  // source_row_count_unavailable no longer appears. Other queries go to the wrapped driver.
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context& ctx, std::string_view q) override {
    if (q == "SELECT COUNT(*) FROM \"article\"") return fail("disk I/O error");
    return inner_->StreamRows(ctx, q);
  }
};

// The destination database is made once and shared by the tests, while the SQLite source, the
// connections and the models are made anew for each one. A test must therefore leave the 120
// destination rows as they are, since others count them.
class PreflightAPI : public ModelAPI {
 protected:
  static void SetUpTestSuite() {
    // "client" exists just in "staging" and "article" just in "public", so whether a table is
    // found shows which schema the preflight looked in.
    pg_ = cvx::testing::create_fixture(
        "CVX_TEST_PG", "postgresql",
        {"CREATE SCHEMA staging", "CREATE TABLE staging.client (id integer PRIMARY KEY, nom text)",
         "INSERT INTO staging.client SELECT g, 'n' || g FROM generate_series(1, 120) g",
         "CREATE TABLE public.article (id integer PRIMARY KEY, libelle text)",
         "INSERT INTO public.article SELECT g, 'a' || g FROM generate_series(1, 120) g"});
  }
  static void TearDownTestSuite() { cvx::testing::drop_fixture(pg_); }

  void SetUp() override {
    ModelAPI::SetUp();
    cvx::testing::ServerUrl server;
    CVX_NEED_SERVER("CVX_TEST_PG", server);
    ASSERT_NE(pg_, nullptr);
    // In "commande", client_id 9, 8 and 7 have no row in "client", whose ids are 1 to 3; these are
    // the three orphans the tests expect. No foreign key is declared, so the link has to be
    // inferred.
    sqliteExec(dir + "/source.sqlite",
               "CREATE TABLE client(id INTEGER PRIMARY KEY, nom TEXT);"
               "INSERT INTO client VALUES (1, 'a'), (2, 'b'), (3, 'c');"
               "CREATE TABLE commande(id INTEGER PRIMARY KEY, client_id INTEGER, montant INTEGER);"
               "INSERT INTO commande VALUES (1, 1, 10), (2, 2, 20), (3, 9, 30), (4, 8, 40), (5, 7, 50);"
               "CREATE TABLE article(id INTEGER PRIMARY KEY, libelle TEXT);"
               "INSERT INTO article VALUES (1, 'x'), (2, 'y');");
    pgDest = savePG("PostgreSQL", "postgresql");
    // The SQLite driver alone is wrapped; drivers of other types pass through unchanged. The
    // replacement is made before build(), which comes last in the set-up.
    factory = [](std::string_view type) -> Result<std::unique_ptr<driver::Driver>> {
      auto d = CVX_TRY(driver::NewDriver(type));
      if (type != "sqlite") return d;
      return std::unique_ptr<driver::Driver>(std::make_unique<FailingCount>(std::move(d)));
    };
    build();
  }

  // Port 0 stands for the fixture's own port. Passing 1 gives a connection that is saved without
  // trouble but refused when the preflight opens it. A failed save is reported and gives an empty
  // id.
  std::string savePG(const std::string& name, const std::string& type, int port = 0) {
    auto cfg = pg_->config("postgresql");
    domain::Connection c{.Name = name,
                         .SGBDType = domain::SGBDType(type),
                         .Host = cfg.Host,
                         .Port = port ? port : cfg.Port,
                         .Username = cfg.Username,
                         .Password = cfg.Password,
                         .DatabaseName = cfg.Database};
    auto saved = connRepo->Create(ctx, c);
    CVX_EXPECT_OK(saved);
    return saved ? saved->ID : "";
  }

  struct Table {
    std::string name;
    bool create = false;
  };
  // A model stored as given (no request checks), towards `dest` (the PostgreSQL connection by default).
  std::string model(const std::string& name, std::vector<Table> tables, std::string schema = "",
                    std::vector<domain::ModelForeignKey> keys = {}, std::string dest = "") {
    domain::TransferModel m;
    m.Name = name;
    m.SourceConnectionID = sqliteSource;
    m.DestConnectionID = dest.empty() ? pgDest : dest;
    m.MaxConcurrency = 1;
    // An empty list leaves Tables unset rather than set and empty; the report of such a model then
    // has null for its tables.
    if (!tables.empty()) m.Tables.emplace();
    for (const auto& t : tables) m.Tables->push_back(domain::ModelTable{.TableName = t.name, .CreateTable = t.create});
    // With a name, the schema is explicit and must already exist. Without one the model keeps its
    // default namespace, which on this destination leads to "public".
    if (!schema.empty()) {
      m.DestinationNamespace.Mode = domain::DestinationNamespaceMode(domain::DestinationNamespaceMode::Explicit);
      m.DestinationNamespace.Name = schema;
      m.DestinationNamespace.CreatePolicy =
          domain::DestinationNamespaceCreatePolicy(domain::DestinationNamespaceCreatePolicy::RequireExisting);
    }
    m.ForeignKeys = std::move(keys);
    auto created = models->Create(ctx, m);
    CVX_EXPECT_OK(created);
    return created ? created->ID : "";
  }
  static domain::ModelForeignKey key(std::string table, std::string column, std::string parent, std::string parentCol,
                                     std::string name = "") {
    return domain::ModelForeignKey{.Name = std::move(name),
                                   .TableName = std::move(table),
                                   .Columns = std::vector{std::move(column)},
                                   .ReferencedTable = std::move(parent),
                                   .ReferencedColumns = std::vector{std::move(parentCol)},
                                   .RelationType = "many_to_one"};
  }

  Json preflight(const std::string& id) {
    auto r = call(&H::Preflight, id);
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r);
  }
  static Json table(const Json& report, const std::string& name) {
    for (const auto& t : report["tables"])
      if (t["name"] == name) return t;
    // No table has that name: a null value, so that the caller's comparison fails.
    return nullptr;
  }
  // Writes findings as "table:code" in the report's order, so comparing lists also checks the
  // order. A finding tied to no table gives ":code", and a null findings list gives an empty
  // vector.
  static std::vector<std::string> codes(const Json& report) {
    std::vector<std::string> out;
    if (report["findings"].is_array())
      for (const auto& f : report["findings"]) out.push_back(f.value("table", "") + ":" + f["code"].get<std::string>());
    return out;
  }

  static inline cvx::testing::ScratchDb* pg_ = nullptr;
};

TEST_F(PreflightAPI, JudgesEachTableWhereTheModelWrites) {
  // The explicit schema holds the table while "public" does not: judged and counted there.
  Json explicitReport = preflight(model("Explicite", {{"client"}}, "staging"));
  Json client = table(explicitReport, "client");
  EXPECT_EQ(client["status"], "compatible") << explicitReport;
  EXPECT_EQ(client["target_rows"], 120);
  EXPECT_EQ(client["source_rows"], 3);
  // The existing rows are kept and appended to, which calls for a warning but does not block the
  // model.
  EXPECT_EQ(explicitReport["findings"][0]["message"],
            "La table cible contient déjà 120 ligne(s) et recevra des ajouts");
  EXPECT_EQ(explicitReport["verdict"], "warning");

  // The default namespace has no such table.
  Json defaultReport = preflight(model("Défaut", {{"client"}}));
  EXPECT_EQ(table(defaultReport, "client")["status"], "create") << defaultReport;
  EXPECT_FALSE(table(defaultReport, "client").contains("target_rows"));

  // The create flag on "article" makes the difference. Without it the existing table is kept, so
  // its 120 rows and its narrower INTEGER column are reported. With it the table is replaced, and
  // one target_table_replaced takes the place of both. The nullability difference and the failed
  // source count are reported either way.
  struct Case {
    std::string what;
    std::vector<Table> tables;
    std::vector<std::string> findings;
  } cases[] = {
      // An existing INTEGER column is narrower than a SQLite integer's 64 bits.
      {"rows kept, appended to",
       {{"commande", true}, {"article", false}},
       {"article:target_rows_present", "article:target_column_narrower", "article:target_nullability_differs",
        "article:source_row_count_unavailable"}},
      {"rows replaced",
       {{"article", true}},
       {"article:target_table_replaced", "article:target_nullability_differs", "article:source_row_count_unavailable"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json report = preflight(model("Cas " + std::to_string(++n), c.tables));
    EXPECT_EQ(codes(report), c.findings) << c.what << ": " << report;
    Json article = table(report, "article");
    // The target rows are counted even when the table is to be replaced. The source count fails in
    // FailingCount, which leaves source_rows out of the report but does not make the preflight
    // fail.
    EXPECT_EQ(article["target_rows"], 120) << c.what;
    EXPECT_FALSE(article.contains("source_rows")) << c.what;
  }
  Json report = preflight(model("Commandes", {{"commande"}, {"client"}}));
  Json commande = table(report, "commande");
  EXPECT_FALSE(commande.contains("target_rows")) << report;
  EXPECT_EQ(commande["source_rows"], 5);
  // The inferred key's orphans: three commandes without their client.
  ASSERT_EQ(report["orphan_checks"].size(), 1u) << report;
  EXPECT_EQ(
      report["orphan_checks"][0],
      Json::parse(R"({"table_name":"commande","column":"client_id","referenced_table":"client","orphan_rows":3})"));
  EXPECT_EQ(report["findings"].back()["message"], "3 référence(s) source sans parent");
  EXPECT_EQ(report["foreign_key_suggestions"][0]["origin"], "inferred");
}

TEST_F(PreflightAPI, DeclaredKeysAndTheActiveSchema) {
  // A declared key on the inferred key's child column replaces it.
  Json report = preflight(
      model("Déclarée", {{"commande"}, {"client"}}, "", {key("commande", "client_id", "client", "id", "fk_c")}));
  ASSERT_EQ(report["foreign_key_suggestions"].size(), 1u) << report;
  EXPECT_EQ(
      report["foreign_key_suggestions"][0],
      Json::parse(R"({"name":"fk_c","table_name":"commande","columns":["client_id"],"referenced_table":"client",)"
                  R"("referenced_columns":["id"],"origin":"model","confidence":1,"relation_type":"many_to_one"})"));

  // No tables: null lists; the declared key is still suggested and checked (no orphans, no finding).
  report = preflight(model("Vide", {}, "", {key("client", "id", "commande", "id")}));
  EXPECT_TRUE(report["tables"].is_null()) << report;
  EXPECT_TRUE(report["findings"].is_null()) << report;
  EXPECT_EQ(report["verdict"], "ready");
  EXPECT_EQ(report["foreign_key_suggestions"].size(), 1u);
  // The ids 1 to 3 of "client" are found among the ids 1 to 5 of "commande", hence zero orphans. A
  // check that finds nothing is still listed here.
  EXPECT_EQ(report["orphan_checks"],
            Json::parse(R"([{"table_name":"client","column":"id","referenced_table":"commande","orphan_rows":0}])"));

  // An active schema of another model: one blocker, the tables still examined.
  std::string owner = model("Propriétaire", {{"client"}});
  domain::TransferSchema schema{.ModelID = owner, .Name = "Base"};
  ASSERT_TRUE(schemas->Create(ctx, schema));
  std::string id = model("Emprunteur", {{"commande", true}});
  // Points the second model at a schema whose ModelID is the first one's. The SQL goes straight to
  // the stored model and needs the id that Create put into schema.
  exec("UPDATE transfer_models SET active_schema_id = '" + schema.ID + "' WHERE id = '" + id + "'");
  report = preflight(id);
  EXPECT_EQ(report["verdict"], "blocked");
  // The leading colon means the finding names no table. "commande" adds none of its own: it is to
  // be created and its source can be read.
  EXPECT_EQ(codes(report), (std::vector<std::string>{":active_schema_unavailable"}));
  EXPECT_EQ(report["findings"][0]["message"],
            "Le schéma de transfert actif est introuvable ou ne correspond pas au modèle");
  EXPECT_EQ(table(report, "commande")["source_rows"], 5);
}

TEST_F(PreflightAPI, BlocksNamesAndDecimalsTheDestinationWouldRefuse) {
  // Two long names that PostgreSQL cuts to the same 63 bytes.
  const std::string a = std::string(63, 'n') + "_alpha1", b = std::string(63, 'n') + "_beta";
  // The first name is 63 + 7 = 70 bytes and the second 63 + 5 = 68, different as written but equal
  // once cut to 63. montant and prix matter for the Firebird half below; on PostgreSQL they bring
  // no finding.
  sqliteExec(dir + "/source.sqlite", "CREATE TABLE longues(id INTEGER PRIMARY KEY, \"" + a + "\" TEXT, \"" + b +
                                         "\" TEXT, montant MONEY, prix DECIMAL(30,2));");
  Json report = preflight(model("Longues", {{"longues", true}}));
  EXPECT_EQ(report["verdict"], "blocked") << report;
  EXPECT_EQ(codes(report), (std::vector<std::string>{"longues:target_name_collision"}));

  // On Firebird the server's version sets the limits: 31 bytes and 18 digits up to Firebird 3.
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_FIREBIRD", server);
  auto fb = cvx::testing::ScratchDb::create("firebird", server);
  CVX_ASSERT_OK(fb);
  // Drops the scratch database on leaving the test, also when an ASSERT returns early. It is
  // declared after fb, so its destructor runs while fb still exists, and before the pool, which is
  // therefore gone by then.
  struct Drop {
    cvx::testing::ScratchDb& db;
    ~Drop() { (void)db.drop(); }  // cleanup: the test has already judged
  } drop{*fb};
  std::string version;
  auto pool = cvx::testing::open_pool(*fb);
  ASSERT_TRUE(
      pool->query_row(ctx, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database", {}).scan(&version));
  const bool firebird3 = version.starts_with("3.") || version.starts_with("2.");
  (void)pool->close();
  auto cfg = fb->config("firebird");
  auto saved = connRepo->Create(ctx, domain::Connection{.Name = "Firebird",
                                                        .SGBDType = domain::SGBDType("firebird"),
                                                        .Host = cfg.Host,
                                                        .Port = cfg.Port,
                                                        .Username = cfg.Username,
                                                        .Password = cfg.Password,
                                                        .DatabaseName = cfg.Database});
  CVX_ASSERT_OK(saved);
  report = preflight(model("Firebird", {{"longues", true}}, "", {}, saved->ID));
  // The table's DDL cannot be written either; montant becomes DECIMAL(19,4) and prix DECIMAL(30,2).
  std::vector<std::string> want{"longues:ddl_generation_failed", "longues:target_name_too_long",
                                "longues:target_name_too_long"};
  // The names, at 70 and 68 bytes, are expected to be too long whatever the version, so those
  // findings stand outside this condition. The two decimals, with 19 and 30 digits, are refused
  // just where the limit is 18.
  if (firebird3) {
    want.push_back("longues:target_decimal_precision_unsupported");
    want.push_back("longues:target_decimal_precision_unsupported");
  }
  EXPECT_EQ(codes(report), want) << version << " " << report;
  EXPECT_EQ(report["verdict"], "blocked");
}

TEST_F(PreflightAPI, AnswersTheGoldenReportOrTheFailure) {
  auto r = call(&H::Preflight, model("Or", {{"commande", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = bodyOf(r);
  EXPECT_TRUE(report["generated_at"].get<std::string>().ends_with("Z"));
  // The time changes from one call to the next, so it is checked for its UTC ending and then
  // replaced by a fixed "T" before the comparison.
  report["generated_at"] = "T";
  // Comparing the text fixes the order of the keys and the difference between null and a missing
  // key, beside the values. "client" is not part of this model, so client_id gives no inferred
  // key, and the suggestions and orphan checks are null.
  EXPECT_EQ(json::dump(report),
            R"j({"generated_at":"T","verdict":"ready","tables":[{"name":"commande","status":"create","columns":[)j"
            R"j({"name":"id","source_type":"INTEGER","target_type":"BIGINT","status":"missing_on_target"},)j"
            R"j({"name":"client_id","source_type":"INTEGER","target_type":"BIGINT","status":"missing_on_target"},)j"
            R"j({"name":"montant","source_type":"INTEGER","target_type":"BIGINT","status":"missing_on_target"}],)j"
            R"j("ddl":"CREATE TABLE IF NOT EXISTS \"public\".\"commande\" (\n  \"id\" BIGINT GENERATED BY DEFAULT )j"
            R"j(AS IDENTITY,\n  \"client_id\" )j"
            R"j(BIGINT,\n  \"montant\" BIGINT,\n  PRIMARY KEY (\"id\")\n)","source_rows":5}],"findings":null,)j"
            R"j("foreign_key_suggestions":null,"orphan_checks":null})j")
      << json::dump(report);

  std::string refused = savePG("Fermé", "postgresql", 1);
  EXPECT_THAT(api->Post("/api/models/" + model("Refus", {{"client"}}, "", {}, refused) + "/preflight", ""),
              cvx::testing::JSONAnswer(503, R"({"error":"destination connection failed"})"));
  EXPECT_THAT(api->Post("/api/models/missing/preflight", ""),
              cvx::testing::JSONAnswer(404, R"({"error":"model not found"})"));
}

TEST_F(PreflightAPI, RunsThroughTheServer) {
  std::string refused = savePG("Fermé", "postgresql", 1);
  std::string id = model("Refus", {{"client"}}, "", {}, refused);
  // The run is started by calling the handler and then read through the server's routes, so both
  // must share one registry of runs.
  auto started = call(&H::StartPreflightRun, id);
  ASSERT_EQ(started.status, 202) << started.body;
  std::string runID = bodyOf(started)["id"];
  EXPECT_EQ(bodyOf(started)["model_id"], id);

  Json run;
  // Waits about five seconds at most; a run that never ends is then caught by the status check
  // below.
  for (int i = 0; i < 500; ++i) {
    run = bodyOf(api->Get("/api/models/" + id + "/preflight-runs/" + runID));
    if (run["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run["status"], "failed") << run;
  EXPECT_EQ(run["error"], "destination connection failed");
  EXPECT_FALSE(run.contains("report"));
  // The finishing line is logged for a failed run too.
  EXPECT_TRUE(logs->has("INFO preflight run finished model_id=\"" + id + "\" tables=1")) << logs->all();

  // Cancelling a run that has already ended is accepted with 202 but changes nothing: the answer
  // is the same failed run as before.
  auto cancelled = api->Delete("/api/models/" + id + "/preflight-runs/" + runID);
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(bodyOf(cancelled), run);

  std::string other = model("Autre", {{"client"}});
  // The run id exists, but under another model, so it is not found here.
  EXPECT_THAT(api->Get("/api/models/" + other + "/preflight-runs/" + runID),
              cvx::testing::JSONAnswer(404, R"({"error":"preflight run not found"})"));
  EXPECT_THAT(api->Post("/api/models/missing/preflight-runs", ""),
              cvx::testing::JSONAnswer(404, R"({"error":"model not found"})"));

  // A run that completes carries its report and diagnostics.
  started = call(&H::StartPreflightRun, other);
  ASSERT_EQ(started.status, 202) << started.body;
  runID = bodyOf(started)["id"];
  for (int i = 0; i < 500; ++i) {
    run = bodyOf(api->Get("/api/models/" + other + "/preflight-runs/" + runID));
    if (run["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(run["status"], "completed") << run;
  EXPECT_EQ(run["progress"]["tables_done"], 1);
  EXPECT_EQ(run["report"]["tables"][0]["name"], "client");
  // The diagnostics are part of a run's report; the golden text of the direct preflight above has
  // none.
  EXPECT_TRUE(run["report"]["diagnostics"]["phases_ms"].contains("target_namespace")) << run;
}

}  // namespace
}  // namespace cvx::api::testing
