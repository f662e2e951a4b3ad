// JSON forms of the adapter records: TableSchema, ColumnInfo and IndexInfo under their field names,
// foreign keys and the namespace listing records under snake-case keys.
#include "driver/driver.hpp"

namespace cvx::driver {

using json::get;
using json::get_list;
using json::put;
using json::put_list;
using json::put_omitempty;

namespace {
// Run first by every from_json here, so an array, a string, a number or null ends in this one
// error before any key is looked up.
Result<void> expect_object(const Json& j) {
  if (!j.is_object()) return fail("expected an object");
  return {};
}
}  // namespace

// The keys are case-sensitive and must stay spelled as in from_json below; one renamed on a single
// side would no longer survive a round trip.
Json ColumnInfo::to_json() const {
  Json j = Json::object();
  put(j, "Name", Name);
  put(j, "DataType", DataType);
  put(j, "GoType", GoType);
  put(j, "IsNullable", IsNullable);
  put(j, "IsPrimaryKey", IsPrimaryKey);
  put(j, "IsAutoIncr", IsAutoIncr);
  put(j, "MaxLength", MaxLength);
  put(j, "Precision", Precision);
  put(j, "Scale", Scale);
  put(j, "DefaultValue", DefaultValue);
  // A column without an affinity gets no key at all: its object has ten keys instead of eleven.
  if (!Affinity.empty()) put(j, "Affinity", Affinity);
  return j;
}

// Fills a local record and returns it only after the last read succeeded, so the caller gets a
// whole column or an error, not a half-filled one.
Result<ColumnInfo> ColumnInfo::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  ColumnInfo c;
  CVX_TRY(get(j, "Name", c.Name));
  CVX_TRY(get(j, "DataType", c.DataType));
  CVX_TRY(get(j, "GoType", c.GoType));
  CVX_TRY(get(j, "IsNullable", c.IsNullable));
  CVX_TRY(get(j, "IsPrimaryKey", c.IsPrimaryKey));
  CVX_TRY(get(j, "IsAutoIncr", c.IsAutoIncr));
  CVX_TRY(get(j, "MaxLength", c.MaxLength));
  CVX_TRY(get(j, "Precision", c.Precision));
  CVX_TRY(get(j, "Scale", c.Scale));
  CVX_TRY(get(j, "DefaultValue", c.DefaultValue));
  // Counterpart of the conditional write in to_json: without the key, Affinity keeps its default
  // value.
  if (j.contains("Affinity")) CVX_TRY(get(j, "Affinity", c.Affinity));
  return c;
}

Json IndexInfo::to_json() const {
  Json j = Json::object();
  put(j, "Name", Name);
  put_list(j, "Columns", Columns);
  put(j, "IsUnique", IsUnique);
  put(j, "IsPrimary", IsPrimary);
  put(j, "AfterLoad", AfterLoad);
  put_list(j, "NullableColumns", NullableColumns);
  return j;
}

// Lists go through get_list as they went out through put_list; keep the two paired when a list is
// added.
Result<IndexInfo> IndexInfo::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  IndexInfo i;
  CVX_TRY(get(j, "Name", i.Name));
  CVX_TRY(get_list(j, "Columns", i.Columns));
  CVX_TRY(get(j, "IsUnique", i.IsUnique));
  CVX_TRY(get(j, "IsPrimary", i.IsPrimary));
  CVX_TRY(get(j, "AfterLoad", i.AfterLoad));
  CVX_TRY(get_list(j, "NullableColumns", i.NullableColumns));
  return i;
}

// The two column lists belong together by position: columns [a, b] with referenced_columns [x, y]
// means a refers to x and b to y, so neither may be sorted or filtered alone.
Json ForeignKeyInfo::to_json() const {
  Json j = Json::object();
  put(j, "name", Name);
  put_omitempty(j, "child_table", ChildTable);
  put_list(j, "columns", Columns);
  put(j, "referenced_table", ReferencedTable);
  put_list(j, "referenced_columns", ReferencedColumns);
  put_omitempty(j, "on_update", OnUpdate);
  put_omitempty(j, "on_delete", OnDelete);
  put(j, "origin", Origin);
  put_omitempty(j, "confidence", Confidence);
  put_omitempty(j, "relation_type", RelationType);
  return j;
}

// Keys written through put_omitempty are read with plain get, without the contains test used for
// Affinity, so how an absent key is taken rests on get.
Result<ForeignKeyInfo> ForeignKeyInfo::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  ForeignKeyInfo f;
  CVX_TRY(get(j, "name", f.Name));
  CVX_TRY(get(j, "child_table", f.ChildTable));
  CVX_TRY(get_list(j, "columns", f.Columns));
  CVX_TRY(get(j, "referenced_table", f.ReferencedTable));
  CVX_TRY(get_list(j, "referenced_columns", f.ReferencedColumns));
  CVX_TRY(get(j, "on_update", f.OnUpdate));
  CVX_TRY(get(j, "on_delete", f.OnDelete));
  CVX_TRY(get(j, "origin", f.Origin));
  CVX_TRY(get(j, "confidence", f.Confidence));
  CVX_TRY(get(j, "relation_type", f.RelationType));
  return f;
}

// Nested records keep their own key style, so one document mixes both: the table has "Name" and
// "ForeignKeys", while each foreign key inside has "name" and "referenced_table".
Json TableSchema::to_json() const {
  Json j = Json::object();
  put(j, "Name", Name);
  put_list(j, "Columns", Columns);
  put_list(j, "Indexes", Indexes);
  put_list(j, "ForeignKeys", ForeignKeys);
  put(j, "PrimaryKeyInferred", PrimaryKeyInferred);
  return j;
}

// An error from any read, the nested lists included, fails the whole table; no partial schema is
// returned.
Result<TableSchema> TableSchema::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  TableSchema t;
  CVX_TRY(get(j, "Name", t.Name));
  CVX_TRY(get_list(j, "Columns", t.Columns));
  CVX_TRY(get_list(j, "Indexes", t.Indexes));
  CVX_TRY(get_list(j, "ForeignKeys", t.ForeignKeys));
  CVX_TRY(get(j, "PrimaryKeyInferred", t.PrimaryKeyInferred));
  return t;
}

Json NamespaceInfo::to_json() const {
  Json j = Json::object();
  put(j, "name", Name);
  return j;
}

Result<NamespaceInfo> NamespaceInfo::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  NamespaceInfo n;
  CVX_TRY(get(j, "name", n.Name));
  return n;
}

Json NamespacePageRequest::to_json() const {
  Json j = Json::object();
  put(j, "limit", Limit);
  put_omitempty(j, "cursor", Cursor);
  return j;
}

Result<NamespacePageRequest> NamespacePageRequest::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  NamespacePageRequest r;
  CVX_TRY(get(j, "limit", r.Limit));
  CVX_TRY(get(j, "cursor", r.Cursor));
  return r;
}

// Items goes through put, not put_list as the lists of the other records do, and from_json matches
// it with get; change both sides together.
Json NamespacePage::to_json() const {
  Json j = Json::object();
  put(j, "items", Items);
  put_omitempty(j, "next_cursor", NextCursor);
  return j;
}

Result<NamespacePage> NamespacePage::from_json(const Json& j) {
  CVX_TRY(expect_object(j));
  NamespacePage p;
  CVX_TRY(get(j, "items", p.Items));
  CVX_TRY(get(j, "next_cursor", p.NextCursor));
  return p;
}

}  // namespace cvx::driver
