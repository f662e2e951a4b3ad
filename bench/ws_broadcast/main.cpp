// Broadcast throughput and delay of the event hub: WebSocket clients on loopback read every message while the
// hub broadcasts at a fixed rate. Prints deliveries per second across all clients and the p99 delay from
// Broadcast to receipt.
//
//   bench_ws_broadcast [--clients 50] [--rate 1200] [--seconds 5] [--reader-threads 2]
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "ws/client.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Read from the steady clock, so the stamp in a message and the time of receipt, both taken in
// this process, subtract without clock adjustments getting in.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The number after "key": in a flat JSON object.
long long field(std::string_view msg, std::string_view key) {
  // The key carries its quotes and colon, so "t": cannot match inside "type":. In
  // {"seq":12,"t":900} the key "seq": leaves strtoll at 12, and it stops at the comma.
  auto pos = msg.find(key);
  if (pos == std::string_view::npos) return -1;
  return std::strtoll(msg.data() + pos + key.size(), nullptr, 10);
}

// One client: reads until it has seen the last message; one read at a time, so its counters need no lock.
struct Reader {
  Reader(net::io_context& ioc, long long total) : ws(ioc), total(total) {
    // Room for every message up front, so growing the vector does not copy it in the middle of the
    // measurement.
    delays_ns.reserve(static_cast<size_t>(total));
  }

  // The handler keeps this, so a Reader must stay at its address while a read is pending; main
  // holds each by unique_ptr, and growing its vector moves only the pointers.
  void read() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) return;
      // Taken before the parsing, whose cost therefore stays out of the delay.
      long long t = now_ns();
      auto data = buf.cdata();
      std::string_view msg(static_cast<const char*>(data.data()), data.size());
      long long seq = field(msg, "\"seq\":");
      delays_ns.push_back(t - field(msg, "\"t\":"));
      // Counts breaks in the order, not lost messages: 7 after 4 adds one, though 5 and 6 are both
      // absent.
      if (seq != last_seq + 1) ++gaps;
      last_seq = seq;
      // async_read appends to the buffer; without this, field would find the first message's
      // numbers again.
      buf.consume(buf.size());
      // With total 6000, message 5999 starts no further read.
      if (last_seq + 1 < total) read();
    });
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  long long total;
  long long last_seq = -1;
  long long gaps = 0;
  std::vector<long long> delays_ns;
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 50, rate = 1200, reader_threads = 2;
  double seconds = 5;
  // Options come in pairs: an unknown name is skipped with its value, and a last name without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rate")) rate = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--reader-threads")) reader_threads = std::atoi(argv[i + 1]);
  }

  auto hub = cvx::ws::NewHub();
  const std::string token = "bench-token";
  cvx::http::Handler ws = cvx::ws::Handler(hub, cvx::logging::Logger(), cvx::http::AllowedOrigins(), token, {});
  auto server = cvx::http::Server::Listen({}, [ws](cvx::http::Request& req) { return ws(req); });
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().text().c_str());
    return 1;
  }
  (*server)->Start();

  long long total = static_cast<long long>(rate * seconds);
  net::io_context ioc;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < clients; ++i) {
    auto r = std::make_unique<Reader>(ioc, total);
    beast::error_code ec;
    r->ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*server)->port())), ec);
    if (!ec) r->ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) r->ws.handshake("localhost", "/ws", ec);
    // The hub is asked for admission first; each step runs only while ec is clear, so the error
    // printed is the first one.
    if (!ec) r->ws.write(net::buffer(R"({"type":"auth","token":")" + token + R"("})"), ec);
    if (!ec) r->ws.read(r->buf, ec);  // the acknowledgement: admitted from here on
    r->buf.consume(r->buf.size());
    if (ec) {
      std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
      return 1;
    }
    // Only queues the read: its handler waits until a thread runs ioc.
    r->read();
    readers.push_back(std::move(r));
  }
  while (hub->ClientCount() < static_cast<size_t>(clients)) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> threads;
  // Started after the reads are queued, because run returns at once on a context without work.
  for (int i = 0; i < reader_threads; ++i) threads.emplace_back([&] { ioc.run(); });

  std::string pad(64, 'x');  // about the size of a progress message
  auto start = Clock::now();
  auto interval = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (long long seq = 0; seq < total; ++seq) {
    // Each deadline counts from the start, not from the previous send, so late wake-ups do not add
    // up.
    std::this_thread::sleep_until(start + seq * interval);
    hub->Broadcast(cvx::json::Json{{"type", "bench"}, {"seq", seq}, {"t", now_ns()}, {"pad", pad}});
  }
  // Readers stop after the last message; give stragglers a moment, then stop.
  auto drain_until = Clock::now() + 3s;
  while (Clock::now() < drain_until &&
         std::any_of(readers.begin(), readers.end(), [&](const auto& r) { return r->last_seq + 1 < total; })) {
    std::this_thread::sleep_for(5ms);
  }
  // Taken after the drain, so waiting for stragglers lowers the printed rate.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ioc.stop();
  // After the joins the readers' counters can be read without a lock.
  for (auto& t : threads) t.join();

  std::vector<long long> all;
  long long gaps = 0;
  for (auto& r : readers) {
    gaps += r->gaps;
    all.insert(all.end(), r->delays_ns.begin(), r->delays_ns.end());
  }
  std::sort(all.begin(), all.end());
  // The index is cut to a whole number: of 10 sorted delays, p50 takes 0.5 * 9 = 4.5, so index 4.
  // Nanoseconds become milliseconds.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1e6; };
  std::printf("clients=%d rate=%d/s broadcasts=%lld expected=%lld received=%zu gaps=%lld elapsed_s=%.3f\n", clients,
              rate, total, total * clients, all.size(), gaps, elapsed);
  std::printf("delay_ms p50=%.3f p90=%.3f p99=%.3f max=%.3f\n", pct(0.5), pct(0.9), pct(0.99), pct(1.0));
  // The clients' sockets close before the server goes; the delays were copied into all, so pct
  // still works below.
  readers.clear();
  server->reset();
  std::printf("msgs_per_s=%.0f p99_ms=%.3f\n", static_cast<double>(all.size()) / elapsed, pct(0.99));
  return 0;
}
