// Foreign keys implied by column names.
#include <gtest/gtest.h>

#include "driver/fk_inference.hpp"

namespace cvx::driver {
namespace {

// Builds small schemas in memory, runs InferForeignKeys over them and checks which keys it adds to
// the child tables. The function writes into the schemas it is given, so each test reads its
// result from the same objects it passed in. A key appears only when a column name points to
// exactly one other table, that table has a single usable key column and the two types are of the
// same kind. The helpers fill in just the fields these rules look at.
ColumnInfo col(std::string name, std::string goType = "int64", std::string dataType = "", bool pk = false) {
  return ColumnInfo{
      .Name = std::move(name), .DataType = std::move(dataType), .GoType = std::move(goType), .IsPrimaryKey = pk};
}

TableSchema table(std::string name, std::vector<ColumnInfo> cols) {
  return TableSchema{.Name = std::move(name), .Columns = std::move(cols)};
}

// Treats an unset list and an empty one alike, so tests that care about the difference must look
// at ForeignKeys directly.
std::vector<ForeignKeyInfo> keysOf(const TableSchema& t) {
  return t.ForeignKeys.value_or(std::vector<ForeignKeyInfo>{});
}

TEST(ForeignKeyInference, PluralAndExactParentNames) {
  // An exact match scores higher: client_id gives 0.95 against "client" but 0.85 against the
  // plural "clients".
  for (const auto& [parentName, confidence] : {std::pair{"clients", 0.85}, std::pair{"client", 0.95}}) {
    std::vector<TableSchema> s = {table("commandes", {col("id", "int64", "", true), col("client_id")}),
                                  table(parentName, {col("id", "int64", "", true), col("nom", "string")})};
    InferForeignKeys(s);
    auto fks = keysOf(s[0]);
    ASSERT_EQ(fks.size(), 1u) << parentName;
    const ForeignKeyInfo& fk = fks[0];
    EXPECT_EQ(fk.Name, "FK_commandes_client_id");
    EXPECT_EQ(*fk.Columns, std::vector<std::string>{"client_id"});
    EXPECT_EQ(fk.ReferencedTable, parentName);
    EXPECT_EQ(*fk.ReferencedColumns, std::vector<std::string>{"id"});
    EXPECT_EQ(fk.Origin, "inferred");
    EXPECT_DOUBLE_EQ(fk.Confidence, confidence);
    EXPECT_TRUE(fk.ChildTable.empty() && fk.OnDelete.empty() && fk.RelationType.empty());
    // The parent's list must stay unset, not become an empty list.
    EXPECT_FALSE(s[1].ForeignKeys.has_value());
  }
}

TEST(ForeignKeyInference, ColumnNameForms) {
  // Each child column names the table "produit" in one of the conventions.
  for (const char* name : {"produit_id", "id_produit", "IdProduit", "produitId", "PRODUITID", "Produit_ID"}) {
    std::vector<TableSchema> s = {table("lignes", {col(name)}), table("produit", {col("id", "int64", "", true)})};
    InferForeignKeys(s);
    auto fks = keysOf(s[0]);
    ASSERT_EQ(fks.size(), 1u) << name;
    EXPECT_EQ(fks[0].ReferencedTable, "produit") << name;
  }
  // Near misses: "id" names no table, and in lower case "idproduit" and "produitid" have nothing
  // to separate the two parts, although the all-capitals PRODUITID above is accepted.
  for (const char* name : {"id", "produit", "idproduit", "ident", "produitid", "id_produit_id"}) {
    std::vector<TableSchema> s = {table("lignes", {col(name)}), table("produit", {col("id", "int64", "", true)})};
    InferForeignKeys(s);
    EXPECT_TRUE(keysOf(s[0]).empty()) << name;
  }
}

TEST(ForeignKeyInference, NoKeyWhenTheTargetIsUnclear) {
  struct Case {
    const char* name;
    std::vector<TableSchema> schemas;
  };
  std::vector<Case> cases;
  // One candidate matches exactly and the other as a plural, yet the better score does not settle
  // it and no key is made.
  cases.push_back({"ambiguous singular form",
                   {table("commandes", {col("client_id")}), table("client", {col("id", "int64", "", true)}),
                    table("clients", {col("id", "int64", "", true)})}});
  // The plural rule would lead categorie_id back to its own table, which is not accepted as a
  // target.
  cases.push_back({"self reference", {table("categories", {col("id", "int64", "", true), col("categorie_id")})}});
  cases.push_back({"composite parent key",
                   {table("commandes", {col("client_id")}),
                    table("clients", {col("a", "int64", "", true), col("b", "int64", "", true)})}});
  cases.push_back({"parent without key column",
                   {table("commandes", {col("client_id")}), table("clients", {col("nom", "string")})}});
  cases.push_back(
      {"types differ",
       {table("commandes", {col("client_id", "string")}), table("clients", {col("id", "int64", "", true)})}});
  cases.push_back(
      {"child column is a key",
       {table("commandes", {col("client_id", "int64", "", true)}), table("clients", {col("id", "int64", "", true)})}});
  for (auto& c : cases) {
    InferForeignKeys(c.schemas);
    // Every table is checked, parents included, so a key added on the wrong side also fails.
    for (const auto& t : c.schemas) EXPECT_TRUE(keysOf(t).empty()) << c.name << ": " << t.Name;
  }
}

TEST(ForeignKeyInference, ParentKeyByName) {
  for (const char* key : {"id", "id_client", "client_id", "IdClient"}) {
    // No parent column is flagged as primary key here, so the key must be found by name. Each
    // candidate stands before a plain "id" and has to be chosen over it; on the first pass both
    // are called "id".
    std::vector<TableSchema> s = {table("commandes", {col("client_id")}),
                                  table("client", {col("nom", "string"), col(key), col("id")})};
    InferForeignKeys(s);
    auto fks = keysOf(s[0]);
    ASSERT_EQ(fks.size(), 1u) << key;
    EXPECT_EQ(*fks[0].ReferencedColumns, std::vector<std::string>{key});
  }
}

TEST(ForeignKeyInference, TypesComparedByKind) {
  // With the Go type empty, the kind comes from the database type: varchar(10) pairs with
  // character(10), and BIGINT with integer. The floating column in "notes" also points to
  // "client", but does not fit its character key.
  std::vector<TableSchema> s = {
      table("ventes", {col("client_id", "", "varchar(10)")}), table("client", {col("id", "", "character(10)", true)}),
      table("lignes", {col("commande_id", "", "BIGINT")}), table("commande", {col("id", "", "integer", true)}),
      table("notes", {col("client_id", "float64", "DOUBLE")})};
  InferForeignKeys(s);
  EXPECT_EQ(keysOf(s[0]).size(), 1u);
  EXPECT_EQ(keysOf(s[2]).size(), 1u);
  EXPECT_TRUE(keysOf(s[4]).empty());
}

TEST(ForeignKeyInference, ExistingKeysAndRepeatedRuns) {
  // Spelled differently from the catalog key's client_id below, so the column counts as covered
  // only if case is ignored.
  TableSchema child = table("commandes", {col("Client_ID")});
  child.ForeignKeys = std::vector<ForeignKeyInfo>{{.Name = "fk_cat",
                                                   .Columns = std::vector<std::string>{"client_id"},
                                                   .ReferencedTable = "clients",
                                                   .Origin = "catalog",
                                                   .Confidence = 1}};
  TableSchema other = table("factures", {col("client_id")});
  TableSchema parent = table("clients", {col("id", "int64", "", true)});
  // This form takes pointers, so results land in the local tables above, and a null entry must be
  // skipped.
  std::vector<TableSchema*> s = {&child, nullptr, &other, &parent};
  InferForeignKeys(s);
  // The second run must add nothing: "factures" still has one key, and the catalog key is neither
  // replaced nor doubled.
  InferForeignKeys(s);
  EXPECT_EQ(keysOf(child).size(), 1u);
  EXPECT_EQ(keysOf(child)[0].Origin, "catalog");
  EXPECT_EQ(keysOf(other).size(), 1u);
}

}  // namespace
}  // namespace cvx::driver
