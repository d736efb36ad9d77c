#pragma once
// The file dialogs of the desktop build: GTK file choosers in folder, open and save mode. A dialog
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
  void save_file(const PickerRequest& request, PickDone done) override;
  bool has_save_dialog() const override { return true; }

  enum class Mode { Folder, Open, Save };

 private:
  void pick(const PickerRequest& request, Mode mode, PickDone done);
  GtkHost* host_ = nullptr;
};

}  // namespace velmora::host
