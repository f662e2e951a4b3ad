// A saved connection opened for connecting: the settings it gives the adapter, the stage a failure names,
// and the adapter closed by its own destruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "driver/open.hpp"
#include "sql/sql.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

namespace fs = std::filesystem;

// Saved connections by id; an unknown id is the store's "not found".
struct SavedConnections {
  std::map<std::string, domain::Connection> byID;
  // The record is returned as a copy, so a caller that changes its database name doesn't alter the
  // stored one.
  Result<domain::Connection> GetForConnect(const Context&, const std::string& id) {
    auto it = byID.find(id);
    if (it == byID.end()) return fail("connection not found");
    return it->second;
  }
};

// The values differ from each other, such as 3, 9, 60 and 7 for the limits and pw and hpw for the
// passwords, so two fields swapped in the mapping show up in the test.
domain::Connection everyField() {
  domain::Connection c;
  c.ID = "c1";
  c.SGBDType = domain::SGBDType("hfsql");
  c.Host = "db.local";
  c.Port = 4900;
  c.Username = "admin";
  c.Password = "pw";
  c.DatabaseName = "sales";
  c.HFSQLBasePath = "/data";
  c.HFSQLMode = "classic";
  c.HFSQLAnalysisPath = "/data/a.wdd";
  c.HFSQLPassword = "hpw";
  c.PoolMaxIdle = 3;
  c.PoolMaxOpen = 9;
  c.PoolMaxLifetime = 60;
  c.TimeoutSec = 7;
  return c;
}

TEST(ConfigFor, CarriesEveryFieldOfTheSavedConnection) {
  const ConnectionConfig cfg = ConfigFor(everyField());
  EXPECT_EQ(cfg.Host, "db.local");
  EXPECT_EQ(cfg.Port, 4900);
  EXPECT_EQ(cfg.Username, "admin");
  EXPECT_EQ(cfg.Password, "pw");
  // The name changes on the way: DatabaseName of the record becomes Database of the settings, as
  // PoolMaxIdle becomes MaxIdleConns below.
  EXPECT_EQ(cfg.Database, "sales");
  EXPECT_EQ(cfg.SGBDType.str(), "hfsql");
  EXPECT_EQ(cfg.MaxIdleConns, 3);
  EXPECT_EQ(cfg.MaxOpenConns, 9);
  EXPECT_EQ(cfg.MaxLifetimeSec, 60);
  EXPECT_EQ(cfg.TimeoutSec, 7);
  EXPECT_EQ(cfg.HFSQLPassword, "hpw");
  EXPECT_EQ(cfg.HFSQLBasePath, "/data");
  EXPECT_EQ(cfg.HFSQLMode.str(), "classic");
  EXPECT_EQ(cfg.HFSQLAnalysisPath, "/data/a.wdd");
}

// Gives each test an empty folder and one saved SQLite connection, "lite", whose file doesn't
// exist yet. Tests copy that record and change one field to get a connection that fails in a
// chosen way.
class OpenSavedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("cvx_open_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since an old saved.sqlite
    // would make CREATE TABLE fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    domain::Connection c;
    c.ID = "lite";
    c.SGBDType = domain::SGBDType("sqlite");
    c.DatabaseName = (dir_ / "saved.sqlite").string();
    saved.byID[c.ID] = c;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  SavedConnections saved;
  Context ctx;
};

TEST_F(OpenSavedTest, EachFailureNamesItsStageAndKeepsItsCause) {
  domain::Connection unknownEngine = saved.byID["lite"];
  unknownEngine.ID = "db2";
  unknownEngine.SGBDType = domain::SGBDType("db2");
  saved.byID["db2"] = unknownEngine;
  domain::Connection unreachable = saved.byID["lite"];
  unreachable.ID = "gone";
  // SQLite creates a missing file but not missing folders, so this path fails at connecting
  // although engine and settings are valid.
  unreachable.DatabaseName = (dir_ / "no" / "such" / "folder" / "x.sqlite").string();
  saved.byID["gone"] = unreachable;
  // A factory that reports success but hands over a null driver. It has to be treated as an
  // unsupported engine, not dereferenced.
  const Factory none = [](std::string_view) { return Result<std::unique_ptr<Driver>>(nullptr); };

  struct Case {
    const char* name;
    std::string id;
    Factory drivers;
    OpenStage stage;
    const char* engine;
    // Only the start of the cause is compared, because the rest may hold a path or the library's
    // own text.
    const char* causeStart;
  } cases[] = {
      {"unknown id", "nope", {}, OpenStage::Load, "", "connection not found"},
      {"engine without adapter", "db2", {}, OpenStage::Make, "db2", "unsupported driver type: \"db2\""},
      {"factory giving none", "lite", none, OpenStage::Make, "sqlite", "unsupported driver type: \"sqlite\""},
      {"connect refused", "gone", {}, OpenStage::Connect, "sqlite", "sqlite"},
  };
  // The rows follow the order of the stages. An empty factory means the built-in adapters are
  // used. In the first row the engine is empty, because no record was loaded that could name one.
  for (const Case& c : cases) {
    auto opened = OpenSaved(ctx, saved, c.drivers, c.id);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().stage, c.stage) << c.name;
    EXPECT_EQ(opened.error().engine.str(), c.engine) << c.name;
    EXPECT_TRUE(opened.error().cause.text().starts_with(c.causeStart)) << c.name << ": " << opened.error().cause.text();
  }
}

TEST_F(OpenSavedTest, ConnectsWithTheSavedSettingsOrTheChosenDatabase) {
  auto opened = OpenSaved(ctx, saved, {}, "lite");
  ASSERT_TRUE(opened) << opened.error().cause.text();
  EXPECT_EQ(opened->conn.ID, "lite");
  CVX_EXPECT_OK(opened->drv->ExecSQL(ctx, "CREATE TABLE t (x INT)"));
  EXPECT_TRUE(fs::exists(dir_ / "saved.sqlite"));

  // The optional last argument points at a database name that replaces the saved one for this
  // opening.
  const std::string other = (dir_ / "other.sqlite").string();
  auto chosen = OpenSaved(ctx, saved, {}, "lite", &other);
  ASSERT_TRUE(chosen) << chosen.error().cause.text();
  // The first file already has a table t, so this CREATE TABLE would fail if the chosen name were
  // ignored and saved.sqlite opened again.
  CVX_EXPECT_OK(chosen->drv->ExecSQL(ctx, "CREATE TABLE t (x INT)"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(chosen->conn.DatabaseName, saved.byID["lite"].DatabaseName);  // the record stays as saved
}

TEST_F(OpenSavedTest, DestroyingTheAdapterClosesItsPool) {
  auto opened = OpenSaved(ctx, saved, {}, "lite");
  ASSERT_TRUE(opened) << opened.error().cause.text();
  // Sharing ownership keeps the pool object alive after the adapter is gone, so the ping below
  // meets a closed pool and not a dangling pointer.
  std::shared_ptr<sql::DB> pool = opened->drv->DB();
  ASSERT_TRUE(pool);
  CVX_ASSERT_OK(pool->ping(ctx));
  opened->drv.reset();
  auto after = pool->ping(ctx);
  ASSERT_FALSE(after);
  // The specific error tells a pool closed by the adapter's destructor from a ping that failed for
  // another reason.
  EXPECT_TRUE(is(after.error(), sql::ErrDBClosed()));
}

}  // namespace
}  // namespace cvx::driver
