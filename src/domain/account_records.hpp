/*
 * Account totals, one open position and a stop/target projection, each a plain record with a
 * describe() that maps its fields to JSON keys through json::record. Stop and target levels of a
 * position are routed through ProtectionLevel instead of the plain double codec, so a bad price is
 * refused on read and never written as a number.
 */
#pragma once
// The account totals, one open position, and the risk/reward projection of stop and target
// levels.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/json/record.hpp"
#include "domain/enums.hpp"

namespace velmora::domain {

// Ten money and margin totals plus the leverage. Compared member by member by the defaulted
// operator==.
struct VirtualAccount {
  double initial_balance = 0;
  double balance = 0;
  double equity = 0;
  double margin = 0;
  double free_margin = 0;
  std::uint32_t leverage = 0;
  double floating_pnl = 0;
  double total_pnl = 0;
  double commission_paid = 0;
  double swap_paid = 0;

  bool operator==(const VirtualAccount&) const = default;
};

// Each field maps to a key of the same name in declaration order. The last four carry kDefault and
// the first six do not.
constexpr auto describe(std::type_identity<VirtualAccount>) {
  using R = VirtualAccount;
  using json::kDefault;
  using json::member;
  return json::record<R>("VirtualAccount", member("initial_balance", &R::initial_balance),
                         member("balance", &R::balance), member("equity", &R::equity),
                         member("margin", &R::margin), member("free_margin", &R::free_margin),
                         member("leverage", &R::leverage),
                         member("floating_pnl", &R::floating_pnl, kDefault),
                         member("total_pnl", &R::total_pnl, kDefault),
                         member("commission_paid", &R::commission_paid, kDefault),
                         member("swap_paid", &R::swap_paid, kDefault));
}

// A stop-loss or take-profit level: absent, or a positive finite price. null and 0 read as
// absent; a negative or non-finite number is refused. A level that is not a positive finite
// price is written as null, so what is written always reads back.
struct ProtectionLevel {
  // Defined in the .cpp: only a positive finite value is written as a number.
  static void write(json::Writer& w, const std::optional<double>& level);

  // Example reads: null gives absent, 0 gives absent, 1.2345 is stored, -1 or inf fails with the
  // protection-level message, and a string or object fails as an invalid f64 type.
  template <class Src>
  static bool read(Src& s, std::optional<double>& out) {
    switch (s.peek()) {
      case json::Kind::kNull:
        out.reset();
        // The null is still consumed, so the reader's result decides success.
        return s.read_null();
      case json::Kind::kNumber: {
        json::Number n;
        // A malformed number fails with the source's own error before any range check.
        if (!s.read_number(n)) return false;
        const double v = n.as_f64();
        // -0.0 also compares equal to 0, so it reads as absent too.
        if (v == 0) {
          out.reset();
          return true;
        }
        // NaN fails v > 0, so it falls through to the refusal along with negatives and infinities.
        if (v > 0 && std::isfinite(v)) {
          out = v;
          return true;
        }
        // The message carries the offending value in shortest form, e.g. "-1.5".
        return s.fail_unplaced(protection_level_error(v));
      }
      default:
        // Any kind other than null or number lands here.
        return s.fail_invalid_type("f64");
    }
  }

  static std::string protection_level_error(double value);
};

struct VirtualPosition {
  std::uint64_t ticket = 0;
  std::string symbol;
  VirtualOrderType pos_type = VirtualOrderType::Buy;
  double volume = 0;
  double open_price = 0;
  std::uint32_t open_time = 0;
  std::int64_t open_time_msc = 0;
  // Empty means no level. A value read through ProtectionLevel is always positive and finite.
  std::optional<double> sl;
  std::optional<double> tp;
  double current_profit = 0;
  double swap = 0;
  std::int64_t last_swap_day = 0;

  bool operator==(const VirtualPosition&) const = default;
};

constexpr auto describe(std::type_identity<VirtualPosition>) {
  using R = VirtualPosition;
  using json::kDefault;
  using json::kOptional;
  using json::member;
  // sl and tp use member<ProtectionLevel> and kOptional, so they bypass the plain double codec.
  // swap and last_swap_day carry kDefault like the account's trailing totals.
  return json::record<R>(
      "VirtualPosition", member("ticket", &R::ticket), member("symbol", &R::symbol),
      member("pos_type", &R::pos_type), member("volume", &R::volume),
      member("open_price", &R::open_price), member("open_time", &R::open_time),
      member("open_time_msc", &R::open_time_msc), member<ProtectionLevel>("sl", &R::sl, kOptional),
      member<ProtectionLevel>("tp", &R::tp, kOptional),
      member("current_profit", &R::current_profit), member("swap", &R::swap, kDefault),
      member("last_swap_day", &R::last_swap_day, kDefault));
}

struct ProtectionProjection {
  std::uint64_t ticket = 0;
  double entry_price = 0;
  std::optional<double> sl_price;
  std::optional<double> tp_price;
  double risk_cash = 0;
  double risk_pct = 0;
  double reward_cash = 0;
  // Optional, unlike the cash and percent figures, which are always present.
  std::optional<double> rr_ratio;
  std::optional<double> sl_pips;
  std::optional<double> tp_pips;

  bool operator==(const ProtectionProjection&) const = default;
};

constexpr auto describe(std::type_identity<ProtectionProjection>) {
  using R = ProtectionProjection;
  using json::kDefault;
  using json::kOmitWhenEmpty;
  using json::member;
  // Four optional members carry kDefault. sl_pips and tp_pips alone also carry kOmitWhenEmpty.
  return json::record<R>(
      "ProtectionProjection", member("ticket", &R::ticket), member("entry_price", &R::entry_price),
      member("sl_price", &R::sl_price, kDefault), member("tp_price", &R::tp_price, kDefault),
      member("risk_cash", &R::risk_cash), member("risk_pct", &R::risk_pct),
      member("reward_cash", &R::reward_cash), member("rr_ratio", &R::rr_ratio, kDefault),
      member("sl_pips", &R::sl_pips, kDefault, kOmitWhenEmpty),
      member("tp_pips", &R::tp_pips, kDefault, kOmitWhenEmpty));
}

}  // namespace velmora::domain
