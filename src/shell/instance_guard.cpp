#include "shell/instance_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"

namespace velmora::shell {
namespace {

constexpr const char* kLockName = "ZelkSimulatorCompanionMutex";
constexpr const char* kWindowStateName = "ZelkSimulatorCompanion.window";

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    std::error_code ec;
    if (std::filesystem::is_directory(xdg, ec)) return std::filesystem::path(xdg);
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto dir = tmp / fmt::format("velmora-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), common::os_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  // Someone else's folder (or a link to one) in a shared temp dir must not be trusted.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return dir;
}

InstanceGuard InstanceGuard::acquire(const std::filesystem::path& folder) {
  const auto path = folder / kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceGuard(Outcome::Unguarded, -1, folder);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return InstanceGuard(Outcome::SecondInstance, -1, folder);
  }
  return InstanceGuard(Outcome::First, fd, folder);
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

void InstanceGuard::publish_main_window(bool exists) const {
  if (outcome_ != Outcome::First) return;
  const std::string text = fmt::format("pid={} main_window={}\n", ::getpid(), exists ? 1 : 0);
  const auto path = folder_ / kWindowStateName;
  // Written 0600 through the atomic writer, so a reader never sees half a line.
  if (common::atomic_write_file(path, text)) ::chmod(path.c_str(), 0600);
}

bool first_instance_has_main_window(const std::filesystem::path& folder, int tries,
                                    std::chrono::milliseconds pause) {
  for (int i = 0; i < tries; ++i) {
    std::ifstream in(folder / kWindowStateName);
    long pid = 0;
    int window = 0;
    std::string line;
    if (std::getline(in, line) && std::sscanf(line.c_str(), "pid=%ld main_window=%d", &pid, &window) == 2 &&
        window == 1 && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
      return true;
    }
    if (i + 1 < tries) std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace velmora::shell
