/*
 * Checks the JSON text of bar-update payloads and performance statistics. The generic value from
 * bar_update_value is written with its object members sorted by name, while a BarPoint list
 * written directly keeps declaration order. A non-finite price becomes null, and a default
 * statistics record writes every figure as 0 in a fixed order.
 */
#include "domain/event_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "domain/performance_records.hpp"

namespace velmora::domain {
namespace {

TEST(EventPayloads, BarUpdateMembersStandSortedByName) {
  const std::vector<BarPoint> closed = {
      {60000, 1.25, std::numeric_limits<double>::infinity(), 1.0, 1.5, false}};
  EXPECT_EQ(json::to_compact_text(
                bar_update_value(closed, BarPoint{120000, 1.5, 1.5, 1.5, 1.5, true}, "M1")),
            R"({"bars":[{"c":1.5,"gap":false,"h":null,"l":1.0,"o":1.25,"t_msc":60000}],)"
            R"("forming":{"c":1.5,"gap":true,"h":1.5,"l":1.5,"o":1.5,"t_msc":120000},)"
            R"("timeframe":"M1"})");
  // With no bars and no forming bar, the payload still holds all three members.
  EXPECT_EQ(json::to_compact_text(bar_update_value({}, std::nullopt, "H4")),
            R"({"bars":[],"forming":null,"timeframe":"H4"})");
}

TEST(EventPayloads, BarListKeepsDeclarationOrder) {
  EXPECT_EQ(json::to_compact(std::vector<BarPoint>{{-60000, 1, 2, 0.5, 1.5, false}}),
            R"([{"t_msc":-60000,"o":1.0,"h":2.0,"l":0.5,"c":1.5,"gap":false}])");
}

TEST(EventPayloads, StatisticsOutsideAFrame) {
  EXPECT_EQ(write_performance_stats(PerformanceStats{}),
            R"({"total_trades":0,"winning_trades":0,"losing_trades":0,"win_rate_percent":0.0,)"
            R"("gross_profit":0.0,"gross_loss":0.0,"net_profit":0.0,"profit_factor":0.0,)"
            R"("max_drawdown_cash":0.0,"max_drawdown_percent":0.0,"avg_win":0.0,"avg_loss":0.0,)"
            R"("expectancy":0.0,"total_pnl_percent":0.0,"net_profit_percent":0.0,)"
            R"("floating_pnl_percent":0.0})");
}

}  // namespace
}  // namespace velmora::domain
