/*
 * Maps pipe names onto Unix socket paths in a per-user folder and checks that folder.
 * pipe_socket_path takes the leaf name from pipe_leaf_name and the folder from link_runtime_dir.
 * link_runtime_dir prefers XDG_RUNTIME_DIR and otherwise creates its own folder under the
 * temporary folder through private_subdir. Every folder it returns has passed check_private_dir.
 */
#include "protocol/pipe_path.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmora::protocol {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Creates `dir` 0700 when missing and checks that it is private.
std::expected<std::filesystem::path, std::string> private_subdir(const std::filesystem::path& dir) {
  // An existing entry is accepted here only provisionally: the check below rejects one that is a
  // link, belongs to another user or is open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
  }
  if (auto checked = check_private_dir(dir); !checked) return std::unexpected(checked.error());
  return dir;
}

}  // namespace

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat, not stat, so a symbolic link is judged as itself and fails the folder test instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(dir.string() + " cannot be read: " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  // 077 masks every group and other permission bit; for example, mode 0750 fails and 0700 passes.
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

std::expected<std::filesystem::path, std::string> link_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      xdg != nullptr && *xdg != '\0' && check_private_dir(xdg)) {
    return std::filesystem::path(xdg);
  }
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // Worked example: euid 1000 with no usable temporary folder gives /tmp/velmora-1000.
  return private_subdir(tmp / ("velmora-" + std::to_string(::geteuid())));
}

std::expected<std::filesystem::path, std::string> pipe_socket_path(std::string_view pipe_name) {
  if (!pipe_name.empty() && pipe_name.front() == '/') {
    std::filesystem::path path(pipe_name);
    // The >= leaves room for the terminating zero in sun_path. An absolute name skips
    // pipe_leaf_name and the runtime folder entirely.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
      return std::unexpected("socket path too long: " + path.string());
    }
    return path;
  }
  const std::optional<std::string_view> name = pipe_leaf_name(pipe_name);
  if (!name) return std::unexpected("not a pipe name: " + std::string(pipe_name));
  auto dir = link_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / (std::string(*name) + ".sock");
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("socket path too long: " + path.string());
  }
  return path;
}

std::filesystem::path pipe_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path lock = socket_path;
  // <dir>/X.sock becomes <dir>/X.lock, and a path with no extension gains .lock.
  lock.replace_extension(".lock");
  return lock;
}

}  // namespace velmora::protocol
