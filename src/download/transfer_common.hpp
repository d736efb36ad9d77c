#pragma once
// Small pieces every transfer strategy starts with: the entry's size checks, the client and
// address of the archive, the HEAD probe's validator, and the failure texts they share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "download/driver.hpp"
#include "download/http_client.hpp"
#include "download/requests.hpp"

namespace velmora::download {

inline constexpr const char* kCancelledText = "archive download cancelled";

inline ArchiveFetchError cancelled_failure() {
  return ArchiveFetchError::other(kCancelledText);
}

// "archive entry declares zero bytes" and the 64 GiB cap.
[[nodiscard]] std::expected<void, ArchiveFetchError> check_archive_entry_size(
    const ManifestEntry& entry);

// The client of one transfer and the archive's address.
struct ArchiveEndpoint {
  HttpClient client;
  std::string url;
};
// A client with the caller's settings, each step's time-out at most `step_limit`. A client that
// cannot be built is the failure "cannot build the HTTP client: {}" (never the program's end).
[[nodiscard]] std::expected<ArchiveEndpoint, ArchiveFetchError> open_archive_endpoint(
    const TransferContext& ctx, std::chrono::seconds step_limit = std::chrono::seconds{30});

// The failure of a sidecar or staging step, as the transfer's error.
inline ArchiveFetchError step_failure(std::string text) {
  return ArchiveFetchError::other(std::move(text));
}

// The message "archive server sent more bytes than the manifest declares ..." of an overrun
// after which the staging file and its sidecar are removed.
std::string overrun_removed_text(std::uint64_t declared);

// The installed archive's length and last-write second (none before 1970), as a seeded staging
// records them; none when the file cannot be read.
std::optional<InstalledSnapshot> installed_snapshot(const std::filesystem::path& path);

}  // namespace velmora::download
