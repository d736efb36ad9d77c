#pragma once
// The built-in catalogue of 74 instruments and the symbol lookup that accepts the spellings
// brokers use (prefix "SIM_", suffixes ".RAW", ".PRO", ".M", any case, surrounding blanks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::core {

// Profit and margin modes of an instrument (the two are equal in every catalogue row).
inline constexpr std::uint32_t kModeForex = 0;
inline constexpr std::uint32_t kModeIndicesCommodities = 1;
inline constexpr std::uint32_t kModeMetals = 2;
inline constexpr std::uint32_t kModeCrypto = 3;

struct InstrumentSpec {
  std::string symbol;
  std::string display_name;
  std::string asset_class;  // "forex", "metals", "indices", "commodities" or "crypto"
  std::string base_currency;
  std::string quote_currency;
  std::string account_currency;  // always "USD"
  std::uint32_t digits = 0;
  double point = 0.0;
  double tick_size = 0.0;
  double contract_size = 0.0;
  double volume_min = 0.0;
  double volume_step = 0.0;
  double volume_max = 0.0;
  double class_points_1 = 0.0;
  double class_points_2 = 0.0;
  // USD value of one unit of the base currency (0 where margin never needs it).
  double base_usd_anchor = 0.0;
  // 1 for a USD-quoted pair; the reference price for a USD-based pair (quote units per
  // USD); otherwise the USD value of one unit of the quote currency.
  double quote_anchor = 0.0;
  std::uint32_t profit_mode = 0;
  std::uint32_t margin_mode = 0;

  friend bool operator==(const InstrumentSpec&, const InstrumentSpec&) = default;
};

// A fresh copy of the 74 rows in catalogue order.
std::vector<InstrumentSpec> instrument_catalogue();

// Number of catalogue rows (74).
std::size_t instrument_catalogue_size();

// Trimmed (Unicode white space) and fully upper-cased symbol text.
std::string normalize_symbol(std::string_view symbol);

// The spellings tried for a symbol, in order, without repeats (exposed for tests and tools).
std::vector<std::string> symbol_candidates(std::string_view symbol);

// The first catalogue row, in catalogue order, whose symbol equals one of the candidates.
std::optional<InstrumentSpec> find_instrument(std::string_view symbol);

// The catalogue row, or the default row (a USD/USD five-digit forex pair whose `symbol` is
// the normalised input and `display_name` "[FALLBACK] unknown"). Never fails.
InstrumentSpec fallback_instrument(std::string_view symbol);

// The catalogue symbol when the symbol is known, else the normalised input.
std::string canonical_symbol(std::string_view symbol);

}  // namespace zelk::core
