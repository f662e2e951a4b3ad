// The two answer forms of a table preview, built from the fetched rows and the table's structure: the typed
// form "typed-v1" (every column described, every cell classified into a kind the interface renders, binary
// cells sniffed and carried as Base64 up to a limit, password columns masked) and the plain form (names and
// one dictionary per row). Everything here is pure and never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "driver/driver.hpp"
#include "services/browsing.hpp"
#include "sql/value.hpp"

namespace cvx::api {

// Media values up to this size are carried as Base64; larger ones are measured and sniffed only.
inline constexpr std::int64_t kPreviewMediaLimitBytes = 2097152;
// Texts of at most this many characters are "short_text".
inline constexpr std::size_t kPreviewShortTextChars = 160;
// MIME sniffing looks at no more than this many leading bytes.
inline constexpr std::size_t kPreviewSniffBytes = 512;

// One fetched row: the values by result column name, or a row whose scan failed.
using rawPreviewRow = services::PreviewRow;

struct PreviewForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_update;  // left out when empty
  std::string on_delete;  // left out when empty
  std::string origin;
  double confidence = 0;  // left out when 0

  json::Json to_json() const;
};

struct PreviewColumn {
  std::string name;
  std::string data_type;
  std::string go_type;
  bool nullable = false;
  std::int64_t max_length = 0;
  std::int64_t precision = 0;
  std::int64_t scale = 0;
  std::vector<std::string> roles;  // "primary_key", "foreign_key", "auto_increment", in that order
  std::vector<PreviewForeignKey> foreign_keys;

  json::Json to_json() const;
};

struct PreviewCellError {
  std::string code;
  std::string message;  // left out when empty

  json::Json to_json() const;
};

struct PreviewMedia {
  std::string MIMEType;  // left out when empty
  std::int64_t SizeBytes = 0;
  std::string Base64;
  bool includeBase64 = false;  // the value is within the media limit

  json::Json to_json() const;
};

struct PreviewCell {
  std::string kind;
  std::string state = "available";    // or "truncated"
  std::optional<std::string> raw;     // absent for null, password and media cells
  std::string source_type;            // the column's DataType
  std::optional<PreviewMedia> media;  // media cells only
  std::optional<PreviewCellError> error;

  json::Json to_json() const;
};

struct TypedPreviewRow {
  std::map<std::string, PreviewCell> cells;  // left out when empty
  std::optional<PreviewCellError> error;     // a row whose scan failed

  json::Json to_json() const;
};

struct TypedTablePreviewResponse {
  std::vector<PreviewColumn> columns;
  std::vector<TypedPreviewRow> rows;

  json::Json to_json() const;  // format, media_limit_bytes, columns, rows, count
};

using PreviewColumnLookup = std::map<std::string, driver::ColumnInfo>;

// The result columns described from the structure (none: every column undescribed), and the structure's
// columns by exact name.
std::pair<std::vector<PreviewColumn>, PreviewColumnLookup> minimalPreviewColumns(const std::vector<std::string>& names,
                                                                                 const driver::TableSchema* schema);
std::vector<TypedPreviewRow> toTypedPreviewRows(const std::vector<rawPreviewRow>& rows,
                                                const std::vector<std::string>& names,
                                                const PreviewColumnLookup& lookup);
// The plain form's rows: one object per row (a failed row as {"_preview_error": "row_scan_failed"}).
json::Json toLegacyPreviewRows(const std::vector<rawPreviewRow>& rows, const std::vector<std::string>& names);

PreviewCell classifyPreviewCell(const sql::Value& value, const driver::ColumnInfo& column);

bool isPasswordColumn(const driver::ColumnInfo& column);
// Trimmed, lower-cased and cut at the first "(" ("VARCHAR(50) " gives "varchar").
std::string normalizePreviewTypeToken(std::string_view type);
// The kind the column's type and value class give, if any.
std::optional<std::string_view> categoryFromMetadata(const driver::ColumnInfo& column);
bool isTextualDataType(std::string_view dataType);
// Valid UTF-8 as it is, otherwise the bytes read as Windows-1252.
std::string decodePreviewTextBytes(std::string_view bytes);
// url, email or json by the text's shape, if any.
std::optional<std::string_view> categoryFromTextHeuristic(std::string_view text);
PreviewCell scalarPreviewCell(std::string_view kind, std::string raw, std::string_view sourceType);
// A value's text: shortest fixed-notation floats, times as "2025-03-07 14:05:09.5 +0000 UTC".
std::string lexicalPreviewRaw(const sql::Value& value);
PreviewCell classifyPreviewMedia(std::string_view bytes, std::string_view dataType);
std::string detectPreviewMIME(std::string_view bytes);
bool isBlockedPreviewMIME(std::string_view type);
// The plain form of a byte value: its text when it looks like text, else Base64 (null above the media limit).
json::Json legacyPreviewBinary(std::string_view bytes);
bool looksLikePreviewText(std::string_view bytes);
// Characters of a text: each UTF-8 sequence one, each byte that starts none one.
std::size_t PreviewCharCount(std::string_view text);

}  // namespace cvx::api
