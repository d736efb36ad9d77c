#pragma once
// The open dialogs of the desktop build: GTK file choosers in folder and in file mode. A dialog
// belongs to no window (none of the program's windows is blocked by it) and holds up nothing:
// it answers from its response signal, while the main loop goes on with other work.
#include <optional>
#include <string>

#include "host/file_picker.hpp"
#include "host/gtk/gtk_host.hpp"

namespace velmora::host {

class GtkFilePicker final : public FilePicker {
 public:
  GtkFilePicker() = default;
  // The host whose main thread shows the dialogs; until attached every dialog answers none.
  void attach(GtkHost* host) { host_ = host; }

  void pick_folder(const PickerRequest& request, PickDone done) override;
  void pick_file(const PickerRequest& request, PickDone done) override;

 private:
  void pick(const PickerRequest& request, bool folder, PickDone done);
  GtkHost* host_ = nullptr;
};

}  // namespace velmora::host
