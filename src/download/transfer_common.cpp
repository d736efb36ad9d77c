/*
 * Shared first steps of the transfer strategies. The entry's declared size is checked before any
 * request, the archive client is built from the caller's HTTP settings with each time-out capped,
 * and the installed file's length and modification second are read so a seeded staging can record
 * them.
 */
#include "download/transfer_common.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

namespace velmora::download {

std::expected<void, ArchiveFetchError> check_archive_entry_size(const ManifestEntry& entry) {
  if (entry.bytes == 0)
    return std::unexpected(ArchiveFetchError::other("archive entry declares zero bytes"));
  if (entry.bytes > kMaxArchiveBytes) {
    return std::unexpected(ArchiveFetchError::other(
        fmt::format("archive entry declares {} bytes, above the sanity cap of {} bytes (64 GiB)",
                    entry.bytes, kMaxArchiveBytes)));
  }
  return {};
}

std::expected<ArchiveEndpoint, ArchiveFetchError> open_archive_endpoint(
    const TransferContext& ctx, std::chrono::seconds step_limit) {
  HttpSettings settings = ctx.http;
  // std::min<milliseconds> converts `step_limit` before comparing: with a 60 s connect time-out
  // and the default 30 s limit, the client gets 30000 ms, while a shorter configured time-out is
  // kept as it is.
  settings.connect_timeout =
      std::min<std::chrono::milliseconds>(settings.connect_timeout, step_limit);
  settings.inactivity_timeout = std::min(settings.inactivity_timeout, step_limit);
  auto client = HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(ArchiveFetchError::other(client.error()));
  return ArchiveEndpoint{std::move(*client), archive_address(ctx.connection.base, ctx.entry.file)};
}

std::string overrun_removed_text(std::uint64_t declared) {
  return fmt::format(
      "archive server sent more bytes than the manifest declares ({} bytes declared); staging "
      "file and sidecar removed",
      declared);
}

std::optional<InstalledSnapshot> installed_snapshot(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be stat'ed, whether missing or unreadable, yields no snapshot rather than
  // an error.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  InstalledSnapshot s;
  s.length = static_cast<std::uint64_t>(st.st_size);
  // The same rule as the re-check: a time before 1970 is recorded as none.
  if (st.st_mtim.tv_sec >= 0) s.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return s;
}

}  // namespace velmora::download
