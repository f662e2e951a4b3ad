// The servers of scripts/test-servers, read from the URLs it exports, for the benchmarks.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace cvx::bench {

struct Server {
  std::string host, user, password, database;
  int port = 0;
};

inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// scheme://user:password@host:port/database[?...]; for Firebird the database is the file's absolute path
// (the URL's path is "/" followed by it).
inline std::optional<Server> server_from_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return std::nullopt;
  std::string url = v;
  auto scheme = url.find("://");
  auto at = url.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos) return std::nullopt;
  Server s;
  std::string userinfo = url.substr(scheme + 3, at - scheme - 3);
  auto colon = userinfo.find(':');
  s.user = percent_decode(userinfo.substr(0, colon));
  if (colon != std::string::npos) s.password = percent_decode(userinfo.substr(colon + 1));
  std::string rest = url.substr(at + 1);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  s.database = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (auto q = s.database.find('?'); q != std::string::npos) s.database.resize(q);
  auto pc = hostport.rfind(':');
  s.host = hostport.substr(0, pc);
  s.port = std::atoi(hostport.substr(pc + 1).c_str());
  return s;
}

}  // namespace cvx::bench
