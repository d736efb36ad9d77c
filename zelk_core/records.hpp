#pragma once
// The shared records the trading core reads and fills (account figures, rows, statistics,
// challenge progress, causal stamps). They belong to the domain library, which also gives them
// their JSON forms; this is the one place that binds the core to them. The core keeps its own
// side enum for the money formulas and converts at the rows.
#include "domain/account_records.hpp"
#include "domain/enums.hpp"
#include "domain/order_records.hpp"
#include "domain/performance_records.hpp"
#include "domain/shared_list.hpp"
#include "domain/staging_records.hpp"
#include "zelk_core/money.hpp"

namespace zelk::core {

using velmora::domain::BindingRule;
using velmora::domain::CausalityTuple;
using velmora::domain::ChallengeLimits;
using velmora::domain::ChallengeState;
using velmora::domain::ChallengeStatus;
using velmora::domain::ChallengeVerdict;
using velmora::domain::DealCloseReason;
using velmora::domain::FillRejectionReason;
using velmora::domain::MonteCarloPoint;
using velmora::domain::MonteCarloSummary;
using velmora::domain::PendingFillRejection;
using velmora::domain::PendingKind;
using velmora::domain::PerformanceStats;
using velmora::domain::RiskLevel;
using velmora::domain::SharedList;
using velmora::domain::SizingMode;
using velmora::domain::VirtualAccount;
using velmora::domain::VirtualDeal;
using velmora::domain::VirtualPendingOrder;
using velmora::domain::VirtualPosition;

inline VirtualOrderType side_of(velmora::domain::VirtualOrderType side) {
  return side == velmora::domain::VirtualOrderType::Sell ? VirtualOrderType::Sell
                                                         : VirtualOrderType::Buy;
}
inline velmora::domain::VirtualOrderType record_side(VirtualOrderType side) {
  return side == VirtualOrderType::Sell ? velmora::domain::VirtualOrderType::Sell
                                        : velmora::domain::VirtualOrderType::Buy;
}

}  // namespace zelk::core
