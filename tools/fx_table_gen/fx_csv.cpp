/*
 * Turns a daily CSV of USD-to-currency rates into an FxRateTable with one value per calendar day
 * for each planned currency. fx_table_from_csv splits the text into lines and cells and finds each
 * plan entry's column in the DATE header. It then gathers (day, rate) quotes per currency from
 * dated rows, which must ascend. A second pass finds the latest quoted day over all currencies and
 * fills every series from its start day up to that day, carrying the last known rate forward.
 * builtin_fx_plan supplies the fixed plan that the table generator passes in.
 */
#include "fx_csv.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "common/days.hpp"

namespace velmora::tools {
namespace {

// Series go into the table in this order, because fx_table_from_csv pushes them in plan order.
constexpr FxSeriesPlan kPlan[] = {
    {"AUD", 12267, 0}, {"CAD", 12267, 0}, {"CHF", 12176, 0}, {"CZK", 16803, 1}, {"EUR", 12176, 0},
    {"GBP", 12176, 0}, {"JPY", 12176, 0}, {"NOK", 12268, 0}, {"NZD", 12267, 0}, {"PLN", 13586, 1},
};

// Always returns at least one piece: "" gives one empty view, and "a,,b" gives "a", "", "b". The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

struct Quote {
  std::int64_t day;
  double rate;
};

}  // namespace

std::span<const FxSeriesPlan> builtin_fx_plan() {
  return kPlan;
}

std::expected<zelk::core::FxRateTable, std::string> fx_table_from_csv(
    std::string_view csv, std::span<const FxSeriesPlan> plan) {
  std::vector<std::string_view> lines = split(csv, '\n');
  for (auto& l : lines) {
    // Stripping a trailing CR lets CRLF files parse the same way; otherwise the last header name
    // and the last cell of each row would end in '\r'.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  }
  if (lines.empty() || lines[0].substr(0, 4) != "DATE") {
    return std::unexpected("the first line is not a DATE,... header");
  }
  const std::vector<std::string_view> header = split(lines[0], ',');
  std::vector<std::size_t> column(plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    std::size_t c = 0;
    while (c < header.size() && header[c] != plan[k].code) ++c;
    if (c == header.size()) return std::unexpected(fmt::format("no column for {}", plan[k].code));
    column[k] = c;
  }

  std::vector<std::vector<Quote>> quotes(plan.size());
  std::optional<std::int64_t> previous_day;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    const std::vector<std::string_view> cells = split(lines[n], ',');
    // cells[0] always exists, because split returns at least one piece even for a line without
    // commas.
    const std::optional<std::int64_t> day = common::parse_date(cells[0]);
    if (!day) continue;  // summary rows carry no date
    // Dates must rise strictly, so a repeated date is rejected. n + 1 is the 1-based line number
    // counting the header.
    if (previous_day && *day <= *previous_day) {
      return std::unexpected(fmt::format("line {}: dates do not ascend", n + 1));
    }
    previous_day = day;
    for (std::size_t k = 0; k < plan.size(); ++k) {
      // A missing or empty cell adds no quote for that day; the fill loop below carries the
      // previous rate over it.
      if (column[k] >= cells.size() || cells[column[k]].empty()) continue;
      const std::string_view cell = cells[column[k]];
      double rate = 0.0;
      const auto res = std::from_chars(cell.data(), cell.data() + cell.size(), rate);
      // The whole cell must be read, so "1.2x" or " 1.2" fails. NaN, infinity, zero and negative
      // rates are refused as well.
      if (res.ec != std::errc() || res.ptr != cell.data() + cell.size() || !std::isfinite(rate) ||
          rate <= 0.0) {
        return std::unexpected(fmt::format("line {}: {} rate '{}' is not a positive number", n + 1,
                                           plan[k].code, cell));
      }
      quotes[k].push_back({*day, rate});
    }
  }

  // The latest day over all currencies, so every series runs to the same last day even when its
  // own quotes stop earlier.
  std::int64_t last_day = -1;
  for (const auto& q : quotes) {
    if (!q.empty()) last_day = std::max(last_day, q.back().day);
  }
  if (last_day < 0) return std::unexpected("the data holds no quote");

  zelk::core::FxRateTable table;
  table.last_day = static_cast<std::uint32_t>(last_day);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const std::vector<Quote>& q = quotes[k];
    if (q.empty()) return std::unexpected(fmt::format("no quote for {}", plan[k].code));
    // Starts at the later of the planned day and the first quote. Plan day 12176 with the first
    // quote on 12500 starts at 12500. Quotes dated before the planned day still seed the first
    // value through the carry loop.
    std::int64_t first = plan[k].first_day;
    if (q.front().day > first) first = q.front().day;
    zelk::core::FxSeries s;
    s.code = std::string(plan[k].code);
    s.first_day = static_cast<std::uint32_t>(first);
    s.flag = plan[k].flag;
    // first is at most last_day, because the first quote's day cannot exceed the latest day, so
    // the count is at least 1.
    s.values.reserve(static_cast<std::size_t>(last_day - first + 1));
    std::size_t next = 0;
    double known = 0.0;
    for (std::int64_t day = first; day <= last_day; ++day) {
      while (next < q.size() && q[next].day <= day) known = q[next++].rate;
      s.values.push_back(known);
    }
    table.series.push_back(std::move(s));
  }
  return table;
}

}  // namespace velmora::tools
