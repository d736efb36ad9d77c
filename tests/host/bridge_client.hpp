#pragma once
// A small blocking Beast client for the bridge tests: plain HTTP requests and one WebSocket per
// simulated page. A page's reads give up after a few seconds, so a missing frame fails the test
// instead of hanging it.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::host::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline void limit_reads(tcp::socket& socket) {
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline tcp::socket connect_to(net::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  limit_reads(socket);
  return socket;
}

using Headers = std::map<std::string, std::string>;

// One request on a fresh connection. Host defaults to 127.0.0.1:<port>; an empty value in
// `headers` removes a header.
inline http::response<http::string_body> request(std::uint16_t port, http::verb verb,
                                                 const std::string& target,
                                                 const Headers& headers = {}) {
  net::io_context io;
  tcp::socket socket = connect_to(io, port);
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (value.empty()) {
      req.erase(name);
    } else {
      req.set(name, value);
    }
  }
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec && ec != http::error::end_of_stream) throw beast::system_error(ec);
  return parser.release();
}

inline http::response<http::string_body> get(std::uint16_t port, const std::string& target,
                                             const Headers& headers = {}) {
  return request(port, http::verb::get, target, headers);
}

class Page {
 public:
  Page() : ws_(io_) {}

  // Opens the page's WebSocket; returns the HTTP status of a refused handshake, or 101.
  unsigned open(std::uint16_t port, const std::string& target, const Headers& headers = {}) {
    ws_.next_layer() = connect_to(io_, port);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        if (value.empty()) {
          req.erase(name);
        } else {
          req.set(name, value);
        }
      }
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return response.result_int();
  }

  void send(const nlohmann::json& message) {
    ws_.text(true);
    ws_.write(net::buffer(message.dump()));
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(net::buffer(bytes));
  }

  nlohmann::json read() {
    beast::flat_buffer buffer;
    if (beast::error_code ec = read_into(buffer)) throw beast::system_error(ec);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The read's error (end of stream, reset, time-out) instead of a frame.
  beast::error_code read_error() {
    beast::flat_buffer buffer;
    return read_into(buffer);
  }

  // Sends an invoke and returns the next frame (the tests keep one call in flight).
  nlohmann::json call(std::uint64_t id, const std::string& cmd, nlohmann::json args = nullptr) {
    send({{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return read();
  }
  void listen(std::uint64_t id, const std::string& event) {
    send({{"kind", "listen"}, {"id", id}, {"event", event}});
    read();  // the acknowledgement
  }

  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  // A blocking read waits in poll() without end whatever the socket's receive time-out, so
  // frames are read asynchronously with a bound; on the time-out the page is of no further use.
  beast::error_code read_into(beast::flat_buffer& buffer) {
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (result) return *result;
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.run();
    return beast::error::timeout;
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace velmora::host::testing
