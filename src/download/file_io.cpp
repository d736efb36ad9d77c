/*
 * Wraps POSIX descriptor calls for the download code. UniqueFd owns one descriptor and closes it
 * on reset, move-assignment or destruction, and the open helpers hand their result straight to it.
 * The positional read and write loops retry interrupted calls until the whole span is done. Errors
 * come back as errno values, with EIO or -1 marking a call that moved no bytes.
 */
#include "download/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace velmora::download {

void UniqueFd::reset() {
  // Close errors are dropped here; a caller that needs them uses close().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // fd_ is cleared before close runs, so a failed close still leaves the object empty and the
  // destructor never closes that number again.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

UniqueFd open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
  return UniqueFd(common::open_own_file(path.c_str(), O_WRONLY | flags, mode));
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty path means the current folder, because open needs a name.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<std::uint64_t, int> fd_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velmora::download
