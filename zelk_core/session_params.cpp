/*
 * Validates a launch request's balance, leverage and lookback, fills absent values with their
 * defaults and formats the dollar bounds that refusals quote. validate_session_params checks in a
 * fixed order and stops at the first failure; validate_session_params_args drops balance and
 * leverage for a resumed checkpoint before running the same checks.
 */
#include "zelk_core/session_params.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "common/numbers.hpp"

namespace zelk::core {

std::expected<SessionParams, SessionParamsError> validate_session_params(
    std::optional<double> balance, std::optional<std::uint32_t> leverage,
    std::optional<std::int32_t> lookback_days) {
  SessionParams p;
  p.starting_balance = balance.value_or(kDefaultStartingBalance);
  // The bounds are inclusive, and NaN or infinity fails isfinite. The text reads "between $1 and
  // $10,000,000."
  if (!std::isfinite(p.starting_balance) || p.starting_balance < kMinStartingBalance ||
      p.starting_balance > kMaxStartingBalance) {
    return std::unexpected(SessionParamsError{
        SessionParamsErrorKind::StartingBalance,
        fmt::format("Starting balance must be between ${} and ${}.",
                    format_dollars(kMinStartingBalance), format_dollars(kMaxStartingBalance))});
  }
  p.leverage = leverage.value_or(kDefaultLeverage);
  if (p.leverage < kMinLeverage || p.leverage > kMaxLeverage) {
    return std::unexpected(SessionParamsError{
        SessionParamsErrorKind::Leverage,
        fmt::format("Leverage must be between 1:{} and 1:{}.", kMinLeverage, kMaxLeverage)});
  }
  if (lookback_days && *lookback_days < 0) {
    return std::unexpected(
        SessionParamsError{SessionParamsErrorKind::Lookback, "Lookback must be 0 days or more."});
  }
  // An absent lookback becomes 0, and only a given negative value is refused.
  p.lookback_days = lookback_days.value_or(0);
  return p;
}

std::expected<SessionParams, SessionParamsError> validate_session_params_args(
    bool resuming_checkpoint, std::optional<double> balance, std::optional<std::uint32_t> leverage,
    std::optional<std::int32_t> lookback_days) {
  if (resuming_checkpoint) {
    // The dropped values take the defaults, so a resumed session is never refused over its balance
    // or leverage.
    balance.reset();
    leverage.reset();
  }
  return validate_session_params(balance, leverage, lookback_days);
}

std::string format_dollars(double amount) {
  if (std::isfinite(amount) && amount == std::trunc(amount) && std::fabs(amount) < 9e15) {
    // Exact: every integer below 2^53 > 9e15 is representable.
    const auto magnitude = static_cast<std::uint64_t>(std::fabs(amount));
    const std::string digits = std::to_string(magnitude);
    std::string out;
    // -0.0 has magnitude 0 and prints as "0" with no sign.
    if (amount < 0.0 && magnitude != 0) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes before each digit that has a multiple of three digits after it: "1234567"
      // gets commas before positions 1 and 4, giving 1,234,567.
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  }
  return velmora::common::format_shortest(amount);
}

}  // namespace zelk::core
