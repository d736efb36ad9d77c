#pragma once
// The checkpoint commands, wired to the dispatcher.
#include "shell/dispatcher.hpp"

namespace velmora::shell {

// set_autosave_enabled (answered on the host thread: it only sets a flag).
void register_checkpoint_commands(Dispatcher& dispatcher);

}  // namespace velmora::shell
