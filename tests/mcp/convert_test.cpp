/*
 * Checks how foreign keys are guessed from names and types, and how table metadata becomes the
 * exported schema. The early tests pin the building blocks: candidate table names from a column,
 * comparable forms of a table name, and normalised types. The later ones run the whole inference,
 * which edits the tables in place and adds a link only when one table, one key column and the
 * types all agree. The last test covers the conversion to JSON.
 */
#include <gtest/gtest.h>

#include "mcp/convert/meta.hpp"

namespace cvx::mcp::convert {
namespace {

using Keys = std::vector<std::string>;

// A prefix (fk_ or ID) or a suffix (_id, Id or ID) is cut off, and the rest is lower-cased without
// underscores. When both ends match, each cut gives its own candidate, prefix first: fk_client_id
// yields client_id, hence "clientid", and then fk_client, hence "fkclient".
TEST(ForeignKeyInference, CandidatesOfAColumnName) {
  struct Case {
    std::string column;
    Keys keys;
  };
  // Without an underscore, the capital letter marks the boundary. That is why idClient and
  // ClientId give a candidate while idclient and clientid, where the boundary cannot be seen, give
  // none.
  const Case cases[] = {
      {"fk_client", {"client"}},
      {"FK_Client", {"client"}},
      {"IDClient", {"client"}},
      {"idClient", {"client"}},
      {"idclient", {}},
      {"client_id", {"client"}},
      {"Client_ID", {"client"}},
      {"ClientId", {"client"}},
      {"ClientID", {"client"}},
      {"clientid", {}},
      {"fk_client_id", {"clientid", "fkclient"}},
      {"  IDClient  ", {"client"}},
      {"ID", {}},
      {" id ", {}},
      {"", {}},
      {"Id", {}},
      {"XId", {"x"}},
      {"_id", {}},           // nothing before the suffix
      {"IDÉtat", {"état"}},  // third byte 0xC3: upper case when read as Latin-1
      {"idétat", {"état"}},  // the same byte, although é is lower case
      {"IDxÉtat", {}},
      {"IDClientID", {"clientid", "idclient"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(foreignKeyTargetCandidates(c.column), c.keys);
  }
}

TEST(ForeignKeyInference, VariantsAndKeysOfATableName) {
  struct Case {
    std::string table;
    Keys variants;
  };
  // The name itself comes first, then a singular if there is one. "ies" becomes "ie" and not "y",
  // and "Xs" is too short to lose its s. A name with no letters or digits has no variants at all,
  // so it can never match.
  const Case cases[] = {
      {"Categories", {"categories", "category"}},
      {"Clients", {"clients", "client"}},
      {"Stock", {"stock"}},
      {"ies", {"ies", "ie"}},
      {"Xs", {"xs"}},
      {"Bus", {"bus", "bu"}},
      {"Ligne_Commande 2", {"lignecommande2"}},
      {" É-tat ", {"état"}},
      {"__", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(identifierVariants(c.table), c.variants);
  }
  EXPECT_EQ(identifierKey("Client_ID"), identifierKey("clientid"));
  EXPECT_EQ(identifierKey("N°Ligne٣"), "nligne٣");  // ° is neither letter nor digit; ٣ is a decimal digit
  // A bare Id counts as the table's own key although it names no table as a foreign key. The
  // plural is not reduced here: IDClient is not the key of Clients, which decides a case in the
  // inference test below.
  EXPECT_TRUE(isLikelyOwnPrimaryKey("Client", "IDClient"));
  EXPECT_TRUE(isLikelyOwnPrimaryKey("Client", "client_id"));
  EXPECT_TRUE(isLikelyOwnPrimaryKey("Client", "Id"));
  EXPECT_FALSE(isLikelyOwnPrimaryKey("Clients", "IDClient"));
}

// int and smallint meet in one normal form, but the two Entier sizes stay apart. Blank types are
// never compatible, not even with each other, since an unknown type is no evidence for a link.
TEST(ForeignKeyInference, TypesCompareByTheirNormalForm) {
  EXPECT_EQ(normalizeType(" BigInt "), "integer");
  EXPECT_EQ(normalizeType("NUMBER(10)"), "integer");
  EXPECT_EQ(normalizeType("VarChar"), "string");
  EXPECT_EQ(normalizeType(" Entier "), "entier");
  EXPECT_TRUE(compatibleTypes("Entier", " entier"));
  EXPECT_TRUE(compatibleTypes("int", "smallint"));
  EXPECT_FALSE(compatibleTypes("Entier", "Entier sur 8 octets"));
  EXPECT_FALSE(compatibleTypes(" ", " "));
}

ColumnMeta col(std::string name, std::string type = "Entier", bool primary = false) {
  ColumnMeta c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.IsPrimaryKey = primary;
  return c;
}

// The third member is left empty; the schema test adds its indexes afterwards.
TableMeta table(std::string name, std::vector<ColumnMeta> cols, std::vector<ForeignKeyMeta> keys = {}) {
  return {std::move(name), std::move(cols), {}, std::move(keys)};
}

// Writes each link as source->table.column followed by its origin. A link without an origin
// therefore ends in a space, which the expected strings have to include. Confidence is left out
// and checked separately.
std::vector<std::string> keys_of(const TableMeta& t) {
  std::vector<std::string> out;
  for (const auto& k : t.ForeignKeys)
    out.push_back(k.SourceColumn + "->" + k.ReferencedTable + "." + k.ReferencedColumn + " " + k.Origin);
  return out;
}

// IDClient links from Commande but not from Client, and IDCommande links nowhere: a table's own
// key is not a reference.
TEST(InferForeignKeys, LinksAColumnToTheOneTableItNamesWhenTheTypesAgree) {
  std::vector<TableMeta> tables = {
      table("Client", {col("IDClient"), col("Nom", "Texte")}),
      table("Commande", {col("IDCommande"), col("IDClient")}),
  };
  InferForeignKeys(tables);
  EXPECT_EQ(keys_of(tables[0]), Keys{});
  ASSERT_EQ(tables[1].ForeignKeys.size(), 1u);
  EXPECT_EQ(keys_of(tables[1]), Keys{"IDClient->Client.IDClient inferred"});
  EXPECT_EQ(tables[1].ForeignKeys[0].Confidence, 0.85);
}

TEST(InferForeignKeys, PassesOverAmbiguousUnusableAndKnownColumns) {
  struct Case {
    const char* what;
    std::vector<TableMeta> tables;
    std::vector<Keys> keys;  // per table
  };
  // Each case removes one condition for a link. With Client and Clients both present, client_id
  // fits two tables, so neither is chosen. IDClients does find the table Clients, but no column
  // there qualifies as its key. Noeud.Parent_ID finds Parent, whose two marked keys leave no
  // single target.
  const Case cases[] = {
      {"Client beside Clients",
       {table("Client", {col("id")}), table("Clients", {col("id")}), table("Facture", {col("id"), col("client_id")})},
       {{}, {}, {}}},
      {"id types that differ",
       {table("Client", {col("IDClient", "Entier")}),
        table("Commande", {col("IDCommande"), col("IDClient", "Entier sur 8 octets")})},
       {{}, {}}},
      {"a table whose id column is named otherwise",
       {table("Clients", {col("IDClient"), col("Nom", "Texte")}),
        table("Commande", {col("IDCommande"), col("IDClients")})},
       {{}, {}}},
      {"a key already there under another case",
       {table("Client", {col("IDClient")}),
        table("Commande", {col("IDCommande"), col("IDClient")}, {{"idclient", "Client", "IDClient", "", 0}})},
       {{}, {"idclient->Client.IDClient "}}},
      {"keys after those present, in column order, marked primary keys skipped",
       {table("Client", {col("Code", "Entier", true)}), table("Produit", {col("ID")}),
        table("Ligne",
              {col("NumLigne", "Entier", true), col("IDProduit"), col("fk_client"), col("IDX", "Entier", true)},
              {{"Autre", "Stock", "ID", "declared", 0}})},
       {{}, {}, {"Autre->Stock.ID declared", "IDProduit->Produit.ID inferred", "fk_client->Client.Code inferred"}}},
      {"a second candidate when the first names no table",
       {table("Client", {col("ID")}), table("FK_Client", {col("ID")}),
        table("Ligne", {col("ID"), col("fk_client_id")})},
       {{}, {}, {"fk_client_id->FK_Client.ID inferred"}}},
      {"a table with two primary-key columns is never a target",
       {table("Noeud", {col("IDNoeud"), col("Parent_ID")}),
        table("Parent", {col("Code", "Entier", true), col("Code2", "Entier", true)})},
       {{}, {}}},
      {"a reference to the column's own table",
       {table("Noeud", {col("ID"), col("noeud_id"), col("fk_noeud")})},
       {{"fk_noeud->Noeud.ID inferred"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const and the inference modifies its argument, so it works on a copy.
    auto tables = c.tables;
    InferForeignKeys(tables);
    // Stops the case before the loop could index past the shorter of the two lists.
    ASSERT_EQ(tables.size(), c.keys.size());
    for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(keys_of(tables[i]), c.keys[i]) << tables[i].Name;
  }
}

TEST(ToHfsqlSchema, CopiesTheTablesIntoAFreshSchema) {
  EXPECT_TRUE(ToHfsqlSchema({}).Tables.empty());
  EXPECT_FALSE(ToHfsqlSchema({}).Metadata.has_value());

  // One link is inferred and one declared, because only the inferred one may carry "implicit" in
  // the JSON. Likewise the second index shows that false flags are left out instead of being
  // written as false.
  TableMeta t = table("Commande", {col("IDCommande"), col("Ref", "Texte")},
                      {{"IDClient", "Client", "IDClient", "inferred", 0.85}, {"IDX", "X", "ID", "declared", 1}});
  t.Columns[1].IsNullable = true;
  t.Columns[1].MaxLength = 20;
  t.Indexes.push_back({"PK", {"IDCommande"}, true, true});
  t.Indexes.push_back({"IX", {"Ref", "IDCommande"}, false, false});
  auto first = ToHfsqlSchema({t});
  EXPECT_EQ(
      first.to_json().dump(),
      R"({"tables":[{"name":"Commande","columns":[)"
      R"({"name":"IDCommande","type":"Entier","nullable":false,"size":0},)"
      R"({"name":"Ref","type":"Texte","nullable":true,"size":20}],)"
      R"("indexes":[{"name":"PK","columns":["IDCommande"],"primary":true,"unique":true},)"
      R"({"name":"IX","columns":["Ref","IDCommande"]}],)"
      R"("links":[{"fromTable":"Commande","fromColumn":"IDClient","toTable":"Client","toColumn":"IDClient","implicit":true},)"
      R"({"fromTable":"Commande","fromColumn":"IDX","toTable":"X","toColumn":"ID"}]}]})")
      << first.to_json().dump();
  // A size of 0 is present, not absent: the JSON above writes "size":0 for a column without a
  // length.
  ASSERT_TRUE(first.Tables[0].Columns[0].Size.has_value());

  // Emptying the first schema must not touch the second, so two conversions of the same table may
  // not share their column or link lists.
  auto second = ToHfsqlSchema({t});
  first.Tables[0].Columns.clear();
  first.Tables[0].Links.clear();
  EXPECT_EQ(second.Tables[0].Columns.size(), 2u);
  EXPECT_EQ(second.Tables[0].Links.size(), 2u);
}

}  // namespace
}  // namespace cvx::mcp::convert
