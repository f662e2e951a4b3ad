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

Error status_error(const ISC_STATUS* status) {
  EngineError e;
  e.engine = kEngine;
  e.number = status[1];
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
