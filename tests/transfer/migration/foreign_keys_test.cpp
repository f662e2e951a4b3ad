// The foreign-key decisions of a migration that need no destination: hand-declared keys merged into the
// introspected tables, keys bound to destination names, findings and the report's entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "transfer/dest_fixture.hpp"
#include "transfer/migration/fk_fixture.hpp"
#include "transfer/migration/detail/foreign_keys.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using testing::fkey;
using ::testing::IsEmpty;
using testing::resultOf;
using testing::tableWith;

// "child.name(columns)->referenced" for each key of each table, in order.
std::vector<std::string> keysOf(const std::vector<driver::TableSchema>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    // A table whose key list was never set adds nothing to the output, so ITEMS shows up in a case
    // only once a manual key has given it a list.
    if (!t.ForeignKeys) continue;
    for (const auto& k : *t.ForeignKeys) {
      std::string cols;
      // The comma goes in front of a name only when something is already there: {"a", "b"} gives
      // "a,b", and a key without a column list gives empty parentheses.
      for (const auto& c : k.Columns.value_or(std::vector<std::string>{})) cols += (cols.empty() ? "" : ",") + c;
      out.push_back(t.Name + "." + k.Name + "(" + cols + ")->" + k.ReferencedTable);
    }
  }
  return out;
}

// A one-column manual key removes the one-column keys of its child table on the same column, names
// compared without case, and is then put at the end of that table's list. A key over several
// columns neither replaces others nor is replaced: "pair" survives in all the cases, even beside
// "multi" with the same two columns.
TEST(ManualForeignKeys, ReplaceSingleColumnKeysOfTheirTableAndAreAppended) {
  struct Case {
    std::string name;
    std::vector<driver::ForeignKeyInfo> manual;
    std::vector<std::string> want;
  };
  // ORDERS has an inferred key on customer_id to CLIENTS, a two-column key holding customer_id, and a key on
  // shop_id; ITEMS has none.
  const std::vector<Case> cases = {
      {"no manual key",
       {},
       {"ORDERS.inf(customer_id)->CLIENTS", "ORDERS.pair(customer_id,shop_id)->LEDGER", "ORDERS.shop(shop_id)->SHOPS"}},
      {"same column in another case, another referenced table",
       {fkey("manual", "orders", {"CUSTOMER_ID"}, "CUSTOMERS", {"ID"})},
       {"ORDERS.pair(customer_id,shop_id)->LEDGER", "ORDERS.shop(shop_id)->SHOPS",
        "ORDERS.manual(CUSTOMER_ID)->CUSTOMERS"}},
      {"several columns replace nothing",
       {fkey("multi", "ORDERS", {"shop_id", "customer_id"}, "X", {"a", "b"})},
       {"ORDERS.inf(customer_id)->CLIENTS", "ORDERS.pair(customer_id,shop_id)->LEDGER", "ORDERS.shop(shop_id)->SHOPS",
        "ORDERS.multi(shop_id,customer_id)->X"}},
      {"unknown child dropped, a table without keys gets its list",
       {fkey("lost", "NOWHERE", {"a"}, "X", {"a"}), fkey("item", "Items", {"order_id"}, "ORDERS", {"id"})},
       {"ORDERS.inf(customer_id)->CLIENTS", "ORDERS.pair(customer_id,shop_id)->LEDGER", "ORDERS.shop(shop_id)->SHOPS",
        "ITEMS.item(order_id)->ORDERS"}},
      {"a later manual key replaces an earlier one",
       {fkey("m1", "ORDERS", {"shop_id"}, "A", {"id"}), fkey("m2", "ORDERS", {"SHOP_ID"}, "B", {"id"})},
       {"ORDERS.inf(customer_id)->CLIENTS", "ORDERS.pair(customer_id,shop_id)->LEDGER", "ORDERS.m2(SHOP_ID)->B"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The merge edits the tables in place, so they are built anew for each case; shared tables
    // would carry the keys of one case into the next.
    std::vector<driver::TableSchema> tables = {
        tableWith("ORDERS", {fkey("inf", "ORDERS", {"customer_id"}, "CLIENTS", {"id"}),
                             fkey("pair", "ORDERS", {"customer_id", "shop_id"}, "LEDGER", {"c", "s"}),
                             fkey("shop", "ORDERS", {"shop_id"}, "SHOPS", {"id"})}),
        driver::TableSchema{.Name = "ITEMS"}};
    applyManualForeignKeys(tables, tc.manual);
    // Order counts here. In the last case "shop" and "m1" are both on shop_id and both give way,
    // so "inf", "pair" and "m2" remain, with the manual key last.
    EXPECT_THAT(keysOf(tables), ::testing::ElementsAreArray(tc.want));
  }
}

// Three situations are told apart: a bound child, a child the plan does not hold, and a
// configuration that was never bound. A missing binding comes back as text in the issues, beside
// whatever keys could still be translated.
TEST(ForeignKeyBindings, TranslateNamesThroughTheSealedPlan) {
  auto dest = target::NewResolvedDestination("postgresql", "appdb", "schema", "public", "default", "require_existing");
  ASSERT_TRUE(dest) << dest.error().text();
  const MigrationConfig config =
      testing::boundConfig("postgresql", *dest, {{"ORDERS", "orders"}, {"CLIENTS", "client_renamed"}});

  // This key names no referenced table, so there is nothing to translate: it must come back
  // unchanged and without an issue, unlike "to_outside", which names a table without a binding.
  driver::ForeignKeyInfo noParent = fkey("dangling", "ORDERS", {"x"}, "", {"y"});
  auto bound = bindForeignKeys(config, "ORDERS",
                               std::vector{fkey("to_client", "ORDERS", {"client_id"}, "CLIENTS", {"id"}),
                                           fkey("to_outside", "ORDERS", {"shop_id"}, "SHOPS", {"id"}), noParent});
  EXPECT_EQ(bound.child, "orders");
  // Three keys go in and two come out: "to_outside" is dropped, so the dangling key moves up to
  // index 1.
  ASSERT_EQ(bound.keys.size(), 2u);
  EXPECT_EQ(bound.keys[0].ReferencedTable, "client_renamed");
  EXPECT_EQ(bound.keys[0].Name, "to_client");
  EXPECT_EQ(bound.keys[1], noParent);
  EXPECT_THAT(
      bound.issues,
      ElementsAre(R"(FK "to_outside" on "ORDERS" references source table "SHOPS" without a sealed target binding)"));

  // ORDERS is bound, but without a destination name for the child its keys have no table to go to.
  // The key list is therefore empty and the single issue speaks of ITEMS alone.
  auto unbound = bindForeignKeys(config, "ITEMS", std::vector{fkey("k", "ITEMS", {"o"}, "ORDERS", {"id"})});
  EXPECT_EQ(unbound.child, "");
  EXPECT_THAT(unbound.keys, IsEmpty());
  EXPECT_THAT(unbound.issues, ElementsAre(R"(source table "ITEMS" has no sealed target binding)"));

  MigrationConfig plain;  // not bound: names stay as they are
  plain.Target.SGBDType = "postgresql";
  auto same = bindForeignKeys(plain, "ITEMS", std::vector{fkey("k", "ITEMS", {"o"}, "ORDERS", {"id"})});
  EXPECT_EQ(same.child, "ITEMS");
  ASSERT_EQ(same.keys.size(), 1u);
  EXPECT_EQ(same.keys[0].ReferencedTable, "ORDERS");
}

// The details come from the refused key, and the reason codes are listed once each in the order
// they first appear: integer, charset, integer gives two codes.
TEST(ForeignKeyFinding, CarriesTheKeyAndItsReasonCodesOnce) {
  refusedForeignKey refused{
      .table = "orders",
      .text = "Relation refusée",
      .key = fkey("fk_o", "orders", {"a", "b"}, "parent", {"x", "y"}),
      .reasons = {{"integer_mismatch", "1"}, {"charset_mismatch", "2"}, {"integer_mismatch", "3"}},
  };
  // The fkey call passes no actions, so both are set here to give on_delete and on_update known
  // values in the details.
  refused.key.OnDelete = "CASCADE";
  refused.key.OnUpdate = "NO ACTION";
  TableFinding f = foreignKeyFinding("shop", "orders", refused);
  EXPECT_EQ(f.Kind, "foreign_key_refused");
  EXPECT_EQ(f.Severity, "action_required");
  EXPECT_EQ(f.Status, "open");
  EXPECT_EQ(f.Message, "Relation refusée");
  // The whole text is compared, so a field added to the details or lost from them fails the test
  // as well.
  EXPECT_EQ(json::dump(f.to_json()["details"]),
            R"({"child_table":"orders","columns":["a","b"],"key_name":"fk_o","namespace":"shop","on_delete":"CASCADE",)"
            R"("on_update":"NO ACTION","reason_codes":["integer_mismatch","charset_mismatch"],)"
            R"("referenced_columns":["x","y"],"referenced_table":"parent"})");
}

// The table is looked up without case and the first match wins: "orders" and "ORDERS" both go to
// "Orders" at index 1, although index 2 is spelled exactly like the second name.
TEST(ForeignKeyFailure, GoesToTheFirstResultOfTheTableAsANoteAndAFinding) {
  MigrationReport report;
  report.TableResults = {resultOf("other"), resultOf("Orders"), resultOf("ORDERS")};
  // A row error is there beforehand to show that the foreign-key note is placed in front of it.
  report.TableResults[1].Errors.push_back(BatchError{.BatchNumber = 2, .RowRange = "1-10", .Error = "row refused"});

  recordForeignKeyFailure(report, "orders", "foreign_key_failed", "action_required", "open", "premier",
                          {{"reason_codes", Json::array({"engine_refused"})}});
  recordForeignKeyFailure(report, "ORDERS", "foreign_key_failed", "action_required", "open", "second", {});
  // No result has this name; "nowhere" must leave no trace in the results checked below.
  recordForeignKeyFailure(report, "missing", "foreign_key_failed", "action_required", "open", "nowhere", {});

  const TableResult& r = report.TableResults[1];
  ASSERT_EQ(r.Errors.size(), 2u);
  // The two failures share one note, marked by the range "foreign keys" and joined by a newline,
  // while each keeps a finding of its own.
  EXPECT_EQ(r.Errors[0], (BatchError{.RowRange = "foreign keys", .Error = "premier\nsecond"}));
  EXPECT_EQ(r.Errors[1].Error, "row refused");
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].Message, "premier");
  EXPECT_THAT(testing::codesOf(r.Findings[0]), ElementsAre("engine_refused"));
  EXPECT_EQ(r.Findings[1].Kind, "foreign_key_failed");
  for (std::size_t i : {0u, 2u}) {
    EXPECT_THAT(report.TableResults[i].Errors, IsEmpty());
    EXPECT_THAT(report.TableResults[i].Findings, IsEmpty());
  }
}

TEST(ForeignKeyApplyError, AppendsItsTextAndWarnsLocallyOnly) {
  auto capture = std::make_shared<testing::LogCapture>();
  const logging::Logger logger(capture);
  MigrationReport report;
  report.Errors = {"table \"A\" transfer failed"};

  // With no error neither the report nor the log changes, so a caller can pass on an optional
  // error without testing it first.
  recordForeignKeyApplyError(report, std::nullopt, logger);
  EXPECT_THAT(report.Errors, ElementsAre("table \"A\" transfer failed"));
  EXPECT_THAT(capture->Starting(""), IsEmpty());

  recordForeignKeyApplyError(report, Error("1 contrainte(s) FK non appliquée(s): FK A: refused"), logger);
  EXPECT_THAT(report.Errors,
              ElementsAre("table \"A\" transfer failed", "1 contrainte(s) FK non appliquée(s): FK A: refused"));
  // Exactly one record is allowed: a fixed message, with the text that went into the report as its
  // error attribute.
  EXPECT_THAT(capture->Starting(""),
              ElementsAre(R"(WARN foreign key constraints could not be fully applied error="1 contrainte(s) FK non )"
                          R"(appliquée(s): FK A: refused" local_only=true)"));
}

}  // namespace
}  // namespace cvx::transfer
