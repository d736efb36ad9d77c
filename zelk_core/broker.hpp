#pragma once
// The simulated trading account of one session: the instrument, the open positions, the
// pending orders, the closed deals and the money figures. The engine drives it from its own
// task, once per replayed tick (`broker_on_tick`, then `broker_stop_out`) and with the order
// operations of orders.hpp. No input/output, no threads, no locks.
//
// Swap: the days a position has not yet been charged are booked into the balance when they
// are charged (by the first tick of a later day, into `swap_paid` too; or, for days without a
// tick, by the close). The position's `swap` carries the total it was charged, which the
// closing deal (or a partial deal, its share) shows without booking it again. So the balance,
// and the challenge figures read from it, move with every day's swap, deals and statistics
// include swap, and nothing is charged twice. `floating_pnl` is therefore the sum of the
// positions' `current_profit`: their swap is in the balance already.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zelk_core/conversion.hpp"
#include "zelk_core/money.hpp"
#include "zelk_core/records.hpp"

namespace zelk::core {

// The refusal of a broker operation; the names are the texts the engine reports.
enum class BrokerErrorKind : std::uint8_t {
  InvalidSide = 0,
  TooClose = 1,
  Frozen = 2,
  InvalidPrice = 3,
  InvalidVolume = 4,
  NoIntent = 5,
  InsufficientMargin = 6,
  MarginUnavailable = 7,
  // The tickets the account has left (up to kLastTicket) are held for closing its rows.
  TicketsExhausted = 8,
};
std::string_view broker_error_name(BrokerErrorKind kind);

// The shared list types of the state frame, so that a frame holds the account's copy as is.
using SharedDeals = SharedList<VirtualDeal>;
using SharedNets = SharedList<double>;

inline constexpr std::uint64_t kFirstTicket = 1'000'001;
// The largest ticket an account hands out: 2^53, up to which a double, the windows' reading of a
// ticket, holds every whole number exactly (two tickets above it could reach the windows as one).
// A session counting one ticket per order and deal from kFirstTicket never gets near it; only an
// edited checkpoint could.
inline constexpr std::uint64_t kLastTicket = std::uint64_t{1} << 53;

struct BrokerAccount {
  // A fresh account: the starting balance as balance, equity and free margin; leverage 0
  // counts as 1.
  BrokerAccount(ConversionContext instrument, double starting_balance, std::uint32_t leverage);

  ConversionContext instrument;
  std::optional<FxDailyRefresher> fx_refresher;  // installed by the engine, if any

  // Change the rows through the operations below (or call broker_rows_changed after a
  // direct change): the tick keeps a view of them.
  std::vector<VirtualPosition> positions;           // in opening/fill order
  std::vector<VirtualPendingOrder> pending_orders;  // in placing order
  std::vector<VirtualDeal> deals;                   // in booking order
  VirtualAccount figures;

  std::uint64_t next_ticket = kFirstTicket;
  std::optional<PendingFillRejection> last_fill_rejection;
  std::uint64_t fill_rejection_seq = 0;
  std::uint64_t restore_generation = 0;

  // Internal state of the operations below: the margin sum is recomputed only when dirty, and
  // the deal-derived values are rebuilt only when the key (restore generation, deal count)
  // changes. Change these only through the operations.
  struct Caches {
    double margin = 0.0;
    bool margin_dirty = false;
    struct Key {
      std::uint64_t generation = 0;
      std::size_t deal_count = 0;
      friend bool operator==(const Key&, const Key&) = default;
    };
    std::optional<Key> deals_key;
    SharedDeals deals;
    std::optional<Key> nets_key;
    SharedNets nets;
    std::optional<Key> stats_key;
    PerformanceStats stats;

    // The tick's view of the rows: the fields the revaluation reads, side by side, and the
    // extremes that tell whether a tick can reach any position's swap day, pending trigger,
    // stop loss or take profit (a NaN level never triggers and is left out). Rebuilt on the
    // next tick after any change of the rows.
    struct TickView {
      bool valid = false;
      std::size_t positions = 0;
      std::size_t orders = 0;
      std::vector<double> open_price;
      std::vector<double> volume;
      // Masks, all ones or all zeros, so that the revaluation chooses without branching.
      std::vector<std::uint64_t> buy;
      std::vector<std::uint64_t> priced;  // open price and volume positive finite
      std::int64_t first_swap_day = 0;    // the earliest last_swap_day
      double buy_sl_max = 0.0, buy_tp_min = 0.0, sell_sl_min = 0.0, sell_tp_max = 0.0;
      double buy_limit_max = 0.0, buy_stop_min = 0.0, sell_limit_min = 0.0, sell_stop_max = 0.0;
    } tick;
  } caches;
};

// Marks the rows as changed. Every operation here does it itself; a caller that changes
// `positions` or `pending_orders` directly calls it before the next tick.
void broker_rows_changed(BrokerAccount& account);

// The market at one replayed tick: both sides of the quote, and the time in the two forms the
// rows keep (whole seconds and milliseconds).
struct BrokerTick {
  double bid = 0.0;
  double ask = 0.0;
  std::uint32_t seconds = 0;
  std::int64_t time_msc = 0;
};

// One replayed tick: rate refresh, swap of the days begun, pending triggers and fills, stop
// loss and take profit, revaluation, totals. A tick whose bid or ask is not a positive finite
// number changes nothing.
//
// This is the fast path: the swap, trigger and stop scans run only when the tick view's
// extremes show that one of them can act, the currency factors are taken once per tick and
// side, and the revaluation adds up the floating result as it goes, in the same order.
void broker_on_tick(BrokerAccount& account, const BrokerTick& tick);

// The same tick done step by step over every row, with the money formulas as they are. Kept
// as the reference the fast path must match bit for bit (the differential test runs both).
void broker_on_tick_reference(BrokerAccount& account, const BrokerTick& tick);

// floating P&L, margin (when dirty), equity, total P&L and free margin from the rows.
void broker_refresh_totals(BrokerAccount& account);

// Closes the position with the lowest current profit, one at a time, until the margin level
// (with positive equity) is above `level_percent`, no position is left or the margin is 0.
void broker_stop_out(BrokerAccount& account, const BrokerTick& tick, double level_percent);

struct ClosePositionRequest {
  std::uint64_t ticket = 0;
  double price = 0.0;
  std::uint32_t seconds = 0;
  std::int64_t time_msc = 0;
  DealCloseReason reason = DealCloseReason::Manual;
};

// Closes a whole position at `price` and books its deal; false for an unknown ticket or a
// price that is not a positive finite number.
[[nodiscard]] bool broker_close_position(BrokerAccount& account,
                                         const ClosePositionRequest& request);

// Charges the days the position has not been charged yet, up to the day of time_msc, into
// its own swap and returns the amount, which the caller books into the balance.
double accrue_position_swap(BrokerAccount& account, std::size_t position_index,
                            std::int64_t time_msc, double price);

std::vector<VirtualPosition> positions_snapshot(const BrokerAccount& account);
std::vector<VirtualPendingOrder> pending_orders_snapshot(const BrokerAccount& account);
// Shared read-only copies, rebuilt only when the deals changed; holders may keep them.
SharedDeals deals_snapshot(BrokerAccount& account);
SharedNets deal_net_pnl_list(BrokerAccount& account);

// Statistics of the account's deals: the deal-derived part is cached, the percentages follow
// the current figures.
PerformanceStats performance_stats_cached(BrokerAccount& account);

// Rewind and resume: replaces the figures and lists, invalidates the caches, repairs the
// swap fields, sets the ticket counter above every ticket in use and recomputes the totals.
// `now_msc` is the simulated time of the restored state: a position's `last_swap_day` is kept
// between its opening day and that day (only the opening day bounds it without a time), so
// a damaged stored day neither charges centuries of swap nor stops swap for good.
void broker_restore(BrokerAccount& account, const VirtualAccount& figures,
                    std::vector<VirtualPosition> positions, std::vector<VirtualDeal> deals,
                    std::optional<std::int64_t> now_msc = std::nullopt);
void restore_pending_orders(BrokerAccount& account, std::vector<VirtualPendingOrder> orders);

// Takes the ticket counter's value and raises the counter (never past the largest u64).
std::uint64_t take_ticket(BrokerAccount& account);

// The tickets a counter standing at `next_ticket` can still hand out: its value and every one
// above it, up to kLastTicket (0 for a counter past it, or of 0, which no account has).
std::uint64_t tickets_left(std::uint64_t next_ticket);

// Every open position and pending order may still need one ticket, for the deal that closes it
// (a filled order keeps its ticket as the position's), and a close is never refused for want of
// one. So the tickets left are held for those closes: an account whose rows leave no more than
// that refuses what would draw another ticket (a new order or pending order, which needs its own
// ticket and one for its close, and a partial close) with TicketsExhausted rather than hand out a
// ticket twice. Holds as long as the account started with at least that room.
bool tickets_exhausted(const BrokerAccount& account);
// The same test for a partial close, which draws only its deal's ticket.
bool tickets_exhausted_for_partial_close(const BrokerAccount& account);

}  // namespace zelk::core
