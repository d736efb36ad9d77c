/*
 * Runs an MT5 launch as a coroutine. It refuses broker sources, takes the launch guard and checks
 * for a mode conflict. It then runs the resume check and the archive preparation on the blocking
 * pool. It sends the symbol spec and then the launch request through the link's channels, and
 * polls the shared acknowledgement slot until its own request id appears, a cancel arrives or the
 * poll limit runs out. State is shared with the link through the ack slot, the cancel flag and the
 * connection flag. A session the terminal accepted for a launch that fails afterwards is stopped
 * by a spawned STOP task.
 */
#include "launch/mt5_launch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/timer.hpp"
#include "launch/launch_cells.hpp"
#include "launch/mode_checks.hpp"
#include "launch/preparation.hpp"
#include "launch/session_start.hpp"
#include "link/link_cells.hpp"

namespace velmora::launch {

namespace {

using Outcome = std::expected<std::string, std::string>;
using Services = std::shared_ptr<const LaunchServices>;

constexpr std::string_view kNotResponding =
    "MT5 is not responding to the launch request. Check that the Zelk EA is running, then try "
    "again.";
constexpr std::string_view kDisconnected =
    "MT5 disconnected while the session was starting. Reload the EA and try again.";
constexpr std::string_view kTimedOut = "launch request timed out waiting for MT5 acknowledgement";

// NoSender is kept apart from TimedOut because a missing channel reads as "not connected", not
// "not responding".
enum class SendOutcome { Sent, NoSender, TimedOut, Closed };

// Waits at most `limit` for room in the channel behind `cell` (null: the pipe server has not
// published it).
template <class T>
common::Task<SendOutcome> send_with_limit(const common::Sender<T>* cell, T record,
                                          std::chrono::milliseconds limit) {
  // No wait happens here. A null cell answers NoSender at once.
  if (cell == nullptr) co_return SendOutcome::NoSender;
  common::Sender<T> sender = *cell;
  auto sent = co_await sender.send_for(std::move(record), limit);
  if (sent) co_return SendOutcome::Sent;
  // Only a closed channel is told apart. Every other send failure counts as a time-out.
  co_return sent.error() == common::SendFailure::Closed ? SendOutcome::Closed
                                                        : SendOutcome::TimedOut;
}

// Empties the acknowledgement slot and answers what it held.
std::optional<protocol::LaunchAck> take_ack_slot() {
  // Locks the slot so the read and the clearing happen as one step. A poisoned lock answers
  // nothing and leaves the slot as it was.
  auto slot = link::launch_ack_slot().lock();
  if (slot.poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

std::optional<protocol::LaunchAck> read_ack_slot() {
  // Peeks without emptying, so a foreign acknowledgement stays for its own reader. A failed load
  // reads as an empty slot.
  return link::launch_ack_slot().load().value_or(std::nullopt);
}

bool accepted(const std::optional<protocol::LaunchAck>& ack, std::uint64_t request_id) {
  // Both the request id and the started status must match. An acknowledgement for another request,
  // or a refusal, is not an acceptance.
  return ack && ack->request_id == request_id && ack->status == protocol::kLaunchStarted;
}

// Stops a session the terminal accepted for a launch that does not go ahead.
common::Task<void> withdraw_accepted_session(Services s, std::int64_t terminal_session_id) {
  const auto id = static_cast<std::uint64_t>(terminal_session_id);
  s->trace("launch_withdrawn", fmt::format("session_id={}", id));
  protocol::PipeCommand stop;
  stop.session_id = id;
  stop.cmd = static_cast<std::int32_t>(protocol::SimCommand::Stop);
  const auto* cell = s->link.command();
  // The send outcome is not inspected; the withdrawal ends either way.
  co_await send_with_limit(cell, stop, s->timings.send_limit);
}

// After a launch gave up waiting, the terminal may still accept it: that session is stopped.
common::Task<void> watch_late_acceptance(Services s, std::uint64_t request_id) {
  // Polls every ack_poll until late_ack_watch has passed. For example, a 10 s watch with a 250 ms
  // poll reads the slot about 40 times.
  const auto deadline = common::Clock::now() + s->timings.late_ack_watch;
  while (common::Clock::now() < deadline) {
    co_await common::sleep_for(s->timings.ack_poll);
    const auto ack = read_ack_slot();
    // An empty slot or another request's acknowledgement keeps the watch going.
    if (!ack || ack->request_id != request_id) continue;
    if (ack->status == protocol::kLaunchStarted) {
      co_await withdraw_accepted_session(s, ack->session_id);
    }
    // The first acknowledgement for this request ends the watch, whether the terminal started the
    // session or refused it.
    co_return;
  }
}

void give_up_waiting(const Services& s, std::uint64_t request_id,
                     const std::optional<protocol::LaunchAck>& held) {
  // Both branches are spawned so that the failing launch returns its error without waiting for the
  // stop or the watch.
  if (accepted(held, request_id)) {
    common::spawn(withdraw_accepted_session(s, held->session_id));
  } else {
    common::spawn(watch_late_acceptance(s, request_id));
  }
}

// Values are applied in rising precedence: the launch parameters first, then a resume frame's
// time, balance and leverage, then a challenge's balance and leverage. For example, a resume frame
// with balance 10000 under a challenge balance of 50000 sends 50000.
protocol::LaunchRequest launch_request_of(std::uint64_t request_id, const LaunchArguments& args,
                                          const LaunchParameters& p) {
  protocol::LaunchRequest r;
  r.request_id = request_id;
  r.start_msc = p.start_msc;
  r.end_msc = p.end_msc;
  r.starting_balance = p.balance;
  r.leverage = p.leverage;
  r.preload_days = p.preload_days;
  // When no theme is given, theme 0 is sent.
  r.chart_theme = args.chart_theme.value_or(0);
  r.symbol = p.symbol;
  if (p.resume_frame) {
    r.start_msc = p.resume_frame->sim_time_msc;
    r.starting_balance = p.resume_frame->account.initial_balance;
    r.leverage = static_cast<std::int32_t>(p.resume_frame->account.leverage);
  }
  if (p.challenge_balance) r.starting_balance = *p.challenge_balance;
  if (p.challenge_leverage) r.leverage = *p.challenge_leverage;
  return r;
}

}  // namespace

protocol::SymbolSpecMessage symbol_spec_of(std::uint64_t request_id,
                                           const zelk::core::ConversionContext& c) {
  protocol::SymbolSpecMessage m;
  m.request_id = request_id;
  m.point = c.point;
  m.tick_size = c.tick_size;
  m.tick_value = c.tick_value;
  m.contract_size = c.contract_size;
  m.volume_min = c.volume_min;
  m.volume_step = c.volume_step;
  m.volume_max = c.volume_max;
  m.class_value_1 = c.class_points_1;
  m.class_value_2 = c.class_points_2;
  // Digits are narrowed to the 32-bit field of the message.
  m.digits = static_cast<std::int32_t>(c.digits);
  return m;
}

std::string refused_launch_text(const protocol::LaunchAck& ack) {
  // The "already active" refusal names the terminal's own session id, so the trader knows which
  // session to end.
  if (ack.status == protocol::kLaunchAlreadyActive) {
    return fmt::format(
        "A simulation session is already active in MT5 (Session ID: {}). Please click 'END "
        "SESSION' in Helmdeck or Workstation before launching a new session.",
        static_cast<std::uint64_t>(ack.session_id));
  }
  // The terminal's message is decoded lossily and trimmed. When nothing is left, the bare status
  // number is reported instead.
  const std::string message(common::trim(common::to_utf8_lossy(ack.message)));
  if (message.empty()) return fmt::format("launch failed with status {}", ack.status);
  return message;
}

common::Task<Outcome> launch_mt5_session(LaunchArguments args, Services services) {
  const LaunchServices& s = *services;
  // fail leaves no trace line. fail_traced also writes a "launch_err" line, and it is used for
  // failures that reached the terminal.
  const auto fail = [](std::string_view text) { return Outcome(std::unexpect, text); };
  const auto fail_traced = [&s](std::string_view text) {
    s.trace("launch_err", fmt::format("message={}", text));
    return Outcome(std::unexpect, text);
  };

  // Checked before the guard is taken, so this refusal never holds the guard.
  if (names_broker_source(args.data_source)) co_return fail(kBrokerSourceRefused);
  // The guard is a local of the coroutine and lives until the launch returns. A second launch
  // meanwhile gets kLaunchInProgress.
  auto guard = LaunchGuard::take();
  if (!guard) co_return fail(kLaunchInProgress);
  // Cleared only after the guard is held, so a cancel aimed at an earlier launch cannot stop this
  // one.
  launch_cancel_requested().store(false);
  if (auto mode = check_launch_mode_conflict(false, s.chart_session_active); !mode) {
    co_return fail(mode.error());
  }
  // Runs only after the conflict check passed, so the flag that check read is still the one from
  // before this launch.
  s.set_chart_session_active(false);

  auto check = resume_check_job(args, s.workspace_dir);
  auto checked = co_await std::move(check);
  if (!checked) co_return fail(checked.error());
  LaunchParameters params = std::move(*checked);

  // The connection is checked after the resume check, which can take time, and before the slot is
  // emptied.
  if (!link::terminal_link_connected().load()) co_return fail(kNotConnected);
  // An acknowledgement left from an earlier launch can never be taken for this one.
  (void)take_ack_slot();
  // The id ties the acknowledgement to this launch; it is derived from the wall-clock function.
  const std::uint64_t request_id = launch_request_id(s.wall_ms);
  const protocol::LaunchRequest request = launch_request_of(request_id, args, params);
  if (auto id = check_launch_challenge_id(params.challenge_id); !id) co_return fail(id.error());

  // The start and end times come from the built request, so a resume frame's start time is the one
  // checked against the archive.
  auto preparing = validate_launch_archive(s, request_id, kMt5Target,
                                           PrepareRequest{.symbol = params.symbol,
                                                          .start_msc = request.start_msc,
                                                          .end_msc = request.end_msc,
                                                          .data_source = args.data_source,
                                                          .requested_workspace = args.workspace_dir,
                                                          .requested_archive = args.archive_path,
                                                          .chart_mode = false});
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(prepared.error());
  LaunchPreparation preparation = std::move(*prepared);

  // The terminal draws the chart with the digits the engine prices with: the archive's.
  zelk::core::ConversionContext conversion = preparation.conversion;
  // This changes only the copy. preparation.conversion keeps the instrument's digits.
  adopt_archive_digits(conversion, preparation.archive.digits);

  emit_launch_progress(s, request_id, kMt5Target, "dispatching_mt5", "Dispatching launch to MT5");
  s.trace("launch_begin", fmt::format("request_id={} symbol={}", request_id, params.symbol));
  {
    const protocol::SymbolSpecMessage spec = symbol_spec_of(request_id, conversion);
    const auto* spec_cell = s.link.symbol_spec();
    // The spec goes first. The request is sent only after the spec was sent, so the terminal never
    // gets a request without its spec. The first send that fails decides the error.
    const SendOutcome spec_sent = co_await send_with_limit(spec_cell, spec, s.timings.send_limit);
    SendOutcome sent = spec_sent;
    if (sent == SendOutcome::Sent) {
      const auto* request_cell = s.link.launch_request();
      sent = co_await send_with_limit(request_cell, request, s.timings.send_limit);
    }
    if (sent == SendOutcome::NoSender) co_return fail(kNotConnected);
    if (sent == SendOutcome::TimedOut) co_return fail_traced(kNotResponding);
    if (sent == SendOutcome::Closed) co_return fail_traced("channel closed");
  }
  s.trace("frames_sent", fmt::format("request_id={}", request_id));

  emit_launch_progress(s, request_id, kMt5Target, "awaiting_mt5",
                       "Waiting for MT5 acknowledgement");
  protocol::LaunchAck ack;
  // polls counts from 1, so the wait ends after ack_poll_limit sleeps. For example, a limit of 40
  // with a 250 ms poll gives up after about 10 s.
  for (std::uint32_t polls = 1;; ++polls) {
    co_await common::sleep_for(s.timings.ack_poll);
    // Cancel is checked before the slot. An acknowledgement already held is taken, so an
    // acceptance is withdrawn at once instead of being watched for.
    if (launch_cancel_requested().load()) {
      const auto held = take_ack_slot();
      s.trace("launch_err", fmt::format("message={}", kLaunchCancelled));
      give_up_waiting(services, request_id, held);
      co_return fail(kLaunchCancelled);
    }
    const auto seen = read_ack_slot();
    const bool ours = seen && seen->request_id == request_id;
    // A foreign acknowledgement in the slot must not hide a terminal that went away.
    if (!ours && !link::terminal_link_connected().load()) co_return fail_traced(kDisconnected);
    if (!ours) {
      // The slot is emptied on time-out, then the late-acceptance watch is spawned.
      if (polls < s.timings.ack_poll_limit) continue;
      (void)take_ack_slot();
      s.trace("launch_timeout", fmt::format("request_id={} connected={}", request_id,
                                            link::terminal_link_connected().load()));
      give_up_waiting(services, request_id, std::nullopt);
      co_return fail(kTimedOut);
    }
    ack = *seen;
    s.trace("ack_received", fmt::format("status={} session_id={}", ack.status,
                                        static_cast<std::uint64_t>(ack.session_id)));
    (void)take_ack_slot();
    break;
  }

  if (ack.status != protocol::kLaunchStarted) co_return fail_traced(refused_launch_text(ack));
  // A cancel that arrives after the terminal accepted the launch stops the accepted session.
  if (launch_cancel_requested().load()) {
    common::spawn(withdraw_accepted_session(services, ack.session_id));
    co_return fail(kLaunchCancelled);
  }

  s.set_active_session_symbol(params.symbol);
  s.set_helmdeck_hidden_by_user(false);

  // The calendar uses the launch parameters' window, not the request's start time, which a resume
  // frame may have moved.
  auto loading = load_session_calendar_rows(preparation.workspace, params.symbol, params.start_msc,
                                            params.end_msc, params.preload_days);
  std::vector<domain::SessionCalendarEvent> calendar = co_await std::move(loading);

  emit_launch_progress(s, request_id, kMt5Target, "opening_chart", "Opening MT5 chart session");
  s.show_controller();

  SessionEngineStart start;
  start.persistent_session_id = session_id_text(params);
  start.engine_session_id = next_engine_session_id(s.wall_ms());
  // Balance and leverage come from the request after the resume and challenge overrides, so the
  // engine matches what the terminal was told.
  start.balance = request.starting_balance;
  start.leverage = request.leverage;
  start.conversion = std::move(conversion);
  start.calendar = std::move(calendar);
  start.terminal_session_id = static_cast<std::uint64_t>(ack.session_id);
  start.mode = engine::SessionMode::Mt5;
  emit_launch_progress(s, request_id, kMt5Target, "starting_engine", "Starting simulation engine");
  // If the engine does not start, the terminal's accepted session is withdrawn and the error is
  // traced.
  auto started = start_session_engine(s, std::move(start), params, preparation);
  if (!started) {
    common::spawn(withdraw_accepted_session(services, ack.session_id));
    co_return fail_traced(started.error());
  }

  s.trace("launch_ok", fmt::format("session_id={}", static_cast<std::uint64_t>(ack.session_id)));
  co_return fmt::format("Session active (id={}, status={})",
                        static_cast<std::uint64_t>(ack.session_id), ack.status);
}

}  // namespace velmora::launch
