#include "launch/resume_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/days.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"
#include "zelk_core/session_params.hpp"

namespace velmora::launch {

namespace core = zelk::core;

namespace {

// Reads 1 to `max` ASCII digits at `at`; none when there is no digit there.
std::optional<unsigned> read_number(std::string_view s, std::size_t& at, std::size_t max) {
  std::size_t n = 0;
  unsigned value = 0;
  while (at < s.size() && n < max && s[at] >= '0' && s[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[at] - '0');
    ++at;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

bool expect(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

struct ReplayDate {
  std::int64_t day = 0;
  std::optional<std::int64_t> ms_of_day;  // none: a date without a time
};

// "Y-m-d" with an optional " H:M" or "TH:M"; the whole text must be used.
std::optional<ReplayDate> read_replay_date(std::string_view s) {
  std::size_t at = 0;
  const auto year = read_number(s, at, 4);
  if (!year || !expect(s, at, '-')) return std::nullopt;
  const auto month = read_number(s, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(s, at, '-')) return std::nullopt;
  const auto day = read_number(s, at, 2);
  if (!day || *day < 1 || *day > common::days_in_month(*year, *month)) return std::nullopt;
  ReplayDate out{common::days_from_civil(*year, *month, *day), std::nullopt};
  if (at == s.size()) return out;
  if (s[at] != ' ' && s[at] != 'T') return std::nullopt;
  ++at;
  const auto hour = read_number(s, at, 2);
  if (!hour || *hour > 23 || !expect(s, at, ':')) return std::nullopt;
  const auto minute = read_number(s, at, 2);
  if (!minute || *minute > 59 || at != s.size()) return std::nullopt;
  out.ms_of_day = std::int64_t{*hour} * 3'600'000 + std::int64_t{*minute} * 60'000;
  return out;
}

bool given(const std::optional<std::string>& text) {
  return text.has_value() && !common::is_blank(*text);
}

}  // namespace

std::expected<std::int64_t, std::string> parse_replay_date(std::string_view text,
                                                           bool start_of_day) {
  std::string s(common::trim(text));
  std::replace(s.begin(), s.end(), '.', '-');
  const auto date = read_replay_date(s);
  if (!date) {
    return std::unexpected(
        fmt::format("invalid date '{}': expected YYYY-MM-DD or YYYY-MM-DD HH:MM", text));
  }
  const std::int64_t midnight = date->day * common::kMsPerDay;
  if (date->ms_of_day) return midnight + *date->ms_of_day;
  return start_of_day ? midnight : midnight + common::kMsPerDay - 1;
}

std::expected<domain::StateFrame, std::string> load_checkpoint_by_name(
    const std::filesystem::path& /*folder*/, std::string_view /*name*/,
    std::string_view /*launch_symbol*/) {
  return std::unexpected(std::string(kResumeNotAvailable));
}

std::expected<LaunchParameters, std::string> check_checkpoint_resume(
    const LaunchArguments& args,
    const std::function<std::expected<std::string, std::string>()>& workspace_dir) {
  const auto start = parse_replay_date(args.start_date, true);
  if (!start) return std::unexpected(start.error());
  const auto end = parse_replay_date(args.end_date, false);
  if (!end) return std::unexpected(end.error());
  if (*end <= *start) {
    return std::unexpected(
        fmt::format("end_date {} must be after start_date {}", args.end_date, args.start_date));
  }

  const std::string_view trimmed_symbol = common::trim(args.symbol);
  LaunchParameters p;
  p.symbol = common::to_upper_unicode(trimmed_symbol);
  p.start_msc = *start;
  p.end_msc = *end;
  if (p.symbol.empty()) return std::unexpected(std::string("symbol must not be empty"));

  if (given(args.resume_checkpoint)) {
    std::filesystem::path base = ".";
    if (workspace_dir) {
      if (auto dir = workspace_dir()) base = *dir;
    }
    auto frame = load_checkpoint_by_name(base / "checkpoints",
                                         common::trim(*args.resume_checkpoint), p.symbol);
    if (!frame) return std::unexpected(std::move(frame.error()));
    p.resume_frame = std::move(*frame);
  }

  if (given(args.challenge_id)) {
    const core::ChallengeRuleSet* rule_set =
        core::find_challenge_rule_set(common::trim(*args.challenge_id));
    if (rule_set == nullptr) return std::unexpected(std::string("Unknown challenge rule set."));
    if (p.resume_frame) {
      return std::unexpected(std::string(
          "A challenge starts a fresh session. Choose None to resume this checkpoint."));
    }
    const auto params =
        core::validate_session_params(rule_set->initial_balance, rule_set->leverage, std::nullopt);
    if (!params) return std::unexpected(params.error().message);
    const auto issues = core::check_challenge_window(*rule_set, p.start_msc, p.end_msc);
    if (!issues.empty()) return std::unexpected(issues.front().message);
    p.challenge =
        core::AttachedChallenge{core::challenge_state_new(*rule_set, p.start_msc), rule_set};
    p.challenge_balance = params->starting_balance;
    p.challenge_leverage = static_cast<std::int32_t>(params->leverage);
  }
  p.challenge_id = args.challenge_id;

  if (!given(args.challenge_id) && p.resume_frame && p.resume_frame->challenge) {
    const auto rebuilt = core::challenge_rule_set_of(*p.resume_frame->challenge);
    if (!rebuilt && p.resume_frame->challenge->status == domain::ChallengeStatus::Active) {
      return std::unexpected(
          std::string("This checkpoint's challenge cannot be resumed in this build: its rule set "
                      "is no longer available."));
    }
  }

  if (p.symbol.size() > 32) {
    return std::unexpected(fmt::format("symbol '{}' is too long", trimmed_symbol));
  }

  // A leverage below zero cannot be a u32; it is refused like any leverage below 1.
  std::optional<std::uint32_t> leverage;
  if (args.leverage) leverage = static_cast<std::uint32_t>(std::max(*args.leverage, 0));
  const auto params =
      core::validate_session_params_args(p.resume_frame.has_value() || p.challenge.has_value(),
                                         args.starting_balance, leverage, args.preload_days);
  if (!params) return std::unexpected("Session launch blocked: " + params.error().message);
  p.balance = params->starting_balance;
  p.leverage = static_cast<std::int32_t>(params->leverage);
  p.preload_days = std::max(params->lookback_days, 0);
  return p;
}

}  // namespace velmora::launch
