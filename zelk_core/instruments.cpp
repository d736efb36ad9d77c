/*
 * Holds a fixed, compile-time catalogue of instruments and resolves user-typed symbols against it.
 * A symbol is trimmed and upper-cased, then expanded into a few candidate names by stripping one
 * known prefix or suffix at a time. The catalogue rows are scanned in order, and every candidate
 * is tried against a row before moving to the next row. The first row hit becomes an
 * InstrumentSpec with USD account currency and fixed volume limits. Callers get no result, a
 * fallback spec with USD on both legs, or the canonical catalogue name.
 */
#include "zelk_core/instruments.hpp"

#include <algorithm>
#include <span>

#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace zelk::core {
namespace {

// One row of the table below; texts are literals, so the table needs no start-up work.
struct Row {
  // Candidates must equal this text exactly, and canonical_symbol returns it unchanged.
  std::string_view symbol;
  std::string_view display_name;
  std::string_view asset_class;
  std::string_view base_currency;
  std::string_view quote_currency;
  // Each row's point equals ten to the minus digits, for example 5 digits and 0.00001. tick_size
  // can be larger, as with gold at 0.001 point and 0.01 tick.
  std::uint32_t digits;
  double point;
  double tick_size;
  double contract_size;
  double class_points_1;
  double class_points_2;
  // Every non-forex row stores 0.0 here. Forex rows store one figure per base currency, for
  // example 1.08 for every EUR base and 1.0 for every USD base.
  double base_usd_anchor;
  // Rows store this as written. USD-based pairs hold a per-USD figure such as 150.0 for USDJPY,
  // while crosses hold the reciprocal such as 1.0 / 150.0 for EURJPY. to_spec copies it unchanged.
  double quote_anchor;
  // In the table, mode is 0 for forex, 1 for indices and commodities, 2 for metals and 3 for
  // crypto.
  std::uint32_t mode;  // profit mode = margin mode
};

// Catalogue order matters: lookups return the first match in this order.
constexpr Row kRows[] = {
    {"EURUSD", "EUR/USD", "forex", "EUR", "USD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     1.0, 0},
    {"GBPUSD", "GBP/USD", "forex", "GBP", "USD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.3,
     1.0, 0},
    {"USDJPY", "USD/JPY", "forex", "USD", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 1.0, 150.0,
     0},
    {"AUDUSD", "AUD/USD", "forex", "AUD", "USD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.66,
     1.0, 0},
    {"USDCAD", "USD/CAD", "forex", "USD", "CAD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.0,
     1.36, 0},
    {"USDCHF", "USD/CHF", "forex", "USD", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.0,
     0.88, 0},
    {"NZDUSD", "NZD/USD", "forex", "NZD", "USD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.6,
     1.0, 0},
    {"EURGBP", "EUR/GBP", "forex", "EUR", "GBP", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     1.3, 0},
    {"EURJPY", "EUR/JPY", "forex", "EUR", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 1.08,
     1.0 / 150.0, 0},
    {"GBPJPY", "GBP/JPY", "forex", "GBP", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 1.3,
     1.0 / 150.0, 0},
    {"AUDJPY", "AUD/JPY", "forex", "AUD", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 0.66,
     1.0 / 150.0, 0},
    {"CADJPY", "CAD/JPY", "forex", "CAD", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 1.0 / 1.36,
     1.0 / 150.0, 0},
    {"CHFJPY", "CHF/JPY", "forex", "CHF", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 1.0 / 0.88,
     1.0 / 150.0, 0},
    {"NZDJPY", "NZD/JPY", "forex", "NZD", "JPY", 3, 0.001, 0.001, 100000.0, 20.0, 10.0, 0.6,
     1.0 / 150.0, 0},
    {"EURAUD", "EUR/AUD", "forex", "EUR", "AUD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     0.66, 0},
    {"EURCAD", "EUR/CAD", "forex", "EUR", "CAD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     1.0 / 1.36, 0},
    {"EURCHF", "EUR/CHF", "forex", "EUR", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     1.0 / 0.88, 0},
    {"EURNZD", "EUR/NZD", "forex", "EUR", "NZD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.08,
     0.6, 0},
    {"GBPAUD", "GBP/AUD", "forex", "GBP", "AUD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.3,
     0.66, 0},
    {"GBPCAD", "GBP/CAD", "forex", "GBP", "CAD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.3,
     1.0 / 1.36, 0},
    {"GBPCHF", "GBP/CHF", "forex", "GBP", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.3,
     1.0 / 0.88, 0},
    {"GBPNZD", "GBP/NZD", "forex", "GBP", "NZD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 1.3,
     0.6, 0},
    {"AUDCAD", "AUD/CAD", "forex", "AUD", "CAD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.66,
     1.0 / 1.36, 0},
    {"AUDCHF", "AUD/CHF", "forex", "AUD", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.66,
     1.0 / 0.88, 0},
    {"AUDNZD", "AUD/NZD", "forex", "AUD", "NZD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.66,
     0.6, 0},
    {"CADCHF", "CAD/CHF", "forex", "CAD", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0,
     1.0 / 1.36, 1.0 / 0.88, 0},
    {"NZDCAD", "NZD/CAD", "forex", "NZD", "CAD", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.6,
     1.0 / 1.36, 0},
    {"NZDCHF", "NZD/CHF", "forex", "NZD", "CHF", 5, 0.00001, 0.00001, 100000.0, 20.0, 10.0, 0.6,
     1.0 / 0.88, 0},
    {"USDNOK", "USD/NOK", "forex", "USD", "NOK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     10.4, 0},
    {"USDSEK", "USD/SEK", "forex", "USD", "SEK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     10.3, 0},
    {"EURNOK", "EUR/NOK", "forex", "EUR", "NOK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.08,
     1.0 / 10.4, 0},
    {"EURSEK", "EUR/SEK", "forex", "EUR", "SEK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.08,
     1.0 / 10.3, 0},
    {"USDSGD", "USD/SGD", "forex", "USD", "SGD", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     1.34, 0},
    {"USDHKD", "USD/HKD", "forex", "USD", "HKD", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     7.8, 0},
    {"USDZAR", "USD/ZAR", "forex", "USD", "ZAR", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     18.4, 0},
    {"USDMXN", "USD/MXN", "forex", "USD", "MXN", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     18.1, 0},
    {"USDTRY", "USD/TRY", "forex", "USD", "TRY", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     33.0, 0},
    {"USDPLN", "USD/PLN", "forex", "USD", "PLN", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     3.9, 0},
    {"EURPLN", "EUR/PLN", "forex", "EUR", "PLN", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.08,
     1.0 / 3.9, 0},
    {"EURHUF", "EUR/HUF", "forex", "EUR", "HUF", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.08,
     1.0 / 365.0, 0},
    {"USDHUF", "USD/HUF", "forex", "USD", "HUF", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     365.0, 0},
    {"EURCZK", "EUR/CZK", "forex", "EUR", "CZK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.08,
     1.0 / 23.2, 0},
    {"USDCZK", "USD/CZK", "forex", "USD", "CZK", 5, 0.00001, 0.00001, 100000.0, 30.0, 15.0, 1.0,
     23.2, 0},
    {"XAUUSD", "Gold", "metals", "XAU", "USD", 3, 0.001, 0.01, 100.0, 50.0, 20.0, 0.0, 1.0, 2},
    {"XAUEUR", "Gold EUR", "metals", "XAU", "EUR", 3, 0.001, 0.01, 100.0, 50.0, 20.0, 0.0, 1.08, 2},
    {"XAGUSD", "Silver", "metals", "XAG", "USD", 3, 0.001, 0.01, 5000.0, 50.0, 20.0, 0.0, 1.0, 2},
    {"XAGEUR", "Silver EUR", "metals", "XAG", "EUR", 3, 0.001, 0.01, 5000.0, 50.0, 20.0, 0.0, 1.08,
     2},
    {"XPTUSD", "Platinum", "metals", "XPT", "USD", 2, 0.01, 0.1, 100.0, 50.0, 20.0, 0.0, 1.0, 2},
    {"XPDUSD", "Palladium", "metals", "XPD", "USD", 2, 0.01, 0.1, 100.0, 50.0, 20.0, 0.0, 1.0, 2},
    {"US30", "Dow Jones 30", "indices", "US30", "USD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.0, 1},
    {"SPX500", "S&P 500", "indices", "SPX500", "USD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.0, 1},
    {"NAS100", "Nasdaq 100", "indices", "NAS100", "USD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.0,
     1},
    {"DAX40", "DAX 40 Germany", "indices", "DAX40", "EUR", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.08,
     1},
    {"FTSE100", "FTSE 100 UK", "indices", "FTSE100", "GBP", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.3,
     1},
    {"CAC40", "CAC 40 France", "indices", "CAC40", "EUR", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.08,
     1},
    {"IBEX35", "IBEX 35 Spain", "indices", "IBEX35", "EUR", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.08, 1},
    {"SMI20", "SMI 20 Switzerland", "indices", "SMI20", "CHF", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.0 / 0.88, 1},
    {"STOXX50", "EuroStoxx 50", "indices", "STOXX50", "EUR", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.08, 1},
    {"IT40", "FTSE MIB Italy", "indices", "IT40", "EUR", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.08,
     1},
    {"JP225", "Nikkei 225", "indices", "JP225", "JPY", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.0 / 150.0, 1},
    {"ASX200", "ASX 200 Australia", "indices", "ASX200", "AUD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     0.66, 1},
    {"HK50", "Hang Seng 50", "indices", "HK50", "HKD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.0 / 7.8, 1},
    {"CHI50", "China A50", "indices", "CHI50", "USD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0, 1.0, 1},
    {"SG30", "Straits Times 30", "indices", "SG30", "SGD", 2, 0.01, 1.0, 1.0, 50.0, 20.0, 0.0,
     1.0 / 1.34, 1},
    {"BRENT", "Brent Crude Oil", "commodities", "BRENT", "USD", 2, 0.01, 0.01, 1000.0, 30.0, 10.0,
     0.0, 1.0, 1},
    {"WTI", "WTI Light Crude Oil", "commodities", "WTI", "USD", 2, 0.01, 0.01, 1000.0, 30.0, 10.0,
     0.0, 1.0, 1},
    {"NGAS", "Natural Gas", "commodities", "NGAS", "USD", 4, 0.0001, 0.0001, 10000.0, 30.0, 10.0,
     0.0, 1.0, 1},
    {"COPPER", "Copper", "commodities", "COPPER", "USD", 4, 0.0001, 0.0001, 25000.0, 30.0, 10.0,
     0.0, 1.0, 1},
    {"SUGAR", "Sugar", "commodities", "SUGAR", "USD", 3, 0.001, 0.001, 50.0, 30.0, 10.0, 0.0, 1.0,
     1},
    {"BTCUSD", "Bitcoin", "crypto", "BTC", "USD", 2, 0.01, 1.0, 1.0, 100.0, 50.0, 0.0, 1.0, 3},
    {"ETHUSD", "Ethereum", "crypto", "ETH", "USD", 2, 0.01, 0.1, 1.0, 100.0, 50.0, 0.0, 1.0, 3},
    {"LTCUSD", "Litecoin", "crypto", "LTC", "USD", 2, 0.01, 0.1, 1.0, 100.0, 50.0, 0.0, 1.0, 3},
    {"BCHUSD", "Bitcoin Cash", "crypto", "BCH", "USD", 2, 0.01, 0.1, 1.0, 100.0, 50.0, 0.0, 1.0, 3},
    {"XRPUSD", "Ripple", "crypto", "XRP", "USD", 4, 0.0001, 0.0001, 1.0, 100.0, 50.0, 0.0, 1.0, 3},
};

// Every spec gets USD as account currency and volumes from 0.01 to 100 in steps of 0.01. Profit
// and margin modes both come from the single mode column.
InstrumentSpec to_spec(const Row& r) {
  InstrumentSpec s;
  s.symbol = r.symbol;
  s.display_name = r.display_name;
  s.asset_class = r.asset_class;
  s.base_currency = r.base_currency;
  s.quote_currency = r.quote_currency;
  s.account_currency = "USD";
  s.digits = r.digits;
  s.point = r.point;
  s.tick_size = r.tick_size;
  s.contract_size = r.contract_size;
  s.volume_min = 0.01;
  s.volume_step = 0.01;
  s.volume_max = 100.0;
  s.class_points_1 = r.class_points_1;
  s.class_points_2 = r.class_points_2;
  s.base_usd_anchor = r.base_usd_anchor;
  s.quote_anchor = r.quote_anchor;
  s.profit_mode = r.mode;
  s.margin_mode = r.mode;
  return s;
}

// substr clamps its length, so a prefix longer than s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
// The size check comes first, because substr with a start past the end throws.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Expects an already normalized symbol. The unchanged name is always the first candidate, and add
// drops duplicates. "SIM_EURUSD.RAW" yields itself, "EURUSD.RAW" and "SIM_EURUSD", but not
// "EURUSD", since each candidate removes only one piece.
std::vector<std::string> candidates_of_normalized(const std::string& n) {
  std::vector<std::string> out;
  auto add = [&out](std::string c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(n);
  const std::string_view v = n;
  bool dot_suffix = false;
  // The length-four guard covers only SIM_, .RAW and .PRO. The .M check runs on any length, so
  // "X.M" yields "X".
  if (v.size() >= 4) {
    if (starts_with(v, "SIM_")) add(std::string(v.substr(4)));
    if (ends_with(v, ".RAW")) {
      add(std::string(v.substr(0, v.size() - 4)));
      dot_suffix = true;
    }
    if (ends_with(v, ".PRO")) {
      add(std::string(v.substr(0, v.size() - 4)));
      dot_suffix = true;
    }
  }
  // A prefix and a suffix are never removed together.
  if (!dot_suffix && ends_with(v, ".M")) add(std::string(v.substr(0, v.size() - 2)));
  return out;
}

// Rows form the outer loop, so when candidates match different rows, the row earlier in the
// catalogue wins, not the earlier candidate. The returned pointer points into the static table and
// stays valid for the whole run.
const Row* find_row(std::string_view symbol) {
  const std::vector<std::string> cands = candidates_of_normalized(normalize_symbol(symbol));
  for (const Row& row : kRows) {
    for (const std::string& c : cands) {
      if (row.symbol == c) return &row;
    }
  }
  return nullptr;
}

}  // namespace

// Copies each row in catalogue order, so the result has instrument_catalogue_size() elements.
std::vector<InstrumentSpec> instrument_catalogue() {
  std::vector<InstrumentSpec> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) out.push_back(to_spec(r));
  return out;
}

std::size_t instrument_catalogue_size() {
  return std::size(kRows);
}

// Uses the same trim and Unicode upper-casing that anchored_usd_rate applies to currency codes, so
// " eurusd " becomes "EURUSD".
std::string normalize_symbol(std::string_view symbol) {
  return velmora::common::to_upper_unicode(velmora::common::trim(symbol));
}

// Returns the same candidate list that lookups try, in the same order.
std::vector<std::string> symbol_candidates(std::string_view symbol) {
  return candidates_of_normalized(normalize_symbol(symbol));
}

// Returns nothing only when no candidate names any catalogue row.
std::optional<InstrumentSpec> find_instrument(std::string_view symbol) {
  const Row* row = find_row(symbol);
  if (row == nullptr) return std::nullopt;
  return to_spec(*row);
}

// An unknown symbol keeps its normalized text rather than a stripped candidate. Both legs are USD,
// so dated_usd_rate returns empty factors for this spec.
InstrumentSpec fallback_instrument(std::string_view symbol) {
  if (const Row* row = find_row(symbol)) return to_spec(*row);
  InstrumentSpec s;
  s.symbol = normalize_symbol(symbol);
  s.display_name = "[FALLBACK] unknown";
  s.asset_class = "forex";
  s.base_currency = "USD";
  s.quote_currency = "USD";
  s.account_currency = "USD";
  s.digits = 5;
  s.point = 0.00001;
  s.tick_size = 0.00001;
  s.contract_size = 100000.0;
  s.volume_min = 0.01;
  s.volume_step = 0.01;
  s.volume_max = 100.0;
  s.class_points_1 = 20.0;
  s.class_points_2 = 10.0;
  s.base_usd_anchor = 1.0;
  s.quote_anchor = 1.0;
  s.profit_mode = kModeForex;
  s.margin_mode = kModeForex;
  return s;
}

// Resolves aliases, so "eurusd.pro" becomes "EURUSD". Unknown symbols come back normalized but not
// stripped, so "sim_abc" becomes "SIM_ABC".
std::string canonical_symbol(std::string_view symbol) {
  if (const Row* row = find_row(symbol)) return std::string(row->symbol);
  return normalize_symbol(symbol);
}

}  // namespace zelk::core
