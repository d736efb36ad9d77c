#pragma once
// Archive file names from symbols.
#include <expected>
#include <string>
#include <string_view>

namespace velmora::archive {

// "sim_ticks_{SYMBOL}.zelk" for the trimmed, upper-cased symbol, or the refusal text: empty,
// over 32 bytes, a character other than ASCII letters, digits, '.', '_' and '-', or any "..".
[[nodiscard]] std::expected<std::string, std::string> validate_archive_symbol(
    std::string_view symbol);

}  // namespace velmora::archive
