#pragma once
// Small instruments and accounts shared by the broker, order and sizing tests.
#include <cstdint>

#include "common/days.hpp"
#include "zelk_core/broker.hpp"

namespace zelk::core::fixture {

// A EURUSD-like pair: quote USD, five digits, 100,000 per lot, no commission; swap -2.5 long
// and +1.0 short per lot and day.
inline ConversionContext eurusd() {
  ConversionContext c;
  c.symbol = "EURUSD";
  c.base_currency = "EUR";
  c.quote_currency = "USD";
  c.account_currency = "USD";
  c.point = 0.00001;
  c.tick_size = 0.00001;
  c.contract_size = 100000;
  c.tick_value = 1.0;
  c.volume_min = 0.01;
  c.volume_step = 0.01;
  c.volume_max = 100;
  c.base_usd_rate = 1.1;
  c.base_rate_set = true;
  c.quote_usd_factor = 1.0;
  c.swap_long_per_lot_per_day = -2.5;
  c.swap_short_per_lot_per_day = 1.0;
  c.digits = 5;
  return c;
}

// A cross (neither leg USD) whose base-currency rate was never set: its margin is unknown.
inline ConversionContext cross_without_rate() {
  ConversionContext c = eurusd();
  c.symbol = "EURGBP";
  c.quote_currency = "GBP";
  c.quote_usd_factor = 1.25;
  c.base_rate_set = false;
  c.base_usd_rate = 0.0;
  return c;
}

inline std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return velmora::common::days_from_civil(y, mo, d) * 86'400'000 + h * 3'600'000LL + mi * 60'000LL;
}
inline std::uint32_t secs(std::int64_t ms) {
  return static_cast<std::uint32_t>(ms / 1000);
}

inline VirtualPosition position(std::uint64_t ticket, velmora::domain::VirtualOrderType side,
                                double volume, double open_price, std::int64_t open_msc = 0) {
  VirtualPosition p;
  p.ticket = ticket;
  p.symbol = "EURUSD";
  p.pos_type = side;
  p.volume = volume;
  p.open_price = open_price;
  p.open_time_msc = open_msc;
  p.open_time = secs(open_msc);
  p.last_swap_day = velmora::common::day_of_ms(open_msc);
  return p;
}

inline VirtualAccount money(double balance, std::uint32_t leverage = 100) {
  VirtualAccount f;
  f.initial_balance = balance;
  f.balance = balance;
  f.equity = balance;
  f.free_margin = balance;
  f.leverage = leverage;
  return f;
}

constexpr auto kBuy = velmora::domain::VirtualOrderType::Buy;
constexpr auto kSell = velmora::domain::VirtualOrderType::Sell;

}  // namespace zelk::core::fixture
