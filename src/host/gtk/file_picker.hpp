#pragma once
// The open dialogs of the desktop build: GTK file choosers in folder and in file mode. A dialog
// belongs to no window (none of the program's windows is blocked by it), but while it is open the
// host holds back other commands, which then run in order once it closes.
#include <optional>
#include <string>

#include "host/gtk/gtk_host.hpp"
#include "shell/shell_commands.hpp"

namespace velmora::host {

class GtkFilePicker final : public shell::FilePicker {
 public:
  GtkFilePicker() = default;
  // The host whose main thread shows the dialogs; until attached every dialog answers none.
  void attach(GtkHost* host) { host_ = host; }

  std::optional<std::string> pick_folder(const shell::PickerRequest& request) override;
  std::optional<std::string> pick_file(const shell::PickerRequest& request) override;

 private:
  std::optional<std::string> pick(const shell::PickerRequest& request, bool folder);
  GtkHost* host_ = nullptr;
};

}  // namespace velmora::host
