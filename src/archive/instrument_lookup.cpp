/*
 * Gives a symbol's asset class from the core instrument catalogue, moved out of the found entry.
 */
#include "archive/instrument_lookup.hpp"

#include "zelk_core/instruments.hpp"

namespace velmora::archive {

std::optional<std::string> instrument_asset_class(std::string_view symbol) {
  auto instrument = zelk::core::find_instrument(symbol);
  if (!instrument) return std::nullopt;
  return std::move(instrument->asset_class);
}

}  // namespace velmora::archive
