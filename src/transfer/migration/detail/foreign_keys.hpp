// The finding that a foreign key kept back by the MySQL precheck leaves on its table.
#pragma once

#include <string_view>

#include "transfer/repair/mysql_fk_precheck.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// A "foreign_key_refused" finding ("action_required", "open") with the refusal's text and the key's details:
// "namespace", "child_table", "key_name", "columns", "referenced_table", "referenced_columns", "on_delete",
// "on_update" and "reason_codes" (the reasons' codes without repeats, in first-seen order).
TableFinding foreignKeyFinding(std::string_view ns, std::string_view child, const refusedForeignKey& refused);

}  // namespace cvx::transfer
