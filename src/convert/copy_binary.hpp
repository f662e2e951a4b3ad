// PostgreSQL's COPY binary format for the column types whose binary input stores exactly what their text
// input stores for the tokens the literal plan makes: a token either goes as the type's binary value or is
// refused, and the batch then goes as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/literal_plan.hpp"

namespace cvx::convert {

enum class CopyBinaryType : std::uint8_t {
  Int2,
  Int4,
  Int8,
  Float4,
  Float8,
  Bool,
  Text,
  Bytea,
  Numeric,
  Date,
  Timestamp,
  Time,
  Uuid,
  Json,
  Jsonb,
};

// The binary form of a column of this built-in type (its pg_type identifier); none for any other type, a
// domain over one of them included.
std::optional<CopyBinaryType> copyBinaryType(std::int64_t typeOid);

// The signature, flags and header extension that open the data.
void appendCopyBinaryHeader(std::string& out);
// The field count that opens a row.
void appendCopyBinaryRow(std::uint16_t fields, std::string& out);
// The data's end.
inline constexpr std::string_view kCopyBinaryTrailer{"\xff\xff", 2};

// Appends the token as a field of a column of `type`, length first. False, with `out` unchanged, when the
// text format would store something else or the server's text input would refuse the token: an integer
// out of the type's range, a number with an exponent, a date outside years 1 to 9999, a fraction finer than
// a microsecond, a text into a number column ...
bool appendCopyBinaryField(CopyBinaryType type, const LiteralToken& token, std::string& out);

}  // namespace cvx::convert
