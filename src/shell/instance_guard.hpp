#pragma once
// One companion per user: an exclusive lock on a file in the user's runtime folder, held for
// the life of the process. The holder also publishes whether its main window exists, which a
// second start reads in place of looking for the window by its title.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// $XDG_RUNTIME_DIR when it is a folder of this user with mode 0700, else a 0700 folder of this
// user under the temporary folder. Refuses a fallback folder that another user owns or that
// others can enter. When XDG_RUNTIME_DIR is set but not trusted, `refused` (if given) gets why.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_dir(
    std::string* refused = nullptr);

// Whether `dir` itself (not a link to it) is a folder of this user that nobody else can enter
// (mode 0700); the reason when not.
[[nodiscard]] std::expected<void, std::string> check_private_folder(
    const std::filesystem::path& dir);

class InstanceGuard {
 public:
  enum class Outcome { First, SecondInstance, Unguarded };

  // Takes the lock "ZelkSimulatorCompanionMutex" in `folder`. Unguarded: the lock file could
  // not be opened, is a link, or belongs to another user (who could hold it to keep us out);
  // the process then runs as a first instance without a guard, and problem() says why.
  static InstanceGuard acquire(const std::filesystem::path& folder);

  Outcome outcome() const { return outcome_; }
  // Unguarded: why, for the user's warning.
  const std::string& problem() const { return problem_; }

  // First instance: records whether its main window exists and the Workstation's address
  // (0600 file beside the lock; the address carries the bridge's secret token).
  void publish_main_window(bool exists, std::string_view workstation_url = {}) const;

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

 private:
  InstanceGuard(Outcome outcome, int fd, std::filesystem::path folder, std::string problem = {})
      : outcome_(outcome), fd_(fd), folder_(std::move(folder)), problem_(std::move(problem)) {}
  Outcome outcome_;
  int fd_;
  std::filesystem::path folder_;
  std::string problem_;
};

// What a second start learns of the running instance.
struct FirstInstance {
  bool has_main_window = false;
  std::string workstation_url;  // empty when not published
};

// Second instance: asks up to `tries` times, `pause` apart, whether the running instance has
// its main window; answers as soon as it has (with its published address), else what it saw.
FirstInstance look_for_first_instance(const std::filesystem::path& folder, int tries,
                                      std::chrono::milliseconds pause);

}  // namespace velmora::shell
