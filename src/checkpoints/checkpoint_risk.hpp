#pragma once
// The risk view of a saved checkpoint: how far its closed trades can be trusted as evidence (a
// confidence label by deal count), an annualised Sharpe figure of the daily realised results
// and a seeded Monte Carlo bootstrap of the trade results. The seed comes from the checkpoint
// itself, so every call on one checkpoint gives the same projection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoints/checkpoint_files.hpp"
#include "domain/performance_records.hpp"
#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

inline constexpr std::uint64_t kRiskMinDeals = 30;
inline constexpr std::uint64_t kRiskRecommendedDeals = 100;
inline constexpr std::uint64_t kSharpeMinDays = 20;
inline constexpr std::uint32_t kRiskAlgoVersion = 1;

struct CheckpointRisk {
  std::string file_path;  // as passed
  std::uint64_t closed_deals = 0;
  std::string confidence;  // "insufficient", "moderate" or "high"
  std::optional<double> sharpe;
  std::uint64_t sharpe_days = 0;
  std::optional<domain::MonteCarloSummary> monte_carlo;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// The frame's persistent session id when it is not blank (used whole), else the file stem.
std::string risk_seed_text(const domain::StateFrame& frame, const std::filesystem::path& file);

// The figures of a frame read from `file` (its stem seeds the projection when the frame has no
// session id).
CheckpointRisk checkpoint_risk_of(const domain::StateFrame& frame,
                                  const std::filesystem::path& file,
                                  std::string file_path_argument);

// The command's job: the path check, the read ("Checkpoint not found" for a missing file,
// "Checkpoint could not be read: {}" for any other failure, "Checkpoint file could not be read"
// for a body that is not a state frame), then the figures. No schema check.
[[nodiscard]] std::expected<CheckpointRisk, std::string> compute_checkpoint_risk(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir);

// The answer's JSON, keys in order, with the fixed thresholds.
std::string checkpoint_risk_json(const CheckpointRisk& risk);

}  // namespace velmora::checkpoints
