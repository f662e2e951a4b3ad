// ODBC entry points of the stand-in driver, as unixODBC's driver manager calls them (ANSI and wide forms).
// Only these SQL* symbols leave the library (exports.map); nothing here calls another SQL* entry point, so
// the driver manager's functions of the same names are never reached by mistake.
#include "standin.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

using namespace standin;

namespace {

// Turns a raw handle into a typed object, or null when the handle is null or of another kind; the
// entry points answer null with SQL_INVALID_HANDLE. The pointer is read as a Handle before its
// kind is known, so SQLAllocHandle must store it as a Handle pointer too, or the kind could be
// read from the wrong address.
template <typename T>
T* handle_as(SQLHANDLE h, Kind k) {
  auto* p = static_cast<Handle*>(h);
  return p && p->kind == k ? static_cast<T*>(p) : nullptr;
}

Env* env_of(SQLHANDLE h) { return handle_as<Env>(h, Kind::env); }
Dbc* dbc_of(SQLHANDLE h) { return handle_as<Dbc>(h, Kind::dbc); }
Stmt* stmt_of(SQLHANDLE h) { return handle_as<Stmt>(h, Kind::stmt); }

// Checks the handle against the type the caller names, so a statement passed as SQL_HANDLE_DBC
// gives null. Descriptor handles fall to the default, since the driver hands out none.
Handle* any_of(SQLSMALLINT type, SQLHANDLE h) {
  switch (type) {
    case SQL_HANDLE_ENV: return env_of(h);
    case SQL_HANDLE_DBC: return dbc_of(h);
    case SQL_HANDLE_STMT: return stmt_of(h);
    default: return nullptr;
  }
}

// Makes a Failure from an SQLSTATE and a message, leaving the other two fields zero and empty. The
// result goes to a handle's fail(), whose return value the callers pass on.
Failure simple(const char* state, std::string msg) { return Failure{state, std::move(msg), 0, {}}; }

// Keeps a null pointer apart from an empty string, because ODBC catalogue functions give them
// different meanings: null sets no restriction, while an empty string is a value to match.
std::optional<std::string> opt_narrow(SQLCHAR* s, SQLSMALLINT len) {
  if (!s) return std::nullopt;
  return narrow_arg(s, len);
}

std::optional<std::string> opt_wide(SQLWCHAR* s, SQLSMALLINT len) {
  if (!s) return std::nullopt;
  return wide_arg(s, len);
}

// Text outputs. Lengths are counted in the unit of the buffer (bytes or UTF-16 units); true when cut.
template <typename L>
bool put_narrow(const std::string& v, SQLPOINTER buf, SQLLEN cap, L* len) {
  // The full length is reported even when the text is cut or there is no buffer, so a caller can
  // ask for the size first and come back with a larger buffer.
  if (len) *len = static_cast<L>(v.size());
  // With no room nothing is written, not even a terminator, and the result is not a cut: a call
  // that only asks for the length should not raise a truncation warning.
  if (!buf || cap <= 0) return false;
  // One byte is kept for the terminator. "abcdef" with a capacity of 4 copies "abc", puts the zero
  // at index 3 and returns true; it takes a capacity of 7 to return false.
  size_t n = std::min(v.size(), static_cast<size_t>(cap) - 1);
  std::memcpy(buf, v.data(), n);
  static_cast<char*>(buf)[n] = 0;
  return n < v.size();
}

// Same contract as put_narrow, but text is converted from UTF-8 first and both capacity and length
// count UTF-16 units. "é" is two bytes in the narrow form and one unit here; a character beyond
// the basic plane takes two units.
template <typename L>
bool put_wide(const std::string& v, SQLPOINTER buf, SQLLEN cap_units, L* len_units) {
  std::u16string w = utf8_to_utf16(v);
  if (len_units) *len_units = static_cast<L>(w.size());
  if (!buf || cap_units <= 0) return false;
  size_t n = std::min(w.size(), static_cast<size_t>(cap_units) - 1);
  auto* out = static_cast<char16_t*>(buf);
  // n counts units of two bytes, hence the doubling; the terminator below is one whole unit, not
  // one byte.
  std::memcpy(out, w.data(), n * 2);
  out[n] = 0;
  return n < w.size();
}

// Wide output whose buffer and length are counted in bytes (SQLGetInfoW, SQLColAttributeW, attributes).
template <typename L>
bool put_wide_bytes(const std::string& v, SQLPOINTER buf, SQLLEN cap_bytes, L* len_bytes) {
  // Converts between the two ways of counting around put_wide. For a text of 5 units and a buffer
  // of 8 bytes, the capacity is 4 units, 3 are copied with a terminator, and the reported length
  // is 10 bytes. An odd capacity of 9 also rounds down to 4 units.
  L units = 0;
  bool cut = put_wide(v, buf, cap_bytes / 2, &units);
  if (len_bytes) *len_bytes = static_cast<L>(units * 2);
  return cut;
}

// Turns the cut flag of the put functions into a return code. The shortened text has been
// delivered, so this is a warning on the handle and not an error; the caller compares the reported
// length with its buffer to see how much is missing.
SQLRETURN truncated(Handle& h, bool cut) {
  if (!cut) return SQL_SUCCESS;
  h.warn("01004", "String data, right truncated");
  return SQL_SUCCESS_WITH_INFO;
}

// ---- SQLGetInfo ----------------------------------------------------------------------------------------

using InfoValue = std::variant<std::monostate, std::string, SQLUSMALLINT, SQLUINTEGER>;

// Gives the answer to one information type. The alternative chosen in the variant matters as much
// as the value, because get_info writes two bytes for SQLUSMALLINT and four for SQLUINTEGER into
// the caller's memory. A new case must therefore use the width ODBC defines for that type.
InfoValue info(Dbc& c, SQLUSMALLINT type) {
  auto yes = [](bool b) { return std::string(b ? "Y" : "N"); };
  switch (type) {
    case SQL_DRIVER_NAME: return std::string("libcvx_hfsql_standin.so");
    // ODBC expects versions as two digits, two digits and four digits for the driver and the
    // database, and as two and two for the ODBC version, so the leading zeros count.
    case SQL_DRIVER_VER: return std::string("01.00.0000");
    case SQL_DRIVER_ODBC_VER: return std::string("03.51");
    case SQL_DBMS_NAME: return std::string("HFSQL");
    case SQL_DBMS_VER: return std::string("28.00.0000");
    // Server, database and user are taken from the connection; the other answers are constants.
    case SQL_SERVER_NAME: return c.server;
    case SQL_DATABASE_NAME: return c.database;
    case SQL_DATA_SOURCE_NAME: return std::string();
    case SQL_USER_NAME: return c.user;
    case SQL_IDENTIFIER_QUOTE_CHAR: return std::string("\"");
    case SQL_SEARCH_PATTERN_ESCAPE: return std::string("\\");
    case SQL_CATALOG_NAME_SEPARATOR: return std::string(".");
    // The empty catalogue and schema terms go with the "N" for SQL_CATALOG_NAME and the zero usage
    // masks further down: together they tell a caller not to qualify table names. Change them
    // together.
    case SQL_CATALOG_TERM:
    case SQL_SCHEMA_TERM:
    case SQL_SPECIAL_CHARACTERS:
    case SQL_KEYWORDS:
    case SQL_COLLATION_SEQ: return std::string();
    case SQL_TABLE_TERM: return std::string("table");
    case SQL_PROCEDURE_TERM: return std::string("procedure");
    case SQL_XOPEN_CLI_YEAR: return std::string("1995");
    // The "Y" for SQL_MULT_RESULT_SETS belongs with SQLMoreResults and the batch answers below; a
    // caller may send several statements in one text because of it.
    case SQL_ACCESSIBLE_TABLES:
    case SQL_MULT_RESULT_SETS:
    case SQL_MULTIPLE_ACTIVE_TXN:
    case SQL_COLUMN_ALIAS:
    case SQL_EXPRESSIONS_IN_ORDERBY:
    case SQL_OUTER_JOINS:
    case SQL_LIKE_ESCAPE_CLAUSE: return yes(true);
    // SQL_DESCRIBE_PARAMETER has to stay "N" as long as SQLDescribeParam answers with HYC00, so
    // that callers choose parameter types themselves.
    case SQL_ACCESSIBLE_PROCEDURES:
    case SQL_DATA_SOURCE_READ_ONLY:
    case SQL_NEED_LONG_DATA_LEN:
    case SQL_ORDER_BY_COLUMNS_IN_SELECT:
    case SQL_PROCEDURES:
    case SQL_ROW_UPDATES:
    case SQL_MAX_ROW_SIZE_INCLUDES_LONG:
    case SQL_INTEGRITY:
    case SQL_CATALOG_NAME:
    case SQL_DESCRIBE_PARAMETER: return yes(false);

    // For the maximums, zero means no limit or a limit that is not known, not that nothing is
    // allowed. For SQL_CATALOG_LOCATION zero means that catalogues are not supported.
    case SQL_MAX_DRIVER_CONNECTIONS:
    case SQL_MAX_CONCURRENT_ACTIVITIES:
    case SQL_MAX_SCHEMA_NAME_LEN:
    case SQL_MAX_CATALOG_NAME_LEN:
    case SQL_MAX_CURSOR_NAME_LEN:
    case SQL_MAX_PROCEDURE_NAME_LEN:
    case SQL_MAX_USER_NAME_LEN:
    case SQL_MAX_COLUMNS_IN_GROUP_BY:
    case SQL_MAX_COLUMNS_IN_INDEX:
    case SQL_MAX_COLUMNS_IN_ORDER_BY:
    case SQL_MAX_COLUMNS_IN_SELECT:
    case SQL_MAX_COLUMNS_IN_TABLE:
    case SQL_MAX_TABLES_IN_SELECT:
    case SQL_CATALOG_LOCATION:
    case SQL_ACTIVE_ENVIRONMENTS: return SQLUSMALLINT{0};
    case SQL_MAX_COLUMN_NAME_LEN:
    case SQL_MAX_TABLE_NAME_LEN:
    case SQL_MAX_IDENTIFIER_LEN: return SQLUSMALLINT{128};
    // Says that a transaction may mix data changes and schema changes in any order.
    case SQL_TXN_CAPABLE: return SQLUSMALLINT{SQL_TC_ALL};
    // Tells callers that an open cursor outlives a commit or rollback, so they may go on fetching
    // afterwards; end_tran has to keep to that.
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return SQLUSMALLINT{SQL_CB_PRESERVE};
    // Names are compared without regard to case and kept as they were written, whether quoted or
    // not.
    case SQL_IDENTIFIER_CASE:
    case SQL_QUOTED_IDENTIFIER_CASE: return SQLUSMALLINT{SQL_IC_MIXED};
    // Nulls sort at the low end, as they do by default in SQLite, and joining a string with null
    // gives null. Callers may build their queries on either answer.
    case SQL_NULL_COLLATION: return SQLUSMALLINT{SQL_NC_LOW};
    case SQL_CONCAT_NULL_BEHAVIOR: return SQLUSMALLINT{SQL_CB_NULL};
    case SQL_CORRELATION_NAME: return SQLUSMALLINT{SQL_CN_ANY};
    case SQL_NON_NULLABLE_COLUMNS: return SQLUSMALLINT{SQL_NNC_NON_NULL};
    case SQL_FILE_USAGE: return SQLUSMALLINT{SQL_FILE_NOT_SUPPORTED};
    case SQL_GROUP_BY: return SQLUSMALLINT{SQL_GB_GROUP_BY_CONTAINS_SELECT};
    case SQL_ODBC_API_CONFORMANCE: return SQLUSMALLINT{SQL_OAC_LEVEL1};
    case SQL_ODBC_SQL_CONFORMANCE: return SQLUSMALLINT{SQL_OSC_CORE};
    case SQL_ODBC_SAG_CLI_CONFORMANCE: return SQLUSMALLINT{SQL_OSCC_COMPLIANT};

    // Allows SQLGetData on any column, in any order, and on bound columns as well, so get_data
    // must cope with a caller that goes back to an earlier column.
    case SQL_GETDATA_EXTENSIONS: return SQLUINTEGER{SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND};
    // One is a mask of the levels on offer, the other the level in force. Serializable is the only
    // bit set, and get_connect_attr reports the same level for SQL_ATTR_TXN_ISOLATION.
    case SQL_TXN_ISOLATION_OPTION:
    case SQL_DEFAULT_TXN_ISOLATION: return SQLUINTEGER{SQL_TXN_SERIALIZABLE};
    // The cursor answers describe a forward-only, read-only cursor. They go with set_stmt_attr,
    // which replaces other cursor types, and with SQLFetchScroll, which takes SQL_FETCH_NEXT
    // alone.
    case SQL_SCROLL_OPTIONS: return SQLUINTEGER{SQL_SO_FORWARD_ONLY};
    case SQL_FETCH_DIRECTION: return SQLUINTEGER{SQL_FD_FETCH_NEXT};
    case SQL_SCROLL_CONCURRENCY: return SQLUINTEGER{SQL_SCCO_READ_ONLY};
    case SQL_ODBC_INTERFACE_CONFORMANCE: return SQLUINTEGER{SQL_OIC_CORE};
    case SQL_SQL_CONFORMANCE: return SQLUINTEGER{SQL_SC_SQL92_ENTRY};
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1: return SQLUINTEGER{SQL_CA1_NEXT};
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2: return SQLUINTEGER{SQL_CA2_READ_ONLY_CONCURRENCY};
    // Batches are text with several statements in it, each giving its own result or row count.
    // Arrays of parameters are another matter: the parameter set size stays at 1 in set_stmt_attr.
    case SQL_BATCH_SUPPORT: return SQLUINTEGER{SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT};
    case SQL_BATCH_ROW_COUNT: return SQLUINTEGER{SQL_BRC_EXPLICIT};
    case SQL_PARAM_ARRAY_ROW_COUNTS: return SQLUINTEGER{SQL_PARC_NO_BATCH};
    case SQL_PARAM_ARRAY_SELECTS: return SQLUINTEGER{SQL_PAS_NO_SELECT};
    case SQL_CURSOR_SENSITIVITY: return SQLUINTEGER{SQL_INSENSITIVE};
    case SQL_AGGREGATE_FUNCTIONS: return SQLUINTEGER{SQL_AF_ALL};
    // Adding a column is the one form of ALTER TABLE announced.
    case SQL_ALTER_TABLE: return SQLUINTEGER{SQL_AT_ADD_COLUMN};
    case SQL_OJ_CAPABILITIES: return SQLUINTEGER{SQL_OJ_LEFT | SQL_OJ_NOT_ORDERED | SQL_OJ_ALL_COMPARISON_OPS};
    case SQL_UNION: return SQLUINTEGER{SQL_U_UNION | SQL_U_UNION_ALL};
    // For the masks in this group zero means that no such feature is announced, and for the sizes
    // that there is no known limit. The types are listed one by one because a type missing from
    // the switch ends in an HY096 error, and a caller that merely probes for a feature should get
    // an answer.
    case SQL_STATIC_CURSOR_ATTRIBUTES1:
    case SQL_STATIC_CURSOR_ATTRIBUTES2:
    case SQL_KEYSET_CURSOR_ATTRIBUTES1:
    case SQL_KEYSET_CURSOR_ATTRIBUTES2:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
    case SQL_ASYNC_MODE:
    case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS:
    case SQL_BOOKMARK_PERSISTENCE:
    case SQL_LOCK_TYPES:
    case SQL_POS_OPERATIONS:
    case SQL_POSITIONED_STATEMENTS:
    case SQL_STATIC_SENSITIVITY:
    case SQL_CATALOG_USAGE:
    case SQL_SCHEMA_USAGE:
    case SQL_NUMERIC_FUNCTIONS:
    case SQL_STRING_FUNCTIONS:
    case SQL_SYSTEM_FUNCTIONS:
    case SQL_TIMEDATE_FUNCTIONS:
    case SQL_CONVERT_FUNCTIONS:
    case SQL_SUBQUERIES:
    case SQL_DATETIME_LITERALS:
    case SQL_MAX_STATEMENT_LEN:
    case SQL_MAX_ROW_SIZE:
    case SQL_MAX_CHAR_LITERAL_LEN:
    case SQL_MAX_BINARY_LITERAL_LEN:
    case SQL_MAX_INDEX_SIZE:
    case SQL_INFO_SCHEMA_VIEWS:
    case SQL_CREATE_TABLE:
    case SQL_CREATE_VIEW:
    case SQL_DROP_TABLE:
    case SQL_DROP_VIEW:
    case SQL_DDL_INDEX:
    case SQL_INSERT_STATEMENT:
    case SQL_STANDARD_CLI_CONFORMANCE:
    case SQL_TIMEDATE_ADD_INTERVALS:
    case SQL_TIMEDATE_DIFF_INTERVALS:
    case SQL_ASYNC_DBC_FUNCTIONS:
    case SQL_ASYNC_NOTIFICATION:
    case SQL_DRIVER_AWARE_POOLING_SUPPORTED:
    case SQL_SQL92_PREDICATES:
    case SQL_SQL92_RELATIONAL_JOIN_OPERATORS:
    case SQL_SQL92_VALUE_EXPRESSIONS:
    case SQL_SQL92_STRING_FUNCTIONS:
    case SQL_SQL92_NUMERIC_VALUE_FUNCTIONS:
    case SQL_SQL92_DATETIME_FUNCTIONS:
    case SQL_SQL92_FOREIGN_KEY_DELETE_RULE:
    case SQL_SQL92_FOREIGN_KEY_UPDATE_RULE:
    case SQL_SQL92_GRANT:
    case SQL_SQL92_REVOKE:
    case SQL_SQL92_ROW_VALUE_CONSTRUCTOR:
    case SQL_CONVERT_BIGINT:
    case SQL_CONVERT_BINARY:
    case SQL_CONVERT_BIT:
    case SQL_CONVERT_CHAR:
    case SQL_CONVERT_DATE:
    case SQL_CONVERT_DECIMAL:
    case SQL_CONVERT_DOUBLE:
    case SQL_CONVERT_FLOAT:
    case SQL_CONVERT_INTEGER:
    case SQL_CONVERT_LONGVARCHAR:
    case SQL_CONVERT_NUMERIC:
    case SQL_CONVERT_REAL:
    case SQL_CONVERT_SMALLINT:
    case SQL_CONVERT_TIME:
    case SQL_CONVERT_TIMESTAMP:
    case SQL_CONVERT_TINYINT:
    case SQL_CONVERT_VARBINARY:
    case SQL_CONVERT_VARCHAR:
    case SQL_CONVERT_LONGVARBINARY:
    case SQL_CONVERT_WCHAR:
    case SQL_CONVERT_WLONGVARCHAR:
    case SQL_CONVERT_WVARCHAR:
    case SQL_CONVERT_GUID: return SQLUINTEGER{0};
    // Not an answer but a mark for get_info, which turns it into an error.
    default: return std::monostate{};
  }
}

// Answers SQLGetInfo in both forms. Earlier diagnostics are cleared first, so what the handle
// holds afterwards belongs to this call.
SQLRETURN get_info(Dbc& c, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT len, SQLSMALLINT* out, bool wide) {
  c.clear();
  InfoValue v = info(c, type);
  if (std::holds_alternative<std::monostate>(v)) {
    return c.fail(simple("HY096", "Information type out of range: " + std::to_string(type)));
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    // Both forms count bytes here, the wide one too, hence put_wide_bytes and not put_wide.
    return truncated(c, wide ? put_wide_bytes(*s, value, len, out) : put_narrow(*s, value, len, out));
  }
  // Numbers ignore len and the wide flag: the caller must provide room for the fixed size of the
  // type it asked for. A null value pointer still gets the size through out.
  if (auto* u = std::get_if<SQLUSMALLINT>(&v)) {
    if (value) *static_cast<SQLUSMALLINT*>(value) = *u;
    if (out) *out = sizeof(SQLUSMALLINT);
    return SQL_SUCCESS;
  }
  // The other three alternatives have returned by now, so std::get cannot throw here.
  if (value) *static_cast<SQLUINTEGER*>(value) = std::get<SQLUINTEGER>(v);
  if (out) *out = sizeof(SQLUINTEGER);
  return SQL_SUCCESS;
}

// The single list behind SQLGetFunctions. An entry point that is added or removed below must be
// added or removed here as well, or callers are told the wrong thing. The ANSI and wide forms of a
// function share one id, so each pair appears once.
constexpr SQLUSMALLINT supported_functions[] = {
    SQL_API_SQLALLOCHANDLE,  SQL_API_SQLFREEHANDLE,     SQL_API_SQLFREESTMT,       SQL_API_SQLSETENVATTR,
    SQL_API_SQLGETENVATTR,   SQL_API_SQLDRIVERCONNECT,  SQL_API_SQLDISCONNECT,     SQL_API_SQLGETINFO,
    SQL_API_SQLGETFUNCTIONS, SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR, SQL_API_SQLSETSTMTATTR,
    SQL_API_SQLGETSTMTATTR,  SQL_API_SQLEXECDIRECT,     SQL_API_SQLPREPARE,        SQL_API_SQLEXECUTE,
    SQL_API_SQLNUMPARAMS,    SQL_API_SQLDESCRIBEPARAM,  SQL_API_SQLBINDPARAMETER,  SQL_API_SQLNUMRESULTCOLS,
    SQL_API_SQLDESCRIBECOL,  SQL_API_SQLCOLATTRIBUTE,   SQL_API_SQLBINDCOL,        SQL_API_SQLFETCH,
    SQL_API_SQLFETCHSCROLL,  SQL_API_SQLGETDATA,        SQL_API_SQLMORERESULTS,    SQL_API_SQLROWCOUNT,
    SQL_API_SQLCLOSECURSOR,  SQL_API_SQLCANCEL,         SQL_API_SQLCANCELHANDLE,   SQL_API_SQLENDTRAN,
    SQL_API_SQLTABLES,       SQL_API_SQLCOLUMNS,        SQL_API_SQLPRIMARYKEYS,    SQL_API_SQLGETDIAGREC,
    SQL_API_SQLGETDIAGFIELD,
};

// ---- diagnostics ---------------------------------------------------------------------------------------

SQLRETURN diag_rec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLPOINTER state, SQLINTEGER* native, SQLPOINTER msg,
                   SQLSMALLINT len, SQLSMALLINT* out, bool wide) {
  // Reading diagnostics neither clears nor adds any, so a caller can step through the records and
  // read them again.
  Handle* hd = any_of(type, h);
  if (!hd) return SQL_INVALID_HANDLE;
  // Records count from 1. With two diagnostics on the handle, rec 1 and 2 give them, rec 3 gives
  // SQL_NO_DATA, which ends the caller's loop, and 0 or less is an error.
  if (rec <= 0) return SQL_ERROR;
  Diag d;
  {
    // The record is copied under the lock and written out after it, so a change to the list by
    // another thread cannot disturb the text conversion.
    std::lock_guard l(hd->diag_mu);
    if (static_cast<size_t>(rec) > hd->diags.size()) return SQL_NO_DATA;
    d = hd->diags[static_cast<size_t>(rec) - 1];
  }
  if (state) {
    // An SQLSTATE has five characters, and the sixth place is for the terminator. The cast gives
    // the null length pointer a type, which the template needs to deduce L.
    if (wide) put_wide(d.state, state, 6, static_cast<SQLSMALLINT*>(nullptr));
    else put_narrow(d.state, state, 6, static_cast<SQLSMALLINT*>(nullptr));
  }
  if (native) *native = d.native;
  // For the wide record call len counts UTF-16 units, unlike in diag_field, where it counts bytes.
  // A cut shows in the return code alone; truncated would add a new diagnostic to the list being
  // read.
  bool cut = wide ? put_wide(d.message, msg, len, out) : put_narrow(d.message, msg, len, out);
  return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN diag_field(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id, SQLPOINTER info, SQLSMALLINT len,
                     SQLSMALLINT* out, bool wide) {
  // Fields come in two groups. Those of the header are answered from the first switch without
  // looking at rec; the fields of a record need a rec between 1 and the number of diagnostics.
  Handle* hd = any_of(type, h);
  if (!hd) return SQL_INVALID_HANDLE;
  std::vector<Diag> diags;
  {
    std::lock_guard l(hd->diag_mu);
    // The whole list is copied, because the header fields need its size and the record fields one
    // entry.
    diags = hd->diags;
  }
  // info is the caller's buffer in this function and hides the function of the same name above.
  // Text lengths count bytes in both forms.
  auto text = [&](const std::string& v) {
    bool cut = wide ? put_wide_bytes(v, info, len, out) : put_narrow(v, info, len, out);
    return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  };
  switch (id) {
    case SQL_DIAG_NUMBER:
      if (info) *static_cast<SQLINTEGER*>(info) = static_cast<SQLINTEGER>(diags.size());
      return SQL_SUCCESS;
    case SQL_DIAG_RETURNCODE:
      if (info) *static_cast<SQLRETURN*>(info) = diags.empty() ? SQL_SUCCESS : SQL_ERROR;
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT:
      // The cast is valid because any_of has already checked the object's kind against type. For
      // the other handle types the count is 0.
      if (info) *static_cast<SQLLEN*>(info) = type == SQL_HANDLE_STMT ? static_cast<Stmt*>(hd)->rowcount : 0;
      return SQL_SUCCESS;
    default: break;
  }
  // Reached for record fields only. SQL_NO_DATA is kept for a number past the end, so that a loop
  // over the records can stop on it.
  if (rec <= 0) return SQL_ERROR;
  if (static_cast<size_t>(rec) > diags.size()) return SQL_NO_DATA;
  const Diag& d = diags[static_cast<size_t>(rec) - 1];
  switch (id) {
    case SQL_DIAG_SQLSTATE: return text(d.state);
    case SQL_DIAG_MESSAGE_TEXT: return text(d.message);
    case SQL_DIAG_NATIVE:
      if (info) *static_cast<SQLINTEGER*>(info) = d.native;
      return SQL_SUCCESS;
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      // rfind with position 0 tests for a prefix: "HY096" gives "ODBC 3.0" and "01004" gives "ISO
      // 9075".
      return text(d.state.rfind("IM", 0) == 0 || d.state.rfind("HY", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME: return text("");
    // The column and row are answered with the ODBC constants for an unknown position, so a caller
    // does not take a made-up number for a real one.
    case SQL_DIAG_COLUMN_NUMBER:
      if (info) *static_cast<SQLINTEGER*>(info) = SQL_COLUMN_NUMBER_UNKNOWN;
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_NUMBER:
      if (info) *static_cast<SQLLEN*>(info) = SQL_ROW_NUMBER_UNKNOWN;
      return SQL_SUCCESS;
    default: return SQL_ERROR;
  }
}

// ---- connection and statement attributes ---------------------------------------------------------------

SQLRETURN set_connect_attr(Dbc& c, SQLINTEGER attr, SQLPOINTER value) {
  // Callers do not hold the connection lock here; set_autocommit gets the connection as it is.
  c.clear();
  // ODBC passes integer attributes inside the pointer argument itself, so the pointer is converted
  // and not followed. Following it would read from an address such as 1.
  auto num = static_cast<SQLUINTEGER>(reinterpret_cast<uintptr_t>(value));
  switch (attr) {
    // Any value but SQL_AUTOCOMMIT_OFF turns autocommit on.
    case SQL_ATTR_AUTOCOMMIT: return set_autocommit(c, num != SQL_AUTOCOMMIT_OFF);
    case SQL_ATTR_LOGIN_TIMEOUT: c.login_timeout = num; return SQL_SUCCESS;
    // Accepted without being stored, so that an application which sets them as a matter of routine
    // can go on. Those that get_connect_attr knows are reported there with fixed values.
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_ACCESS_MODE:
    case SQL_ATTR_TXN_ISOLATION:
    case SQL_ATTR_PACKET_SIZE:
    case SQL_ATTR_QUIET_MODE:
    case SQL_ATTR_ANSI_APP:
    case SQL_ATTR_ODBC_CURSORS:
    case SQL_ATTR_TRACE:
    case SQL_ATTR_TRACEFILE:
    case SQL_ATTR_METADATA_ID:
    case SQL_ATTR_ASYNC_ENABLE: return SQL_SUCCESS;
    default:
      // The attribute number is part of the message, so the diagnostic alone tells which setting a
      // program asked for.
      return c.fail(simple("HYC00", "Optional feature not implemented: connection attribute " + std::to_string(attr)));
  }
}

// len and out matter for the one text attribute, the current catalogue, whose length counts bytes;
// the numbers have a fixed size.
SQLRETURN get_connect_attr(Dbc& c, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len, SQLINTEGER* out, bool wide) {
  c.clear();
  auto put_uint = [&](SQLUINTEGER v) {
    if (value) *static_cast<SQLUINTEGER*>(value) = v;
    if (out) *out = sizeof(SQLUINTEGER);
    return SQL_SUCCESS;
  };
  // Held until the function returns, since the fields read below, such as autocommit, db and lost,
  // are shared by the threads that use the connection.
  std::lock_guard l(c.mu);
  switch (attr) {
    case SQL_ATTR_AUTOCOMMIT: return put_uint(c.autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    case SQL_ATTR_LOGIN_TIMEOUT: return put_uint(c.login_timeout);
    case SQL_ATTR_CONNECTION_TIMEOUT: return put_uint(0);
    case SQL_ATTR_ACCESS_MODE: return put_uint(SQL_MODE_READ_WRITE);
    case SQL_ATTR_TXN_ISOLATION: return put_uint(SQL_TXN_SERIALIZABLE);
    // A connection counts as dead when it was lost and also when no database is open, so a handle
    // that never connected gives SQL_CD_TRUE.
    case SQL_ATTR_CONNECTION_DEAD: return put_uint(c.lost || !c.db ? SQL_CD_TRUE : SQL_CD_FALSE);
    case SQL_ATTR_ASYNC_ENABLE: return put_uint(SQL_ASYNC_ENABLE_OFF);
    case SQL_ATTR_CURRENT_CATALOG: {
      bool cut = wide ? put_wide_bytes(c.database, value, len, out) : put_narrow(c.database, value, len, out);
      return truncated(c, cut);
    }
    default:
      return c.fail(simple("HYC00", "Optional feature not implemented: connection attribute " + std::to_string(attr)));
  }
}

// The entry points hold the statement lock around this call. There are four outcomes: the value is
// kept, accepted without effect, replaced with a warning, or refused.
SQLRETURN set_stmt_attr(Stmt& s, SQLINTEGER attr, SQLPOINTER value) {
  s.clear();
  auto num = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  // Used where the driver has one fixed value. Asking for a row array size of 100 gives
  // SQL_SUCCESS_WITH_INFO with 01S02, and get_stmt_attr then reports 1; a caller that skips the
  // check would expect 100 rows from a fetch.
  auto changed = [&] {
    s.warn("01S02", "Option value changed");
    return SQL_SUCCESS_WITH_INFO;
  };
  switch (attr) {
    case SQL_ATTR_QUERY_TIMEOUT: s.query_timeout = num; return SQL_SUCCESS;
    case SQL_ATTR_MAX_ROWS: s.max_rows = num; return SQL_SUCCESS;
    // These two are addresses in the caller's memory, not numbers. They are stored as given, so
    // the memory must stay valid for as long as the attribute is set.
    case SQL_ATTR_ROWS_FETCHED_PTR: s.rows_fetched_ptr = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR: s.row_status_ptr = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
    case SQL_ROWSET_SIZE: return num == 1 ? SQL_SUCCESS : changed();
    case SQL_ATTR_CURSOR_TYPE: return num == SQL_CURSOR_FORWARD_ONLY ? SQL_SUCCESS : changed();
    case SQL_ATTR_CONCURRENCY: return num == SQL_CONCUR_READ_ONLY ? SQL_SUCCESS : changed();
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_TYPE:
      // Refused and not replaced with a warning, because the layout of the caller's buffers
      // depends on the binding type.
      return num == SQL_BIND_BY_COLUMN ? SQL_SUCCESS : s.fail(simple("HYC00", "row-wise binding is not supported"));
    case SQL_ATTR_NOSCAN:
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_RETRIEVE_DATA:
    case SQL_ATTR_CURSOR_SCROLLABLE:
    case SQL_ATTR_CURSOR_SENSITIVITY:
    case SQL_ATTR_USE_BOOKMARKS:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
    case SQL_ATTR_PARAM_STATUS_PTR:
    case SQL_ATTR_METADATA_ID:
    case SQL_ATTR_ENABLE_AUTO_IPD: return SQL_SUCCESS;
    default:
      return s.fail(simple("HYC00", "Optional feature not implemented: statement attribute " + std::to_string(attr)));
  }
}

// Reports what is in force, so the fixed answers have to match the values that set_stmt_attr
// accepts without a warning.
SQLRETURN get_stmt_attr(Stmt& s, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER* out) {
  s.clear();
  // These attributes are written with the full width of SQLULEN, eight bytes on a 64-bit system; a
  // caller that passes a smaller variable would have its neighbour overwritten.
  auto put = [&](SQLULEN v) {
    if (value) *static_cast<SQLULEN*>(value) = v;
    if (out) *out = sizeof(SQLULEN);
    return SQL_SUCCESS;
  };
  auto put_ptr = [&](void* p) {
    if (value) *static_cast<void**>(value) = p;
    if (out) *out = sizeof(void*);
    return SQL_SUCCESS;
  };
  switch (attr) {
    case SQL_ATTR_QUERY_TIMEOUT: return put(s.query_timeout);
    case SQL_ATTR_MAX_ROWS: return put(s.max_rows);
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
    case SQL_ROWSET_SIZE: return put(1);
    case SQL_ATTR_CURSOR_TYPE: return put(SQL_CURSOR_FORWARD_ONLY);
    case SQL_ATTR_CONCURRENCY: return put(SQL_CONCUR_READ_ONLY);
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_TYPE: return put(SQL_BIND_BY_COLUMN);
    case SQL_ATTR_CURSOR_SCROLLABLE: return put(SQL_NONSCROLLABLE);
    case SQL_ATTR_CURSOR_SENSITIVITY: return put(SQL_INSENSITIVE);
    case SQL_ATTR_USE_BOOKMARKS: return put(SQL_UB_OFF);
    case SQL_ATTR_ASYNC_ENABLE: return put(SQL_ASYNC_ENABLE_OFF);
    case SQL_ATTR_NOSCAN: return put(SQL_NOSCAN_OFF);
    case SQL_ATTR_MAX_LENGTH: return put(0);
    case SQL_ATTR_RETRIEVE_DATA: return put(SQL_RD_ON);
    // Zero, which ODBC reads as an unknown row number, unless the cursor stands on a row.
    case SQL_ATTR_ROW_NUMBER: return put(s.on_row ? s.fetched : 0);
    case SQL_ATTR_ROWS_FETCHED_PTR: return put_ptr(s.rows_fetched_ptr);
    case SQL_ATTR_ROW_STATUS_PTR: return put_ptr(s.row_status_ptr);
    default:
      // Descriptor handles included: the driver has no descriptors of its own to hand out.
      return s.fail(simple("HY092", "Invalid attribute/option identifier: " + std::to_string(attr)));
  }
}

// ---- column description --------------------------------------------------------------------------------

SQLRETURN describe_col(Stmt& s, SQLUSMALLINT col, SQLPOINTER name, SQLSMALLINT len, SQLSMALLINT* name_len,
                       SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable, bool wide) {
  // Runs under the statement lock taken by the entry points. Each output pointer may be null, and
  // the name is the only output that can be cut.
  s.clear();
  const auto* cols = result_columns(s);
  // Null means that the statement has no result set, which is a different error from a wrong
  // column number.
  if (!cols) return s.fail(simple("07005", "the statement does not return rows"));
  // Columns count from 1, so with three columns 1 to 3 are valid and both 0 and 4 give 07009. The
  // test must come before the index below, where col - 1 would wrap round for 0.
  if (col == 0 || col > cols->size()) return s.fail(simple("07009", "Invalid descriptor index"));
  const Column& c = (*cols)[col - 1];
  bool cut = wide ? put_wide(c.name, name, len, name_len) : put_narrow(c.name, name, len, name_len);
  if (type) *type = c.type.sql_type;
  if (size) *size = static_cast<SQLULEN>(described_size(s, c.type));
  // Decimal digits have a meaning for exact numbers and, as fractional seconds, for times and
  // timestamps; other types report 0 whatever their digits field holds.
  if (digits) {
    SQLSMALLINT t = c.type.sql_type;
    *digits =
        (t == SQL_DECIMAL || t == SQL_NUMERIC || t == SQL_TYPE_TIME || t == SQL_TYPE_TIMESTAMP) ? c.type.digits : 0;
  }
  if (nullable) *nullable = c.nullable;
  // Comes last, so that the type, size and other outputs are filled in even when the name did not
  // fit.
  return truncated(s, cut);
}

SQLRETURN col_attribute(Stmt& s, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER chars, SQLSMALLINT len,
                        SQLSMALLINT* out, SQLLEN* num, bool wide) {
  // Text answers go to chars and out, numeric ones to num, and the field asked for decides which.
  // The caller has to look at the right one, as the other is left untouched.
  s.clear();
  const auto* cols = result_columns(s);
  if (!cols) return s.fail(simple("07005", "the statement does not return rows"));
  // The column count belongs to the whole result, so it is answered before the column number is
  // checked; callers usually pass 0 or 1 with it.
  if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
    if (num) *num = static_cast<SQLLEN>(cols->size());
    return SQL_SUCCESS;
  }
  if (col == 0 || col > cols->size()) return s.fail(simple("07009", "Invalid descriptor index"));
  const Column& c = (*cols)[col - 1];
  const ColumnType& t = c.type;
  // Unlike the name in describe_col, wide text is counted in bytes here.
  auto text = [&](const std::string& v) {
    return truncated(s, wide ? put_wide_bytes(v, chars, len, out) : put_narrow(v, chars, len, out));
  };
  auto number = [&](SQLLEN v) {
    if (num) *num = v;
    return SQL_SUCCESS;
  };
  // Decides the answers for precision, sign and radix below. A numeric SQL type missing from this
  // test would be reported with precision 0 and as unsigned.
  bool numeric = t.sql_type == SQL_DECIMAL || t.sql_type == SQL_NUMERIC || t.sql_type == SQL_INTEGER ||
                 t.sql_type == SQL_SMALLINT || t.sql_type == SQL_TINYINT || t.sql_type == SQL_BIGINT ||
                 t.sql_type == SQL_REAL || t.sql_type == SQL_FLOAT || t.sql_type == SQL_DOUBLE;
  switch (field) {
    // The SQL_COLUMN_ names are the identifiers of ODBC 2 and are accepted beside the SQL_DESC_
    // ones, since older programs still send them.
    case SQL_DESC_NAME:
    case SQL_DESC_LABEL:
    case SQL_COLUMN_NAME: return text(c.name);
    case SQL_DESC_BASE_COLUMN_NAME: return text(c.base_name);
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_BASE_TABLE_NAME: return text(c.table);
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME: return text(t.name);
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_SCHEMA_NAME: return text("");
    case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX:
      // The quote applies to text, date and time, and GUID columns; the conditional takes the
      // whole chain of tests as its condition. Other types give an empty string, as their literals
      // need no quotes.
      return text(is_text_type(t.sql_type) || is_datetime_type(t.sql_type) || t.sql_type == SQL_GUID ? "'" : "");
    // The verbose type folds dates, times and timestamps into SQL_DATETIME; the concise type in
    // the next case keeps them apart. A timestamp column thus gives SQL_DATETIME here and
    // SQL_TYPE_TIMESTAMP there.
    case SQL_DESC_TYPE: return number(is_datetime_type(t.sql_type) ? SQL_DATETIME : t.sql_type);
    case SQL_DESC_CONCISE_TYPE: return number(t.sql_type);
    case SQL_DESC_LENGTH: return number(described_size(s, t));
    case SQL_DESC_OCTET_LENGTH:
    case SQL_COLUMN_LENGTH: return number(octet_length(t));
    case SQL_DESC_PRECISION:
    case SQL_COLUMN_PRECISION: return number(numeric ? static_cast<SQLLEN>(t.size) : 0);
    case SQL_DESC_SCALE:
    case SQL_COLUMN_SCALE: return number(t.digits);
    case SQL_DESC_DISPLAY_SIZE: return number(display_size(t));
    case SQL_DESC_NULLABLE:
    case SQL_COLUMN_NULLABLE: return number(c.nullable);
    // ODBC asks for SQL_TRUE on columns that are not numeric, so a text column counts as unsigned.
    case SQL_DESC_UNSIGNED: return number(!numeric || t.is_unsigned ? SQL_TRUE : SQL_FALSE);
    case SQL_DESC_AUTO_UNIQUE_VALUE: return number(t.auto_increment ? SQL_TRUE : SQL_FALSE);
    case SQL_DESC_CASE_SENSITIVE: return number(is_text_type(t.sql_type) ? SQL_TRUE : SQL_FALSE);
    case SQL_DESC_SEARCHABLE:
      // Long text can be searched with LIKE alone, long binary data not at all, and the other
      // types with any comparison.
      return number(t.sql_type == SQL_LONGVARCHAR || t.sql_type == SQL_WLONGVARCHAR ? SQL_PRED_CHAR
                    : t.sql_type == SQL_LONGVARBINARY                               ? SQL_PRED_NONE
                                                                                    : SQL_PRED_SEARCHABLE);
    case SQL_DESC_UPDATABLE: return number(SQL_ATTR_READWRITE_UNKNOWN);
    case SQL_DESC_FIXED_PREC_SCALE: return number(SQL_FALSE);
    // The radix is 10 for approximate types too, which means that the precision of a REAL or
    // DOUBLE column is to be read as decimal digits.
    case SQL_DESC_NUM_PREC_RADIX: return number(numeric ? 10 : 0);
    case SQL_DESC_UNNAMED: return number(c.name.empty() ? SQL_UNNAMED : SQL_NAMED);
    default: return s.fail(simple("HY091", "Invalid descriptor field identifier: " + std::to_string(field)));
  }
}

// Connects and then hands the connection string back. The string returned is the one received, as
// nothing is asked of the user or filled in.
SQLRETURN driver_connect(Dbc& c, const std::string& in, SQLPOINTER out, SQLSMALLINT max, SQLSMALLINT* out_len,
                         bool wide) {
  c.clear();
  SQLRETURN rc = connect(c, in);
  // On failure the result of connect is passed on and the output buffer is left as it was.
  if (!SQL_SUCCEEDED(rc)) return rc;
  // The capacity and length of the connection string count units of the buffer, so the wide form
  // uses put_wide and not the byte variant.
  bool cut = wide ? put_wide(in, out, max, out_len) : put_narrow(in, out, max, out_len);
  return truncated(c, cut);
}

// Takes a statement apart in a fixed order. The caller must hold neither the statement lock nor
// the connection lock, as both are taken here, one after the other.
void free_stmt(Stmt* s) {
  // Comes before the statement lock is taken, because a call working on another thread holds that
  // lock for its whole length.
  s->wait.close();
  {
    std::lock_guard l(s->mu);
    s->drop_sql();
  }
  {
    // Takes the statement out of the connection's set, so that SQLFreeHandle on the connection
    // does not free it a second time.
    std::lock_guard l(s->dbc->mu);
    s->dbc->stmts.erase(s);
  }
  // Both guards have ended by now; a guard still alive would unlock a mutex inside a deleted
  // object.
  delete s;
}

}  // namespace

extern "C" {

// ---- handles -------------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // Without a place for the new handle there is nothing to allocate, so this is tested before an
  // object is made.
  if (!output) return SQL_ERROR;
  switch (type) {
    // Stored as a Handle pointer, which is the type handle_as reads it back as. The same holds for
    // the other two kinds.
    case SQL_HANDLE_ENV: *output = static_cast<Handle*>(new Env()); return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      Env* e = env_of(input);
      if (!e) return SQL_INVALID_HANDLE;
      *output = static_cast<Handle*>(new Dbc(e));
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      Dbc* c = dbc_of(input);
      if (!c) return SQL_INVALID_HANDLE;
      c->clear();
      // One lock covers both the test for an open database and the insertion into the set of
      // statements.
      std::lock_guard l(c->mu);
      if (!c->db) return c->fail(simple("08003", "Connection not open"));
      auto* s = new Stmt(c);
      // The connection keeps track of its statements, so that those left over can be freed along
      // with it.
      c->stmts.insert(s);
      *output = static_cast<Handle*>(s);
      return SQL_SUCCESS;
    }
    default: {
      Handle* h = static_cast<Handle*>(input);
      // No new handle exists that could carry the diagnostic, so it goes to the parent when there
      // is one.
      if (h) h->fail(simple("HYC00", "Optional feature not implemented: handle type " + std::to_string(type)));
      return SQL_ERROR;
    }
  }
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  switch (type) {
    case SQL_HANDLE_ENV: {
      Env* e = env_of(h);
      if (!e) return SQL_INVALID_HANDLE;
      // ODBC requires the connections of an environment to be freed first, so none are looked for
      // here.
      delete e;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
      Dbc* c = dbc_of(h);
      if (!c) return SQL_INVALID_HANDLE;
      // Order matters: the database is closed, the remaining statements are freed, and the
      // connection goes last, since free_stmt still uses its lock and its set.
      if (c->db) disconnect(*c);
      // A copy, because free_stmt erases from c->stmts and would invalidate an iterator over the
      // set itself.
      std::vector<Stmt*> left(c->stmts.begin(), c->stmts.end());
      for (Stmt* s : left) free_stmt(s);
      delete c;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      Stmt* s = stmt_of(h);
      if (!s) return SQL_INVALID_HANDLE;
      free_stmt(s);
      return SQL_SUCCESS;
    }
    default: return SQL_ERROR;
  }
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  // Handled before the lock below is taken: free_stmt locks the statement itself and then deletes
  // it, mutex included.
  if (option == SQL_DROP) {
    free_stmt(s);
    return SQL_SUCCESS;
  }
  std::lock_guard l(s->mu);
  s->clear();
  switch (option) {
    case SQL_CLOSE:
      s->close_cursor();
      // Moves the offset to the end of the text, so nothing of a batch lies after it. With a text
      // of 40 bytes next_off becomes 40.
      s->next_off = s->sql.size();
      return SQL_SUCCESS;
    // Column and parameter bindings are dropped separately: SQL_UNBIND leaves the parameters,
    // SQL_RESET_PARAMS leaves the columns, and neither touches the SQL text.
    case SQL_UNBIND: s->bound.clear(); return SQL_SUCCESS;
    case SQL_RESET_PARAMS: s->params.clear(); return SQL_SUCCESS;
    default: return s->fail(simple("HY092", "Invalid attribute/option identifier"));
  }
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Env* e = env_of(h);
  if (!e) return SQL_INVALID_HANDLE;
  e->clear();
  // The version comes inside the pointer argument, as other integer attributes do. Other
  // environment attributes are accepted without effect.
  if (attr == SQL_ATTR_ODBC_VERSION) e->odbc_version = static_cast<SQLINTEGER>(reinterpret_cast<intptr_t>(value));
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* out) {
  Env* e = env_of(h);
  if (!e) return SQL_INVALID_HANDLE;
  e->clear();
  SQLINTEGER v = 0;
  switch (attr) {
    case SQL_ATTR_ODBC_VERSION: v = e->odbc_version; break;
    // Output strings end in a terminator, as the put functions above write them whenever there is
    // room for at least one unit.
    case SQL_ATTR_OUTPUT_NTS: v = SQL_TRUE; break;
    case SQL_ATTR_CONNECTION_POOLING: v = SQL_CP_OFF; break;
    case SQL_ATTR_CP_MATCH: v = SQL_CP_STRICT_MATCH; break;
    default: return e->fail(simple("HY092", "Invalid attribute/option identifier"));
  }
  if (value) *static_cast<SQLINTEGER*>(value) = v;
  if (out) *out = sizeof(SQLINTEGER);
  return SQL_SUCCESS;
}

// ---- connections ---------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT in_len, SQLCHAR* out,
                                   SQLSMALLINT out_max, SQLSMALLINT* out_len, SQLUSMALLINT) {
  // The window handle and the completion mode are ignored, so no dialogue is ever shown and the
  // string must hold what connect needs.
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return driver_connect(*c, narrow_arg(in, in_len), out, out_max, out_len, false);
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT in_len, SQLWCHAR* out,
                                    SQLSMALLINT out_max, SQLSMALLINT* out_len, SQLUSMALLINT) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  // wide_arg brings the text into the same narrow form that the ANSI entry point passes on, so the
  // code below the entry points deals with one encoding; the flag sends the answer back as UTF-16.
  return driver_connect(*c, wide_arg(in, in_len), out, out_max, out_len, true);
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  c->clear();
  return disconnect(*c);
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT len, SQLSMALLINT* out) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return get_info(*c, type, value, len, out, false);
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT len, SQLSMALLINT* out) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return get_info(*c, type, value, len, out, true);
}

// Answers in one of three shapes, and the id decides how large the caller's array must be: a
// bitmap, a table of 100 entries, or a single value.
SQLRETURN SQL_API SQLGetFunctions(SQLHDBC h, SQLUSMALLINT id, SQLUSMALLINT* supported) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  c->clear();
  if (!supported) return SQL_SUCCESS;
  if (id == SQL_API_ODBC3_ALL_FUNCTIONS) {
    // The array is cleared first, since the loop only sets bits and the caller's memory may hold
    // anything.
    std::memset(supported, 0, sizeof(SQLUSMALLINT) * SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
    // Each id has one bit: the upper part picks the 16-bit word, the low four bits the place in
    // it. Id 43 sets bit 11 of word 2, as 43 is 2 times 16 plus 11.
    for (SQLUSMALLINT f : supported_functions) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1 << (f & 0xF));
  } else if (id == SQL_API_ALL_FUNCTIONS) {
    std::memset(supported, 0, sizeof(SQLUSMALLINT) * 100);
    for (SQLUSMALLINT f : supported_functions) {
      // The older table has room for ids 0 to 99. Higher ones are left out, as writing them would
      // run past the caller's array.
      if (f < 100) supported[f] = SQL_TRUE;
    }
  } else {
    *supported =
        std::find(std::begin(supported_functions), std::end(supported_functions), id) != std::end(supported_functions)
            ? SQL_TRUE
            : SQL_FALSE;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return set_connect_attr(*c, attr, value);
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return set_connect_attr(*c, attr, value);
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len, SQLINTEGER* out) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return get_connect_attr(*c, attr, value, len, out, false);
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len, SQLINTEGER* out) {
  Dbc* c = dbc_of(h);
  if (!c) return SQL_INVALID_HANDLE;
  return get_connect_attr(*c, attr, value, len, out, true);
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
  // Transactions belong to connections, so for an environment only the handle is checked and no
  // transaction is ended here.
  if (type == SQL_HANDLE_ENV) return env_of(h) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
  Dbc* c = type == SQL_HANDLE_DBC ? dbc_of(h) : nullptr;
  if (!c) return SQL_INVALID_HANDLE;
  c->clear();
  // Any completion other than SQL_COMMIT is passed on as a rollback.
  return end_tran(*c, completion == SQL_COMMIT);
}

// ---- statements ----------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  // Held for the whole call, so calls on one statement from several threads run one after the
  // other. The helpers for attributes and column descriptions count on it and take no statement
  // lock themselves.
  std::lock_guard l(s->mu);
  return set_stmt_attr(*s, attr, value);
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  // No text attribute is handled for statements, so the wide form does the same as the ANSI one.
  return set_stmt_attr(*s, attr, value);
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* out) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  return get_stmt_attr(*s, attr, value, out);
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* out) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  return get_stmt_attr(*s, attr, value, out);
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT h, SQLCHAR* text, SQLINTEGER len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  // Diagnostics of the previous call go first; what the caller reads after this one then comes
  // from prepare.
  s->clear();
  return prepare(*s, narrow_arg(text, len));
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return prepare(*s, wide_arg(text, len));
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return execute(*s);
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* text, SQLINTEGER len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return exec_direct(*s, narrow_arg(text, len));
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // The length may be SQL_NTS instead of a count, and wide_arg receives it as it came.
  return exec_direct(*s, wide_arg(text, len));
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* count) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // The count comes from the compiled statement, so without a prepared text there is nothing to
  // ask.
  if (!s->prepared) return s->fail(simple("HY010", "Function sequence error"));
  // SQLite returns the highest parameter index, which for plain question marks equals their
  // number. A text that left no compiled statement in first has no parameters and gives 0.
  if (count) *count = s->first ? static_cast<SQLSMALLINT>(sqlite3_bind_parameter_count(s->first)) : 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT h, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Goes with the "N" that info gives for SQL_DESCRIBE_PARAMETER; the output pointers are not even
  // named, as nothing is written to them.
  return s->fail(simple("HYC00", "Optional feature not implemented: parameters are not described"));
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT num, SQLSMALLINT io, SQLSMALLINT c_type,
                                   SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, SQLPOINTER value,
                                   SQLLEN buffer_len, SQLLEN* ind) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Parameters count from 1, like columns.
  if (num == 0) return s->fail(simple("07009", "Invalid descriptor index"));
  if (io != SQL_PARAM_INPUT) return s->fail(simple("HYC00", "only input parameters are supported"));
  // Keeps the addresses, not the values: the caller may fill the buffers later and must keep them
  // valid until the statement has run. Binding the same number again replaces the earlier entry.
  s->params[num] = ParamBinding{io, c_type, sql_type, size, digits, value, buffer_len, ind};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* count) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  const auto* cols = result_columns(*s);
  // Zero columns is a success and not an error, as this is how a caller finds out that a statement
  // such as an INSERT has no rows to fetch.
  if (count) *count = cols ? static_cast<SQLSMALLINT>(cols->size()) : 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT h, SQLUSMALLINT col, SQLCHAR* name, SQLSMALLINT len, SQLSMALLINT* name_len,
                                 SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  return describe_col(*s, col, name, len, name_len, type, size, digits, nullable, false);
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT len, SQLSMALLINT* name_len,
                                  SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  // The name's capacity counts UTF-16 units in this call, while SQLColAttributeW below counts
  // bytes.
  return describe_col(*s, col, name, len, name_len, type, size, digits, nullable, true);
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER chars, SQLSMALLINT len,
                                  SQLSMALLINT* out, SQLLEN* num) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  return col_attribute(*s, col, field, chars, len, out, num, false);
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER chars, SQLSMALLINT len,
                                   SQLSMALLINT* out, SQLLEN* num) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  return col_attribute(*s, col, field, chars, len, out, num, true);
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER value, SQLLEN len,
                             SQLLEN* ind) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Column 0 stands for the bookmark in ODBC.
  if (col == 0) return s->fail(simple("07009", "Invalid descriptor index: bookmarks are not supported"));
  // Null for both pointers removes the binding, and removing one that does not exist does no harm.
  // With an indicator but no buffer the column stays bound.
  if (!value && !ind) s->bound.erase(col);
  else s->bound[col] = ColBinding{c_type, value, len, ind};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return fetch(*s);
}

SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT h, SQLSMALLINT orientation, SQLLEN) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Matches the forward-only cursor that info announces. The offset has no meaning for
  // SQL_FETCH_NEXT, so its parameter is left unnamed.
  if (orientation != SQL_FETCH_NEXT) return s->fail(simple("HY106", "Fetch type out of range"));
  return fetch(*s);
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER value, SQLLEN len,
                             SQLLEN* ind) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return get_data(*s, col, c_type, value, len, ind);
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return more_results(*s);
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* count) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Reads the count kept on the statement, the same one diag_field gives for SQL_DIAG_ROW_COUNT.
  if (count) *count = s->rowcount;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  s->close_cursor();
  // Keep these two steps in line with SQL_CLOSE in SQLFreeStmt, which leaves the statement in the
  // same state.
  s->next_off = s->sql.size();
  return SQL_SUCCESS;
}

// No statement lock here: SQLCancel comes from another thread while the statement works.
SQLRETURN SQL_API SQLCancel(SQLHSTMT h) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  // The diagnostics are not cleared either, since they belong to the call that is being cancelled.
  s->wait.cancel();
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLCancelHandle(SQLSMALLINT type, SQLHANDLE h) {
  if (type == SQL_HANDLE_STMT) {
    Stmt* s = stmt_of(h);
    if (!s) return SQL_INVALID_HANDLE;
    s->wait.cancel();
    return SQL_SUCCESS;
  }
  if (type == SQL_HANDLE_DBC) {
    Dbc* c = dbc_of(h);
    if (!c) return SQL_INVALID_HANDLE;
    // Aimed at a connection attempt in progress on another thread, so neither the connection lock
    // nor its diagnostics are touched. Environment handles have nothing to cancel and fall through
    // to the invalid handle below.
    c->connect_wait.cancel();
    return SQL_SUCCESS;
  }
  return SQL_INVALID_HANDLE;
}

// ---- catalogue -----------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLTables(SQLHSTMT h, SQLCHAR* cat, SQLSMALLINT cat_len, SQLCHAR* schem, SQLSMALLINT schem_len,
                            SQLCHAR* table, SQLSMALLINT table_len, SQLCHAR* types, SQLSMALLINT types_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // Null and empty filters stay distinct on their way to tables; see opt_narrow.
  return tables(*s, opt_narrow(cat, cat_len), opt_narrow(schem, schem_len), opt_narrow(table, table_len),
                opt_narrow(types, types_len));
}

SQLRETURN SQL_API SQLTablesW(SQLHSTMT h, SQLWCHAR* cat, SQLSMALLINT cat_len, SQLWCHAR* schem, SQLSMALLINT schem_len,
                             SQLWCHAR* table, SQLSMALLINT table_len, SQLWCHAR* types, SQLSMALLINT types_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return tables(*s, opt_wide(cat, cat_len), opt_wide(schem, schem_len), opt_wide(table, table_len),
                opt_wide(types, types_len));
}

// The catalogue and schema filters are left unnamed and ignored, in line with info, which
// announces support for neither.
SQLRETURN SQL_API SQLColumns(SQLHSTMT h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                             SQLSMALLINT table_len, SQLCHAR* column, SQLSMALLINT column_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return columns(*s, opt_narrow(table, table_len), opt_narrow(column, column_len));
}

SQLRETURN SQL_API SQLColumnsW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                              SQLSMALLINT table_len, SQLWCHAR* column, SQLSMALLINT column_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return columns(*s, opt_wide(table, table_len), opt_wide(column, column_len));
}

SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                                 SQLSMALLINT table_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  // The table name passes through opt_narrow, so a null name reaches primary_keys as a missing
  // value and not as an empty one.
  return primary_keys(*s, opt_narrow(table, table_len));
}

SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                                  SQLSMALLINT table_len) {
  Stmt* s = stmt_of(h);
  if (!s) return SQL_INVALID_HANDLE;
  std::lock_guard l(s->mu);
  s->clear();
  return primary_keys(*s, opt_wide(table, table_len));
}

// ---- diagnostics ---------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* msg, SQLSMALLINT len, SQLSMALLINT* out) {
  // Neither the handle check nor a lock is needed here: diag_rec checks the handle against its
  // type and takes the lock on the diagnostics, so the statement lock is not involved.
  return diag_rec(type, h, rec, state, native, msg, len, out, false);
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* msg, SQLSMALLINT len, SQLSMALLINT* out) {
  return diag_rec(type, h, rec, state, native, msg, len, out, true);
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id, SQLPOINTER info,
                                  SQLSMALLINT len, SQLSMALLINT* out) {
  return diag_field(type, h, rec, id, info, len, out, false);
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id, SQLPOINTER info,
                                   SQLSMALLINT len, SQLSMALLINT* out) {
  // len and out count bytes here, although SQLGetDiagRecW above counts units; a caller that halves
  // the size for one must not do so for the other.
  return diag_field(type, h, rec, id, info, len, out, true);
}

}  // extern "C"
