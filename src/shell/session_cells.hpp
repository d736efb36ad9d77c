#pragma once
// Which simulation session is running: its id, symbol, mode and archive, plus three window
// cells several parts share. Each cell has its own lock or is a single atomic; no two locks
// are ever held at once.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/cells.hpp"

namespace velmora::shell {

// Id of the running session as last learnt (0 = none); the terminal link's cell. Read through
// active_session_id.
std::atomic<std::uint64_t>& current_session_id();
// Whether the program last put the main window into fullscreen.
std::atomic<bool>& main_window_fullscreen();
// The main window's native handle (0 = none).
std::atomic<std::uintptr_t>& main_window_handle();
// The user has hidden the Helmdeck window (read by the visibility watcher on another thread).
std::atomic<bool>& helmdeck_hidden_by_user();

// The running session's id: the learnt id, else the latest terminal state's, else 0.
std::uint64_t active_session_id();

// The running session's symbol; none while no session id is active.
// Fails with "poisoned lock: another task failed inside".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> active_session_symbol();
void set_active_session_symbol(std::optional<std::string> symbol);

bool chart_session_active();
void set_chart_session_active(bool active);

std::optional<std::filesystem::path> chart_session_archive();
void set_chart_session_archive(std::optional<std::filesystem::path> archive);

// The next deals snapshot sent to the terminal carries revision 1 again.
void reset_terminal_mirror();

// Tears the session of `generation` down (engine taken, cells cleared in a fixed order).
// False, changing nothing, when a newer session has started or it was already ended.
bool end_session_state(std::uint64_t generation);

// True while the engine of `generation` still runs a chart session on exactly this archive
// (paths compared component by component, "\" and "/" alike).
bool is_active_chart_archive(const std::filesystem::path& archive, std::uint64_t generation);

// Component-wise path equality: separators "/" and "\" alike, repeated separators and "."
// components ignored, each component compared exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

namespace detail {
// The symbol cell itself, for tests that need to poison it.
common::PoisonCell<std::optional<std::string>>& symbol_cell();
}  // namespace detail

}  // namespace velmora::shell
