#pragma once
// Trading costs: the built-in commission and swap rows, the strict reader of the cost file
// "velmora_costs.json", the merge of its rows into a session and the coverage line.
// Amounts are in the instrument's quote currency per 1.0 lot.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::core {

struct ConversionContext;

inline constexpr std::uint32_t kCommissionNone = 0;
inline constexpr std::uint32_t kCommissionPerSide = 1;  // charged twice per round trip
inline constexpr std::uint32_t kCommissionRoundTurn = 2;

inline constexpr std::string_view kCostFileName = "velmora_costs.json";

struct CostRow {
  std::string symbol;  // canonical catalogue symbol
  double commission_per_lot = 0.0;
  double swap_long_per_lot_per_day = 0.0;
  double swap_short_per_lot_per_day = 0.0;
  std::uint32_t commission_mode = kCommissionNone;

  friend bool operator==(const CostRow&, const CostRow&) = default;
};

// The built-in row of a symbol (any accepted spelling), or none.
std::optional<CostRow> builtin_costs(std::string_view symbol);

// The commission mode named by a spelling ("none", "per_side", "rt", ...), compared after
// trimming white space and lower-casing; none for an unknown spelling.
std::optional<std::uint32_t> parse_commission_mode(std::string_view text);

struct CostFileError {
  std::string message;
  // "cost file parse error: <message>"
  std::string display() const;
  friend bool operator==(const CostFileError&, const CostFileError&) = default;
};

// Reads and checks the whole file text; one bad row rejects the whole file.
[[nodiscard]] std::expected<std::vector<CostRow>, CostFileError> load_cost_file(
    std::string_view text);

// Replaces the context's costs with every row whose symbol is the context's canonical symbol.
void apply_cost_rows(ConversionContext& ctx, std::span<const CostRow> rows);

// "[COSTS] 8/74 instruments carry built-in swap/commission; 66 without costs: AUDUSD, ..."
std::string cost_coverage_report();

}  // namespace zelk::core
