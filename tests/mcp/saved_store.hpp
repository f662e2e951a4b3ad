// A private data folder for the assistant server's tests: XDG_CONFIG_HOME pointed at a fresh temporary
// folder while alive, a sealing key file in it, and a store written by the backend's own store code.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

#include "sealing/sealing.hpp"
#include "store/passwords.hpp"
#include "store/store.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

// Sets (or with nullopt, unsets) an environment variable while alive.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) previous_ = v;
    set(value);
  }
  ~EnvVar() { set(previous_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_.c_str(), v->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> previous_;
};

class SavedStore {
 public:
  SavedStore()
      : root_(freshRoot()),
        xdg_("XDG_CONFIG_HOME", root_),
        noKeyVariable_(std::string(sealing::kKeyVariable), std::nullopt) {}
  ~SavedStore() {
    repo_.reset();
    if (store_) (void)store_->Close();
  }

  const std::string& root() const { return root_; }
  std::string folder() const { return root_ + "/Corvane"; }
  std::string dbPath() const { return folder() + "/corvane.db"; }
  std::string keyPath() const { return folder() + "/sealing.key"; }

  // Creates the data folder, the key file (0600) and the migrated store, left open as the backend holds it.
  void create() {
    std::filesystem::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    // Printable bytes, so that the key can also be given through the variable.
    const std::string bytes = "corvane-test-key-0123456789abcde";
    { std::ofstream(keyPath(), std::ios::binary) << bytes; }
    ::chmod(keyPath().c_str(), 0600);
    auto key = sealing::loadKey(folder(), sealing::Missing::Refuse);
    CVX_ASSERT_OK(key);
    key_ = *key;
    auto s = store::Store::New(dbPath());
    CVX_ASSERT_OK(s);
    store_ = *s;
    auto m = store_->Migrate();
    CVX_ASSERT_OK(m);
    repo_ = std::make_unique<store::ConnectionRepository>(store_, key_);
  }

  // Saves a connection through the repository; its id.
  std::string add(const std::string& name, const std::string& host, std::int64_t port, const std::string& user,
                  const std::string& password, const std::string& database = "db", const std::string& basePath = "",
                  const std::string& hfsqlPassword = "") {
    domain::Connection c;
    c.Name = name;
    c.SGBDType = "hfsql";
    c.Host = host;
    c.Port = port;
    c.Username = user;
    c.Password = password;
    c.DatabaseName = database;
    c.HFSQLBasePath = basePath;
    c.HFSQLPassword = hfsqlPassword;
    auto r = repo_->Create(Context(), c);
    CVX_EXPECT_OK(r);
    return r ? r->ID : "";
  }

  // Plain SQL on the open store, as an older backend or a damaged file would have left rows.
  void exec(const std::string& statement) {
    auto lease = store_->lease(Context());
    CVX_ASSERT_OK(lease);
    auto r = lease->exec(Context(), statement);
    CVX_ASSERT_OK(r) << " in " << statement;
  }

  // The non-empty texts of a query's first column.
  std::vector<std::string> texts(const std::string& query) {
    std::vector<std::string> out;
    auto lease = store_->lease(Context());
    EXPECT_TRUE(lease);
    if (!lease) return out;
    auto rows = lease->query(Context(), query);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    while (rows->next()) {
      std::optional<std::string> v;
      EXPECT_TRUE(rows->scan(&v));
      if (v && !v->empty()) out.push_back(*v);
    }
    return out;
  }

  // Closes the backend's handle (SQLite then removes the -wal and -shm files).
  void closeStore() {
    repo_.reset();
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    store_.reset();
  }

  const sealing::Key& key() const { return key_; }

 private:
  static std::string freshRoot() {
    static std::atomic<int> n{0};
    auto dir = std::filesystem::path(::testing::TempDir()) /
               ("cvx_mcp_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  std::string root_;
  EnvVar xdg_;
  EnvVar noKeyVariable_;
  sealing::Key key_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<store::ConnectionRepository> repo_;
};

}  // namespace cvx::testing
