// Column transformations: recipe checks, plan building (names, keys, projections) and the row rewrite.
#include "transfer/rules/transforms.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include "base/encoding.hpp"
#include "transfer/fixture.hpp"
#include "transfer/rules/index_hints.hpp"

namespace cvx::transfer {
namespace {

using fixture::Col;
using fixture::Index;
using fixture::Table;

// Wraps `kind` as given, with no check here, so a test can hand over a misspelt kind such as
// "Trim" and see how the checks treat it. Target and default value are empty unless passed, which
// is why a `default_when_null` recipe built without them writes an empty string.
domain::ColumnTransformation R(const char* table, const char* column, const char* kind, const char* target = "",
                               const char* def = "") {
  domain::ColumnTransformation r;
  r.TableName = table;
  r.SourceColumn = column;
  r.Kind = domain::ColumnTransformationKind(kind);
  r.TargetColumn = target;
  r.DefaultValue = def;
  return r;
}

// orders: a key, a foreign-key column, texts in a composite unique index and a plain index, a number.
std::shared_ptr<const driver::TableSchema> Orders() {
  // Index and foreign-key members are spelt differently from the columns on purpose: `ix_name`
  // lists "NAME" while the column is `name`. A plan that compared names by exact case would lose
  // these links, and the tests below would notice.
  driver::TableSchema t = Table(
      "orders",
      {{"id", "int", "int64", true},
       {"customer_id", "int", "int64"},
       {"email", "varchar(100)", "string", false, false, true, 100},
       {"name", "varchar(50)", "string", false, false, true, 50},
       {"amount", "INTEGER", "int64"},
       {"code", "VARCHAR(20)", ""}},
      {Index("pk", {"id"}, true, true), Index("ux_email_name", {"email", "name"}, true), Index("ix_name", {"NAME"})},
      true);
  // The key lists "Customer_ID" for the column `customer_id`. The refusal of an omission prints
  // the spelling from this list, while the refusal of a rename prints the column's own spelling.
  driver::ForeignKeyInfo fk;
  fk.Name = "fk_customer";
  fk.Columns = std::vector<std::string>{"Customer_ID"};
  fk.ReferencedTable = "customers";
  fk.ReferencedColumns = std::vector<std::string>{"id"};
  t.ForeignKeys = std::vector{fk};
  return std::make_shared<const driver::TableSchema>(std::move(t));
}

// Dereferences `Columns` without a check, so the schema passed in must carry a column list.
std::vector<std::string> ColumnNames(const driver::TableSchema& t) {
  std::vector<std::string> out;
  for (const auto& c : *t.Columns) out.push_back(c.Name);
  return out;
}

// These checks see the recipes alone. A sha256 recipe for the integer column `amount` is therefore
// accepted here and refused when a plan is built against the table.
TEST(ColumnTransformValidation, RecipeChecksWithoutTable) {
  struct Case {
    std::vector<domain::ColumnTransformation> recipes;
    std::string want;  // "" when accepted
  };
  // Table, column and target names are trimmed before they are judged or printed, so " orders " is
  // reported as "orders". The kind is neither trimmed nor case-folded: "Trim" and " trim" are both
  // unsupported. In the last case " ORDERS " and "Email " equal `orders` and `email` once trimmed
  // and compared without case, and the message uses the second recipe's trimmed spelling.
  const std::vector<Case> cases = {
      {{R("orders", "email", "keep"), R("orders", "amount", "sha256"), R("orders", "name", "default_when_null")}, ""},
      {{R(" ", "email", "trim")}, "column transformation: table name is required"},
      {{R(" orders ", " ", "trim")}, "column transformation: source column is required for table \"orders\""},
      {{R("orders", "email", "rename", "  ")},
       "column transformation: rename for orders.email requires a target column"},
      {{R("orders", "email", "Trim")}, "column transformation: unsupported kind \"Trim\" for orders.email"},
      {{R("orders", "email", " trim")}, "column transformation: unsupported kind \" trim\" for orders.email"},
      {{R("orders", "email", "trim"), R(" ORDERS ", "Email ", "lowercase")},
       "column transformation: duplicate recipe for ORDERS.Email"},
  };
  for (const Case& c : cases) {
    auto r = ValidateColumnTransformations(c.recipes);
    // An accepted list maps to the empty string, so one comparison covers both outcomes and an
    // unexpected refusal prints its text.
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

// Each case must fail with one exact message, which also pins down which check comes first when a
// plan has more than one fault.
TEST(ColumnTransformPlanBuild, RefusedPlans) {
  // The key `k` stands after the colliding pair. Renaming `a` to `b` clashes at the second column,
  // before the forbidden omission of `k` is reached, so the collision is the error reported.
  driver::TableSchema later = Table("t", {{"a"}, {"b"}, {"k", "int", "int64", true}});
  driver::TableSchema unnamed = Table("t", {{"a"}, {"  "}});
  // " email " trimmed and compared without case equals "Email", so the table counts as having the
  // same column twice.
  driver::TableSchema twice = Table("t", {{"Email"}, {" email "}});
  driver::TableSchema blank = Table(" ", {{"a"}});
  struct Case {
    const char* what;
    std::shared_ptr<const driver::TableSchema> schema;
    std::vector<domain::ColumnTransformation> recipes;
    std::string want;
  };
  // Recipes for other tables are validated too, so an unknown kind on `other.x` stops the plan for
  // `orders`. A collision lists its two sources in table order and takes the target's spelling
  // from the later column: `email` renamed to "NAME" meets `name` and prints "name", while `name`
  // renamed to "Email" prints "Email".
  const std::vector<Case> cases = {
      {"no schema", nullptr, {}, "column transformation: source schema is required"},
      {"blank table",
       std::make_shared<const driver::TableSchema>(blank),
       {},
       "column transformation: source table name is required"},
      {"bad recipe of another table",
       Orders(),
       {R("other", "x", "hash")},
       "column transformation: unsupported kind \"hash\" for other.x"},
      {"unnamed column",
       std::make_shared<const driver::TableSchema>(unnamed),
       {},
       "column transformation: source table \"t\" contains an unnamed column"},
      {"duplicate column",
       std::make_shared<const driver::TableSchema>(twice),
       {},
       "column transformation: source table \"t\" contains duplicate column \"email\""},
      {"unknown column",
       Orders(),
       {R("Orders", "nope", "trim")},
       "column transformation: column \"nope\" does not exist in table \"orders\""},
      {"sha256 on a typed integer",
       Orders(),
       {R("orders", "amount", "sha256")},
       "column transformation: SHA-256 requires a text or binary column for orders.amount"},
      {"rename key",
       Orders(),
       {R("orders", "ID", "rename", "ident")},
       "column transformation: primary key column orders.id cannot be renamed"},
      {"rename foreign-key column",
       Orders(),
       {R("orders", "customer_id", "rename", "cust")},
       "column transformation: foreign-key column orders.customer_id cannot be renamed"},
      {"omit key",
       Orders(),
       {R("orders", "id", "omit")},
       "column transformation: primary key column orders.id cannot be omitted"},
      {"omit foreign-key column",
       Orders(),
       {R("orders", "customer_id", "omit")},
       "column transformation: foreign-key column orders.Customer_ID cannot be omitted"},
      {"earlier column renamed onto a later one",
       Orders(),
       {R("orders", "email", "rename", "NAME")},
       "column transformation: target column \"name\" collides between orders.email and orders.name"},
      {"later column renamed onto an earlier one",
       Orders(),
       {R("orders", "name", "rename", "Email")},
       "column transformation: target column \"Email\" collides between orders.email and orders.name"},
      {"collision before a later omitted key",
       std::make_shared<const driver::TableSchema>(later),
       {R("t", "a", "rename", "b"), R("t", "k", "omit")},
       "column transformation: target column \"b\" collides between t.a and t.b"},
  };
  for (const Case& c : cases) {
    // The recipes are passed unvalidated, since building the plan runs the recipe checks itself.
    auto r = BuildColumnTransformPlan(c.schema, c.recipes);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.what;
  }
}

// The one recipe given names another table, so it must be accepted and have no effect on this
// plan.
TEST(ColumnTransformPlanBuild, NoRecipeKeepsTheTable) {
  auto source = Orders();
  auto plan = BuildColumnTransformPlan(source, std::vector{R("other", "x", "omit")});
  CVX_ASSERT_OK(plan);
  EXPECT_EQ((*plan)->SourceSchema, source);
  // The expected schema starts as a copy of the source and is changed just where the plan differs.
  // Any other change the plan made would then show up in the comparison.
  driver::TableSchema want = *source;
  want.PrimaryKeyInferred = false;
  // Index and foreign-key members take the columns' own spelling.
  want.Indexes->at(2).Columns = std::vector<std::string>{"name"};
  want.ForeignKeys->at(0).Columns = std::vector<std::string>{"customer_id"};
  // Comparing the JSON text covers every serialized field at once and gives a readable difference
  // on failure.
  EXPECT_EQ(json::dump((*plan)->TargetSchema->to_json()), json::dump(want.to_json()));
  auto row = (*plan)->ApplyRow({1, 2, "a@b", "Ann", 10, "X"});
  CVX_ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<sql::Value>{1, 2, "a@b", "Ann", 10, "X"}));
}

// Collisions are judged on the final names, not the source names. `name` may become `email`
// because `email` is omitted, and `amount` and `code` may swap names because both recipes apply
// together. Applied one after the other, either rename would clash.
TEST(ColumnTransformPlanBuild, RenamesOmissionsAndProjections) {
  auto source = Orders();
  auto plan = BuildColumnTransformPlan(
      source, std::vector{R("orders", "email", "omit"), R("orders", "name", "rename", " email "),
                          R("orders", "amount", "rename", "code"), R("orders", "code", "rename", "Amount")});
  CVX_ASSERT_OK(plan);
  const ColumnTransformPlan& p = **plan;
  const driver::TableSchema& t = *p.TargetSchema;
  EXPECT_EQ(ColumnNames(t), (std::vector<std::string>{"id", "customer_id", "email", "code", "Amount"}));
  // The type follows the source column, not the name. Position 2 is the former `name`, so it has
  // varchar(50) and not the varchar(100) of the omitted `email`.
  EXPECT_EQ(t.Columns->at(2).DataType, "varchar(50)");
  // The unique index with the omitted column is gone; the others name destination columns.
  ASSERT_EQ(t.Indexes->size(), 2u);
  EXPECT_EQ(t.Indexes->at(0).Name, "pk");
  EXPECT_EQ(t.Indexes->at(1).Name, "ix_name");
  // `ix_name` listed "NAME", which is matched to the column `name` and then written as its new
  // name.
  EXPECT_EQ(*t.Indexes->at(1).Columns, (std::vector<std::string>{"email"}));
  EXPECT_EQ(*t.ForeignKeys->at(0).Columns, (std::vector<std::string>{"customer_id"}));
  // Referenced columns belong to the other table, so this table's recipes leave them alone.
  EXPECT_EQ(*t.ForeignKeys->at(0).ReferencedColumns, (std::vector<std::string>{"id"}));
  EXPECT_FALSE(t.PrimaryKeyInferred);

  struct Name {
    const char* source;
    const char* target;
    bool omitted;
  };
  // Lookups go by source name, trimmed and without regard to case. An omitted column gives an
  // empty target name, and a name the table does not have comes back as itself and is not reported
  // as omitted, so a caller that must tell these apart needs `IsOmitted`.
  for (const Name& n : std::vector<Name>{{"EMAIL ", "", true},
                                         {"Name", "email", false},
                                         {"amount", "code", false},
                                         {" id ", "id", false},
                                         {"unknown", "unknown", false}}) {
    EXPECT_EQ(p.TargetColumnName(n.source), n.target) << n.source;
    EXPECT_EQ(p.IsOmitted(n.source), n.omitted) << n.source;
  }
  // The free functions accept a null plan and then change nothing: the name keeps even its outer
  // spaces, and no column is omitted. Code that may run without a plan can call them directly.
  EXPECT_EQ(TargetColumnName(nullptr, " x "), " x ");
  EXPECT_FALSE(IsOmitted(nullptr, "email"));

  // Six values go in and five come out. "gone" sat in the omitted `email` column, and the rest
  // keep their source order, so they line up with the target column list checked above.
  auto row = p.ApplyRow({1, 2, "gone", "Ann", 10, "X"});
  CVX_ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<sql::Value>{1, 2, "Ann", 10, "X"}));
  // The source description is shared, not copied, and left as it was.
  EXPECT_EQ(p.SourceSchema.get(), source.get());
  // Compared with a newly built table, because a pointer comparison alone would not show a change
  // made through the shared schema.
  EXPECT_EQ(*source, *Orders());

  // Renaming to a different letter case is accepted.
  EXPECT_TRUE(BuildColumnTransformPlan(source, std::vector{R("orders", "code", "rename", "CODE")}).has_value());
}

TEST(ColumnTransformPlanBuild, AfterIndexHints) {
  // The plan is built from the description the hints adjusted: their key is protected, their index projected.
  auto source = std::make_shared<const driver::TableSchema>(
      Table("t", {{"code", "varchar(10)", "string", false, false, true, 10}, {"ref", "varchar(10)", "string"}}));
  // The table starts without indexes or a key. The hint on `code` makes it the primary key and
  // each hint adds an index, which gives the two indexes expected next. Building the plan from
  // `source` instead of `hinted.Schema` would miss both.
  IndexHintResolution hinted =
      ApplyIndexHints(source, std::vector{fixture::HintOn("t", "code", true, true), fixture::HintOn("t", "ref")});
  ASSERT_EQ(hinted.Schema->Indexes->size(), 2u);
  EXPECT_THAT(BuildColumnTransformPlan(hinted.Schema, std::vector{R("t", "code", "rename", "k")}),
              ErrorText("column transformation: primary key column t.code cannot be renamed"));
  EXPECT_THAT(BuildColumnTransformPlan(hinted.Schema, std::vector{R("t", "code", "omit")}),
              ErrorText("column transformation: primary key column t.code cannot be omitted"));
  auto plan = BuildColumnTransformPlan(hinted.Schema, std::vector{R("t", "ref", "rename", "reference")});
  CVX_ASSERT_OK(plan);
  const driver::IndexInfo& added = (*plan)->TargetSchema->Indexes->at(1);
  // The index keeps the name formed from the source column although its member is now `reference`.
  // Renaming a column rewrites index members, not index names.
  EXPECT_EQ(added.Name, "IDX_t_ref");
  EXPECT_EQ(*added.Columns, (std::vector<std::string>{"reference"}));
}

// One column for each value rewrite, plus `k` without a recipe, whose value must pass through and
// also serves as the row's label.
TEST(ColumnTransformRow, ValueRewrites) {
  auto source = std::make_shared<const driver::TableSchema>(Table("t", {{"k", "int", "int64", true},
                                                                        {"tr", "varchar(20)", "string"},
                                                                        {"lo", "text", "string"},
                                                                        {"up", "text", "string"},
                                                                        {"h", "VARCHAR(20)", "string"},
                                                                        {"d", "text", "string"}}));
  auto plan = BuildColumnTransformPlan(
      source, std::vector{R("t", "tr", "trim"), R("t", "lo", "lowercase"), R("t", "up", "uppercase"),
                          R("t", "h", "sha256"), R("t", "d", "default_when_null")});
  CVX_ASSERT_OK(plan);
  // A sha256 recipe rewrites values and leaves the declared type of the target column as it was.
  EXPECT_EQ((*plan)->TargetSchema->Columns->at(4).DataType, "VARCHAR(20)");
  // The expected digest comes from the library's own helper, so the test shows that the value is
  // hashed and written as hex text, not that the algorithm itself is right.
  const std::string digest = sha256_hex("secret");
  struct Case {
    std::vector<sql::Value> in;
    std::vector<sql::Value> want;
  };
  // Row 1 trims a no-break space, an em space and a newline but keeps the inner space, maps case
  // beyond ASCII, and replaces the null in `d` by the empty default. Row 2 keeps nulls under the
  // other kinds and hashes bytes to the same digest as equal text. Rows 3 and 4 pass numbers
  // through every rewrite unchanged, 42 in the sha256 column included, and show that an empty text
  // or byte string is not null, so no default replaces it.
  const std::vector<Case> cases = {
      {{1, "\u00a0 x y\u2003\n", "ÉCOLE Ǆ", "rue é ǆ", "secret", nullptr},
       {1, "x y", "école ǆ", "RUE É Ǆ", digest, ""}},
      {{2, nullptr, nullptr, nullptr, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, ""},
       {2, nullptr, nullptr, nullptr, digest, ""}},
      {{3, 5, 6, 7, nullptr, Bytes{}}, {3, 5, 6, 7, nullptr, Bytes{}}},
      {{4, "", "", "", 42, "kept"}, {4, "", "", "", 42, "kept"}},
      // Letters without a one-to-one upper case stay as they are.
      {{5, "a", "ẞ", "straße ﬀ", nullptr, "x"}, {5, "a", "ß", "STRAßE ﬀ", nullptr, "x"}},
  };
  for (const Case& c : cases) {
    auto row = (*plan)->ApplyRow(c.in);
    CVX_ASSERT_OK(row);
    EXPECT_EQ(*row, c.want) << sql::to_string(c.in[0]);
  }
  EXPECT_EQ(digest.size(), 64u);

  // A row must have exactly as many values as the source has columns, here 6. Values are matched
  // to columns by position, so both a short and a long row are refused.
  auto shortRow = (*plan)->ApplyRow({1, 2});
  EXPECT_THAT(shortRow, ErrorText("column transformation: source row has 2 values, want 6 for table \"t\""));
  auto longRow = (*plan)->ApplyRow({1, 2, 3, 4, 5, 6, 7});
  EXPECT_THAT(longRow, ErrorText("column transformation: source row has 7 values, want 6 for table \"t\""));
  // A default-constructed plan has no schema to measure a row against. Even an empty row gives an
  // error, not an empty result.
  auto unbuilt = ColumnTransformPlan{}.ApplyRow({});
  EXPECT_THAT(unbuilt, ErrorText("column transformation: plan is not initialized"));
}

// The type check refuses columns known to be neither text nor binary, such as the int64 `amount`
// above. An unknown type passes.
TEST(ColumnTransformRow, Sha256OnUntypedColumn) {
  // A column with no known type accepts the digest; a typed binary one too.
  auto source =
      std::make_shared<const driver::TableSchema>(Table("t", {{"raw", "", ""}, {"bin", "varbinary(16)", "[]byte"}}));
  auto plan = BuildColumnTransformPlan(source, std::vector{R("t", "raw", "sha256"), R("t", "bin", "sha256")});
  CVX_ASSERT_OK(plan);
  // Empty input is still a value: both the empty text and the empty byte string give the digest of
  // zero bytes, unlike a null, which stays null.
  auto row = (*plan)->ApplyRow({"", Bytes{}});
  CVX_ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<sql::Value>{sha256_hex(""), sha256_hex("")}));
}

}  // namespace
}  // namespace cvx::transfer
