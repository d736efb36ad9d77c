// Messages the bridge reads from its pages. The parsing of a WebSocket message is private to
// the bridge's session, so the harness talks to a real bridge on loopback, started once per
// process. The first input byte picks the form (mod 3): a text frame, a binary frame (4-byte
// header length, header, payload), or raw bytes of an HTTP request on a fresh connection, in
// which "{TOKEN}" and "{HOST}" stand for the bridge's token and Host value.
//
// Every text or binary frame gets exactly one frame back, which must be a JSON object of a kind
// the protocol names; calls to "echo" must get their arguments back unchanged, unknown commands
// "Command <name> not found", and listens null. A request that lacks the token anywhere must get
// nothing or an empty 403.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "host/bridge.hpp"
#include "json_support.hpp"

namespace {

using velmora::fuzz::check;
using velmora::fuzz::fail;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

constexpr int kReplyWaitMs = 5'000;
// A fresh page connection now and then keeps the page's listened events far below its limit.
constexpr int kMessagesPerConnection = 512;
constexpr std::string_view kPageHtml = "<!doctype html><title>fuzz</title>";

const velmora::host::Asset kAssets[] = {{"/ui/index.html", "text/html", kPageHtml}};

bool echo_handler(velmora::host::Invocation& call) {
  check(call.label == "fuzz", "invocation carries another window label", call.label);
  if (call.command != "echo") return false;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
    call.reply.resolve(Json(*bytes));
  } else {
    call.reply.resolve(std::get<Json>(call.payload));
  }
  return true;
}

velmora::host::Bridge& bridge() {
  // Started once and kept for the process's life: one bridge serves every input.
  static velmora::host::Bridge* b = [] {
    velmora::host::BridgeOptions options;
    options.assets = kAssets;
    options.on_command = echo_handler;
    auto started = velmora::host::Bridge::start(std::move(options));
    if (!started) fail("bridge did not start", started.error());
    return started->release();
  }();
  return *b;
}

// Waits until `fd` has something to read (or is closed). libFuzzer's alarm interrupts system
// calls now and then, so every wait and transfer here resumes after EINTR.
void wait_for(int fd, short events, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return;
    if (n == 0) fail("the bridge did not answer in time", what);
    if (errno != EINTR) fail("poll failed", std::strerror(errno));
  }
}

// One page's WebSocket, reopened when the bridge closed it or after a run of messages. Every
// operation runs asynchronously on the client's own I/O context for a bounded time: a reply
// that never comes fails the input instead of hanging it, and the reactor rides over the EINTR
// of libFuzzer's alarm, which blocking socket calls would report as errors.
class PageLink {
 public:
  websocket::stream<tcp::socket>& open() {
    if (ws_ && ws_->is_open() && sent_ < kMessagesPerConnection) return *ws_;
    if (ws_) {
      beast::error_code ignored;
      ws_->next_layer().close(ignored);
    }
    ws_.emplace(io_);
    sent_ = 0;
    auto& b = bridge();
    beast::error_code ec;
    bool done = false;
    ws_->next_layer().async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), b.port()),
                                    [&](beast::error_code e) {
                                      ec = e;
                                      done = true;
                                    });
    run_until(done, "connect");
    if (ec) fail("cannot connect to the bridge", ec.message());
    ws_->next_layer().set_option(tcp::no_delay(true));
    ws_->read_message_max(64u << 20);
    done = false;
    ws_->async_handshake("127.0.0.1:" + std::to_string(b.port()),
                         "/" + b.token() + "/bridge?window=fuzz", [&](beast::error_code e) {
                           ec = e;
                           done = true;
                         });
    run_until(done, "handshake");
    if (ec) fail("the bridge refused the page's handshake", ec.message());
    const Json hello = read_reply("hello");
    check(hello == Json{{"kind", "hello"}, {"window", "fuzz"}}, "hello frame", hello.dump());
    return *ws_;
  }

  // Sends one frame; false when the bridge had closed the connection meanwhile.
  bool send(std::string_view bytes, bool text) {
    auto& ws = open();
    ++sent_;
    ws.text(text);
    beast::error_code ec;
    bool done = false;
    ws.async_write(net::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done, "write");
    return !ec;
  }

  // The next frame, or none when the connection ended.
  std::optional<Json> try_read(std::string_view what) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws_->async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done, what);
    if (ec) {
      ws_.reset();
      return std::nullopt;
    }
    check(ws_->got_text(), "the bridge sent a binary frame");
    const std::string text = beast::buffers_to_string(buffer.data());
    Json reply = Json::parse(text, nullptr, false);
    check(!reply.is_discarded(), "the bridge sent a frame that is not JSON", text);
    return reply;
  }

  // An error frame (a message without a readable id) ends the page's connection: the bridge
  // must close it, and the next frame goes out on a new one.
  void expect_close(std::string_view what) {
    if (!ws_) return;
    if (auto more = try_read(what)) fail("the bridge went on after an error frame", more->dump());
    ws_.reset();
  }

  Json read_reply(std::string_view what) {
    auto reply = try_read(what);
    if (!reply) fail("the bridge closed the page instead of answering", what);
    return *reply;
  }

 private:
  void run_until(const bool& done, std::string_view what) {
    io_.restart();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    if (!done) fail("the bridge did not answer in time", what);
  }

  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  int sent_ = 0;
};

PageLink& page() {
  static PageLink* link = new PageLink();
  return *link;
}

// The id a reply must carry: small non-negative integers only, which any reading of the
// protocol accepts.
std::optional<std::uint64_t> plain_id(const Json& message) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  const auto id = it->get<std::int64_t>();
  if (id < 0 || id > INT32_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

void check_reply_shape(const Json& reply) {
  check(reply.is_object() && reply.contains("kind") && reply["kind"].is_string(),
        "reply without a kind", reply.dump());
  const std::string kind = reply["kind"];
  if (kind == "error") {
    check(reply.contains("message") && reply["message"].is_string(), "error without a message");
    return;
  }
  check(kind == "answer", "reply of an unexpected kind", reply.dump());
  check(reply.contains("id") && reply["id"].is_number_unsigned(), "answer without an id");
  check(reply.contains("ok") && reply["ok"].is_boolean(), "answer without ok");
  if (reply["ok"]) {
    check(reply.contains("value"), "answer without a value");
  } else {
    check(reply.contains("error") && reply["error"].is_string(), "failed answer without a text");
  }
}

// What a message of the given header asks for, when the harness can tell: an answer with this
// id that succeeds with `value`, fails with `error`, or just any answer of that id.
void check_answer(const Json& header, const Json& reply, std::optional<Json> echo_value) {
  const auto id = plain_id(header);
  if (!id) return;
  check(reply["kind"] == "answer" && reply["id"] == *id, "a message with an id got no answer",
        reply.dump());
  const auto kind = header.find("kind");
  const auto cmd = header.find("cmd");
  if (kind == header.end() || *kind != "invoke" || cmd == header.end() || !cmd->is_string()) {
    return;
  }
  if (*cmd == "echo") {
    check(reply["ok"] == true && reply["value"] == *echo_value,
          "echo did not return its arguments unchanged", reply.dump());
  } else {
    check(reply["ok"] == false &&
              reply["error"] == "Command " + cmd->get<std::string>() + " not found",
          "an unknown command was not refused by name", reply.dump());
  }
}

void text_frame(std::string_view text) {
  const bool utf8 = velmora::common::to_utf8_lossy(text) == text;
  if (!page().send(text, true) || !utf8) {
    // Invalid UTF-8 in a text frame may end the connection (WebSocket requires valid text).
    if (utf8) fail("the bridge closed the page on a valid text frame");
    if (auto reply = page().try_read("invalid text frame")) {
      check_reply_shape(*reply);
      if ((*reply)["kind"] == "error") page().expect_close("invalid text frame");
    }
    return;
  }
  const Json reply = page().read_reply("text frame");
  check_reply_shape(reply);
  if (reply["kind"] == "error") page().expect_close("text frame");
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    // Refused whole, or, when its id can still be read, as a failed answer to that id.
    check(reply["kind"] == "error" || (reply["kind"] == "answer" && reply["ok"] == false),
          "a frame that is no JSON object was not refused", reply.dump());
    return;
  }
  if (velmora::fuzz::json_depth(text) > 100) return;  // may be refused for its depth
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number()) {
    check(reply["kind"] == "error", "a message without an id was answered", reply.dump());
    return;
  }
  const auto args = message.find("args");
  check_answer(message, reply, args == message.end() ? Json() : *args);
  const auto kind = message.find("kind");
  const auto event = message.find("event");
  if (plain_id(message) && kind != message.end() && (*kind == "listen" || *kind == "unlisten") &&
      event != message.end() && event->is_string() &&
      !event->get_ref<const std::string&>().empty() &&
      event->get_ref<const std::string&>().size() <= 64) {
    check(reply["ok"] == true && reply["value"].is_null(), "a listen was not answered with null",
          reply.dump());
  }
}

void binary_frame(std::string_view bytes) {
  if (!page().send(bytes, false)) fail("the bridge closed the page on a binary frame");
  const Json reply = page().read_reply("binary frame");
  check_reply_shape(reply);
  if (reply["kind"] == "error") page().expect_close("binary frame");
  if (bytes.size() < 4) {
    check(reply["kind"] == "error", "a binary frame without a header was answered");
    return;
  }
  const auto* u = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t header_len = std::size_t{u[0]} << 24 | std::size_t{u[1]} << 16 |
                                 std::size_t{u[2]} << 8 | std::size_t{u[3]};
  if (header_len > bytes.size() - 4) {
    check(reply["kind"] == "error", "a binary header past the frame's end was answered");
    return;
  }
  const std::string_view header_text = bytes.substr(4, header_len);
  const Json header = Json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object() ||
      velmora::fuzz::json_depth(header_text) > 100) {
    return;
  }
  const std::vector<std::uint8_t> payload(u + 4 + header_len, u + bytes.size());
  check_answer(header, reply, Json(payload));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void http_request(std::string_view raw) {
  auto& b = bridge();
  std::string request = replace_all(std::string(raw), "{TOKEN}", b.token());
  request = replace_all(std::move(request), "{HOST}", "127.0.0.1:" + std::to_string(b.port()));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(b.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on by itself; its outcome is the socket's error.
    if (errno != EINTR) fail("cannot connect to the bridge", std::strerror(errno));
    wait_for(fd, POLLOUT, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail("cannot connect to the bridge", std::strerror(err));
  }
  // The bridge may close before reading everything; a failed send just ends the request.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string response;
  for (;;) {
    wait_for(fd, POLLIN, "http request");
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of the response, or a reset after unread request bytes
    response.append(buf, static_cast<std::size_t>(n));
  }
  // Close with a reset: thousands of short connections must not pile up in TIME_WAIT.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);

  if (request.find(b.token()) == std::string::npos && !response.empty()) {
    // "HTTP/x.y 403 ...", the version being the request's.
    check(response.starts_with("HTTP/") && response.substr(8, 5) == " 403 ",
          "a request without the token was not refused", response.substr(0, 200));
    check(response.find("\r\n\r\n") == response.size() - 4,
          "the refusal of a request without the token is not empty", response);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = velmora::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      text_frame(rest);
      break;
    case 1:
      binary_frame(rest);
      break;
    default:
      http_request(rest);
      break;
  }
  return 0;
}
