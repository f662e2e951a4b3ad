// The HFSQL catalogue probe: the table list of a Client/Server database is read by this program started
// again as a child (--internal-hfsql-metadata-probe-v1), which the parent kills when it overruns its time.
// The credentials travel only on the child's standard input.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iostream>
#include <ostream>
#include <unordered_set>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "driver/hfsql/detail/hfsql.hpp"
#include "odbc/api.hpp"

// POSIX requires the program itself to declare this variable. It is a null-terminated array of
// "NAME=value" strings, and runHFSQLMetadataChildProcess walks it to build the child's
// environment.
extern char** environ;

namespace cvx::driver {

namespace api = odbc::api;

namespace {

using json::Json;
using namespace std::chrono_literals;

// ---- the process-wide probe slot -----------------------------------------------------------------------

struct probeSlot {
  // Guards busy. Both the release of the slot and a cancelled context signal cv, so a waiter has
  // to recheck both conditions after it wakes.
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

probeSlot& theProbeSlot() {
  // Allocated and not deleted, so no static destructor can take the mutex away from a thread that
  // still waits or releases during exit.
  static probeSlot* s = new probeSlot();  // lives until exit
  return *s;
}
// Forces the slot to be built during static initialisation, before the first probe asks for it.
[[maybe_unused]] const bool probeSlotReady = (theProbeSlot(), true);

// Waits until the slot is free or ctx is done, and returns false only when the slot is still
// taken. If ctx is done while the slot is free, the slot is still taken and true is returned, so
// the caller must check ctx itself and must release the slot. listHFSQLTablesWithProcess does
// both.
bool acquireProbeSlot(const Context& ctx) {
  probeSlot& s = theProbeSlot();
  auto wake = ctx.on_done([&s] {
    // Taking the mutex before notifying closes a gap: without it, the cancellation could arrive
    // after a waiter had tested ctx.done() and before it slept, and that wakeup would be lost.
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  // Declared after wake, so the mutex is unlocked before wake is destroyed. The callback
  // registered there takes the same mutex.
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.busy || ctx.done(); });
  if (s.busy) return false;
  s.busy = true;
  return true;
}

// Call this once for each successful acquireProbeSlot. A call without a held slot would clear busy
// under another caller's probe and let two run at once.
void releaseProbeSlot() {
  probeSlot& s = theProbeSlot();
  {
    std::lock_guard lk(s.mu);
    s.busy = false;
  }
  s.cv.notify_all();
}

// Overwrites a buffer that held a password.
void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead, which
  // it could do for a buffer that is cleared right afterwards. The string is empty on return, so
  // read whatever is needed from it first.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// ---- strict JSON ---------------------------------------------------------------------------------------

Result<Json> parseObject(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return fail(j.error());
  // Valid JSON of another kind, such as [1], is refused here because both decoders go on to
  // iterate over keys.
  if (!j->is_object()) return fail(Error("not a JSON object"));
  return std::move(*j);
}

// Accepts whole numbers that fit a signed 64-bit value and leaves out untouched on failure. Text
// and fractions are refused, not converted: "22" in quotes and 22.5 both fail.
Result<void> readInt(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The parser can hold unsigned values above the signed range. 9223372036854775807 passes,
    // while 9223372036854775808 would turn negative in the cast and is refused.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error("integer out of range"));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return fail(Error("not an integer"));
  out = v.get<std::int64_t>();
  return {};
}

Result<void> readText(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(Error("not a text"));
  out = v.get<std::string>();
  return {};
}

// Reads several times through the same bounded reader, so that one limit covers the whole input.
std::string readBounded(std::istream& in, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The request shrinks to what is left of the limit, so out cannot grow past it. With a limit
    // of 100000, a full first read takes 65536 bytes and the next asks for at most 34464.
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - out.size())));
    // A short last read sets the stream's fail bit although bytes arrived, so the loop goes by
    // gcount and not by the stream state.
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace

// ---- messages ------------------------------------------------------------------------------------------

std::string encodeHFSQLMetadataRequest(const hfsqlMetadataRequest& r) {
  // The key names here must match those in decodeHFSQLMetadataRequest, which refuses a key it does
  // not know. A new field has to be added on both sides.
  Json j = Json::object();
  j["version"] = r.version;
  j["operation"] = r.operation;
  j["host"] = r.host;
  j["port"] = r.port;
  j["database"] = r.database;
  j["username"] = r.username;
  j["password"] = r.password;
  j["timeout_seconds"] = r.timeout_seconds;
  std::string out = json::dump(j);
  // The JSON tree holds its own copy of the password, which is overwritten before the tree is
  // freed. The returned text still contains the password, and wiping it is the caller's task.
  wipe(j["password"].get_ref<std::string&>());
  return out;
}

// Empty tables and an empty code are left out of the message. The decoder then keeps its empty
// defaults, so a database without tables travels as version and ok alone and is still a success.
std::string encodeHFSQLMetadataResponse(const hfsqlMetadataResponse& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["ok"] = r.ok;
  if (!r.tables.empty()) j["tables"] = r.tables;
  if (!r.code.empty()) j["code"] = r.code;
  return json::dump(j) + "\n";
}

Result<hfsqlMetadataRequest> decodeHFSQLMetadataRequest(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  hfsqlMetadataRequest r;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // An unknown key or a wrong type ends the decoding at once. A missing key is not an error
    // here: the field keeps its default, and runHFSQLMetadataProbe checks the values afterwards.
    const std::string& k = it.key();
    Result<void> ok;
    if (k == "version") ok = readInt(*it, r.version);
    else if (k == "operation") ok = readText(*it, r.operation);
    else if (k == "host") ok = readText(*it, r.host);
    else if (k == "port") ok = readInt(*it, r.port);
    else if (k == "database") ok = readText(*it, r.database);
    else if (k == "username") ok = readText(*it, r.username);
    else if (k == "password") ok = readText(*it, r.password);
    else if (k == "timeout_seconds") ok = readInt(*it, r.timeout_seconds);
    else ok = fail(Error(sprintf("unknown field %q", k)));
    if (!ok) return fail(ok.error());
  }
  // r now has its own copy of the password, so the one inside the parsed tree is overwritten
  // before the tree goes away.
  if (auto p = j->find("password"); p != j->end() && p->is_string()) wipe(p->get_ref<std::string&>());
  return r;
}

Result<hfsqlMetadataResponse> decodeHFSQLMetadataResponse(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  hfsqlMetadataResponse r;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    Result<void> ok;
    if (k == "version") {
      ok = readInt(*it, r.version);
    } else if (k == "ok") {
      if (it->is_boolean()) r.ok = it->get<bool>();
      else ok = fail(Error("not a boolean"));
    } else if (k == "tables") {
      if (!it->is_array()) {
        ok = fail(Error("not a list"));
      } else {
        for (const auto& e : *it) {
          // A single element that is not text rejects the whole response. The names already
          // collected are dropped with r, so the caller does not see a partial list.
          if (!e.is_string()) {
            ok = fail(Error("not a text"));
            break;
          }
          r.tables.push_back(e.get<std::string>());
        }
      }
    } else if (k == "code") {
      ok = readText(*it, r.code);
    } else {
      ok = fail(Error(sprintf("unknown field %q", k)));
    }
    if (!ok) return fail(ok.error());
  }
  return r;
}

// Trims the names, drops blank ones, removes duplicates regardless of case and sorts by the
// lower-cased form. The first spelling wins: "Orders", " ORDERS " and "Clients" become "Clients",
// "Orders". The child applies this before sending and the parent again on what it receives, so the
// parent's result does not depend on the child's output being in order.
Result<std::vector<std::string>> normalizeHFSQLMetadataTables(const std::vector<std::string>& names) {
  // The limit counts the names as received, before blanks and duplicates are removed.
  if (names.size() > kHFSQLMetadataMaxTables) return fail(Error("too many metadata tables"));
  std::vector<std::pair<std::string, std::string>> kept;  // lower-cased form, name
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    std::string_view t = unicode::trim_space(name);
    if (t.empty()) continue;
    // One bad name fails the whole list instead of being skipped, so a caller does not mistake a
    // shortened list for the full catalogue. The length is counted in bytes after trimming.
    if (t.size() > kHFSQLMetadataMaxNameBytes || t.find('\0') != std::string_view::npos) {
      return fail(Error("invalid metadata table name"));
    }
    std::string key = unicode::to_lower(t);
    if (seen.insert(key).second) kept.emplace_back(std::move(key), std::string(t));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

// Filters "NAME=value" entries down to a fixed list of names, so other variables of the parent do
// not reach the child. The name is compared in upper case but the entry is copied as it stands:
// "Temp=/x" is kept with its own spelling. An entry without '=' is compared as a whole.
std::vector<std::string> metadataProbeEnvironment(const std::vector<std::string>& environ) {
  // The Windows names the driver's runtime reads, and the ODBC settings through which the child finds the
  // same driver as its parent.
  static constexpr std::string_view kept[] = {
      "COMSPEC", "NUMBER_OF_PROCESSORS", "OS",      "PATHEXT",    "PROCESSOR_ARCHITECTURE", "SYSTEMROOT", "TEMP", "TMP",
      "WINDIR",  "ODBCSYSINI",           "ODBCINI", "ODBCINSTINI"};
  std::vector<std::string> out;
  for (const auto& entry : environ) {
    std::string name = unicode::to_upper(std::string_view(entry).substr(0, entry.find('=')));
    if (std::find(std::begin(kept), std::end(kept), name) != std::end(kept)) out.push_back(entry);
  }
  return out;
}

// ---- parent side ---------------------------------------------------------------------------------------

Result<std::string> runHFSQLMetadataProcess(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, std::string_view request,
                                            const std::vector<std::string>& env) {
  auto captured = CVX_TRY(run_process(ctx, program, args, request, env, kHFSQLMetadataMaxBytes));
  // Output past the limit is an error and not a shorter result, since a cut JSON text could not be
  // decoded.
  if (captured.overflow) return fail(Error("metadata output exceeds limit"));
  return std::move(captured.buffer);
}

// Marks the probe child's environment. A program whose main does not answer the probe flag runs as a whole
// again in the child; the mark keeps that copy from starting children of its own, one generation after another.
constexpr std::string_view kProbeChildMark = "CVX_HFSQL_PROBE_CHILD";

// The default runner: starts the running executable again with the probe flag and passes the
// request as its input. It refuses when the mark is already in its own environment, which means
// this process is itself a probe child.
Result<std::string> runHFSQLMetadataChildProcess(const Context& ctx, std::string_view request) {
  if (std::getenv(std::string(kProbeChildMark).c_str()))
    return fail(Error("metadata probe: this program started as a probe child does not answer the probe flag"));
  char path[PATH_MAX];
  // readlink does not write a terminating zero, so the path is built below from the returned
  // length n.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return fail(Error(sprintf("readlink /proc/self/exe: %s", std::strerror(errno))));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto childEnv = metadataProbeEnvironment(env);
  // Added after the filtering, because the filter's list does not contain the mark and would
  // remove it.
  childEnv.push_back(std::string(kProbeChildMark) + "=1");
  return runHFSQLMetadataProcess(ctx, std::string(path, static_cast<size_t>(n)), {std::string(kHFSQLMetadataProbeFlag)},
                                 request, childEnv);
}

// Runs one attempt and checks its answer in stages: output present and within the limit,
// decodable, version 1 with ok and no code, then valid names. Each failure wraps the same
// catalogue-unavailable error with a fixed text, so callers can test for one error and the
// runner's own error text is not passed on.
Result<std::vector<std::string>> runHFSQLMetadataProcessAttempt(const Context& ctx, std::string_view request,
                                                                int timeoutSeconds, const hfsqlMetadataRunner& runner) {
  const Error& unavailable = ErrHFSQLRemoteCatalogUnavailable();
  // The parent waits two seconds longer than the time given to the child, which leaves room for
  // starting up and for sending a failure response. A 3 second attempt is cut off after 5.
  auto [attemptCtx, release] = with_timeout(ctx, std::chrono::seconds(timeoutSeconds) + 2s);
  auto output = runner(attemptCtx, request);
  release();
  if (!output || output->empty() || output->size() > kHFSQLMetadataMaxBytes) {
    return fail(errorf("%w: isolated metadata process failed", unavailable));
  }
  auto resp = decodeHFSQLMetadataResponse(*output);
  if (!resp) return fail(errorf("%w: invalid metadata response", unavailable));
  if (resp->version == 1 && resp->ok && resp->code.empty()) {
    auto names = normalizeHFSQLMetadataTables(resp->tables);
    if (!names) return fail(errorf("%w: invalid metadata tables", unavailable));
    return names;
  }
  return fail(errorf("%w: metadata catalog unavailable", unavailable));
}

// Holds the process-wide slot over both attempts, so other callers wait until this one has
// finished. The runner is a parameter, so the retry and checking logic does not depend on how the
// request is carried. A runner must not keep the request view, since the text behind it is wiped
// after each attempt.
Result<std::vector<std::string>> listHFSQLTablesWithProcess(const Context& ctx, const hfsqlMetadataRunner& runner,
                                                            const ConnectionConfig& cfg) {
  const Error& unavailable = ErrHFSQLRemoteCatalogUnavailable();
  if (!acquireProbeSlot(ctx)) return fail(errorf("%w: metadata probe cancelled", unavailable));
  // Created only after the slot was obtained, so the early return above does not release a slot
  // that someone else holds.
  struct slotGuard {
    ~slotGuard() { releaseProbeSlot(); }
  } guard;

  hfsqlMetadataRequest req;
  req.version = 1;
  req.operation = "list_tables";
  req.host = std::string(unicode::trim_space(cfg.Host));
  req.port = cfg.Port == 0 ? kHFSQLDefaultPort : cfg.Port;
  req.database = std::string(unicode::trim_space(cfg.Database));
  req.username = cfg.Username;
  req.password = cfg.Password;
  // Capped at 30 because runHFSQLMetadataProbe refuses a larger timeout. A configured 45 becomes
  // 30, and zero or a negative value selects the default.
  const int limit = cfg.TimeoutSec > 0 ? std::min(cfg.TimeoutSec, 30) : kHFSQLDefaultTimeoutSec;

  std::optional<Error> last;
  // Any failed attempt leads to the second one, whatever the reason. The cancellation check at the
  // top also covers a context that was already done when the slot was taken.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx.done()) {
      wipe(req.password);
      return fail(errorf("%w: metadata probe cancelled", unavailable));
    }
    // The first attempt is short, so a stalled connection is given up early, and the second gets
    // the full limit. With a limit of 10 the attempts get 3 and 10 seconds; with a limit of 2 both
    // get 2.
    req.timeout_seconds = attempt == 0 ? std::min(limit, 3) : limit;
    std::string encoded = encodeHFSQLMetadataRequest(req);
    if (encoded.size() > kHFSQLMetadataMaxBytes) {
      wipe(encoded);
      wipe(req.password);
      return fail(errorf("%w: metadata request exceeds limit", unavailable));
    }
    auto names = runHFSQLMetadataProcessAttempt(ctx, encoded, static_cast<int>(req.timeout_seconds), runner);
    wipe(encoded);
    if (names) {
      wipe(req.password);
      return names;
    }
    last = names.error();
  }
  wipe(req.password);
  // last is set here, because the loop ends without returning only after both attempts have
  // failed.
  return fail(*last);
}

Result<std::vector<std::string>> listHFSQLTablesIsolated(const Context& ctx, const ConnectionConfig& cfg) {
  return listHFSQLTablesWithProcess(ctx, runHFSQLMetadataChildProcess, cfg);
}

// ---- child side ----------------------------------------------------------------------------------------

Result<std::vector<std::string>> listHFSQLTablesNative(const Context&, const ConnectionConfig& cfg) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false, cursorOpen = false;
  // Holds references and not copies, so the destructor sees the handles and flags as they are when
  // the function leaves. ODBC expects this order: close the cursor, free the statement,
  // disconnect, free the connection, free the environment.
  struct release {
    SQLHENV& env;
    SQLHDBC& dbc;
    SQLHSTMT& stmt;
    bool& connected;
    bool& cursorOpen;
    ~release() {
      if (cursorOpen) (void)api::SQLCloseCursor(stmt);
      if (stmt != SQL_NULL_HSTMT) (void)api::SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      if (connected) (void)api::SQLDisconnect(dbc);
      if (dbc != SQL_NULL_HDBC) (void)api::SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      if (env != SQL_NULL_HENV) (void)api::SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
  } guard{env, dbc, stmt, connected, cursorOpen};

  if (!api::succeeded(api::SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    // The handle is put back to null after a failed allocation, so that the guard does not free
    // it. The connection and statement handles below follow the same rule.
    env = SQL_NULL_HENV;
    return fail(Error("metadata ODBC environment unavailable"));
  }
  // ODBC requires the version to be declared on the environment before a connection handle is
  // allocated from it.
  if (!api::succeeded(api::SQLSetEnvUIntPtrAttr(env, SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3, 0))) {
    return fail(Error("metadata ODBC version rejected"));
  }
  if (!api::succeeded(api::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    dbc = SQL_NULL_HDBC;
    return fail(Error("metadata ODBC connection unavailable"));
  }
  std::string connStr = buildHFSQLConnectionString(cfg.Port, cfg);
  std::u16string wideConn = api::StringToUTF16(connStr);
  wipe(connStr);
  // SQL_DRIVER_NOPROMPT makes incomplete connection data fail instead of opening a dialog, which
  // nobody could answer in a child process.
  SQLRETURN rc =
      api::SQLDriverConnect(dbc, nullptr, api::wide(wideConn), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(wideConn.begin(), wideConn.end(), u'\0');
  if (!api::succeeded(rc)) return fail(Error("metadata ODBC connection failed"));
  // Set only after a successful connect, since the guard must not disconnect a handle that was not
  // connected.
  connected = true;
  if (!api::succeeded(api::SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    stmt = SQL_NULL_HSTMT;
    return fail(Error("metadata ODBC statement unavailable"));
  }
  std::u16string tableType = api::StringToUTF16("TABLE");
  if (!api::succeeded(api::SQLTables(stmt, nullptr, 0, nullptr, 0, nullptr, 0, api::wide(tableType), SQL_NTS))) {
    return fail(Error("metadata table catalog unavailable"));
  }
  cursorOpen = true;

  std::vector<std::string> names;
  char16_t name[513];
  while (true) {
    rc = api::SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!api::succeeded(rc)) return fail(Error("metadata table fetch failed"));
    // Clears the previous row's name, so a shorter name is not followed by the tail of a longer
    // one.
    std::fill(std::begin(name), std::end(name), u'\0');
    SQLLEN len = 0;
    // Column 3 of the SQLTables result is the table name. The buffer is 1026 bytes and len counts
    // bytes without the terminator: 512 units give 1024 and pass, 513 give 1026 and are refused as
    // truncated. A NULL name or an unknown length is reported as a negative len and refused too.
    rc = api::SQLGetData(stmt, 3, SQL_C_WCHAR, name, sizeof name, &len);
    if (!api::succeeded(rc) || len < 0 || len > static_cast<SQLLEN>(sizeof name) - 1) {
      return fail(Error("metadata table name invalid"));
    }
    if (names.size() >= kHFSQLMetadataMaxTables) return fail(Error("metadata table count exceeds limit"));
    names.push_back(api::UTF16ToString(name, 513));
  }
  return names;
}

// The child's whole work: read one request, check it, list the tables, write one response. A bad
// request or a failed write returns an error. A failed listing is still answered, with ok false
// and a code, and counts as a completed run.
Result<void> runHFSQLMetadataProbe(std::istream& in, std::ostream& out, const hfsqlMetadataLister& lister) {
  std::string input = readBounded(in, kHFSQLMetadataMaxBytes + 1);
  auto req = decodeHFSQLMetadataRequest(input);
  wipe(input);
  if (!req) return fail(Error("invalid metadata request"));
  // The range checks come before the casts to int below, so the casts cannot lose digits. Each bad
  // value gives the same message, which does not repeat the request's content.
  if (req->version != 1 || req->operation != "list_tables" || unicode::trim_space(req->host).empty() ||
      unicode::trim_space(req->database).empty() || req->port < 1 || req->port > 65535 || req->timeout_seconds < 1 ||
      req->timeout_seconds > 30) {
    wipe(req->password);
    return fail(Error("invalid metadata request"));
  }
  ConnectionConfig cfg;
  cfg.Host = req->host;
  cfg.Port = static_cast<int>(req->port);
  cfg.Database = req->database;
  cfg.Username = req->username;
  cfg.Password = req->password;
  cfg.TimeoutSec = static_cast<int>(req->timeout_seconds);
  wipe(req->password);

  auto [listCtx, release] = with_timeout(Context::background(), std::chrono::seconds(cfg.TimeoutSec));
  auto names = lister(listCtx, cfg);
  release();
  // Wiped right after the listing, so the later steps run without this copy of the password.
  wipe(cfg.Password);

  hfsqlMetadataResponse resp;
  resp.version = 1;
  if (!names) {
    resp.ok = false;
    // The lister's own error text is dropped and only this fixed code goes to the parent.
    resp.code = "CATALOG_UNAVAILABLE";
  } else {
    auto normalized = normalizeHFSQLMetadataTables(*names);
    if (!normalized) return fail(Error("invalid metadata result"));
    resp.ok = true;
    resp.tables = std::move(*normalized);
  }
  std::string encoded = encodeHFSQLMetadataResponse(resp);
  if (encoded.size() > kHFSQLMetadataMaxBytes) return fail(Error("metadata response exceeds limit"));
  out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  out.flush();
  // Checked after the flush, because buffered output may fail only when it is really written.
  if (!out) return fail(Error("write metadata response failed"));
  return {};
}

// Matches the flag only as the sole argument. With anything added to the command line, the program
// is not taken for a probe child.
bool IsHFSQLMetadataProbeCommand(int argc, const char* const* argv) {
  return argc == 2 && argv && argv[1] && std::string_view(argv[1]) == kHFSQLMetadataProbeFlag;
}

Result<void> RunHFSQLMetadataProbe(std::istream& in, std::ostream& out) {
  return runHFSQLMetadataProbe(in, out, listHFSQLTablesNative);
}

// Returns 0 once a response was written, even one that reports an unavailable catalogue, and 2
// otherwise. The sync_with_stdio call has to come before the first use of the standard streams.
int RunHFSQLMetadataProbeMain() {
  std::ios::sync_with_stdio(false);
  return RunHFSQLMetadataProbe(std::cin, std::cout) ? 0 : 2;
}

}  // namespace cvx::driver
