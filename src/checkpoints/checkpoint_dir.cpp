/*
 * Finds and reads checkpoint files. The checkpoints folder comes from an absolute custom folder or
 * else the workspace. A given path must exist, be a regular .json file, and be a direct child of
 * that folder once links are resolved. The file is then read through one descriptor under a size
 * cap, and read errors carry a kind that checkpoint_read_failure_text turns into the user's
 * message.
 */
#include "checkpoints/checkpoint_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

std::string_view extension_of(std::string_view name) {
  // The last dot splits off the extension, but a leading dot does not: "a.tar.json" gives "json",
  // while ".json" and "json" give nothing.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Closes its descriptor on every return path; copying is deleted so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

CheckpointReadError os_failure(int err) {
  // A missing file, or a path running through a non-folder, is NotFound; every other OS error is
  // Unreadable.
  return {err == ENOENT || err == ENOTDIR ? CheckpointReadErrorKind::NotFound
                                          : CheckpointReadErrorKind::Unreadable,
          common::os_error_text(err)};
}

}  // namespace

std::expected<fs::path, std::string> command_base_folder(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir) {
  // A blank custom folder falls back to the workspace. Otherwise its trimmed text must be
  // absolute, so "  /data/run " becomes "/data/run" while "data/run" is refused.
  if (custom_dir && !common::is_blank(*custom_dir)) {
    fs::path base(std::string(common::trim(*custom_dir)));
    if (!base.is_absolute()) return std::unexpected(std::string(kCustomDirNotAbsolute));
    return base;
  }
  if (!workspace_dir) return std::unexpected(std::string("no workspace folder is configured"));
  auto workspace = workspace_dir();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return fs::path(*workspace);
}

std::expected<fs::path, std::string> checkpoints_folder(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir) {
  auto base = command_base_folder(custom_dir, workspace_dir);
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / kCheckpointsFolderName;
}

std::expected<fs::path, std::string> resolve_in_checkpoints_folder(const fs::path& folder,
                                                                   const fs::path& candidate) {
  std::error_code ec;
  // canonical fails unless the path exists, and it resolves links and "..". A link inside the
  // folder that points elsewhere is therefore judged by its target.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(std::string("Checkpoint folder not found"));
  fs::path canonical_candidate = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(std::string("Checkpoint not found"));
  // path::operator== compares component by component.
  if (!canonical_candidate.has_parent_path() || !canonical_candidate.has_filename() ||
      canonical_candidate.parent_path() != canonical_folder) {
    // Reached by the root and by anything not directly in the folder, a file in one of its
    // subfolders included.
    return std::unexpected(std::string("Checkpoint is outside the checkpoints folder"));
  }
  return canonical_candidate;
}

bool has_json_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::string_view ext = extension_of(name);
  return ext.size() == 4 && common::iequals_ascii(ext, "json");
}

std::expected<fs::path, std::string> validate_checkpoint_path(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir) {
  auto folder = checkpoints_folder(custom_dir, workspace_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The system sees a path only up to a NUL byte: such a text names some other file.
  if (file_path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Checkpoint not found"));
  }
  const fs::path path{std::string(file_path)};
  std::error_code ec;
  // status follows links, and a relative path is taken from the process's current folder.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(std::string("Checkpoint not found"));
  if (!fs::is_regular_file(status)) return std::unexpected(std::string("Checkpoint is not a file"));
  if (!has_json_extension(path)) {
    return std::unexpected(std::string("Checkpoint file must be a .json file"));
  }
  // Containment is checked last, so a file outside the folder that is missing, not regular or not
  // .json reports that failure first.
  return resolve_in_checkpoints_folder(*folder, path);
}

std::string strip_verbatim_prefix(const fs::path& path) {
  return common::path_text(path);
}

std::expected<std::string, CheckpointReadError> read_checkpoint_bytes(const fs::path& path) {
  // Non-blocking open: a named pipe planted under the name must not hold the job forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_failure(errno));
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file being read even if
  // the name is replaced in the meantime.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(errno));
  // For a regular file the non-blocking flag does not change how read behaves; anything else, a
  // pipe for example, is refused here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        CheckpointReadError{CheckpointReadErrorKind::Unreadable, "not a regular file"});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxCheckpointBytes) {
    return std::unexpected(CheckpointReadError{
        CheckpointReadErrorKind::TooLarge,
        fmt::format("the file holds {} bytes; checkpoints of up to {} bytes are read", size,
                    kMaxCheckpointBytes)});
  }
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::uint64_t>(n) > kMaxCheckpointBytes) {
      return std::unexpected(CheckpointReadError{
          CheckpointReadErrorKind::TooLarge,
          fmt::format("the file grew beyond {} bytes while it was read", kMaxCheckpointBytes)});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string checkpoint_read_failure_text(const CheckpointReadError& error) {
  switch (error.kind) {
    case CheckpointReadErrorKind::NotFound:
      return "Checkpoint not found";
    case CheckpointReadErrorKind::TooLarge:
      return fmt::format("Checkpoint is too large to read: {}", error.text);
    case CheckpointReadErrorKind::Unreadable:
      // Unreadable falls through to the general message below.
      break;
  }
  return fmt::format("Checkpoint could not be read: {}", error.text);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and the truncated millisecond part of the nanoseconds are added: 12 s and 999,999,999
  // ns give 12,999 ms. A time before 1970 is recorded as 0.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
  stamp.modified_ms = ms > 0 ? ms : 0;
  return stamp;
}

}  // namespace velmora::checkpoints
