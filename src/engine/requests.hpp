#pragma once
// How everyone outside the engine loop reaches a running session: intents with a one-shot reply,
// state queries, chart pointer reports, and the relay task that forwards rewind purge targets to
// the terminal link. No producer here ever waits for a free slot: a busy or finished engine is
// reported at once.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "common/wait.hpp"
#include "domain/intent_results.hpp"
#include "domain/intents.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_records.hpp"

namespace velmora::engine {

// Puts the intent into the request queue without waiting and waits for the engine's answer
// (without a time limit). A full or closed queue answers Rejected "EngineBackpressure" at once
// (the intent's origin and ids, zero sequence and revision); a request the engine dropped
// unanswered ends with Rejected "EngineDropped" (all counters 0, origin SystemScheduler).
common::Task<domain::SimIntentResult> send_engine_request(domain::SimIntent intent,
                                                          common::Sender<EngineRequest> requests);

// A copy of the engine's newest frame; none when the query queue is full or closed, the ring is
// empty or the engine ended first.
common::Task<std::optional<EngineFrame>> query_engine_state(std::shared_ptr<EngineHandles> handle);

// The chart's pointer-price report: refused with "Engine is in standby" (no engine),
// "Chart pointer input rejected while MT5 session is active", "StaleSession" (another session;
// ids compared as 64-bit floats), "no available capacity" or "channel closed".
[[nodiscard]] std::expected<void, std::string> chart_report_pointer_price(
    const ChartPointerPriceReport& report);

// The terminal link's directive-purge channel as the relay sees it: an awaiting send of one purge
// target (the link writes the record {target, 0}). The callable is kept alive by the relay
// while its task runs.
using DirectivePurgeSend =
    std::function<common::Task<std::expected<void, common::SendFailure>>(std::uint64_t target)>;

// Replaces where purge targets go (tests put a double here); none goes back to the link.
void set_directive_purge_send(std::optional<DirectivePurgeSend> send);
// The replacement if one is set, else the link's directive-purge channel once the pipe server
// has published it; none before that (the relay then drops targets without a message).
std::optional<DirectivePurgeSend> directive_purge_send();

// Forwards purge targets in the order the rewind produced them, one at a time, waiting for room
// on the link's channel; ends once the engine state (the only producer) is gone.
common::Task<void> run_engine_relay(std::shared_ptr<EngineHandle> handle);

}  // namespace velmora::engine
