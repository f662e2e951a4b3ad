// Source-type mapping per destination engine, and the binary collations of token-like columns.
#include <gtest/gtest.h>

#include "ddl/detail/internal.hpp"
#include "ddl/types.hpp"

namespace cvx::ddl {
namespace {

// A length or precision of zero stands for one the source did not give, and the default rows below
// rely on it. Affinity and GoType are not set, so a column made here is mapped from its declared
// type.
driver::ColumnInfo col(std::string type, std::int64_t len = 0, std::int64_t prec = 0, std::int64_t scale = 0) {
  driver::ColumnInfo c;
  c.Name = "c";
  c.DataType = std::move(type);
  c.MaxLength = len;
  c.Precision = prec;
  c.Scale = scale;
  return c;
}

TEST(MapColumnType, TableOfSourceTypesPerEngine) {
  struct Case {
    const char* engine;
    driver::ColumnInfo column;
    const char* want;
  };
  // Several rows sit on either side of a bound. CHAR(255) stays on MySQL, while 256 becomes
  // VARCHAR on MariaDB. On Firebird 8191 characters at 4 bytes make 32764 and fit a VARCHAR; 8192
  // would make 32768 and turns into a text blob. With no precision MariaDB takes 65 digits: a
  // scale of 2 is kept, 40 is capped at 30, and 0 counts as unknown and gets 30 as well.
  const std::vector<Case> cases = {
      // A one-digit tinyint is a boolean everywhere, SQLite included; a wider one is an integer.
      {"mysql", col("tinyint(1)"), "TINYINT(1)"},
      {"mariadb", col(" TINYINT(1) "), "TINYINT(1)"},
      {"sqlserver", col("tinyint(1)"), "BIT"},
      {"oracle", col("tinyint(1)"), "NUMBER(1)"},
      {"postgresql", col("tinyint(1)"), "BOOLEAN"},
      {"firebird", col("tinyint(1)"), "BOOLEAN"},
      {"hfsql", col("tinyint(1)"), "BOOLEAN"},
      {"sqlite", col("tinyint(1)"), "BOOLEAN"},
      {"mysql", col("tinyint(4)"), "INT"},
      {"postgresql", col("tinyint(4)"), "INTEGER"},
      {"firebird", col("tinyint(4)"), "INTEGER"},
      {"sqlite", col("tinyint(4)"), "INTEGER"},
      {"oracle", col("tinyint(4)"), "NUMBER(10)"},
      // Managed PostgreSQL maps as PostgreSQL.
      {"neon", col("uuid"), "UUID"},
      {"supabase", col("json"), "JSONB"},
      {"neon", col("bytea"), "BYTEA"},
      {"supabase", col("money"), "NUMERIC(19,4)"},
      // Lengths: defaults and the per-engine bounds.
      {"mysql", col("varchar", 0), "VARCHAR(255)"},
      {"mysql", col("varchar", -1), "VARCHAR(255)"},
      {"sqlserver", col("varchar", 0), "NVARCHAR(255)"},
      {"oracle", col("varchar", 0), "VARCHAR2(255)"},
      {"oracle", col("varchar2", 30), "VARCHAR2(30)"},
      {"postgresql", col("character varying", 40), "VARCHAR(40)"},
      {"firebird", col("varchar", 8191), "VARCHAR(8191)"},
      {"firebird", col("varchar", 8192), "BLOB SUB_TYPE TEXT"},
      {"mysql", col("varchar", 70000), "VARCHAR(70000)"},
      {"mysql", col("char", 255), "CHAR(255)"},
      {"mariadb", col("char", 256), "VARCHAR(256)"},
      {"postgresql", col("char", 300), "CHAR(300)"},
      {"postgresql", col("char", 0), "CHAR(1)"},
      {"sqlserver", col("nchar", 10), "NCHAR(10)"},
      // Exact numbers: given precision, negative scale, unknown precision per engine.
      {"mysql", col("decimal(10,2) unsigned", 0, 10, 2), "DECIMAL(10,2)"},
      {"oracle", col("number", 0, 10, -127), "NUMBER(10,0)"},
      // An unknown precision takes the engine's widest exact form, never one that drops the fraction.
      {"mysql", col("decimal", 0, 0, 0), "DECIMAL(65,30)"},
      {"mariadb", col("decimal", 0, 0, 2), "DECIMAL(65,2)"},
      {"mariadb", col("decimal", 0, 0, 40), "DECIMAL(65,30)"},
      {"sqlserver", col("numeric", 0, 0, 2), "DECIMAL(38,2)"},
      {"sqlserver", col("numeric", 0, 0, 0), "DECIMAL(38,10)"},
      {"hfsql", col("numeric", 0, 0, 0), "DECIMAL(38,10)"},
      {"firebird", col("numeric", 0, -1, 0), "DECIMAL(18,4)"},
      {"firebird", col("numeric", 0, 0, 9), "DECIMAL(18,9)"},
      {"postgresql", col("numeric", 0, 0, 0), "NUMERIC"},
      {"neon", col("numeric", 0, 0, 0), "NUMERIC"},
      {"oracle", col("NUMBER", 0, 0, 0), "NUMBER"},
      {"sqlite", col("DECIMAL", 0, 0, 0), "NUMERIC"},
      // Money: defaults for precision and for a zero scale.
      {"mysql", col("money"), "DECIMAL(19,4)"},
      {"postgresql", col("smallmoney"), "NUMERIC(19,4)"},
      {"sqlserver", col("money", 0, 10, 2), "MONEY"},
      {"oracle", col("money"), "NUMBER(19,4)"},
      // Multi-word names and aliases.
      {"mysql", col("double precision"), "DOUBLE"},
      {"postgresql", col("timestamp(6) with time zone"), "TIMESTAMP"},
      {"mysql", col("timestamp without time zone"), "DATETIME(6)"},
      // Times keep their microseconds on MySQL and MariaDB.
      {"mariadb", col("time without time zone"), "TIME(6)"},
      {"postgresql", col("time"), "TIME"},
      {"sqlserver", col("datetime"), "DATETIME2"},
      {"oracle", col("time with time zone"), "INTERVAL DAY TO SECOND"},
      {"mysql", col("xml"), "LONGTEXT"},
      {"sqlserver", col("xml"), "NVARCHAR(MAX)"},
      {"mysql", col("guid"), "CHAR(36)"},
      {"sqlserver", col("uniqueidentifier"), "uniqueidentifier"},
      {"sqlserver", col("wvarchar", 20), "NVARCHAR(20)"},
      {"oracle", col("clob"), "CLOB"},
      {"firebird", col("text"), "BLOB SUB_TYPE TEXT"},
      {"sqlserver", col("image"), "VARBINARY(MAX)"},
      {"hfsql", col("datetime2"), "DATETIME"},
      // HFSQL names with and without accents, catalogue codes: the catalogue's parameters win.
      {"mysql", col("Texte", 50), "VARCHAR(255)"},
      {"mysql", col("2", 50), "VARCHAR(255)"},
      {"mysql", col("Monétaire"), "DECIMAL(19,4)"},
      {"mysql", col("Monetaire"), "DECIMAL(19,4)"},
      {"postgresql", col("NumériqueHautePrécision"), "DECIMAL(38,10)"},
      {"mysql", col("Caractère", 20), "CHAR(1)"},
      {"sqlserver", col("Caractère"), "NCHAR(1)"},
      {"mysql", col("EntierNonSigné8"), "DECIMAL(20,0)"},
      {"mysql", col("DateHeure"), "DATETIME(6)"},
      {"postgresql", col("DateHeure"), "TIMESTAMP"},
      {"postgresql", col("Booléen"), "BOOLEAN"},
      {"mysql", col("Entier sur 8 octets"), "BIGINT"},
      {"oracle", col("IDAuto"), "NUMBER(10)"},
      {"mysql", col("Mémo quelconque"), "LONGTEXT"},
      {"mysql", col("Mémo binaire étendu"), "LONGBLOB"},
      {"sqlite", col("Mémo binaire"), "BLOB"},
      // English aliases through the catalogue.
      {"mysql", col("enum('a','b')", 1), "VARCHAR(100)"},
      {"mysql", col("binary(16)"), "LONGBLOB"},
      {"postgresql", col("binary(16)"), "BYTEA"},
      {"mysql", col("geometry"), "LONGTEXT"},
      {"oracle", col("boolean"), "NUMBER(1)"},
      {"oracle", col("uuid"), "VARCHAR2(36)"},
      // Unknown and empty types pass through byte for byte, except on SQLite.
      {"mysql", col("serial"), "serial"},
      {"postgresql", col("Int4 "), "Int4 "},
      {"postgresql", col("jsonb"), "jsonb"},
      {"sqlite", col("jsonb"), "TEXT"},
      {"sqlite", col("serial"), "TEXT"},
      {"mysql", col(""), ""},
      {"sqlite", col(""), "TEXT"},
      // SQLite's five types.
      {"sqlite", col("bigint"), "INTEGER"},
      {"sqlite", col("binary_double"), "REAL"},
      {"sqlite", col("money"), "NUMERIC"},
      {"sqlite", col("varbinary"), "BLOB"},
      {"sqlite", col("varchar", 10), "TEXT"},
      // An unknown engine name takes the generic column.
      {"db2", col("int"), "INT"},
      {"db2", col("real"), "DOUBLE"},
      {"db2", col("timestamp"), "DATETIME"},
      {"db2", col("uuid"), "CHAR(36)"},
      {"db2", col("blob"), "BLOB"},
      {"db2", col("ntext"), "TEXT"},
      {"", col("varchar", 12), "VARCHAR(12)"},
      {"MySQL", col("decimal", 0, 9, 3), "DECIMAL(9,3)"},
  };
  for (const Case& c : cases) {
    driver::ColumnInfo before = c.column;
    EXPECT_EQ(MapColumnType(domain::SGBDType(c.engine), c.column), c.want) << c.engine << " / " << c.column.DataType;
    // Mapping returns text and must not write the mapped type back into the column it was given.
    EXPECT_EQ(c.column, before);
  }
}

// A SQLite column as the adapter reads it: its declared type, its affinity and the kind of value it gives.
driver::ColumnInfo sqliteCol(std::string type, std::int64_t len = 0) {
  driver::ColumnInfo c = col(std::move(type), len);
  // The affinity comes from the driver's own function rather than from the expected values, so the
  // cases test that function and the mapping together.
  c.Affinity = driver::SQLiteAffinity(c.DataType);
  // NUMERIC falls into the last branch together with TEXT, so both carry a string and it is the
  // affinity that keeps them apart.
  c.GoType = c.Affinity == "INTEGER" ? "int64"
             : c.Affinity == "REAL"  ? "float64"
             : c.Affinity == "BLOB"  ? "[]byte"
                                     : "string";
  return c;
}

TEST(MapColumnType, SQLiteDeclaredTypesFollowTheirAffinity) {
  struct Case {
    const char* declared;
    const char* affinity;
    const char* postgresql;
    const char* mariadb;
    const char* firebird;
  };
  // Integers go to BIGINT even when declared SMALLINT, because SQLite stores up to 64 bits
  // whatever width is declared. MONEYISH belongs to no known family and gets the form of a decimal
  // of unknown precision, as in the table above: DECIMAL(65,30) on MariaDB and DECIMAL(18,4) on
  // Firebird.
  const std::vector<Case> cases = {
      // INT anywhere: a 64-bit integer, whatever the rest says.
      {"INTEGER", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {"INT", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {"SMALLINT", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {"UNSIGNED BIG INT", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {"INT8", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {"POINT", "INTEGER", "BIGINT", "BIGINT", "BIGINT"},  // "POINT" holds INT
      // CHAR, CLOB or TEXT before BLOB.
      {"BLOB SUB_TYPE TEXT", "TEXT", "TEXT", "LONGTEXT", "BLOB SUB_TYPE TEXT"},
      {"NATIVE CHARACTER(70)", "TEXT", "VARCHAR(70)", "VARCHAR(70)", "VARCHAR(70)"},
      {"CLOB", "TEXT", "TEXT", "LONGTEXT", "BLOB SUB_TYPE TEXT"},
      {"VARCHAR(20)", "TEXT", "VARCHAR(20)", "VARCHAR(20)", "VARCHAR(20)"},
      // BLOB, or no type at all.
      {"BLOB", "BLOB", "BYTEA", "LONGBLOB", "BLOB"},
      {"", "BLOB", "BYTEA", "LONGBLOB", "BLOB"},
      {"PHOTO BLOB", "BLOB", "BYTEA", "LONGBLOB", "BLOB"},
      // REAL, FLOA or DOUB.
      {"DOUBLE PRECISION", "REAL", "DOUBLE PRECISION", "DOUBLE", "DOUBLE PRECISION"},
      {"FLOATING", "REAL", "DOUBLE PRECISION", "DOUBLE", "DOUBLE PRECISION"},
      // Anything else is numeric; the families the rows know keep their own row.
      {"DECIMAL(10,2)", "NUMERIC", "DECIMAL(10,2)", "DECIMAL(10,2)", "DECIMAL(10,2)"},
      {"DATETIME", "NUMERIC", "TIMESTAMP", "DATETIME(6)", "TIMESTAMP"},
      {"BOOLEAN", "NUMERIC", "BOOLEAN", "TINYINT(1)", "BOOLEAN"},
      {"MONEYISH", "NUMERIC", "NUMERIC", "DECIMAL(65,30)", "DECIMAL(18,4)"},
  };
  for (const Case& c : cases) {
    driver::ColumnInfo column = sqliteCol(c.declared);
    // sqliteCol does not read the length out of the declared text, so it is set by hand: 70 for
    // NATIVE CHARACTER(70), 20 for VARCHAR(20). A row with another length needs its own branch.
    // DECIMAL(10,2) has a parenthesis too, and the affinity test keeps it out.
    if (std::string_view(c.declared).find('(') != std::string_view::npos && column.Affinity == "TEXT") {
      column.MaxLength = std::string_view(c.declared).find("70") != std::string_view::npos ? 70 : 20;
    }
    // Without these two the precision would stay 0, which reads as unknown, and MariaDB would get
    // its 65-digit default instead of DECIMAL(10,2).
    if (std::string_view(c.declared) == "DECIMAL(10,2)") {
      column.Precision = 10;
      column.Scale = 2;
    }
    EXPECT_EQ(column.Affinity, c.affinity) << c.declared;
    EXPECT_EQ(MapColumnType(domain::SGBDType("postgresql"), column), c.postgresql) << c.declared;
    EXPECT_EQ(MapColumnType(domain::SGBDType("mariadb"), column), c.mariadb) << c.declared;
    EXPECT_EQ(MapColumnType(domain::SGBDType("firebird"), column), c.firebird) << c.declared;
    // Even an empty or invented type name counts as mapped here, since its affinity settles the
    // destination type.
    EXPECT_TRUE(TypeIsMapped(domain::SGBDType("postgresql"), column)) << c.declared;
  }
  // A type neither the rows nor the adapter read maps is handed back as it stands, and said so.
  EXPECT_EQ(MapColumnType(domain::SGBDType("postgresql"), col("tsvector")), "tsvector");
  // The returned text alone cannot tell a mapped type from one passed through, so a caller that
  // needs to know has to ask TypeIsMapped.
  EXPECT_FALSE(TypeIsMapped(domain::SGBDType("postgresql"), col("tsvector")));
}

TEST(MapColumnType, UnsignedIntegersTakeAWiderType) {
  driver::ColumnInfo c = col("int(10) unsigned");
  // GoType marks the values as unsigned. An unsigned 32-bit integer reaches 4294967295, past the
  // 2147483647 of a signed INTEGER, so the column widens to BIGINT.
  c.GoType = "uint64";
  EXPECT_EQ(MapColumnType(domain::SGBDType("postgresql"), c), "BIGINT");
  // GoType is still uint64 from above. The largest value, 18446744073709551615, has 20 digits and
  // does not fit a signed BIGINT, hence DECIMAL(20,0).
  c.DataType = "bigint(20) unsigned";
  EXPECT_EQ(MapColumnType(domain::SGBDType("postgresql"), c), "DECIMAL(20,0)");
  // The declared text still says unsigned, yet BIGINT comes back: the kind of value read decides,
  // not the word.
  c.GoType = "int64";
  EXPECT_EQ(MapColumnType(domain::SGBDType("postgresql"), c), "BIGINT");
}

TEST(MapColumnType, DecimalPrecisionUnknownExactlyWhereTheFixedDefaultIsChosen) {
  struct Case {
    const char* engine;
    driver::ColumnInfo column;
    bool want;
  };
  // True goes with engines where a fixed default such as DECIMAL(65,30) had to be picked, which a
  // source value may not fit. PostgreSQL, Oracle and SQLite have a form without precision, so no
  // default is chosen for them. A precision of -1 counts like 0, and a scale without a precision,
  // as in the MariaDB row, does not settle it. Money is false because it brings its own 19 digits.
  const std::vector<Case> cases = {
      {"mysql", col("decimal"), true},
      {"mariadb", col("numeric", 0, 0, 2), true},
      {"sqlserver", col("number", 0, -1), true},
      {"firebird", col("decimal"), true},
      {"hfsql", col("decimal"), true},
      {"postgresql", col("numeric"), false},
      {"supabase", col("numeric"), false},
      {"oracle", col("NUMBER"), false},
      {"sqlite", col("decimal"), false},
      {"mysql", col("decimal", 0, 10, 2), false},
      {"mysql", col("EntierNonSigné8"), false},  // the catalogue gives precision 20
      {"mysql", col("money"), false},
      {"mysql", col("int"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecimalPrecisionUnknown(domain::SGBDType(c.engine), c.column), c.want)
        << c.engine << " / " << c.column.DataType << " precision " << c.column.Precision;
}

TEST(NormalizeSourceType, FrenchNamesOutsideTheCatalogueAndUnknownTexts) {
  struct Case {
    const char* type;
    const char* want;
  };
  // Letter case and parameters in parentheses are dropped even from an unknown name: Bizarre(3)
  // gives bizarre. Date Heure longue holds both Date and Heure and has to come out as datetime,
  // not as date or time. Entier sur 8 bits gives bigint where Entier court gives int. The result
  // serves to find a family; MapColumnType still hands back an unknown type in its original
  // spelling, as its "Int4 " row shows.
  const std::vector<Case> cases = {
      {"Chaîne fixe", "varchar"},
      {"Caractère spécial", "char"},
      {"Entier sur 8 bits", "bigint"},
      {"Entier court", "int"},
      {"IDAuto8 long", "bigint"},
      {"Réel long", "double"},
      {"Numérique(10,2)", "decimal"},
      {"Date Heure longue", "datetime"},
      {"Heure longue", "time"},
      {"Durée longue", "bigint"},
      {"Sonore", "blob"},
      {"NVARCHAR2(20)", "nvarchar2"},
      {"Bizarre(3)", "bizarre"},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeSourceType(c.type), c.want) << c.type;
  // Capitals are left alone, so the É at the end stays: a text has to be lower-cased first for all
  // its accents to go.
  EXPECT_EQ(stripFrenchAccents("éèêëàâäîïôöùûüç É"), "eeeeaaaiioouuuc É");
}

TEST(ColumnCollation, TokenLikeCharacterColumnsPerEngine) {
  struct Case {
    const char* engine;
    const char* name;
    const char* type;
    const char* want;
  };
  // The clause starts with a space so that it can be appended straight to a column type; an empty
  // string then adds nothing.
  const char* bin = " COLLATE utf8mb4_bin";
  const char* bin2 = " COLLATE Latin1_General_100_BIN2";
  // Two things must hold: the name contains a token-like word, and the type holds characters. The
  // word is searched inside the name, so hashtag matches through hash, and Api-Key is treated like
  // api_key. JSON and LONGBLOB fail on the type. SQL Server also wants a numeric length, so bare
  // NVARCHAR, the MAX form and TEXT get no clause. Engine names match exactly, so MYSQL gets none.
  const std::vector<Case> cases = {
      {"mysql", "api_key", "VARCHAR(64)", bin},
      {"mysql", "Api-Key", "varchar(64)", bin},
      {"mariadb", "refresh token", "CHAR(36)", bin},
      {"mysql", "password_hash", "TEXT", bin},
      {"mysql", "user_jti", "LONGTEXT", bin},
      {"mysql", "hashtag", "VARCHAR(10)", bin},
      {"mysql", "NONCE", "TINYTEXT", bin},
      {"mysql", "secret", "JSON", ""},
      {"mysql", "token", "LONGBLOB", ""},
      {"mysql", "email", "VARCHAR(255)", ""},
      {"sqlserver", "token", "NVARCHAR(255)", bin2},
      {"sqlserver", "client_secret", "CHAR(36)", bin2},
      {"sqlserver", "token", "NVARCHAR(MAX)", ""},
      {"sqlserver", "token", "NVARCHAR", ""},
      {"sqlserver", "token", "TEXT", ""},
      {"postgresql", "token", "VARCHAR(64)", ""},
      {"oracle", "token", "VARCHAR2(64)", ""},
      {"firebird", "token", "VARCHAR(64)", ""},
      {"sqlite", "token", "TEXT", ""},
      {"hfsql", "token", "VARCHAR(64)", ""},
      {"MYSQL", "token", "VARCHAR(64)", ""},
  };
  for (const Case& c : cases) {
    // SQLServerColumnCollation also answers for MySQL and MariaDB when given the engine, so all
    // the rows go through it whatever its name suggests.
    EXPECT_EQ(SQLServerColumnCollation(domain::SGBDType(c.engine), c.name, c.type), c.want)
        << c.engine << " " << c.name << " " << c.type;
    // Away from SQL Server both functions must agree. Its rows are kept out because
    // MySQLColumnCollation gives an empty string there, as the check after the loop shows.
    if (std::string_view(c.engine) != "sqlserver") {
      EXPECT_EQ(MySQLColumnCollation(domain::SGBDType(c.engine), c.name, c.type), c.want) << c.engine << " " << c.name;
    }
  }
  EXPECT_EQ(MySQLColumnCollation(domain::SGBDType("sqlserver"), "token", "VARCHAR(10)"), "");
  // This overload takes no engine and applies the SQL Server rules directly.
  EXPECT_EQ(SQLServerColumnCollation("session_token", "VARCHAR(40)"), bin2);
  EXPECT_EQ(SQLServerColumnCollation("session_token", "VARCHAR(MAX)"), "");
}

}  // namespace
}  // namespace cvx::ddl
