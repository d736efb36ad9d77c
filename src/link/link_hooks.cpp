#include "link/link_hooks.hpp"

#include <memory>
#include <mutex>

namespace velmora::link {

namespace {

struct HookCell {
  std::mutex mutex;
  std::shared_ptr<const LinkHooks> hooks = std::make_shared<LinkHooks>();
};

HookCell& cell() {
  static HookCell c;
  return c;
}

// A shared copy, so a hook runs without the cell's lock and may itself replace the hooks.
std::shared_ptr<const LinkHooks> current() {
  std::lock_guard lock(cell().mutex);
  return cell().hooks;
}

}  // namespace

void set_link_hooks(LinkHooks hooks) {
  auto next = std::make_shared<const LinkHooks>(std::move(hooks));
  std::lock_guard lock(cell().mutex);
  cell().hooks = std::move(next);
}

void link_trace(std::string_view event, std::string_view detail) {
  const auto hooks = current();
  if (!hooks->trace) return;
  try {
    hooks->trace(event, detail);
  } catch (...) {
    // Tracing never fails the link.
  }
}

void emit_state_update(const protocol::SimWireState& state) {
  const auto hooks = current();
  if (!hooks->emit_state_update) return;
  try {
    hooks->emit_state_update(state);
  } catch (...) {
    // The state cell keeps the new state whatever the windows made of it.
  }
}

}  // namespace velmora::link
