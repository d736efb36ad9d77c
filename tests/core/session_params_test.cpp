/*
 * Checks session parameter validation and dollar formatting: one table drives both
 * validate_session_params_args, which also takes a resuming flag, and validate_session_params,
 * expecting identical results whenever not resuming, while format_dollars is compared with exact
 * strings.
 */
#include "zelk_core/session_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk::core {
namespace {

using Kind = SessionParamsErrorKind;
// Expected errors carry both a kind and the exact message, so the comparison fails if either
// changes.
const SessionParamsError kBalance{Kind::StartingBalance,
                                  "Starting balance must be between $1 and $10,000,000."};
const SessionParamsError kLeverage{Kind::Leverage, "Leverage must be between 1:1 and 1:1000."};
const SessionParamsError kLookback{Kind::Lookback, "Lookback must be 0 days or more."};

// Bounds are inclusive: 1.0 and 10,000,000 pass, 10,000,000.01 fails, and infinity or NaN fail the
// balance check; absent values take 10000, 100 and 0, and with several bad values only the first
// is reported, in the order balance, leverage, lookback.
TEST(SessionParams, DefaultsRangesAndFirstFailure) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    bool resuming;
    std::optional<double> balance;
    std::optional<std::uint32_t> leverage;
    std::optional<std::int32_t> lookback;
    std::expected<SessionParams, SessionParamsError> expected;
  } cases[] = {
      {false, {}, {}, {}, SessionParams{10000.0, 100, 0}},
      {false, 1.0, 1, 0, SessionParams{1.0, 1, 0}},
      {false, 10000000.0, 1000, 365, SessionParams{10000000.0, 1000, 365}},
      {false, 0.5, {}, {}, std::unexpected(kBalance)},
      {false, 10000000.01, {}, {}, std::unexpected(kBalance)},
      {false, inf, {}, {}, std::unexpected(kBalance)},
      {false, nan, {}, {}, std::unexpected(kBalance)},
      {false, {}, 0, {}, std::unexpected(kLeverage)},
      {false, {}, 1001, {}, std::unexpected(kLeverage)},
      {false, 0.0, 0, -1, std::unexpected(kBalance)},
      {false, {}, 0, -1, std::unexpected(kLeverage)},
      {false, {}, {}, -1, std::unexpected(kLookback)},
      // Resuming: the checkpoint supplies the account, the lookback is still checked.
      {true, -5.0, 0, 3, SessionParams{10000.0, 100, 3}},
      {true, {}, {}, -1, std::unexpected(kLookback)},
  };
  for (const auto& c : cases) {
    // Absent values print as -99 or 99999 so a failing row can be told apart.
    SCOPED_TRACE(testing::Message()
                 << c.resuming << " " << c.balance.value_or(-99) << " "
                 << c.leverage.value_or(99999) << " " << c.lookback.value_or(-99));
    EXPECT_EQ(validate_session_params_args(c.resuming, c.balance, c.leverage, c.lookback),
              c.expected);
    if (!c.resuming) {
      EXPECT_EQ(validate_session_params(c.balance, c.leverage, c.lookback), c.expected);
    }
  }
}

TEST(FormatDollars, GroupsIntegralAmounts) {
  const std::pair<double, std::string_view> cases[] = {
      {1, "1"},
      {999, "999"},
      {1000, "1,000"},
      {10000000, "10,000,000"},
      {-1234567, "-1,234,567"},
      {2.5, "2.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {-999, "-999"},
      {100000, "100,000"},
      {8999999999999999.0, "8,999,999,999,999,999"},
      {9e15, "9000000000000000"},
      {-1e16, "-10000000000000000"},
      {0.1, "0.1"},
      {-1234.5, "-1234.5"},
  };
  // Whole amounts get thousands separators, but fractional amounts and magnitudes from 9e15 up
  // print ungrouped; -0.0 prints as 0.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_dollars(value), text) << value;
}

}  // namespace
}  // namespace zelk::core
