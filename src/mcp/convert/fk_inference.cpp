// Foreign keys guessed from names: the candidates of a column name, the variants of a table name, and the
// matching of both with type agreement.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "mcp/convert/meta.hpp"

namespace cvx::mcp::convert {
namespace {

// Empty values are dropped here, so a name made of punctuation alone adds no candidate and is
// never looked up.
void add_unique(std::vector<std::string>& out, std::string value) {
  if (value.empty() || std::find(out.begin(), out.end(), value) != out.end()) return;
  out.push_back(std::move(value));
}

// A byte that is an upper-case letter when read as Latin-1.
bool latin1_upper(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7); }

}  // namespace

std::string identifierKey(std::string_view name) {
  std::string lower = unicode::to_lower(unicode::trim_space(name));
  std::string out;
  // Advances by the byte length of the decoded character, so multi-byte letters are copied whole.
  // A negative cp is left out of the key.
  for (size_t i = 0; i < lower.size();) {
    auto [cp, n] = unicode::decode_rune(lower, i);
    if (cp >= 0 && (unicode::is_letter(static_cast<char32_t>(cp)) || unicode::is_digit(static_cast<char32_t>(cp))))
      out.append(lower, i, n);
    i += n;
  }
  return out;
}

bool isLikelyOwnPrimaryKey(std::string_view table, std::string_view column) {
  std::string c = identifierKey(column);
  std::string t = identifierKey(table);
  // The comparison is exact on the keys: for table Client, ID_Client gives idclient and matches,
  // while for table Clients it does not, since the singular form is not tried here.
  return c == "id" || c == "id" + t || c == t + "id";
}

std::vector<std::string> identifierVariants(std::string_view table) {
  std::string k = identifierKey(table);
  std::vector<std::string> out;
  if (k.empty()) return out;
  add_unique(out, k);
  // The size tests keep a very short name from being cut to almost nothing. The two rules exclude
  // each other: categories gives category and not categorie.
  if (k.ends_with("ies") && k.size() > 3) add_unique(out, k.substr(0, k.size() - 3) + "y");
  else if (k.ends_with("s") && k.size() > 2) add_unique(out, k.substr(0, k.size() - 1));
  return out;
}

std::vector<std::string> foreignKeyTargetCandidates(std::string_view column) {
  // The original case is kept in n because the tests on ID and Id below need it; l serves the
  // tests that ignore case.
  std::string_view n = unicode::trim_space(column);
  std::string l = unicode::to_lower(n);
  std::vector<std::string> out;
  if (l.empty() || l == "id") return out;

  // Without fk_, the third character must be upper-case, so IDClient gives client but idle is not
  // read as a link to "le".
  if (l.starts_with("fk_") && n.size() > 3) {
    add_unique(out, identifierKey(n.substr(3)));
  } else if (n.size() > 2 && ascii_lower(n[0]) == 'i' && ascii_lower(n[1]) == 'd' &&
             latin1_upper(static_cast<unsigned char>(n[2]))) {
    add_unique(out, identifierKey(n.substr(2)));
  }

  if (l.ends_with("_id") && n.size() > 3) {
    add_unique(out, identifierKey(n.substr(0, n.size() - 3)));
  } else if (n.size() >= 3 && (n.ends_with("Id") || n.ends_with("ID"))) {
    add_unique(out, identifierKey(n.substr(0, n.size() - 2)));
  }
  return out;
}

std::string primaryColumn(const TableMeta& table) {
  // Marked columns win over names. With two or more marked, the result is empty even if one is
  // called id, since a single column cannot refer to a composite key.
  const ColumnMeta* marked = nullptr;
  int count = 0;
  for (const auto& c : table.Columns) {
    if (c.IsPrimaryKey) {
      marked = &c;
      ++count;
    }
  }
  if (count == 1) return marked->Name;
  if (count > 1) return "";
  for (const auto& c : table.Columns)
    if (isLikelyOwnPrimaryKey(table.Name, c.Name)) return c.Name;
  return "";
}

std::string normalizeType(std::string_view type) {
  std::string t = unicode::to_lower(unicode::trim_space(type));
  // The words are searched anywhere in the type, integers first: BIGINT becomes integer and
  // varchar(50) becomes string. Other types keep their full text, so decimal(10,2) agrees only
  // with the same spelling.
  for (std::string_view word : {"int", "integer", "bigint", "smallint", "tinyint", "serial", "number"})
    if (t.find(word) != std::string::npos) return "integer";
  for (std::string_view word : {"char", "text", "clob"})
    if (t.find(word) != std::string::npos) return "string";
  return t;
}

bool compatibleTypes(std::string_view a, std::string_view b) {
  std::string na = normalizeType(a);
  // An unknown (empty) type agrees with nothing, not even with another empty one.
  return !na.empty() && na == normalizeType(b);
}

void InferForeignKeys(std::vector<TableMeta>& tables) {
  // Holds table positions, which stay valid because the loops below append keys but never add or
  // remove tables. A variant may belong to several: Client and Clients both claim "client", which
  // makes it ambiguous.
  std::unordered_map<std::string, std::vector<size_t>> by_variant;
  for (size_t i = 0; i < tables.size(); ++i)
    for (auto& v : identifierVariants(tables[i].Name)) by_variant[v].push_back(i);

  for (size_t ti = 0; ti < tables.size(); ++ti) {
    for (size_t ci = 0; ci < tables[ti].Columns.size(); ++ci) {
      const std::string name = tables[ti].Columns[ci].Name;
      const std::string type = tables[ti].Columns[ci].DataType;
      if (tables[ti].Columns[ci].IsPrimaryKey || isLikelyOwnPrimaryKey(tables[ti].Name, name)) continue;
      // Keys added earlier in this run count too, so a second call adds no duplicate for a column
      // already linked.
      const auto& keys = tables[ti].ForeignKeys;
      if (std::any_of(keys.begin(), keys.end(),
                      [&](const ForeignKeyMeta& fk) { return unicode::equal_fold(fk.SourceColumn, name); }))
        continue;

      std::optional<size_t> found;
      // The first candidate held by exactly one table wins; an ambiguous one is passed over for
      // the next. If the chosen table then fails on its id column or type, the remaining
      // candidates are not tried.
      for (const auto& candidate : foreignKeyTargetCandidates(name)) {
        auto it = by_variant.find(candidate);
        if (it != by_variant.end() && it->second.size() == 1) {
          found = it->second.front();
          break;
        }
      }
      if (!found) continue;
      const TableMeta& target = tables[*found];
      std::string referenced = primaryColumn(target);
      if (referenced.empty()) continue;
      // primaryColumn returns a name, so the column is found again for its type. For example,
      // IDClient of type bigint links to Clients.ID of type int, both being integer.
      auto col = std::find_if(target.Columns.begin(), target.Columns.end(),
                              [&](const ColumnMeta& c) { return unicode::equal_fold(c.Name, referenced); });
      if (col == target.Columns.end() || !compatibleTypes(type, col->DataType)) continue;
      ForeignKeyMeta fk{name, target.Name, referenced, std::string(OriginInferred), InferredConfidence};
      tables[ti].ForeignKeys.push_back(std::move(fk));
    }
  }
}

}  // namespace cvx::mcp::convert
