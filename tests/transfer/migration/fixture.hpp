// What the migration run tests share: SQLite source files, a recording hub and log, and configurations of a
// SQLite source into each destination engine.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "transfer/forwarding_driver.hpp"
#include "transfer/migration/migration.hpp"
#include "transfer/recording_hub.hpp"
#include "transfer/support.hpp"

namespace cvx::transfer::testing {

namespace fs = std::filesystem;

// Every record as "LEVEL message key=json ...".
class LogLines : public logging::Handler {
 public:
  explicit LogLines(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::string line = logging::LevelText(r.level) + " " + r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.ToJSON().dump();
    std::lock_guard lock(mu_);
    lines_->push_back(line);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<LogLines>(lines_);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

inline driver::ConnectionConfig sqliteFile(const fs::path& file) {
  driver::ConnectionConfig c;
  c.SGBDType = domain::SGBDType("sqlite");
  c.Database = file.string();
  return c;
}

// z_customers, its child a_orders, a_orders' child b_lines and the independent m_notes: listed by name, so
// the source order puts children before their parents.
inline const std::vector<std::string> shopTables = {
    "CREATE TABLE z_customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE a_orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES z_customers(id), "
    "total INTEGER)",
    "CREATE TABLE b_lines (id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL REFERENCES a_orders(id), qty INTEGER)",
    "CREATE TABLE m_notes (id INTEGER PRIMARY KEY, body TEXT)",
    "INSERT INTO z_customers VALUES (1, 'Ada'), (2, 'Blaise'), (3, 'Carl')",
    "INSERT INTO a_orders VALUES (10, 1, 250), (11, 1, 90), (12, 3, 40)",
    "INSERT INTO b_lines VALUES (100, 10, 2), (101, 10, 1), (102, 11, 5), (103, 12, 7)",
    "INSERT INTO m_notes VALUES (1, 'first'), (2, 'second')",
};

// cyc_a and cyc_b reference each other.
inline const std::vector<std::string> cycleTables = {
    "CREATE TABLE cyc_a (id INTEGER PRIMARY KEY, b_id INTEGER REFERENCES cyc_b(id))",
    "CREATE TABLE cyc_b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES cyc_a(id))",
    "INSERT INTO cyc_a VALUES (1, NULL)",
    "INSERT INTO cyc_b VALUES (1, 1)",
};

// A scratch folder with a SQLite source file made of `statements`.
struct SourceFiles {
  fs::path dir;
  std::shared_ptr<driver::Driver> source;
  explicit SourceFiles(const std::vector<std::string>& statements) {
    char tmpl[] = "/tmp/cvx_migration_XXXXXX";
    dir = ::mkdtemp(tmpl);
    source = connectDriver(sqliteFile(dir / "source.sqlite"));
    execAll(*source, statements);
  }
  ~SourceFiles() {
    (void)source->Close();  // the folder goes anyway
    fs::remove_all(dir);
  }
};

// A source adapter whose schema reads can be made to fail, counting the calls the run makes.
class CountingSource : public ForwardingDriver {
 public:
  using ForwardingDriver::ForwardingDriver;
  Result<driver::TableSchema> GetTableSchema(const Context& ctx, std::string_view t) override {
    schemaReads.emplace_back(t);
    if (t == failSchema) return fail("sqlite: no such table");
    return inner_->GetTableSchema(ctx, t);
  }
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view d) override {
    ++listings;
    return inner_->ListTables(ctx, d);
  }

  int listings = 0;
  std::vector<std::string> schemaReads;
  std::string failSchema;
};

inline target::ResolvedDestination resolved(std::string_view dialect, std::string_view database, std::string_view kind,
                                            std::string_view ns, std::string_view mode) {
  auto d = target::NewResolvedDestination(dialect, database, kind, ns, mode, "require_existing");
  if (!d) {
    ADD_FAILURE() << d.error().text();
    return {};
  }
  return *d;
}

// A SQLite source file into a destination of `engine`: a SQLite file path, or a server database.
inline MigrationConfig configInto(const fs::path& sourceFile, std::string_view engine,
                                  const driver::ConnectionConfig& dest) {
  MigrationConfig c;
  c.Source = sqliteFile(sourceFile);
  c.Target = dest;
  c.Target.SGBDType = domain::SGBDType(std::string(engine));
  c.TargetDatabaseName = dest.Database;
  if (engine == "mysql" || engine == "mariadb") {
    c.DestinationNamespace = {
        .Mode = "explicit", .Name = dest.Database, .CreatePolicy = "require_existing", .Origin = "user"};
    c.ResolvedDestination = resolved(engine, dest.Database, "catalog", dest.Database, "explicit");
  } else {
    c.DestinationNamespace = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
    if (engine == "sqlite" || engine == "firebird") {
      c.ResolvedDestination = resolved(engine, dest.Database, "none", "", "default");
    } else {
      c.ResolvedDestination = resolved("postgresql", dest.Database, "schema", "public", "default");
    }
  }
  return c;
}

}  // namespace cvx::transfer::testing
