// Reading JSON objects into records the way every message of the assistant server is read: each key goes
// to the field of exactly that name, else to the field whose name equals it ignoring case; when several
// keys reach one field the last one wins; other keys are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cvx::mcp::jsonrpc {

using Json = cvx::json::Json;

// One member of an object as written: its decoded key and the raw text of its value.
struct Member {
  std::string key;
  std::string_view value;
};

// The members of the one JSON object that `text` holds, in order, duplicate keys kept. An error describes
// the fault when text is not valid JSON or not an object; "null" is an object without members when
// `null_is_empty` holds. The views point into `text`.
Result<std::vector<Member>> Members(std::string_view text, bool null_is_empty);

// Parses one JSON value; the error text is the reader's description of the fault.
Result<Json> ParseValue(std::string_view text);

// A field of a record: its JSON name and how a raw value is stored into it.
struct Field {
  std::string_view name;
  std::function<Result<void>(std::string_view raw)> set;
};

// Reads the object in `text` into the fields (see the file comment). A value of the wrong JSON kind is an
// error naming the key; "null" reads as an empty object, an empty text is an error.
Result<void> DecodeObject(std::string_view text, std::span<const Field> fields);

// Field kinds. A null leaves the field as it is, except where noted.
Field TextField(std::string_view name, std::string& out);
Field OptionalTextField(std::string_view name, std::optional<std::string>& out);  // null: absent again
Field IntField(std::string_view name, std::int64_t& out);  // an integer literal only: 4900.0 is a fault
Field RawField(std::string_view name, std::string& out);   // the value's text as written, null included
Field AnyField(std::string_view name, Json& out);          // any value, numbers read as doubles; null: null

// The value with every number made a double, as a decoded id keeps it.
Json NumbersAsDoubles(const Json& value);

}  // namespace cvx::mcp::jsonrpc
