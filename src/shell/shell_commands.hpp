#pragma once
// The shell's own commands: the two native pickers, the default workspace folder, the two
// feature answers, the running session's symbol and the terminal link state.
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatcher.hpp"

namespace velmora::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without a leading dot; shown as "*.{ext}"
};

struct PickerRequest {
  std::optional<std::string> start_folder;  // none: the dialog opens where the system chooses
  std::vector<FileFilter> filters;          // empty for a folder
};

// The platform's open dialogs. Each waits until the user closes the dialog and answers the
// chosen path, or none when cancelled or when no dialog can be shown.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual std::optional<std::string> pick_folder(const PickerRequest& request) = 0;
  virtual std::optional<std::string> pick_file(const PickerRequest& request) = 0;
};

// A picker for machines without a display: every dialog answers none.
class NoFilePicker : public FilePicker {
 public:
  std::optional<std::string> pick_folder(const PickerRequest&) override { return std::nullopt; }
  std::optional<std::string> pick_file(const PickerRequest&) override { return std::nullopt; }
};

// The requests the pickers get for the given arguments (exposed for tests).
PickerRequest folder_request(const std::optional<std::string>& default_path);
PickerRequest file_request(const std::optional<std::string>& default_path,
                           const std::optional<std::string>& filter_name,
                           const std::optional<std::vector<std::string>>& filter_ext);

// `picker` must outlive the dispatcher.
void register_shell_commands(Dispatcher& dispatcher, FilePicker& picker);

}  // namespace velmora::shell
