#pragma once
// The switch for automatic checkpoints: one process-wide flag, on at start, written only by the
// command `set_autosave_enabled` (the Workstation sends its stored preference at start-up and on
// every change) and read by the engine's publish step, which leaves automatic saves out of its
// checkpoint jobs while it is off. Named saves are written either way.

namespace velmora::checkpoints {

bool autosave_enabled();
void set_autosave_enabled(bool enabled);

}  // namespace velmora::checkpoints
