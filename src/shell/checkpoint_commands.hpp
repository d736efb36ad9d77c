#pragma once
// The checkpoint commands, wired to the dispatcher.
#include "checkpoints/checkpoint_files.hpp"
#include "checkpoints/trades_csv.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// What the checkpoint commands use of the program: the workspace folder and the save dialog.
struct CheckpointServices {
  checkpoints::WorkspaceDirFn workspace_dir;
  checkpoints::SaveDialogFn save_dialog;  // none: exports are refused
};

// The program's workspace folder, and no save dialog.
CheckpointServices default_checkpoint_services();

// set_autosave_enabled (answered on the host thread: it only sets a flag); the list, trades
// page, risk view and CSV export (each one job on the blocking pool).
void register_checkpoint_commands(Dispatcher& dispatcher,
                                  CheckpointServices services = default_checkpoint_services());

}  // namespace velmora::shell
