/*
 * Checks the calendar server's manifest and describes sync failures and results.
 * parse_calendar_manifest reads the manifest from JSON, and validate_calendar_manifest then checks
 * its fields in turn, answering the first failure as an InvalidManifest error. read_gate_headers
 * turns a refused HTTP answer into a CalendarSyncError, which kind_code, message and text render.
 * result_from_provenance fills a sync result from a stored provenance record.
 */
#include "calendar/manifest.hpp"

#include <fmt/format.h>

#include "calendar/time_text.hpp"
#include "download/requests.hpp"

namespace velmora::calendar {

namespace {

// The text must be exactly 64 characters from 0-9 and a-f, so any uppercase hex digit fails.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

CalendarSyncError invalid_manifest(std::string detail) {
  return CalendarSyncError::of(CalendarSyncError::Kind::InvalidManifest, std::move(detail));
}

}  // namespace

std::expected<CalendarManifest, std::string> parse_calendar_manifest(std::string_view text) {
  return json::from_text<CalendarManifest>(text);
}

// Manifest and payload failures share the "integrity" code, and other HTTP statuses share "other"
// with install failures. Cases that break fall to the return after the switch, which also covers a
// value outside the enumerators.
std::string_view CalendarSyncError::kind_code() const {
  switch (kind) {
    case Kind::CredentialRejected:
      return "credential_rejected";
    case Kind::AccessDenied:
      return "access_denied";
    case Kind::RateLimited:
      return "rate_limited";
    case Kind::Network:
      return "network";
    case Kind::InvalidManifest:
    case Kind::PayloadRejected:
      return "integrity";
    case Kind::HttpStatus:
    case Kind::InstallFailed:
      break;
  }
  return "other";
}

std::string CalendarSyncError::message() const {
  switch (kind) {
    case Kind::CredentialRejected:
      return "the server rejected the calendar credential (HTTP 401)";
    case Kind::AccessDenied:
      return fmt::format("the server refused the calendar (HTTP 403: {})", detail);
    case Kind::RateLimited:
      // With retry_after 0 the message leaves out the delay.
      if (retry_after > 0) {
        return fmt::format(
            "the server rate limited the calendar request (HTTP 429); retry after {} seconds",
            retry_after);
      }
      return "the server rate limited the calendar request (HTTP 429)";
    case Kind::HttpStatus:
      return fmt::format("the server answered the calendar request with HTTP {}", status);
    case Kind::Network:
      return fmt::format("the calendar request could not reach the server: {}", detail);
    case Kind::InvalidManifest:
      return fmt::format("the calendar manifest is not valid: {}", detail);
    case Kind::PayloadRejected:
      return fmt::format("the calendar payload failed verification: {}", detail);
    case Kind::InstallFailed:
      break;
  }
  return fmt::format("the calendar could not be installed: {}", detail);
}

// The kind code and the message joined by "|", as in "network|the calendar request could not reach
// the server: " followed by the detail.
std::string CalendarSyncError::text() const {
  return fmt::format("{}|{}", kind_code(), message());
}

// Checks run in this order, and only the first failure is returned: a manifest with a wrong schema
// and a bad digest reports only the schema.
std::expected<CalendarManifest, CalendarSyncError> validate_calendar_manifest(CalendarManifest m) {
  if (m.schema != kManifestSchema) {
    return std::unexpected(invalid_manifest(
        fmt::format("expected schema \"{}\", got \"{}\"", kManifestSchema, m.schema)));
  }
  if (m.file != kMasterFileName) {
    return std::unexpected(
        invalid_manifest(fmt::format("unexpected file {}; expected {}", m.file, kMasterFileName)));
  }
  if (m.bytes < 1 || m.bytes > kMaxMasterBytes) {
    return std::unexpected(
        invalid_manifest(fmt::format("declared payload {} bytes is out of range", m.bytes)));
  }
  if (!is_lower_hex_digest(m.sha256) || !is_lower_hex_digest(m.json_sha256)) {
    return std::unexpected(invalid_manifest("sha256 digests must be 64 lowercase hex characters"));
  }
  if (m.rows < 1 || m.rows > kMaxManifestRows) {
    return std::unexpected(
        invalid_manifest(fmt::format("declared rows {} is out of range", m.rows)));
  }
  if (!parse_utc_stamp_ms(m.generated_at)) {
    return std::unexpected(invalid_manifest(
        fmt::format("generated_at {} is not a UTC ISO timestamp", m.generated_at)));
  }
  // The times must form a range: first 100 with last 50 is refused, while first equal to last is
  // allowed. The last actual time must then lie between 0 and the last time.
  if (m.first_time_msc < 0 || m.last_time_msc < m.first_time_msc) {
    return std::unexpected(invalid_manifest("first_time_msc / last_time_msc are inconsistent"));
  }
  if (m.last_actual_time_msc < 0 || m.last_actual_time_msc > m.last_time_msc) {
    return std::unexpected(invalid_manifest("last_actual_time_msc is out of range"));
  }
  return m;
}

// Every status other than 401, 403 or 429, including a 2xx, becomes HttpStatus, with the number
// kept in 16 bits.
CalendarSyncError read_gate_headers(int status, const download::HttpHeaders& headers) {
  switch (status) {
    case 401:
      return CalendarSyncError::of(CalendarSyncError::Kind::CredentialRejected);
    case 403:
      return CalendarSyncError::of(CalendarSyncError::Kind::AccessDenied,
                                   download::classify_gate_header(headers));
    case 429: {
      CalendarSyncError e = CalendarSyncError::of(CalendarSyncError::Kind::RateLimited);
      e.retry_after = download::read_retry_after(headers);
      return e;
    }
    default: {
      CalendarSyncError e = CalendarSyncError::of(CalendarSyncError::Kind::HttpStatus);
      e.status = static_cast<std::uint16_t>(status);
      return e;
    }
  }
}

// "SkippedSessionRunning" is also the name given to any value outside the listed enumerators.
std::string_view calendar_sync_status_name(CalendarSyncStatus status) {
  switch (status) {
    case CalendarSyncStatus::Updated:
      return "Updated";
    case CalendarSyncStatus::AlreadyCurrent:
      return "AlreadyCurrent";
    case CalendarSyncStatus::SkippedSessionRunning:
      break;
  }
  return "SkippedSessionRunning";
}

// Without provenance only the status is set and the other fields keep their defaults. A record
// lacking last_actual_time_msc or source_generated_at gives 0 or empty text.
CalendarSyncResult result_from_provenance(CalendarSyncStatus status,
                                          const std::optional<CalendarProvenance>& provenance) {
  CalendarSyncResult r;
  r.status = status;
  if (provenance) {
    r.rows = provenance->master_event_count;
    r.first_time_msc = provenance->earliest_event_msc;
    r.last_time_msc = provenance->latest_event_msc;
    r.last_actual_time_msc = provenance->last_actual_time_msc.value_or(0);
    r.generated_at = provenance->source_generated_at.value_or("");
  }
  return r;
}

}  // namespace velmora::calendar
