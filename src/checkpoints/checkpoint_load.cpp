#include "checkpoints/checkpoint_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "checkpoints/checkpoint_dir.hpp"
#include "common/days.hpp"
#include "common/text.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"
#include "zelk_core/session_params.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
namespace core = zelk::core;

// Reads 1 to `max_digits` digits at `pos`.
std::optional<unsigned> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                                    std::size_t max_digits) {
  unsigned value = 0;
  std::size_t n = 0;
  while (pos < text.size() && n < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  return value;
}

struct ParsedDate {
  std::int64_t day = 0;
  std::optional<std::int64_t> minute_of_day;  // none for a bare date
};

std::optional<ParsedDate> parse_date_text(std::string_view text) {
  std::size_t pos = 0;
  const auto y = read_number(text, pos, 4, 4);
  if (!y || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto m = read_number(text, pos, 1, 2);
  if (!m || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto d = read_number(text, pos, 1, 2);
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > common::days_in_month(*y, *m)) return std::nullopt;
  ParsedDate out{common::days_from_civil(*y, *m, *d), std::nullopt};
  if (pos == text.size()) return out;
  if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
  ++pos;
  const auto hh = read_number(text, pos, 1, 2);
  if (!hh || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  const auto mm = read_number(text, pos, 1, 2);
  if (!mm || pos != text.size() || *hh > 23 || *mm > 59) return std::nullopt;
  out.minute_of_day = static_cast<std::int64_t>(*hh) * 60 + *mm;
  return out;
}

// One ordinary path component without separators or a drive colon.
bool is_plain_checkpoint_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "YYYY-MM-DD HH:MM" of a time, UTC, as the launch form writes it.
std::string date_and_minute(std::int64_t ms) {
  const std::int64_t minute = common::ms_of_day(ms) / 60'000;
  return fmt::format("{} {:02}:{:02}", common::format_date(common::day_of_ms(ms)), minute / 60,
                     minute % 60);
}

// The largest amount a double still holds to the cent (2^53 cents): no session reaches it,
// and past it the account's arithmetic would lose money on every deal.
constexpr double kMaxAccountAmount = 90'071'992'547'409.0;

bool plausible_amount(double v) {
  return std::isfinite(v) && std::fabs(v) <= kMaxAccountAmount;
}

bool positive_price(double v) {
  return std::isfinite(v) && v > 0.0;
}

std::string volume_refusal(std::string_view name, std::string_view row, std::uint64_t ticket,
                           double volume, const core::ConversionContext& instrument) {
  const double step = instrument.volume_step > 0.0 ? instrument.volume_step : 0.01;
  return fmt::format(
      "Checkpoint '{}' cannot be resumed: {} {} holds {} lots, which {} does not trade ({} to {} "
      "lots in steps of {}).",
      name, row, ticket, volume, instrument.symbol, instrument.volume_min, instrument.volume_max,
      step);
}

std::string price_refusal(std::string_view name, std::string_view row, std::uint64_t ticket,
                          std::string_view price) {
  return fmt::format("Checkpoint '{}' cannot be resumed: the {} of {} {} is not a positive price.",
                     name, price, row, ticket);
}

// Open positions and pending orders must be ones the instrument's order checks could have let
// through: a volume within its limits and on its step, and an open or trigger price that is
// positive and finite. (Their stop loss and take profit need no check here: the file's reader
// takes 0 and null for none and refuses any other level that is not a positive price.)
std::optional<std::string> rows_refusal(std::string_view name, const domain::StateFrame& frame,
                                        const core::ConversionContext& instrument) {
  for (const domain::VirtualPosition& p : frame.positions) {
    if (!core::volume_acceptable(instrument, p.volume)) {
      return volume_refusal(name, "position", p.ticket, p.volume, instrument);
    }
    if (!positive_price(p.open_price)) {
      return price_refusal(name, "position", p.ticket, "open price");
    }
  }
  for (const domain::VirtualPendingOrder& o : frame.pending_orders) {
    if (!core::volume_acceptable(instrument, o.volume)) {
      return volume_refusal(name, "pending order", o.ticket, o.volume, instrument);
    }
    if (!positive_price(o.trigger_price)) {
      return price_refusal(name, "pending order", o.ticket, "trigger price");
    }
  }
  return std::nullopt;
}

// The session hands out tickets from a counter above every ticket of the checkpoint (and never
// below its saved counter) up to the largest ticket an account hands out, and each open position
// and pending order may need one more for the deal that closes it. A file holding a ticket past
// that largest one, or whose tickets and counter stand so near it that those closes would not
// each get a ticket of their own, is refused.
std::optional<std::string> tickets_refusal(std::string_view name, const domain::StateFrame& frame) {
  std::uint64_t highest = 0;
  for (const auto& p : frame.positions) highest = std::max(highest, p.ticket);
  for (const auto& o : frame.pending_orders) highest = std::max(highest, o.ticket);
  for (const auto& d : frame.deals.items()) highest = std::max(highest, d.ticket);
  const std::uint64_t closes =
      std::uint64_t{frame.positions.size()} + std::uint64_t{frame.pending_orders.size()};
  if (highest > core::kLastTicket) {
    return fmt::format(
        "Checkpoint '{}' cannot be resumed: it holds ticket {}, above the largest ticket a "
        "session hands out ({}).",
        name, highest, core::kLastTicket);
  }
  const std::uint64_t counter = std::max({core::kFirstTicket, frame.next_ticket_seq, highest + 1});
  if (const std::uint64_t left = core::tickets_left(counter); left < closes) {
    return fmt::format(
        "Checkpoint '{}' cannot be resumed: its tickets leave {} unused, too few to close its {} "
        "open positions and pending orders under tickets of their own.",
        name, left, closes);
  }
  return std::nullopt;
}

// What a checkpoint brings to the session must be something a launch could have produced: a
// clock inside the window that will replay it, the starting balance and leverage within the
// launch limits, account amounts the arithmetic can carry, open positions and pending orders the
// launch symbol's instrument could have taken, and tickets that leave room for their closes. A
// hand-edited file that breaks one is refused here rather than traded on.
std::optional<std::string> resume_refusal(std::string_view name, const domain::StateFrame& frame,
                                          std::int64_t start_msc, std::int64_t end_msc,
                                          const core::ConversionContext& instrument) {
  if (frame.sim_time_msc < start_msc || frame.sim_time_msc > end_msc) {
    return fmt::format(
        "Checkpoint '{}' was saved at {} UTC, outside the replay window {} to {}. Choose a "
        "window that contains it.",
        name, date_and_minute(frame.sim_time_msc), date_and_minute(start_msc),
        date_and_minute(end_msc));
  }
  const domain::VirtualAccount& a = frame.account;
  const bool balance_ok = std::isfinite(a.initial_balance) &&
                          a.initial_balance >= core::kMinStartingBalance &&
                          a.initial_balance <= core::kMaxStartingBalance;
  const bool leverage_ok = a.leverage >= core::kMinLeverage && a.leverage <= core::kMaxLeverage;
  if (!balance_ok || !leverage_ok) {
    return fmt::format(
        "Checkpoint '{}' cannot be resumed: its starting balance or leverage lies outside the "
        "launch limits (${} to ${}, 1:{} to 1:{}).",
        name, core::format_dollars(core::kMinStartingBalance),
        core::format_dollars(core::kMaxStartingBalance), core::kMinLeverage, core::kMaxLeverage);
  }
  for (const double v : {a.balance, a.equity, a.margin, a.free_margin, a.floating_pnl, a.total_pnl,
                         a.commission_paid, a.swap_paid}) {
    if (!plausible_amount(v)) {
      return fmt::format(
          "Checkpoint '{}' cannot be resumed: its account holds amounts no session can reach.",
          name);
    }
  }
  if (auto refused = rows_refusal(name, frame, instrument)) return refused;
  return tickets_refusal(name, frame);
}

}  // namespace

std::string newer_schema_text(std::uint32_t schema_version) {
  return fmt::format(
      "Written by a newer version of Zelk (checkpoint schema {}; this build reads up to {}).",
      schema_version, domain::kStateFrameSchemaVersion);
}

std::expected<std::int64_t, std::string> parse_replay_date(std::string_view text,
                                                           bool start_of_day) {
  std::string cleaned(common::trim(text));
  for (char& c : cleaned) {
    if (c == '.') c = '-';
  }
  const auto parsed = parse_date_text(cleaned);
  if (!parsed) {
    return std::unexpected(
        fmt::format("invalid date '{}': expected YYYY-MM-DD or YYYY-MM-DD HH:MM", text));
  }
  const std::int64_t day_start = parsed->day * common::kMsPerDay;
  if (parsed->minute_of_day) return day_start + *parsed->minute_of_day * 60'000;
  return start_of_day ? day_start : day_start + common::kMsPerDay - 1;
}

std::expected<domain::StateFrame, std::string> load_checkpoint_by_name(
    const fs::path& folder, std::string_view name, std::string_view launch_symbol) {
  const std::string_view trimmed = common::trim(name);
  if (!is_plain_checkpoint_name(trimmed)) {
    return std::unexpected(std::string("Invalid checkpoint name."));
  }
  const std::string file_name =
      ends_with(trimmed, ".json") ? std::string(trimmed) : fmt::format("{}.json", trimmed);
  const fs::path path = folder / file_name;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  auto resolved = exists && !ec ? resolve_in_checkpoints_folder(folder, path)
                                : std::expected<fs::path, std::string>(std::unexpected(""));
  if (!resolved) {
    return std::unexpected(
        fmt::format("Checkpoint '{}' was not found. It may have been moved or deleted.", trimmed));
  }
  // Read through the resolved path: a link swapped in after the check is not followed out.
  auto bytes = read_checkpoint_bytes(*resolved);
  if (!bytes) {
    return std::unexpected(
        fmt::format("Checkpoint '{}' could not be read: {}.", trimmed, bytes.error().text));
  }
  auto frame = domain::read_state_frame(*bytes);
  if (!frame) {
    return std::unexpected(fmt::format(
        "Checkpoint '{}' is damaged or was saved by an incompatible version.", trimmed));
  }
  if (frame->schema_version > domain::kStateFrameSchemaVersion) {
    return std::unexpected(newer_schema_text(frame->schema_version));
  }
  const std::string_view saved_symbol = common::trim(frame->symbol);
  const std::string_view wanted_symbol = common::trim(launch_symbol);
  if (!saved_symbol.empty() && !common::iequals_ascii(saved_symbol, wanted_symbol)) {
    return std::unexpected(fmt::format("Checkpoint '{}' was saved on {}; the launch symbol is {}.",
                                       trimmed, saved_symbol, wanted_symbol));
  }
  return std::move(*frame);
}

std::expected<SessionStartPlan, std::string> check_checkpoint_resume(
    const ResumeRequest& request, const WorkspaceDirFn& workspace_dir) {
  SessionStartPlan plan;
  auto start = parse_replay_date(request.start_date, true);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_replay_date(request.end_date, false);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end <= *start) {
    return std::unexpected(fmt::format("end_date {} must be after start_date {}", request.end_date,
                                       request.start_date));
  }
  plan.start_msc = *start;
  plan.end_msc = *end;

  plan.symbol = core::normalize_symbol(request.symbol);
  if (plan.symbol.empty()) return std::unexpected(std::string("symbol must not be empty"));

  if (request.resume_checkpoint && !common::is_blank(*request.resume_checkpoint)) {
    std::optional<std::string> workspace;
    if (workspace_dir) {
      if (auto dir = workspace_dir()) workspace = std::move(*dir);
    }
    const fs::path folder = fs::path(workspace.value_or(".")) / kCheckpointsFolderName;
    auto frame =
        load_checkpoint_by_name(folder, common::trim(*request.resume_checkpoint), plan.symbol);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // The instrument the launch trades: its catalogue row, as the launch's preparation takes it.
    const core::ConversionContext instrument =
        core::conversion_context_new(core::fallback_instrument(plan.symbol), {}, {});
    if (auto refused = resume_refusal(common::trim(*request.resume_checkpoint), *frame,
                                      plan.start_msc, plan.end_msc, instrument)) {
      return std::unexpected(std::move(*refused));
    }
    plan.resume_frame = std::move(*frame);
  }

  if (request.challenge_id && !common::is_blank(*request.challenge_id)) {
    const core::ChallengeRuleSet* rule_set =
        core::find_challenge_rule_set(common::trim(*request.challenge_id));
    if (rule_set == nullptr) return std::unexpected(std::string("Unknown challenge rule set."));
    if (plan.resume_frame) {
      return std::unexpected(std::string(
          "A challenge starts a fresh session. Choose None to resume this checkpoint."));
    }
    auto params =
        core::validate_session_params(rule_set->initial_balance, rule_set->leverage, std::nullopt);
    if (!params) return std::unexpected(std::move(params.error().message));
    const auto issues = core::check_challenge_window(*rule_set, plan.start_msc, plan.end_msc);
    if (!issues.empty()) return std::unexpected(issues.front().message);
    plan.challenge = core::challenge_state_new(*rule_set, plan.start_msc);
    plan.challenge_balance = rule_set->initial_balance;
    plan.challenge_leverage = rule_set->leverage;
  } else if (plan.resume_frame && plan.resume_frame->challenge) {
    const auto attached = core::challenge_rule_set_of(*plan.resume_frame->challenge);
    if (!attached && plan.resume_frame->challenge->status == domain::ChallengeStatus::Active) {
      return std::unexpected(std::string(
          "This checkpoint's challenge cannot be resumed in this build: its rule set is no "
          "longer available."));
    }
  }
  plan.challenge_id = request.challenge_id;

  if (plan.symbol.size() > kMaxLaunchSymbolBytes) {
    return std::unexpected(fmt::format("symbol '{}' is too long", common::trim(request.symbol)));
  }

  const bool brings_account = plan.resume_frame.has_value() || plan.challenge.has_value();
  auto params = core::validate_session_params_args(brings_account, request.starting_balance,
                                                   request.leverage, request.preload_days);
  if (!params) {
    return std::unexpected(fmt::format("Session launch blocked: {}", params.error().message));
  }
  plan.starting_balance = params->starting_balance;
  plan.leverage = params->leverage;
  plan.preload_days = params->lookback_days;
  return plan;
}

}  // namespace velmora::checkpoints
