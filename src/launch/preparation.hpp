#pragma once
// The blocking step both launches run before they contact the terminal or start the engine:
// which workspace folder and tick archive the session uses, the MT5 rule that an MT5 session's
// archive comes from the default workspace folder, the instrument's USD conversion at the
// replay start, the trading-cost overrides, and the archive opened and checked.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "launch/archive_selection.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_services.hpp"
#include "launch/resume_check.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/fx_loader.hpp"

namespace velmora::launch {

// What the preparation hands the launch. It owns the open archive file.
struct LaunchPreparation {
  zelk::core::ConversionContext conversion;  // digits: the instrument's
  LaunchArchive archive;
  std::optional<std::string> workspace;  // none when no folder could be determined
};

struct PrepareRequest {
  std::string symbol;  // as the launch holds it (trimmed and upper-cased)
  std::int64_t start_msc = 0;
  std::int64_t end_msc = 0;
  std::optional<std::int32_t> data_source;
  std::optional<std::string> requested_workspace;  // workspaceDir
  std::optional<std::string> requested_archive;    // archivePath
  bool chart_mode = false;
};

struct PrepareEnvironment {
  std::function<std::expected<std::string, std::string>()> workspace_dir;  // the default folder
  std::function<zelk::core::SharedFxRateTable()> fx_table;
  std::function<void(std::string_view line)> err_line;  // "[COSTS]" and "[LAUNCH ABORT]" lines
};

inline constexpr std::string_view kCostHint =
    "MQL5/Files/Velmora/velmora_costs.json alongside defaults.ini (Common/Files mirror supported)";
inline constexpr std::uint64_t kMaxCostFileBytes = 16u << 20;

// Blocks on the file system; call it on the blocking pool. One failure sentence, never a
// partial result.
[[nodiscard]] std::expected<LaunchPreparation, std::string> prepare_launch(
    const PrepareRequest& request, const PrepareEnvironment& env);

// The two blocking-pool jobs of a launch, awaited one after the other. A job that ends by a
// fault answers the runtime's text for it.
common::Task<std::expected<LaunchPreparation, std::string>> prepare_launch_job(
    PrepareRequest request, PrepareEnvironment env);
common::Task<std::expected<LaunchParameters, std::string>> resume_check_job(
    LaunchArguments args, std::function<std::expected<std::string, std::string>()> workspace_dir);

// The archive step of both launches: announces the phase "validating_archive" for `target`,
// then runs and awaits the preparation job with the services' default folder, FX table and
// error stream. `services` must outlive the await.
common::Task<std::expected<LaunchPreparation, std::string>> validate_launch_archive(
    const LaunchServices& services, std::uint64_t request_id, std::string_view target,
    PrepareRequest request);

}  // namespace velmora::launch
