/*
 * One atomic flag, on at start, read and written with plain atomic loads and stores.
 */
#include "checkpoints/autosave.hpp"

#include <atomic>

namespace velmora::checkpoints {
namespace {

std::atomic<bool> g_autosave_enabled{true};

}  // namespace

bool autosave_enabled() {
  return g_autosave_enabled.load();
}

void set_autosave_enabled(bool enabled) {
  g_autosave_enabled.store(enabled);
}

}  // namespace velmora::checkpoints
