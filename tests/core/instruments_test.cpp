/*
 * Checks the built-in instrument catalogue and the symbol lookups around it. The rows come back in
 * a fixed order, each row is checked against shared invariants, and a few rows are pinned to exact
 * values. find_instrument, symbol_candidates, fallback_instrument and canonical_symbol are then
 * tested on broker spellings. Whitespace, including Unicode spaces, is trimmed, text is
 * upper-cased, and either a SIM_ prefix or a dotted suffix such as .M, .RAW or .PRO may be
 * dropped, but never both.
 */
#include "zelk_core/instruments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/unicode_upper.hpp"

namespace zelk::core {
namespace {

TEST(Catalogue, HoldsTheRowsInCatalogueOrder) {
  const std::vector<InstrumentSpec> rows = instrument_catalogue();
  ASSERT_EQ(rows.size(), 74u);
  ASSERT_EQ(instrument_catalogue_size(), 74u);
  // Inserting, removing or reordering a row shifts at least one of these pinned indices.
  const std::pair<std::size_t, std::string_view> order[] = {
      {0, "EURUSD"}, {2, "USDJPY"}, {28, "USDNOK"}, {42, "USDCZK"}, {43, "XAUUSD"}, {49, "US30"},
      {63, "SG30"},  {64, "BRENT"}, {68, "SUGAR"},  {69, "BTCUSD"}, {73, "XRPUSD"}};
  for (const auto& [index, symbol] : order) EXPECT_EQ(rows[index].symbol, symbol) << index;
}

TEST(Catalogue, EveryRowKeepsTheTableInvariants) {
  std::set<std::string> symbols;
  for (const InstrumentSpec& s : instrument_catalogue()) {
    SCOPED_TRACE(s.symbol);
    EXPECT_TRUE(symbols.insert(s.symbol).second) << "duplicate symbol";
    EXPECT_EQ(s.symbol, velmora::common::to_upper_unicode(s.symbol));
    // An exact comparison, so each row's point must be bit-for-bit the double that std::pow gives
    // for its digits.
    EXPECT_EQ(s.point, std::pow(10.0, -static_cast<double>(s.digits)));
    EXPECT_EQ(s.quote_currency.size(), 3u);
    EXPECT_EQ(s.account_currency, "USD");
    EXPECT_EQ(s.volume_min, 0.01);
    EXPECT_EQ(s.volume_step, 0.01);
    EXPECT_EQ(s.volume_max, 100.0);
    EXPECT_EQ(s.profit_mode, s.margin_mode);
    EXPECT_GE(s.tick_size, s.point);
    // Any asset class other than forex, metals or crypto is expected to use
    // kModeIndicesCommodities.
    const std::uint32_t mode = s.asset_class == "forex"    ? kModeForex
                               : s.asset_class == "metals" ? kModeMetals
                               : s.asset_class == "crypto" ? kModeCrypto
                                                           : kModeIndicesCommodities;
    EXPECT_EQ(s.profit_mode, mode);
    if (s.asset_class == "forex") {
      // Only forex rows carry a nonzero base_usd_anchor.
      EXPECT_GT(s.base_usd_anchor, 0.0);
    } else {
      EXPECT_EQ(s.base_usd_anchor, 0.0);
    }
    // The lookup finds every row under its own symbol.
    const std::optional<InstrumentSpec> found = find_instrument(s.symbol);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, s);
  }
}

TEST(Catalogue, SpotRowsCarryTheirExactValues) {
  const InstrumentSpec cadjpy = *find_instrument("CADJPY");
  EXPECT_EQ(cadjpy.display_name, "CAD/JPY");
  EXPECT_EQ(cadjpy.digits, 3u);
  // These anchors are compared as exact doubles, so they must be stored to full precision.
  EXPECT_EQ(cadjpy.base_usd_anchor, 0.7352941176470588);
  EXPECT_EQ(cadjpy.quote_anchor, 0.006666666666666667);
  EXPECT_EQ(cadjpy.class_points_1, 20.0);
  EXPECT_EQ(cadjpy.class_points_2, 10.0);

  const InstrumentSpec usdhuf = *find_instrument("USDHUF");
  EXPECT_EQ(usdhuf.quote_anchor, 365.0);
  EXPECT_EQ(usdhuf.class_points_1, 30.0);
  EXPECT_EQ(usdhuf.class_points_2, 15.0);

  const InstrumentSpec xageur = *find_instrument("XAGEUR");
  EXPECT_EQ(xageur.display_name, "Silver EUR");
  EXPECT_EQ(xageur.asset_class, "metals");
  EXPECT_EQ(xageur.base_currency, "XAG");
  EXPECT_EQ(xageur.quote_currency, "EUR");
  EXPECT_EQ(xageur.tick_size, 0.01);
  EXPECT_EQ(xageur.contract_size, 5000.0);
  EXPECT_EQ(xageur.quote_anchor, 1.08);
  EXPECT_EQ(xageur.profit_mode, kModeMetals);

  const InstrumentSpec spx = *find_instrument("SPX500");
  EXPECT_EQ(spx.display_name, "S&P 500");
  EXPECT_EQ(spx.base_currency, "SPX500");
  EXPECT_EQ(spx.tick_size, 1.0);

  const InstrumentSpec ngas = *find_instrument("NGAS");
  EXPECT_EQ(ngas.digits, 4u);
  EXPECT_EQ(ngas.contract_size, 10000.0);
  EXPECT_EQ(ngas.class_points_1, 30.0);
  EXPECT_EQ(ngas.profit_mode, kModeIndicesCommodities);

  const InstrumentSpec sg30 = *find_instrument("SG30");
  EXPECT_EQ(sg30.quote_currency, "SGD");
  // Must equal the double produced by 1.0 / 1.34, not a rounded literal.
  EXPECT_EQ(sg30.quote_anchor, 1.0 / 1.34);

  const InstrumentSpec eth = *find_instrument("ETHUSD");
  EXPECT_EQ(eth.tick_size, 0.1);
  EXPECT_EQ(eth.class_points_1, 100.0);
  EXPECT_EQ(eth.class_points_2, 50.0);
}

TEST(Catalogue, AcceptsBrokerSpellings) {
  // Trimming also removes non-breaking and ideographic spaces. An inner space is not removed, and
  // blank input finds nothing.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {" eurusd ", "EURUSD"},           {"EURUSD.m", "EURUSD"},    {"eurusd.RAW", "EURUSD"},
      {"EURUSD.pro", "EURUSD"},         {"sim_EURUSD", "EURUSD"},  {"\u00A0xauusd\u3000", "XAUUSD"},
      {"\u017Fim_gbpusd", "GBPUSD"},     // LATIN SMALL LETTER LONG S upper-cases to S
      {"SIM_EURUSD.RAW", std::nullopt},  // prefix and suffix never go together
      {"EURUSD.PRO.M", std::nullopt},   {"EUR USD", std::nullopt}, {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const std::optional<InstrumentSpec> found = find_instrument(input);
    ASSERT_EQ(found.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(found->symbol, *expected);
    }
  }
}

TEST(Catalogue, CandidateSpellings) {
  using V = std::vector<std::string>;
  // The upper-cased full input always comes first. It is followed by the prefix-stripped form and
  // then the suffix-stripped form. "M" has no dot, so it is not a suffix. ".m" and "SIM_" strip
  // down to an empty candidate. "a.RAW.M" loses only its last suffix.
  EXPECT_EQ(symbol_candidates("X.M"), (V{"X.M", "X"}));
  EXPECT_EQ(symbol_candidates(".m"), (V{".M", ""}));
  EXPECT_EQ(symbol_candidates("M"), (V{"M"}));
  EXPECT_EQ(symbol_candidates(""), (V{""}));
  EXPECT_EQ(symbol_candidates("sim_eurusd.raw"), (V{"SIM_EURUSD.RAW", "EURUSD.RAW", "SIM_EURUSD"}));
  EXPECT_EQ(symbol_candidates("SIM_"), (V{"SIM_", ""}));
  EXPECT_EQ(symbol_candidates("a.RAW.M"), (V{"A.RAW.M", "A.RAW"}));
}

TEST(Catalogue, FallbackAndCanonicalSymbols) {
  // A spelling the lookup resolves returns the real catalogue row.
  const InstrumentSpec gold = fallback_instrument("xauusd.pro");
  EXPECT_EQ(gold.symbol, "XAUUSD");
  EXPECT_EQ(gold.display_name, "Gold");

  // An unknown symbol gets a synthetic USD/USD forex row. Its symbol is trimmed and upper-cased
  // but keeps its prefix and suffix.
  const InstrumentSpec unknown = fallback_instrument(" sim_eurusd.raw ");
  EXPECT_EQ(unknown.symbol, "SIM_EURUSD.RAW");
  EXPECT_EQ(unknown.display_name, "[FALLBACK] unknown");
  EXPECT_EQ(unknown.asset_class, "forex");
  EXPECT_EQ(unknown.base_currency, "USD");
  EXPECT_EQ(unknown.quote_currency, "USD");
  EXPECT_EQ(unknown.digits, 5u);
  EXPECT_EQ(unknown.tick_size, 0.00001);
  EXPECT_EQ(unknown.contract_size, 100000.0);
  EXPECT_EQ(unknown.class_points_1, 20.0);
  EXPECT_EQ(unknown.class_points_2, 10.0);
  EXPECT_EQ(unknown.base_usd_anchor, 1.0);
  EXPECT_EQ(unknown.quote_anchor, 1.0);
  EXPECT_EQ(unknown.profit_mode, kModeForex);

  // Whitespace-only input leaves an empty symbol.
  EXPECT_EQ(fallback_instrument("  \n").symbol, "");

  EXPECT_EQ(canonical_symbol("xauusd"), "XAUUSD");
  EXPECT_EQ(canonical_symbol("EURUSD.raw"), "EURUSD");
  // A name outside the catalogue is still trimmed and upper-cased.
  EXPECT_EQ(canonical_symbol(" abc "), "ABC");
}

}  // namespace
}  // namespace zelk::core
