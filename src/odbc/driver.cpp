#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "odbc/detail/stmt.hpp"
#include "sql/errors.hpp"

namespace cvx::odbc {

namespace {

// The process's environment and the outcome of its set-up.
struct Environment {
  SQLHENV h = nullptr;
  std::optional<cvx::Error> initErr;
};

Environment& environment() {
  static Environment* e = new Environment();  // lives until exit
  return *e;
}

// "DRIVER={Microsoft Access Driver" without blanks, upper-cased.
constexpr std::string_view kMSAccessMarker = "DRIVER={MICROSOFTACCESSDRIVER";

bool namesMSAccessDriver(std::string_view s) {
  std::string noBlanks;
  noBlanks.reserve(s.size());
  for (char ch : s) {
    if (ch != ' ') noBlanks.push_back(ch);
  }
  return unicode::to_upper(noBlanks).find(kMSAccessMarker) != std::string::npos;
}

void setUp(Environment& env) {
  SQLHENV h = nullptr;
  if (api::IsError(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
    env.initErr = NewError("SQLAllocHandle", EnvHandle(nullptr));
    return;
  }
  (void)updateHandleCount(SQL_HANDLE_ENV, 1);  // the count only feeds diagnostics
  bool ok =
      api::succeeded(api::SQLSetEnvUIntPtrAttr(h, SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3, 0)) &&
      api::succeeded(api::SQLSetEnvUIntPtrAttr(h, SQL_ATTR_CONNECTION_POOLING, SQL_CP_ONE_PER_HENV, SQL_IS_UINTEGER)) &&
      api::succeeded(api::SQLSetEnvUIntPtrAttr(h, SQL_ATTR_CP_MATCH, SQL_CP_RELAXED_MATCH, SQL_IS_UINTEGER));
  if (!ok) {
    env.initErr = NewError("SQLSetEnvUIntPtrAttr", EnvHandle(h));
    (void)releaseHandle(EnvHandle(h));  // the failure being reported matters more
    return;
  }
  env.h = h;
}

// The driver registered as "odbc".
class Driver final : public sql::Driver {
 public:
  Result<std::unique_ptr<sql::DriverConn>> open(const Context&, std::string_view dsn) override {
    auto c = CVX_TRY(Open(dsn));
    return std::unique_ptr<sql::DriverConn>(std::move(c));
  }
};

// Registers the driver when the program starts, whenever this file is linked in.
const bool kRegistered = (initDriver(), true);

}  // namespace

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    setUp(environment());
    (void)sql::register_driver("odbc", std::make_shared<Driver>());  // registered once, under call_once
  });
}

Result<std::unique_ptr<Conn>> Open(std::string_view connectionString) {
  initDriver();
  Environment& env = environment();
  if (env.initErr) return fail(*env.initErr);
  SQLHDBC h = nullptr;
  if (api::IsError(SQLAllocHandle(SQL_HANDLE_DBC, env.h, &h)))
    return fail(NewError("SQLAllocHandle", EnvHandle(env.h)));
  (void)updateHandleCount(SQL_HANDLE_DBC, 1);  // the count only feeds diagnostics
  std::u16string s = api::StringToUTF16(connectionString);
  SQLRETURN ret = api::SQLDriverConnect(h, nullptr, api::wide(s), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (api::IsError(ret)) {
    cvx::Error e = NewError("SQLDriverConnect", ConnHandle(h));
    (void)releaseHandle(ConnHandle(h));  // the failure being reported matters more
    return fail(e);
  }
  return std::make_unique<Conn>(h, namesMSAccessDriver(connectionString));
}

// ---- connections -----------------------------------------------------------------------------------------

void CancelSlot::cancel() {
  std::lock_guard lk(mu);
  if (running != nullptr) (void)SQLCancel(running);
}

void CancelSlot::set(SQLHSTMT h) {
  std::lock_guard lk(mu);
  running = h;
}

Conn::Conn(SQLHDBC h, bool isMSAccessDriver)
    : h_(h), isMSAccessDriver_(isMSAccessDriver), running_(std::make_shared<CancelSlot>()) {}

Conn::~Conn() { (void)close(); }  // a destructor has nobody to report to

cvx::Error Conn::newError(std::string_view apiName, Handle h) {
  cvx::Error e = NewError(apiName, h);
  if (cvx::is(e, sql::ErrBadConn())) bad_ = true;
  return e;
}

Result<std::shared_ptr<ODBCStmt>> Conn::PrepareODBCStmt(std::string_view query) {
  SQLHSTMT sh = nullptr;
  if (api::IsError(SQLAllocHandle(SQL_HANDLE_STMT, h_, &sh))) return fail(newError("SQLAllocHandle", ConnHandle(h_)));
  (void)updateHandleCount(SQL_HANDLE_STMT, 1);  // the count only feeds diagnostics
  auto os = std::make_shared<ODBCStmt>(sh);
  std::u16string q = api::StringToUTF16(query);
  if (api::IsError(api::SQLPrepare(sh, api::wide(q), SQL_NTS))) return fail(newError("SQLPrepare", StmtHandle(sh)));
  // On failure the handle is freed with os.
  CVX_TRY(os->ExtractParameters());
  os->usedByStmt = true;
  return os;
}

Result<std::unique_ptr<sql::DriverStmt>> Conn::prepare(const Context&, std::string_view query) {
  if (bad_) return fail(sql::ErrBadConn());
  auto os = CVX_TRY(PrepareODBCStmt(query));
  return std::unique_ptr<sql::DriverStmt>(std::make_unique<Stmt>(this, std::string(query), std::move(os)));
}

Result<std::unique_ptr<sql::DriverRows>> Conn::query(const Context& ctx, std::string_view query, sql::Args args) {
  CVX_TRY(checkNamedArgs(args));
  auto os = CVX_TRY(PrepareODBCStmt(query));
  // The statement's own hold ends with this call; rows that were made keep the handle.
  struct Release {
    std::shared_ptr<ODBCStmt>& os;
    ~Release() { (void)os->closeByStmt(); }  // a destructor has nobody to report to
  } release{os};
  if (ctx.done()) return fail(*ctx.cause());

  Result<void> r;
  bool ran = false;
  {
    running_->set(os->h);
    auto reg = ctx.on_done([slot = running_] { slot->cancel(); });
    if (ctx.done()) {
      r = fail(*ctx.cause());
    } else {
      ran = true;
      r = os->Exec(args, *this);
      if (r) r = os->BindColumns();
    }
    // Once cleared under the slot's lock, no cancellation can reach the handle any more.
    running_->set(nullptr);
  }
  if (!r) {
    if (!ctx.done()) return fail(r.error());
    // The execution was cut short by its context: the statement hung, so the connection is not
    // handed out again.
    if (ran) bad_ = true;
    return fail(*ctx.cause());
  }
  {
    std::lock_guard lk(os->mu);
    os->usedByRows = true;
  }
  return std::unique_ptr<sql::DriverRows>(std::make_unique<Rows>(os));
}

void Conn::interrupt() { running_->cancel(); }

Result<void> Conn::setAutoCommitAttr(SQLULEN v) {
  if (api::IsError(api::SQLSetConnectUIntPtrAttr(h_, SQL_ATTR_AUTOCOMMIT, v, SQL_IS_UINTEGER))) {
    return fail(newError("SQLSetConnectUIntPtrAttr", ConnHandle(h_)));
  }
  return {};
}

Result<void> Conn::begin(const Context&) {
  if (bad_) return fail(sql::ErrBadConn());
  if (tx_) return fail("already in a transaction");
  tx_ = true;
  auto r = setAutoCommitAttr(SQL_AUTOCOMMIT_OFF);
  if (!r) bad_ = true;
  return r;
}

Result<void> Conn::endTx(bool commit) {
  if (!tx_) return fail("not in a transaction");
  if (api::IsError(SQLEndTran(SQL_HANDLE_DBC, h_, commit ? SQL_COMMIT : SQL_ROLLBACK))) {
    bad_ = true;
    return fail(newError("SQLEndTran", ConnHandle(h_)));
  }
  tx_ = false;
  auto r = setAutoCommitAttr(SQL_AUTOCOMMIT_ON);
  if (!r) bad_ = true;
  return r;
}

Result<void> Conn::commit() { return endTx(true); }
Result<void> Conn::rollback() { return endTx(false); }

Result<void> Conn::close() {
  if (h_ == nullptr) return {};
  if (tx_) (void)rollback();  // closing ends the transaction anyway
  std::optional<cvx::Error> e;
  if (api::IsError(SQLDisconnect(h_))) e = newError("SQLDisconnect", ConnHandle(h_));
  SQLHDBC old = h_;
  h_ = nullptr;
  auto freed = releaseHandle(ConnHandle(old));
  if (e) return fail(*e);
  return freed;
}

}  // namespace cvx::odbc
