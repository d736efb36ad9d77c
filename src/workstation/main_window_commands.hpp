#pragma once
// The native side of the frameless Workstation window: drag, minimise (or hide to the tray),
// maximise, hide to tray, maximised state, tray preference and close.
#include <functional>

#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::workstation {

// Adds the tray icon when it is missing, then hides the window (failures ignored). Where the
// desktop has no tray, or the icon could not be added, the window is minimised instead, so it
// can always be reached.
void hide_window_to_tray(velmora::host::Window& window);

// The archive wait of the exit paths: raises the exit and cancel flags of a running archive job
// and waits for it (50 ms polls, at most 3 s) through `wait` (none: the download client's own).
// `close_main_window` waits and then runs the application's exit sequence, which waits again: a
// job that already ignored one whole wait is not waited for a second time, so it delays the exit
// by 3 s at most. A job started after that wait is waited for again.
void wait_for_archive_jobs_before_exit(const std::function<void()>& wait = {});

// `app` must outlive the dispatcher.
void register_main_window_commands(velmora::shell::Dispatcher& dispatcher,
                                   velmora::shell::App& app);

}  // namespace velmora::workstation
