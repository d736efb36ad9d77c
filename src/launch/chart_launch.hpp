#pragma once
// The chart-mode launch: a session whose replay the program's own chart window shows. It talks
// to no terminal and writes no trace line; it announces three phases on "sim://launch-progress"
// (target "chart"), publishes the session's cells, hides the Helmdeck and starts the engine, the
// tick prefetch thread and the "bar-cache-warm" thread. It does not open the chart window: the
// Launchpad does that once the command has answered. "cancel_launch" has no effect on it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/wait.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_services.hpp"

namespace velmora::launch {

inline constexpr std::string_view kChartTarget = "chart";

// Ok: "Session active (id={}, status=0)" with the chart session id. Err: one sentence the
// command answers unchanged. `services` must have its defaults filled.
common::Task<std::expected<std::string, std::string>> launch_chart_session(
    LaunchArguments args, std::shared_ptr<const LaunchServices> services);

// Starts the detached thread "bar-cache-warm" (2 MiB stack) that fills the day-bar cache with
// the days before the start while the session of `generation` runs on `archive`. On failure the
// system's error text.
[[nodiscard]] std::expected<void, std::string> spawn_bar_cache_warm(const LaunchServices& services,
                                                                    std::filesystem::path archive,
                                                                    std::uint64_t generation,
                                                                    std::uint32_t start_day,
                                                                    std::int32_t preload_days);

}  // namespace velmora::launch
