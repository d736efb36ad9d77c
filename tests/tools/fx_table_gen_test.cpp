/*
 * Checks fx_table_from_csv, which turns a dated CSV of currency quotes into one series per planned
 * currency with one value for each day. The tests cover a worked table, a set of rejected inputs
 * with their exact messages, and the order of the built-in plan. The worked table must also come
 * back unchanged after encode_fx_table and parse_fx_table.
 */
#include <gtest/gtest.h>

#include "common/days.hpp"
#include "fx_csv.hpp"

namespace velmora::tools {
namespace {

// Dereferences the parsed date without a check, so only valid dates may be passed.
std::uint32_t day_of(std::string_view date) {
  return static_cast<std::uint32_t>(*common::parse_date(date));
}

constexpr FxSeriesPlan kPlan[] = {{"EUR", 0, 0}, {"JPY", 0, 1}};

TEST(FxTableGen, OneValuePerDayCarryingTheLastQuote) {
  // EUR is wanted from 2024-01-02, JPY from 2024-01-01 but quoted only from 2024-01-03.
  const FxSeriesPlan plan[] = {{"EUR", day_of("2024-01-02"), 0}, {"JPY", day_of("2024-01-01"), 1}};
  const std::string csv =
      "DATE,AUD,EUR,JPY\r\n"
      "2023-12-29,1.5,0.90,\r\n"
      "2024-01-03,1.5,,141.5\r\n"
      "2024-01-04,,0.92,\r\n"
      "2024-01-06,,0.93,142.0\r\n"
      "undefined,1.6,0.95,150\r\n";
  const auto table = fx_table_from_csv(csv, plan);
  ASSERT_TRUE(table.has_value()) << table.error();
  // The row dated undefined must not move the last day past 2024-01-06.
  EXPECT_EQ(table->last_day, day_of("2024-01-06"));
  ASSERT_EQ(table->series.size(), 2u);

  const auto& eur = table->series[0];
  EXPECT_EQ(eur.code, "EUR");
  EXPECT_EQ(eur.first_day, day_of("2024-01-02"));
  EXPECT_EQ(eur.flag, 0);
  // 01-02 and 01-03 carry the 2023-12-29 quote from before the first day.
  EXPECT_EQ(eur.values, (std::vector<double>{0.90, 0.90, 0.92, 0.92, 0.93}));

  const auto& jpy = table->series[1];
  // JPY starts at its first quote on 01-03, not at the planned 01-01. The 01-04 cell is empty and
  // 01-05 has no row, so both repeat 141.5.
  EXPECT_EQ(jpy.first_day, day_of("2024-01-03"));
  EXPECT_EQ(jpy.flag, 1);
  EXPECT_EQ(jpy.values, (std::vector<double>{141.5, 141.5, 141.5, 142.0}));

  // The result is a valid file image.
  const auto bytes = zelk::core::encode_fx_table(*table);
  // Encoding and then parsing must give back an equal table.
  EXPECT_EQ(zelk::core::parse_fx_table(bytes), *table);
}

TEST(FxTableGen, RefusesDataItCannotUse) {
  const std::pair<std::string, std::string> cases[] = {
      {"DATE,EUR\n2024-01-01,0.9\n", "no column for JPY"},
      {"2024-01-01,0.9\n", "the first line is not a DATE,... header"},
      {"DATE,EUR,JPY\n2024-01-02,0.9,140\n2024-01-01,0.9,140\n", "line 3: dates do not ascend"},
      {"DATE,EUR,JPY\n2024-01-01,0.9,-140\n", "line 2: JPY rate '-140' is not a positive number"},
      {"DATE,EUR,JPY\n2024-01-01,0.9x,140\n", "line 2: EUR rate '0.9x' is not a positive number"},
      {"DATE,EUR,JPY\n2024-01-01,0.9,\n", "no quote for JPY"},
      {"DATE,EUR,JPY\n", "the data holds no quote"},
  };
  for (const auto& [csv, message] : cases) {
    SCOPED_TRACE(csv);
    const auto table = fx_table_from_csv(csv, kPlan);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), message);
  }
}

TEST(FxTableGen, BuiltInPlanListsTheTenCurrenciesInCodeOrder) {
  const auto plan = builtin_fx_plan();
  ASSERT_EQ(plan.size(), 10u);
  // The strict less-than also rules out a repeated code.
  for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_LT(plan[i - 1].code, plan[i].code);
}

}  // namespace
}  // namespace velmora::tools
