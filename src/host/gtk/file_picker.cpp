#include "host/gtk/file_picker.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

#include "common/text.hpp"

namespace velmora::host {
namespace {

struct DialogRun {
  GMainLoop* loop = nullptr;
  gint response = GTK_RESPONSE_NONE;
};

// Shows the dialog and waits for its answer in a nested loop. Unlike gtk_dialog_run() this leaves
// the dialog non-modal, so the program's windows stay usable (their commands wait, see the host).
gint run_dialog(GtkWidget* dialog) {
  DialogRun run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  const gulong response_id =
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, DialogRun* r) {
                         r->response = response;
                         g_main_loop_quit(r->loop);
                       }),
                       &run);
  const gulong destroy_id = g_signal_connect(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, DialogRun* r) { g_main_loop_quit(r->loop); }),
      &run);
  gtk_window_present(GTK_WINDOW(dialog));
  g_main_loop_run(run.loop);
  g_signal_handler_disconnect(dialog, response_id);
  g_signal_handler_disconnect(dialog, destroy_id);
  g_main_loop_unref(run.loop);
  return run.response;
}

}  // namespace

std::optional<std::string> GtkFilePicker::pick_folder(const shell::PickerRequest& request) {
  return pick(request, true);
}

std::optional<std::string> GtkFilePicker::pick_file(const shell::PickerRequest& request) {
  return pick(request, false);
}

std::optional<std::string> GtkFilePicker::pick(const shell::PickerRequest& request, bool folder) {
  if (host_ == nullptr) return std::nullopt;
  std::optional<std::string> chosen;
  GtkHost& host = *host_;
  auto shown = host.run_on_main_now([&] {
    GtkHost::TaskHold hold = host.hold_posted_tasks();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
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
    for (const shell::FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    g_object_ref_sink(dialog);
    if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = common::to_utf8_lossy(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
  });
  if (!shown) return std::nullopt;  // no dialog could be shown: the same answer as a cancel
  return chosen;
}

}  // namespace velmora::host
