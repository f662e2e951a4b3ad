// The HFSQL adapter against the stand-in driver: connecting, statements, schema reading, streaming and the
// Client/Server listing's suspend-and-reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/adapters.hpp"
#include "driver/hfsql/standin.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "driver/hfsql/support.hpp"

namespace cvx::driver {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

using namespace std::chrono_literals;
using testing::HFSQLStandin;

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

using ::cvx::testing::secondsSince;

// Cancels a context from another task after a delay.
std::jthread cancelAfter(CancelFunc cancel, Duration d) {
  return std::jthread([cancel, d] {
    std::this_thread::sleep_for(d);
    cancel();
  });
}

TEST(HFSQLAdapter, UnconnectedAnswers) {
  auto made = NewDriver("hfsql");
  CVX_ASSERT_OK(made);
  Driver& d = **made;
  EXPECT_EQ(d.SGBDType(), "hfsql");
  EXPECT_NE(dynamic_cast<hfsqlDriver*>(&d), nullptr);
  EXPECT_EQ(d.DB(), nullptr);
  CVX_EXPECT_OK(d.Close());

  const Context ctx;
  auto errorOf = [](const auto& r) { return r.has_value() ? std::string("no error") : r.error().text(); };
  std::vector<std::pair<const char*, std::string>> answers = {
      {"Ping", errorOf(d.Ping(ctx))},
      {"ExecSQL", errorOf(d.ExecSQL(ctx, "SELECT 1"))},
      {"ExecBatch", errorOf(d.ExecBatch(ctx, {"SELECT 1"}))},
      {"GetTableSchema", errorOf(d.GetTableSchema(ctx, "t"))},
      {"ListDatabases", errorOf(d.ListDatabases(ctx))},
      {"ListTables", errorOf(d.ListTables(ctx, ""))},
      {"StreamRows", errorOf(d.StreamRows(ctx, "SELECT 1"))},
      {"TableExists", errorOf(d.TableExists(ctx, "t"))},
  };
  for (const auto& [op, err] : answers) EXPECT_EQ(err, "hfsql: not connected") << op;

  auto* caps = Capability<NamespaceCapabilitiesProvider>(d);
  ASSERT_NE(caps, nullptr);
  target::NamespaceCapabilities c = caps->NamespaceCapabilities();
  EXPECT_FALSE(c.TargetSupported);
  EXPECT_EQ(c.Kind, "none");
  EXPECT_FALSE(c.Selectable || c.CanCreate || c.SupportsListing);
  EXPECT_EQ(c.DefaultResolution, "unsupported");
  EXPECT_EQ(c.UILabel, "HFSQL (source uniquement)");
  EXPECT_EQ(Capability<TargetObjectInspector>(d), nullptr);
}

using HFSQLConnect = HFSQLStandin;

TEST_F(HFSQLConnect, ClientServer) {
  ConnectionConfig cfg = serverConfig();
  cfg.HFSQLBasePath = "/ignored";
  cfg.HFSQLPassword = "file secret";
  auto d = connected(cfg);
  ASSERT_NE(d->DB(), nullptr);
  EXPECT_EQ(d->mode(), "client_server");
  EXPECT_EQ(d->batchSize(), 5000);
  EXPECT_EQ(d->basePath(), "");
  EXPECT_EQ(d->metadataConfig().HFSQLMode, "client_server");
  EXPECT_EQ(d->metadataConfig().HFSQLPassword, "");
  EXPECT_EQ(d->metadataConfig().HFSQLBasePath, "");
  EXPECT_EQ(d->metadataConfig().Database, path_);
  EXPECT_TRUE(static_cast<bool>(d->metadataLister));
  CVX_EXPECT_OK(d->Ping(Context()));
  EXPECT_EQ(*d->ListDatabases(Context()), std::vector<std::string>{path_});

  CVX_EXPECT_OK(d->Close());
  EXPECT_THAT(d->Ping(Context()), ErrorText("hfsql: not connected"));
  EXPECT_EQ(d->mode(), "");
  CVX_EXPECT_OK(d->Close());
}

TEST_F(HFSQLConnect, ClassicUsesOneConnectionAndTheDataFolder) {
  for (const char* f : {"/CLIENT.FIC", "/Commande.fic", "/notes.txt"}) std::ofstream(dir_ + f).put('x');
  std::filesystem::create_directories(dir_ + "/old.fic");
  ConnectionConfig cfg = classicConfig();
  cfg.MaxOpenConns = 8;
  cfg.MaxIdleConns = 4;
  auto d = connected(cfg);
  ASSERT_NE(d->DB(), nullptr);
  EXPECT_EQ(d->DB()->stats().max_open, 1);
  EXPECT_EQ(d->mode(), "classic");
  EXPECT_EQ(d->basePath(), dir_);
  EXPECT_EQ(d->metadataConfig().HFSQLMode, "client_server");
  EXPECT_EQ(d->metadataConfig().HFSQLAnalysisPath, "");
  auto tables = d->ListTables(Context(), "");
  ASSERT_THAT(tables, IsOkAndHolds((std::vector<std::string>{"CLIENT", "Commande"})));
  EXPECT_TRUE(d->ListDatabases(Context())->empty());
}

TEST_F(HFSQLConnect, PasswordsReachTheDriverAsTyped) {
  // Braces, separators and outer blanks survive the connection string; an injected entry stays a value.
  for (const char* password : {"a{b", "{", "p}w{", " pw ", "\tpw", "x;DRIVER={Other}", "}; PWD=x", "a=b c"}) {
    setSwitch("PASSWORD", password);
    ConnectionConfig cfg = serverConfig();
    cfg.Password = password;
    hfsqlDriver d;
    auto r = d.Connect(Context(), cfg);
    CVX_EXPECT_OK(r) << "; "
                     << "[" << password << "]: ";
    (void)d.Close();
  }
  setSwitch("PASSWORD", "a{b");
  ConnectionConfig cfg = serverConfig();
  cfg.Password = "a{{b";
  hfsqlDriver d;
  EXPECT_FALSE(d.Connect(Context(), cfg).has_value());
}

TEST_F(HFSQLConnect, Failures) {
  setSwitch("PASSWORD", "right");
  struct Case {
    const char* name;
    ConnectionConfig cfg;
    std::string prefix, suffix;
  };
  ConnectionConfig badMode = serverConfig();
  badMode.HFSQLMode = HFSQLMode("Classic");
  ConnectionConfig relative = classicConfig();
  relative.HFSQLAnalysisPath = "ventes.wdd";
  ConnectionConfig missing = serverConfig();
  missing.Database = dir_ + "/nothing.sqlite";
  missing.Password = "right";
  ConnectionConfig wrongFilePassword = classicConfig();
  wrongFilePassword.HFSQLPassword = "wrong";
  const Case cases[] = {
      {"mode", badMode, "hfsql: mode de connexion invalide", ""},
      {"relative", relative, "hfsql: les chemins Classic doivent être absolus", ""},
      {"missing file", missing, "hfsql: connexion ODBC ouverte mais ping échoué: SQLDriverConnect: {08001}",
       " (vérifiez que le serveur HFSQL est démarré sur 127.0.0.1:4900)"},
      {"file password", wrongFilePassword, "hfsql: connexion Classic impossible: SQLDriverConnect: {28000}",
       " (vérifiez l'analyse, le dossier de données et le mot de passe fichiers)"},
  };
  for (const Case& c : cases) {
    hfsqlDriver d;
    auto r = d.Connect(Context(), c.cfg);
    ASSERT_THAT(r, HasErrorText(AllOf(StartsWith(c.prefix), EndsWith(c.suffix)))) << c.name;
    if (c.suffix.empty()) {
      EXPECT_THAT(r, ErrorText(c.prefix)) << c.name;
    }
    EXPECT_EQ(d.DB(), nullptr) << c.name;
  }
}

TEST_F(HFSQLConnect, TimeOutWithoutWaitingForThePing) {
  setSwitch("HANG_CONNECT", "2");
  struct Case {
    ConnectionConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {serverConfig(1),
       "hfsql: timeout de connexion après 1s — le serveur HFSQL sur 127.0.0.1:4900 ne répond pas (vérifiez: serveur "
       "démarré, port ouvert, firewall)"},
      {classicConfig(1), "hfsql: timeout de connexion Classic après 1s"},
  };
  for (const Case& c : cases) {
    hfsqlDriver d;
    auto start = std::chrono::steady_clock::now();
    auto r = d.Connect(Context(), c.cfg);
    double took = secondsSince(start);
    ASSERT_THAT(r, ErrorText(c.want));
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.8);
    EXPECT_EQ(d.DB(), nullptr);
  }
  std::this_thread::sleep_for(1500ms);  // let the abandoned pings end inside the driver
}

TEST_F(HFSQLConnect, CancelledByTheCaller) {
  setSwitch("HANG_CONNECT", "1");
  auto [ctx, cancel] = with_cancel(Context());
  auto canceller = cancelAfter(cancel, 100ms);
  hfsqlDriver d;
  auto start = std::chrono::steady_clock::now();
  auto r = d.Connect(ctx, serverConfig(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(secondsSince(start), 0.8);
  EXPECT_THAT(r, ErrorText("hfsql: connexion annulée: context canceled"));
  EXPECT_TRUE(is(r.error(), Canceled()));
  EXPECT_EQ(d.DB(), nullptr);
  std::this_thread::sleep_for(1200ms);
}

using HFSQLStatements = HFSQLStandin;

TEST_F(HFSQLStatements, ExecSQL) {
  auto d = connected(serverConfig());
  auto created = d->ExecSQL(Context(), "  \n create table t(x INTEGER)");
  CVX_ASSERT_OK(created);
  EXPECT_TRUE(*d->TableExists(Context(), "t"));
  auto inserted = d->ExecSQL(Context(), "INSERT INTO t VALUES (1), (2)");
  CVX_ASSERT_OK(inserted);
  EXPECT_EQ(inserted->rows_affected, 2);
  auto bad = d->ExecSQL(Context(), "INSERT INTO nope VALUES (1)");
  ASSERT_THAT(bad, HasErrorText(StartsWith("hfsql: exec failed: ")));
}

TEST_F(HFSQLStatements, ExecBatchCommitsInChunksOf5000) {
  struct Case {
    int failAt;  // -1: no failure
    long long rows;
    std::string error;
  };
  const Case cases[] = {
      {-1, 5001, ""},
      {4999, 0, "hfsql: batch statement 4999 failed: "},     // inside the first chunk: nothing stays
      {5000, 5000, "hfsql: batch statement 5000 failed: "},  // the first chunk was committed
  };
  sqlite("CREATE TABLE b(x INTEGER NOT NULL)");
  auto d = connected(serverConfig());
  CVX_EXPECT_OK(d->ExecBatch(Context(), {}));
  for (const Case& c : cases) {
    sqlite("DELETE FROM b");
    std::vector<std::string> stmts;
    for (int i = 0; i < 5001; ++i) {
      stmts.push_back(i == c.failAt ? "INSERT INTO b VALUES (NULL)"
                                    : "INSERT INTO b VALUES (" + std::to_string(i) + ")");
    }
    auto r = d->ExecBatch(Context(), stmts);
    if (c.error.empty()) {
      CVX_EXPECT_OK(r);
    } else {
      ASSERT_THAT(r, HasErrorText(StartsWith(c.error)));
    }
    EXPECT_EQ(count("b"), c.rows) << c.failAt;
  }
}

TEST_F(HFSQLStatements, TableExistsTellsMissingFromUnanswered) {
  sqlite("CREATE TABLE present(x INTEGER)");
  auto d = connected(serverConfig());
  EXPECT_EQ(d->TableExists(Context(), "present"), true);
  auto missing = d->TableExists(Context(), "absent");
  ASSERT_THAT(missing, IsOkAndHolds(false));

  // A query that does not answer in time is an error, not a missing table.
  setSwitch("HANG_QUERY", "2");
  setSwitch("HANG_QUERY_MATCH", "WHERE 1=0");
  auto slow = connected(serverConfig());
  auto [ctx, release] = with_timeout(Context(), 200ms);
  auto timedOut = slow->TableExists(ctx, "present");
  ASSERT_THAT(timedOut, HasErrorText(StartsWith("hfsql: table existence check failed for present: ")));

  // Nor is a lost link.
  sqlite("DELETE FROM _standin_settings");
  setSwitch("LOSE_AFTER", "0");
  auto lost = connected(serverConfig());
  auto gone = lost->TableExists(Context(), "present");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(is(gone.error(), sql::ErrBadConn())) << gone.error().text();
}

TEST_F(HFSQLStatements, StreamRowsRepairsMillisecondFractions) {
  setSwitch("FRACTION_MS", "1");
  sqlite(
      "CREATE TABLE ev(id INTEGER, at 'Date heure', label TEXT);"
      "INSERT INTO ev VALUES (1, '2024-01-31 10:15:30.007', 'a'), (2, '2024-01-31 10:15:31', 'b'),"
      "(3, '2024-01-31 10:15:32.5', 'c')");
  auto d = connected(serverConfig());
  auto it = d->StreamRows(Context(), "SELECT id, at, at, at FROM ev ORDER BY id");
  CVX_ASSERT_OK(it);
  std::vector<std::int32_t> fractions;
  while ((*it)->Next()) {
    std::int64_t id = 0;
    WallTime plain;
    std::optional<WallTime> opt;
    sql::Value any;
    CVX_ASSERT_OK((*it)->Scan(&id, &plain, &opt, &any));
    ASSERT_TRUE(opt.has_value());
    EXPECT_EQ(opt->nanosecond, plain.nanosecond);
    EXPECT_EQ(std::get<WallTime>(any).nanosecond, plain.nanosecond);
    fractions.push_back(plain.nanosecond);
  }
  CVX_EXPECT_OK((*it)->Err());
  CVX_EXPECT_OK((*it)->Close());
  EXPECT_EQ(fractions, (std::vector<std::int32_t>{7000000, 0, 500000000}));
}

TEST_F(HFSQLStatements, StreamRowsErrorsNameTheRow) {
  sqlite("CREATE TABLE v(x TEXT); INSERT INTO v VALUES ('1'), ('2'), ('trois')");
  auto d = connected(serverConfig());
  auto it = d->StreamRows(Context(), "SELECT x FROM v");
  CVX_ASSERT_OK(it);
  std::string failure;
  while ((*it)->Next()) {
    std::int64_t x = 0;
    if (auto r = (*it)->Scan(&x); !r) {
      failure = r.error().text();
      break;
    }
  }
  (void)(*it)->Close();  // the test is over with it
  EXPECT_TRUE(startsWith(failure, "hfsql: erreur lecture table [query] ligne 3: ")) << failure;

  auto bad = d->StreamRows(Context(), "SELECT * FROM nope");
  ASSERT_THAT(bad, HasErrorText(StartsWith("hfsql: query failed: ")));
}

// ---- schema reading --------------------------------------------------------------------------------------

using HFSQLSchema = HFSQLStandin;

std::vector<std::string> indexNames(const TableSchema& s) {
  std::vector<std::string> out;
  for (const auto& i : s.Indexes.value_or(std::vector<IndexInfo>{})) out.push_back(i.Name);
  return out;
}

const ColumnInfo& column(const TableSchema& s, const std::string& name) {
  for (const auto& c : *s.Columns) {
    if (c.Name == name) return c;
  }
  static ColumnInfo none;
  ADD_FAILURE() << "no column " << name;
  return none;
}

TEST_F(HFSQLSchema, TypedColumnsWithTheDeclaredKey) {
  sqlite(
      "CREATE TABLE client(id 'Identifiant automatique 8' PRIMARY KEY, nom 'Texte(50)' NOT NULL, "
      "solde 'Monétaire', taux DECIMAL, ne_le 'Date', email 'Texte(80)', photo 'Mémo binaire');"
      "INSERT INTO client VALUES (1, 'A', 1.5, 0.2, '2000-01-01', 'a@x', NULL), (2, 'B', 2, 0.3, NULL, 'b@x', NULL)");
  auto d = connected(serverConfig());
  auto s = d->GetTableSchema(Context(), "client");
  CVX_ASSERT_OK(s);
  EXPECT_EQ(s->Name, "client");
  EXPECT_FALSE(s->PrimaryKeyInferred);
  EXPECT_FALSE(s->ForeignKeys.has_value());
  ASSERT_EQ(s->Columns->size(), 7u);

  const ColumnInfo& id = column(*s, "id");
  EXPECT_EQ(id.DataType, "BIGINT");
  EXPECT_EQ(id.GoType, "int64");
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_TRUE(id.IsAutoIncr);

  const ColumnInfo& nom = column(*s, "nom");
  EXPECT_EQ(nom.DataType, "VARCHAR");
  EXPECT_EQ(nom.GoType, "string");
  EXPECT_EQ(nom.MaxLength, 50);  // the driver reports 51
  EXPECT_FALSE(nom.IsNullable);

  const ColumnInfo& solde = column(*s, "solde");
  EXPECT_EQ(solde.DataType, "DECIMAL");
  EXPECT_EQ(solde.GoType, "decimal");
  EXPECT_EQ(solde.Precision, 19);
  EXPECT_EQ(solde.Scale, 4);

  EXPECT_EQ(column(*s, "ne_le").GoType, "time.Time");
  EXPECT_EQ(column(*s, "photo").GoType, "[]byte");
  EXPECT_TRUE(column(*s, "photo").IsNullable);

  EXPECT_EQ(indexNames(*s),
            (std::vector<std::string>{"PK_client", "IDX_client_nom", "IDX_client_ne_le", "IDX_client_email"}));
}

TEST_F(HFSQLSchema, InferredKeyWithoutADeclaredOne) {
  sqlite(
      "CREATE TABLE commande(id_commande 'Entier4', client_id 'Entier4', statut 'Texte(20)');"
      "INSERT INTO commande VALUES (10, 1, 'ok'), (11, 1, 'ok'), (12, 2, 'ko')");
  auto d = connected(serverConfig());
  auto s = d->GetTableSchema(Context(), "commande");
  CVX_ASSERT_OK(s);
  EXPECT_TRUE(s->PrimaryKeyInferred);
  EXPECT_EQ(indexNames(*s), (std::vector<std::string>{"PK_commande", "IDX_commande_client_id", "IDX_commande_statut"}));
  EXPECT_TRUE(column(*s, "id_commande").IsPrimaryKey);
  EXPECT_EQ(column(*s, "id_commande").DataType, "INTEGER");

  sqlite("CREATE TABLE vide(a 'Entier4')");
  auto empty = d->GetTableSchema(Context(), "vide");
  CVX_ASSERT_OK(empty);
  EXPECT_TRUE(empty->PrimaryKeyInferred);
  EXPECT_FALSE(empty->Indexes.has_value());
}

TEST_F(HFSQLSchema, DeclaredKeyTimeOutOrFailureFallsBackToInference) {
  sqlite(
      "CREATE TABLE commande(id_commande 'Entier4', code 'Texte(5)');"
      "INSERT INTO commande VALUES (10, 'a'), (11, 'b')");
  struct Case {
    const char* name;
    hfsqlPrimaryKeyReader reader;
  };
  auto readerCalls = std::make_shared<std::atomic<int>>(0);
  const Case cases[] = {
      {"slow",
       [](const Context& ctx, std::string_view) -> Result<std::vector<std::string>> {
         std::this_thread::sleep_for(400ms);
         return std::vector<std::string>{"code"};
       }},
      {"failing", [](const Context&, std::string_view) -> Result<std::vector<std::string>> { return fail("no"); }},
      {"throwing",
       [](const Context&, std::string_view) -> Result<std::vector<std::string>> { throw std::runtime_error("boom"); }},
      {"unknown column",
       [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
         return std::vector<std::string>{"ghost"};
       }},
  };
  for (const Case& c : cases) {
    hfsqlDriver d;
    d.primaryKeyReader = c.reader;
    d.primaryKeyTimeout = 100ms;
    CVX_ASSERT_OK(d.Connect(Context(), serverConfig()));
    auto start = std::chrono::steady_clock::now();
    auto s = d.GetTableSchema(Context(), "commande");
    CVX_ASSERT_OK(s) << "; " << c.name;
    EXPECT_LT(secondsSince(start), 0.35) << c.name;
    EXPECT_TRUE(s->PrimaryKeyInferred) << c.name;
    EXPECT_EQ(indexNames(*s), (std::vector<std::string>{"PK_commande"})) << c.name;
  }

  // In Classic mode no declared key is read.
  hfsqlDriver classic;
  classic.primaryKeyReader = [readerCalls](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    ++*readerCalls;
    return std::vector<std::string>{"code"};
  };
  CVX_ASSERT_OK(classic.Connect(Context(), classicConfig()));
  auto s = classic.GetTableSchema(Context(), "commande");
  CVX_ASSERT_OK(s);
  EXPECT_EQ(readerCalls->load(), 0);
  EXPECT_TRUE(s->PrimaryKeyInferred);
  std::this_thread::sleep_for(300ms);  // the slow reader's task ends
}

TEST_F(HFSQLSchema, FailuresTimeOutAndCancellation) {
  sqlite("CREATE TABLE t(x INTEGER)");
  auto d = connected(serverConfig());
  auto missing = d->GetTableSchema(Context(), "nope");
  ASSERT_THAT(missing, HasErrorText(StartsWith("hfsql: failed to introspect table nope: ")));

  setSwitch("HANG_QUERY", "1");
  setSwitch("HANG_QUERY_MATCH", "WHERE 1=0");
  auto slow = std::make_unique<hfsqlDriver>();
  slow->schemaReadTimeout = 200ms;
  CVX_ASSERT_OK(slow->Connect(Context(), serverConfig()));
  auto timedOut = slow->GetTableSchema(Context(), "t");
  ASSERT_THAT(
      timedOut,
      ErrorText("hfsql: timeout introspection table t après 200ms — la table est peut-être verrouillée ou chiffrée"));

  auto [ctx, cancel] = with_cancel(Context());
  auto canceller = cancelAfter(cancel, 50ms);
  auto cancelled = slow->GetTableSchema(ctx, "t");
  ASSERT_THAT(cancelled, ErrorText("hfsql: introspection de t annulée: context canceled"));
  // The abandoned reads hold what they use: closing and destroying the adapter under them is safe.
  CVX_EXPECT_OK(slow->Close());
  slow.reset();
  std::this_thread::sleep_for(1200ms);
}

TEST(HFSQLSchemaUntyped, TypesResolvedFromSamples) {
  auto script = std::make_shared<sqlscript::Script>();
  sqlscript::Response probe = sqlscript::Response::rows_of({"id", "libelle", "montant", "code"}, {});
  probe.column_types = {{.name = "id", .database_type_name = "", .nullable = false},
                        {.name = "libelle", .database_type_name = "WVARCHAR", .length = 41},
                        {.name = "montant", .database_type_name = ""},
                        {.name = "code", .database_type_name = ""}};
  script->on("SELECT * FROM [stock] WHERE 1=0", probe);
  script->on("SELECT TOP 100 * FROM [stock]", sqlscript::Response::rows_of({"id", "libelle", "montant", "code"},
                                                                           {{1, "vis", "3,5", sql::Value()},
                                                                            {2, "écrou", "4", sql::Value()},
                                                                            {3, "clou", sql::Value(), sql::Value()}}));
  hfsqlSchemaReader reader{
      sqlscript::Open(script), HFSQLMode(HFSQLMode::ClientServer),
      [](const Context&, std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      1s};
  auto s = reader.getTableSchemaBlocking(Context(), "stock");
  CVX_ASSERT_OK(s);
  ASSERT_EQ(s->Columns->size(), 4u);
  const auto& c = *s->Columns;
  EXPECT_EQ(c[0].DataType, "INTEGER");
  EXPECT_TRUE(c[0].IsPrimaryKey && c[0].IsAutoIncr);
  EXPECT_FALSE(c[0].IsNullable);            // the reported nullability wins over the samples
  EXPECT_EQ(c[1].DataType, "VARCHAR(50)");  // écrou: 6 bytes
  EXPECT_EQ(c[1].MaxLength, 50);
  EXPECT_TRUE(c[1].IsNullable);  // no nullability reported
  EXPECT_EQ(c[2].DataType, "DECIMAL(19,4)");
  EXPECT_EQ(c[2].GoType, "decimal");
  EXPECT_EQ(c[3].DataType, "VARCHAR(255)");  // only nulls: from its name
  EXPECT_TRUE(s->PrimaryKeyInferred);
  EXPECT_EQ(indexNames(*s), (std::vector<std::string>{"PK_stock"}));
}

TEST(HFSQLSchemaUntyped, FailedSampleLeavesNameRules) {
  auto script = std::make_shared<sqlscript::Script>();
  sqlscript::Response probe = sqlscript::Response::rows_of({"client_id", "nom"}, {});
  probe.column_types = {{.name = "client_id"}, {.name = "nom"}};
  script->on("SELECT * FROM [t] WHERE 1=0", probe);
  script->on("SELECT TOP 100 * FROM [t]", sqlscript::Response::fails(Error("locked")));
  hfsqlSchemaReader reader{
      sqlscript::Open(script), HFSQLMode(HFSQLMode::ClientServer),
      [](const Context&, std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      1s};
  auto s = reader.getTableSchemaBlocking(Context(), "t");
  CVX_ASSERT_OK(s);
  EXPECT_EQ((*s->Columns)[0].DataType, "INTEGER");
  EXPECT_EQ((*s->Columns)[1].DataType, "VARCHAR(255)");
  EXPECT_EQ(indexNames(*s), (std::vector<std::string>{"IDX_t_client_id", "IDX_t_nom"}));
}

// ---- Client/Server listing -------------------------------------------------------------------------------

using HFSQLListing = HFSQLStandin;

TEST_F(HFSQLListing, SuspendsListsAndReconnects) {
  hfsqlDriver d;
  ConnectionConfig seen;
  d.metadataLister = [&](const Context&, const ConnectionConfig& cfg) -> Result<std::vector<std::string>> {
    seen = cfg;
    EXPECT_EQ(d.DB(), nullptr);  // the pool is closed while the catalogue is read
    return std::vector<std::string>{"A", "b"};
  };
  ConnectionConfig cfg = serverConfig();
  cfg.HFSQLPassword = "x";
  CVX_ASSERT_OK(d.Connect(Context(), cfg));
  auto names = d.ListTables(Context(), "ignored");
  ASSERT_THAT(names, IsOkAndHolds((std::vector<std::string>{"A", "b"})));
  EXPECT_EQ(seen.Database, path_);
  EXPECT_EQ(seen.HFSQLMode, "client_server");
  EXPECT_EQ(seen.HFSQLPassword, "");
  CVX_EXPECT_OK(d.Ping(Context()));
}

TEST_F(HFSQLListing, Failures) {
  const std::string base = "hfsql: catalogue distant indisponible — ";
  struct Case {
    const char* name;
    bool lister;
    bool listerFails;
    bool reconnectFails;
    bool cancelInPause;
    std::string want;
    bool connectedAfter;
  };
  const Case cases[] = {
      {"no lister", false, false, false, false, base + "le provider de métadonnées HFSQL est indisponible", true},
      {"cancelled in the pause", true, false, false, true, base + "lecture du catalogue annulée", false},
      {"lister fails", true, true, false, false, base + "impossible de charger le catalogue HFSQL Client/Serveur",
       true},
      {"reconnect fails", true, false, true, false, base + "catalogue chargé mais reconnexion HFSQL impossible", false},
  };
  for (const Case& c : cases) {
    hfsqlDriver d;
    CVX_ASSERT_OK(d.Connect(Context(), serverConfig()));
    d.metadataLister = nullptr;
    if (c.lister) {
      d.metadataLister = [&c](const Context&, const ConnectionConfig&) -> Result<std::vector<std::string>> {
        if (c.listerFails) return fail("driver said no");
        return std::vector<std::string>{"t"};
      };
    }
    if (c.reconnectFails) {
      d.metadataReconnect = [](const Context&, const ConnectionConfig&) -> Result<void> { return fail("refused"); };
    }
    auto [ctx, cancel] = with_cancel(Context());
    std::jthread canceller;
    if (c.cancelInPause) canceller = cancelAfter(cancel, 50ms);
    auto r = d.ListTables(ctx, "");
    ASSERT_THAT(r, ErrorText(c.want)) << c.name;
    EXPECT_TRUE(is(r.error(), ErrHFSQLRemoteCatalogUnavailable())) << c.name;
    auto ping = d.Ping(Context());
    EXPECT_EQ(ping.has_value(), c.connectedAfter) << c.name;
    if (!c.connectedAfter) {
      EXPECT_THAT(ping, ErrorText("hfsql: not connected")) << c.name;
    }
  }
}

}  // namespace
}  // namespace cvx::driver
