#pragma once
// Order operations of the broker account and the level arithmetic used while the trader
// stages an order. Every operation checks its whole input before it changes anything and
// reports the first failing check as a BrokerErrorKind.
//
// Reference prices: a level is measured against the closing side (bid for a buy, ask for a
// sell: where a stop or target triggers) or the entry side (ask for a buy, bid for a sell:
// where an order fills). A stop loss lies below the reference for a buy and above it for a
// sell; a take profit the other way round. The minimum distance is 0.9 point; a level of
// exactly 0 means none.
#include <cstdint>
#include <expected>
#include <string_view>

#include "zelk_core/broker.hpp"

namespace zelk::core {

// The point, or 1e-5 without one.
double effective_point(const ConversionContext& instrument);
// The minimum distance of a level from its reference: 0.9 point (0.000009 without a point).
double min_level_distance(const ConversionContext& instrument);
// Half away from zero to the tick size (when it is usable); a non-finite result becomes 0.
double round_to_tick(const ConversionContext& instrument, double price);

// To the tick, down or up (a price within a millionth of a tick of the grid counts as on it);
// unchanged when the tick size is not usable or the price is not finite.
double round_to_tick_away(const ConversionContext& instrument, double price, bool down);

// The double nearest to the price written with the instrument's digits: a multiple of the tick
// worked out in binary lands a few ulps off it (108574 × 0.00001 is 1.0857400000000001), and
// a level stored or sent like that is not the price the trader sees. Unchanged when the price
// is not finite, the digits are above 15 or the tick is finer than the digits. Both tick
// roundings above end with it.
double on_digits(const ConversionContext& instrument, double price);

// Whether a volume lies on the volume step (0.01 without one), give or take 1e-5 lots.
bool on_volume_step(const ConversionContext& instrument, double volume);

// A volume rounded down to the volume step (0.01 without one) as floor(x / step + 1e-9) steps,
// written with the step's decimals; unchanged when it is not finite.
double volume_to_step(const ConversionContext& instrument, double volume);

// Whether a volume is finite, within the instrument's limits and on its volume step.
bool volume_acceptable(const ConversionContext& instrument, double volume);

// Which of the two protective levels of a position or order a level is. A stop loss lies below
// its reference for a buy and above it for a sell; a take profit the other way round.
enum class LevelKind : std::uint8_t { StopLoss, TakeProfit };

// Levels of 0 mean none.
struct OpenOrderRequest {
  std::string_view symbol;
  VirtualOrderType side = VirtualOrderType::Buy;
  double volume = 0.0;
  double price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::uint32_t seconds = 0;
  std::int64_t time_msc = 0;
  double bid = 0.0;
  double ask = 0.0;
};

// Opens a market position at `price`; a bid or ask that is not above 0 counts as the price.
// Returns the new ticket.
[[nodiscard]] std::expected<std::uint64_t, BrokerErrorKind> broker_open_order(
    BrokerAccount& account, const OpenOrderRequest& request);

struct PartialCloseRequest {
  std::uint64_t ticket = 0;
  double volume = 0.0;
  double price = 0.0;
  std::uint32_t seconds = 0;
  std::int64_t time_msc = 0;
};

// Closes `volume` lots of a position (the whole position, as a Manual close, when the volume
// reaches it). Refusals: NoIntent for an unknown ticket; InvalidPrice for a price that is not
// positive finite; InvalidVolume for a volume that is not positive finite, below the minimum,
// or that would leave less than the minimum or a remainder off the volume step;
// TicketsExhausted when the tickets left are held for the closes (tickets_exhausted).
[[nodiscard]] std::expected<void, BrokerErrorKind> broker_partial_close(
    BrokerAccount& account, const PartialCloseRequest& request);

// Closes every position in ascending ticket order, a buy at the tick's bid and a sell at its
// ask, and deletes every pending order; returns the number of positions closed. With
// positions open, a bid or ask that is not a positive finite number refuses the whole
// operation (0, nothing changed).
[[nodiscard]] std::size_t broker_close_all(BrokerAccount& account, const BrokerTick& tick,
                                           DealCloseReason reason);

// Levels of 0 remove them.
struct ModifyStopsRequest {
  std::uint64_t ticket = 0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  double bid = 0.0;
  double ask = 0.0;
};

[[nodiscard]] std::expected<void, BrokerErrorKind> broker_modify_stops(
    BrokerAccount& account, const ModifyStopsRequest& request);

// Levels of 0 mean none.
struct PlacePendingRequest {
  std::string_view symbol;
  VirtualOrderType side = VirtualOrderType::Buy;
  PendingKind kind = PendingKind::Stop;
  double volume = 0.0;
  double trigger = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::uint32_t seconds = 0;
  std::int64_t time_msc = 0;
  double bid = 0.0;
  double ask = 0.0;
};

// Returns the new ticket.
[[nodiscard]] std::expected<std::uint64_t, BrokerErrorKind> broker_place_pending(
    BrokerAccount& account, const PlacePendingRequest& request);

// False when no order has the ticket.
[[nodiscard]] bool broker_cancel_pending(BrokerAccount& account, std::uint64_t ticket);

// Levels of 0 remove them.
struct ModifyPendingRequest {
  std::uint64_t ticket = 0;
  double trigger = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  double bid = 0.0;
  double ask = 0.0;
};

[[nodiscard]] std::expected<void, BrokerErrorKind> broker_modify_pending(
    BrokerAccount& account, const ModifyPendingRequest& request);

// A stop loss or take profit of `side` against the quote; a level of 0 means none (or, for
// sanitize_stop_level, a requested level).
struct LevelRequest {
  VirtualOrderType side = VirtualOrderType::Buy;
  LevelKind kind = LevelKind::StopLoss;
  double bid = 0.0;
  double ask = 0.0;
  double level = 0.0;
};

// The level against the closing side.
[[nodiscard]] std::expected<void, BrokerErrorKind> check_stop_level(
    const ConversionContext& instrument, const LevelRequest& request);

// The level against the entry side.
[[nodiscard]] std::expected<void, BrokerErrorKind> check_order_level(
    const ConversionContext& instrument, const LevelRequest& request);

// A usable level for a requested one: the request when it is valid, else the entry-side price
// moved two points in the level's direction; either rounded to the tick away from the market
// and checked again. 0 stays 0 (no level), and 0 comes back when no usable level exists.
double sanitize_stop_level(const ConversionContext& instrument, const LevelRequest& request);

struct StopDistanceRequest {
  VirtualOrderType side = VirtualOrderType::Buy;
  LevelKind kind = LevelKind::StopLoss;
  double bid = 0.0;
  double ask = 0.0;
  double entry = 0.0;
  double stop_loss = 0.0;  // 0: none
  double take_profit_multiple = 0.0;
};

// A stop or target price from the configured distances: the instrument's minimum stop
// distance or ten spreads, or, for a target with a stop loss, the take-profit multiple of the
// stop distance.
[[nodiscard]] std::expected<double, BrokerErrorKind> stop_price_from_distance(
    const ConversionContext& instrument, const StopDistanceRequest& request);

}  // namespace zelk::core
