/*
 * Keeps the single installed checkpoint port in a static behind one mutex. Installing replaces it,
 * and reading returns a copy.
 */
#include "engine/checkpoint_port.hpp"

#include <mutex>
#include <utility>

namespace velmora::engine {

namespace {

std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}

CheckpointPort& port_cell() {
  static CheckpointPort port;
  return port;
}

}  // namespace

void install_checkpoint_port(CheckpointPort port) {
  const std::lock_guard lock(port_mutex());
  port_cell() = std::move(port);
}

// The copy lets callers invoke the port's functions after the lock is released.
CheckpointPort checkpoint_port() {
  const std::lock_guard lock(port_mutex());
  return port_cell();
}

}  // namespace velmora::engine
