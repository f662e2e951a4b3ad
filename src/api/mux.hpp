// The request router: routes by method and path pattern, nested groups, {name} segments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace cvx::api {

// Built once, then read-only: Serve may run on any number of threads at once.
//
// A pattern is "/"-separated segments, each a fixed text or a {name} parameter that matches one non-empty
// segment (its value percent-decoded). A fixed segment wins over a parameter at the same place. A pattern
// ending in "/" (as "/" inside a group) answers its path with and without the final slash.
class Mux {
 public:
  // Registers the handler for the method on prefix + pattern.
  void Handle(std::string_view method, std::string_view pattern, http::Handler handler);
  // Registers the group's routes, whose patterns are relative to the prefix.
  void Route(std::string_view prefix, const std::function<void(Mux&)>& group);

  // Answers with the matching route, filling the request's route and params; 404 {"error":"not found"}
  // when no route matches the path, 405 {"error":"method not allowed"} with Allow when only other
  // methods do.
  http::Response Serve(http::Request& request) const;

  // The pattern of the route that answers the method and path, or an empty text when none does.
  std::string_view Pattern(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the fixed text, or the parameter's name
    bool param = false;
  };
  struct Entry {
    std::string method;
    std::string pattern;  // as joined over the groups, for the log
    std::vector<Segment> segments;
    std::shared_ptr<const http::Handler> handler;
  };

  void add(std::string method, std::string pattern, std::vector<Segment> segments,
           std::shared_ptr<const http::Handler> handler);
  // The entry for the method on the path's parts; else null, with the methods of the path's other entries.
  const Entry* find(std::string_view method, const std::vector<std::string_view>& parts,
                    std::vector<std::string>* allowed) const;

  std::string prefix_;
  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
};

// A JSON answer {"error": text} with a line feed.
http::Response JSONError(int status, std::string_view text);

}  // namespace cvx::api
