// The repair engine of PostgreSQL destinations (also "neon" and "supabase"; its identifier is always
// "postgresql").
//
// It reads a table's facts from the system catalogues (pg_class, pg_attribute, pg_index, pg_constraint,
// pg_depend), plans NUMERIC columns that must become double precision, hands collation changes to the user
// as a script, adds primary keys, indexes and identity numbering, and applies each table's statements in one
// transaction whose lock wait and statement time are limited by SET LOCAL. Every identifier in a statement is
// double-quoted with inner double quotes doubled; catalogue values are bound parameters.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "transfer/repair/repair.hpp"

namespace cvx::transfer {

// The PostgreSQL facts of one table: names of the columns that a view or a generated column uses.
struct postgresFacts {
  std::set<std::string> viewColumns;
  std::set<std::string> generatedDependencies;
};

// The engine value (stateless; the same one for every call), for the registry.
std::shared_ptr<const repairEngine> GetPostgresRepairEngine();

}  // namespace cvx::transfer
