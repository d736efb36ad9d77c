/*
 * Implements the session commands as dispatcher handlers. Each asynchronous handler parses its
 * arguments and reads the engine generation on the calling thread, then spawns a coroutine wrapped
 * by answering(). dispatch_engine_action checks window and mode permission before sending an
 * intent. A ConcludeSession intent also tears the session down through end_session_state and, for
 * an MT5 session, sends STOP to the terminal. send_sim_command handles a STOP the other way round:
 * it concludes the engine, sends the pipe command, and tears down only after the send succeeded.
 * The query handlers read engine frames, the terminal state cell or the challenge rule sets and
 * write JSON.
 */
#include "shell/session_commands.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/days.hpp"
#include "common/json/writer.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "domain/intent_results.hpp"
#include "domain/state_frame.hpp"
#include "engine/requests.hpp"
#include "host/window_names.hpp"
#include "link/link_cells.hpp"
#include "link/outbound.hpp"
#include "link/wire_state_json.hpp"
#include "shell/session_cells.hpp"
#include "shell/trace.hpp"
#include "zelk_core/challenge.hpp"

namespace velmora::shell {

namespace {

using domain::IntentOrigin;
using domain::SimIntent;
using domain::SimIntentResult;
using Services = std::shared_ptr<const SessionServices>;

// The wire id of STOP. send_sim_command compares incoming ids with it, and a conclusion sends it
// to the terminal.
constexpr std::int32_t kStopCommand = static_cast<std::int32_t>(protocol::SimCommand::Stop);

// Runs a command's body as a task; a failure escaping it is reported and still answers the call.
common::Task<void> answering(host::Reply reply, std::string command, common::Task<void> body) {
  // A body that finishes normally has already answered its call. Only an escaping exception makes
  // this wrapper answer, with text such as "command send_sim_command failed: <message>".
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string message = common::exception_message(failure);
    common::report_panic(message);
    reply.reject(fmt::format("command {} failed: {}", command, message));
  }
}

// The reply and command name are taken by value into the wrapper, so the task does not depend on
// the invocation after the handler returns.
void run_as_task(CommandInvocation& c, common::Task<void> body) {
  common::spawn(answering(c.reply, c.command, std::move(body)));
}

// The text is encoded as a JSON string literal, so the caller receives a JSON string rather than
// bare text.
bool resolve_text(const host::Reply& reply, std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return reply.resolve_json(std::move(out));
}

// An answer made without the engine: the intent's ids, zero counters, the refusal.
SimIntentResult refusal_of(const SimIntent& intent, std::string_view reason) {
  // Fields not set here keep their defaults, which gives the zero counters of a refusal.
  SimIntentResult r;
  r.client_request_id = intent.client_request_id;
  r.origin = intent.origin;
  r.session_id = intent.target_session_id;
  r.outcome = domain::outcomes::Rejected{std::string(reason)};
  return r;
}

// Whether the engine carried out a conclusion, so that the session may be ended. A refusal
// (a full queue, a conclusion aimed at another session) leaves the session running, and the
// caller sees the refusal. A request the engine dropped unanswered means its loop has ended:
// the session is over either way.
bool engine_concluded(const SimIntentResult& result) {
  // Rejected with reason "EngineDropped" gives true. Any other Rejected gives false, Failed gives
  // false, and every other outcome gives true.
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&result.outcome);
  if (rejected != nullptr) return rejected->reason == "EngineDropped";
  return !std::holds_alternative<domain::outcomes::Failed>(result.outcome);
}

domain::SimIntent conclude_intent(IntentOrigin origin) {
  domain::SimIntent intent;
  intent.origin = origin;
  intent.action = domain::actions::ConcludeSession{};
  return intent;
}

// ---- dispatch_engine_action ----

common::Task<void> dispatch_engine_action(host::Reply reply, std::string label, SimIntent intent,
                                          std::uint64_t generation, Services s) {
  // Without an engine there is nothing to steer, so the call is rejected with the standby text,
  // not answered with a result.
  auto handles = engine::clone_engine_handles();
  if (!handles) {
    reply.reject(kEngineStandbyText);
    co_return;
  }
  // The window check comes before the mode check. Both refusals are answered as ordinary intent
  // results, not as rejected calls.
  if (!origin_permitted_for_window(label, intent.origin)) {
    reply.resolve_json(domain::write_sim_intent_result(refusal_of(intent, kOriginNotForWindow)));
    co_return;
  }
  if (!origin_may_steer(handles->session_mode(), intent.origin)) {
    reply.resolve_json(domain::write_sim_intent_result(refusal_of(intent, kCrossModeDenied)));
    co_return;
  }
  // Only the request sender is kept across the wait; the cloned handles are dropped before the
  // first co_await.
  auto requests = handles->request_sender();
  handles.reset();
  // Every intent except ConcludeSession is forwarded, and the engine's answer is returned as it
  // is.
  if (!std::holds_alternative<domain::actions::ConcludeSession>(intent.action)) {
    const SimIntentResult result =
        co_await engine::send_engine_request(std::move(intent), std::move(requests));
    reply.resolve_json(domain::write_sim_intent_result(result));
    co_return;
  }

  s->trace("conclude_begin",
           fmt::format("path=dispatch_engine_action engine_generation={}", generation));
  // Taken before the engine acts: the session to stop, and whether it is an MT5 session.
  const std::uint64_t session_id = active_session_id();
  const bool mt5_session = !chart_session_active();
  const SimIntentResult result =
      co_await engine::send_engine_request(std::move(intent), std::move(requests));
  // The && short-circuits, so a refusal never ends the session. applied is false when a racing
  // teardown or a newer session won the generation check.
  const bool applied = engine_concluded(result) && end_session_state(generation);
  // STOP goes to the terminal only for an MT5 session whose id was known before the conclusion and
  // while the link is up.
  if (applied && mt5_session && session_id != 0 && link::terminal_link_connected().load()) {
    if (common::Sender<protocol::PipeCommand>* sender = s->command_sender()) {
      protocol::PipeCommand stop;
      stop.session_id = session_id;
      stop.cmd = kStopCommand;
      // The session has ended here whatever the terminal does; a terminal that does not read
      // is not waited for beyond the send limit.
      auto copy = *sender;
      (void)co_await copy.send_for(stop, s->command_send_timeout);
    }
  }
  s->trace("conclude_teardown", fmt::format("applied={}", applied));
  // The caller receives the engine's own result even when the teardown did not apply.
  reply.resolve_json(domain::write_sim_intent_result(result));
}

// ---- send_sim_command ----

struct SimCommandArgs {
  std::int32_t cmd = 0;
  std::optional<double> param1;
  std::optional<double> param2;
  std::optional<std::uint64_t> ticket;
  std::optional<std::int32_t> auto_sl_points;
  std::optional<std::int32_t> auto_tp_points;
};

// Fields are read in a fixed order: cmd, param1, param2, ticket, autoSlPoints, autoTpPoints. The
// first bad field's error is returned and the rest are not read.
std::expected<SimCommandArgs, std::string> read_sim_command_args(const CommandArgs& args) {
  SimCommandArgs out;
  auto cmd = args.required<std::int32_t>("cmd");
  if (!cmd) return std::unexpected(cmd.error());
  out.cmd = *cmd;
  auto p1 = args.optional<double>("param1");
  if (!p1) return std::unexpected(p1.error());
  out.param1 = *p1;
  auto p2 = args.optional<double>("param2");
  if (!p2) return std::unexpected(p2.error());
  out.param2 = *p2;
  auto ticket = args.optional<std::uint64_t>("ticket");
  if (!ticket) return std::unexpected(ticket.error());
  out.ticket = *ticket;
  auto sl = args.optional<std::int32_t>("autoSlPoints");
  if (!sl) return std::unexpected(sl.error());
  out.auto_sl_points = *sl;
  auto tp = args.optional<std::int32_t>("autoTpPoints");
  if (!tp) return std::unexpected(tp.error());
  out.auto_tp_points = *tp;
  return out;
}

// "None", or "Some(" the value ")" with the value's decimal digits ("Some(1.0)").
std::string optional_param_text(const std::optional<double>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", json::f64_decimal_text(*v));
}

// The terminal's session: the learnt one, else the one the latest terminal state carries, which
// is then learnt; 0 when neither is known.
std::uint64_t terminal_session_id() {
  if (const std::uint64_t id = current_session_id().load(); id != 0) return id;
  std::uint64_t id = active_session_id();
  if (id == 0) {
    auto state = link::latest_terminal_state().lock();
    if (!state.poisoned() && state->has_value()) id = (*state)->session_id;
  }
  // Once learnt, the id is returned by the first check on the next call.
  if (id != 0) (void)link::learn_terminal_session_id(id);
  return id;
}

// The packer takes 64-bit values. An absent value stays absent, so "not set" is not turned into 0.
std::optional<std::int64_t> widened(const std::optional<std::int32_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}

common::Task<void> send_sim_command(host::Reply reply, SimCommandArgs args,
                                    std::uint64_t generation, Services s) {
  // Checks run in order: id, chart flag, engine mode, link, session. The first one that fails
  // answers, for example cmd 0 gives "invalid command id: 0".
  if (args.cmd <= 0) {
    reply.reject(fmt::format("invalid command id: {}", args.cmd));
    co_return;
  }
  if (chart_session_active()) {
    reply.reject(kChartSessionRefusal);
    co_return;
  }
  // The chart flag and the engine's recorded mode are both consulted, and either one marking a
  // chart session refuses the pipe command.
  if (auto handles = engine::clone_engine_handles();
      handles && handles->session_mode() == engine::SessionMode::Chart) {
    reply.reject(kChartSessionRefusal);
    co_return;
  }
  if (!link::terminal_link_connected().load()) {
    reply.reject(kNotConnectedText);
    co_return;
  }
  const std::uint64_t session_id = terminal_session_id();
  if (session_id == 0) {
    reply.reject(kNoSessionText);
    co_return;
  }
  // The CMD_RECV line shows absent parameters as None. The later IPC OUT line shows the values
  // actually sent, where an absent parameter is 0.
  s->error_line(fmt::format("[CMD_RECV] cmd={} session_id={} p1={} p2={}", args.cmd, session_id,
                            optional_param_text(args.param1), optional_param_text(args.param2)));

  protocol::PipeCommand command;
  command.session_id = session_id;
  command.cmd = args.cmd;
  command.auto_points =
      protocol::pack_auto_points(widened(args.auto_sl_points), widened(args.auto_tp_points));
  // An absent ticket or parameter goes out as 0.
  command.ticket = args.ticket.value_or(0);
  command.param1 = args.param1.value_or(0.0);
  command.param2 = args.param2.value_or(0.0);

  // If the pipe server has not published a channel yet, the call counts as not connected.
  common::Sender<protocol::PipeCommand>* published = s->command_sender();
  if (published == nullptr) {
    reply.reject(kNotConnectedText);
    co_return;
  }
  s->error_line(fmt::format("[IPC OUT] ts={} cmd={} session_id={} p1={} p2={}", s->now_ms(),
                            args.cmd, session_id, command.param1, command.param2));

  // For STOP the engine is concluded before the terminal is told. If no engine is running, the
  // STOP is still sent.
  const bool stop = args.cmd == kStopCommand;
  if (stop) {
    if (auto handles = engine::clone_engine_handles()) {
      auto requests = handles->request_sender();
      handles.reset();
      // Whatever the engine answers, the terminal is told to stop below.
      SimIntent conclude = conclude_intent(IntentOrigin::Helmdeck);
      (void)co_await engine::send_engine_request(std::move(conclude), std::move(requests));
    }
  }

  auto sender = *published;
  // A timeout means the terminal is not reading its 128-slot channel and maps to the "not taking
  // commands" text. Any other send failure uses the channel's own text.
  const auto sent = co_await sender.send_for(command, s->command_send_timeout);
  if (!sent) {
    // The session cells stay as they were: a STOP sent again concludes again and retries.
    reply.reject(sent.error() == common::SendFailure::TimedOut
                     ? std::string(kCommandsNotReadText)
                     : std::string(common::send_failure_text(sent.error())));
    co_return;
  }

  // The teardown uses the generation read when the call arrived, so a session started while the
  // send was waiting is not ended.
  if (stop) {
    s->trace("conclude_begin",
             fmt::format("path=send_sim_command engine_generation={}", generation));
    const bool applied = end_session_state(generation);
    s->trace("conclude_teardown", fmt::format("applied={}", applied));
  }
  resolve_text(reply, fmt::format("command {} dispatched", args.cmd));
}

// ---- state queries ----

common::Task<void> get_domain_state(host::Reply reply) {
  // Both "no engine" and "the engine gave no frame" answer JSON null.
  auto handles = engine::clone_engine_handles();
  if (!handles) {
    reply.resolve_json("null");
    co_return;
  }
  const std::optional<engine::EngineFrame> frame =
      co_await engine::query_engine_state(std::move(handles));
  reply.resolve_json(frame ? domain::write_state_frame(*frame) : std::string("null"));
}

// A poisoned symbol lock counts as no symbol here, so the session info is still answered.
std::optional<std::string> session_symbol() {
  auto symbol = active_session_symbol();
  if (!symbol) return std::nullopt;
  return *symbol;
}

// Keys are always written in the same order, for example
// {"active":false,"mode":null,"session_id":0,"symbol":null}.
std::string session_info_json(bool active, std::optional<std::string_view> mode,
                              std::uint64_t session_id, const std::optional<std::string>& symbol) {
  json::Writer w;
  w.begin_object();
  w.plain_key("active");
  w.bool_value(active);
  w.plain_key("mode");
  if (mode) {
    w.string_value(*mode);
  } else {
    w.null_value();
  }
  w.plain_key("session_id");
  w.u64_value(session_id);
  w.plain_key("symbol");
  if (symbol) {
    w.string_value(*symbol);
  } else {
    w.null_value();
  }
  w.end_object();
  return w.take();
}

common::Task<void> get_active_session_info(host::Reply reply) {
  auto handles = engine::clone_engine_handles();
  if (!handles) {
    const std::uint64_t id = active_session_id();
    // Without an engine, a session is reported only when an id is known and the terminal link is
    // connected.
    if (id == 0 || !link::terminal_link_connected().load()) {
      reply.resolve_json(session_info_json(false, std::nullopt, 0, std::nullopt));
    } else {
      // The terminal runs an MT5 session that has no engine in this program.
      reply.resolve_json(session_info_json(true, "mt5", id, session_symbol()));
    }
    co_return;
  }
  std::string_view mode;
  switch (handles->session_mode()) {
    case engine::SessionMode::Mt5:
      mode = "mt5";
      break;
    case engine::SessionMode::Chart:
      mode = "chart";
      break;
    // For a mode that was never recorded, the chart flag decides the reported mode.
    default:
      mode = chart_session_active() ? "chart" : "mt5";
  }
  const std::optional<engine::EngineFrame> frame =
      co_await engine::query_engine_state(std::move(handles));
  std::uint64_t session_id = 0;
  std::optional<std::string> symbol;
  // The frame's session id and symbol come first. An empty frame symbol, or a missing frame, falls
  // back to the symbol cell.
  if (frame) {
    session_id = frame->session_id;
    if (!frame->symbol.empty()) symbol = frame->symbol;
  } else {
    session_id = active_session_id();
  }
  if (!symbol) symbol = session_symbol();
  reply.resolve_json(session_info_json(true, mode, session_id, symbol));
}

// This handler runs on the calling thread. The state is copied under the lock and written to JSON
// after the lock is released.
bool get_sim_state(CommandInvocation& c) {
  std::optional<protocol::SimWireState> state;
  {
    auto cell = link::latest_terminal_state().lock();
    if (cell.poisoned()) return c.reply.reject(common::kPoisonedLockText);
    state = *cell;
  }
  return c.reply.resolve_json(state ? link::write_wire_state(*state) : std::string("null"));
}

// ---- challenge rule sets ----

std::string rule_sets_json() {
  json::Writer w;
  w.begin_array();
  // Each rule set is wrapped as {"info":{...}}, with its fields written in this order.
  for (const zelk::core::ChallengeRuleSet& r : zelk::core::challenge_rule_sets()) {
    w.begin_object();
    w.plain_key("info");
    w.begin_object();
    w.plain_key("id");
    w.string_value(r.id);
    w.plain_key("version");
    w.u64_value(r.version);
    w.plain_key("name");
    w.string_value(r.name);
    w.plain_key("firm_label");
    w.string_value(r.firm_label);
    w.plain_key("verification");
    w.string_value(r.verification);
    w.plain_key("initial_balance");
    w.f64_value(r.initial_balance);
    w.plain_key("leverage");
    w.u64_value(r.leverage);
    w.plain_key("profit_target_pct");
    w.f64_value(r.profit_target_pct);
    w.plain_key("daily_loss_pct");
    w.f64_value(r.daily_loss_pct);
    w.plain_key("total_loss_pct");
    w.f64_value(r.total_loss_pct);
    w.plain_key("min_trading_days");
    w.u64_value(r.min_trading_days);
    w.plain_key("pass_requires_flat");
    w.bool_value(r.pass_requires_flat);
    w.plain_key("daily_rule_label");
    w.string_value(r.daily_rule_label);
    w.plain_key("total_rule_label");
    w.string_value(r.total_rule_label);
    w.plain_key("day_reset_label");
    w.string_value(r.day_reset_label);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

bool preflight_challenge(CommandInvocation& c) {
  const CommandArgs args = args_of(c);
  auto id = args.required<std::string>("challengeId");
  if (!id) return c.reply.reject(id.error());
  auto start = args.required<std::int64_t>("startMsc");
  if (!start) return c.reply.reject(start.error());
  auto end = args.required<std::int64_t>("endMsc");
  if (!end) return c.reply.reject(end.error());

  // Blanks around the id are forgiven; its letter case is not.
  const std::string_view wanted = common::trim(*id);
  const zelk::core::ChallengeRuleSet* rule_set = nullptr;
  // The loop does not stop at the first match, so when ids repeat, the last matching rule set is
  // used.
  for (const zelk::core::ChallengeRuleSet& r : zelk::core::challenge_rule_sets()) {
    if (r.id == wanted) rule_set = &r;
  }
  if (rule_set == nullptr) return c.reply.reject(kUnknownRuleSetText);

  const auto issues = zelk::core::check_challenge_window(*rule_set, *start, *end);
  json::Writer w;
  w.begin_object();
  w.plain_key("ok");
  // "ok" is true exactly when the window check found no issues. Each issue is listed with its code
  // and message.
  w.bool_value(issues.empty());
  w.plain_key("issues");
  w.begin_array();
  for (const zelk::core::ChallengeWindowIssue& issue : issues) {
    w.begin_object();
    w.plain_key("code");
    w.string_value(zelk::core::challenge_window_issue_code(issue.kind));
    w.plain_key("message");
    w.string_value(issue.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return c.reply.resolve_json(w.take());
}

}  // namespace

// command_send_timeout keeps its default of 5 s. command_sender returns the link's published
// sender, or null before publication.
SessionServices default_session_services() {
  SessionServices s;
  s.trace = [](std::string_view event, std::string_view detail) { trace_event(event, detail); };
  s.error_line = [](std::string_view line) { std::cerr << line << std::endl; };
  s.command_sender = [] { return link::command_sender().get(); };
  s.now_ms = common::now_utc_ms;
  return s;
}

// A window label not listed here permits no origin at all.
bool origin_permitted_for_window(std::string_view label, domain::IntentOrigin origin) {
  if (label == host::kControllerWindow) return origin == IntentOrigin::Helmdeck;
  if (label == host::kChartWindow) return origin == IntentOrigin::Chart;
  if (label == host::kMainWindow) {
    return origin == IntentOrigin::Helmdeck || origin == IntentOrigin::Chart;
  }
  return false;
}

// In an Mt5 session every origin except Chart may steer. In a Chart session every origin except
// Helmdeck and Mt5Terminal may steer. A mode matching neither case lets every origin through.
bool origin_may_steer(engine::SessionMode mode, domain::IntentOrigin origin) {
  switch (mode) {
    case engine::SessionMode::Mt5:
      return origin != IntentOrigin::Chart;
    case engine::SessionMode::Chart:
      return origin != IntentOrigin::Helmdeck && origin != IntentOrigin::Mt5Terminal;
  }
  return true;
}

void register_session_commands(Dispatcher& d, SessionServices services) {
  // The services are shared by every handler and every spawned task, so they outlive this
  // registration call.
  const auto s = std::make_shared<const SessionServices>(std::move(services));

  d.set_handler("dispatch_engine_action", [s](CommandInvocation& c) {
    auto intent = args_of(c).required_record<SimIntent>("intent", domain::read_sim_intent);
    if (!intent) return c.reply.reject(intent.error());
    // The generation is read when the call arrives, before the task runs. A later teardown then
    // acts only on the session that was current at that moment.
    const std::uint64_t generation = engine::engine_generation();
    run_as_task(c, dispatch_engine_action(c.reply, c.label, std::move(*intent), generation, s));
    return true;
  });
  d.set_handler("send_sim_command", [s](CommandInvocation& c) {
    auto args = read_sim_command_args(args_of(c));
    if (!args) return c.reply.reject(args.error());
    const std::uint64_t generation = engine::engine_generation();
    run_as_task(c, send_sim_command(c.reply, std::move(*args), generation, s));
    return true;
  });
  d.set_handler("get_domain_state", [](CommandInvocation& c) {
    run_as_task(c, get_domain_state(c.reply));
    return true;
  });
  // get_sim_state and preflight_challenge answer on the calling thread without spawning a task.
  d.set_handler("get_sim_state", get_sim_state);
  d.set_handler("get_active_session_info", [](CommandInvocation& c) {
    run_as_task(c, get_active_session_info(c.reply));
    return true;
  });
  d.set_handler("list_challenge_rule_sets",
                [](CommandInvocation& c) { return c.reply.resolve_json(rule_sets_json()); });
  d.set_handler("preflight_challenge", preflight_challenge);
}

}  // namespace velmora::shell
