#pragma once
// The platform's open dialogs, as a back end implements them (GTK file choosers, or none).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::host {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without a leading dot; shown as "*.{ext}"
};

struct PickerRequest {
  std::optional<std::string> start_folder;   // none: the dialog opens where the system chooses
  std::vector<FileFilter> filters;           // empty for a folder
  std::optional<std::string> proposed_name;  // save dialogs: the file name offered
};

// The answer of an open dialog: the chosen path, or none when cancelled or when no dialog can
// be shown.
using PickDone = std::function<void(std::optional<std::string> path)>;

// Each call shows its dialog and returns at once; `done` runs exactly once, on any thread, when
// the user has closed it. The dialog must not hold up the thread that asked (the host's main
// loop): other commands and the exit sequence go on while it is open.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual void pick_folder(const PickerRequest& request, PickDone done) = 0;
  virtual void pick_file(const PickerRequest& request, PickDone done) = 0;
  // A save dialog: the path the user chose to write (an existing file only after the user
  // confirmed replacing it). Back ends without one answer none.
  virtual void save_file(const PickerRequest&, PickDone done) { done(std::nullopt); }
  // Whether this back end shows save dialogs at all. Without one an export has no answer of a
  // user who cancelled: it is refused instead of answering "cancelled".
  virtual bool has_save_dialog() const { return false; }
};

// A picker for machines without a display: every dialog answers none.
class NoFilePicker : public FilePicker {
 public:
  void pick_folder(const PickerRequest&, PickDone done) override { done(std::nullopt); }
  void pick_file(const PickerRequest&, PickDone done) override { done(std::nullopt); }
};

}  // namespace velmora::host
