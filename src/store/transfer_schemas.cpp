// The transfer-schema repository.
#include "store/transfer_schemas.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "domain/errors.hpp"

namespace cvx::store {

namespace {

using domain::IndexHint;
using domain::TransferSchema;

// Stores transfer schemas as rows whose three lists are JSON text, and reads them back. A write
// normalises the lists, encodes them and then takes the store's lease; a read scans the raw row,
// decodes the texts and normalises again, so both ways end in the same shape. Update and Delete
// also consult or change transfer_models, inside the same transaction as their own statement,
// because a model can name a schema as its active one. An early return leaves that transaction
// uncommitted, and it is rolled back when the lease ends.
constexpr std::string_view kSchemaSubject = "Un schéma nommé";
constexpr std::string_view kSchemaScope = " pour ce modèle";

// scanSchema reads these columns by position, so a change of order here needs the same change
// there. The closing newline lets callers append a WHERE clause directly.
constexpr std::string_view kSelectSchema =
    "SELECT id, model_id, name, column_mappings, transformations_json, index_hints_json, created_at, updated_at\n"
    "FROM transfer_schemas\n";

// A hint without a column name takes the first of its columns.
void normalizeHints(std::vector<IndexHint>& hints) {
  // A name that is already set is kept, even if it is not among the columns; a hint with neither
  // name nor columns stays nameless.
  for (auto& h : hints)
    if (h.ColumnName.empty() && !h.Columns.empty()) h.ColumnName = h.Columns.front();
}

// Absent transformations and hints become empty lists, hints normalised.
void normalizeLists(TransferSchema& s) {
  // Has to run before encodeLists, which dereferences both lists unchecked. Column mappings are
  // left alone, since their absence is a state that is stored as such.
  if (!s.Transformations) s.Transformations.emplace();
  if (!s.IndexHints) s.IndexHints.emplace();
  normalizeHints(*s.IndexHints);
}

// encodeLists fills the fields by position, and as they share one type, a swapped order would
// compile and put texts in the wrong columns.
struct encodedLists {
  std::string mappings, transformations, hints;
};

// The stored texts; absent mappings are the JSON null.
encodedLists encodeLists(const TransferSchema& s) {
  return {s.ColumnMappings ? json::dump(json::to_value(*s.ColumnMappings)) : std::string("null"),
          json::dump(json::to_value(*s.Transformations)), json::dump(json::to_value(*s.IndexHints))};
}

template <class T>
Result<std::optional<std::vector<T>>> decodeList(std::string_view text) {
  // Errors leave here without context; decodeSchema adds the name of the column.
  auto j = CVX_TRY(json::parse(text));
  std::optional<std::vector<T>> out;
  CVX_TRY(json::from_value(j, out));
  return out;
}

// Brings a time in memory to the precision of its stored text, so a record just written equals the
// one read back. Flooring rounds towards the past for times before 1970 too: -0.5 s becomes -1 s.
Instant truncated(Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

// One row as stored: the record without its lists, and the three texts.
struct schemaRow {
  // Scanning and decoding are two steps so that getByID can take scanSchema as its reader, while a
  // JSON failure keeps the message that names its column.
  TransferSchema s;
  std::string mappings, transformations, hints;
};

Result<schemaRow> scanSchema(sql::Rows& rows) {
  schemaRow r;
  std::string created, updated;
  CVX_TRY(rows.scan(&r.s.ID, &r.s.ModelID, &r.s.Name, &r.mappings, &r.transformations, &r.hints, &created, &updated));
  // A time that does not parse becomes the zero time and does not fail the read. Update is
  // stricter with updated_at, as it derives the next revision from it.
  r.s.CreatedAt = readSQLiteSeconds(created);
  r.s.UpdatedAt = readSQLiteSeconds(updated);
  return r;
}

Result<TransferSchema> decodeSchema(schemaRow r) {
  auto m = decodeList<domain::ColumnTypeMapping>(r.mappings);
  if (!m) return fail(errorf("transfer_schemas: unmarshal column_mappings: %w", m.error()));
  r.s.ColumnMappings = std::move(*m);
  auto t = decodeList<domain::ColumnTransformation>(r.transformations);
  if (!t) return fail(errorf("transfer_schemas: unmarshal transformations: %w", t.error()));
  r.s.Transformations = std::move(*t);
  auto h = decodeList<IndexHint>(r.hints);
  if (!h) return fail(errorf("transfer_schemas: unmarshal index_hints: %w", h.error()));
  r.s.IndexHints = std::move(*h);
  normalizeLists(r.s);
  // A member is not moved implicitly on return; without std::move the whole record would be
  // copied.
  return std::move(r.s);
}

}  // namespace

Instant nextTransferSchemaRevision(Instant stored, Instant now) {
  // With 10:20:30 stored, a clock at 10:20:45.9 gives 10:20:45, while 10:20:30.7 or a clock set
  // back to 10:19:00 gives 10:20:31. Comparing whole seconds matters, as 30.7 would otherwise pass
  // as later and be stored as 30 again.
  Instant s = truncated(stored), n = truncated(now);
  if (n > s) return n;
  return s + std::chrono::seconds(1);
}

Result<void> SQLiteTransferSchemaRepo::Create(const Context& ctx, TransferSchema& schema) {
  // The caller's record is filled in before the insert, so after a failure it carries an id and
  // times that belong to no row.
  schema.ID = generateID();
  Instant now = truncated(cvx::now());
  schema.CreatedAt = schema.CreatedAt == Instant{} ? now : truncated(schema.CreatedAt);
  schema.UpdatedAt = schema.UpdatedAt == Instant{} ? now : truncated(schema.UpdatedAt);
  normalizeLists(schema);
  // Encoding comes before the lease, which keeps the shared connection free during the JSON work.
  auto lists = encodeLists(schema);
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(
      ctx,
      "INSERT INTO transfer_schemas (id, model_id, name, column_mappings, transformations_json,\n"
      "  index_hints_json, created_at, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::Value(schema.ID), sql::Value(schema.ModelID), sql::Value(schema.Name), sql::Value(lists.mappings),
       sql::Value(lists.transformations), sql::Value(lists.hints), sql::Value(formatSQLiteSeconds(schema.CreatedAt)),
       sql::Value(formatSQLiteSeconds(schema.UpdatedAt))});
  if (!r)
    return fail(errorf("transfer_schemas: insert: %w",
                       nameTaken(r.error(), "transfer_schemas", kSchemaSubject, schema.Name, kSchemaScope)));
  return {};
}

Result<void> SQLiteTransferSchemaRepo::Create(const Context& ctx, const TransferSchema& schema) {
  // The copy is not const, so the call picks the overload that fills in the record; passing schema
  // itself would call this function again without end.
  TransferSchema copy = schema;
  return Create(ctx, copy);
}

Result<TransferSchema> SQLiteTransferSchemaRepo::GetByID(const Context& ctx, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  schemaRow row = CVX_TRY(getByID(ctx, lease, "transfer_schemas", std::string(kSelectSchema) + "WHERE id = ?", id,
                                   scanSchema));
  return decodeSchema(std::move(row));
}

Result<std::vector<TransferSchema>> SQLiteTransferSchemaRepo::ListByModelID(const Context& ctx,
                                                                            const std::string& modelID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // Times are stored in whole seconds, so schemas created within the same second have no fixed
  // order among themselves.
  auto rows = lease.query(ctx, std::string(kSelectSchema) + "WHERE model_id = ? ORDER BY created_at DESC",
                          {sql::Value(modelID)});
  if (!rows) return fail(errorf("transfer_schemas: list by model: %w", rows.error()));
  std::vector<TransferSchema> out;
  while (rows->next()) {
    auto row = scanSchema(*rows);
    if (!row) return fail(errorf("transfer_schemas: scan row: %w", row.error()));
    // A single row that cannot be decoded fails the whole listing.
    out.push_back(CVX_TRY(decodeSchema(std::move(*row))));
  }
  // The loop also ends when reading fails, so this check tells a complete list from one cut short.
  if (auto r = rows->err(); !r) return fail(errorf("transfer_schemas: iterate rows: %w", r.error()));
  return out;
}

Result<void> SQLiteTransferSchemaRepo::Update(const Context& ctx, TransferSchema& schema) {
  normalizeLists(schema);
  auto lists = encodeLists(schema);
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("transfer_schemas: begin update: %w", tx.error()));

  // The model id and the revision come from the stored row; whatever the caller's record holds in
  // ModelID and UpdatedAt plays no part.
  std::string modelID, storedText;
  if (auto r =
          tx->query_row(ctx, "SELECT model_id, updated_at FROM transfer_schemas WHERE id = ?", {sql::Value(schema.ID)})
              .scan(&modelID, &storedText);
      !r) {
    if (is(r.error(), sql::ErrNoRows())) return fail(cvx::sprintf("transfer_schemas: not found: %s", schema.ID));
    return fail(errorf("transfer_schemas: read current revision: %w", r.error()));
  }
  auto stored = parseSQLiteTime(storedText);
  if (!stored) return fail(errorf("transfer_schemas: invalid stored revision: %w", stored.error()));
  Instant revision = nextTransferSchemaRevision(*stored, cvx::now());
  // One text serves both statements, so the schema and the model that uses it get the same
  // updated_at. For a schema that is not active the model statement matches no row, which is no
  // error.
  std::string revisionText = formatSQLiteSeconds(revision);

  auto r =
      tx->exec(ctx,
               "UPDATE transfer_schemas\n"
               "SET name = ?, column_mappings = ?, transformations_json = ?, index_hints_json = ?, updated_at = ?\n"
               "WHERE id = ?",
               {sql::Value(schema.Name), sql::Value(lists.mappings), sql::Value(lists.transformations),
                sql::Value(lists.hints), sql::Value(revisionText), sql::Value(schema.ID)});
  if (!r)
    return fail(errorf("transfer_schemas: update: %w",
                       nameTaken(r.error(), "transfer_schemas", kSchemaSubject, schema.Name, kSchemaScope)));
  if (r->rows_affected == 0) return fail(cvx::sprintf("transfer_schemas: not found: %s", schema.ID));

  // A preflight of the model issued before this change no longer matches it.
  if (auto m = tx->exec(ctx,
                        "UPDATE transfer_models SET version = version + 1, updated_at = ?\n"
                        "WHERE id = ? AND active_schema_id = ?",
                        {sql::Value(revisionText), sql::Value(modelID), sql::Value(schema.ID)});
      !m)
    return fail(errorf("transfer_schemas: invalidate active model revision: %w", m.error()));
  if (auto c = tx->commit(); !c) return fail(errorf("transfer_schemas: commit update: %w", c.error()));
  // These fields change after the commit, so a failed update leaves them as the caller passed
  // them; the normalised lists stay in either case.
  schema.ModelID = std::move(modelID);
  schema.UpdatedAt = revision;
  return {};
}

Result<void> SQLiteTransferSchemaRepo::Update(const Context& ctx, const TransferSchema& schema) {
  TransferSchema copy = schema;
  return Update(ctx, copy);
}

Result<void> SQLiteTransferSchemaRepo::Delete(const Context& ctx, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("transfer_schemas: begin delete: %w", tx.error()));
  std::string modelID;
  auto active =
      tx->query_row(ctx, "SELECT id FROM transfer_models WHERE active_schema_id = ? LIMIT 1", {sql::Value(id)})
          .scan(&modelID);
  // Finding a row is the refusal here, and ErrNoRows is the way on. Any other error stops the
  // delete, since it leaves open whether a model still uses the schema.
  if (active)
    return fail(cvx::sprintf("transfer_schemas: cannot delete active schema %s for model %s; deactivate it first", id,
                             modelID));
  if (!is(active.error(), sql::ErrNoRows()))
    return fail(errorf("transfer_schemas: inspect active model: %w", active.error()));
  auto r = tx->exec(ctx, "DELETE FROM transfer_schemas WHERE id = ?", {sql::Value(id)});
  if (!r) return fail(errorf("transfer_schemas: delete: %w", r.error()));
  if (r->rows_affected == 0) return fail(cvx::sprintf("transfer_schemas: not found: %s", id));
  if (auto c = tx->commit(); !c) return fail(errorf("transfer_schemas: commit delete: %w", c.error()));
  return {};
}

}  // namespace cvx::store
