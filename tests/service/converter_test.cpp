// The schema converter: what each description field becomes, and what is never carried.
#include <gtest/gtest.h>

#include "service/converter.hpp"

namespace cvx::service {
namespace {

namespace aschema = analyzer::schema;

// An empty input must also leave the metadata absent, not present and empty.
TEST(SchemaConverter, EmptyListGivesNoTable) {
  EXPECT_TRUE(SchemaConverter{}.Convert({}).Tables.empty());
  EXPECT_FALSE(SchemaConverter{}.Convert({}).Metadata.has_value());
}

TEST(SchemaConverter, CarriesColumnsIndexesAndFirstColumnLinks) {
  driver::TableSchema t;
  t.Name = "orders";
  // Length, precision and the key flags are filled in on purpose: the checks below show that they
  // do not reach the converted column.
  driver::ColumnInfo id{.Name = "id",
                        .DataType = "Identifiant automatique 8",
                        .IsNullable = false,
                        .IsPrimaryKey = true,
                        .IsAutoIncr = true,
                        .MaxLength = 8,
                        .Precision = 19};
  driver::ColumnInfo note{.Name = "note", .DataType = "Mémo texte", .IsNullable = true};
  t.Columns = std::vector{id, note};
  t.Indexes = std::vector<driver::IndexInfo>{
      {.Name = "pk", .Columns = std::vector<std::string>{"id"}, .IsUnique = true, .IsPrimary = true},
      {.Name = "ix", .Columns = std::vector<std::string>{"Note"}}};
  // ChildTable differs from the table's own name, and there are two column pairs, so the test can
  // tell which name and which pair are used.
  driver::ForeignKeyInfo composite{.Name = "fk_c",
                                   .ChildTable = "other",
                                   .Columns = std::vector<std::string>{"a", "b"},
                                   .ReferencedTable = "x",
                                   .ReferencedColumns = std::vector<std::string>{"x1", "y1"},
                                   .Origin = "catalog"};
  // This link has no column lists at all, which covers taking the first column where there is
  // none.
  driver::ForeignKeyInfo inferred{.Name = "fk_i", .ReferencedTable = "y", .Origin = "inferred"};
  t.ForeignKeys = std::vector{composite, inferred};
  // Columns, indexes and foreign keys stay unset here and must come out as empty lists.
  driver::TableSchema bare;
  bare.Name = "bare";
  const std::vector<driver::TableSchema> in{t, bare};
  const auto before = in;

  aschema::HfsqlSchema s = SchemaConverter{}.Convert(in);
  // The conversion must leave the caller's descriptions as they were.
  EXPECT_EQ(in, before);
  ASSERT_EQ(s.Tables.size(), 2u);
  const aschema::HfsqlTable& o = s.Tables[0];
  EXPECT_EQ(o.Name, "orders");
  ASSERT_EQ(o.Columns.size(), 2u);
  EXPECT_EQ(o.Columns[0].Type, "Identifiant automatique 8");
  EXPECT_FALSE(o.Columns[0].Nullable.has_value());  // absent, never false
  EXPECT_EQ(o.Columns[1].Nullable, std::optional<bool>(true));
  for (const auto& c : o.Columns) {
    // This holds for "id" too, although it is a primary key with a length of 8.
    EXPECT_FALSE(c.Computed.has_value() || c.Size.has_value() || c.Excluded || c.SimpleKey || c.CompositeKey);
    EXPECT_EQ(c.KeyType, "");
  }
  ASSERT_EQ(o.Indexes.size(), 2u);
  EXPECT_TRUE(o.Indexes[0].Primary && o.Indexes[0].Unique);
  EXPECT_FALSE(o.Indexes[1].Primary || o.Indexes[1].Unique);
  // The column is called "note", but the index keeps its own spelling "Note": names are copied,
  // not matched against the columns.
  EXPECT_EQ(o.Indexes[1].Columns, std::vector<std::string>{"Note"});
  ASSERT_EQ(o.Links.size(), 2u);
  EXPECT_EQ(o.Links[0].FromTable, "orders");  // the description's name, not ChildTable
  // Only the first pair of a composite key is carried: a to x1 is kept, b to y1 is dropped.
  EXPECT_EQ(o.Links[0].FromColumn, "a");
  EXPECT_EQ(o.Links[0].ToTable, "x");
  EXPECT_EQ(o.Links[0].ToColumn, "x1");
  EXPECT_FALSE(o.Links[0].Implicit);
  // Without column lists the link is still kept, with empty names.
  EXPECT_EQ(o.Links[1].FromColumn, "");
  EXPECT_EQ(o.Links[1].ToColumn, "");
  // The origin decides this flag: "inferred" sets it, "catalog" above does not.
  EXPECT_TRUE(o.Links[1].Implicit);
  EXPECT_TRUE(o.Triggers.empty() && o.CompositeKeys.empty());
  EXPECT_TRUE(s.Tables[1].Columns.empty() && s.Tables[1].Indexes.empty() && s.Tables[1].Links.empty());
}

}  // namespace
}  // namespace cvx::service
