// The HFSQL type catalogue, its lookups, and the column-name hints for binary payloads and file paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"

namespace cvx::driver {

// The type family of a catalogue entry, read by the DDL mapping.
struct HFSQLCategory {
  std::string value;

  HFSQLCategory() = default;
  HFSQLCategory(std::string_view v) : value(v) {}
  HFSQLCategory(const char* v) : value(v) {}

  static constexpr std::string_view Varchar = "varchar";
  static constexpr std::string_view BigInt = "bigint";
  static constexpr std::string_view Int = "int";
  static constexpr std::string_view Double = "double";
  static constexpr std::string_view Date = "date";
  static constexpr std::string_view Time = "time";
  static constexpr std::string_view DateTime = "datetime";
  static constexpr std::string_view Text = "text";
  static constexpr std::string_view Blob = "blob";
  static constexpr std::string_view Money = "money";
  static constexpr std::string_view Decimal = "decimal";
  static constexpr std::string_view Char = "char";
  static constexpr std::string_view Boolean = "boolean";
  static constexpr std::string_view UUID = "uuid";
  static constexpr std::string_view JSON = "json";

  bool empty() const { return value.empty(); }
  friend bool operator==(const HFSQLCategory& a, const HFSQLCategory& b) { return a.value == b.value; }
  friend bool operator==(const HFSQLCategory& a, std::string_view b) { return a.value == b; }
};

// One row of the catalogue.
struct HFSQLTypeEntry {
  int Code = -1;  // HFSQL type code 0..39; -1 for types without a code of their own
  std::string CanonicalName;
  std::vector<std::string> Names;  // lookup keys, already normalised
  HFSQLCategory Category;
  std::string DataType;  // neutral SQL type text
  std::string GoType;    // value-kind label of ColumnInfo
  std::int64_t MaxLength = 0;
  std::int64_t Precision = 0;
  std::int64_t Scale = 0;
  bool BinaryMemo = false;
  bool Spatial = false;
  bool Legacy = false;
  std::string Notes;
};

// The catalogue's entries in their fixed order.
std::span<const HFSQLTypeEntry> HFSQLTypeCatalog();

// The entry for a type name or code; null when the catalogue has none.
const HFSQLTypeEntry* LookupHFSQLType(std::string_view name);

// Lookup key of a type name: trimmed, lower-cased, cut at "(", trimmed again, French accents stripped.
std::string normalizeHFSQLTypeKey(std::string_view name);
// Replaces the fifteen accented French lower-case letters by their base letter.
std::string stripFrenchAccentsHFSQL(std::string_view text);
// Hint form of a column name: trimmed, lower-cased, accents stripped, "_", "-" and blanks removed.
std::string normalizeHFSQLColumnHint(std::string_view name);
// The words of a column name, split at separators, digit runs and case changes, each in hint form
// ("FichierJoint_2" gives fichier, joint, 2).
std::vector<std::string> hfsqlColumnHintWords(std::string_view name);

// Copies the entry's DataType, GoType, MaxLength, Precision and Scale into the column.
void ApplyHFSQLCatalogEntry(ColumnInfo& col, const HFSQLTypeEntry& entry);
// Completes a column from the catalogue entry of its DataType, keeping its own DataType; false when
// the column is absent or its type unknown.
bool ApplyHFSQLTypeMetadata(ColumnInfo* col);
// The category of the type's entry; empty when the catalogue has none.
HFSQLCategory CategoryForHFSQLType(std::string_view name);

// The name says the column holds a file path or link (whole words: chemin, path, url, lien ...).
bool ColumnNameImpliesFilePath(std::string_view column_name);
// The name says the column holds a binary payload (photo, image, pj, son ...), and no file path.
bool ColumnNameImpliesBinaryMemo(std::string_view column_name);
// The column may hold large binary payloads (by its type, else by its name).
bool ColumnMayCarryLargeBinary(const ColumnInfo& col);

// The column holds booleans: bit, bool, boolean, tinyint(1), or a boolean HFSQL type.
bool IsBooleanColumn(const ColumnInfo& col);

}  // namespace cvx::driver
