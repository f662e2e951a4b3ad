// The built corvane-mcp, driven through its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>

#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <thread>

#include "saved_store.hpp"
#include "support/child/child.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = CVX_MCP_PROGRAM;

// The environment is taken at the time of the call, so a SavedStore alive in the test decides
// which data folder the program reads. The time limit keeps a hung program from hanging the suite.
ChildExit run(std::string_view input) { return RunChild(kProgram, CurrentEnvironment(), input, 20s); }

// Compared as text, so the order of the keys counts too. The protocol version is the server's own:
// a client asking for 2099-01-01 below gets this same answer.
const std::string kInitialize =
    R"j({"protocolVersion":"2024-11-05","serverInfo":{"name":"corvane-mcp","version":"0.1.0"},"capabilities":{"tools":{}}})j";

// Shared by the four tools that reach a database. It ends without a comma or brace, so a tool can
// close the object at once or append properties such as targetDb first.
const std::string kConnectionProperties =
    R"j("connection_id":{"type":"string","description":"ID of a saved connection from the Corvane app (use list_connections to discover). Replaces host/port/database/username/password."},)j"
    R"j("host":{"type":"string","description":"HFSQL server hostname or IP"},)j"
    R"j("port":{"type":"integer","description":"HFSQL server port (default: 4900)","default":4900,"minimum":1,"maximum":65535},)j"
    R"j("database":{"type":"string","description":"HFSQL database name"},)j"
    R"j("username":{"type":"string","description":"Connection username"},)j"
    R"j("password":{"type":"string","description":"Connection password"},)j"
    R"j("hfsqlPassword":{"type":"string","description":"File encryption password (optional)"},)j"
    R"j("basePath":{"type":"string","description":"Path to .fic files directory (optional)"})j";
// Either a saved connection or the server's values.
const std::string kAnyOf =
    R"j(,"anyOf":[{"required":["connection_id"]},{"required":["host","database","username","password"]}])j";
// Arguments must match these spellings exactly: further down, SQLServer without its blank and
// oracle in small letters are both refused.
const std::string kTargets = R"j("enum":["PostgreSQL","MySQL","MariaDB","SQL Server","Oracle"])j";

// Joined at start-up from the constants above. Within one source file such constants are
// initialized in the order they are defined, so those pieces have to stay ahead of this one.
const std::string kToolsList =
    R"j({"tools":[)j"
    R"j({"name":"list_connections","description":"List saved database connections from the Corvane app (metadata only, no passwords). Use the returned ID with other tools via the connection_id parameter.","inputSchema":{"type":"object","properties":{}}},)j"
    R"j({"name":"get_schema","description":"Retrieve the full schema (tables, columns, indexes, relationships) of an HFSQL database","inputSchema":{"type":"object","properties":{)j" +
    kConnectionProperties + "}" + kAnyOf +
    R"j(}},)j"
    R"j({"name":"analyze_complexity","description":"Analyze migration complexity of an HFSQL database and produce a scored report","inputSchema":{"type":"object","properties":{)j" +
    kConnectionProperties + "}" + kAnyOf +
    R"j(}},)j"
    R"j({"name":"migration_strategy","description":"Generate a migration strategy with table ordering, type mappings, and recommendations","inputSchema":{"type":"object","properties":{)j" +
    kConnectionProperties + R"j(,"targetDb":{"type":"string",)j" + kTargets +
    R"j(,"description":"Preferred target DBMS (optional)"}})j" + kAnyOf +
    R"j(}},)j"
    R"j({"name":"generate_ddl","description":"Generate CREATE TABLE SQL statements for migrating HFSQL tables to a target DBMS (PostgreSQL, MySQL, MariaDB, SQL Server, Oracle)","inputSchema":{"type":"object","required":["targetDb"],"properties":{)j" +
    kConnectionProperties + R"j(,"targetDb":{"type":"string",)j" + kTargets +
    R"j(,"description":"Target DBMS for DDL generation (required)"},"tables":{"type":"string","description":"Comma-separated table names to include (optional, defaults to all)"}})j" +
    kAnyOf + R"j(}}]})j";

// The id is pasted in as raw JSON, so a text id brings its own quotes: "a-1" is passed with them
// and 1 without. No line feed is added; callers join and end the answers themselves.
std::string ok(std::string id, const std::string& result) {
  return R"j({"jsonrpc":"2.0","id":)j" + id + R"j(,"result":)j" + result + "}";
}
// Unlike the text given to toolText, the message is not escaped here. A quote in it has to arrive
// already written as \", as in the version error's \"2.0\".
std::string err(std::string id, int code, const std::string& message) {
  return R"j({"jsonrpc":"2.0","id":)j" + id + R"j(,"error":{"code":)j" + std::to_string(code) + R"j(,"message":")j" +
         message + R"j("}})j";
}

// A tool result holding one text, the text given as it reads before its escaping into the answer.
std::string toolText(const std::string& text, bool is_error) {
  std::string escaped = json::dump(json::Json(text));  // escaped as the frame writes it
  // Success is shown by leaving isError out, not by writing it as false.
  return R"j({"content":[{"type":"text","text":)j" + escaped + "}]" + (is_error ? R"j(,"isError":true)j" : "") + "}";
}

TEST(Program, AnswersEachLineAsTheFrameSays) {
  SavedStore store;  // a data folder without a store
  // A tool that fails still answers with a result, marked isError, whose text is itself a JSON
  // object; JSON-RPC errors are kept for calls that never reach a tool.
  const std::string noStore = toolText(
      R"j({"code":"INTERNAL_ERROR","message":"Impossible de lire les connexions enregistrées: database not found: )j" +
          store.dbPath() + R"j(","retryable":false,"details":null})j",
      true);
  struct Case {
    const char* what;
    std::string input;
    // Written without the last line feed, which the comparison adds. Two answers are joined by one
    // line feed, and an empty text means that nothing at all is written.
    std::string output;
  };
  // Ends in a comma so that the id or method can follow directly; cases about the version itself
  // spell theirs out.
  const std::string v = R"j("jsonrpc":"2.0",)j";
  // A missing or null id makes a notification, which gets no answer even for an unknown method or
  // a tool call. A line that fails to decode is answered under a null id, while a wrong version is
  // found after decoding and so keeps the id 1. Number ids pass through a double:
  // 12345678901234567890 comes back as 12345678901234567000, the shortest digits for the nearest
  // double, and 1e21 as 1e+21. Key order inside an object id is kept, b before a.
  const Case cases[] = {
      {"empty line", "\n", ""},
      {"blank line", "   \n",
       err("null", -32700,
           "Invalid JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal")},
      {"a batch",
       "["
       "{" +
           v +
           R"j("id":1,"method":"initialize"}])j"
           "\n",
       err("null", -32700, "Invalid JSON: expected an object, found an array")},
      {"version with a blank",
       R"j({"jsonrpc":"2.0 ","id":1,"method":"initialize"})j"
       "\n",
       err("1", -32600, R"j(Invalid JSON-RPC version, expected \"2.0\")j")},
      {"version as a number",
       R"j({"jsonrpc":2,"id":1,"method":"initialize"})j"
       "\n",
       err("null", -32700, R"j(Invalid JSON: field \"jsonrpc\": expected a text, found a number)j")},
      {"no version",
       R"j({"id":1,"method":"initialize"})j"
       "\n",
       err("1", -32600, R"j(Invalid JSON-RPC version, expected \"2.0\")j")},
      {"unknown method",
       "{" + v +
           R"j("id":2,"method":"resources/list"})j"
           "\n",
       err("2", -32601, "Method not found: resources/list")},
      {"ping",
       "{" + v +
           R"j("id":2,"method":"ping"})j"
           "\n",
       ok("2", "{}")},
      {"notification of an unknown method",
       "{" + v +
           R"j("method":"notifications/initialized"})j"
           "\n",
       ""},
      {"null id",
       "{" + v +
           R"j("id":null,"method":"initialize"})j"
           "\n",
       ""},
      {"string id",
       "{" + v +
           R"j("id":"a-1","method":"initialize"})j"
           "\n",
       ok(R"j("a-1")j", kInitialize)},
      {"number ids",
       "{" + v +
           R"j("id":1.0,"method":"initialize"})j"
           "\n{" +
           v +
           R"j("id":1e3,"method":"initialize"})j"
           "\n",
       ok("1", kInitialize) + "\n" + ok("1000", kInitialize)},
      {"large number ids",
       "{" + v +
           R"j("id":12345678901234567890,"method":"initialize"})j"
           "\n{" +
           v +
           R"j("id":1e21,"method":"initialize"})j"
           "\n",
       ok("12345678901234567000", kInitialize) + "\n" + ok("1e+21", kInitialize)},
      {"object id",
       "{" + v +
           R"j("id":{"b":[2.50],"a":"x"},"method":"initialize"})j"
           "\n",
       ok(R"j({"b":[2.5],"a":"x"})j", kInitialize)},
      {"escaped id",
       "{" + v +
           R"j("id":"<&>\u2028","method":"initialize"})j"
           "\n",
       ok(R"j("\u003c\u0026\u003e\u2028")j", kInitialize)},
      {"initialize twice, CR LF and no last LF",
       "{" + v +
           R"j("id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})j"
           "\r\n{" +
           v + R"j("id":1,"method":"initialize"})j",
       ok("1", kInitialize) + "\n" + ok("1", kInitialize)},
      {"tools/list",
       "{" + v +
           R"j("id":3,"method":"tools/list"})j"
           "\n",
       ok("3", kToolsList)},
      {"tools/call without params",
       "{" + v +
           R"j("id":4,"method":"tools/call"})j"
           "\n",
       err("4", -32602,
           "Invalid tool call params: parse error at line 1, column 1: syntax error while parsing value - unexpected "
           "end of input; expected '[', '{', or a literal")},
      {"tools/call with a name of the wrong kind",
       "{" + v +
           R"j("id":4,"method":"tools/call","params":{"name":1}})j"
           "\n",
       err("4", -32602, R"j(Invalid tool call params: field \"name\": expected a text, found a number)j")},
      {"unknown tool",
       "{" + v +
           R"j("id":5,"method":"tools/call","params":{"name":"drop_all"}})j"
           "\n",
       err("5", -32602, "Unknown tool: drop_all")},
      {"a tool by its name alone",
       "{" + v +
           R"j("id":6,"method":"tools/call","params":{"name":"list_connections"}})j"
           "\n",
       ok("6", noStore)},
      {"a tool call without id",
       "{" + v +
           R"j("method":"tools/call","params":{"name":"list_connections"}})j"
           "\n",
       ""},
      {"keys in other letter case",
       R"j({"JSONRPC":"2.0","Id":7,"METHOD":"tools/call","Params":{"NAME":"get_schema","Arguments":{}}})j"
       "\n",
       ok("7",
          toolText(
              R"j({"code":"VALIDATION_ERROR","message":"missing required parameters: host, database, username, password","retryable":false,"details":{"missing":["host","database","username","password"]}})j",
              true))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new process for each case, so no earlier line can influence an answer. Bad lines do not
    // change the exit status: the end of input is a normal end.
    ChildExit r = run(c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.output.empty() ? "" : c.output + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A request of exactly n bytes (n >= 60) for an unknown method.
std::string request_of(size_t n) {
  std::string head = R"j({"jsonrpc":"2.0","id":1,"method":")j";
  std::string tail = R"j("})j";
  // Head and tail take 34 and 2 bytes, so n = 100 leaves 64 letters. The sizes are unsigned, and
  // an n below 36 would wrap round to a huge count.
  return head + std::string(n - head.size() - tail.size(), 'm') + tail;
}

// Used with regex_match, which has to consume the whole text. As the dot does not match a line
// feed, a match also proves that standard error holds exactly one line.
const std::regex kStderrLine(R"j(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-mcp: .+\n)j");

TEST(Program, AnOverlongLineIsAnsweredAndSkipped) {
  // That is 4,194,304 bytes, counted without the line ending: the second request below has exactly
  // this length, ends in CR LF and is still answered.
  constexpr size_t limit = 4 * 1024 * 1024;
  // A host's long call (80 KB) is an ordinary line; one of exactly the limit still fits.
  ChildExit fits = run(request_of(80 * 1024) + "\n" + request_of(limit) + "\r\n");
  EXPECT_EQ(fits.status, 0);
  // One line feed per answer, so two of them mean that the 80 KB line and the one at the limit
  // were both answered.
  EXPECT_EQ(std::count(fits.out.begin(), fits.out.end(), '\n'), 2);
  EXPECT_NE(fits.out.find("Method not found: mmm"), std::string::npos);

  const std::string tooLong =
      err("null", -32700, "Invalid JSON: line longer than " + std::to_string(limit) + " bytes") + "\n";
  // One byte over the limit. The id is not read from such a line, hence null, and the rest of it
  // is dropped up to its line feed, so the ping is read as a line of its own.
  ChildExit over = run(request_of(limit + 1) + "\n" + R"j({"jsonrpc":"2.0","id":2,"method":"ping"})j" + "\n");
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(over.out, tooLong + ok("2", "{}") + "\n");
  EXPECT_EQ(over.err, "");

  // An overlong line that ends with the input instead of a line feed gets the same answer, once.
  ChildExit last = run(request_of(limit + 5));
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.out, tooLong);
}

TEST(Program, ATerminateSignalEndsTheLoopAtTheNextLineWithStatus1) {
  Child child(kProgram, {}, CurrentEnvironment());
  const std::string line = R"j({"jsonrpc":"2.0","id":1,"method":"tools/list"})j"
                           "\n";
  ASSERT_TRUE(child.Write(line));
  // Waiting for the answer makes sure the program has started and handled a request before the
  // signal is sent.
  ASSERT_TRUE(child.WaitForLines(1, 10s));
  child.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.WaitForLines(1, 0ms));  // still running, waiting for input
  // The signal alone does not end a loop that is waiting for input. This second line wakes it, and
  // it then finds its context canceled and stops.
  child.Write(line);
  ChildExit r = child.Wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, kStderrLine)) << r.err;
  EXPECT_NE(r.err.find("corvane-mcp: context canceled"), std::string::npos) << r.err;
}

TEST(Program, AClosedOutputIsOnlyAFailedWrite) {
  Child child(kProgram, {}, CurrentEnvironment(), true);
  for (int i = 0; i < 3; ++i)
    child.Write(R"j({"jsonrpc":"2.0","id":1,"method":"tools/list"})j"
                "\n");
  child.CloseInput();
  ChildExit r = child.Wait(10s);
  // Writing to a pipe nobody reads raises SIGPIPE, which by default kills the process. Signal 0
  // shows that the program outlives it, and status 0 that lost answers do not count as a failure.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

TEST(Program, ListConnectionsShowsTheSavedConnectionsWithoutSecrets) {
  const std::string call =
      R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_connections","arguments":{"x":1}}})j"
      "\n";
  SavedStore store;
  store.create();
  // A store without rows gives an empty array and no error mark, unlike a missing store, which is
  // a tool error.
  ChildExit empty = run(call);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, ok("1", toolText(R"j({"connections":[]})j", false)) + "\n");

  std::string b = store.add("b-source", "srv", 4900, "admin", "TopSecret1", "base", "/data", "FileSecret2");
  std::string a = store.add("A <dest>", "h2", 5432, "u", "TopSecret3", "");
  // Puts a password into the column unsealed. Listing has to succeed without opening or showing
  // it, and the null database name has to read as an empty text.
  store.exec("UPDATE connections SET database_name = NULL, password = 'ClearSecret4' WHERE id = '" + a + "'");
  // Read after the update, straight from both password columns, so the last check covers the
  // values as stored as well as the clear words.
  auto sealed = store.texts("SELECT password FROM connections UNION ALL SELECT hfsql_password FROM connections");
  ChildExit r = run(call);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      ok("1",
         toolText(
             R"j({"connections":[{"id":")j" + a +
                 R"j(","name":"A \u003cdest\u003e","sgbd_type":"hfsql","host":"h2","port":5432,"database_name":""},{"id":")j" +
                 b + R"j(","name":"b-source","sgbd_type":"hfsql","host":"srv","port":4900,"database_name":"base"}]})j",
             false)) +
          "\n");
  // The exact comparison above already excludes these; searching for them one by one names the
  // broken rule should the expected text ever be changed to include a secret.
  for (std::string secret : {"TopSecret1", "FileSecret2", "TopSecret3", "ClearSecret4"})
    EXPECT_EQ(r.out.find(secret), std::string::npos);
  for (const auto& s : sealed) EXPECT_EQ(r.out.find(s), std::string::npos);
}

// The catalogue's declared type, nullability and key stand; sampling would call a 0/1 column Booléen and an
// empty table's columns Inconnu.
TEST(Program, GetSchemaReportsWhatTheCatalogueDeclares) {
  // unixODBC looks for its driver list in the folder this variable names. Without it no HFSQL
  // driver can be counted on, so the test is skipped and not failed.
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  SavedStore store;
  store.create();
  // An SQLite file plays the HFSQL server. Its path is saved as the connection's database name,
  // which is how the driver is led to it.
  std::string fixture = store.root() + "/hfsql.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(fixture.c_str(), &db), SQLITE_OK);
  // The quotes let SQLite keep type words such as Texte(50) or Monétaire just as they are written.
  // CLIENT has rows and COMMANDE none, so both a filled and an empty table are covered. The
  // __Files view gives the table names; it selects type 'table' and therefore does not list
  // itself.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE CLIENT(IDClient INTEGER PRIMARY KEY, Nom 'Texte(50)' NOT NULL, "
                         "Actif 'Entier sur 8 octets');"
                         "INSERT INTO CLIENT VALUES (10, 'Dupont', 1), (11, 'Durand', 0);"
                         "CREATE TABLE COMMANDE(IDCommande INTEGER, IDClient INTEGER, Jour 'Date', Total 'Monétaire');"
                         "CREATE VIEW __Files AS SELECT name FROM sqlite_master WHERE type = 'table';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the program starts, so the test holds no connection to the file while the tool
  // reads it.
  sqlite3_close(db);
  std::string id = store.add("hf", "localhost", 4900, "admin", "pw", fixture);
  ChildExit r = run(
      R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_schema","arguments":{"connection_id":")j" +
      id +
      R"j("}}})j"
      "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Fills in what the columns below have in common: maxSize 0, no default and no index names. The
  // default arguments describe a nullable column outside the key.
  auto column = [](const std::string& name, const std::string& type, bool nullable = true, bool key = false) {
    return R"j({"name":")j" + name + R"j(","type":")j" + type + R"j(","maxSize":0,"nullable":)j" +
           (nullable ? "true" : "false") + R"j(,"hasDefault":false,"isPrimaryKey":)j" + (key ? "true" : "false") +
           R"j(,"indexNames":[]})j";
  };
  // IDClient in CLIENT is reported as not nullable though it is declared only as the primary key.
  // Texte(50) becomes Chaîne, whereas Entier sur 8 octets keeps its words. COMMANDE declares no
  // foreign key, so its link to CLIENT is marked as inferred and carries a confidence.
  EXPECT_EQ(
      r.out,
      ok("1",
         toolText(
             R"j({"tables":[{"name":"CLIENT","columns":[)j" + column("IDClient", "Entier", false, true) + "," +
                 column("Nom", "Chaîne", false) + "," + column("Actif", "Entier sur 8 octets") +
                 R"j(],"indexes":[],"foreignKeys":[]},{"name":"COMMANDE","columns":[)j" +
                 column("IDCommande", "Entier") + "," + column("IDClient", "Entier") + "," + column("Jour", "Date") +
                 "," + column("Total", "Monétaire") +
                 R"j(],"indexes":[],"foreignKeys":[{"sourceColumn":"IDClient","referencedTable":"CLIENT","referencedColumn":"IDClient","origin":"inferred","confidence":0.85}]}]})j",
             false)) +
          "\n");
}

// The environment with these variables set (replacing any of the same name).
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (const auto& v : CurrentEnvironment()) {
    bool replaced = false;
    // Names are compared together with their equals sign, so HOME= does not match HOMEPATH=. An
    // entry without the sign gives npos, which wraps to 0 when 1 is added, and so compares as an
    // empty name.
    for (const auto& s : set) replaced = replaced || v.substr(0, v.find('=') + 1) == s.substr(0, s.find('=') + 1);
    if (!replaced) env.push_back(v);
  }
  // Old entries were dropped above instead of being left in front of the new ones: with a name
  // present twice, which value counts would depend on who reads the list.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// A stand-in database of one table whose server behaves as the settings say, saved as a connection.
std::string savedSlowHFSQL(SavedStore& store, const std::string& settings) {
  store.create();
  std::string fixture = store.root() + "/hfsql.sqlite";
  sqlite3* db = nullptr;
  // EXPECT and not ASSERT, because a fatal check returns without a value and this function has to
  // return the id.
  EXPECT_EQ(sqlite3_open(fixture.c_str(), &db), SQLITE_OK);
  // The settings come last in the script, after the table they insert into. The view names T
  // alone, which keeps the settings table out of what the tool sees as the database.
  EXPECT_EQ(sqlite3_exec(db,
                         ("CREATE TABLE T(x INTEGER); CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, value "
                          "TEXT); CREATE VIEW __Files AS SELECT 'T' AS name;" +
                          settings)
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return store.add("hf", "localhost", 4900, "admin", "pw", fixture, "");
}

// The connection's own time-outs end before the request deadline (shortened here to 3 s): a silent server or
// a stuck statement is a retryable tool error, and the loop goes on.
TEST(Program, ASilentServerOrAStuckStatementIsAToolError) {
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  // Both settings below have to end in this one answer. Its 2 seconds belong to the 3000 ms passed
  // to the program further down, so changing either number means checking the other.
  const std::string timedOut = toolText(
      R"j({"code":"CONNECTION_TIMEOUT","message":"Le serveur localhost:4900 ne répond pas dans les 2 secondes","retryable":true,"details":null})j",
      true);
  // The first holds up the connection itself; the second lets the connection through and holds up
  // a statement.
  const char* settings[] = {
      "INSERT INTO _standin_settings VALUES ('HANG_CONNECT', '120');",
      "INSERT INTO _standin_settings VALUES ('HANG_QUERY', '120'), ('HANG_QUERY_MATCH', 'WHERE 1=0');",
  };
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    SavedStore store;
    std::string id = savedSlowHFSQL(store, setting);
    Child child(kProgram, {}, environmentWith({"CVX_MCP_REQUEST_TIMEOUT_MS=3000"}));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.Write(
        R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_schema","arguments":{"connection_id":")j" +
        id + R"j("}}})j" + "\n"));
    ASSERT_TRUE(child.WaitForLines(1, 10s));
    // An earlier answer would mean that the call failed for some other reason than a time-out that
    // ran its course. The steady clock is not moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(child.Write(R"j({"jsonrpc":"2.0","id":2,"method":"ping"})j"
                            "\n"));
    ASSERT_TRUE(child.WaitForLines(2, 10s));
    // End of input, not a signal, stops the program here, so status 0 also shows that the
    // timed-out call left nothing behind that blocks the exit.
    child.CloseInput();
    ChildExit r = child.Wait(10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ok("1", timedOut) + "\n" + ok("2", "{}") + "\n");
  }
}

// A terminate signal during a hung call ends it with -32603 and status 1.
TEST(Program, ATerminateSignalDuringACallEndsItWithStatus1) {
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  SavedStore store;
  std::string id = savedSlowHFSQL(store, "INSERT INTO _standin_settings VALUES ('HANG_CONNECT', '120');");
  Child child(kProgram, {}, CurrentEnvironment());
  // The answered ping shows the program up, its stop signals taken, before the signal is sent.
  ASSERT_TRUE(child.Write(R"j({"jsonrpc":"2.0","id":0,"method":"ping"})j"
                          "\n"));
  ASSERT_TRUE(child.WaitForLines(1, 10s));
  ASSERT_TRUE(child.Write(
      R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_schema","arguments":{"connection_id":")j" +
      id + R"j("}}})j" + "\n"));
  // Leaves time for the call to be read and to hang. A signal that came before it would be met
  // between two lines, where the loop stops without giving this answer.
  std::this_thread::sleep_for(300ms);
  child.Signal(SIGTERM);
  ChildExit r = child.Wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  // No further line is needed this time, unlike with an idle loop: the running call itself is cut
  // short. Request 1 still gets its answer before the program exits.
  EXPECT_EQ(r.out, ok("0", "{}") + "\n" + err("1", -32603, "Request timeout exceeded") + "\n");
}

// Without an ODBC driver registered as HFSQL, the assistant is told so (not to try again) and the driver
// manager's own words go to standard error; no password is shown anywhere.
TEST(Program, AMissingDriverIsNamed) {
  SavedStore store;
  // An existing folder with two empty files makes a driver manager that works but knows no driver.
  // It replaces any ODBCSYSINI already set, so this test needs no skip.
  std::string noDrivers = store.root() + "/odbc";
  ASSERT_EQ(mkdir(noDrivers.c_str(), 0700), 0);
  // Opening the stream for writing is enough to create the empty file.
  for (const char* file : {"/odbcinst.ini", "/odbc.ini"}) std::ofstream(noDrivers + file).flush();
  // The server's values are given directly, so no saved connection is looked up and the store is
  // never created. The port is left out, which the argument check accepts.
  ChildExit r = RunChild(
      kProgram, environmentWith({"ODBCSYSINI=" + noDrivers}),
      R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_schema","arguments":{"host":"localhost","database":"d","username":"u","password":"Secret;42"}}})j"
      "\n",
      20s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      ok("1",
         toolText(
             R"j({"code":"CONNECTION_FAILED","message":"Pilote ODBC introuvable ou mal configuré sur cette machine (pilote recherché : HFSQL).","retryable":false,"details":null})j",
             true)) +
          "\n");
  EXPECT_TRUE(std::regex_match(r.err, kStderrLine)) << r.err;
  EXPECT_NE(r.err.find("HFSQL"), std::string::npos) << r.err;  // the driver manager's words name it
  // Searches for the part before the semicolon, so a password cut off at that sign would be found
  // as well.
  EXPECT_EQ(r.err.find("Secret"), std::string::npos) << r.err;
}

// A stand-in HFSQL database made by the statements, saved as a connection; gives the connection id.
std::string savedHFSQL(SavedStore& store, const std::string& statements) {
  store.create();
  std::string fixture = store.root() + "/hfsql.sqlite";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(fixture.c_str(), &db), SQLITE_OK);
  // The view is pasted right behind the statements, so these have to end in a semicolon. It lists
  // whatever tables they made, with no names to keep in step here.
  EXPECT_EQ(
      sqlite3_exec(db,
                   (statements + "CREATE VIEW __Files AS SELECT name FROM sqlite_master WHERE type = 'table';").c_str(),
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  return store.add("hf", "localhost", 4900, "admin", "pw", fixture);
}

// The text of the one tool result a call answers.
std::string callTool(const std::string& tool, const std::string& arguments) {
  // The arguments are raw JSON, pasted in unescaped. The two closing braces end the params and the
  // request.
  ChildExit r = run(R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")j" + tool +
                    R"j(","arguments":)j" + arguments + "}}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  auto answer = json::parse(r.out);
  // Unreadable output is returned as text instead of being indexed, so the caller's comparison
  // fails with the output in view.
  if (!answer) return "unreadable answer: " + r.out;
  const auto& result = (*answer)["result"];
  std::string text = result["content"][0]["text"].get<std::string>();
  // The prefix carries the error mark into the text, so one comparison checks both. Presence is
  // enough to test, since a successful result has no isError at all.
  return result.contains("isError") ? "error " + text : text;
}

// Neither table declares a key. IDClient occurs in both, and the value 10 in COMMANDE exists in
// CLIENT, so the link can be inferred but is nowhere stated.
const std::string kClientCommande =
    "CREATE TABLE CLIENT(IDClient INTEGER, Nom 'Texte(50)'); INSERT INTO CLIENT VALUES (10, 'Dupont');"
    "CREATE TABLE COMMANDE(IDCommande INTEGER, IDClient INTEGER); INSERT INTO COMMANDE VALUES (20, 10);";

TEST(Program, GenerateDDLWritesTheStatementsForTheTarget) {
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  SavedStore store;
  std::string id = savedHFSQL(store, kClientCommande);
  // The comma stands before the added part, which therefore must not be empty.
  auto args = [&](const std::string& more) { return R"j({"connection_id":")j" + id + R"j(",)j" + more + "}"; };
  struct Case {
    std::string arguments;
    std::string text;
  };
  // Held as it appears inside the tool's JSON: in a raw string, \n and \" are two characters each,
  // not a line feed and a quote.
  const std::string client = R"j("CREATE TABLE \"CLIENT\" (\n  \"IDClient\" INTEGER,\n  \"Nom\" VARCHAR(255)\n);")j";
  const std::string commande =
      R"j("CREATE TABLE \"COMMANDE\" (\n  \"IDCommande\" INTEGER,\n  \"IDClient\" INTEGER\n);")j";
  // The refused name is echoed as it was given, followed by the accepted ones in their fixed
  // order.
  auto badTarget = [](const std::string& target) {
    return R"j(error {"code":"VALIDATION_ERROR","message":"invalid parameters: targetDb )j" + target +
           R"j( is not one of PostgreSQL, MySQL, MariaDB, SQL Server, Oracle","retryable":false,"details":null})j";
  };
  // The answer with both tables, expected when the filter names none.
  auto postgres = [&](const std::string& target) {
    return R"j({"targetDb":")j" + target + R"j(","statements":[{"table":"CLIENT","sql":)j" + client +
           R"j(},{"table":"COMMANDE","sql":)j" + commande + R"j(}],"summary":"2 tables, DDL généré pour )j" + target +
           R"j("})j";
  };
  // The filter is split at commas, trimmed and matched without regard to case, and blank entries
  // are dropped: "client, ,COMMANDE" picks two tables. If nothing is left, as with "," or "", all
  // tables are written. Names that match no table do not fail the call: "facture, Client,Lignes"
  // gives CLIENT and lists facture and lignes, in small letters, as unknown. The last case lacks
  // both host and targetDb and is told of the host alone.
  const Case cases[] = {
      {args(R"j("targetDb":"MariaDB","tables":" commande ")j"),
       R"j({"targetDb":"MariaDB","statements":[{"table":"COMMANDE","sql":"CREATE TABLE `COMMANDE` (\n  `IDCommande` INT,\n  `IDClient` INT\n);"}],"summary":"1 tables, DDL généré pour MariaDB"})j"},
      {args(R"j("targetDb":"SQL Server","tables":"client, ,COMMANDE")j"),
       R"j({"targetDb":"SQL Server","statements":[{"table":"CLIENT","sql":"CREATE TABLE [CLIENT] (\n  [IDClient] INT,\n  [Nom] NVARCHAR(255)\n);"},{"table":"COMMANDE","sql":"CREATE TABLE [COMMANDE] (\n  [IDCommande] INT,\n  [IDClient] INT\n);"}],"summary":"2 tables, DDL généré pour SQL Server"})j"},
      {args(R"j("targetDb":"PostgreSQL","tables":",")j"), postgres("PostgreSQL")},
      {args(R"j("targetDb":"PostgreSQL","tables":"")j"), postgres("PostgreSQL")},
      {args(R"j("targetDb":"Oracle","tables":"facture, Client,Lignes")j"),
       R"j({"targetDb":"Oracle","statements":[{"table":"CLIENT","sql":"CREATE TABLE \"CLIENT\" (\n  \"IDClient\" NUMBER(10),\n  \"Nom\" VARCHAR2(255)\n);"}],"summary":"1 tables, DDL généré pour Oracle","unknownTables":["facture","lignes"]})j"},
      {args(R"j("targetDb":"SQLServer")j"), badTarget("SQLServer")},
      {args(R"j("targetDb":"postgres")j"), badTarget("postgres")},
      {args(R"j("targetDb":"sqlite","tables":"")j"), badTarget("sqlite")},
      {args(R"j("targetDb":"")j"),
       R"j(error {"code":"VALIDATION_ERROR","message":"missing required parameter: targetDb","retryable":false,"details":null})j"},
      {R"j({"host":"localhost","port":-1,"database":"d","username":"u","password":"p","targetDb":"MySQL"})j",
       R"j(error {"code":"VALIDATION_ERROR","message":"invalid parameters: port -1 is outside 1 to 65535","retryable":false,"details":null})j"},
      {R"j({"port":4900,"database":"d","username":"u","password":"p"})j",
       R"j(error {"code":"VALIDATION_ERROR","message":"missing required parameters: host","retryable":false,"details":{"missing":["host"]}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(callTool("generate_ddl", c.arguments), c.text);
  }
}

TEST(Program, AdviceToolsOrderTheTablesAndScoreThem) {
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  SavedStore store;
  std::string id = savedHFSQL(store, kClientCommande);
  // Here the added part brings its own comma, so it may be empty, as it is for analyze_complexity.
  auto args = [&](const std::string& more) { return R"j({"connection_id":")j" + id + R"j(")j" + more + "}"; };
  // The inferred link makes COMMANDE critical, while CLIENT is moderate for want of a documented
  // key; together they give the global score complex.
  EXPECT_EQ(
      callTool("analyze_complexity", args("")),
      R"j({"tables":[{"name":"CLIENT","complexityLevel":"moderate","reasons":["Aucune clé primaire documentée"]},)j"
      R"j({"name":"COMMANDE","complexityLevel":"critical","reasons":["Contient des liens implicites nécessitant des FOREIGN KEY"]}],"globalScore":"complex"})j");
  // 4 columns and one incompatibility whatever the target: equal scores keep the fixed order.
  const std::string ranked =
      R"j("targetRecommendation":{"ranked":[{"target":"PostgreSQL","compatibilityScore":0.75,"reason":"Requêtes complexes, types riches et hébergement cloud (AWS/Azure/GCP) — défaut Corvane."},{"target":"MySQL","compatibilityScore":0.75,"reason":"Large écosystème, performances en lecture et compatibilité hébergeurs."},{"target":"MariaDB","compatibilityScore":0.75,"reason":"Fork MySQL avec fonctionnalités avancées et licence GPL."},{"target":"SQL Server","compatibilityScore":0.75,"reason":"Intégration Microsoft, reporting et environnement Windows/Azure."},{"target":"Oracle","compatibilityScore":0.75,"reason":"Environnements d'entreprise Oracle et types NUMBER/CLOB natifs."}]})j";
  // Left open after the solution key; the comparison below adds the text and the closing brace.
  const std::string problem =
      R"j({"table":"COMMANDE","column":"IDClient","hfsqlType":"Entier","problem":"Lien implicite détecté — nécessite une contrainte FOREIGN KEY","solution":)j";
  // CLIENT comes first because COMMANDE refers to it. Asking for Oracle does not move it up the
  // ranking: it stays last among the equal scores.
  EXPECT_EQ(callTool("migration_strategy", args(R"j(,"targetDb":"Oracle")j")),
            R"j({"migrationOrder":["CLIENT","COMMANDE"],)j" + ranked + R"j(,"incompatibilities":[)j" + problem +
                R"j("Créer une contrainte FOREIGN KEY avec ON DELETE CASCADE/SET NULL"}],"circularDependencies":[]})j");
  // A target outside the list is an argument error, not an analysis for an engine nobody named.
  EXPECT_EQ(
      callTool("migration_strategy", args(R"j(,"targetDb":"oracle")j")),
      R"j(error {"code":"VALIDATION_ERROR","message":"invalid parameters: targetDb oracle is not one of PostgreSQL, MySQL, MariaDB, SQL Server, Oracle","retryable":false,"details":null})j");

  // This later store takes over the data folder, so the program now finds its connection and not
  // those of the first. Each of its tables holds the other's id column, which gives two links that
  // form a circle.
  SavedStore cycle;
  std::string cid =
      savedHFSQL(cycle,
                 "CREATE TABLE AUTEUR(IDAuteur INTEGER, IDLivre INTEGER); INSERT INTO AUTEUR VALUES (5, 7);"
                 "CREATE TABLE LIVRE(IDLivre INTEGER, IDAuteur INTEGER); INSERT INTO LIVRE VALUES (7, 5);");
  std::string text = callTool("migration_strategy", R"j({"connection_id":")j" + cid + R"j("})j");
  auto doc = json::parse(text);
  CVX_ASSERT_OK(doc) << text;
  // No order can put both tables after the one they refer to, so the order is null. That differs
  // from the empty array given for a database without tables.
  EXPECT_TRUE((*doc)["migrationOrder"].is_null()) << text;
  // The path ends with the table it began with, so a circle of two tables is written with three
  // names.
  EXPECT_EQ(json::dump((*doc)["circularDependencies"]), R"j([["AUTEUR","LIVRE","AUTEUR"]])j") << text;
  // A circle does not hold back the advice on targets: all five are still ranked.
  EXPECT_EQ((*doc)["targetRecommendation"]["ranked"].size(), 5u);
}

TEST(Program, AdviceToolsOnADatabaseWithoutTables) {
  if (!std::getenv("ODBCSYSINI")) GTEST_SKIP() << "ODBCSYSINI is not set (run through ctest)";
  SavedStore store;
  store.create();
  std::string fixture = store.root() + "/hfsql.sqlite";
  sqlite3* db = nullptr;
  // No statement is run, so this database has neither tables nor the __Files view that the other
  // fixtures create.
  ASSERT_EQ(sqlite3_open(fixture.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  // Saved as the connection's base path: an empty folder, so no .fic file there can supply a table
  // name either.
  std::string folder = store.root() + "/fic";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string id = store.add("hf", "localhost", 4900, "admin", "pw", fixture, folder);
  const std::string args = R"j({"connection_id":")j" + id + R"j("})j";
  EXPECT_EQ(callTool("analyze_complexity", args), R"j({"tables":[],"globalScore":"simple"})j");
  // With no tables the ranking is empty too, instead of five targets with equal scores. The lists
  // are empty arrays, not null, and the call is no error.
  EXPECT_EQ(
      callTool("migration_strategy", args),
      R"j({"migrationOrder":[],"targetRecommendation":{"ranked":[]},"incompatibilities":[],"circularDependencies":[]})j");
}
}  // namespace
}  // namespace cvx::testing
