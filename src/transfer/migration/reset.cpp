// Replace-mode reset of the destination tables before the load: the existing tables of the replace-mode
// tables are dropped, children first, on one pinned destination connection that also carries the
// foreign-key switch, and only when nothing outside the run's replace-mode tables depends on them.
#include <memory>

#include "base/format.hpp"
#include "ddl/ddl.hpp"
#include "driver/capabilities.hpp"
#include "transfer/table/dest_table.hpp"
#include "transfer/migration/detail/reset.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

Result<void> replaceModeReset::run(const Context& ctx, std::span<const driver::TableSchema> schemas,
                                   const TableOptionsMap& options) const {
  auto* inspector = TargetDrv ? driver::Capability<driver::TargetObjectInspector>(*TargetDrv) : nullptr;
  if (!inspector)
    return fail(errorf("destination driver %q does not support qualified target inspection",
                       TargetDrv ? TargetDrv->SGBDType().str() : std::string()));

  // Every existence check comes before the first change. `replaced` is the run's set: a dependent inside
  // it is recreated and re-keyed by the run itself.
  std::vector<target::ObjectRef> replaced;
  std::vector<target::ObjectRef> toDrop;
  std::vector<std::string> dropNames;  // the source names of toDrop
  const target::ResolvedDestination destination = Config.ResolvedDestination.value_or(target::ResolvedDestination());
  for (const auto& schema : schemas) {
    auto opts = options.find(schema.Name);
    if (opts == options.end() || !opts->second.CreateTable) continue;
    std::string name = Config.EffectiveTargetObjectName(schema.Name);
    auto object = destination.Object(name);
    if (!object) return fail(errorf("resolve reset target %q: %w", name, object.error()));
    auto exists = inspector->TargetTableExists(ctx, *object);
    if (!exists)
      return fail(NewMigrationError("prepare_target", Config.Target,
                                    errorf("check destination table %q: %w", schema.Name, exists.error())));
    replaced.push_back(*object);
    if (*exists) {
      toDrop.push_back(*object);
      dropNames.push_back(schema.Name);
    }
  }
  if (toDrop.empty()) return {};

  Logger.Info("resetting existing destination tables before replacement transfer", "tables_count",
              static_cast<std::int64_t>(toDrop.size()), "sgbd", Config.Target.SGBDType.str());

  // One connection for the checks, the switch, the drops and the switch back: the switch is a setting of
  // the connection. Its release sets the switch on again, or closes the connection.
  auto pinned = PinnedConn::Acquire(ctx, *TargetDrv);
  if (!pinned) return fail(NewMigrationError("prepare_target", Config.Target, pinned.error()));
  std::unique_ptr<PinnedConn> conn = std::move(*pinned);

  // Nothing outside the run may lose a key, a view or its checks against the reloaded tables.
  std::vector<Error> refused;
  for (const auto& object : toDrop)
    if (auto r = CheckOutsideDependents(ctx, *conn, object, replaced); !r) refused.push_back(r.error());
  if (!refused.empty()) {
    if (refused.size() == 1) return fail(NewMigrationError("prepare_target", Config.Target, refused.front()));
    std::string joined;
    for (const auto& e : refused) joined += (joined.empty() ? "" : "; ") + e.text();
    return fail(NewMigrationError("prepare_target", Config.Target, Error(joined)));
  }

  CVX_TRY(execPreDropSQL(ctx, *conn));
  Result<void> dropped;
  for (std::size_t i = toDrop.size(); i-- > 0 && dropped;) {
    const target::ObjectRef* it = &toDrop[i];
    auto statements = dropTableStatements(*it);
    if (!statements) {
      dropped = fail(statements.error());
      break;
    }
    for (const auto& statement : *statements) {
      if (auto r = conn->ExecSQL(ctx, statement); !r) {
        dropped = fail(NewMigrationError("prepare_target", Config.Target,
                                         errorf("drop existing destination table %q: %w", it->Name(), r.error())));
        break;
      }
    }
    if (dropped && Tell) Tell(TableEffect{.What = TableEffect::Kind::Dropped, .TableName = dropNames[i]});
  }
  auto restored = execPostDropSQL(ctx, *conn);
  // The switch was just set back, or its failure is reported; a release that fails closes the connection.
  (void)conn->Release(ctx);
  if (!dropped) return dropped;
  return restored;
}

namespace {

// Runs one of the destination's foreign-key switches (none: nothing to do); `verb` and `when` name it in the
// error ("disable" … "before", "re-enable" … "after").
Result<void> switchForeignKeys(const Context& ctx, PinnedConn& conn, const MigrationConfig& config,
                               const std::string& statement, const std::string& verb, const std::string& when) {
  if (statement.empty()) return {};
  auto r = conn.ExecSQL(ctx, statement);
  if (r) return {};
  if (config.Target.SGBDType == domain::SGBDType::SQLite)
    return fail(errorf("%s SQLite foreign keys %s target reset: %w", verb, when, r.error()));
  return fail(NewMigrationError("prepare_target", config.Target,
                                errorf("%s foreign key checks %s target reset: %w", verb, when, r.error())));
}

}  // namespace

Result<void> replaceModeReset::execPreDropSQL(const Context& ctx, PinnedConn& conn) const {
  return switchForeignKeys(ctx, conn, Config, ddl::NewDDLGenerator(Config.Target.SGBDType)->ForeignKeyChecks().off,
                           "disable", "before");
}

Result<void> replaceModeReset::execPostDropSQL(const Context& ctx, PinnedConn& conn) const {
  return switchForeignKeys(ctx, conn, Config, ddl::NewDDLGenerator(Config.Target.SGBDType)->ForeignKeyChecks().on,
                           "re-enable", "after");
}

Result<std::vector<std::string>> replaceModeReset::dropTableStatements(const target::ObjectRef& object) const {
  const std::string sgbd = Config.Target.SGBDType.str();
  const std::string dialect = CVX_TRY(targetDialect(sgbd));
  const std::string r = CVX_TRY(target::RenderObject(object, target::Dialect(dialect)));
  return ddl::NewDDLGenerator(Config.Target.SGBDType)->ResetDrop(object, r);
}

}  // namespace cvx::transfer
