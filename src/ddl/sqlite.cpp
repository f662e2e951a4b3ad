// SQLite: foreign keys inside CREATE TABLE, an inline AUTOINCREMENT key, Firebird's default normaliser.
#include "base/format.hpp"
#include "convert/text.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

// Supplies the SQLite pieces of table creation, catalogue lookup and table dropping, as overrides
// of the shared generator. Catalogue queries bind the table name as a parameter, while the clauses
// written into CREATE TABLE quote their identifiers. Foreign keys are checked and rendered in
// tableConstraints, which leaves out a referential action it does not recognise but refuses a key
// whose column lists do not pair up. The generator adds no state of its own, and the factory hands
// it out as a shared pointer to const.
std::string sqliteForeignKeyAction(std::string_view action) {
  std::string a = upperTrim(action);
  if (isOneOf(a, {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION", "SET DEFAULT"})) return a;
  return "";
}

// Keeps the order of the names, because a foreign key pairs its columns with the referenced ones
// by position.
std::vector<std::string> quoteSQLiteComponents(std::span<const std::string> names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(convert::QuoteIdentifier(n, "sqlite"));
  return quoted;
}

namespace {

class sqliteDDLGenerator final : public baseDDLGenerator {
 public:
  sqliteDDLGenerator()
      : baseDDLGenerator(domain::SGBDType(domain::SGBDType::SQLite), {.createTable = "CREATE TABLE IF NOT EXISTS ",
                                                                      .firstIdentityOnly = false,
                                                                      .identityIsKey = false,
                                                                      .indexIfNotExists = true,
                                                                      .skipEmptyIndexes = true,
                                                                      .emptyWithDelete = true}) {}

  std::string CatalogSchema(const target::ObjectRef&) const override { return ""; }
  bool FoldsTableNameCase() const override { return true; }
  ForeignKeyChecksSQL ForeignKeyChecks() const override {
    return {"PRAGMA foreign_keys=OFF", "PRAGMA foreign_keys=ON"};
  }

  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT DISTINCT '', m.name, 'table' FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
        "WHERE m.type = 'table' AND lower(f.\"table\") = lower(?) AND lower(m.name) <> lower(?) ORDER BY 2",
        {ref.Name(), ref.Name()}};
  }

  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{"SELECT name, '' FROM pragma_table_info(?) ORDER BY cid", {ref.Name()}};
  }

  // The name is spliced in as given, so it has to arrive ready for use in SQL.
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef&, std::string_view table) const override {
    return std::vector<std::string>{"DROP TABLE IF EXISTS " + std::string(table)};
  }

 private:
  // Only a lone INTEGER key takes AUTOINCREMENT, written inline.
  Identity identityClause(const driver::ColumnInfo& col, std::string_view type, size_t keyCount) const override {
    // SQLite accepts AUTOINCREMENT only after INTEGER PRIMARY KEY, spelled that way, so the type
    // is compared exactly. With keyCount 2 the clause stays empty.
    if (col.IsPrimaryKey && keyCount == 1 && type == "INTEGER") return {" PRIMARY KEY AUTOINCREMENT", true};
    return {};
  }
  std::string columnDefault(const driver::ColumnInfo& col, std::string_view) const override {
    // A generated key takes its value from SQLite, so a source default on it is dropped.
    if (!col.DefaultValue || col.IsAutoIncr) return "";
    std::string d = normalizeFirebirdDefault(*col.DefaultValue);
    return d.empty() ? "" : " DEFAULT " + d;
  }
  // Foreign keys live inside CREATE TABLE.
  Result<std::vector<std::string>> tableConstraints(const driver::TableSchema& schema) const override {
    std::vector<std::string> elements;
    if (!schema.ForeignKeys) return elements;
    for (const driver::ForeignKeyInfo& fk : *schema.ForeignKeys) {
      // A static empty list gives the references below something that outlives the expression when
      // a column list is absent.
      static const std::vector<std::string> none;
      const std::vector<std::string>& fkCols = fk.Columns ? *fk.Columns : none;
      const std::vector<std::string>& refCols = fk.ReferencedColumns ? *fk.ReferencedColumns : none;
      // An absent list counts as empty and fails here, as do two columns against one referenced
      // column. The first bad key fails the whole table.
      if (fkCols.empty() || refCols.size() != fkCols.size() || fk.ReferencedTable.empty())
        return fail(errorf("ddl: invalid SQLite foreign key %q", fk.Name));
      std::string e = "  CONSTRAINT " + quoteIdentifier(fk.Name) + " FOREIGN KEY (" +
                      join(quoteSQLiteComponents(fkCols), ", ") + ") REFERENCES " +
                      quoteIdentifier(fk.ReferencedTable) + " (" + join(quoteSQLiteComponents(refCols), ", ") + ")";
      // " cascade " becomes ON DELETE CASCADE; an unknown action adds nothing, which leaves
      // SQLite's default of NO ACTION.
      if (std::string a = sqliteForeignKeyAction(fk.OnDelete); !a.empty()) e += " ON DELETE " + a;
      if (std::string a = sqliteForeignKeyAction(fk.OnUpdate); !a.empty()) e += " ON UPDATE " + a;
      elements.push_back(std::move(e));
    }
    return elements;
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::SQLite));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newSQLiteDDLGenerator() { return std::make_shared<const sqliteDDLGenerator>(); }

}  // namespace cvx::ddl
