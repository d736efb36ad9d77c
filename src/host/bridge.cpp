#include "host/bridge.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/panic.hpp"

namespace velmora::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Frame = std::shared_ptr<const std::string>;

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxEventName = 256;
constexpr std::size_t kMaxListens = 1024;
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
constexpr auto kHttpIdle = std::chrono::seconds(60);
// How long accepting pauses after a failed accept (out of descriptors, mostly): the connection
// stays queued, so retrying at once would spin until something closes.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

[[nodiscard]] std::expected<std::string, std::string> draw_token() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot draw the bridge token: errno {}", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nesting depth of a JSON text, counted without parsing; stops early past the limit.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::uint64_t> safe_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= kMaxSafeInteger) return v;
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= kMaxSafeInteger) {
      return static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}

// Reads the top-level "id" of a frame that failed to parse as a whole (nested too deeply, or
// not valid JSON), so the page's call can still be answered. Events stream past without building
// the value, so depth costs nothing; a later duplicate wins, as in the full parse, and an id
// already seen counts even when the text breaks off after it.
class IdScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  static std::optional<std::uint64_t> read(std::string_view text) {
    IdScan scan;
    nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, true, false);
    return scan.top_object_ ? scan.id_ : std::nullopt;
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t&) override { return value(nullptr); }  // a text id is no id
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  template <class T>
  bool value(T v) {
    if (at_id_) id_ = safe_id(nlohmann::json(v));
    at_id_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_object_ = object;
    if (at_id_) id_ = std::nullopt;  // an id that is an object or array is no id
    at_id_ = false;
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool at_id_ = false;
  std::optional<std::uint64_t> id_;
};

std::string answer_ok_frame(std::uint64_t id, std::string_view value_json) {
  return fmt::format(R"({{"kind":"answer","id":{},"ok":true,"value":{}}})", id,
                     value_json.empty() ? std::string_view("null") : value_json);
}

std::string answer_fail_frame(std::uint64_t id, std::string_view failure) {
  return fmt::format(R"({{"kind":"answer","id":{},"ok":false,"error":{}}})", id, quote(failure));
}

std::string event_frame(std::string_view event, std::string_view payload_json) {
  return fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", quote(event),
                     payload_json.empty() ? std::string_view("null") : payload_json);
}

std::string error_frame(std::string_view message) {
  return fmt::format(R"({{"kind":"error","message":{}}})", quote(message));
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class WsSession;
class HttpSession;

struct BridgeCore : std::enable_shared_from_this<BridgeCore> {
  // Declared before the I/O context: sessions unregister themselves while it is destroyed.
  std::unordered_map<std::uint64_t, WsSession*> sessions;  // bridge thread only
  std::uint64_t next_session = 1;
  // Connections that have not yet sent a request with the token, oldest first (bridge thread).
  std::list<HttpSession*> unauthenticated;

  mutable std::mutex counts_mutex;
  std::map<std::string, std::size_t, std::less<>> label_counts;
  std::size_t total_connections = 0;
  // Ids of the open page connections, readable from any thread (under counts_mutex): a channel
  // of a page that closed or reloaded (a reload is a new connection) reports its sends as failed.
  std::unordered_set<std::uint64_t> open_sessions;

  BridgeOptions options;
  std::shared_ptr<const CommandHandler> handler;
  std::unordered_map<std::string_view, const Asset*> assets;
  std::string token;
  std::uint16_t port = 0;
  std::string origin;
  std::string host_header;
  std::string csp;

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  std::thread thread;
  std::atomic<bool> stopped{false};
  // Sessions that read nothing until one of their calls is answered (bridge thread). Declared
  // last, so they go first, while everything they use is still there.
  std::unordered_map<std::uint64_t, std::shared_ptr<WsSession>> paused_reads;

  // Hands a frame to one session, from any thread.
  static void send_to(const std::shared_ptr<BridgeCore>& core, std::uint64_t session, Frame frame);
  void deliver(std::uint64_t session, const Frame& frame);
  // Hands the answer of one of the session's invokes to it, from any thread: the call is no
  // longer in flight.
  static void answer_to(const std::shared_ptr<BridgeCore>& core, std::uint64_t session,
                        Frame frame);

  void registered(WsSession* session, const std::string& label);
  void unregistered(WsSession* session, const std::string& label);
  bool session_open(std::uint64_t session) const;

  void run_command(std::uint64_t session, const std::string& label, std::uint64_t call_id,
                   std::string command, Payload payload);

  void accept();
  // Counts a new connection as unauthenticated, closing the oldest such one beyond the cap.
  std::list<HttpSession*>::iterator admit_unauthenticated(HttpSession* session);
};

struct ReplyState {
  std::string command;
  std::atomic<bool> answered{false};
  // A page's call: the answer goes back to it as a frame.
  std::weak_ptr<BridgeCore> core;
  std::uint64_t session = 0;
  std::uint64_t call_id = 0;
  // A call from elsewhere: the answer goes here instead.
  Reply::Sink sink;

  // `body` is the JSON text of a success or the failure text.
  bool answer(bool ok, std::string body) {
    if (answered.exchange(true)) return false;
    if (sink) {
      sink(ok, std::move(body));
      return true;
    }
    if (auto c = core.lock()) {
      BridgeCore::answer_to(
          c, session,
          std::make_shared<const std::string>(ok ? answer_ok_frame(call_id, body)
                                                 : answer_fail_frame(call_id, body)));
    }
    return true;
  }

  ~ReplyState() {
    if (!answered.load()) {
      answer(false, fmt::format("command {} ended without an answer", command));
    }
  }
};

// ---- Reply / ChannelSender ----

Reply Reply::with_sink(std::string command, Sink sink) {
  auto state = std::make_shared<ReplyState>();
  state->command = std::move(command);
  state->sink = std::move(sink);
  return Reply(std::move(state));
}

bool Reply::resolve(const nlohmann::json& value) const {
  if (!state_ || state_->answered.load()) return false;
  return state_->answer(true, dump(value));
}

bool Reply::resolve_json(std::string json_text) const {
  if (!state_ || state_->answered.load()) return false;
  return state_->answer(true, std::move(json_text));
}

bool Reply::reject(std::string_view failure) const {
  if (!state_ || state_->answered.load()) return false;
  return state_->answer(false, std::string(failure));
}

bool Reply::answered() const {
  return !state_ || state_->answered.load();
}

std::uint64_t Reply::page() const {
  return state_ ? state_->session : 0;
}

bool Reply::page_closed() const {
  if (!state_ || state_->session == 0) return false;
  const auto core = state_->core.lock();
  return !core || !core->session_open(state_->session);
}

std::expected<ChannelSender, std::string> Reply::channel(std::string_view reference) const {
  if (!state_) return std::unexpected(std::string("the call has no page to send to"));
  std::string_view digits = reference;
  if (!digits.starts_with(kChannelPrefix)) {
    return std::unexpected(fmt::format("invalid channel reference {}", quote(reference)));
  }
  digits.remove_prefix(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      id > kMaxSafeInteger) {
    return std::unexpected(fmt::format("invalid channel reference {}", quote(reference)));
  }
  return ChannelSender(state_->core, state_->session, id);
}

bool ChannelSender::send_json(std::string json_text) const {
  auto core = core_.lock();
  // The sender of a job whose page went away must fail, so the job stops instead of running on.
  if (!core || !core->session_open(session_id_)) return false;
  auto frame = std::make_shared<const std::string>(
      fmt::format(R"({{"kind":"channel","channel":{},"message":{}}})", channel_id_,
                  json_text.empty() ? std::string_view("null") : std::string_view(json_text)));
  BridgeCore::send_to(core, session_id_, std::move(frame));
  return true;
}

bool ChannelSender::send(const nlohmann::json& message) const {
  return send_json(dump(message));
}

// ---- WebSocket session ----

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(BridgeCore& core, beast::tcp_stream&& stream, std::string label)
      : core_(core), ws_(std::move(stream)), label_(std::move(label)), id_(core.next_session++) {}

  ~WsSession() {
    if (registered_) core_.unregistered(this, label_);
  }

  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  bool listens(std::string_view event) const { return listens_.contains(std::string(event)); }

  void start(http::request<http::string_body> request) {
    // Kept until the handshake is done: the accept reads the upgrade request.
    upgrade_ = std::move(request);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(core_.options.max_message_bytes);
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->registered_ = true;
      self->core_.registered(self.get(), self->label_);
      self->send(std::make_shared<const std::string>(
          fmt::format(R"({{"kind":"hello","window":{}}})", quote(self->label_))));
      self->read();
    });
  }

  // The answer to one of this page's invokes: sent, and the page's frames are read again when
  // they waited for it.
  void call_answered(Frame frame) {
    --calls_in_flight_;
    send(std::move(frame));
    if (read_paused_ && (closing_ || calls_in_flight_ < max_calls())) {
      read_paused_ = false;
      // Held by the pending read (or write) from here on, or let go when there is none.
      auto self = shared_from_this();
      core_.paused_reads.erase(id_);
      if (!closing_) read();
    }
  }

  void send(Frame frame) {
    if (closing_) return;
    queued_bytes_ += frame->size();
    if (queued_bytes_ > core_.options.max_queued_bytes) {
      // The page stopped reading; holding more would only grow memory without bound.
      closing_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) write_next();
  }

 private:
  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->queued_bytes_ -= self->queue_.front()->size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) {
                        self->write_next();
                      } else if (self->close_after_writes_) {
                        self->close_now();
                      }
                    });
  }

  void read() {
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_message();
      if (self->closing_) return;
      if (self->calls_in_flight_ >= self->max_calls()) {
        // The next answer reads on; meanwhile no read holds the session, so the bridge does.
        self->read_paused_ = true;
        self->core_.paused_reads.emplace(self->id_, self);
      } else {
        self->read();
      }
    });
  }
  std::size_t max_calls() const {
    return std::max<std::size_t>(core_.options.max_calls_in_flight, 1);
  }
  void invoke(std::uint64_t call_id, std::string command, Payload payload) {
    ++calls_in_flight_;
    core_.run_command(id_, label_, call_id, std::move(command), std::move(payload));
  }

  // A frame without a readable id cannot be answered, and the page may be waiting on it: say
  // why, then close, so the page fails its calls in flight and connects again.
  void refuse(std::string_view message) {
    send(std::make_shared<const std::string>(error_frame(message)));
    if (closing_) return;  // already cut off
    closing_ = true;
    close_after_writes_ = true;
  }
  void close_now() {
    ws_.async_close(websocket::close_code::policy_error,
                    [self = shared_from_this()](beast::error_code) {});
  }
  // The answer to a frame that failed as a whole: to its call when the id can be read.
  void fail_frame(std::string_view text, std::string_view message) {
    if (auto id = IdScan::read(text)) return answer_now(answer_fail_frame(*id, message));
    refuse(message);
  }
  void answer_now(std::string frame) {
    send(std::make_shared<const std::string>(std::move(frame)));
  }

  void on_message() {
    std::string data = beast::buffers_to_string(buffer_.data());
    if (!ws_.got_text()) {
      on_binary(data);
      return;
    }
    if (!nesting_within(data, kMaxDepth)) return fail_frame(data, "message nested too deeply");
    nlohmann::json message = nlohmann::json::parse(data, nullptr, false);
    if (message.is_discarded()) return fail_frame(data, "message is not valid JSON");
    if (!message.is_object()) return refuse("message is not a JSON object");
    auto id_it = message.find("id");
    std::optional<std::uint64_t> id = id_it == message.end() ? std::nullopt : safe_id(*id_it);
    if (!id) return refuse("message has no valid id");
    auto kind_it = message.find("kind");
    std::string kind = kind_it != message.end() && kind_it->is_string()
                           ? kind_it->get<std::string>()
                           : std::string();
    if (kind == "invoke") {
      auto cmd = message.find("cmd");
      if (cmd == message.end() || !cmd->is_string()) {
        return answer_now(answer_fail_frame(*id, "invoke without a command name"));
      }
      auto args = message.find("args");
      nlohmann::json payload = args == message.end() ? nlohmann::json() : std::move(*args);
      invoke(*id, cmd->get<std::string>(), std::move(payload));
    } else if (kind == "listen" || kind == "unlisten") {
      auto event = message.find("event");
      if (event == message.end() || !event->is_string() ||
          event->get_ref<const std::string&>().empty() ||
          event->get_ref<const std::string&>().size() > kMaxEventName) {
        return answer_now(answer_fail_frame(*id, "invalid event name"));
      }
      if (kind == "listen") {
        if (listens_.size() >= kMaxListens && !listens_.contains(event->get<std::string>())) {
          return answer_now(answer_fail_frame(*id, "too many events listened to"));
        }
        listens_.insert(event->get<std::string>());
      } else {
        listens_.erase(event->get<std::string>());
      }
      answer_now(answer_ok_frame(*id, "null"));
    } else {
      answer_now(answer_fail_frame(*id, fmt::format("unknown message kind {}", quote(kind))));
    }
  }

  void on_binary(const std::string& data) {
    if (data.size() < 4) return refuse("binary message without a header");
    std::size_t header_size =
        (static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 24) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 16) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8) |
        static_cast<std::size_t>(static_cast<unsigned char>(data[3]));
    if (header_size > data.size() - 4) return refuse("binary message header too long");
    std::string_view header_text(data.data() + 4, header_size);
    if (!nesting_within(header_text, kMaxDepth)) {
      return fail_frame(header_text, "message nested too deeply");
    }
    nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
    if (header.is_discarded()) {
      return fail_frame(header_text, "binary message header is not valid JSON");
    }
    if (!header.is_object()) return refuse("binary message header is not a JSON object");
    auto id_it = header.find("id");
    std::optional<std::uint64_t> id = id_it == header.end() ? std::nullopt : safe_id(*id_it);
    if (!id) return refuse("message has no valid id");
    auto kind = header.find("kind");
    auto cmd = header.find("cmd");
    if (kind == header.end() || *kind != "invoke" || cmd == header.end() || !cmd->is_string()) {
      return answer_now(answer_fail_frame(*id, "binary message is not an invoke"));
    }
    std::vector<std::uint8_t> bytes(data.begin() + 4 + static_cast<std::ptrdiff_t>(header_size),
                                    data.end());
    invoke(*id, cmd->get<std::string>(), std::move(bytes));
  }

  BridgeCore& core_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer buffer_;
  std::string label_;
  std::uint64_t id_;
  bool registered_ = false;
  bool closing_ = false;             // nothing more is sent or read
  bool close_after_writes_ = false;  // close once the queue is written
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t calls_in_flight_ = 0;  // invokes handed on and not yet answered
  bool read_paused_ = false;         // no read outstanding until an answer comes
  std::unordered_set<std::string> listens_;
};

// ---- HTTP session ----

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(BridgeCore& core, tcp::socket&& socket)
      : core_(core),
        stream_(std::move(socket)),
        first_request_deadline_(std::chrono::steady_clock::now() +
                                core.options.first_request_timeout) {}

  ~HttpSession() { leave_unauthenticated(); }

  void start() {
    place_ = core_.admit_unauthenticated(this);
    read();
  }

  // Closes a connection that has not shown the token, to make room for a newer one.
  void evict() {
    leave_unauthenticated();  // counted no longer
    stream_.close();
  }

 private:
  using Request = http::request<http::string_body>;

  // Leaves the unauthenticated list: on the token, on eviction and at the end.
  void leave_unauthenticated() {
    if (!place_) return;
    core_.unauthenticated.erase(*place_);
    place_.reset();
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(4096);
    // Until the token has been shown, one fixed deadline from the accept, however slowly the
    // bytes come; afterwards the usual idle time between requests.
    if (place_) {
      stream_.expires_at(first_request_deadline_);
    } else {
      stream_.expires_after(kHttpIdle);
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->on_request(self->parser_->release());
                     });
  }

  // The checks every request passes before anything else: the Host we listen on, no foreign
  // Origin, and the token as the first path segment. Returns the rest of the target.
  std::optional<std::string_view> admitted(const Request& request) const {
    // One of each at most: with two, another reader might take the one not checked here.
    if (request.count(http::field::host) != 1 || request.count(http::field::origin) > 1) {
      return std::nullopt;
    }
    if (request[http::field::host] != core_.host_header) return std::nullopt;
    auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() != core_.origin) return std::nullopt;
    std::string_view target = request.target();
    if (target.size() < core_.token.size() + 2 || target[0] != '/') return std::nullopt;
    if (!same_secret(target.substr(1, core_.token.size()), core_.token)) return std::nullopt;
    target.remove_prefix(1 + core_.token.size());
    if (target.empty() || target[0] != '/') return std::nullopt;
    return target;
  }

  void on_request(Request request) {
    auto rest = admitted(request);
    if (!rest) return respond(http::status::forbidden, request, {}, true);
    leave_unauthenticated();
    stream_.expires_after(kHttpIdle);  // the answer is no longer bound to the first deadline

    std::string_view path = *rest;
    std::string_view query;
    if (std::size_t q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }

    if (websocket::is_upgrade(request)) {
      if (path != "/bridge") return respond(http::status::not_found, request, {}, true);
      auto label = query_value(query, "window");
      if (!label || !valid_window_label(*label)) {
        return respond(http::status::bad_request, request, {}, true);
      }
      beast::get_lowest_layer(stream_).expires_never();
      auto session = std::make_shared<WsSession>(core_, std::move(stream_), std::string(*label));
      session->start(std::move(request));
      return;
    }

    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond(http::status::method_not_allowed, request, {}, false);
    }
    auto found = core_.assets.find(path);
    if (found == core_.assets.end()) return respond(http::status::not_found, request, {}, false);
    respond(http::status::ok, request, found->second, false);
  }

  void respond(http::status status, const Request& request, const Asset* asset, bool close) {
    auto response =
        std::make_shared<http::response<http::span_body<const char>>>(status, request.version());
    bool keep = !close && status != http::status::forbidden && request.keep_alive();
    response->keep_alive(keep);
    if (status != http::status::forbidden) {
      response->set("Content-Security-Policy", core_.csp);
      response->set("X-Content-Type-Options", "nosniff");
      response->set("Referrer-Policy", "no-referrer");
      response->set(http::field::cache_control, "no-store");
    }
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    if (asset) {
      response->set(http::field::content_type, asset->mime);
      response->body() = std::span<const char>(asset->bytes.data(), asset->bytes.size());
    }
    response->prepare_payload();
    if (request.method() == http::verb::head) {
      // Same headers as GET, no body.
      response->body() = {};
      response->content_length(asset ? asset->bytes.size() : 0);
    }
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, keep](beast::error_code ec, std::size_t) {
          if (ec || !keep) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          self->read();
        });
  }

  BridgeCore& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point first_request_deadline_;
  std::optional<std::list<HttpSession*>::iterator> place_;  // while unauthenticated
};

// ---- BridgeCore ----

void BridgeCore::send_to(const std::shared_ptr<BridgeCore>& core, std::uint64_t session,
                         Frame frame) {
  BridgeCore* raw = core.get();
  net::post(core->io, [raw, session, frame = std::move(frame)] { raw->deliver(session, frame); });
}

void BridgeCore::deliver(std::uint64_t session, const Frame& frame) {
  auto it = sessions.find(session);
  if (it != sessions.end()) it->second->send(frame);
}

void BridgeCore::answer_to(const std::shared_ptr<BridgeCore>& core, std::uint64_t session,
                           Frame frame) {
  BridgeCore* raw = core.get();
  net::post(core->io, [raw, session, frame = std::move(frame)] {
    auto it = raw->sessions.find(session);
    if (it != raw->sessions.end()) it->second->call_answered(frame);
  });
}

void BridgeCore::registered(WsSession* session, const std::string& label) {
  sessions.emplace(session->id(), session);
  std::lock_guard lock(counts_mutex);
  open_sessions.insert(session->id());
  ++label_counts[label];
  ++total_connections;
}

void BridgeCore::unregistered(WsSession* session, const std::string& label) {
  sessions.erase(session->id());
  std::lock_guard lock(counts_mutex);
  open_sessions.erase(session->id());
  if (auto it = label_counts.find(label); it != label_counts.end() && --it->second == 0) {
    label_counts.erase(it);
  }
  --total_connections;
}

bool BridgeCore::session_open(std::uint64_t session) const {
  std::lock_guard lock(counts_mutex);
  return open_sessions.contains(session);
}

namespace {

void run_invocation(const CommandHandler* handler, Invocation& invocation) {
  // Copies: the handler may move the invocation's parts away.
  Reply reply = invocation.reply;
  std::string name = invocation.command;
  bool known = false;
  try {
    known = handler && *handler && (*handler)(invocation);
  } catch (...) {
    // A failing command still answers: an unanswered call would leave the page waiting.
    std::string what = common::exception_message(std::current_exception());
    common::report_panic(what);
    reply.reject(what);
    return;
  }
  if (!known) reply.reject(fmt::format("Command {} not found", name));
}

}  // namespace

void BridgeCore::run_command(std::uint64_t session, const std::string& label, std::uint64_t call_id,
                             std::string command, Payload payload) {
  auto state = std::make_shared<ReplyState>();
  state->core = weak_from_this();
  state->session = session;
  state->call_id = call_id;
  state->command = command;
  Reply reply(state);
  state.reset();
  std::function<void()> task =
      [handler = handler, core = weak_from_this(), session,
       invocation = Invocation{label, std::move(command), std::move(payload), reply}]() mutable {
        // A closed page waits for nothing: its calls still queued are dropped, not run. (Its
        // unanswered reply then answers nobody.)
        const auto c = core.lock();
        if (!c || !c->session_open(session)) return;
        run_invocation(handler.get(), invocation);
      };
  if (!options.run_commands_on) {
    task();
    return;
  }
  if (!options.run_commands_on(std::move(task))) reply.reject("the host is shutting down");
}

void BridgeCore::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopped.load() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays queued and the listener stays
      // readable, so an immediate retry would spin. Pending connections time out or close
      // meanwhile.
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopped.load()) accept();
      });
      return;
    }
    std::make_shared<HttpSession>(*this, std::move(socket))->start();
    accept();
  });
}

std::list<HttpSession*>::iterator BridgeCore::admit_unauthenticated(HttpSession* session) {
  // The oldest goes: a page sends its request as soon as it connects, so an idle flood cannot
  // push it out before it has shown the token.
  const std::size_t cap = std::max<std::size_t>(options.max_unauthenticated, 1);
  while (unauthenticated.size() >= cap) unauthenticated.front()->evict();
  return unauthenticated.insert(unauthenticated.end(), session);
}

}  // namespace velmora::host

namespace velmora::host {

// ---- Bridge ----

Bridge::Bridge(std::shared_ptr<BridgeCore> core) : core_(std::move(core)) {}

Bridge::~Bridge() {
  stop();
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(BridgeOptions options) {
  auto token = draw_token();
  if (!token) return std::unexpected(token.error());
  auto core = std::make_shared<BridgeCore>();
  core->token = std::move(*token);
  core->handler = std::make_shared<const CommandHandler>(std::move(options.on_command));
  core->options = std::move(options);
  for (const Asset& asset : core->options.assets) core->assets.emplace(asset.path, &asset);

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), core->options.port);
  core->acceptor.open(endpoint.protocol(), ec);
  // The kept port must be free again at once after a restart, while the last run's
  // connections are still in TIME-WAIT; Linux still refuses a second listener on it.
  if (!ec) core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
  core->port = core->acceptor.local_endpoint().port();
  core->host_header = fmt::format("127.0.0.1:{}", core->port);
  core->origin = "http://" + core->host_header;
  core->csp = fmt::format("{} ws://{}", kContentSecurityPolicy, core->host_header);

  core->accept();
  core->thread = std::thread([raw = core.get()] {
    common::set_thread_name("bridge");
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // A failing handler ends only its own connection; the server goes on.
        common::report_panic(common::exception_message(std::current_exception()));
      }
    }
  });
  return std::unique_ptr<Bridge>(new Bridge(std::move(core)));
}

void Bridge::stop() {
  if (!core_ || core_->stopped.exchange(true)) return;
  net::post(core_->io, [raw = core_.get()] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
    raw->accept_pause.cancel();
  });
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
}

std::uint16_t Bridge::port() const {
  return core_->port;
}
const std::string& Bridge::token() const {
  return core_->token;
}
std::string Bridge::origin() const {
  return core_->origin;
}
std::string Bridge::content_security_policy() const {
  return core_->csp;
}

std::string Bridge::page_url(std::string_view label, std::string_view page) const {
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}/{}?window={}", core_->origin, core_->token, page, label);
}

void Bridge::emit_serialized(std::string_view event, std::string payload_json) {
  auto frame = std::make_shared<const std::string>(event_frame(event, payload_json));
  net::post(core_->io, [raw = core_.get(), name = std::string(event), frame] {
    for (auto& [id, session] : raw->sessions) {
      if (session->listens(name)) session->send(frame);
    }
  });
}

void Bridge::emit_serialized_to(std::string_view label, std::string_view event,
                                std::string payload_json) {
  auto frame = std::make_shared<const std::string>(event_frame(event, payload_json));
  net::post(core_->io,
            [raw = core_.get(), label = std::string(label), name = std::string(event), frame] {
              for (auto& [id, session] : raw->sessions) {
                if (session->label() == label && session->listens(name)) session->send(frame);
              }
            });
}

void Bridge::emit(std::string_view event, const nlohmann::json& payload) {
  emit_serialized(event, dump(payload));
}

void Bridge::emit_to(std::string_view label, std::string_view event,
                     const nlohmann::json& payload) {
  emit_serialized_to(label, event, dump(payload));
}

std::size_t Bridge::connection_count() const {
  std::lock_guard lock(core_->counts_mutex);
  return core_->total_connections;
}

std::size_t Bridge::connection_count(std::string_view label) const {
  std::lock_guard lock(core_->counts_mutex);
  auto it = core_->label_counts.find(label);
  return it == core_->label_counts.end() ? 0 : it->second;
}

}  // namespace velmora::host
