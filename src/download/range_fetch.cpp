/*
 * fetch_range sends one ranged GET, checks the head, opens the staging file only for an accepted
 * 206 and hands the body to a RegionBodyWriter bounded by the range end and the staging length. It
 * then maps each way the exchange ended onto the outcome variant, with cancel winning wherever the
 * flag is raised. The two public functions differ only in knobs and in the open-failure text,
 * fetch_update_range using the default knobs.
 */
#include "download/range_fetch.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/files.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/staging_writers.hpp"

namespace velmora::download {

namespace {

RangeFetchOutcome fetch_range(const HttpClient& client, const std::string& url,
                              std::string_view credential,
                              const std::optional<std::string>& validator, const UpdateRange& range,
                              const std::filesystem::path& staging, TransferProgress& progress,
                              DownloadProgressReporter& reporter, const TransferKnobs& knobs,
                              std::string_view open_failure) {
  auto& cancel = archive_cancel_flag();
  // A raised cancel flag sends no request at all.
  if (cancel.load()) return RangeCancelled{};
  HttpRequest req;
  req.url = url;
  req.headers.add("authorization", bearer_header_value(credential));
  req.headers.add("range", fmt::format("bytes={}-{}", range.start, range.end));
  if (validator) req.headers.add("if-range", *validator);
  req.cancel = &cancel;

  // The staging offset just past the range: start 100, end 199 and write_offset 5000 give 5100.
  const std::uint64_t range_end = range.write_offset + (range.end - range.start + 1);
  // Set before sending, so a failed attempt still leaves position at the range's start.
  progress.position = range.write_offset;
  std::optional<RangeFetchOutcome> decided;
  UniqueFd file;
  std::optional<RegionBodyWriter> writer;
  ResponseReader reader;
  reader.head = [&](const ResponseHead& head) {
    const int s = head.status;
    if (s == 401 || s == 403 || s == 429) {
      // Refusals become an ArchiveFetchError, the one outcome that is not a retryable reason.
      decided = map_archive_http_failure(s, head.headers);
      return false;
    }
    if (s != 206) {
      decided =
          s < 500 ? UpdateFallbackReason::ServerIgnoredRange : UpdateFallbackReason::ServerError;
      return false;
    }
    const auto cr = parse_content_range(head.headers);
    if (!cr || cr->start != range.start || cr->end != range.end ||
        cr->total != range.expected_total) {
      decided = UpdateFallbackReason::RangeResponseMismatch;
      return false;
    }
    file = open_for_writing(staging);
    if (!file) {
      decided = ArchiveFetchError::other(
          fmt::format(fmt::runtime(open_failure), common::os_error_text(errno)));
      return false;
    }
    writer.emplace(file.get(), range_end, range.staging_len, progress, reporter, knobs);
    return true;
  };
  reader.body = [&](std::span<const std::uint8_t> piece) { return writer->write(piece); };
  auto ex = client.send(req, reader);
  if (!ex) {
    if (cancel.load()) return RangeCancelled{};
    // A transport failure without cancel is reported as a server error, a retryable reason.
    return UpdateFallbackReason::ServerError;
  }
  // A decision taken at the head takes priority over what the writer saw.
  if (decided) return std::move(*decided);
  if (writer && writer->failure()) {
    switch (writer->failure()->kind) {
      case StagingFailure::Kind::Cancelled:
        return RangeCancelled{};
      case StagingFailure::Kind::Overrun:
      case StagingFailure::Kind::RangeOverrun:
        // Too much: the piece that would pass the range was never written.
        return UpdateFallbackReason::RangeResponseMismatch;
      case StagingFailure::Kind::Disk:
      case StagingFailure::Kind::Io:
        // A disk or I/O failure that coincides with a raised cancel flag is reported as a cancel.
        if (cancel.load()) return RangeCancelled{};
        return UpdateFallbackReason::TransferError;
    }
  }
  if (ex->end == BodyEnd::Cancelled) return RangeCancelled{};
  // Too little (an answer that broke off counts as a short body).
  if (progress.position != range_end) return UpdateFallbackReason::RangeResponseMismatch;
  return RangeDone{};
}

}  // namespace

RangeFetchOutcome fetch_update_range(const HttpClient& client, const std::string& url,
                                     std::string_view credential,
                                     const std::optional<std::string>& validator,
                                     const UpdateRange& range, const std::filesystem::path& staging,
                                     TransferProgress& progress,
                                     DownloadProgressReporter& reporter) {
  return fetch_range(client, url, credential, validator, range, staging, progress, reporter,
                     default_transfer_knobs(), "cannot open staging file: {}");
}

RangeFetchOutcome fetch_byte_range(const HttpClient& client, const std::string& url,
                                   std::string_view credential,
                                   const std::optional<std::string>& validator,
                                   const UpdateRange& range, const std::filesystem::path& staging,
                                   TransferProgress& progress, DownloadProgressReporter& reporter,
                                   const TransferKnobs& knobs) {
  return fetch_range(client, url, credential, validator, range, staging, progress, reporter, knobs,
                     "cannot open staging file for writing: {}");
}

}  // namespace velmora::download
