#pragma once
// The two checks both launches run before they contact anything: no session may be running
// (with a sentence that says which kind is in the way), and a challenge id must name a
// built-in rule set. Each only answers; neither writes a cell, a trace line or the error stream.
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace velmora::launch {

// `chart_session_active`: the shell's chart-mode session flag, read when the running engine has
// not recorded its mode. The engine cell, the terminal's session id and the link flag are read
// from their process cells.
[[nodiscard]] std::expected<void, std::string> check_launch_mode_conflict(
    bool launching_chart, const std::function<bool()>& chart_session_active);

// Absent or blank: no challenge. Otherwise the trimmed id must equal a built-in id exactly.
[[nodiscard]] std::expected<void, std::string> check_launch_challenge_id(
    const std::optional<std::string>& challenge_id);

}  // namespace velmora::launch
