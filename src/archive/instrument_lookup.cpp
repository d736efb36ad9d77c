#include "archive/instrument_lookup.hpp"

#include "zelk_core/instruments.hpp"

namespace velmora::archive {

std::optional<std::string> instrument_asset_class(std::string_view symbol) {
  auto spec = zelk::core::find_instrument(symbol);
  if (!spec) return std::nullopt;
  return std::move(spec->asset_class);
}

}  // namespace velmora::archive
