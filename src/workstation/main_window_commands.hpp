#pragma once
// The native side of the frameless Workstation window: drag, minimise (or hide to the tray),
// maximise, hide to tray, maximised state, tray preference and close.
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::workstation {

// Adds the tray icon when it is missing, then hides the window (failures ignored). Where the
// desktop has no tray the window is minimised instead, so it can always be reached.
void hide_window_to_tray(velmora::host::Window& window);

// `app` must outlive the dispatcher.
void register_main_window_commands(velmora::shell::Dispatcher& dispatcher,
                                   velmora::shell::App& app);

}  // namespace velmora::workstation
