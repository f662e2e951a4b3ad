// A scripted stand-in driver of the SQL layer. A Script says what each statement answers (rows or an
// error) and records every call it receives, so catalogue code and pool rules can be tested without an
// engine.
//
//   auto script = std::make_shared<sqlscript::Script>();
//   script->on("SELECT name FROM sys.schemas", sqlscript::Response::rows_of({"name"}, {{"dbo"}, {"sales"}}));
//   auto db = sqlscript::Open(script);            // or: Install("k", script); sql::DB::open("script", "k")
//   ... code under test runs on db ...
//   EXPECT_EQ(script->calls()[0].text, "SELECT name FROM sys.schemas");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql.hpp"

namespace cvx::sqlscript {

// What a statement answers.
struct Response {
  std::vector<std::string> columns;
  std::vector<sql::ColumnType> column_types;  // optional; by default only the names
  std::vector<std::vector<sql::Value>> rows;
  std::optional<Error> error;      // the call fails with it (an error equal to sql::ErrBadConn() included)
  std::optional<Error> row_error;  // next() fails with it after the rows
  std::int64_t rows_affected = 0;
  std::optional<std::int64_t> last_insert_id;
  bool block = false;  // the call waits until the connection is interrupted, then fails

  static Response rows_of(std::vector<std::string> columns, std::vector<std::vector<sql::Value>> rows);
  static Response fails(Error e);
  static Response affected(std::int64_t n);
};

// One call the driver received.
struct Call {
  enum class Kind { Open, Exec, Query, Prepare, Begin, Commit, Rollback, Ping, Reset, Close };
  Kind kind;
  int conn = 0;  // number of the connection, from 1 in opening order
  std::string text;
  std::vector<sql::Arg> args;
};

class Script {
 public:
  // Every time the exact statement text comes, answer r (later rules for the same text win).
  void on(std::string text, Response r);
  // The next time the text comes, answer r (before the rules of on()); queued answers are used in order.
  void once(std::string text, Response r);
  // Answers computed from the call; nullopt passes to the text rules.
  void handle(std::function<std::optional<Response>(const Call&)> fn);
  // Failures of the connection-level calls.
  void fail_open(std::optional<Error> e);
  void fail_ping(std::optional<Error> e);
  void fail_begin(std::optional<Error> e);
  void fail_commit(std::optional<Error> e);
  void fail_reset(std::optional<Error> e);

  std::vector<Call> calls() const;
  // The texts of the Exec and Query calls, in order.
  std::vector<std::string> statements() const;
  void clear_calls();
  int opened() const;
  int closed() const;
  // Connections interrupted by a context's end.
  int interrupts() const;

  // Used by the driver.
  Response answer(const Call& c);
  std::optional<Error> connection_failure(Call::Kind k);
  int record(Call c);
  void count_close();
  void count_interrupt();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Response>> rules_;
  std::vector<std::pair<std::string, Response>> queued_;
  std::vector<std::function<std::optional<Response>(const Call&)>> handlers_;
  std::optional<Error> open_err_, ping_err_, begin_err_, commit_err_, reset_err_;
  std::vector<Call> calls_;
  int opened_ = 0;
  int closed_ = 0;
  int interrupts_ = 0;
};

// A pool on the script (through a connector).
std::shared_ptr<sql::DB> Open(std::shared_ptr<Script> script);
// Makes the script reachable as sql::DB::open("script", key).
void Install(const std::string& key, std::shared_ptr<Script> script);

}  // namespace cvx::sqlscript
