#pragma once
// Whether a file may stand as a tick archive of the workspace, and putting it there: the
// SHA-256 digest, the full structural check of a version-2 archive, the check a finished
// staging file passes before it is installed, the save of the complete days of an interrupted
// download, and the install by one atomic rename. All local, synchronous, on the caller's
// thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/tick_format.hpp"
#include "download/block_check.hpp"

namespace velmora::download {

// The failure of a check stopped by its caller's flag (a cancel of the job that runs it).
inline constexpr std::string_view kArchiveCheckStopped = "archive check stopped";

// 64 lowercase hexadecimal characters, read in 1 MiB pieces. `stop`, when given and raised, ends
// the reading between two pieces with kArchiveCheckStopped.
[[nodiscard]] std::expected<std::string, std::string> hash_archive_file(
    const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// Header, day table and every populated day block of first_day..last_day (lengths, inflation,
// CRC-32), one block in memory at a time. A block never inflates into more than its declared
// length plus a bounded count of the excess. `sound`: blocks of this very file (its bytes
// unchanged since) already inflated and found sound, which are not inflated again; the answer
// is the same as without them. `stop`, when given and raised, ends the check between two days
// with kArchiveCheckStopped.
[[nodiscard]] std::expected<void, std::string> check_archive_container(
    const std::filesystem::path& path, std::uint32_t first_day, std::uint32_t last_day,
    const CheckedBlocks* sound = nullptr, const std::atomic<bool>* stop = nullptr);

// The archive opens as a version-2 archive, passes the container check over its own days, and,
// with an expected digest, has that digest (ASCII case ignored). `stop` as above.
[[nodiscard]] std::expected<void, std::string> verify_archive_file(
    const std::filesystem::path& path, std::optional<std::string_view> expected_sha256,
    const CheckedBlocks* sound = nullptr, const std::atomic<bool>* stop = nullptr);

// The raw 20-byte header, without judgement.
[[nodiscard]] std::expected<archive::ArchiveHeader, std::string> read_archive_header_file(
    const std::filesystem::path& path);

// The installed archive still has the length and last-write time (whole seconds since 1970,
// none before 1970) that a seeded staging file was built from.
[[nodiscard]] std::expected<void, std::string> recheck_installed_archive(
    const std::filesystem::path& path, std::uint64_t expected_len,
    std::optional<std::uint64_t> expected_mtime);

enum class PromotionOutcome : std::uint8_t {
  Saved,               // complete days sealed, checked and installed
  NothingComplete,     // no complete block beyond what is installed
  NotCoveringYet,      // installing now would lose installed days
  NoResumableStaging,  // no usable sidecar or staging file
};
std::string_view promotion_outcome_name(PromotionOutcome outcome);  // "saved", ...

// Saves what is complete of an interrupted single-range download: seals the staging file at
// its last complete day block, checks it and installs it over the archive. `update`: the
// staging file was seeded from the installed archive by an update.
[[nodiscard]] std::expected<PromotionOutcome, std::string> promote_staged_archive(
    const std::filesystem::path& staging, const std::filesystem::path& archive, bool update);

// Flushes the staging file, creates the archive's folder when missing and renames the staging
// file over the archive (retried while the archive is busy); then removes the sidecar.
[[nodiscard]] std::expected<void, std::string> install_staged_archive(
    const std::filesystem::path& staging, const std::filesystem::path& archive);

namespace detail {
// The install with its rename and its wait between tries replaced (tests make a busy archive).
using RenameFn = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
[[nodiscard]] std::expected<void, std::string> install_staged_archive(
    const std::filesystem::path& staging, const std::filesystem::path& archive,
    const RenameFn& rename, const SleepFn& sleep);
}  // namespace detail

}  // namespace velmora::download
