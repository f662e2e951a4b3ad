// Index hints: validation, merging, column checks, the primary key, secondary indexes and their names.
#include "transfer/rules/index_hints.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include "ddl/indexes.hpp"
#include "transfer/fixture.hpp"

namespace cvx::transfer {
namespace {

using fixture::Col;
using fixture::Hint;
using fixture::HintOn;
using fixture::Index;
using fixture::Table;

// Keeps the list order, so the tests that compare its result check where an index stands as well
// as what it is called.
std::vector<std::string> Names(const std::vector<driver::IndexInfo>& indexes) {
  std::vector<std::string> out;
  for (const auto& i : indexes) out.push_back(i.Name);
  return out;
}

// The match is exact, case included, so callers must pass the source spelling. The result refers
// into `t`, which must outlive it.
const driver::ColumnInfo& ColumnOf(const driver::TableSchema& t, std::string_view name) {
  for (const auto& c : *t.Columns)
    if (c.Name == name) return c;
  // A miss is recorded as a non-fatal failure. The test goes on with an empty column, so its later
  // expectations may fail too.
  ADD_FAILURE() << "no column " << name;
  // Static, because the returned reference has to stay valid after the call.
  static const driver::ColumnInfo none;
  return none;
}

// Works like ColumnOf, on the index list: exact name, reference into `t`, and a recorded failure
// with an empty entry on a miss.
const driver::IndexInfo& IndexOf(const driver::TableSchema& t, std::string_view name) {
  for (const auto& i : *t.Indexes)
    if (i.Name == name) return i;
  ADD_FAILURE() << "no index " << name;
  static const driver::IndexInfo none;
  return none;
}

// Resolves `hints` on a shared copy of `table` and checks that the caller's description is left as it was.
IndexHintResolution Apply(const driver::TableSchema& table, const std::vector<domain::IndexHint>& hints,
                          const char* engine = "") {
  // The resolver gets its own object, so `table` remains as the reference for the comparison after
  // the call.
  auto input = std::make_shared<const driver::TableSchema>(table);
  IndexHintResolution r = ApplyIndexHintsFor(domain::SGBDType(engine), input, hints);
  EXPECT_EQ(*input, table) << "the caller's description changed";
  return r;
}

// Each case breaks one rule and expects the exact message, including the hint's position counted
// from one. The valid cases sit next to the limits: sixteen members pass and seventeen do not.
TEST(IndexHintValidation, FirstProblemWithItsText) {
  domain::IndexHint twoFirst = Hint("t", {"a", "b"});
  twoFirst.ColumnName = "b";
  domain::IndexHint sameFirst = Hint("t", {"a", "b"});
  // Accepted although it is spelled " A " and the list starts with "a": the comparison ignores
  // case and surrounding spaces. In `twoFirst`, "b" is a member but stands second, so that hint is
  // refused.
  sameFirst.ColumnName = " A ";
  std::vector<std::string> seventeen;
  // The names c0 to c16 are all different, so the count is the only thing that can be refused. The
  // sixteen-member case drops the last one.
  for (int i = 0; i < 17; i++) seventeen.push_back("c" + std::to_string(i));
  const std::string long256(256, 'x');
  struct Case {
    const char* what;
    std::vector<domain::IndexHint> hints;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"column_name alone", {HintOn("t", "a")}, ""},
      {"column_name equal to the first of columns", {sameFirst}, ""},
      {"sixteen members", {Hint("t", std::vector(seventeen.begin(), seventeen.end() - 1))}, ""},
      {"blank table", {HintOn("  ", "a")}, "index hint 1 must name a table and a column"},
      {"no members", {HintOn("t", "")}, "index hint 1 must name a table and a column"},
      {"seventeen members", {Hint("t", seventeen)}, "index hint 1 has more than 16 columns"},
      {"long table", {HintOn(long256.c_str(), "a")}, "index hint 1 has a table or column name that is too long"},
      {"column_name not first", {twoFirst}, "index hint 1: column_name must be the first of columns"},
      {"blank member", {Hint("t", {"a", " "})}, "index hint 1 must name a table and a column"},
      {"long member", {Hint("t", {"a", long256})}, "index hint 1 has a table or column name that is too long"},
      {"member twice", {Hint("t", {"a", " A"})}, "index hint 1 lists the column \" A\" twice"},
      {"primary not unique", {HintOn("t", "a", false, true)}, "index hint 1: a primary key must be unique"},
      {"numbered from one", {HintOn("t", "a"), HintOn("t", "")}, "index hint 2 must name a table and a column"},
  };
  for (const Case& c : cases) {
    auto r = ValidateIndexHints(c.hints);
    // The streamed text is evaluated only when the expectation fails, so error() is not read on a
    // valid result. In the other branch a hint that passes by mistake gives "", which differs from
    // the wanted message.
    if (c.want.empty()) EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    else EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.what;
  }
}

// Hints merge when they name the same members in the same order, ignoring case and surrounding
// spaces. A different order stays a separate decision, because column order changes what an index
// can serve.
TEST(IndexHintMerge, SameMemberListsMergeAndOrderCounts) {
  driver::TableSchema t = Table("T", {{"id", "int", "int64", true}, {"a"}, {"b"}}, {Index("pk", {"id"}, true, true)});
  // Five hints give two decisions. The first and the last both reduce to (a, b) and merge, (b, a)
  // stands alone, the hint for "other" belongs to another table, and the one without a column is
  // skipped.
  IndexHintPlan p = PlanIndexHints(&t, std::vector<domain::IndexHint>{
                                           Hint(" t ", {"a", "b"}, true),
                                           Hint("t", {"b", "a"}),
                                           Hint("other", {"a"}),
                                           HintOn("t", ""),
                                           Hint("T", {" A ", "B"}, false),
                                       });
  ASSERT_EQ(p.Decisions.size(), 2u);
  EXPECT_EQ(p.Decisions[0].Columns, (std::vector<std::string>{"a", "b"}));
  // Unique survives the merge: the first hint asks for it and the last one, with false, does not
  // take it back.
  EXPECT_TRUE(p.Decisions[0].Unique);
  // The decision carries the spelling of the description, "T", not that of the hints.
  EXPECT_EQ(p.Decisions[0].Table, "T");
  EXPECT_EQ(p.Decisions[1].Columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(p.Decisions[1].Unique);

  // A unique and a primary hint on one column make one decision carrying both flags.
  driver::TableSchema keyless = Table("t", {{"code", "varchar(10)", "string", false, false, true, 10}});
  // "code" and "CODE" are the same member. As the table has no key of its own, the merged primary
  // hint completes it.
  IndexHintPlan q = PlanIndexHints(
      &keyless, std::vector<domain::IndexHint>{HintOn("t", "code", true), HintOn("t", "CODE", true, true)});
  ASSERT_EQ(q.Decisions.size(), 1u);
  EXPECT_TRUE(q.Decisions[0].Unique);
  EXPECT_TRUE(q.Decisions[0].Primary);
  EXPECT_EQ(q.Decisions[0].Status, IndexHintStatus::PrimaryKeyCompleted);
}

TEST(IndexHintColumns, RefusedColumnsAndKeys) {
  driver::TableSchema t = Table("t",
                                {{"id", "int", "int64", true},
                                 {"memo", "text", "string"},
                                 {"wide", "varchar(300)", "string", false, false, true, 300},
                                 {"blob", "varbinary(10)", "[]byte", false, false, true, 10},
                                 {"doc", "xml", "string"},
                                 {"v1", "varchar(255)", "string", false, false, true, 255},
                                 {"v2", "varchar(255)", "string", false, false, true, 255},
                                 {"v3", "varchar(255)", "string", false, false, true, 255},
                                 {"v4", "varchar(255)", "string", false, false, true, 255}},
                                {Index("pk", {"id"}, true, true)});
  // Four members of 255 characters make 1020 in total. The key is refused for MariaDB and accepted
  // for SQLite, so one hint shows both outcomes.
  const std::vector<std::string> wideKey = {"v1", "v2", "v3", "v4"};
  // The estimate and the limit come from the DDL check itself, so the expected messages follow it
  // if its figures change. The assertion below makes sure that the key really is too long before
  // its numbers are used.
  ddl::IndexKeyCheck mariadbKey = ddl::IndexKeyTooLong(domain::SGBDType("mariadb"), &t, wideKey, false);
  ASSERT_TRUE(mariadbKey.TooLong);
  struct Case {
    const char* engine;
    domain::IndexHint hint;
    std::string status;
    std::string reason;
  };
  // The column check comes with its own reason, distinct from the key length one. varchar(300) is
  // refused as a column, while the varchar(255) members get past that check and fail only on their
  // combined length. An empty engine name gives the MariaDB limit and text. Reasons quote the
  // source spelling, so "MEMO" is reported as "memo".
  const std::vector<Case> cases = {
      {"", Hint("t", {"id", "nope"}), "unknown_column", "la colonne « nope » n'existe pas dans la table source"},
      {"", HintOn("t", "MEMO"), "not_indexable",
       "la colonne « memo » est un texte long, un mémo ou un binaire : elle ne peut pas être indexée"},
      {"", HintOn("t", "wide"), "not_indexable",
       "la colonne « wide » est un texte long, un mémo ou un binaire : elle ne peut pas être indexée"},
      {"", HintOn("t", "blob"), "not_indexable",
       "la colonne « blob » est un texte long, un mémo ou un binaire : elle ne peut pas être indexée"},
      {"postgresql", HintOn("t", "doc"), "create", ""},  // PostgreSQL indexes TEXT
      {"", Hint("t", wideKey), "not_indexable",
       "la clé est trop longue pour un index MariaDB (environ " + std::to_string(mariadbKey.Estimate) +
           " octets, limite " + std::to_string(mariadbKey.Limit) + ") : elle est ignorée"},
      {"mariadb", Hint("t", wideKey), "not_indexable",
       "la clé est trop longue pour un index MariaDB (environ " + std::to_string(mariadbKey.Estimate) +
           " octets, limite " + std::to_string(mariadbKey.Limit) + ") : elle est ignorée"},
      {"sqlite", Hint("t", wideKey), "create", ""},
  };
  for (const Case& c : cases) {
    IndexHintPlan p = PlanIndexHintsFor(domain::SGBDType(c.engine), &t, std::vector{c.hint});
    ASSERT_EQ(p.Decisions.size(), 1u);
    EXPECT_EQ(p.Decisions[0].Status, c.status) << c.engine << " " << json::dump(c.hint.to_json());
    EXPECT_EQ(p.Decisions[0].Reason, c.reason) << c.engine << " " << json::dump(c.hint.to_json());
  }
}

TEST(IndexHintColumns, DecisionTakesTheSourceSpelling) {
  driver::TableSchema t = Table("Orders", {{"ID", "int", "int64", true}, {"Ref", "varchar(20)", "string"}},
                                {Index("pk", {"ID"}, true, true)});
  // Table and column are both written differently from the source, so each output below shows
  // which spelling was kept.
  IndexHintPlan p = PlanIndexHints(&t, std::vector{Hint("orders", {" ref "}, true)});
  ASSERT_EQ(p.Decisions.size(), 1u);
  // `column` repeats the first of `columns`. The primary flag and the reason do not appear here,
  // as one is false and the other empty.
  EXPECT_EQ(json::dump(p.Decisions[0].to_json()),
            R"({"table":"Orders","column":"Ref","columns":["Ref"],"unique":true,"status":"create"})");
  ASSERT_EQ(p.Added.size(), 1u);
  EXPECT_EQ(p.Added[0].Name, "UQ_Orders_Ref");
  // Reading the JSON back must restore the omitted fields to their defaults, or the equality would
  // fail.
  auto back = IndexHintDecision::from_json(p.Decisions[0].to_json());
  CVX_ASSERT_OK(back);
  EXPECT_EQ(*back, p.Decisions[0]);
}

TEST(IndexHintPrimary, TwoPrimaryHintsApplyNeither) {
  driver::TableSchema t = Table("t", {{"a"}, {"b"}, {"c"}});
  // The hints on a and b are both usable and exclude each other. The one on "missing" is settled
  // as an unknown column and takes no part in the conflict.
  IndexHintResolution r =
      Apply(t, {HintOn("t", "a", true, true), HintOn("t", "b", true, true), HintOn("t", "missing", true, true)});
  ASSERT_EQ(r.Decisions.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(r.Decisions[i].Status, IndexHintStatus::PrimaryConflict);
    EXPECT_EQ(r.Decisions[i].Reason,
              "le fichier désigne plusieurs clés primaires pour cette table : aucune n'est appliquée");
  }
  EXPECT_EQ(r.Decisions[2].Status, IndexHintStatus::UnknownColumn);
  EXPECT_TRUE(r.Added.empty());
  // Neither key leaves a trace in the description: no primary index and no plain index in its
  // place.
  EXPECT_EQ(r.Schema->Indexes->size(), 0u);

  // An unknown column does not count among the primary hints: the other one is applied.
  IndexHintResolution one = Apply(t, {HintOn("t", "a", true, true), HintOn("t", "missing", true, true)});
  EXPECT_EQ(one.Decisions[0].Status, IndexHintStatus::PrimaryKeyCompleted);
  EXPECT_EQ(one.Decisions[1].Status, IndexHintStatus::UnknownColumn);
}

TEST(IndexHintPrimary, InferredKeyIsReplaced) {
  // The last argument marks the key as inferred, which is what allows a hint to replace it.
  // "ix_ba" covers the same set as the new key, in another order and case, so it becomes
  // redundant. "ix_b" holds only one of the two members and has to stay.
  driver::TableSchema t =
      Table("t",
            {{"code", "int", "int64", true, true, false},
             {"a", "varchar(10)", "string", false, false, true, 10},
             {"b", "int", "int64", false, false, true}},
            {Index("pk_code", {"code"}, true, true), Index("ix_ba", {"b", "A"}), Index("ix_b", {"b"})}, true);
  IndexHintResolution r = Apply(t, {Hint("t", {"a", "b"}, true, true)});
  ASSERT_EQ(r.Decisions.size(), 1u);
  EXPECT_EQ(r.Decisions[0].Status, IndexHintStatus::PrimaryKeyCompleted);
  EXPECT_EQ(r.Decisions[0].Reason,
            "la clé primaire (code) n'était que déduite des données : elle est remplacée par la clé PRIMAIRE du "
            "fichier et reste indexée");
  const driver::TableSchema& s = *r.Schema;
  EXPECT_FALSE(s.PrimaryKeyInferred);
  EXPECT_FALSE(ColumnOf(s, "code").IsPrimaryKey);
  EXPECT_FALSE(ColumnOf(s, "code").IsAutoIncr);
  // Members of the new key must also become non-nullable, since a primary key column cannot hold
  // NULL.
  for (const char* c : {"a", "b"}) {
    EXPECT_TRUE(ColumnOf(s, c).IsPrimaryKey) << c;
    EXPECT_FALSE(ColumnOf(s, c).IsNullable) << c;
  }
  // The old primary index and the index on the same set go; the former key keeps a plain index.
  EXPECT_EQ(Names(*s.Indexes), (std::vector<std::string>{"ix_b", "PK_t", "IDX_t_code"}));
  EXPECT_EQ(*IndexOf(s, "PK_t").Columns, (std::vector<std::string>{"a", "b"}));
  // The primary index is not put off until after the load, unlike the unique indexes that
  // secondary hints create.
  EXPECT_TRUE(IndexOf(s, "PK_t").IsPrimary && IndexOf(s, "PK_t").IsUnique && !IndexOf(s, "PK_t").AfterLoad);
  const driver::IndexInfo& former = IndexOf(s, "IDX_t_code");
  EXPECT_FALSE(former.IsUnique || former.IsPrimary || former.AfterLoad);
  // Added stays empty although the description gained PK_t and IDX_t_code. Code that needs the
  // indexes of a replaced key must read them from the schema.
  EXPECT_TRUE(r.Added.empty());

  // An index already leading with the former key keeps it indexed: no IDX index.
  driver::TableSchema led = t;
  led.Indexes->push_back(Index("ix_code_b", {"CODE", "b"}));
  IndexHintResolution r2 = Apply(led, {Hint("t", {"a", "b"}, true, true)});
  EXPECT_EQ(Names(*r2.Schema->Indexes), (std::vector<std::string>{"ix_b", "ix_code_b", "PK_t"}));
}

// With no former identity to take over, a new key becomes auto-increment only when it has both an
// identifier-like name and the int64 kind. "amount" fails on the name, and the two "id" columns
// fail on the kind.
TEST(IndexHintPrimary, IdentityOnlyForAnIdentifierLikeInt64) {
  struct Case {
    Col col;
    bool wantIdentity;
  };
  const std::vector<Case> cases = {
      {{"id_t", "bigint", "int64"}, true},
      {{"amount", "bigint", "int64"}, false},
      {{"id", "int", "int32"}, false},
      {{"id", "varchar(10)", "string", false, false, true, 10}, false},
  };
  for (const Case& c : cases) {
    driver::TableSchema t = Table("t", {c.col, {"other"}});
    IndexHintResolution r = Apply(t, {HintOn("t", c.col.name, true, true)});
    ASSERT_EQ(r.Decisions[0].Status, IndexHintStatus::PrimaryKeyCompleted) << c.col.name;
    EXPECT_EQ(r.Decisions[0].Reason,
              "la source ne déclare aucune clé primaire : la clé PRIMAIRE du fichier est utilisée");
    EXPECT_EQ(ColumnOf(*r.Schema, c.col.name).IsAutoIncr, c.wantIdentity) << c.col.name << " " << c.col.kind;
  }

  // A former auto-increment key passes its identity to a new single int64 key, whatever its name.
  driver::TableSchema t =
      Table("t", {{"rowno", "int", "int64", true, true, false}, {"amount", "bigint", "int64"}}, {}, true);
  // "amount" was refused identity in the cases above. Here it receives it from "rowno", which must
  // lose it in the same step so that the table does not end up with two auto-increment columns.
  IndexHintResolution r = Apply(t, {HintOn("t", "amount", true, true)});
  EXPECT_TRUE(ColumnOf(*r.Schema, "amount").IsAutoIncr);
  EXPECT_FALSE(ColumnOf(*r.Schema, "rowno").IsAutoIncr);
}

TEST(IndexHintPrimary, DeclaredKeyHolds) {
  // Same shape as an inferred key, but without the inferred mark, so the hint may not replace it.
  driver::TableSchema t = Table("t", {{"a", "int", "int64", true}, {"b", "int", "int64", true}, {"c"}},
                                {Index("pk", {"a", "b"}, true, true)});
  IndexHintResolution conflict = Apply(t, {HintOn("t", "c", true, true)});
  EXPECT_EQ(conflict.Decisions[0].Status, IndexHintStatus::PrimaryConflict);
  EXPECT_EQ(conflict.Decisions[0].Reason,
            "la clé primaire déclarée par la source (a, b) fait foi : celle du fichier n'est pas appliquée");
  // The key is compared as a set without regard to case: (B, a) is the declared (a, b), and the
  // hint is reported as already served.
  IndexHintResolution same = Apply(t, {Hint("t", {"B", "a"}, true, true)});
  EXPECT_EQ(same.Decisions[0].Status, IndexHintStatus::PrimaryKey);
  EXPECT_EQ(same.Decisions[0].Reason, "c'est la clé primaire de la table : elle est déjà indexée");
}

// Decides between three outcomes for a secondary hint: an existing index serves it, an existing
// index is made unique, or a new one is created.
TEST(IndexHintSecondary, CoverageUpgradesAndNewIndexes) {
  driver::TableSchema t =
      Table("t", {{"k1", "int", "int64", true}, {"k2", "int", "int64", true}, {"a"}, {"b"}, {"c"}},
            {Index("pk", {"k1", "k2"}, true, true), Index("ix_ab", {"a", "b"}), Index("ix_c", {"c"})});
  const std::string covered = "un index de la table couvre déjà ces colonnes";
  const std::string primary = "c'est la clé primaire de la table : elle est déjà indexée";
  struct Case {
    domain::IndexHint hint;
    std::string status;
    std::string reason;
    std::vector<std::string> indexes;  // names after resolution
  };
  // A plain hint is covered when its columns lead an index: (a) is served by ix_ab, but (b) is
  // not. Uniqueness needs more, because unique pairs (a, b) do not make a unique, so a unique hint
  // on a gets UQ_t_a. A unique (a, b) matches ix_ab exactly and upgrades it under its old name,
  // while (b, a) differs in order and gets a new index. The primary key serves its leading column
  // k1 and the unique pair (k1, k2).
  const std::vector<Case> cases = {
      {HintOn("t", "a"), "already_indexed", covered, {"pk", "ix_ab", "ix_c"}},
      {HintOn("t", "a", true), "create", "", {"pk", "ix_ab", "ix_c", "UQ_t_a"}},
      {Hint("t", {"a", "b"}, true),
       "create",
       "l'index existant devient unique (clé unique du fichier)",
       {"pk", "ix_ab", "ix_c"}},
      {Hint("t", {"b", "a"}, true), "create", "", {"pk", "ix_ab", "ix_c", "UQ_t_b_a"}},
      {HintOn("t", "k1"), "already_indexed", primary, {"pk", "ix_ab", "ix_c"}},
      {Hint("t", {"k1", "k2"}, true), "already_indexed", primary, {"pk", "ix_ab", "ix_c"}},
      {HintOn("t", "b"), "create", "", {"pk", "ix_ab", "ix_c", "IDX_t_b"}},
  };
  for (const Case& c : cases) {
    IndexHintResolution r = Apply(t, {c.hint});
    const std::string what = json::dump(c.hint.to_json());
    ASSERT_EQ(r.Decisions.size(), 1u) << what;
    EXPECT_EQ(r.Decisions[0].Status, c.status) << what;
    EXPECT_EQ(r.Decisions[0].Reason, c.reason) << what;
    EXPECT_EQ(Names(*r.Schema->Indexes), c.indexes) << what;
    // An upgrade counts as a creation here: its status is "create" and the changed index is listed
    // in Added, even though the list of names has not grown.
    if (c.status != "create") {
      EXPECT_TRUE(r.Added.empty()) << what;
    } else {
      ASSERT_EQ(r.Added.size(), 1u) << what;
      // Unique indexes are marked for creation after the load, plain ones are not.
      EXPECT_EQ(r.Added[0].AfterLoad, c.hint.Unique) << what;
      EXPECT_EQ(r.Added[0].IsUnique, c.hint.Unique) << what;
      // The Added entry and the schema entry of that name must be equal, so an upgraded ix_ab has
      // to carry its new flags in both places.
      EXPECT_EQ(IndexOf(*r.Schema, r.Added[0].Name), r.Added[0]) << what;
    }
  }
}

TEST(IndexHintSecondary, KeyWithoutPrimaryIndexIsCompared) {
  // One-column key known only from the column flags: the comparison entry serves the hint.
  driver::TableSchema t = Table("t", {{"id", "int", "int64", true}, {"x"}});
  IndexHintResolution r = Apply(t, {HintOn("t", "id")});
  EXPECT_EQ(r.Decisions[0].Status, IndexHintStatus::PrimaryKey);
  // The entry used for the comparison must not leak into the resulting description, which still
  // has no index.
  EXPECT_EQ(r.Schema->Indexes->size(), 0u);
}

TEST(IndexHintSecondary, NameCollisionsAppendK) {
  // Names are compared without case. For the hint on a, IDX_t_a clashes with idx_T_A and IDX_t_a_k
  // with IDX_t_a_K, which leaves IDX_t_a_k_k. Both existing indexes start with b, so neither
  // covers the hints and new names are really needed.
  driver::TableSchema t = Table("t", {{"a"}, {"b"}}, {Index("idx_T_A", {"b"}, true), Index("IDX_t_a_K", {"b", "a"})});
  IndexHintResolution r = Apply(t, {HintOn("t", "a"), Hint("t", {"a", "b"}, true)});
  EXPECT_EQ(Names(*r.Schema->Indexes), (std::vector<std::string>{"idx_T_A", "IDX_t_a_K", "IDX_t_a_k_k", "UQ_t_a_b"}));
  EXPECT_EQ(Names(r.Added), (std::vector<std::string>{"IDX_t_a_k_k", "UQ_t_a_b"}));
  // A name given earlier in the same resolution is in use too.
  driver::TableSchema u = Table("t", {{"a_b"}, {"a"}, {"b"}});
  // Column a_b and the pair (a, b) both produce IDX_t_a_b, so the second hint has to take the
  // suffix.
  IndexHintResolution r2 = Apply(u, {HintOn("t", "a_b"), Hint("t", {"a", "b"})});
  EXPECT_EQ(Names(*r2.Schema->Indexes), (std::vector<std::string>{"IDX_t_a_b", "IDX_t_a_b_k"}));
}

// When no hint changes anything, the caller gets back the very object it passed in, so comparing
// pointers is enough to detect a change. This includes hints that are refused or already covered.
TEST(IndexHintResolution, UnchangedDescriptionIsTheSameReference) {
  auto t = std::make_shared<const driver::TableSchema>(
      Table("t", {{"id", "int", "int64", true}, {"a"}}, {Index("pk", {"id"}, true, true), Index("ix_a", {"a"})}));
  struct Case {
    const char* what;
    std::vector<domain::IndexHint> hints;
  };
  const std::vector<Case> cases = {
      {"no hints", {}},
      {"other table", {HintOn("u", "a")}},
      {"covered", {HintOn("t", "a"), HintOn("t", "id")}},
      {"unknown", {HintOn("t", "zz", true)}},
  };
  for (const Case& c : cases) {
    // Calls the resolver directly: the Apply helper makes its own copy and would hide whether the
    // address was kept.
    IndexHintResolution r = ApplyIndexHintsFor(domain::SGBDType("postgresql"), t, c.hints);
    EXPECT_EQ(r.Schema.get(), t.get()) << c.what;
    EXPECT_TRUE(r.Added.empty()) << c.what;
  }
  // A null description is accepted: it comes back as null, and planning on it gives no decisions.
  EXPECT_EQ(ApplyIndexHints(nullptr, std::vector{HintOn("t", "a")}).Schema, nullptr);
  EXPECT_TRUE(PlanIndexHints(nullptr, std::vector{HintOn("t", "a")}).Decisions.empty());
}

// Flagged columns win and are all returned, in column order. Without flags the key is a single
// identity column, the first one found: b and not c in the second check. With neither, or with a
// default-built description, the key is empty.
TEST(ExpectedPrimaryKey, FlagsThenIdentityThenNothing) {
  EXPECT_EQ(expectedPrimaryKey(Table("t", {{"a"}, {"b", "int", "int64", true}, {"c", "int", "int64", true}})),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(
      expectedPrimaryKey(Table("t", {{"a"}, {"b", "int", "int64", false, true}, {"c", "int", "int64", false, true}})),
      (std::vector<std::string>{"b"}));
  EXPECT_TRUE(expectedPrimaryKey(Table("t", {{"a"}})).empty());
  EXPECT_TRUE(expectedPrimaryKey(driver::TableSchema{}).empty());
}

}  // namespace
}  // namespace cvx::transfer
