/*
 * Declares the pending-order and closed-deal records, each with the description used for JSON
 * reading and writing. Every describe function lists its record's members in declaration order, so
 * a member added to a struct needs a matching entry in its describe. PendingKind and
 * DealCloseReason each have a name table, and their enum_names overloads return an EnumNames built
 * from that table. The sl and tp levels are described as ProtectionLevel from account_records.hpp.
 */
#pragma once
// Pending orders waiting for their price and the deals of closed trades.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/json/record.hpp"
#include "domain/account_records.hpp"
#include "domain/enums.hpp"

namespace velmora::domain {

// Explicit codes 0 and 1 keep each kind's number fixed even if the enumerators are reordered.
enum class PendingKind : std::uint8_t { Stop = 0, Limit = 1 };

// One entry per enumerator pairs it with its text name; a kind added without an entry here has no
// name.
inline constexpr json::EnumName<PendingKind> kPendingKindNames[] = {{"Stop", PendingKind::Stop},
                                                                    {"Limit", PendingKind::Limit}};

// The std::type_identity tag names the enum without needing a value, and argument-dependent lookup
// finds this overload in velmora::domain through the tag's template argument.
constexpr json::EnumNames<PendingKind> enum_names(std::type_identity<PendingKind>) {
  return {kPendingKindNames, PendingKind::Stop};
}

// Why a deal was closed; the stored codes are fixed (Other is 99).
enum class DealCloseReason : std::int32_t {
  Manual = 0,
  StopLoss = 1,
  TakeProfit = 2,
  StopOut = 3,
  Partial = 4,
  ChallengeBreach = 5,
  // The codes jump from 5 to 99, so the values 6 to 98 name no enumerator.
  Other = 99,
};

inline constexpr json::EnumName<DealCloseReason> kDealCloseReasonNames[] = {
    {"Manual", DealCloseReason::Manual},
    {"StopLoss", DealCloseReason::StopLoss},
    {"TakeProfit", DealCloseReason::TakeProfit},
    {"StopOut", DealCloseReason::StopOut},
    {"Partial", DealCloseReason::Partial},
    {"ChallengeBreach", DealCloseReason::ChallengeBreach},
    {"Other", DealCloseReason::Other}};

constexpr json::EnumNames<DealCloseReason> enum_names(std::type_identity<DealCloseReason>) {
  return {kDealCloseReasonNames, DealCloseReason::Other};
}

struct VirtualPendingOrder {
  std::uint64_t ticket = 0;
  std::string symbol;
  VirtualOrderType order_type = VirtualOrderType::Buy;
  PendingKind kind = PendingKind::Stop;
  double volume = 0;
  double trigger_price = 0;
  // An order may have no stop-loss or take-profit, and the description marks both of these members
  // kOptional.
  std::optional<double> sl;
  std::optional<double> tp;
  std::uint32_t created_time = 0;
  std::int64_t created_time_msc = 0;

  bool operator==(const VirtualPendingOrder&) const = default;
};

constexpr auto describe(std::type_identity<VirtualPendingOrder>) {
  using R = VirtualPendingOrder;
  using json::kOptional;
  using json::member;
  // sl and tp are declared as optional<double>, but ProtectionLevel is passed to member as an
  // explicit type argument, so their reading and writing go through that type.
  return json::record<R>(
      "VirtualPendingOrder", member("ticket", &R::ticket), member("symbol", &R::symbol),
      member("order_type", &R::order_type), member("kind", &R::kind), member("volume", &R::volume),
      member("trigger_price", &R::trigger_price), member<ProtectionLevel>("sl", &R::sl, kOptional),
      member<ProtectionLevel>("tp", &R::tp, kOptional), member("created_time", &R::created_time),
      member("created_time_msc", &R::created_time_msc));
}

struct VirtualDeal {
  std::uint64_t ticket = 0;
  std::uint64_t position_ticket = 0;
  std::string symbol;
  VirtualOrderType deal_type = VirtualOrderType::Buy;
  double volume = 0;
  double open_price = 0;
  double close_price = 0;
  std::uint32_t open_time = 0;
  std::uint32_t close_time = 0;
  std::int64_t open_time_msc = 0;
  std::int64_t close_time_msc = 0;
  // net_pnl adds profit and swap and subtracts commission: profit 120, swap -3 and commission 7
  // give 110. A positive commission lowers the result, while swap counts with its own sign.
  double profit = 0;
  double commission = 0;
  double swap = 0;
  DealCloseReason close_reason = DealCloseReason::Manual;

  // What the deal changed the balance by.
  double net_pnl() const { return profit + swap - commission; }

  bool operator==(const VirtualDeal&) const = default;
};

constexpr auto describe(std::type_identity<VirtualDeal>) {
  using R = VirtualDeal;
  using json::kDefault;
  using json::member;
  // Only commission and swap carry kDefault; every other member is described without a flag.
  return json::record<R>(
      "VirtualDeal", member("ticket", &R::ticket), member("position_ticket", &R::position_ticket),
      member("symbol", &R::symbol), member("deal_type", &R::deal_type),
      member("volume", &R::volume), member("open_price", &R::open_price),
      member("close_price", &R::close_price), member("open_time", &R::open_time),
      member("close_time", &R::close_time), member("open_time_msc", &R::open_time_msc),
      member("close_time_msc", &R::close_time_msc), member("profit", &R::profit),
      member("commission", &R::commission, kDefault), member("swap", &R::swap, kDefault),
      member("close_reason", &R::close_reason));
}

}  // namespace velmora::domain
