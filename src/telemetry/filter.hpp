// The privacy filter of telemetry reports made from log records: messages are blanked when they hold
// anything personal or secret-looking, and only an allow-list of attributes, each checked for form, is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "telemetry/client.hpp"

namespace cvx::telemetry {

// An attribute `local_only` or `skip_telemetry` set to true.
bool isTelemetrySkipMarker(const logging::Attr& attr);
// A skip marker among the attributes, or inside a JSON object value at any depth.
bool containsTelemetrySkipMarker(const std::vector<logging::Attr>& attrs);
// Records never reported: "panic recovered", the client's own "telemetry:" lines, and marked records.
bool shouldSkip(const logging::Record& record, const std::vector<logging::Attr>& handler_attrs);

// The allow-listed context of a record: the handler's attributes, then the record's.
EventContext recordContext(const std::vector<logging::Attr>& handler_attrs, const logging::Record& record);
// Stores one attribute's filtered value under its key, when the allow-list takes it.
void addTelemetryContextAttr(EventContext& context, const logging::Attr& attr);

// "application_warning" below ERROR, "application_error" from ERROR, then ": " and the sanitised text.
std::string buildTelemetryMessage(logging::Level level, std::string_view message);
// Trimmed, blanked when sensitive, white space collapsed, cut to 160 bytes.
std::string sanitizeTelemetryMessage(std::string_view message);
// The text of an error value: trimmed, nothing when sensitive, white space collapsed, cut to 120 bytes.
std::string scrubErrorValue(const logging::Value& value);

// E-mail, URL, credential assignment, bearer or vendor key, home folder, drive or share path, SQL, or a
// file-system path.
bool containsSensitiveTelemetryText(std::string_view text);
// What a message must not hold besides: a quoted or bracketed span, an IP address, a dotted host name or
// host:port, an "@", or a run of four or more digits.
bool containsIdentifyingText(std::string_view text);
bool hasSensitiveFilesystemPath(std::string_view text);

std::optional<std::string> attrAsSafeOpaqueToken(const logging::Value& value);
bool isSafeRoute(std::string_view route);
std::optional<std::int64_t> attrAsHTTPStatus(const logging::Value& value);
// Runs of Unicode white space as one space, trimmed.
std::string collapseSpace(std::string_view text);
bool isTelemetryEnumValue(std::string_view key, std::string_view value);

// 16 hexadecimal characters of the SHA-256 of the message and the `err`, `error` and `api_error` values.
std::string fingerprint(const std::vector<logging::Attr>& handler_attrs, const logging::Record& record);
void addFingerprintAttr(std::string& text, const logging::Attr& attr);

// The text after "panic: " of a crash or panic message, filtered as a log message; "panic" when blanked.
std::string sanitizePanicMessage(std::string_view message);
// A stack text whose location lines keep the file's base name and line, without its folders.
std::string sanitizeStack(std::string_view stack);

}  // namespace cvx::telemetry
