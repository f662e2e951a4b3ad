// Inside the HFSQL adapter: connection strings, the adapter itself, its row cursor, the sample inference,
// the declared keys and the catalogue probe. Shared by the adapter's files and its tests.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "driver/capabilities.hpp"
#include "driver/hfsql/hfsql.hpp"

namespace cvx::driver {

inline constexpr int kHFSQLDefaultPort = 4900;
inline constexpr int kHFSQLDefaultTimeoutSec = 15;
inline constexpr int kHFSQLBatchSize = 5000;

// ---- connection strings -------------------------------------------------------------------------------

// "DRIVER={HFSQL};Server Name=..;Server Port=..;Database=..;UID=..;PWD=..;Connection Timeout=..;"
std::string buildHFSQLConnectionString(int port, const ConnectionConfig& cfg);
// "DRIVER={HFSQL};ANA=..;REP=..;" and "PWD=..;" when a file password is set.
std::string buildHFSQLClassicConnectionString(const ConnectionConfig& cfg);
// The Classic path checks: absolute paths, a .wdd analysis file that exists, a data folder that exists.
Result<void> validateHFSQLClassicConfig(const ConnectionConfig& cfg);
// The statement begins with CREATE, ALTER or DROP (after trimming, any case).
bool isDDL(std::string_view statement);

// ---- reading ------------------------------------------------------------------------------------------

// A reported length below 1 becomes 0; CHAR, WCHAR, VARCHAR and WVARCHAR lose the terminator's place.
std::int64_t normalizeHFSQLDescribeLength(std::string_view typeName, std::int64_t length);
// The value-kind label of a type name: the catalogue's, else by the words in the name.
std::string mapHFSQLTypeToGo(std::string_view typeName);
// A reported DECIMAL or NUMERIC without a precision becomes DOUBLE PRECISION; with one it stays exact.
void normalizeHFSQLReportedDecimal(ColumnInfo& col);
// A fraction of 1 to 999 ns is the driver's way of giving that many milliseconds.
WallTime normalizeHFSQLTimestampFraction(WallTime t);
// Table names of the .fic files in a folder (one level), sorted by bytes.
Result<std::vector<std::string>> listTablesFromDirectory(const std::string& folder);
// A clean "table not found" answer: SQLSTATE 42S02, or the driver's "inconnu" + "fichier de données".
bool isHFSQLMissingTableError(const Error& err);

// The cursor of StreamRows: counts rows for its messages and repairs time fractions.
class hfsqlRowIterator final : public RowIterator {
 public:
  explicit hfsqlRowIterator(std::unique_ptr<RowIterator> inner) : inner_(std::move(inner)) {}
  Result<void> Close() override { return inner_->Close(); }
  Result<std::vector<std::string>> Columns() override { return inner_->Columns(); }
  Result<void> Err() override { return inner_->Err(); }
  bool Next() override;
  Result<void> Scan(std::span<const sql::Dest> dest) override;
  using RowIterator::Scan;
  std::int64_t rowNum() const { return rowNum_; }

 private:
  std::unique_ptr<RowIterator> inner_;
  std::string table_ = "query";
  std::int64_t rowNum_ = 0;
};

// ---- sample inference ---------------------------------------------------------------------------------

inline constexpr int kHFSQLSampleRows = 100;

// What the sample of one column showed.
struct colSampleStats {
  int sampleCount = 0;
  int nullCount = 0;
  std::vector<std::string> values;
  int intCount = 0;
  int floatCount = 0;
  int boolCount = 0;
  int unambiguousBoolCount = 0;
  int dateCount = 0;
  int timeCount = 0;
  int datetimeCount = 0;
  int durationCount = 0;
  int uuidCount = 0;
  int binaryCount = 0;
  int postalCodeCount = 0;  // four- or five-digit texts
  bool hasLeadingZero = false;
  bool hasNewlines = false;
  std::int64_t minInt = INT64_MAX;
  std::int64_t maxInt = INT64_MIN;
  int maxLen = 0;
  int distinctCount = 0;

  // Non-null samples.
  int n() const { return sampleCount - nullCount; }
};

// The text form of a sampled value.
std::string valueToString(const sql::Value& v);
// Counts one sampled value (null or not) into the column's statistics.
void recordSample(colSampleStats& st, const sql::Value& v);
// Sets distinctCount once sampling has ended.
void finishSampleStats(colSampleStats& st);

// Infers types, keys and indexes of one table from a sample of its rows.
class hfsqlInferenceEngine {
 public:
  using Quoter = std::function<std::string(std::string_view)>;
  hfsqlInferenceEngine(std::shared_ptr<sql::DB> db, Quoter quote) : db_(std::move(db)), quote_(std::move(quote)) {}

  // Statistics of the first 100 rows; a failed query or row read only shortens the sample.
  std::vector<colSampleStats> collectSamples(const Context& ctx, std::string_view table, size_t columns) const;
  // Rewrites the column's type fields from its statistics.
  static void resolveColumn(ColumnInfo& col, const colSampleStats& st);
  // The inferred primary key and secondary indexes; marks key columns in place.
  static std::vector<IndexInfo> inferStructure(std::string_view table, std::vector<ColumnInfo>& cols,
                                               const std::vector<colSampleStats>& stats);

 private:
  std::shared_ptr<sql::DB> db_;
  Quoter quote_;
};

// ---- declared primary keys ----------------------------------------------------------------------------

using hfsqlPrimaryKeyReader = std::function<Result<std::vector<std::string>>(const Context&, std::string_view)>;

// The declared key through the ODBC connection's primary-key listing, on one connection of the pool.
Result<std::vector<std::string>> readHFSQLDeclaredPrimaryKey(const Context& ctx, const std::shared_ptr<sql::DB>& db,
                                                             std::string_view table);

// Lays a declared key over the inferred indexes; answers the indexes and whether the key was applied.
std::pair<std::vector<IndexInfo>, bool> applyDeclaredPrimaryKey(std::string_view table, std::vector<ColumnInfo>& cols,
                                                                const std::vector<colSampleStats>& stats,
                                                                const std::vector<std::string>& declared,
                                                                std::vector<IndexInfo> inferred);

// ---- catalogue probe ----------------------------------------------------------------------------------

inline constexpr size_t kHFSQLMetadataMaxBytes = 1 << 20;
inline constexpr size_t kHFSQLMetadataMaxTables = 10000;
inline constexpr size_t kHFSQLMetadataMaxNameBytes = 512;

using hfsqlMetadataLister = std::function<Result<std::vector<std::string>>(const Context&, const ConnectionConfig&)>;
using hfsqlMetadataReconnect = std::function<Result<void>(const Context&, const ConnectionConfig&)>;
// Runs one probe child: the request bytes in, its output bytes out.
using hfsqlMetadataRunner = std::function<Result<std::string>(const Context&, std::string_view)>;

struct hfsqlMetadataRequest {
  std::int64_t version = 0;
  std::string operation;
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::int64_t timeout_seconds = 0;
};

struct hfsqlMetadataResponse {
  std::int64_t version = 0;
  bool ok = false;
  std::vector<std::string> tables;
  std::string code;
};

// Strict decoders: unknown keys, wrong types and trailing data are refused.
Result<hfsqlMetadataRequest> decodeHFSQLMetadataRequest(std::string_view text);
Result<hfsqlMetadataResponse> decodeHFSQLMetadataResponse(std::string_view text);
std::string encodeHFSQLMetadataRequest(const hfsqlMetadataRequest& r);
std::string encodeHFSQLMetadataResponse(const hfsqlMetadataResponse& r);

// Trimmed, free of case-insensitive repeats, sorted by lower-cased bytes; at most 10000 names of 512 bytes.
Result<std::vector<std::string>> normalizeHFSQLMetadataTables(const std::vector<std::string>& names);

// The entries of the environment that the probe child keeps.
std::vector<std::string> metadataProbeEnvironment(const std::vector<std::string>& environ);

Result<std::vector<std::string>> listHFSQLTablesIsolated(const Context& ctx, const ConnectionConfig& cfg);
Result<std::vector<std::string>> listHFSQLTablesWithProcess(const Context& ctx, const hfsqlMetadataRunner& runner,
                                                            const ConnectionConfig& cfg);
Result<std::vector<std::string>> runHFSQLMetadataProcessAttempt(const Context& ctx, std::string_view request,
                                                                int timeoutSeconds, const hfsqlMetadataRunner& runner);
// The default runner: this program, started again with the probe flag.
Result<std::string> runHFSQLMetadataChildProcess(const Context& ctx, std::string_view request);
Result<std::string> runHFSQLMetadataProcess(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, std::string_view request,
                                            const std::vector<std::string>& env);

// The child's work with a chosen lister.
Result<void> runHFSQLMetadataProbe(std::istream& in, std::ostream& out, const hfsqlMetadataLister& lister);
// The child's lister: raw ODBC calls on an environment of its own.
Result<std::vector<std::string>> listHFSQLTablesNative(const Context& ctx, const ConnectionConfig& cfg);

// ---- the adapter --------------------------------------------------------------------------------------

// The column types of an inference: those the driver described, or resolved from the sampled values when it
// described none.
enum class columnTypes { described, sampled };

// What a schema read touches, captured by the task that runs it so that a late outcome never reaches a
// closed adapter.
struct hfsqlSchemaReader {
  std::shared_ptr<sql::DB> db;
  HFSQLMode mode;
  hfsqlPrimaryKeyReader primaryKeyReader;
  Duration primaryKeyTimeout{};

  Result<TableSchema> getTableSchemaBlocking(const Context& ctx, std::string_view table) const;
  std::vector<std::string> readDeclaredPrimaryKey(const Context& ctx, std::string_view table) const;
  // The indexes and the PrimaryKeyInferred flag.
  std::pair<std::vector<IndexInfo>, bool> inferSchemaStructure(const Context& ctx, std::string_view table,
                                                               std::vector<ColumnInfo>& cols, columnTypes types) const;
};

class hfsqlDriver final : public Driver, public NamespaceCapabilitiesProvider {
 public:
  ~hfsqlDriver() override { (void)hfsqlDriver::Close(); }  // nobody is left to hear a failed close
  Result<void> Close() override;
  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override;
  std::shared_ptr<sql::DB> DB() override { return pool(); }
  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) override;
  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override;
  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override;
  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override;
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view database) override;
  Result<void> Ping(const Context& ctx) override;
  std::string QuoteIdentifier(std::string_view name) const override;
  domain::SGBDType SGBDType() const override { return domain::SGBDType(domain::SGBDType::HFSQL); }
  Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) override;
  Result<bool> TableExists(const Context& ctx, std::string_view table) override;
  target::NamespaceCapabilities NamespaceCapabilities() const override;

  // Settings a caller (or a test) may change before Connect.
  hfsqlMetadataLister metadataLister;
  hfsqlMetadataReconnect metadataReconnect;
  hfsqlPrimaryKeyReader primaryKeyReader;
  Duration primaryKeyTimeout{};  // <= 0: 15 s
  Duration schemaReadTimeout{};  // <= 0: 30 s

  // State set by Connect.
  const std::string& database() const { return database_; }
  const std::string& basePath() const { return basePath_; }
  const HFSQLMode& mode() const { return mode_; }
  int batchSize() const { return batchSize_; }
  const ConnectionConfig& metadataConfig() const { return metadataConfig_; }

 private:
  std::shared_ptr<sql::DB> pool() const;
  std::shared_ptr<sql::DB> takePool();
  hfsqlSchemaReader schemaReader() const;
  Result<std::vector<std::string>> listTablesClientServer(const Context& ctx);

  mutable std::mutex mu_;  // guards db_ only
  std::shared_ptr<sql::DB> db_;
  std::string database_;
  std::string basePath_;
  HFSQLMode mode_;
  int batchSize_ = 0;
  ConnectionConfig metadataConfig_;
};

}  // namespace cvx::driver
