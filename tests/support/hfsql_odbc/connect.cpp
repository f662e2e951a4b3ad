// Connecting: the connection string, the SQLite file behind it, the switches and the bounded waits.
#include "standin.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace standin {
namespace {

// Handle::fail and Handle::warn put this before each message they record, extra diagnostics
// included, so the failure builders below leave it out.
constexpr const char* msg_prefix = "[HFSQL stand-in] ";

// stat follows symbolic links, so a link to a folder counts as one. A path that is missing or
// cannot be examined gives false, the same as a path of another kind.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing key gives nullopt and a key with an empty value gives an empty string; resolve_path
// needs that difference to see that ANA or REP was given at all. The key must be in upper case, as
// parse_connection_string stores it.
std::optional<std::string> attr(const Attrs& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  return it->second;
}

Failure connect_failure(std::string message) { return Failure{"08001", std::move(message), 0, {}}; }

// The SQLite file that the connection string names, or a failure that says why there is none.
std::variant<std::string, Failure> resolve_path(const Attrs& a) {
  auto ana = attr(a, "ANA");
  auto rep = attr(a, "REP");
  // Either key alone selects Classic access, so a string with just ANA fails here instead of
  // falling through to the server form.
  if (ana || rep) {
    if (!ana || ana->empty() || !rep || rep->empty()) {
      return connect_failure("Classic access needs both ANA (analysis file) and REP (data folder)");
    }
    if (!is_dir(*rep)) return connect_failure("data folder not found: " + *rep);
    std::string stem = *ana;
    // The stem is the last path component of ANA without its extension, and both separators count
    // because ANA may be a Windows path. ANA=C:\data\shop.wdd with REP=/srv/d resolves to
    // /srv/d/shop.sqlite.
    if (size_t slash = stem.find_last_of("/\\"); slash != std::string::npos) stem = stem.substr(slash + 1);
    // A leading dot is not taken as the start of an extension, otherwise a name such as ".wdd"
    // would leave an empty stem.
    if (size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    std::string path = *rep;
    if (path.back() != '/') path += '/';
    return path + stem + ".sqlite";
  }
  auto server = attr(a, "SERVER NAME");
  // The server name must be present but plays no part in finding the file; connect merely stores
  // it.
  if (!server || trim(*server).empty()) return connect_failure("no server name given (Server Name)");
  auto database = attr(a, "DATABASE");
  if (!database || trim(*database).empty()) return connect_failure("no database given (Database)");
  // An absolute path is used exactly as given, with no ".sqlite" added. Other names get both
  // folder and suffix: DATABASE=shop with the variable set to /tmp/db gives /tmp/db/shop.sqlite.
  if ((*database)[0] == '/') return *database;
  const char* dir = std::getenv("CVX_STANDIN_HFSQL_DIR");
  if (!dir || !*dir) {
    return connect_failure("database \"" + *database +
                           "\" cannot be resolved: give an absolute path or set CVX_STANDIN_HFSQL_DIR");
  }
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path + *database + ".sqlite";
}

// Blank text means 0, which turns a hang off. The number must use up the whole text, so "5s" is
// refused, as is a negative value; a value above max_hang_seconds is lowered to it and accepted.
bool parse_seconds(const std::string& v, double& out) {
  std::string t = trim(v);
  if (t.empty()) {
    out = 0;
    return true;
  }
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || d < 0) return false;
  out = d > max_hang_seconds ? max_hang_seconds : d;
  return true;
}

// Blank text reads as false, so a variable that is set to nothing acts as off. An unknown word
// returns false and leaves out unchanged.
bool parse_bool(const std::string& v, bool& out) {
  std::string t = lower_ascii(trim(v));
  if (t == "1" || t == "true" || t == "yes" || t == "on") {
    out = true;
    return true;
  }
  if (t.empty() || t == "0" || t == "false" || t == "no" || t == "off") {
    out = false;
    return true;
  }
  return false;
}

// The whole trimmed text must be one decimal number in range: "12x", "+3" and blank text all fail,
// because from_chars takes no plus sign and needs at least one digit.
bool parse_long(const std::string& v, long& out) {
  std::string t = trim(v);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

// Applies one switch; false when the name is unknown or the value does not parse.
bool apply_setting(Settings& s, const std::string& name, const std::string& value, bool& known) {
  // This flag separates the two kinds of failure: it stays true when the name matched but the
  // value was refused, and is cleared after no name matched. bad_setting picks its wording from
  // it.
  known = true;
  if (name == "HANG_CONNECT") return parse_seconds(value, s.hang_connect);
  if (name == "HANG_QUERY") return parse_seconds(value, s.hang_query);
  if (name == "HANG_QUERY_MATCH") {
    s.hang_query_match = value;
    return true;
  }
  if (name == "HANG_TABLES") return parse_seconds(value, s.hang_tables);
  if (name == "HANG_LOSES") return parse_bool(value, s.hang_loses);
  // Blank text restores -1, which gate treats as off, while 0 is a real setting that loses the
  // link before anything has run. An explicit negative number is refused.
  if (name == "LOSE_AFTER") {
    if (trim(value).empty()) {
      s.lose_after = -1;
      return true;
    }
    return parse_long(value, s.lose_after) && s.lose_after >= 0;
  }
  if (name == "LOSE_MATCH") {
    s.lose_match = value;
    return true;
  }
  if (name == "LENGTH_DELTA") {
    long d = 0;
    if (!parse_long(value, d)) return false;
    s.length_delta = static_cast<int>(d);
    return true;
  }
  if (name == "NO_TOTAL") return parse_bool(value, s.no_total);
  if (name == "REFETCH") {
    std::string v = lower_ascii(trim(value));
    if (v == "restart" || v.empty()) s.refetch = Refetch::restart;
    else if (v == "continue") s.refetch = Refetch::cont;
    else if (v == "none") s.refetch = Refetch::none;
    else return false;
    return true;
  }
  if (name == "CHARSET") {
    std::string v = lower_ascii(trim(value));
    if (v == "utf-8" || v == "utf8" || v.empty()) s.cp1252 = false;
    else if (v == "windows-1252" || v == "cp1252") s.cp1252 = true;
    else return false;
    return true;
  }
  if (name == "INVALID_DATES") return parse_bool(value, s.invalid_dates);
  if (name == "FRACTION_MS") return parse_bool(value, s.fraction_ms);
  // Giving this switch at all, even with empty text, turns on the comparison with PWD in connect.
  if (name == "PASSWORD") {
    s.password = value;
    return true;
  }
  known = false;
  return false;
}

// load_settings looks up just these names in the environment, so a switch added to apply_setting
// must be added here too or its variable is silently ignored. The settings table and the
// connection string do not depend on this list.
constexpr const char* setting_names[] = {
    "HANG_CONNECT", "HANG_QUERY", "HANG_QUERY_MATCH", "HANG_TABLES",   "LOSE_AFTER",  "LOSE_MATCH", "LENGTH_DELTA",
    "NO_TOTAL",     "REFETCH",    "CHARSET",          "INVALID_DATES", "FRACTION_MS", "PASSWORD",   "HANG_LOSES"};

Failure bad_setting(const std::string& source, const std::string& name, bool known) {
  return Failure{
      "HY024", (known ? "invalid value for switch " : "unknown switch ") + name + " (" + source + ")", 0, {}};
}

}  // namespace

// ---- connection string ---------------------------------------------------------------------------------

Attrs parse_connection_string(std::string_view s) {
  Attrs out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    size_t semi = s.find(';', i);
    // A piece without '=' before its ';' is skipped: in "foo;UID=x" the first piece is dropped and
    // UID is still read. With no ';' left either, parsing ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key = trim(s.substr(i, eq - i));
    for (auto& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    size_t j = eq + 1;
    while (j < s.size() && s[j] == ' ') ++j;
    std::string value;
    // Braces let a value hold semicolons and outer spaces, and a doubled closing brace stands for
    // one: {a;b}}c} gives a;b}c. A value whose brace is never closed runs to the end of the
    // string.
    if (j < s.size() && s[j] == '{') {
      ++j;
      while (j < s.size()) {
        if (s[j] == '}') {
          if (j + 1 < s.size() && s[j + 1] == '}') {
            value += '}';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += s[j++];
      }
      // Whatever stands between the closing brace and the next ';' is discarded.
      size_t next = s.find(';', j);
      i = next == std::string_view::npos ? s.size() : next + 1;
    } else {
      size_t next = s.find(';', j);
      value = trim(s.substr(j, (next == std::string_view::npos ? s.size() : next) - j));
      i = next == std::string_view::npos ? s.size() : next + 1;
    }
    // A repeated key keeps its last value.
    if (!key.empty()) out[key] = value;
  }
  return out;
}

std::optional<Failure> load_settings(sqlite3* db, const Attrs& attrs, Settings& out) {
  // The switches are gathered in a local copy, so a failure leaves the caller's settings as they
  // were. Sources are applied from weakest to strongest: the table in the database, then the
  // environment, then the connection string.
  Settings s;
  bool known = false;
  if (db) {
    sqlite3_stmt* st = nullptr;
    // If this cannot be prepared, typically because the database has no such table, it counts as
    // having no stored switches. The statement is then null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM _standin_settings", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int c) {
          const unsigned char* p = sqlite3_column_text(st, c);
          return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        std::string name = text(0);
        for (auto& c : name) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (!apply_setting(s, name, text(1), known)) {
          sqlite3_finalize(st);
          return bad_setting("_standin_settings", name, known);
        }
      }
    }
    sqlite3_finalize(st);
  }
  for (const char* name : setting_names) {
    std::string var = std::string("CVX_STANDIN_") + name;
    if (const char* v = std::getenv(var.c_str())) {
      if (!apply_setting(s, name, v, known)) return bad_setting("environment", var, known);
    }
  }
  for (const auto& [key, value] : attrs) {
    // The prefix is 12 characters long, which is what substr removes below. Keys without it, such
    // as UID, are ordinary attributes; a key with it but an unknown name makes the connection
    // fail.
    if (key.rfind("CVX_STANDIN_", 0) != 0) continue;
    if (!apply_setting(s, key.substr(12), value, known)) return bad_setting("connection string", key, known);
  }
  out = s;
  return std::nullopt;
}

// ---- diagnostics and waits -----------------------------------------------------------------------------

SQLRETURN Handle::fail(const Failure& f) {
  // The diagnostics have a mutex of their own, so fail can be called while the connection's mu is
  // held, as end_tran does. The main record goes in first and the extra ones follow in order.
  std::lock_guard l(diag_mu);
  diags.push_back(Diag{f.state, f.native, msg_prefix + f.message});
  for (const auto& d : f.extra) diags.push_back(Diag{d.state, d.native, msg_prefix + d.message});
  return SQL_ERROR;
}

void Handle::warn(std::string state, std::string message) {
  std::lock_guard l(diag_mu);
  diags.push_back(Diag{std::move(state), 0, msg_prefix + message});
}

// Clearing the flag here keeps a cancel meant for an earlier operation from stopping the new one.
void Waiter::arm() {
  std::lock_guard l(m_);
  armed_ = true;
  cancel_ = false;
}

void Waiter::disarm() {
  std::lock_guard l(m_);
  armed_ = false;
  cancel_ = false;
}

// A cancel that finds nothing armed is dropped and reported as false. Otherwise the flag stays set
// until the next arm or disarm, so it reaches both a thread in wait and, through progress, a
// running sqlite3_step.
bool Waiter::cancel() {
  std::lock_guard l(m_);
  if (!armed_) return false;
  cancel_ = true;
  cv_.notify_all();
  return true;
}

// Unlike cancel, this works on an unarmed waiter too, and neither arm nor disarm takes it back.
void Waiter::close() {
  std::lock_guard l(m_);
  closing_ = true;
  cv_.notify_all();
}

Waiter::Outcome Waiter::wait(double seconds, double timeout_seconds) {
  using namespace std::chrono;
  // A timeout of 0 means no limit. A 30 s hang with a 5 s timeout waits 5 s and ends as timed_out;
  // a 3 s hang with the same timeout waits 3 s and ends as elapsed.
  double s = seconds > max_hang_seconds ? max_hang_seconds : seconds;
  bool limited = timeout_seconds > 0 && timeout_seconds < s;
  auto until =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(limited ? timeout_seconds : s));
  std::unique_lock l(m_);
  // The condition is tested before sleeping, so a cancel that arrived after arm but before this
  // line ends the wait at once.
  cv_.wait_until(l, until, [&] { return cancel_.load() || closing_.load(); });
  if (cancel_) return Outcome::cancelled;
  if (closing_) return Outcome::closing;
  return limited ? Outcome::timed_out : Outcome::elapsed;
}

// True means the hang ran its full length and the work may go on. On false the diagnostic has
// already been recorded, so the caller just returns SQL_ERROR.
bool hang(Handle& h, Waiter& w, double seconds, double timeout_seconds) {
  switch (w.wait(seconds, timeout_seconds)) {
    case Waiter::Outcome::elapsed: return true;
    case Waiter::Outcome::timed_out: h.fail(Failure{"HYT00", "Timeout expired", 0, {}}); return false;
    default: h.fail(Failure{"HY008", "Operation canceled", 0, {}}); return false;
  }
}

// The general state comes first and 08S01 second, so a caller that looks for the link state has to
// read beyond the first record.
Failure lost_failure() {
  return Failure{"HY000",
                 "the connection to the HFSQL server was lost",
                 70001,
                 {Diag{"08S01", 70001, "Communication link failure"}}};
}

SQLRETURN lost_link(Handle& h) { return h.fail(lost_failure()); }

Failure sqlite_failure(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // connect turns on extended codes, and the low byte holds the primary one: 2067, a unique
  // violation, gives 19, SQLITE_CONSTRAINT, and so state 23000. The full code is still returned as
  // the native error.
  int base = rc & 0xFF;
  std::string state = "HY000";
  if (base == SQLITE_INTERRUPT) state = "HY008";
  else if (base == SQLITE_CONSTRAINT) state = "23000";
  else if (base == SQLITE_CANTOPEN || base == SQLITE_NOTADB) state = "08001";
  else if (base == SQLITE_ERROR) {
    // SQLITE_ERROR covers many kinds of SQL error, so the message text has to tell them apart;
    // text that matches none of these keeps HY000.
    if (msg.rfind("no such table", 0) == 0) state = "42S02";
    else if (msg.rfind("no such column", 0) == 0) state = "42S22";
    else if (msg.find("already exists") != std::string::npos) state = "42S01";
    else if (msg.find("syntax error") != std::string::npos || msg.rfind("near ", 0) == 0) state = "42000";
  }
  return Failure{state, msg, rc, {}};
}

// ---- connection ----------------------------------------------------------------------------------------

namespace {

// Runs inside sqlite3_step: stops the statement that is stepping when it was cancelled or ran out of time.
int progress(void* arg) {
  auto* dbc = static_cast<Dbc*>(arg);
  Stmt* s = dbc->stepping.load();
  // SQLite also calls this during statements run by sqlite3_exec, such as COMMIT, which do not go
  // through step and have no waiter to ask.
  if (!s) return 0;
  if (s->wait.cancelled() || s->wait.closing()) return 1;
  return 0;
}

}  // namespace

// Nothing is stored in the connection until every check has passed, and each failure after the
// open closes the handle again, so a refused attempt leaves the connection closed and ready for
// another.
SQLRETURN connect(Dbc& c, std::string_view conn_str) {
  if (c.db) return c.fail(Failure{"08002", "Connection name in use", 0, {}});
  Attrs attrs = parse_connection_string(conn_str);
  auto resolved = resolve_path(attrs);
  if (auto* f = std::get_if<Failure>(&resolved)) return c.fail(*f);
  const std::string path = std::get<std::string>(resolved);
  if (!is_file(path)) return c.fail(connect_failure("database not found: " + path));

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // sqlite3_open_v2 usually hands back a handle even when it fails, so it has to be closed here as
  // well.
  if (rc != SQLITE_OK) {
    Failure f = connect_failure(std::string("cannot open database ") + path + ": " + sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return c.fail(f);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);

  Settings settings;
  if (auto f = load_settings(db, attrs, settings)) {
    sqlite3_close_v2(db);
    return c.fail(*f);
  }
  // The wait comes before the password check and before mu is taken, so a wrong password is
  // reported late too and other users of mu are not blocked meanwhile.
  if (settings.hang_connect > 0) {
    c.connect_wait.arm();
    bool ok = hang(c, c.connect_wait, settings.hang_connect, 0);
    c.connect_wait.disarm();
    if (!ok) {
      sqlite3_close_v2(db);
      return SQL_ERROR;
    }
  }
  if (settings.password && attr(attrs, "PWD").value_or("") != *settings.password) {
    sqlite3_close_v2(db);
    return c.fail(Failure{"28000", "Login refused: wrong password", 0, {}});
  }
  // The handler runs about every 1000 virtual machine instructions and keeps the address of the
  // connection, which must therefore stay in place while the database is open.
  sqlite3_progress_handler(db, 1000, progress, &c);

  std::lock_guard l(c.mu);
  c.db = db;
  c.settings = settings;
  c.path = path;
  c.server = attr(attrs, "SERVER NAME").value_or("");
  c.database = attr(attrs, "DATABASE").value_or(path);
  c.user = attr(attrs, "UID").value_or("");
  c.autocommit = true;
  c.lost = false;
  c.executions = 0;
  return SQL_SUCCESS;
}

SQLRETURN disconnect(Dbc& c) {
  std::vector<Stmt*> stmts;
  {
    // The list is copied so that mu is free during the loop. Holding it while waiting for a
    // statement's mutex could deadlock with a thread that owns that mutex and waits for mu in
    // gate.
    std::lock_guard l(c.mu);
    stmts.assign(c.stmts.begin(), c.stmts.end());
  }
  for (Stmt* s : stmts) {
    // Closing comes before locking: it ends a hang or a running step, which could otherwise hold
    // this up for as long as the statement takes.
    s->wait.close();
    std::lock_guard l(s->mu);
    s->drop_sql();
  }
  std::lock_guard l(c.mu);
  if (c.db) {
    // Work that was not committed is lost on disconnect.
    if (!sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(c.db);
    c.db = nullptr;
  }
  return SQL_SUCCESS;
}

SQLRETURN end_tran(Dbc& c, bool commit) {
  std::lock_guard l(c.mu);
  if (!c.db) return c.fail(Failure{"08003", "Connection not open", 0, {}});
  if (c.lost) return lost_link(c);
  // run_statement opens a transaction only when a statement needs one, so a second commit in a row
  // finds none and simply succeeds.
  if (sqlite3_get_autocommit(c.db)) return SQL_SUCCESS;
  int rc = sqlite3_exec(c.db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return c.fail(sqlite_failure(c.db, rc));
  return SQL_SUCCESS;
}

SQLRETURN set_autocommit(Dbc& c, bool on) {
  std::lock_guard l(c.mu);
  // Turning autocommit on commits the open transaction, and a failed COMMIT leaves the mode off.
  // Turning it off starts nothing yet; the next statement does.
  if (on && !c.autocommit && c.db && !sqlite3_get_autocommit(c.db)) {
    int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c.fail(sqlite_failure(c.db, rc));
  }
  c.autocommit = on;
  return SQL_SUCCESS;
}

}  // namespace standin
