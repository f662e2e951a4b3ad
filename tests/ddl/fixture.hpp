// The tables the generator tests share: customers (a lone identity key) and orders (a composite key with an
// identity member and a nullable member, defaults of each kind, a token column, a unique index over a
// nullable member and a foreign key to customers).
#pragma once

#include <optional>
#include <string>

#include "driver/driver.hpp"

namespace cvx::ddl::fixture {

// The error's text, or "<ok>" for a success.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

inline driver::ColumnInfo Column(const char* name, const char* type, bool nullable, bool key = false,
                                 bool identity = false, std::optional<std::string> def = std::nullopt,
                                 std::int64_t length = 0, std::int64_t precision = 0, std::int64_t scale = 0) {
  driver::ColumnInfo c;
  c.Name = name;
  c.DataType = type;
  c.IsNullable = nullable;
  c.IsPrimaryKey = key;
  c.IsAutoIncr = identity;
  c.DefaultValue = std::move(def);
  c.MaxLength = length;
  c.Precision = precision;
  c.Scale = scale;
  return c;
}

inline driver::IndexInfo Index(const char* name, std::vector<std::string> columns, bool unique, bool primary = false) {
  driver::IndexInfo i;
  i.Name = name;
  i.Columns = std::move(columns);
  i.IsUnique = unique;
  i.IsPrimary = primary;
  i.AfterLoad = unique && !primary;
  return i;
}

inline driver::TableSchema Customers() {
  driver::TableSchema t;
  t.Name = "customers";
  t.Columns = std::vector<driver::ColumnInfo>{Column("id", "int", false, true, true),
                                              Column("name", "varchar", false, false, false, std::nullopt, 100)};
  t.Indexes = std::vector<driver::IndexInfo>{Index("pk_customers", {"id"}, true, true)};
  return t;
}

inline driver::TableSchema Orders() {
  driver::TableSchema t;
  t.Name = "orders";
  t.Columns = std::vector<driver::ColumnInfo>{
      Column("id", "int", false, true, true),
      Column("line", "int", true, true),
      Column("customer_id", "int", false),
      Column("api_token", "varchar", true, false, false, std::nullopt, 64),
      Column("status", "varchar", false, false, false, "'new'", 10),
      Column("active", "tinyint(1)", false, false, false, "1"),
      Column("created", "datetime", true, false, false, "current_timestamp()"),
      Column("amount", "decimal(10,2)", true, false, false, "0", 0, 10, 2),
      Column("note", "text", true, false, false, "  "),
  };
  t.Indexes = std::vector<driver::IndexInfo>{Index("pk", {"id", "line"}, true, true),
                                             Index("ux_ref", {"api_token", "status"}, true),
                                             Index("ix_created", {"created"}, false)};
  driver::ForeignKeyInfo fk;
  fk.Columns = std::vector<std::string>{"customer_id"};
  fk.ReferencedTable = "customers";
  fk.ReferencedColumns = std::vector<std::string>{"id"};
  fk.OnDelete = "cascade";
  t.ForeignKeys = std::vector<driver::ForeignKeyInfo>{fk};
  return t;
}

}  // namespace cvx::ddl::fixture
