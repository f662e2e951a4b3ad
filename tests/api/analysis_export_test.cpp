// The analysis-export import through the server on a real store and a real SQLite source: the planning's
// refusals in order, where the hints are written and when the schema becomes active, the unreadable table's
// warning, and a model edited while its source is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "api/handlers/analysis_export.hpp"
#include "base/format.hpp"
#include "catalog_records.hpp"
#include "driver/driver.hpp"
#include "support/matchers.hpp"
#include "transfer/forwarding_driver.hpp"

namespace cvx::api {
namespace {

using namespace std::chrono_literals;
using cvx::testing::JSONAnswer;

// Eight columns: the rows below end with a semicolon, which leaves Composition empty.
const std::string kHeader = "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee;TypeCle;Composition\n";
// Keys on NOM (plain) and EMAIL (unique) of CLIENT; IDCLIENT is the source's primary key already.
const std::string kClientKeys = kHeader +
                                "CLIENT;IDCLIENT;1;8;Oui;Non;PRIMAIRE;\n"
                                "CLIENT;NOM;2;50;Oui;Non;DOUBLON;\n"
                                "CLIENT;EMAIL;2;100;Oui;Non;UNIQUE;\n";
// FANTOME is in neither the source nor the models, so this file is well formed but has no key that
// can be used.
const std::string kUnknownOnly = kHeader + "FANTOME;X;2;10;Oui;Non;;\n";

// Builds the expected error body with the JSON library, so quotes and accents in the messages need
// no escaping by hand.
std::string StableError(std::string_view error, std::string_view code) {
  json::Json j = json::Json::object();
  j["error"] = error;
  j["code"] = code;
  return json::dump(j);
}

// The schema_id key is left out when empty, because a preview refuses a body that carries it.
std::string Body(const std::string& content, const std::string& filename = "export.csv",
                 const std::string& schemaID = "") {
  json::Json j = json::Json::object();
  j["filename"] = filename;
  j["content"] = content;
  if (!schemaID.empty()) j["schema_id"] = schemaID;
  return json::dump(j);
}

// The real adapter, except that reading the structure of table HANG waits for its context to end; counts
// the adapters made and closed.
class HangingDriver final : public transfer::testing::ForwardingDriver {
 public:
  // The counter belongs to the fixture and is held by reference, so it can still be read after the
  // adapter is gone.
  HangingDriver(std::unique_ptr<driver::Driver> inner, std::atomic<int>& closed)
      : ForwardingDriver(std::move(inner)), closed_(closed) {}
  // The qualified name calls this class's own Close without virtual dispatch, which suits a
  // destructor.
  ~HangingDriver() override { (void)HangingDriver::Close(); }  // as every adapter: destroying it closes it
  Result<void> Close() override {
    // An adapter closed explicitly is closed again by its destructor; the flag counts it once, so
    // closed can be compared with made.
    if (!closedOnce_) closed_++, closedOnce_ = true;
    return inner_->Close();
  }
  Result<driver::TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    if (table == "HANG") {
      // Blocks until the context ends, and only then is there an error to return. With a context
      // that never ends, a read of HANG would never come back.
      ctx.wait();
      return fail(*ctx.err());
    }
    return inner_->GetTableSchema(ctx, table);
  }

 private:
  std::atomic<int>& closed_;
  bool closedOnce_ = false;
};

// Runs a step before the real source reads the tables.
class ScriptedSource final : public AnalysisExportSource {
 public:
  // The model is passed in, so the handler has already loaded it when the step runs. Whatever the
  // step writes to the store therefore lands between the handler's load and its save, which is how
  // a concurrent edit is staged without threads or sleeps.
  Result<SourceTables> SourceSchemas(const Context& ctx, const domain::TransferModel& model) override {
    if (before) before();
    return real->SourceSchemas(ctx, model);
  }
  std::shared_ptr<AnalysisExportSource> real;
  // Empty in tests that need no step; the check before the call matters because calling an empty
  // std::function throws.
  std::function<void()> before;
};

// Builds a real store, a SQLite source file and the handler behind a test server. Requests go
// through the router to the handler, which reads the source through ScriptedSource, the real
// connection source and finally a HangingDriver. Two models share the source: one has the three
// tables including HANG, the other has CLIENT alone and so never waits for the hanging read.
class AnalysisExportEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    sourcePath = data.dataDir() + "/source.db";
    // This adapter is made directly and not by the counting factory below, so it does not show in
    // made or closed.
    auto drv = driver::NewDriver("sqlite");
    CVX_ASSERT_OK(drv);
    driver::ConnectionConfig cfg;
    cfg.Database = sourcePath;
    cfg.SGBDType = domain::SGBDType("sqlite");
    CVX_ASSERT_OK((*drv)->Connect(Context{}, cfg));
    // CLIENT has the columns the export names, COMMANDE has no row in the export, and HANG is the
    // table whose structure cannot be read.
    CVX_ASSERT_OK((*drv)->ExecBatch(
        Context{}, {"CREATE TABLE CLIENT (IDCLIENT INTEGER PRIMARY KEY, NOM VARCHAR(50), EMAIL VARCHAR(100))",
                    "CREATE TABLE COMMANDE (IDCOMMANDE INTEGER PRIMARY KEY, REF TEXT)",
                    "CREATE TABLE HANG (ID INTEGER PRIMARY KEY)"}));
    CVX_ASSERT_OK((*drv)->Close());

    connections = std::make_shared<store::ConnectionRepository>(data.store(), data.key());
    domain::Connection c;
    c.Name = "source";
    c.SGBDType = domain::SGBDType("sqlite");
    c.DatabaseName = sourcePath;
    auto created = connections->Create(Context{}, c);
    CVX_ASSERT_OK(created);
    sourceID = created->ID;
    // Only a stored record: the tests count a single adapter for a request, the one for the
    // source.
    std::string dest = cvx::testing::AddConnection(data, "dest", "postgresql");
    models = std::make_shared<store::ModelRepository>(data.store(), data.key());
    model = addModel("M", {"CLIENT", "HANG", "COMMANDE"}, dest);
    other = addModel("Other", {"CLIENT"}, dest);
    schemas = std::make_shared<store::SQLiteTransferSchemaRepo>(data.store());

    // Counts after the driver has been created, so a type that cannot be made leaves made
    // unchanged. Each adapter is wrapped, which gives it the hanging table and the close count.
    auto factory = [this](std::string_view type) -> Result<std::unique_ptr<driver::Driver>> {
      auto d = CVX_TRY(driver::NewDriver(type));
      made++;
      return std::unique_ptr<driver::Driver>(std::make_unique<HangingDriver>(std::move(d), closed));
    };
    source = std::make_shared<ScriptedSource>();
    // Reading HANG lasts until its context ends, so a short time is given to keep the tests quick.
    source->real = NewConnectionAnalysisExportSource(connections, factory, log.logger(), 300ms);
    RouterConfig config;
    config.AnalysisExportHandler = NewAnalysisExportHandler(models, schemas, source, log.logger());
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  // Returns the new model's ID, or an empty string after recording a failure, because a fatal
  // assertion cannot be used in a function that returns a value.
  std::string addModel(const std::string& name, const std::vector<std::string>& tables, const std::string& dest) {
    domain::TransferModel m;
    m.Name = name;
    m.SourceConnectionID = sourceID;
    m.DestConnectionID = dest;
    m.Tables = std::vector<domain::ModelTable>{};
    for (const auto& t : tables) m.Tables->push_back({.TableName = t, .CreateTable = true});
    auto r = models->Create(Context{}, m);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->ID : std::string();
  }
  // Reads the store again at each call, so the checks see what was saved and not a copy held by
  // the test.
  domain::TransferModel modelNow(const std::string& id) { return models->GetByID(Context{}, id).value(); }
  std::vector<domain::TransferSchema> schemasOf(const std::string& id) {
    return schemas->ListByModelID(Context{}, id).value();
  }
  // Writes the hints in their stored order, with "!" after a unique one and a blank after each: a
  // unique key on EMAIL gives "CLIENT.EMAIL! ". A schema without a hint list and one with an empty
  // list both give an empty string.
  std::string hints(const domain::TransferSchema& s) {
    std::string out;
    for (const auto& h : s.IndexHints.value_or(std::vector<domain::IndexHint>{}))
      out += h.TableName + "." + h.ColumnName + (h.Unique ? "!" : "") + " ";
    return out;
  }
  std::string path(const std::string& id, const std::string& op) {
    return "/api/models/" + id + "/analysis-export/" + op;
  }
  // Goes to the database directly, past the repositories, to create states and failures that they
  // would not produce.
  void exec(const std::string& sql) {
    auto lease = data.store()->lease(Context{});
    CVX_ASSERT_OK(lease);
    CVX_ASSERT_OK(lease->exec(Context{}, sql));
  }

  // Declared first, so it is destroyed last: the repositories and the server below are built on
  // this store and must go before it.
  cvx::testing::TestStore data;
  cvx::testing::RecordingLog log;
  std::string sourcePath, sourceID, model, other;
  std::shared_ptr<store::ConnectionRepository> connections;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<store::SQLiteTransferSchemaRepo> schemas;
  std::shared_ptr<ScriptedSource> source;
  std::unique_ptr<cvx::testing::TestAPI> api;
  // Atomic, so that the adapters may be made and closed on another thread than the one running the
  // test.
  std::atomic<int> made = 0, closed = 0;
};

// The same file gets 200 from preview, which only names the unknown table, and 422 from apply.
TEST_F(AnalysisExportEndpoints, KeysOnUnknownTablesPreviewButDoNotApply) {
  auto reply = api->Post(path(model, "preview"), Body(kUnknownOnly));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto j = json::parse(reply.body).value();
  EXPECT_EQ(j["unknown_tables"], json::parse(R"(["FANTOME"])").value());
  EXPECT_EQ(j["to_create"], json::Json::array());
  EXPECT_THAT(api->Post(path(model, "apply"), Body(kUnknownOnly)),
              JSONAnswer(422, StableError("Ce fichier ne contient aucune clé utilisable pour les tables de ce modèle "
                                          "(clés absentes, tables inconnues, rubriques longues ou clés primaires en "
                                          "conflit) : rien à enregistrer.",
                                          "NO_INDEX_HINTS")));
  // The refusal comes before any schema is created, so no empty one is left behind.
  EXPECT_TRUE(schemasOf(model).empty());
}

TEST_F(AnalysisExportEndpoints, TheFirstApplyCreatesAndActivatesTheSecondUpdatesAndReplacesHints) {
  auto reply = api->Post(path(model, "apply"), Body(kClientKeys));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto first = json::parse(reply.body).value();
  EXPECT_EQ(first["schema_name"], "Export d'analyse");
  EXPECT_EQ(first["activated"], true);
  EXPECT_EQ(first["saved_hints"], 3) << reply.body;  // the primary key is kept as a hint too
  // Three hints are saved but two indexes are to be created, NOM as plain and EMAIL as unique:
  // IDCLIENT is covered by the primary key.
  EXPECT_EQ(first["counts"]["to_create"].get<int>() + first["counts"]["unique_to_create"].get<int>(), 2);
  std::string schemaID = first["schema_id"];
  EXPECT_EQ(modelNow(model).ActiveSchemaID, schemaID);
  EXPECT_EQ(modelNow(model).Version, 2);
  // The unreadable table is named, the others compared.
  EXPECT_EQ(first["warnings"].back(),
            "La structure de 1 table(s) n'a pas pu être lue, elles ne sont pas comparées : HANG.");
  // Only CLIENT matches: COMMANDE has no key in the file and HANG could not be read.
  EXPECT_EQ(first["tables_matched"], 1);
  bool warned = false;
  for (const auto& e : log.entries()) {
    if (e.message == "analysis export: table structure unreadable") {
      warned = true;
      EXPECT_EQ(e.attrs["table"], "HANG");
      // The entry must carry this mark as well as the table's name.
      EXPECT_EQ(e.attrs["local_only"], true);
    }
  }
  EXPECT_TRUE(warned);
  // One adapter serves all the table reads of the request and is closed even though one of them
  // failed.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(closed.load(), 1);

  // Hints entered by hand are replaced; the model is not activated again.
  auto s = schemas->GetByID(Context{}, schemaID).value();
  // COMMANDE.REF is not in the export, so it would still be listed below if the apply merged hints
  // instead of replacing them.
  s.IndexHints = std::vector<domain::IndexHint>{{.TableName = "COMMANDE", .ColumnName = "REF"}};
  CVX_ASSERT_OK(schemas->Update(Context{}, s));
  reply = api->Post(path(model, "apply"), Body(kClientKeys));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto second = json::parse(reply.body).value();
  EXPECT_EQ(second["schema_id"], schemaID);
  EXPECT_EQ(second["activated"], false);
  ASSERT_EQ(schemasOf(model).size(), 1u);
  // The hints follow the order of the rows in the file.
  EXPECT_EQ(hints(schemasOf(model)[0]), "CLIENT.IDCLIENT! CLIENT.NOM CLIENT.EMAIL! ");
}

// The model has no active schema here, so the apply picks the schema by its name instead of
// creating a second one with the same name. The unrelated schema shows that the name decides, as
// its hints stay empty.
TEST_F(AnalysisExportEndpoints, AnExistingExportSchemaReceivesTheHintsAndBecomesActive) {
  domain::TransferSchema older{.ModelID = model, .Name = "Export d'analyse"};
  // Create fills in the ID of the object it is given, which the checks below rely on.
  CVX_ASSERT_OK(schemas->Create(Context{}, older));
  domain::TransferSchema unrelated{.ModelID = model, .Name = "Autre"};
  CVX_ASSERT_OK(schemas->Create(Context{}, unrelated));
  auto reply = api->Post(path(model, "apply"), Body(kClientKeys));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto j = json::parse(reply.body).value();
  EXPECT_EQ(j["schema_id"], older.ID);
  EXPECT_EQ(j["activated"], true);
  EXPECT_EQ(modelNow(model).ActiveSchemaID, older.ID);
  EXPECT_EQ(hints(schemas->GetByID(Context{}, older.ID).value()), "CLIENT.IDCLIENT! CLIENT.NOM CLIENT.EMAIL! ");
  EXPECT_EQ(hints(schemas->GetByID(Context{}, unrelated.ID).value()), "");
}

TEST_F(AnalysisExportEndpoints, AMissingOrForeignSchemaWritesNothing) {
  domain::TransferSchema foreign{.ModelID = other, .Name = "S"};
  CVX_ASSERT_OK(schemas->Create(Context{}, foreign));
  const std::string notFound = StableError("Schéma de transfert introuvable pour ce modèle.", "SCHEMA_NOT_FOUND");
  // A schema of another model gets the same answer as one that does not exist.
  EXPECT_THAT(api->Post(path(model, "apply"), Body(kClientKeys, "e.csv", foreign.ID)), JSONAnswer(404, notFound));
  EXPECT_THAT(api->Post(path(model, "apply"), Body(kClientKeys, "e.csv", " nope ")), JSONAnswer(404, notFound));
  EXPECT_EQ(hints(schemas->GetByID(Context{}, foreign.ID).value()), "");

  // The other model's active schema removed behind the store's back.
  domain::TransferSchema active{.ModelID = other, .Name = "Active"};
  CVX_ASSERT_OK(schemas->Create(Context{}, active));
  auto m = modelNow(other);
  m.ActiveSchemaID = active.ID;
  CVX_ASSERT_OK(models->Update(Context{}, m));
  // With enforcement off, no foreign key can refuse the delete or change the model, which must
  // keep pointing at the deleted schema.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM transfer_schemas WHERE id = '" + active.ID + "'");
  exec("PRAGMA foreign_keys = ON");
  auto before = modelNow(other);
  EXPECT_THAT(api->Post(path(other, "apply"), Body(kClientKeys)), JSONAnswer(404, notFound));
  // Only the schema "S" is left: a missing active schema is an error and does not make the apply
  // create a new one.
  EXPECT_EQ(schemasOf(other).size(), 1u);
  // An unchanged version shows that the model was not saved at all, not even with the same values.
  EXPECT_EQ(modelNow(other).Version, before.Version);
}

// The cases fix the order of the checks. With the unknown model "nope", a name of 256 bytes is
// answered 400 for its length, while 255 bytes get past that check and reach the 404 for the
// model.
TEST_F(AnalysisExportEndpoints, RequestRefusalsInOrder) {
  const std::string invalid =
      StableError("La demande est invalide : envoyez le nom et le contenu du fichier.", "INVALID_REQUEST");
  const std::string tooLarge =
      StableError("Le fichier dépasse 5 Mo : exportez uniquement les tables utiles.", "ANALYSIS_EXPORT_TOO_LARGE");
  cvx::testing::ExpectAnswers(
      *api,
      {
          {"unknown key", "POST", path(model, "preview"), R"({"filename":"a","content":"b","x":1})", 400, invalid},
          {"schema id on preview", "POST", path(model, "preview"), Body(kClientKeys, "a", "s"), 400, invalid},
          {"two values", "POST", path(model, "preview"), Body(kClientKeys) + "{}", 400, invalid},
          {"name of 256 bytes", "POST", path("nope", "preview"), Body(kClientKeys, std::string(256, 'n')), 400,
           StableError("Le nom du fichier est trop long.", "INVALID_REQUEST")},
          {"name of 255 bytes, then the model", "POST", path("nope", "preview"),
           Body(kClientKeys, std::string(255, 'n')), 404, StableError("Modèle introuvable.", "MODEL_NOT_FOUND")},
          {"content over 5 MiB", "POST", path(model, "preview"), Body(std::string(5 * 1024 * 1024 + 1, 'a')), 413,
           tooLarge},
      });
  // None of the refusals above opened the source.
  EXPECT_EQ(made.load(), 0);
  // 251 letters plus ".csv" make 255 bytes, the longest accepted name, this time with a model that
  // exists.
  EXPECT_EQ(api->Post(path(model, "preview"), Body(kClientKeys, std::string(251, 'n') + ".csv")).status, 200);

  // The body limit counts the request's bytes: blanks after the object are read, up to the limit.
  std::string big = Body(kClientKeys);
  // Pads the whole request to exactly 15732736 bytes, which still passes; one more blank gives
  // 413. The content itself is tiny, so it is the size of the request that is refused, with the
  // same answer as for too much content.
  big.append(15732736 - big.size(), ' ');
  EXPECT_EQ(api->Post(path(model, "preview"), big).status, 200);
  big.push_back(' ');
  EXPECT_THAT(api->Post(path(model, "preview"), big), JSONAnswer(413, tooLarge));
}

TEST_F(AnalysisExportEndpoints, AnUnreachableSourceIsAnswered502AndItsAdapterClosed) {
  std::filesystem::remove(sourcePath);
  // Removing the file may not be enough, as SQLite can create a missing database file, but it does
  // not create a missing folder.
  exec("UPDATE connections SET database_name = '/nonexistent/dir/x.db' WHERE id = '" + sourceID + "'");
  EXPECT_THAT(api->Post(path(model, "preview"), Body(kClientKeys)),
              JSONAnswer(502, StableError("La source n'est pas joignable ou n'a pas pu être lue : vérifiez la "
                                          "connexion source puis réessayez.",
                                          "SOURCE_UNREADABLE")));
  EXPECT_EQ(made.load(), 1);
  // The adapter is closed although its connection failed.
  EXPECT_EQ(closed.load(), 1);
}

// The edit comes after the handler has loaded the model. Saving that earlier copy with the new
// schema ID would bring back the old name and batch size, so the activation has to keep the other
// fields as they are in the store.
TEST_F(AnalysisExportEndpoints, AModelEditedWhileTheSourceIsReadKeepsTheEdit) {
  source->before = [this] {
    auto m = modelNow(model);
    m.Name = "Renamed";
    m.BatchSize = 77;
    EXPECT_TRUE(models->Update(Context{}, m));
  };
  auto reply = api->Post(path(model, "apply"), Body(kClientKeys));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto now = modelNow(model);
  EXPECT_EQ(now.Name, "Renamed");
  EXPECT_EQ(now.BatchSize, 77);
  EXPECT_EQ(now.ActiveSchemaID, json::parse(reply.body).value()["schema_id"].get<std::string>());

  // A schema activated meanwhile is kept: the apply does not activate its own.
  std::string other2 = addModel("Third", {"CLIENT"}, modelNow(model).DestConnectionID);
  domain::TransferSchema chosen{.ModelID = other2, .Name = "Chosen"};
  CVX_ASSERT_OK(schemas->Create(Context{}, chosen));
  // Captures the local variables by reference, which holds because the request that runs this step
  // ends before they do.
  source->before = [&] {
    auto m = modelNow(other2);
    m.ActiveSchemaID = chosen.ID;
    EXPECT_TRUE(models->Update(Context{}, m));
  };
  reply = api->Post(path(other2, "apply"), Body(kClientKeys));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The apply succeeds without activating: no schema was active when the request began, but one is
  // by the time the activation is decided.
  EXPECT_EQ(json::parse(reply.body).value()["activated"], false);
  EXPECT_EQ(modelNow(other2).ActiveSchemaID, chosen.ID);
}

TEST_F(AnalysisExportEndpoints, AFailedActivationLeavesTheHintsSavedAndTheModelAsItWas) {
  // Makes every update of a model fail while schemas can still be written, which separates the two
  // steps of an apply: first the hints, then the activation.
  exec("CREATE TRIGGER no_model_update BEFORE UPDATE ON transfer_models BEGIN SELECT RAISE(FAIL, 'locked'); END");
  EXPECT_THAT(api->Post(path(model, "apply"), Body(kClientKeys)),
              JSONAnswer(500, StableError("Les clés sont enregistrées dans le schéma, mais il n'a pas pu être activé "
                                          "sur le modèle : activez-le depuis la liste des schémas.",
                                          "SCHEMA_SAVE_FAILED")));
  // The answer is 500, yet the schema and its hints stay, and this is why the message tells the
  // user to activate it from the list.
  ASSERT_EQ(schemasOf(model).size(), 1u);
  EXPECT_EQ(hints(schemasOf(model)[0]), "CLIENT.IDCLIENT! CLIENT.NOM CLIENT.EMAIL! ");
  EXPECT_EQ(modelNow(model).ActiveSchemaID, "");
  exec("DROP TRIGGER no_model_update");

  // The schema cannot be written at all.
  exec("CREATE TRIGGER no_schema BEFORE INSERT ON transfer_schemas BEGIN SELECT RAISE(FAIL, 'locked'); END");
  EXPECT_THAT(api->Post(path(other, "apply"), Body(kClientKeys)),
              JSONAnswer(500, StableError("Le schéma de transfert n'a pas pu être créé.", "SCHEMA_SAVE_FAILED")));
  EXPECT_EQ(modelNow(other).ActiveSchemaID, "");
  bool logged = false;
  for (const auto& e : log.entries()) {
    // The flag takes the value of the last matching entry, so the test fails if the entry is
    // absent or lacks the mark.
    if (e.message == "analysis export: create schema") logged = e.attrs["local_only"] == true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace cvx::api
