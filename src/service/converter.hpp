// The schema converter: table descriptions read from a live HFSQL source, turned into the HFSQL schema
// analyzer's records so that its type categories and key roles can judge them.
#pragma once

#include <span>

#include "analyzer/schema/schema.hpp"
#include "driver/driver.hpp"

namespace cvx::service {

class SchemaConverter {
 public:
  // One analyzer table per description, in order: columns (type text unchanged, nullability present only
  // when true), indexes (members, primary and unique flags) and one link per foreign key from its first
  // column pair, implicit when the key was inferred. Reads only; never fails.
  analyzer::schema::HfsqlSchema Convert(std::span<const driver::TableSchema> tables) const;
};

}  // namespace cvx::service
