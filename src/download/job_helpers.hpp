#pragma once
// The process-wide claim of archive work and the helpers every Data Center command shares: the
// archive symbol rule, the staging paths of a symbol, the removal of a file that may be absent
// and the folder check. Nothing here touches the network.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/staging.hpp"

namespace velmora::download {

// True while an archive job, a save of a paused download or a discard runs.
std::atomic<bool>& archive_job_running();
// The process is closing: a job cancelled under it keeps its staging file instead of saving.
std::atomic<bool>& archive_exit_requested();

// Holds `archive_job_running` for one operation and releases it however the operation ends
// (an exception included), so no failure can leave a permanent "busy".
class ArchiveJobClaim {
 public:
  // Claims with a compare-and-swap; `held()` says whether it succeeded.
  ArchiveJobClaim();
  ~ArchiveJobClaim();
  ArchiveJobClaim(const ArchiveJobClaim&) = delete;
  ArchiveJobClaim& operator=(const ArchiveJobClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Trims Unicode white space, upper-cases ASCII letters and checks 1 to 32 bytes of
// A-Z 0-9 . _ -; the rule's sentence when the text is no usable symbol.
[[nodiscard]] std::expected<std::string, std::string> normalize_archive_symbol(
    std::string_view text);

// The archive, staging and sidecar paths of a normalised symbol in `dir`.
StagingPaths archive_job_paths(const std::filesystem::path& dir, std::string_view symbol);

// Deletes `path` when it names a regular file (links followed for the test) and answers its
// length; 0 when there is no such file or it could not be deleted.
std::uint64_t remove_if_present(const std::filesystem::path& path);

inline constexpr std::string_view kNotAFolderText =
    "the archive folder does not exist or is not a directory";
// `dir` exists and is a folder (a link to one counts).
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_archive_folder(
    const std::filesystem::path& dir);

}  // namespace velmora::download
