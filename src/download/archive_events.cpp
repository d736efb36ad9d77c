/*
 * Turns archive job progress and failures into what the Workstation is sent. Each progress event
 * becomes one compact JSON object in serialize_archive_progress, and ArchiveEventSink hands it to
 * its send callback. Failures arrive in two forms: free text, which the ordered substring table
 * sorts into an error kind, or typed fetch and catalogue errors, which map straight onto a kind.
 * Each kind has one machine name, written as the "kind" of a failed event, and one user sentence;
 * both sit in the kind table, indexed by the enum value.
 */
#include "download/archive_events.hpp"

#include <array>
#include <type_traits>

#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "download/job_state.hpp"

namespace velmora::download {

namespace {

// One row per error kind: `name` is the token written in a failed event's "kind" field and in job
// outcome text, and `text` is the sentence shown to the user.
struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Rows are looked up by the enum's numeric value, so their order must match ArchiveErrorKind, from
// CredentialRejected at 0 to Other at 9; a value past the end makes `at` throw.
constexpr std::array<KindInfo, 10> kKinds{{
    {"credential_rejected",
     "The archive server did not accept the access credential. Check the archive connection "
     "settings, then try again."},
    {"network", "The archive server could not be reached. Check the connection and try again."},
    {"integrity",
     "The downloaded file did not match the server's description and was not installed. Try "
     "again in a few minutes."},
    {"disk_space", "There is not enough free disk space for this archive."},
    {"busy", "Another archive transfer is already running."},
    {"refused", "This archive can not be installed."},
    {"access_denied",
     "The archive server refused this download. Check that your access includes this archive, "
     "or try another one."},
    {"rate_limited", "Too many download requests. Wait a moment and try again."},
    {"in_use",
     "This archive is open in a running simulation. Close the simulation, then try again."},
    {"other", "The archive job did not finish. Try again."},
}};

// A lowercase substring, and the kind that a failure text containing it belongs to.
struct Rule {
  std::string_view needle;
  ArchiveErrorKind kind;
};

using K = ArchiveErrorKind;
// The rules are searched in order and the first needle found wins, so specific phrases sit ahead
// of broad ones. For "cannot extend staging: connection reset", the disk-space rule matches before
// "connect" or "reset" is reached, giving DiskSpace. Needles must stay lowercase because they are
// matched against a lowercased copy of the text.
constexpr std::array<Rule, 38> kRules{{
    {"401", K::CredentialRejected},
    {"credential", K::CredentialRejected},
    {"zero bytes", K::Refused},
    {"sanity cap", K::Refused},
    {"declares a different size", K::Refused},
    {"start year", K::Refused},
    {"first_day", K::Refused},
    {"first day", K::Refused},
    {"insufficient disk space", K::DiskSpace},
    {"disk space check failed", K::DiskSpace},
    {"pre-allocate", K::DiskSpace},
    {"cannot extend staging", K::DiskSpace},
    {"cannot sync staging", K::DiskSpace},
    {"sha256", K::Integrity},
    {"crc32", K::Integrity},
    {"archive:", K::Integrity},
    {"archive open failed", K::Integrity},
    {"cannot open archive", K::Integrity},
    {"cannot stat archive", K::Integrity},
    {"cannot read archive", K::Integrity},
    {"truncated", K::Integrity},
    {"bad magic", K::Integrity},
    {"unsupported version", K::Integrity},
    {"day index", K::Integrity},
    {"fails to inflate", K::Integrity},
    {"more bytes than the manifest", K::Integrity},
    // A body longer than the range asked for is a server answer that cannot be trusted, not a
    // connection problem.
    {"more bytes than the requested range", K::Integrity},
    {"request failed", K::Network},
    {"transfer failed", K::Network},
    {"region", K::Network},
    {"http", K::Network},
    {"connect", K::Network},
    {"timeout", K::Network},
    {"ended early", K::Network},
    {"resumed range", K::Network},
    {"tls", K::Network},
    {"dns", K::Network},
    {"reset", K::Network},
}};

// Always writes the key, with null when the value is absent; the optional fields of a done event
// below instead leave their keys out entirely.
void write_optional_text(json::Writer& w, std::string_view key,
                         const std::optional<std::string>& v) {
  w.plain_key(key);
  if (v)
    w.string_value(*v);
  else
    w.null_value();
}

}  // namespace

std::string_view error_kind_name(ArchiveErrorKind kind) {
  return kKinds.at(static_cast<std::size_t>(kind)).name;
}

std::string_view error_kind_text(ArchiveErrorKind kind) {
  return kKinds.at(static_cast<std::size_t>(kind)).text;
}

std::string serialize_archive_progress(const ArchiveProgressEvent& event) {
  json::Writer w;
  w.begin_object();
  // One branch per alternative, chosen at compile time; every branch writes "phase" first and then
  // "symbol". The final branch takes the only alternative left, Cancelled.
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        const auto phase = [&w](std::string_view name) {
          w.plain_key("phase");
          w.string_value(name);
        };
        if constexpr (std::is_same_v<T, events::Started>) {
          phase("started");
          w.plain_key("symbol");
          w.string_value(e.symbol);
          w.plain_key("mode");
          w.string_value(e.mode);
        } else if constexpr (std::is_same_v<T, events::Downloading>) {
          phase("downloading");
          w.plain_key("symbol");
          w.string_value(e.symbol);
          w.plain_key("downloaded");
          w.u64_value(e.downloaded);
          w.plain_key("total");
          w.u64_value(e.total);
          w.plain_key("bytes_per_second");
          w.f64_value(e.bytes_per_second);  // null when not finite
        } else if constexpr (std::is_same_v<T, events::Verifying>) {
          phase("verifying");
          w.plain_key("symbol");
          w.string_value(e.symbol);
        } else if constexpr (std::is_same_v<T, events::Installing>) {
          phase("installing");
          w.plain_key("symbol");
          w.string_value(e.symbol);
        } else if constexpr (std::is_same_v<T, events::Done>) {
          phase("done");
          w.plain_key("symbol");
          w.string_value(e.symbol);
          w.plain_key("mode");
          w.string_value(e.mode);
          w.plain_key("fetched_bytes");
          w.u64_value(e.fetched_bytes);
          write_optional_text(w, "last_day", e.last_day);
          // `fallback` and `discarded_bytes` appear in the text only when set, while `last_day` is
          // always present and null when unknown.
          if (e.fallback) {
            w.plain_key("fallback");
            w.string_value(*e.fallback);
          }
          if (e.discarded_bytes) {
            w.plain_key("discarded_bytes");
            w.u64_value(*e.discarded_bytes);
          }
        } else if constexpr (std::is_same_v<T, events::Failed>) {
          phase("failed");
          w.plain_key("symbol");
          w.string_value(e.symbol);
          w.plain_key("kind");
          w.string_value(error_kind_name(e.kind));
          w.plain_key("message");
          w.string_value(e.message);
        } else if constexpr (std::is_same_v<T, events::Saving>) {
          phase("saving");
          w.plain_key("symbol");
          w.string_value(e.symbol);
        } else {
          phase("cancelled");
          w.plain_key("symbol");
          w.string_value(e.symbol);
          if (e.saved_last_day) {
            w.plain_key("saved_last_day");
            w.string_value(*e.saved_last_day);
          }
        }
      },
      event);
  w.end_object();
  return w.take();
}

void ArchiveEventSink::deliver(const ArchiveProgressEvent& event) {
  bool sent = false;
  try {
    // An empty callback counts as a failed delivery. An exception thrown while serialising or
    // sending is caught and treated the same way, so deliver never throws back into the job.
    sent = send_ && send_(serialize_archive_progress(event));
  } catch (...) {
    sent = false;
  }
  if (sent) return;
  // exchange makes only the first failing delivery raise the cancel flag; later failures, from
  // this thread or another, find it already true and do nothing more. The job is stopped rather
  // than the event retried.
  if (!delivery_failed_.exchange(true)) archive_cancel_flag().store(true);
}

void send_progress_event(ArchiveEventSink& sink, const ArchiveProgressEvent& event) {
  sink.deliver(event);
}

void emit_job_failed(ArchiveEventSink& sink, std::string_view symbol, ArchiveErrorKind kind,
                     std::string_view message) {
  sink.deliver(events::Failed{std::string(symbol), kind, std::string(message)});
}

ProgressSink progress_sink_of(ArchiveEventSink& sink) {
  // The returned function holds a reference to `sink`, so the sink must outlive every use of it.
  return [&sink](const DownloadProgress& p) {
    sink.deliver(events::Downloading{p.symbol, p.downloaded, p.total, p.bytes_per_second});
  };
}

ClassifiedError classify_archive_error(std::string_view text) {
  ArchiveErrorKind kind = ArchiveErrorKind::Other;
  // Matched case-sensitively against the raw text, and checked before the rule table, because this
  // text also contains "archive:", which the table would sort as Integrity.
  if (text.find("archive: installed file is in use") != std::string_view::npos) {
    kind = ArchiveErrorKind::InUse;
  } else {
    const std::string lower = common::to_lower_ascii(text);
    for (const Rule& rule : kRules) {
      if (lower.find(rule.needle) != std::string::npos) {
        kind = rule.kind;
        break;
      }
    }
  }
  return {kind, std::string(error_kind_text(kind))};
}

ClassifiedError archive_failure_text(const ArchiveFetchError& error) {
  using FK = ArchiveFetchError::Kind;
  // Kinds the fetch already knows map straight onto the matching archive kind and its fixed
  // sentence; only Other falls back to reading the message.
  switch (error.kind) {
    case FK::CredentialRejected:
      return {K::CredentialRejected, std::string(error_kind_text(K::CredentialRejected))};
    case FK::AccessDenied:
      return {K::AccessDenied, std::string(error_kind_text(K::AccessDenied))};
    case FK::RateLimited:
      return {K::RateLimited, std::string(error_kind_text(K::RateLimited))};
    case FK::UpdateFailed:
      // Whatever stopped the update, nothing was changed and trying again later is the remedy:
      // the user is told of a network failure with the reason in the sentence.
      return {K::Network, compose_fetch_failure_text(error)};
    case FK::Other:
      return classify_archive_error(error.message);
  }
  // Reached only for a value outside the listed enumerators.
  return classify_archive_error(error.message);
}

std::string archive_failure_message(const ArchiveFetchError& error) {
  return archive_failure_text(error).message;
}

ArchiveErrorKind catalog_failure_kind(const ManifestFetchError& error) {
  using MK = ManifestFetchError::Kind;
  // StatusError and Transport are both reported as Network, and a malformed catalogue as Other.
  switch (error.kind) {
    case MK::CredentialRejected:
      return K::CredentialRejected;
    case MK::AccessDenied:
      return K::AccessDenied;
    case MK::RateLimited:
      return K::RateLimited;
    case MK::StatusError:
    case MK::Transport:
      return K::Network;
    case MK::Malformed:
      return K::Other;
  }
  return K::Other;
}

std::string_view catalog_failure_text(const ManifestFetchError& error) {
  return error_kind_text(catalog_failure_kind(error));
}

// save_paused_download answers with this when a promotion reported Saved but no saved-day record
// could be taken.
std::string_view missing_promotion_record_error() {
  return "archive: a saved promotion left no record";
}

}  // namespace velmora::download
