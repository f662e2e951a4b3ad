// Index names and their shortening, indexability, key limits and unique-index adjustments.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Rebuilds the ending of a shortened name: the leading hex digits of the SHA-256 of the full name,
// taken before any cut. The cases below use 8 digits, or 12 for Firebird, so two long names with
// the same beginning get different endings.
std::string hex(std::string_view name, size_t digits) { return sha256_hex(name).substr(0, digits); }

// Counts code points rather than bytes, stepping by the length decode_rune reports. MySQL's limit
// is 64 characters, so 64 times "é" fits although it takes 128 bytes.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += unicode::decode_rune(s, i).second;
  return n;
}

TEST(IndexNames, TablePrefixOnEnginesWithSchemaWideNames) {
  struct Case {
    const char* engine;
    const char* table;
    const char* index;
    const char* want;
  };
  // The prefix is left out when the index name already holds the table name in any letter case:
  // IDX_ORDERS_DATE is kept for table orders, and the Firebird ÉTÉ row shows the same for accented
  // letters. An empty table name adds no prefix. MySQL and SQL Server names stay bare, since there
  // an index name has to be unique within its table only.
  const std::vector<Case> cases = {
      {"postgresql", "orders", "idx_customer", "orders_idx_customer"},
      {"neon", "orders", "idx_customer", "orders_idx_customer"},
      {"postgresql", "orders", "IDX_ORDERS_DATE", "IDX_ORDERS_DATE"},
      {"postgresql", "", "idx_customer", "idx_customer"},
      {"oracle", "Orders", "ix_date", "Orders_ix_date"},
      {"sqlite", "orders", "ix_date", "orders_ix_date"},
      // SQLite's own automatic index names are reserved to it.
      {"sqlite", "orders", "sqlite_autoindex_orders_1", "ix_sqlite_autoindex_orders_1"},
      {"postgresql", "orders", "sqlite_autoindex_orders_1", "sqlite_autoindex_orders_1"},
      {"firebird", "ÉTÉ", "ix_été", "ix_été"},
      {"firebird", "orders", "ix_date", "orders_ix_date"},
      {"mysql", "orders", "idx_customer", "idx_customer"},
      {"sqlserver", "orders", "idx_customer", "idx_customer"},
      {"hfsql", "orders", "idx_customer", "idx_customer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IndexNameForTable(domain::SGBDType(c.engine), c.table, c.index), c.want) << c.engine << " " << c.index;

  // The prefix counts toward the limit.
  std::string index = repeat("i", 60);
  // 7 bytes of prefix and 60 of name make 67, over PostgreSQL's 63. What remains is 54 bytes, an
  // underscore and 8 hex digits, 63 in all. The hash covers the prefixed name, so the prefix has
  // to be added before the shortening.
  std::string full = "orders_" + index;
  EXPECT_EQ(IndexNameForTable(domain::SGBDType("postgresql"), "orders", index),
            full.substr(0, 54) + "_" + hex(full, 8));
}

TEST(IndexNames, ShorteningBoundariesPerEngine) {
  struct Case {
    const char* engine;
    std::string name;
    std::string want;
  };
  const std::string a63 = repeat("a", 63), a64 = repeat("a", 64), a65 = repeat("a", 65), a70 = repeat("a", 70);
  // 81 bytes in all: a cut at 54 would keep half a letter, so it moves back to 53 and the result
  // is 62 bytes long.
  const std::string e81 = "a" + repeat("é", 40);  // the 54th byte opens a 2-byte letter
  const std::string smiles = repeat("\U0001F600", 20);
  const std::string e65 = repeat("é", 65);
  // The byte 0xFF is not valid UTF-8. It comes out as U+FFFD and counts as one character, which
  // leaves 54 letters in the 55 characters kept. The hash is taken over the original bytes, not
  // the repaired ones.
  const std::string bad = "\xff" + repeat("a", 64);
  // Each bad byte grows to a 3-byte U+FFFD, so six of them fill the 18 bytes kept on Firebird.
  // Cutting to 18 bytes first and replacing afterwards would give 54.
  const std::string badFb = repeat("\xff", 64);
  // The kept part is the engine's limit less the suffix: 63 - 9 = 54 bytes on PostgreSQL, 128 - 9
  // = 119 on SQL Server and Oracle, 64 - 9 = 55 characters on MySQL and MariaDB, 31 - 13 = 18
  // bytes on Firebird. Oracle keeps 59 letters, 118 bytes, because a sixtieth would need 120.
  const std::vector<Case> cases = {
      {"postgresql", a63, a63},
      {"postgresql", a64, a64.substr(0, 54) + "_" + hex(a64, 8)},
      {"supabase", a70, a70.substr(0, 54) + "_" + hex(a70, 8)},
      {"postgresql", e81, e81.substr(0, 53) + "_" + hex(e81, 8)},
      {"postgresql", smiles, smiles.substr(0, 52) + "_" + hex(smiles, 8)},
      {"sqlserver", repeat("b", 128), repeat("b", 128)},
      {"sqlserver", repeat("b", 129), repeat("b", 119) + "_" + hex(repeat("b", 129), 8)},
      {"oracle", repeat("é", 70), repeat("é", 59) + "_" + hex(repeat("é", 70), 8)},
      {"mysql", a64, a64},
      {"mariadb", a65, a65.substr(0, 55) + "_" + hex(a65, 8)},
      {"mysql", repeat("é", 64), repeat("é", 64)},
      {"mysql", e65, repeat("é", 55) + "_" + hex(e65, 8)},
      {"mysql", bad, "\uFFFD" + repeat("a", 54) + "_" + hex(bad, 8)},
      // Firebird 3's 31 bytes: an index name of 32 bytes is shortened too.
      {"firebird", repeat("a", 31), repeat("a", 31)},
      {"firebird", "film_idx_fk_original_language_id",
       "film_idx_fk_origin_" + hex("film_idx_fk_original_language_id", 12)},
      {"firebird", a64, a64.substr(0, 18) + "_" + hex(a64, 12)},
      {"firebird", repeat("é", 40), repeat("é", 9) + "_" + hex(repeat("é", 40), 12)},
      {"firebird", badFb, repeat("\uFFFD", 6) + "_" + hex(badFb, 12)},
      {"sqlite", repeat("c", 300), repeat("c", 300)},
      {"hfsql", repeat("c", 300), repeat("c", 300)},
  };
  for (const Case& c : cases) {
    std::string got = ShortenIndexName(domain::SGBDType(c.engine), c.name);
    EXPECT_EQ(got, c.want) << c.engine << " " << c.name.size() << " bytes";
    EXPECT_EQ(got, ShortenIndexName(domain::SGBDType(c.engine), c.name));
    std::string_view e = c.engine;
    if (e == "postgresql" || e == "supabase") {
      EXPECT_LE(got.size(), 63u);
    }
    if (e == "firebird") {
      EXPECT_LE(got.size(), 31u);
    }
    if (e == "sqlserver" || e == "oracle") {
      EXPECT_LE(got.size(), 128u);
    }
    if (e == "mysql" || e == "mariadb") {
      EXPECT_LE(chars(got), 64u);
    }
    // Valid input must not be cut in the middle of a letter. Names with bad bytes are skipped here
    // and checked after the loop, on the shortening helpers themselves.
    if (unicode::valid_utf8(c.name)) {
      EXPECT_TRUE(unicode::valid_utf8(got)) << c.engine;
    }
  }
  EXPECT_TRUE(unicode::valid_utf8(shortenFirebirdGeneratedName(badFb)));
  EXPECT_TRUE(unicode::valid_utf8(ShortenMySQLIdentifier(bad)));
}

// orders: id (key), customer VARCHAR(255) x3, a text note, a nullable code, a nullable key member.
driver::TableSchema ordersSchema() {
  auto column = [](const char* name, const char* type, std::int64_t len, bool nullable, bool key) {
    driver::ColumnInfo c;
    c.Name = name;
    c.DataType = type;
    c.MaxLength = len;
    c.IsNullable = nullable;
    c.IsPrimaryKey = key;
    return c;
  };
  driver::TableSchema s;
  s.Name = "orders";
  // Spellings and sizes serve the tests below. A is upper case while the tests ask for a, so the
  // lookup has to ignore case. nk, at 450 characters of two bytes, gives exactly SQL Server's 900,
  // and it is both nullable and a key member, which the null rules treat differently per engine.
  s.Columns = std::vector<driver::ColumnInfo>{
      column("id", "int", 0, false, true),          column("A", "varchar", 255, false, false),
      column("b", "varchar", 255, false, false),    column("c", "varchar", 255, false, false),
      column("note", "text", 0, true, false),       column("code", "varchar", 50, true, false),
      column("label", "varchar", 50, false, false), column("blob", "blob", 0, false, false),
      column("nk", "varchar", 450, true, true),     column("ref", "int", 0, true, false),
  };
  return s;
}

TEST(IndexRules, IndexabilityOfMappedTypes) {
  struct Case {
    const char* engine;
    const char* type;
    bool want;
  };
  const std::vector<Case> cases = {
      {"oracle", "CLOB", false},
      {"oracle", "xmltype", false},
      {"oracle", "VARCHAR2(50)", true},
      {"sqlite", "BLOB", false},
      {"sqlite", "TEXT", true},
      {"firebird", "BLOB SUB_TYPE TEXT", false},
      {"sqlserver", "NVARCHAR(MAX)", false},
      {"sqlserver", "ntext", false},
      {"sqlserver", "NVARCHAR(450)", true},
      {"postgresql", "TEXT", true},  // a B-tree indexes TEXT
      {"postgresql", "JSONB", false},
      {"neon", "BYTEA", false},
      {"postgresql", "VARCHAR(20)", true},
      {"mysql", "LONGTEXT", false},
      {"mariadb", "JSON", false},
      {"hfsql", "TEXT", false},
      {"mysql", "VARCHAR(255)", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MappedTypeIndexable(domain::SGBDType(c.engine), c.type), c.want) << c.engine << " " << c.type;
}

TEST(IndexRules, RefusalsAndKeyLimits) {
  const driver::TableSchema s = ordersSchema();
  const driver::TableSchema before = s;
  // 17 integers at 16 bytes make 272, far below MySQL's 3072, so the refusal comes from the limit
  // of 16 columns. A repeated name counts again each time.
  std::vector<std::string> ints17(17, "id");
  std::vector<std::string> ints16(16, "id");
  // An empty reason means the index is accepted. The estimate is compared for accepted keys and
  // for keys refused as too long; in rows refused because of a column it is not read.
  struct Case {
    const char* engine;
    std::vector<std::string> members;
    bool clustered;
    std::int64_t estimate;
    std::string reason;
  };
  // The estimate adds up the members. A VARCHAR(255) counts 4 bytes a character on MySQL and
  // Firebird, so 1020, and 1 on Oracle; an integer counts 16. On MySQL a, b and c make 3060 and
  // pass, and id brings them to 3076, over 3072. On Firebird a and b make 2040 of 2048, and id
  // makes 2056. A key exactly at the limit passes, as nk does with 900.
  const std::vector<Case> cases = {
      {"postgresql", {"note"}, false, 16, ""},
      {"sqlite", {"note"}, false, 0, ""},
      {"mysql", {"a", "B", "c"}, false, 3060, ""},
      {"mysql",
       {"a", "b", "c", "id"},
       false,
       3076,
       "la clé est trop longue pour MySQL (environ 3076 octets, limite 3072, 16 colonnes au plus)"},
      {"mysql", ints17, false, 272,
       "la clé est trop longue pour MySQL (environ 272 octets, limite 3072, 16 colonnes au plus)"},
      {"mysql", ints16, false, 256, ""},
      {"mysql", {"missing", "note"}, false, 16 + 16, "la colonne « missing » n'existe pas dans la table"},
      {"sqlserver", {"nk"}, false, 900, ""},
      {"sqlserver", {"nk"}, true, 900, ""},
      {"sqlserver",
       {"nk", "id"},
       true,
       916,
       "la clé est trop longue pour SQL Server (environ 916 octets, limite 900, 16 colonnes au plus)"},
      {"sqlserver",
       {"note"},
       false,
       0,
       "la colonne « note » est de type NVARCHAR(MAX), que SQL Server ne peut pas indexer"},
      {"oracle", {"a"}, false, 255, ""},
      {"firebird", {"a", "b"}, false, 2040, ""},
      {"firebird",
       {"a", "b", "id"},
       false,
       2056,
       "la clé est trop longue pour Firebird (environ 2056 octets, limite 2048, 16 colonnes au plus)"},
      {"hfsql", {"blob"}, false, 0, "la colonne « blob » est de type BLOB, que hfsql ne peut pas indexer"},
  };
  for (const Case& c : cases) {
    domain::SGBDType e(c.engine);
    IndexKeyCheck check = IndexKeyTooLong(e, &s, c.members, c.clustered);
    if (c.reason.empty() || c.reason.starts_with("la clé")) {
      EXPECT_EQ(check.Estimate, c.estimate) << c.engine;
    }
    EXPECT_EQ(IndexRefusal(e, &s, c.members, c.clustered), c.reason) << c.engine;
  }
  EXPECT_EQ(EstimateIndexKeyBytes(domain::SGBDType("postgresql"), &s, std::vector<std::string>{"a", "nope"}), 510 + 16);
  EXPECT_EQ(EstimateIndexKeyBytes(domain::SGBDType("oracle"), nullptr, std::vector<std::string>{"a"}), 16);
  // A Limit of 0 means that no limit applies, not that nothing fits: 17 members are accepted on
  // SQLite and no size is estimated.
  IndexKeyCheck none = IndexKeyTooLong(domain::SGBDType("sqlite"), &s, ints17, false);
  EXPECT_EQ(none.Estimate, 0);
  EXPECT_EQ(none.Limit, 0);
  EXPECT_FALSE(none.TooLong);
  EXPECT_EQ(s, before);
}

driver::IndexInfo index(const char* name, std::vector<std::string> members, bool unique, bool primary = false) {
  driver::IndexInfo i;
  i.Name = name;
  i.Columns = std::move(members);
  i.IsUnique = unique;
  i.IsPrimary = primary;
  i.AfterLoad = unique;
  return i;
}

TEST(IndexRules, FilterLeavesOutRefusedIndexesButNeverThePrimary) {
  auto s = std::make_shared<driver::TableSchema>(ordersSchema());
  s->Indexes = std::vector<driver::IndexInfo>{index("pk", {"note"}, true, true), index("ix_note", {"note"}, false),
                                              index("ix_code", {"code"}, false), index("ix_gone", {"Gone"}, false)};
  const driver::TableSchema before = *s;
  SchemaPtr in = s;
  FilteredIndexes f = FilterIndexesForDestination(domain::SGBDType("postgresql"), in);
  ASSERT_NE(f.Schema, in);
  ASSERT_TRUE(f.Schema->Indexes);
  std::vector<std::string> kept;
  for (const auto& i : *f.Schema->Indexes) kept.push_back(i.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"pk", "ix_note", "ix_code"}));
  EXPECT_EQ(f.Warnings, (std::vector<std::string>{
                            "L'index « ix_gone » n'est pas créé : la colonne « Gone » n'existe pas dans la table.",
                        }));
  EXPECT_EQ(f.Schema->Columns, s->Columns);
  EXPECT_EQ(*s, before);

  // Filtering what was kept changes nothing and gives the same schema back.
  FilteredIndexes same = FilterIndexesForDestination(domain::SGBDType("postgresql"), f.Schema);
  // Pointers are compared, not contents: with nothing to leave out no copy is made, and the
  // pointer alone shows that nothing changed.
  EXPECT_EQ(same.Schema, f.Schema);
  EXPECT_TRUE(same.Warnings.empty());
  EXPECT_EQ(FilterIndexesForDestination(domain::SGBDType("mysql"), nullptr).Schema, nullptr);
}

TEST(IndexRules, UniqueNullSemanticsOnSQLServerAndOracle) {
  auto s = std::make_shared<driver::TableSchema>(ordersSchema());
  // CODE is spelled unlike the column code, so members have to match without regard to case. ux_nk
  // pairs a nullable key member with a nullable plain one. label is NOT NULL text: Oracle stores
  // an empty string as NULL, so it counts as nullable there. ix_code and pk show that plain and
  // primary indexes get no list.
  s->Indexes = std::vector<driver::IndexInfo>{index("ux_code", {"CODE", "id"}, true),
                                              index("ux_label", {"label"}, true), index("ix_code", {"code"}, false),
                                              index("ux_nk", {"nk", "ref"}, true), index("pk", {"id"}, true, true)};
  const driver::TableSchema before = *s;
  SchemaPtr in = s;
  auto nullable = [](const SchemaPtr& p) {
    std::vector<std::vector<std::string>> out;
    for (const auto& i : *p->Indexes) out.push_back(i.NullableColumns.value_or(std::vector<std::string>{"-"}));
    return out;
  };
  using L = std::vector<std::vector<std::string>>;
  // SQL Server: nullable non-key members, spelled as the index spells them.
  EXPECT_EQ(nullable(WithUniqueNullSemantics(domain::SGBDType("sqlserver"), in)),
            (L{{"CODE"}, {"-"}, {"-"}, {"ref"}, {"-"}}));
  // Oracle: text members count as nullable even when declared NOT NULL; a nullable key member too.
  EXPECT_EQ(nullable(WithUniqueNullSemantics(domain::SGBDType("oracle"), in)),
            (L{{"CODE"}, {"label"}, {"-"}, {"nk", "ref"}, {"-"}}));
  EXPECT_EQ(WithUniqueNullSemantics(domain::SGBDType("postgresql"), in), in);
  EXPECT_EQ(WithUniqueNullSemantics(domain::SGBDType("oracle"), nullptr), nullptr);
  EXPECT_EQ(*s, before);

  auto plain = std::make_shared<driver::TableSchema>(ordersSchema());
  plain->Indexes = std::vector<driver::IndexInfo>{index("ux_id", {"id"}, true)};
  SchemaPtr plainIn = plain;
  EXPECT_EQ(WithUniqueNullSemantics(domain::SGBDType("sqlserver"), plainIn), plainIn);
}

TEST(IndexRules, FirebirdRelaxesCompositeUniqueIndexesWithNullableMembers) {
  auto s = std::make_shared<driver::TableSchema>(ordersSchema());
  // Two conditions have to meet: more than one member, and a nullable one among them. ux_pair
  // meets both through code. ux_code has a single member and ux_ab no nullable one, so they stay
  // unique.
  s->Indexes = std::vector<driver::IndexInfo>{index("ux_pair", {"code", "label"}, true),
                                              index("ux_code", {"code"}, true), index("ux_ab", {"a", "b"}, true)};
  const driver::TableSchema before = *s;
  SchemaPtr in = s;
  RelaxedIndexes r = RelaxUniqueIndexes(domain::SGBDType("firebird"), in);
  ASSERT_NE(r.Schema, in);
  ASSERT_EQ(r.Relaxed.size(), 1u);
  // Relaxed holds the index as it was, still marked unique, so a caller can tell what was given
  // up.
  EXPECT_EQ(r.Relaxed[0], before.Indexes->at(0));
  EXPECT_FALSE(r.Schema->Indexes->at(0).IsUnique);
  EXPECT_FALSE(r.Schema->Indexes->at(0).AfterLoad);
  EXPECT_TRUE(r.Schema->Indexes->at(1).IsUnique);
  EXPECT_TRUE(r.Schema->Indexes->at(2).IsUnique);
  EXPECT_EQ(*s, before);

  RelaxedIndexes other = RelaxUniqueIndexes(domain::SGBDType("sqlserver"), in);
  EXPECT_EQ(other.Schema, in);
  EXPECT_TRUE(other.Relaxed.empty());
}

TEST(IndexRules, EngineLabels) {
  EXPECT_EQ(EngineLabel(domain::SGBDType("supabase")), "PostgreSQL");
  EXPECT_EQ(EngineLabel(domain::SGBDType("sqlserver")), "SQL Server");
  EXPECT_EQ(EngineLabel(domain::SGBDType("mariadb")), "MariaDB");
  // An engine without a label gives its own name, which is why the refusal messages above say
  // hfsql in lower case.
  EXPECT_EQ(EngineLabel(domain::SGBDType("hfsql")), "hfsql");
}

}  // namespace
}  // namespace cvx::ddl
