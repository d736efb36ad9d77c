#pragma once
// The checkpoint commands, wired to the dispatcher.
#include <memory>

#include "checkpoints/checkpoint_files.hpp"
#include "checkpoints/trades_csv.hpp"
#include "host/file_picker.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// What the checkpoint commands use of the program: the workspace folder and the save dialog.
struct CheckpointServices {
  checkpoints::WorkspaceDirFn workspace_dir;
  checkpoints::SaveDialogFn save_dialog;  // none: exports are refused
};

// The program's workspace folder, and no save dialog.
CheckpointServices default_checkpoint_services();

// The program's workspace folder and the picker's save dialog, shown from the export's
// blocking-pool job, which waits for the user's answer (the host's thread never waits on it).
CheckpointServices checkpoint_services(std::shared_ptr<host::FilePicker> picker);

// set_autosave_enabled (answered on the host thread: it only sets a flag); the list, trades
// page, risk view and CSV export (each one job on the blocking pool).
void register_checkpoint_commands(Dispatcher& dispatcher,
                                  CheckpointServices services = default_checkpoint_services());

}  // namespace velmora::shell
