#pragma once
// Checks of a launch request's account parameters, completed with their defaults.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zelk::core {

inline constexpr double kDefaultStartingBalance = 10000.0;
inline constexpr double kMinStartingBalance = 1.0;
inline constexpr double kMaxStartingBalance = 10000000.0;
inline constexpr std::uint32_t kDefaultLeverage = 100;
inline constexpr std::uint32_t kMinLeverage = 1;
inline constexpr std::uint32_t kMaxLeverage = 1000;

struct SessionParams {
  double starting_balance = kDefaultStartingBalance;
  std::uint32_t leverage = kDefaultLeverage;
  std::int32_t lookback_days = 0;

  friend bool operator==(const SessionParams&, const SessionParams&) = default;
};

// The parameter a refusal is about, and the text shown to the trader unchanged.
enum class SessionParamsErrorKind : std::uint8_t { StartingBalance, Leverage, Lookback };
struct SessionParamsError {
  SessionParamsErrorKind kind = SessionParamsErrorKind::StartingBalance;
  std::string message;

  friend bool operator==(const SessionParamsError&, const SessionParamsError&) = default;
};

// The first failing check gives the refusal.
[[nodiscard]] std::expected<SessionParams, SessionParamsError> validate_session_params(
    std::optional<double> balance, std::optional<std::uint32_t> leverage,
    std::optional<std::int32_t> lookback_days);

// When a checkpoint is resumed it supplies the account: balance and leverage are not used.
[[nodiscard]] std::expected<SessionParams, SessionParamsError> validate_session_params_args(
    bool resuming_checkpoint, std::optional<double> balance, std::optional<std::uint32_t> leverage,
    std::optional<std::int32_t> lookback_days);

// "1,000", "-1,234,567", "2.5": integral amounts with thousands commas, others in their
// shortest decimal form.
std::string format_dollars(double amount);

}  // namespace zelk::core
