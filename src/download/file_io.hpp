#pragma once
// Small POSIX file helpers shared by the download client's files: an owned descriptor,
// positional reads and writes that finish or fail whole, and the folder flush that makes a
// rename durable.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace velmora::download {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes and reports close's own failure (errno), 0 on success.
  int close();

 private:
  int fd_ = -1;
};

// A file of this user to write into, never through a symbolic link (the workspace may be a
// shared folder). `flags` are open(2) flags besides O_WRONLY; errno is set on failure.
UniqueFd open_for_writing(const std::filesystem::path& path, int flags = 0, mode_t mode = 0644);
UniqueFd open_for_reading(const std::filesystem::path& path);

// Writes all of `bytes` at `offset`; errno of the failing write (EIO when it wrote nothing).
[[nodiscard]] int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Reads exactly out.size() bytes at `offset`: 0, errno of the failing read, or -1 at end of file.
[[nodiscard]] int pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Flushes a folder so that a rename inside it survives a power loss; failures are ignored
// (some file systems do not support it, and the data itself is already on disk).
void sync_folder(const std::filesystem::path& folder);

// Length of an open file, or errno.
[[nodiscard]] std::expected<std::uint64_t, int> fd_length(int fd);

}  // namespace velmora::download
