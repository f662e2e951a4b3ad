// Result columns: how each is described, fetched (through a buffer bound once per result set, or piece by
// piece) and turned into a value of the SQL layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "odbc/api.hpp"
#include "sql/value.hpp"

namespace cvx::odbc {

// A length/indicator as ODBC fills it: a byte count, SQL_NULL_DATA or SQL_NO_TOTAL.
using BufferLen = SQLLEN;

inline constexpr size_t kFirstScratchSize = 8192;
inline constexpr size_t kScratchKeepLimit = 16u << 20;
inline constexpr std::int64_t kMaxValueLen = std::int64_t{1} << 30;
inline constexpr int kMaxLongValueCalls = 4096;
inline constexpr SQLULEN kMaxBoundWidth = 1024;
inline constexpr SQLSMALLINT kFirstNameBufferUnits = 150;

// Room the driver needs for the terminating zero of a value of that C type.
inline size_t terminatorLen(SQLSMALLINT ctype) { return ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0; }

// The driver's description of a column and the C type it is fetched as.
struct BaseColumn {
  std::string name;
  SQLSMALLINT SQLType = 0;
  SQLSMALLINT CType = 0;
  SQLULEN size = 0;
  SQLSMALLINT decimalDigits = 0;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;

  // Converts the raw bytes of one value into out (reusing out's buffers where it can).
  Result<void> Value(const std::uint8_t* p, size_t n, sql::Value& out) const;
};

// One result column; positions count from 0 (ODBC column numbers from 1).
class Column {
 public:
  explicit Column(BaseColumn b) : base_(std::move(b)) {}
  virtual ~Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  // Binds the column's buffer to the statement; false when the column is read piece by piece instead.
  virtual Result<bool> Bind(SQLHSTMT h, int pos) = 0;
  // Reads the column's value of the current row into out.
  virtual Result<void> Value(SQLHSTMT h, int pos, sql::Value& out) = 0;

  const std::string& Name() const { return base_.name; }
  const BaseColumn& columnMetadata() const { return base_; }

 protected:
  BaseColumn base_;
};

// A column read through a buffer of fixed size: bound with SQLBindCol, or filled by SQLGetData when
// binding stopped before it.
class BindableColumn final : public Column {
 public:
  BindableColumn(BaseColumn b, std::int64_t size, bool variableWidth);

  Result<bool> Bind(SQLHSTMT h, int pos) override;
  Result<void> Value(SQLHSTMT h, int pos, sql::Value& out) override;
  // Reads a value longer than the buffer once more; false when it cannot be had whole.
  bool recoverTruncated(SQLHSTMT h, int pos, std::vector<std::uint8_t>& out);

  bool IsBound = false;
  bool IsVariableWidth = false;
  bool emptyLogged = false;
  std::int64_t Size = 0;  // value bytes of a fixed column, buffer bytes needed by a variable one
  BufferLen Len = 0;
  std::vector<std::uint8_t> Buffer;

 private:
  size_t maxValueLen() const { return Buffer.size() - terminatorLen(base_.CType); }
};

// A long column, read piece by piece with SQLGetData into a buffer kept between rows.
class NonBindableColumn final : public Column {
 public:
  explicit NonBindableColumn(BaseColumn b) : Column(std::move(b)) {}

  Result<bool> Bind(SQLHSTMT, int) override { return false; }
  Result<void> Value(SQLHSTMT h, int pos, sql::Value& out) override;
  cvx::Error longValueError(int pos, std::string_view reason) const;

  std::vector<std::uint8_t> scratch;

 private:
  std::vector<std::uint8_t> collected_;
};

// Describes column i of the current result set and chooses how it is read.
Result<std::unique_ptr<Column>> NewColumn(SQLHSTMT h, int i);
// A text or binary column of width w: bound up to kMaxBoundWidth, read piece by piece beyond or at 0.
Result<std::unique_ptr<Column>> NewVariableWidthColumn(BaseColumn b, SQLSMALLINT ctype, SQLULEN width);
std::unique_ptr<BindableColumn> NewBindableColumn(BaseColumn b, SQLSMALLINT ctype, std::int64_t size);

// The two replaceable steps of the piecewise reading: the chunk read (SQLGetData of column col with the
// C type into the whole buffer) and the check of an SQL_SUCCESS_WITH_INFO answer (nothing when the
// reading may go on, else the error to return).
using ChunkReader = SQLRETURN (*)(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, void* buf, SQLLEN len,
                                  BufferLen* ind);
using InfoChecker = std::optional<cvx::Error> (*)(SQLHSTMT h);
extern ChunkReader chunkRead;
extern InfoChecker checkInfo;

}  // namespace cvx::odbc
