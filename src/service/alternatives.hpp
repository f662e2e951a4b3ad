// The destination types offered beside a proposed type in the type analysis: lists by SQL class and
// destination engine, lists by HFSQL category, a catalogue per destination and the identifier lists of a
// field role. The lists are constants; every function returns a new list the caller may change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analyzer/schema/schema.hpp"
#include "driver/driver.hpp"

namespace cvx::service {

using analyzer::schema::TargetDB;

// Each entry trimmed of white space; empty entries and entries whose upper-case form was already met are
// dropped; the rest keep their own case, in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values);

// The role list, then the alternatives, through uniqueStrings.
std::vector<std::string> mergeAlternatives(const std::vector<std::string>& roleList,
                                           const std::vector<std::string>& alternatives);

// The list for a SQL class on a destination engine type name (exact), the mapped type first; only
// MaxLength, Precision and Scale of the completed column are read. Always cleaned by uniqueStrings.
std::vector<std::string> destinationAlternatives(std::string_view sqlClass, std::string_view targetSGBD,
                                                 std::string_view mappedType, const driver::ColumnInfo& col);

// The fixed list of an incompatible HFSQL category on a destination, as it stands; for "unknown" the
// destination's catalogue (SQLite: its short list).
std::vector<std::string> getAlternatives(std::string_view category, std::string_view target);

// The common types of a destination other than "SQLite" (MySQL's for any name it does not know).
std::vector<std::string> fullTypeCatalog(std::string_view target);

// The identifier or key types of a field role ("pk", "auto" or "fk") on a destination. Identity clauses
// appear only where the destination writes them in the type; elsewhere plain integer types are listed and
// the generators add the identity themselves.
std::vector<std::string> getFieldRoleAlternatives(std::string_view role, std::string_view target);

}  // namespace cvx::service
