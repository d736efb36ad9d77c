#pragma once
// The one place where the archive code asks the trading core's instrument catalogue.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::archive {

// Asset-class name ("forex", "metals", ...) of a symbol in the built-in catalogue; none when
// the catalogue does not know it.
std::optional<std::string> instrument_asset_class(std::string_view symbol);

}  // namespace velmora::archive
