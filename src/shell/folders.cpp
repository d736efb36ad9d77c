/*
 * Finds the program's folders from environment variables. appdata_value picks a base text, and
 * terminal_common_files_dir appends the fixed MetaQuotes path to it. diagnostics_dir and
 * workspace_dir then create that folder, each with its own fallback. workspace_dir keeps its
 * answer in a process-wide cell keyed by the base text, so a changed variable leads to a fresh
 * lookup.
 */
#include "shell/folders.hpp"

#include <cstdlib>
#include <system_error>

#include "common/cells.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::shell {
namespace {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  // to_utf8_lossy changes the text only when it is not valid UTF-8, so such a value is treated as
  // unset.
  if (common::to_utf8_lossy(text) != text) return std::nullopt;
  return text;
}

struct WorkspaceCache {
  std::string key;
  std::optional<std::string> folder;
};

common::PoisonCell<WorkspaceCache>& workspace_cache() {
  static common::PoisonCell<WorkspaceCache> cell;
  return cell;
}

}  // namespace

std::optional<std::string> appdata_value() {
  // APPDATA wins whenever it is set. If it is not valid UTF-8 the answer is none, with no fall
  // back to XDG_DATA_HOME or HOME.
  if (std::getenv("APPDATA") != nullptr) return env_utf8("APPDATA");
  if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && !common::is_blank(*xdg)) return xdg;
  if (auto home = env_utf8("HOME"); home && !common::is_blank(*home)) {
    return (std::filesystem::path(*home) / ".local" / "share").string();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> terminal_common_files_dir(
    std::optional<std::string_view> appdata) {
  if (!appdata) return std::nullopt;
  const std::string_view trimmed = common::trim(*appdata);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(trimmed) / "MetaQuotes" / "Terminal" / "Common" / "Files";
}

std::filesystem::path diagnostics_dir() {
  const auto appdata = appdata_value();
  if (auto dir = terminal_common_files_dir(appdata)) {
    std::error_code ec;
    // Creation errors are ignored here, and the path is returned whether or not it now exists.
    std::filesystem::create_directories(*dir, ec);
    return *dir;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::expected<std::string, std::string> workspace_dir() {
  const std::string key = appdata_value().value_or("");
  {
    // A poisoned cell is skipped, and the folder is worked out again.
    auto cache = workspace_cache().lock();
    if (!cache.poisoned() && cache->folder && cache->key == key) return *cache->folder;
  }
  const auto appdata = appdata_value();
  const std::filesystem::path folder = terminal_common_files_dir(appdata).value_or(".");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // On failure nothing is cached, so the next call tries again.
  if (ec) return std::unexpected(common::os_error_text(ec.value()));
  std::string text = common::path_text(folder);
  {
    auto cache = workspace_cache().lock();
    // The cache is written only when the cell is not poisoned, and the key stored is the text read
    // before the folder was created.
    if (!cache.poisoned()) *cache = WorkspaceCache{key, text};
  }
  return text;
}

std::filesystem::path user_config_dir() {
  // Unlike appdata_value, these values are checked only for being empty, not for blank text or
  // UTF-8.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return std::filesystem::path(config) / "velmora";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "velmora";
  }
  return {};
}

}  // namespace velmora::shell
