// The model repository.
#include "store/models.hpp"

#include "base/format.hpp"
#include "domain/errors.hpp"

namespace cvx::store {

namespace {

constexpr std::string_view kModelSubject = "Un modèle nommé";

// The column order must match the scan in scanModel. The text ends in a newline so that callers
// can append their WHERE or ORDER BY clause directly.
constexpr std::string_view kSelectModel =
    "SELECT id, name, source_connection_id, dest_connection_id, max_concurrency, batch_size, version,\n"
    "  active_schema_id, foreign_keys_json, destination_namespace_json, created_at, updated_at\n"
    "FROM transfer_models\n";

// The columns of one model row as stored; the JSON texts are decoded by the caller.
struct modelRow {
  domain::TransferModel m;
  std::string foreignKeys;
  std::string ns;
};

// Fills every part of the row except the decoded JSON and the tables, which GetByID and List add
// afterwards.
Result<modelRow> scanModel(sql::Rows& rows) {
  modelRow r;
  std::optional<std::int64_t> maxConcurrency, batchSize, version;
  std::optional<std::string> activeSchema, foreignKeys;
  std::string created, updated;
  CVX_TRY(rows.scan(&r.m.ID, &r.m.Name, &r.m.SourceConnectionID, &r.m.DestConnectionID, &maxConcurrency, &batchSize,
                    &version, &activeSchema, &foreignKeys, &r.ns, &created, &updated));
  // NULL columns become 0 or an empty string, so callers cannot tell a NULL from a stored zero or
  // empty text.
  r.m.MaxConcurrency = maxConcurrency.value_or(0);
  r.m.BatchSize = batchSize.value_or(0);
  r.m.Version = version.value_or(0);
  r.m.ActiveSchemaID = activeSchema.value_or("");
  r.foreignKeys = foreignKeys.value_or("");
  r.m.CreatedAt = readSQLiteSeconds(created);
  r.m.UpdatedAt = readSQLiteSeconds(updated);
  return r;
}

// Used for the table password: an empty one is stored as NULL, not as an empty text.
sql::Value textOrNull(const std::string& s) { return s.empty() ? sql::Value(nullptr) : sql::Value(s); }

// Drops the fraction, so 12:00:05.9 becomes 12:00:05 and the model Create returns carries whole
// seconds.
Instant nowSeconds() { return std::chrono::floor<std::chrono::seconds>(cvx::now()); }

// The active schema named by a model must exist and belong to it; none passes.
Result<void> validateActiveTransferSchemaBindingTx(const Context& ctx, sql::Tx& tx, const std::string& modelID,
                                                   const std::string& schemaID) {
  if (schemaID.empty()) return {};
  std::string owner;
  // Reads through the caller's transaction, so the check belongs to the same unit of work as the
  // update that stores the schema ID.
  auto r = tx.query_row(ctx, "SELECT model_id FROM transfer_schemas WHERE id = ?", {sql::Value(schemaID)}).scan(&owner);
  if (!r) {
    if (is(r.error(), sql::ErrNoRows()))
      return fail(cvx::sprintf("models: active transfer schema not found: %s", schemaID));
    return fail(errorf("models: validate active transfer schema: %w", r.error()));
  }
  if (owner != modelID)
    return fail(
        cvx::sprintf("models: active transfer schema %q belongs to model %q, expected %q", schemaID, owner, modelID));
  return {};
}

}  // namespace

const Error& ErrModelHasActiveJobs() {
  // A single shared instance, which Delete returns without wrapping it in a message.
  static const Error e("model has pending or running jobs");
  return e;
}

// ---- Tables ----

Result<void> insertModelTable(const Context& ctx, sql::Tx& tx, const domain::ModelTable& t) {
  // Writes the row exactly as given. The password must already be sealed and the IDs set, which
  // insertTables does before calling.
  auto r =
      tx.exec(ctx,
              "INSERT INTO model_tables (id, model_id, table_name, create_table, preserve_indexes, hfsql_password,\n"
              "  sort_order)\n"
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              {sql::Value(t.ID), sql::Value(t.ModelID), sql::Value(t.TableName), sql::Value(t.CreateTable ? 1 : 0),
               sql::Value(t.PreserveIndexes ? 1 : 0), textOrNull(t.HFSQLPassword), sql::Value(t.SortOrder)});
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<std::vector<domain::ModelTable>>> getModelTables(const Context& ctx, Lease& lease,
                                                                      const std::string& modelID) {
  // The password column is left out on purpose of the result: tables read here carry no password,
  // and update() fills the gap from the stored rows when they are written back.
  auto rows = lease.query(ctx,
                          "SELECT id, model_id, table_name, create_table, preserve_indexes, sort_order\n"
                          "FROM model_tables WHERE model_id = ? ORDER BY sort_order",
                          {sql::Value(modelID)});
  if (!rows) return fail(errorf("models: query model_tables: %w", rows.error()));
  // Stays without a value when there are no rows, so a model saved with an empty list reads back
  // as having no list.
  std::optional<std::vector<domain::ModelTable>> out;
  while (rows->next()) {
    domain::ModelTable t;
    std::optional<std::int64_t> createTable, preserveIndexes, sortOrder;
    if (auto r = rows->scan(&t.ID, &t.ModelID, &t.TableName, &createTable, &preserveIndexes, &sortOrder); !r)
      return fail(errorf("models: scan model_table: %w", r.error()));
    // A NULL compares unequal to 1 and so reads as false.
    t.CreateTable = createTable == 1;
    t.PreserveIndexes = preserveIndexes == 1;
    t.SortOrder = sortOrder.value_or(0);
    if (!out) out.emplace();
    out->push_back(std::move(t));
  }
  if (auto r = rows->err(); !r) return fail(errorf("models: iterate model_tables: %w", r.error()));
  return out;
}

// Returns the tables as written, with their new IDs and orders but without passwords. The caller
// owns the transaction, so a failure midway is undone only because the caller does not commit.
Result<std::vector<domain::ModelTable>> ModelRepository::insertTables(const Context& ctx, sql::Tx& tx,
                                                                      const std::string& modelID,
                                                                      const std::vector<domain::ModelTable>& tables,
                                                                      const std::map<std::string, std::string>& kept) {
  std::vector<domain::ModelTable> written;
  for (size_t i = 0; i < tables.size(); ++i) {
    domain::ModelTable t = tables[i];
    // A new ID is given on each write, even for a table that came with one, so table IDs do not
    // survive an update of the model.
    t.ID = generateID();
    t.ModelID = modelID;
    // Zero counts as unset and takes the position in the list. Orders 5, 0, 0 become 5, 1, 2, so
    // the first table is then read back last.
    if (t.SortOrder == 0) t.SortOrder = static_cast<std::int64_t>(i);
    if (t.HFSQLPassword.empty()) {
      // The kept value is already sealed and must not be encrypted again. The match is by table
      // name, so a renamed table that comes without a password ends up with none.
      if (auto it = kept.find(t.TableName); it != kept.end()) t.HFSQLPassword = it->second;
    } else {
      auto sealed = sealing::encryptPassword(key_, t.HFSQLPassword);
      if (!sealed) return fail(errorf("models: insert model_table %q: %w", t.TableName, sealed.error()));
      t.HFSQLPassword = std::move(*sealed);
    }
    if (auto r = insertModelTable(ctx, tx, t); !r)
      return fail(errorf("models: insert model_table %q: %w", t.TableName, r.error()));
    // Cleared once the row is stored, so that not even the sealed form goes back to the caller.
    t.HFSQLPassword.clear();
    written.push_back(std::move(t));
  }
  return written;
}

// ---- Models ----

Result<domain::TransferModel> ModelRepository::Create(const Context& ctx, domain::TransferModel m) {
  // Done before the lease is taken, so a bad namespace fails without touching the database.
  auto ns = normalizeAndMarshalDestinationNamespace(m.DestinationNamespace, domain::DestinationNamespaceOrigin::User);
  if (!ns) return fail(errorf("models: destination namespace: %w", ns.error()));
  m.DestinationNamespace = ns->ns;
  m.ID = generateID();
  m.CreatedAt = m.UpdatedAt = nowSeconds();
  m.Version = 1;
  // An active schema must belong to its model, and none can belong to an ID generated just now;
  // one can be set later through update().
  m.ActiveSchemaID.clear();
  // The default applies only at creation; update() stores a batch size of 0 as it is.
  if (m.BatchSize == 0) m.BatchSize = 10000;
  std::string time = formatSQLiteSeconds(m.CreatedAt);

  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("models: begin tx: %w", tx.error()));
  auto r = tx->exec(
      ctx,
      "INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id, max_concurrency,\n"
      "  batch_size, version, active_schema_id, foreign_keys_json, destination_namespace_json,\n"
      "  created_at, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::Value(m.ID), sql::Value(m.Name), sql::Value(m.SourceConnectionID), sql::Value(m.DestConnectionID),
       sql::Value(m.MaxConcurrency), sql::Value(m.BatchSize), sql::Value(m.Version), sql::Value(m.ActiveSchemaID),
       sql::Value(marshalModelForeignKeys(m.ForeignKeys)), sql::Value(ns->json), sql::Value(time), sql::Value(time)});
  if (!r)
    return fail(errorf("models: insert model: %w", nameTaken(r.error(), "transfer_models", kModelSubject, m.Name, "")));
  // The map of kept passwords is empty because a new model has no earlier rows. The caller's
  // tables are replaced by the written ones, so the returned model shows the generated IDs and no
  // passwords.
  if (m.Tables) m.Tables = CVX_TRY(insertTables(ctx, *tx, m.ID, *m.Tables, {}));
  if (auto c = tx->commit(); !c) return fail(errorf("models: commit: %w", c.error()));
  return m;
}

Result<domain::TransferModel> ModelRepository::GetByID(const Context& ctx, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // The lease taken above serves both this query and the one for the tables.
  modelRow row = CVX_TRY(getByID(ctx, lease, "models", std::string(kSelectModel) + "WHERE id = ?", id, scanModel));
  auto keys = unmarshalModelForeignKeys(row.foreignKeys);
  if (!keys) return fail(errorf("models: decode foreign keys: %w", keys.error()));
  row.m.ForeignKeys = std::move(*keys);
  // A namespace the strict reader refuses makes the whole read fail; the model is not returned
  // without it.
  auto ns = unmarshalAndValidateDestinationNamespace(row.ns);
  if (!ns) return fail(errorf("models: decode destination namespace: %w", ns.error()));
  row.m.DestinationNamespace = std::move(*ns);
  row.m.Tables = CVX_TRY(getModelTables(ctx, lease, id));
  // A member of a local variable is not moved implicitly on return; without std::move the model
  // would be copied.
  return std::move(row.m);
}

// One row that cannot be decoded fails the whole list, and the error names that model's ID. Tables
// are loaded with one query for each model, so 50 models take 51 queries on the same lease.
Result<std::vector<domain::TransferModel>> ModelRepository::List(const Context& ctx) {
  auto lease = CVX_TRY(store_->lease(ctx));
  std::vector<domain::TransferModel> out;
  {
    auto rows = lease.query(ctx, std::string(kSelectModel) + "ORDER BY name");
    if (!rows) return fail(errorf("models: list: %w", rows.error()));
    while (rows->next()) {
      auto row = scanModel(*rows);
      if (!row) return fail(errorf("models: scan row: %w", row.error()));
      auto keys = unmarshalModelForeignKeys(row->foreignKeys);
      if (!keys) return fail(errorf("models: decode foreign keys for %q: %w", row->m.ID, keys.error()));
      row->m.ForeignKeys = std::move(*keys);
      auto ns = unmarshalAndValidateDestinationNamespace(row->ns);
      if (!ns) return fail(errorf("models: decode destination namespace for %q: %w", row->m.ID, ns.error()));
      row->m.DestinationNamespace = std::move(*ns);
      out.push_back(std::move(row->m));
    }
    // The loop also ends when next() fails, so this check keeps a partial list from passing as a
    // complete one.
    if (auto r = rows->err(); !r) return fail(errorf("models: iterate rows: %w", r.error()));
  }
  // The model cursor is closed: the connection is free for the table queries.
  for (auto& m : out) m.Tables = CVX_TRY(getModelTables(ctx, lease, m.ID));
  return out;
}

Result<void> ModelRepository::Update(const Context& ctx, const domain::TransferModel& m) {
  // Normalized before update() compares it with the stored namespace, so that both sides are in
  // checked form.
  auto ns = normalizeAndMarshalDestinationNamespace(m.DestinationNamespace, domain::DestinationNamespaceOrigin::User);
  if (!ns) return fail(errorf("models: destination namespace: %w", ns.error()));
  return update(ctx, &ns->ns, m);
}

Result<void> ModelRepository::UpdatePreservingDestinationNamespace(const Context& ctx, const domain::TransferModel& m) {
  // The null pointer makes update() bind NULL for the namespace, which leaves the stored text as
  // it is.
  return update(ctx, nullptr, m);
}

// Runs in one transaction: read the stored namespace, check the schema, update the row, then
// replace the tables. A return before the commit leaves the stored model unchanged.
Result<void> ModelRepository::update(const Context& ctx, const domain::DestinationNamespace* given,
                                     const domain::TransferModel& m) {
  std::string time = formatSQLiteSeconds(cvx::now());
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("models: begin tx: %w", tx.error()));

  std::string storedText;
  if (auto r =
          tx->query_row(ctx, "SELECT destination_namespace_json FROM transfer_models WHERE id = ?", {sql::Value(m.ID)})
              .scan(&storedText);
      !r) {
    if (is(r.error(), sql::ErrNoRows())) return fail(cvx::sprintf("models: not found: %s", m.ID));
    return fail(errorf("models: read destination namespace: %w", r.error()));
  }
  // Decoded even when no namespace is given, so a model whose stored text is refused cannot be
  // updated by either public method.
  auto stored = unmarshalAndValidateDestinationNamespace(storedText);
  if (!stored) return fail(errorf("models: decode destination namespace: %w", stored.error()));
  CVX_TRY(validateActiveTransferSchemaBindingTx(ctx, *tx, m.ID, m.ActiveSchemaID));

  std::optional<std::string> nsText;
  if (given) {
    domain::DestinationNamespace n = *given;
    // The origin is the store's: kept while the choice is unchanged, else the user's.
    bool same = n.Mode == stored->Mode && n.Name == stored->Name && n.CreatePolicy == stored->CreatePolicy;
    n.Origin = same ? stored->Origin : domain::DestinationNamespaceOrigin(domain::DestinationNamespaceOrigin::User);
    auto encoded = normalizeAndMarshalDestinationNamespace(n, domain::DestinationNamespaceOrigin::User);
    if (!encoded) return fail(errorf("models: destination namespace: %w", encoded.error()));
    nsText = std::move(encoded->json);
  }

  // The version is raised from the stored value, so 4 becomes 5 whatever m.Version holds. COALESCE
  // keeps the old namespace when NULL is bound, and created_at is not written.
  auto r =
      tx->exec(ctx,
               "UPDATE transfer_models\n"
               "SET name = ?, source_connection_id = ?, dest_connection_id = ?, max_concurrency = ?, batch_size = ?,\n"
               "  active_schema_id = ?, foreign_keys_json = ?,\n"
               "  destination_namespace_json = COALESCE(?, destination_namespace_json),\n"
               "  version = version + 1, updated_at = ?\n"
               "WHERE id = ?",
               {sql::Value(m.Name), sql::Value(m.SourceConnectionID), sql::Value(m.DestConnectionID),
                sql::Value(m.MaxConcurrency), sql::Value(m.BatchSize), sql::Value(m.ActiveSchemaID),
                sql::Value(marshalModelForeignKeys(m.ForeignKeys)), nsText ? sql::Value(*nsText) : sql::Value(nullptr),
                sql::Value(time), sql::Value(m.ID)});
  if (!r) return fail(errorf("models: update: %w", nameTaken(r.error(), "transfer_models", kModelSubject, m.Name, "")));
  if (r->rows_affected == 0) return fail(cvx::sprintf("models: not found: %s", m.ID));

  // Sealed passwords of the stored tables, kept for tables that come without one.
  std::map<std::string, std::string> kept;
  {
    // Must run before the DELETE below, which removes the only copy of these passwords. The inner
    // block closes the cursor before the next statement.
    auto rows = tx->query(ctx,
                          "SELECT table_name, hfsql_password FROM model_tables\n"
                          "WHERE model_id = ? AND hfsql_password IS NOT NULL AND hfsql_password <> ''",
                          {sql::Value(m.ID)});
    if (!rows) return fail(errorf("models: read model_tables: %w", rows.error()));
    while (rows->next()) {
      std::string name, sealed;
      if (auto s = rows->scan(&name, &sealed); !s) return fail(errorf("models: read model_tables: %w", s.error()));
      // emplace keeps the first entry when two stored tables share a name, and each incoming table
      // of that name without a password then gets that one.
      kept.emplace(std::move(name), std::move(sealed));
    }
    if (auto e = rows->err(); !e) return fail(errorf("models: read model_tables: %w", e.error()));
  }
  // Tables are replaced as a whole, not compared row by row.
  if (auto d = tx->exec(ctx, "DELETE FROM model_tables WHERE model_id = ?", {sql::Value(m.ID)}); !d)
    return fail(errorf("models: delete model_tables: %w", d.error()));
  // With no list at all nothing is inserted, so an absent list, like an empty one, leaves the
  // model without tables and drops their passwords.
  if (m.Tables) CVX_TRY(insertTables(ctx, *tx, m.ID, *m.Tables, kept));
  if (auto c = tx->commit(); !c) return fail(errorf("models: commit: %w", c.error()));
  return {};
}

Result<void> ModelRepository::Delete(const Context& ctx, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("models: begin delete: %w", tx.error()));

  // Counted inside the deleting transaction. Only pending and running jobs block: with three jobs
  // in other states and one running the count is 1 and the model stays.
  std::int64_t active = 0;
  if (auto r = tx->query_row(
                     ctx, "SELECT COUNT(*) FROM transfer_jobs WHERE model_id = ? AND status IN ('pending','running')",
                     {sql::Value(id)})
                   .scan(&active);
      !r)
    return fail(errorf("models: inspect jobs: %w", r.error()));
  if (active > 0) return fail(ErrModelHasActiveJobs());

  // Has to precede the deletion of the jobs, because the subquery finds the outbox rows through
  // transfer_jobs and would match nothing afterwards.
  if (auto r = tx->exec(
          ctx, "DELETE FROM job_dispatch_outbox WHERE job_id IN (SELECT id FROM transfer_jobs WHERE model_id = ?)",
          {sql::Value(id)});
      !r)
    return fail(errorf("models: delete job_dispatch_outbox: %w", r.error()));
  // Jobs refer to their model without a cascade; what depends on a job follows it.
  if (auto r = tx->exec(ctx, "DELETE FROM transfer_jobs WHERE model_id = ?", {sql::Value(id)}); !r)
    return fail(errorf("models: delete transfer_jobs: %w", r.error()));
  // Comes after the jobs, which still refer to this row. An unknown ID is noticed only here, by
  // the count of deleted rows.
  auto r = tx->exec(ctx, "DELETE FROM transfer_models WHERE id = ?", {sql::Value(id)});
  if (!r) return fail(errorf("models: delete: %w", r.error()));
  if (r->rows_affected == 0) return fail(cvx::sprintf("models: not found: %s", id));  // the lease rolls back
  if (auto c = tx->commit(); !c) return fail(errorf("models: commit delete: %w", c.error()));
  return {};
}

}  // namespace cvx::store
