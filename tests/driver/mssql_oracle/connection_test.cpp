// Connection strings of the ODBC engines and the rewrite of their parameter markers.
#include <gtest/gtest.h>

#include "driver/odbc_engines.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

// A port or timeout of 0 means unset: the expected strings then carry the engine's default port,
// 1433 or 1521, and for SQL Server a timeout of 5.
ConnectionConfig config(std::string host, int port, std::string user, std::string password, std::string database,
                        int timeout = 0) {
  ConnectionConfig c;
  c.Host = std::move(host);
  c.Port = port;
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.Database = std::move(database);
  c.TimeoutSec = timeout;
  return c;
}

TEST(ConnectionStrings, SQLServer) {
  struct stringCase {
    ConnectionConfig cfg;
    std::string driver;
    std::string want;
  };
  // The driver decides the attribute names. FreeTDS takes a separate Port with Timeout and
  // Encryption, while the other driver gets "host,port" in Server with ConnectTimeout and Encrypt.
  // An empty database drops its attribute, but an empty user or password is still written. Inside
  // braces a closing brace is doubled, so a;b}c becomes {a;b}}c}.
  std::vector<stringCase> cases{
      {config("db.local", 0, "sa", "pw", "", 0), "FreeTDS",
       "DRIVER=FreeTDS;Server=db.local;Port=1433;UID=sa;PWD=pw;Timeout=5;Encryption=require;"},
      {config("10.0.0.5", 14330, "app", "p@ss:w/rd", "shop", 12), "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
       "DRIVER=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=10.0.0.5;Port=14330;UID=app;PWD=p@ss:w/rd;"
       "Database=shop;Timeout=12;Encryption=require;"},
      {config("h", 0, "", "", "my db", 0), "FreeTDS",
       "DRIVER=FreeTDS;Server=h;Port=1433;UID=;PWD=;Database=my db;Timeout=5;Encryption=require;"},
      // Values that could end or open an attribute are enclosed in braces.
      {config("h", 1433, "u;x", "a;b}c", "d{b}", 0), "FreeTDS",
       "DRIVER=FreeTDS;Server=h;Port=1433;UID={u;x};PWD={a;b}}c};Database={d{b}}};Timeout=5;Encryption=require;"},
      {config("sql.example", 0, "sa", "pw;", "shop", 0), "ODBC Driver 18 for SQL Server",
       "DRIVER=ODBC Driver 18 for SQL Server;Server=sql.example,1433;UID=sa;PWD={pw;};Database=shop;ConnectTimeout=5;"
       "Encrypt=yes;"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlserverConnectionString(c.cfg, c.driver), c.want) << c.want;
}

TEST(ConnectionStrings, Oracle) {
  struct stringCase {
    ConnectionConfig cfg;
    std::string want;
  };
  // Host, port and service name are joined in DBQ. No timeout attribute is expected here; the
  // connect test of the Oracle adapter checks that limit by running into it.
  std::vector<stringCase> cases{
      {config("ora.local", 0, "scott", "tiger", "ORCLPDB1"),
       "DRIVER=Oracle 21 ODBC driver;DBQ=ora.local:1521/ORCLPDB1;UID=scott;PWD=tiger;"},
      {config("10.1.1.1", 1522, "hr", "p@ss:w/rd", "svc.example.com"),
       "DRIVER=Oracle 21 ODBC driver;DBQ=10.1.1.1:1522/svc.example.com;UID=hr;PWD=p@ss:w/rd;"},
      {config("h", 0, "u", "x;y", "s"), "DRIVER=Oracle 21 ODBC driver;DBQ=h:1521/s;UID=u;PWD={x;y};"},
  };
  for (const auto& c : cases) EXPECT_EQ(oracleConnectionString(c.cfg, "Oracle 21 ODBC driver"), c.want) << c.want;
}

TEST(ConnectionStrings, DriverSettings) {
  // FreeTDS is recognised both by its registered name and by the path of its library, because
  // either form can stand in the DRIVER attribute.
  EXPECT_TRUE(isFreeTDSDriver("FreeTDS"));
  EXPECT_TRUE(isFreeTDSDriver("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"));
  EXPECT_FALSE(isFreeTDSDriver("ODBC Driver 18 for SQL Server"));

  ::unsetenv("CVX_SQLSERVER_ODBC_DRIVER");
  // The variable is read again on each call, so the value set next takes effect within the same
  // process.
  EXPECT_EQ(sqlserverODBCDriver(), "FreeTDS");
  ::setenv("CVX_SQLSERVER_ODBC_DRIVER", "ODBC Driver 18 for SQL Server", 1);
  EXPECT_EQ(sqlserverODBCDriver(), "ODBC Driver 18 for SQL Server");
  ::unsetenv("CVX_SQLSERVER_ODBC_DRIVER");
  ::setenv("CVX_ORACLE_ODBC_DRIVER", "Oracle 23 ODBC driver", 1);
  EXPECT_EQ(oracleODBCDriver(), "Oracle 23 ODBC driver");
  ::unsetenv("CVX_ORACLE_ODBC_DRIVER");
}

// Returns the bound values as text in marker order. It also checks that the arguments have lost
// their names, since a ? marker binds by position alone.
std::vector<std::string> values(const positionalStatement& st) {
  std::vector<std::string> out;
  for (const auto& a : st.args) {
    EXPECT_TRUE(a.name.empty());
    out.push_back(sql::to_string(a.value));
  }
  return out;
}

TEST(ParameterMarkers, AtNames) {
  struct markerCase {
    std::string query;
    std::vector<sql::Arg> args;
    std::string text;                 // the rewritten text, or the error
    std::vector<std::string> values;  // bound in marker order
  };
  std::vector<markerCase> cases{
      {"SELECT 1 FROM t WHERE s.name=@schema AND t.name=@table",
       {sql::named("table", "orders"), sql::named("schema", "sales")},
       "SELECT 1 FROM t WHERE s.name=? AND t.name=?",
       {"sales", "orders"}},
      {"SELECT HAS_PERMS_BY_NAME(@name, 'SCHEMA', 'SELECT') OR HAS_PERMS_BY_NAME(@name, 'X')",
       {sql::named("name", "s")},
       "SELECT HAS_PERMS_BY_NAME(?, 'SCHEMA', 'SELECT') OR HAS_PERMS_BY_NAME(?, 'X')",
       {"s", "s"}},
      // Literals, quoted names, comments, system functions and batch variables are left alone.
      {"SELECT '@a', N'it''s @a', [x@a], \"@a\", @@IDENTITY, @local -- @a\n/* @a /* @a */ @a */ FROM t WHERE c = @a",
       {sql::named("a", 1)},
       "SELECT '@a', N'it''s @a', [x@a], \"@a\", @@IDENTITY, @local -- @a\n/* @a /* @a */ @a */ FROM t WHERE c = ?",
       {"1"}},
      {"SELECT @ab, @a", {sql::named("a", 1)}, "SELECT @ab, ?", {"1"}},
  };
  for (const auto& c : cases) {
    // The result has two levels: the outer one reports an error, the inner one is empty when the
    // statement needs no rewriting.
    auto st = bindAtNames(c.query, c.args);
    CVX_ASSERT_OK(st);
    ASSERT_TRUE(*st) << c.query;
    EXPECT_EQ((*st)->text, c.text);
    EXPECT_EQ(values(**st), c.values) << c.query;
  }

  // With only positional arguments the text is not rewritten, and with none at all @x stays a
  // variable of the batch.
  auto positional = bindAtNames("SELECT ? WHERE x = '@a'", {1});
  ASSERT_TRUE(positional);
  EXPECT_FALSE(*positional);
  EXPECT_FALSE(*bindAtNames("DECLARE @x int = 1; SELECT @x", {}));

  EXPECT_THAT(bindAtNames("SELECT ?, @a", {1, sql::named("a", 2)}),
              ErrorText("sql: named and positional parameters cannot be mixed"));
  // An occurrence inside a literal does not count as use, so the argument is reported instead of
  // being dropped silently.
  EXPECT_THAT(bindAtNames("SELECT '@a'", {sql::named("a", 2)}),
              ErrorText("sql: named parameter \"a\" does not appear in the statement"));
}

TEST(ParameterMarkers, ColonNumbers) {
  struct markerCase {
    std::string query;
    std::vector<sql::Arg> args;
    std::string text;
    std::vector<std::string> values;
  };
  // The number picks the argument, counting from 1: with a and b, the markers :2, :1, :2 bind b,
  // a, b. Text that looks like a marker inside literals, quoted names or comments stays as it is.
  std::vector<markerCase> cases{
      {"SELECT COUNT(*) FROM all_tables WHERE owner = :1 AND table_name = :2",
       {"HR", "JOBS"},
       "SELECT COUNT(*) FROM all_tables WHERE owner = ? AND table_name = ?",
       {"HR", "JOBS"}},
      {"SELECT :2, :1, :2 FROM dual", {"a", "b"}, "SELECT ?, ?, ? FROM dual", {"b", "a", "b"}},
      {"SELECT TO_CHAR(d, 'HH24:MI:1'), \":1\" /* :1 */ -- :1\n FROM t WHERE x = :1",
       {"v"},
       "SELECT TO_CHAR(d, 'HH24:MI:1'), \":1\" /* :1 */ -- :1\n FROM t WHERE x = ?",
       {"v"}},
  };
  for (const auto& c : cases) {
    auto st = bindColonNumbers(c.query, c.args);
    CVX_ASSERT_OK(st);
    ASSERT_TRUE(*st) << c.query;
    EXPECT_EQ((*st)->text, c.text);
    EXPECT_EQ(values(**st), c.values) << c.query;
  }

  // Without arguments the statement is left alone even if it holds :1, and a statement already
  // written with ? needs no rewriting.
  EXPECT_FALSE(*bindColonNumbers("SELECT :1 FROM dual", {}));
  EXPECT_FALSE(*bindColonNumbers("SELECT ? FROM dual", {1}));
  // Markers and arguments must cover each other: a number beyond the list fails, and so does an
  // argument that no marker uses.
  EXPECT_THAT(bindColonNumbers("SELECT :3 FROM dual", {1, 2}), ErrorText("sql: parameter :3 has no argument"));
  EXPECT_THAT(bindColonNumbers("SELECT :1 FROM dual", {1, 2}),
              ErrorText("sql: argument 2 is not used by the statement"));
  EXPECT_THAT(bindColonNumbers("SELECT :1 FROM dual", {sql::named("x", 1)}),
              ErrorText("sql: named parameter \"x\" is not supported; use :1, :2, ..."));
}

}  // namespace
}  // namespace cvx::driver
