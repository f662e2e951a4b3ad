/*
 * Applies a validated configuration document to the store inside one transaction, so a failure at
 * any step leaves no partial import. Apply checks the document and converts its models before
 * opening the transaction, then hands them to importRun. That class first plans each record as
 * create, overwrite or skip against what is stored, translating document ids into the ids that
 * will be used, and only then writes connections, models and schedules in that order. Plans are
 * matched to document records by position, so neither list may be reordered between the two
 * phases. Counts and warnings gather in one result, which is returned only after the commit.
 */
#include "configexport/import.hpp"

#include <map>
#include <optional>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "domain/errors.hpp"
#include "domain/validate.hpp"
#include "store/models.hpp"

namespace cvx::configexport {

namespace {

// The decision for one document schedule: the row id to write or leave, the translated id of its
// model, and what to do. Schedules have no name to match on, so they use this instead of
// namedImportPlan.
struct scheduleImportPlan {
  std::string actualID;
  std::string modelID;
  importAction action = importAction::Create;
};

// The stored records of a named table, by normalised name.
Result<existingNamedRecords> readNamedRecords(const Context& ctx, sql::Tx& tx, std::string_view table) {
  // The table name is joined into the SQL text because a placeholder can bind a value but not an
  // identifier. This fixed list must therefore be checked before the query is built.
  if (table != "connections" && table != "transfer_models") {
    return fail(cvx::sprintf("unsupported named import table %q", table));
  }
  auto rows = tx.query(ctx, std::string("SELECT id, name FROM ") + std::string(table));
  if (!rows) return fail(rows.error());
  existingNamedRecords out;
  while (rows->next()) {
    namedImportPlan p;
    CVX_TRY(rows->scan(&p.actualID, &p.name));
    // std::move is only a cast here: the key is computed from p.name before push_back moves the
    // record out. Each key holds a list because several stored names may normalise to the same
    // text.
    out[normalizedImportName(p.name)].push_back(std::move(p));
  }
  // The loop also ends when reading breaks off, so this check keeps a partial list from passing as
  // the full one. With a partial list, an existing record could be planned as a new one.
  CVX_TRY(rows->err());
  return out;
}

// Returns the ids exactly as stored, without the normalising that names get, because planSchedules
// looks up document ids by exact match. The table name is checked against the one permitted value
// before it is joined into the SQL.
Result<std::set<std::string>> readStoredIDs(const Context& ctx, sql::Tx& tx, std::string_view table) {
  if (table != "schedules") return fail(cvx::sprintf("unsupported import ID table %q", table));
  auto rows = tx.query(ctx, std::string("SELECT id FROM ") + std::string(table));
  if (!rows) return fail(rows.error());
  std::set<std::string> out;
  while (rows->next()) {
    std::string id;
    CVX_TRY(rows->scan(&id));
    out.insert(std::move(id));
  }
  CVX_TRY(rows->err());
  return out;
}

// Reads through the import's own transaction and returns the bare error; planConnectionTypes adds
// the connection name, with different wording for an overwrite and a skip.
Result<std::string> storedConnectionType(const Context& ctx, sql::Tx& tx, const std::string& id) {
  std::string type;
  CVX_TRY(tx.query_row(ctx, "SELECT sgbd_type FROM connections WHERE id=?", {sql::Value(id)}).scan(&type));
  return type;
}

// What an overwrite compares: the fields that say which server the stored passwords belong to.
struct storedServer {
  std::string password;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string databaseName;
  std::string hfsqlMode;
  std::string hfsqlBasePath;
  std::string hfsqlAnalysisPath;
};

// Columns that may be null are read into optionals and then flattened to empty text or port 0.
// That lets serverChanged treat a null database name and an empty one in the document as equal, so
// such a difference does not clear passwords.
Result<storedServer> readStoredServer(const Context& ctx, sql::Tx& tx, const std::string& id) {
  storedServer s;
  std::optional<std::string> password, database, mode, basePath, analysis;
  std::optional<std::int64_t> port;
  CVX_TRY(tx.query_row(ctx,
                       "SELECT password, host, port, username, database_name, hfsql_mode, hfsql_base_path,\n"
                       "  hfsql_analysis_path FROM connections WHERE id=?",
                       {sql::Value(id)})
              .scan(&password, &s.host, &port, &s.username, &database, &mode, &basePath, &analysis));
  s.password = password.value_or("");
  s.port = port.value_or(0);
  s.databaseName = database.value_or("");
  s.hfsqlMode = mode.value_or("");
  s.hfsqlBasePath = basePath.value_or("");
  s.hfsqlAnalysisPath = analysis.value_or("");
  return s;
}

// The password and the connection type are not compared: a document carries no password, and
// planConnectionTypes has already refused an overwrite that changes the type. The comparison is
// exact, so host "DB1" against "db1" counts as a change, as does port 5432 against 5433. A new
// display name, pool size or timeout does not.
bool serverChanged(const storedServer& s, const domain::Connection& c) {
  return s.host != c.Host || s.port != c.Port || s.username != c.Username || s.databaseName != c.DatabaseName ||
         s.hfsqlMode != c.HFSQLMode || s.hfsqlBasePath != c.HFSQLBasePath || s.hfsqlAnalysisPath != c.HFSQLAnalysisPath;
}

// Each apply step calls this once before its loop, so the rows written by one step share a
// timestamp even when the clock moves on meanwhile.
std::string nowSeconds() { return store::formatSQLiteSeconds(cvx::now()); }

// Holds the state of a single import and is meant for one call of run. Apart from the models it
// keeps references, so the context, transaction, resolution and document must outlive it. It
// neither commits nor rolls back; that is left to the caller.
class importRun {
 public:
  importRun(const Context& ctx, sql::Tx& tx, const ConfigurationConflictResolution& resolution, const ExportData& data,
            std::vector<domain::TransferModel> models)
      : ctx_(ctx), tx_(tx), resolution_(resolution), data_(data), models_(std::move(models)) {}

  // Planning comes entirely before writing, so a missing reference or a type conflict is found
  // before the first row changes. The order within planning matters too: types need the connection
  // plans, the model check needs both, and schedules need the model plans. Writing goes from
  // connections to models to schedules, so a row that is referred to exists before the row that
  // refers to it.
  Result<void> run() {
    auto storedConnections = readNamedRecords(ctx_, tx_, "connections");
    if (!storedConnections)
      return fail(cvx::errorf("configuration import: read connections: %w", storedConnections.error()));
    auto connPlans =
        CVX_TRY(planNamedImports(data_.Connections, *storedConnections, resolution_, connectionIdentity, "connection"));
    CVX_TRY(planConnectionTypes(connPlans));
    CVX_TRY(resolveModelConnections(connPlans));

    auto storedModels = readNamedRecords(ctx_, tx_, "transfer_models");
    if (!storedModels) return fail(cvx::errorf("configuration import: read models: %w", storedModels.error()));
    auto modelPlans = CVX_TRY(planNamedImports(data_.Models, *storedModels, resolution_, modelIdentity, "model"));

    auto storedSchedules = readStoredIDs(ctx_, tx_, "schedules");
    if (!storedSchedules) return fail(cvx::errorf("configuration import: read schedules: %w", storedSchedules.error()));
    auto schedulePlans = CVX_TRY(planSchedules(modelPlans, *storedSchedules));

    CVX_TRY(applyConnections(connPlans.plans));
    CVX_TRY(applyModels(modelPlans.plans));
    CVX_TRY(applySchedules(schedulePlans));
    return {};
  }

  // Filled by the apply steps and taken by the caller after a successful commit. Skipped and
  // Overwritten add up connections, models and schedules together, while creations are counted per
  // kind.
  ConfigurationImportResult result;

 private:
  // Records, by document id, the type each connection will have once the import is done. A created
  // connection takes the document's type; a skipped one takes the stored type, because models that
  // name it will really use the stored row. If the document says type A and the skipped row holds
  // type B, the model pair is checked with B.
  Result<void> planConnectionTypes(const namedImportPlans& plans) {
    for (size_t i = 0; i < data_.Connections.size(); ++i) {
      const ExportConnection& c = data_.Connections[i];
      const namedImportPlan& p = plans.plans[i];
      std::string type = c.SGBDType;
      if (p.action == importAction::Overwrite) {
        auto stored = storedConnectionType(ctx_, tx_, p.actualID);
        if (!stored)
          return fail(cvx::errorf("configuration import: inspect connection type %q: %w", c.Name, stored.error()));
        // An overwrite keeps the row's id, so models already stored may depend on its type. A
        // mismatch is reported as a conflict rather than as an invalid document.
        if (*stored != c.SGBDType) {
          return fail(conflictImportError(cvx::sprintf(
              "connection %q cannot change SGBD type from %q to %q during overwrite", c.Name, *stored, c.SGBDType)));
        }
      } else if (p.action == importAction::Skip) {
        auto stored = storedConnectionType(ctx_, tx_, p.actualID);
        if (!stored)
          return fail(cvx::errorf("configuration import: inspect skipped connection %q: %w", c.Name, stored.error()));
        type = *stored;
      }
      connectionTypes_[c.ID] = type;
    }
    return {};
  }

  // Models may only use connections of the same document; their ids become the planned ones.
  Result<void> resolveModelConnections(const namedImportPlans& plans) {
    for (size_t i = 0; i < models_.size(); ++i) {
      domain::TransferModel& m = models_[i];
      auto source = plans.idMap.find(m.SourceConnectionID);
      if (source == plans.idMap.end()) {
        return fail(invalidImportError(
            cvx::sprintf("model[%d] %q references missing source connection %q", i, m.Name, m.SourceConnectionID)));
      }
      auto dest = plans.idMap.find(m.DestConnectionID);
      if (dest == plans.idMap.end()) {
        return fail(invalidImportError(
            cvx::sprintf("model[%d] %q references missing destination connection %q", i, m.Name, m.DestConnectionID)));
      }
      // Both types are looked up before the ids are replaced, because connectionTypes_ is keyed by
      // document id. For a model with source "a" planned as "x", a lookup after the assignment
      // would ask for "x", and at() throws on a key it does not hold. planConnectionTypes must
      // have run first for the same reason.
      const std::string& sourceType = connectionTypes_.at(m.SourceConnectionID);
      const std::string& destType = connectionTypes_.at(m.DestConnectionID);
      m.SourceConnectionID = source->second;
      m.DestConnectionID = dest->second;
      if (auto r = domain::ValidateModelConnectionPair(m.SourceConnectionID, m.DestConnectionID, sourceType, destType);
          !r) {
        // This one cause is wrapped alongside the invalid-import error, so a caller can still test
        // for either of them. Other causes are added to the message as text only.
        if (is(r.error(), domain::ErrTargetSGBDUnsupported())) {
          return fail(cvx::errorf("%w: model[%d] %q: %w", ErrConfigurationImportInvalid(), i, m.Name, r.error()));
        }
        return fail(invalidImportError(cvx::sprintf("model[%d] %q: %v", i, m.Name, r.error())));
      }
    }
    return {};
  }

  // Gives one plan per document schedule, in document order, which applySchedules relies on. A
  // schedule whose model is not in the document is refused, even when that model exists in the
  // store.
  Result<std::vector<scheduleImportPlan>> planSchedules(const namedImportPlans& models,
                                                        const std::set<std::string>& stored) {
    std::vector<scheduleImportPlan> out;
    for (size_t i = 0; i < data_.Schedules.size(); ++i) {
      const ExportSchedule& s = data_.Schedules[i];
      auto model = models.idMap.find(s.ModelID);
      if (model == models.idMap.end()) {
        return fail(
            invalidImportError(cvx::sprintf("schedule[%d] %q references missing model %q", i, s.ID, s.ModelID)));
      }
      // Creation under a fresh id is the starting point, and a document id is kept only when it is
      // already stored and the resolution is skip or overwrite. With "s1" stored and overwrite
      // chosen, document schedule "s1" updates that row while "s2" is inserted under a generated
      // id. Under another resolution, "s1" also becomes a new row.
      scheduleImportPlan p{store::generateID(), model->second, importAction::Create};
      if (stored.contains(s.ID)) {
        if (resolution_ == ConfigurationConflictResolution::Skip) p = {s.ID, model->second, importAction::Skip};
        else if (resolution_ == ConfigurationConflictResolution::Overwrite)
          p = {s.ID, model->second, importAction::Overwrite};
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // A skipped or overwritten connection whose stored password is empty is listed.
  Result<void> applyConnections(const std::vector<namedImportPlan>& plans) {
    std::string time = nowSeconds();
    for (size_t i = 0; i < data_.Connections.size(); ++i) {
      const ExportConnection& doc = data_.Connections[i];
      const namedImportPlan& p = plans[i];
      // The conversion comes before the action is looked at, so a connection that fails its checks
      // stops the import even if it was going to be skipped.
      auto conn = ConnectionFromExport(data_.Version, doc);
      if (!conn) return fail(invalidImportError(cvx::sprintf("connection[%d] %q: %v", i, doc.Name, conn.error())));
      const domain::Connection& c = *conn;
      if (p.action == importAction::Skip || p.action == importAction::Overwrite) {
        // The stored row is read before the update, since afterwards its old server fields could
        // no longer be compared with the document's.
        auto stored = readStoredServer(ctx_, tx_, p.actualID);
        if (!stored) {
          return fail(cvx::errorf("configuration import: inspect password presence for connection %q: %w", p.name,
                                  stored.error()));
        }
        if (p.action == importAction::Skip) {
          if (stored->password.empty()) result.MissingPasswords.push_back(p.name);
          ++result.Skipped;
          result.Warnings.push_back(cvx::sprintf("connection %q skipped", doc.Name));
          continue;
        }
        // Saved credentials never follow a connection to another server.
        bool clear = serverChanged(*stored, c);
        // The optional password fragment contains no placeholder, so the same argument list fits
        // both forms of the statement. Adding a bound value to it would shift the arguments that
        // follow. The creation time is left alone and the revision goes up by one.
        auto r = tx_.exec(
            ctx_,
            std::string("UPDATE connections SET\n"
                        "  name=?, sgbd_type=?, host=?, port=?, username=?, database_name=?,\n"
                        "  hfsql_base_path=?, hfsql_mode=?, hfsql_analysis_path=?,\n"
                        "  pool_max_idle=?, pool_max_open=?, pool_max_lifetime_sec=?, timeout_sec=?,\n") +
                (clear ? "  password='', hfsql_password='',\n" : "") + "  revision=revision+1, updated_at=? WHERE id=?",
            {sql::Value(p.name), sql::Value(c.SGBDType.str()), sql::Value(c.Host), sql::Value(c.Port),
             sql::Value(c.Username), sql::Value(c.DatabaseName), sql::Value(c.HFSQLBasePath), sql::Value(c.HFSQLMode),
             sql::Value(c.HFSQLAnalysisPath), sql::Value(c.PoolMaxIdle), sql::Value(c.PoolMaxOpen),
             sql::Value(c.PoolMaxLifetime), sql::Value(c.TimeoutSec), sql::Value(time), sql::Value(p.actualID)});
        if (!r) return fail(cvx::errorf("configuration import: overwrite connection %q: %w", doc.Name, r.error()));
        ++result.Overwritten;
        if (clear) {
          // After a clear the connection is listed without looking at the old password, which may
          // have been present until this update.
          result.MissingPasswords.push_back(p.name);
          result.Warnings.push_back(cvx::sprintf(
              "connection %q overwritten; its passwords were cleared because its server changed", doc.Name));
        } else {
          if (stored->password.empty()) result.MissingPasswords.push_back(p.name);
          result.Warnings.push_back(cvx::sprintf("connection %q overwritten with its passwords preserved", doc.Name));
        }
        continue;
      }
      // Both password columns are written as empty text, because the document has none to give.
      // The time is bound twice, once for creation and once for the update time.
      auto r = tx_.exec(
          ctx_,
          "INSERT INTO connections\n"
          "  (id, name, sgbd_type, host, port, username, password, database_name,\n"
          "  hfsql_base_path, hfsql_password, hfsql_mode, hfsql_analysis_path,\n"
          "  pool_max_idle, pool_max_open, pool_max_lifetime_sec, timeout_sec, revision, created_at, updated_at)\n"
          "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, '', ?, ?, ?, ?, ?, ?, 1, ?, ?)",
          {sql::Value(p.actualID), sql::Value(p.name), sql::Value(c.SGBDType.str()), sql::Value(c.Host),
           sql::Value(c.Port), sql::Value(c.Username), sql::Value(c.DatabaseName), sql::Value(c.HFSQLBasePath),
           sql::Value(c.HFSQLMode), sql::Value(c.HFSQLAnalysisPath), sql::Value(c.PoolMaxIdle),
           sql::Value(c.PoolMaxOpen), sql::Value(c.PoolMaxLifetime), sql::Value(c.TimeoutSec), sql::Value(time),
           sql::Value(time)});
      if (!r) return fail(cvx::errorf("configuration import: create connection %q: %w", doc.Name, r.error()));
      ++result.ConnectionsCreated;
      // A new connection is listed unconditionally, under the name it was stored with, so the
      // entry can be matched to the row even after a rename.
      result.MissingPasswords.push_back(p.name);
      if (p.name != doc.Name) result.Warnings.push_back(cvx::sprintf("connection %q renamed to %q", doc.Name, p.name));
    }
    return {};
  }

  // Writes each model row and then its tables, using the connection ids that
  // resolveModelConnections has already put in place. Names in warnings and errors come from the
  // document, while the stored name comes from the plan.
  Result<void> applyModels(const std::vector<namedImportPlan>& plans) {
    std::string time = nowSeconds();
    for (size_t i = 0; i < models_.size(); ++i) {
      domain::TransferModel m = models_[i];
      const std::string& docName = data_.Models[i].Name;
      const namedImportPlan& p = plans[i];
      if (p.action == importAction::Skip) {
        ++result.Skipped;
        result.Warnings.push_back(cvx::sprintf("model %q skipped", docName));
        continue;
      }
      std::map<std::string, std::string> keptPasswords;
      if (p.action == importAction::Overwrite) {
        // This must run before the table rows are deleted further down, as their passwords exist
        // nowhere else in this import. The active schema also stays the stored one, whatever the
        // document says.
        auto kept = readLocalModelState(p.actualID, keptPasswords);
        if (!kept)
          return fail(cvx::errorf("configuration import: inspect local model state %q: %w", docName, kept.error()));
        m.ActiveSchemaID = *kept;
      } else if (!m.ActiveSchemaID.empty()) {
        // A schema id from another installation has no meaning for a newly created model here, so
        // it is dropped and the user is told to choose one. A model that had none gets no warning.
        m.ActiveSchemaID.clear();
        result.Warnings.push_back(cvx::sprintf("model %q requires a local transfer schema selection", docName));
      }
      auto ns = store::normalizeAndMarshalDestinationNamespace(m.DestinationNamespace, m.DestinationNamespace.Origin);
      if (!ns) return fail(invalidImportError(cvx::sprintf("model %q destination namespace: %v", docName, ns.error())));
      std::string foreignKeys = store::marshalModelForeignKeys(m.ForeignKeys);
      // A batch size of 0 is stored as 10000; other values pass through unchanged, so 500 stays
      // 500.
      std::int64_t batchSize = m.BatchSize == 0 ? 10000 : m.BatchSize;

      if (p.action == importAction::Overwrite) {
        auto r = tx_.exec(ctx_,
                          "UPDATE transfer_models SET\n"
                          "  name=?, source_connection_id=?, dest_connection_id=?, max_concurrency=?, batch_size=?,\n"
                          "  active_schema_id=?, foreign_keys_json=?, destination_namespace_json=?,\n"
                          "  version=version+1, updated_at=? WHERE id=?",
                          {sql::Value(p.name), sql::Value(m.SourceConnectionID), sql::Value(m.DestConnectionID),
                           sql::Value(m.MaxConcurrency), sql::Value(batchSize), activeSchema(m.ActiveSchemaID),
                           sql::Value(foreignKeys), sql::Value(ns->json), sql::Value(time), sql::Value(p.actualID)});
        if (!r) return fail(cvx::errorf("configuration import: overwrite model %q: %w", docName, r.error()));
        // The tables are replaced as a set, not merged: one that is stored but absent from the
        // document disappears together with its password. The insert loop below then starts from
        // an empty list.
        auto d = tx_.exec(ctx_, "DELETE FROM model_tables WHERE model_id=?", {sql::Value(p.actualID)});
        if (!d) return fail(cvx::errorf("configuration import: replace tables for model %q: %w", docName, d.error()));
        ++result.Overwritten;
        result.Warnings.push_back(cvx::sprintf("model %q overwritten in place", docName));
      } else {
        auto r = tx_.exec(
            ctx_,
            "INSERT INTO transfer_models\n"
            "  (id, name, source_connection_id, dest_connection_id, max_concurrency, batch_size,\n"
            "  version, active_schema_id, foreign_keys_json, destination_namespace_json, created_at, updated_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
            {sql::Value(p.actualID), sql::Value(p.name), sql::Value(m.SourceConnectionID),
             sql::Value(m.DestConnectionID), sql::Value(m.MaxConcurrency), sql::Value(batchSize),
             activeSchema(m.ActiveSchemaID), sql::Value(foreignKeys), sql::Value(ns->json), sql::Value(time),
             sql::Value(time)});
        if (!r) return fail(cvx::errorf("configuration import: create model %q: %w", docName, r.error()));
        ++result.ModelsCreated;
        if (p.name != docName) result.Warnings.push_back(cvx::sprintf("model %q renamed to %q", docName, p.name));
      }

      // An absent table list is treated as an empty one, so overwriting with such a model leaves
      // it with no tables.
      const std::vector<domain::ModelTable> tables = m.Tables.value_or(std::vector<domain::ModelTable>{});
      for (size_t t = 0; t < tables.size(); ++t) {
        domain::ModelTable row = tables[t];
        row.ID = store::generateID();
        row.ModelID = p.actualID;
        // Zero counts as "not set" and is replaced by the position in the list. Orders 0, 0 and 5
        // are stored as 0, 1 and 5; the first table keeps 0 either way.
        if (row.SortOrder == 0) row.SortOrder = static_cast<std::int64_t>(t);
        // A kept password goes back exactly as stored: never opened nor sealed again.
        auto kept = keptPasswords.find(row.TableName);
        // The lookup is by exact table name, so a table renamed in the document starts with an
        // empty password. For a created model the map is empty and each table gets the empty text.
        row.HFSQLPassword = kept == keptPasswords.end() ? "" : kept->second;
        if (auto r = store::insertModelTable(ctx_, tx_, row); !r) {
          return fail(cvx::errorf("configuration import: model %q: %w", docName, r.error()));
        }
      }
    }
    return {};
  }

  // The stored model's active schema (empty for none) and its tables' stored passwords by table name.
  Result<std::string> readLocalModelState(const std::string& id, std::map<std::string, std::string>& passwords) {
    std::optional<std::string> active;
    CVX_TRY(
        tx_.query_row(ctx_, "SELECT active_schema_id FROM transfer_models WHERE id=?", {sql::Value(id)}).scan(&active));
    auto rows =
        tx_.query(ctx_, "SELECT table_name, hfsql_password FROM model_tables WHERE model_id=?", {sql::Value(id)});
    if (!rows) return fail(rows.error());
    while (rows->next()) {
      std::string table;
      std::optional<std::string> password;
      CVX_TRY(rows->scan(&table, &password));
      // A null password is left out of the map, and the caller then writes empty text for that
      // table, just as for a table it has never seen.
      if (password) passwords[table] = *password;
    }
    CVX_TRY(rows->err());
    return active.value_or("");
  }

  // The model repository writes an absent active schema as the empty text; so does the import.
  static sql::Value activeSchema(const std::string& id) { return sql::Value(id); }

  // Plan i belongs to document schedule i. Model ids come from the plan, not from the document,
  // because the model may have been stored under another id.
  Result<void> applySchedules(const std::vector<scheduleImportPlan>& plans) {
    std::string time = nowSeconds();
    for (size_t i = 0; i < plans.size(); ++i) {
      const ExportSchedule& s = data_.Schedules[i];
      const scheduleImportPlan& p = plans[i];
      if (p.action == importAction::Skip) {
        ++result.Skipped;
        result.Warnings.push_back(cvx::sprintf("schedule %q skipped", s.ID));
      } else if (p.action == importAction::Overwrite) {
        // The creation time is not touched, and unlike connections and models an overwritten
        // schedule is counted without a warning.
        auto r = tx_.exec(ctx_, "UPDATE schedules\nSET model_id=?, cron_expression=?, enabled=? WHERE id=?",
                          {sql::Value(p.modelID), sql::Value(s.CronExpression), sql::Value(s.Enabled ? 1 : 0),
                           sql::Value(p.actualID)});
        if (!r) return fail(cvx::errorf("configuration import: overwrite schedule %q: %w", s.ID, r.error()));
        ++result.Overwritten;
      } else {
        auto r = tx_.exec(
            ctx_, "INSERT INTO schedules\n(id, model_id, cron_expression, enabled, created_at) VALUES (?, ?, ?, ?, ?)",
            {sql::Value(p.actualID), sql::Value(p.modelID), sql::Value(s.CronExpression), sql::Value(s.Enabled ? 1 : 0),
             sql::Value(time)});
        if (!r) return fail(cvx::errorf("configuration import: create schedule %q: %w", s.ID, r.error()));
        ++result.SchedulesCreated;
      }
    }
    return {};
  }

  const Context& ctx_;
  sql::Tx& tx_;
  const ConfigurationConflictResolution& resolution_;
  const ExportData& data_;
  // Owned, unlike the other inputs, because resolveModelConnections rewrites the connection ids in
  // place. It must stay the same length and order as the document's models, since applyModels
  // indexes both together.
  std::vector<domain::TransferModel> models_;
  std::map<std::string, std::string> connectionTypes_;  // document connection id -> type after the import
};

}  // namespace

// The counters are written even when they are zero, whereas the two lists are left out when they
// are empty, so a reader must accept their absence.
json::Json ConfigurationImportResult::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "connections_created", ConnectionsCreated);
  json::put(j, "models_created", ModelsCreated);
  json::put(j, "schedules_created", SchedulesCreated);
  json::put(j, "skipped", Skipped);
  json::put(j, "overwritten", Overwritten);
  json::put_omitempty(j, "warnings", Warnings);
  json::put_omitempty(j, "missing_passwords", MissingPasswords);
  return j;
}

// The whole document is checked before a lease is taken, so a bad one is refused without starting
// a transaction. Validate does not cover unique ids, which is why the separate checks for
// connections, models and schedules follow it.
Result<ConfigurationImportResult> ConfigurationImportRepository::Apply(
    const Context& ctx, const ConfigurationConflictResolution& resolution, const ExportData& data) {
  if (!resolution.IsValid()) {
    return fail(invalidImportError(cvx::sprintf("unknown conflict resolution %q", resolution.str())));
  }
  if (auto r = Validate(data); !r) return fail(invalidImportError(cvx::sprintf("validate export: %v", r.error())));
  std::vector<domain::TransferModel> models;
  for (size_t i = 0; i < data.Models.size(); ++i) {
    auto m = ModelFromExport(data.Version, data.Models[i]);
    if (!m) return fail(invalidImportError(cvx::sprintf("model[%d] %q: %v", i, data.Models[i].Name, m.error())));
    models.push_back(std::move(*m));
  }
  CVX_TRY(validateImportIDsAndNames(data.Connections, connectionIdentity, "connection"));
  CVX_TRY(validateImportIDsAndNames(data.Models, modelIdentity, "model"));
  std::set<std::string> scheduleIDs;
  for (size_t i = 0; i < data.Schedules.size(); ++i) {
    const std::string& id = data.Schedules[i].ID;
    // Trimming serves only the blank check; duplicates are compared on the untrimmed text. An id
    // of three spaces is refused, while "s1" and "s1 " count as two different schedules.
    if (unicode::trim_space(id).empty())
      return fail(invalidImportError(cvx::sprintf("schedule[%d] ID is required", i)));
    if (!scheduleIDs.insert(id).second) return fail(invalidImportError(cvx::sprintf("duplicate schedule ID %q", id)));
  }

  // The lease is declared before the transaction and the run, so it is destroyed after both of
  // them.
  auto lease = store_->lease(ctx);
  if (!lease) return fail(cvx::errorf("configuration import: begin transaction: %w", lease.error()));
  auto tx = lease->begin(ctx);
  if (!tx) return fail(cvx::errorf("configuration import: begin transaction: %w", tx.error()));
  importRun run(ctx, *tx, resolution, data, std::move(models));
  if (auto r = run.run(); !r) {
    // The import's own failure is what the caller needs; a failed rollback ends with the lease anyway.
    (void)tx->rollback();
    return fail(r.error());
  }
  // A failed commit discards the gathered result, so the caller never receives counts for changes
  // that were not confirmed.
  if (auto r = tx->commit(); !r) return fail(cvx::errorf("configuration import: commit: %w", r.error()));
  return std::move(run.result);
}

}  // namespace cvx::configexport
