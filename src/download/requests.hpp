#pragma once
// The requests of the archive server: the catalogue ("/manifest.json"), one symbol's entry, the
// HEAD probe of an archive, the ranged fetch of an archive's head (header and day table), and
// the typed refusals every caller sees. All requests block the calling thread; nothing here
// writes to disk or retries.
//
// Every request carries "authorization: Bearer {credential}". Addresses are the base address
// with every trailing '/' removed, then "/", then the path with every leading '/' removed.
// Every answer's body is read with a cap: the catalogue up to kMaxCatalogueBytes, an archive
// head up to the bytes asked for, an error body up to kMaxErrorBodyBytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "download/http_client.hpp"

namespace velmora::download {

// Largest archive the client accepts (64 GiB; exactly 64 GiB is allowed).
inline constexpr std::uint64_t kMaxArchiveBytes = 68'719'476'736;
// A catalogue of thousands of archives stays far below this.
inline constexpr std::size_t kMaxCatalogueBytes = 16 * 1024 * 1024;
// Only the first 200 characters of an error body are ever shown.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
inline constexpr std::size_t kSnippetChars = 200;

// One server archive of the catalogue.
struct ManifestEntry {
  std::string symbol;
  std::string file;  // path on the server, relative to the base address
  std::string format;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> first_day;  // "%Y-%m-%d"
  std::optional<std::string> last_day;
  std::optional<std::string> certified_through;
  std::optional<std::string> baseline_sha256;
  std::string mtime_utc;  // absent: empty; null is refused
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::string schema;
  std::string generated_at;
  std::uint64_t lag_days = 0;
  std::optional<std::string> note;
  std::vector<ManifestEntry> archives;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto describe(std::type_identity<ManifestEntry>) {
  using R = ManifestEntry;
  return json::record<R>("ManifestEntry", json::member("symbol", &R::symbol),
                         json::member("file", &R::file), json::member("format", &R::format),
                         json::member("bytes", &R::bytes), json::member("sha256", &R::sha256),
                         json::member("first_day", &R::first_day, json::kDefault),
                         json::member("last_day", &R::last_day, json::kDefault),
                         json::member("certified_through", &R::certified_through, json::kDefault),
                         json::member("baseline_sha256", &R::baseline_sha256, json::kDefault),
                         json::member("mtime_utc", &R::mtime_utc, json::kDefault));
}

constexpr auto describe(std::type_identity<Manifest>) {
  using R = Manifest;
  return json::record<R>(
      "Manifest", json::member("schema", &R::schema),
      json::member("generated_at", &R::generated_at), json::member("lag_days", &R::lag_days),
      json::member("note", &R::note, json::kDefault), json::member("archives", &R::archives));
}

// Reads a catalogue document: unknown keys are skipped; a repeated or missing required key, a
// wrong type or anything but white space after the object fails with the reader's message.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view text);

// Why an in-place update fell back to a full download, or why a ranged request was not served.
enum class UpdateFallbackReason : std::uint8_t {
  LocalHeaderUnusable = 0,
  LayoutNotAppendable = 1,
  ServerIgnoredRange = 2,
  RangeResponseMismatch = 3,
  TransferError = 4,
  HeaderChanged = 5,
  DigestMismatch = 6,
  StructureVerifyFailed = 7,
  ServerError = 8,
};
inline constexpr std::uint8_t kNoFallbackCode = 255;
std::string_view fallback_reason_name(UpdateFallbackReason reason);  // "server_ignored_range", ...
// The reason of a code 0..8; none for any other code (255 means none).
std::optional<UpdateFallbackReason> fallback_reason_of_code(std::uint8_t code);

// The failure of the catalogue request.
struct ManifestFetchError {
  enum class Kind : std::uint8_t {
    CredentialRejected,  // 401; text "HTTP 401: {snippet}"
    AccessDenied,        // 403; gate
    RateLimited,         // 429; retry_after (0: not given)
    StatusError,         // any other status outside 200-299; status and text (the snippet)
    Transport,           // no answer, or the body of a 2xx answer could not be read; text
    Malformed,           // a 2xx body that is no catalogue; text "{reader message} ({n} bytes)"
  };
  Kind kind = Kind::Transport;
  std::string text;
  std::string gate;
  std::uint64_t retry_after = 0;
  std::uint16_t status = 0;
  friend bool operator==(const ManifestFetchError&, const ManifestFetchError&) = default;
};

// The failure of an archive transfer or head fetch (tags 0 to 4).
struct ArchiveFetchError {
  enum class Kind : std::uint8_t {
    CredentialRejected = 0,
    AccessDenied = 1,  // gate
    RateLimited = 2,   // retry_after
    UpdateFailed = 3,  // reason
    Other = 4,         // message
  };
  Kind kind = Kind::Other;
  std::string gate;
  std::uint64_t retry_after = 0;
  UpdateFallbackReason reason = UpdateFallbackReason::ServerError;
  std::string message;

  static ArchiveFetchError of(Kind kind) {
    ArchiveFetchError e;
    e.kind = kind;
    return e;
  }
  static ArchiveFetchError credential_rejected() { return of(Kind::CredentialRejected); }
  static ArchiveFetchError access_denied(std::string gate) {
    ArchiveFetchError e = of(Kind::AccessDenied);
    e.gate = std::move(gate);
    return e;
  }
  static ArchiveFetchError rate_limited(std::uint64_t seconds) {
    ArchiveFetchError e = of(Kind::RateLimited);
    e.retry_after = seconds;
    return e;
  }
  static ArchiveFetchError update_failed(UpdateFallbackReason reason) {
    ArchiveFetchError e = of(Kind::UpdateFailed);
    e.reason = reason;
    return e;
  }
  static ArchiveFetchError other(std::string message) {
    ArchiveFetchError e = of(Kind::Other);
    e.message = std::move(message);
    return e;
  }
  friend bool operator==(const ArchiveFetchError&, const ArchiveFetchError&) = default;
};

// The technical description of a fetch failure ("archive access denied (HTTP 403: rate)", ...).
std::string compose_fetch_failure_text(const ArchiveFetchError& error);

// What a HEAD probe learnt; either part may be missing.
struct ArchiveHeadInfo {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> validator;  // sent later in "if-range"
  friend bool operator==(const ArchiveHeadInfo&, const ArchiveHeadInfo&) = default;
};

// The result of a prefix fetch: the bytes, a refusal the user must see, or a reason that only
// says the server would not serve the range now.
using ArchivePrefixOutcome =
    std::variant<std::vector<std::uint8_t>, ArchiveFetchError, UpdateFallbackReason>;

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t total = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The process-wide client of catalogue and server-head requests (30 s on each blocking step),
// made on first use; the error when it cannot be made.
[[nodiscard]] std::expected<HttpClient, std::string> catalogue_client();

// "{base}/{path}" with the trailing '/' of the base and the leading '/' of the path removed.
std::string archive_address(std::string_view base, std::string_view path);

// Catalogue request with the given client, or with catalogue_client().
[[nodiscard]] std::expected<Manifest, ManifestFetchError> fetch_archive_manifest(
    const HttpClient& client, std::string_view base, std::string_view credential);
[[nodiscard]] std::expected<Manifest, ManifestFetchError> fetch_archive_manifest(
    std::string_view base, std::string_view credential);

// The first entry whose symbol equals `symbol` ignoring ASCII case; none when there is none or
// the catalogue cannot be fetched.
std::optional<ManifestEntry> find_manifest_entry(const HttpClient& client, std::string_view base,
                                                 std::string_view credential,
                                                 std::string_view symbol);
std::optional<ManifestEntry> find_manifest_entry(std::string_view base, std::string_view credential,
                                                 std::string_view symbol);

// None when both entries name the same archive (bytes, sha256 ignoring case, first_day,
// last_day, file); otherwise a copy of `now`.
std::optional<ManifestEntry> catalogue_entry_changed(const ManifestEntry& before,
                                                     const ManifestEntry& now);

// Archive day number of a "%Y-%m-%d" date (days before 1970 give 0); none when not such a date.
std::optional<std::uint32_t> parse_catalog_day(const std::optional<std::string>& text);

// HEAD probe; never fails: any problem gives none.
std::optional<ArchiveHeadInfo> probe_archive_head_request(const HttpClient& client,
                                                          const std::string& url,
                                                          std::string_view credential);

// Bytes 0..end of an archive, with "if-range" when a validator is given. Nothing is sent when
// the cancel flag is raised ("archive download cancelled").
ArchivePrefixOutcome fetch_archive_prefix(const HttpClient& client, const std::string& url,
                                          std::string_view credential,
                                          const std::optional<std::string>& validator,
                                          std::uint64_t end, std::uint64_t expected_total);

// Last byte index of the head of an archive whose first day is `first_day`.
constexpr std::uint64_t server_head_end(std::uint32_t first_day) {
  return 19 + 8 * (47'847 - std::uint64_t{first_day});
}

// The head (header and day table from first_day through 2100-12-31) of an entry's archive.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ArchiveFetchError> fetch_server_head(
    const HttpClient& client, std::string_view base, std::string_view credential,
    const ManifestEntry& entry);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ArchiveFetchError> fetch_server_head(
    std::string_view base, std::string_view credential, const ManifestEntry& entry);

// 401, 403 and 429 as their refusals; any other status as "archive download returned HTTP {}".
ArchiveFetchError map_archive_http_failure(int status, const HttpHeaders& headers);
// "path", "rate", "scope", "denied", "volume", "concurrency" or "unknown" from "x-zelk-gate".
std::string classify_gate_header(const HttpHeaders& headers);
// Whole seconds of "retry-after"; 0 when absent or not a plain number (an HTTP date included).
std::uint64_t read_retry_after(const HttpHeaders& headers);
// The first 200 characters of an error body, trimmed; "(body unreadable: {})" when the body
// could not be read. A `secret` found in the body is replaced by "***" first.
std::string error_body_snippet(const BufferedResponse& response, std::string_view secret = {});

std::optional<std::uint64_t> content_range_start(const HttpHeaders& headers);
std::optional<ContentRange> parse_content_range(const HttpHeaders& headers);

}  // namespace velmora::download
