// The FX-rate table file. The input is parsed as it is and, so that mutations get past the
// checksum, once more with its trailing CRC recomputed. A table that parses must write back to
// a file that parses to the same table, keep the directory rules, and answer day lookups with
// its own values and edge rules; the loader must pick it or fall back with its messages.
#include "zelk_core/fx_table.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "fuzz_support.hpp"
#include "zelk_core/fx_loader.hpp"

namespace {

using velmora::fuzz::check;
namespace core = zelk::core;

void check_table(const core::FxRateTable& t) {
  for (std::size_t i = 0; i < t.series.size(); ++i) {
    const core::FxSeries& s = t.series[i];
    check(s.code.size() == 3 && s.code != "USD", "series code");
    for (const char c : s.code) check(c >= 'A' && c <= 'Z', "series code letter");
    check(i == 0 || t.series[i - 1].code < s.code, "series not in strictly ascending order");
    check(!s.values.empty() && s.flag <= 1, "series count or flag");
    for (const double v : s.values) check(std::isfinite(v) && v > 0.0, "unusable rate kept");
  }
  check(t.series.size() <= core::kFxMaxSeries, "too many series kept");

  // Round trip through the writer.
  const std::vector<std::uint8_t> bytes = core::encode_fx_table(t);
  const auto back = core::parse_fx_table(bytes);
  check(back.has_value(), "written table does not parse",
        back ? "" : core::to_string(back.error()));
  check(*back == t, "written table reads back different");
  check(core::encode_fx_table(*back) == bytes, "second write differs from the first");

  // Day lookups inside a series and at its edges: 31 days of edge value on either side.
  check(core::fx_rate_on_day(t, "USD", 0) == 1.0, "USD is not 1");
  for (const core::FxSeries& s : t.series) {
    const std::uint64_t first = s.first_day;
    const std::uint64_t last = first + s.values.size() - 1;
    const auto at = [&](std::uint64_t day) {
      return core::fx_rate_on_day(t, s.code, static_cast<std::uint32_t>(day));
    };
    if (last <= UINT32_MAX) {
      check(at(first) == s.values.front() && at(last) == s.values.back(), "edge day value");
      check(at(first + (last - first) / 2) == s.values[(last - first) / 2], "middle day value");
      if (last + 31 <= UINT32_MAX) check(at(last + 31) == s.values.back(), "31 days after");
      if (last + 32 <= UINT32_MAX) check(!at(last + 32), "32 days after the last value");
    }
    if (first >= 31) check(at(first - 31) == s.values.front(), "31 days before");
    if (first >= 32) check(!at(first - 32), "32 days before the first value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto parsed = core::parse_fx_table(input);
  if (parsed) check_table(*parsed);

  // The same bytes with a correct checksum. The trailer never overlaps the header, directory or
  // values of a file that gets that far, so the verdict before the checksum cannot change.
  if (size >= 4) {
    std::vector<std::uint8_t> fixed(input.begin(), input.end());
    const std::uint32_t crc = velmora::common::crc32(input.first(size - 4));
    for (int k = 0; k < 4; ++k) fixed[size - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    const auto refixed = core::parse_fx_table(fixed);
    check(refixed || refixed.error().kind != core::FxTableErrorKind::BadCrc,
          "a correct checksum is refused");
    if (!parsed && parsed.error().kind != core::FxTableErrorKind::BadCrc) {
      check(!refixed && refixed.error() == parsed.error(), "checksum changed an earlier verdict");
    }
    if (parsed) check(refixed && *refixed == *parsed, "the same bytes parse differently");
    if (refixed && !parsed) check_table(*refixed);
  }

  // The loader with the input as the built-in copy (no workspace), then as the workspace copy.
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  core::FxLoadEnvironment env;
  env.out_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  env.err_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  env.builtin = input;
  const core::FxRateTable as_builtin = core::load_fx_rate_table(env);
  if (parsed) {
    check(as_builtin == *parsed && err_lines.empty(), "loader changed a valid built-in table");
  } else {
    check(as_builtin == core::FxRateTable{} && err_lines.size() == 1 &&
              err_lines[0] == "[FX] embedded fx_usd_daily.bin is invalid (" +
                                  core::to_string(parsed.error()) + "); using an empty table",
          "loader on an invalid built-in table");
  }

  // A valid built-in table of known last day, so every branch of the choice is reachable.
  core::FxRateTable small;
  small.last_day = 100;
  small.series.push_back(core::FxSeries{"EUR", {0.9, 0.91}, 50, 0});
  const std::vector<std::uint8_t> builtin = core::encode_fx_table(small);
  out_lines.clear();
  err_lines.clear();
  env.builtin = std::span<const std::uint8_t>(builtin);
  env.workspace_dir = [] { return std::expected<std::string, std::string>("/ws"); };
  env.read_file = [&](const std::filesystem::path& p) {
    check(p == "/ws/fx_usd_daily.bin", "loader read another file");
    return std::expected<std::vector<std::uint8_t>, std::string>(
        std::vector<std::uint8_t>(input.begin(), input.end()));
  };
  const core::FxRateTable chosen = core::load_fx_rate_table(env);
  if (parsed && parsed->last_day >= small.last_day) {
    check(chosen == *parsed && out_lines.size() == 1 && err_lines.empty(),
          "loader did not take a newer workspace table");
  } else {
    check(chosen == small && out_lines.empty() && err_lines.size() == 1,
          "loader did not keep the built-in table");
  }
  return 0;
}
