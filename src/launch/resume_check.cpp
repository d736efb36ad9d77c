/*
 * Adapts the launch arguments to the checkpoint loader's request, runs the loader's checks, and
 * copies the resulting plan into the launch parameters. When the plan carries a challenge, it also
 * attaches that challenge's rule set. The loader decides the order of the checks and the failure
 * sentence; this code adds only the leverage narrowing and the rule-set lookup.
 */
#include "launch/resume_check.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace velmora::launch {

namespace core = zelk::core;

std::expected<LaunchParameters, std::string> check_checkpoint_resume(
    const LaunchArguments& args,
    const std::function<std::expected<std::string, std::string>()>& workspace_dir) {
  // Leverage starts empty and is set below only when the call gave one, so the loader sees an
  // absent leverage as absent rather than as 0.
  checkpoints::ResumeRequest request{.symbol = args.symbol,
                                     .start_date = args.start_date,
                                     .end_date = args.end_date,
                                     .starting_balance = args.starting_balance,
                                     .leverage = std::nullopt,
                                     .preload_days = args.preload_days,
                                     .resume_checkpoint = args.resume_checkpoint,
                                     .challenge_id = args.challenge_id};
  // A leverage below zero cannot be a u32; it is refused like any leverage below 1.
  if (args.leverage) request.leverage = static_cast<std::uint32_t>(std::max(*args.leverage, 0));
  auto plan = checkpoints::check_checkpoint_resume(request, workspace_dir);
  if (!plan) return std::unexpected(std::move(plan.error()));

  LaunchParameters p;
  p.symbol = std::move(plan->symbol);
  p.start_msc = plan->start_msc;
  p.end_msc = plan->end_msc;
  p.balance = plan->starting_balance;
  p.leverage = static_cast<std::int32_t>(plan->leverage);
  // Clamped again here so the parameters hold no negative count whatever the plan carries.
  p.preload_days = std::max(plan->preload_days, 0);
  p.resume_frame = std::move(plan->resume_frame);
  p.challenge_id = std::move(plan->challenge_id);
  // The challenge balance and leverage are filled only in this branch, so they stay empty whenever
  // no challenge is attached.
  if (plan->challenge) {
    // The state was made from this rule set, so the lookup cannot miss; checked all the same.
    const core::ChallengeRuleSet* rule_set =
        core::find_challenge_rule_set(common::trim(p.challenge_id.value_or("")));
    // The id is trimmed for the lookup only; p.challenge_id keeps it as the call gave it.
    if (rule_set == nullptr) return std::unexpected(std::string("Unknown challenge rule set."));
    p.challenge = core::AttachedChallenge{std::move(*plan->challenge), rule_set};
    p.challenge_balance = plan->challenge_balance;
    p.challenge_leverage = static_cast<std::int32_t>(plan->challenge_leverage);
  }
  return p;
}

}  // namespace velmora::launch
