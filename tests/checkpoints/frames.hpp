#pragma once
// State frames for the checkpoint tests and the crash writer: every frame is a function of its
// session, revision and deal count, so a reader can rebuild the frame a file should hold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/state_frame.hpp"

namespace velmora::testing {

inline domain::VirtualDeal sample_deal(std::uint64_t i, std::string symbol = "EURUSD") {
  domain::VirtualDeal d;
  d.ticket = 1'000'000 + i;
  d.position_ticket = 2'000'000 + i;
  d.symbol = std::move(symbol);
  d.deal_type = i % 2 == 0 ? domain::VirtualOrderType::Buy : domain::VirtualOrderType::Sell;
  d.volume = 0.01 * static_cast<double>(1 + i % 50);
  d.open_price = 1.1 + 0.0001 * static_cast<double>(i % 97);
  d.close_price = d.open_price + 0.0003;
  d.open_time_msc = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
  d.close_time_msc = d.open_time_msc + 30'000;
  d.profit = static_cast<double>(i % 13) - 6.5;
  d.commission = 0.7;
  d.close_reason = domain::DealCloseReason::TakeProfit;
  return d;
}

inline domain::StateFrame session_frame(std::string session_id, std::uint64_t revision = 1,
                                        std::size_t deal_count = 0) {
  domain::StateFrame f;
  f.timeline_id = 1;
  f.sim_time_msc = 1'700'000'000'000 + static_cast<std::int64_t>(revision);
  f.bid = 1.1;
  f.ask = 1.1002;
  f.speed_multiplier = 1;
  f.account = domain::VirtualAccount{10000, 10000, 10000, 0, 10000, 100, 0, 0, 0, 0};
  f.domain_revision = revision;
  f.persistent_session_id = std::move(session_id);
  f.session_start_msc = 1'700'000'000'000;
  f.captured_wall_msc = 1'750'000'000'000;
  f.symbol = "EURUSD";
  f.digits = 5;
  f.pip_size = 0.0001;
  f.schema_version = domain::kStateFrameSchemaVersion;
  std::vector<domain::VirtualDeal> deals;
  std::vector<double> nets;
  for (std::size_t i = 0; i < deal_count; ++i) {
    deals.push_back(sample_deal(i));
    nets.push_back(deals.back().net_pnl());
  }
  f.deals = domain::SharedList<domain::VirtualDeal>(std::move(deals));
  f.deal_net_pnl = domain::SharedList<double>(std::move(nets));
  return f;
}

// The crash writer's frames: one session, and a size that grows and falls again with the
// revision so that writes of very different lengths replace each other.
inline constexpr const char* kCrashSession = "s7_1";
inline constexpr const char* kCrashName = "crash named";
inline domain::StateFrame crash_frame(std::uint64_t revision) {
  return session_frame(kCrashSession, revision, static_cast<std::size_t>(revision % 40) * 40);
}

}  // namespace velmora::testing
