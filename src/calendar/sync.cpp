/*
 * Updates the workspace's calendar from a server, one run per process at a time. A run fetches and
 * validates the manifest, then stops if the installed provenance shows the master is already
 * current. Otherwise it streams the gzip master into a staging folder, checking length and sha256
 * against the manifest. It then inflates the master under a cap and checks the JSON sha256. The
 * inflated JSON is read back, checked as UTF-8, parsed, and its row count checked against the
 * minimum and the manifest. Finally it is imported and provenance is stamped. Each stage runs only
 * after the previous one passed, and the staging folder is removed however the run ends.
 */
#include "calendar/sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "calendar/canonical.hpp"
#include "calendar/hashes.hpp"
#include "calendar/import.hpp"
#include "calendar/time_text.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "download/file_io.hpp"

namespace velmora::calendar {

namespace {

namespace fs = std::filesystem;
using Kind = CalendarSyncError::Kind;
using download::UniqueFd;

// The input buffer for reading the staged gzip. Inflated output is produced, counted and hashed
// one 64 KiB chunk at a time.
constexpr std::size_t kGzipReadBuffer = 32 * 1024;
constexpr std::size_t kInflateChunk = 64 * 1024;

// A function-local static, so the one mutex is created on first use and shared by every sync in
// the process.
std::mutex& sync_lock() {
  static std::mutex lock;
  return lock;
}

CalendarSyncError error(Kind kind, std::string detail = {}) {
  return CalendarSyncError::of(kind, std::move(detail));
}

std::string errno_text(int err) {
  return common::os_error_text(err);
}

// With a log callback set, lines go only to it; otherwise they go to stdout.
void emit(const CalendarSyncOptions& options, const std::string& line) {
  if (options.log) {
    options.log(line);
  } else {
    std::cout << line << std::flush;
  }
}

download::HttpRequest calendar_request(std::string url, std::string_view credential) {
  download::HttpRequest req;
  req.url = std::move(url);
  req.headers.add("authorization", download::bearer_header_value(credential));
  // Asks for an unencoded body, so the received bytes are the ones the manifest's length and
  // sha256 describe.
  req.headers.add("accept-encoding", "identity");
  return req;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::expected<CalendarManifest, CalendarSyncError> fetch_manifest(const std::string& url,
                                                                  std::string_view credential,
                                                                  const CalendarSyncOptions& o) {
  auto client = calendar_http_client(o.manifest_timeout);
  if (!client) return std::unexpected(client.error());
  int status = 0;
  download::HttpHeaders headers;
  std::string body;
  bool too_large = false;
  download::ResponseReader reader;
  // The status and headers are kept so that a non-2xx answer can be turned into an error by
  // read_gate_headers below.
  reader.head = [&](const download::ResponseHead& head) {
    status = head.status;
    headers = head.headers;
    return is_success(status);
  };
  reader.body = [&](std::span<const std::uint8_t> piece) {
    // The size is checked before appending, so the body held never exceeds kMaxManifestBytes.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  // The checks run in a fixed order: a failed send, then a non-2xx status, then an oversized body,
  // whatever the body's end state was, then a failed body end.
  const auto exchange = client->send(calendar_request(url, credential), reader);
  if (!exchange) return std::unexpected(error(Kind::Network, exchange.error()));
  if (!is_success(status)) return std::unexpected(read_gate_headers(status, headers));
  if (too_large) return std::unexpected(error(Kind::InvalidManifest, "the manifest exceeds 1 MiB"));
  if (exchange->end == download::BodyEnd::Failed) {
    return std::unexpected(error(Kind::Network, exchange->error));
  }
  auto manifest = parse_calendar_manifest(body);
  if (!manifest) {
    return std::unexpected(
        error(Kind::InvalidManifest, fmt::format("manifest parse error: {}", manifest.error())));
  }
  // The parse only checks the form; the manifest's values are checked by the validator.
  return validate_calendar_manifest(std::move(*manifest));
}

// Already current: the same master installed (unless forced), or the server's master older than
// the installed one (even when forced: a server that went back in time is not followed).
bool already_current(bool force, const CalendarManifest& m,
                     const std::optional<CalendarProvenance>& installed) {
  // With no provenance installed, the run always downloads.
  if (!installed) return false;
  // A matching JSON sha256 means the same master is installed. force skips only this check.
  if (!force && installed->source_json_sha256 == m.json_sha256) return true;
  if (!installed->source_generated_at) return false;
  const auto server = parse_utc_stamp_ms(m.generated_at);
  const auto local = parse_utc_stamp_ms(*installed->source_generated_at);
  // If either stamp fails to parse, the master is not current. For example, with force and the
  // same stamp on both sides, server < local is false, so the master is downloaded again.
  return server && local && *server < *local;
}

// The staging folder, removed with everything in it when the run ends, however it ends.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // The error_code overload keeps the destructor from throwing. A folder that cannot be removed is
  // silently left.
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Retries short writes and EINTR until every byte is written. Returns 0, or the errno of the first
// other failure.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Streams the master into `gz_path`, checking its length against the manifest before any piece
// is hashed or written; answers nothing or the run's failure.
std::expected<void, CalendarSyncError> download_master(const std::string& url,
                                                       std::string_view credential,
                                                       const CalendarManifest& m,
                                                       const fs::path& gz_path,
                                                       const CalendarSyncOptions& o) {
  auto client = calendar_http_client(o.master_timeout);
  if (!client) return std::unexpected(client.error());
  int status = 0;
  download::HttpHeaders headers;
  UniqueFd file;
  std::optional<CalendarSyncError> failure;
  std::uint64_t received = 0;
  Sha256 sha;
  download::ResponseReader reader;
  // The staging file is created only after a 2xx head. A refused status never truncates or creates
  // it.
  reader.head = [&](const download::ResponseHead& head) {
    status = head.status;
    headers = head.headers;
    if (!is_success(status)) return false;
    // Opened with O_TRUNC, so a file left from an earlier run is emptied.
    file = download::open_for_writing(gz_path, O_CREAT | O_TRUNC | O_CLOEXEC);
    if (!file) {
      failure = error(Kind::InstallFailed,
                      fmt::format("cannot create the staging file: {}", errno_text(errno)));
      return false;
    }
    return true;
  };
  reader.body = [&](std::span<const std::uint8_t> piece) {
    // The byte count is checked before hashing or writing. For example, with m.bytes 100 and
    // pieces of 60 and 60, the second piece is refused and never written.
    received += piece.size();
    if (received > m.bytes) {
      failure =
          error(Kind::PayloadRejected, "the server sent more bytes than the manifest declares");
      return false;
    }
    sha.update(piece);
    if (const int err = write_all(file.get(), piece); err != 0) {
      failure = error(Kind::InstallFailed,
                      fmt::format("cannot write the staging file: {}", errno_text(err)));
      return false;
    }
    return true;
  };
  const auto exchange = client->send(calendar_request(url, credential), reader);
  if (!exchange) return std::unexpected(error(Kind::Network, exchange.error()));
  // A failure recorded by the reader is reported before the status and body end, because it names
  // the real cause.
  if (failure) return std::unexpected(std::move(*failure));
  if (!is_success(status)) return std::unexpected(read_gate_headers(status, headers));
  if (exchange->end == download::BodyEnd::Failed) {
    return std::unexpected(error(Kind::Network, exchange->error));
  }
  // The data is synced and the descriptor closed before the length and hash checks. inflate_master
  // later reopens the file by path.
  if (::fsync(file.get()) != 0) {
    return std::unexpected(error(
        Kind::InstallFailed, fmt::format("cannot sync the staging file: {}", errno_text(errno))));
  }
  file.reset();
  // Receiving too many bytes is caught earlier; this check catches a body that stopped short.
  if (received != m.bytes) {
    return std::unexpected(
        error(Kind::PayloadRejected,
              fmt::format("the download ended early: {} of {} bytes", received, m.bytes)));
  }
  if (sha.hex_digest() != m.sha256) {
    return std::unexpected(
        error(Kind::PayloadRejected, "sha256 of the downloaded file does not match the manifest"));
  }
  return {};
}

// Both zlib trailer mismatches get one fixed text. Other faults keep zlib's message or, without
// one, the return code.
std::string inflate_fault(const z_stream& zs, int code) {
  const std::string_view msg = zs.msg != nullptr ? zs.msg : "";
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return "corrupt gzip stream does not have a matching checksum";
  }
  if (code == Z_MEM_ERROR) return "out of memory";
  return msg.empty() ? fmt::format("corrupt deflate stream (zlib {})", code)
                     : fmt::format("corrupt deflate stream ({})", msg);
}

// Inflates the first gzip member of `gz_path` into `json_path` through fixed buffers. The output
// is counted before any piece is hashed or written, so a stream that inflates beyond `cap` is
// refused without ever being held: a compression bomb costs a few buffers.
std::expected<void, CalendarSyncError> inflate_master(const fs::path& gz_path,
                                                      const fs::path& json_path,
                                                      const CalendarManifest& m,
                                                      std::uint64_t cap) {
  UniqueFd in = download::open_for_reading(gz_path);
  if (!in) {
    return std::unexpected(
        error(Kind::PayloadRejected,
              fmt::format("cannot re-open the staging gzip: {}", errno_text(errno))));
  }
  UniqueFd out = download::open_for_writing(json_path, O_CREAT | O_TRUNC | O_CLOEXEC);
  if (!out) {
    return std::unexpected(
        error(Kind::InstallFailed,
              fmt::format("cannot create the JSON staging file: {}", errno_text(errno))));
  }
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a raw or zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(
        error(Kind::PayloadRejected, "the downloaded gzip does not inflate: out of memory"));
  }
  // Frees the inflate state on every return once init has succeeded.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  const auto bad_gzip = [](std::string why) {
    return std::unexpected(
        error(Kind::PayloadRejected, fmt::format("the downloaded gzip does not inflate: {}", why)));
  };
  std::array<std::uint8_t, kGzipReadBuffer> in_buf;
  std::array<std::uint8_t, kInflateChunk> out_buf;
  std::uint64_t total = 0;
  Sha256 sha;
  bool eof = false;
  for (;;) {
    // New input is read only after zlib has consumed the previous block. After end of file,
    // avail_in stays 0.
    if (zs.avail_in == 0 && !eof) {
      const ssize_t n = ::read(in.get(), in_buf.data(), in_buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return bad_gzip(errno_text(errno));
      }
      eof = n == 0;
      zs.next_in = in_buf.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out_buf.data();
    zs.avail_out = static_cast<uInt>(out_buf.size());
    // Z_BUF_ERROR only means no progress was possible with the current buffers. The loop goes on
    // to read more input.
    const int code = inflate(&zs, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      return bad_gzip(inflate_fault(zs, code));
    }
    const std::size_t produced = out_buf.size() - zs.avail_out;
    if (produced > 0) {
      total += produced;
      // Checked before hashing or writing, so not one byte past the cap reaches the JSON file.
      if (total > cap) {
        return std::unexpected(
            error(Kind::PayloadRejected, "the decompressed data exceeds the sanity cap"));
      }
      const std::span<const std::uint8_t> piece(out_buf.data(), produced);
      sha.update(piece);
      if (const int err = write_all(out.get(), piece); err != 0) {
        return std::unexpected(
            error(Kind::InstallFailed,
                  fmt::format("cannot write the JSON staging file: {}", errno_text(err))));
      }
    }
    if (code == Z_STREAM_END) break;  // bytes after the first member are not read
    // End of file, no input left and no progress without Z_STREAM_END means the stream stopped
    // midway.
    if (code == Z_BUF_ERROR && eof && zs.avail_in == 0)
      return bad_gzip("incomplete deflate stream");
  }
  // Close errors are reported, so a failed final write is not mistaken for success.
  if (out.close() != 0) {
    return std::unexpected(
        error(Kind::InstallFailed,
              fmt::format("cannot flush the JSON staging file: {}", errno_text(errno))));
  }
  // This hash covers the inflated JSON. The gzip's own hash was checked in download_master.
  if (sha.hex_digest() != m.json_sha256) {
    return std::unexpected(error(
        Kind::PayloadRejected, "sha256 of the decompressed calendar does not match the manifest"));
  }
  return {};
}

std::expected<CalendarSyncResult, CalendarSyncError> locked_sync(bool force, std::string_view base,
                                                                 std::string_view credential,
                                                                 const fs::path& workspace,
                                                                 const CalendarSyncOptions& o) {
  // Trailing slashes are dropped before the names are joined, so "a/b//" gives
  // "a/b/calendar-manifest.json".
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string manifest_url = fmt::format("{}/calendar-manifest.json", trimmed);
  const std::string master_url = fmt::format("{}/{}", trimmed, kMasterFileName);

  auto manifest = fetch_manifest(manifest_url, credential, o);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const CalendarManifest& m = *manifest;
  // The provenance is read once and serves both the current check and the AlreadyCurrent result.
  const std::optional<CalendarProvenance> installed = read_calendar_provenance(workspace);
  if (already_current(force, m, installed)) {
    return result_from_provenance(CalendarSyncStatus::AlreadyCurrent, installed);
  }

  std::error_code ec;
  const fs::path staging_path = workspace / kStagingFolderName;
  // An existing folder is not an error.
  fs::create_directories(staging_path, ec);
  if (ec) {
    return std::unexpected(
        error(Kind::InstallFailed,
              fmt::format("cannot create staging directory: {}", errno_text(ec.value()))));
  }
  // From here on, every return, success included, removes the folder and both staged files.
  const StagingFolder staging(staging_path);
  const fs::path gz_path = staging.path() / kStagedGzipName;
  const fs::path json_path = staging.path() / kStagedJsonName;

  if (auto got = download_master(master_url, credential, m, gz_path, o); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (auto inflated = inflate_master(gz_path, json_path, m, o.inflated_cap); !inflated) {
    return std::unexpected(std::move(inflated.error()));
  }

  // The inflated master is read once and handed to the import with its parse, so it is never
  // held twice.
  auto bytes = common::read_file(json_path, o.inflated_cap);
  // The read is capped at the same limit as the inflation, so the file inflate_master wrote fits.
  if (!bytes) {
    return std::unexpected(error(
        Kind::InstallFailed, fmt::format("cannot read the staged calendar: {}", bytes.error())));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The UTF-8 check runs before the parse, and a failure is reported as an install failure.
  if (!json::is_valid_utf8(text)) {
    return std::unexpected(
        error(Kind::InstallFailed,
              "cannot read the staged calendar: stream did not contain valid UTF-8"));
  }
  auto canonical = parse_canonical_calendar(text);
  if (!canonical) return std::unexpected(error(Kind::PayloadRejected, canonical.error()));
  // The counts are of the master's rows: rows the reader drops as unusable are the import's
  // business, not a sign of a damaged master.
  const std::uint64_t n = canonical->items;
  // A master below the minimum is refused even if the manifest declares that same count.
  if (n < kMinMasterEvents) {
    return std::unexpected(
        error(Kind::PayloadRejected, fmt::format("the calendar holds {} events, fewer than the "
                                                 "required {}",
                                                 n, kMinMasterEvents)));
  }
  // The count must equal the manifest's declared rows exactly, in either direction.
  if (n != m.rows) {
    return std::unexpected(
        error(Kind::PayloadRejected,
              fmt::format("the calendar holds {} events, the manifest declares {}", n, m.rows)));
  }
  // After the import, the buffer is released at once, so it is not held while provenance is
  // written.
  auto stored = import_calendar_bytes(*bytes, json_path, workspace, std::move(*canonical));
  bytes->clear();
  bytes->shrink_to_fit();
  if (!stored) return std::unexpected(error(Kind::InstallFailed, stored.error()));
  // Fewer stored events than parsed rows is logged, not failed.
  if (*stored != n) {
    emit(o, fmt::format("[CALENDAR] installed {} events; the parse yielded {} (validate_and_dedupe "
                        "dropped the rest)\n",
                        *stored, n));
  }
  // A stamp failure only logs a line; the imported calendar stays installed and the run still
  // reports Updated.
  if (auto stamped = stamp_calendar_provenance(workspace, base, m, *stored); !stamped) {
    emit(o, fmt::format("[CALENDAR] installed but provenance stamp failed: {}\n", stamped.error()));
  }
  CalendarSyncResult result;
  result.status = CalendarSyncStatus::Updated;
  // rows is the stored count, while the time fields come from the manifest.
  result.rows = *stored;
  result.first_time_msc = m.first_time_msc;
  result.last_time_msc = m.last_time_msc;
  result.last_actual_time_msc = m.last_actual_time_msc;
  result.generated_at = m.generated_at;
  return result;
}

}  // namespace

// Uses the archive settings with the given timeout, but with the calendar's own user agent.
std::expected<download::HttpClient, CalendarSyncError> calendar_http_client(
    std::chrono::seconds timeout) {
  download::HttpSettings settings = download::archive_http_settings(timeout);
  settings.user_agent = std::string(kCalendarUserAgent);
  auto client = download::HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(error(Kind::Network, client.error()));
  return std::move(*client);
}

std::string recorded_base_address(std::string_view base) {
  // A base with no "?", "#" or "@" is recorded as given; otherwise it goes through redact_url.
  if (base.find_first_of("?#@") == std::string_view::npos) return std::string(base);
  return download::redact_url(base);
}

// Needs the sidecar the import writes; without it this fails. The stored source list is replaced
// by one server-sync record, with status 200 and no rejections.
std::expected<void, std::string> stamp_calendar_provenance(const fs::path& workspace,
                                                           std::string_view base,
                                                           const CalendarManifest& manifest,
                                                           std::uint64_t stored) {
  std::optional<CalendarProvenance> record = read_calendar_provenance(workspace);
  if (!record) return std::unexpected("provenance sidecar missing after the import");
  record->source_generated_at = manifest.generated_at;
  record->source_json_sha256 = manifest.json_sha256;
  record->last_actual_time_msc = manifest.last_actual_time_msc;
  record->sources.clear();
  record->sources.push_back(
      CalendarSourceRecord{.url = recorded_base_address(base) + "/calendar-manifest.json",
                           .role = std::string(kRoleServerSync),
                           .http_status = 200,
                           .payload_bytes = manifest.bytes,
                           .payload_sha256 = manifest.sha256,
                           .events_accepted = stored,
                           .events_rejected = 0,
                           .rejection_reason = {}});
  return write_calendar_provenance(workspace, *record);
}

std::expected<CalendarSyncResult, CalendarSyncError> sync_calendar_from_server(
    bool force, std::string_view base, std::string_view credential, const fs::path& workspace,
    bool session_running, const CalendarSyncOptions& options) {
  // While a session runs, nothing is fetched and the lock is not taken; the result reports the
  // installed provenance.
  if (session_running) {
    return result_from_provenance(CalendarSyncStatus::SkippedSessionRunning,
                                  read_calendar_provenance(workspace));
  }
  // One run at a time in this process: every run uses the same staging folder and names.
  const std::lock_guard lock(sync_lock());
  // Everything from the manifest fetch to the provenance stamp runs while the lock is held.
  return locked_sync(force, base, credential, workspace, options);
}

}  // namespace velmora::calendar
