// Destination DDL: the dialect of an engine, the rendering of a destination table reference, and the
// foreign-key statements added once every table is loaded.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"

namespace cvx::ddl {

// The destination dialect of an engine: "neon" and "supabase" give "postgresql"; the seven destination
// names give themselves; anything else ("hfsql" included) fails with "ddl: unsupported target SGBD %q".
Result<target::Dialect> ddlDialect(const domain::SGBDType& sgbd);

// The quoted table name of a reference for `dialect`; fails with "ddl: target object is invalid: %w" for an
// invalid reference and "ddl: render target object: %w" for one made for another dialect.
Result<std::string> renderObject(const target::ObjectRef& ref, const target::Dialect& dialect);

// The ALTER TABLE statements adding `foreignKeys` to `childTable` (in `ns` when not empty), in list order:
// one FOREIGN KEY statement per usable key, followed by a UNIQUE one for a "one_to_one" relation. Keys
// without columns, with a column-count mismatch or without a referenced table are skipped; actions outside
// CASCADE, RESTRICT, SET NULL, NO ACTION and SET DEFAULT are dropped (RESTRICT too on Firebird). Unnamed keys
// are named "FK_<table>_<columns>"; Firebird names are shortened. Nothing on "hfsql". Never fails.
std::vector<std::string> GenerateForeignKeyStatementsInNamespace(const domain::SGBDType& sgbd, std::string_view ns,
                                                                 std::string_view childTable,
                                                                 std::span<const driver::ForeignKeyInfo> foreignKeys);

}  // namespace cvx::ddl
