#pragma once
// The update of an installed archive that starts later than the server's (a start-year or
// start-day install) without downloading it again. A version-2 archive reserves a table slot
// for every day through 2100 and grows only by blocks appended at its end, so the update
// fetches the server's head (to learn where the new days' blocks lie), copies the installed
// archive into the staging file, fetches only the server's tail from the first new block,
// seals the copy (new end day, the new days' slots translated to the copy's offsets) and checks
// its structure. When the installed file cannot be extended this way, or the result fails the
// check, the staging is rebuilt from the server for the installed start day instead, and the
// answer says why. A cancel during the tail seals the copy at the last new day that arrived
// whole, so the complete days can be kept.
//
// The installed archive is only ever read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "archive/tick_format.hpp"
#include "download/driver.hpp"
#include "download/transfer_knobs.hpp"

namespace velmora::download {

struct UpdateResult {
  std::optional<std::filesystem::path> staging;  // none: there was nothing new
  std::optional<ManifestEntry> changed_entry;    // the catalogue entry, when it changed meanwhile
  std::optional<UpdateFallbackReason> fallback;  // none: appended in place
  std::uint64_t discarded_bytes = 0;             // fetched, then thrown away by a fallback
  std::uint64_t fetched_bytes = 0;
};

[[nodiscard]] std::expected<UpdateResult, ArchiveFetchError> update_archive_in_place(
    const TransferContext& ctx, const TransferKnobs& knobs, const archive::ArchiveHeader& installed,
    std::uint64_t installed_len);

// The name and discarded bytes of a fallback code 0..8 as the job's "done" message carries
// them; none for 255 (no fallback) and any other code.
struct FallbackReport {
  std::string_view name;
  std::uint64_t discarded_bytes = 0;
  friend bool operator==(const FallbackReport&, const FallbackReport&) = default;
};
std::optional<FallbackReport> fallback_reason_name(std::uint8_t code, std::uint64_t discarded);

}  // namespace velmora::download
