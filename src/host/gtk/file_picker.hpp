#pragma once
// The open dialogs of the desktop build: GTK file choosers in folder and in file mode. A dialog
// belongs to no window (none of the program's windows is blocked by it) and holds up nothing:
// it answers from its response signal, while the main loop goes on with other work.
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

  void pick_folder(const shell::PickerRequest& request, shell::PickDone done) override;
  void pick_file(const shell::PickerRequest& request, shell::PickDone done) override;

 private:
  void pick(const shell::PickerRequest& request, bool folder, shell::PickDone done);
  GtkHost* host_ = nullptr;
};

}  // namespace velmora::host
