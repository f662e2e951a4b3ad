// Reading and checking the model request bodies: the plain decoder with the destination namespace's own
// token reader, and the request records' validation.
#include <nlohmann/json.hpp>
#include <set>

#include "api/handlers/models.hpp"
#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "domain/validate.hpp"

namespace cvx::api {

using json::Json;

namespace {

// Taken out of the tree only as a direct member of the body; see BodyEvents::key.
constexpr std::string_view kNamespaceKey = "destination_namespace";

// One destination namespace object read token by token: an object of text members among the four names,
// each at most once, then nothing.
class NamespaceReader {
 public:
  // Scalar stands for null, booleans and numbers together: none of them is valid anywhere in the
  // object, so the reader need not tell them apart.
  enum class Token { ObjectStart, ObjectEnd, ArrayStart, ArrayEnd, Key, Text, Scalar };

  // Feeds one token (its text for keys, texts and scalars); false once the reading has failed.
  bool feed(Token token, const std::string& text) {
    // For {"mode": "x"} the states run Start, Key (after the brace), Value (after "mode"), Key
    // (after "x") and Done (after the closing brace). An empty object goes from Key straight to
    // Done and is accepted.
    switch (state_) {
      case State::Start:
        if (token == Token::ObjectStart) {
          state_ = State::Key;
          return true;
        }
        return refuse(Error("destination_namespace must be an object"));
      case State::Key:
        if (token == Token::ObjectEnd) {
          state_ = State::Done;
          return true;
        }
        if (token != Token::Key) return refuse(Error("destination_namespace field names must be strings"));
        if (text != "mode" && text != "name" && text != "create_policy" && text != "origin")
          return refuse(cvx::errorf("destination_namespace: unknown field %q", text));
        // A repeated name is refused at its key, before the second value is read, so a later value
        // cannot silently replace the first.
        if (!seen_.insert(text).second) return refuse(cvx::errorf("destination_namespace: duplicate field %q", text));
        key_ = text;
        state_ = State::Value;
        return true;
      case State::Value:
        if (token != Token::Text) return refuse(cvx::errorf("destination_namespace: field %q must be a string", key_));
        // "origin" is accepted and must be text, but its value is not kept: normalized() sets the
        // origin itself.
        if (key_ == "mode") value_.Mode = text;
        else if (key_ == "name") value_.Name = text;
        else if (key_ == "create_policy") value_.CreatePolicy = text;
        state_ = State::Key;
        return true;
      case State::Done:
        return refuse(cvx::errorf("destination_namespace must contain exactly one object, found trailing %v", text));
    }
    return false;
  }

  // A syntax error of the reader under the tokens.
  bool syntax(const std::string& lastToken, const std::string& reason) {
    // Once the object is complete, a syntax error can only concern what follows it, so the message
    // names that text. In the other states the parser's reason is passed on.
    if (state_ == State::Done) {
      // The reader's last token runs from the object's start: the trailing one follows the last blank.
      auto blank = lastToken.find_last_of(" \t\r\n");
      // A last token of "{} ]" gives "]"; without any blank the whole token is shown.
      std::string trailing = blank == std::string::npos ? lastToken : lastToken.substr(blank + 1);
      return refuse(cvx::errorf("destination_namespace must contain exactly one object, found trailing %v", trailing));
    }
    return refuse(cvx::errorf("destination_namespace: %w", Error(reason)));
  }

  bool done() const { return state_ == State::Done; }
  const std::optional<Error>& error() const { return err_; }
  const destinationNamespaceRequest& value() const { return value_; }

 private:
  enum class State { Start, Key, Value, Done };
  // Keeps the first error and returns false, which makes the parser stop. Callers rely on error()
  // being set whenever feed() or syntax() returned false.
  bool refuse(Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }

  State state_ = State::Start;
  std::set<std::string> seen_;
  // The member whose value is expected next; meaningful only in State::Value.
  std::string key_;
  destinationNamespaceRequest value_;
  std::optional<Error> err_;
};

using Token = NamespaceReader::Token;

// The reader's events for one namespace value alone (UnmarshalJSON).
class NamespaceEvents : public nlohmann::json_sax<Json> {
 public:
  NamespaceReader reader;

  // Null, booleans and numbers all arrive as Scalar, which is refused as the whole value and as a
  // member's value alike.
  bool null() override { return reader.feed(Token::Scalar, "<nil>"); }
  bool boolean(bool v) override { return reader.feed(Token::Scalar, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return reader.feed(Token::Scalar, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return reader.feed(Token::Scalar, std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return reader.feed(Token::Scalar, text); }
  bool string(string_t& v) override { return reader.feed(Token::Text, v); }
  bool binary(binary_t&) override { return reader.feed(Token::Scalar, "binary"); }
  bool start_object(std::size_t) override { return reader.feed(Token::ObjectStart, "{"); }
  bool key(string_t& k) override { return reader.feed(Token::Key, k); }
  bool end_object() override { return reader.feed(Token::ObjectEnd, "}"); }
  bool start_array(std::size_t) override { return reader.feed(Token::ArrayStart, "["); }
  bool end_array() override { return reader.feed(Token::ArrayEnd, "]"); }
  bool parse_error(std::size_t, const std::string& last, const nlohmann::detail::exception& e) override {
    return reader.syntax(last, e.what());
  }
};

// Builds the first JSON value of a model request body; the top-level "destination_namespace" member is
// handed to its token reader instead (the last one given wins).
class BodyEvents : public nlohmann::json_sax<Json> {
 public:

  // Stays null when the body is the literal null. The namespace member never appears in it; it
  // goes to ns.
  Json root;
  optionalDestinationNamespaceRequest ns;
  std::optional<Error> err;

  // The events below share one pattern: while ns_ is engaged the token belongs to the namespace
  // reader, otherwise it goes into the tree.
  bool null() override { return ns_ ? forward(Token::Scalar, "<nil>") : put(Json(nullptr)); }
  bool boolean(bool v) override { return ns_ ? forward(Token::Scalar, v ? "true" : "false") : put(Json(v)); }
  bool number_integer(number_integer_t v) override {
    return ns_ ? forward(Token::Scalar, std::to_string(v)) : put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return ns_ ? forward(Token::Scalar, std::to_string(v)) : put(Json(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return ns_ ? forward(Token::Scalar, text) : put(Json(v));
  }
  bool string(string_t& v) override { return ns_ ? forward(Token::Text, v) : put(Json(std::move(v))); }
  bool binary(binary_t&) override { return refuse(Error("unexpected binary value")); }
  bool start_object(std::size_t) override { return ns_ ? forward(Token::ObjectStart, "{") : open(Json::object()); }
  bool key(string_t& k) override {
    if (ns_) return forward(Token::Key, k);
    // A stack of one means the key sits directly in the root object. In {"tables":
    // [{"destination_namespace": 1}]} the stack holds three containers at that key, so it is
    // stored as an ordinary member.
    if (stack_.size() == 1 && k == kNamespaceKey) {
      // A new reader each time, so a second namespace member starts without the first one's seen
      // names.
      ns_.emplace();
      return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return ns_ ? forward(Token::ObjectEnd, "}") : close(); }
  bool start_array(std::size_t) override { return ns_ ? forward(Token::ArrayStart, "[") : open(Json::array()); }
  bool end_array() override { return ns_ ? forward(Token::ArrayEnd, "]") : close(); }
  bool parse_error(std::size_t, const std::string& last, const nlohmann::detail::exception& e) override {
    if (ns_) {
      // syntax() stores an error on every path, which makes the dereference below valid.
      ns_->syntax(last, e.what());
      return refuse(*ns_->error());
    }
    return refuse(Error(e.what()));
  }

 private:
  bool refuse(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
  bool forward(Token token, const std::string& text) {
    if (!ns_->feed(token, text)) return refuse(*ns_->error());
    // Once the object has closed, its value is copied out and the reader dropped, so the next
    // token goes to the tree again. Without the reset, the rest of the body would be refused as
    // trailing text.
    if (ns_->done()) {
      ns.provided = true;
      ns.value = ns_->value();
      ns_.reset();
    }
    return true;
  }
  // Places v in the open container, or as the root: an object or null (an empty request).
  Json* place(Json v) {
    // An empty stack means this is the body's first value. A body of [1] is refused at the bracket
    // with "cannot read a JSON array into a request object".
    if (stack_.empty()) {
      if (!v.is_object() && !v.is_null()) {
        refuse(cvx::errorf("json: cannot read a JSON %s into a request object", std::string(v.type_name())));
        return nullptr;
      }
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      // Growing the array may move its elements, but no pointer in stack_ is affected: while this
      // array is on top, its earlier elements are closed and already popped.
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated ordinary member replaces the earlier one: {"name": "a", "name": "b"} keeps "b".
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) { return place(std::move(v)) != nullptr; }
  bool open(Json v) {
    // The container is placed first and its address pushed, so later values are written directly
    // into the tree.
    Json* at = place(std::move(v));
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }
  bool close() {
    // The parser reports an end only for a container it has opened, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  // Engaged from the namespace key until its object closes.
  std::optional<NamespaceReader> ns_;
  // The open containers, outermost first, as pointers into root; root must not be moved or
  // replaced while parsing runs.
  std::vector<Json*> stack_;
  // One key is enough for all depths: the slot of a member is taken when its value begins, before
  // a nested key can overwrite this.
  std::string key_;
};

struct PlainBody {
  Json root;
  optionalDestinationNamespaceRequest ns;
};

Result<PlainBody> readPlainBody(std::string_view body) {
  BodyEvents events;
  bool ok = false;
  try {
    // The last two arguments turn off the check for trailing text and the acceptance of comments.
    // Parsing ends with the first value, so {"name": "a"} xyz reads as the object alone.
    ok = Json::sax_parse(body.begin(), body.end(), &events, Json::input_format_t::json, false, false);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  // The recorded error comes first because it says what was wrong; ok alone only tells that
  // parsing stopped.
  if (events.err) return fail(*events.err);
  if (!ok) return fail("invalid JSON");
  return PlainBody{std::move(events.root), std::move(events.ns)};
}

// Reads the fields both model requests share.
template <class Req>
Result<void> readCommon(const Json& root, Req& req) {
  // A null body is not an error here: the request keeps its defaults, and missing fields are left
  // to validate().
  if (root.is_null()) return {};
  CVX_TRY(json::get(root, "name", req.Name));
  CVX_TRY(json::get(root, "source_connection_id", req.SourceConnectionID));
  CVX_TRY(json::get(root, "dest_connection_id", req.DestConnectionID));
  CVX_TRY(json::get(root, "max_concurrency", req.MaxConcurrency));
  CVX_TRY(json::get(root, "batch_size", req.BatchSize));
  CVX_TRY(json::get_list(root, "tables", req.Tables));
  CVX_TRY(json::get(root, "foreign_keys", req.ForeignKeys));
  return {};
}

template <class Req>
Result<void> validateCommon(const Req& req) {
  // Checks stop at the first failure, so one missing field is reported at a time, in this order.
  if (req.Name.empty()) return fail(errRequired("name"));
  if (req.SourceConnectionID.empty()) return fail(errRequired("source_connection_id"));
  if (req.DestConnectionID.empty()) return fail(errRequired("dest_connection_id"));
  CVX_TRY(req.DestinationNamespace.validate());
  // An absent table list is checked as an empty one.
  return domain::ValidateModelForeignKeys(req.ForeignKeys, req.Tables.value_or(std::vector<domain::ModelTable>{}));
}

}  // namespace

// Parses strictly, so text after the object is an error here. The members are assigned only after
// every check, so a failed read leaves the record as it was.
Result<void> optionalDestinationNamespaceRequest::UnmarshalJSON(std::string_view data) {
  NamespaceEvents events;
  try {
    (void)Json::sax_parse(data.begin(), data.end(), &events, Json::input_format_t::json, true, false);
  } catch (const Json::exception& e) {
    return fail(cvx::errorf("destination_namespace: %w", Error(e.what())));
  }
  // The parser's result is ignored above because the reader keeps the first error and knows
  // whether the object was completed.
  if (events.reader.error()) return fail(*events.reader.error());
  if (!events.reader.done()) return fail("destination_namespace must end with an object terminator");
  provided = true;
  value = events.reader.value();
  return {};
}

// Builds the domain form without changing the request. The origin is always User, whatever the
// body said.
domain::DestinationNamespace optionalDestinationNamespaceRequest::normalized() const {
  domain::DestinationNamespace ns;
  ns.Mode = domain::DestinationNamespaceMode(value.Mode);
  ns.Name = value.Name;
  ns.CreatePolicy = domain::DestinationNamespaceCreatePolicy(value.CreatePolicy);
  ns.Origin = domain::DestinationNamespaceOrigin(domain::DestinationNamespaceOrigin::User);
  return ns.Normalized(ns.Origin);
}

Result<void> optionalDestinationNamespaceRequest::validate() const {
  // An absent namespace is valid; a given one is checked in its normalized form, the form
  // normalized() hands out.
  if (!provided) return {};
  if (auto r = normalized().Validate(); !r) return fail(cvx::errorf("destination_namespace: %w", r.error()));
  return {};
}

Result<void> createModelRequest::validate() const { return validateCommon(*this); }
// Shares the create rules; active_schema_id is not checked here.
Result<void> updateModelRequest::validate() const { return validateCommon(*this); }

// Decoding checks only the JSON and the types of its fields. The caller has to call validate() for
// required fields and the namespace rules.
Result<createModelRequest> decodeCreateModelRequest(std::string_view body) {
  PlainBody read = CVX_TRY(readPlainBody(body));
  createModelRequest req;
  CVX_TRY(readCommon(read.root, req));
  req.DestinationNamespace = std::move(read.ns);
  return req;
}

Result<updateModelRequest> decodeUpdateModelRequest(std::string_view body) {
  PlainBody read = CVX_TRY(readPlainBody(body));
  updateModelRequest req;
  CVX_TRY(readCommon(read.root, req));
  // Tests for null again, because the early return in readCommon ends only that function.
  if (!read.root.is_null()) CVX_TRY(json::get(read.root, "active_schema_id", req.ActiveSchemaID));
  req.DestinationNamespace = std::move(read.ns);
  return req;
}

}  // namespace cvx::api
