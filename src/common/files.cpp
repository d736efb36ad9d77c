/*
 * Provides the file helpers: an open that accepts only a regular file of this user, a whole-file
 * replacement through a temporary file, a whole-file read under a size bound, and the error texts
 * they report. atomic_write_file picks a fresh temporary name and passes the work to
 * replace_via_temp. That function opens the name through open_own_file, writes, flushes, renames
 * and flushes the folder, and atomic_write_file turns its failed step into one message via fail.
 * The Fd guard closes each descriptor it holds on every early return unless release took it over.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.hpp"

namespace velmora::common {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string path_text(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

namespace {

// Owns one descriptor; a negative value means none, so the destructor closes only a real one.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it a
  // second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Joins a step, its path and the errno into one message of the form "<step> <path>: <system
// message> (os error N)".
std::string fail(std::string_view what, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", what, path_text(p), os_error_text(err));
}

}  // namespace

int open_own_file(const char* path, int flags, mode_t mode) {
  // O_NONBLOCK: a planted named pipe must not hold the caller in open(); regular files ignore it.
  const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  // An open failure keeps the errno that open set, such as ELOOP when the last part is a symbolic
  // link under O_NOFOLLOW.
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  // The checks run on the opened descriptor, not on the path, so they describe the very file that
  // was opened even if the name is swapped afterwards.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    err = EPERM;
  }
  if (err == 0) return fd;
  ::close(fd);
  // Set after close because close may itself change errno, so the caller sees the reason of the
  // check that failed.
  errno = err;
  return -1;
}

std::expected<void, ReplaceError> replace_via_temp(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp,
                                                   std::span<const std::uint8_t> bytes,
                                                   TempOpen how, mode_t mode) {
  // kExclusive adds O_EXCL, so an existing name fails; kTruncate empties whatever regular file of
  // this user sits under the name.
  const int flags = O_WRONLY | O_CREAT | (how == TempOpen::kExclusive ? O_EXCL : O_TRUNC);
  Fd fd(open_own_file(temp.c_str(), flags, mode));
  if (fd.get() < 0) return std::unexpected(ReplaceError{"cannot create", temp, errno});
  auto cleanup = [&](std::string_view step, const std::filesystem::path& p) {
    // errno is taken before unlink, which could overwrite it, so the error reports the step that
    // failed.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{step, p, err});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write cut by a signal is retried; a short write advances `done`, and the loop writes the
      // rest.
      if (errno == EINTR) continue;
      return cleanup("cannot write", temp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return cleanup("cannot flush", temp);
  // release comes first so the descriptor is closed exactly once whether close succeeds or not; a
  // close failure still removes the temporary file.
  if (::close(fd.release()) != 0) return cleanup("cannot close", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return cleanup("cannot rename to", target);
  // The rename is durable only once the folder itself is flushed.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The replacement has already taken effect, so a folder that cannot be opened or flushed is not
  // reported as a failure.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  // The temporary name sits in the target's folder so rename stays on one file system; the process
  // id and the atomic counter keep names apart across processes and threads. For example, target
  // "data/a.json", pid 42 and counter 0 give "data/.a.json.tmp-42-0".
  const std::filesystem::path tmp =
      dir / fmt::format(".{}.tmp-{}-{}", path_text(target.filename()), ::getpid(), counter++);
  auto done = replace_via_temp(target, tmp, bytes, TempOpen::kExclusive, mode);
  if (!done) return std::unexpected(fail(done.error().step, done.error().path, done.error().err));
  return {};
}

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::string_view text, mode_t mode) {
  // The span views the text's own bytes, so nothing is copied before writing.
  return atomic_write_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  const auto too_large = [max_bytes] {
    return std::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
  };
  std::vector<std::uint8_t> out;
  // A regular file states its size: one above the bound is refused before a byte is read, and
  // the rest is read straight into a buffer of that size.
  struct stat st {};
  // Taken only for a regular file that states a positive size; a size of 0 or a failed fstat falls
  // through to the chunked loop below.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With max_bytes 100 and a stated size of 150, the file is refused without reading.
    if (size > max_bytes) return too_large();
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      // End of file before the stated size means the file shrank.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < size) return out;  // the file shrank while it was read: what it holds now
  }
  // Whatever the size did not cover: a file that grows, a pipe, a file that states no size.
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds max_bytes: with 96 bytes held, a bound of 100
    // and 8 more read, 104 is refused.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace velmora::common
