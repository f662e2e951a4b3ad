/*
 * Compares a source table with its copy on the target and records the outcome in a
 * TableVerification. VerifyTable compares row counts and, on request, a checksum computed inside
 * each database; applyKeyRangeCheck separately adds the smallest and largest key to a result the
 * caller already holds. Each comparison queries both databases at the same time through
 * onBothSides. A count that cannot be read is returned as an error, while a checksum or key range
 * that cannot be read is logged and leaves its fields unset. A check that finds a difference sets
 * Status to Failed, and no later check sets it back.
 */
#include "transfer/table/verification.hpp"

#include <cstdlib>
#include <future>
#include <ranges>

#include "base/format.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

namespace {

// The checksum a side computes; two sides agree only on the same form.
enum class ChecksumForm { MySQLCRC32, PostgresHashtext, SQLServerChecksumAgg, Constant };

// Engines that share a form can be compared with each other: MySQL with MariaDB is accepted, MySQL
// with PostgreSQL is not. An engine not named here falls through to Constant.
ChecksumForm checksumFormOf(std::string_view sgbd) {
  if (sgbd == domain::SGBDType::MySQL || sgbd == domain::SGBDType::MariaDB) return ChecksumForm::MySQLCRC32;
  if (sgbd == domain::SGBDType::PostgreSQL || sgbd == domain::SGBDType::Neon || sgbd == domain::SGBDType::Supabase)
    return ChecksumForm::PostgresHashtext;
  if (sgbd == domain::SGBDType::SQLServer) return ChecksumForm::SQLServerChecksumAgg;
  return ChecksumForm::Constant;
}

// Turns a missing connection into an error before anyone dereferences it. The returned shared_ptr
// also keeps the handle alive while the caller's query runs.
Result<std::shared_ptr<sql::DB>> handleOf(driver::Driver& d) {
  auto db = d.DB();
  if (!db) return fail("database is not connected");
  return db;
}

Result<std::int64_t> queryCount(const Context& ctx, driver::Driver& d, const std::string& statement) {
  auto db = CVX_TRY(handleOf(d));
  std::int64_t n = 0;
  CVX_TRY(db->query_row(ctx, statement).scan(&n));
  return n;
}

// An aggregate without GROUP BY returns one row even for an empty table, with NULL for both ends,
// so the scan has a row to read in that case too.
Result<keyRange> queryKeyRange(const Context& ctx, driver::Driver& d, const std::string& statement) {
  auto db = CVX_TRY(handleOf(d));
  keyRange r;
  CVX_TRY(db->query_row(ctx, statement).scan(&r.min, &r.max));
  return r;
}

// Keeps the order of the list, which matters because the MySQL and PostgreSQL row hashes depend on
// column order. The driver passed in decides the quoting, so each side needs its own call.
std::string joinQuoted(const driver::Driver& d, const std::vector<std::string>& columns) {
  return join(columns | std::views::transform([&](const std::string& c) { return d.QuoteIdentifier(c); }), ", ");
}

// `a` on a thread of its own while `b` runs on the caller's: the source's and the destination's queries run at
// the same time. Both answers, `a`'s first.
template <class A, class B>
auto onBothSides(A&& a, B&& b) {
  // launch::async is needed: the default policy may defer the call until get(), and the two
  // queries would then run one after the other.
  auto first = std::async(std::launch::async, std::forward<A>(a));
  auto second = b();
  // get() waits for the other thread, so whatever the callables capture by reference only has to
  // outlive this call. Both queries run to their end even when one of them fails.
  return std::pair{first.get(), std::move(second)};
}

// The result is ready to go after FROM and must not be quoted again. An engine for which
// targetDialect has no answer ends in an error here.
Result<std::string> renderedTarget(const driver::Driver& d, const target::ObjectRef& ref) {
  std::string dialect = CVX_TRY(targetDialect(d.SGBDType().str()));
  return target::RenderObject(ref, target::Dialect(dialect));
}

}  // namespace

// The keys are the ones from_json reads, so a renamed key has to change in both. The fields of the
// optional checks go through put_omitempty, since those checks may not have run.
json::Json TableVerification::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "table_name", TableName);
  json::put(j, "status", Status);
  json::put(j, "source_count", SourceCount);
  json::put(j, "target_count", TargetCount);
  json::put(j, "difference", Difference);
  json::put_omitempty(j, "checksum_match", ChecksumMatch);
  json::put_omitempty(j, "key_range_match", KeyRangeMatch);
  json::put_omitempty(j, "key_column", KeyColumn);
  json::put_omitempty(j, "source_key_min", SourceKeyMin);
  json::put_omitempty(j, "source_key_max", SourceKeyMax);
  json::put_omitempty(j, "target_key_min", TargetKeyMin);
  json::put_omitempty(j, "target_key_max", TargetKeyMax);
  return j;
}

Result<TableVerification> TableVerification::from_json(const json::Json& j) {
  if (!j.is_object()) return fail("table verification: expected an object");
  TableVerification v;
  // Drops the status a new TableVerification starts with, so that it cannot stand in for one the
  // JSON lacks.
  v.Status.clear();
  CVX_TRY(json::get(j, "table_name", v.TableName));
  CVX_TRY(json::get(j, "status", v.Status));
  CVX_TRY(json::get(j, "source_count", v.SourceCount));
  CVX_TRY(json::get(j, "target_count", v.TargetCount));
  CVX_TRY(json::get(j, "difference", v.Difference));
  CVX_TRY(json::get(j, "checksum_match", v.ChecksumMatch));
  CVX_TRY(json::get(j, "key_range_match", v.KeyRangeMatch));
  CVX_TRY(json::get(j, "key_column", v.KeyColumn));
  CVX_TRY(json::get(j, "source_key_min", v.SourceKeyMin));
  CVX_TRY(json::get(j, "source_key_max", v.SourceKeyMax));
  CVX_TRY(json::get(j, "target_key_min", v.TargetKeyMin));
  CVX_TRY(json::get(j, "target_key_max", v.TargetKeyMax));
  return v;
}

// The columns and the table go into the SQL as they are, so both must already be quoted for this
// engine. Each form hashes a row at a time and combines the hashes regardless of row order, so the
// two sides need no ORDER BY. COALESCE turns the NULL that an aggregate gives for an empty table
// into 0.
std::string buildChecksumQueryWithRenderedTable(std::string_view sgbd, std::string_view quotedColumns,
                                                std::string_view renderedTable) {
  switch (checksumFormOf(sgbd)) {
    case ChecksumForm::MySQLCRC32:
      // CONCAT_WS skips NULL values. Plain CONCAT would return NULL for a row holding one, and SUM
      // would then leave that row out.
      return sprintf("SELECT COUNT(*) AS cnt, COALESCE(SUM(CRC32(CONCAT_WS(',', %s))), 0) AS chk FROM %s",
                     quotedColumns, renderedTable);
    case ChecksumForm::PostgresHashtext:
      // ROW(...)::text gives one string per row, such as (1,a), with a NULL as an empty field:
      // (1,). Rows containing NULL therefore still count towards the sum.
      return sprintf("SELECT COUNT(*) AS cnt, COALESCE(SUM(hashtext(ROW(%s)::text)::bigint), 0) AS chk FROM %s",
                     quotedColumns, renderedTable);
    case ChecksumForm::SQLServerChecksumAgg:
      return sprintf("SELECT COUNT(*) AS cnt, COALESCE(CHECKSUM_AGG(CHECKSUM(%s)), 0) AS chk FROM %s", quotedColumns,
                     renderedTable);
    case ChecksumForm::Constant: break;
  }
  // The literal 0 keeps the two-column shape that compareChecksums scans.
  return sprintf("SELECT COUNT(*) AS cnt, 0 AS chk FROM %s", renderedTable);
}

std::string keyRangeQuery(std::string_view quotedTable, std::string_view quotedColumn) {
  return sprintf("SELECT MIN(%s), MAX(%s) FROM %s", quotedColumn, quotedColumn, quotedTable);
}

// Both shapes return one row with the minimum first and the maximum second, so queryKeyRange reads
// either.
std::string keyRangeQueryFor(std::string_view sgbd, std::string_view quotedTable, std::string_view quotedColumn) {
  // SQLite reads a lone MIN or MAX from the key's index, but scans the whole table for the two together.
  if (sgbd == domain::SGBDType::SQLite)
    return sprintf("SELECT (SELECT MIN(%s) FROM %s), (SELECT MAX(%s) FROM %s)", quotedColumn, quotedTable, quotedColumn,
                   quotedTable);
  return keyRangeQuery(quotedTable, quotedColumn);
}

bool isIntegerKind(std::string_view k) {
  return k == "int" || k == "int8" || k == "int16" || k == "int32" || k == "int64" || k == "uint" || k == "uint8" ||
         k == "uint16" || k == "uint32" || k == "uint64";
}

// Gives a key only when exactly one column is marked as primary key and its type is an integer. A
// key of two int64 columns counts to 2 and yields nothing, as does a table without a key.
std::optional<driver::ColumnInfo> singleIntegerPrimaryKey(const driver::TableSchema& schema) {
  std::optional<driver::ColumnInfo> key;
  int keys = 0;
  if (!schema.Columns) return std::nullopt;
  for (const driver::ColumnInfo& c : *schema.Columns) {
    if (!c.IsPrimaryKey) continue;
    if (!isIntegerKind(c.GoType)) return std::nullopt;
    ++keys;
    key = c;
  }
  if (keys != 1) return std::nullopt;
  return key;
}

// Both drivers are dereferenced without a check later on, so neither may be null. Without a logger
// the default one is used.
VerificationEngine::VerificationEngine(std::shared_ptr<driver::Driver> source, std::shared_ptr<driver::Driver> target,
                                       std::optional<logging::Logger> logger)
    : source_(std::move(source)), target_(std::move(target)), logger_(logger ? *logger : logging::Default()) {}

// Takes the bare table name, because the source driver quotes it here.
Result<std::int64_t> VerificationEngine::getRowCount(const Context& ctx, std::string_view table) const {
  return queryCount(ctx, *source_, "SELECT COUNT(*) FROM " + source_->QuoteIdentifier(table));
}

Result<std::int64_t> VerificationEngine::getTargetRowCount(const Context& ctx,
                                                           const target::ObjectRef& targetObject) const {
  std::string table = CVX_TRY(renderedTarget(*target_, targetObject));
  return queryCount(ctx, *target_, "SELECT COUNT(*) FROM " + table);
}

// An error means the row counts could not be compared; a table that differs comes back as a normal
// result with Status set to Failed.
Result<TableVerification> VerificationEngine::VerifyTable(const Context& ctx, std::string_view sourceTable,
                                                          const target::ObjectRef& targetObject, bool checksum) const {
  if (auto r = target::ValidateObjectRef(targetObject); !r)
    return fail(errorf("verification: target object: %w", r.error()));
  // The status it starts with is what the caller sees if nothing below sets Failed.
  TableVerification v;
  v.TableName = std::string(sourceTable);
  auto [sourceCount, targetCount] =
      onBothSides([&] { return getRowCount(ctx, sourceTable); }, [&] { return getTargetRowCount(ctx, targetObject); });
  // The source is checked first, so its error is the one reported when both sides fail.
  if (!sourceCount) return fail(errorf("verification: source row count for %q: %w", sourceTable, sourceCount.error()));
  if (!targetCount) return fail(errorf("verification: target row count for %q: %w", sourceTable, targetCount.error()));
  v.SourceCount = *sourceCount;
  v.TargetCount = *targetCount;
  // Holds the distance without a sign: 100 against 97 and 97 against 100 both give 3. The counts
  // themselves tell which side has more.
  v.Difference = v.SourceCount >= v.TargetCount ? v.SourceCount - v.TargetCount : v.TargetCount - v.SourceCount;
  if (v.Difference != 0) v.Status = VerificationStatus::Failed;

  if (checksum) {
    auto match = compareChecksums(ctx, sourceTable, targetObject);
    if (!match) {
      // ChecksumMatch stays unset, which tells "not compared" apart from "different", and the
      // status from the row counts stands.
      logger_.Warn("checksum comparison failed", "table", v.TableName, "error", match.error());
    } else {
      v.ChecksumMatch = *match;
      // Catches changed content behind equal counts, such as 100 rows on each side with one value
      // altered.
      if (!*match) v.Status = VerificationStatus::Failed;
    }
  }
  logger_.Info("verification complete", "table", v.TableName, "status", v.Status, "source_count", v.SourceCount,
               "target_count", v.TargetCount, "difference", v.Difference);
  return v;
}

Result<std::string> VerificationEngine::buildChecksumQuery(std::string_view table,
                                                           const std::vector<std::string>& columns) const {
  return buildChecksumQueryWithRenderedTable(source_->SGBDType().str(), joinQuoted(*source_, columns),
                                             source_->QuoteIdentifier(table));
}

Result<std::string> VerificationEngine::buildTargetChecksumQuery(const target::ObjectRef& targetObject,
                                                                 const std::vector<std::string>& columns) const {
  std::string table = CVX_TRY(renderedTarget(*target_, targetObject));
  return buildChecksumQueryWithRenderedTable(target_->SGBDType().str(), joinQuoted(*target_, columns), table);
}

// Returns false only when both checksums were read and differ; an unsupported pair or a failed
// query is an error.
Result<bool> VerificationEngine::compareChecksums(const Context& ctx, std::string_view sourceTable,
                                                  const target::ObjectRef& targetObject) const {
  const std::string src = source_->SGBDType().str();
  const std::string dst = target_->SGBDType().str();
  auto either = [&](std::string_view sgbd) { return src == sgbd || dst == sgbd; };
  // These three engines would get the Constant form, so without the refusals Oracle against Oracle
  // would compare 0 with 0 and report a match.
  if (either(domain::SGBDType::HFSQL)) return fail("checksum not supported for HFSQL");
  if (either(domain::SGBDType::Firebird)) return fail("checksum not supported for Firebird");
  if (either(domain::SGBDType::Oracle)) return fail("checksum not supported for Oracle");
  // Statements of different forms compute unrelated numbers: such a pair can never agree.
  if (checksumFormOf(src) != checksumFormOf(dst))
    return fail(sprintf("checksum not comparable between %s and %s", src, dst));

  auto schema = source_->GetTableSchema(ctx, sourceTable);
  if (!schema) return fail(errorf("get table schema: %w", schema.error()));
  // The source's column names and order serve both queries, so the target needs columns of the
  // same names, but may store them in another order.
  std::vector<std::string> columns;
  if (schema->Columns)
    for (const driver::ColumnInfo& c : *schema->Columns) columns.push_back(c.Name);

  struct Sums {
    std::int64_t cnt = 0;
    std::int64_t chk = 0;
  };
  // Runs on two threads at once and keeps its state in locals; only ctx is shared between the
  // calls.
  auto run = [&ctx](driver::Driver& d, const std::string& statement) -> Result<Sums> {
    auto db = CVX_TRY(handleOf(d));
    Sums s;
    CVX_TRY(db->query_row(ctx, statement).scan(&s.cnt, &s.chk));
    return s;
  };
  std::string sourceQuery = CVX_TRY(buildChecksumQuery(sourceTable, columns));
  auto targetQuery = buildTargetChecksumQuery(targetObject, columns);
  // The source query still runs when the target's cannot be built, so a source failure is reported
  // ahead of the target's.
  if (!targetQuery) {
    auto sourceSums = run(*source_, sourceQuery);
    if (!sourceSums) return fail(errorf("source checksum query: %w", sourceSums.error()));
    return fail(errorf("target checksum query: %w", targetQuery.error()));
  }
  auto [sourceSums, targetSums] =
      onBothSides([&] { return run(*source_, sourceQuery); }, [&] { return run(*target_, *targetQuery); });
  if (!sourceSums) return fail(errorf("source checksum query: %w", sourceSums.error()));
  if (!targetSums) return fail(errorf("target checksum query: %w", targetSums.error()));
  // cnt is scanned because the query returns it, but VerifyTable already compares the row counts.
  return sourceSums->chk == targetSums->chk;
}

Result<std::pair<keyRange, keyRange>> VerificationEngine::readKeyRanges(const Context& ctx, std::string_view table,
                                                                        std::string_view column,
                                                                        const target::ObjectRef& targetObject) const {
  const std::string sourceQuery =
      keyRangeQueryFor(source_->SGBDType().str(), source_->QuoteIdentifier(table), source_->QuoteIdentifier(column));
  auto rendered = renderedTarget(*target_, targetObject);
  // As in compareChecksums, a source failure takes precedence over a target that cannot be
  // rendered.
  if (!rendered) {
    auto sourceRange = queryKeyRange(ctx, *source_, sourceQuery);
    if (!sourceRange) return fail(errorf("source key range: %w", sourceRange.error()));
    return fail(rendered.error());
  }
  const std::string targetQuery =
      keyRangeQueryFor(target_->SGBDType().str(), *rendered, target_->QuoteIdentifier(column));
  auto [sourceRange, targetRange] = onBothSides([&] { return queryKeyRange(ctx, *source_, sourceQuery); },
                                                [&] { return queryKeyRange(ctx, *target_, targetQuery); });
  if (!sourceRange) return fail(errorf("source key range: %w", sourceRange.error()));
  if (!targetRange) return fail(errorf("target key range: %w", targetRange.error()));
  return std::pair{*sourceRange, *targetRange};
}

// Leaves the result untouched when a pointer is null or the table has no single integer key. The
// schema's name and key column are used to query the source, and the same column name is looked up
// on the target.
void VerificationEngine::applyKeyRangeCheck(const Context& ctx, const driver::TableSchema* schema,
                                            const target::ObjectRef& targetObject,
                                            TableVerification* verification) const {
  if (!schema || !verification) return;
  auto key = singleIntegerPrimaryKey(*schema);
  if (!key) return;
  recordKeyRanges(*schema, *key, readKeyRanges(ctx, schema->Name, key->Name, targetObject), verification);
}

void VerificationEngine::recordKeyRanges(const driver::TableSchema& table, const driver::ColumnInfo& key,
                                         const Result<std::pair<keyRange, keyRange>>& ranges,
                                         TableVerification* verification) const {
  const driver::TableSchema* schema = &table;
  if (!verification) return;
  // A failed read is no evidence of a difference, so Status and the key fields keep their values.
  if (!ranges) {
    logger_.Warn("key range comparison failed", "table", schema->Name, "column", key.Name, "error", ranges.error(),
                 logging::LocalOnly());
    return;
  }
  const auto& [src, dst] = *ranges;
  TableVerification& v = *verification;
  // Both ends must agree. Keys 10 to 12 copied as 1 to 3 have equal row counts but fail here,
  // while 1, 2, 5 against 1, 4, 5 match, since only the ends are compared.
  v.KeyRangeMatch = src == dst;
  v.KeyColumn = key.Name;
  v.SourceKeyMin = src.min;
  v.SourceKeyMax = src.max;
  v.TargetKeyMin = dst.min;
  v.TargetKeyMax = dst.max;
  if (!*v.KeyRangeMatch) {
    v.Status = VerificationStatus::Failed;
    logger_.Warn("primary key range differs between source and target: keys were renumbered or rows are missing",
                 "table", schema->Name, "column", key.Name, logging::LocalOnly());
  }
}

}  // namespace cvx::transfer
