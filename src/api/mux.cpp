/*
 * Routes a request by matching the segments of its path against a sorted list of entries. Handle
 * splits a pattern into fixed and parameter segments and add inserts it in order of precedence;
 * Serve splits the request's path the same way and runs the first entry that fits both path and
 * method. Groups made by Route write into the same list as their parent. Registration has to be
 * finished before serving, because an insertion moves entries that find hands out by pointer.
 */
#include "api/mux.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace cvx::api {

namespace {

// The parts are views into the path, which must outlive them. "/a/b" gives "a" and "b", "/a/"
// gives "a" and an empty part, "/" one empty part, and a path without a leading slash none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; a "%" not followed by two hex digits stays as it is.
std::string path_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The result is not decoded again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

http::Response JSONError(int status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = json::dump(json::Json{{"error", std::string(text)}}) + "\n";
  return r;
}

void Mux::Handle(std::string_view method, std::string_view pattern, http::Handler handler) {
  std::string full = prefix_ + std::string(pattern);
  std::vector<Segment> segments;
  for (std::string_view s : split_path(full)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      segments.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else {
      segments.push_back({std::string(s), false});
    }
  }
  auto shared = std::make_shared<const http::Handler>(std::move(handler));
  // "/models/" splits into "models" and an empty segment; dropping the last one gives the entry
  // for "/models". Both entries keep the pattern with its slash. This call copies the pattern, so
  // it must come before the one below that moves it.
  if (full.size() > 1 && full.back() == '/') {  // the same path without its final slash
    auto bare = segments;
    bare.pop_back();
    add(std::string(method), full, std::move(bare), shared);
  }
  add(std::string(method), std::move(full), std::move(segments), std::move(shared));
}

void Mux::Route(std::string_view prefix, const std::function<void(Mux&)>& group) {
  Mux sub;
  sub.prefix_ = prefix_ + std::string(prefix);
  // Sharing the parent's list is what makes the group's routes outlast this temporary Mux.
  sub.entries_ = entries_;
  group(sub);
}

void Mux::add(std::string method, std::string pattern, std::vector<Segment> segments,
              std::shared_ptr<const http::Handler> handler) {
  // Entries stay ordered so that, of two patterns matching one path (so of one length), the one whose
  // first differing segment is fixed comes first.
  auto before = [](const Entry& a, const Entry& b) {
    // Length comes first only to give a consistent order, since patterns of different lengths
    // cannot match the same path. Of "/models/new" and "/models/{id}", the first differing segment
    // is fixed in the former, so it goes first.
    if (a.segments.size() != b.segments.size()) return a.segments.size() < b.segments.size();
    for (size_t i = 0; i < a.segments.size(); ++i) {
      if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
    }
    return false;
  };
  Entry e{std::move(method), std::move(pattern), std::move(segments), std::move(handler)};
  // upper_bound puts a new entry after its equals, so when the same method and pattern are
  // registered twice, the first one answers.
  auto at = std::upper_bound(entries_->begin(), entries_->end(), e, before);
  entries_->insert(at, std::move(e));
}

const Mux::Entry* Mux::find(std::string_view method, const std::vector<std::string_view>& parts,
                            std::vector<std::string>* allowed) const {
  for (const Entry& e : *entries_) {
    if (e.segments.size() != parts.size()) continue;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i) {
      const Segment& s = e.segments[i];
      // An empty part does not fill a parameter, so "/models/" does not match "/models/{id}".
      // Fixed texts are compared with the path as sent, without percent-decoding.
      match = s.param ? !parts[i].empty() : s.text == parts[i];
    }
    if (!match) continue;
    // A path match with another method does not end the search: with GET on "/models/new" and POST
    // on "/models/{id}", a POST to "/models/new" reaches the second.
    if (e.method == method) return &e;
    if (allowed && std::find(allowed->begin(), allowed->end(), e.method) == allowed->end()) {
      allowed->push_back(e.method);
    }
  }
  return nullptr;
}

std::string_view Mux::Pattern(std::string_view method, std::string_view path) const {
  const Entry* e = find(method, split_path(path), nullptr);
  // The view points into the entry, so it holds only while the list is unchanged.
  return e ? std::string_view(e->pattern) : std::string_view();
}

http::Response Mux::Serve(http::Request& request) const {
  std::vector<std::string_view> parts = split_path(request.path);
  std::vector<std::string> allowed;
  if (const Entry* e = find(request.method, parts, &allowed)) {
    // Set before the handler runs, so the request log can read it afterwards.
    request.route = e->pattern;
    request.params.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      // Decoding comes after the split, so "%2F" puts a slash into the value without adding a
      // segment.
      if (e->segments[i].param) request.params.emplace_back(e->segments[i].text, path_unescape(parts[i]));
    }
    return (*e->handler)(request);
  }
  // An empty list means that no entry fits the path under any method; otherwise the methods found
  // go into Allow, as in "GET, POST".
  if (allowed.empty()) return JSONError(404, "not found");
  http::Response r = JSONError(405, "method not allowed");
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  r.headers.Set("Allow", allow);
  return r;
}

}  // namespace cvx::api
