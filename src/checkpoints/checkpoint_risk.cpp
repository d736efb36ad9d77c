/*
 * Computes and serialises the risk figures of one checkpoint file for a command.
 * compute_checkpoint_risk checks the path, reads the bytes and parses the state frame, then hands
 * the frame to checkpoint_risk_of. That function derives the confidence label from the deal count,
 * the Sharpe figure from daily realised returns and a Monte Carlo projection seeded by fnv1a64 of
 * the seed text. checkpoint_risk_json writes the result alongside the fixed thresholds and
 * algorithm version.
 */
#include "checkpoints/checkpoint_risk.hpp"

#include <vector>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "zelk_core/risk_analytics.hpp"

namespace velmora::checkpoints {

// The standard 64-bit FNV-1a offset basis and prime: each byte is XORed in before the multiply,
// and the multiply wraps modulo 2^64 by unsigned arithmetic, so the same text always yields the
// same seed.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string risk_seed_text(const domain::StateFrame& frame, const std::filesystem::path& file) {
  if (!common::is_blank(frame.persistent_session_id)) return frame.persistent_session_id;
  return checkpoint_file_stem(file);
}

CheckpointRisk checkpoint_risk_of(const domain::StateFrame& frame,
                                  const std::filesystem::path& file,
                                  std::string file_path_argument) {
  CheckpointRisk risk;
  risk.file_path = std::move(file_path_argument);
  const std::span<const domain::VirtualDeal> deals(frame.deals.items());
  risk.closed_deals = deals.size();
  // Worked cut-offs with the thresholds 30 and 100: 29 deals give "insufficient", 30 to 99 give
  // "moderate", 100 or more give "high".
  risk.confidence = risk.closed_deals < kRiskMinDeals           ? "insufficient"
                    : risk.closed_deals < kRiskRecommendedDeals ? "moderate"
                                                                : "high";
  const double start_balance = frame.account.initial_balance;
  // Stored deal order, not the trades page's close-time order.
  std::vector<double> nets;
  // Running balance after each deal, one entry longer than `nets`; start 1000 with nets +50 and
  // -20 gives 1000, 1050, 1030.
  std::vector<double> path;
  nets.reserve(deals.size());
  path.reserve(deals.size() + 1);
  path.push_back(start_balance);
  for (const auto& d : deals) {
    nets.push_back(zelk::core::deal_net(d));
    path.push_back(path.back() + nets.back());
  }
  // When no series comes back, `sharpe` stays empty and `sharpe_days` stays 0.
  if (const auto sharpe = zelk::core::daily_return_series(deals, start_balance)) {
    risk.sharpe = sharpe->sharpe;
    risk.sharpe_days = sharpe->days;
  }
  risk.monte_carlo = zelk::core::monte_carlo_projection(nets, path, start_balance,
                                                        fnv1a64(risk_seed_text(frame, file)));
  return risk;
}

std::expected<CheckpointRisk, std::string> compute_checkpoint_risk(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir) {
  auto path = validate_checkpoint_path(file_path, custom_dir, workspace_dir);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_checkpoint_bytes(*path);
  if (!bytes) return std::unexpected(checkpoint_read_failure_text(bytes.error()));
  auto frame = domain::read_state_frame(*bytes);
  // A body that reads but does not parse gets this fixed text, distinct from the read failure
  // texts above.
  if (!frame) return std::unexpected(std::string("Checkpoint file could not be read"));
  return checkpoint_risk_of(*frame, *path, std::string(file_path));
}

std::string checkpoint_risk_json(const CheckpointRisk& risk) {
  json::Writer w;
  w.begin_object();
  w.plain_key("file_path");
  w.string_value(risk.file_path);
  w.plain_key("closed_deals");
  w.u64_value(risk.closed_deals);
  w.plain_key("confidence");
  w.string_value(risk.confidence);
  w.plain_key("min_deals");
  w.u64_value(kRiskMinDeals);
  w.plain_key("recommended_deals");
  w.u64_value(kRiskRecommendedDeals);
  w.plain_key("sharpe");
  if (risk.sharpe) {
    w.f64_value(*risk.sharpe);
  } else {
    w.null_value();
  }
  w.plain_key("sharpe_days");
  // The day count is forced to 0 whenever there is no Sharpe figure, so the two fields never
  // disagree.
  w.u64_value(risk.sharpe ? risk.sharpe_days : 0);
  w.plain_key("sharpe_min_days");
  w.u64_value(kSharpeMinDays);
  w.plain_key("monte_carlo");
  if (risk.monte_carlo) {
    json::Codec<domain::MonteCarloSummary>::write(w, *risk.monte_carlo);
  } else {
    w.null_value();
  }
  w.plain_key("algo_version");
  w.u64_value(kRiskAlgoVersion);
  w.end_object();
  return w.take();
}

}  // namespace velmora::checkpoints
