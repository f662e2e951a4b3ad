// A new, empty database of one engine for one case of an engine table: a scratch database on the server of
// scripts/test-servers, or a SQLite file in a temporary folder, with an adapter connected to it. Everything
// is closed and removed again when the value goes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "driver/driver.hpp"
#include "driver/engines/servers.hpp"

namespace cvx::transfer {

class EngineScratch {
 public:
  // engine: postgresql, mariadb, firebird or sqlite; tag names the SQLite file's folder. drv stays null when
  // the engine's server is not set (a failure under CVX_REQUIRE_SERVERS=1) or the database cannot be reached
  // (a failure).
  EngineScratch(const std::string& engine, std::string_view tag) {
    driver::ConnectionConfig cfg;
    if (engine == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() / (std::string(tag) + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      cfg.SGBDType = "sqlite";
      cfg.Database = (dir_ / "db.sqlite").string();
    } else {
      const char* env = EnvOf(engine);
      auto server = cvx::testing::server_from_env(env);
      if (!server) {
        if (cvx::testing::servers_required()) ADD_FAILURE() << env << " is not set";
        return;
      }
      auto db = cvx::testing::ScratchDb::create(engine, *server);
      if (!db) {
        ADD_FAILURE() << db.error().text();
        return;
      }
      scratch = *db;
      cfg = scratch->config(engine);
    }
    auto d = driver::NewDriver(engine);
    if (!d) {
      ADD_FAILURE() << d.error().text();
      return;
    }
    if (auto r = (*d)->Connect(Context(), cfg); !r) {
      ADD_FAILURE() << r.error().text();
      return;
    }
    drv = std::move(*d);
  }
  ~EngineScratch() {
    if (drv) (void)drv->Close();         // teardown: the test has judged
    if (scratch) (void)scratch->drop();  // likewise
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  EngineScratch(const EngineScratch&) = delete;
  EngineScratch& operator=(const EngineScratch&) = delete;

  std::unique_ptr<driver::Driver> drv;
  std::optional<cvx::testing::ScratchDb> scratch;  // none for SQLite

 private:
  static const char* EnvOf(std::string_view engine) {
    if (engine == "postgresql") return "CVX_TEST_PG";
    if (engine == "mariadb") return "CVX_TEST_MARIADB";
    return "CVX_TEST_FIREBIRD";
  }
  std::filesystem::path dir_;
};

}  // namespace cvx::transfer
