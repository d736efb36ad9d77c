#pragma once
// Where the engine hands its checkpoint saves. The writer thread and the file writer sit above
// the engine; the program installs them here once at start. Without an installed port (tests
// that do not care) saves are dropped.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// The saves asked for since the previous publish, with the frame they are written from.
struct CheckpointSaveOrder {
  EngineFrame frame;
  std::vector<CheckpointRequest> requests;  // automatic before named, at least one
};

struct CheckpointPort {
  // Hands the order to the writer without waiting; gives it back when the writer is gone.
  std::function<std::optional<CheckpointSaveOrder>(CheckpointSaveOrder)> submit;
  // Writes the order on the calling thread: the fallback when the writer cannot take it.
  std::function<void(CheckpointSaveOrder)> write_inline;
  // Waits at most `limit` until everything handed over before is written; true when it was.
  std::function<bool(std::chrono::milliseconds limit)> flush;
};

// Installs the port for the rest of the process (a later call replaces it: tests).
void install_checkpoint_port(CheckpointPort port);
// A copy of the installed port; empty functions before installation.
CheckpointPort checkpoint_port();

}  // namespace velmora::engine
