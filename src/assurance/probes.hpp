// Read-only probes of a destination database: does a table exist, does the connected principal hold a
// privilege. One query per question and dialect, every value bound, each checked by a read-only guard
// before it is sent.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/preflight.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/sql.hpp"
#include "target/target.hpp"

namespace cvx::assurance {

// A query and its arguments. SQL Server's @pN markers take arguments named pN; the other dialects'
// markers ($N, ?, :N) take positional ones.
struct ProbeQuery {
  std::string text;
  std::vector<sql::Arg> args;
};

class ObjectExistenceQueryer {
 public:
  virtual ~ObjectExistenceQueryer() = default;
  virtual Result<bool> QueryObjectExists(const Context& ctx, std::string_view query, sql::Args args) = 0;
};

class PermissionScalarQueryer {
 public:
  virtual ~PermissionScalarQueryer() = default;
  virtual Result<bool> QueryPermission(const Context& ctx, std::string_view query, sql::Args args) = 0;
};

// Both read the first row's single column as a boolean (true/false, 0/1 or a numeric text).
class SQLDBObjectExistenceQueryer : public ObjectExistenceQueryer {
 public:
  explicit SQLDBObjectExistenceQueryer(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}
  Result<bool> QueryObjectExists(const Context& ctx, std::string_view query, sql::Args args) override;

 private:
  std::shared_ptr<sql::DB> db_;
};

class SQLDBPermissionQueryer : public PermissionScalarQueryer {
 public:
  explicit SQLDBPermissionQueryer(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}
  Result<bool> QueryPermission(const Context& ctx, std::string_view query, sql::Args args) override;

 private:
  std::shared_ptr<sql::DB> db_;
};

class SQLObjectInspector {
 public:
  SQLObjectInspector(target::Dialect dialect, std::shared_ptr<ObjectExistenceQueryer> queryer)
      : dialect_(std::move(dialect)), queryer_(std::move(queryer)) {}
  Result<ObjectInspection> InspectObject(const Context& ctx, const target::ObjectRef& object) const;

 private:
  target::Dialect dialect_;
  std::shared_ptr<ObjectExistenceQueryer> queryer_;
};

class SQLPermissionProbe {
 public:
  SQLPermissionProbe(target::Dialect dialect, std::shared_ptr<PermissionScalarQueryer> queryer)
      : dialect_(std::move(dialect)), queryer_(std::move(queryer)) {}
  // One decision per request, in request order; a question that cannot be asked or answered is "unknown".
  // Requests that come to the same query are asked once.
  Result<std::vector<PermissionDecision>> CheckPermissions(const Context& ctx, const PermissionPlan& plan) const;
  // Up to n questions in flight at once, for a queryer that may be called from several threads (one at a
  // time by default).
  void SetConcurrency(int n) { concurrency_ = n < 1 ? 1 : n; }
  int Concurrency() const { return concurrency_; }

 private:
  Result<bool> query(const Context& ctx, const ProbeQuery& q) const;

  target::Dialect dialect_;
  std::shared_ptr<PermissionScalarQueryer> queryer_;
  int concurrency_ = 1;
};

std::shared_ptr<SQLObjectInspector> NewSQLObjectInspector(target::Dialect dialect,
                                                          std::shared_ptr<ObjectExistenceQueryer> queryer);
std::shared_ptr<SQLPermissionProbe> NewSQLPermissionProbe(target::Dialect dialect,
                                                          std::shared_ptr<PermissionScalarQueryer> queryer);

// The preflight backend of a claimed job's execution: the inspector and the probe on one destination.
class SQLPreflightBackend : public ReadOnlyPreflightBackend {
 public:
  SQLPreflightBackend(std::shared_ptr<SQLObjectInspector> inspector, std::shared_ptr<SQLPermissionProbe> probe)
      : inspector_(std::move(inspector)), probe_(std::move(probe)) {}
  Result<std::vector<PermissionDecision>> CheckPermissions(const Context& ctx, const PermissionPlan& plan) override;
  Result<ObjectInspection> InspectObject(const Context& ctx, const target::ObjectRef& object) override;
  // As many at once as the probe's concurrency.
  Result<std::vector<ObjectInspection>> InspectObjects(const Context& ctx,
                                                       std::span<const target::ObjectRef> objects) override;

 private:
  std::shared_ptr<SQLObjectInspector> inspector_;
  std::shared_ptr<SQLPermissionProbe> probe_;
};

std::shared_ptr<SQLPreflightBackend> NewSQLPreflightBackend(std::shared_ptr<SQLObjectInspector> inspector,
                                                            std::shared_ptr<SQLPermissionProbe> probe);

// The existence query of a destination table.
Result<ProbeQuery> objectExistenceQuery(const target::Dialect& dialect, const target::ObjectRef& object);
// The query that answers one permission request.
Result<ProbeQuery> permissionQuery(const target::Dialect& dialect, const PermissionPlan& plan,
                                   const PermissionRequest& request);
// A single SELECT without a writing keyword standing as a word.
bool isReadOnlyPermissionSQL(std::string_view query);

}  // namespace cvx::assurance
