// Connection strings, Classic path rules and the adapter's pure column and value rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/hfsql/detail/hfsql.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

namespace fs = std::filesystem;

// Feeds fixed inputs to the HFSQL adapter's helpers and compares the results with exact expected
// values, down to error wording. Most tests loop over a table of cases and add the input to the
// failure message, so a broken row can be found without a debugger. Client/server cases each start
// from a fresh config made here, with password and time-out left at their defaults, and change
// only what they are about. Path tests need real files, so their fixture builds a directory tree
// before each test and deletes it afterwards.
ConnectionConfig serverConfig() {
  ConnectionConfig c;
  c.Host = "srv";
  c.Database = "ventes";
  c.Username = "admin";
  return c;
}

TEST(HFSQLConnectionString, ClientServerForms) {
  struct Case {
    const char* name;
    int port;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*edit)(ConnectionConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"defaults, empty password still written", 4900, [](ConnectionConfig&) {},
       "DRIVER={HFSQL};Server Name=srv;Server Port=4900;Database=ventes;UID=admin;PWD=;Connection Timeout=15;"},
      {"separator in the database", 4901, [](ConnectionConfig& c) { c.Database = "ventes;2024"; },
       "DRIVER={HFSQL};Server Name=srv;Server Port=4901;Database={ventes;2024};UID=admin;PWD=;Connection Timeout=15;"},
      {"closing braces doubled in the password, time-out kept", 4900,
       [](ConnectionConfig& c) {
         // Only the closing brace is doubled: p}w{ becomes p}}w{ and then gets the outer pair,
         // giving {p}}w{}.
         c.Password = "p}w{";
         c.TimeoutSec = 7;
       },
       "DRIVER={HFSQL};Server Name=srv;Server Port=4900;Database=ventes;UID=admin;PWD={p}}w{};Connection Timeout=7;"},
      {"inner blanks and equals signs need no braces, outer blanks do", 4900,
       [](ConnectionConfig& c) {
         // Blanks at either end force braces and are kept inside them, while the blank and the
         // equals sign in the user name below leave that value bare.
         c.Host = " my host ";
         c.Username = "a=b c";
       },
       "DRIVER={HFSQL};Server Name={ my host };Server Port=4900;Database=ventes;UID=a=b c;PWD=;Connection Timeout=15;"},
      {"an injected entry stays inside the value", 4900, [](ConnectionConfig& c) { c.Password = "x;DRIVER={Other}"; },
       "DRIVER={HFSQL};Server Name=srv;Server Port=4900;Database=ventes;UID=admin;PWD={x;DRIVER={Other}}};"
       "Connection Timeout=15;"},
  };
  for (const Case& c : cases) {
    ConnectionConfig cfg = serverConfig();
    c.edit(cfg);
    // The port is an argument of its own, so the expected text follows c.port and not a field of
    // the config.
    EXPECT_EQ(buildHFSQLConnectionString(c.port, cfg), c.want) << c.name;
  }
}

TEST(HFSQLConnectionString, ClassicForms) {
  ConnectionConfig c;
  c.HFSQLAnalysisPath = "/data/ventes.wdd";
  c.HFSQLBasePath = "/data/a{b}c";
  // Without a password the Classic form leaves PWD out altogether, unlike the client/server form,
  // which writes an empty one.
  EXPECT_EQ(buildHFSQLClassicConnectionString(c), "DRIVER={HFSQL};ANA=/data/ventes.wdd;REP={/data/a{b}}c};");
  c.HFSQLBasePath = "/data/fic";
  c.HFSQLPassword = "s;cret";
  EXPECT_EQ(buildHFSQLClassicConnectionString(c), "DRIVER={HFSQL};ANA=/data/ventes.wdd;REP=/data/fic;PWD={s;cret};");
}

class ClassicPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, which matters because
    // TearDown deletes the whole tree.
    dir_ = fs::temp_directory_path() / ("cvx_hfsql_paths_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "data");
    // A directory with the right extension, so that the extension rule passes and the check for a
    // regular file has to reject it.
    fs::create_directories(dir_ / "folder.wdd");
    // The upper-case extension shows that .wdd is matched without regard to case. The temporary
    // stream closes at the end of the statement, so the file is complete before a test reads it.
    std::ofstream(dir_ / "base.WDD").put('x');
    std::ofstream(dir_ / "notes.txt").put('x');
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ClassicPaths, RulesInOrder) {
  const std::string d = dir_.string();
  struct Case {
    std::string analysis, folder, want;  // want empty: accepted
  };
  const std::string absolute = "hfsql: les chemins Classic doivent être absolus";
  const std::string extension = "hfsql: le fichier d'analyse Classic doit avoir l'extension .wdd";
  const std::string noFile = "hfsql: fichier d'analyse Classic introuvable ou illisible";
  const std::string noFolder = "hfsql: dossier de données Classic introuvable ou illisible";
  // Rows that break two rules fix the order: notes.txt with a relative folder reports the
  // absolute-path error, and x.wdd/noext, which does not exist, reports the extension. In the
  // second row x does not exist either, so the path must be trimmed and its dot segments resolved
  // as text before the disk is consulted.
  const Case cases[] = {
      {d + "/base.WDD", d + "/data", ""},
      {"  " + d + "/./x/../base.WDD ", d + "//data/", ""},
      {"base.wdd", d + "/data", absolute},
      {d + "/base.WDD", "data", absolute},
      {"", d + "/data", absolute},
      {d + "/notes.txt", "relative", absolute},
      {d + "/notes.txt", d + "/data", extension},
      {d + "/x.wdd/noext", d + "/data", extension},
      {d + "/missing.wdd", d + "/data", noFile},
      {d + "/folder.wdd", d + "/data", noFile},
      {d + "/base.WDD", d + "/missing", noFolder},
      {d + "/base.WDD", d + "/notes.txt", noFolder},
  };
  for (const Case& c : cases) {
    ConnectionConfig cfg;
    cfg.HFSQLAnalysisPath = c.analysis;
    cfg.HFSQLBasePath = c.folder;
    auto r = validateHFSQLClassicConfig(cfg);
    if (c.want.empty()) {
      CVX_EXPECT_OK(r) << "; " << c.analysis << " | " << c.folder;
    } else {
      // A mismatch here ends the test, so later rows are not run.
      ASSERT_THAT(r, ErrorText(c.want)) << c.analysis << " | " << c.folder;
    }
  }
}

TEST_F(ClassicPaths, TablesFromDataFolder) {
  const fs::path data = dir_ / "data";
  for (const char* f : {"CLIENT.FIC", "Commande.fic", "notes.txt", "x.ndx"}) std::ofstream(data / f).put('x');
  // A directory named like a table file must not be listed as a table.
  fs::create_directories(data / "old.fic");
  auto names = listTablesFromDirectory(data.string());
  // The comparison is ordered and names keep their case, with only the extension removed,
  // whichever case it is in.
  ASSERT_THAT(names, IsOkAndHolds((std::vector<std::string>{"CLIENT", "Commande"})));

  auto missing = listTablesFromDirectory((dir_ / "none").string());
  // The match stops after "open " so that the rest of the message, whatever it says, does not
  // affect the result.
  ASSERT_THAT(missing, HasErrorText(StartsWith("hfsql: impossible de lire le dossier \"" + (dir_ / "none").string() +
                                               "\": open ")));
}

TEST(HFSQLStatementRules, DDLDetectionAndQuoting) {
  EXPECT_TRUE(isDDL("  \n create table t(x int)"));
  EXPECT_TRUE(isDDL("ALTER TABLE t ADD y INT"));
  EXPECT_TRUE(isDDL("drop table t"));
  EXPECT_TRUE(isDDL("DROPPED"));  // a plain prefix test
  EXPECT_FALSE(isDDL("SELECT * FROM t"));
  // A keyword further on does not count; only the start of the statement does, once leading blanks
  // and line breaks are skipped.
  EXPECT_FALSE(isDDL("INSERT INTO t VALUES (1) -- create"));

  hfsqlDriver d;
  // Only the closing bracket is doubled. The next check shows that an opening bracket and outer
  // blanks pass through unchanged.
  EXPECT_EQ(d.QuoteIdentifier("a]b"), "[a]]b]");
  EXPECT_EQ(d.QuoteIdentifier(" x[y "), "[ x[y ]");
  EXPECT_EQ(d.SGBDType(), "hfsql");
}

TEST(HFSQLColumns, DescribedLength) {
  struct Case {
    const char* type;
    std::int64_t length, want;
  };
  // Lengths of these character types come back one too high, so 51 becomes 50, and the result
  // never drops below 0: -3 gives 0. INTEGER and LONGVARCHAR keep theirs.
  const Case cases[] = {{"VARCHAR", 51, 50}, {" wvarchar ", 11, 10},  {"CHAR", 2, 1},    {"WCHAR", 1, 0},
                        {"INTEGER", 10, 10}, {"LONGVARCHAR", 70, 70}, {"VARCHAR", 0, 0}, {"VARCHAR", -3, 0}};
  for (const Case& c : cases) EXPECT_EQ(normalizeHFSQLDescribeLength(c.type, c.length), c.want) << c.type << c.length;
}

TEST(HFSQLColumns, ValueKindOfTypeName) {
  struct Case {
    const char* type;
    const char* want;
  };
  // Several rows guard against loose matching: "interval" begins with int yet stays a string, and
  // "money" maps to float64 while "Monétaire" maps to decimal. An empty type name falls back to
  // string.
  const Case cases[] = {
      {"Entier signé 4 octets", "int64"},
      {"Monétaire", "decimal"},
      {"INT8", "int64"},
      {"int(11)", "int64"},
      {"MEDIUMINT", "int64"},
      {"interval", "string"},
      {"NVARCHAR", "string"},
      {"DOUBLE", "float64"},
      {"Numérique", "float64"},
      {"money", "float64"},
      {"boolean flag", "bool"},
      {"chaîne fixe", "string"},
      {"LONGVARBINARY", "[]byte"},
      {"mémo", "[]byte"},
      {"TIMESTAMP", "time.Time"},
      {"", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(mapHFSQLTypeToGo(c.type), c.want) << c.type;
}

TEST(HFSQLColumns, ReportedDecimals) {
  ColumnInfo bare{.Name = "x", .DataType = "DECIMAL", .GoType = "float64", .MaxLength = 9};
  // The column is edited in place. With no precision, DECIMAL is renamed to a floating type, and
  // the length of 9 must survive.
  normalizeHFSQLReportedDecimal(bare);
  EXPECT_EQ(bare.DataType, "DOUBLE PRECISION");
  EXPECT_EQ(bare.GoType, "float64");
  EXPECT_EQ(bare.Precision, 0);
  EXPECT_EQ(bare.MaxLength, 9);

  // An exact decimal with a precision stays exact.
  ColumnInfo exact{.Name = "x", .DataType = "NUMERIC", .GoType = "float64", .Precision = 10, .Scale = 2};
  normalizeHFSQLReportedDecimal(exact);
  EXPECT_EQ(exact.DataType, "NUMERIC");
  EXPECT_EQ(exact.GoType, "decimal");
  EXPECT_EQ(exact.Precision, 10);
  EXPECT_EQ(exact.Scale, 2);

  // Same numbers as above, but the type name already carries its parameters, so nothing changes,
  // not even the float64 kind.
  ColumnInfo named{.Name = "x", .DataType = "NUMERIC(10,2)", .GoType = "float64", .Precision = 10, .Scale = 2};
  normalizeHFSQLReportedDecimal(named);
  EXPECT_EQ(named.DataType, "NUMERIC(10,2)");
  EXPECT_EQ(named.GoType, "float64");
}

TEST(HFSQLValues, TimestampFractions) {
  WallTime t{.year = 2024, .month = 1, .day = 31, .hour = 10, .minute = 15, .second = 30};
  struct Case {
    std::int32_t in, want;
  };
  // Fractions from 1 to 999 are read as milliseconds and multiplied by 1,000,000, so 7 becomes
  // 7000000. From 1000 upwards the value is taken as nanoseconds already, which is why 1000 stays
  // 1000.
  for (Case c : {Case{7, 7000000}, Case{999, 999000000}, Case{1, 1000000}, Case{0, 0}, Case{1000, 1000},
                 Case{1500, 1500}, Case{123456789, 123456789}}) {
    t.nanosecond = c.in;
    WallTime got = normalizeHFSQLTimestampFraction(t);
    EXPECT_EQ(got.nanosecond, c.want) << c.in;
    EXPECT_EQ(got.second, 30);
  }
}

TEST(HFSQLErrors, MissingTableWording) {
  EXPECT_TRUE(isHFSQLMissingTableError(Error("Le fichier de données <X> est inconnu")));
  // Neither case nor the accent in "données" may matter, but the next check shows that "inconnu"
  // alone is not enough.
  EXPECT_TRUE(isHFSQLMissingTableError(Error("FICHIER DE DONNEES inconnu")));
  EXPECT_FALSE(isHFSQLMissingTableError(Error("inconnu")));
  EXPECT_FALSE(isHFSQLMissingTableError(Error("Communication link failure")));
  // Two separate calls must yield errors that is() treats as the same, so callers can compare
  // against a fresh one.
  EXPECT_TRUE(is(ErrHFSQLRemoteCatalogUnavailable(), ErrHFSQLRemoteCatalogUnavailable()));
  EXPECT_EQ(ErrHFSQLRemoteCatalogUnavailable().text(), "hfsql: catalogue distant indisponible");
  EXPECT_EQ(ErrHFSQLTableDiscoveryIncomplete().text(), "hfsql: configuration de découverte des tables incomplète");
}

}  // namespace
}  // namespace cvx::driver
