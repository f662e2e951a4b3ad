// The YAML form of the configuration document. Reading goes through yaml-cpp's event parser: the tree is
// built by our own handler, which refuses aliases, merge keys, duplicate keys and deep nesting as their
// events arrive, so no alias is ever expanded and no recursion goes past the bound.
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <spanstream>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "configexport/detail/readers.hpp"
#include "configexport/detail/records.hpp"

namespace cvx::configexport::detail {

namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kPlainTag = "?";  // yaml-cpp's tag for an untagged plain scalar

// ---- writing ----

// Whether a plain scalar of this text would be read back as something other than a string
// (null, boolean, number or date in YAML 1.1 or 1.2); such texts are written double-quoted.
bool readsAsNonString(std::string_view s) {
  // The words are compared in lower case, so "Yes" and "NULL" are quoted too.
  static const std::set<std::string, std::less<>> words = {"true", "false", "yes", "no",   "on",
                                                           "off",  "y",     "n",   "null", "~"};
  if (words.contains(unicode::to_lower(s))) return true;
  if (s.empty()) return false;
  char first = s.front();
  if (!((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.')) return false;
  // A wide net: once the first character fits, the character set alone decides, so "2024-01-02",
  // "1e5" and "0x1F" are quoted, and so is "3rd", which would not have needed it. Quoting a string
  // too many changes nothing for readText.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
              c == ':' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class YamlWriter {
 public:
  YamlWriter(YAML::Emitter& e, std::int64_t version) : e_(e), version_(version) {}

  void value(const std::string& s) {
    // Cleaned first, so that the quoting test judges the same text the emitter writes.
    // DoubleQuoted holds for the next scalar alone.
    std::string text = unicode::to_valid_utf8(s);
    if (readsAsNonString(text)) e_ << YAML::DoubleQuoted;
    e_ << text;
  }
  void value(std::int64_t i) { e_ << static_cast<long long>(i); }
  void value(bool b) { e_ << b; }
  template <class T>
  void value(const std::vector<T>& list) {
    e_ << YAML::BeginSeq;
    for (const T& item : list) value(item);
    e_ << YAML::EndSeq;
  }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) value(*v);
    else e_ << YAML::Null;
  }
  template <Record R>
  void value(const R& record) {
    e_ << YAML::BeginMap;
    visitFields(
        [&](const char* key, const auto& field, unsigned flags) {
          // Left before the key is emitted: a key without a value would put the emitter out of
          // step.
          if (!writesField(field, flags, version_)) return;
          e_ << YAML::Key << key << YAML::Value;
          value(field);
        },
        record);
    e_ << YAML::EndMap;
  }

 private:
  YAML::Emitter& e_;
  std::int64_t version_;
};

// ---- the tree ----

struct YamlNode {
  enum class Kind { Null, Scalar, Alias, Mapping, Sequence };
  Kind kind = Kind::Null;
  std::string tag;
  std::string value;
  int line = 0;                    // 1-based
  std::vector<YamlNode> children;  // a mapping's keys and values alternate
};

// A refusal by the handler; it unwinds the parser.
struct StructureRefusal {
  std::string text;
};
// Thrown by SecondDocumentProbe as a signal. Being unrelated to YAML::Exception, it can be caught
// apart from a syntax error in the trailing text.
struct SecondDocument {};

std::string markText(const YAML::Mark& m) {
  // yaml-cpp counts lines and columns from 0, messages count from 1; a null mark has no position
  // to show.
  if (m.is_null()) return {};
  return cvx::sprintf("line %d, column %d: ", m.line + 1, m.column + 1);
}

// yaml-cpp decodes the escapes \N and \_ to the lone bytes 0x85 and 0xA0; they become U+0085 and U+00A0. The
// payload is valid UTF-8 and every other escape gives UTF-8, so any other invalid byte means the scalar cannot be
// taken as it stands: nullopt.
std::optional<std::string> utf8Scalar(const std::string& value) {
  if (unicode::valid_utf8(value)) return value;
  std::string out;
  out.reserve(value.size() + 8);
  size_t i = 0;
  while (i < value.size()) {
    auto [cp, len] = unicode::decode_rune(value, i);
    // A negative cp marks a byte that is not valid UTF-8. The lone byte 0x85 becomes C2 85, the
    // UTF-8 form of U+0085, and the scan moves on by one byte.
    if (cp >= 0) {
      out.append(value, i, len);
    } else {
      unsigned char byte = static_cast<unsigned char>(value[i]);
      if (byte != 0x85 && byte != 0xA0) return std::nullopt;
      unicode::append_utf8(out, byte);
      len = 1;
    }
    i += len;
  }
  return out;
}

// YAML allows no C0 control character in a document besides tab, line feed and carriage return.
Result<void> rejectControlCharacters(std::string_view payload) {
  int line = 1, column = 1;
  for (char c : payload) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string code = {'U', '+', '0', '0', hex[byte >> 4], hex[byte & 15]};
      return fail(
          cvx::sprintf("yaml structure: line %d, column %d: control character %s is not allowed", line, column, code));
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // Continuation bytes do not move the column: é is C3 A9, and C3 alone counts, so columns are
      // in characters, not bytes.
      ++column;
    }
  }
  return {};
}

// Builds the first document's tree and applies the structure rules (validateYAMLStructure, walkYAMLNode).
// Paths: the document is $, its content $[0], a mapping value adds "." and the key, a sequence item its index.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::optional<YamlNode> content;
  bool sawDocument = false;

  void OnDocumentStart(const YAML::Mark&) override { sawDocument = true; }
  void OnDocumentEnd() override {}
  // Anchors are dropped in this and the other events, so an anchor that nothing refers to is
  // accepted; the refusal comes with the alias.
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { add(YamlNode::Kind::Null, m, "", ""); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { add(YamlNode::Kind::Alias, m, "", ""); }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    add(YamlNode::Kind::Scalar, m, tag, value);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    add(YamlNode::Kind::Sequence, m, tag, "");
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
    add(YamlNode::Kind::Mapping, m, tag, "");
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  struct Frame {
    YamlNode* node;
    std::string path;
    // Events carry no hint whether a scalar is a key or a value; in a mapping this flag tells them
    // apart, cleared by addKey and set again by add.
    bool expectKey = true;
    std::string key;
    std::set<std::string> keys;
    size_t items = 0;
  };

  [[noreturn]] static void refuse(std::string text) { throw StructureRefusal{std::move(text)}; }

  // Places the node of each event. The first becomes the root; later ones go to the innermost open
  // container, as key, value or item. A value or item is stored before it is checked; a refusal
  // throws, and the tree is given up with it.
  void add(YamlNode::Kind kind, const YAML::Mark& m, const std::string& tag, const std::string& value) {
    YamlNode n{kind, tag, value, m.line + 1, {}};
    std::string path;
    YamlNode* placed = nullptr;
    if (stack_.empty()) {
      path = "$[0]";
      content = std::move(n);
      placed = &*content;
    } else {
      Frame& f = stack_.back();
      if (f.node->kind == YamlNode::Kind::Mapping) {
        if (f.expectKey) {
          addKey(f, std::move(n));
          return;
        }
        path = f.path + "." + f.key;
        // Set before the value's own content arrives, so when a nested container closes, this
        // mapping already awaits its next key.
        f.expectKey = true;
      } else {
        path = f.path + "[" + std::to_string(f.items++) + "]";
      }
      // Pointers to the open containers stay valid: only the innermost one's children grow.
      f.node->children.push_back(std::move(n));
      placed = &f.node->children.back();
    }
    if (kind == YamlNode::Kind::Scalar) placed->value = utf8(placed->value, path);
    if (kind == YamlNode::Kind::Alias) refuse(cvx::sprintf("%s: aliases are not supported", path));
    if (kind == YamlNode::Kind::Mapping || kind == YamlNode::Kind::Sequence) {
      // The stack holds the containers already open, so this one would be number size + 1.
      // Refusing here, in the middle of the parse, keeps the parser from going deeper.
      if (static_cast<int>(stack_.size()) + 1 > maxDocumentDepth) {
        refuse(cvx::sprintf("%s: nesting deeper than %d levels is not supported", path, maxDocumentDepth));
      }
      stack_.push_back(Frame{placed, path});
    }
  }

  // A null key is accepted and has the empty text, so a second null key, or an empty quoted one,
  // is a duplicate. Unlike in the JSON walk, keys are compared exactly, and not against the set of
  // known keys.
  void addKey(Frame& f, YamlNode n) {
    if (n.kind != YamlNode::Kind::Scalar && n.kind != YamlNode::Kind::Null) {
      refuse(cvx::sprintf("%s: mapping key must be scalar", f.path));
    }
    n.value = utf8(n.value, f.path);
    // The text alone is enough, so a quoted "<<" is refused as well.
    if (n.value == "<<" || n.tag == kMergeTag) refuse(cvx::sprintf("%s: merge keys are not supported", f.path));
    if (!f.keys.insert(n.value).second) refuse(cvx::sprintf("%s: duplicate key %q", f.path, n.value));
    f.key = n.value;
    f.expectKey = false;
    f.node->children.push_back(std::move(n));
  }

  static std::string utf8(const std::string& value, const std::string& path) {
    auto text = utf8Scalar(value);
    if (!text) refuse(cvx::sprintf("%s: invalid UTF-8", path));
    return std::move(*text);
  }

  std::vector<Frame> stack_;
};

// Stops at the start of any further document.
class SecondDocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { throw SecondDocument{}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Runs the steps in order: control characters, the first document into the tree, then a probe for
// more. The handlers report by throwing, and the conversion to Result happens here, so no refusal
// leaves as an exception.
Result<YamlNode> validateYAMLStructure(std::string_view payload) {
  CVX_TRY(rejectControlCharacters(payload));
  std::ispanstream in(std::span<const char>(payload.data(), payload.size()));
  TreeBuilder tree;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(tree) || !tree.content) return fail("yaml structure: no YAML document found");
    try {
      SecondDocumentProbe probe;
      // HandleNextDocument stops after one document, so without this second call any text behind
      // it would go unnoticed. The inner try gives syntax errors there their own "trailing data"
      // wording.
      parser.HandleNextDocument(probe);
    } catch (const SecondDocument&) {
      return fail("yaml structure: multiple documents are not supported");
    } catch (const YAML::Exception& e) {
      return fail(cvx::errorf("yaml structure: trailing data: %w", Error(markText(e.mark) + e.msg)));
    }
  } catch (const StructureRefusal& r) {
    return fail(cvx::errorf("yaml structure: %w", Error(r.text)));
  } catch (const YAML::Exception& e) {
    // This handler stands before the one for std::exception, a base of YAML::Exception, or the
    // position in the mark would be lost.
    return fail(cvx::errorf("yaml structure: %w", Error(markText(e.mark) + e.msg)));
  } catch (const std::exception& e) {
    return fail(cvx::errorf("yaml structure: %w", Error(e.what())));
  }
  return std::move(*tree.content);
}

// ---- decoding ----

struct YamlAdapter {
  using Node = YamlNode;

  bool isNull(const YamlNode& n) const { return n.kind == YamlNode::Kind::Null; }
  bool isMapping(const YamlNode& n) const { return n.kind == YamlNode::Kind::Mapping; }
  bool isSequence(const YamlNode& n) const { return n.kind == YamlNode::Kind::Sequence; }
  std::string where(const YamlNode& n, const std::string& path) const {
    return cvx::sprintf("%s (line %d)", path, n.line);
  }

  template <class F>
  Result<void> forEachMember(const YamlNode& n, F&& f) const {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) CVX_TRY(f(n.children[i].value, n.children[i + 1]));
    return {};
  }
  template <class F>
  Result<void> forEachItem(const YamlNode& n, F&& f) const {
    for (const YamlNode& item : n.children) CVX_TRY(f(item));
    return {};
  }

  static std::string kind(const YamlNode& n) {
    switch (n.kind) {
      case YamlNode::Kind::Mapping: return "a mapping";
      case YamlNode::Kind::Sequence: return "a sequence";
      case YamlNode::Kind::Scalar: return n.tag == kPlainTag ? cvx::sprintf("%q", n.value) : "a quoted string";
      default: return "null";
    }
  }

  Result<void> readText(const YamlNode& n, std::string& out, const std::string& where) const {
    // The tag is not looked at: a plain 12 or true is taken as the text it was written with. A
    // null is refused, since it is not a scalar node.
    if (n.kind != YamlNode::Kind::Scalar) return fail(cvx::sprintf("%s: expected a string, found %s", where, kind(n)));
    out = n.value;
    return {};
  }

  Result<void> readInteger(const YamlNode& n, std::int64_t& out, const std::string& where) const {
    auto bad = [&] { return fail(cvx::sprintf("%s: expected an integer, found %s", where, kind(n))); };
    // A quoted "5" has another tag and is refused, so a string does not pass for a number.
    if (n.kind != YamlNode::Kind::Scalar || (n.tag != kPlainTag && n.tag != kIntTag)) return bad();
    std::string_view s = n.value;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // The prefix is looked for after the sign, so "-0x10" gives -16. A leading zero alone does not
    // mean octal: "010" is ten.
    if (s.starts_with("0x")) base = 16;
    else if (s.starts_with("0o")) base = 8;
    if (base != 10) s.remove_prefix(2);
    if (s.empty()) return bad();
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // Tested before ec: on overflow from_chars still runs to the end of the digits, so "12ab" is
    // reported as no integer and a number too long as out of range. For an unsigned target it
    // takes no sign, so "+-5" fails here too.
    if (end != s.data() + s.size()) return bad();
    // The negative side reaches one further: a magnitude of 9223372036854775808 is valid with a
    // minus and out of range without.
    std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
    if (ec != std::errc() || magnitude > limit) {
      return fail(cvx::sprintf("%s: integer %s is out of range", where, n.value));
    }
    // Negated while unsigned, where wrapping is defined: for 5, 0 - 5 wraps to 2^64 - 5, which the
    // cast turns into -5. Negating as signed would overflow for the lowest value.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {};
  }

  Result<void> readBoolean(const YamlNode& n, bool& out, const std::string& where) const {
    // Accepts three spellings of each value, unquoted or under the boolean tag; "yes", "on" and a
    // quoted "true" are refused.
    if (n.kind == YamlNode::Kind::Scalar && (n.tag == kPlainTag || n.tag == kBoolTag)) {
      const std::string& v = n.value;
      if (v == "true" || v == "True" || v == "TRUE") {
        out = true;
        return {};
      }
      if (v == "false" || v == "False" || v == "FALSE") {
        out = false;
        return {};
      }
    }
    return fail(cvx::sprintf("%s: expected a boolean, found %s", where, kind(n)));
  }
};

// Version 2 keys in a version 1 document, in document order (rejectLegacyCurrentFieldsYAML).
Result<void> rejectLegacyCurrentFieldsYAML(const YamlNode& top) {
  if (top.kind != YamlNode::Kind::Mapping) return {};
  auto check = [&](const char* listKey, const char* label,
                   std::initializer_list<std::string_view> keys) -> Result<void> {
    for (size_t i = 0; i + 1 < top.children.size(); i += 2) {
      const YamlNode& list = top.children[i + 1];
      // A missing list, or a value that is no sequence, leaves nothing to check. Duplicate keys
      // were refused with the tree, so the first match is the one list there is.
      if (top.children[i].value != listKey || list.kind != YamlNode::Kind::Sequence) continue;
      for (size_t item = 0; item < list.children.size(); ++item) {
        const YamlNode& m = list.children[item];
        if (m.kind != YamlNode::Kind::Mapping) continue;
        for (size_t k = 0; k + 1 < m.children.size(); k += 2) {
          const std::string& key = m.children[k].value;
          if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            return fail(cvx::sprintf("yaml legacy contract: %s[%d] contains V2 field %q", label, item, key));
          }
        }
      }
      return {};
    }
    return {};
  };
  CVX_TRY(check("models", "model", {"destination_namespace", "active_schema_id", "foreign_keys"}));
  CVX_TRY(check("connections", "connection", {"hfsql_base_path", "hfsql_mode", "hfsql_analysis_path"}));
  return {};
}

}  // namespace

std::string writeYAML(const ExportData& data) {
  YAML::Emitter e;
  e.SetIndent(4);
  e.SetOutputCharset(YAML::EmitNonAscii);
  YamlWriter(e, data.Version).value(data);
  // Copied while the emitter lives, as c_str() points into its buffer.
  return std::string(e.c_str(), e.size()) + "\n";
}

Result<ExportData> readYAML(std::string_view payload) {
  // The structure check comes first because the decoder works on its tree. The version 2 keys wait
  // until after decoding, when Version is known, and are looked up in the same tree, without a
  // second parse.
  YamlNode top = CVX_TRY(validateYAMLStructure(payload));
  ExportData data;
  YamlAdapter adapter;
  if (auto r = RecordDecoder<YamlAdapter>(adapter).decode(top, data, "$[0]"); !r) {
    return fail(cvx::errorf("yaml unmarshal: %w", r.error()));
  }
  if (data.Version == 1) CVX_TRY(rejectLegacyCurrentFieldsYAML(top));
  return data;
}

}  // namespace cvx::configexport::detail
