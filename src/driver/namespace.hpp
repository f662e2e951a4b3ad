// Shared routines of the adapters' namespace and destination-object operations: the paged namespace
// listing with its cursor, the built-in capability rows, and the destination table existence probe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/capabilities.hpp"

namespace cvx::driver {

// Runs a query with arguments under a context (an adapter's pool is one).
class namespaceQueryer {
 public:
  virtual ~namespaceQueryer() = default;
  virtual Result<sql::Rows> Query(const Context& ctx, std::string_view query, sql::Args args) = 0;
};

// Scans the single row of a one-row result into destinations; fails when there is no row.
class namespaceRowScanner {
 public:
  virtual ~namespaceRowScanner() = default;
  virtual Result<void> Scan(std::span<const sql::Dest> dest) = 0;
};

// The queryer over a pool.
std::unique_ptr<namespaceQueryer> PoolQueryer(std::shared_ptr<sql::DB> db);
// The scanner over the first row of a query's result (sql::ErrNoRows when there is none).
std::unique_ptr<namespaceRowScanner> RowScanner(sql::Row row);

// "driver: invalid namespace cursor".
const Error& ErrInvalidNamespaceCursor();

// The cursor of a page ending at `name`: the name as unpadded URL-safe Base64.
std::string EncodeNamespaceCursor(std::string_view name);
// The name a cursor carries; ErrInvalidNamespaceCursor when it is not unpadded URL-safe Base64 or is empty.
Result<std::string> DecodeNamespaceCursor(std::string_view cursor);

// One page of a namespace list: drops empty names, system names (is_system) and repeats, sorts by bytes,
// starts after the cursor's name and cuts at the request's limit (<= 0: 100, above 500: 500).
Result<NamespacePage> PageNamespaces(const std::vector<std::string>& names, const NamespacePageRequest& request,
                                     const std::function<bool(std::string_view)>& is_system);

// Runs a listing query (one text column), then PageNamespaces. Errors: "<label>: list namespaces: %w",
// "<label>: scan namespace: %w", "<label>: iterate namespaces: %w".
Result<NamespacePage> ListNamespacePage(const Context& ctx, namespaceQueryer& queryer, std::string_view label,
                                        std::string_view query, const NamespacePageRequest& request,
                                        const std::function<bool(std::string_view)>& is_system);

// The capabilities row of a dialect fixed in an adapter; an unknown dialect is a programming fault
// ("driver: invalid built-in target dialect: <dialect>") and ends the process.
target::NamespaceCapabilities BuiltinCapabilities(std::string_view dialect);

// Whether the destination table of `ref` exists, by one counting query of the dialect. Errors:
// "target object inspection: not connected", "target object inspection: %w" (refused reference or engine
// error).
Result<bool> targetObjectExists(const Context& ctx, const std::shared_ptr<sql::DB>& db, const target::ObjectRef& ref,
                                std::string_view dialect);
// The same probe, its row read by `queryRow` (a connection held by the caller, where the pool's other
// connections must not be used); the same errors but "not connected".
using targetQueryRow = std::function<sql::Row(std::string_view query, sql::Args args)>;
Result<bool> targetObjectExists(const targetQueryRow& queryRow, const target::ObjectRef& ref, std::string_view dialect);

}  // namespace cvx::driver
