#include "zelk_core/broker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>

#include "common/days.hpp"
#include "zelk_core/risk_analytics.hpp"

namespace zelk::core {
namespace {

using velmora::common::day_of_ms;

constexpr std::uint64_t kTicketFloor = 1'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}
double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}
std::uint64_t saturating_inc(std::uint64_t v) {
  return v == kU64Max ? v : v + 1;
}

bool is_buy(velmora::domain::VirtualOrderType side) {
  return side == velmora::domain::VirtualOrderType::Buy;
}

double swap_rate(const ConversionContext& ctx, velmora::domain::VirtualOrderType side) {
  return is_buy(side) ? ctx.swap_long_per_lot_per_day : ctx.swap_short_per_lot_per_day;
}

// Days [from, to) counted one by one up to this span; a longer span (only a damaged stored
// day can give one) is summed by weekday counts instead of walked.
constexpr std::uint64_t kSwapWalkLimit = 100'000;

// The weekday of a day, for any day number (weekday_of_day overflows at the extremes).
int weekday_of_any_day(std::int64_t day) {
  const std::int64_t r = day % 7;
  return static_cast<int>((r < 0 ? r + 7 : r) + 4) % 7;
}

// The swap of the days [from, to) at `price`; amounts that are not finite are skipped. The
// span is counted unsigned, so that no pair of day numbers overflows it.
double swap_for_days(const ConversionContext& ctx, double rate, double volume, std::int64_t from,
                     std::int64_t to, double price) {
  if (from >= to) return 0.0;
  const std::uint64_t n = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  const int first = weekday_of_any_day(from);
  double sum = 0.0;
  if (n <= kSwapWalkLimit) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const int weekday = static_cast<int>((static_cast<std::uint64_t>(first) + i) % 7);
      const double amount = daily_swap(ctx, rate, volume, weekday, price, price);
      if (std::isfinite(amount)) sum += amount;
    }
    return sum;
  }
  std::uint64_t per_weekday[7];
  for (auto& count : per_weekday) count = n / 7;
  for (std::uint64_t i = 0; i < n % 7; ++i) per_weekday[(first + i) % 7] += 1;
  for (int w = 1; w <= 5; ++w) {
    const double amount = daily_swap(ctx, rate, volume, w, price, price);
    if (std::isfinite(amount)) sum += amount * static_cast<double>(per_weekday[w]);
  }
  return sum;
}

void record_fill_rejection(BrokerAccount& a, const VirtualPendingOrder& order,
                           FillRejectionReason reason) {
  a.fill_rejection_seq = saturating_inc(a.fill_rejection_seq);
  PendingFillRejection r;
  r.ticket = order.ticket;
  r.reason = reason;
  r.trigger_price = order.trigger_price;
  r.seq = a.fill_rejection_seq;
  a.last_fill_rejection = r;
}

struct Triggered {
  std::size_t index;
  double fill;
};

// Trigger rule and fill price of a pending order; where a comparison is undefined the
// trigger stands.
std::optional<double> triggered_fill(const VirtualPendingOrder& o, double bid, double ask) {
  const double t = o.trigger_price;
  const bool buy = is_buy(o.order_type);
  if (buy && o.kind == PendingKind::Limit) {
    if (ask <= t) return ask < t ? ask : t;
  } else if (buy) {
    if (ask >= t) return ask > t ? ask : t;
  } else if (o.kind == PendingKind::Limit) {
    if (bid >= t) return bid > t ? bid : t;
  } else {
    if (bid <= t) return bid < t ? bid : t;
  }
  return std::nullopt;
}

struct Close {
  std::uint64_t ticket;
  double price;
  DealCloseReason reason;
};

std::optional<Close> stop_or_target(const VirtualPosition& p, double bid, double ask) {
  if (is_buy(p.pos_type)) {
    if (p.sl && bid <= *p.sl)
      return Close{p.ticket, std::min(*p.sl, bid), DealCloseReason::StopLoss};
    if (p.tp && bid >= *p.tp) {
      return Close{p.ticket, std::max(*p.tp, bid), DealCloseReason::TakeProfit};
    }
  } else {
    if (p.sl && ask >= *p.sl)
      return Close{p.ticket, std::max(*p.sl, ask), DealCloseReason::StopLoss};
    if (p.tp && ask <= *p.tp) {
      return Close{p.ticket, std::min(*p.tp, ask), DealCloseReason::TakeProfit};
    }
  }
  return std::nullopt;
}

BrokerAccount::Caches::Key cache_key(const BrokerAccount& a) {
  return {a.restore_generation, a.deals.size()};
}

}  // namespace

std::string_view broker_error_name(BrokerErrorKind kind) {
  switch (kind) {
    case BrokerErrorKind::InvalidSide:
      return "InvalidSide";
    case BrokerErrorKind::TooClose:
      return "TooClose";
    case BrokerErrorKind::Frozen:
      return "Frozen";
    case BrokerErrorKind::InvalidPrice:
      return "InvalidPrice";
    case BrokerErrorKind::InvalidVolume:
      return "InvalidVolume";
    case BrokerErrorKind::NoIntent:
      return "NoIntent";
    case BrokerErrorKind::InsufficientMargin:
      return "InsufficientMargin";
    case BrokerErrorKind::MarginUnavailable:
      return "MarginUnavailable";
    case BrokerErrorKind::TicketsExhausted:
      return "TicketsExhausted";
  }
  return "Unknown";
}

BrokerAccount::BrokerAccount(ConversionContext ctx, double starting_balance, std::uint32_t leverage)
    : instrument(std::move(ctx)) {
  figures.initial_balance = starting_balance;
  figures.balance = starting_balance;
  figures.equity = starting_balance;
  figures.free_margin = starting_balance;
  figures.leverage = leverage == 0 ? 1 : leverage;
}

std::uint64_t tickets_left(std::uint64_t next_ticket) {
  return next_ticket == 0 || next_ticket > kLastTicket ? 0 : kLastTicket - next_ticket + 1;
}

namespace {

// Whether the tickets left cover `drawn` more besides the closes the rows hold them for.
bool tickets_cover(const BrokerAccount& a, std::uint64_t drawn) {
  const std::uint64_t held = std::uint64_t{a.positions.size()} + a.pending_orders.size();
  return tickets_left(a.next_ticket) >= held + drawn;
}

}  // namespace

bool tickets_exhausted(const BrokerAccount& a) {
  return !tickets_cover(a, 2);
}

bool tickets_exhausted_for_partial_close(const BrokerAccount& a) {
  return !tickets_cover(a, 1);
}

std::uint64_t take_ticket(BrokerAccount& a) {
  const std::uint64_t ticket = a.next_ticket;
  a.next_ticket = saturating_inc(a.next_ticket);
  return ticket;
}

namespace {

// Totals from a floating sum already taken: the margin (when dirty), equity, total P&L and
// free margin.
void finish_totals(BrokerAccount& a, double floating) {
  if (a.caches.margin_dirty) {
    double margin = 0.0;
    for (const auto& p : a.positions) {
      margin +=
          required_margin(a.instrument, p.volume, p.open_price, a.figures.leverage).value_or(0.0);
    }
    a.caches.margin = margin;
    a.caches.margin_dirty = false;
  }
  a.figures.floating_pnl = floating;
  a.figures.equity = a.figures.balance + floating;
  a.figures.total_pnl = a.figures.equity - a.figures.initial_balance;
  a.figures.margin = a.caches.margin;
  a.figures.free_margin = a.figures.equity - a.caches.margin;
}

// Tick steps shared by both paths of the tick.

// Swap of every day begun and not yet charged.
void charge_swap(BrokerAccount& a, double bid, double ask, std::int64_t day) {
  for (auto& p : a.positions) {
    if (p.last_swap_day >= day) continue;
    a.caches.margin_dirty = true;
    const double rate = swap_rate(a.instrument, p.pos_type);
    if (std::isfinite(rate) && rate != 0.0 && positive_finite(p.volume)) {
      const double price = is_buy(p.pos_type) ? bid : ask;
      const double sum = swap_for_days(a.instrument, rate, p.volume, p.last_swap_day, day, price);
      if (sum != 0.0) {
        a.figures.balance += sum;
        a.figures.swap_paid += sum;
        p.swap += sum;
      }
    }
    p.last_swap_day = day;
  }
}

// Pending triggers, filled newest first. Each fill is checked against the free margin the
// fills before it in this tick have left.
void fill_triggered(BrokerAccount& a, double bid, double ask, std::uint32_t seconds,
                    std::int64_t time_msc, std::int64_t day) {
  std::vector<Triggered> triggered;
  for (std::size_t i = 0; i < a.pending_orders.size(); ++i) {
    if (auto fill = triggered_fill(a.pending_orders[i], bid, ask)) {
      triggered.push_back({i, *fill});
    }
  }
  if (triggered.empty()) return;
  double free_margin = a.figures.free_margin;
  const double equity = a.figures.equity;
  for (auto it = triggered.rbegin(); it != triggered.rend(); ++it) {
    VirtualPendingOrder order = std::move(a.pending_orders[it->index]);
    a.pending_orders.erase(a.pending_orders.begin() + static_cast<std::ptrdiff_t>(it->index));
    const auto margin = required_margin(a.instrument, order.volume, it->fill, a.figures.leverage);
    if (!margin) {
      record_fill_rejection(a, order, FillRejectionReason::MarginUnavailable);
      continue;
    }
    if (!(free_margin >= *margin && equity > 0.0)) {
      record_fill_rejection(a, order, FillRejectionReason::InsufficientMargin);
      continue;
    }
    free_margin -= *margin;
    VirtualPosition p;
    p.ticket = order.ticket;
    p.symbol = std::move(order.symbol);
    p.pos_type = order.order_type;
    p.volume = order.volume;
    p.open_price = it->fill;
    p.open_time = seconds;
    p.open_time_msc = time_msc;
    p.sl = order.sl;
    p.tp = order.tp;
    p.current_profit = 0.0;
    p.swap = 0.0;
    p.last_swap_day = day;
    a.positions.push_back(std::move(p));
    a.caches.margin_dirty = true;
  }
  broker_rows_changed(a);
}

// Stop loss before take profit; at most one close per position.
void close_stops(BrokerAccount& a, double bid, double ask, std::uint32_t seconds,
                 std::int64_t time_msc) {
  std::vector<Close> closes;
  for (const auto& p : a.positions) {
    if (auto c = stop_or_target(p, bid, ask)) closes.push_back(*c);
  }
  // A close refused here leaves the position open for the next tick to try again.
  for (const Close& c : closes) {
    (void)broker_close_position(a, {.ticket = c.ticket,
                                    .price = c.price,
                                    .seconds = seconds,
                                    .time_msc = time_msc,
                                    .reason = c.reason});
  }
}

// The fast path's view of the rows (BrokerAccount::Caches::TickView), rebuilt after any
// change of the rows.
void rebuild_tick_view(BrokerAccount& a) {
  auto& v = a.caches.tick;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t n = a.positions.size();
  v.open_price.resize(n);
  v.volume.resize(n);
  v.buy.resize(n);
  v.priced.resize(n);
  v.first_swap_day = std::numeric_limits<std::int64_t>::max();
  v.buy_sl_max = v.sell_tp_max = -kInf;
  v.buy_tp_min = v.sell_sl_min = kInf;
  // `x > m` and `x < m` leave a NaN level out: a NaN never triggers either.
  const auto raise = [](double& m, const std::optional<double>& x) {
    if (x && *x > m) m = *x;
  };
  const auto lower = [](double& m, const std::optional<double>& x) {
    if (x && *x < m) m = *x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const VirtualPosition& p = a.positions[i];
    const bool buy = is_buy(p.pos_type);
    v.open_price[i] = p.open_price;
    v.volume[i] = p.volume;
    v.buy[i] = buy ? ~std::uint64_t{0} : 0;
    v.priced[i] =
        positive_finite(p.open_price) && positive_finite(p.volume) ? ~std::uint64_t{0} : 0;
    v.first_swap_day = std::min(v.first_swap_day, p.last_swap_day);
    if (buy) {
      raise(v.buy_sl_max, p.sl);
      lower(v.buy_tp_min, p.tp);
    } else {
      lower(v.sell_sl_min, p.sl);
      raise(v.sell_tp_max, p.tp);
    }
  }
  v.buy_limit_max = v.sell_stop_max = -kInf;
  v.buy_stop_min = v.sell_limit_min = kInf;
  for (const auto& o : a.pending_orders) {
    const std::optional<double> t = o.trigger_price;
    if (is_buy(o.order_type)) {
      o.kind == PendingKind::Limit ? raise(v.buy_limit_max, t) : lower(v.buy_stop_min, t);
    } else {
      o.kind == PendingKind::Limit ? lower(v.sell_limit_min, t) : raise(v.sell_stop_max, t);
    }
  }
  v.positions = n;
  v.orders = a.pending_orders.size();
  v.valid = true;
}

const BrokerAccount::Caches::TickView& tick_view(BrokerAccount& a) {
  const auto& v = a.caches.tick;
  if (!v.valid || v.positions != a.positions.size() || v.orders != a.pending_orders.size()) {
    rebuild_tick_view(a);
  }
  return v;
}

// Chooses between two values by a mask of all ones or all zeros, without a branch: buys and
// sells come in any order, which a branch on the side would often mispredict.
double select(std::uint64_t mask, double if_set, double if_clear) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(if_set) & mask) |
                               (std::bit_cast<std::uint64_t>(if_clear) & ~mask));
}

// Revaluation fused with the floating sum, in list order as the totals add it. `profit` is
// the money formula with this tick's currency factors taken out of the loop; it gives exactly
// what position_profit gives for a priced row.
template <class Profit>
double revalue(BrokerAccount& a, const BrokerAccount::Caches::TickView& v, double bid, double ask,
               Profit profit) {
  double floating = 0.0;
  VirtualPosition* rows = a.positions.data();
  const std::size_t n = v.positions;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t buy = v.buy[i];
    const double open = v.open_price[i];
    const double diff = select(buy, bid - open, open - ask);
    const double p = select(v.priced[i], profit(diff, v.volume[i], buy), 0.0);
    rows[i].current_profit = p;
    floating += p;
  }
  return floating;
}

double revalue_all(BrokerAccount& a, const BrokerAccount::Caches::TickView& v, double bid,
                   double ask) {
  const ConversionContext& c = a.instrument;
  const double cs = c.contract_size;
  switch (c.profit_mode) {
    case kModeIndicesCommodities: {
      const double f = c.quote_usd_factor;
      return revalue(a, v, bid, ask, [=](double diff, double volume, std::uint64_t) {
        return volume * (diff * cs) * f;
      });
    }
    case kModeMetals: {
      const double f = positive_finite(c.quote_usd_factor) ? c.quote_usd_factor : 1.0;
      return revalue(a, v, bid, ask, [=](double diff, double volume, std::uint64_t) {
        return volume * (diff * cs) * f;
      });
    }
    case kModeCrypto:
      return revalue(a, v, bid, ask, [=](double diff, double volume, std::uint64_t) {
        return volume * (diff * cs);
      });
    default:
      break;
  }
  const double ts = c.tick_size > 0.0 ? c.tick_size : c.point;
  if (!positive_finite(ts)) {
    return revalue(a, v, bid, ask, [](double, double, std::uint64_t) { return 0.0; });
  }
  // The currency factor of each side: a buy is valued (and converted) at the bid, a sell at
  // the ask.
  double m_buy, m_sell;
  if (is_usd(c.quote_currency)) {
    m_buy = m_sell = 1.0;
  } else if (is_usd(c.base_currency)) {
    m_buy = 1.0 / bid;
    m_sell = 1.0 / ask;
  } else {
    m_buy = m_sell = positive_finite(c.quote_usd_factor) ? c.quote_usd_factor : 1.0;
  }
  const double k_buy = ts * cs * m_buy;
  const double k_sell = ts * cs * m_sell;
  return revalue(a, v, bid, ask, [=](double diff, double volume, std::uint64_t buy) {
    return volume * ((diff / ts) * select(buy, k_buy, k_sell));
  });
}

}  // namespace

void broker_rows_changed(BrokerAccount& a) {
  a.caches.tick.valid = false;
}

void broker_refresh_totals(BrokerAccount& a) {
  // A position's swap is already in the balance; only its price result floats.
  double floating = 0.0;
  for (const auto& p : a.positions) floating += p.current_profit;
  finish_totals(a, floating);
}

void broker_on_tick_reference(BrokerAccount& a, const BrokerTick& tick) {
  const auto [bid, ask, seconds, time_msc] = tick;
  if (!positive_finite(bid) || !positive_finite(ask)) return;
  if (a.fx_refresher && fx_daily_refresh(*a.fx_refresher, a.instrument, time_msc)) {
    a.caches.margin_dirty = true;
  }
  const std::int64_t day = day_of_ms(time_msc);
  charge_swap(a, bid, ask, day);
  fill_triggered(a, bid, ask, seconds, time_msc, day);
  close_stops(a, bid, ask, seconds, time_msc);
  for (auto& p : a.positions) {
    const double price = is_buy(p.pos_type) ? bid : ask;
    p.current_profit =
        position_profit(a.instrument, side_of(p.pos_type), p.open_price, price, p.volume, price)
            .value_or(0.0);
  }
  broker_refresh_totals(a);
  broker_rows_changed(a);
}

// The same steps as the reference, each skipped while the view shows that it cannot do
// anything: no position's swap day has passed, no trigger, stop or target is reached.
void broker_on_tick(BrokerAccount& a, const BrokerTick& tick) {
  const auto [bid, ask, seconds, time_msc] = tick;
  if (!positive_finite(bid) || !positive_finite(ask)) return;
  if (a.fx_refresher && fx_daily_refresh(*a.fx_refresher, a.instrument, time_msc)) {
    a.caches.margin_dirty = true;
  }
  const std::int64_t day = day_of_ms(time_msc);
  // A step that runs changes the rows, and the view is taken again after it.
  const auto* v = &tick_view(a);
  if (v->first_swap_day < day) {
    charge_swap(a, bid, ask, day);
    broker_rows_changed(a);
    v = &tick_view(a);
  }
  if (ask <= v->buy_limit_max || ask >= v->buy_stop_min || bid >= v->sell_limit_min ||
      bid <= v->sell_stop_max) {
    fill_triggered(a, bid, ask, seconds, time_msc, day);
    v = &tick_view(a);
  }
  if (bid <= v->buy_sl_max || bid >= v->buy_tp_min || ask >= v->sell_sl_min ||
      ask <= v->sell_tp_max) {
    close_stops(a, bid, ask, seconds, time_msc);
    v = &tick_view(a);
  }
  finish_totals(a, revalue_all(a, *v, bid, ask));
}

void broker_stop_out(BrokerAccount& a, const BrokerTick& tick, double level_percent) {
  const auto [bid, ask, seconds, time_msc] = tick;
  if (a.positions.empty() || !(a.figures.margin > 0.0)) return;
  if (!positive_finite(bid) || !positive_finite(ask)) return;
  while (!a.positions.empty() && a.figures.margin > 0.0) {
    if (a.figures.equity > 0.0 && a.figures.equity / a.figures.margin * 100.0 > level_percent) {
      return;
    }
    std::size_t worst = 0;
    for (std::size_t i = 1; i < a.positions.size(); ++i) {
      if (std::strong_order(a.positions[i].current_profit, a.positions[worst].current_profit) < 0) {
        worst = i;
      }
    }
    const VirtualPosition& p = a.positions[worst];
    const double price = is_buy(p.pos_type) ? bid : ask;
    if (!broker_close_position(a, {.ticket = p.ticket,
                                   .price = price,
                                   .seconds = seconds,
                                   .time_msc = time_msc,
                                   .reason = DealCloseReason::StopOut})) {
      return;
    }
  }
}

double accrue_position_swap(BrokerAccount& a, std::size_t index, std::int64_t time_msc,
                            double price) {
  if (index >= a.positions.size()) return 0.0;
  VirtualPosition& p = a.positions[index];
  const std::int64_t day = day_of_ms(time_msc);
  if (p.last_swap_day >= day) return 0.0;
  double charged = 0.0;
  const double rate = swap_rate(a.instrument, p.pos_type);
  if (std::isfinite(rate) && rate != 0.0 && positive_finite(p.volume)) {
    charged = swap_for_days(a.instrument, rate, p.volume, p.last_swap_day, day, price);
    p.swap += charged;
  }
  p.last_swap_day = day;
  broker_rows_changed(a);
  return charged;
}

bool broker_close_position(BrokerAccount& a, const ClosePositionRequest& request) {
  const auto [ticket, price, seconds, time_msc, reason] = request;
  // A price of 0 or NaN would value the position at nothing and book no loss.
  if (!positive_finite(price)) return false;
  auto it = std::find_if(a.positions.begin(), a.positions.end(),
                         [&](const VirtualPosition& p) { return p.ticket == ticket; });
  if (it == a.positions.end()) return false;
  const auto index = static_cast<std::size_t>(it - a.positions.begin());
  const double accrued = accrue_position_swap(a, index, time_msc, price);
  VirtualPosition& p = a.positions[index];

  const double profit =
      position_profit(a.instrument, side_of(p.pos_type), p.open_price, price, p.volume, price)
          .value_or(0.0);
  const double commission = trade_commission(a.instrument, p.volume, price, price);
  const double swap = finite_or_zero(p.swap);

  VirtualDeal d;
  d.ticket = take_ticket(a);
  d.position_ticket = p.ticket;
  d.symbol = p.symbol;
  d.deal_type = p.pos_type;
  d.volume = p.volume;
  d.open_price = p.open_price;
  d.close_price = price;
  d.open_time = p.open_time;
  d.close_time = seconds;
  d.open_time_msc = p.open_time_msc;
  d.close_time_msc = time_msc;
  d.profit = profit;
  d.commission = commission;
  d.swap = swap;
  d.close_reason = reason;
  a.deals.push_back(std::move(d));

  // The deal shows all the swap the position was charged; the balance has had all but the
  // days this close charged.
  a.figures.balance += (accrued + profit) - commission;
  a.figures.commission_paid += commission;

  a.positions.erase(a.positions.begin() + static_cast<std::ptrdiff_t>(index));
  a.caches.margin_dirty = true;
  broker_rows_changed(a);
  broker_refresh_totals(a);
  return true;
}

std::vector<VirtualPosition> positions_snapshot(const BrokerAccount& a) {
  return a.positions;
}

std::vector<VirtualPendingOrder> pending_orders_snapshot(const BrokerAccount& a) {
  return a.pending_orders;
}

SharedDeals deals_snapshot(BrokerAccount& a) {
  const auto key = cache_key(a);
  if (a.caches.deals_key != key) {
    a.caches.deals = SharedDeals(a.deals);
    a.caches.deals_key = key;
  }
  return a.caches.deals;
}

SharedNets deal_net_pnl_list(BrokerAccount& a) {
  const auto key = cache_key(a);
  if (a.caches.nets_key != key) {
    std::vector<double> nets;
    nets.reserve(a.deals.size());
    for (const auto& d : a.deals) nets.push_back(deal_net(d));
    a.caches.nets = SharedNets(std::move(nets));
    a.caches.nets_key = key;
  }
  return a.caches.nets;
}

PerformanceStats performance_stats_cached(BrokerAccount& a) {
  const auto key = cache_key(a);
  if (a.caches.stats_key != key) {
    a.caches.stats = deal_statistics(a.figures.initial_balance, a.deals);
    a.caches.stats_key = key;
  }
  PerformanceStats out = a.caches.stats;
  apply_account_percentages(out, a.figures);
  return out;
}

void broker_restore(BrokerAccount& a, const VirtualAccount& figures,
                    std::vector<VirtualPosition> positions, std::vector<VirtualDeal> deals,
                    std::optional<std::int64_t> now_msc) {
  a.figures = figures;
  a.positions = std::move(positions);
  a.deals = std::move(deals);
  a.restore_generation += 1;
  a.last_fill_rejection.reset();
  for (auto& p : a.positions) {
    if (!std::isfinite(p.swap)) p.swap = 0.0;
    const std::int64_t opening_day = day_of_ms(p.open_time_msc);
    if (p.last_swap_day == 0 && p.open_time_msc != 0) p.last_swap_day = opening_day;
    // Never past the restored state's day, never before the opening day (which counts).
    if (now_msc) p.last_swap_day = std::min(p.last_swap_day, day_of_ms(*now_msc));
    p.last_swap_day = std::max(p.last_swap_day, opening_day);
  }
  std::uint64_t highest = kTicketFloor;
  for (const auto& p : a.positions) highest = std::max(highest, p.ticket);
  for (const auto& d : a.deals) highest = std::max(highest, d.ticket);
  for (const auto& o : a.pending_orders) highest = std::max(highest, o.ticket);
  a.next_ticket = saturating_inc(highest);
  a.caches.margin_dirty = true;
  broker_rows_changed(a);
  broker_refresh_totals(a);
}

void restore_pending_orders(BrokerAccount& a, std::vector<VirtualPendingOrder> orders) {
  a.pending_orders = std::move(orders);
  a.last_fill_rejection.reset();
  std::uint64_t highest = std::max(a.next_ticket == 0 ? 0 : a.next_ticket - 1, kTicketFloor);
  for (const auto& o : a.pending_orders) highest = std::max(highest, o.ticket);
  a.next_ticket = saturating_inc(highest);
  broker_rows_changed(a);
}

}  // namespace zelk::core
