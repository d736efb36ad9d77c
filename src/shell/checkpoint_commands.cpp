#include "shell/checkpoint_commands.hpp"

#include "checkpoints/autosave.hpp"

namespace velmora::shell {

void register_checkpoint_commands(Dispatcher& d) {
  d.set_handler("set_autosave_enabled", [](CommandInvocation& c) {
    // A missing or ill-typed argument leaves the switch as it was.
    auto enabled = args_of(c).required<bool>("enabled");
    if (!enabled) return c.reply.reject(enabled.error());
    checkpoints::set_autosave_enabled(*enabled);
    return c.reply.resolve(nullptr);
  });
}

}  // namespace velmora::shell
