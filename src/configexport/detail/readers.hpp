// Internal: the format-specific halves of Marshal and Unmarshal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "configexport/document.hpp"

namespace cvx::configexport::detail {

// JSON (json_document.cpp). Each step's errors carry the prefix of their step.
std::string writeJSON(const ExportData& data);
// Unpaired \uD800-\uDFFF escapes inside strings: "json structure: ..." errors.
Result<void> validateJSONSurrogatePairs(std::string_view payload);
// Token walk: canonical keys only, no duplicate key in an object, bounded nesting, one value.
Result<void> rejectDuplicateJSONKeys(std::string_view payload);
// Decoding with unknown keys refused: "json unmarshal: ..." errors.
Result<ExportData> decodeJSON(std::string_view payload);
// Version 2 keys in the models and connections of a version 1 document: "json legacy contract: ...".
Result<void> rejectLegacyCurrentFieldsJSON(std::string_view payload);

// YAML (yaml_document.cpp): the structure walk, decoding and the legacy check in one pass over one tree.
std::string writeYAML(const ExportData& data);
Result<ExportData> readYAML(std::string_view payload);

}  // namespace cvx::configexport::detail
