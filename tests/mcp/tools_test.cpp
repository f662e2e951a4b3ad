// What the tools share: the connection arguments and their completion from a saved connection, and the
// error model by which failures reach the assistant.
#include <gtest/gtest.h>

#include "mcp/conn/errors.hpp"
#include "mcp/tools/connection.hpp"
#include "mcp/tools/errors.hpp"
#include "saved_store.hpp"

namespace cvx::testing {
namespace {

using namespace mcp::tools;

// The input after a successful preamble, in a compact form, or the AppError JSON.
std::string prepare(const std::string& arguments) {
  ConnectionInput in;
  auto r = PrepareConnection(arguments, in);
  if (!r) return appErrorToToolResult(classifyAppError(r.error())).Content.at(0).Text;
  // Absent and empty optional fields print differently: "h|1|d|u|p|<absent>|" would mean no file
  // password but an explicitly empty base path.
  return in.Host + "|" + std::to_string(in.Port) + "|" + in.Database + "|" + in.Username + "|" + in.Password + "|" +
         (in.HfsqlPassword ? *in.HfsqlPassword : "<absent>") + "|" + (in.BasePath ? *in.BasePath : "<absent>");
}

// The message goes in without JSON escaping, so a caller whose text holds quotes writes them
// already escaped, as the port cases do. The details are raw JSON, by default the literal null.
std::string validationError(const std::string& message, const std::string& details = "null") {
  return R"({"code":"VALIDATION_ERROR","message":")" + message + R"(","retryable":false,"details":)" + details + "}";
}

// The port is not among the missing, because 4900 is used without one. The file password and base
// path are optional, and all four gaps are reported in one error.
const std::string kAllMissing = validationError("missing required parameters: host, database, username, password",
                                                R"({"missing":["host","database","username","password"]})");
// Expected when a saved secret would be filled in while the host, port or user differs from the
// saved one. Giving just one of two saved secrets is not enough, as the other would still go to
// the new server.
const std::string kSecretBound =
    validationError("connection_id resolution failed: the saved password goes only to the saved host, port and user");

TEST(Preamble, ArgumentsBecomeAConnectionOrAnAppError) {
  SavedStore s;
  s.create();
  std::string full = s.add("full", "srv", 4900, "admin", "pw", "base", "/data", "fic");
  std::string noPort = s.add("noport", "srv", 0, "admin", "pw", "base");
  // add takes a plain number for the port, so a NULL has to be written by SQL.
  s.exec("UPDATE connections SET port = NULL WHERE id = '" + noPort + "'");
  std::string noSecrets = s.add("nosecrets", "srv", 4900, "admin", "", "base");
  // No file password is saved here, so once the arguments bring their own password, no saved
  // secret is left to fill in and another host is accepted.
  std::string onlyPassword = s.add("onlypassword", "srv", 4900, "admin", "pw", "base");
  std::string postgres = s.add("pg", "127.0.0.1", 5432, "admin", "PgSecret", "base");
  // add stores "hfsql" whatever it is given, so the engine is changed afterwards.
  s.exec("UPDATE connections SET sgbd_type = 'postgresql' WHERE id = '" + postgres + "'");
  // The extra text is spliced in before the closing brace and so has to begin with a comma, as in
  // ,"host":"h".
  auto with = [](const std::string& id, const std::string& more = "") {
    return R"({"connection_id":")" + id + "\"" + more + "}";
  };

  struct Case {
    std::string what, arguments, want;
  };
  const Case cases[] = {
      {"no arguments", "",
       validationError("invalid parameters: parse error at line 1, column 1: syntax error while parsing value - "
                       "unexpected end of input; expected '[', '{', or a literal")},
      {"null", "null", kAllMissing},
      {"empty object", "{}", kAllMissing},
      {"an empty id does nothing", R"({"connection_id":""})", kAllMissing},
      {"port as a text", R"({"port":"4900"})",
       validationError(R"(invalid parameters: field \"port\": expected an integer, found a text)")},
      {"port with a fraction", R"({"port":4900.5})",
       validationError(R"(invalid parameters: field \"port\": the number 4900.5 is not an integer of 64 bits)")},
      {"nulls leave fields absent",
       R"({"host":"h","port":1,"database":"d","username":"u","password":"p","basePath":null,"hfsqlPassword":null})",
       "h|1|d|u|p|<absent>|<absent>"},
      {"keys in other cases", R"({"HOST":"h","Port":1,"database":"d","UserName":"u","password":"p","BASEPATH":"/b"})",
       "h|1|d|u|p|<absent>|/b"},
      {"the saved connection fills every field", with(full), "srv|4900|base|admin|pw|fic|/data"},
      {"an explicit empty basePath stays empty", with(full, R"(,"basePath":"")"), "srv|4900|base|admin|pw|fic|"},
      {"an explicit empty hfsqlPassword stays empty", with(full, R"(,"hfsqlPassword":"")"),
       "srv|4900|base|admin|pw||/data"},
      {"the database may differ", with(full, R"(,"database":"other")"), "srv|4900|other|admin|pw|fic|/data"},
      {"the saved host, port and user may be repeated", with(full, R"(,"host":"srv","port":4900,"username":"admin")"),
       "srv|4900|base|admin|pw|fic|/data"},
      {"a saved connection without port takes the default", with(noPort), "srv|4900|base|admin|pw|<absent>|<absent>"},
      {"no port takes the default; an empty password is one",
       R"({"host":"h","database":"d","username":"u","password":""})", "h|4900|d|u||<absent>|<absent>"},
      {"a null port is no port", R"({"host":"h","port":null,"database":"d","username":"u","password":"p"})",
       "h|4900|d|u|p|<absent>|<absent>"},
      {"the highest port", R"({"host":"h","port":65535,"database":"d","username":"u","password":"p"})",
       "h|65535|d|u|p|<absent>|<absent>"},
      {"a negative port", R"({"host":"h","port":-1,"database":"d","username":"u","password":"p"})",
       validationError("invalid parameters: port -1 is outside 1 to 65535")},
      {"port 0", R"({"host":"h","port":0,"database":"d","username":"u","password":"p"})",
       validationError("invalid parameters: port 0 is outside 1 to 65535")},
      {"a port past 65535", R"({"host":"h","port":65536,"database":"d","username":"u","password":"p"})",
       validationError("invalid parameters: port 65536 is outside 1 to 65535")},
      {"a saved connection of another engine", with(postgres),
       validationError("connection_id resolution failed: saved connection " + postgres +
                       " is a postgresql connection, not HFSQL")},
      {"another host for a saved password", with(full, R"(,"host":"h")"), kSecretBound},
      {"another port for a saved password", with(full, R"(,"port":5000)"), kSecretBound},
      {"another user for a saved password", with(full, R"(,"username":"root")"), kSecretBound},
      {"another host for the saved file password alone", with(full, R"(,"host":"h","password":"mine")"), kSecretBound},
      {"another host for the saved password alone", with(full, R"(,"host":"h","hfsqlPassword":"f")"), kSecretBound},
      {"both secrets given: any server",
       with(full, R"(,"host":"h","port":1,"username":"x","password":"p","hfsqlPassword":"f")"), "h|1|base|x|p|f|/data"},
      {"no saved file password to fill", with(onlyPassword, R"(,"host":"h","password":"mine")"),
       "h|4900|base|admin|mine|<absent>|<absent>"},
      {"no saved secret at all: the account has none", with(noSecrets, R"(,"host":"h")"),
       "h|4900|base|admin||<absent>|<absent>"},
      {"an unknown id", with("nope"), validationError("connection_id resolution failed: connection not found: nope")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prepare(c.arguments), c.want);
  }
}

TEST(Preamble, TargetDbIsOneOfTheListedEngines) {
  for (std::string ok : {"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle"})
    EXPECT_TRUE(CheckTargetDb(ok)) << ok;
  // Names match exactly, with no folding of case and no trimming: "oracle" and " MySQL" with its
  // leading space are both refused, and the message repeats the text as it came.
  for (std::string bad : {"postgres", "oracle", "SQLServer", "sqlite", " MySQL"}) {
    auto r = CheckTargetDb(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(appErrorToToolResult(classifyAppError(r.error())).Content.at(0).Text,
              validationError("invalid parameters: targetDb " + bad +
                              " is not one of PostgreSQL, MySQL, MariaDB, SQL Server, Oracle"));
  }
}

TEST(Preamble, AStoreThatCannotBeReadIsAValidationError) {
  // create() is not called, so the fresh folder holds no database and the failure is about the
  // store, not about the id. The path in the message passes through unchanged.
  SavedStore s;
  EXPECT_EQ(prepare(R"({"connection_id":"x"})"),
            validationError("connection_id resolution failed: database not found: " + s.dbPath()));
}

TEST(ErrorModel, SanitizeDropsSourceReferencesAndQualifiedNamesAndCutsAt500CodePoints) {
  struct Case {
    std::string what, in, want;
  };
  // Removal leaves the surrounding text alone, hence the two spaces in a row after "failed at". A
  // word, a dot and a capitalised word look like a qualified name, so the host db.Example is
  // dropped too, leaving :4900. In corvane.db and odbc.ini a lower-case letter follows the dot,
  // and both stay.
  const Case cases[] = {
      {"600 characters", std::string(600, 'a'), std::string(497, 'a') + "..."},
      {"500 characters stay", std::string(500, 'a'), std::string(500, 'a')},
      {"code points, not bytes",
       [] {
         // In UTF-8 each é takes two bytes, so 501 of them are 1002 bytes but 501 code points, one
         // over the limit. Keeping 497 and adding three dots makes exactly 500.
         std::string s;
         for (int i = 0; i < 501; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 497; ++i) s += "é";
         return s + "...";
       }()},
      {"a source reference", "failed at /work/src/mcp/conn/connect.cpp:42 while connecting",
       "failed at  while connecting"},
      {"a header and a drive", R"(in C:\build\src\x-y.hpp and /a.hpp)", "in  and "},
      {"another extension stays", "see /etc/odbc.ini", "see /etc/odbc.ini"},
      {"a host like a qualified name", "Impossible de joindre db.Example:4900", "Impossible de joindre :4900"},
      {"a method on a pointer type", "from sql.(*DB).Query here", "from  here"},
      {"lower-case names stay", "database not found: /tmp/Corvane/corvane.db",
       "database not found: /tmp/Corvane/corvane.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sanitizeMessage(c.in), c.want);
  }
}

TEST(ErrorModel, ClassifiesConnectionIntrospectionAppAndOtherErrors) {
  // The inner causes, "dial" here and "boom" below, appear in none of the expected results; code,
  // message and details come from the typed error around them.
  Error connection = Error::typed(
      mcp::conn::ConnectionError{"CONNECTION_FAILED", "Impossible de joindre db.Example:4900", Error("dial"), true});
  Error introspection = Error::typed(mcp::conn::IntrospectionError{
      {"A", "B"}, "Échec de lecture des métadonnées pour les tables: A, B", Error("boom")});
  struct Case {
    std::string what;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"connection, wrapped", connection.wrap("connect"),
       R"({"code":"CONNECTION_FAILED","message":"Impossible de joindre :4900","retryable":true,"details":null})"},
      {"introspection, wrapped", introspection.wrap("introspect"),
       R"({"code":"INTROSPECTION_ERROR","message":"Échec de lecture des métadonnées pour les tables: A, B","retryable":false,"details":{"tables":["A","B"]}})"},
      {"an AppError as it is", AppError{"VALIDATION_ERROR", "a <b> & c", false, nullptr}.error().wrap("tool"),
       R"({"code":"VALIDATION_ERROR","message":"a \u003cb\u003e \u0026 c","retryable":false,"details":null})"},
      {"anything else, without its text", Error("listing tables: secret detail"),
       R"({"code":"INTERNAL_ERROR","message":"Erreur interne du serveur","retryable":false,"details":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = WrapError(c.err);
    EXPECT_TRUE(r.IsError);
    // An assertion rather than an expectation, since the checks after it index the first item.
    ASSERT_EQ(r.Content.size(), 1u);
    EXPECT_EQ(r.Content[0].Type, "text");
    EXPECT_EQ(r.Content[0].Text, c.want);
  }
}

}  // namespace
}  // namespace cvx::testing
