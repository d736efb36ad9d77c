#pragma once
// File helpers: whole-file reads and writes that are never seen half-done.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

// Writes `bytes` to a temporary name in the target's folder, flushes it to disk, renames it
// over the target and flushes the folder. On failure the target is untouched and the
// temporary file is removed. The error is "<what>: <system message> (os error N)".
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::string_view text);

// Reads a whole file. `max_bytes` bounds what is accepted from outside.
std::expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int err);

// Path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velmora::common
