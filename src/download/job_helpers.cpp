/*
 * Process-wide flags and small helpers for an archive job. ArchiveJobClaim takes the job-running
 * flag for its lifetime, and archive_exit_requested is a second process-wide flag. A symbol is
 * normalized before archive_job_paths builds the archive, staging and sidecar paths from it.
 */
#include "download/job_helpers.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmora::download {

std::atomic<bool>& archive_job_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& archive_exit_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

ArchiveJobClaim::ArchiveJobClaim() {
  bool expected = false;
  // compare_exchange_strong sets the flag from false to true only when no other claim holds it;
  // held_ records whether this claim won, and only a winning claim clears the flag in its
  // destructor.
  held_ = archive_job_running().compare_exchange_strong(expected, true);
}

ArchiveJobClaim::~ArchiveJobClaim() {
  if (held_) archive_job_running().store(false);
}

// Trims, upper-cases ASCII letters, then requires 1 to 32 characters from A-Z, 0-9, '.', '_' and
// '-'; " abc-1 " becomes "ABC-1".
std::expected<std::string, std::string> normalize_archive_symbol(std::string_view text) {
  std::string symbol(common::trim(text));
  for (char& c : symbol) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (symbol.empty()) return std::unexpected(std::string("the symbol must not be empty"));
  if (symbol.size() > 32)
    return std::unexpected(std::string("the symbol must be at most 32 characters"));
  for (const char c : symbol) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return std::unexpected(
          std::string("the symbol may only contain letters, digits, '.', '_' and '-'"));
    }
  }
  return symbol;
}

StagingPaths archive_job_paths(const std::filesystem::path& dir, std::string_view symbol) {
  StagingPaths p;
  p.archive = dir / fmt::format("sim_ticks_{}.zelk", symbol);
  p.staging = staging_path_of(p.archive);
  p.sidecar = sidecar_path_of(p.staging);
  return p;
}

// Returns the removed file's length; it returns 0 when the path is not a regular file, its size
// cannot be read or removal fails, and also when an empty file is removed.
std::uint64_t remove_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  if (!std::filesystem::remove(path, ec) || ec) return 0;
  return length;
}

std::expected<std::filesystem::path, std::string> check_archive_folder(
    const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::string(kNotAFolderText));
  return dir;
}

}  // namespace velmora::download
