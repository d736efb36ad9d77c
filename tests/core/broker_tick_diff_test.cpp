// The fast tick against the reference tick: two accounts take the same random session (ticks
// with spreads, gaps over nights and weekends, market and pending orders with levels near the
// market, changes and cancellations, partial and full closes, stop-outs, rate changes and
// rewinds) and must agree bit for bit after every step, on instruments of every profit mode.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/broker_fixture.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"

namespace zelk::core {
namespace {

using namespace zelk::core::fixture;

// Under the sanitizers a few hundred thousand ticks; an optimised build runs millions.
#ifdef NDEBUG
constexpr int kTicksPerInstrument = 1'000'000;
#else
// The count applies to each of the eight instruments in turn, so the whole test runs eight times
// this many ticks.
constexpr int kTicksPerInstrument = 40'000;
#endif

// Comparing raw bit patterns rather than using == makes 0.0 and -0.0 differ and lets two NaNs with
// the same bits agree, so a NaN reached the same way in both accounts is not reported, while x ==
// y would always report it.
std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// The first difference between the two accounts, or an empty text.
class Differ {
 public:
  const std::string& first() const { return first_; }

  // Any difference, down to the sign of a zero or the last bit, is noted with both values.
  void num(const char* what, double x, double y) {
    if (bits(x) != bits(y)) note(what, x, y);
  }
  // Used for fields that are not plain doubles, such as tickets, enums, times and whole vectors,
  // where operator== decides.
  template <class T>
  void same(const char* what, const T& x, const T& y) {
    // The note prints 0 vs 0 because T need not convert to double, so only the field name locates
    // the difference.
    if (!(x == y)) note(what, 0, 0);
  }
  // An optional stop or target differs when only one side has a value, or when both have values
  // with different bits; a missing side prints as 0, and two empty options agree.
  void level(const char* what, const std::optional<double>& x, const std::optional<double>& y) {
    if (x.has_value() != y.has_value() || (x && bits(*x) != bits(*y))) {
      note(what, x.value_or(0), y.value_or(0));
    }
  }

  // Deals before `from_deal` were compared already: deals are only appended, except by a
  // restore.
  void accounts(const BrokerAccount& a, const BrokerAccount& b, std::size_t from_deal) {
    // The checks run in a fixed order (account figures, then each position, the pending orders,
    // then new deals), and only the first mismatch is kept, so the report names the earliest
    // differing field in that order.
    const VirtualAccount &f = a.figures, &g = b.figures;
    num("balance", f.balance, g.balance);
    num("equity", f.equity, g.equity);
    num("margin", f.margin, g.margin);
    num("free_margin", f.free_margin, g.free_margin);
    num("floating_pnl", f.floating_pnl, g.floating_pnl);
    num("total_pnl", f.total_pnl, g.total_pnl);
    num("commission_paid", f.commission_paid, g.commission_paid);
    num("swap_paid", f.swap_paid, g.swap_paid);
    same("next_ticket", a.next_ticket, b.next_ticket);
    same("last_fill_rejection", a.last_fill_rejection, b.last_fill_rejection);
    same("position count", a.positions.size(), b.positions.size());
    // Positions are compared index by index up to the shorter list, so a count mismatch never
    // indexes past either vector, and the count message noted above wins.
    for (std::size_t i = 0; i < std::min(a.positions.size(), b.positions.size()); ++i) {
      const VirtualPosition &p = a.positions[i], &q = b.positions[i];
      same("position ticket", p.ticket, q.ticket);
      same("position side", p.pos_type, q.pos_type);
      same("position times", p.open_time_msc, q.open_time_msc);
      num("position volume", p.volume, q.volume);
      num("position open", p.open_price, q.open_price);
      level("position sl", p.sl, q.sl);
      level("position tp", p.tp, q.tp);
      num("position current_profit", p.current_profit, q.current_profit);
      num("position swap", p.swap, q.swap);
      same("position last_swap_day", p.last_swap_day, q.last_swap_day);
    }
    // Pending orders are compared as whole vectors through their own operator==.
    same("pending orders", a.pending_orders, b.pending_orders);
    same("deal count", a.deals.size(), b.deals.size());
    // Starting at from_deal skips deals checked on an earlier tick; example: if a tick ends with
    // 12 deals in both accounts, the next compare starts at index 12.
    for (std::size_t i = from_deal; i < std::min(a.deals.size(), b.deals.size()); ++i) {
      const VirtualDeal &d = a.deals[i], &e = b.deals[i];
      same("deal ticket", d.ticket, e.ticket);
      same("deal reason", d.close_reason, e.close_reason);
      same("deal close time", d.close_time_msc, e.close_time_msc);
      num("deal close price", d.close_price, e.close_price);
      num("deal profit", d.profit, e.profit);
      num("deal swap", d.swap, e.swap);
      num("deal commission", d.commission, e.commission);
      num("deal volume", d.volume, e.volume);
    }
  }

 private:
  // Only the first call writes and later differences are dropped; setprecision(17) prints enough
  // digits to tell any two distinct doubles apart.
  void note(const char* what, double x, double y) {
    if (!first_.empty()) return;
    std::ostringstream out;
    out << what << ": " << std::setprecision(17) << x << " vs " << y;
    first_ = out.str();
  }
  // Empty until the first difference is noted.
  std::string first_;
};

// A named test instrument: the conversion context both accounts trade, and the mid price the
// random walk starts from.
struct Instrument {
  const char* name;
  ConversionContext ctx;
  double price;  // where the walk starts
};

// Dereferences the lookup result, so the symbol has to be present in the catalogue; quote and base
// are passed on as the conversion rates.
ConversionContext catalogue(const char* symbol, double quote, double base) {
  return conversion_context_new(*find_instrument(symbol), quote, base);
}

// Six contexts straight from the catalogue and two edited to reach edge cases, a zero price step
// and a zero quote factor; each gets its own session and seed.
std::vector<Instrument> instruments() {
  ConversionContext no_step = eurusd();  // no usable price step: every profit fails to 0
  no_step.tick_size = 0;
  no_step.point = 0;
  ConversionContext cross = catalogue("EURGBP", 1.27, 1.09);
  cross.base_rate_set = true;                                  // as the launch resolves it
  ConversionContext odd_factor = catalogue("US30", 1.0, 0.0);  // mode 1 keeps a factor of 0
  odd_factor.quote_usd_factor = 0.0;
  return {
      {"EURUSD", catalogue("EURUSD", 1.0, 1.1), 1.1},
      {"USDJPY", catalogue("USDJPY", 150.0, 1.0), 150.0},
      {"EURGBP", cross, 0.86},
      {"XAUUSD", catalogue("XAUUSD", 1.0, 0.0), 2000.0},
      {"US30", catalogue("US30", 1.0, 0.0), 35000.0},
      {"BTCUSD", catalogue("BTCUSD", 1.0, 0.0), 60000.0},
      {"no price step", no_step, 1.1},
      {"mode 1, factor 0", odd_factor, 35000.0},
  };
}

// One random session driven into both accounts.
class Session {
 public:
  // Both accounts are built from the same context with the same arguments, 10'000 and 100, so any
  // later difference comes from the tick paths. point_ falls back to 1e-5 when the context has no
  // positive point, as for the no-step instrument, so the walk still moves; symbol_ falls back to
  // the table name when the context symbol is empty.
  Session(const Instrument& ins, std::uint64_t seed)
      : rng_(seed),
        fast_(ins.ctx, 10'000, 100),
        reference_(ins.ctx, 10'000, 100),
        symbol_(ins.ctx.symbol.empty() ? ins.name : ins.ctx.symbol),
        point_(ins.ctx.point > 0 ? ins.ctx.point : 1e-5),
        mid_(ins.price),
        time_(utc_ms(2024, 1, 8, 6)) {
    // Money enough that orders fill and margin matters, scaled to the instrument's margin.
    const auto margin = required_margin(ins.ctx, 1.0, ins.price, 100);
    // With M the margin for one lot at the start price, the balance is 2M, so one lot ties up half
    // the money; when the margin is missing or not positive the balance is 2 × 1000 = 2000.
    start_balance_ = 2.0 * (margin && *margin > 0 ? *margin : 1000.0);
    // Both accounts start from equal figures with no positions, deals or orders, and the
    // checkpoint makes that state the first rewind target.
    restore_both(money(start_balance_), {}, {}, {});
    checkpoint();
  }

  // Runs `ticks` ticks with operations in between; the first difference, or empty.
  std::string run(int ticks) {
    // Each iteration may first apply one operation (8% of iterations), then ticks both accounts,
    // then compares; the loop stops at the first failing compare and reports that tick's index.
    for (int i = 0; i < ticks; ++i) {
      if (chance(0.08)) operate();
      tick();
      Differ d;
      d.accounts(fast_, reference_, compared_deals_);
      if (!d.first().empty()) return "tick " + std::to_string(i) + ": " + d.first();
      // Deals up to here now agree, so the next compare starts after them; a restore inside
      // operate sets this back to 0.
      compared_deals_ = fast_.deals.size();
    }
    return {};
  }

  // What the ticks did: pending orders triggered, closes by reason, swap days passed.
  std::uint64_t triggered() const { return triggered_; }
  // Indexed by the enum's integer value; closes_ has six slots, and tick() counts no reason at or
  // beyond six.
  std::uint64_t closes(DealCloseReason reason) const { return closes_[static_cast<int>(reason)]; }
  std::uint64_t day_changes() const { return day_changes_; }

 private:
  // Every draw consumes the one generator, so the whole session, including which operations run
  // and when, is fixed by the seed.
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  int pick(int n) { return std::uniform_int_distribution<>(0, n - 1)(rng_); }
  // Draws a real number in [lo, hi), rounds it to whole points and scales by point_; example with
  // point_ 1e-5: a draw of 7.6 gives 8 points, 0.00008.
  double points(double lo, double hi) {
    return std::round(std::uniform_real_distribution<>(lo, hi)(rng_)) * point_;
  }

  // The price path comes first: time advances, mid moves, then mid is floored and snapped to the
  // point grid before bid and ask are set.
  void tick() {
    // Mostly small steps; now and then a night, a weekend or a jump.
    if (chance(0.002)) {
      // One to three days plus up to an hour: pick(3) adds 0 to 2 extra days of 86'400'000 ms, and
      // pick(3'600'000) up to an hour less 1 ms.
      time_ += 86'400'000LL * (1 + pick(3)) + pick(3'600'000);
    } else {
      // A normal step of 50 ms up to just under a minute.
      time_ += 50 + pick(60'000);
    }
    mid_ += points(-8, 8) + (chance(0.01) ? points(-300, 300) : 0.0);
    // A gap of a few percent: stops fill far beyond their level, unprotected positions stop
    // out.
    if (chance(0.002)) mid_ *= 1.0 + std::uniform_real_distribution<>(-0.05, 0.05)(rng_);
    // Keeps mid at least 200 points above zero so that 5% gaps and 300-point jumps never take
    // prices to zero or below; snapping after the floor keeps the bid on a whole number of points.
    if (mid_ < 200 * point_) mid_ = 200 * point_;
    mid_ = std::round(mid_ / point_) * point_;
    const double bid = mid_;
    // The ask sits 0 to 30 whole points above the bid, so the spread changes tick by tick and can
    // be zero.
    double ask = mid_ + points(0, 30);
    if (chance(0.001)) ask = std::numeric_limits<double>::quiet_NaN();  // an unusable tick
    const std::uint32_t s = secs(time_);
    // Counts are read from the fast account only; a mismatch with the reference stops the run, so
    // one account is enough for the statistics.
    const std::size_t orders = fast_.pending_orders.size();
    const std::size_t deals = fast_.deals.size();
    const std::int64_t day_before = velmora::common::day_of_ms(last_tick_);
    // Each account gets the same tick through its own path, then the same stop-out check with the
    // level argument 50.0, in the same order for both.
    broker_on_tick(fast_, {.bid = bid, .ask = ask, .seconds = s, .time_msc = time_});
    broker_on_tick_reference(reference_, {.bid = bid, .ask = ask, .seconds = s, .time_msc = time_});
    broker_stop_out(fast_, {.bid = bid, .ask = ask, .seconds = s, .time_msc = time_}, 50.0);
    broker_stop_out(reference_, {.bid = bid, .ask = ask, .seconds = s, .time_msc = time_}, 50.0);
    // The drop in pending-order count across this tick is counted as triggered orders.
    triggered_ += orders - fast_.pending_orders.size();
    for (std::size_t i = deals; i < fast_.deals.size(); ++i) {
      const auto reason = static_cast<std::size_t>(fast_.deals[i].close_reason);
      if (reason < std::size(closes_)) ++closes_[reason];
    }
    // A day change counts only on a tick with a finite ask while positions are open, comparing
    // this tick's day with the previous tick's.
    if (std::isfinite(ask) && !fast_.positions.empty() &&
        velmora::common::day_of_ms(time_) != day_before) {
      ++day_changes_;
    }
    last_tick_ = time_;
    bid_ = bid;
    // Operations never see a NaN ask: after an unusable tick they use the bid as ask until the
    // next finite tick.
    ask_ = std::isfinite(ask) ? ask : bid;
  }

  // Both accounts take the same operation and must give the same answer.
  template <class Op>
  void both(Op op) {
    // The fast account runs first, then the reference, with the same callable; every random value
    // is drawn before both() is called, so the callable reads no generator state and both accounts
    // get identical inputs.
    const auto x = op(fast_);
    const auto y = op(reference_);
    EXPECT_EQ(x, y) << symbol_;
  }

  // Side and volume (0.01 to 1.00 lots in steps of 0.01) are drawn first; positions and orders are
  // then picked from fast_, which equals reference_ whenever operate runs, so each chosen ticket
  // exists in both accounts.
  void operate() {
    const VirtualOrderType side = chance(0.5) ? VirtualOrderType::Buy : VirtualOrderType::Sell;
    const bool buy = side == VirtualOrderType::Buy;
    const double volume = 0.01 * (1 + pick(100));
    const double entry = buy ? ask_ : bid_;
    // Returns 0.0, no level, 40% of the time; otherwise a level 2 to 80 points from entry, below
    // it for a buy's stop loss or a sell's take profit and above it otherwise. Example: a buy at
    // 1.10000 with a stop loss 30 points away gives 1.09970.
    const auto near_level = [&](bool stop_loss) {
      if (chance(0.4)) return 0.0;
      const double away = points(2, 80);
      return (buy == stop_loss) ? entry - away : entry + away;
    };
    const std::uint32_t s = secs(time_);
    // Cases 0 and 1 open at market, 2 and 3 place pending orders, 4 changes stops, 5 cancels or
    // moves a pending order, 6 closes part, 7 closes fully, 8 refreshes rates, 9 closes all,
    // rewinds or checkpoints; the doubled cases come up twice as often.
    switch (pick(10)) {
      case 0:
      case 1: {
        const double sl = near_level(true), tp = near_level(false);
        // Only success or failure is compared here; the state each call leaves is compared after
        // the next tick.
        both([&](BrokerAccount& a) {
          return broker_open_order(a, {.symbol = symbol_,
                                       .side = side,
                                       .volume = volume,
                                       .price = entry,
                                       .stop_loss = sl,
                                       .take_profit = tp,
                                       .seconds = s,
                                       .time_msc = time_,
                                       .bid = bid_,
                                       .ask = ask_})
              .has_value();
        });
        break;
      }
      case 2:
      case 3: {
        const PendingKind kind = chance(0.5) ? PendingKind::Limit : PendingKind::Stop;
        // True for a buy limit and a sell stop, which sit below the entry; a sell limit and a buy
        // stop sit above it.
        const bool below = (kind == PendingKind::Limit) == buy;
        // 1 to 60 points away, so triggers lie near the market and often fill within a few ticks.
        const double trigger = below ? entry - points(1, 60) : entry + points(1, 60);
        const double away = points(2, 80);
        // Levels are placed around the trigger rather than the current price, each left out 30% of
        // the time.
        const double sl = chance(0.3) ? 0.0 : (buy ? trigger - away : trigger + away);
        const double tp = chance(0.3) ? 0.0 : (buy ? trigger + away : trigger - away);
        both([&](BrokerAccount& a) {
          return broker_place_pending(a, {.symbol = symbol_,
                                          .side = side,
                                          .kind = kind,
                                          .volume = volume,
                                          .trigger = trigger,
                                          .stop_loss = sl,
                                          .take_profit = tp,
                                          .seconds = s,
                                          .time_msc = time_,
                                          .bid = bid_,
                                          .ask = ask_})
              .has_value();
        });
        break;
      }
      case 4: {
        if (fast_.positions.empty()) break;
        const VirtualPosition& p = fast_.positions[pick(static_cast<int>(fast_.positions.size()))];
        const bool pbuy = p.pos_type == velmora::domain::VirtualOrderType::Buy;
        // Levels are measured from the price the position would close at: the bid for a buy, the
        // ask for a sell; each is left out 20% of the time.
        const double market = pbuy ? bid_ : ask_;
        const double away_sl = points(2, 60), away_tp = points(2, 60);
        const double sl = chance(0.2) ? 0.0 : (pbuy ? market - away_sl : market + away_sl);
        const double tp = chance(0.2) ? 0.0 : (pbuy ? market + away_tp : market - away_tp);
        // Everything the callable needs is copied into locals first, so it reads nothing from
        // either account.
        const std::uint64_t ticket = p.ticket;
        both([&](BrokerAccount& a) {
          return broker_modify_stops(a, {.ticket = ticket,
                                         .stop_loss = sl,
                                         .take_profit = tp,
                                         .bid = bid_,
                                         .ask = ask_})
              .has_value();
        });
        break;
      }
      case 5: {
        if (fast_.pending_orders.empty()) break;
        const auto& o = fast_.pending_orders[pick(static_cast<int>(fast_.pending_orders.size()))];
        const std::uint64_t ticket = o.ticket;
        // Half the time the order is cancelled; otherwise only its trigger moves, 1 to 60 points
        // on the side of the market that the order's kind and side require.
        if (chance(0.5)) {
          both([&](BrokerAccount& a) { return broker_cancel_pending(a, ticket); });
        } else {
          const bool obuy = o.order_type == velmora::domain::VirtualOrderType::Buy;
          const bool below = (o.kind == PendingKind::Limit) == obuy;
          const double oentry = obuy ? ask_ : bid_;
          const double trigger = below ? oentry - points(1, 60) : oentry + points(1, 60);
          both([&](BrokerAccount& a) {
            return broker_modify_pending(
                       a, {.ticket = ticket, .trigger = trigger, .bid = bid_, .ask = ask_})
                .has_value();
          });
        }
        break;
      }
      case 6: {
        if (fast_.positions.empty()) break;
        const VirtualPosition& p = fast_.positions[pick(static_cast<int>(fast_.positions.size()))];
        // chance() converts to 0 or 1, so the fraction is 0.1 or 0.9, rounded to two decimals.
        // Example: 0.37 lots gives 0.04 or 0.33; for 0.01 lots the 0.1 fraction rounds to 0.0,
        // which both accounts then have to handle alike.
        const double part = std::round(p.volume * (0.1 + 0.8 * chance(0.5)) * 100) / 100;
        const std::uint64_t ticket = p.ticket;
        const double price = p.pos_type == velmora::domain::VirtualOrderType::Buy ? bid_ : ask_;
        both([&](BrokerAccount& a) {
          return broker_partial_close(a, {.ticket = ticket,
                                          .volume = part,
                                          .price = price,
                                          .seconds = s,
                                          .time_msc = time_})
              .has_value();
        });
        break;
      }
      case 7: {
        if (fast_.positions.empty()) break;
        const VirtualPosition& p = fast_.positions[pick(static_cast<int>(fast_.positions.size()))];
        const std::uint64_t ticket = p.ticket;
        const double price = p.pos_type == velmora::domain::VirtualOrderType::Buy ? bid_ : ask_;
        both([&](BrokerAccount& a) {
          // Here the whole returned value is compared, not only whether it succeeded.
          return broker_close_position(a, {.ticket = ticket,
                                           .price = price,
                                           .seconds = s,
                                           .time_msc = time_,
                                           .reason = DealCloseReason::Manual});
        });
        break;
      }
      case 8: {
        // A rate refresh, as the daily refresher makes it.
        const double factor = chance(0.2) ? 0.0 : fast_.instrument.quote_usd_factor * 1.01;
        const double rate = fast_.instrument.base_usd_rate * 0.99;
        for (BrokerAccount* a : {&fast_, &reference_}) {
          a->instrument.quote_usd_factor = factor;
          a->instrument.base_usd_rate = rate;
          a->caches.margin_dirty = true;
        }
        break;
      }
      case 9: {
        // 2% of these picks close everything as a challenge breach; of the rest, 30% rewind and
        // the others take a checkpoint.
        if (chance(0.02)) {
          both([&](BrokerAccount& a) {
            return broker_close_all(a, {.bid = bid_, .ask = ask_, .seconds = s, .time_msc = time_},
                                    DealCloseReason::ChallengeBreach);
          });
        } else if (chance(0.3)) {
          // A rewind to the last checkpoint; a broke account, or one with a long history to
          // copy, starts afresh.
          if (fast_.figures.equity < start_balance_ / 4 || fast_.deals.size() > 1000) {
            restore_both(money(start_balance_), {}, {}, {});
          } else {
            restore_both(saved_.figures, saved_.positions, saved_.deals, saved_.pending_orders);
          }
        } else {
          checkpoint();
        }
        break;
      }
    }
  }

  // Saves fast_ only, which equals reference_ whenever this runs; a rewind then copies this one
  // saved state into both accounts.
  void checkpoint() {
    saved_.figures = fast_.figures;
    saved_.positions = positions_snapshot(fast_);
    saved_.deals = fast_.deals;
    saved_.pending_orders = pending_orders_snapshot(fast_);
  }

  // compared_deals_ drops to 0 because a restore may replace the deal history; each account
  // restores its pending orders first, then the rest at the current time, in the same order for
  // both.
  void restore_both(const VirtualAccount& figures, const std::vector<VirtualPosition>& positions,
                    const std::vector<VirtualDeal>& deals,
                    const std::vector<VirtualPendingOrder>& orders) {
    compared_deals_ = 0;
    for (BrokerAccount* a : {&fast_, &reference_}) {
      restore_pending_orders(*a, orders);
      broker_restore(*a, figures, positions, deals, time_);
    }
  }

  std::mt19937_64 rng_;
  BrokerAccount fast_;
  BrokerAccount reference_;
  std::string symbol_;
  double point_;
  double mid_;
  std::int64_t time_;
  std::int64_t last_tick_ = 0;
  double bid_ = 0, ask_ = 0;
  double start_balance_ = 0;
  std::size_t compared_deals_ = 0;
  std::uint64_t triggered_ = 0;
  // One counter for each close reason whose value is below six.
  std::uint64_t closes_[6] = {};
  std::uint64_t day_changes_ = 0;
  // The state taken at the last checkpoint, copied from fast_.
  struct Saved {
    VirtualAccount figures;
    std::vector<VirtualPosition> positions;
    std::vector<VirtualDeal> deals;
    std::vector<VirtualPendingOrder> pending_orders;
  } saved_;
};

// Each instrument gets its own seed, counting up from a fixed start, so sessions differ yet every
// run repeats exactly. Beyond agreement, each session must trigger over 100 pending orders, close
// over 100 deals at stop loss and at take profit, and see over 20 day changes with positions open;
// stop-outs are summed over all instruments and need more than 20 in total.
TEST(BrokerTickPaths, FastPathMatchesTheReferenceBitForBit) {
  std::uint64_t seed = 20240108;
  std::uint64_t stop_outs = 0;
  for (const Instrument& ins : instruments()) {
    SCOPED_TRACE(ins.name);
    Session session(ins, seed++);
    EXPECT_EQ(session.run(kTicksPerInstrument), "");
    // The session did what it is meant to exercise.
    EXPECT_GT(session.triggered(), 100u);
    EXPECT_GT(session.closes(DealCloseReason::StopLoss), 100u);
    EXPECT_GT(session.closes(DealCloseReason::TakeProfit), 100u);
    EXPECT_GT(session.day_changes(), 20u);
    stop_outs += session.closes(DealCloseReason::StopOut);
  }
  EXPECT_GT(stop_outs, 20u);
}

}  // namespace
}  // namespace zelk::core
