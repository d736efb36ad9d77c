#include "engine/engine_cell.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace velmora::engine {
namespace {

struct EngineCell {
  std::mutex mutex;  // guards handles and serialises generation changes
  std::shared_ptr<EngineHandles> handles;
  std::atomic<std::uint64_t> generation{0};
};

EngineCell& cell() {
  static EngineCell c;
  return c;
}

// Caller holds the lock.
void take_locked(EngineCell& c) {
  if (auto h = std::exchange(c.handles, nullptr)) h->signal_stop();
  c.generation.fetch_add(1);
}

}  // namespace

std::uint64_t engine_generation() {
  return cell().generation.load();
}

std::uint64_t install_engine_handles(std::shared_ptr<EngineHandles> handles) {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (auto old = std::exchange(c.handles, std::move(handles))) old->signal_stop();
  return c.generation.fetch_add(1) + 1;
}

void take_engine_handle() {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  take_locked(c);
}

bool take_engine_handle_if(std::uint64_t generation) {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.generation.load() != generation) return false;
  take_locked(c);
  return true;
}

std::shared_ptr<EngineHandles> clone_engine_handles() {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.handles;
}

}  // namespace velmora::engine
