// HFSQL over ODBC: the type guessed from sampled values, the connection string, the classification of
// connection failures, and introspection through unixODBC and the stand-in HFSQL driver.
#include "mcp/conn/conn.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "odbc/detail/conn.hpp"
#include "odbc/odbc.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {
namespace {

using ::testing::StartsWith;

using namespace std::chrono_literals;
using mcp::conn::typeAccumulator;

// Feeds the values one at a time, in order, to a fresh accumulator, so no case inherits counts
// from the one before it.
std::string resolved(const std::vector<std::string>& values) {
  typeAccumulator acc;
  for (const auto& v : values) acc.observe(v);
  return acc.resolve();
}

// A type wins when at least 80 percent of the samples fit it. Four of five dates give Date despite
// the "x", and four of five 0/1 values give Booléen. With three of five (60 percent) Booléen
// loses, and Entier takes over because all five are integers.
TEST(Inference, SampledValuesResolveByTheEightyPercentRule) {
  struct Case {
    std::vector<std::string> values;
    std::string type;
  };
  // Neighbouring rows pin the limits between types. Eight digits count as a date for 21000101 but
  // as a plain integer for 21010101. Two decimals (12.50) read as money and one (12.5) as a real.
  // 3000000000 does not fit in 32 signed bits, so it becomes the 8-byte integer.
  const Case cases[] = {
      {{"2024-01-31", "2024/02/01", "2024-03-01", "2024-04-01", "x"}, "Date"},
      {{"2024-01-31 10:00", "2024-01-31T10:00:00Z"}, "DateHeure"},
      {{"20240131", "21000101"}, "Date"},
      {{"21010101"}, "Entier"},
      {{"10:30", "10:30:00"}, "Heure"},
      {{"0", "1", "0", "1"}, "Booléen"},
      {{"0", "1", "0", "1", "12345"}, "Booléen"},
      {{"0", "1", "0", "12345", "12345"}, "Entier"},
      {{"12.50"}, "Monétaire"},
      {{"12.5"}, "Réel"},
      {{"1e3"}, "Réel"},
      {{"3000000000"}, "Entier sur 8 octets"},
      {{"1.23456725e+06"}, "Réel"},
      {{"6f9619ff-8b86-d011-b42d-00c04fc964ff"}, "UUID"},
      {{"Dupont", "Martin"}, "Chaîne"},
      {{std::string(256, 'x')}, "Mémo"},
      {{}, "Inconnu"},
  };
  for (const auto& c : cases) {
    // The case without samples has no first value, so indexing it for the trace would be out of
    // bounds.
    SCOPED_TRACE(c.values.empty() ? "none" : c.values[0]);
    EXPECT_EQ(resolved(c.values), c.type);
  }
}

// The text matters because types are guessed from it: 1234567.25 written plainly would have two
// decimals, the shape that reads as money, while 1.23456725e+06 resolves to Réel in the test
// above.
TEST(Inference, DoublesAreWrittenInTheirShortestForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The rows sit on both sides of the switch to exponents: 999999 stays plain and 1e6 does not,
  // 0.0001 stays plain and 0.00001 does not.
  const Case cases[] = {{1e6, "1e+06"},     {1234567.5, "1.2345675e+06"},
                        {0.00001, "1e-05"}, {1234567.25, "1.23456725e+06"},
                        {12.5, "12.5"},     {0.0001, "0.0001"},
                        {999999, "999999"}, {-3.25, "-3.25"},
                        {100, "100"},       {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(mcp::conn::formatSampleDouble(c.v), c.text) << c.v;
}

TEST(Connect, TheConnectionStringBracesValuesThatNeedIt) {
  using mcp::conn::BuildConnectionString;
  // An empty file password and an empty base path leave their keys out altogether instead of
  // writing them without a value.
  EXPECT_EQ(BuildConnectionString("srv", 4900, "db", "u", "p", "", ""),
            "DRIVER={HFSQL};Server Name=srv;Server Port=4900;Database=db;UID=u;PWD=p");
  // A semicolon would end the value early, so such values are wrapped in braces and a closing
  // brace inside is doubled: a;b{c} becomes {a;b{c}}}. The opening brace inside stays single, and
  // the plain path gets no braces.
  EXPECT_EQ(BuildConnectionString("srv", 4900, "db", "u", "a;b{c}", "f;", "/data/x"),
            "DRIVER={HFSQL};Server Name=srv;Server Port=4900;Database=db;UID=u;PWD={a;b{c}}};File Password={f;};Base "
            "Path=/data/x");
}

TEST(Connect, TableNamesAreBracketedWithClosingBracketsDoubled) {
  EXPECT_EQ(mcp::conn::bracketed("CLIENT"), "[CLIENT]");
  // The two brackets at the end of the name become four, and the closing delimiter makes five.
  EXPECT_EQ(mcp::conn::bracketed("a]b]]"), "[a]]b]]]]]");
}

TEST(Connect, FailuresAreClassifiedBySQLSTATEBeforeTheirWords) {
  // Builds an error that carries one diagnostic record, so the classifier has a SQLSTATE to read.
  // The "words alone" case is a plain Error instead, which leaves only its text to go by.
  auto odbcError = [](std::string state, std::string message) {
    return Error::typed(odbc::Error{"SQLDriverConnect", {{std::move(state), 0, std::move(message)}}});
  };
  struct Case {
    std::string what;
    Error err;
    std::string code, message;
    bool retryable;
  };
  // The third row proves the precedence: its text contains "login", which alone would mean a
  // refused user, but state 08001 makes it a connection failure. Only the two authentication rows
  // are not retryable, since the others may pass on a later attempt.
  const Case cases[] = {
      {"refused", odbcError("28000", "nope"), "AUTH_FAILED", "Authentification refusée pour l'utilisateur admin",
       false},
      {"login time-out", odbcError("HYT00", "Login timeout expired"), "CONNECTION_TIMEOUT",
       "Le serveur srv:4900 ne répond pas dans les 30 secondes", true},
      {"unreachable despite the word", odbcError("08001", "login server unreachable"), "CONNECTION_FAILED",
       "Impossible de joindre srv:4900", true},
      {"words alone", Error("LOGIN refused"), "AUTH_FAILED", "Authentification refusée pour l'utilisateur admin",
       false},
      {"anything else", odbcError("HY000", "boom"), "CONNECTION_FAILED", "Impossible de joindre srv:4900", true},
      {"a deadline", DeadlineExceeded(), "CONNECTION_TIMEOUT", "Le serveur srv:4900 ne répond pas dans les 30 secondes",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The timeout passed here is 0, yet the messages speak of 30 seconds, so 0 stands for that
    // default.
    Error e = mcp::conn::classifyError(c.err, "srv", 4900, "admin", 0);
    const auto* ce = as<mcp::conn::ConnectionError>(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, c.code);
    EXPECT_EQ(ce->Message, c.message);
    EXPECT_EQ(ce->Retryable, c.retryable);
    // Classifying must wrap the cause and not replace it, so that callers can still test for the
    // original error, such as an expired deadline.
    EXPECT_TRUE(is(e, c.err));
  }
}

// A fixture database of the stand-in driver (a SQLite file in a fresh folder).
class Standin : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so no test reaches connect without
  // the ODBC configuration.
  void SetUp() override {
    if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
    static std::atomic<int> n{0};
    // The process id separates test processes running at the same time, and the counter separates
    // tests within one process. The folder is still emptied first, because an earlier run may have
    // had the same id.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cvx_mcp_hfsql_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "data.sqlite").string();
  }
  // Each call opens the database file anew, creating it if needed, and closes it again before the
  // driver connects. A failed assertion here returns from this helper only; the calling test
  // carries on.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before SQLite's buffer is freed, and the check comes last so that a
    // failing statement still releases both the buffer and the handle.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  // The SQLite path takes the place of the database name, so a test chooses its fixture through
  // path_. The timeout is in whole seconds, as the time-out message shows.
  Result<mcp::conn::Connection> connect(const std::string& basePath = "", int timeout = 5,
                                        std::string password = "pw") {
    return mcp::conn::Connect(Context(), "localhost", 4900, path_, "admin", password, "", basePath, timeout);
  }
  std::string code(const Error& e) {
    const auto* c = as<mcp::conn::ConnectionError>(e);
    return c ? c->Code + " " + c->Message : "not a connection error: " + e.text();
  }
  std::filesystem::path dir_;
  std::string path_;
};

// Flattens tables, columns and links into one string, so a single comparison also covers their
// order. The last column is recognised by its address, which leaves out the trailing comma.
std::string describe(const std::vector<mcp::conn::TableMeta>& tables) {
  std::string out;
  for (const auto& t : tables) {
    out += t.Name + "(";
    for (const auto& c : t.Columns) out += c.Name + ":" + c.DataType + (&c == &t.Columns.back() ? "" : ",");
    out += ")";
    for (const auto& k : t.ForeignKeys)
      out += "[" + k.SourceColumn + "->" + k.ReferencedTable + "." + k.ReferencedColumn + "]";
    out += ";";
  }
  return out;
}

TEST_F(Standin, IntrospectsTablesThroughTheFilesViewWithTheirDeclaredTypes) {
  // The view offers every table name plus an empty one, and the expected text has neither the
  // empty name nor __SYS. "A B" needs quoting because of its space. Vide holds only NULL, so its
  // type can come from nothing but the declaration.
  exec(R"(CREATE TABLE CLIENT(IDClient INTEGER, Nom 'Texte(50)', Solde 'Monétaire TEXT', Inscrit DATE, Passage TIME,
                              Vu TIMESTAMP, Cle GUID, Vide 'Texte(5)', Reel DOUBLE);
          INSERT INTO CLIENT VALUES (10, 'Dupont', '12.5000', '2024-01-31', '10:30:00', '2024-01-31 10:30:00', '6f9619ff-8b86-d011-b42d-00c04fc964ff', NULL, 1234567.25),
                                    (11, 'Martin', '3.5000', '2024-02-01', '11:00:00', '2024-02-01 11:00:00.5', '6f9619ff-8b86-d011-b42d-00c04fc964fe', NULL, 2.5);
          CREATE TABLE COMMANDE(IDCommande INTEGER, IDClient INTEGER);
          INSERT INTO COMMANDE VALUES (20, 10);
          CREATE TABLE "A B"(x INTEGER);
          CREATE TABLE __SYS(x INTEGER);
          CREATE VIEW __Files AS SELECT name FROM sqlite_master WHERE type = 'table' UNION ALL SELECT '';)");
  auto db = connect();
  CVX_ASSERT_OK(db);
  // Tables come back sorted by name, "A B" first although it was created last. The link from
  // COMMANDE to CLIENT is inferred from the column name, as no foreign key is declared.
  auto tables = db->IntrospectAll(Context());
  CVX_ASSERT_OK(tables);
  // The declared types stand, also where the values would suggest others and where there are none.
  EXPECT_EQ(describe(*tables),
            "A B(x:Entier);"
            "CLIENT(IDClient:Entier,Nom:Chaîne,Solde:Monétaire,Inscrit:Date,Passage:Heure,Vu:DateHeure,Cle:UUID,Vide:"
            "Chaîne,Reel:Réel);"
            "COMMANDE(IDCommande:Entier,IDClient:Entier)[IDClient->CLIENT.IDClient];");
  EXPECT_TRUE(db->Close());
}

TEST_F(Standin, ListsTablesFromTheBaseFolderOrFailsInFrenchWithoutACatalogue) {
  exec("CREATE TABLE T(x INTEGER);");
  auto db = connect();
  CVX_ASSERT_OK(db);
  // The database has no __Files view and no base path was given, so there is nowhere to read names
  // from. The error tells the user which setting to fill in.
  auto none = db->ListTables(Context());
  ASSERT_THAT(
      none,
      ErrorText(
          "listing tables: HFSQL ODBC ne supporte pas les requêtes catalogue standard — configurez basePath avec le "
          "chemin vers les fichiers .fic"));

  auto base = dir_ / "base";
  // A folder that merely ends in .fic must not be taken for a table. Among the files below, the
  // extension matches in either case, while the __ prefix and other extensions are left out.
  std::filesystem::create_directories(base / "X.fic");
  for (const char* f : {"CLIENT.FIC", "Commande.fic", "__SYS.fic", "notes.txt"}) std::ofstream(base / f).put('\n');
  auto folder = connect(base.string());
  CVX_ASSERT_OK(folder);
  auto names = folder->ListTables(Context());
  ASSERT_THAT(names, IsOkAndHolds((std::vector<std::string>{"CLIENT", "Commande"})));
  // Tables that cannot be described are all named, and none is returned.
  auto all = folder->IntrospectAll(Context());
  // The folder names two tables that the SQLite file does not contain, so reading each one fails.
  // Both must be reported, which means the first failure does not stop the loop.
  ASSERT_FALSE(all);
  const auto* ie = as<mcp::conn::IntrospectionError>(all.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Tables, (std::vector<std::string>{"CLIENT", "Commande"}));
  EXPECT_EQ(ie->Message, "Échec de lecture des métadonnées pour les tables: CLIENT, Commande");

  auto missing = connect(dir_.string() + "/none");
  ASSERT_TRUE(missing);  // a base folder is only listed, never opened here
  EXPECT_THAT(missing->ListTables(Context()), HasErrorText(StartsWith("listing tables from directory: ")));
}

TEST_F(Standin, ConnectionFailuresCarryTheirCodes) {
  exec(
      "CREATE TABLE T(x INTEGER); CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO _standin_settings VALUES ('PASSWORD', 'right');");
  // The stored PASSWORD setting makes the driver refuse any other password. The second connection,
  // with the right one, shows that the refusal depends on the password and not on the fixture.
  auto wrong = connect("", 5, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(code(wrong.error()), "AUTH_FAILED Authentification refusée pour l'utilisateur admin");
  EXPECT_TRUE(connect("", 5, "right"));

  // The path names a file that was never created, and connecting must fail instead of starting an
  // empty database.
  path_ = (dir_ / "absent.sqlite").string();
  auto absent = connect();
  ASSERT_FALSE(absent);
  EXPECT_EQ(code(absent.error()), "CONNECTION_FAILED Impossible de joindre localhost:4900");
}

TEST_F(Standin, ASilentServerTimesOutAndTheLateConnectionIsClosed) {
  exec(
      "CREATE TABLE T(x INTEGER); CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO _standin_settings VALUES ('HANG_CONNECT', '2');");
  auto before = odbc::handleStats().ConnCount;
  auto started = std::chrono::steady_clock::now();
  // The caller waits one second, and the bound below leaves 900 ms to spare. Connect therefore has
  // to return while the driver call is still blocked, not after it.
  auto r = connect("", 1);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_EQ(code(r.error()), "CONNECTION_TIMEOUT Le serveur localhost:4900 ne répond pas dans les 1 secondes");
  // The abandoned attempt may still succeed in the background, and its connection must then be
  // closed. The count is polled until it falls back to the starting value, with ten seconds as the
  // limit so that a leak fails the test instead of hanging it.
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (odbc::handleStats().ConnCount > before && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(odbc::handleStats().ConnCount, before);
}

TEST_F(Standin, AHangingQueryEndsWithTheContext) {
  exec(
      "CREATE TABLE T(x INTEGER); INSERT INTO T VALUES (1); CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, "
      "value TEXT);"
      "INSERT INTO _standin_settings VALUES ('HANG_QUERY', '30'), ('HANG_QUERY_MATCH', 'WHERE 1=0');");
  auto db = connect();
  CVX_ASSERT_OK(db);
  // The context's deadline of 300 ms has to cut the query short. Five seconds is a generous bound
  // that tolerates a slow machine but not a wait for the query itself.
  auto [ctx, cancel] = with_timeout(Context(), 300ms);
  auto started = std::chrono::steady_clock::now();
  auto meta = db->GetTableMeta(ctx, "T");
  ASSERT_FALSE(meta);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(as<mcp::conn::IntrospectionError>(meta.error()), nullptr);
  // Both checks look at the same error: it is an introspection error on the outside and still
  // leads to the expired deadline within.
  EXPECT_TRUE(is(meta.error(), DeadlineExceeded())) << meta.error().text();
}

}  // namespace
}  // namespace cvx::testing
