#pragma once
// The shell's own commands: the two native pickers, the default workspace folder, the two
// feature answers, the running session's symbol and the terminal link state.
#include <optional>
#include <string>
#include <vector>

#include "host/file_picker.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// The pickers are the host's; the shell's commands and window mode name them as their own.
using host::FileFilter;
using host::FilePicker;
using host::NoFilePicker;
using host::PickDone;
using host::PickerRequest;

// The requests the pickers get for the given arguments (exposed for tests).
PickerRequest folder_request(const std::optional<std::string>& default_path);
PickerRequest file_request(const std::optional<std::string>& default_path,
                           const std::optional<std::string>& filter_name,
                           const std::optional<std::vector<std::string>>& filter_ext);

// `picker` must outlive the dispatcher.
void register_shell_commands(Dispatcher& dispatcher, FilePicker& picker);

}  // namespace velmora::shell
