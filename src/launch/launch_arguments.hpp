#pragma once
// The twelve arguments both launch commands take, in the order the commands read them, and the
// progress event of a running launch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json/record.hpp"

namespace velmora::launch {

struct LaunchArguments {
  std::string symbol;
  std::string start_date;
  std::string end_date;
  std::optional<double> starting_balance;
  std::optional<std::int32_t> leverage;
  std::optional<std::int32_t> preload_days;
  std::optional<std::int32_t> chart_theme;
  std::optional<std::int32_t> data_source;  // 0 names the discontinued broker source
  std::optional<std::string> resume_checkpoint;
  std::optional<std::string> challenge_id;
  std::optional<std::string> workspace_dir;
  std::optional<std::string> archive_path;
};

// The keys as the web UI sends them. The three texts are required (an empty text is accepted);
// the rest may be missing or null. The integers must be whole JSON numbers within i32.
constexpr auto describe(std::type_identity<LaunchArguments>) {
  using R = LaunchArguments;
  return json::record<R>("LaunchArguments", json::member("symbol", &R::symbol),
                         json::member("startDate", &R::start_date),
                         json::member("endDate", &R::end_date),
                         json::member("startingBalance", &R::starting_balance, json::kOptional),
                         json::member("leverage", &R::leverage, json::kOptional),
                         json::member("preloadDays", &R::preload_days, json::kOptional),
                         json::member("chartTheme", &R::chart_theme, json::kOptional),
                         json::member("dataSource", &R::data_source, json::kOptional),
                         json::member("resumeCheckpoint", &R::resume_checkpoint, json::kOptional),
                         json::member("challengeId", &R::challenge_id, json::kOptional),
                         json::member("workspaceDir", &R::workspace_dir, json::kOptional),
                         json::member("archivePath", &R::archive_path, json::kOptional));
}

inline constexpr std::string_view kBrokerSourceRefused =
    "Broker data source is no longer supported. Select a Velmora archive.";

// dataSource 0 is the discontinued broker source, refused before anything else.
inline bool names_broker_source(const std::optional<std::int32_t>& data_source) {
  return data_source.has_value() && *data_source == 0;
}

}  // namespace velmora::launch
