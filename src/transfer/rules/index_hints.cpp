// Index hints: validation, merging per table, column checks, the primary key and the secondary indexes.
#include "transfer/rules/index_hints.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/rules/detail/lists.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "driver/hfsql/hfsql.hpp"

namespace cvx::transfer {

namespace {

constexpr int kMaxHintColumns = 16;
// Compared with size(), so the limit counts bytes: an accented letter in UTF-8 uses two.
constexpr size_t kMaxHintNameBytes = 255;

constexpr std::string_view kReasonPrimaryIndexed = "c'est la clé primaire de la table : elle est déjà indexée";

bool IsBlank(std::string_view s) { return unicode::trim_space(s).empty(); }

bool NameIn(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (unicode::equal_fold(n, name)) return true;
  return false;
}

// Same length, and every entry of a is some entry of b.
bool sameColumnSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With equal sizes the one-way check below is enough, provided a repeats no name.
  // ValidateIndexHints refuses repeated columns within a hint.
  if (a.size() != b.size()) return false;
  for (const std::string& n : a)
    if (!NameIn(n, b)) return false;
  return true;
}

// a starts with every entry of b, in b's order.
bool prefixEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Keeps a[i] in range below. An empty b is a prefix of any list.
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); i++)
    if (!unicode::equal_fold(a[i], b[i])) return false;
  return true;
}

// Some non-primary index starts with the columns p.
bool leadsWith(const std::vector<driver::IndexInfo>& indexes, const std::vector<std::string>& p) {
  for (const driver::IndexInfo& i : indexes)
    if (!i.IsPrimary && prefixEqual(ListOf(i.Columns), p)) return true;
  return false;
}

// The flagged key columns in column order; without any, the first auto-increment column alone;
// otherwise an empty list, meaning no key.
std::vector<std::string> ImpliedKey(const std::vector<driver::ColumnInfo>& columns) {
  std::vector<std::string> key;
  for (const driver::ColumnInfo& c : columns)
    if (c.IsPrimaryKey) key.push_back(c.Name);
  if (!key.empty()) return key;
  for (const driver::ColumnInfo& c : columns)
    if (c.IsAutoIncr) return {c.Name};
  return key;
}

// Orders with columns A and B gives IDX_Orders_A_B, or UQ_Orders_A_B when unique. The result may
// already be taken, so callers pass it through uniqueName.
std::string hintIndexName(std::string_view table, const std::vector<std::string>& columns, bool unique) {
  return cvx::sprintf("%s_%s_%s", unique ? "UQ" : "IDX", table, join(columns, "_"));
}

// Ignores case. The pointer refers into the schema's own list and lasts only as long as that list
// is unchanged.
const driver::ColumnInfo* findColumn(const driver::TableSchema& schema, std::string_view member) {
  for (const driver::ColumnInfo& c : ListOf(schema.Columns))
    if (unicode::equal_fold(c.Name, member)) return &c;
  return nullptr;
}

// One distinct column list asked for on the table, with the flags of all hints that named it
// combined.
struct mergedHint {
  std::vector<std::string> members;  // trimmed
  bool unique = false;
  bool primary = false;
};

// Keeps the order of first appearance. Lists match only with the same columns in the same order,
// so (a,b) and (b,a) stay two hints.
std::vector<mergedHint> mergeTableHints(std::string_view table, std::span<const domain::IndexHint> hints) {
  std::vector<mergedHint> merged;
  std::vector<std::string> keys;
  for (const domain::IndexHint& h : hints) {
    if (!unicode::equal_fold(unicode::trim_space(h.TableName), table)) continue;
    std::vector<std::string> members = h.Members();
    if (members.empty()) continue;
    for (std::string& m : members) m = Trimmed(m);
    // The NUL separator keeps lists apart that would otherwise join alike, such as (a,bc) and
    // (ab,c). It needs the explicit length 1, since a plain literal would end at the NUL.
    std::string key = unicode::to_lower(join(members, std::string_view("\0", 1)));
    size_t at = 0;
    while (at < keys.size() && keys[at] != key) at++;
    if (at == keys.size()) {
      keys.push_back(std::move(key));
      // A primary hint counts as unique from here on, here and in the merge below, whatever its
      // own unique flag says.
      merged.push_back({std::move(members), h.Unique || h.Primary, h.Primary});
      continue;
    }
    if (h.Unique || h.Primary) merged[at].unique = true;
    if (h.Primary) merged[at].primary = true;
  }
  return merged;
}

// The working state of one resolution. The working description reads through to the source until a list
// is first changed; that list is then copied, so the caller's description is never written.
class hintResolver {
 public:
  // Keeps a reference to the source, which must outlive the resolver. Existing index names are
  // reserved in lower case so that generated names can't differ from them by case alone.
  explicit hintResolver(const driver::TableSchema& source) : src_(source), pkInferred_(source.PrimaryKeyInferred) {
    for (const driver::IndexInfo& i : ListOf(source.Indexes)) used_.insert(unicode::to_lower(i.Name));
  }

  bool Changed() const { return changed_; }
  std::vector<driver::IndexInfo>& Added() { return added_; }

  // The new description: the copied lists, the others copied from the source.
  driver::TableSchema Build() && {
    // Moves the copied lists out, so the resolver must not be used afterwards. A list that was
    // never changed keeps its source state, including being absent.
    driver::TableSchema out;
    out.Name = src_.Name;
    out.Columns = columnsCopied_ ? std::optional(std::move(columns_)) : src_.Columns;
    out.Indexes = indexesCopied_ ? std::optional(std::move(indexes_)) : src_.Indexes;
    out.ForeignKeys = src_.ForeignKeys;
    out.PrimaryKeyInferred = pkInferred_;
    return out;
  }

  // Both methods expect d.Columns to hold the names CheckColumns resolved, and both set d.Status
  // on every path. applyPrimary has to run first, because applySecondary judges coverage against
  // the key then in force.
  void applyPrimary(IndexHintDecision& d);
  void applySecondary(IndexHintDecision& d, bool unique);

 private:
  const std::vector<driver::ColumnInfo>& ViewColumns() const {
    return columnsCopied_ ? columns_ : ListOf(src_.Columns);
  }
  const std::vector<driver::IndexInfo>& ViewIndexes() const { return indexesCopied_ ? indexes_ : ListOf(src_.Indexes); }
  // The first call switches ViewColumns to the copy. A reference taken from the view earlier still
  // points at the source and won't show later changes; the same goes for indexes().
  std::vector<driver::ColumnInfo>& columns() {
    if (!columnsCopied_) {
      columns_ = ListOf(src_.Columns);
      columnsCopied_ = true;
    }
    return columns_;
  }
  std::vector<driver::IndexInfo>& indexes() {
    if (!indexesCopied_) {
      indexes_ = ListOf(src_.Indexes);
      indexesCopied_ = true;
    }
    return indexes_;
  }

  // The members of the first primary index that has members, else the key the columns imply; always on
  // the working description, so it sees this resolution's earlier changes.
  std::vector<std::string> primaryKeyColumns() const {
    for (const driver::IndexInfo& i : ViewIndexes())
      if (i.IsPrimary && !ListOf(i.Columns).empty()) return *i.Columns;
    return ImpliedKey(ViewColumns());
  }

  // Appends "_k" until the name is free, then reserves it: with IDX_T_A taken the result is
  // IDX_T_A_k, and the next request gives IDX_T_A_k_k.
  std::string uniqueName(std::string name) {
    while (used_.contains(unicode::to_lower(name))) name += "_k";
    used_.insert(unicode::to_lower(name));
    return name;
  }

  const driver::TableSchema& src_;
  std::vector<driver::ColumnInfo> columns_;
  std::vector<driver::IndexInfo> indexes_;
  bool columnsCopied_ = false;
  bool indexesCopied_ = false;
  bool pkInferred_ = false;
  bool changed_ = false;
  std::unordered_set<std::string> used_;
  // Filled by applySecondary only: the indexes it created or turned unique. The primary key and
  // the index kept for a former key appear in the rebuilt description but not here.
  std::vector<driver::IndexInfo> added_;
};

// Ends in one of three ways: the key is already the primary key, a declared key wins over the
// file, or the file's key is installed in place of an inferred or absent one.
void hintResolver::applyPrimary(IndexHintDecision& d) {
  const std::vector<std::string>& c = d.Columns;
  // A copy taken before any change, because the steps below clear the flags and indexes it is
  // derived from and still need the former key.
  const std::vector<std::string> p = primaryKeyColumns();
  // Column order is ignored here: a hint (b,a) on a key (a,b) counts as the existing key.
  if (!p.empty() && sameColumnSet(p, c)) {
    d.Status = IndexHintStatus::PrimaryKey;
    d.Reason = kReasonPrimaryIndexed;
    return;
  }
  if (!p.empty() && !src_.PrimaryKeyInferred) {
    d.Status = IndexHintStatus::PrimaryConflict;
    d.Reason = cvx::sprintf(
        "la clé primaire déclarée par la source (%s) fait foi : celle du fichier n'est pas appliquée", join(p, ", "));
    return;
  }

  std::vector<driver::ColumnInfo>& cols = columns();
  // Remembered before the flags are cleared, so that a new single-column key can take over the
  // numbering of the former one.
  bool formerAutoIncr = false;
  if (!p.empty()) {
    d.Reason = cvx::sprintf(
        "la clé primaire (%s) n'était que déduite des données : elle est remplacée par la clé PRIMAIRE du fichier "
        "et reste indexée",
        join(p, ", "));
    for (driver::ColumnInfo& col : cols) {
      if (!NameIn(col.Name, p)) continue;
      formerAutoIncr = formerAutoIncr || col.IsAutoIncr;
      col.IsPrimaryKey = false;
      col.IsAutoIncr = false;
    }
    // Without this the old primary index would be carried into next and stand beside the new one.
    std::erase_if(indexes(), [](const driver::IndexInfo& i) { return i.IsPrimary; });
  } else {
    d.Reason = "la source ne déclare aucune clé primaire : la clé PRIMAIRE du fichier est utilisée";
  }

  for (driver::ColumnInfo& col : cols) {
    // Clears the flag on every column first, so exactly the hint's columns end up flagged; these
    // also become NOT NULL, as a primary key requires.
    col.IsPrimaryKey = false;
    if (NameIn(col.Name, c)) {
      col.IsNullable = false;
      col.IsPrimaryKey = true;
    }
  }
  if (c.size() == 1) {
    for (driver::ColumnInfo& col : cols) {
      if (!unicode::equal_fold(col.Name, c[0])) continue;
      // Numbering is limited to a single int64 column. It is set when the former key had it, when
      // the column itself still has it, or when its name looks like an identifier key. Replacing
      // an inferred auto-increment Id by an int64 Code therefore makes Code auto-increment.
      if (col.GoType == "int64" &&
          (formerAutoIncr || col.IsAutoIncr || driver::IsLikelyIdentifierKey(src_.Name, col.Name)))
        col.IsAutoIncr = true;
      break;
    }
  }

  std::vector<driver::IndexInfo> next;
  for (const driver::IndexInfo& i : ViewIndexes()) {
    // A secondary index on the same columns, in whatever order, is dropped because the new primary
    // key takes its place.
    if (!i.IsPrimary && sameColumnSet(ListOf(i.Columns), c)) continue;
    next.push_back(i);
  }
  driver::IndexInfo pk;
  pk.Name = "PK_" + src_.Name;
  pk.Columns = c;
  pk.IsUnique = true;
  pk.IsPrimary = true;
  next.push_back(std::move(pk));
  // The former key keeps an index unless a secondary one already starts with its columns. The new
  // primary key doesn't count, since leadsWith skips primary indexes: a former key (a) under a new
  // key (a,b) still gets its own index.
  if (!p.empty() && !sameColumnSet(p, c) && !leadsWith(next, p)) {
    driver::IndexInfo former;
    former.Columns = p;
    former.Name = uniqueName(hintIndexName(src_.Name, p, former.IsUnique));
    next.push_back(std::move(former));
  }

  indexes() = std::move(next);
  // The key now comes from the file, so the rebuilt description no longer reports it as deduced
  // from the data.
  pkInferred_ = false;
  changed_ = true;
  d.Status = IndexHintStatus::PrimaryKeyCompleted;
}

// Looks for an index that already covers the columns; failing that, makes an identical plain index
// unique, or adds a new one.
void hintResolver::applySecondary(IndexHintDecision& d, bool unique) {
  const std::vector<std::string>& c = d.Columns;
  const size_t n = c.size();
  const std::vector<driver::IndexInfo>& working = ViewIndexes();
  // Positions below this count exist in the working list; the entry that may be appended to l
  // below does not.
  const size_t workingCount = working.size();
  std::vector<driver::IndexInfo> l = working;
  std::vector<std::string> p = primaryKeyColumns();
  bool hasPrimary = false;
  for (const driver::IndexInfo& i : l) hasPrimary = hasPrimary || i.IsPrimary;
  // A key known only from column flags has no index entry, so a temporary one is added to the
  // local copy for the coverage test. It is never stored in the description.
  if (!p.empty() && !hasPrimary) {
    driver::IndexInfo cmp;
    cmp.Name = "PRIMARY";
    cmp.Columns = std::move(p);
    cmp.IsUnique = true;
    cmp.IsPrimary = true;
    l.push_back(std::move(cmp));
  }

  std::optional<size_t> candidate;
  for (size_t at = 0; at < l.size(); at++) {
    const driver::IndexInfo& i = l[at];
    const std::vector<std::string>& m = ListOf(i.Columns);
    const bool exact = m.size() == n && prefixEqual(m, c);
    // A plain hint is served by any index that starts with its columns, so (a) is covered by
    // (a,b). A unique hint needs a unique index on exactly these columns in this order: uniqueness
    // of (a,b) says nothing about a alone.
    const bool covered = unique ? (i.IsUnique && exact) : prefixEqual(m, c);
    if (covered) {
      d.Status = IndexHintStatus::AlreadyIndexed;
      d.Reason = "un index de la table couvre déjà ces colonnes";
      if (i.IsPrimary) {
        d.Reason = kReasonPrimaryIndexed;
        // Only a one-column hint equal to a one-column key is reported as the key itself. A hint
        // (a) under a key (a,b) stays AlreadyIndexed.
        if (n == 1 && m.size() == 1) d.Status = IndexHintStatus::PrimaryKey;
      }
      return;
    }
    // Only noted, because a later entry may still cover the hint and end the search. With several
    // matches the last one is upgraded.
    if (unique && !i.IsUnique && !i.IsPrimary && exact && at < workingCount) candidate = at;
  }

  d.Status = IndexHintStatus::Create;
  if (candidate) {
    // The position found in l is valid here, since l began as a copy of the working list and
    // indexes() copies in the same order.
    driver::IndexInfo& up = indexes()[*candidate];
    up.IsUnique = true;
    up.AfterLoad = true;
    // Copied after both flags are set, so the plan carries the unique form. The index keeps its
    // existing name.
    added_.push_back(up);
    d.Reason = "l'index existant devient unique (clé unique du fichier)";
  } else {
    driver::IndexInfo idx;
    idx.Name = uniqueName(hintIndexName(src_.Name, c, unique));
    idx.Columns = c;
    idx.IsUnique = unique;
    idx.AfterLoad = unique;
    // Stored by copy first, then moved into added_; the other order would store an emptied index.
    indexes().push_back(idx);
    added_.push_back(std::move(idx));
  }
  changed_ = true;
}

// Steps one decision through its column checks; the status stays empty when every member passed.
void CheckColumns(const domain::SGBDType& sgbd, const driver::TableSchema& schema, const mergedHint& hint,
                  IndexHintDecision& d) {
  // Collects the names as the schema spells them. On a failed check d keeps the names as the hint
  // wrote them.
  std::vector<std::string> names;
  for (const std::string& member : hint.members) {
    const driver::ColumnInfo* col = findColumn(schema, member);
    if (!col) {
      d.Status = IndexHintStatus::UnknownColumn;
      d.Reason = cvx::sprintf("la colonne « %s » n'existe pas dans la table source", member);
      return;
    }
    if (!driver::IsIndexableColumn(*col)) {
      d.Status = IndexHintStatus::NotIndexable;
      d.Reason = cvx::sprintf(
          "la colonne « %s » est un texte long, un mémo ou un binaire : elle ne peut pas être indexée", col->Name);
      return;
    }
    // The source column passed, but its type on the destination may still not be indexable, so the
    // mapped type is checked too.
    std::string mapped = ddl::MapColumnType(sgbd, *col);
    if (!ddl::MappedTypeIndexable(sgbd, mapped)) {
      d.Status = IndexHintStatus::NotIndexable;
      d.Reason = cvx::sprintf("la colonne « %s » est de type %s, que %s ne peut pas indexer", col->Name, mapped,
                              ddl::EngineLabel(sgbd));
      return;
    }
    names.push_back(col->Name);
  }
  // Runs last because the length is judged on the whole key, once every column is known to exist
  // and be indexable.
  ddl::IndexKeyCheck key = ddl::IndexKeyTooLong(sgbd, &schema, names, hint.primary);
  if (key.TooLong) {
    d.Status = IndexHintStatus::NotIndexable;
    d.Reason = cvx::sprintf("la clé est trop longue pour un index %s (environ %d octets, limite %d) : elle est ignorée",
                            ddl::EngineLabel(sgbd), key.Estimate, key.Limit);
    return;
  }
  // Must come before the move below, which empties names. The list has an entry, since
  // mergeTableHints skips hints without members.
  d.Column = names.front();
  d.Columns = std::move(names);
}

domain::SGBDType rulesDestination(const domain::SGBDType& sgbd) {
  return sgbd.empty() ? domain::SGBDType(domain::SGBDType::MariaDB) : sgbd;
}

struct Resolved {
  std::optional<driver::TableSchema> schema;  // set when a hint changed the description
  std::vector<driver::IndexInfo> added;
  std::vector<IndexHintDecision> decisions;
};

// Whether the resolution rebuilds the table's description or only plans the indexes.
enum class hintOutput { planOnly, withSchema };

// Checks every merged hint first, then applies the primary key, then the secondary indexes. With
// no schema, no hints or none for this table the result is empty, and nothing counts as changed.
Resolved resolveIndexHints(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                           std::span<const domain::IndexHint> hints, hintOutput output) {
  Resolved out;
  if (!schema || hints.empty()) return out;
  std::vector<mergedHint> merged = mergeTableHints(schema->Name, hints);
  if (merged.empty()) return out;

  hintResolver r(*schema);
  out.decisions.reserve(merged.size());
  // Decisions are pushed in the order of merged, and the loops below rely on both lists sharing
  // the same index. An empty status means still to be decided.
  for (const mergedHint& h : merged) {
    IndexHintDecision d{schema->Name, h.members.front(), h.members, h.unique, h.primary, {}, {}};
    CheckColumns(sgbd, *schema, h, d);
    out.decisions.push_back(std::move(d));
  }

  std::vector<size_t> primaries;
  // Only primary hints that passed their checks compete. If one of two names an unknown column,
  // the other is applied without a conflict.
  for (size_t i = 0; i < merged.size(); i++)
    if (merged[i].primary && out.decisions[i].Status.empty()) primaries.push_back(i);
  if (primaries.size() > 1) {
    for (size_t i : primaries) {
      out.decisions[i].Status = IndexHintStatus::PrimaryConflict;
      out.decisions[i].Reason = "le fichier désigne plusieurs clés primaires pour cette table : aucune n'est appliquée";
    }
  } else if (primaries.size() == 1) {
    r.applyPrimary(out.decisions[primaries.front()]);
  }

  // Runs after the primary key so that hints see it: once (a) has become the key, a plain hint on
  // (a,b) is still created, while one starting the key is already covered. Primary hints have a
  // status by now and are skipped.
  for (size_t i = 0; i < merged.size(); i++)
    if (out.decisions[i].Status.empty()) r.applySecondary(out.decisions[i], merged[i].unique);

  if (r.Changed()) {
    out.added = std::move(r.Added());
    // The build consumes the resolver, so the added indexes are taken out before it. Planning
    // skips this work.
    if (output == hintOutput::withSchema) out.schema = std::move(r).Build();
  }
  return out;
}

}  // namespace

// Reads the column flags only. Primary indexes in the schema are not consulted, unlike in
// primaryKeyColumns.
std::vector<std::string> expectedPrimaryKey(const driver::TableSchema& schema) {
  return ImpliedKey(ListOf(schema.Columns));
}

json::Json IndexHintDecision::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "table", Table);
  json::put(j, "column", Column);
  json::put(j, "columns", Columns);
  json::put_omitempty(j, "unique", Unique);
  json::put_omitempty(j, "primary", Primary);
  json::put(j, "status", Status);
  json::put_omitempty(j, "reason", Reason);
  return j;
}

Result<IndexHintDecision> IndexHintDecision::from_json(const json::Json& j) {
  IndexHintDecision d;
  CVX_TRY(json::get(j, "table", d.Table));
  CVX_TRY(json::get(j, "column", d.Column));
  CVX_TRY(json::get(j, "columns", d.Columns));
  CVX_TRY(json::get(j, "unique", d.Unique));
  CVX_TRY(json::get(j, "primary", d.Primary));
  CVX_TRY(json::get(j, "status", d.Status));
  CVX_TRY(json::get(j, "reason", d.Reason));
  return d;
}

// Stops at the first invalid hint and names it by its position counted from 1. Tables and columns
// are not looked up here; that is left to CheckColumns.
Result<void> ValidateIndexHints(std::span<const domain::IndexHint> hints) {
  for (size_t i = 0; i < hints.size(); i++) {
    const domain::IndexHint& h = hints[i];
    const size_t n = i + 1;
    const std::vector<std::string> members = h.Members();
    if (IsBlank(h.TableName) || members.empty()) return fail(errorf("index hint %d must name a table and a column", n));
    if (members.size() > size_t(kMaxHintColumns))
      return fail(errorf("index hint %d has more than %d columns", n, kMaxHintColumns));
    if (h.TableName.size() > kMaxHintNameBytes || h.ColumnName.size() > kMaxHintNameBytes)
      return fail(errorf("index hint %d has a table or column name that is too long", n));
    // When both forms are given they must agree, ignoring case and outer spaces: column_name "id"
    // with columns (ID, Date) passes, with (Date, ID) it fails.
    if (!h.Columns.empty() && !IsBlank(h.ColumnName) &&
        !unicode::equal_fold(unicode::trim_space(h.ColumnName), unicode::trim_space(h.Columns.front())))
      return fail(errorf("index hint %d: column_name must be the first of columns", n));
    std::unordered_set<std::string> seen;
    for (const std::string& m : members) {
      if (IsBlank(m)) return fail(errorf("index hint %d must name a table and a column", n));
      if (m.size() > kMaxHintNameBytes)
        return fail(errorf("index hint %d has a table or column name that is too long", n));
      // Compared trimmed and in lower case, so "Id" and " ID" count as the same column.
      if (!seen.insert(unicode::to_lower(unicode::trim_space(m))).second)
        return fail(errorf("index hint %d lists the column %q twice", n, m));
    }
    if (h.Primary && !h.Unique) return fail(errorf("index hint %d: a primary key must be unique", n));
  }
  return {};
}

IndexHintResolution ApplyIndexHintsFor(const domain::SGBDType& sgbd, const SchemaPtr& schema,
                                       std::span<const domain::IndexHint> hints) {
  Resolved r = resolveIndexHints(rulesDestination(sgbd), schema.get(), hints, hintOutput::withSchema);
  IndexHintResolution out;
  // When no hint changed anything the caller gets its own pointer back, not a copy, even if that
  // pointer is null.
  out.Schema = r.schema ? std::make_shared<const driver::TableSchema>(std::move(*r.schema)) : schema;
  out.Added = std::move(r.added);
  out.Decisions = std::move(r.decisions);
  return out;
}

IndexHintResolution ApplyIndexHints(const SchemaPtr& schema, std::span<const domain::IndexHint> hints) {
  return ApplyIndexHintsFor(domain::SGBDType(), schema, hints);
}

IndexHintPlan PlanIndexHintsFor(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                                std::span<const domain::IndexHint> hints) {
  Resolved r = resolveIndexHints(rulesDestination(sgbd), schema, hints, hintOutput::planOnly);
  return {std::move(r.added), std::move(r.decisions)};
}

IndexHintPlan PlanIndexHints(const driver::TableSchema* schema, std::span<const domain::IndexHint> hints) {
  return PlanIndexHintsFor(domain::SGBDType(), schema, hints);
}

}  // namespace cvx::transfer
