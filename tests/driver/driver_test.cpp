// The factory, the engine type, the shared predicates, the records' JSON and the namespace paging core.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "driver/driver.hpp"
#include "driver/namespace.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

// Pins the behaviour that callers share across engines: which type names give a driver, how schema
// records look as JSON, and how namespace names are cut into pages. The factory part needs no
// server, since drivers are built but not connected. The paging part first feeds plain name lists
// to PageNamespaces, then runs ListNamespacePage against scripted query results to check the
// listing and its error labels. Errors are checked both by identity and by exact text.
TEST(NewDriverTest, KnowsTheTenEngineTypesExactly) {
  struct Case {
    const char* type;
    const char* sgbd;  // the type the adapter answers; null when NewDriver must fail
  } cases[] = {
      {"sqlite", "sqlite"},     {"postgresql", "postgresql"}, {"neon", "neon"},           {"supabase", "supabase"},
      {"mysql", "mysql"},       {"mariadb", "mariadb"},       {"sqlserver", "sqlserver"}, {"oracle", "oracle"},
      {"firebird", "firebird"}, {"hfsql", "hfsql"},           {"POSTGRESQL", nullptr},    {"", nullptr},
      {"mssql", nullptr},       {"pgsql", nullptr},
  };
  for (const auto& c : cases) {
    auto d = NewDriver(c.type);
    // The domain's list of valid types and the factory must agree for each name. Otherwise a
    // connection could pass validation and then find no driver.
    EXPECT_EQ(domain::SGBDType(c.type).IsValid(), c.sgbd != nullptr) << c.type;
    if (!c.sgbd) {
      ASSERT_FALSE(d) << c.type;
      EXPECT_TRUE(is(d.error(), ErrUnsupportedDriverType()));
      EXPECT_THAT(d, ErrorText(std::string("unsupported driver type: \"") + c.type + "\""));
      continue;
    }
    ASSERT_TRUE(d) << c.type;
    EXPECT_EQ((*d)->SGBDType(), c.sgbd);
    // Closing a driver that was never connected must succeed. Afterwards it has no pool to hand
    // out, and Ping must return an error.
    EXPECT_TRUE((*d)->Close()) << c.type;
    EXPECT_EQ((*d)->DB(), nullptr);
    EXPECT_FALSE((*d)->Ping(Context()));
  }
  EXPECT_TRUE(domain::SGBDType("neon").IsManagedPostgres());
  EXPECT_FALSE(domain::SGBDType("postgresql").IsManagedPostgres());

  // Odd names are quoted with escapes in the error.
  struct Odd {
    std::string type, quoted;
  } odd[] = {
      {" sqlite", R"(" sqlite")"}, {"a\"b\\c\n", R"("a\"b\\c\n")"}, {"\xff\x01", R"("\xff\x01")"}, {"é", R"("é")"}};
  // Quotes, backslashes and newlines are escaped. The byte ff, which is not valid UTF-8, and the
  // control byte 01 become \x escapes, while a printable letter such as é stays as it is.
  for (const auto& o : odd) {
    auto d = NewDriver(o.type);
    ASSERT_FALSE(d) << o.type;
    EXPECT_TRUE(is(d.error(), ErrUnsupportedDriverType()));
    EXPECT_THAT(d, ErrorText("unsupported driver type: " + o.quoted));
  }

  // The label in a driver's own errors can differ from its type name: the "postgresql" driver
  // reports as "postgres".
  auto pg = NewDriver("postgresql");
  ASSERT_TRUE(pg);
  EXPECT_THAT((*pg)->Ping(Context()), ErrorText("postgres: not connected"));
}

// The type text is trimmed and lower-cased, then must equal tinyint(1) in full. Another width, no
// width or a trailing "unsigned" makes it an ordinary number type.
TEST(IsBooleanTinyIntTest, Table) {
  EXPECT_TRUE(IsBooleanTinyInt(" TINYINT(1) \t"));
  EXPECT_TRUE(IsBooleanTinyInt("tinyint(1)"));
  EXPECT_FALSE(IsBooleanTinyInt("tinyint(4)"));
  EXPECT_FALSE(IsBooleanTinyInt("tinyint"));
  EXPECT_FALSE(IsBooleanTinyInt("tinyint(1) unsigned"));
  // Unicode white space and case mapping, as the type text may come from any catalogue.
  EXPECT_TRUE(IsBooleanTinyInt("\u00a0TİNYINT(1)\u3000"));
}

// These texts are a fixed format, including key order. Tables, columns and indexes use the field
// names as keys, while foreign keys use lower case with underscores. A list that was never set is
// written as null.
TEST(RecordJsonTest, TableSchemaUsesFieldNamesAndNullLists) {
  TableSchema t;
  t.Name = "orders";
  ColumnInfo c;
  c.Name = "id";
  c.DataType = "INTEGER";
  c.GoType = "int64";
  c.IsPrimaryKey = true;
  t.Columns = std::vector<ColumnInfo>{c};
  ForeignKeyInfo fk;
  fk.Name = "fk_orders_0";
  fk.Columns = std::vector<std::string>{"customer_id"};
  fk.ReferencedTable = "customers";
  fk.ReferencedColumns = std::vector<std::string>{"id"};
  fk.Origin = "catalog";
  fk.Confidence = 1;
  // The table stores a copy of fk, so the changes made to fk further down do not reach t.
  t.ForeignKeys = std::vector<ForeignKeyInfo>{fk};

  EXPECT_EQ(json::dump(t.to_json()),
            R"({"Name":"orders","Columns":[{"Name":"id","DataType":"INTEGER","GoType":"int64","IsNullable":false,)"
            R"("IsPrimaryKey":true,"IsAutoIncr":false,"MaxLength":0,"Precision":0,"Scale":0,"DefaultValue":null}],)"
            R"("Indexes":null,"ForeignKeys":[{"name":"fk_orders_0","columns":["customer_id"],)"
            R"("referenced_table":"customers","referenced_columns":["id"],"origin":"catalog","confidence":1}],)"
            R"("PrimaryKeyInferred":false})");

  // An empty list and an absent one must stay distinct: Columns is set but empty and gives [],
  // while NullableColumns was never set and gives null.
  IndexInfo idx;
  idx.Name = "pk";
  idx.Columns = std::vector<std::string>{};
  EXPECT_EQ(
      json::dump(idx.to_json()),
      R"({"Name":"pk","Columns":[],"IsUnique":false,"IsPrimary":false,"AfterLoad":false,"NullableColumns":null})");

  // Foreign keys leave out optional parts that are unset. The child table, delete rule and
  // relation type appear now that they have values, and the confidence disappears once it is 0.
  fk.ChildTable = "orders";
  fk.OnDelete = "CASCADE";
  fk.Confidence = 0;
  fk.Origin = "inferred";
  fk.RelationType = "one_to_one";
  EXPECT_EQ(json::dump(fk.to_json()),
            R"({"name":"fk_orders_0","child_table":"orders","columns":["customer_id"],"referenced_table":"customers",)"
            R"("referenced_columns":["id"],"on_delete":"CASCADE","origin":"inferred","relation_type":"one_to_one"})");

  // Adds an index list and a default value, both null in the text above, so that the round trip
  // also covers their filled forms.
  t.Indexes = std::vector<IndexInfo>{idx};
  (*t.Columns)[0].DefaultValue = "0";
  auto back = TableSchema::from_json(t.to_json());
  ASSERT_THAT(back, IsOkAndHolds(t));

  // A page without names still writes its items as [], not null, and the cursor key appears only
  // when there is a further page.
  NamespacePage page;
  EXPECT_EQ(json::dump(page.to_json()), R"({"items":[]})");
  page.Items = {{"sales"}};
  page.NextCursor = "c2FsZXM";
  EXPECT_EQ(json::dump(page.to_json()), R"({"items":[{"name":"sales"}],"next_cursor":"c2FsZXM"})");
}

std::vector<std::string> names_of(const NamespacePage& p) {
  std::vector<std::string> out;
  for (const auto& i : p.Items) out.push_back(i.Name);
  return out;
}

TEST(NamespacePagingTest, PagesFilterSortAndCursor) {
  std::vector<std::string> many;
  // The two letters count in base 26, so the names are unique and already sorted: 0 gives "nsaa0"
  // and 27 gives "nsbb27". The number at the end never decides the order.
  for (int i = 0; i < 250; ++i)
    many.push_back(std::string("ns") + char('a' + i / 26 % 26) + char('a' + i % 26) + std::to_string(i));
  struct Case {
    int limit;
    std::vector<size_t> sizes;  // sizes of the successive pages
  } cases[] = {{0, {100, 100, 50}}, {-3, {100, 100, 50}}, {501, {250}}, {125, {125, 125}}};
  // A limit of 0 or below falls back to 100, which cuts 250 names into 100, 100 and 50. With 125
  // the second page is exactly full and must carry no cursor, or the loop would fetch an empty
  // third page.
  for (const auto& c : cases) {
    NamespacePageRequest req{c.limit, ""};
    std::vector<size_t> sizes;
    std::vector<std::string> seen;
    // Follows the cursors as a client would, until one comes back empty. The total and the sort
    // check afterwards show that no name was lost or repeated between pages.
    for (;;) {
      auto page = PageNamespaces(many, req, nullptr);
      ASSERT_TRUE(page);
      sizes.push_back(page->Items.size());
      for (auto& n : names_of(*page)) seen.push_back(n);
      if (page->NextCursor.empty()) break;
      req.Cursor = page->NextCursor;
    }
    EXPECT_EQ(sizes, c.sizes) << c.limit;
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }

  auto is_system = [](std::string_view n) { return n == "information_schema"; };
  // Empty names, repeats and system names are dropped before the page is cut. Sorting is by byte,
  // so "Sales" comes before "archive" and counts as different from "sales". The cursor encodes the
  // last name returned.
  auto p = PageNamespaces({"sales", "", "Sales", "archive", "sales", "information_schema"}, {1, ""}, is_system);
  ASSERT_TRUE(p);
  EXPECT_EQ(names_of(*p), std::vector<std::string>{"Sales"});
  EXPECT_EQ(p->NextCursor, EncodeNamespaceCursor("Sales"));
  p = PageNamespaces({"sales", "", "Sales", "archive", "sales"}, {10, p->NextCursor}, is_system);
  ASSERT_TRUE(p);
  EXPECT_EQ(names_of(*p), (std::vector<std::string>{"archive", "sales"}));
  EXPECT_TRUE(p->NextCursor.empty());

  // A cursor naming a dropped namespace starts after where it would sort; one past the end gives nothing.
  p = PageNamespaces({"a", "c"}, {10, EncodeNamespaceCursor("b")}, nullptr);
  EXPECT_EQ(names_of(*p), std::vector<std::string>{"c"});
  p = PageNamespaces({"a", "c"}, {10, EncodeNamespaceCursor("z")}, nullptr);
  EXPECT_TRUE(p->Items.empty());
  EXPECT_TRUE(p->NextCursor.empty());

  // A trailing =, a stray * and a lone character must each be refused with the cursor error, not
  // quietly treated as a request for the first page.
  for (const char* bad : {"c2FsZXM=", "c2Fs*XM", "", "a"}) {
    if (std::string_view(bad).empty()) continue;  // the empty cursor means the first page
    auto r = PageNamespaces({"a"}, {10, bad}, nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), ErrInvalidNamespaceCursor()));
    EXPECT_THAT(r, ErrorText("driver: invalid namespace cursor"));
  }
}

// A listing can fail when the query is sent, when a row is read or when the rows end. Each stage
// has its own wording behind the engine label passed by the caller.
TEST(NamespacePagingTest, ListingQueryErrorsCarryTheLabel) {
  auto script = std::make_shared<sqlscript::Script>();
  script->on("SHOW DATABASES", sqlscript::Response::rows_of({"Database"}, {{"shop"}, {"mysql"}, {"Shop"}}));
  auto db = sqlscript::Open(script);
  auto q = PoolQueryer(db);
  auto sys = [](std::string_view n) { return n == "mysql"; };
  auto page = ListNamespacePage(Context(), *q, "mysql", "SHOW DATABASES", {}, sys);
  CVX_ASSERT_OK(page);
  EXPECT_EQ(names_of(*page), (std::vector<std::string>{"Shop", "shop"}));

  // This statement was never added to the script, so the query itself fails and the script's error
  // is passed on after the label.
  auto failed = ListNamespacePage(Context(), *q, "mysql", "SHOW SCHEMAS", {}, sys);
  ASSERT_THAT(failed, ErrorText("mysql: list namespaces: sqlscript: unexpected statement: SHOW SCHEMAS"));

  // A NULL name is a scan error and is not skipped. Only the start of the text is compared, as the
  // rest is detail from the SQL layer.
  script->on("SHOW NULLS", sqlscript::Response::rows_of({"Database"}, {{sql::Value()}}));
  auto null_row = ListNamespacePage(Context(), *q, "postgres", "SHOW NULLS", {}, sys);
  ASSERT_THAT(null_row, HasErrorText(StartsWith("postgres: scan namespace: sql: Scan error on column index 0")));

  // The row "a" is delivered before the link fails. The call must return the error and not a
  // partial page that looks complete.
  sqlscript::Response broken = sqlscript::Response::rows_of({"Database"}, {{"a"}});
  broken.row_error = Error("link lost");
  script->on("SHOW BROKEN", broken);
  auto iter = ListNamespacePage(Context(), *q, "sqlserver", "SHOW BROKEN", {}, sys);
  ASSERT_THAT(iter, ErrorText("sqlserver: iterate namespaces: link lost"));
}

}  // namespace
}  // namespace cvx::driver
