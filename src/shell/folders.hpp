#pragma once
// Where the program keeps its files: the MT5 terminal's common files folder, the diagnostics
// folder for the logs and the default workspace folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The APPDATA text of this process. Linux has no APPDATA: when the variable is not set,
// $XDG_DATA_HOME stands in, else $HOME/.local/share. Not valid UTF-8 counts as absent.
std::optional<std::string> appdata_value();

// APPDATA/MetaQuotes/Terminal/Common/Files from the trimmed value; none when absent or blank.
// Looks nothing up and creates nothing.
std::optional<std::filesystem::path> terminal_common_files_dir(
    std::optional<std::string_view> appdata);

// The common files folder of this process's APPDATA, else the system temporary folder,
// created with its parents so the first log lines are not lost.
std::filesystem::path diagnostics_dir();

// The default workspace folder (created when missing): the common files folder, or "."
// without APPDATA. Cached per APPDATA value; an error text when it cannot be created.
[[nodiscard]] std::expected<std::string, std::string> workspace_dir();

// The program's own configuration folder: $XDG_CONFIG_HOME/velmora, else ~/.config/velmora
// (empty when neither is known). Looks nothing up and creates nothing.
std::filesystem::path user_config_dir();

}  // namespace velmora::shell
