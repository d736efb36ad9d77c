/*
 * Sends HTTPS requests for HttpClient through libcurl's easy interface, with a Shared block that
 * every copy of a client holds: the settings, a share of DNS answers and TLS sessions, and a small
 * pool of idle easy handles. Each exchange takes a handle from the pool, sets every option again,
 * and runs the transfer with one Transfer record that the header, body and progress callbacks
 * fill. The result is an HttpFailure when no final head arrived; otherwise it is an HttpExchange
 * whose end tells whether the reader stopped, the cancel flag ended it or the transfer broke. Free
 * functions split and redact addresses and scrub secrets from texts.
 */
#include "download/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.hpp"

namespace velmora::download {

namespace {

// Idle easy handles kept per client: a handle keeps its connections open, so reusing one
// spares a new TLS handshake for every range request.
constexpr std::size_t kIdleHandles = 4;

void global_init() {
  // call_once runs the global libcurl setup only once, even when clients are created from several
  // threads at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(std::string_view text) {
  // The explicit length of 3 puts the NUL byte into the search set, because a view built from the
  // literal alone would stop at it; CR, LF or NUL would end or split a header line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view method_name(HttpMethod m) {
  return m == HttpMethod::Head ? "HEAD" : "GET";
}

// Split of "scheme://authority/rest".
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;  // with any user name and password
  std::string_view rest;       // path, query and fragment
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, colon);
  const std::string_view after = url.substr(colon + 3);
  const auto end = after.find_first_of("/?#");
  p.authority = after.substr(0, end);
  p.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return p;
}

// The last '@' ends any user name and password, so "u:p@host:443" gives "host:443"; an authority
// without '@' is returned as it is.
std::string_view host_and_port(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// The state of one request while libcurl runs it.
struct Transfer {
  const ResponseReader* reader = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  ResponseHead head;
  // Set at the blank line that ends the final head; any header line after it is a trailer and is
  // ignored.
  bool head_done = false;
  // stopped marks a reader callback that declined and cancelled marks a raised cancel flag, so
  // exchange can tell a deliberate abort from a broken transfer.
  bool stopped = false;
  bool cancelled = false;

  bool cancel_raised() const { return cancel != nullptr && cancel->load(); }
};

// Reads at most three digits after the first space, so "HTTP/1.1 206 Partial Content" gives 206; a
// line without a space, or a non-digit in those places, gives 0.
int parse_status(std::string_view status_line) {
  // "HTTP/1.1 206 Partial Content", "HTTP/2 200"
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  std::size_t i = sp + 1;
  for (int digits = 0; digits < 3 && i < status_line.size(); ++digits, ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// libcurl calls this once for each header line, line ending included; any return other than len (0
// here) makes libcurl abort the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.head_done) return len;  // trailers are not read
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer, the final one starts again).
    t.head = ResponseHead{};
    t.head.status = parse_status(line);
    return len;
  }
  if (line.empty()) {
    // The blank line of a 1xx head is skipped, and the next status line resets head for the final
    // answer.
    if (t.head.status >= 100 && t.head.status < 200) return len;  // interim answer
    t.head_done = true;
    // An empty head callback takes every body; a false answer aborts before any body byte is read.
    if (t.reader->head && !t.reader->head(t.head)) {
      t.stopped = true;
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.lines().empty()) {
    // An obsolete folded continuation line belongs to the previous header.
    t.head.headers.append_to_last(common::trim(line));
    return len;
  }
  const auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t.head.headers.add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// The cancel flag is checked before each piece is handed on; with no body callback the piece is
// accepted and dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.cancel_raised()) {
    t.cancelled = true;
    return 0;
  }
  if (t.reader->body &&
      !t.reader->body(std::span(reinterpret_cast<const std::uint8_t*>(data), len))) {
    t.stopped = true;
    return 0;
  }
  return len;
}

// libcurl calls this at intervals even while no byte arrives, so a raised flag also ends a stalled
// request; a nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_raised()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// A linear scan that returns the first match, so a repeated header yields its earliest value.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (common::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The same step bounds both connecting and silence while receiving; an unset or empty variable
// leaves ca_file empty.
HttpSettings archive_http_settings(std::chrono::seconds step) {
  HttpSettings s;
  s.connect_timeout = step;
  s.inactivity_timeout = step;
  if (const char* ca = std::getenv("VELMORA_ARCHIVE_CA_FILE"); ca != nullptr && *ca != '\0') {
    s.ca_file = std::filesystem::path(ca);
  }
  return s;
}

struct HttpClient::Shared {
  HttpSettings settings;
  CURLSH* share = nullptr;
  // One mutex for each libcurl lock kind, indexed by curl_lock_data, so DNS data and TLS-session
  // data lock independently.
  mutable std::mutex share_locks[CURL_LOCK_DATA_LAST];
  mutable std::mutex idle_lock;
  // Mutable because take_handle and give_back run through the const Shared that every client copy
  // holds; idle_lock guards it.
  mutable std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Pops the most recently returned handle under the lock, and curl_easy_reset clears the options
  // of the previous request while the handle keeps its connections. The lock is released before
  // curl_easy_init, so building a new handle blocks no other thread.
  CURL* take_handle() const {
    {
      std::lock_guard lock(idle_lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  // At most kIdleHandles stay idle; when four are already idle, a fifth returned handle is cleaned
  // up.
  void give_back(CURL* h) const {
    std::lock_guard lock(idle_lock);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// user is the share_locks array given as CURLSHOPT_USERDATA, and the lock kind indexes into it;
// the access mode is ignored, so shared access also locks exclusively.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(HttpSettings settings) {
  global_init();
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("cannot build the HTTP client: {}", why));
  };
  // The CA file is checked once at creation, so a bad path fails here and not at every request;
  // errno is the one set by access.
  if (settings.ca_file && ::access(settings.ca_file->c_str(), R_OK) != 0) {
    return fail(fmt::format("cannot read the CA file {}: {}", settings.ca_file->string(),
                            std::strerror(errno)));
  }
  if (has_line_break(settings.user_agent)) return fail("the user agent holds a line break");
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->share = curl_share_init();
  // Returning here destroys shared, whose destructor skips a null share.
  if (shared->share == nullptr) return fail("curl_share_init failed");
  // DNS answers and TLS sessions are shared between threads; connections are not (libcurl
  // does not support sharing them across concurrent threads): each idle handle keeps its own.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared->share_locks);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(shared));
}

const HttpSettings& HttpClient::settings() const {
  return shared_->settings;
}

std::expected<HttpExchange, std::string> HttpClient::send(const HttpRequest& request,
                                                          const ResponseReader& reader) const {
  auto ex = exchange(request, reader);
  if (!ex) return std::unexpected(std::move(ex.error().text));
  return std::move(*ex);
}

std::expected<HttpExchange, HttpFailure> HttpClient::exchange(const HttpRequest& request,
                                                              const ResponseReader& reader) const {
  const HttpSettings& s = shared_->settings;
  // Replaces each authorization header's whole value and, when the value has a space, also the
  // trimmed part after it: for "Bearer abcd1234", both that text and "abcd1234" become "***".
  auto scrubbed = [&](std::string text) {
    for (const auto& [name, value] : request.headers.lines()) {
      if (!common::iequals_ascii(name, "authorization")) continue;
      text = without_secret(std::move(text), value);
      const auto sp = value.find(' ');
      if (sp != std::string::npos) {
        text = without_secret(std::move(text), common::trim(std::string_view(value).substr(sp)));
      }
    }
    return text;
  };
  auto traced = [&](std::string outcome) {
    if (s.trace) {
      s.trace(fmt::format("{} {} -> {}", method_name(request.method), redact_url(request.url),
                          scrubbed(outcome)));
    }
  };

  auto failed = [](std::string text) { return std::unexpected(HttpFailure{std::move(text)}); };
  // Line breaks are refused before any libcurl call, because CR or LF in the address or in a
  // header would split the request's lines.
  if (has_line_break(request.url)) return failed("the request address holds a line break");
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers.lines()) {
    if (has_line_break(name) || has_line_break(value) || name.empty()) {
      curl_slist_free_all(headers);
      return failed("a request header holds a line break");
    }
    // "name;" sends a header with an empty value ("name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return failed("out of memory for request headers");
    }
    headers = next;
  }

  CURL* h = shared_->take_handle();
  if (h == nullptr) {
    curl_slist_free_all(headers);
    return failed("curl_easy_init failed");
  }
  Transfer t;
  t.reader = &reader;
  t.cancel = request.cancel;
  // libcurl writes its message into this stack buffer during curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // Less than one byte per second over inactivity_timeout seconds aborts with
  // CURLE_OPERATION_TIMEDOUT; no limit applies to the whole transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.inactivity_timeout.count()));
  if (!s.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (request.method == HttpMethod::Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Enabling progress makes libcurl call on_progress, where the cancel flag is checked.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(h);
  // The header list and the error buffer are detached before the handle can return to the pool:
  // the list is freed next, and errbuf goes out of scope when this call returns.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  // Only a handle whose transfer ended with CURLE_OK is kept for reuse.
  const bool reusable = code == CURLE_OK;
  if (reusable) {
    shared_->give_back(h);
  } else {
    curl_easy_cleanup(h);  // a broken transfer leaves nothing worth keeping
  }

  std::string error;
  if (code != CURLE_OK) {
    error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    error = scrubbed(std::move(error));
  }
  // Without a finished head the result is an HttpFailure; timed_out is set only for a libcurl
  // time-out that was not a cancel, so callers retry stalls only.
  if (!t.head_done) {
    if (t.cancelled) error = "the request was cancelled";
    traced("failed: " + error);
    return std::unexpected(HttpFailure{error.empty() ? std::string("no answer") : error,
                                       code == CURLE_OPERATION_TIMEDOUT && !t.cancelled});
  }
  HttpExchange ex;
  ex.head = std::move(t.head);
  // Stopped and cancelled are checked before the code, because a callback's refusal also makes
  // curl_easy_perform return an error code.
  if (t.stopped) {
    ex.end = BodyEnd::Stopped;
  } else if (t.cancelled) {
    ex.end = BodyEnd::Cancelled;
  } else if (code != CURLE_OK) {
    ex.end = BodyEnd::Failed;
    ex.error = error;
    ex.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    ex.short_body = code == CURLE_PARTIAL_FILE;
  }
  traced(ex.end == BodyEnd::Failed ? fmt::format("{}, body failed: {}", ex.head.status, ex.error)
                                   : std::to_string(ex.head.status));
  return ex;
}

std::expected<BufferedResponse, std::string> HttpClient::fetch(const HttpRequest& request,
                                                               std::size_t max_body) const {
  BufferedResponse out;
  ResponseReader reader;
  // A piece larger than the room left is cut, so body holds exactly max_body bytes, overflow is
  // set and reading stops, which leaves the exchange's end at Stopped.
  reader.body = [&](std::span<const std::uint8_t> piece) {
    const std::size_t room = max_body - out.body.size();
    if (piece.size() > room) {
      out.body.insert(out.body.end(), piece.begin(), piece.begin() + room);
      out.overflow = true;
      return false;
    }
    out.body.insert(out.body.end(), piece.begin(), piece.end());
    return true;
  };
  auto ex = send(request, reader);
  if (!ex) return std::unexpected(ex.error());
  out.exchange = std::move(*ex);
  return out;
}

std::string redact_url(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) {
    // Not an address we can split: keep only what comes before any query or fragment.
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  std::string_view path = parts->rest.substr(0, parts->rest.find_first_of("?#"));
  return fmt::format("{}://{}{}", parts->scheme, host_and_port(parts->authority), path);
}

std::optional<std::string> url_host(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string_view hp = host_and_port(parts->authority);
  std::string_view host;
  // A bracketed IPv6 host such as "[::1]:8443" gives "::1"; otherwise the host is the text before
  // the first ':', and an empty host or a missing ']' gives none.
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, hp.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool is_https_url(std::string_view url) {
  return url.size() > 8 && common::iequals_ascii(url.substr(0, 8), "https://") &&
         url_host(url).has_value();
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    // The search resumes after the inserted "***", so a replacement is never scanned again.
    at += 3;
  }
  return text;
}

std::string bearer_header_value(std::string_view credential) {
  return fmt::format("Bearer {}", credential);
}

}  // namespace velmora::download
