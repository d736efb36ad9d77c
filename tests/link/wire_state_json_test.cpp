/*
 * Checks that write_wire_state turns one SimWireState into an exact JSON text. Keys follow field
 * order, a NaN price is written as null, and whole-number money fields keep a trailing .0.
 */
#include "link/wire_state_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::link {
namespace {

TEST(WireStateJson, IsWrittenUnchanged) {
  // Fields are given by position, so this list must follow the struct's declaration order; the
  // third value, a NaN, is what appears as "bid":null.
  protocol::SimWireState s{3,
                           1700000000123,
                           std::nan(""),
                           1.08462,
                           100000,
                           99950.5,
                           350,
                           99600.5,
                           -49.5,
                           -49.5,
                           185,
                           7,
                           60,
                           5,
                           1,
                           3,
                           14,
                           5,
                           9,
                           2,
                           3};
  // One exact string is compared, so key order, spacing and number format all count: balance
  // 100000 is written as 100000.0, while integer fields such as speed 60 get no fraction.
  EXPECT_EQ(write_wire_state(s),
            R"({"session_id":3,"sim_time_msc":1700000000123,"bid":null,"ask":1.08462,)"
            R"("balance":100000.0,"equity":99950.5,"margin":350.0,"free_margin":99600.5,)"
            R"("floating_pnl":-49.5,"total_pnl":-49.5,"target_risk_cash":185.0,)"
            R"("playback_state":7,"speed":60,"digits":5,"open_positions":1,"day_of_week":3,)"
            R"("hour":14,"minute":5,"second":9,"staging_status":2,"wire_version":3})");
}

}  // namespace
}  // namespace velmora::link
