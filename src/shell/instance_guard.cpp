/*
 * Keeps one companion per user with flock on a lock file in a private runtime folder, and shares a
 * one-line status file beside it. runtime_dir chooses the folder and check_private_folder vets it.
 * acquire opens and locks the file, and the guard holds the descriptor until it is destroyed. The
 * first instance writes its pid, window flag and address with publish_main_window. A second start
 * polls that line with look_for_first_instance.
 */
#include "shell/instance_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/files.hpp"

namespace velmora::shell {
namespace {

// Both files sit directly in the folder that runtime_dir returns.
constexpr const char* kLockName = "ZelkSimulatorCompanionMutex";
constexpr const char* kWindowStateName = "ZelkSimulatorCompanion.window";

}  // namespace

std::expected<void, std::string> check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), common::os_error_text(errno)));
  }
  // A link, another user's folder, or one that others can enter must not hold our lock and
  // status files: whoever controls it could plant links there or take the lock first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return std::unexpected(
        fmt::format("{} is not a private folder of this user (mode 0700)", dir.string()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> runtime_dir(std::string* refused) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    auto checked = check_private_folder(xdg);
    if (checked) return std::filesystem::path(xdg);
    // An untrusted XDG_RUNTIME_DIR is only noted, and the fallback under the temporary folder is
    // tried.
    if (refused != nullptr) *refused = "XDG_RUNTIME_DIR " + checked.error();
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The effective user id keeps users apart; for example, euid 1000 gives "velmora-1000".
  const auto dir = tmp / fmt::format("velmora-{}", ::geteuid());
  // EEXIST is accepted, but the existing folder must still pass the owner and mode check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", dir.string(), common::os_error_text(errno)));
  }
  if (auto checked = check_private_folder(dir); !checked) return std::unexpected(checked.error());
  return dir;
}

InstanceGuard InstanceGuard::acquire(const std::filesystem::path& folder) {
  const auto path = folder / kLockName;
  const int fd = common::open_own_file(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    const int err = errno;
    std::string why;
    // The errno value is turned into words for the user's warning.
    switch (err) {
      case ELOOP:
        why = "is a symbolic link";
        break;
      case EPERM:
        why = "belongs to another user";
        break;
      case EINVAL:
        why = "is not a regular file";
        break;
      default:
        why = "cannot be opened: " + common::os_error_text(err);
        break;
    }
    // fd -1 leaves the destructor nothing to close.
    return InstanceGuard(Outcome::Unguarded, -1, folder,
                         fmt::format("the lock file {} {}", path.string(), why));
  }
  // LOCK_NB makes a held lock fail at once instead of blocking. Any flock failure counts as a
  // second instance.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return InstanceGuard(Outcome::SecondInstance, -1, folder);
  }
  // The lock lasts as long as this descriptor stays open.
  return InstanceGuard(Outcome::First, fd, folder);
}

// The moved-from guard gets fd -1, so only one object closes the descriptor.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : outcome_(other.outcome_),
      fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      problem_(std::move(other.problem_)) {}

InstanceGuard::~InstanceGuard() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

void InstanceGuard::publish_main_window(bool exists, std::string_view workstation_url) const {
  // Only the lock holder writes. A second or unguarded instance leaves the file alone.
  if (outcome_ != Outcome::First) return;
  std::string text = fmt::format("pid={} main_window={}", ::getpid(), exists ? 1 : 0);
  if (!workstation_url.empty()) text += fmt::format(" workstation={}", workstation_url);
  text += "\n";
  // Atomic, so a reader never sees half a line; private from its creation on.
  (void)common::atomic_write_file(folder_ / kWindowStateName, text, 0600);
}

FirstInstance look_for_first_instance(const std::filesystem::path& folder, int tries,
                                      std::chrono::milliseconds pause) {
  const auto path = folder / kWindowStateName;
  for (int i = 0; i < tries; ++i) {
    std::string line;
    // A missing or unreadable file leaves the line empty, which sscanf below rejects.
    if (auto bytes = common::read_file(path, 4096)) line.assign(bytes->begin(), bytes->end());
    long pid = 0;
    int window = 0;
    if (std::sscanf(line.c_str(), "pid=%ld main_window=%d", &pid, &window) == 2 && window == 1 &&
        pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
      FirstInstance found{true, {}};
      constexpr std::string_view kKey = " workstation=";
      if (const auto at = line.find(kKey); at != std::string::npos) {
        const auto begin = at + kKey.size();
        // The address runs to the next space or newline. When neither follows, npos minus begin is
        // huge and substr takes the rest of the line.
        found.workstation_url = line.substr(begin, line.find_first_of(" \n", begin) - begin);
      }
      return found;
    }
    // There is no pause after the last try, so tries 3 sleeps at most twice.
    if (i + 1 < tries) std::this_thread::sleep_for(pause);
  }
  // With tries of 0 or less, or no match, the answer is no window and an empty address.
  return {};
}

}  // namespace velmora::shell
