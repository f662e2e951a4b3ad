// The engine errors of the client's status vectors.
#include <cstring>

#include "sql/firebird/detail/firebird.hpp"

namespace cvx::sql::detail::fb {

bool network_failure(ISC_STATUS code) {
  switch (code) {
    case 335544721L:  // network error
    case 335544726L:  // read error
    case 335544727L:  // write error
    case 335544741L:  // connection lost
    case 335544528L:  // database shutdown
    case 335544856L:  // attachment shutdown
      return true;
    default: return false;
  }
}

namespace {

constexpr ISC_STATUS kNotValid = 335544347L;            // isc_not_valid: column, value
constexpr ISC_STATUS kForeignKey = 335544466L;          // isc_foreign_key: constraint, table
constexpr ISC_STATUS kCheckConstraint = 335544558L;     // isc_check_constraint: constraint, table
constexpr ISC_STATUS kUniqueKeyViolation = 335544665L;  // isc_unique_key_violation: constraint, table

// A column argument is "TABLE"."COLUMN" on Firebird 3, a bare name before it: the last name, unquoted.
std::string last_name(std::string_view arg) {
  if (arg.size() >= 2 && arg.back() == '"') {
    std::size_t open = arg.rfind('"', arg.size() - 2);
    if (open != std::string_view::npos) return std::string(arg.substr(open + 1, arg.size() - open - 2));
  }
  return std::string(arg);
}

// The GDS codes of the status, first to last, and the names its arguments give apart from the message.
void read_codes(const ISC_STATUS* status, EngineError& e) {
  ISC_STATUS code = 0;
  int arg = 0;
  for (const ISC_STATUS* p = status; *p != isc_arg_end;) {
    const ISC_STATUS type = *p++;
    if (type == isc_arg_gds) {
      code = *p++;
      arg = 0;
      if (code != 0) e.codes.push_back(code);
      continue;
    }
    if (type == isc_arg_warning) break;
    std::string_view text;
    if (type == isc_arg_string || type == isc_arg_interpreted || type == isc_arg_sql_state) {
      const char* s = reinterpret_cast<const char*>(*p++);
      text = s ? s : "";
    } else if (type == isc_arg_cstring) {
      const auto len = static_cast<std::size_t>(*p++);
      const char* s = reinterpret_cast<const char*>(*p++);
      text = s ? std::string_view(s, len) : "";
    } else {
      ++p;  // a number, or a kind that holds one word
    }
    if (type == isc_arg_sql_state || ++arg != 1) continue;
    if ((code == kCheckConstraint || code == kUniqueKeyViolation || code == kForeignKey) && e.constraint.empty())
      e.constraint = std::string(text);
    if (code == kNotValid && e.column.empty()) e.column = last_name(text);
  }
}

}  // namespace

Error status_error(const ISC_STATUS* status) {
  EngineError e;
  e.engine = kEngine;
  e.number = status[1];
  read_codes(status, e);
  char buf[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!e.message.empty()) e.message += "\n";
    e.message += buf;
  }
  if (e.message.empty()) e.message = "unknown error";
  char state[6] = {0};
  fb_sqlstate(state, status);
  if (state[0] && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) e.sqlstate = state;
  return engine_error(std::move(e));
}

}  // namespace cvx::sql::detail::fb
