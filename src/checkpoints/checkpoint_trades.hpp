#pragma once
// The closed trades of a saved checkpoint: one row per closed deal, in the order the trades
// page, the CSV export and the HTML report all show (close time, then ticket, both descending),
// and the page command's job with its small cache of sorted rows.
//
// A page carries no version of its own: the caller passes the save stamp the list reported, and
// a file whose stamp has changed since is refused with "checkpoint-changed", so a screen paging
// through a file never mixes rows of two versions of it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

struct CheckpointTradeRow {
  std::uint64_t ticket = 0;
  std::uint64_t position_ticket = 0;
  std::string side;  // "buy" or "sell"
  double volume = 0;
  double open_price = 0;
  double close_price = 0;
  std::int64_t open_time_msc = 0;
  std::int64_t close_time_msc = 0;
  std::int64_t duration_ms = 0;  // never negative
  double profit = 0;
  double swap = 0;
  double commission = 0;
  double net_pnl = 0;  // profit + swap - commission
  std::string close_reason;

  bool operator==(const CheckpointTradeRow&) const = default;
};

// "MANUAL", "SL", "TP", "STOP_OUT", "PARTIAL", "CHALLENGE_BREACH", "OTHER".
std::string_view close_reason_code(domain::DealCloseReason reason);

// One row per closed deal of the frame, sorted stably by close time, then ticket, descending.
std::vector<CheckpointTradeRow> checkpoint_trade_rows(const domain::StateFrame& frame);

// The symbol shown for a checkpoint: the frame's symbol trimmed, else the first open
// position's, else the first closed deal's (each trimmed, when not empty), else "".
std::string report_symbol(const domain::StateFrame& frame);

// The price digits of a checkpoint symbol: the catalogue's for a known symbol, else 5.
std::uint32_t checkpoint_price_digits(std::string_view symbol);

// The frame's `captured_wall_msc` when at least 1, else the file's modified time in UTC ms
// (0 before 1970 or when unreadable).
std::int64_t checkpoint_save_stamp(const domain::StateFrame& frame,
                                   const std::filesystem::path& file);

// The file name without its last extension, as UTF-8 with invalid bytes replaced.
std::string checkpoint_file_stem(const std::filesystem::path& file);

struct TradesPageRequest {
  std::string file_path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> custom_dir;
  std::optional<std::int64_t> expected_stamp;
};

inline constexpr std::uint64_t kDefaultTradesPageLimit = 500;
inline constexpr std::uint64_t kMaxTradesPageLimit = 2000;
inline constexpr std::size_t kTradesCacheCapacity = 4;
inline constexpr std::string_view kCheckpointChanged = "checkpoint-changed";

struct CheckpointTradesPage {
  std::string file_path;  // as passed
  std::string symbol;
  std::uint32_t price_digits = 0;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::vector<CheckpointTradeRow> trades;
};

// The page job: the path check, then the rows from the cache or the file, the stamp check and
// the slice. Failures: the path check's sentence, "Checkpoint not found" (a missing file),
// "Checkpoint could not be read: {}" (any other read failure), "Checkpoint file could not be
// read" (not a state frame), "checkpoint-changed". No schema check: any frame that parses is
// paged.
[[nodiscard]] std::expected<CheckpointTradesPage, std::string> load_checkpoint_trades(
    const TradesPageRequest& request, const WorkspaceDirFn& workspace_dir);

// The page as the command answers it (keys in declared order, non-finite numbers as null).
std::string trades_page_json(const CheckpointTradesPage& page);

}  // namespace velmora::checkpoints
