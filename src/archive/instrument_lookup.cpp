#include "archive/instrument_lookup.hpp"

namespace velmora::archive {

// The catalogue library is not part of the build yet; until it is, no symbol is known here.
// Switch-over: include "zelk_core/instruments.hpp", link zelk_core, and return
// zelk::core::find_instrument(symbol)->asset_class when found.
std::optional<std::string> instrument_asset_class(std::string_view /*symbol*/) {
  return std::nullopt;
}

}  // namespace velmora::archive
