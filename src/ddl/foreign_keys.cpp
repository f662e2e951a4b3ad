// Dialect dispatch, table rendering and the foreign-key statements run after the load.
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "convert/text.hpp"
#include "ddl/ddl.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

// Resolves engine names to dialects, renders table names for the DDL and builds the constraints
// that link tables already created. Each usable foreign key becomes an ALTER TABLE statement,
// followed by a UNIQUE constraint when the relation is one to one. Table and column names take
// separate quoting paths, because Oracle tables keep their case. Incomplete keys are skipped
// without an error, so the result can hold fewer keys than the input.
Result<target::Dialect> ddlDialect(const domain::SGBDType& sgbd) {
  std::string_view s = sgbd;
  if (s == "postgresql" || s == "neon" || s == "supabase") return target::Dialect(target::Dialect::PostgreSQL);
  if (isOneOf(s, {"mysql", "mariadb", "oracle", "sqlite", "firebird", "sqlserver"})) return target::Dialect(s);
  return fail(errorf("ddl: unsupported target SGBD %q", s));
}

Result<std::string> renderObject(const target::ObjectRef& ref, const target::Dialect& dialect) {
  // Validation comes before rendering so that a bad reference and a rendering failure carry
  // different messages.
  if (auto ok = target::ValidateObjectRef(ref); !ok)
    return fail(errorf("ddl: target object is invalid: %w", ok.error()));
  auto text = target::RenderObject(ref, dialect);
  if (!text) return fail(errorf("ddl: render target object: %w", text.error()));
  return text;
}

std::string quoteIdentifiers(const std::vector<std::string>& names, std::string_view sgbd) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  // Order is kept, since the columns of a foreign key pair with the referenced ones by position.
  for (const std::string& n : names) quoted.push_back(convert::QuoteIdentifier(n, sgbd));
  return join(quoted, ", ");
}

std::string quoteForeignKeyTable(std::string_view table, std::string_view sgbd) {
  if (sgbd != "oracle") return convert::QuoteIdentifier(table, sgbd);
  // Oracle tables are created under their own case (see renderObject), unlike the upper-cased identifiers.
  std::string out = "\"";
  for (char c : table) {
    // A quote inside the name is doubled so that it does not end the identifier: a"b becomes
    // "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Namespace and table are quoted apart, so a dot within either name stays part of that name.
std::string quoteForeignKeyTableInNamespace(std::string_view ns, std::string_view table, std::string_view sgbd) {
  std::string t = quoteForeignKeyTable(table, sgbd);
  if (ns.empty()) return t;
  // On Oracle the owner keeps its case as well: renderObject created the table under that exact owner.
  return quoteForeignKeyTable(ns, sgbd) + "." + t;
}

// Only these five actions can enter the statement. Anything else gives an empty string, and the
// caller then writes no clause, leaving the engine's default.
std::string referentialActionClause(std::string_view sgbd, std::string_view action) {
  std::string a = upperTrim(action);
  if (!isOneOf(a, {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION", "SET DEFAULT"})) return "";
  // Firebird has no RESTRICT keyword; without a clause it applies NO ACTION, which also rejects
  // the change.
  if (sgbd == "firebird" && a == "RESTRICT") return "";
  return a;
}

// Adds seven bytes, so a name of 57 bytes or more passes Firebird's 63 and the caller has to
// shorten the result.
std::string firebirdUniqueName(std::string_view name) { return std::string(name) + "_unique"; }

std::vector<std::string> GenerateForeignKeyStatementsInNamespace(const domain::SGBDType& sgbd, std::string_view ns,
                                                                 std::string_view childTable,
                                                                 std::span<const driver::ForeignKeyInfo> foreignKeys) {
  std::vector<std::string> out;
  std::string_view engine = sgbd;
  if (engine == "hfsql" || foreignKeys.empty()) return out;
  const bool firebird = engine == "firebird";
  std::string child = quoteForeignKeyTableInNamespace(ns, childTable, engine);
  for (const driver::ForeignKeyInfo& fk : foreignKeys) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& cols = fk.Columns ? *fk.Columns : none;
    const std::vector<std::string>& refCols = fk.ReferencedColumns ? *fk.ReferencedColumns : none;
    // An absent list counts as empty. Unequal lists cannot be paired, so that key is skipped and
    // the rest go on.
    if (cols.empty() || refCols.size() != cols.size() || fk.ReferencedTable.empty()) continue;

    // An unnamed key on orders over customer_id becomes FK_orders_customer_id.
    std::string name = fk.Name.empty() ? sprintf("FK_%s_%s", childTable, join(cols, "_")) : fk.Name;
    if (firebird) name = shortenFirebirdGeneratedName(name);
    std::string quotedCols = quoteIdentifiers(cols, engine);
    std::string stmt =
        sprintf("ALTER TABLE %s ADD CONSTRAINT %s FOREIGN KEY (%s) REFERENCES %s (%s)", child,
                convert::QuoteIdentifier(name, engine), quotedCols,
                quoteForeignKeyTableInNamespace(ns, fk.ReferencedTable, engine), quoteIdentifiers(refCols, engine));
    if (std::string clause = referentialActionClause(engine, fk.OnDelete); !clause.empty())
      stmt += " ON DELETE " + clause;
    if (std::string clause = referentialActionClause(engine, fk.OnUpdate); !clause.empty())
      stmt += " ON UPDATE " + clause;
    out.push_back(std::move(stmt));

    // A foreign key alone lets many child rows share one parent; the unique constraint over the
    // same columns limits them to one.
    if (fk.RelationType == "one_to_one") {
      std::string unique = firebirdUniqueName(name);
      // The name was shortened once already, but the suffix can take it over the limit again.
      if (firebird) unique = shortenFirebirdGeneratedName(unique);
      out.push_back(sprintf("ALTER TABLE %s ADD CONSTRAINT %s UNIQUE (%s)", child,
                            convert::QuoteIdentifier(unique, engine), quotedCols));
    }
  }
  return out;
}

}  // namespace cvx::ddl
