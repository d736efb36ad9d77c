/*
 * Picks the fixed temporary name beside a target and writes bytes through it, so a reader sees
 * either the old file or the whole new one. The byte overload does the work, and the text overload
 * views the same characters as bytes and forwards to it.
 */
#include "checkpoints/synced_file.hpp"

#include "common/files.hpp"

namespace velmora::checkpoints {

std::filesystem::path synced_temp_path(const std::filesystem::path& target,
                                       std::string_view temp_extension) {
  // Worked on the raw name rather than with path::replace_extension, whose idea of an
  // extension differs for names such as "..x".
  std::string name = target.filename().native();
  // For example, "s17_3.json" keeps "s17_3." and becomes "s17_3.json.tmp". In ".hidden" the only
  // dot is at 0, so it becomes ".hidden.json.tmp".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += '.';
  } else {
    name.resize(dot + 1);
  }
  name += temp_extension;
  return target.parent_path() / name;
}

std::expected<void, std::string> write_file_synced(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view temp_extension) {
  // The temporary file is opened with truncation because the fixed name may hold leftovers. Only
  // the errno reaches the caller; the failing step is dropped.
  auto done = common::replace_via_temp(target, synced_temp_path(target, temp_extension), bytes,
                                       common::TempOpen::kTruncate);
  if (!done) return std::unexpected(common::os_error_text(done.error().err));
  return {};
}

std::expected<void, std::string> write_file_synced(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   std::string_view temp_extension) {
  return write_file_synced(
      target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      temp_extension);
}

}  // namespace velmora::checkpoints
