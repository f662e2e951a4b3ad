// Records the catalogue endpoints' tests stand on: connections and models written through the store's own
// repositories, a logger that keeps its records, and an answer's body with its drawn ids and times replaced.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "logging/log.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

inline std::string AddConnection(const TestStore& data, const std::string& name, const std::string& type,
                                 const std::string& password = "pw") {
  store::ConnectionRepository repo(data.store(), data.key());
  domain::Connection c;
  c.Name = name;
  c.SGBDType = domain::SGBDType(type);
  c.Host = "127.0.0.1";
  c.Port = 5432;
  c.Username = "u";
  c.Password = password;
  c.DatabaseName = "db";
  auto r = repo.Create(Context{}, c);
  CVX_EXPECT_OK(r);
  return r ? r->ID : std::string();
}

inline std::string AddModel(const TestStore& data, const std::string& name, const std::string& source,
                            const std::string& dest) {
  store::ModelRepository repo(data.store(), data.key());
  domain::TransferModel m;
  m.Name = name;
  m.SourceConnectionID = source;
  m.DestConnectionID = dest;
  m.Tables = std::vector<domain::ModelTable>{{.TableName = "CLIENT", .CreateTable = true}};
  auto r = repo.Create(Context{}, m);
  CVX_EXPECT_OK(r);
  return r ? r->ID : std::string();
}

// Keeps the records it is given: level, message and each attribute's JSON form.
class RecordingLog {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    json::Json attrs;
  };

  logging::Logger logger() const { return logging::Logger(std::make_shared<handler>(state_)); }
  std::vector<Entry> entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
  }

 private:
  struct shared {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  struct handler : logging::Handler {
    explicit handler(std::shared_ptr<shared> s) : state(std::move(s)) {}
    bool Enabled(logging::Level) const override { return true; }
    Result<void> Handle(const logging::Record& r) const override {
      json::Json attrs = json::Json::object();
      for (const auto& a : r.attrs) attrs[a.key] = a.value.ToJSON();
      std::lock_guard lock(state->mu);
      state->entries.push_back({r.level, r.message, std::move(attrs)});
      return {};
    }
    std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
      return std::make_shared<handler>(state);
    }
    std::shared_ptr<shared> state;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// The answer's JSON with every key named in `drawn` (at any depth) holding "<drawn>" when present, so that a
// golden text can name the shape without the ids and times the store draws.
inline std::string Settled(const std::string& body, const std::vector<std::string>& drawn) {
  auto j = json::parse(body);
  if (!j) return "not JSON: " + body;
  auto walk = [&](auto& self, json::Json& v) -> void {
    if (v.is_object()) {
      for (auto& [k, e] : v.items()) {
        if (std::find(drawn.begin(), drawn.end(), k) != drawn.end() && !e.is_null()) e = "<drawn>";
        else self(self, e);
      }
    } else if (v.is_array()) {
      for (auto& e : v) self(self, e);
    }
  };
  walk(walk, *j);
  return json::dump(*j);
}

inline std::string Compact(std::string_view golden) {
  auto j = json::parse(golden);
  return j ? json::dump(*j) : "golden is not JSON";
}

}  // namespace cvx::testing
