/*
 * Builds one self-contained HTML page from a ReportModel in a single string. The page has a head
 * with a Content-Security-Policy meta tag and the inline stylesheet, a header with symbol and sim
 * window, summary tiles, a Challenge panel when the model has one, an SVG equity chart, the trade
 * table and a footer. Every writer appends to the same buffer, so the order of calls in
 * render_checkpoint_report is the order of the page. Model text passes through html_escape, while
 * class words and markup come only from literals here. report_tile and legend_item are the only
 * helpers with external linkage.
 */
#include "checkpoints/report_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "checkpoints/text_formats.hpp"

namespace velmora::checkpoints {
namespace {

// Dark on screen, black and white in print; the sign of every amount is also written as text,
// so nothing is lost when the colours go.
constexpr std::string_view kStylesheet = R"css(:root {
  --zelk-bg: #131722;
  --zelk-card: #222733;
  --zelk-surface: #2e3442;
  --zelk-border: #4a5163;
  --zelk-border-muted: #3c4252;
  --zelk-text-strong: #f2f5fa;
  --zelk-text-primary: #e0e3eb;
  --zelk-text-secondary: #98a1b0;
  --zelk-text-muted: #7d8797;
  --zelk-success: #2ea064;
  --zelk-sell-light: #f06565;
  --zelk-buy-light: #3a8fe0;
  --zelk-accent: #39c6a3;
  --zelk-font: "Segoe UI", system-ui, -apple-system, "Helvetica Neue", sans-serif;
  --zelk-mono: Consolas, "Courier New", monospace;
}
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; background: var(--zelk-bg); color: var(--zelk-text-primary); font-family: var(--zelk-font); font-size: 13px; line-height: 1.55; }
.doc { max-width: 1100px; margin: 0 auto; padding: 24px 20px 40px; }
.doc-head { border-bottom: 1px solid var(--zelk-border-muted); padding-bottom: 16px; margin-bottom: 20px; }
.doc-title { margin: 0 0 8px; font-size: 22px; line-height: 28px; color: var(--zelk-text-strong); font-weight: 600; }
.doc-meta { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 18px; color: var(--zelk-text-secondary); font-size: 12px; }
.doc-meta .sep { color: var(--zelk-border); }
.tag { display: inline-block; padding: 1px 8px; border-radius: 6px; background: var(--zelk-surface); border: 1px solid var(--zelk-border); color: var(--zelk-text-primary); font-size: 11px; letter-spacing: 0.04em; }
.panel { background: var(--zelk-card); border: 1px solid var(--zelk-border-muted); border-radius: 10px; padding: 16px; margin-bottom: 18px; }
.panel-title { margin: 0 0 12px; font-size: 14px; line-height: 20px; color: var(--zelk-text-strong); font-weight: 600; }
.empty-note { margin: 0; color: var(--zelk-text-muted); font-size: 12px; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(158px, 1fr)); gap: 8px; }
.tile { background: var(--zelk-surface); border: 1px solid var(--zelk-border-muted); border-radius: 6px; padding: 8px 10px; }
.tile-label { font-size: 11px; line-height: 15px; color: var(--zelk-text-muted); letter-spacing: 0.06em; text-transform: uppercase; }
.tile-value { font-size: 16px; line-height: 22px; color: var(--zelk-text-strong); font-variant-numeric: tabular-nums; }
.tile-value.pos { color: var(--zelk-success); }
.tile-value.neg { color: var(--zelk-sell-light); }
.chart { display: block; width: 100%; height: auto; }
.chart-baseline { stroke: var(--zelk-border); stroke-width: 1; stroke-dasharray: 4 4; }
.chart-area { fill-opacity: 0.14; stroke: none; }
.chart-line { fill: none; stroke-width: 1.5; stroke-linejoin: round; stroke-linecap: round; }
.chart-end { stroke: none; }
.chart.pos .chart-area { fill: var(--zelk-success); }
.chart.pos .chart-line { stroke: var(--zelk-success); }
.chart.pos .chart-end { fill: var(--zelk-success); }
.chart.neg .chart-area { fill: var(--zelk-sell-light); }
.chart.neg .chart-line { stroke: var(--zelk-sell-light); }
.chart.neg .chart-end { fill: var(--zelk-sell-light); }
.chart-label { fill: var(--zelk-text-secondary); font-size: 11px; font-family: var(--zelk-mono); }
.chart-legend { display: flex; flex-wrap: wrap; gap: 6px 24px; margin-top: 10px; font-size: 11px; color: var(--zelk-text-secondary); }
.chart-legend b { color: var(--zelk-text-primary); font-weight: 600; font-variant-numeric: tabular-nums; }
table.trades { width: 100%; border-collapse: collapse; font-size: 12px; }
table.trades th { text-align: left; font-weight: 600; color: var(--zelk-text-secondary); border-bottom: 1px solid var(--zelk-border); padding: 6px 8px; white-space: nowrap; }
table.trades td { padding: 5px 8px; border-bottom: 1px solid var(--zelk-border-muted); color: var(--zelk-text-primary); white-space: nowrap; }
table.trades td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.trades td.mono { font-family: var(--zelk-mono); }
table.trades tr.empty td { text-align: center; color: var(--zelk-text-muted); padding: 18px 8px; }
.side-dot { display: inline-block; width: 6px; height: 6px; border-radius: 50%; margin-right: 6px; vertical-align: middle; }
.side-dot.buy { background: var(--zelk-buy-light); }
.side-dot.sell { background: var(--zelk-sell-light); }
.side-dot.unknown { background: var(--zelk-text-muted); }
.pos { color: var(--zelk-success); }
.neg { color: var(--zelk-sell-light); }
.zero { color: var(--zelk-text-primary); }
.doc-foot { border-top: 1px solid var(--zelk-border-muted); padding-top: 12px; color: var(--zelk-text-muted); font-size: 11px; display: flex; flex-wrap: wrap; gap: 4px 20px; }
.doc-foot .mono { font-family: var(--zelk-mono); }
@media print {
  :root {
    --zelk-bg: #ffffff;
    --zelk-card: #ffffff;
    --zelk-surface: #ffffff;
    --zelk-border: #000000;
    --zelk-border-muted: #666666;
    --zelk-text-strong: #000000;
    --zelk-text-primary: #000000;
    --zelk-text-secondary: #000000;
    --zelk-text-muted: #333333;
    --zelk-success: #000000;
    --zelk-sell-light: #000000;
    --zelk-buy-light: #000000;
    --zelk-accent: #000000;
  }
  .panel { break-inside: avoid; page-break-inside: avoid; }
}
)css";

// Chart geometry in viewBox units (1000 by 260): the plot spans x 64..968 and y from 206 up to 28,
// leaving room for the start and end labels.
constexpr double kChartLeft = 64;
constexpr double kChartRight = 968;
constexpr double kChartBottom = 206;
constexpr double kChartHeight = 178;

// NaN, infinities and exact zero all map to "zero", which the stylesheet colours as plain text.
std::string_view sign_class(double value) {
  if (!std::isfinite(value) || value == 0) return "zero";
  return value > 0 ? "pos" : "neg";
}

// Any ratio of 999 or more prints "inf"; 1.5 prints "1.50".
std::string profit_factor_text(double value) {
  if (!std::isfinite(value)) return std::string{kNotANumberText};
  if (value >= 999) return "inf";
  return fmt::format("{:.2f}", value);
}

// std::ranges::equal also requires equal lengths, so "buyer" never matches "buy".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Two decimals keep SVG coordinates short and make the output the same from run to run for the
// same model.
std::string coord(double v) {
  return fmt::format("{:.2f}", v);
}

void append(std::string& out, std::string_view text) {
  out.append(text);
}

// format_to with a back_inserter writes straight into the page buffer without a temporary string;
// fmt::format_string checks the format at compile time.
template <typename... Args>
void append_f(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Only the equity values are used. Points are spread evenly along x by index, not by time.
void write_chart(std::string& out, const ReportModel& model) {
  std::vector<double> v;
  v.reserve(model.equity_points.size());
  for (const auto& [time, equity] : model.equity_points) {
    // Non-finite points are dropped before scaling, so one NaN cannot spoil the path or the min
    // and max.
    if (std::isfinite(equity)) v.push_back(equity);
  }
  if (v.empty()) {
    append(out, "<p class=\"empty-note\">No equity curve available for this session.</p>\n");
    return;
  }
  const std::size_t m = v.size();
  // The baseline is the initial balance, or the first point when that is not finite; lo and hi
  // always include it, so the dashed line stays inside the plot.
  const double b = std::isfinite(model.initial_balance) ? model.initial_balance : v.front();
  const auto [min_it, max_it] = std::ranges::minmax_element(v);
  const double vmin = *min_it;
  const double vmax = *max_it;
  double lo = std::min(vmin, b);
  double hi = std::max(vmax, b);
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0;
    hi = 1;
  }
  const double span = hi - lo;
  // Padding is 8% of the span; a flat curve gets 10% of max(|hi|, 1) instead, so range never
  // becomes zero. Example: baseline 10000 and points 10000, 10500, 9800 give lo 9800, hi 10500,
  // pad 56, bottom 9744 and range 812, so y(10000) = 206 - 256/812*178 ≈ 149.88.
  const double pad = span > std::numeric_limits<double>::epsilon()
                         ? span * 0.08
                         : std::max(std::abs(hi), 1.0) * 0.1;
  const double bottom = lo - pad;
  const double range = (hi + pad) - bottom;
  const auto x = [&](std::size_t i) {
    // A single point sits mid-plot at (64 + 968) / 2 = 516. Otherwise the points split 904 units
    // evenly, so three points land at 64, 516 and 968.
    if (m < 2) return 516.0;
    return kChartLeft +
           static_cast<double>(i) * (kChartRight - kChartLeft) / static_cast<double>(m - 1);
  };
  // Screen y grows downward, so larger equity gives a smaller y.
  const auto y = [&](double value) {
    return kChartBottom - (value - bottom) / range * kChartHeight;
  };

  std::string line = fmt::format("M{} {}", coord(x(0)), coord(y(v[0])));
  for (std::size_t i = 1; i < m; ++i) {
    fmt::format_to(std::back_inserter(line), " L{} {}", coord(x(i)), coord(y(v[i])));
  }
  // The area closes the line down to the plot bottom at both ends, using the line's own
  // coordinates so fill and stroke coincide.
  const std::string area = fmt::format("{} L{} {} L{} {} Z", line, coord(x(m - 1)),
                                       coord(kChartBottom), coord(x(0)), coord(kChartBottom));
  const double last = v[m - 1];
  // The colour class compares the last point with the baseline; ending level with the start counts
  // as "pos".
  const std::string_view class_word = last >= b ? "pos" : "neg";
  const std::string label =
      fmt::format("Realized equity curve. Start {}, end {}, minimum {}, maximum {}.",
                  format_money(b), format_money(last), format_money(vmin), format_money(vmax));
  const double ye = y(last);
  // The end label goes 18 units below the end dot when the last step fell (a larger y), otherwise
  // 10 above. It then moves below if it would sit above y 36, and back above if it would drop past
  // 218.
  double end_y = (m >= 2 && ye > y(v[m - 2])) ? ye + 18 : ye - 10;
  if (end_y < 36) end_y = ye + 18;
  if (end_y > 218) end_y = ye - 10;
  const double yb = y(b);

  // The aria-label states the four figures in words, so a screen reader gets what the chart and
  // legend show.
  append_f(out,
           "<svg class=\"chart {}\" viewBox=\"0 0 1000 260\" role=\"img\" aria-label=\"{}\">\n",
           class_word, html_escape(label));
  append_f(out, "<title>{}</title>\n", html_escape("Realized equity curve"));
  append_f(out, "<line class=\"chart-baseline\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"></line>\n",
           coord(kChartLeft), coord(yb), coord(kChartRight), coord(yb));
  append_f(out, "<path class=\"chart-area\" d=\"{}\"></path>\n", area);
  append_f(out, "<path class=\"chart-line\" d=\"{}\"></path>\n", line);
  append_f(out, "<circle class=\"chart-end\" cx=\"{}\" cy=\"{}\" r=\"3\"></circle>\n",
           coord(x(m - 1)), coord(ye));
  append_f(out, "<text class=\"chart-label\" x=\"{}\" y=\"{}\" text-anchor=\"start\">{}</text>\n",
           coord(kChartLeft), coord(yb - 8), html_escape("Start " + format_money(b)));
  append_f(out, "<text class=\"chart-label\" x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n",
           coord(kChartRight), coord(end_y), html_escape("End " + format_money(last)));
  append(out, "</svg>\n");
  append(out, "<div class=\"chart-legend\">\n");
  // The legend repeats the figures as text, which keeps them readable in print, where all chart
  // colours turn black.
  legend_item(out, "Start", format_money(b));
  legend_item(out, "End", format_money(last));
  legend_item(out, "Minimum", format_money(vmin));
  legend_item(out, "Maximum", format_money(vmax));
  append(out, "</div>\n");
}

void write_summary(std::string& out, const ReportModel& model) {
  const auto& s = model.performance_stats;
  append(out, "<section class=\"panel\">\n<h2 class=\"panel-title\">Session summary</h2>\n");
  append(out, "<div class=\"grid\">\n");
  // Only Net P&L and Expectancy carry a sign class; every other tile uses "zero" and keeps the
  // plain text colour whatever its value.
  report_tile(out, "Balance", format_money(model.balance), "zero");
  report_tile(out, "Net P&L", format_signed_money(s.net_profit), sign_class(s.net_profit));
  report_tile(out, "Equity", format_money(model.equity), "zero");
  report_tile(out, "Trades", fmt::format("{}", s.total_trades), "zero");
  report_tile(out, "Win rate", format_percent(s.win_rate_percent), "zero");
  report_tile(out, "Profit factor", profit_factor_text(s.profit_factor), "zero");
  report_tile(out, "Max drawdown", format_percent(s.max_drawdown_percent), "zero");
  report_tile(out, "Max drawdown (cash)", format_money(s.max_drawdown_cash), "zero");
  report_tile(out, "Expectancy", format_signed_money(s.expectancy), sign_class(s.expectancy));
  report_tile(out, "Average win", format_money(s.avg_win), "zero");
  report_tile(out, "Average loss", format_money(s.avg_loss), "zero");
  // Leverage 0, which report_model_of also writes for a value beyond the int32 range, reads "n/a";
  // 100 reads "1:100".
  report_tile(out, "Leverage",
              model.leverage >= 1 ? fmt::format("1:{}", model.leverage) : std::string{"n/a"},
              "zero");
  append(out, "</div>\n</section>\n");
}

void write_challenge(std::string& out, const ReportModel& model, const ReportChallenge& c) {
  using domain::BindingRule;
  using domain::ChallengeStatus;
  append(out, "<section class=\"panel\">\n<h2 class=\"panel-title\">Challenge</h2>\n");
  append(out, "<div class=\"grid\">\n");
  report_tile(out, "Rule set", fmt::format("{} v{}", c.rule_set_name, c.rule_set_version), "mono");
  // Each of the three statuses writes one Result tile with its own colour class.
  switch (c.status) {
    case ChallengeStatus::Active:
      report_tile(out, "Result", "In progress", "zero");
      break;
    case ChallengeStatus::Passed:
      report_tile(out, "Result", "Passed", "pos");
      break;
    case ChallengeStatus::Failed:
      report_tile(out, "Result", "Failed", "neg");
      break;
  }
  // Without a verdict the panel shows current equity against both floors; with one it shows the
  // verdict's time and equity instead.
  if (!c.verdict) {
    report_tile(out, "Equity", format_money(model.equity), "zero");
    report_tile(out, "Daily floor", format_money(c.daily_floor), "zero");
    report_tile(out, "Total floor", format_money(c.total_floor), "zero");
  } else {
    const auto& v = *c.verdict;
    // A verdict may carry no rule, and then no Breached rule tile is written; any rule other than
    // DailyLoss is named the total loss rule.
    if (v.rule) {
      report_tile(out, "Breached rule",
                  *v.rule == BindingRule::DailyLoss ? "Daily loss rule" : "Total loss rule", "neg");
    }
    report_tile(out, "Verdict time", format_utc_time(v.sim_time_msc), "mono");
    report_tile(out, "Equity at verdict", format_money(v.equity), "zero");
    // The crossed floor appears only when the status is Failed, even if a verdict exists under
    // another status.
    if (c.status == ChallengeStatus::Failed) {
      report_tile(out, "Floor crossed", format_money(v.floor), "zero");
    }
  }
  report_tile(out, "Profit", format_percent(c.profit_pct), sign_class(c.profit_pct));
  report_tile(out, "Profit target", format_percent(c.profit_target_pct), "zero");
  // A minimum of 0 drops the "of" part: 3 trading days against a minimum of 5 read "3 of 5",
  // against 0 just "3".
  report_tile(out, "Trading days",
              c.min_trading_days != 0 ? fmt::format("{} of {}", c.trading_days, c.min_trading_days)
                                      : fmt::format("{}", c.trading_days),
              "zero");
  report_tile(out, "Closest daily loss",
              fmt::format("{} of {}", format_percent(c.closest_daily_loss_pct),
                          format_percent(c.daily_loss_pct)),
              "zero");
  report_tile(out, "Closest total loss",
              fmt::format("{} of {}", format_percent(c.closest_total_loss_pct),
                          format_percent(c.total_loss_pct)),
              "zero");
  append(out, "</div>\n");
  // Provenance is free text from the checkpoint, so it is escaped before it goes into the note.
  append_f(out, "<p class=\"empty-note\">{}</p>\n",
           html_escape(fmt::format("Provenance: {}", c.provenance)));
  // The practice note depends only on the flag, not on the status.
  if (c.practice) {
    append(out,
           "<p class=\"empty-note\">Play continued after the verdict. Results after the verdict "
           "are unscored.</p>\n");
  }
  append(out, "</section>\n");
}

void write_trade(std::string& out, const ReportTrade& t, std::uint32_t digits) {
  std::string_view dot = "unknown";
  std::string_view side = "Unknown";
  // Side text is matched without case. Anything other than buy or sell gets the grey dot and the
  // label "Unknown", so the raw side string never reaches the page.
  if (equals_ascii_nocase(t.side, "buy")) {
    dot = "buy";
    side = "Buy";
  } else if (equals_ascii_nocase(t.side, "sell")) {
    dot = "sell";
    side = "Sell";
  }
  append_f(out, "<tr><td class=\"mono\">{}</td>", t.ticket);
  append_f(out, "<td><span class=\"side-dot {}\"></span>{}</td>", dot, side);
  // Lots use two decimals; a non-finite volume shows the shared not-a-number text.
  append_f(out, "<td class=\"num\">{}</td>",
           html_escape(std::isfinite(t.volume) ? fmt::format("{:.2f}", t.volume)
                                               : std::string{kNotANumberText}));
  append_f(out, "<td class=\"num mono\">{}</td>", html_escape(format_price(t.open_price, digits)));
  append_f(out, "<td class=\"num mono\">{}</td>", html_escape(format_price(t.close_price, digits)));
  append_f(out, "<td class=\"mono\">{}</td>", html_escape(format_utc_time(t.close_time_msc)));
  append_f(out, "<td class=\"num\">{}</td>", html_escape(format_duration(t.duration_ms)));
  append_f(out, "<td class=\"num\">{}</td>", html_escape(format_money(t.profit)));
  append_f(out, "<td class=\"num\">{}</td>", html_escape(format_money(t.swap)));
  append_f(out, "<td class=\"num\">{}</td>", html_escape(format_money(t.commission)));
  // Only the net cell is coloured by sign; gross, swap and commission stay plain.
  append_f(out, "<td class=\"num {}\">{}</td>", sign_class(t.net_pnl),
           html_escape(format_signed_money(t.net_pnl)));
  append_f(out, "<td>{}</td></tr>\n", html_escape(t.close_reason));
}

void write_trades(std::string& out, const ReportModel& model) {
  append(out, "<section class=\"panel\">\n<h2 class=\"panel-title\">Closed trades</h2>\n");
  append(out, "<table class=\"trades\">\n<thead>\n");
  append(out,
         "<tr><th>Ticket</th><th>Side</th><th>Lots</th><th>Entry</th><th>Exit</th>"
         "<th>Closed (UTC)</th><th>Duration</th><th>Gross</th><th>Swap</th><th>Commission</th>"
         "<th>Net</th><th>Reason</th></tr>\n");
  append(out, "</thead>\n<tbody>\n");
  if (model.trades.empty()) {
    // colspan 12 matches the twelve header cells, so the empty note spans the whole table.
    append(out, "<tr class=\"empty\"><td colspan=\"12\">No closed trades</td></tr>\n");
  } else {
    std::vector<const ReportTrade*> rows;
    rows.reserve(model.trades.size());
    for (const auto& t : model.trades) rows.push_back(&t);
    // Sorting pointers leaves model.trades in its stored order. The page lists the newest close
    // first, and at equal close times the higher ticket first.
    std::ranges::stable_sort(rows, [](const ReportTrade* a, const ReportTrade* b) {
      if (a->close_time_msc != b->close_time_msc) return a->close_time_msc > b->close_time_msc;
      return a->ticket > b->ticket;
    });
    for (const auto* t : rows) write_trade(out, *t, model.price_digits);
  }
  append(out, "</tbody>\n</table>\n</section>\n");
}

}  // namespace

// Label and value are escaped, but class_word goes in raw, so callers pass only fixed class names
// such as "pos", "neg", "zero" or "mono".
void report_tile(std::string& out, std::string_view label, std::string_view value,
                 std::string_view class_word) {
  append_f(out,
           "<div class=\"tile\"><div class=\"tile-label\">{}</div><div class=\"tile-value {}\">{}"
           "</div></div>\n",
           html_escape(label), class_word, html_escape(value));
}

// Both parts are escaped; the stylesheet's ".chart-legend b" rule styles the bold value.
void legend_item(std::string& out, std::string_view label, std::string_view value) {
  append_f(out, "<span>{} <b>{}</b></span>\n", html_escape(label), html_escape(value));
}

std::string render_checkpoint_report(const ReportModel& model) {
  std::string out;
  // Reserving kReportBufferCapacity up front lets the appends grow one buffer instead of
  // reallocating step by step.
  out.reserve(kReportBufferCapacity);
  append(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  append(out, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // The policy constant is inserted without escaping, so it must contain no double quote.
  append_f(out, "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n",
           kReportContentSecurityPolicy);
  append_f(out, "<title>{}</title>\n",
           html_escape(fmt::format("Velmora checkpoint report - {}", model.title)));
  append(out, "<style>\n");
  append(out, kStylesheet);
  append(out, "</style>\n</head>\n<body>\n<main class=\"doc\">\n");

  append(out, "<header class=\"doc-head\">\n");
  append_f(out, "<h1 class=\"doc-title\">{}</h1>\n", html_escape(model.title));
  append(out, "<div class=\"doc-meta\">\n");
  append_f(out, "<span class=\"tag\">{}</span>\n", html_escape(model.symbol));
  // The arrow entity is markup of ours; only the two times are escaped.
  append_f(out, "<span>Sim window (UTC): {} &rarr; {}</span>\n",
           html_escape(format_utc_time(model.session_start_msc)),
           html_escape(format_utc_time(model.sim_time_msc)));
  append_f(out, "<span>{}</span>\n",
           html_escape(fmt::format("Last saved (UTC): {}", format_utc_time(model.saved_msc))));
  append(out, "</div>\n</header>\n");

  write_summary(out, model);
  // The Challenge panel appears only when report_model_of found a challenge in the frame.
  if (model.challenge) write_challenge(out, model, *model.challenge);

  append(out, "<section class=\"panel\">\n<h2 class=\"panel-title\">Realized equity</h2>\n");
  write_chart(out, model);
  append(out, "</section>\n");

  write_trades(out, model);

  append(out, "<footer class=\"doc-foot\">\n");
  // The session id is escaped; the inner span's mono class picks the monospace font through the
  // ".doc-foot .mono" rule.
  append_f(out, "<span>Persistent session id: <span class=\"mono\">{}</span></span>\n",
           html_escape(model.persistent_session_id));
  append_f(out, "<span>{}</span>\n",
           html_escape(fmt::format("Generated: {}", format_utc_time(model.generated_msc))));
  append_f(out, "<span>{}</span>\n",
           html_escape(fmt::format("App version: {}", model.app_version)));
  append(out, "<span>Simulated replay results</span>\n");
  append(out, "</footer>\n</main>\n</body>\n</html>\n");
  return out;
}

}  // namespace velmora::checkpoints
