// INSERT statements for one destination table: the rows of a batch are buffered, then written as one
// multi-row statement per piece (INSERT ALL on Oracle) or as one statement per row (Firebird).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "convert/copy_binary.hpp"
#include "convert/type_converter.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"
#include "target/target.hpp"

namespace cvx::transfer {

// One source row: a value per destination column, in column order. Rows are shared, never copied, between
// the buffer, the isolation and the writer.
using Row = std::vector<sql::Value>;
using SharedRow = std::shared_ptr<const Row>;

// A statement and the values bound to its placeholders, in placeholder order.
struct parameterizedStatement {
  std::string SQL;
  std::vector<sql::Arg> Args;
};

// Statement bounds: a statement of a batch that would pass one is cut into pieces, all written in the
// batch's one transaction.
inline constexpr size_t kMaxStatementBytes = 4 * 1024 * 1024;
inline constexpr size_t kSQLServerMaxRows = 1000;
inline constexpr size_t kSQLServerMaxParameters = 2100;
// SQLite's default bound on a statement's parameters (SQLITE_MAX_VARIABLE_NUMBER).
inline constexpr size_t kSQLiteMaxParameters = 32766;
// What a statement costs beyond its text and bound values on the wire, counted against a statement limit.
inline constexpr size_t kStatementOverheadBytes = 64;

class Batcher {
 public:
  Batcher() = default;

  // The row goes into the current block of rows: one allocation per block, not one per row.
  void AddRow(Row row);
  void AddRow(SharedRow row) {
    bytes_ += rowBytes(*row);
    buffer_.push_back(std::move(row));
    load_.reset();
  }
  size_t Len() const { return buffer_.size(); }
  // The size of the buffered rows' values: texts and byte strings by their length, other values 8.
  size_t BufferedBytes() const { return bytes_; }
  static size_t rowBytes(const Row& row);
  // The buffered rows; the rows themselves are shared.
  std::vector<SharedRow> Rows() const { return buffer_; }
  void Reset() {
    buffer_.clear();
    block_.reset();
    bytes_ = 0;
    copy_ = copyRender{};
    load_.reset();
  }
  // The block holding the rows added by value since the buffer was last emptied: whoever holds it frees
  // those rows, whichever thread drops the rows themselves.
  std::shared_ptr<const void> storage() const { return block_; }
  // Moves the buffered rows, and what was rendered of them, into a Batcher of their own; this one goes on
  // empty.
  Batcher TakeBatch();
  // A Batcher of the same table whose buffer is `rows`.
  Batcher withRows(std::vector<SharedRow> rows) const;

  // The multi-row statements for the buffered rows (Oracle: INSERT ALL), each through the identity wrapper;
  // one piece unless a bound is reached. Empties the buffer; an empty buffer gives no statement.
  // Never for Firebird destinations.
  std::vector<parameterizedStatement> FlushParameterized();
  // The buffered rows as PostgreSQL COPY data, and the INSERT pieces FlushParameterized would have built for
  // them, measured from the values' literals but not built.
  struct copyBatch {
    std::vector<SharedRow> rows;
    std::string data;  // one line per row, tab-separated fields
    std::int64_t insertBytes = 0;
    std::vector<size_t> pieceStart;  // first row of each INSERT piece
    bool binds = false;              // the INSERT would bind byte strings
  };
  // Empties the buffer; an empty buffer gives no rows and no data.
  copyBatch FlushCopy();
  // Renders the rows added since the last call into the COPY data FlushCopy will give, and answers the data
  // rendered so far for the buffered rows (valid until the next change to the Batcher).
  std::string_view RenderCopy();
  // Renders the rows not yet rendered into the COPY data, stopping after the row that brings it to `bytes`,
  // and hands that data over: FlushCopy then gives only what was rendered since. Empty once every row is.
  std::string TakeCopyData(size_t bytes);
  // The text of INSERT piece `piece` of a COPY batch, built only until it passes `limit` bytes.
  std::string insertPiecePrefix(const copyBatch& b, size_t piece, size_t limit) const;
  // COPY target (columns) FROM STDIN, with FORMAT binary while the batch renders in the binary format.
  std::string copyStatement() const;
  // The COPY data of this Batcher (and of the Batchers made from it afterwards) in the binary format of
  // these column forms, batch by batch: a batch holding a value without one renders as text, from its
  // first row. Empty: text.
  void UseBinaryCopy(std::vector<convert::CopyBinaryType> forms);
  // The batch renders in the binary format.
  bool copyBinary() const { return !t_->copyBinary.empty() && !copy_.text; }
  // Whether the batch turned to text after some of its binary data was handed over by TakeCopyData; once.
  // The data handed over since starts the text from the batch's first row.
  bool TakeCopyRestart() { return std::exchange(copy_.restart, false); }

  // The buffered rows as the data of a LOAD DATA (MySQL, MariaDB) that stores what the INSERT would, and
  // the INSERT's size for them; the buffer is kept. Absent when a value may load otherwise than the INSERT
  // writes it (anything but NULL, a number into a number column, an integer, a quoted text or date, and
  // bytes into a binary column, which the statement unhexes).
  struct loadBatch {
    std::string data;  // one line per row, tab-separated fields
    std::int64_t insertBytes = 0;
  };
  std::optional<loadBatch> RenderLoad() const;
  // Renders the LOAD DATA of the buffered rows now, for TakeLoad to give while the buffer is unchanged.
  void PrepareLoad() { load_.emplace(RenderLoad()); }
  // What PrepareLoad rendered, or RenderLoad's answer when nothing was prepared or the buffer changed since.
  std::optional<loadBatch> TakeLoad();
  // LOAD DATA LOCAL INFILE into the target, in the format RenderLoad writes.
  std::string loadStatement() const;

  // One statement per buffered row for Firebird; nothing (and the buffer untouched) for other destinations.
  std::vector<parameterizedStatement> FlushFirebirdParameterizedStatements();

  // Bounds every statement of this Batcher (and of the Batchers made from it afterwards) to `bytes`, text,
  // bound values and overhead together; 0 or less leaves only the fixed bounds.
  void LimitStatements(std::int64_t bytes);
  size_t statementLimit() const { return t_->statementLimit; }
  // A buffered row that alone makes a statement over the limit.
  struct oversizeRow {
    size_t index = 0;  // its position in the buffer before the call
    size_t bytes = 0;  // its statement's size, counted as against the limit
    SharedRow row;
  };
  // Takes the oversize rows out of the buffer, in buffer order; nothing without a limit.
  std::vector<oversizeRow> TakeOversizeRows();

  const std::string& targetSQL() const { return t_->targetSQL; }
  const std::vector<std::string>& columns() const { return t_->columns; }
  const std::vector<driver::ColumnInfo>& columnInfos() const { return t_->columnInfos; }
  const domain::SGBDType& sgbd() const { return t_->sgbd; }
  int batchSize() const { return t_->batchSize; }
  const convert::LiteralPlan& plan() const { return *t_->plan; }

  // What every Batcher of one table shares.
  struct table {
    std::string targetSQL;
    std::vector<std::string> columns;
    std::vector<driver::ColumnInfo> columnInfos;
    int batchSize = 0;
    domain::SGBDType sgbd;
    std::shared_ptr<const convert::TypeConverter> converter;
    std::shared_ptr<const convert::LiteralPlan> plan;  // the converter's plan for columnInfos
    std::string columnList;                            // quoted names joined with ", "
    bool writesIdentity = false;
    std::vector<bool> bindsBytes;  // per column: present byte strings are bound, not written
    // Per column, SQLite only: finite doubles into a number column are bound, not written; SQLite's reading
    // of a double's decimal text is not exact near the bottom of the range.
    std::vector<bool> bindsDoubles;
    std::vector<convert::CopyBinaryType> copyBinary;  // COPY's binary forms by column; empty: text
    std::string insertHead;     // INSERT INTO target (columns) ... VALUES, the start of every INSERT piece
    size_t statementLimit = 0;  // 0: only kMaxStatementBytes and the SQL Server bounds
    std::string catalog, name;  // the target's parts
  };
  const table& tableFacts() const { return *t_; }

 private:
  explicit Batcher(std::shared_ptr<const table> t) : t_(std::move(t)) {}
  friend Result<Batcher> NewBatcher(const target::ObjectRef&, std::vector<std::string>, std::vector<driver::ColumnInfo>,
                                    int, std::string_view, std::shared_ptr<const convert::TypeConverter>);

  std::shared_ptr<const table> t_;
  std::vector<SharedRow> buffer_;
  // Rows added by value, held for the rows that point into it; a new one starts whenever the buffer is
  // emptied, so that a batch's rows go with the batch.
  struct rowBlock {
    std::vector<Row> rows;
  };
  std::shared_ptr<rowBlock> block_;
  size_t bytes_ = 0;
  size_t lastStatementBytes_ = 0;  // sizes the next statement's buffer
  // FlushCopy's output for the first `rendered` buffered rows, and the INSERT piece being measured.
  struct copyRender {
    copyBatch out;
    size_t rendered = 0;
    size_t cur = 0, args = 0, rows = 0;
    bool text = false;       // a value had no binary form: the batch renders as text
    bool handedOut = false;  // TakeCopyData handed some of the data over
    bool restart = false;    // the batch turned to text after that
  };
  copyRender copy_;
  // PrepareLoad's render: absent when not prepared; holds RenderLoad's answer, absent or not, once it is.
  std::optional<std::optional<loadBatch>> load_;

  // Renders rows into the COPY data until it holds `stopAt` bytes or every row is rendered.
  void renderCopy(size_t stopAt);
  // The same in the batch's format; false when a value has no binary form, the render then being partial.
  bool renderCopyRows(size_t stopAt);
  void writeRowValues(std::string& out, const Row& row, std::vector<sql::Arg>& args) const;
  size_t rowBindCount(const Row& row) const;
  // The fixed parts of a multi-row statement: its head, the text before each row, the separator, its tail.
  struct statementParts {
    std::string head, rowOpen, sep, tail;
    size_t wrapper = 0;  // what the identity wrapper adds
  };
  statementParts parts() const;
  // The size of the statement that would hold `row` alone, as counted against the statement limit.
  size_t singleRowBytes(const statementParts& p, const Row& row) const;
  // Value v of column i is a byte string the INSERT binds.
  bool boundValue(size_t i, const sql::Value& v) const;

 public:
  // The statements FlushParameterized gives for the buffered rows, built one at a time, the buffer kept:
  // each next() builds the following one; none once every row is in one. Valid while the buffer is unchanged.
  class insertPieces {
   public:
    std::optional<parameterizedStatement> next();

   private:
    friend class Batcher;
    explicit insertPieces(const Batcher& b);
    const Batcher& b_;
    statementParts p_;
    size_t limit_ = 0;
    bool counted_ = false;
    size_t row_ = 0;   // the first row of the next statement
    size_t hint_ = 0;  // the last statement's size, to size the next one's buffer
  };
  insertPieces Pieces() const { return insertPieces(*this); }
  // Whether the statements of the buffered rows bind values (byte strings of binary columns): the
  // converter binds nothing else outside Firebird, which never takes these statements.
  bool bindsValues() const;
};

// A Batcher for a destination table; fails with "batcher target: %w" on the dialect or the rendering.
Result<Batcher> NewBatcher(const target::ObjectRef& target, std::vector<std::string> columns,
                           std::vector<driver::ColumnInfo> columnInfos, int batchSize, std::string_view sgbd,
                           std::shared_ptr<const convert::TypeConverter> converter);

// 1 when a column may carry large binary values, else the requested size.
int EffectiveBatchSize(int requested, std::span<const driver::ColumnInfo> columns);
bool SchemaHasBinaryMemoColumn(std::span<const driver::ColumnInfo> columns);

// The placeholder of the n-th bound value: $n, @pn, :n, or ?.
std::string parameterPlaceholder(std::string_view sgbd, int n);
// A present byte string for a byte-string column of a binary type: bound, not written as a literal.
bool binaryValueColumn(const sql::Value& v, const driver::ColumnInfo& col);
// The SQL Server wrapper that lets an insert write explicit identity values; other texts unchanged.
std::string wrapIdentityInsert(std::string_view sgbd, std::string_view targetSQL, bool writesIdentity,
                               std::string_view insert);

}  // namespace cvx::transfer
