// The kind of a failure, read from the codes each engine gives: PostgreSQL's SQLSTATE, MariaDB's error
// number, Firebird's GDS codes, SQLite's extended result code, ODBC's SQLSTATE.
#include <string_view>

#include "sql/errors.hpp"

namespace cvx::sql {
namespace {

bool in_class(std::string_view state, std::string_view cls) { return state.size() == 5 && state.starts_with(cls); }

// SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation), the codes the standard and
// PostgreSQL give each kind.
ErrorKind standard_kind(std::string_view state) {
  // lock not available, deadlock, serialization failure, statement cancelled
  if (state == "55P03" || state == "40P01" || state == "40001" || state == "57014") return ErrorKind::Transient;
  // admin shutdown (pg_terminate_backend), crash shutdown, cannot connect now, connection exceptions
  if (state == "57P01" || state == "57P02" || state == "57P03" || in_class(state, "08")) return ErrorKind::LostSession;
  if (state == "42P01" || state == "42S02") return ErrorKind::MissingTable;
  if (state == "22007" || state == "22008" || state == "22009") return ErrorKind::BadDate;
  if (state == "22001" || state == "22026") return ErrorKind::TooLong;
  if (state == "22003") return ErrorKind::OutOfRange;
  if (state == "22021" || state == "22P05") return ErrorKind::BadText;
  if (state == "22002" || state == "22004" || state == "23502") return ErrorKind::NullValue;
  if (state == "23505") return ErrorKind::Duplicate;
  if (state == "23503") return ErrorKind::MissingParent;
  if (state == "23514") return ErrorKind::CheckFailed;
  if (in_class(state, "22")) return ErrorKind::BadValue;
  if (in_class(state, "23")) return ErrorKind::ConstraintFailed;
  return ErrorKind::Other;
}

ErrorKind postgres_kind(const EngineError& e) {
  if (e.sqlstate.empty()) return e.bad_connection ? ErrorKind::LostSession : ErrorKind::Uncoded;
  return standard_kind(e.sqlstate);
}

ErrorKind mysql_kind(const EngineError& e) {
  switch (e.number) {
    case 1205:  // ER_LOCK_WAIT_TIMEOUT
    case 1213:  // ER_LOCK_DEADLOCK
    case 1317:  // ER_QUERY_INTERRUPTED
    case 3024:  // ER_QUERY_TIMEOUT
      return ErrorKind::Transient;
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return ErrorKind::LostSession;
    case 1109:  // ER_UNKNOWN_TABLE
    case 1146:  // ER_NO_SUCH_TABLE
      return ErrorKind::MissingTable;
    case 1048: return ErrorKind::NullValue;  // ER_BAD_NULL_ERROR
    case 1062:                               // ER_DUP_ENTRY
    case 1586:                               // ER_DUP_ENTRY_WITH_KEY_NAME
      return ErrorKind::Duplicate;
    case 1264: return ErrorKind::OutOfRange;  // ER_WARN_DATA_OUT_OF_RANGE
    case 1292:                                // ER_TRUNCATED_WRONG_VALUE
    case 1366:                                // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
      return ErrorKind::BadValue;
    case 1406: return ErrorKind::TooLong;  // ER_DATA_TOO_LONG
    case 1216:                             // ER_NO_REFERENCED_ROW
    case 1452:                             // ER_NO_REFERENCED_ROW_2
      return ErrorKind::MissingParent;
    case 3819:  // MySQL's ER_CHECK_CONSTRAINT_VIOLATED
    case 4025:  // MariaDB's ER_CONSTRAINT_FAILED
      return ErrorKind::CheckFailed;
    default: break;
  }
  if (in_class(e.sqlstate, "22")) return ErrorKind::BadValue;
  if (in_class(e.sqlstate, "23")) return ErrorKind::ConstraintFailed;
  return e.number == 0 ? ErrorKind::Uncoded : ErrorKind::Other;
}

// Firebird's conversion error (isc_convert_error) is the same code for every type; the text it quotes
// ("conversion error from string \"2024-02-30\"") tells a date or a time: three groups of digits joined by
// one of "-", "/" or ".", or two or three joined by ":".
bool quotes_date_or_time(std::string_view message) {
  const std::string_view lead = "from string \"";
  auto at = message.find(lead);
  if (at == std::string_view::npos) return false;
  std::string_view text = message.substr(at + lead.size());
  text = text.substr(0, text.find('"'));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int groups = 0;
  char sep = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (i == text.size() || (text[i] != '-' && text[i] != '/' && text[i] != '.' && text[i] != ':')) break;
    if (sep != 0 && text[i] != sep) break;  // a date followed by its time
    sep = text[i++];
  }
  return sep == ':' ? groups >= 2 : sep != 0 && groups == 3;
}

// Firebird's status names the general failure first and the precise one after it ("arithmetic exception"
// then "numeric value is out of range"): the precise codes are looked for before the general ones.
ErrorKind firebird_kind(const EngineError& e) {
  auto has = [&e](std::int64_t code) {
    for (std::int64_t c : e.codes)
      if (c == code) return true;
    return e.number == code;
  };
  if (has(335544580)) return ErrorKind::MissingTable;  // isc_dsql_relation_err
  // isc_deadlock, isc_lock_conflict, isc_update_conflict, isc_lock_timeout, isc_cancelled
  if (has(335544336) || has(335544345) || has(335544451) || has(335544510) || has(335544794))
    return ErrorKind::Transient;
  // isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection, isc_att_shutdown,
  // isc_shutdown
  if (has(335544721) || has(335544726) || has(335544727) || has(335544741) || has(335544856) || has(335544528))
    return ErrorKind::LostSession;
  if (has(335544558)) return ErrorKind::CheckFailed;                      // isc_check_constraint
  if (has(335544665) || has(335544349)) return ErrorKind::Duplicate;      // isc_unique_key_violation, isc_no_dup
  if (has(335544466) || has(335544838)) return ErrorKind::MissingParent;  // isc_foreign_key, ..._target_doesnt_exist
  // isc_not_valid: a NOT NULL column given null (the engine's own marker for the value), else a domain's CHECK.
  if (has(335544347))
    return e.message.find("\"*** null ***\"") != std::string::npos ? ErrorKind::NullValue : ErrorKind::CheckFailed;
  if (has(335544914) || has(335545033)) return ErrorKind::TooLong;  // isc_string_truncation, isc_trunc_limits
  if (has(335544916)) return ErrorKind::OutOfRange;                 // isc_numeric_out_of_range
  if (has(335544810) || has(335544913) || has(335545012)) return ErrorKind::BadDate;  // date ranges, invalid date
  if (has(335544565) || has(335544849)) return ErrorKind::BadText;  // isc_transliteration_failed, malformed_string
  if (has(335544334))
    return quotes_date_or_time(e.message) ? ErrorKind::BadDate : ErrorKind::BadValue;  // convert_error
  if (has(335544321)) return ErrorKind::OutOfRange;                                    // isc_arith_except
  if (!e.sqlstate.empty()) {
    if (ErrorKind k = standard_kind(e.sqlstate); k != ErrorKind::Other) return k;
  }
  return e.number == 0 ? ErrorKind::Uncoded : ErrorKind::Other;
}

ErrorKind sqlite_kind(const EngineError& e) {
  switch (e.number) {
    case 1: return ErrorKind::Uncoded;  // SQLITE_ERROR says nothing more
    case 5:                             // SQLITE_BUSY
    case 6:                             // SQLITE_LOCKED
    case 261:                           // SQLITE_BUSY_RECOVERY
    case 517:                           // SQLITE_BUSY_SNAPSHOT
      return ErrorKind::Transient;
    case 275: return ErrorKind::CheckFailed;    // SQLITE_CONSTRAINT_CHECK
    case 787: return ErrorKind::MissingParent;  // SQLITE_CONSTRAINT_FOREIGNKEY
    case 1299: return ErrorKind::NullValue;     // SQLITE_CONSTRAINT_NOTNULL
    case 1555:                                  // SQLITE_CONSTRAINT_PRIMARYKEY
    case 2067:                                  // SQLITE_CONSTRAINT_UNIQUE
    case 2579:                                  // SQLITE_CONSTRAINT_ROWID
      return ErrorKind::Duplicate;
    case 3091: return ErrorKind::BadValue;  // SQLITE_CONSTRAINT_DATATYPE
    case 20: return ErrorKind::BadNumber;   // SQLITE_MISMATCH: a key that is not an integer
    case 18: return ErrorKind::TooLong;     // SQLITE_TOOBIG
    default: break;
  }
  if ((e.number & 0xff) == 19) return ErrorKind::ConstraintFailed;  // SQLITE_CONSTRAINT and its other kinds
  return e.number == 0 ? ErrorKind::Uncoded : ErrorKind::Other;
}

ErrorKind odbc_kind(const EngineError& e) {
  if (e.sqlstate.empty() || e.sqlstate == "HY000") return ErrorKind::Uncoded;
  return standard_kind(e.sqlstate);
}

}  // namespace

ErrorKind error_kind(const Error& err) {
  const EngineError* e = as<EngineError>(err);
  if (!e) return is(err, ErrBadConn()) ? ErrorKind::LostSession : ErrorKind::Uncoded;
  if (e->bad_connection) return ErrorKind::LostSession;
  if (e->engine == "postgres") return postgres_kind(*e);
  if (e->engine == "mysql") return mysql_kind(*e);
  if (e->engine == "firebird") return firebird_kind(*e);
  if (e->engine == "sqlite") return sqlite_kind(*e);
  return odbc_kind(*e);
}

bool refuses_row(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Uncoded:
    case ErrorKind::Other:
    case ErrorKind::MissingTable:
    case ErrorKind::Transient:
    case ErrorKind::LostSession: return false;
    default: return true;
  }
}

}  // namespace cvx::sql
