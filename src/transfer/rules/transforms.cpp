// Column transformations: recipe checks, the per-table plan and the row rewrite.
#include "transfer/rules/transforms.hpp"

#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/rules/detail/lists.hpp"

namespace cvx::transfer {

namespace {

using Kind = domain::ColumnTransformationKind;

// The name trimmed of white space, under simple case folding (each character replaced by the least member
// of its folding orbit): the key of every name lookup here, equal exactly when the names are equal
// ignoring case.
std::string normalizedColumnName(std::string_view name) {
  // Trimming comes before folding, so " Email " and "EMAIL" share one key. The result is for
  // lookup only; names shown or written keep their own spelling.
  name = unicode::trim_space(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [cp, n] = unicode::decode_rune(name, i);
    i += n;
    char32_t r = cp < 0 ? unicode::kReplacement : static_cast<char32_t>(cp);
    char32_t least = r;
    // simple_fold steps through the characters that differ only in case and comes back to the
    // start, which ends the loop. For "k" it visits the Kelvin sign and "K", and the least of the
    // three, "K", goes into the key whichever of them the name used.
    for (char32_t f = unicode::simple_fold(r); f != r; f = unicode::simple_fold(f)) least = std::min(least, f);
    unicode::append_utf8(out, least);
  }
  return out;
}

// Tells a described column from one that carries a name alone. The check made without a table
// passes such a bare column, so a missing type must not count as a wrong one.
bool hasColumnType(const driver::ColumnInfo& col) {
  return !unicode::trim_space(col.DataType).empty() || !col.GoType.empty();
}

// Matches by substring, so "varchar(40)", "longtext", "varbinary" and "bytea" all qualify without
// listing each engine's types. GoType is only a second chance and is compared exactly.
bool isTextColumn(const driver::ColumnInfo& col) {
  std::string t = unicode::to_lower(unicode::trim_space(col.DataType));
  for (std::string_view w : {"char", "text", "string", "clob", "binary", "blob", "byte", "[]uint8"})
    if (t.find(w) != std::string::npos) return true;
  return col.GoType == "string" || col.GoType == "[]byte";
}

// The kind rule; `table` is printed as the recipe writes it, the column by its name.
Result<void> validateColumnTransformation(const domain::ColumnTransformation& recipe, std::string_view table,
                                          const driver::ColumnInfo& col) {
  const Kind& k = recipe.Kind;
  if (k == Kind::Keep || k == Kind::Omit || k == Kind::Trim || k == Kind::Lowercase || k == Kind::Uppercase ||
      k == Kind::DefaultWhenNull)
    return {};
  // Rename is the one kind that needs a second field. DefaultWhenNull is accepted above with any
  // default, the empty text included.
  if (k == Kind::Rename) {
    if (unicode::trim_space(recipe.TargetColumn).empty())
      return fail(errorf("column transformation: rename for %s.%s requires a target column", table, col.Name));
    return {};
  }
  if (k == Kind::SHA256) {
    // An unknown type passes here. BuildColumnTransformPlan runs the same rule again with the real
    // column, and that is where a SHA-256 recipe on an integer column is refused.
    if (hasColumnType(col) && !isTextColumn(col))
      return fail(errorf("column transformation: SHA-256 requires a text or binary column for %s.%s", table, col.Name));
    return {};
  }
  return fail(errorf("column transformation: unsupported kind %q for %s.%s", k.str(), table, col.Name));
}

bool isForeignKeyColumn(const driver::TableSchema& schema, std::string_view name) {
  for (const driver::ForeignKeyInfo& fk : ListOf(schema.ForeignKeys))
    for (const std::string& c : ListOf(fk.Columns))
      if (unicode::equal_fold(c, name)) return true;
  return false;
}

}  // namespace

// Stops at the first problem, in list order. The duplicate test comes last for each recipe, so a
// repeated recipe that is also malformed is reported as malformed.
Result<void> ValidateColumnTransformations(std::span<const domain::ColumnTransformation> recipes) {
  std::unordered_set<std::string> seen;
  for (const domain::ColumnTransformation& r : recipes) {
    const std::string table = Trimmed(r.TableName);
    if (table.empty()) return fail("column transformation: table name is required");
    const std::string source = Trimmed(r.SourceColumn);
    if (source.empty()) return fail(errorf("column transformation: source column is required for table %q", table));
    // A column with a name and no type lets the kind rule run before any description is known; its
    // type test then has nothing to refuse.
    driver::ColumnInfo nameOnly;
    nameOnly.Name = source;
    CVX_TRY(validateColumnTransformation(r, r.TableName, nameOnly));
    // Both parts are normalised, so a recipe for "Clients"."Email" and one for " clients "."EMAIL"
    // are duplicates even when their kinds differ.
    if (!seen.insert(normalizedColumnName(table) + "." + normalizedColumnName(source)).second)
      return fail(errorf("column transformation: duplicate recipe for %s.%s", table, source));
  }
  return {};
}

namespace {

// Checks the kept destination names and the omitted key columns, in source column order.
Result<void> validateTargetColumnNames(const driver::TableSchema& schema, const ColumnTransformPlan& plan) {
  // Maps a normalised destination name to the source column that took it first, so the error can
  // name both sides of a collision.
  std::unordered_map<std::string, const driver::ColumnInfo*> taken;
  for (const driver::ColumnInfo& col : *schema.Columns) {
    // An omitted column leaves before its name is recorded, which frees that name: with "old"
    // omitted, renaming "tmp" to "old" is accepted.
    if (plan.IsOmitted(col.Name)) {
      if (col.IsPrimaryKey)
        return fail(errorf("column transformation: primary key column %s.%s cannot be omitted", schema.Name, col.Name));
      continue;
    }
    std::string target = plan.TargetColumnName(col.Name);
    // Columns without a rename are entered under their own name too, so renaming "a" to "B"
    // collides with an existing column "b".
    auto [it, inserted] = taken.emplace(normalizedColumnName(target), &col);
    if (!inserted)
      return fail(errorf("column transformation: target column %q collides between %s.%s and %s.%s", target,
                         schema.Name, it->second->Name, schema.Name, col.Name));
  }
  return {};
}

// Has to run before projectForeignKeys, which drops nothing: an omitted member would reach the
// destination key as an empty name.
Result<void> validateOmittedForeignKeys(const driver::TableSchema& schema, const ColumnTransformPlan& plan) {
  for (const driver::ForeignKeyInfo& fk : ListOf(schema.ForeignKeys))
    for (const std::string& c : ListOf(fk.Columns))
      if (plan.IsOmitted(c))
        return fail(errorf("column transformation: foreign-key column %s.%s cannot be omitted", schema.Name, c));
  return {};
}

// An absent list stays absent and an empty one stays empty, so the destination description keeps
// that difference. Callers exclude omitted members beforehand, as those would come out as "".
std::optional<std::vector<std::string>> ProjectNames(const std::optional<std::vector<std::string>>& names,
                                                     const ColumnTransformPlan& plan) {
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(names->size());
  for (const std::string& n : *names) out.push_back(plan.TargetColumnName(n));
  return out;
}

// Indexes with an omitted member are dropped whole; the others take destination member names.
std::optional<std::vector<driver::IndexInfo>> projectIndexes(const driver::TableSchema& schema,
                                                             const ColumnTransformPlan& plan) {
  if (!schema.Indexes) return std::nullopt;
  std::vector<driver::IndexInfo> out;
  for (const driver::IndexInfo& idx : *schema.Indexes) {
    bool dropped = false;
    // One omitted member is enough to drop the index: keeping the rest of a unique index on (a, b)
    // as unique on (a) would refuse rows the source accepts.
    for (const std::string& m : ListOf(idx.Columns)) dropped = dropped || plan.IsOmitted(m);
    if (dropped) continue;
    driver::IndexInfo copy = idx;
    copy.Columns = ProjectNames(idx.Columns, plan);
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::vector<driver::ForeignKeyInfo>> projectForeignKeys(const driver::TableSchema& schema,
                                                                      const ColumnTransformPlan& plan) {
  if (!schema.ForeignKeys) return std::nullopt;
  std::vector<driver::ForeignKeyInfo> out = *schema.ForeignKeys;
  // Only the table's own columns are renamed; the rest of each key is copied as the source has it.
  for (driver::ForeignKeyInfo& fk : out) fk.Columns = ProjectNames(fk.Columns, plan);
  return out;
}

}  // namespace

// Works in three passes: index the columns by normalised name, turn each recipe of this table into
// an entry of the plan, then check the result as a whole and build the destination description. A
// failure at any point returns no plan.
Result<std::shared_ptr<const ColumnTransformPlan>> BuildColumnTransformPlan(
    std::shared_ptr<const driver::TableSchema> schema, std::span<const domain::ColumnTransformation> recipes) {
  if (!schema) return fail("column transformation: source schema is required");
  const driver::TableSchema& s = *schema;
  if (unicode::trim_space(s.Name).empty()) return fail("column transformation: source table name is required");
  CVX_TRY(ValidateColumnTransformations(recipes));

  auto plan = std::make_shared<ColumnTransformPlan>();
  const std::vector<driver::ColumnInfo>& columns = ListOf(s.Columns);
  std::unordered_map<std::string, size_t> positions;
  for (size_t i = 0; i < columns.size(); i++) {
    std::string name = Trimmed(columns[i].Name);
    if (name.empty()) return fail(errorf("column transformation: source table %q contains an unnamed column", s.Name));
    std::string key = normalizedColumnName(name);
    if (!positions.emplace(key, i).second)
      return fail(errorf("column transformation: source table %q contains duplicate column %q", s.Name, name));
    // Every column starts out mapped to its own trimmed name. A rename overwrites the entry later,
    // so TargetColumnName finds an answer for each known column whether or not it has a recipe.
    plan->targetColumnNames.emplace(std::move(key), std::move(name));
  }

  plan->operations.resize(columns.size());
  std::vector<bool> hasRecipe(columns.size(), false);
  const std::string_view table = unicode::trim_space(s.Name);
  for (const domain::ColumnTransformation& r : recipes) {
    if (!unicode::equal_fold(unicode::trim_space(r.TableName), table)) continue;
    const std::string source = Trimmed(r.SourceColumn);
    if (source.empty()) return fail(errorf("column transformation: source column is required for table %q", s.Name));
    auto at = positions.find(normalizedColumnName(source));
    if (at == positions.end())
      return fail(errorf("column transformation: column %q does not exist in table %q", source, s.Name));
    const driver::ColumnInfo& col = columns[at->second];
    if (hasRecipe[at->second])
      return fail(errorf("column transformation: duplicate recipe for %s.%s", s.Name, col.Name));
    // The kind rule runs a second time, now with the column's real type, which the check over the
    // whole list did not have.
    CVX_TRY(validateColumnTransformation(r, r.TableName, col));
    if (r.Kind == Kind::Rename) {
      // The refusal rests on the kind alone: a rename of a key column fails even when the new name
      // equals the old one.
      if (col.IsPrimaryKey)
        return fail(errorf("column transformation: primary key column %s.%s cannot be renamed", s.Name, col.Name));
      if (isForeignKeyColumn(s, col.Name))
        return fail(errorf("column transformation: foreign-key column %s.%s cannot be renamed", s.Name, col.Name));
    }

    hasRecipe[at->second] = true;
    // Keep, Omit and Rename leave the operation at None, because they do not touch values. Omit
    // and Rename work through the name tables instead.
    ColumnTransformPlan::ColumnOp& op = plan->operations[at->second];
    using Op = ColumnTransformPlan::Op;
    if (r.Kind == Kind::Omit) plan->omittedColumns.insert(at->first);
    else if (r.Kind == Kind::Rename) plan->targetColumnNames[at->first] = Trimmed(r.TargetColumn);
    else if (r.Kind == Kind::Trim) op.kind = Op::Trim;
    else if (r.Kind == Kind::Lowercase) op.kind = Op::Lowercase;
    else if (r.Kind == Kind::Uppercase) op.kind = Op::Uppercase;
    else if (r.Kind == Kind::SHA256) op.kind = Op::SHA256;
    else if (r.Kind == Kind::DefaultWhenNull) {
      op.kind = Op::DefaultWhenNull;
      op.defaultValue = r.DefaultValue;
    }
  }

  // Collisions can only be judged once every recipe is in: with "a" renamed to "b" and "b" to "a",
  // a check after the first recipe would refuse a valid swap.
  CVX_TRY(validateTargetColumnNames(s, *plan));
  CVX_TRY(validateOmittedForeignKeys(s, *plan));

  auto target = std::make_shared<driver::TableSchema>();
  target->Name = s.Name;
  if (s.Columns) {
    std::vector<driver::ColumnInfo> kept;
    for (size_t i = 0; i < columns.size(); i++) {
      if (plan->IsOmitted(columns[i].Name)) continue;
      // The copy keeps the type and flags of the source column; only the name is replaced.
      driver::ColumnInfo c = columns[i];
      c.Name = plan->TargetColumnName(columns[i].Name);
      kept.push_back(std::move(c));
      // Records where each kept column comes from. For columns id, tmp, name with tmp omitted the
      // list is {0, 2}, and ApplyRow builds its output in that order.
      plan->sourceIndexes.push_back(i);
    }
    target->Columns = std::move(kept);
  }
  target->Indexes = projectIndexes(s, *plan);
  target->ForeignKeys = projectForeignKeys(s, *plan);
  target->PrimaryKeyInferred = false;
  plan->TargetSchema = std::move(target);
  // `s` and `columns` still refer to this description. Moving the pointer into the plan keeps the
  // object alive, so they stay valid and the plan shares the caller's record.
  plan->SourceSchema = std::move(schema);
  return std::shared_ptr<const ColumnTransformPlan>(std::move(plan));
}

Result<std::vector<sql::Value>> ColumnTransformPlan::ApplyRow(std::vector<sql::Value> values) const {
  // A default-constructed plan has neither schema; only BuildColumnTransformPlan sets both,
  // together with the operations and indexes read below.
  if (!SourceSchema || !TargetSchema) return fail("column transformation: plan is not initialized");
  const size_t want = ListOf(SourceSchema->Columns).size();
  // The loop below indexes `values` by source position without further tests, so a row of another
  // width must be refused here.
  if (values.size() != want)
    return fail(errorf("column transformation: source row has %d values, want %d for table %q", values.size(), want,
                       SourceSchema->Name));
  std::vector<sql::Value> out;
  out.reserve(sourceIndexes.size());
  for (size_t from : sourceIndexes) {
    // Each source position occurs at most once in sourceIndexes, so the value can be changed in
    // place and moved out.
    sql::Value& v = values[from];
    const ColumnOp& o = operations[from];
    switch (o.kind) {
      case Op::None: break;
      case Op::Trim:
        // Text is the only form trimmed or changed in case; nulls, numbers and byte strings go
        // through as they are, even in a column with such a recipe.
        if (auto* s = std::get_if<std::string>(&v)) {
          std::string_view t = unicode::trim_space(*s);
          const size_t lead = t.data() - s->data();
          // The tail is cut first because `lead` counts from the original start. For "  ab " lead
          // is 2 and the trimmed length 2: erase(4) leaves "  ab", then erase(0, 2) leaves "ab".
          s->erase(lead + t.size());
          s->erase(0, lead);
        }
        break;
      case Op::Lowercase:
        if (auto* s = std::get_if<std::string>(&v)) *s = unicode::to_lower(*s);
        break;
      case Op::Uppercase:
        if (auto* s = std::get_if<std::string>(&v)) *s = unicode::to_upper(*s);
        break;
      case Op::SHA256:
        if (auto* s = std::get_if<std::string>(&v)) {
          *s = sha256_hex(*s);
        } else if (auto* b = std::get_if<Bytes>(&v)) {
          // A byte string turns into text here, the hexadecimal digest of its bytes. A null
          // matches neither branch and stays null.
          v.set_text(sha256_hex(std::string_view(reinterpret_cast<const char*>(b->data()), b->size())));
        }
        break;
      case Op::DefaultWhenNull:
        // The default is set as text whatever the column's type. An empty string is not null and
        // keeps its place.
        if (v.is_null()) v.set_text(o.defaultValue);
        break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string ColumnTransformPlan::TargetColumnName(std::string_view name) const {
  std::string key = normalizedColumnName(name);
  // Omission is tested first because an omitted column still has its entry in targetColumnNames,
  // which would otherwise return its old name.
  if (omittedColumns.contains(key)) return "";
  auto it = targetColumnNames.find(key);
  return it == targetColumnNames.end() ? std::string(name) : it->second;
}

bool ColumnTransformPlan::IsOmitted(std::string_view name) const {
  return omittedColumns.contains(normalizedColumnName(name));
}

std::string TargetColumnName(const ColumnTransformPlan* plan, std::string_view name) {
  return plan ? plan->TargetColumnName(name) : std::string(name);
}

bool IsOmitted(const ColumnTransformPlan* plan, std::string_view name) { return plan && plan->IsOmitted(name); }

}  // namespace cvx::transfer
