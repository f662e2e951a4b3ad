/*
 * Serves JSON-RPC over a pair of streams. Run reads a line, decodes it into a Request, passes it
 * to Handle and writes the encoded Response before reading again. Handle runs the method's handler
 * on a detached thread and waits for its result or for the end of the call's context, whichever
 * comes first. The thread shares ownership of the result channel and of the slot counter, so it
 * can finish after Handle, or even the Router, is gone. A slot stays taken until its handler
 * returns.
 */
#include "mcp/jsonrpc/jsonrpc.hpp"

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/format.hpp"

namespace cvx::mcp::jsonrpc {
namespace {

Response error_response(const Json& id, int code, std::string message) {
  Response r;
  r.ID = id;
  r.Error = jsonrpc::Error{code, std::move(message), std::nullopt};
  return r;
}

Response timeout_response(const Json& id) { return error_response(id, CodeInternalError, "Request timeout exceeded"); }

// The one-slot channel a handler's task hands its result through; the task never waits on it.
struct Channel {
  // Guards value and late, which are set together so that the waiter never sees one without the
  // other.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HandlerResult> value;
  bool late = false;  // the call's context ended while the handler ran: the end came first
};

enum class LineStatus { Line, End, TooLong, Failed };

// Drops input up to and including the next LF (or the end); false on a read error.
bool skip_line(std::istream& in) {
  // Bytes are taken straight from the stream buffer, so an exception thrown by the source is
  // caught here and turned into a result.
  std::streambuf* buf = in.rdbuf();
  while (true) {
    int c;
    try {
      c = buf->sbumpc();
    } catch (...) {
      return false;
    }
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return true;
    }
    if (c == '\n') return true;
  }
}

// Reads up to LF (dropped, with a CR right before it); a last line without LF counts. A line that reaches
// MaxLineBytes + 1 bytes without its LF is too long: the rest of it is read and dropped.
LineStatus read_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  // Tells a last line without LF from the true end of input: "a" at the end gives a Line, and the
  // next call gives End.
  bool any = false;
  while (true) {
    int c;
    try {
      c = buf->sbumpc();
    } catch (...) {
      return LineStatus::Failed;
    }
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineStatus::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    // Tested before the byte is added, so a line of exactly MaxLineBytes followed by LF is
    // accepted. A trailing CR counts towards the limit.
    if (line.size() == MaxLineBytes) {
      line.clear();
      return skip_line(in) ? LineStatus::TooLong : LineStatus::Failed;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStatus::Line;
}

}  // namespace

// ---- records ----

Result<Request> Request::Decode(std::string_view line) {
  Request r;
  const Field fields[] = {TextField("jsonrpc", r.JSONRPC), AnyField("id", r.ID), TextField("method", r.Method),
                          RawField("params", r.Params)};
  // DecodeObject alone would accept "null" as an empty object; this call refuses it, so such a
  // line is answered as a parse error.
  auto members = Members(line, false);
  if (!members) return fail(members.error());
  if (auto ok = DecodeObject(line, fields); !ok) return fail(ok.error());
  return r;
}

Json Error::to_json() const {
  Json j = Json::object();
  j["code"] = Code;
  j["message"] = Message;
  if (Data) j["data"] = *Data;
  return j;
}

Json Response::to_json() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = ID;
  if (Result) j["result"] = *Result;
  if (Error) j["error"] = Error->to_json();
  return j;
}

std::string Response::Encode() const { return json::dump(to_json()); }

// ---- router ----

struct Router::Slots {
  // Guards free, which acquire lowers and release raises from the handler's thread.
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;

  // Waits for a free slot until ctx ends; true when one was taken.
  static bool acquire(const std::shared_ptr<Slots>& self, const Context& ctx) {
    // Registered before the lock is taken, because the callback takes the same lock. Locking in
    // the callback keeps its wake-up from falling between the waiter's test and its sleep.
    auto reg = ctx.on_done([self] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock lock(self->mu);
    self->cv.wait(lock, [&] { return self->free > 0 || ctx.done(); });
    if (self->free == 0) return false;
    --self->free;
    return true;
  }
  void release() {
    std::lock_guard lock(mu);
    ++free;
    cv.notify_all();
  }
};

Router::Router(std::chrono::milliseconds deadline, int max_running)
    : deadline_(deadline), slots_(std::make_shared<Slots>()) {
  slots_->free = max_running;
}

void Router::Register(const std::string& method, Handler handler) {
  std::unique_lock lock(mu_);
  handlers_[method] = std::move(handler);
}

Response Router::Handle(const Context& ctx, const Request& req) {
  if (req.JSONRPC != "2.0")
    return error_response(req.ID, CodeInvalidRequest, "Invalid JSON-RPC version, expected \"2.0\"");
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(req.Method);
    if (it == handlers_.end()) return error_response(req.ID, CodeMethodNotFound, "Method not found: " + req.Method);
    // Copied so that the handler runs without the lock, and a Register meanwhile neither blocks on
    // it nor changes it.
    handler = it->second;
  }

  // The deadline starts before the wait for a slot, so time spent queuing counts against the
  // request.
  auto [call_ctx, cancel] = with_timeout(ctx, deadline_);
  struct CancelOnExit {
    CancelFunc& f;
    // Ends the call's context on each way out, which also tells an abandoned handler to stop if it
    // watches its context.
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (!Slots::acquire(slots_, call_ctx)) return timeout_response(req.ID);
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([handler = std::move(handler), call_ctx, params = req.Params, channel, slots = slots_] {
      bool ended_before = call_ctx.done();
      HandlerResult result = handler(call_ctx, params);
      // True when the context ended while the handler ran. With a deadline of 30 s and a return at
      // 30.1 s, the value is stored but late makes the answer a timeout.
      bool late = !ended_before && call_ctx.done();
      {
        std::lock_guard lock(channel->mu);
        channel->value = std::move(result);
        channel->late = late;
      }
      channel->cv.notify_all();
      // Comes after the handler has returned, even when nobody waits for the result, which keeps
      // abandoned handlers within the running limit.
      slots->release();
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so no task will give the slot back; without this it would be lost for
    // good.
    slots_->release();
    return timeout_response(req.ID);
  }

  auto reg = call_ctx.on_done([channel] {
    std::lock_guard lock(channel->mu);
    channel->cv.notify_all();
  });
  std::unique_lock lock(channel->mu);
  channel->cv.wait(lock, [&] { return channel->value.has_value() || call_ctx.done(); });
  // A handler that returns because its context ended must not win the race against that end.
  if (!channel->value || channel->late) return timeout_response(req.ID);
  Response r;
  r.ID = req.ID;
  if (channel->value->err) r.Error = std::move(channel->value->err);
  else r.Result = channel->value->result ? std::move(*channel->value->result) : Json(nullptr);
  return r;
}

Result<void> Router::Run(const Context& ctx, std::istream& in, std::ostream& out) {
  std::string line;
  while (true) {
    // The context is looked at between lines; a read already waiting for input is not interrupted
    // by its end.
    if (auto err = ctx.err()) return fail(*err);
    switch (read_line(in, line)) {
      case LineStatus::End: return {};
      case LineStatus::TooLong:
        out << error_response(Json(nullptr), CodeParseError,
                              sprintf("Invalid JSON: line longer than %d bytes", static_cast<int>(MaxLineBytes)))
                   .Encode()
            << '\n';
        out.flush();
        out.clear();
        continue;
      case LineStatus::Failed: return fail("reading input: read error");
      case LineStatus::Line: break;
    }
    // Blank lines, including one holding just a CR, get no answer.
    if (line.empty()) continue;

    std::optional<Response> response;
    auto req = Request::Decode(line);
    if (!req) {
      response = error_response(Json(nullptr), CodeParseError, "Invalid JSON: " + req.error().text());
    } else {
      // A request without id is still run for its effects; its response, errors included, is then
      // dropped.
      Response r = Handle(ctx, *req);
      if (!req->ID.is_null()) response = std::move(r);
    }
    if (!response) continue;
    out << response->Encode() << '\n';
    out.flush();
    out.clear();  // a failed write is dropped; the loop goes on
  }
}

}  // namespace cvx::mcp::jsonrpc
