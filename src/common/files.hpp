#pragma once
// File helpers: whole-file reads and writes that are never seen half-done, and opens that a
// file planted in a shared folder cannot redirect.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

// Writes `bytes` to a temporary name in the target's folder, flushes it to disk, renames it
// over the target and flushes the folder. On failure the target is untouched and the
// temporary file is removed. The error is "<what>: <system message> (os error N)". `mode` is
// the new file's permission (less the umask) from its creation on, so a private file is never
// readable by others, not even under its temporary name.
[[nodiscard]] std::expected<void, std::string> atomic_write_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes, mode_t mode = 0644);
[[nodiscard]] std::expected<void, std::string> atomic_write_file(
    const std::filesystem::path& target, std::string_view text, mode_t mode = 0644);

// How `replace_via_temp` opens its temporary file.
enum class TempOpen : std::uint8_t {
  kExclusive,  // a fresh name of this writer: creating it fails when the name exists
  kTruncate,   // a fixed name: taken over and truncated, so a write that was cut off earlier
               // (a crash leaves its temporary file behind) does not block the next one
};

// The step of `replace_via_temp` that failed, the path it worked on and the errno.
struct ReplaceError {
  std::string_view step;  // "cannot create", "cannot write", "cannot flush", "cannot close",
                          // "cannot rename to"
  std::filesystem::path path;
  int err = 0;
};

// The one routine behind every file that must never be seen half-written: writes `bytes` to
// `temp` (a name in the target's folder), flushes it to disk, renames it over `target` and
// flushes the folder. The temporary file is opened as `open_own_file` does, so a link planted
// under its name is never written through. On failure the target is untouched and the
// temporary file is removed (not when it could not be opened: then it is not ours).
[[nodiscard]] std::expected<void, ReplaceError> replace_via_temp(
    const std::filesystem::path& target, const std::filesystem::path& temp,
    std::span<const std::uint8_t> bytes, TempOpen how, mode_t mode = 0644);

// The same with the bytes made piece by piece while the file is written: `next` answers the
// next piece (valid until it is called again), or an empty one at the end. Each piece but the
// last starts on its way to the disk as soon as it is written, so the flush before the rename
// waits only for what was written last; a large file is never held whole in memory.
using PieceSource = std::function<std::span<const std::uint8_t>()>;
[[nodiscard]] std::expected<void, ReplaceError> replace_via_temp(
    const std::filesystem::path& target, const std::filesystem::path& temp, const PieceSource& next,
    TempOpen how, mode_t mode = 0644);

// Opens `path` with open(2) `flags` (O_CREAT makes it with `mode`), but never through a symbolic
// link in its last part and only when it is a regular file of this user: in a shared folder
// such as the temporary one, anybody can plant a link or a file under the name we write to.
// -1 with errno set otherwise: ELOOP for a link, EPERM for another user's file, EINVAL (or the
// system's own EISDIR, ENXIO) for anything but a regular file; it never waits on a named pipe.
// Async-signal-safe (the panic report uses it).
int open_own_file(const char* path, int flags, mode_t mode = 0600);

// Reads a whole file. `max_bytes` bounds what is accepted from outside.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int err);

// Path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velmora::common
