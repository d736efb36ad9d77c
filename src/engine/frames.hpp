#pragma once
// Frames of the engine state: the capture that every changed pass ends with, and the lists it
// builds.
#include <vector>

#include "domain/account_records.hpp"
#include "domain/frame_members.hpp"
#include "engine/engine_state.hpp"

namespace velmora::engine {

// Drops the pointer legs of tickets that no longer exist, raises the domain revision, builds a
// frame from the state and pushes it into the frame ring (which drops its oldest frame at 512).
void capture_engine_frame(EngineState& state);

// One projection per open position at the closing side's price, by ticket ascending; positions
// without a usable open price or volume are left out.
std::vector<domain::ProtectionProjection> build_position_metrics(const EngineState& state);

// Every pointer leg, ticket ascending and, per ticket, the take-profit leg first.
std::vector<domain::PointerLeg> build_pointer_legs(const PointerLegs& legs);

// The ticket whose legs the windows show: the active pointer ticket when it has a leg, else the
// largest ticket with a leg, else 0.
std::uint64_t active_pointer_ticket_of(const EngineState& state);

}  // namespace velmora::engine
