// Smoke tests of the stand-in HFSQL driver through unixODBC (ODBCSYSINI points at the private odbcinst.ini).
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <sqlucode.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"

namespace {

namespace fs = std::filesystem;

// Text goes to the driver manager through its wide entry points, so test strings are written in
// UTF-8 and converted here.
std::u16string u16(const std::string& s) { return standin::utf8_to_utf16(s); }

// The cast relies on SQLWCHAR being 16 bits wide. The pointer aims into s, so the string must
// outlive the ODBC call; the non-const reference keeps temporaries out. The buffer is
// null-terminated, which is what lets callers pass SQL_NTS.
SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

struct DiagRec {
  std::string state;
  std::string message;
};

// Reads records from number 1 upwards until the call stops succeeding, which is how ODBC marks the
// end of the list. A message over 511 characters is cut but still kept, because
// SQL_SUCCESS_WITH_INFO also counts as success. Characters outside ASCII become '?', so compare
// states rather than accented message text.
std::vector<DiagRec> diags(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRec> out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLWCHAR msg[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, i, state, &native, msg, 512, &len))) break;
    std::string st, m;
    for (int k = 0; k < 5; ++k) st += static_cast<char>(state[k]);
    for (int k = 0; msg[k]; ++k) m += msg[k] < 0x80 ? static_cast<char>(msg[k]) : '?';
    out.push_back({st, m});
  }
  return out;
}

// An empty result means that the handle holds no record, so a comparison with an expected SQLSTATE
// then fails instead of reading past the end.
std::string first_state(SQLSMALLINT type, SQLHANDLE h) {
  auto d = diags(type, h);
  return d.empty() ? "" : d[0].state;
}

// A folder holding ventes.sqlite (and the analysis file name the Classic form expects).
class HfsqlStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated suffix into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/cvx_hfsql_standin_XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_path_ = dir_ + "/ventes.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    std::string note(20000, 'x');
    // Puts a letter at each hundredth position, cycling through A to Z, so that a lost or repeated
    // chunk shows up as a shifted letter. Offset 19900 gives 199 % 26 = 17, hence 'R'.
    for (size_t i = 0; i < note.size(); i += 100) note[i] = 'A' + static_cast<char>(i / 100 % 26);
    // Row 2 deliberately holds month 00 and hour 25, and row 3 is mostly NULL. The key of ligne
    // lists rang before commande, the reverse of the column order, so key order and column order
    // can be told apart. The note is spliced in unescaped, which works because it contains letters
    // only. The settings table starts empty, leaving the switches to the tests.
    std::string sql =
        "CREATE TABLE client(id 'Identifiant automatique 8' PRIMARY KEY, nom 'Texte(10)' NOT NULL,"
        " solde 'Monétaire', ne_le 'Date', maj 'Date heure', note 'Mémo texte', photo 'Mémo binaire', code 'UUID');"
        "INSERT INTO client VALUES (1, 'Dupont', '1234.5600', '1980-02-29', '2024-01-31 10:15:30.123', '" +
        note +
        "', x'89504E47', '6f9619ff-8b86-d011-b42d-00c04fc964ff');"
        "INSERT INTO client VALUES (2, 'Éléonore', 3.5, '2024-00-15', '2024-05-01 25:00:00', 'court', NULL, NULL);"
        "INSERT INTO client VALUES (3, 'Zoë', NULL, NULL, NULL, '', NULL, NULL);"
        "CREATE TABLE ligne(commande 'Entier signé 4 octets', rang 'Entier signé 2 octets', article 'Texte "
        "unicode(20)',"
        " PRIMARY KEY (rang, commande));"
        "CREATE TABLE _standin_settings(name TEXT PRIMARY KEY, value TEXT);";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)));
    // The version must be set before a connection handle is allocated, otherwise the driver
    // manager refuses the allocation with a sequence error.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }

  // Handles are released from the inside out, statements, then connections, then the environment,
  // because ODBC refuses to free a parent that is still in use. The folder goes last, once the
  // connections to the database file are closed.
  void TearDown() override {
    for (SQLHSTMT s : stmts_) SQLFreeHandle(SQL_HANDLE_STMT, s);
    for (SQLHDBC c : dbcs_) {
      SQLDisconnect(c);
      SQLFreeHandle(SQL_HANDLE_DBC, c);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    fs::remove_all(dir_);
  }

  // The base string already ends with a semicolon, so extra must be a plain run of "NAME=value;"
  // attributes.
  std::string client_server(const std::string& extra = "") {
    return "DRIVER={HFSQL};Server Name=127.0.0.1;Server Port=4900;Database=" + db_path_ +
           ";UID=admin;PWD=;Connection Timeout=15;" + extra;
  }

  // Connects; returns the connection handle, or null with the failure's SQLSTATE in last_state_.
  SQLHDBC connect(const std::string& conn) {
    SQLHDBC dbc = nullptr;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc)));
    std::u16string s = u16(conn);
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, w(s), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The state has to be read before the handle is freed, since the records go with it. A
      // failed handle is not put in dbcs_, so TearDown does not disconnect it. A later success
      // leaves last_state_ as it was.
      last_state_ = first_state(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return nullptr;
    }
    dbcs_.push_back(dbc);
    return dbc;
  }

  // The statement belongs to the fixture and is freed in TearDown; tests must not free it
  // themselves.
  SQLHSTMT stmt(SQLHDBC dbc) {
    SQLHSTMT s = nullptr;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s)));
    stmts_.push_back(s);
    return s;
  }

  // Hands back the raw return code, so that tests can tell SQL_SUCCESS from SQL_SUCCESS_WITH_INFO
  // and can expect errors.
  static SQLRETURN exec(SQLHSTMT s, const std::string& sql) {
    std::u16string q = u16(sql);
    return SQLExecDirectW(s, w(q), SQL_NTS);
  }

  // Meant for short values: the buffer takes 255 characters and a terminator. The indicator counts
  // bytes, hence the division by 2. A negative indicator, as for SQL NULL, gives "<null>", which
  // keeps NULL apart from an empty string.
  static std::u16string wide_value(SQLHSTMT s, SQLUSMALLINT col) {
    SQLWCHAR buf[256] = {};
    SQLLEN ind = 0;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(s, col, SQL_C_WCHAR, buf, sizeof buf, &ind)));
    return ind < 0 ? u"<null>" : std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(ind) / 2);
  }

  std::string dir_, db_path_, last_state_;
  SQLHENV env_ = nullptr;
  std::vector<SQLHDBC> dbcs_;
  std::vector<SQLHSTMT> stmts_;
};

TEST_F(HfsqlStandin, ConnectsInBothModesAndAnswersHfsqlSql) {
  // The data file is found from the stem of ANA inside REP, here <dir_>/ventes.sqlite. SetUp
  // creates no ventes.wdd, so the connection must succeed on the name alone.
  const std::string classic = "DRIVER={HFSQL};ANA=" + dir_ + "/ventes.wdd;REP=" + dir_ + ";";
  for (const std::string& conn : {client_server(), classic}) {
    SCOPED_TRACE(conn);
    SQLHDBC dbc = connect(conn);
    ASSERT_NE(dbc, nullptr) << last_state_;
    SQLHSTMT s = stmt(dbc);
    // SQLite has no TOP clause, so this passes only when the driver rewrites the text first.
    // Descending ids make the two rows 3 and 2.
    ASSERT_EQ(exec(s, "SELECT TOP 2 [id], [nom] FROM [client] ORDER BY [id] DESC"), SQL_SUCCESS);
    std::vector<std::u16string> names;
    while (SQLFetch(s) == SQL_SUCCESS) names.push_back(wide_value(s, 2));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Zoë", u"Éléonore"}));
    // Reaching the end of the rows does not close the cursor; without this call the next statement
    // on the handle would meet an invalid cursor state.
    SQLCloseCursor(s);
    // Plain SQLite reports an error for COMMIT when no transaction is active, so the driver has to
    // absorb it.
    EXPECT_EQ(exec(s, "COMMIT"), SQL_SUCCESS) << first_state(SQL_HANDLE_STMT, s);
  }

  // Manual commit: the insert is rolled back; ROLLBACK and COMMIT outside a transaction succeed.
  SQLHDBC dbc = connect(client_server());
  ASSERT_NE(dbc, nullptr);
  SQLHSTMT s = stmt(dbc);
  ASSERT_EQ(SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  ASSERT_EQ(exec(s, "INSERT INTO [client] ([id], [nom]) VALUES (7, 'X')"), SQL_SUCCESS);
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(exec(s, "ROLLBACK"), SQL_SUCCESS);
  // Under ODBC, returning to autocommit commits whatever is still open. Had the rollback not
  // undone the insert, row 7 would be stored now and the count below would be 4 instead of 3.
  ASSERT_EQ(SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_SUCCESS);
  EXPECT_EQ(exec(s, "COMMIT"), SQL_SUCCESS);
  ASSERT_EQ(exec(s, "SELECT COUNT(*) FROM [client]"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(wide_value(s, 1), u"3");

  // A missing file must be a connection error; opening it in SQLite's default mode would quietly
  // create an empty database.
  EXPECT_EQ(connect("DRIVER={HFSQL};Server Name=127.0.0.1;Database=" + dir_ + "/absent.sqlite;"), nullptr);
  EXPECT_EQ(last_state_, "08001");
  // An unknown switch is refused, so a misspelt name cannot leave a test running without the
  // behaviour it asked for.
  EXPECT_EQ(connect(client_server("CVX_STANDIN_NO_SUCH_SWITCH=1;")), nullptr);
  EXPECT_EQ(last_state_, "HY024");
}

TEST_F(HfsqlStandin, DescribesAndCataloguesHfsqlTypes) {
  SQLHDBC dbc = connect(client_server());
  ASSERT_NE(dbc, nullptr) << last_state_;
  SQLHSTMT s = stmt(dbc);
  // The condition yields no rows, so the description has to come from the declared types and not
  // from values.
  ASSERT_EQ(exec(s, "SELECT * FROM [client] WHERE 1=0"), SQL_SUCCESS);
  // Expected description of one column. Texte(10) gives size 11 and the type name "Texte" without
  // its length. The id is nullable although it is the primary key, because SQLite lets a key of a
  // type other than INTEGER hold NULL unless it is declared NOT NULL.
  struct Expect {
    SQLSMALLINT type;
    SQLULEN size;
    SQLSMALLINT digits;
    SQLSMALLINT nullable;
    const char* type_name;
  };
  // Character columns are described one wider than declared, as the HFSQL driver does.
  const Expect want[] = {{SQL_BIGINT, 19, 0, SQL_NULLABLE, "Identifiant automatique 8"},
                         {SQL_VARCHAR, 11, 0, SQL_NO_NULLS, "Texte"},
                         {SQL_DECIMAL, 19, 4, SQL_NULLABLE, "Monétaire"},
                         {SQL_TYPE_DATE, 10, 0, SQL_NULLABLE, "DATE"},
                         {SQL_TYPE_TIMESTAMP, 23, 3, SQL_NULLABLE, "Date heure"},
                         {SQL_LONGVARCHAR, 0, 0, SQL_NULLABLE, "Mémo texte"},
                         {SQL_LONGVARBINARY, 0, 0, SQL_NULLABLE, "Mémo binaire"},
                         {SQL_GUID, 36, 0, SQL_NULLABLE, "UUID"}};
  SQLSMALLINT n = 0;
  ASSERT_EQ(SQLNumResultCols(s, &n), SQL_SUCCESS);
  ASSERT_EQ(n, 8);
  for (SQLUSMALLINT i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    SQLWCHAR name[64];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeColW(s, i, name, 64, &name_len, &type, &size, &digits, &nullable), SQL_SUCCESS);
    const Expect& e = want[i - 1];
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(size, e.size);
    EXPECT_EQ(digits, e.digits);
    EXPECT_EQ(nullable, e.nullable);
    SQLWCHAR type_name[64] = {};
    SQLSMALLINT type_len = 0;
    // The buffer size and returned length are in bytes here, whereas SQLDescribeColW above counts
    // characters, hence sizeof in one call and 64 in the other.
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLColAttributeW(s, i, SQL_DESC_TYPE_NAME, type_name, sizeof type_name, &type_len, nullptr)));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(type_name), static_cast<size_t>(type_len) / 2),
              u16(e.type_name));
  }
  SQLCloseCursor(s);

  std::u16string table_type = u"TABLE";
  ASSERT_EQ(SQLTablesW(s, nullptr, 0, nullptr, 0, nullptr, 0, w(table_type), SQL_NTS), SQL_SUCCESS);
  std::vector<std::u16string> tables;
  while (SQLFetch(s) == SQL_SUCCESS) tables.push_back(wide_value(s, 3));
  // The fixture's own _standin_settings table must stay out of the listing.
  EXPECT_EQ(tables, (std::vector<std::u16string>{u"client", u"ligne"}));
  SQLCloseCursor(s);

  std::u16string ligne = u"LIGNE";
  // The name is upper case while the table was created as ligne, so this also checks that matching
  // ignores case.
  ASSERT_EQ(SQLColumnsW(s, nullptr, 0, nullptr, 0, w(ligne), SQL_NTS, nullptr, 0), SQL_SUCCESS);
  std::vector<std::u16string> type_names;
  while (SQLFetch(s) == SQL_SUCCESS) type_names.push_back(wide_value(s, 6));
  EXPECT_EQ(type_names,
            (std::vector<std::u16string>{u"Entier signé 4 octets", u"Entier signé 2 octets", u"Texte unicode"}));
  SQLCloseCursor(s);

  ASSERT_EQ(SQLPrimaryKeysW(s, nullptr, 0, nullptr, 0, w(ligne), SQL_NTS), SQL_SUCCESS);
  std::vector<std::u16string> keys;
  while (SQLFetch(s) == SQL_SUCCESS) keys.push_back(wide_value(s, 4) + u"/" + wide_value(s, 5));
  // The sequence number follows the PRIMARY KEY clause, not the column order: rang is 1 although
  // commande is declared first.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"rang/1", u"commande/2"}));
}

TEST_F(HfsqlStandin, TextRoundTripsWideAndNarrow) {
  SQLHDBC dbc = connect(client_server("CVX_STANDIN_CHARSET=windows-1252;"));
  ASSERT_NE(dbc, nullptr) << last_state_;
  SQLHSTMT s = stmt(dbc);
  std::u16string sent = u"Zoë € 😀";
  // In bytes: the text is 8 UTF-16 units, as the emoji takes two, so len is 16.
  SQLLEN len = static_cast<SQLLEN>(sent.size() * 2);
  std::u16string insert = u"INSERT INTO [client] ([id], [nom]) VALUES (9, ?)";
  ASSERT_EQ(SQLPrepareW(s, w(insert), SQL_NTS), SQL_SUCCESS);
  // The column size counts characters (8) and the buffer length bytes (16). The driver reads the
  // value and the indicator at SQLExecute, so sent and len must stay alive and unchanged until
  // then.
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, sent.size(), 0, w(sent), len, &len),
            SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << first_state(SQL_HANDLE_STMT, s);
  SQLLEN rows = 0;
  ASSERT_EQ(SQLRowCount(s, &rows), SQL_SUCCESS);
  EXPECT_EQ(rows, 1);
  SQLFreeStmt(s, SQL_RESET_PARAMS);

  ASSERT_EQ(exec(s, "SELECT [nom] FROM [client] WHERE [id] = 9"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(wide_value(s, 1), sent);
  // Closing and querying again gives the narrow read a fresh row, so it does not depend on how a
  // second read of the same column behaves.
  SQLCloseCursor(s);

  // The same value as narrow text: Windows-1252 bytes, the emoji has none and becomes '?'.
  ASSERT_EQ(exec(s, "SELECT [nom] FROM [client] WHERE [id] = 9"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  char narrow[32] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, narrow, sizeof narrow, &ind), SQL_SUCCESS);
  EXPECT_EQ(std::string(narrow, static_cast<size_t>(ind)), "Zo\xEB \x80 ?");
}

TEST_F(HfsqlStandin, LongValuesArriveInChunks) {
  // first_ind is the indicator expected from the first partial read: the full length when the
  // driver knows it, SQL_NO_TOTAL when the switch hides it.
  struct Case {
    const char* switches;
    SQLLEN first_ind;
  };
  for (const Case& c : {Case{"", 20000}, Case{"CVX_STANDIN_NO_TOTAL=1;", SQL_NO_TOTAL}}) {
    SCOPED_TRACE(c.switches);
    SQLHDBC dbc = connect(client_server(c.switches));
    ASSERT_NE(dbc, nullptr) << last_state_;
    SQLHSTMT s = stmt(dbc);
    ASSERT_EQ(exec(s, "SELECT [note] FROM [client] WHERE [id] = 1"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    std::string value;
    std::vector<char> buf(8192);
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf.data(), 8192, &ind), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(first_state(SQL_HANDLE_STMT, s), "01004");
    EXPECT_EQ(ind, c.first_ind);
    // A full chunk carries 8191 bytes, as the last byte of the buffer is the terminator and must
    // not enter the value.
    value.append(buf.data(), 8191);
    SQLRETURN rc;
    while ((rc = SQLGetData(s, 1, SQL_C_CHAR, buf.data(), 8192, &ind)) == SQL_SUCCESS_WITH_INFO)
      value.append(buf.data(), 8191);
    ASSERT_EQ(rc, SQL_SUCCESS);
    // Two full chunks deliver 16382 bytes, so the last read reports the remaining 3618, even with
    // the total hidden.
    EXPECT_EQ(ind, 20000 - 2 * 8191);
    value.append(buf.data(), static_cast<size_t>(ind));
    EXPECT_EQ(value.size(), 20000u);
    EXPECT_EQ(value.substr(0, 3), "Axx");
    EXPECT_EQ(value.substr(19900, 2), "Rx");
    // Once the value has been delivered in full, a further read must report the end rather than
    // start again.
    EXPECT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf.data(), 8192, &ind), SQL_NO_DATA);
  }

  // A bound column narrower than its value: truncated on fetch, then read again by SQLGetData, from the start
  // or from where the bound buffer stopped.
  for (const char* refetch : {"restart", "continue"}) {
    SCOPED_TRACE(refetch);
    SQLHDBC dbc = connect(client_server(std::string("CVX_STANDIN_REFETCH=") + refetch + ";"));
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT s = stmt(dbc);
    ASSERT_EQ(exec(s, "SELECT [nom] FROM [client] WHERE [id] = 2"), SQL_SUCCESS);
    // Room for 5 bytes and a terminator. The cut falls after the second "é" (2 + 1 + 2 bytes), so
    // no character is split.
    char bound[6] = {};
    SQLLEN bound_ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_CHAR, bound, sizeof bound, &bound_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(bound_ind, 10);  // "Éléonore" in UTF-8
    EXPECT_EQ(std::string(bound), "\xC3\x89l\xC3\xA9");
    char again[32] = {};
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, again, sizeof again, &ind), SQL_SUCCESS);
    std::string rest(again, static_cast<size_t>(ind));
    // With restart the second read returns the whole 10 bytes; with continue it returns "onore",
    // which completes the bound part.
    EXPECT_EQ(std::string(refetch) == "restart" ? rest : std::string(bound) + rest, "Éléonore");
  }
}

TEST_F(HfsqlStandin, CancelReleasesHangingCalls) {
  // The same connection serves both cancelled calls and the time-out case, so a cancelled call
  // must leave the link usable.
  SQLHDBC dbc = connect(client_server("CVX_STANDIN_HANG_QUERY=120;CVX_STANDIN_HANG_TABLES=120;"));
  ASSERT_NE(dbc, nullptr) << last_state_;
  for (bool catalogue : {false, true}) {
    SCOPED_TRACE(catalogue ? "SQLTables" : "SQLExecDirect");
    SQLHSTMT s = stmt(dbc);
    SQLRETURN rc = SQL_SUCCESS;
    auto started = std::chrono::steady_clock::now();
    // The hanging call blocks its thread, so it runs in a worker while this thread cancels it. rc
    // is read only after join, which makes the access free of a race.
    std::thread worker([&] {
      rc =
          catalogue ? SQLTablesW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) : exec(s, "SELECT * FROM [client]");
    });
    // Gives the worker time to enter the hang, so that the cancel meets a call in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
    worker.join();
    // Ten seconds leaves slack for a slow machine yet stays far below the 120-second hang, so
    // passing shows that the cancel ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(first_state(SQL_HANDLE_STMT, s), "HY008");
  }

  // A query time-out bounds the same hang.
  SQLHSTMT s = stmt(dbc);
  // The value is in seconds and travels inside the pointer argument, not behind it.
  SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  EXPECT_EQ(exec(s, "SELECT 1"), SQL_ERROR);
  EXPECT_EQ(first_state(SQL_HANDLE_STMT, s), "HYT00");
}

TEST_F(HfsqlStandin, SimulatesFaultyDriverAnswers) {
  // Stored dates are read field by field, unchecked; the switch spoils every date and time.
  for (bool spoil : {false, true}) {
    SQLHDBC dbc = connect(client_server(spoil ? "CVX_STANDIN_INVALID_DATES=1;" : ""));
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT s = stmt(dbc);
    ASSERT_EQ(exec(s, "SELECT [ne_le], [maj] FROM [client] ORDER BY [id]"), SQL_SUCCESS);
    SQL_DATE_STRUCT d{};
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_TYPE_DATE, &d, sizeof d, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(s, 2, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_SUCCESS);
    EXPECT_EQ(d.month, spoil ? 0 : 2);
    EXPECT_EQ(ts.hour, spoil ? 25 : 10);
    // The fraction is in nanoseconds, so .123 becomes 123000000; the switch leaves this field
    // alone.
    EXPECT_EQ(ts.fraction, 123000000u);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_TYPE_DATE, &d, sizeof d, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(s, 2, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_SUCCESS);
    // Row 2 is stored with month 00 and hour 25, so both passes expect the same values here.
    EXPECT_EQ(d.month, 0);
    EXPECT_EQ(ts.hour, 25);
    // Row 3 is still unfetched. The result is closed before the file is written to below, where a
    // SQLite read in progress would make the insert fail as busy.
    SQLCloseCursor(s);
  }

  // The link drops after one statement: the next one fails with 08S01 in its second record. The switch comes
  // from the fixture's own settings table, which also reaches processes that do not inherit the environment.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
  // Switches are resolved at connect, so the row must be in place before the next connection
  // opens; those already open keep their settings.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO _standin_settings VALUES ('lose_after', '1')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  SQLHDBC dbc = connect(client_server());
  ASSERT_NE(dbc, nullptr);
  SQLHSTMT s = stmt(dbc);
  ASSERT_EQ(exec(s, "SELECT 1"), SQL_SUCCESS);
  SQLCloseCursor(s);
  EXPECT_EQ(exec(s, "SELECT 1"), SQL_ERROR);
  auto d = diags(SQL_HANDLE_STMT, s);
  // The count is asserted first because the next line indexes the second record. Code that looks
  // at the first state alone would miss the lost link.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].state, "08S01");

  // A slow connect still ends.
  auto started = std::chrono::steady_clock::now();
  // The half second lies well within the 15-second connection time-out, so the connect must
  // succeed, and the elapsed time proves that the wait took place.
  EXPECT_NE(connect(client_server("CVX_STANDIN_HANG_CONNECT=0.5;")), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace
