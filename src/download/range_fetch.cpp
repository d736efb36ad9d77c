#include "download/range_fetch.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/files.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"

namespace velmora::download {

RangeFetchOutcome fetch_update_range(const HttpClient& client, const std::string& url,
                                     std::string_view credential,
                                     const std::optional<std::string>& validator,
                                     const UpdateRange& range, const std::filesystem::path& staging,
                                     TransferProgress& progress,
                                     DownloadProgressReporter& reporter) {
  auto& cancel = archive_cancel_flag();
  if (cancel.load()) return RangeCancelled{};
  HttpRequest req;
  req.url = url;
  req.headers.add("authorization", bearer_header_value(credential));
  req.headers.add("range", fmt::format("bytes={}-{}", range.start, range.end));
  if (validator) req.headers.add("if-range", *validator);
  req.cancel = &cancel;

  const std::uint64_t range_end = range.write_offset + (range.end - range.start + 1);
  std::optional<RangeFetchOutcome> decided;
  UniqueFd file;
  bool overrun = false;
  int write_error = 0;
  bool cancelled = false;
  ResponseReader reader;
  reader.head = [&](const ResponseHead& head) {
    const int s = head.status;
    if (s == 401 || s == 403 || s == 429) {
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
          fmt::format("cannot open staging file: {}", common::os_error_text(errno)));
      return false;
    }
    progress.position = range.write_offset;
    return true;
  };
  reader.body = [&](std::span<const std::uint8_t> piece) {
    const std::uint64_t end = progress.position + piece.size();
    // A piece that would pass the requested range or the staging file is not written at all.
    if (end > range_end || end > range.staging_len) {
      overrun = true;
      return false;
    }
    if (const int e = pwrite_all(file.get(), piece, progress.position); e != 0) {
      write_error = e;
      return false;
    }
    progress.position = end;
    progress.fetched += piece.size();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.started).count();
    reporter.report(progress.fetched, progress.total,
                    seconds > 0 ? static_cast<double>(progress.fetched) / seconds : 0.0);
    if (cancel.load()) {
      cancelled = true;
      return false;
    }
    return true;
  };
  auto ex = client.send(req, reader);
  if (!ex) {
    if (cancel.load()) return RangeCancelled{};
    return UpdateFallbackReason::ServerError;
  }
  if (decided) return std::move(*decided);
  if (cancelled || ex->end == BodyEnd::Cancelled) return RangeCancelled{};
  if (write_error != 0) {
    if (cancel.load()) return RangeCancelled{};
    return UpdateFallbackReason::TransferError;
  }
  // Too much, or too little (an answer that broke off counts as a short body).
  if (overrun || progress.position != range_end) return UpdateFallbackReason::RangeResponseMismatch;
  return RangeDone{};
}

}  // namespace velmora::download
