#pragma once
// SIGINT, SIGTERM and SIGHUP (the terminal window that started the program closed; left alone
// when the program was started with it ignored, as by nohup) end window mode through the exit
// sequence, on whichever thread the kernel hands them to. Blocking them in main cannot steer
// them: libraries start threads before main runs (JavaScriptCore does in optimised builds), and
// those have nothing blocked. So the handler, which may run on any thread, only bumps an
// eventfd; a watcher thread reads it and starts the exit sequence on the host's main loop.
#include <functional>

namespace velmora::shell {

// Installs the handlers; a signal from then on is kept until watch_termination_signals() takes
// it. Call it first thing in window mode (again later is harmless). False (and the signals
// keep their default action) when no eventfd can be made.
bool catch_termination_signals();

// Starts the watcher thread: `on_signal` runs once, on that thread, for the first signal (at
// once when one came before). Nothing happens when the signals are not caught.
void watch_termination_signals(std::function<void()> on_signal);

// Lifts the soft limit of open files to the hard one: the bridge keeps a socket per page and
// a burst of page connections must not run the process out of descriptors.
void raise_open_file_limit();

}  // namespace velmora::shell
