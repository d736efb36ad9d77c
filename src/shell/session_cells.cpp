/*
 * Keeps the shell's view of the running session in function-local statics: lock-guarded
 * PoisonCells for the chart flag, chart archive and symbol, plain atomics for the window state,
 * and session id reads forwarded to the link layer. end_session_state is the teardown path. It
 * first claims the engine for a generation, then clears the symbol, id, terminal state, mirror
 * revision and chart cells, taking each lock on its own. Archive checks compare paths through a
 * hand-made component split, so both separator kinds count as equal.
 */
#include "shell/session_cells.hpp"

#include <vector>

#include "common/cells.hpp"
#include "engine/engine_cell.hpp"
#include "link/link_cells.hpp"

namespace velmora::shell {
namespace {

common::PoisonCell<bool>& chart_flag_cell() {
  static common::PoisonCell<bool> cell(false);
  return cell;
}
common::PoisonCell<std::optional<std::filesystem::path>>& chart_archive_cell() {
  static common::PoisonCell<std::optional<std::filesystem::path>> cell;
  return cell;
}

// ".." is kept as a component, not resolved. Example: "a//b/./c" gives {"a","b","c"}, and "\x" and
// "/x" both give {"/","x"}.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> parts;
  const std::string& text = p.native();
  std::string current;
  bool rooted = !text.empty() && (text[0] == '/' || text[0] == '\\');
  auto flush = [&] {
    if (!current.empty() && current != ".") parts.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  // The "/" marker makes a rooted path differ from a relative one with the same components, so
  // "/a" and "a" are not the same path.
  if (rooted) parts.insert(parts.begin(), "/");
  return parts;
}

}  // namespace

common::PoisonCell<std::optional<std::string>>& detail::symbol_cell() {
  static common::PoisonCell<std::optional<std::string>> cell;
  return cell;
}

std::atomic<std::uint64_t>& current_session_id() {
  return link::current_session_id();
}
std::atomic<bool>& main_window_fullscreen() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<std::uintptr_t>& main_window_handle() {
  static std::atomic<std::uintptr_t> handle{0};
  return handle;
}
std::atomic<bool>& helmdeck_hidden_by_user() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t active_session_id() {
  return link::active_session_id();
}

std::expected<std::optional<std::string>, std::string> active_session_symbol() {
  // The symbol is reported only while some session id is active, so a symbol left in the cell
  // after the id was cleared is not returned.
  if (active_session_id() == 0) return std::optional<std::string>{};
  auto cell = detail::symbol_cell().lock();
  if (cell.poisoned()) return std::unexpected(std::string(common::kPoisonedLockText));
  return *cell;
}

void set_active_session_symbol(std::optional<std::string> symbol) {
  detail::symbol_cell().store(std::move(symbol));
}

bool chart_session_active() {
  // When the load yields no value, this counts as no chart session.
  return chart_flag_cell().load().value_or(false);
}
void set_chart_session_active(bool active) {
  chart_flag_cell().store(active);
}

std::optional<std::filesystem::path> chart_session_archive() {
  return chart_archive_cell().load().value_or(std::nullopt);
}
void set_chart_session_archive(std::optional<std::filesystem::path> archive) {
  chart_archive_cell().store(std::move(archive));
}

void reset_terminal_mirror() {
  link::deals_snapshot_revision().exchange(0);
}

bool end_session_state(std::uint64_t generation) {
  // The generation check and the engine take are one step: of two racing teardowns only
  // one acts, and neither touches a session started after its generation was read.
  if (!engine::take_engine_handle_if(generation)) return false;
  set_active_session_symbol(std::nullopt);
  current_session_id().store(0);
  {
    auto state = link::latest_terminal_state().lock();
    // A poisoned terminal-state lock is skipped, and the remaining cells are still cleared.
    if (!state.poisoned()) state->reset();
  }
  reset_terminal_mirror();
  set_chart_session_active(false);
  set_chart_session_archive(std::nullopt);
  return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool is_active_chart_archive(const std::filesystem::path& archive, std::uint64_t generation) {
  // The generation is checked first: an archive left from an older engine never matches the
  // session that is running now.
  if (engine::engine_generation() != generation) return false;
  const auto current = chart_session_archive();
  return current.has_value() && same_path(*current, archive);
}

}  // namespace velmora::shell
