#include "host/gtk/file_picker.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace velmora::host {
namespace {

constexpr const char* kPendingKey = "velmora-pick-done";

// The answer still owed by an open dialog; it lives as long as the dialog object.
struct PendingPick {
  PickDone done;
};

void on_response(GtkDialog* dialog, gint response, PendingPick* pending) {
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = common::to_utf8_lossy(name);
      g_free(name);
    }
  }
  PickDone done = std::exchange(pending->done, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(chosen));
}

// Destroyed without an answer (the host is going away): the same answer as a cancel.
void on_destroy(GtkWidget*, PendingPick* pending) {
  if (PickDone done = std::exchange(pending->done, nullptr)) done(std::nullopt);
}

// Main thread. Unlike gtk_dialog_run() this leaves the dialog non-modal, so the program's
// windows stay usable, and returns at once: the response signal answers.
void open_dialog(const PickerRequest& request, GtkFilePicker::Mode mode, PickDone done) {
  using Mode = GtkFilePicker::Mode;
  const GtkFileChooserAction action = mode == Mode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : mode == Mode::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = mode == Mode::Folder ? "_Select" : mode == Mode::Save ? "_Save" : "_Open";
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (mode == Mode::Save) {
    // Replacing an existing file needs the user's word.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.proposed_name) {
      gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
    }
  }
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (request.start_folder) {
    // A start folder that is not an existing folder is ignored: the dialog opens where GTK
    // chooses.
    std::error_code ec;
    if (std::filesystem::is_directory(*request.start_folder, ec)) {
      gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    }
  }
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* pending = new PendingPick{std::move(done)};
  g_object_set_data_full(G_OBJECT(dialog), kPendingKey, pending,
                         [](gpointer data) { delete static_cast<PendingPick*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void GtkFilePicker::pick_folder(const PickerRequest& request, PickDone done) {
  pick(request, Mode::Folder, std::move(done));
}

void GtkFilePicker::pick_file(const PickerRequest& request, PickDone done) {
  pick(request, Mode::Open, std::move(done));
}

void GtkFilePicker::save_file(const PickerRequest& request, PickDone done) {
  pick(request, Mode::Save, std::move(done));
}

void GtkFilePicker::pick(const PickerRequest& request, Mode mode, PickDone done) {
  if (host_ == nullptr) return done(std::nullopt);
  // At once on the main thread; from elsewhere it waits only until the dialog is up.
  auto shown =
      host_->run_on_main_now([&] { open_dialog(request, mode, std::exchange(done, nullptr)); });
  if (!shown && done) done(std::nullopt);  // no dialog could be shown: the answer of a cancel
}

}  // namespace velmora::host
