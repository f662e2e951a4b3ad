// The generator factory and what the generators share.
#include "base/format.hpp"
#include "convert/text.hpp"
#include "ddl/ddl.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

// Chooses the generator for an engine and supplies the statement text that engines share.
// CreateTable and CreateIndexes are fixed skeletons that call virtual hooks in a set order; an
// engine changes the result by overriding a hook or setting a Form flag. The first error ends the
// call, so no partial list of statements comes back. The class holds only its engine name and
// form, both const. IdentityReseedSQL stands outside it and must run after the rows are loaded,
// because it reads the highest id.
std::string baseDDLGenerator::quoteIdentifier(std::string_view name) const {
  return convert::QuoteIdentifier(name, sgbd.str());
}

std::string baseDDLGenerator::quoteAll(std::span<const std::string> names) const {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ", ";
    out += quoteIdentifier(names[i]);
  }
  return out;
}

Result<std::string> baseDDLGenerator::columnType(const driver::ColumnInfo& col) const {
  // Calls the free function, not the virtual MapColumnType, so overriding that method does not
  // change the types CreateTable writes.
  std::string type = ddl::MapColumnType(sgbd, col);
  if (!IsSingleTypeText(type)) return fail(errorf("ddl: column %q: type %q does not read as one type", col.Name, type));
  return type;
}

// Serves engines whose unique indexes treat NULLs as equal: a filter with this condition keeps
// rows with a NULL member out of the check.
std::string baseDDLGenerator::nullableMembersCondition(const driver::IndexInfo& idx) const {
  if (!idx.IsUnique || !idx.NullableColumns) return "";
  std::vector<std::string> conditions;
  for (const std::string& n : *idx.NullableColumns) conditions.push_back(quoteIdentifier(n) + " IS NOT NULL");
  return join(conditions, " AND ");
}

std::string baseDDLGenerator::columnDefault(const driver::ColumnInfo& col, std::string_view) const {
  // An identity column gets its value from the engine, so a source default on it is dropped.
  if (!hasDefaultText(col.DefaultValue) || col.IsAutoIncr) return "";
  return defaultClause(*col.DefaultValue);
}

std::string baseDDLGenerator::primaryKeyClause(const driver::TableSchema&, std::span<const std::string> keys) const {
  return "  PRIMARY KEY (" + quoteAll(keys) + ")";
}

Result<std::string> baseDDLGenerator::indexName(const target::ObjectRef& ref, const driver::IndexInfo& idx,
                                                std::span<const std::string>) const {
  return IndexNameForTable(sgbd, ref.Name(), idx.Name);
}

Result<std::string> baseDDLGenerator::CreateTable(const target::ObjectRef& ref,
                                                  const driver::TableSchema* schema) const {
  // Must stay first: checkSchema and tableConstraints below dereference the schema.
  auto cols = CVX_TRY(schemaColumns(schema));
  CVX_TRY(checkSchema(*schema));
  const std::string obj = CVX_TRY(object(ref));
  // Counted ahead of the main loop because identityClause has to tell a single-column key from a
  // composite one while the first column is being written.
  size_t keyCount = 0;
  for (const driver::ColumnInfo& c : cols)
    if (c.IsPrimaryKey) keyCount++;
  std::vector<std::string> elements;
  std::vector<std::string> keys;
  const driver::ColumnInfo* identity = nullptr;
  for (const driver::ColumnInfo& c : cols) {
    const std::string type = CVX_TRY(columnType(c));
    std::string e = "  " + quoteIdentifier(c.Name) + " " + type + columnSuffix(c, type);
    Identity id;
    // With firstIdentityOnly, later auto-increment columns are written as plain ones. Without it
    // each gets the clause, and identity ends up at the last.
    if (c.IsAutoIncr && (!identity || !form.firstIdentityOnly)) {
      id = identityClause(c, type, keyCount);
      identity = &c;
    }
    e += id.clause;
    // When the identity clause declares the primary key itself, the column gets no NOT NULL here
    // and is not added to keys below.
    const std::string nn = !id.key && notNull(c, type) ? " NOT NULL" : "";
    const std::string def = columnDefault(c, type);
    // The same column reads DEFAULT 0 NOT NULL or NOT NULL DEFAULT 0, depending on the flag.
    e += form.defaultBeforeNotNull ? def + nn : nn + def;
    if (c.IsPrimaryKey && !id.key) keys.push_back(c.Name);
    elements.push_back(std::move(e));
  }
  // Gives a table without a key its identity column as key. An engine whose identity clause
  // declares the key needs identityIsKey off, since keys is empty then too and the key would be
  // written twice.
  if (keys.empty() && identity && form.identityIsKey) keys.push_back(identity->Name);
  if (!keys.empty()) elements.push_back(primaryKeyClause(*schema, keys));
  std::vector<std::string> constraints = CVX_TRY(tableConstraints(*schema));
  for (std::string& e : constraints) elements.push_back(std::move(e));
  return std::string(form.createTable) + obj + " (\n" + join(elements, ",\n") + "\n)" + std::string(form.tableSuffix);
}

Result<std::vector<std::string>> baseDDLGenerator::CreateIndexes(const target::ObjectRef& ref,
                                                                 std::span<const driver::IndexInfo> indexes) const {
  const std::string obj = CVX_TRY(object(ref));
  const std::string_view exists = form.indexIfNotExists ? "IF NOT EXISTS " : "";
  std::vector<std::string> out;
  for (const driver::IndexInfo& idx : indexes) {
    std::span<const std::string> members = indexColumns(idx);
    // CreateTable has already written the primary key. Memberless indexes are skipped before
    // indexName, so they cannot fail there.
    if (idx.IsPrimary || (form.skipEmptyIndexes && members.empty())) continue;
    const std::string name = CVX_TRY(indexName(ref, idx, members));
    out.push_back(std::string(idx.IsUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + std::string(exists) +
                  quoteIdentifier(name) + " ON " + obj + " (" + indexMembers(idx, members) + ")" + indexSuffix(idx));
  }
  return out;
}

Result<std::string> baseDDLGenerator::TruncateTable(const target::ObjectRef& ref) const {
  auto obj = object(ref);
  if (!obj) return fail(obj.error());
  return (form.emptyWithDelete ? "DELETE FROM " : "TRUNCATE TABLE ") + *obj;
}

// The rendered name is thrown away; rendering serves only to report a bad reference before the
// load starts.
Result<std::vector<std::string>> baseDDLGenerator::PreTransferSQL(const target::ObjectRef& ref,
                                                                  const driver::TableSchema*) const {
  auto obj = object(ref);
  if (!obj) return fail(obj.error());
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> baseDDLGenerator::PostTransferSQL(const target::ObjectRef& ref,
                                                                   const driver::TableSchema*) const {
  // This is a virtual call: an engine that overrides only PreTransferSQL has its version run after
  // the load as well, with a null schema it must tolerate.
  return PreTransferSQL(ref, nullptr);
}

Result<CatalogQuery> baseDDLGenerator::ColumnsQuery(const target::ObjectRef&) const {
  // An engine without its own columns query reports an error here instead of returning an empty
  // query.
  return fail(errorf("unsupported target SGBD %q", sgbd.str()));
}

Result<DropForm> baseDDLGenerator::RecreateDrop(const target::ObjectRef&, std::string_view table) const {
  std::string drop = "DROP TABLE IF EXISTS " + std::string(table);
  // The table text is used as given, so it must arrive quoted. The second form is the same
  // statement with CASCADE added.
  return DropForm{.drop = drop, .cascade = drop + " CASCADE"};
}

Result<std::vector<std::string>> baseDDLGenerator::ResetDrop(const target::ObjectRef&, std::string_view) const {
  return fail(errorf("unsupported target SGBD %q", sgbd.str()));
}

Result<std::span<const driver::ColumnInfo>> schemaColumns(const driver::TableSchema* schema) {
  if (!schema || !schema->Columns || schema->Columns->empty()) return fail("ddl: schema is nil or has no columns");
  // The span views the schema's own vector, so the schema must outlive it.
  return std::span<const driver::ColumnInfo>(*schema->Columns);
}

std::span<const std::string> indexColumns(const driver::IndexInfo& idx) {
  if (!idx.Columns) return {};
  return *idx.Columns;
}

bool hasDefaultText(const std::optional<std::string>& value) { return value && !trimSpace(*value).empty(); }

// Text that does not read as one expression is left out without an error, unlike a bad type, which
// fails the table in columnType.
std::string defaultClause(std::string_view text) {
  if (text.empty() || !IsSingleDefaultExpression(text)) return "";
  return " DEFAULT " + std::string(text);
}

std::string sqlStringLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // O'Brien becomes 'O''Brien'; other characters, backslashes included, are copied unchanged.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::shared_ptr<const DDLGenerator> NewDDLGenerator(const domain::SGBDType& sgbd) {
  std::string_view s = sgbd;
  if (s == "postgresql" || s == "neon" || s == "supabase") return newPostgresDDLGenerator(sgbd);
  if (s == "sqlserver") return newSQLServerDDLGenerator();
  if (s == "oracle") return newOracleDDLGenerator();
  if (s == "firebird") return newFirebirdDDLGenerator();
  if (s == "sqlite") return newSQLiteDDLGenerator();
  if (s == "hfsql") return newHFSQLDDLGenerator();
  // Any name not matched above ends here, not only mysql and mariadb, so an unknown engine is not
  // refused at this point.
  return newMySQLDDLGenerator(sgbd);
}

// Gives at most one statement, for the first auto-increment column. A missing schema, a table
// without such a column, or an engine other than the two families below gives an empty list.
Result<std::vector<std::string>> IdentityReseedSQL(const domain::SGBDType& sgbd, const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema) {
  std::vector<std::string> out;
  if (!schema || !schema->Columns) return out;
  const driver::ColumnInfo* identity = nullptr;
  for (const driver::ColumnInfo& c : *schema->Columns) {
    if (c.IsAutoIncr) {
      identity = &c;
      break;
    }
  }
  if (!identity) return out;
  std::string_view s = sgbd;
  if (s == "postgresql" || s == "neon" || s == "supabase") {
    auto r = renderObject(ref, target::Dialect(target::Dialect::PostgreSQL));
    if (!r) return fail(r.error());
    std::string q = convert::QuoteIdentifier(identity->Name, "postgresql");
    // With a highest id of 42 this is setval(42, true) and the next id is 43; an empty table gives
    // setval(1, false) and starts at 1. GREATEST keeps zero or negative ids from setting a value
    // below 1. The table literal keeps its identifier quotes because PostgreSQL parses it as a
    // name, while the column is taken literally.
    out.push_back("SELECT setval(pg_get_serial_sequence(" + sqlStringLiteral(*r) + ", " +
                  sqlStringLiteral(identity->Name) + "), GREATEST(COALESCE(MAX(" + q + "), 1), 1), MAX(" + q +
                  ") IS NOT NULL) FROM " + *r);
  } else if (s == "sqlserver") {
    auto r = renderObject(ref, target::Dialect(target::Dialect::SQLServer));
    if (!r) return fail(r.error());
    std::string lit = sqlStringLiteral(*r);
    // CHECKIDENT fails on a table without an identity, hence the test. RESEED without a value
    // raises the counter to the column's highest id when it lags behind.
    out.push_back("IF OBJECTPROPERTY(OBJECT_ID(N" + lit + "), 'TableHasIdentity') = 1 DBCC CHECKIDENT (" + lit +
                  ", RESEED)");
  }
  return out;
}

}  // namespace cvx::ddl
