#pragma once
// Builds the built-in FX table from a daily "USD to XXX" CSV: a header "DATE,AED,...,ZWL" and
// one row per date ("YYYY-MM-DD", then units of each currency per USD; empty when unknown).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zelk_core/fx_table.hpp"

namespace velmora::tools {

struct FxSeriesPlan {
  std::string_view code;
  std::uint32_t first_day;  // wanted first day; later when the data starts later
  std::uint8_t flag;
};

// The ten currencies of the built-in table with their first days and series flags.
std::span<const FxSeriesPlan> builtin_fx_plan();

// One value per calendar day from each series' first day to the last quoted day of the data;
// a day without a quote carries the last known rate (quotes before the first day count).
// Rows whose first cell is not a date are skipped; dates must ascend.
std::expected<zelk::core::FxRateTable, std::string> fx_table_from_csv(
    std::string_view csv, std::span<const FxSeriesPlan> plan);

}  // namespace velmora::tools
