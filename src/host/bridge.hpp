#pragma once
// The bridge between the native side and the web pages of the windows: an HTTP + WebSocket
// server on 127.0.0.1 (ephemeral port) that serves the asset table by exact path and carries,
// over one WebSocket per page, command calls and their answers, events and per-call channel
// messages.
//
// Every request must carry the process's random 256-bit token as the first path segment
// ("/<token>/ui/index.html", "/<token>/assets/...", "/<token>/bridge?window=<label>"), so the
// pages load with relative asset paths and pass the token on without knowing it. A request
// without the token, for another Host, or from another Origin, or with more than one Host or
// Origin header, gets an empty 403.
//
// A connection that has not yet sent a complete request with the token is closed when that
// request is not in by `first_request_timeout`, or when `max_unauthenticated` newer ones have
// come since (the oldest makes room), so idle connections cannot keep a page out. When the
// process runs out of file descriptors the bridge pauses accepting for a moment instead of
// retrying at once.
//
// WebSocket messages are JSON text frames:
//   page -> native  {"kind":"invoke","id":N,"cmd":"name","args":ANY}
//                   {"kind":"listen","id":N,"event":"name"}   (answered like an invoke: null)
//                   {"kind":"unlisten","id":N,"event":"name"}
//                   a binary frame: 4-byte big-endian header length, the header
//                   {"kind":"invoke","id":N,"cmd":"name"}, then the raw bytes of the payload
//   native -> page  {"kind":"hello","window":"main"}
//                   {"kind":"answer","id":N,"ok":true,"value":ANY}
//                   {"kind":"answer","id":N,"ok":false,"error":"text"}
//                   {"kind":"event","event":"name","payload":ANY}
//                   {"kind":"channel","channel":N,"message":ANY}
//                   {"kind":"error","message":"text"}          (then the bridge closes)
// A frame that cannot be read is answered as a failed call when its top-level id can be read
// (even from a frame that is not valid JSON as a whole, or nested too deeply), so the page's
// call does not wait forever; otherwise the bridge sends an error frame and closes the
// connection, and the page fails every call in flight.
// A page has at most `max_calls_in_flight` invokes unanswered: beyond that its frames wait
// unread, so a page cannot pile up work and memory without bound. A call whose page has closed
// before the call's turn to run is dropped unrun.
// A page receives only the events it listens to. A channel reference is the text
// "__CHANNEL__:<N>" that the page passes as a command argument.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/assets.hpp"

namespace velmora::host {

// The page policy; the bridge adds its own WebSocket origin after a blank.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc:";

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Bridge;
struct BridgeCore;
struct ReplyState;

// Sends the messages of one per-call channel to the one page that created it. Copyable; any
// thread. Once that page's connection has closed (a reloaded page is a new connection) a send
// answers false and nothing is sent, so the work feeding the channel can stop.
class ChannelSender {
 public:
  ChannelSender() = default;
  // `json_text` must be one JSON value (sent as it is, not re-encoded).
  bool send_json(std::string json_text) const;
  bool send(const nlohmann::json& message) const;
  std::uint64_t id() const { return channel_id_; }

 private:
  friend class Reply;
  ChannelSender(std::weak_ptr<BridgeCore> core, std::uint64_t session, std::uint64_t channel)
      : core_(std::move(core)), session_id_(session), channel_id_(channel) {}
  std::weak_ptr<BridgeCore> core_;
  std::uint64_t session_id_ = 0;
  std::uint64_t channel_id_ = 0;
};

// The answer handle of one call. Copies share it; the first answer counts and later ones are
// ignored (they return false). When the last copy goes without an answer, the call is failed
// with "command <name> ended without an answer", so a page never waits forever.
class Reply {
 public:
  // Receives the one answer of a call made without a page: the JSON text of a success, or the
  // failure text. Runs on the answering thread and must not throw.
  using Sink = std::function<void(bool ok, std::string body)>;

  Reply() = default;
  // A handle for a call that does not come from a page (tests, calls made by the native side):
  // the answer goes to `sink`. `command` names the call in the failure of a dropped handle. Its
  // channels reach no page.
  static Reply with_sink(std::string command, Sink sink);
  bool resolve(const nlohmann::json& value) const;
  // `json_text` must be one JSON value (sent as it is, not re-encoded).
  bool resolve_json(std::string json_text) const;
  bool reject(std::string_view failure) const;
  // True once answered (or for an empty handle, which has nothing to answer).
  bool answered() const;
  // The page connection the call came from (each connection its own number, a reload a new one),
  // or 0 for a call made without a page.
  std::uint64_t page() const;
  // True when the call came from a page whose connection has closed since: nobody waits for the
  // answer any more.
  bool page_closed() const;
  // A sender for a channel reference the page passed ("__CHANNEL__:<N>"), bound to that page.
  [[nodiscard]] std::expected<ChannelSender, std::string> channel(std::string_view reference) const;

 private:
  friend struct BridgeCore;
  explicit Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<ReplyState> state_;
};

// A call's arguments: a JSON value, or raw bytes when the page sent a binary payload.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string label;    // the window whose page made the call
  std::string command;  // the command name, unchanged
  Payload payload;
  Reply reply;
};

// Returns false for a name it does not know; the bridge then answers "Command <name> not found"
// unless the handler answered already. May keep (copy) the reply and answer later, from any
// thread.
using CommandHandler = std::function<bool(Invocation& invocation)>;

// Hands a task to the thread where commands run (the host's main loop); false when it cannot.
using TaskPoster = std::function<bool(std::function<void()> task)>;

struct BridgeOptions {
  std::span<const Asset> assets;  // must outlive the bridge
  CommandHandler on_command;
  TaskPoster run_commands_on;  // empty: commands run on the bridge's own thread
  std::uint16_t port = 0;      // 0: any free port
  std::size_t max_message_bytes = 16u << 20;
  std::size_t max_queued_bytes = 64u << 20;  // a page that falls this far behind is cut off
  // Invokes of one page not yet answered: at this many the bridge reads nothing more from the
  // page until one is answered (at least 1).
  std::size_t max_calls_in_flight = 256;
  // Connections that have not yet sent a complete request with the token (at least 1).
  std::size_t max_unauthenticated = 64;
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(5);
};

class Bridge {
 public:
  // Binds 127.0.0.1, draws the token and starts the server thread.
  [[nodiscard]] static std::expected<std::unique_ptr<Bridge>, std::string> start(
      BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;  // 64 lower-case hex digits
  std::string origin() const;        // "http://127.0.0.1:<port>"
  std::string content_security_policy() const;
  // The address of a page for a window: page "ui/index.html" (a leading '/' is allowed).
  std::string page_url(std::string_view label, std::string_view page) const;

  // Sends an event to every page listening to it, or to the pages of one window. Any thread;
  // events reach each page in the order they were emitted.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  // The same with a payload already written as JSON text (one JSON value, sent as it is).
  void emit_serialized(std::string_view event, std::string payload_json);
  void emit_serialized_to(std::string_view label, std::string_view event, std::string payload_json);

  // Open page connections (all windows, or one).
  std::size_t connection_count() const;
  std::size_t connection_count(std::string_view label) const;

  // Closes every connection and the listener; called by the destructor.
  void stop();

 private:
  explicit Bridge(std::shared_ptr<BridgeCore> core);
  std::shared_ptr<BridgeCore> core_;
};

// Whether a text is a window label the bridge accepts: 1 to 64 of A-Z a-z 0-9 _ -.
bool valid_window_label(std::string_view label);

}  // namespace velmora::host
