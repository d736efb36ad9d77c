#pragma once
// The writer of every file of this subsystem that must never be seen half-written: checkpoints,
// HTML reports and CSV exports.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmora::checkpoints {

// The temporary extensions in use.
inline constexpr std::string_view kCheckpointTempExtension = "json.tmp";
inline constexpr std::string_view kReportTempExtension = "html.tmp";
inline constexpr std::string_view kCsvTempExtension = "csv.tmp";

// `target` with the extension of its file name (the part after the last '.', unless that '.'
// opens the name) replaced by `temp_extension`; a name without one gets "." and the temporary
// extension appended: s17_3.json -> s17_3.json.tmp, report.html -> report.html.tmp.
std::filesystem::path synced_temp_path(const std::filesystem::path& target,
                                       std::string_view temp_extension);

// Writes `bytes` to the temporary path, truncating what an interrupted earlier write left
// there, flushes it to disk and renames it over `target` (then flushes the folder). On failure
// the temporary file is removed, `target` is untouched and the error is the operating system's
// text alone ("<message> (os error N)"). Callers that may race on one target serialise
// themselves: the temporary name is fixed.
[[nodiscard]] std::expected<void, std::string> write_file_synced(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
    std::string_view temp_extension);
[[nodiscard]] std::expected<void, std::string> write_file_synced(
    const std::filesystem::path& target, std::string_view bytes, std::string_view temp_extension);

}  // namespace velmora::checkpoints
