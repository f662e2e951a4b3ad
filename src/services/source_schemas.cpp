/*
 * Reads table structures from a live source through one opened driver per call, for two uses that
 * treat failure differently. SourceSchemas goes on past a table it cannot read, and gives an error
 * when the opening fails or the caller's context has ended before a table. Check stops at the
 * first key that does not hold, and keeps the structures it has loaded for the length of the call.
 * Column names are compared without regard to case.
 */
#include "services/source_schemas.hpp"

#include <map>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::services {

namespace {

// The pointer leads into the schema given and is good only while that schema stays alive and
// unchanged. With "ID" and "id" both present, the first in column order wins.
const driver::ColumnInfo* findColumn(const driver::TableSchema& schema, std::string_view name) {
  if (!schema.Columns) return nullptr;
  for (const auto& c : *schema.Columns)
    if (unicode::equal_fold(c.Name, name)) return &c;
  return nullptr;
}

// A connection lookup read the way an opening reads a saved connection.
struct LookupReader {
  const ConnectionLookup& lookup;
  Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) { return lookup(ctx, id); }
};

class ConnectionAnalysisExportSource final : public AnalysisExportSource {
 public:
  ConnectionAnalysisExportSource(std::shared_ptr<store::ConnectionRepository> connections, driver::Factory factory,
                                 logging::Logger logger, Duration tableLimit)
      : connections_(std::move(connections)),
        factory_(std::move(factory)),
        logger_(std::move(logger)),
        tableLimit_(tableLimit) {}

  Result<SourceTables> SourceSchemas(const Context& ctx, const domain::TransferModel& model) override {
    auto opened =
        driver::OpenSaved(ctx, *connections_, factory_, model.SourceConnectionID, nullptr, driver::Access::ReadOnly);
    if (!opened) {
      if (opened.error().stage == driver::OpenStage::Load) {
        return fail(errorf("source connection: %w", opened.error().cause));
      }
      return fail(opened.error().cause);
    }
    driver::Driver* drv = opened->drv.get();

    SourceTables out;
    // A model without a table list gets an empty answer, but only after the opening, so an
    // unreachable source is still an error.
    if (!model.Tables) return out;
    for (const auto& t : *model.Tables) {
      // Tested before each table: once the caller's context has ended, the remaining reads would
      // fail too and be listed as unreadable tables instead of ending the call.
      if (auto e = ctx.err()) return fail(*e);
      // With a 30-second limit under a 5-minute caller, ten tables that each run to their limit
      // use up the whole time, and the test above ends the call before an eleventh.
      auto [tableCtx, cancel] = with_timeout(ctx, tableLimit_);
      auto schema = drv->GetTableSchema(tableCtx, t.TableName);
      cancel();
      // A read that succeeds without columns counts as unreadable too, so each schema handed back
      // has at least one column.
      if (!schema || !schema->Columns || schema->Columns->empty()) {
        std::string why = schema ? "empty table structure" : schema.error().text();
        logger_.Warn("analysis export: table structure unreadable", "table", t.TableName, "error", why,
                     logging::LocalOnly());
        out.Unreadable.push_back(t.TableName);
        continue;
      }
      out.Schemas.push_back(std::move(*schema));
    }
    return out;
  }

 private:
  std::shared_ptr<store::ConnectionRepository> connections_;
  driver::Factory factory_;
  logging::Logger logger_;
  Duration tableLimit_;
};

}  // namespace

std::shared_ptr<AnalysisExportSource> NewConnectionAnalysisExportSource(
    std::shared_ptr<store::ConnectionRepository> connections, driver::Factory factory, logging::Logger logger,
    Duration tableLimit) {
  return std::make_shared<ConnectionAnalysisExportSource>(std::move(connections), std::move(factory), std::move(logger),
                                                          tableLimit);
}

bool isForeignKeyParentReference(const driver::TableSchema& parent, std::string_view column) {
  if (const auto* c = findColumn(parent, column); c && c->IsPrimaryKey) return true;
  bool declaresKey = false;
  if (parent.Indexes) {
    for (const auto& idx : *parent.Indexes) {
      if (!idx.IsUnique && !idx.IsPrimary) continue;
      // Set before the column count is looked at: a unique index on (a, b) alone makes neither a
      // nor b acceptable, yet it declares a key, so the allowance for keyless tables no longer
      // applies.
      declaresKey = true;
      if (idx.Columns && idx.Columns->size() == 1 && unicode::equal_fold(idx.Columns->front(), column)) return true;
    }
  }
  if (parent.Columns)
    for (const auto& c : *parent.Columns) declaresKey = declaresKey || c.IsPrimaryKey;
  if (declaresKey) return false;
  return findColumn(parent, column) != nullptr;
}

ForeignKeySchemaCheck::ForeignKeySchemaCheck(ConnectionLookup connections, driver::Factory drivers)
    : connections_(std::move(connections)), drivers_(std::move(drivers)) {}

Result<void> ForeignKeySchemaCheck::Check(const Context& ctx, const std::string& sourceID,
                                          const std::vector<domain::ModelForeignKey>& keys) const {
  // Comes before the test for a lookup and a factory, so an empty list passes even where they are
  // missing, and no source is opened.
  if (keys.empty()) return {};
  if (!connections_ || !drivers_) return fail("foreign key schema validation is unavailable");
  LookupReader reader{connections_};
  auto opened = driver::OpenSaved(ctx, reader, drivers_, sourceID, nullptr, driver::Access::ReadOnly);
  if (!opened) {
    switch (opened.error().stage) {
      case driver::OpenStage::Load: return fail("source connection not found");
      case driver::OpenStage::Make: return fail("source schema driver is unavailable");
      case driver::OpenStage::Connect: break;
    }
    return fail(cvx::errorf("failed to connect to source schema: %w", opened.error().cause));
  }
  driver::Driver* drv = opened->drv.get();

  // A map keeps its elements in place when others are added, so the child pointer stays good while
  // the parent is loaded. "Orders" and "orders" share one entry, read under the spelling met
  // first.
  std::map<std::string, driver::TableSchema> schemas;  // by lower-cased table name
  auto load = [&](const std::string& table) -> const driver::TableSchema* {
    std::string key = unicode::to_lower(table);
    if (auto it = schemas.find(key); it != schemas.end()) return &it->second;
    auto s = drv->GetTableSchema(ctx, table);
    if (!s) return nullptr;
    return &schemas.emplace(key, std::move(*s)).first->second;
  };
  for (const auto& fk : keys) {
    // One column each side, as ValidateModelForeignKeys has made sure.
    const std::string& childColumn = fk.Columns->front();
    const std::string& parentColumn = fk.ReferencedColumns->front();
    const driver::TableSchema* child = load(fk.TableName);
    if (!child) return fail(cvx::errorf("failed to load source schema for child table %q", fk.TableName));
    if (!findColumn(*child, childColumn))
      return fail(
          cvx::errorf("foreign key child column %q does not exist in source table %q", childColumn, fk.TableName));
    const driver::TableSchema* parent = load(fk.ReferencedTable);
    if (!parent) return fail(cvx::errorf("failed to load source schema for parent table %q", fk.ReferencedTable));
    // Tested apart from the key rule below, which is also false for a missing column, so that a
    // missing column gets its own message.
    if (!findColumn(*parent, parentColumn))
      return fail(cvx::errorf("foreign key parent column %q does not exist in source table %q", parentColumn,
                              fk.ReferencedTable));
    if (!isForeignKeyParentReference(*parent, parentColumn))
      return fail(cvx::errorf("foreign key parent column %q must be a primary key or unique column", parentColumn));
  }
  return {};
}

}  // namespace cvx::services
