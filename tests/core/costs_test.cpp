/*
 * Checks the cost side of a context: the built-in swap/commission rows and their coverage line,
 * commission-mode spellings, the strict JSON cost-file reader with its per-row validation, and
 * apply_cost_rows. Lookups accept lowercase symbols with a .raw or .pro suffix or a sim_ prefix,
 * but not both at once, and report the upper-cased form. Reader errors are checked for their exact
 * message and position. Loaded rows are then applied to a context, replacing its costs for the
 * matching symbol only.
 */
#include "zelk_core/costs.hpp"

#include <gtest/gtest.h>

#include "zelk_core/conversion.hpp"

namespace zelk::core {
namespace {

// Mode 2 is the round-turn value. AUDUSD is a catalogue instrument with no built-in row, so the
// lookup is empty, as for an unknown symbol.
TEST(BuiltinCosts, EightRoundTurnRowsFoundByAnySpelling) {
  const std::optional<CostRow> eurusd = builtin_costs("eurusd.raw");
  ASSERT_TRUE(eurusd.has_value());
  EXPECT_EQ(*eurusd, (CostRow{"EURUSD", 6.85, -6.83, -3.27, kCommissionRoundTurn}));
  EXPECT_EQ(*builtin_costs("USDJPY"), (CostRow{"USDJPY", 825.4, 684.2, -1184.55, 2}));
  EXPECT_EQ(*builtin_costs("sim_btcusd"), (CostRow{"BTCUSD", 12.65, -32.45, -27.18, 2}));
  EXPECT_EQ(*builtin_costs("US30"), (CostRow{"US30", 4.78, -14.72, -8.93, 2}));
  EXPECT_FALSE(builtin_costs("AUDUSD").has_value());
  EXPECT_FALSE(builtin_costs("ABCXYZ").has_value());
}

// 8 of 74 instruments have rows and 66 are listed without costs, so 65 commas separate the names.
// EURJPY has built-in costs and must not appear in the list.
TEST(BuiltinCosts, CoverageLine) {
  const std::string line = cost_coverage_report();
  const std::string head =
      "[COSTS] 8/74 instruments carry built-in swap/commission; 66 without costs: AUDUSD, "
      "USDCAD, USDCHF, NZDUSD, EURGBP, GBPJPY, ";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_TRUE(line.ends_with(", BCHUSD, XRPUSD")) << line;
  EXPECT_EQ(line.find("EURJPY"), std::string::npos);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 65);
}

// Input is trimmed and lower-cased before matching, so " RT " and "Round_Turn_Per_Lot" resolve. A
// space inside ("per lot"), empty text and "roundturn" do not match. 0 is none, 1 per side, 2
// round turn.
TEST(CommissionModes, SpellingsAfterTrimAndLowerCase) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"none", 0},
      {"per_side", 1},
      {"PER_LOT_PER_SIDE", 1},
      {"per_side_per_lot", 1},
      {" RT ", 2},
      {"round_turn", 2},
      {"Round_Turn_Per_Lot", 2},
      {"per lot", std::nullopt},
      {"", std::nullopt},
      {"roundturn", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_commission_mode(text), mode) << text;
}

// Object rows may list fields in any order. Array rows give symbol, mode, commission, swap long
// and swap short in that order. A -0.0 commission passes with mode none.
TEST(CostFile, AcceptsObjectAndPositionalForms) {
  const auto rows = load_cost_file(R"({
    "costs": [
      {"symbol": "eurusd.pro", "commission_mode": " RT ", "commission_per_lot": 7,
       "swap_long_per_lot_per_day": -6.5, "swap_short_per_lot_per_day": 1e-1},
      ["XAUUSD", "per_side", 3.5, -20, -10.25],
      {"swap_short_per_lot_per_day": 0, "swap_long_per_lot_per_day": 2.5,
       "commission_per_lot": -0.0, "commission_mode": "none", "symbol": "sim_gbpjpy"}
    ]
  })");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (CostRow{"EURUSD", 7.0, -6.5, 0.1, kCommissionRoundTurn}));
  EXPECT_EQ((*rows)[1], (CostRow{"XAUUSD", 3.5, -20.0, -10.25, kCommissionPerSide}));
  EXPECT_EQ((*rows)[2], (CostRow{"GBPJPY", 0.0, 2.5, 0.0, kCommissionNone}));

  // The document itself may be positional: its one-element outer array holds the costs list.
  const auto positional = load_cost_file(R"([[["US30", "rt", 1, 2, 3]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_EQ(*positional, (std::vector<CostRow>{{"US30", 1.0, 2.0, 3.0, kCommissionRoundTurn}}));

  const auto empty = load_cost_file(" {\"costs\": []}\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Unicode escapes are decoded before the symbol and mode are checked.
  const auto escaped =
      load_cost_file(R"({"costs":[{"symbol":"\u0045URUSD","commission_mode":"r\u0074",)"
                     R"("commission_per_lot":1,"swap_long_per_lot_per_day":0,)"
                     R"("swap_short_per_lot_per_day":0}]})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message;
  EXPECT_EQ((*escaped)[0].symbol, "EURUSD");
}

// Builds one object-form row. Values are pasted unquoted, so a commission of "-1" becomes a JSON
// number.
std::string row(std::string_view symbol, std::string_view mode, std::string_view commission,
                std::string_view swap_long = "0", std::string_view swap_short = "0") {
  return "{\"symbol\":\"" + std::string(symbol) + "\",\"commission_mode\":\"" + std::string(mode) +
         "\",\"commission_per_lot\":" + std::string(commission) +
         ",\"swap_long_per_lot_per_day\":" + std::string(swap_long) +
         ",\"swap_short_per_lot_per_day\":" + std::string(swap_short) + "}";
}
// Joins the rows with commas inside a {"costs":[...]} document.
std::string doc(std::initializer_list<std::string> rows) {
  std::string out = "{\"costs\":[";
  bool first = true;
  for (const std::string& r : rows) {
    if (!first) out += ",";
    out += r;
    first = false;
  }
  return out + "]}";
}

// Validation runs after parsing, row by row, and the first failing row and its first failing check
// set the message. The order is empty symbol, unknown symbol, mode, negative commission, nonzero
// commission with mode none, then a duplicate after normalising. Messages show the upper-cased
// symbol but the mode exactly as written, untrimmed.
TEST(CostFile, RejectsRowsWithTheFirstFailingCheck) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {doc({row("  ", "rt", "1")}), "cost row carries an empty symbol"},
      {doc({row("ABCXYZ", "rt", "1")}), "cost row names unknown symbol 'ABCXYZ'"},
      {doc({row("sim_eurusd.raw", "rt", "1")}), "cost row names unknown symbol 'SIM_EURUSD.RAW'"},
      {doc({row("eurusd", "per lot", "1")}),
       "cost row for 'EURUSD' names unknown commission_mode 'per lot'"},
      {doc({row("eurusd", " Per Lot ", "1")}),
       "cost row for 'EURUSD' names unknown commission_mode ' Per Lot '"},
      {doc({row("eurusd", "rt", "-1")}),
       "cost row for 'EURUSD' carries invalid commission_per_lot"},
      {doc({row("eurusd", "none", "0.01")}),
       "cost row for 'EURUSD' selects mode none with nonzero commission"},
      {doc({row("eurusd.pro", "rt", "1"), row("EURUSD", "rt", "2")}),
       "cost file carries duplicate rows for 'EURUSD'"},
      // The first bad row decides, even when a later one is bad in another way.
      {doc({row("gbpusd", "rt", "-1"), row("XYZ", "rt", "1")}),
       "cost row for 'GBPUSD' carries invalid commission_per_lot"},
      // The mode check comes before the commission check.
      {doc({row("gbpusd", "bogus", "-1")}),
       "cost row for 'GBPUSD' names unknown commission_mode 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = load_cost_file(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().display(), "cost file parse error: " + c.message);
  }
}

// Shape and syntax errors come from a strict reader. Unknown, duplicate or missing fields, wrong
// types, wrong array lengths, trailing content or commas, leading zeros, overflow, invalid bytes
// and raw control characters are all refused. Each error names its line and column.
TEST(CostFile, RejectsDocumentsTheStrictReaderRefuses) {
  const std::string good_row = row("EURUSD", "rt", "1");
  const struct {
    std::string text;
    std::string description;  // after "velmora_costs.json is not valid JSON: "
  } cases[] = {
      {"{\"costs\":[], \"extra\": 1}",
       "unknown field `extra`, expected `costs` at line 1 column 20"},
      {"{\"costs\":[{\"symbol\":\"EURUSD\",\"commission_mode\":\"rt\",\"commission_per_lot\":1,"
       "\"swap_long_per_lot_per_day\":0,\"swap_short_per_lot_per_day\":0,\"note\":\"x\"}]}",
       "unknown field `note`, expected one of `symbol`, `commission_mode`, `commission_per_lot`, "
       "`swap_long_per_lot_per_day`, `swap_short_per_lot_per_day` at line 1 column 142"},
      {"{\"costs\":[{\"symbol\":\"EURUSD\",\"symbol\":\"GBPUSD\"}]}",
       "duplicate field `symbol` at line 1 column 37"},
      {"{\"costs\":[], \"costs\":[]}", "duplicate field `costs` at line 1 column 20"},
      {"{\"costs\":[{\"symbol\":\"EURUSD\",\"commission_mode\":\"rt\"}]}",
       "missing field `commission_per_lot` at line 1 column 52"},
      {"{}", "missing field `costs` at line 1 column 2"},
      {"{\n  \"costs\": {}\n}", "invalid type: map, expected a sequence at line 2 column 12"},
      {"{\"costs\":[5]}",
       "invalid type: integer `5`, expected struct CostFileRow at line 1 column 11"},
      {"{\"costs\":[[\"EURUSD\", 5]]}",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", \"1\"]]}",
       "invalid type: string \"1\", expected f64 at line 1 column 30"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", null]]}",
       "invalid type: null, expected f64 at line 1 column 31"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", 1, 2]]}",
       "invalid length 4, expected struct CostFileRow with 5 elements at line 1 column 32"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", 1, 2, 3, 4]]}", "trailing characters at line 1 column 35"},
      {"[]",
       "invalid length 0, expected struct CostFileDocument with 1 element at line 1 column 2"},
      {"[[], 1]", "trailing characters at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct CostFileDocument at line 1 column 4"},
      {"2.0",
       "invalid type: floating point `2.0`, expected struct CostFileDocument at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"costs\":[]", "EOF while parsing an object at line 1 column 11"},
      {"{\"costs\":[]} x", "trailing characters at line 1 column 14"},
      {"{\"costs\":[],}", "trailing comma at line 1 column 13"},
      {"{costs:[]}", "key must be a string at line 1 column 2"},
      {"{\"costs\":[" + good_row + ",]}", "trailing comma at line 1 column 138"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", 1e999, 0, 0]]}",
       "number out of range at line 1 column 32"},
      {"{\"costs\":[[\"EURUSD\", \"rt\", 01, 0, 0]]}", "expected `,` or `]` at line 1 column 29"},
      {"{\"costs\":[[\"EUR\xFFUSD\", \"rt\", 1, 0, 0]]}",
       "invalid unicode code point at line 1 column 16"},
      {"{\"costs\":[[\"EUR\tUSD\", \"rt\", 1, 0, 0]]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = load_cost_file(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "velmora_costs.json is not valid JSON: " + c.description);
  }
}

// Every proper prefix of a valid document must fail as invalid JSON, including the empty one, so a
// truncated file never yields partial rows.
TEST(CostFile, NoTruncationOfAValidFileIsAccepted) {
  const std::string text = R"({"costs": [{"symbol": "EURUSD", "commission_mode": "rt",)"
                           R"( "commission_per_lot": 6.5, "swap_long_per_lot_per_day": -1e1,)"
                           R"( "swap_short_per_lot_per_day": 2}, ["XAUUSD", "none", 0, 0, 0]]})";
  ASSERT_TRUE(load_cost_file(text).has_value());
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto r = load_cost_file(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().message.starts_with("velmora_costs.json is not valid JSON: ")) << n;
  }
}

// Exponents that underflow read as zero instead of raising out-of-range as 1e999 does. Mode none
// therefore accepts 1e-999 as a zero commission.
TEST(CostFile, TinyNumbersReadAsZero) {
  const auto r = load_cost_file("[[[\"EURUSD\", \"none\", 1e-999, -0.5e-400, 0]]]");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)[0].commission_per_lot, 0.0);
}

// Only the row whose symbol matches the context applies. All four cost fields are overwritten, and
// fields such as tick_value keep their values. A context with no matching row stays equal to
// before.
TEST(CostRows, ReplaceTheContextsCostsCompletely) {
  ConversionContext ctx = conversion_context_new(*find_instrument("EURUSD"), {}, {});
  ASSERT_EQ(ctx.commission_per_lot, 6.85);
  const std::vector<CostRow> rows = {
      {"GBPUSD", 1.0, 1.0, 1.0, kCommissionPerSide},
      {"EURUSD", 0.0, -1.5, 0.25, kCommissionNone},
  };
  apply_cost_rows(ctx, rows);
  EXPECT_EQ(ctx.commission_per_lot, 0.0);
  EXPECT_EQ(ctx.swap_long_per_lot_per_day, -1.5);
  EXPECT_EQ(ctx.swap_short_per_lot_per_day, 0.25);
  EXPECT_EQ(ctx.commission_mode, kCommissionNone);
  EXPECT_EQ(ctx.tick_value, 1.0);  // nothing else changes

  ConversionContext audusd = conversion_context_new(*find_instrument("AUDUSD"), {}, {});
  const ConversionContext before = audusd;
  apply_cost_rows(audusd, rows);
  EXPECT_EQ(audusd, before);
}

}  // namespace
}  // namespace zelk::core
