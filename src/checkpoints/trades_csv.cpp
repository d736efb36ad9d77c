/*
 * Builds the trade export's CSV text from a decoded checkpoint and writes it where the save dialog
 * points. export_trades_csv validates and reads the checkpoint, builds the whole text, makes sure
 * the reports folder exists, asks the dialog, and only then writes. Any failure before the write
 * changes nothing on disk except possibly creating the reports folder. The write goes through a
 * temporary file created exclusively under a fresh name, and creation is retried when that name is
 * already taken.
 */
#include "checkpoints/trades_csv.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "checkpoints/report_export.hpp"
#include "checkpoints/text_formats.hpp"
#include "common/days.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";

// A temporary name no one else uses: hidden, beside the target, unique to this process and
// call. Created exclusively, so an unrelated file of the trader's is never truncated.
fs::path unique_temp_path(const fs::path& target, std::uint32_t attempt) {
  // The counter is shared by all calls and threads, and its atomic increment keeps two calls in
  // one process from drawing the same name. For target "trades.csv", process 4321, counter 7 and
  // attempt 0, the name is ".trades.csv.4321-7-0.csv.tmp".
  static std::atomic<std::uint64_t> counter{0};
  return target.parent_path() / fmt::format(".{}.{}-{}-{}.csv.tmp", target.filename().native(),
                                            ::getpid(), counter.fetch_add(1), attempt);
}

std::expected<void, std::string> write_csv_file(const fs::path& target, std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto done = common::replace_via_temp(target, unique_temp_path(target, attempt), bytes,
                                         common::TempOpen::kExclusive);
    if (done) return {};
    // Only a name clash at creation is retried, with attempts 0 to 8, so at most nine names are
    // tried before the clash is reported. Any other failure is reported at once.
    if (done.error().err == EEXIST && done.error().step == "cannot create" && attempt < 8) {
      continue;
    }
    return std::unexpected(common::os_error_text(done.error().err));
  }
}

}  // namespace

std::string csv_text_field(std::string_view text) {
  std::string field;
  // The prefix is added before the quoting check, so the added mark ends up inside the quotes: -5
  // becomes '-5, and =a,b becomes "'=a,b".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r')) {
    field += '\'';
  }
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    // Each inner quote is doubled, so say "hi" becomes "say ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string build_trades_csv(const domain::StateFrame& frame) {
  // The symbol is escaped once and reused for every row. The price decimals follow the symbol's
  // digits, capped at 12.
  const std::string symbol = csv_text_field(report_symbol(frame));
  const int price_decimals = static_cast<int>(
      std::min(checkpoint_price_digits(report_symbol(frame)), kMaxCsvPriceDecimals));
  const std::vector<CheckpointTradeRow> rows = checkpoint_trade_rows(frame);
  std::string out;
  // This is a capacity estimate only; the string still grows if the rows are longer.
  out.reserve(rows.size() * 160 + 64 + kTradesCsvHeader.size());
  out += kBom;
  out += kTradesCsvHeader;
  out += kCrLf;
  for (const CheckpointTradeRow& r : rows) {
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}",
                   r.ticket, r.position_ticket, symbol, r.side, format_fixed_or_na(r.volume, 2),
                   format_utc_iso_ms(r.open_time_msc), format_utc_iso_ms(r.close_time_msc),
                   r.duration_ms, format_fixed_or_na(r.open_price, price_decimals),
                   format_fixed_or_na(r.close_price, price_decimals),
                   format_fixed_or_na(r.profit, 2), format_fixed_or_na(r.swap, 2),
                   format_fixed_or_na(r.commission, 2), format_fixed_or_na(r.net_pnl, 2),
                   r.close_reason);
    out += kCrLf;
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> export_trades_csv(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SaveDialogFn& save_dialog) {
  auto path = validate_checkpoint_path(file_path, custom_dir, workspace_dir);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_checkpoint_bytes(*path);
  if (!bytes) return std::unexpected(checkpoint_read_failure_text(bytes.error()));
  auto frame = domain::read_state_frame(*bytes);
  if (!frame) return std::unexpected(std::string("Checkpoint file could not be read"));

  // The text is built before the dialog, so an unreadable checkpoint fails without asking the
  // trader for a path.
  const std::string text = build_trades_csv(*frame);
  const std::string proposed =
      export_file_stem(checkpoint_file_stem(*path), checkpoint_save_stamp(*frame, *path), "csv");
  auto folder = reports_dir(custom_dir, workspace_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  // create_directories succeeds quietly on an existing folder; is_directory then catches a
  // non-folder sitting at that path.
  if (ec || !fs::is_directory(*folder, ec)) {
    return std::unexpected(std::string("Reports folder not found"));
  }
  if (!save_dialog) return std::unexpected(std::string("No save dialog is available"));
  const auto chosen = save_dialog(SaveDialogRequest{"CSV", {"csv"}, *folder, proposed});
  // Cancellation is a success with no path, not an error.
  if (!chosen) return std::optional<std::string>{};
  auto written = write_csv_file(*chosen, text);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::string>(strip_verbatim_prefix(*chosen));
}

}  // namespace velmora::checkpoints
