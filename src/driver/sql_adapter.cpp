/*
 * Free functions that hold no state of their own: the caller passes in the pool, the record list
 * or the text to work on. The two row functions fold a flat catalogue result, one row per column,
 * into one record per constraint or index, and rely on the rows arriving in key order. Primary-key
 * marking reads the finished index list, so it has to run after both the columns and the indexes
 * are in place.
 */
#include "driver/sql_adapter.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace cvx::driver {

void applyPoolLimits(sql::DB& pool, const ConnectionConfig& config) {
  if (config.MaxIdleConns > 0) pool.set_max_idle_conns(config.MaxIdleConns);
  if (config.MaxOpenConns > 0) pool.set_max_open_conns(config.MaxOpenConns);
  if (config.MaxLifetimeSec > 0) pool.set_conn_max_lifetime(std::chrono::seconds(config.MaxLifetimeSec));
}

Result<std::unique_ptr<RowIterator>> streamPool(const Context& ctx, const std::shared_ptr<sql::DB>& db,
                                                std::string_view label, std::string_view query) {
  if (!db) return fail(Error(std::string(label) + ": not connected"));
  auto rows = db->query(ctx, query);
  // A failed query is wrapped once here; on success the open rows move into the iterator,
  // uncollected.
  if (!rows) return fail(errorf("%s: stream rows: %w", label, rows.error()));
  return NewSQLRowIterator(std::move(*rows));
}

Result<void> execBatchInTransaction(const Context& ctx, sql::DB& db, const std::vector<std::string>& statements,
                                    FormatString<Error> beginFormat, FormatString<Error> commitFormat,
                                    const std::function<Error(size_t, const Error&)>& statementError) {
  auto tx = db.begin(ctx);
  if (!tx) return fail(errorf(beginFormat, tx.error()));
  for (size_t i = 0; i < statements.size(); ++i) {
    // The first failure ends the loop, so later statements are not sent; i counts from 0. An empty
    // list still begins and commits a transaction.
    if (auto r = tx->exec(ctx, statements[i]); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      return fail(statementError(i, r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(errorf(commitFormat, r.error()));
  return {};
}

void addForeignKeyRow(std::vector<ForeignKeyInfo>& keys, const std::string& name, std::string column,
                      std::string parentTable, std::string parentColumn, std::string onUpdate, std::string onDelete) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const ForeignKeyInfo& k) { return k.Name == name; });
  if (it == keys.end()) {
    ForeignKeyInfo fk;
    fk.Name = name;
    fk.ReferencedTable = std::move(parentTable);
    fk.Origin = std::string(ForeignKeyOrigin::Catalog);
    fk.Confidence = 1;
    fk.OnUpdate = std::move(onUpdate);
    fk.OnDelete = std::move(onDelete);
    // The column lists are optional, so they are created empty here to let the appends below
    // dereference them.
    fk.Columns.emplace();
    fk.ReferencedColumns.emplace();
    keys.push_back(std::move(fk));
    // push_back may reallocate the vector and invalidate the old iterator, so it is taken afresh.
    it = keys.end() - 1;
  }
  // Both lists grow together: entry n of one pairs with entry n of the other.
  it->Columns->push_back(std::move(column));
  it->ReferencedColumns->push_back(std::move(parentColumn));
}

void addIndexRow(std::vector<IndexInfo>& indexes, const std::string& name, bool unique, bool primary,
                 std::string column) {
  auto it = std::find_if(indexes.begin(), indexes.end(), [&](const IndexInfo& i) { return i.Name == name; });
  if (it == indexes.end()) {
    IndexInfo idx;
    idx.Name = name;
    idx.IsUnique = unique;
    idx.IsPrimary = primary;
    idx.Columns.emplace();
    indexes.push_back(std::move(idx));
    // Taken anew because push_back may have moved the elements.
    it = indexes.end() - 1;
  }
  it->Columns->push_back(std::move(column));
}

void markPrimaryKeyColumns(TableSchema& ts) {
  if (!ts.Indexes || !ts.Columns) return;
  for (const auto& idx : *ts.Indexes) {
    if (!idx.IsPrimary || !idx.Columns) continue;
    for (auto& c : *ts.Columns)
      if (std::find(idx.Columns->begin(), idx.Columns->end(), c.Name) != idx.Columns->end()) c.IsPrimaryKey = true;
  }
}

std::string quoteDoubling(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

std::string quoteBracketed(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    if (c == ']') out += ']';
    out += c;
  }
  out += ']';
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Reaching i == p.size() is allowed: the part is then empty and skipped, and i moves past the
  // end. The parts are views into p, copied only when out is built.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the previous name: "/a/./b//../c" gives "/a/c". With nothing to remove, it
      // is dropped at the root ("/../x" is "/x") but kept in a relative path ("../../a" stays).
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "." and not an empty string.
  return out.empty() ? "." : out;
}

}  // namespace cvx::driver
