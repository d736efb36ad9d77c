#pragma once
// The complete state of one simulation session at one instant: replay position and clock,
// prices, playback, the account with its positions, pending orders and deals, the staged order,
// level projections, pointer legs, the last refused fill, statistics, challenge progress and
// the session's identity. It is the payload of "sim://domain-update", the answer of the state
// query and the body of every checkpoint file.
//
// `deals` and `deal_net_pnl` are shared lists: the many copies of a frame (the engine's ring,
// query answers, checkpoint jobs, events) share one deal history instead of copying it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "domain/account_records.hpp"
#include "domain/enums.hpp"
#include "domain/frame_members.hpp"
#include "domain/order_records.hpp"
#include "domain/performance_records.hpp"
#include "domain/shared_list.hpp"
#include "domain/staging_records.hpp"

namespace velmora::domain {

inline constexpr std::uint32_t kStateFrameSchemaVersion = 1;

struct StateFrame {
  std::uint64_t session_id = 0;
  std::uint64_t timeline_id = 0;
  std::int64_t sim_time_msc = 0;
  std::uint64_t tick_cursor = 0;
  double bid = 0;
  double ask = 0;
  PlaybackState playback_state = PlaybackState::Stopped;
  std::uint32_t speed_multiplier = 0;
  VirtualAccount account;
  std::vector<VirtualPosition> positions;
  SharedList<VirtualDeal> deals;
  std::uint64_t next_ticket_seq = 0;
  std::optional<CommittedStagingSnapshot> committed_staging;
  std::int32_t modification_refusal_code = 0;
  std::uint64_t engine_intent_seq = 0;
  std::uint64_t domain_revision = 0;
  CausalityTuple causality;
  std::vector<VirtualPendingOrder> pending_orders;
  std::optional<PerformanceStats> performance_stats;
  std::vector<ProtectionProjection> protection_projections;
  std::vector<ProtectionProjection> position_metrics;  // left out of the text when empty
  std::uint64_t active_pointer_ticket = 0;
  std::vector<PointerLeg> pointer_legs;
  std::optional<PendingFillRejection> pending_fill_rejection;
  std::string persistent_session_id;
  std::int64_t session_start_msc = 0;
  std::int64_t captured_wall_msc = 0;
  std::string symbol;
  std::uint32_t digits = 0;
  double pip_size = 0;
  std::optional<ChallengeState> challenge;  // left out of the text when absent
  std::uint32_t schema_version = 0;         // a text without it is schema 0
  SharedList<double> deal_net_pnl;

  bool operator==(const StateFrame&) const = default;
};

constexpr auto describe(std::type_identity<StateFrame>) {
  using R = StateFrame;
  using json::kDefault;
  using json::kOmitWhenEmpty;
  using json::kOptional;
  using json::member;
  return json::record<R>(
      "StateFrame", member("session_id", &R::session_id, kDefault),
      member("timeline_id", &R::timeline_id), member("sim_time_msc", &R::sim_time_msc),
      member("tick_cursor", &R::tick_cursor), member("bid", &R::bid), member("ask", &R::ask),
      member("playback_state", &R::playback_state),
      member("speed_multiplier", &R::speed_multiplier), member("account", &R::account),
      member("positions", &R::positions), member("deals", &R::deals),
      member("next_ticket_seq", &R::next_ticket_seq),
      // An object may leave it out; the array form must still hold it (null when none).
      member("committed_staging", &R::committed_staging, kOptional),
      member("modification_refusal_code", &R::modification_refusal_code, kDefault),
      member("engine_intent_seq", &R::engine_intent_seq),
      member("domain_revision", &R::domain_revision), member("causality", &R::causality),
      member("pending_orders", &R::pending_orders, kDefault),
      member("performance_stats", &R::performance_stats, kDefault),
      member("protection_projections", &R::protection_projections, kDefault),
      member("position_metrics", &R::position_metrics, kDefault, kOmitWhenEmpty),
      member("active_pointer_ticket", &R::active_pointer_ticket, kDefault),
      member("pointer_legs", &R::pointer_legs, kDefault),
      member("pending_fill_rejection", &R::pending_fill_rejection, kDefault),
      member("persistent_session_id", &R::persistent_session_id, kDefault),
      member("session_start_msc", &R::session_start_msc, kDefault),
      member("captured_wall_msc", &R::captured_wall_msc, kDefault),
      member("symbol", &R::symbol, kDefault), member("digits", &R::digits, kDefault),
      member("pip_size", &R::pip_size, kDefault),
      member("challenge", &R::challenge, kDefault, kOmitWhenEmpty),
      member("schema_version", &R::schema_version, kDefault),
      member("deal_net_pnl", &R::deal_net_pnl, kDefault));
}

// Compact text for events and command results.
std::string write_state_frame(const StateFrame& frame);
// Indented text (two spaces) for checkpoint files.
std::string write_state_frame_pretty(const StateFrame& frame);
// Reads a frame from either text form, or from the positional array form.
[[nodiscard]] std::expected<StateFrame, std::string> read_state_frame(std::string_view bytes);

}  // namespace velmora::domain
