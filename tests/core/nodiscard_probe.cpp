// Drops every result of the core that a caller must look at. This file is never part of a
// program: the test built from nodiscard_probe.cmake compiles it and expects the compiler to
// refuse each line below.
#include "zelk_core/broker.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/costs.hpp"
#include "zelk_core/fx_table.hpp"
#include "zelk_core/money.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/session_params.hpp"

namespace zelk::core {

void drop_every_result(BrokerAccount& a, const ConversionContext& c, const InstrumentSpec& spec) {
  broker_open_order(a, {});
  broker_partial_close(a, {});
  broker_modify_stops(a, {});
  broker_place_pending(a, {});
  broker_modify_pending(a, {});
  broker_close_position(a, {});
  broker_cancel_pending(a, 0);
  broker_close_all(a, {}, DealCloseReason::Manual);
  check_stop_level(c, {});
  check_order_level(c, {});
  stop_price_from_distance(c, {});
  position_profit(c, VirtualOrderType::Buy, 1, 1, 1, std::nullopt);
  required_margin(c, 1, 1, 100);
  resolve_usd_factor(spec, std::nullopt, std::nullopt, false, 0);
  load_cost_file("");
  parse_fx_table({});
  anchored_usd_rate("EUR", 0);
  validate_session_params(std::nullopt, std::nullopt, std::nullopt);
  validate_session_params_args(false, std::nullopt, std::nullopt, std::nullopt);
  challenge_rule_set_of(ChallengeState{});
}

}  // namespace zelk::core
