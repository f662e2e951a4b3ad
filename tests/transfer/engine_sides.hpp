// Connected adapters on the test servers (a scratch database each), on SQLite files and on the stand-in
// HFSQL driver, for tests that read a source and a destination for real.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.hpp"
#include "driver/driver.hpp"
#include "driver/engines/servers.hpp"
#include "logging/log.hpp"
#include "support/matchers.hpp"
#include "transfer/support.hpp"

namespace cvx::transfer::testing {

// One connected adapter; its scratch database or folder is removed with it.
struct Side {
  std::string engine;  // postgresql, mariadb, firebird, sqlite, hfsql
  std::optional<cvx::testing::ScratchDb> scratch;
  std::filesystem::path dir;
  std::shared_ptr<driver::Driver> drv;

  ~Side() {
    if (drv) (void)drv->Close();  // nothing to report at the end of a test program
    if (scratch) (void)scratch->drop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The destination reference of a table on this side.
  target::ObjectRef ref(std::string_view table) const {
    std::string dialect = engine == "hfsql" ? "sqlite" : engine;
    return refFor(dialect, table, engine == "mariadb" && scratch ? scratch->name : std::string());
  }
  // Runs statements in order through the adapter; the first failure fails the test.
  void exec(std::initializer_list<std::string> statements) const {
    for (const std::string& s : statements)
      if (auto r = drv->ExecSQL(Context::background(), s); !r) ADD_FAILURE() << s << ": " << r.error().text();
  }
};

// A new side of that engine (a fresh database each time); null when its server is not given. The HFSQL side
// is a SQLite file behind the stand-in driver, reached in client/server form.
inline Result<std::unique_ptr<Side>> openSide(const std::string& engine) {
  auto s = std::make_unique<Side>();
  s->engine = engine;
  driver::ConnectionConfig cfg;
  if (engine == "sqlite" || engine == "hfsql") {
    // A folder made new by mkdtemp: one named after the process id may be left by an earlier process.
    std::string pattern = (std::filesystem::temp_directory_path() / "cvx_sides_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("mkdtemp for a " + engine + " side");
    s->dir = pattern;
    cfg.SGBDType = engine;
    cfg.Database = (s->dir / "data.sqlite").string();
    if (engine == "hfsql") {
      cfg.Host = "127.0.0.1";
      cfg.Username = "admin";
      cfg.TimeoutSec = 5;
    }
  } else {
    auto server = cvx::testing::server_from_env(envOf(engine));
    if (!server) return std::unique_ptr<Side>();
    auto db = cvx::testing::ScratchDb::create(engine, *server);
    if (!db) return fail(errorf("scratch database on %s: %w", engine, db.error()));
    s->scratch = *db;
    cfg = s->scratch->config(engine);
  }
  auto d = driver::NewDriver(engine);
  if (!d) return fail(d.error());
  s->drv = std::shared_ptr<driver::Driver>(std::move(*d));
  if (engine == "hfsql") {
    // The stand-in opens an existing file only.
    std::shared_ptr<driver::Driver> maker(std::move(*driver::NewDriver("sqlite")));
    driver::ConnectionConfig c = cfg;
    c.SGBDType = "sqlite";
    if (auto r = maker->Connect(Context::background(), c); !r) return fail(r.error());
    if (auto r = maker->ExecSQL(Context::background(), "CREATE TABLE _init(x)"); !r) return fail(r.error());
    (void)maker->Close();  // the file is made; closing has nothing to report
  }
  if (auto r = s->drv->Connect(Context::background(), cfg); !r)
    return fail(errorf("connect %s: %w", engine, r.error()));
  return s;
}

// Sets `out` to a new side of that engine, or skips the test (fails it under CVX_REQUIRE_SERVERS=1) when the
// engine's server is not set; fails the test when the side cannot be made.
#define CVX_NEED_SIDE(engine, out)                                                                              \
  auto out##_opened = ::cvx::transfer::testing::openSide(engine);                                               \
  CVX_ASSERT_OK(out##_opened);                                                                                  \
  std::unique_ptr<::cvx::transfer::testing::Side> out = std::move(*out##_opened);                               \
  if (!out) {                                                                                                   \
    if (::cvx::testing::servers_required()) FAIL() << ::cvx::transfer::testing::envOf(engine) << " is not set"; \
    GTEST_SKIP() << ::cvx::transfer::testing::envOf(engine) << " is not set: start scripts/test-servers";       \
  }

// Keeps every record logged through it.
class RecordingHandler final : public logging::Handler {
 public:
  struct Store {
    std::mutex mu;
    std::vector<logging::Record> records;
  };
  explicit RecordingHandler(std::shared_ptr<Store> store = std::make_shared<Store>(),
                            std::vector<logging::Attr> attrs = {})
      : store_(std::move(store)), attrs_(std::move(attrs)) {}
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& record) const override {
    logging::Record r = record;
    r.attrs.insert(r.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(r));
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    std::vector<logging::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<RecordingHandler>(store_, std::move(all));
  }
  std::shared_ptr<Store> store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
  std::vector<logging::Attr> attrs_;
};

// The first record with that message, or null.
inline const logging::Record* findRecord(RecordingHandler::Store& s, std::string_view message) {
  std::lock_guard lock(s.mu);
  for (const auto& r : s.records)
    if (r.message == message) return &r;
  return nullptr;
}

// The JSON form of an attribute of a record; null when absent.
inline json::Json attrOf(const logging::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return a.value.ToJSON();
  return nullptr;
}

}  // namespace cvx::transfer::testing
