#pragma once
// What archive work tells the Workstation: the progress events of a job, the error kinds with
// their user sentences, and the mapping of failures onto a kind and a sentence.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "download/bookkeeping.hpp"
#include "download/requests.hpp"

namespace velmora::download {

enum class ArchiveErrorKind : std::uint8_t {
  CredentialRejected,
  Network,
  Integrity,
  DiskSpace,
  Busy,
  Refused,
  AccessDenied,
  RateLimited,
  InUse,
  Other,
};

std::string_view error_kind_name(ArchiveErrorKind kind);  // "credential_rejected", ...
std::string_view error_kind_text(ArchiveErrorKind kind);  // the user sentence

namespace events {
struct Started {
  std::string symbol;
  std::string mode;  // "install" or "update"
};
struct Downloading {
  std::string symbol;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;
};
struct Verifying {
  std::string symbol;
};
struct Installing {
  std::string symbol;
};
struct Done {
  std::string symbol;
  std::string mode;
  std::uint64_t fetched_bytes = 0;
  std::optional<std::string> last_day;
  std::optional<std::string> fallback;
  std::optional<std::uint64_t> discarded_bytes;
};
struct Failed {
  std::string symbol;
  ArchiveErrorKind kind = ArchiveErrorKind::Other;
  std::string message;
};
struct Saving {
  std::string symbol;
};
struct Cancelled {
  std::string symbol;
  std::optional<std::string> saved_last_day;
};
}  // namespace events

using ArchiveProgressEvent =
    std::variant<events::Started, events::Downloading, events::Verifying, events::Installing,
                 events::Done, events::Failed, events::Saving, events::Cancelled>;

// Compact JSON with "phase" first; a non-finite rate is written as null.
std::string serialize_archive_progress(const ArchiveProgressEvent& event);

// The job's end of its channel. `send` delivers one JSON text and answers false when the page
// that listens has gone. The first failed delivery raises the archive cancel flag, so a job
// whose window went away stops. Safe to call from several threads.
class ArchiveEventSink {
 public:
  using Send = std::function<bool(std::string json_text)>;
  explicit ArchiveEventSink(Send send) : send_(std::move(send)) {}
  void deliver(const ArchiveProgressEvent& event);
  bool delivery_failed() const { return delivery_failed_.load(); }

 private:
  Send send_;
  std::atomic<bool> delivery_failed_{false};
};

void send_progress_event(ArchiveEventSink& sink, const ArchiveProgressEvent& event);
void emit_job_failed(ArchiveEventSink& sink, std::string_view symbol, ArchiveErrorKind kind,
                     std::string_view message);

// The driver's progress sink for a job: downloading events through `sink`.
ProgressSink progress_sink_of(ArchiveEventSink& sink);

struct ClassifiedError {
  ArchiveErrorKind kind = ArchiveErrorKind::Other;
  std::string message;
};

// The kind of a failure known only by its text (first matching substring wins) with the kind's
// user sentence.
ClassifiedError classify_archive_error(std::string_view text);
// Kind and message of a transfer failure.
ClassifiedError archive_failure_text(const ArchiveFetchError& error);
std::string archive_failure_message(const ArchiveFetchError& error);
ArchiveErrorKind catalog_failure_kind(const ManifestFetchError& error);
std::string_view catalog_failure_text(const ManifestFetchError& error);
std::string_view missing_promotion_record_error();

}  // namespace velmora::download
