// The destination steps that need an engine's exact answers, on the SQL Server adapter over the scripted
// stand-in driver: the metadata-lock retry, the explained identity-insert refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/odbc_engines.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/dest_table.hpp"
#include "transfer/support.hpp"
#include "transfer/writer.hpp"

namespace cvx::transfer {
namespace {

using sqlscript::Response;

// A SQL Server pipeline whose adapter runs on a script.
struct Scripted {
  std::shared_ptr<sqlscript::Script> script = std::make_shared<sqlscript::Script>();
  Pipeline p;
  std::unique_ptr<PinnedConn> pin;

  Scripted() {
    static std::atomic<int> n{0};
    std::string key = "dest-scripted-" + std::to_string(++n);
    sqlscript::Install(key, script);
    p.DestDriver = driver::newSQLServerDriver(driver::odbcEngineSource{.sqlDriver = "script", .dsn = key});
    if (auto r = p.DestDriver->Connect(Context(), {}); !r) throw std::runtime_error(r.error().text());
    p.DDLGen = ddl::NewDDLGenerator(p.DestDriver->SGBDType());
    p.TableName = p.SourceTableName = "orders";
    p.TargetObject = testing::refFor("sqlserver", "orders");
    pin = std::move(*PinnedConn::Acquire(Context(), *p.DestDriver));
    p.DestConn = pin.get();
    script->clear_calls();
  }
  ~Scripted() {
    pin.reset();
    (void)p.DestDriver->Close();  // teardown
  }
  int execs(std::string_view statement) const {
    int n = 0;
    for (const auto& s : script->statements()) n += s == statement;
    return n;
  }
};

Error engineError(std::string message, std::int64_t number = 0) {
  return sql::engine_error(sql::EngineError{.engine = "odbc", .message = std::move(message), .number = number});
}

TEST(MetadataRetry, WaitsLongerEachTimeAndStopsAtAnotherFailure) {
  using namespace std::chrono;
  const std::string stmt = "CREATE TABLE t (id int)";
  {  // a second deadlock, then success: after waits of 150 and 300 ms
    Scripted s;
    s.script->once(stmt, Response::fails(engineError("Transaction was deadlocked")));
    s.script->on(stmt, Response::affected(0));
    auto start = steady_clock::now();
    CVX_EXPECT_OK(execSQLWithMetadataRetry(s.p, Context(), stmt, Error("deadlock")));
    auto took = steady_clock::now() - start;
    EXPECT_EQ(s.execs(stmt), 2);
    EXPECT_GE(took, milliseconds(450));
    EXPECT_LT(took, milliseconds(900));
  }
  {  // a syntax error ends the retries and is the one reported
    Scripted s;
    s.script->on(stmt, Response::fails(engineError("Incorrect syntax near 'CREAT'")));
    auto r = execSQLWithMetadataRetry(s.p, Context(), stmt, Error("deadlock"));
    EXPECT_THAT(r, ErrorText(::testing::HasSubstr("Incorrect syntax near 'CREAT'")));
    EXPECT_EQ(s.execs(stmt), 1);
  }
  {  // locks all the way: three more attempts, the last failure returned
    Scripted s;
    s.script->on(stmt, Response::fails(engineError("lock conflict on no wait transaction")));
    auto r = execSQLWithMetadataRetry(s.p, Context(), stmt, Error("deadlock"));
    EXPECT_THAT(r, ErrorText(::testing::HasSubstr("lock conflict")));
    EXPECT_EQ(s.execs(stmt), 3);
  }
  {  // a cancelled job stops waiting at once
    Scripted s;
    auto [ctx, cancel] = with_cancel(Context());
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(milliseconds(50));
      cancel();
    });
    auto start = steady_clock::now();
    auto r = execSQLWithMetadataRetry(s.p, ctx, stmt, Error("deadlock found"));
    EXPECT_LT(steady_clock::now() - start, milliseconds(140));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled: deadlock found");
    EXPECT_EQ(s.execs(stmt), 0);
  }
}

}  // namespace
}  // namespace cvx::transfer
