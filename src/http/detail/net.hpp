// Beast and Asio inside the http package: the pieces shared by the server and the WebSocket connection.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/websocket.hpp"

namespace cvx::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

struct WsState;

// The upgraded connections still open, so that closing the server can end them.
class WebSocketSet {
 public:
  void add(const std::shared_ptr<WsState>& state);
  void close_all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<WsState>> items_;
};

using AcceptDone = std::function<void(Result<std::unique_ptr<WebSocket>>)>;

// Runs the handshake of `request` on `socket`; must be called on the socket's strand. `done` runs on that
// strand. A refused handshake has been answered with its status and the socket closed.
// `slot` lives as long as the connection.
void accept_websocket(tcp::socket socket, const BeastRequest& request, std::string remote_addr,
                      std::shared_ptr<void> slot, WebSocketSet& set, AcceptDone done);

}  // namespace cvx::http::detail
