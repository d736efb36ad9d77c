/*
 * Tests render_checkpoint_report, which turns a ReportModel into one self-contained HTML page.
 * small_model builds a fixed model with three trades, a matching equity curve and a failed
 * challenge. Most tests copy that model, change a few fields, and search the page for exact
 * fragments, so any change in markup or number formatting shows up here. One test compares the
 * whole page with a golden file. The others check escaping, chart geometry, tile texts, trade
 * order and the challenge panel's labels.
 */
#include "checkpoints/report_html.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <string>

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
// Marks a missing value in the equity, baseline and profit factor cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Profit is net plus 0.7 and commission is -0.7, so profit + swap + commission equals net, as the
// page would expect. 3'723'000 ms is 1 h 2 min 3 s.
ReportTrade trade(std::uint64_t ticket, std::string side, std::int64_t close, double net) {
  ReportTrade t;
  t.ticket = ticket;
  t.side = std::move(side);
  t.volume = 0.1;
  t.open_price = 1.08512;
  t.close_price = 1.08634;
  t.close_time_msc = close;
  t.duration_ms = 3'723'000;
  t.profit = net + 0.7;
  t.swap = 0;
  t.commission = -0.7;
  t.net_pnl = net;
  t.close_reason = "TP";
  return t;
}

// The equity points follow the trades' nets: 10'000 + 121.2 = 10'121.2, then - 61.2 = 10'060, then
// + 50.5 = 10'110.5. That end value matches balance and net profit.
ReportModel small_model() {
  ReportModel m;
  m.title = "autosave_EURUSD";
  m.symbol = "EURUSD";
  m.persistent_session_id = "s17_3";
  m.app_version = "v1.0.0";
  m.session_start_msc = 1'717'977'600'000;
  m.sim_time_msc = 1'718'000'000'000;
  m.saved_msc = 1'750'000'000'000;
  m.generated_msc = 1'750'000'100'000;
  m.initial_balance = 10'000;
  m.balance = 10'110.5;
  m.equity = 10'095.25;
  m.price_digits = 5;
  m.leverage = 100;
  m.equity_points = {{1'717'977'600'000, 10'000},
                     {1'717'980'000'000, 10'121.2},
                     {1'717'990'000'000, 10'060},
                     {1'718'000'000'000, 10'110.5}};
  m.trades = {trade(11, "buy", 1'717'980'000'000, 121.2),
              trade(12, "SELL", 1'717'990'000'000, -61.2),
              trade(13, "buy", 1'718'000'000'000, 50.5)};
  // The stats agree with the trades. Average win is (121.2 + 50.5) / 2 = 85.85. Profit factor is
  // 171.7 / 61.2 = 2.8055. Expectancy is 110.5 / 3 = 36.8333.
  auto& s = m.performance_stats;
  s.total_trades = 3;
  s.winning_trades = 2;
  s.losing_trades = 1;
  s.win_rate_percent = 66.666666;
  s.net_profit = 110.5;
  s.profit_factor = 2.8055;
  s.max_drawdown_cash = 61.2;
  s.max_drawdown_percent = 0.6043;
  s.avg_win = 85.85;
  s.avg_loss = -61.2;
  s.expectancy = 36.8333;
  // The two floors are 5% and 10% below the 10'000 start. Profit of 110.5 on 10'000 is 1.105%.
  ReportChallenge c;
  c.rule_set_name = "Classic 2-step";
  c.rule_set_version = 3;
  c.provenance = "bundled";
  c.status = domain::ChallengeStatus::Failed;
  c.profit_target_pct = 8;
  c.daily_loss_pct = 5;
  c.total_loss_pct = 10;
  c.min_trading_days = 4;
  c.trading_days = 2;
  c.daily_floor = 9'500;
  c.total_floor = 9'000;
  c.profit_pct = 1.105;
  c.closest_daily_loss_pct = 0.61;
  c.closest_total_loss_pct = 0.3;
  // The verdict names the daily loss rule, with equity at 9'499.5 just under the 9'500 daily
  // floor.
  c.verdict = ReportVerdict{domain::BindingRule::DailyLoss, 1'717'990'000'000, 9'499.5, 9'500};
  m.challenge = c;
  return m;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts overlapping hits, because each search restarts one character after the previous match.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Answers the text from the first "from" up to, but not including, the next "to". It is empty if
// "from" is missing and runs to the end if "to" is missing.
std::string between(const std::string& text, std::string_view from, std::string_view to) {
  const auto a = text.find(from);
  if (a == std::string::npos) return {};
  const auto b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Set VELMORA_UPDATE_GOLDEN=1 to rewrite the golden page after a deliberate change.
TEST(CheckpointReport, MatchesTheGoldenPage) {
  const fs::path golden = fs::path(GOLDEN_DIR) / "report_small.html";
  const std::string page = render_checkpoint_report(small_model());
  // When the variable is set, the golden file is rewritten first, so the comparison below passes
  // against the page just rendered.
  if (std::getenv("VELMORA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << page;
  }
  EXPECT_EQ(page, read_text(golden));
}

TEST(CheckpointReport, EscapesMarkupFromTheFileEverywhere) {
  ReportModel m = small_model();
  // One string holds a script tag, both quote kinds, an ampersand and an img with an event
  // handler. It goes into every text field the file supplies.
  const std::string evil = R"(<script>alert('x')</script>"&<img src=x onerror=alert(1)>)";
  m.title = evil;
  m.symbol = evil;
  m.persistent_session_id = evil;
  m.app_version = evil;
  m.challenge->rule_set_name = evil;
  m.challenge->provenance = evil;
  for (auto& t : m.trades) {
    t.side = evil;
    t.close_reason = evil;
  }
  const std::string page = render_checkpoint_report(m);
  // None of the injected tags may survive. The handler text may appear only with its closing
  // bracket escaped.
  EXPECT_EQ(count(page, "<script"), 0u);
  EXPECT_EQ(count(page, "<img"), 0u);
  EXPECT_EQ(count(page, "onerror=alert(1)>"), 0u);
  // Shows the escape mapping: < becomes &lt;, ' becomes &#39;, " becomes &quot;, and & becomes
  // &amp;.
  EXPECT_NE(page.find("<title>Velmora checkpoint report - &lt;script&gt;alert(&#39;x&#39;)&lt;/"
                      "script&gt;&quot;&amp;&lt;img src=x onerror=alert(1)&gt;</title>"),
            std::string::npos);
  // The policy's default-src 'none' forbids scripts. Only inline style and data: images are
  // allowed.
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                      "'none'; style-src 'unsafe-inline'; img-src data:\">"),
            std::string::npos);
  // Every tag in the page is one of ours: the set of element names is closed.
  const std::regex tag(R"(<([a-zA-Z][a-zA-Z0-9]*))");
  const std::set<std::string> allowed = {
      "html", "head", "meta",    "title", "style", "body", "main",  "header", "h1",
      "div",  "span", "section", "h2",    "p",     "svg",  "line",  "path",   "circle",
      "text", "b",    "table",   "thead", "tr",    "th",   "tbody", "td",     "footer"};
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    // Escaped text starts with &lt; and never matches the pattern, so every hit here is a real
    // element.
    EXPECT_TRUE(allowed.contains((*it)[1].str())) << (*it)[1].str();
  }
  // Unknown sides fall back to the "unknown" dot.
  EXPECT_EQ(count(page, "<span class=\"side-dot unknown\"></span>Unknown"), 3u);
}

// The hostile title is escaped in the heading. The chart's aria-label is built only from the
// equity values, with thousands separators and two decimals.
TEST(CheckpointReport, EscapesTheChartLabelAndTitleOfAHostileTitle) {
  ReportModel m = small_model();
  m.title = "a<b & \"c\" 'd'";
  const std::string page = render_checkpoint_report(m);
  EXPECT_NE(page.find("<h1 class=\"doc-title\">a&lt;b &amp; &quot;c&quot; &#39;d&#39;</h1>"),
            std::string::npos);
  EXPECT_NE(page.find("aria-label=\"Realized equity curve. Start 10,000.00, end 10,110.50, "
                      "minimum 10,000.00, maximum 10,121.20.\""),
            std::string::npos);
}

// With no challenge, no trades, and a single NaN point that leaves no usable value, the challenge
// section is gone. The twelve summary tiles remain, and the chart and the trades table each show
// an empty note; the table's colspan of 12 spans all its columns.
TEST(CheckpointReport, EmptySessionAndNoChallenge) {
  ReportModel m = small_model();
  m.challenge.reset();
  m.trades.clear();
  m.equity_points = {{0, kNaN}};
  m.performance_stats = {};
  const std::string page = render_checkpoint_report(m);
  EXPECT_EQ(page.find("Challenge</h2>"), std::string::npos);
  EXPECT_EQ(count(page, "<div class=\"tile\">"), 12u);
  EXPECT_NE(page.find("<p class=\"empty-note\">No equity curve available for this session.</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr class=\"empty\"><td colspan=\"12\">No closed trades</td></tr>"),
            std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
}

TEST(CheckpointReport, ChartGeometryEdgeCases) {
  struct Case {
    const char* name;
    double initial;
    std::vector<double> values;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // One point at the baseline: span 0, pad 1000, the point in the middle (y 117); the end
      // label sits 10 above.
      {"one point",
       10'000,
       {10'000},
       {"<svg class=\"chart pos\"", "d=\"M516.00 117.00 L516.00 206.00 L516.00 206.00 Z\"",
        "cx=\"516.00\" cy=\"117.00\"", "x=\"968.00\" y=\"107.00\" text-anchor=\"end\""}},
      // A flat curve runs at the middle of the padded range.
      {"flat", 100, {100, 100, 100}, {"d=\"M64.00 117.00 L516.00 117.00 L968.00 117.00\""}},
      // NaN initial balance: the first value is the baseline; the NaN value is skipped and the
      // rest spaced evenly; the last value below the baseline makes the chart "neg".
      {"nan baseline",
       kNaN,
       {200, kNaN, 100},
       {"<svg class=\"chart neg\"", "M64.00 ", " L968.00 ", "Start 200.00"}},
      // The end equal to the baseline is "pos"; y(100) = 206 - 108 / 116 * 178 = 40.28, and
      // 40.28 - 10 is above 36, so the end label moves 18 below the point.
      {"end at top",
       100,
       {0, 100},
       {"<svg class=\"chart pos\"", "cy=\"40.28\"", "y=\"58.28\" text-anchor=\"end\">End 100.00"}},
  };
  // Every point gets time 0, so only the values and their order shape the chart.
  for (const auto& c : cases) {
    ReportModel m = small_model();
    m.initial_balance = c.initial;
    m.equity_points.clear();
    for (double v : c.values) m.equity_points.emplace_back(0, v);
    const std::string page = render_checkpoint_report(m);
    // Fragments are searched only inside the svg, so matching text elsewhere on the page cannot
    // satisfy them.
    const std::string svg = between(page, "<svg", "</svg>");
    for (const auto& e : c.expected)
      EXPECT_NE(svg.find(e), std::string::npos) << c.name << ": " << e;
  }
  {
    // A last step down the page puts the end label 18 below the point.
    ReportModel m = small_model();
    // This uses the same 0 to 100 range as the "end at top" case.
    m.initial_balance = 100;
    m.equity_points = {{0, 100}, {0, 0}};
    const std::string svg = between(render_checkpoint_report(m), "<svg", "</svg>");
    // y(0) = 206 - 8 / 116 * 178 = 193.72, and the end label sits 18 lower, at 211.72.
    EXPECT_NE(svg.find("cy=\"193.72\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("y=\"211.72\" text-anchor=\"end\""), std::string::npos) << svg;
  }
}

// A profit factor of 999 or more reads inf; below that it shows two decimals, and NaN reads n/a.
// Leverage shows 1:N only when positive, so 0 and -5 read n/a. Both tiles keep the zero class
// whatever the value.
TEST(CheckpointReport, ProfitFactorAndLeverageTexts) {
  struct Case {
    double pf;
    std::int32_t leverage;
    const char* pf_text;
    const char* leverage_text;
  };
  const Case cases[] = {{999, 100, "inf", "1:100"},
                        {998.994, 1, "998.99", "1:1"},
                        {kNaN, 0, "n/a", "n/a"},
                        {1234.5, -5, "inf", "n/a"}};
  for (const auto& c : cases) {
    ReportModel m = small_model();
    m.performance_stats.profit_factor = c.pf;
    m.leverage = c.leverage;
    const std::string page = render_checkpoint_report(m);
    EXPECT_NE(page.find(std::string("Profit factor</div><div class=\"tile-value zero\">") +
                        c.pf_text + "<"),
              std::string::npos)
        << c.pf;
    EXPECT_NE(page.find(std::string("Leverage</div><div class=\"tile-value zero\">") +
                        c.leverage_text + "<"),
              std::string::npos)
        << c.leverage;
  }
}

TEST(CheckpointReport, TradesNewestCloseFirstThenHighestTicket) {
  ReportModel m = small_model();
  // Tickets 5 and 9 share close time 100. Ticket 7 closes later and has an empty side.
  m.trades = {trade(5, "buy", 100, 1), trade(9, "sell", 100, -1), trade(7, "", 200, 0)};
  const std::string page = render_checkpoint_report(m);
  const auto p7 = page.find("<td class=\"mono\">7</td>");
  const auto p9 = page.find("<td class=\"mono\">9</td>");
  const auto p5 = page.find("<td class=\"mono\">5</td>");
  ASSERT_NE(p5, std::string::npos);
  // Newest close first puts 7 at the top. The tie at 100 then goes to the higher ticket, so 9
  // comes before 5.
  EXPECT_LT(p7, p9);
  EXPECT_LT(p9, p5);
  // The class follows the net's sign. A zero net prints as +0.00 with the zero class.
  EXPECT_NE(page.find("<td class=\"num neg\">-1.00</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num zero\">+0.00</td>"), std::string::npos);
}

TEST(CheckpointReport, ChallengeTilesFollowTheVerdict) {
  // Collects tile labels only inside the challenge section, so summary tiles do not count.
  const auto labels = [](const std::string& page) {
    std::vector<std::string> out;
    const std::string panel = between(page, "Challenge</h2>", "</section>");
    const std::regex label(R"(tile-label">([^<]*)<)");
    for (auto it = std::sregex_iterator(panel.begin(), panel.end(), label);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  using V = std::vector<std::string>;
  // A verdict with a rule adds the "Breached rule" and "Floor crossed" tiles, and a nonzero
  // minimum shows trading days as "2 of 4".
  ReportModel failed = small_model();
  EXPECT_EQ(labels(render_checkpoint_report(failed)),
            (V{"Rule set", "Result", "Breached rule", "Verdict time", "Equity at verdict",
               "Floor crossed", "Profit", "Profit target", "Trading days", "Closest daily loss",
               "Closest total loss"}));
  const std::string failed_page = render_checkpoint_report(failed);
  EXPECT_NE(failed_page.find("Result</div><div class=\"tile-value neg\">Failed<"),
            std::string::npos);
  EXPECT_NE(failed_page.find("Trading days</div><div class=\"tile-value zero\">2 of 4<"),
            std::string::npos);

  // Passed with no rule drops both rule tiles. The practice flag adds the note that play went on.
  // A zero minimum shows the day count alone.
  ReportModel passed = small_model();
  passed.challenge->status = domain::ChallengeStatus::Passed;
  passed.challenge->verdict->rule.reset();
  passed.challenge->practice = true;
  passed.challenge->min_trading_days = 0;
  const std::string passed_page = render_checkpoint_report(passed);
  EXPECT_EQ(labels(passed_page),
            (V{"Rule set", "Result", "Verdict time", "Equity at verdict", "Profit", "Profit target",
               "Trading days", "Closest daily loss", "Closest total loss"}));
  EXPECT_NE(passed_page.find("Play continued after the verdict."), std::string::npos);
  EXPECT_NE(passed_page.find("Trading days</div><div class=\"tile-value zero\">2<"),
            std::string::npos);

  // Active with no verdict replaces the verdict tiles with current equity and the two floors. An
  // empty provenance still prints its line.
  ReportModel active = small_model();
  active.challenge->status = domain::ChallengeStatus::Active;
  active.challenge->verdict.reset();
  active.challenge->provenance = "";
  const std::string active_page = render_checkpoint_report(active);
  EXPECT_EQ(labels(active_page),
            (V{"Rule set", "Result", "Equity", "Daily floor", "Total floor", "Profit",
               "Profit target", "Trading days", "Closest daily loss", "Closest total loss"}));
  EXPECT_NE(active_page.find("<p class=\"empty-note\">Provenance: </p>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::checkpoints
