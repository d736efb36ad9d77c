#pragma once
// The checkpoint commands, wired to the dispatcher.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoints/checkpoint_files.hpp"
#include "checkpoints/report_export.hpp"
#include "checkpoints/trades_csv.hpp"
#include "host/file_picker.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// The running session's identity (none: no session, or a blank id), or the refusal text when
// the engine did not answer in time.
using RunningSessionAnswer = std::expected<std::optional<std::string>, std::string>;
inline constexpr std::string_view kRunningSessionNoAnswer =
    "The running session did not answer. Try again.";

// What the checkpoint commands use of the program: the workspace folder and the save dialog.
struct CheckpointServices {
  checkpoints::WorkspaceDirFn workspace_dir;
  checkpoints::SaveDialogFn save_dialog;  // none: exports are refused
  // Report opening, clean-up and trash: the program starter (xdg-open), the running session's
  // identity and the wall clock in UTC milliseconds.
  checkpoints::SpawnFn spawn;
  std::function<RunningSessionAnswer()> running_session;
  std::function<std::int64_t()> now_ms;
};

// How long the clean-up and the trash wait for the engine to name its session. An engine that
// does not answer by then counts as no running session for the plan; the trash refuses to run
// without the answer (below).
inline constexpr std::chrono::milliseconds kRunningSessionQueryLimit{5'000};

// The trimmed persistent session id of the running engine; none when no engine runs, its id is
// blank or it drops the query; the refusal when it does not answer within `limit`. Called on a
// blocking-pool thread.
RunningSessionAnswer running_session_checkpoint(std::chrono::milliseconds limit);

// The program's workspace folder, no save dialog, xdg-open, the engine's session and the
// system clock.
CheckpointServices default_checkpoint_services();

// The program's workspace folder and the picker's save dialog, shown from the export's
// blocking-pool job, which waits for the user's answer (the host's thread never waits on it).
CheckpointServices checkpoint_services(std::shared_ptr<host::FilePicker> picker);

// set_autosave_enabled (answered on the host thread: it only sets a flag); the list, trades
// page, risk view, CSV export, HTML reports, clean-up plan, trash and restore (each one job on
// the blocking pool).
void register_checkpoint_commands(Dispatcher& dispatcher,
                                  CheckpointServices services = default_checkpoint_services());

}  // namespace velmora::shell
