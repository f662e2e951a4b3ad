// Oracle: defaults rewritten into Oracle functions, text columns spared NOT NULL, NULL-tolerant unique
// indexes, and the PL/SQL blocks that switch triggers, constraints and identities around the load.
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

// The needle must already be lower case, since only the characters of `s` are folded. The result
// is an offset into `s` itself, so a caller can cut the text in its original case. Testing `i +
// needle.size()` against the length, with no subtraction, keeps a needle longer than `s` from
// wrapping the unsigned bound; the loop then simply never runs.
size_t findIgnoringASCIICase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && ascii_lower(s[i + k]) == needle[k]) k++;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Keywords are compared on the lower-cased copy, but the fallback returns the trimmed original, so
// a literal such as 'Abc' keeps its case. An empty result means that no default is to be carried
// over. The order of the tests matters: whole-text matches come first, then the search for an
// embedded clause.
std::string sanitizeOracleDefault(std::string_view value) {
  std::string_view t = trimSpace(value);
  std::string lower = unicode::to_lower(t);
  if (lower == "null") return "";
  // A bit literal becomes a plain number: b'1' has four characters, so the cut takes 4 - 3 = 1
  // character from position 2 and gives 1. The minimum length of three makes sure that the opening
  // and closing quotes are two different characters. An empty or longer bit string, such as
  // b'101', yields no default.
  if (lower.size() >= 3 && lower.starts_with("b'") && lower.ends_with("'")) {
    std::string_view inner = std::string_view(lower).substr(2, lower.size() - 3);
    if (inner == "0" || inner == "1") return std::string(inner);
    return "";
  }
  if (lower == "b'") return "";
  if (isOneOf(lower, {"current_timestamp()", "now()", "current_timestamp", "getdate()"})) return "SYSTIMESTAMP";
  if (isOneOf(lower, {"current_date()", "curdate()", "current_date"})) return "SYSDATE";
  // Oracle has no ON UPDATE clause, so only the part before it is kept and put through the same
  // rules. For CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP the match is at 18, and the recursive
  // call turns the first word into SYSTIMESTAMP. The search runs on `t` because Unicode
  // lower-casing can change byte lengths, and an offset into `lower` might then not fit `t`. The
  // recursion ends because the remaining text is shorter and lies before the first match.
  if (auto p = findIgnoringASCIICase(t, "on update"); p != std::string_view::npos) {
    std::string_view before = trimSpace(t.substr(0, p));
    if (before.empty()) return "";
    return sanitizeOracleDefault(before);
  }
  // These markers are matched anywhere in the text, so a call such as nextval('s'::regclass) is
  // dropped whole and not passed on as an expression.
  if (containsAny(lower, {"auto_increment", "nextval(", ".nextval"})) return "";
  return std::string(t);
}

// Nullability is tested first, so a nullable column stays nullable even if it is flagged as a key.
// Oracle stores an empty string as NULL, so NOT NULL on a text column would reject rows whose
// source value is merely empty; non-nullable key columns keep the constraint regardless.
bool shouldOracleEmitNotNull(const driver::ColumnInfo& col, std::string_view mappedType) {
  if (col.IsNullable) return false;
  if (col.IsPrimaryKey) return true;
  return !isOracleTextType(mappedType);
}

namespace {

// The text that a PL/SQL block compares with catalogue names and runs dynamically.
struct OracleTarget {
  std::string object;  // the rendered, quoted owner and table
  std::string owner;   // literal or SYS_CONTEXT expression
  std::string table;   // literal of the exact table name
};

// Builds a PL/SQL expression, not a finished identifier: `column` is the source text of an
// expression that the block evaluates at run time. A catalogue value A"B comes out as "A""B", and
// the quotes preserve the exact case of the name.
std::string oracleQuoted(const std::string& column) { return "'\"' || REPLACE(" + column + ", '\"', '\"\"') || '\"'"; }

// Constraints switched off before the load, each failure ignored, or back on after it, the failures collected
// into one error.
enum class constraintSwitch { disable, enable };

// The status a switch looks for, the action it runs and whether it reports failures.
struct switchForm {
  std::string_view status, action;
  bool collectFailures;
};
// Each switch selects constraints in the opposite state, so those already in the wanted state are
// left alone.
switchForm formOf(constraintSwitch sw) {
  if (sw == constraintSwitch::disable) return {"ENABLED", "DISABLE", false};
  return {"DISABLED", "ENABLE", true};
}

// The loop over the table's own constraints the switch finds, running its action on each.
std::string ownConstraintsBlock(const OracleTarget& t, constraintSwitch sw) {
  const auto [status, action, collectFailures] = formOf(sw);
  std::string s = collectFailures ? "DECLARE\n  v_failed VARCHAR2(4000);\nBEGIN\n" : "BEGIN\n";
  // The owner is spliced in without quotes of its own because it may be a SYS_CONTEXT call as well
  // as a literal. The types are primary key, unique, foreign key and check.
  s += "  FOR c IN (SELECT constraint_name FROM all_constraints WHERE owner = " + t.owner +
       " AND table_name = " + t.table + " AND constraint_type IN ('P', 'U', 'R', 'C') AND status = '" +
       std::string(status) + "') LOOP\n";
  // Each ALTER runs in a nested block with its own handler, so one failing constraint does not end
  // the loop. The table is known now and goes in as a literal, while the constraint name is known
  // only once the cursor row is read.
  s += "    BEGIN\n      EXECUTE IMMEDIATE " +
       sqlStringLiteral("ALTER TABLE " + t.object + " " + std::string(action) + " CONSTRAINT ") + " || " +
       oracleQuoted("c.constraint_name") + ";\n";
  // `v_failed` starts as NULL, so the first name gets no separator and two failures read as A, B.
  // The list is cut to 2000 characters after each addition, which stops it growing with the number
  // of constraints. The error is raised only after the loop, once every selected constraint has
  // been tried.
  if (collectFailures) {
    s += "    EXCEPTION\n      WHEN OTHERS THEN\n        v_failed := SUBSTR(v_failed || CASE WHEN v_failed IS NOT NULL "
         "THEN ', ' END || c.constraint_name, 1, 2000);\n    END;\n  END LOOP;\n";
    s += "  IF v_failed IS NOT NULL THEN\n    RAISE_APPLICATION_ERROR(-20001, " +
         sqlStringLiteral("constraints not enabled on " + t.object + ": ") + " || v_failed);\n  END IF;\nEND;";
  } else {
    s += "    EXCEPTION\n      WHEN OTHERS THEN NULL;\n    END;\n  END LOOP;\nEND;";
  }
  return s;
}

// The loop over the foreign keys of any table that reference this table.
std::string referencingKeysBlock(const OracleTarget& t, constraintSwitch sw) {
  const auto [status, action, collectFailures] = formOf(sw);
  std::string s = collectFailures ? "DECLARE\n  v_failed VARCHAR2(4000);\nBEGIN\n" : "BEGIN\n";
  // `c1` is the foreign key and `c2` the key it points to. The join needs both owner and name
  // because constraint names are unique only within one owner. A foreign key from the table to
  // itself matches here as well as in `ownConstraintsBlock`; the status filter skips it if the
  // other block has already switched it.
  s += "  FOR c IN (SELECT c1.owner, c1.table_name, c1.constraint_name FROM all_constraints c1 JOIN all_constraints "
       "c2 ON c1.r_constraint_name = c2.constraint_name AND c1.r_owner = c2.owner WHERE c2.owner = " +
       t.owner + " AND c2.table_name = " + t.table + " AND c1.constraint_type = 'R' AND c1.status = '" +
       std::string(status) + "') LOOP\n";
  // The altered table differs from row to row, so owner, table and constraint are all quoted at
  // run time.
  s += "    BEGIN\n      EXECUTE IMMEDIATE 'ALTER TABLE ' || " + oracleQuoted("c.owner") + " || '.' || " +
       oracleQuoted("c.table_name") + " || " + sqlStringLiteral(" " + std::string(action) + " CONSTRAINT ") + " || " +
       oracleQuoted("c.constraint_name") + ";\n";
  if (collectFailures) {
    s += "    EXCEPTION\n      WHEN OTHERS THEN\n        v_failed := SUBSTR(v_failed || CASE WHEN v_failed IS NOT NULL "
         "THEN ', ' END || c.owner || '.' || c.table_name || '.' || c.constraint_name, 1, 2000);\n    END;\n"
         "  END LOOP;\n";
    s += "  IF v_failed IS NOT NULL THEN\n    RAISE_APPLICATION_ERROR(-20001, " +
         sqlStringLiteral("foreign keys referencing " + t.object + " not enabled: ") +
         " || v_failed);\n"
         "  END IF;\nEND;";
  } else {
    s += "    EXCEPTION\n      WHEN OTHERS THEN NULL;\n    END;\n  END LOOP;\nEND;";
  }
  return s;
}

class oracleDDLGenerator final : public baseDDLGenerator {
 public:
  // Oracle's grammar wants DEFAULT ahead of an inline NOT NULL, hence the option.
  oracleDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::Oracle), {.defaultBeforeNotNull = true}) {}

  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema* schema) const override {
    auto t = blockTarget(ref);
    if (!t) return fail(t.error());
    std::vector<std::string> out{"ALTER TABLE " + t->object + " DISABLE ALL TRIGGERS"};
    for (const driver::ColumnInfo* c : identityKeys(schema)) {
      // GENERATED ALWAYS would reject the explicit key values that a load inserts; BY DEFAULT
      // accepts them. The handler ignores a refusal by Oracle, so a column that cannot be modified
      // this way does not stop the preparation.
      out.push_back("BEGIN\n  EXECUTE IMMEDIATE " +
                    sqlStringLiteral("ALTER TABLE " + t->object + " MODIFY " + quoteIdentifier(c->Name) +
                                     " GENERATED BY DEFAULT ON NULL AS IDENTITY") +
                    ";\nEXCEPTION\n  WHEN OTHERS THEN NULL;\nEND;");
    }
    out.push_back(ownConstraintsBlock(*t, constraintSwitch::disable));
    out.push_back(referencingKeysBlock(*t, constraintSwitch::disable));
    return out;
  }

  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema) const override {
    auto t = blockTarget(ref);
    if (!t) return fail(t.error());
    std::vector<std::string> out{"ALTER TABLE " + t->object + " ENABLE ALL TRIGGERS"};
    for (const driver::ColumnInfo* c : identityKeys(schema)) {
      std::string col = quoteIdentifier(c->Name);
      // Moves the identity past the loaded keys: with a highest key of 41, numbering restarts at
      // 42. NVL turns an empty table into 0, and the test then leaves the identity as it is, as it
      // does when no key is positive. The number is concatenated because the statement is built as
      // dynamic DDL. Unlike the step before the load, a failure is reported here, since later
      // inserts could otherwise generate keys that already exist.
      out.push_back("DECLARE\n  v_max NUMBER;\nBEGIN\n  EXECUTE IMMEDIATE " +
                    sqlStringLiteral("SELECT NVL(MAX(" + col + "), 0) FROM " + t->object) +
                    " INTO v_max;\n  IF v_max > 0 THEN\n    EXECUTE IMMEDIATE " +
                    sqlStringLiteral("ALTER TABLE " + t->object + " MODIFY " + col +
                                     " GENERATED BY DEFAULT ON NULL AS IDENTITY (START WITH ") +
                    " || TO_CHAR(v_max + 1) || ')';\n  END IF;\nEXCEPTION\n  WHEN OTHERS THEN\n"
                    "    RAISE_APPLICATION_ERROR(-20001, " +
                    sqlStringLiteral("identity " + col + " of " + t->object + " not resynchronised: ") +
                    " || SQLERRM);\nEND;");
    }
    out.push_back(referencingKeysBlock(*t, constraintSwitch::enable));
    out.push_back(ownConstraintsBlock(*t, constraintSwitch::enable));
    return out;
  }

  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    // DISTINCT folds several foreign keys from the same table into one row, and the NOT condition
    // leaves out references from the table to itself.
    return CatalogQuery{
        "SELECT DISTINCT c.owner, c.table_name, 'table' FROM all_constraints c JOIN all_constraints p "
        "ON p.owner = c.r_owner AND p.constraint_name = c.r_constraint_name "
        "WHERE c.constraint_type = 'R' AND p.owner = :1 AND p.table_name = :2 "
        "AND NOT (c.owner = p.owner AND c.table_name = p.table_name) ORDER BY 1, 2",
        {ref.Namespace(), ref.Name()}};
  }

  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT column_name, '' FROM all_tab_columns WHERE owner = :1 AND table_name = :2 ORDER BY column_id",
        {ref.Namespace(), ref.Name()}};
  }

  Result<DropForm> RecreateDrop(const target::ObjectRef&, std::string_view table) const override {
    std::string t(table);
    // Plain DROP fails while foreign keys still reference the table; the cascade form removes
    // those constraints with it. PURGE bypasses the recycle bin. The table text is inserted as
    // given, so it must arrive already rendered and quoted.
    return DropForm{.drop = "DROP TABLE " + t + " PURGE", .cascade = "DROP TABLE " + t + " CASCADE CONSTRAINTS PURGE"};
  }

  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef&, std::string_view table) const override {
    return std::vector<std::string>{"DROP TABLE " + std::string(table) + " CASCADE CONSTRAINTS PURGE"};
  }

 private:
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" GENERATED BY DEFAULT ON NULL AS IDENTITY"};
  }
  bool notNull(const driver::ColumnInfo& col, std::string_view type) const override {
    return shouldOracleEmitNotNull(col, type);
  }
  std::string columnDefault(const driver::ColumnInfo& col, std::string_view) const override {
    // An Oracle identity column cannot also have a DEFAULT clause, so an auto-increment column
    // never gets one.
    if (!col.DefaultValue || col.IsAutoIncr) return "";
    return defaultClause(sanitizeOracleDefault(*col.DefaultValue));
  }
  // A composite unique index ignores rows where a nullable member is NULL: each member reads NULL then.
  std::string indexMembers(const driver::IndexInfo& idx, std::span<const std::string> members) const override {
    // A CASE without ELSE yields NULL, so when the condition fails every member becomes NULL and
    // Oracle stores no entry for the row. Wrapping only the nullable member would not do: two rows
    // (1, NULL) would still collide on the 1. A single-column index needs no wrapping because its
    // NULL key is already left out.
    std::string condition = members.size() > 1 ? nullableMembersCondition(idx) : "";
    if (condition.empty()) return quoteAll(members);
    std::vector<std::string> wrapped;
    for (const std::string& c : members)
      wrapped.push_back("CASE WHEN " + condition + " THEN " + quoteIdentifier(c) + " END");
    return join(wrapped, ", ");
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::Oracle));
  }

  // The blocks look the table up by the exact owner and name the DDL wrote (the reference's namespace and
  // name, in their own case), falling back to the session's schema when the reference has no owner.
  Result<OracleTarget> blockTarget(const target::ObjectRef& ref) const {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    OracleTarget t;
    t.object = *obj;
    t.owner = ref.Namespace().empty() ? "SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')" : sqlStringLiteral(ref.Namespace());
    t.table = sqlStringLiteral(ref.Name());
    return t;
  }

  // A missing schema or column list gives an empty result, so the callers just emit no identity
  // statements. The pointers refer to elements of the caller's schema and are valid only while
  // that schema lives unchanged.
  static std::vector<const driver::ColumnInfo*> identityKeys(const driver::TableSchema* schema) {
    std::vector<const driver::ColumnInfo*> out;
    if (!schema || !schema->Columns) return out;
    for (const driver::ColumnInfo& c : *schema->Columns)
      if (c.IsAutoIncr && c.IsPrimaryKey) out.push_back(&c);
    return out;
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newOracleDDLGenerator() { return std::make_shared<const oracleDDLGenerator>(); }

}  // namespace cvx::ddl
