// The cost file "velmora_costs.json". Rows that load must keep the file's rules, and written
// back in either document form (object or positional array) they must load to the same rows;
// a refusal names a place inside the text; only JSON text may load.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "zelk_core/costs.hpp"
#include "zelk_core/instruments.hpp"

namespace {

using velmora::fuzz::check;
namespace core = zelk::core;

// Any mode other than none or per-side is written as "rt"; the loop below checks that loaded modes
// never pass round-turn, so no other value reaches this.
std::string mode_name(std::uint32_t mode) {
  return mode == core::kCommissionNone      ? "none"
         : mode == core::kCommissionPerSide ? "per_side"
                                            : "rt";
}

// Builds a JSON string literal for `s` with the project's writer, so symbols round-trip through
// the same quoting the writer uses elsewhere.
std::string json_string(std::string_view s) {
  std::string out;
  velmora::json::append_string(out, s);
  return out;
}

// Both document forms of the rows, with the shortest number texts that read back exactly.
std::string object_form(const std::vector<core::CostRow>& rows) {
  // Members come in a different order from the positional form, and rows are separated by a comma
  // and a newline, so the round trip also covers member order and whitespace. No rows gives
  // {"costs": []}.
  std::string text = "{\"costs\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const core::CostRow& r = rows[i];
    text += fmt::format(
        "{}{{\"swap_short_per_lot_per_day\": {}, \"symbol\": {}, \"commission_mode\": {}, "
        "\"commission_per_lot\": {}, \"swap_long_per_lot_per_day\": {}}}",
        i == 0 ? "" : ",\n", velmora::json::f64_text(r.swap_short_per_lot_per_day),
        json_string(r.symbol), json_string(mode_name(r.commission_mode)),
        velmora::json::f64_text(r.commission_per_lot),
        velmora::json::f64_text(r.swap_long_per_lot_per_day));
  }
  return text + "]}";
}

std::string array_form(const std::vector<core::CostRow>& rows) {
  // Each row is [symbol, mode, commission, swap long, swap short] inside one outer array; no rows
  // gives "[[]]".
  std::string text = "[[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const core::CostRow& r = rows[i];
    text += fmt::format("{}[{},{},{},{},{}]", i == 0 ? "" : ",", json_string(r.symbol),
                        json_string(mode_name(r.commission_mode)),
                        velmora::json::f64_text(r.commission_per_lot),
                        velmora::json::f64_text(r.swap_long_per_lot_per_day),
                        velmora::json::f64_text(r.swap_short_per_lot_per_day));
  }
  return text + "]]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::fuzz::as_text(data, size);
  const auto rows = core::load_cost_file(text);
  if (!rows) {
    const std::string& m = rows.error().message;
    // Only a syntax refusal carries " at line L column C", and that place must lie inside the
    // input text.
    if (m.starts_with("velmora_costs.json is not valid JSON: ")) {
      velmora::fuzz::check_error_position(text, m);
    } else {
      // Every other refusal must come from a row rule or the duplicate check.
      check(m.starts_with("cost row ") || m.starts_with("cost file carries duplicate rows"),
            "unexpected cost file error", m);
    }
    return 0;
  }
  // The loader may never accept text that nlohmann rejects.
  check(nlohmann::json::accept(text), "a text that is not JSON loaded");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const core::CostRow& r = (*rows)[i];
    check(
        core::find_instrument(r.symbol).has_value() && core::canonical_symbol(r.symbol) == r.symbol,
        "row symbol is not a canonical catalogue symbol", r.symbol);
    // Compares each row with every earlier one, so no symbol appears twice.
    for (std::size_t k = 0; k < i; ++k) check((*rows)[k].symbol != r.symbol, "duplicate rows");
    check(r.commission_mode <= core::kCommissionRoundTurn, "commission mode");
    check(std::isfinite(r.commission_per_lot) && r.commission_per_lot >= 0.0,
          "commission not finite and non-negative");
    // Mode none must carry a zero commission; any other mode may carry zero or more.
    check(r.commission_mode != core::kCommissionNone || r.commission_per_lot == 0.0,
          "mode none with a commission");
    check(std::isfinite(r.swap_long_per_lot_per_day) && std::isfinite(r.swap_short_per_lot_per_day),
          "swap not finite");
  }
  // f64_text writes the shortest text that reads back exactly, so the reloaded rows must compare
  // exactly equal, not just approximately.
  for (const std::string& again : {object_form(*rows), array_form(*rows)}) {
    const auto back = core::load_cost_file(again);
    check(back.has_value(), "written rows do not load", back ? again : back.error().message);
    // check aborts on failure, so `*back` is only read when the reload succeeded.
    check(*back == *rows, "written rows load different", again);
  }
  return 0;
}
