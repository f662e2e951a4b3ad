/*
 * Reports, as blocking findings, what a destination engine could not take from the source's
 * tables: unmapped column types, text keys it cannot index, names too long or no longer distinct,
 * and decimals that are too precise. NameRulesFor turns an engine and its version facts into
 * rules, and DestinationNameFindings applies them to one namespace at a time through NameChecker,
 * which appends to the caller's list. DestinationTypeFindings works without those rules. Lengths
 * and collisions are judged on names as the destination writes them, while messages quote the
 * source's names.
 */
#include "assurance/names.hpp"

#include <charconv>
#include <map>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/types.hpp"
#include "ddl/indexes.hpp"

namespace cvx::assurance {

namespace {

// Counts code points by stepping over the bytes of each one, so "é" in UTF-8 is two bytes but one
// character.
std::int64_t characters(std::string_view s) {
  std::int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += unicode::decode_rune(s, i).second;
  return n;
}

// The leading whole characters of s within n bytes, as PostgreSQL keeps them.
std::string_view cutToBytes(std::string_view s, size_t n) {
  // Past this line s[n] exists. The loop steps back while the first byte left out is a UTF-8
  // continuation byte, so no character is split: with n = 63 and an "é" in bytes 62 and 63, the
  // cut moves to 62.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The result serves as a comparison key and is not shown. Ascii keeps "É" and "é" apart, while
// Lower and Upper make them equal.
std::string folded(std::string_view s, NameFold fold) {
  switch (fold) {
    case NameFold::Ascii: return ascii_lower(s);
    case NameFold::Lower: return unicode::to_lower(s);
    case NameFold::Upper: return unicode::to_upper(s);
    case NameFold::None: break;
  }
  return std::string(s);
}

struct NameKind {
  std::string_view one;   // "Le nom de colonne"
  std::string_view many;  // "Les noms de colonne"
};
constexpr NameKind kTable{"Le nom de table", "Les noms de table"};
constexpr NameKind kColumn{"Le nom de colonne", "Les noms de colonne"};
constexpr NameKind kIndex{"Le nom d'index", "Les noms d'index"};

struct NamedObject {
  std::string source;  // as the source (or the transformation) names it
  std::string dest;    // as the destination statement writes it
  std::string table;   // the finding's table
  std::string column;  // the finding's column, for columns
};

class NameChecker {
 public:
  // Keeps references, so the rules and the list must outlive the checker.
  NameChecker(const DestinationNameRules& rules, std::vector<Finding>& out) : rules_(rules), out_(out) {}

  // One namespace of names: each name over the limit, and each name that meets an earlier one.
  void check(const std::vector<NamedObject>& names, const NameKind& kind, NameFold fold) const {
    // Maps each folded name to the first object that had it. Later ones do not replace it, so "A",
    // "a", "A" under a folding rule give the pairs (0,1) and (0,2).
    std::map<std::string, size_t> seen;
    std::vector<bool> collides(names.size());
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string_view cut = names[i].dest;
      // Where the engine shortens names, they are compared as shortened: two 70-byte names that
      // share their first 63 bytes collide under a limit of 63.
      if (rules_.CutsLongNames && rules_.MaxLength > 0) cut = cutToBytes(cut, static_cast<size_t>(rules_.MaxLength));
      auto [it, fresh] = seen.emplace(folded(cut, fold), i);
      if (fresh) continue;
      collides[it->second] = collides[i] = true;
      pairs.emplace_back(it->second, i);
    }
    // Runs after the first loop because a later name can still mark an earlier one as colliding. A
    // colliding name gets no length finding of its own, as the collision message already states
    // the limit.
    for (size_t i = 0; i < names.size(); ++i)
      if (!collides[i] && tooLong(names[i].dest))
        add("target_name_too_long",
            cvx::sprintf("%s « %s » dépasse la limite de %s : %s", kind.one, names[i].source, rules_.Engine, limit()),
            names[i]);
    for (const auto& [first, second] : pairs) {
      std::string why = limit();
      // Joins the reasons that apply: a limit of 64 characters with folding gives "64 caractères
      // au plus, sans distinction de casse", and folding without a limit gives the last part
      // alone.
      if (fold != NameFold::None) why += why.empty() ? "sans distinction de casse" : ", sans distinction de casse";
      add("target_name_collision",
          cvx::sprintf("%s « %s » et « %s » deviennent un même nom dans %s (%s)", kind.many, names[first].source,
                       names[second].source, rules_.Engine, why),
          names[second]);
    }
  }

  // Public because the decimal check, which is not about names, reports through it too.
  void add(std::string_view code, std::string message, const NamedObject& at) const {
    out_.push_back(Finding{Severity(Severity::Blocker), std::string(code), std::move(message), at.table, at.column});
  }

 private:
  bool tooLong(std::string_view name) const {
    if (rules_.MaxLength <= 0) return false;
    // The unit decides: forty "é" are 80 bytes, over a limit of 63 bytes, but 40 characters,
    // within a limit of 64 characters.
    return (rules_.LengthInBytes ? static_cast<std::int64_t>(name.size()) : characters(name)) > rules_.MaxLength;
  }
  std::string limit() const {
    if (rules_.MaxLength <= 0) return "";
    return cvx::sprintf("%d %s au plus", rules_.MaxLength, rules_.LengthInBytes ? "octets" : "caractères");
  }

  const DestinationNameRules& rules_;
  std::vector<Finding>& out_;
};

bool isDecimalBase(std::string_view base) { return base == "decimal" || base == "numeric" || base == "number"; }

// The precision a decimal type text states ("DECIMAL(30,2)" gives 30); 0 when it states none.
std::int64_t statedPrecision(std::string_view type) {
  // Lower-cased and trimmed because isDecimalBase compares exact lower-case words and from_chars
  // skips no spaces. Parsing stops at the comma, so "NUMBER( 12 , 2)" gives 12; "NUMBER(*,0)",
  // "VARCHAR(30)" and a number too large for 64 bits give 0.
  std::string t = unicode::to_lower(unicode::trim_space(type));
  auto open = t.find('(');
  if (open == std::string::npos) return 0;
  if (!isDecimalBase(unicode::trim_space(std::string_view(t).substr(0, open)))) return 0;
  std::string_view rest = unicode::trim_space(std::string_view(t).substr(open + 1));
  std::int64_t p = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p);
  if (ec != std::errc{} || end == rest.data()) return 0;
  return p;
}

}  // namespace

std::vector<Finding> DestinationTypeFindings(std::span<const driver::TableSchema* const> tables,
                                             const domain::SGBDType& sgbd,
                                             const std::map<std::string, std::vector<ddl::UnsizedTextKey>>& unsized) {
  std::vector<Finding> out;
  const std::string engine = ddl::EngineLabel(sgbd);
  for (const driver::TableSchema* t : tables) {
    // A null table or one without a column list is passed over without a finding.
    if (!t || !t->Columns) continue;
    for (const driver::ColumnInfo& c : *t->Columns) {
      if (ddl::TypeIsMapped(sgbd, c)) continue;
      out.push_back(
          Finding{Severity(Severity::Blocker), "target_type_unmapped",
                  cvx::sprintf("La colonne « %s » est de type « %s », qu'aucune règle ne sait écrire pour %s : "
                               "choisissez son type de destination dans le schéma de transfert",
                               c.Name, c.DataType, engine),
                  t->Name, c.Name});
    }
  }
  for (const auto& [table, keys] : unsized) {
    for (const ddl::UnsizedTextKey& k : keys) {
      // A negative length stands for a value that could not be measured, and it gets its own
      // wording instead of being printed.
      std::string why =
          k.Longest < 0
              ? cvx::sprintf("sa plus longue valeur n'a pas pu être mesurée dans la source")
              : cvx::sprintf("sa plus longue valeur (%d caractères) dépasse les %d caractères qu'un index y accepte",
                             k.Longest, k.LimitChars);
      out.push_back(Finding{Severity(Severity::Blocker), "target_key_unindexable",
                            cvx::sprintf("La colonne « %s » est une clé ou un index de type %s, que %s ne peut pas "
                                         "indexer : %s. Raccourcissez ses valeurs ou retirez-la de la clé et des index",
                                         k.Column, k.MappedType, engine, why),
                            table, k.Column});
    }
  }
  return out;
}

// Reads the leading digits only: "4.0.1" gives 4, and text that starts with a letter gives 0,
// which NameRulesFor treats like version 4 or later.
int FirebirdMajorVersion(std::string_view engineVersion) {
  std::string_view v = unicode::trim_space(engineVersion);
  int major = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc{} || end == v.data() || major < 0) return 0;
  return major;
}

DestinationNameRules NameRulesFor(const domain::SGBDType& sgbd, int firebirdMajor, std::int64_t oracleIdentifierLimit) {
  // An engine that matches no branch keeps the default rules, with only its label set.
  DestinationNameRules r;
  r.Engine = ddl::EngineLabel(sgbd);
  std::string_view s = sgbd;
  if (s == "mysql" || s == "mariadb") {
    // Table names follow the server's file system, so only columns and indexes fold.
    r.MaxLength = 64;
    r.ColumnFold = NameFold::Lower;
  } else if (s == "postgresql" || s == "neon" || s == "supabase") {
    r.MaxLength = 63;
    r.LengthInBytes = true;
    // The server shortens a long name instead of refusing it, so the checker must compare the
    // shortened forms. No fold is set in this branch.
    r.CutsLongNames = true;
    r.SchemaWideIndexNames = true;
  } else if (s == "sqlserver") {
    r.MaxLength = 128;
    r.ColumnFold = r.TableFold = NameFold::Lower;
  } else if (s == "oracle") {
    // A limit passed by the caller wins, for example 30; zero or less falls back to 128.
    r.MaxLength = oracleIdentifierLimit > 0 ? oracleIdentifierLimit : 128;
    r.LengthInBytes = true;
    r.ColumnFold = r.TableFold = NameFold::Upper;
    r.SchemaWideIndexNames = true;
  } else if (s == "firebird") {
    r.SchemaWideIndexNames = true;
    r.LengthInBytes = true;
    // An unknown version, 0, takes the other branch with its wider limits. The major number goes
    // into the label because these limits belong to the version, not to Firebird as a whole.
    if (firebirdMajor > 0 && firebirdMajor < 4) {
      r.Engine = cvx::sprintf("Firebird %d", firebirdMajor);
      r.MaxLength = 31;
      r.MaxDecimalPrecision = 18;
    } else {
      r.MaxLength = 63;
      r.MaxDecimalPrecision = 38;
    }
  } else if (s == "sqlite") {
    // Only ASCII letters fold here, so "É" and "é" remain two names; this branch sets no length
    // limit.
    r.ColumnFold = r.TableFold = NameFold::Ascii;
    r.SchemaWideIndexNames = true;
  }
  return r;
}

std::vector<Finding> DestinationNameFindings(std::span<const driver::TableSchema* const> tables,
                                             const domain::SGBDType& sgbd, const DestinationNameRules& rules) {
  std::vector<Finding> out;
  NameChecker checker(rules, out);
  // Oracle receives every name upper-cased.
  auto written = [&](std::string_view name) {
    // Upper as the column fold marks Oracle, the one engine for which NameRulesFor sets it.
    // Upper-casing comes before the checks because it can change how many bytes a character takes,
    // and that limit is in bytes.
    return rules.ColumnFold == NameFold::Upper ? unicode::to_upper(name) : std::string(name);
  };

  // Table names form one namespace, so they are collected in full and checked once.
  std::vector<NamedObject> tableNames;
  for (const driver::TableSchema* t : tables)
    if (t) tableNames.push_back({t->Name, written(t->Name), t->Name, {}});
  checker.check(tableNames, kTable, rules.TableFold);

  // Gathers index names across tables when the engine keeps them unique per schema, so that equal
  // names on two tables are seen as a collision.
  std::vector<NamedObject> schemaIndexes;
  for (const driver::TableSchema* t : tables) {
    if (!t) continue;
    // Made anew for each table, since two tables may each have a column of the same name.
    std::vector<NamedObject> columns;
    if (t->Columns)
      for (const auto& c : *t->Columns) columns.push_back({c.Name, written(c.Name), t->Name, c.Name});
    checker.check(columns, kColumn, rules.ColumnFold);

    std::vector<NamedObject> indexes;
    if (t->Indexes)
      for (const auto& idx : *t->Indexes) {
        if (idx.IsPrimary) continue;  // created with the table, under a name the destination chooses
        // The name checked is the one built for the destination from the written table name, not
        // the source's, which stays in the message.
        NamedObject o{idx.Name, written(ddl::IndexNameForTable(sgbd, written(t->Name), idx.Name)), t->Name, {}};
        (rules.SchemaWideIndexNames ? schemaIndexes : indexes).push_back(std::move(o));
      }
    // Empty, and so without effect, when index names are schema-wide. Index names fold by the
    // column rule, as they have none of their own.
    checker.check(indexes, kIndex, rules.ColumnFold);

    if (rules.MaxDecimalPrecision > 0 && t->Columns)
      for (const auto& c : *t->Columns) {
        // The type the destination receives; a type that states a smaller precision (a user's type) is taken
        // at its word.
        std::string type = ddl::MapColumnType(sgbd, c);
        std::int64_t p = statedPrecision(type);
        // With a limit of 18, a mapped type stating 38 and a column type stating 15, p becomes 15
        // and nothing is reported. A column type that states no precision gives 0 and leaves the
        // mapped one in force.
        if (std::int64_t stated = statedPrecision(c.DataType); stated > 0 && stated < p) {
          type = std::string(unicode::trim_space(c.DataType));
          p = stated;
        }
        if (p > rules.MaxDecimalPrecision)
          checker.add("target_decimal_precision_unsupported",
                      cvx::sprintf("La colonne « %s » demande %s : %s n'accepte que %d chiffres au plus", c.Name, type,
                                   rules.Engine, rules.MaxDecimalPrecision),
                      NamedObject{c.Name, c.Name, t->Name, c.Name});
      }
  }
  // Must follow the loop, which has to visit every table before the shared index names can be
  // compared.
  checker.check(schemaIndexes, kIndex, rules.ColumnFold);
  return out;
}

}  // namespace cvx::assurance
