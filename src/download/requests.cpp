/*
 * Issues the archive server's HTTP requests and interprets their answers. It fetches the catalogue
 * with a status-dependent body limit, probes an archive with HEAD for its length and an If-Range
 * validator, and fetches the server head through a strictly checked ranged prefix request. Status
 * codes, Retry-After, the gate header and Content-Range become typed errors (`ManifestFetchError`,
 * `ArchiveFetchError`) or `UpdateFallbackReason` values. Functions without a client argument use
 * one shared client, created once on first use.
 */
#include "download/requests.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "archive/head_checks.hpp"
#include "common/text.hpp"
#include "download/job_state.hpp"

namespace velmora::download {

namespace {

// Indexed by the numeric value of `UpdateFallbackReason`, so the order must follow the enum's and
// the count of nine bounds the valid codes.
constexpr std::array<std::string_view, 9> kReasonNames = {
    "local_header_unusable",   "layout_not_appendable",   "server_ignored_range",
    "range_response_mismatch", "transfer_error",          "header_changed",
    "digest_mismatch",         "structure_verify_failed", "server_error"};

// Accepts bytes 32 to 126, plus tab only when `tab_allowed`; an empty text passes.
bool printable_ascii(std::string_view text, bool tab_allowed) {
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 32 || u > 126) && !(tab_allowed && u == '\t')) return false;
  }
  return true;
}

// A decimal u64 with an optional leading '+', after trimming white space; nothing else.
std::optional<std::uint64_t> plain_u64(std::string_view text) {
  text = common::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Overflow guard. Example: value 1844674407370955161 with digit 5 gives exactly UINT64_MAX and
    // is accepted; with digit 6 it is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The part of a Content-Range value after "bytes ", when the value passes the common rules.
std::optional<std::string_view> content_range_rest(const HttpHeaders& headers) {
  // The "bytes " prefix must match exactly, including case; tabs are allowed inside the value.
  const auto value = headers.get("content-range");
  if (!value || !printable_ascii(*value, true) || value->size() < 6 ||
      !value->starts_with("bytes ")) {
    return std::nullopt;
  }
  return value->substr(6);
}

HttpHeaders bearer_headers(std::string_view credential) {
  HttpHeaders h;
  h.add("authorization", bearer_header_value(credential));
  return h;
}

ManifestFetchError manifest_error(ManifestFetchError::Kind kind, std::string text) {
  ManifestFetchError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  return json::from_text<Manifest>(text);
}

// The reason is cast directly to an index, so it must be one of the enum's values.
std::string_view fallback_reason_name(UpdateFallbackReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

// Codes 0 to 8 map to reasons; any higher code yields nullopt.
std::optional<UpdateFallbackReason> fallback_reason_of_code(std::uint8_t code) {
  if (code >= kReasonNames.size()) return std::nullopt;
  return static_cast<UpdateFallbackReason>(code);
}

// Known kinds get fixed wording; `Other` returns the error's own message.
std::string compose_fetch_failure_text(const ArchiveFetchError& error) {
  switch (error.kind) {
    case ArchiveFetchError::Kind::CredentialRejected:
      return "archive download rejected the credential (HTTP 401)";
    case ArchiveFetchError::Kind::AccessDenied:
      return fmt::format("archive access denied (HTTP 403: {})", error.gate);
    case ArchiveFetchError::Kind::RateLimited:
      if (error.retry_after > 0) {
        return fmt::format("archive rate limited (HTTP 429); retry after {} seconds",
                           error.retry_after);
      }
      return "archive rate limited (HTTP 429)";
    case ArchiveFetchError::Kind::UpdateFailed:
      return fmt::format(
          "The update could not be completed ({}); nothing was changed, try again later",
          fallback_reason_name(error.reason));
    case ArchiveFetchError::Kind::Other:
      break;
  }
  return error.message;
}

// The client is built only once. A creation failure is kept as well, so every later call reports
// the same error without retrying.
std::expected<HttpClient, std::string> catalogue_client() {
  static std::once_flag once;
  static std::expected<HttpClient, std::string> client = std::unexpected(std::string());
  std::call_once(once, [] { client = HttpClient::create(archive_http_settings()); });
  return client;
}

// Trailing slashes on `base` and leading slashes on `path` are dropped, so "a/" and "/b" join as
// "a/b".
std::string archive_address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

std::expected<Manifest, ManifestFetchError> fetch_archive_manifest(const HttpClient& client,
                                                                   std::string_view base,
                                                                   std::string_view credential) {
  HttpRequest req;
  req.url = archive_address(base, "manifest.json");
  req.headers = bearer_headers(credential);
  req.headers.add("accept-encoding", "identity");
  // The body limit depends on the status: a catalogue may be large, an error body is only
  // ever shown by its first characters.
  int status = 0;
  BufferedResponse got;
  // The limit starts at the error-body size and is raised to the catalogue size only for a 2xx
  // status.
  std::size_t limit = kMaxErrorBodyBytes;
  ResponseReader reader;
  reader.head = [&](const ResponseHead& head) {
    status = head.status;
    if (status == 429 || status == 403) return false;  // the body is not read
    if (status >= 200 && status <= 299) limit = kMaxCatalogueBytes;
    return true;
  };
  reader.body = [&](std::span<const std::uint8_t> piece) {
    // A piece that overflows is cut to fill the limit exactly, `overflow` is set, and the transfer
    // stops.
    const std::size_t room = limit - got.body.size();
    if (piece.size() > room) {
      got.body.insert(got.body.end(), piece.begin(), piece.begin() + room);
      got.overflow = true;
      return false;
    }
    got.body.insert(got.body.end(), piece.begin(), piece.end());
    return true;
  };
  auto ex = client.send(req, reader);
  if (!ex) return std::unexpected(manifest_error(ManifestFetchError::Kind::Transport, ex.error()));
  got.exchange = std::move(*ex);
  const HttpHeaders& headers = got.exchange.head.headers;
  if (status == 429) {
    ManifestFetchError e = manifest_error(ManifestFetchError::Kind::RateLimited, {});
    e.retry_after = read_retry_after(headers);
    return std::unexpected(e);
  }
  if (status == 403) {
    ManifestFetchError e = manifest_error(ManifestFetchError::Kind::AccessDenied, {});
    e.gate = classify_gate_header(headers);
    return std::unexpected(e);
  }
  // A server that echoes the request in its error page must not put the credential on screen.
  if (status == 401) {
    return std::unexpected(manifest_error(ManifestFetchError::Kind::CredentialRejected,
                                          "HTTP 401: " + error_body_snippet(got, credential)));
  }
  if (status < 200 || status > 299) {
    ManifestFetchError e =
        manifest_error(ManifestFetchError::Kind::StatusError, error_body_snippet(got, credential));
    e.status = static_cast<std::uint16_t>(status);
    return std::unexpected(e);
  }
  // The body end is checked only after every status case, so an error status wins over a broken
  // body.
  if (got.exchange.end == BodyEnd::Failed || got.exchange.end == BodyEnd::Cancelled) {
    return std::unexpected(manifest_error(
        ManifestFetchError::Kind::Transport,
        got.exchange.end == BodyEnd::Failed ? got.exchange.error : "the request was cancelled"));
  }
  if (got.overflow) {
    return std::unexpected(manifest_error(
        ManifestFetchError::Kind::Malformed,
        fmt::format("the catalogue is larger than the limit of {} bytes", kMaxCatalogueBytes)));
  }
  // Only a complete body within the limit reaches the parser; a parse error reports the body's
  // size.
  const std::string_view text(reinterpret_cast<const char*>(got.body.data()), got.body.size());
  auto manifest = read_manifest(text);
  if (!manifest) {
    return std::unexpected(
        manifest_error(ManifestFetchError::Kind::Malformed,
                       fmt::format("{} ({} bytes)", manifest.error(), got.body.size())));
  }
  return std::move(*manifest);
}

std::expected<Manifest, ManifestFetchError> fetch_archive_manifest(std::string_view base,
                                                                   std::string_view credential) {
  auto client = catalogue_client();
  if (!client) {
    return std::unexpected(manifest_error(ManifestFetchError::Kind::Transport, client.error()));
  }
  return fetch_archive_manifest(*client, base, credential);
}

std::optional<ManifestEntry> find_manifest_entry(const HttpClient& client, std::string_view base,
                                                 std::string_view credential,
                                                 std::string_view symbol) {
  // Any failure in the catalogue fetch becomes nullopt, and its cause is lost; the first entry
  // whose symbol matches without case is returned.
  auto manifest = fetch_archive_manifest(client, base, credential);
  if (!manifest) return std::nullopt;
  for (auto& e : manifest->archives) {
    if (common::iequals_ascii(e.symbol, symbol)) return std::move(e);
  }
  return std::nullopt;
}

std::optional<ManifestEntry> find_manifest_entry(std::string_view base, std::string_view credential,
                                                 std::string_view symbol) {
  auto client = catalogue_client();
  if (!client) return std::nullopt;
  return find_manifest_entry(*client, base, credential, symbol);
}

// Returns the new entry when size, digest (compared without case), first or last day, or file name
// differ, and nullopt otherwise.
std::optional<ManifestEntry> catalogue_entry_changed(const ManifestEntry& before,
                                                     const ManifestEntry& now) {
  const bool same = before.bytes == now.bytes && common::iequals_ascii(before.sha256, now.sha256) &&
                    before.first_day == now.first_day && before.last_day == now.last_day &&
                    before.file == now.file;
  if (same) return std::nullopt;
  return now;
}

std::optional<std::uint32_t> parse_catalog_day(const std::optional<std::string>& text) {
  return archive::manifest_day(text);
}

std::optional<ArchiveHeadInfo> probe_archive_head_request(const HttpClient& client,
                                                          const std::string& url,
                                                          std::string_view credential) {
  HttpRequest req;
  req.method = HttpMethod::Head;
  req.url = url;
  req.headers = bearer_headers(credential);
  auto ex = client.send(req, ResponseReader{});
  // A transport failure or a non-2xx status gives nullopt.
  if (!ex || ex->head.status < 200 || ex->head.status > 299) return std::nullopt;
  const HttpHeaders& h = ex->head.headers;
  ArchiveHeadInfo info;
  // The length is set only when the header is printable and plain decimal.
  if (const auto len = h.get("content-length"); len && printable_ascii(*len, false)) {
    info.content_length = plain_u64(*len);
  }
  // A strong ETag becomes the validator. A weak one ("W/") gives no validator at all, because
  // Last-Modified is consulted only when there is no ETag header.
  if (const auto etag = h.get("etag")) {
    const std::string_view v = common::trim(*etag);
    const bool weak = v.size() >= 2 && (v[0] == 'W' || v[0] == 'w') && v[1] == '/';
    if (printable_ascii(*etag, false) && !v.empty() && !weak) info.validator = std::string(v);
  } else if (const auto lm = h.get("last-modified")) {
    const std::string_view v = common::trim(*lm);
    if (printable_ascii(*lm, false) && !v.empty()) info.validator = std::string(v);
  }
  return info;
}

ArchivePrefixOutcome fetch_archive_prefix(const HttpClient& client, const std::string& url,
                                          std::string_view credential,
                                          const std::optional<std::string>& validator,
                                          std::uint64_t end, std::uint64_t expected_total) {
  // A cancel set before the request returns at once, without sending.
  if (archive_cancel_flag().load()) {
    return ArchiveFetchError::other("archive download cancelled");
  }
  HttpRequest req;
  req.url = url;
  req.headers = bearer_headers(credential);
  req.headers.add("range", fmt::format("bytes={}-{}", 0, end));
  if (validator) req.headers.add("if-range", *validator);

  std::optional<ArchivePrefixOutcome> decided;  // decided from the head alone
  std::vector<std::uint8_t> body;
  bool overlong = false;
  ResponseReader reader;
  reader.head = [&](const ResponseHead& head) {
    const int s = head.status;
    if (s == 401 || s == 403 || s == 429) {
      decided = map_archive_http_failure(s, head.headers);
      return false;
    }
    if (s != 206) {
      // Any other non-206 answer below 500, such as a 200 with the whole file, means the range was
      // ignored; 5xx is a server error.
      decided =
          s < 500 ? UpdateFallbackReason::ServerIgnoredRange : UpdateFallbackReason::ServerError;
      return false;
    }
    const auto range = parse_content_range(head.headers);
    // The answer must cover exactly bytes 0 to `end` of a file of `expected_total` bytes.
    if (!range || range->start != 0 || range->end != end || range->total != expected_total) {
      decided = UpdateFallbackReason::RangeResponseMismatch;
      return false;
    }
    return true;
  };
  reader.body = [&](std::span<const std::uint8_t> piece) {
    // Never more than the bytes asked for: an overlong answer is refused, not stored.
    if (piece.size() > end + 1 - body.size()) {
      overlong = true;
      return false;
    }
    body.insert(body.end(), piece.begin(), piece.end());
    return true;
  };
  auto ex = client.send(req, reader);
  // A transport failure yields a reason rather than an error.
  if (!ex) return UpdateFallbackReason::ServerError;
  if (decided) return std::move(*decided);
  if (overlong) return UpdateFallbackReason::RangeResponseMismatch;
  if (ex->end != BodyEnd::Complete) return UpdateFallbackReason::TransferError;
  // A complete body must hold exactly end + 1 bytes; a shorter one is a mismatch.
  if (body.size() != end + 1) return UpdateFallbackReason::RangeResponseMismatch;
  return body;
}

std::expected<std::vector<std::uint8_t>, ArchiveFetchError> fetch_server_head(
    const HttpClient& client, std::string_view base, std::string_view credential,
    const ManifestEntry& entry) {
  // Rejects a zero size and sizes above the cap before any request, then requires a parseable
  // first day.
  if (entry.bytes == 0)
    return std::unexpected(ArchiveFetchError::other("archive entry declares zero bytes"));
  if (entry.bytes > kMaxArchiveBytes) {
    return std::unexpected(ArchiveFetchError::other(
        fmt::format("archive entry declares {} bytes, above the sanity cap of {} bytes (64 GiB)",
                    entry.bytes, kMaxArchiveBytes)));
  }
  const auto first = parse_catalog_day(entry.first_day);
  if (!first) {
    return std::unexpected(ArchiveFetchError::other(
        "manifest first_day missing: start-year install requires manifest first day"));
  }
  // Days past the table's last day have no head; asking for one would underflow.
  const std::uint64_t end = *first > 47'846 ? 19 : server_head_end(*first);
  // No validator is sent for the head, and the total must equal the catalogue's byte count.
  auto outcome = fetch_archive_prefix(client, archive_address(base, entry.file), credential,
                                      std::nullopt, end, entry.bytes);
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&outcome)) return std::move(*bytes);
  if (auto* error = std::get_if<ArchiveFetchError>(&outcome)) return std::unexpected(*error);
  // Fallback reasons are turned into an `Other` error that names the reason.
  return std::unexpected(ArchiveFetchError::other(
      fmt::format("archive region fetch abandoned: head range surprise ({})",
                  fallback_reason_name(std::get<UpdateFallbackReason>(outcome)))));
}

std::expected<std::vector<std::uint8_t>, ArchiveFetchError> fetch_server_head(
    std::string_view base, std::string_view credential, const ManifestEntry& entry) {
  auto client = catalogue_client();
  if (!client) {
    return std::unexpected(
        ArchiveFetchError::other(fmt::format("cannot build the HTTP client: {}", client.error())));
  }
  return fetch_server_head(*client, base, credential, entry);
}

// Statuses other than 401, 403 and 429 become `Other` errors naming the status.
ArchiveFetchError map_archive_http_failure(int status, const HttpHeaders& headers) {
  switch (status) {
    case 401:
      return ArchiveFetchError::credential_rejected();
    case 403:
      return ArchiveFetchError::access_denied(classify_gate_header(headers));
    case 429:
      return ArchiveFetchError::rate_limited(read_retry_after(headers));
    default:
      return ArchiveFetchError::other(fmt::format("archive download returned HTTP {}", status));
  }
}

// The header value is trimmed and lower-cased, then accepted only if it is one of six known words;
// anything else, or a missing or unprintable value, is "unknown".
std::string classify_gate_header(const HttpHeaders& headers) {
  const auto value = headers.get("x-zelk-gate");
  if (!value || !printable_ascii(*value, true)) return "unknown";
  const std::string word = common::to_lower_ascii(common::trim(*value));
  for (const std::string_view known :
       {"path", "rate", "scope", "denied", "volume", "concurrency"}) {
    if (word == known) return word;
  }
  return "unknown";
}

// Only delta seconds are understood; an HTTP date or any other form gives 0, which means no hint.
std::uint64_t read_retry_after(const HttpHeaders& headers) {
  const auto value = headers.get("retry-after");
  if (!value || !printable_ascii(*value, false)) return 0;
  return plain_u64(*value).value_or(0);
}

// The secret is stripped before the trimmed text is cut to `kSnippetChars`, so no part of it
// survives truncation.
std::string error_body_snippet(const BufferedResponse& response, std::string_view secret) {
  if (response.exchange.end == BodyEnd::Failed) {
    return fmt::format("(body unreadable: {})", response.exchange.error);
  }
  const std::string text = without_secret(
      common::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(response.body.data()),
                                             response.body.size())),
      secret);
  return std::string(common::cut_scalars(common::trim(text), kSnippetChars));
}

// Lenient: only the start is parsed, and neither a dash nor a slash is required, so "bytes
// 100-199/1000" and "bytes 100" both give 100.
std::optional<std::uint64_t> content_range_start(const HttpHeaders& headers) {
  const auto rest = content_range_rest(headers);
  if (!rest) return std::nullopt;
  std::string_view left = rest->substr(0, rest->find('/'));
  return plain_u64(left.substr(0, left.find('-')));
}

std::optional<ContentRange> parse_content_range(const HttpHeaders& headers) {
  const auto rest = content_range_rest(headers);
  if (!rest) return std::nullopt;
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view left = rest->substr(0, slash);
  const auto dash = left.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = plain_u64(left.substr(0, dash));
  const auto end = plain_u64(left.substr(dash + 1));
  const auto total = plain_u64(rest->substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

}  // namespace velmora::download
