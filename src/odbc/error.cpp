/*
 * Turns failed ODBC calls into typed errors and keeps the process-wide count of live handles.
 * NewError collects the diagnostic records of a handle into an Error, and the SQL layer then
 * matches that error as a bad connection or unwraps it to its engine error. Diagnostics live on
 * the handle, so the error must be built before the handle is freed or used for another call.
 * Counting goes up where a handle is allocated and down in releaseHandle, under one mutex.
 */
#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "odbc/detail/stmt.hpp"
#include "odbc/detail/conn.hpp"
#include "sql/errors.hpp"

namespace cvx::odbc {

std::string DiagRecord::String() const { return sprintf("{%s} %s", State, Message); }

// The SQLSTATE decides first; otherwise the message is searched in lower case, so the capitals a
// driver manager uses do not matter.
bool DriverMissing(const DiagRecord& d) {
  if (d.State == "IM002" || d.State == "IM003") return true;
  std::string lower = unicode::to_lower(d.Message);
  return lower.find("can't open lib") != std::string::npos ||
         lower.find("data source name not found") != std::string::npos;
}

bool DriverMissing(const cvx::Error& err) {
  const auto* o = as<Error>(err);
  return o != nullptr &&
         std::any_of(o->Diag.begin(), o->Diag.end(), [](const DiagRecord& d) { return DriverMissing(d); });
}

std::string DriverMissingText(std::string_view driver) {
  return sprintf("Pilote ODBC introuvable ou mal configuré sur cette machine (pilote recherché : %s).", driver);
}

std::string Error::text() const {
  std::string out = APIName + ": ";
  for (size_t i = 0; i < Diag.size(); ++i) {
    if (i > 0) out += '\n';
    out += Diag[i].String();
  }
  return out;
}

// Answers for the bad-connection target alone; Conn::newError relies on this match to mark its
// connection bad.
bool Error::is(const cvx::Error& target) const {
  if (target != sql::ErrBadConn()) return false;
  for (const DiagRecord& d : Diag)
    if (d.State == "08S01") return true;
  return false;
}

// Carries the first record only; an error without records unwraps to nothing.
std::vector<cvx::Error> Error::unwrap() const {
  if (Diag.empty()) return {};
  sql::EngineError e;
  e.engine = "odbc";
  e.message = Diag[0].Message;
  e.sqlstate = Diag[0].State;
  e.number = Diag[0].NativeError;
  return {sql::engine_error(std::move(e))};
}

Result<HandleAndType> ToHandleAndType(Handle h) {
  switch (h.type) {
    case SQL_HANDLE_ENV: return HandleAndType{h.h, static_cast<SQLSMALLINT>(h.h == nullptr ? 0 : SQL_HANDLE_ENV)};
    case SQL_HANDLE_DBC:
    case SQL_HANDLE_STMT: return HandleAndType{h.h, h.type};
    default: return fail(sprintf("unexpected handle type %d", h.type));
  }
}

cvx::Error NewError(std::string_view apiName, Handle h) {
  auto ht = ToHandleAndType(h);
  if (!ht) return ht.error();
  Error err{std::string(apiName), {}};
  char16_t state[6];
  char16_t msg[512];
  // Records are numbered from 1 and read until SQL_NO_DATA. If reading one fails, those gathered
  // so far are dropped and a plain error is returned.
  for (SQLSMALLINT rec = 1;; ++rec) {
    // The conversions below get the whole buffers rather than msgLen, so both are cleared to leave
    // nothing of the previous record in them.
    std::fill(std::begin(state), std::end(state), u'\0');
    std::fill(std::begin(msg), std::end(msg), u'\0');
    SQLINTEGER native = 0;
    SQLSMALLINT msgLen = 0;
    SQLRETURN ret = api::SQLGetDiagRec(ht->type, ht->h, rec, api::wide(state), &native, api::wide(msg), 512, &msgLen);
    if (ret == SQL_NO_DATA) break;
    if (!api::succeeded(ret)) return cvx::Error(sprintf("SQLGetDiagRec failed: ret=%d", ret));
    DiagRecord d;
    d.State = api::UTF16ToString(state, 6);
    d.NativeError = native;
    d.Message = api::UTF16ToString(msg, 512);
    err.Diag.push_back(std::move(d));
  }
  return cvx::Error::typed(std::move(err));
}

// ---- handle counting -------------------------------------------------------------------------------------

namespace {

struct Counters {
  std::mutex mu;
  Stats s;
};

// Never destroyed, so a handle released while the program exits still finds a live mutex.
Counters& counters() {
  static Counters* c = new Counters();  // lives until exit
  return *c;
}

}  // namespace

Result<void> updateHandleCount(SQLSMALLINT type, std::int64_t delta) {
  auto& c = counters();
  std::lock_guard lk(c.mu);
  switch (type) {
    case SQL_HANDLE_ENV: c.s.EnvCount += delta; return {};
    case SQL_HANDLE_DBC: c.s.ConnCount += delta; return {};
    case SQL_HANDLE_STMT: c.s.StmtCount += delta; return {};
    default: return fail(sprintf("unexpected handle type %d", type));
  }
}

Stats handleStats() {
  auto& c = counters();
  std::lock_guard lk(c.mu);
  return c.s;
}

Result<void> releaseHandle(Handle h) {
  auto ht = CVX_TRY(ToHandleAndType(h));
  SQLRETURN ret = SQLFreeHandle(ht.type, ht.h);
  // An invalid handle has no diagnostics to read, so its error is made from the type and the
  // handle value. The count drops only after a successful free.
  if (ret == SQL_INVALID_HANDLE) {
    return fail(sprintf("SQLFreeHandle(%d, %d) returns SQL_INVALID_HANDLE", ht.type,
                        static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(ht.h))));
  }
  if (api::IsError(ret)) return fail(NewError("SQLFreeHandle", h));
  return updateHandleCount(ht.type, -1);
}

}  // namespace cvx::odbc
