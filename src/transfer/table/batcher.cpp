/*
 * Gathers the rows of one destination table and turns them into what the engine accepts:
 * parameterized INSERT statements, PostgreSQL COPY data or a LOAD DATA text. NewBatcher computes
 * the table's facts once into a record that the batches taken from it share; setters replace that
 * record instead of writing to it. Rows enter through AddRow, TakeBatch hands them on with
 * whatever was already rendered, and the flush methods render and then empty the buffer. The COPY
 * and LOAD paths also count the bytes the same rows would take as INSERT text, so their size rules
 * must stay in step with writeRowValues.
 */
#include "transfer/table/detail/batcher.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "convert/text.hpp"
#include "driver/hfsql/types.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

namespace {

void appendDecimal(std::string& out, std::int64_t n) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// For n = 3 this writes $3, @p3 or :3 according to the engine, and a bare ? for the others, where
// the order of the arguments alone decides.
void appendPlaceholder(std::string& out, const domain::SGBDType& sgbd, size_t n) {
  if (sgbd.IsPostgresFamily()) out += '$';
  else if (sgbd == domain::SGBDType::SQLServer) out += "@p";
  else if (sgbd == domain::SGBDType::Oracle) out += ':';
  else {
    out += '?';
    return;
  }
  appendDecimal(out, static_cast<std::int64_t>(n));
}

}  // namespace

std::string parameterPlaceholder(std::string_view sgbd, int n) {
  std::string out;
  appendPlaceholder(out, domain::SGBDType(sgbd), static_cast<size_t>(n));
  return out;
}

namespace {

// A byte-string column of a binary type: its present byte strings are bound.
bool bindsBytes(const driver::ColumnInfo& col) {
  if (col.GoType != "[]byte") return false;
  std::string d = unicode::to_lower(col.DataType);
  // A substring test on the lower-cased type, so "longblob", "varbinary(16)" and "long raw" match
  // without being listed.
  for (std::string_view t : {"blob", "bytea", "binary", "image", "raw"})
    if (d.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

bool binaryValueColumn(const sql::Value& v, const driver::ColumnInfo& col) {
  return std::holds_alternative<Bytes>(v) && bindsBytes(col);
}

bool SchemaHasBinaryMemoColumn(std::span<const driver::ColumnInfo> columns) {
  for (const auto& c : columns)
    if (driver::ColumnMayCarryLargeBinary(c)) return true;
  return false;
}

// A column that may carry large binary values brings the batch down to one row whatever size was
// asked for, so that such values do not add up in one statement.
int EffectiveBatchSize(int requested, std::span<const driver::ColumnInfo> columns) {
  return SchemaHasBinaryMemoColumn(columns) ? 1 : requested;
}

std::string wrapIdentityInsert(std::string_view sgbd, std::string_view targetSQL, bool writesIdentity,
                               std::string_view insert) {
  if (insert.empty() || sgbd != domain::SGBDType::SQLServer || !writesIdentity) return std::string(insert);
  // The server evaluates the guard, so a table without an identity column skips the SET that would
  // fail on it. The name stands inside a quoted literal here, hence the escaping, while the SET
  // uses it as it is.
  std::string guard =
      "IF OBJECTPROPERTY(OBJECT_ID(N'" + convert::escapeSingleQuotesStr(targetSQL) + "'), 'TableHasIdentity') = 1 ";
  std::string on = guard + "SET IDENTITY_INSERT " + std::string(targetSQL) + " ON;";
  std::string off = guard + "SET IDENTITY_INSERT " + std::string(targetSQL) + " OFF;";
  std::string out;
  out.reserve(insert.size() + on.size() + 2 * off.size() + 64);
  out += on;
  out += "\nBEGIN TRY\n";
  out += insert;
  out += ";\nEND TRY\nBEGIN CATCH\n";
  // SQL Server allows IDENTITY_INSERT on one table per session at a time, so it is switched off on
  // the failing path as well. That comes before THROW, which ends the batch; the semicolon closing
  // `off` is also needed, as THROW requires the preceding statement to be terminated.
  out += off;
  out += "\nTHROW;\nEND CATCH;\n";
  out += off;
  return out;
}

Result<Batcher> NewBatcher(const target::ObjectRef& target, std::vector<std::string> columns,
                           std::vector<driver::ColumnInfo> columnInfos, int batchSize, std::string_view sgbd,
                           std::shared_ptr<const convert::TypeConverter> converter) {
  auto dialect = targetDialect(sgbd);
  if (!dialect) return fail(errorf("batcher target: %w", dialect.error()));
  auto rendered = target::RenderObject(target, target::Dialect(*dialect));
  if (!rendered) return fail(errorf("batcher target: %w", rendered.error()));
  auto t = std::make_shared<Batcher::table>();
  t->targetSQL = std::move(*rendered);
  t->sgbd = domain::SGBDType(sgbd);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) t->columnList += ", ";
    t->columnList += convert::QuoteIdentifier(columns[i], sgbd);
  }
  for (const auto& c : columnInfos) {
    t->writesIdentity = t->writesIdentity || c.IsAutoIncr;
    t->bindsBytes.push_back(bindsBytes(c));
  }
  // PostgreSQL refuses explicit values for an identity column declared GENERATED ALWAYS unless the
  // INSERT has this clause, which belongs between the column list and VALUES.
  t->insertHead = "INSERT INTO " + t->targetSQL + " (" + t->columnList +
                  (t->sgbd.IsPostgresFamily() && t->writesIdentity ? ") OVERRIDING SYSTEM VALUE VALUES " : ") VALUES ");
  t->catalog = target.Catalog();
  t->name = target.Name();
  t->columns = std::move(columns);
  // The plan below is built from the record's own columnInfos, so this move must come before it
  // and after the loop that reads the parameter.
  t->columnInfos = std::move(columnInfos);
  t->batchSize = batchSize;
  t->converter = std::move(converter);
  // The column tests run here, once for the table.
  t->plan = t->converter ? t->converter->Plan(t->columnInfos)
                         : std::make_shared<const convert::LiteralPlan>(convert::dialectOf(sgbd), t->columnInfos);
  // Filled for SQLite alone. For other engines the list stays empty, and the range test in
  // boundValue then answers false for doubles.
  if (t->sgbd == domain::SGBDType::SQLite) {
    for (size_t i = 0; i < t->plan->size(); ++i)
      t->bindsDoubles.push_back(t->plan->column(i).numericDest && !t->plan->column(i).boolean);
  }
  Batcher b(std::move(t));
  b.buffer_.reserve(batchSize > 0 ? static_cast<size_t>(batchSize) : 0);
  return b;
}

void Batcher::AddRow(Row row) {
  if (!block_ || block_->rows.size() == block_->rows.capacity()) {
    // Never moved once filled: the rows' pointers stay good for as long as the block lives.
    block_ = std::make_shared<rowBlock>();
    // The capacity is fixed up front and a full block is replaced rather than grown, since growth
    // would move the rows. A batch size of 1 still gets room for 16 rows, and a very large one is
    // capped at 100000.
    block_->rows.reserve(static_cast<size_t>(std::clamp(t_ ? t_->batchSize : 0, 16, 100000)));
  }
  block_->rows.push_back(std::move(row));
  // The shared pointer points at the row but owns the whole block, so a block lives as long as any
  // one of its rows is held.
  AddRow(SharedRow(block_, &block_->rows.back()));
}

Batcher Batcher::TakeBatch() {
  Batcher b(t_);
  // The size of the rendered COPY data becomes the first reservation for later batches. It has to
  // be read before copy_ is handed over below.
  if (copy_.rendered > 0) lastStatementBytes_ = std::min(copy_.out.data.size(), kMaxStatementBytes);
  b.lastStatementBytes_ = lastStatementBytes_;
  b.buffer_ = std::move(buffer_);
  b.bytes_ = std::exchange(bytes_, 0);
  // The render state travels with the rows it describes, so the new batch goes on from the row
  // already reached and this one starts afresh.
  b.copy_ = std::exchange(copy_, copyRender{});
  b.block_ = std::exchange(block_, nullptr);
  b.load_ = std::exchange(load_, std::nullopt);
  buffer_.clear();
  buffer_.reserve(b.buffer_.size());
  return b;
}

Batcher Batcher::withRows(std::vector<SharedRow> rows) const {
  Batcher b(t_);
  b.buffer_ = std::move(rows);
  // The byte count is computed again because the rows may be any selection. No rendered data is
  // carried over, as it would describe other rows.
  for (const SharedRow& r : b.buffer_) b.bytes_ += rowBytes(*r);
  return b;
}

// Measures the data, not the SQL text: texts, byte strings and decimals count their length, and
// anything else, nulls included, a flat 8.
size_t Batcher::rowBytes(const Row& row) {
  size_t n = 0;
  for (const sql::Value& v : row) {
    if (const auto* s = std::get_if<std::string>(&v)) n += s->size();
    else if (const auto* b = std::get_if<::cvx::Bytes>(&v)) n += b->size();
    else if (const auto* d = std::get_if<sql::Decimal>(&v)) n += d->text.size();
    else n += 8;
  }
  return n;
}

// Decides for the INSERT writer and the COPY and LOAD size counts alike whether a value travels as
// a parameter, so all of them must ask here.
bool Batcher::boundValue(size_t i, const sql::Value& v) const {
  const auto& binds = t_->bindsBytes;
  if (i < binds.size() && binds[i] && std::holds_alternative<Bytes>(v)) return true;
  const auto& doubles = t_->bindsDoubles;
  if (i >= doubles.size() || !doubles[i]) return false;
  const double* x = std::get_if<double>(&static_cast<const sql::ValueVariant&>(v));
  // Only finite doubles are bound; NaN and the infinities are left to the converter's plan.
  return x && std::isfinite(*x);
}

size_t Batcher::rowBindCount(const Row& row) const {
  size_t n = 0;
  for (size_t i = 0; i < row.size(); ++i) n += boundValue(i, row[i]);
  return n;
}

// The row's values separated by ", ": binary payloads as placeholders numbered after the bound values so
// far, everything else as the converter's literal (which binds what its dialect cannot write).
void Batcher::writeRowValues(std::string& out, const Row& row, std::vector<sql::Arg>& args) const {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ", ";
    if (boundValue(i, row[i])) {
      // The argument is added first, so the new size is its number counted from 1: with two
      // arguments already present the placeholder is number 3.
      args.emplace_back(row[i]);
      appendPlaceholder(out, t_->sgbd, args.size());
    } else {
      t_->plan->appendOrBind(i, row[i], out, args);
    }
  }
}

namespace {

// What bound values add to a statement on the wire: their bytes, a length and a type each.
size_t boundBytes(std::span<const sql::Arg> args) {
  size_t n = 0;
  for (const sql::Arg& a : args) {
    n += 11;
    if (const auto* s = std::get_if<std::string>(&a.value)) n += s->size();
    else if (const auto* b = std::get_if<Bytes>(&a.value)) n += b->size();
    else n += 16;
  }
  return n;
}

// At least what a value takes in a statement, literal or bound: a literal never writes a text or a byte
// string in more than twice its size and a few bytes.
size_t valueBytesBound(const sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return 2 * s->size() + 64;
  if (const auto* b = std::get_if<Bytes>(&v)) return 2 * b->size() + 64;
  return 128;
}

}  // namespace

void Batcher::LimitStatements(std::int64_t bytes) {
  // The record may be shared with batches taken earlier, so the limit goes into a copy and those
  // batches keep the one they had. Zero or a negative number means no limit.
  auto t = std::make_shared<table>(*t_);
  t->statementLimit = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  t_ = std::move(t);
}

Batcher::statementParts Batcher::parts() const {
  const table& t = *t_;
  statementParts p;
  // Oracle repeats the whole INTO clause for each row and needs a query at the end: INSERT ALL
  // INTO t (a) VALUES (1) INTO t (a) VALUES (2) SELECT 1 FROM DUAL. Its separator stays empty
  // because rowOpen begins with a space.
  if (t.sgbd == domain::SGBDType::Oracle) {
    p.head = "INSERT ALL";
    p.rowOpen = " INTO " + t.targetSQL + " (" + t.columnList + ") VALUES (";
    p.tail = " SELECT 1 FROM DUAL";
  } else {
    p.head = t.insertHead;
    p.rowOpen = "(";
    p.sep = ", ";
  }
  // Measured by wrapping a single space and taking that one byte off again. An empty text would
  // come back unwrapped and give a size of 0.
  p.wrapper = wrapIdentityInsert(t.sgbd, t.targetSQL, t.writesIdentity, " ").size() - 1;
  return p;
}

size_t Batcher::singleRowBytes(const statementParts& p, const Row& row) const {
  const size_t fixed = p.head.size() + p.rowOpen.size() + 1 + p.tail.size() + p.wrapper + kStatementOverheadBytes;
  size_t bound = fixed;
  // A cheap upper estimate: a text of 1000 bytes counts as 2064, plus 2 for the separator. Only
  // when this exceeds the limit is the row really rendered, so the size returned for a fitting row
  // may be above the true one.
  for (const sql::Value& v : row) bound += valueBytesBound(v) + 2;
  if (bound <= t_->statementLimit) return bound;  // fits for sure: not rendered
  std::string values;
  std::vector<sql::Arg> args;
  writeRowValues(values, row, args);
  return fixed + values.size() + boundBytes(args);
}

std::vector<Batcher::oversizeRow> Batcher::TakeOversizeRows() {
  std::vector<oversizeRow> out;
  if (t_->statementLimit == 0 || buffer_.empty()) return out;
  const statementParts p = parts();
  std::vector<SharedRow> kept;
  for (size_t i = 0; i < buffer_.size(); ++i) {
    size_t bytes = singleRowBytes(p, *buffer_[i]);
    if (bytes <= t_->statementLimit) {
      if (!out.empty()) kept.push_back(buffer_[i]);
      continue;
    }
    // Nothing is copied until the first oversize row turns up. With five rows and row 2 too large,
    // `kept` starts as rows 0 and 1 and then receives 3 and 4, so the order holds.
    if (out.empty()) kept.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(oversizeRow{i, bytes, buffer_[i]});
  }
  if (!out.empty()) {
    buffer_ = std::move(kept);
    // Any COPY or LOAD data rendered earlier still contains the rows just removed and has to go.
    copy_ = copyRender{};
    load_.reset();
  }
  return out;
}

Batcher::insertPieces::insertPieces(const Batcher& b) : b_(b), p_(b.parts()), hint_(b.lastStatementBytes_) {
  const table& t = *b.t_;
  size_t bound = kMaxStatementBytes;
  // Under a server's own limit, bound values and the statement's overhead count as well.
  counted_ = t.statementLimit > 0;
  // The sizes are unsigned, so each subtraction is capped at what is there; a limit below the
  // overhead gives 0 instead of wrapping round to a huge number. With a bound of 0 every statement
  // still takes one row.
  if (counted_) bound = std::min(bound, t.statementLimit - std::min(t.statementLimit, kStatementOverheadBytes));
  // The tail and the identity wrapper are added after the last row, so their room is set aside
  // before any row is measured.
  limit_ = bound - std::min(bound, p_.tail.size() + p_.wrapper);
}

std::optional<parameterizedStatement> Batcher::insertPieces::next() {
  const std::vector<SharedRow>& rows = b_.buffer_;
  if (row_ >= rows.size()) return std::nullopt;
  const table& t = *b_.t_;
  const bool sqlserver = t.sgbd == domain::SGBDType::SQLServer;
  const bool sqlite = t.sgbd == domain::SGBDType::SQLite;
  std::string cur;
  cur.reserve(std::max(hint_, p_.head.size() + 64));
  cur += p_.head;
  std::vector<sql::Arg> args;
  size_t n = 0, argBytes = 0;
  for (; row_ < rows.size(); ++row_) {
    const Row& row = *rows[row_];
    // SQL Server's row and parameter limits can be tested before rendering. The n > 0 condition
    // lets a first row through whatever its size, without which next() would return statements
    // with no row and never advance.
    if (sqlserver && n > 0 && (n >= kSQLServerMaxRows || args.size() + b_.rowBindCount(row) > kSQLServerMaxParameters))
      break;
    const size_t mark = cur.size();
    const size_t argMark = args.size();
    if (n > 0) cur += p_.sep;
    cur += p_.rowOpen;
    b_.writeRowValues(cur, row, args);
    cur += ')';
    // Only the arguments added by this row are measured; those of earlier rows are already in
    // argBytes.
    const size_t rowArgBytes = counted_ ? boundBytes(std::span(args).subspan(argMark)) : 0;
    if (n > 0 && (cur.size() + argBytes + rowArgBytes > limit_ || (sqlite && args.size() > kSQLiteMaxParameters))) {
      // The row does not fit beside the others (in bytes, or in SQLite's parameters): it opens the next statement.
      cur.resize(mark);
      // Text and arguments go back to the same row boundary, and the break leaves row_ on this
      // row. The next call renders it again, because its placeholders must be numbered from 1 in
      // the new statement.
      args.resize(argMark);
      break;
    }
    argBytes += rowArgBytes;
    ++n;
  }
  cur += p_.tail;
  hint_ = std::min(cur.size(), kMaxStatementBytes);
  return parameterizedStatement{wrapIdentityInsert(t.sgbd, t.targetSQL, t.writesIdentity, cur), std::move(args)};
}

bool Batcher::bindsValues() const {
  return std::any_of(buffer_.begin(), buffer_.end(), [&](const SharedRow& r) { return rowBindCount(*r) > 0; });
}

std::vector<parameterizedStatement> Batcher::FlushParameterized() {
  std::vector<parameterizedStatement> pieces;
  insertPieces each = Pieces();
  while (auto piece = each.next()) pieces.push_back(std::move(*piece));
  if (!pieces.empty()) lastStatementBytes_ = each.hint_;
  // The pieces read the buffer through a reference to this batcher, so it can be emptied only once
  // the last statement is built.
  Reset();
  return pieces;
}

namespace {

size_t digitCount(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

std::string_view Batcher::RenderCopy() {
  renderCopy(std::numeric_limits<size_t>::max());
  return copy_.out.data;
}

std::string Batcher::TakeCopyData(size_t bytes) {
  renderCopy(bytes);
  // Moving the data out leaves the count of rendered rows in place, so the next call continues
  // with the following row and the caller gets the data in consecutive parts.
  std::string data = std::exchange(copy_.out.data, std::string());
  // Remembered because a later value may be refused by the binary form. Data that has already left
  // cannot be recalled, and renderCopy then has to set the restart flag.
  if (!data.empty()) copy_.handedOut = true;
  return data;
}

void Batcher::UseBinaryCopy(std::vector<convert::CopyBinaryType> forms) {
  auto t = std::make_shared<table>(*t_);
  t->copyBinary = std::move(forms);
  t_ = std::move(t);
  // Data rendered so far may be in another format, and the two cannot be mixed in one COPY.
  copy_ = copyRender{};
}

void Batcher::renderCopy(size_t stopAt) {
  if (renderCopyRows(stopAt)) return;
  // The batch goes as text, from its first row; a writer that sent binary data starts again.
  const bool restart = copy_.handedOut;
  copy_ = copyRender{};
  copy_.text = true;
  copy_.restart = restart;
  (void)renderCopyRows(stopAt);
}

bool Batcher::renderCopyRows(size_t stopAt) {
  copyRender& st = copy_;
  // Rendering is incremental: a call with nothing new to do returns at once, and one after a
  // partial render picks up at st.rendered.
  if (st.rendered >= buffer_.size()) return true;
  const table& t = *t_;
  const bool binary = copyBinary();
  const convert::LiteralPlan& plan = *t.plan;
  const size_t head = t.insertHead.size();
  const size_t limit = kMaxStatementBytes;

  copyBatch& out = st.out;
  if (st.rendered == 0) {
    out.data.reserve(std::max(lastStatementBytes_, size_t{256}));
    if (binary) convert::appendCopyBinaryHeader(out.data);
  }
  convert::LiteralToken tok;
  // Opens a new piece, meaning the rows that one INSERT statement would hold. The size of the
  // piece before it is added to the total here, so the last piece stays open and FlushCopy adds
  // it.
  auto start = [&](size_t row) {
    if (st.rows) out.insertBytes += static_cast<std::int64_t>(st.cur);
    out.pieceStart.push_back(row);
    st.cur = head;
    st.args = 0;
    st.rows = 0;
  };
  if (st.rendered == 0) start(0);
  for (size_t r = st.rendered; r < buffer_.size(); ++r) {
    const Row& row = *buffer_[r];
    size_t literals = 0, bound = 0;
    if (binary) convert::appendCopyBinaryRow(static_cast<std::uint16_t>(row.size()), out.data);
    for (size_t i = 0; i < row.size(); ++i) {
      if (i && !binary) out.data += '\t';
      const sql::Value& v = row[i];
      if (boundValue(i, v)) {
        // Bound by the INSERT: the bytes go whole, as bytea's hexadecimal input.
        tok.set(convert::LiteralToken::Kind::Hex, convert::bytes_view(std::get<Bytes>(v)));
        ++bound;
      } else {
        plan.token(i, v, tok);
        literals += plan.renderedSize(tok);
      }
      // A column without a binary form, or a value its form cannot write, ends the pass with an
      // unfinished row in the data. renderCopy then discards the state and begins again as text.
      if (!binary) convert::LiteralPlan::appendCopyField(tok, out.data);
      else if (i >= t.copyBinary.size() || !convert::appendCopyBinaryField(t.copyBinary[i], tok, out.data))
        return false;
    }
    if (!binary) out.data += '\n';
    out.binds = out.binds || bound;
    // The row's length in an INSERT: two parentheses, the literals, ", " between values, and a
    // mark plus digits for each bound value. Three columns with 10 bytes of literals and one bound
    // value after nine others give 2 + 10 + 4 + 3 = 19.
    auto rowBytes = [&](size_t from) {
      size_t n = 2 + literals + (row.empty() ? 0 : 2 * (row.size() - 1));
      for (size_t j = 1; j <= bound; ++j) n += 1 + digitCount(from + j);
      return n;
    };
    size_t len = (st.rows ? 2 : 0) + rowBytes(st.args);
    if (st.cur + len > limit && st.rows > 0) {
      // The row does not fit beside the others: it opens the next statement.
      start(r);
      // Measured again because the first row of a statement has no separator before it and its
      // placeholders restart at 1, with fewer digits.
      len = rowBytes(0);
    }
    st.cur += len;
    st.args += bound;
    ++st.rows;
    st.rendered = r + 1;
    // Tested after a whole row, so the data ends on a row boundary and may pass stopAt by part of
    // a row.
    if (out.data.size() >= stopAt) return true;
  }
  return true;
}

Batcher::copyBatch Batcher::FlushCopy() {
  (void)RenderCopy();  // the data stays in the render state until moved out below
  copyBatch out = std::move(copy_.out);
  // Adds the piece still open, which no later start() has counted. It must precede the reset of
  // copy_ two steps below.
  out.insertBytes += static_cast<std::int64_t>(copy_.cur);
  if (!buffer_.empty()) lastStatementBytes_ = std::min(out.data.size(), kMaxStatementBytes);
  copy_ = copyRender{};
  out.rows = std::move(buffer_);
  buffer_.clear();
  block_.reset();
  load_.reset();
  bytes_ = 0;
  buffer_.reserve(out.rows.capacity());
  if (out.rows.empty()) return copyBatch{};
  return out;
}

std::string Batcher::insertPiecePrefix(const copyBatch& b, size_t piece, size_t limit) const {
  std::string out = t_->insertHead;
  if (piece >= b.pieceStart.size()) return out;
  // A piece ends where the next one starts, and the last one at the end of the rows.
  size_t end = piece + 1 < b.pieceStart.size() ? b.pieceStart[piece + 1] : b.rows.size();
  std::vector<sql::Arg> args;
  // The length is tested before each row, so the text can exceed the limit by the row that crossed
  // it. The arguments are collected only to number the placeholders and are then dropped.
  for (size_t r = b.pieceStart[piece]; r < end && out.size() <= limit; ++r) {
    if (r > b.pieceStart[piece]) out += ", ";
    out += '(';
    writeRowValues(out, *b.rows[r], args);
    out += ')';
  }
  return out;
}

namespace {

// A plain number: digits with an optional sign, point and exponent.
bool plainNumber(std::string_view s, bool integerOnly) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  // In integer mode "-12" passes while "1.0" and "1e3" do not. The longer form also takes "12."
  // and ".5", but refuses a lone "." and an exponent without digits.
  if (integerOnly) return digits > 0 && i == s.size();
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (!exp) return false;
  }
  return i == s.size();
}

// A field of LOAD DATA with ESCAPED BY '\\': the text with backslash, tab, line feed, carriage return and
// NUL escaped.
void appendLoadField(std::string_view s, std::string& out) {
  // Unescaped stretches are copied whole; `from` marks the start of the stretch not yet written.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char e;
    switch (s[i]) {
      case '\\': e = '\\'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\r': e = 'r'; break;
      case '\0': e = '0'; break;
      default: continue;
    }
    out.append(s, from, i - from);
    out += '\\';
    out += e;
    from = i + 1;
  }
  out.append(s, from, std::string_view::npos);
}

// Columns whose values the LOAD DATA statement unhexes: byte strings into a binary type.
bool hexColumn(const Batcher::table& t, const convert::LiteralPlan& plan, size_t i) {
  // RenderLoad and loadStatement both ask this, so a column written as hexadecimal digits is
  // exactly one that the statement unhexes.
  if (i < t.bindsBytes.size() && t.bindsBytes[i]) return true;
  return i < plan.size() && plan.column(i).binaryDest && !plan.column(i).wideBit;
}

}  // namespace

std::optional<Batcher::loadBatch> Batcher::TakeLoad() {
  // load_ has two levels: the outer one says whether a rendering is waiting, the inner one whether
  // the batch can go through LOAD DATA at all. A waiting "cannot" is returned as it is and not
  // worked out again.
  if (!load_) return RenderLoad();
  return *std::exchange(load_, std::nullopt);
}

std::optional<Batcher::loadBatch> Batcher::RenderLoad() const {
  using TK = convert::LiteralToken::Kind;
  // An empty batch gives an empty result, distinct from nullopt, which means that these rows
  // cannot be sent by LOAD DATA.
  if (buffer_.empty()) return loadBatch{};
  const table& t = *t_;
  const convert::LiteralPlan& plan = *t.plan;
  const size_t head = t.insertHead.size();
  loadBatch out;
  out.data.reserve(bytes_ + 4 * buffer_.size() * std::max<size_t>(t.columns.size(), 1) + 64);
  convert::LiteralToken tok;
  size_t cur = head, rows = 0;
  for (const SharedRow& r : buffer_) {
    const Row& row = *r;
    // The statement names a fixed list of columns, so a row of another width would shift or lack
    // fields.
    if (row.size() != t.columns.size()) return std::nullopt;
    size_t len = (rows ? 2 : 0) + 2 + (row.empty() ? 0 : 2 * (row.size() - 1));
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out.data += '\t';
      const sql::Value& v = row[i];
      const bool hex = hexColumn(t, plan, i);
      if (boundValue(i, v)) {
        tok.set(TK::Hex, convert::bytes_view(std::get<::cvx::Bytes>(v)));
        len += 1;  // the INSERT's placeholder
      } else {
        plan.token(i, v, tok);
        len += plan.renderedSize(tok);
      }
      switch (tok.kind) {
        // LOAD DATA reads \N as NULL. A text made of those same two characters has its backslash
        // doubled by appendLoadField and so stays a text.
        case TK::Null: out.data += "\\N"; break;
        case TK::Hex:
          // Without UNHEX on the column, the digits themselves would be stored as text. The two
          // hex tests below guard the opposite case, plain text reaching UNHEX.
          if (!hex) return std::nullopt;
          for (unsigned char ch : tok.text) {
            out.data += "0123456789ABCDEF"[ch >> 4];
            out.data += "0123456789ABCDEF"[ch & 15];
          }
          break;
        case TK::Bare: {
          if (hex) return std::nullopt;
          // Outside a number column the INSERT writes the number's own text only for integers.
          const bool numeric = i < plan.size() && plan.column(i).numeric;
          if (!plainNumber(tok.text, !numeric)) return std::nullopt;
          // A negative zero is zero once the statement reads it as a number.
          if (tok.text.size() > 1 && tok.text[0] == '-' &&
              tok.text.find_first_not_of("0.", 1) == std::string_view::npos)
            out.data.append(tok.text, 1);
          else out.data += tok.text;
          break;
        }
        case TK::Quoted:
        case TK::Text:
          if (hex) return std::nullopt;
          // A line holding one empty field may read as no field at all.
          if (tok.text.empty() && row.size() == 1) return std::nullopt;
          appendLoadField(tok.text, out.data);
          break;
      }
    }
    out.data += '\n';
    if (cur + len > kMaxStatementBytes && rows > 0) {
      // The INSERT would open its next statement with this row.
      out.insertBytes += static_cast<std::int64_t>(cur);
      cur = head;
      rows = 0;
      // The row now opens a statement, so the two bytes counted for the ", " before it come off.
      len -= 2;
    }
    cur += len;
    ++rows;
  }
  out.insertBytes += static_cast<std::int64_t>(cur);
  return out;
}

std::string Batcher::loadStatement() const {
  const table& t = *t_;
  std::string cols, set;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) cols += ", ";
    std::string q = convert::QuoteIdentifier(t.columns[i], t.sgbd);
    if (hexColumn(t, *t.plan, i)) {
      // The variable is numbered by column position. For columns id and photo, photo being binary,
      // the result is (id, @cvx1) SET photo = UNHEX(@cvx1); a NULL field stays NULL, since UNHEX
      // of NULL is NULL.
      std::string var = sprintf("@cvx%d", i);
      cols += var;
      set += set.empty() ? " SET " : ", ";
      set += q + " = UNHEX(" + var + ")";
    } else {
      cols += q;
    }
  }
  // The separators and the escape character must match what RenderLoad writes: tab between fields,
  // line feed after each row, backslash as escape.
  return "LOAD DATA LOCAL INFILE 'batch' INTO TABLE " + t.targetSQL +
         " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (" + cols +
         ")" + set;
}

std::string Batcher::copyStatement() const {
  // The format clause comes from the same copyBinary() test the renderer uses, so the statement
  // and its data agree.
  return "COPY " + t_->targetSQL + " (" + t_->columnList + ") FROM STDIN" + (copyBinary() ? " (FORMAT binary)" : "");
}

std::vector<parameterizedStatement> Batcher::FlushFirebirdParameterizedStatements() {
  std::vector<parameterizedStatement> out;
  // For another engine the result is empty and the rows stay in the buffer, as Reset is not
  // reached.
  if (buffer_.empty() || t_->sgbd != domain::SGBDType::Firebird) return out;
  const std::string head = "INSERT INTO " + t_->targetSQL + " (" + t_->columnList + ") VALUES (";
  out.reserve(buffer_.size());
  for (const SharedRow& r : buffer_) {
    // One statement per row, each with its own argument list, so no row or byte limit is applied
    // here.
    parameterizedStatement s;
    s.SQL.reserve(head.size() + 16 * r->size());
    s.SQL += head;
    writeRowValues(s.SQL, *r, s.Args);
    s.SQL += ')';
    out.push_back(std::move(s));
  }
  Reset();
  return out;
}

}  // namespace cvx::transfer
