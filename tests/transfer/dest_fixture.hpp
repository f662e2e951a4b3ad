// A destination engine for the tests of the table's preparation and after-load steps: PostgreSQL, MariaDB and
// Firebird on the servers of scripts/test-servers (a scratch database each), SQLite in a temporary file; and
// a pipeline on one of its tables holding a pinned connection, as Execute does.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "ddl/ddl.hpp"
#include "driver/engines/servers.hpp"
#include "support/log_lines.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer::testing {

struct Engine {
  std::string name;  // postgresql, mariadb, firebird, sqlite
  std::optional<cvx::testing::ScratchDb> scratch;
  std::filesystem::path sqliteDir;
  std::shared_ptr<driver::Driver> drv;

  ~Engine() {
    if (drv) (void)drv->Close();         // teardown
    if (scratch) (void)scratch->drop();  // teardown
    if (!sqliteDir.empty()) std::filesystem::remove_all(sqliteDir);
  }
  // The namespace of references on this engine (MariaDB: the scratch database).
  std::string ns() const { return name == "mariadb" && scratch ? scratch->name : std::string(); }
  target::ObjectRef ref(std::string_view table) const { return refFor(*targetDialect(name), table, ns()); }
  // Runs statements through the adapter's pool; each failure fails the test.
  void exec(const std::vector<std::string>& statements) const {
    for (const auto& s : statements)
      if (auto r = drv->ExecSQL(Context(), s); !r) ADD_FAILURE() << s << ": " << r.error().text();
  }
};

// `name` quoted as an identifier on that engine.
inline std::string q(const Engine& e, std::string_view name) { return e.drv->QuoteIdentifier(name); }

class Engines : public ::testing::Environment {
 public:
  void TearDown() override { all.clear(); }
  std::map<std::string, std::unique_ptr<Engine>> all;
};
inline Engines* const engines = static_cast<Engines*>(::testing::AddGlobalTestEnvironment(new Engines));

// The engine, connected once per test program; null when its server is not given.
inline Result<Engine*> engineFor(const std::string& name) {
  auto& all = engines->all;
  if (auto it = all.find(name); it != all.end()) return it->second.get();
  auto e = std::make_unique<Engine>();
  e->name = name;
  driver::ConnectionConfig cfg;
  if (name == "sqlite") {
    char dir[] = "/tmp/cvx_dest_XXXXXX";
    if (!::mkdtemp(dir)) return fail("mkdtemp");
    e->sqliteDir = dir;
    cfg.SGBDType = "sqlite";
    cfg.Database = (e->sqliteDir / "db.sqlite").string();
  } else {
    auto server = cvx::testing::server_from_env(envOf(name));
    if (!server) {
      all[name] = nullptr;
      return nullptr;
    }
    auto db = cvx::testing::ScratchDb::create(name, *server);
    if (!db) return fail(errorf("scratch database on %s: %w", name, db.error()));
    e->scratch = *db;
    cfg = e->scratch->config(name);
  }
  auto d = driver::NewDriver(name);
  if (!d) return fail(d.error());
  e->drv = std::move(*d);
  if (auto r = e->drv->Connect(Context(), cfg); !r) return fail(errorf("connect %s: %w", name, r.error()));
  return (all[name] = std::move(e)).get();
}

// Sets `out` to the engine, or skips the test (fails it under CVX_REQUIRE_SERVERS=1) when its server is not
// set; fails the test when the engine cannot be reached.
#define NEED_ENGINE(name, out)                                                                                \
  auto out##_found = ::cvx::transfer::testing::engineFor(name);                                               \
  CVX_ASSERT_OK(out##_found);                                                                                 \
  ::cvx::transfer::testing::Engine* out = *out##_found;                                                       \
  if (!out) {                                                                                                 \
    if (::cvx::testing::servers_required()) FAIL() << ::cvx::transfer::testing::envOf(name) << " is not set"; \
    GTEST_SKIP() << ::cvx::transfer::testing::envOf(name)                                                     \
                 << " is not set: start the servers with scripts/test-servers";                               \
  }

// A replace-mode pipeline on `table` of the engine (its adapter, generator, reference), holding a pinned
// connection until it is destroyed.
struct TableRun {
  PipelineSettings p;
  std::unique_ptr<PinnedConn> pin;
  TableResult result;
  columnWidening widening;

  TableRun(const Engine& e, std::string table, std::shared_ptr<driver::Driver> drv = nullptr) {
    p.DestDriver = drv ? drv : e.drv;
    p.DDLGen = ddl::NewDDLGenerator(p.DestDriver->SGBDType());
    p.SourceTableName = table;
    p.TableName = table;
    p.TargetObject = e.ref(table);
    p.Options.CreateTable = true;
    p.Options.PreserveIndexes = true;
    auto c = PinnedConn::Acquire(Context(), *p.DestDriver);
    if (!c) {
      ADD_FAILURE() << "pin: " << c.error().text();
      return;
    }
    pin = std::move(*c);
  }
  // What the destination steps get from the pipeline, on the pinned connection.
  TableStep step() const { return TableStep{.Run = p, .Table = p, .DestConn = pin.get(), .Options = p.Options}; }
  // One integer read on the pinned connection (-1 on failure, which fails the test).
  std::int64_t integer(const std::string& query) {
    std::int64_t n = -1;
    if (auto r = pin->QueryRow(Context(), query).scan(&n); !r) ADD_FAILURE() << query << ": " << r.error().text();
    return n;
  }
  // Releases the connection (SQLite's pool has only that one).
  void release() {
    if (pin) (void)pin->Release(Context());  // the test judges the state, not the release
    pin.reset();
  }
};

// Records every log line as "LEVEL message key=value ...".
using LogCapture = ::cvx::testing::LogLines;

inline driver::ColumnInfo column(std::string name, std::string type, bool key = false) {
  driver::ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.IsPrimaryKey = key;
  c.IsNullable = !key;
  if (c.DataType == "int" || c.DataType == "bigint") c.GoType = "int64";
  else c.GoType = "string";
  if (c.DataType == "varchar") c.MaxLength = 50;
  return c;
}

inline driver::IndexInfo index(std::string name, std::vector<std::string> cols, bool unique, bool afterLoad) {
  driver::IndexInfo i;
  i.Name = std::move(name);
  i.Columns = std::move(cols);
  i.IsUnique = unique;
  i.AfterLoad = afterLoad;
  return i;
}

inline driver::TableSchema schemaOf(std::string name, std::vector<driver::ColumnInfo> cols,
                                    std::vector<driver::IndexInfo> indexes = {}) {
  driver::TableSchema s;
  s.Name = std::move(name);
  s.Columns = std::move(cols);
  s.Indexes = std::move(indexes);
  return s;
}

}  // namespace cvx::transfer::testing
