/*
 * Connects callers outside the engine loop to a running engine and forwards rewind purge targets
 * to the terminal link. Each intent or state query travels with a one-shot reply end, and the
 * caller awaits the engine's answer on the other end. A process-wide cell holds a replaceable
 * purge-send callable behind a mutex. The relay task reads targets from the engine's purge channel
 * and passes each one to that callable.
 */
#include "engine/requests.hpp"

#include <mutex>
#include <utility>

#include "link/outbound.hpp"
#include "protocol/records.hpp"

namespace velmora::engine {

namespace {

struct PurgeSendCell {
  std::mutex mutex;
  std::optional<DirectivePurgeSend> send;
};

// The function-local static is built on first use and serves every caller for the life of the
// process.
PurgeSendCell& purge_send_cell() {
  static PurgeSendCell cell;
  return cell;
}

domain::SimIntentResult rejected(std::string reason, std::uint64_t client_request_id,
                                 domain::IntentOrigin origin, std::uint64_t session_id) {
  domain::SimIntentResult r;
  r.client_request_id = client_request_id;
  r.origin = origin;
  r.session_id = session_id;
  r.outcome = domain::outcomes::Rejected{std::move(reason)};
  return r;
}

}  // namespace

common::Task<domain::SimIntentResult> send_engine_request(domain::SimIntent intent,
                                                          common::Sender<EngineRequest> requests) {
  // These are copied before the intent is moved into the request, because a rejection still needs
  // them afterwards.
  const std::uint64_t client_request_id = intent.client_request_id;
  const domain::IntentOrigin origin = intent.origin;
  const std::uint64_t target_session_id = intent.target_session_id;
  auto slot = common::make_oneshot<domain::SimIntentResult>();
  auto answer_end = std::move(slot.second);
  EngineRequest request{std::move(intent), std::move(slot.first)};
  if (!requests.try_send(std::move(request))) {
    co_return rejected("EngineBackpressure", client_request_id, origin, target_session_id);
  }
  auto answer = co_await answer_end.receive();
  // An empty answer means the reply end was dropped without a reply, so the intent's ids are not
  // used here.
  if (!answer) co_return rejected("EngineDropped", 0, domain::IntentOrigin::SystemScheduler, 0);
  co_return std::move(*answer);
}

common::Task<std::optional<EngineFrame>> query_engine_state(std::shared_ptr<EngineHandles> handle) {
  if (!handle) co_return std::nullopt;
  auto slot = common::make_oneshot<std::optional<EngineFrame>>();
  auto answer_end = std::move(slot.second);
  if (!handle->state_query_sender().try_send(std::move(slot.first))) co_return std::nullopt;
  auto answer = co_await answer_end.receive();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

std::expected<void, std::string> chart_report_pointer_price(const ChartPointerPriceReport& report) {
  const auto engine = clone_engine_handles();
  if (!engine) return std::unexpected(std::string("Engine is in standby"));
  if (engine->session_mode() == SessionMode::Mt5) {
    return std::unexpected(std::string("Chart pointer input rejected while MT5 session is active"));
  }
  // The chart carries the id through a JavaScript number, which may have lost its low bits.
  if (static_cast<double>(report.session_id) != static_cast<double>(engine->engine_session_id())) {
    return std::unexpected(std::string("StaleSession"));
  }
  if (auto sent = engine->pointer_report_sender().try_send(report); !sent) {
    return std::unexpected(std::string(common::send_failure_text(sent.error())));
  }
  return {};
}

void set_directive_purge_send(std::optional<DirectivePurgeSend> send) {
  PurgeSendCell& cell = purge_send_cell();
  std::lock_guard lock(cell.mutex);
  cell.send = std::move(send);
}

std::optional<DirectivePurgeSend> directive_purge_send() {
  {
    PurgeSendCell& cell = purge_send_cell();
    std::lock_guard lock(cell.mutex);
    // A set replacement is returned as a copy, and the lock is released before the link is
    // consulted.
    if (cell.send) return cell.send;
  }
  const common::Sender<protocol::DirectivePurge>* link = link::directive_purge_sender().get();
  if (!link) return std::nullopt;
  // The link's sender is copied into the callable, so the callable stays valid on its own.
  return DirectivePurgeSend([sender = *link](std::uint64_t target) mutable
                            -> common::Task<std::expected<void, common::SendFailure>> {
    protocol::DirectivePurge purge;
    purge.target_msc = static_cast<std::int64_t>(target);
    co_return co_await sender.send(purge);
  });
}

common::Task<void> run_engine_relay(std::shared_ptr<EngineHandle> handle) {
  const std::shared_ptr<PurgeTargetEnd> end = handle->purge_targets();
  for (;;) {
    std::optional<std::uint64_t> target;
    {
      // The receive happens under the end's lock, so relays that share this end take targets one
      // at a time.
      auto guard = co_await end->lock.lock();
      target = co_await end->receiver.receive();
    }
    if (!target) break;  // the engine state, the only producer, is gone
    auto send = directive_purge_send();
    // Until a send exists, targets are dropped.
    if (!send) continue;
    // A link whose receiving side is gone fails with "channel closed"; the relay goes on.
    (void)co_await (*send)(*target);
  }
  handle.reset();
}

}  // namespace velmora::engine
