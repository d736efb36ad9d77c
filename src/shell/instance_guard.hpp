#pragma once
// One companion per user: an exclusive lock on a file in the user's runtime folder, held for
// the life of the process. The holder also publishes whether its main window exists, which a
// second start reads in place of looking for the window by its title.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::shell {

// $XDG_RUNTIME_DIR, else a 0700 folder of this user under the temporary folder. Refuses a
// fallback folder that another user owns or that others can enter.
std::expected<std::filesystem::path, std::string> runtime_dir();

class InstanceGuard {
 public:
  enum class Outcome { First, SecondInstance, Unguarded };

  // Takes the lock "ZelkSimulatorCompanionMutex" in `folder`. Unguarded: the lock file could
  // not be opened at all; the process then runs as a first instance without a guard.
  static InstanceGuard acquire(const std::filesystem::path& folder);

  Outcome outcome() const { return outcome_; }

  // First instance: records whether its main window exists (0600 file beside the lock).
  void publish_main_window(bool exists) const;

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

 private:
  InstanceGuard(Outcome outcome, int fd, std::filesystem::path folder)
      : outcome_(outcome), fd_(fd), folder_(std::move(folder)) {}
  Outcome outcome_;
  int fd_;
  std::filesystem::path folder_;
};

// Second instance: asks up to `tries` times, `pause` apart, whether the running instance has
// its main window. True as soon as it has.
bool first_instance_has_main_window(const std::filesystem::path& folder, int tries,
                                    std::chrono::milliseconds pause);

}  // namespace velmora::shell
