#include "zelk_core/costs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"

namespace zelk::core {
namespace {

constexpr std::array<CostRow, 8> kBuiltinCosts = {{
    {"EURUSD", 6.85, -6.83, -3.27, kCommissionRoundTurn},
    {"GBPUSD", 6.85, -5.42, -4.18, kCommissionRoundTurn},
    {"EURJPY", 825.4, -523.75, -312.6, kCommissionRoundTurn},
    {"USDJPY", 825.4, 684.2, -1184.55, kCommissionRoundTurn},
    {"XAUUSD", 8.6, -18.64, -11.92, kCommissionRoundTurn},
    {"XAGUSD", 8.6, -9.37, -5.84, kCommissionRoundTurn},
    {"US30", 4.78, -14.72, -8.93, kCommissionRoundTurn},
    {"BTCUSD", 12.65, -32.45, -27.18, kCommissionRoundTurn},
}};

const CostRow* builtin_row_of_canonical(std::string_view canonical) {
  for (const CostRow& row : kBuiltinCosts) {
    if (row.symbol == canonical) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// A strict reader for the cost file: every key must be known, present once, and the only
// nesting is document -> rows list -> row. Messages name the problem and the line and column
// where reading stopped, in the style of the domain records' reader.

// A row as read, before its values are checked.
struct RawRow {
  std::string symbol;
  std::string commission_mode;
  double commission_per_lot = 0.0;
  double swap_long_per_lot_per_day = 0.0;
  double swap_short_per_lot_per_day = 0.0;
};

constexpr std::array<std::string_view, 5> kRowFields = {
    "symbol", "commission_mode", "commission_per_lot", "swap_long_per_lot_per_day",
    "swap_short_per_lot_per_day"};

struct ParseFailure {
  std::string message;  // already carries " at line L column C"
};

class CostFileReader {
 public:
  explicit CostFileReader(std::string_view text) : s_(text) {}

  [[nodiscard]] std::expected<std::vector<RawRow>, ParseFailure> read_document() {
    if (auto bad = first_invalid_utf8()) {
      pos_ = *bad + 1;
      return fail("invalid unicode code point");
    }
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    std::vector<RawRow> rows;
    if (s_[pos_] == '{') {
      ++pos_;
      bool seen = false;
      auto on_key = [&](const std::string& key) -> std::expected<void, ParseFailure> {
        if (key != "costs") return fail_v(fmt::format("unknown field `{}`, expected `costs`", key));
        if (seen) return fail_v("duplicate field `costs`");
        seen = true;
        return {};
      };
      auto on_value = [&](const std::string&) -> std::expected<void, ParseFailure> {
        auto list = read_rows();
        if (!list) return std::unexpected(list.error());
        rows = std::move(*list);
        return {};
      };
      if (auto r = read_object_members(on_key, on_value); !r) return std::unexpected(r.error());
      if (!seen) return fail("missing field `costs`");
    } else if (s_[pos_] == '[') {
      ++pos_;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return fail("invalid length 0, expected struct CostFileDocument with 1 element");
      }
      auto list = read_rows();
      if (!list) return std::unexpected(list.error());
      rows = std::move(*list);
      if (auto r = end_fixed_array(); !r) return std::unexpected(r.error());
    } else {
      return invalid_type("struct CostFileDocument");
    }
    skip_ws();
    if (!at_end()) {
      ++pos_;
      return fail("trailing characters");
    }
    return rows;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;  // bytes consumed

  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (!at_end() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::optional<std::size_t> first_invalid_utf8() const {
    const std::string repaired = velmora::common::to_utf8_lossy(s_);
    if (repaired.size() == s_.size() && repaired == s_) return std::nullopt;
    std::size_t i = 0;
    while (i < s_.size() && i < repaired.size() && s_[i] == repaired[i]) ++i;
    return i;
  }

  ParseFailure located(std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(pos_, s_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return ParseFailure{fmt::format("{} at line {} column {}", message, line, end - line_start)};
  }

  [[nodiscard]] std::unexpected<ParseFailure> fail(std::string message) const {
    return std::unexpected(located(std::move(message)));
  }
  [[nodiscard]] std::expected<void, ParseFailure> fail_v(std::string message) const {
    return std::unexpected(located(std::move(message)));
  }

  // Reads `"..."` with JSON escapes; the opening quote is at pos_.
  [[nodiscard]] std::expected<std::string, ParseFailure> read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = read_hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          velmora::common::append_utf8(out, code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  [[nodiscard]] std::expected<std::uint32_t, ParseFailure> read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = s_[pos_++];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      v = v * 16 + d;
    }
    return v;
  }

  struct Number {
    bool integer;
    std::string_view text;
    double value;
  };

  // A JSON number at pos_: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  [[nodiscard]] std::expected<Number, ParseFailure> read_number() {
    const std::size_t start = pos_;
    auto digit = [this] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (!at_end() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    double value = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small a magnitude reads as zero; too large a one has no f64.
      const std::size_t e = text.find_first_of("eE");
      const std::string_view mantissa = text.substr(text.front() == '-' ? 1 : 0);
      const bool underflow = e == std::string_view::npos
                                 ? mantissa.substr(0, 2) == "0."
                                 : (e + 1 < text.size() && text[e + 1] == '-');
      if (!underflow) return fail("number out of range");
      value = text.front() == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      return fail("invalid number");
    }
    return Number{integer, text, value};
  }

  // Reads a literal (null, true, false) at pos_.
  [[nodiscard]] std::expected<void, ParseFailure> read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail_v("EOF while parsing a value");
      if (s_[pos_] != c) {
        ++pos_;
        return fail_v("expected ident");
      }
      ++pos_;
    }
    return {};
  }

  // "invalid type: <found>, expected <what>" for the value at pos_ (a syntax error in that
  // value is reported instead).
  [[nodiscard]] std::unexpected<ParseFailure> invalid_type(std::string_view what) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = s_[pos_];
    std::string found;
    if (c == '{') {
      ++pos_;
      found = "map";
    } else if (c == '[') {
      ++pos_;
      found = "sequence";
    } else if (c == '"') {
      auto str = read_string();
      if (!str) return std::unexpected(str.error());
      found = fmt::format("string \"{}\"", *str);
    } else if (c == 'n' || c == 't' || c == 'f') {
      const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (auto r = read_literal(word); !r) return std::unexpected(r.error());
      found = c == 'n' ? std::string("null") : fmt::format("boolean `{}`", word);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = read_number();
      if (!num) return std::unexpected(num.error());
      if (num->integer) {
        found = fmt::format("integer `{}`", num->text);
      } else {
        std::string shown = velmora::common::format_shortest(num->value);
        if (shown.find('.') == std::string::npos) shown += ".0";
        found = fmt::format("floating point `{}`", shown);
      }
    } else {
      ++pos_;
      return fail("expected value");
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, what));
  }

  [[nodiscard]] std::expected<std::string, ParseFailure> read_string_value() {
    skip_ws();
    if (!at_end() && s_[pos_] == '"') return read_string();
    return invalid_type("a string");
  }

  [[nodiscard]] std::expected<double, ParseFailure> read_f64_value() {
    skip_ws();
    if (!at_end() && (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9'))) {
      auto num = read_number();
      if (!num) return std::unexpected(num.error());
      return num->value;
    }
    return invalid_type("f64");
  }

  // Object members after the opening '{': `on_key(key)` checks the key as soon as it is read
  // and `on_value(key)` reads the value after the ':'.
  template <class OnKey, class OnValue>
  [[nodiscard]] std::expected<void, ParseFailure> read_object_members(OnKey&& on_key,
                                                                      OnValue&& on_value) {
    skip_ws();
    if (at_end()) return fail_v("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail_v("EOF while parsing an object");
      if (s_[pos_] != '"') {
        ++pos_;
        return fail_v(s_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string");
      }
      auto key = read_string();
      if (!key) return std::unexpected(key.error());
      if (auto r = on_key(*key); !r) return r;
      skip_ws();
      if (at_end()) return fail_v("EOF while parsing an object");
      if (s_[pos_] != ':') {
        ++pos_;
        return fail_v("expected `:`");
      }
      ++pos_;
      if (auto r = on_value(*key); !r) return r;
      skip_ws();
      if (at_end()) return fail_v("EOF while parsing an object");
      const char c = s_[pos_++];
      if (c == '}') return {};
      if (c != ',') return fail_v("expected `,` or `}`");
    }
  }

  // After the last expected element of a fixed-length array: only ']' may follow.
  [[nodiscard]] std::expected<void, ParseFailure> end_fixed_array() {
    skip_ws();
    if (at_end()) return fail_v("EOF while parsing a list");
    const char c = s_[pos_++];
    if (c == ']') return {};
    if (c == ',') return fail_v("trailing characters");
    return fail_v("expected `,` or `]`");
  }

  [[nodiscard]] std::expected<std::vector<RawRow>, ParseFailure> read_rows() {
    skip_ws();
    if (at_end() || s_[pos_] != '[') return invalid_type("a sequence");
    ++pos_;
    std::vector<RawRow> rows;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return rows;
    }
    for (;;) {
      skip_ws();
      if (!at_end() && s_[pos_] == ']') {
        ++pos_;
        return fail("trailing comma");
      }
      auto row = read_row();
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = s_[pos_++];
      if (c == ']') return rows;
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  [[nodiscard]] std::expected<void, ParseFailure> read_row_field(RawRow& row, std::size_t field) {
    switch (field) {
      case 0: {
        auto v = read_string_value();
        if (!v) return std::unexpected(v.error());
        row.symbol = std::move(*v);
        return {};
      }
      case 1: {
        auto v = read_string_value();
        if (!v) return std::unexpected(v.error());
        row.commission_mode = std::move(*v);
        return {};
      }
      default: {
        auto v = read_f64_value();
        if (!v) return std::unexpected(v.error());
        double& target = field == 2   ? row.commission_per_lot
                         : field == 3 ? row.swap_long_per_lot_per_day
                                      : row.swap_short_per_lot_per_day;
        target = *v;
        return {};
      }
    }
  }

  [[nodiscard]] std::expected<RawRow, ParseFailure> read_row() {
    skip_ws();
    RawRow row;
    if (!at_end() && s_[pos_] == '{') {
      ++pos_;
      std::array<bool, kRowFields.size()> seen{};
      auto field_of = [](const std::string& key) {
        std::size_t field = 0;
        while (field < kRowFields.size() && kRowFields[field] != key) ++field;
        return field;
      };
      auto on_key = [&](const std::string& key) -> std::expected<void, ParseFailure> {
        const std::size_t field = field_of(key);
        if (field == kRowFields.size()) {
          return fail_v(fmt::format(
              "unknown field `{}`, expected one of `symbol`, `commission_mode`, "
              "`commission_per_lot`, `swap_long_per_lot_per_day`, `swap_short_per_lot_per_day`",
              key));
        }
        if (seen[field]) return fail_v(fmt::format("duplicate field `{}`", key));
        seen[field] = true;
        return {};
      };
      auto on_value = [&](const std::string& key) { return read_row_field(row, field_of(key)); };
      if (auto r = read_object_members(on_key, on_value); !r) return std::unexpected(r.error());
      for (std::size_t k = 0; k < kRowFields.size(); ++k) {
        if (!seen[k]) return fail(fmt::format("missing field `{}`", kRowFields[k]));
      }
      return row;
    }
    if (!at_end() && s_[pos_] == '[') {
      ++pos_;
      for (std::size_t k = 0; k < kRowFields.size(); ++k) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (s_[pos_] == ']') {
          ++pos_;
          return fail(
              fmt::format("invalid length {}, expected struct CostFileRow with 5 elements", k));
        }
        if (k > 0) {
          if (s_[pos_] != ',') {
            ++pos_;
            return fail("expected `,` or `]`");
          }
          ++pos_;
        }
        if (auto r = read_row_field(row, k); !r) return std::unexpected(r.error());
      }
      if (auto r = end_fixed_array(); !r) return std::unexpected(r.error());
      return row;
    }
    return invalid_type("struct CostFileRow");
  }
};

}  // namespace

std::optional<CostRow> builtin_costs(std::string_view symbol) {
  if (const CostRow* row = builtin_row_of_canonical(canonical_symbol(symbol))) return *row;
  return std::nullopt;
}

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
  auto raw = CostFileReader(text).read_document();
  if (!raw)
    return fail(fmt::format("{} is not valid JSON: {}", kCostFileName, raw.error().message));

  std::vector<CostRow> rows;
  rows.reserve(raw->size());
  for (const RawRow& r : *raw) {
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
    if (!std::isfinite(r.swap_long_per_lot_per_day) ||
        !std::isfinite(r.swap_short_per_lot_per_day)) {
      return fail(fmt::format("cost row for '{}' carries non-finite swap rates", c));
    }
    for (const CostRow& earlier : rows) {
      if (earlier.symbol == c)
        return fail(fmt::format("cost file carries duplicate rows for '{}'", c));
    }
    rows.push_back(CostRow{c, r.commission_per_lot, r.swap_long_per_lot_per_day,
                           r.swap_short_per_lot_per_day, *mode});
  }
  return rows;
}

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
