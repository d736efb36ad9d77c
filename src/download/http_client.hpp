#pragma once
// The one HTTPS client of the program (archives now, the calendar later), a thin layer over
// libcurl's easy interface with the rules every request of the archive server needs:
//
//  - TLS verification is always on; a test or a private server adds its own CA file, nothing
//    can switch the check off;
//  - only https: addresses are accepted and redirects are never followed, so the bearer
//    credential never travels to another address;
//  - bodies arrive exactly as sent (no automatic decompression: byte offsets must hold);
//  - time-outs are per step: one for connecting, and an inactivity limit (less than one byte
//    per second over the limit) while waiting for an answer or reading its body, so a long but
//    healthy transfer never hits a whole-transfer time-out;
//  - bodies are streamed to the caller, who can stop reading at any point, and a cancel flag
//    ends a request even while the server stalls;
//  - nothing here writes a header, a credential or a query string anywhere: error texts come
//    from libcurl without headers (any credential that shows up is scrubbed all the same) and
//    the optional request trace carries only the method, the address without user name,
//    password, query and fragment, and the outcome.
//
// A client holds settings and a connection cache shared by its copies; it is safe to use from
// several threads at once (every request gets its own easy handle).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::download {

// Response or request header lines, in the order received; names compare ignoring ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) {
    lines_.emplace_back(std::move(name), std::move(value));
  }
  // Continues the last line's value (an obsolete folded header line).
  void append_to_last(std::string_view more) {
    if (!lines_.empty()) lines_.back().second.append(" ").append(more);
  }
  // The value of the first line with this name, untrimmed; none when there is none.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // Longest wait without a byte, for the answer's head and between body pieces.
  std::chrono::seconds inactivity_timeout{30};
  // Extra trust anchor (PEM) used instead of the system's; verification stays on either way.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;  // empty: no User-Agent header
  // Receives one line per request (method, redacted address, status or failure); none: silent.
  std::function<void(std::string_view)> trace;
};

// Settings for the archive server with a time-out of `step` on each blocking step. The CA file
// comes from VELMORA_ARCHIVE_CA_FILE when that is set (a test server or a private deployment).
HttpSettings archive_http_settings(std::chrono::seconds step = std::chrono::seconds{30});

enum class HttpMethod : std::uint8_t { Get, Head };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  // When set, a request under way ends soon after the flag is raised (checked at least once a
  // second while the server is silent, and at every piece of body).
  const std::atomic<bool>* cancel = nullptr;
};

struct ResponseHead {
  int status = 0;
  HttpHeaders headers;
};

// What happened to an answer whose head arrived.
enum class BodyEnd : std::uint8_t {
  Complete,   // the whole body was read
  Stopped,    // the reader asked to stop
  Cancelled,  // the request's cancel flag was raised
  Failed,     // the transfer broke (reset, time-out, short body): see `error`
};

struct HttpExchange {
  ResponseHead head;
  BodyEnd end = BodyEnd::Complete;
  std::string error;        // BodyEnd::Failed: the client's error text
  bool timed_out = false;   // BodyEnd::Failed by the inactivity limit (a stalled server)
  bool short_body = false;  // BodyEnd::Failed because the body ended before its announced end
};

// No answer at all, and whether that was a time-out (callers retry a stall, not a refusal).
struct HttpFailure {
  std::string text;
  bool timed_out = false;
};

// The caller's side of one answer. `head` sees the status and headers once they are complete
// and returns false when the body is not wanted; `body` sees the body in pieces and returns
// false to stop reading. Either may be empty (head: everything wanted; body: discarded).
struct ResponseReader {
  std::function<bool(const ResponseHead&)> head;
  std::function<bool(std::span<const std::uint8_t>)> body;
};

// An answer read into memory, at most `max_body` bytes of it.
struct BufferedResponse {
  HttpExchange exchange;
  std::vector<std::uint8_t> body;
  bool overflow = false;  // the answer had more than `max_body` bytes (reading stopped there)
};

class HttpClient {
 public:
  // "cannot build the HTTP client: {}" when libcurl cannot be set up or the CA file is unusable.
  [[nodiscard]] static std::expected<HttpClient, std::string> create(HttpSettings settings);

  // Sends one request. No answer at all (no connection, TLS failure, time-out before the head)
  // is the error text; otherwise the exchange tells how the body ended.
  [[nodiscard]] std::expected<HttpExchange, std::string> send(const HttpRequest& request,
                                                              const ResponseReader& reader) const;
  // The same, telling a time-out from other failures.
  [[nodiscard]] std::expected<HttpExchange, HttpFailure> exchange(
      const HttpRequest& request, const ResponseReader& reader) const;
  // Reads at most `max_body` bytes of the body; more ends the read with `overflow` set.
  [[nodiscard]] std::expected<BufferedResponse, std::string> fetch(const HttpRequest& request,
                                                                   std::size_t max_body) const;

  const HttpSettings& settings() const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// "scheme://host[:port]/path" of an address: user name, password, query and fragment removed.
std::string redact_url(std::string_view url);

// True for an "https://" address (scheme in any letter case) with a host part.
bool is_https_url(std::string_view url);

// The host part of an address (without brackets, port or user name); none without one.
std::optional<std::string> url_host(std::string_view url);

// `text` with every occurrence of `secret` replaced by "***" (secrets shorter than four bytes are
// left alone: they would mangle ordinary words).
std::string without_secret(std::string text, std::string_view secret);

// The "authorization" header value for a bearer credential.
std::string bearer_header_value(std::string_view credential);

}  // namespace velmora::download
