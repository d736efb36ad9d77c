#pragma once
// The closed trades of a saved checkpoint as a CSV file for a spreadsheet: UTF-8 with a
// byte-order mark, CR LF after every line, the trades page's rows and order. The command builds
// the text in memory, proposes "<stem>-<save stamp>.csv" in the reports folder through the save
// dialog and writes the file where the trader chose, never exposing it half-written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

inline constexpr std::string_view kTradesCsvHeader =
    "ticket,position_ticket,symbol,side,volume,open_time_utc,close_time_utc,duration_ms,"
    "open_price,close_price,profit,swap,commission,net_pnl,close_reason";
inline constexpr std::uint32_t kMaxCsvPriceDecimals = 12;

// One text field: a field that a spreadsheet would run as a formula (leading '=', '+', '-',
// '@', tab or CR) gets a "'" in front; then a field with ',', '"', CR or LF is quoted with
// inner quotes doubled.
std::string csv_text_field(std::string_view text);

// The whole file: mark, header and one line per trade row, every line ended by CR LF.
std::string build_trades_csv(const domain::StateFrame& frame);

// What the save dialog is asked to show.
struct SaveDialogRequest {
  std::string filter_name;              // "CSV"
  std::vector<std::string> extensions;  // {"csv"}
  std::filesystem::path start_folder;   // the reports folder
  std::string proposed_name;
};
// Shows the platform's save dialog and waits for the trader: the chosen path, or none when
// cancelled. Called on the job's own (blocking-pool) thread.
using SaveDialogFn = std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)>;

// The command's job. Answers the written file's display path, none when the trader cancelled
// (nothing is written), or the failure sentence: the path check's, "Checkpoint not found" (a
// missing file), "Checkpoint could not be read: {}", "Checkpoint file could not be read", the
// workspace folder's text, "Reports folder not found", or the write's error text. The file
// goes through a fresh temporary name of its own beside the target, flushed and renamed over
// it; an existing file at the chosen path stays as it was when anything fails.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> export_trades_csv(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SaveDialogFn& save_dialog);

}  // namespace velmora::checkpoints
