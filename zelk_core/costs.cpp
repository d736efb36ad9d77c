/*
 * Supplies trading costs: a fixed table of eight built-in rows looked up by canonical symbol, and
 * a strict reader that turns the cost file's JSON into checked CostRow values. The text is first
 * scanned for invalid UTF-8, then read through CostFileSource, a reader that moves where some
 * errors are reported, into CostFileRow records with unknown keys denied. load_cost_file then
 * checks each row in order and rejects the whole file at the first bad one. apply_cost_rows copies
 * matching rows into a session's context, and cost_coverage_report counts catalogue instruments
 * with a built-in row.
 */
#include "zelk_core/costs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"

namespace zelk::core {
namespace {

// Each row gives symbol, commission per lot, long swap, short swap and commission mode. Symbols
// are canonical, so lookups must canonicalise first.
const std::array<CostRow, 8> kBuiltinCosts = {{
    {"EURUSD", 6.85, -6.83, -3.27, kCommissionRoundTurn},
    {"GBPUSD", 6.85, -5.42, -4.18, kCommissionRoundTurn},
    {"EURJPY", 825.4, -523.75, -312.6, kCommissionRoundTurn},
    {"USDJPY", 825.4, 684.2, -1184.55, kCommissionRoundTurn},
    {"XAUUSD", 8.6, -18.64, -11.92, kCommissionRoundTurn},
    {"XAGUSD", 8.6, -9.37, -5.84, kCommissionRoundTurn},
    {"US30", 4.78, -14.72, -8.93, kCommissionRoundTurn},
    {"BTCUSD", 12.65, -32.45, -27.18, kCommissionRoundTurn},
}};

// A linear scan returning the first matching row, or null for a symbol not in the table.
const CostRow* builtin_row_of_canonical(std::string_view canonical) {
  for (const CostRow& row : kBuiltinCosts) {
    if (row.symbol == canonical) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The cost file is read by record tables, strictly: every key must be known and present once.

// A row as the file gives it, before its values are checked.
struct CostFileRow {
  std::string symbol;
  std::string commission_mode;
  double commission_per_lot = 0.0;
  double swap_long_per_lot_per_day = 0.0;
  double swap_short_per_lot_per_day = 0.0;
};

struct CostFileDocument {
  std::vector<CostFileRow> costs;
};

// Ties each JSON key to a field; with unknown members denied, these names are the only keys a row
// may carry.
constexpr auto describe(std::type_identity<CostFileRow>) {
  using R = CostFileRow;
  using velmora::json::member;
  return velmora::json::record<R>(
      "CostFileRow", member("symbol", &R::symbol), member("commission_mode", &R::commission_mode),
      member("commission_per_lot", &R::commission_per_lot),
      member("swap_long_per_lot_per_day", &R::swap_long_per_lot_per_day),
      member("swap_short_per_lot_per_day", &R::swap_short_per_lot_per_day));
}

constexpr auto describe(std::type_identity<CostFileDocument>) {
  using R = CostFileDocument;
  return velmora::json::record<R>("CostFileDocument", velmora::json::member("costs", &R::costs));
}

// The text reader with the places this file's messages have always named, where they differ:
// a found list or map is named after its opening bracket, a failing key right after the key,
// an element left over right after its comma, and "01" reads as 0 followed by a stray digit.
class CostFileSource : public velmora::json::TextSource {
 public:
  using TextSource::TextSource;

  // A leading zero followed by another digit, as in "01" or "-07", is read as 0 (or -0.0) and the
  // position left at the second digit, so the reader then fails on that stray digit.
  bool read_number(velmora::json::Number& out) {
    const std::string_view t = text();
    std::size_t i = position();
    const bool negative = i < t.size() && t[i] == '-';
    if (negative) ++i;
    if (i + 1 < t.size() && t[i] == '0' && t[i + 1] >= '0' && t[i + 1] <= '9') {
      set_position(i + 1);
      out = negative ? velmora::json::Number{.type = velmora::json::Number::Type::kF64, .f = -0.0}
                     : velmora::json::Number{};
      return true;
    }
    return TextSource::read_number(out);
  }

  // For a list or map where a scalar was expected, the position steps past the opening bracket so
  // the error is placed just after it.
  bool fail_invalid_type(std::string_view expected) {
    const velmora::json::Kind kind = peek();
    if (kind != velmora::json::Kind::kArray && kind != velmora::json::Kind::kObject) {
      return TextSource::fail_invalid_type(expected);
    }
    set_position(position() + 1);
    return fail(velmora::json::invalid_type(
        kind == velmora::json::Kind::kArray ? "sequence" : "map", expected));
  }

  bool fail_in_container(std::string message, char closer) {
    // Inside an object, unless the next non-blank byte closes it, the message is recorded at the
    // current place, right after the failing key.
    if (closer == '}' && !at_after_white_space('}')) return fail(std::move(message));
    return TextSource::fail_in_container(std::move(message), closer);
  }

  bool end_array() {
    // A comma with no element after it fails as "trailing characters", placed just after the
    // comma.
    if (at_after_white_space(',')) {
      peek();
      set_position(position() + 1);
      return fail("trailing characters");
    }
    return TextSource::end_array();
  }

 private:
  // Whether `c` is the next byte after white space; the place does not move.
  bool at_after_white_space(char c) {
    // peek moves past white space, so the place is saved and restored to leave the reader where it
    // was.
    const std::size_t at = position();
    peek();
    const bool found = position() < text().size() && text()[position()] == c;
    set_position(at);
    return found;
  }
};

// The place just after the first byte that is not UTF-8 (where the text stops reading as
// text), or none.
std::optional<std::size_t> after_first_invalid_utf8(std::string_view text) {
  // Lossy conversion replaces invalid sequences, so unchanged text is valid. Otherwise the first
  // differing byte is the first invalid one: for "ab\xFF" the texts differ at index 2, and 3 is
  // returned.
  const std::string repaired = velmora::common::to_utf8_lossy(text);
  if (repaired == text) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && i < repaired.size() && text[i] == repaired[i]) ++i;
  return i + 1;
}

// The rows of the document, or the reader's description of the problem with its place.
[[nodiscard]] std::expected<std::vector<CostFileRow>, std::string> read_cost_document(
    std::string_view text) {
  // Invalid UTF-8 is reported with its own message and place, before the parser sees the text.
  if (const auto bad = after_first_invalid_utf8(text)) {
    return std::unexpected(velmora::json::at_position("invalid unicode code point", text, *bad));
  }
  // A null number is not turned into NaN, and any extra key rejects the file.
  CostFileSource src(text, {.null_f64_as_nan = false, .deny_unknown_members = true});
  CostFileDocument document;
  // finish rejects content left after the document.
  if (!velmora::json::Codec<CostFileDocument>::read(src, document) || !src.finish()) {
    return std::unexpected(src.error_text());
  }
  return std::move(document.costs);
}

}  // namespace

std::optional<CostRow> builtin_costs(std::string_view symbol) {
  if (const CostRow* row = builtin_row_of_canonical(canonical_symbol(symbol))) return *row;
  return std::nullopt;
}

// " RT " trims and lower-cases to "rt", which is round turn.
std::optional<std::uint32_t> parse_commission_mode(std::string_view text) {
  const std::string mode = velmora::common::to_lower_ascii(velmora::common::trim(text));
  if (mode == "none") return kCommissionNone;
  if (mode == "per_side" || mode == "per_lot_per_side" || mode == "per_side_per_lot") {
    return kCommissionPerSide;
  }
  if (mode == "rt" || mode == "round_turn" || mode == "round_turn_per_lot") {
    return kCommissionRoundTurn;
  }
  return std::nullopt;
}

std::string CostFileError::display() const {
  return "cost file parse error: " + message;
}

std::expected<std::vector<CostRow>, CostFileError> load_cost_file(std::string_view text) {
  auto fail = [](std::string message) {
    return std::unexpected(CostFileError{std::move(message)});
  };
  auto raw = read_cost_document(text);
  if (!raw) return fail(fmt::format("{} is not valid JSON: {}", kCostFileName, raw.error()));

  std::vector<CostRow> rows;
  rows.reserve(raw->size());
  for (const CostFileRow& r : *raw) {
    // Checks run on the canonical form, so two spellings of one symbol count as duplicates below.
    const std::string c = canonical_symbol(r.symbol);
    if (c.empty()) return fail("cost row carries an empty symbol");
    if (!find_instrument(c)) return fail(fmt::format("cost row names unknown symbol '{}'", c));
    const std::optional<std::uint32_t> mode = parse_commission_mode(r.commission_mode);
    if (!mode) {
      return fail(fmt::format("cost row for '{}' names unknown commission_mode '{}'", c,
                              r.commission_mode));
    }
    // -0 counts as zero in both commission checks.
    if (!std::isfinite(r.commission_per_lot) || r.commission_per_lot < 0.0) {
      return fail(fmt::format("cost row for '{}' carries invalid commission_per_lot", c));
    }
    if (*mode == kCommissionNone && r.commission_per_lot != 0.0) {
      return fail(fmt::format("cost row for '{}' selects mode none with nonzero commission", c));
    }
    // Swaps may take either sign; only non-finite values are rejected.
    if (!std::isfinite(r.swap_long_per_lot_per_day) ||
        !std::isfinite(r.swap_short_per_lot_per_day)) {
      return fail(fmt::format("cost row for '{}' carries non-finite swap rates", c));
    }
    // The first duplicate rejects the file, so the rows returned hold each symbol once.
    for (const CostRow& earlier : rows) {
      if (earlier.symbol == c)
        return fail(fmt::format("cost file carries duplicate rows for '{}'", c));
    }
    rows.push_back(CostRow{c, r.commission_per_lot, r.swap_long_per_lot_per_day,
                           r.swap_short_per_lot_per_day, *mode});
  }
  return rows;
}

// Every matching row is applied in order, so with duplicates the last wins; a symbol without a row
// keeps its current costs.
void apply_cost_rows(ConversionContext& ctx, std::span<const CostRow> rows) {
  const std::string key = canonical_symbol(ctx.symbol);
  for (const CostRow& row : rows) {
    if (row.symbol != key) continue;
    ctx.commission_per_lot = row.commission_per_lot;
    ctx.swap_long_per_lot_per_day = row.swap_long_per_lot_per_day;
    ctx.swap_short_per_lot_per_day = row.swap_short_per_lot_per_day;
    ctx.commission_mode = row.commission_mode;
  }
}

// Counts built-in rows only, not rows from the cost file, and lists the uncovered symbols in
// catalogue order.
std::string cost_coverage_report() {
  std::size_t with = 0;
  std::vector<std::string> without;
  const std::vector<InstrumentSpec> catalogue = instrument_catalogue();
  for (const InstrumentSpec& spec : catalogue) {
    if (builtin_costs(spec.symbol)) {
      ++with;
    } else {
      without.push_back(spec.symbol);
    }
  }
  return fmt::format(
      "[COSTS] {}/{} instruments carry built-in swap/commission; {} without costs: {}", with,
      catalogue.size(), without.size(), fmt::join(without, ", "));
}

}  // namespace zelk::core
