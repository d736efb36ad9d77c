/*
 * Declares the committed staging snapshot, the record of a refused pending fill and the causality
 * tuple, each with its JSON description. FillRejectionReason has a name table in the style of the
 * order enums. The snapshot reuses VirtualOrderType and SizingMode from enums.hpp and PendingKind
 * from order_records.hpp. Each record defaults operator== over all its members.
 */
#pragma once
// The staged order, the last refused pending fill and the causal stamp of a frame.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "common/json/record.hpp"
#include "domain/enums.hpp"
#include "domain/order_records.hpp"

namespace velmora::domain {

// Why a triggered pending order could not be filled; always written by name.
enum class FillRejectionReason : std::uint8_t { InsufficientMargin = 0, MarginUnavailable = 1 };

// Both reasons are spelled in PascalCase, matching the order enums rather than the lower-case
// challenge enums.
inline constexpr json::EnumName<FillRejectionReason> kFillRejectionReasonNames[] = {
    {"InsufficientMargin", FillRejectionReason::InsufficientMargin},
    {"MarginUnavailable", FillRejectionReason::MarginUnavailable}};

// Found through the type_identity tag like the other enum_names overloads; InsufficientMargin is
// both the first entry and the value passed here.
constexpr json::EnumNames<FillRejectionReason> enum_names(std::type_identity<FillRejectionReason>) {
  return {kFillRejectionReasonNames, FillRejectionReason::InsufficientMargin};
}

struct CommittedStagingSnapshot {
  std::uint64_t intent_id = 0;
  VirtualOrderType order_type = VirtualOrderType::Buy;
  SizingMode sizing_mode = SizingMode::Lots;
  double sizing_val = 0;
  double sl_price = 0;
  double calculated_lots = 0;
  double actual_risk_cash = 0;
  double actual_risk_pct = 0;
  std::uint64_t target_ticket = 0;
  double tp_price = 0;
  double reward_cash = 0;
  double rr_ratio = 0;
  // Empty when no pending kind is set. Unlike sl and tp in VirtualPendingOrder, this optional is
  // described with kDefault rather than kOptional.
  std::optional<PendingKind> pending_kind;
  double trigger_price = 0;
  bool is_margin_capped = false;
  bool is_min_lot_violation = false;

  bool operator==(const CommittedStagingSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<CommittedStagingSnapshot>) {
  using R = CommittedStagingSnapshot;
  using json::kDefault;
  using json::member;
  // The eight members up to actual_risk_pct are described plainly, and the eight from
  // target_ticket onward carry kDefault.
  return json::record<R>(
      "CommittedStagingSnapshot", member("intent_id", &R::intent_id),
      member("order_type", &R::order_type), member("sizing_mode", &R::sizing_mode),
      member("sizing_val", &R::sizing_val), member("sl_price", &R::sl_price),
      member("calculated_lots", &R::calculated_lots),
      member("actual_risk_cash", &R::actual_risk_cash),
      member("actual_risk_pct", &R::actual_risk_pct),
      member("target_ticket", &R::target_ticket, kDefault),
      member("tp_price", &R::tp_price, kDefault), member("reward_cash", &R::reward_cash, kDefault),
      member("rr_ratio", &R::rr_ratio, kDefault),
      member("pending_kind", &R::pending_kind, kDefault),
      member("trigger_price", &R::trigger_price, kDefault),
      member("is_margin_capped", &R::is_margin_capped, kDefault),
      member("is_min_lot_violation", &R::is_min_lot_violation, kDefault));
}

// Records a ticket, the reason its fill was refused, the trigger price and a sequence number; none
// of the four members carries a flag.
struct PendingFillRejection {
  std::uint64_t ticket = 0;
  FillRejectionReason reason = FillRejectionReason::InsufficientMargin;
  double trigger_price = 0;
  std::uint64_t seq = 0;

  bool operator==(const PendingFillRejection&) const = default;
};

constexpr auto describe(std::type_identity<PendingFillRejection>) {
  using R = PendingFillRejection;
  using json::member;
  return json::record<R>("PendingFillRejection", member("ticket", &R::ticket),
                         member("reason", &R::reason), member("trigger_price", &R::trigger_price),
                         member("seq", &R::seq));
}

// Three unsigned counters and one signed millisecond time, all zero on default construction.
struct CausalityTuple {
  std::uint64_t timeline_id = 0;
  std::int64_t intent_sim_time_msc = 0;
  std::uint64_t market_event_seq_at_admission = 0;
  std::uint64_t engine_intent_seq = 0;

  // Two tuples are equal only when all four fields agree.
  bool operator==(const CausalityTuple&) const = default;
};

constexpr auto describe(std::type_identity<CausalityTuple>) {
  using R = CausalityTuple;
  using json::member;
  return json::record<R>("CausalityTuple", member("timeline_id", &R::timeline_id),
                         member("intent_sim_time_msc", &R::intent_sim_time_msc),
                         member("market_event_seq_at_admission", &R::market_event_seq_at_admission),
                         member("engine_intent_seq", &R::engine_intent_seq));
}

}  // namespace velmora::domain
