// One destination database per engine for a whole test program: a scratch database on each test server of
// scripts/test-servers, or a SQLite file, connected through the engine's adapter on first use and dropped
// when the program's tests end (while the SQL layer still lives).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/format.hpp"
#include "driver/driver.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

struct EngineTarget {
  std::string engine;  // postgresql, mariadb, firebird, sqlite
  std::optional<ScratchDb> scratch;
  std::filesystem::path sqlite_dir;
  std::unique_ptr<driver::Driver> drv;
  int tables = 0;  // tables made so far, for fresh names

  ~EngineTarget() {
    if (drv) (void)drv->Close();  // teardown: the tests have already judged
    if (scratch) (void)scratch->drop();
    if (!sqlite_dir.empty()) std::filesystem::remove_all(sqlite_dir);
  }
  // The namespace tables are made in: the scratch database on MariaDB, else the default.
  std::string ns() const { return engine == "mariadb" && scratch ? scratch->name : std::string(); }
};

inline const char* engine_env(std::string_view engine) {
  if (engine == "postgresql") return "CVX_TEST_PG";
  if (engine == "mariadb") return "CVX_TEST_MARIADB";
  return "CVX_TEST_FIREBIRD";
}

namespace detail {
class EngineTargets : public ::testing::Environment {
 public:
  void TearDown() override { all.clear(); }
  std::map<std::string, std::unique_ptr<EngineTarget>> all;
};
inline EngineTargets* const engine_targets =
    static_cast<EngineTargets*>(::testing::AddGlobalTestEnvironment(new EngineTargets));
}  // namespace detail

// The target of an engine, made on first use and kept for the whole run; null when its server is not set.
inline Result<EngineTarget*> engine_target(const std::string& engine) {
  auto& targets = detail::engine_targets->all;
  if (auto it = targets.find(engine); it != targets.end()) return it->second.get();
  auto t = std::make_unique<EngineTarget>();
  t->engine = engine;
  driver::ConnectionConfig cfg;
  if (engine == "sqlite") {
    char dir[] = "/tmp/cvx_engines_XXXXXX";
    if (!::mkdtemp(dir)) return fail("mkdtemp for the SQLite target");
    t->sqlite_dir = dir;
    cfg.SGBDType = "sqlite";
    cfg.Database = (t->sqlite_dir / "db.sqlite").string();
  } else {
    auto server = server_from_env(engine_env(engine));
    if (!server) {
      targets[engine] = nullptr;
      return nullptr;
    }
    auto db = ScratchDb::create(engine, *server);
    if (!db) return fail(errorf("scratch database on %s: %w", engine, db.error()));
    t->scratch = *db;
    cfg = t->scratch->config(engine);
  }
  auto d = driver::NewDriver(engine);
  if (!d) return fail(d.error());
  t->drv = std::move(*d);
  if (auto r = t->drv->Connect(Context(), cfg); !r) return fail(errorf("connect %s: %w", engine, r.error()));
  return (targets[engine] = std::move(t)).get();
}

}  // namespace cvx::testing

// Sets `out` to the engine's target, or skips the test (fails it under CVX_REQUIRE_SERVERS=1) when the
// engine's server is not set; fails the test when the target cannot be made.
#define CVX_NEED_TARGET(engine, out)                                                                                  \
  auto out##_made = ::cvx::testing::engine_target(engine);                                                            \
  CVX_ASSERT_OK(out##_made);                                                                                          \
  ::cvx::testing::EngineTarget* out = *out##_made;                                                                    \
  if (!out) {                                                                                                         \
    if (::cvx::testing::servers_required()) FAIL() << ::cvx::testing::engine_env(engine) << " is not set";            \
    GTEST_SKIP() << ::cvx::testing::engine_env(engine) << " is not set: start the servers with scripts/test-servers"; \
  }
