/*
 * Turns a checkpoint file into an HTML report, which is either saved where the trader picks or
 * written into the reports folder and opened with the desktop's handler. Both entry points run the
 * same chain: validate the path, read and parse the checkpoint, build a ReportModel, render it,
 * and name it from the checkpoint's stem and save stamp. Only after that is the reports folder
 * created. The open path checks the written file again, using lstat and canonical paths, before it
 * runs xdg-open through an injected SpawnFn; spawn_and_wait backs that SpawnFn with posix_spawnp
 * and waitpid.
 */
#include "checkpoints/report_export.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_list.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "checkpoints/synced_file.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "zelk_core/risk_analytics.hpp"

// The current process environment, passed unchanged to the spawned opener so it sees the same
// variables, PATH included.
extern char** environ;

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

// Compared with the whole sanitised stem, ignoring case: a stem such as "nul" becomes "_nul",
// while "COM10" or "nul2" stay unchanged.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// ASCII only: bytes of multi-byte UTF-8 sequences lie above 'z' and pass through untouched, so no
// comparison here depends on the locale.
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Case-insensitive prefix test used for the URL schemes, so "HTTPS:x" matches "https:".
bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The length of the UTF-8 sequence that starts with `lead`; an invalid byte counts as one.
std::size_t scalar_length(unsigned char lead) {
  // Leads F0..F4 start four-byte sequences, E0..EF three and C2..DF two; F5..FF, C0, C1 and
  // continuation bytes count as one. The following bytes are not examined, so the lead alone
  // decides how far the caller skips.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

std::int64_t wall_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 gives 0 rather than a negative stamp for the report's "Generated" line.
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

std::string unable_to_create_reports() {
  return "Reports folder not found";
}

std::expected<fs::path, std::string> ensure_reports_dir(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir) {
  auto folder = reports_dir(custom_dir, workspace_dir);
  if (!folder) return folder;
  std::error_code ec;
  // An existing folder is not an error for create_directories; the is_directory test afterwards
  // also rejects a path that exists as a plain file.
  fs::create_directories(*folder, ec);
  if (ec || !fs::is_directory(*folder, ec)) return std::unexpected(unable_to_create_reports());
  return folder;
}

// The checks of a written report before it is handed to the opener; answers the canonical
// target.
std::expected<fs::path, std::string> check_report_target(const fs::path& target) {
  const fs::path parent = target.parent_path();
  // The lexical parent is checked first: the file must sit directly in a folder named "reports",
  // in any letter case.
  if (parent.empty() || !iequals(parent.filename().native(), kReportsFolderName)) {
    return std::unexpected("Report file is outside the reports folder");
  }
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return std::unexpected("Reports folder not found");
  const std::string text(common::trim(common::path_text(target)));
  if (text.find("://") != std::string::npos || istarts_with(text, "file:") ||
      istarts_with(text, "http:") || istarts_with(text, "https:")) {
    return std::unexpected("Report file must be a local path, not a URL");
  }
  const std::string ext = target.extension().native();
  // The extension is compared without case: "R.HTML" passes, "r.htm" and "r" do not.
  if (!iequals(ext, ".html")) return std::unexpected("Report file must be an .html file");
  struct stat st {};
  // lstat rather than stat: a symlink with the report's name is seen as a link and refused, not
  // followed.
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected("Report file not found");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return std::unexpected("Report file is not a file");
  }
  // Canonical forms resolve symlinks and ".." in the folder chain. The real target must still lie
  // directly in the real reports folder, and that resolved path is what the opener receives.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected("Reports folder not found");
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return std::unexpected("Report file not found");
  if (canonical_target.parent_path() != canonical_parent) {
    return std::unexpected("Report file is outside the reports folder");
  }
  return canonical_target;
}

}  // namespace

std::expected<fs::path, std::string> reports_dir(const std::optional<std::string>& custom_dir,
                                                 const WorkspaceDirFn& workspace_dir) {
  auto base = command_base_folder(custom_dir, workspace_dir);
  // A failure of the base folder passes through with its own sentence.
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / kReportsFolderName;
}

std::string export_file_stem(std::string_view stem, std::int64_t ms, std::string_view extension) {
  std::string out;
  std::size_t scalars = 0;
  // The loop counts scalars, not bytes. Each step consumes one whole UTF-8 sequence, clamped to
  // the bytes left so a truncated tail cannot overrun, and emits one byte. Example: stem "Ünë 1"
  // gives "_n__1", and with ms 1700 the result is "_n__1-1700.html".
  for (std::size_t i = 0; i < stem.size() && scalars < kMaxExportStemScalars; ++scalars) {
    const auto lead = static_cast<unsigned char>(stem[i]);
    const std::size_t length = std::min(scalar_length(lead), stem.size() - i);
    const bool kept =
        length == 1 && ((lead >= 'A' && lead <= 'Z') || (lead >= 'a' && lead <= 'z') ||
                        (lead >= '0' && lead <= '9') || lead == '-' || lead == '_');
    out.push_back(kept ? static_cast<char>(lead) : '_');
    i += length;
  }
  // Empty only when the stem was empty, since every scalar yields exactly one output byte.
  if (out.empty()) out = "checkpoint";
  for (std::string_view device : kDeviceNames) {
    if (iequals(out, device)) {
      out.insert(out.begin(), '_');
      break;
    }
  }
  return fmt::format("{}-{}.{}", out, ms, extension);
}

ReportModel report_model_of(const domain::StateFrame& frame, std::string file_stem,
                            std::int64_t saved_msc, std::int64_t generated_msc) {
  ReportModel m;
  m.title = std::move(file_stem);
  m.symbol = report_symbol(frame);
  m.price_digits = checkpoint_price_digits(m.symbol);
  // The rows come from a temporary vector, so their strings can be moved into the report trades.
  for (auto& row : checkpoint_trade_rows(frame)) {
    m.trades.push_back(ReportTrade{row.ticket, std::move(row.side), row.volume, row.open_price,
                                   row.close_price, row.close_time_msc, row.duration_ms, row.profit,
                                   row.swap, row.commission, row.net_pnl,
                                   std::move(row.close_reason)});
  }
  const std::span<const domain::VirtualDeal> deals(frame.deals.items());
  // Statistics and the equity curve are computed from the same span of deals, so the summary tiles
  // and the chart describe the same trades.
  m.performance_stats = zelk::core::trade_statistics(frame.account, deals);
  auto [curve, net] =
      build_summary_equity_curve(deals, frame.account.initial_balance, kReportEquityPointLimit);
  for (const auto& p : curve) m.equity_points.emplace_back(p.t_msc, p.equity);
  m.saved_msc = saved_msc;
  m.persistent_session_id = frame.persistent_session_id;
  m.generated_msc = generated_msc;
  m.app_version = std::string{kAppVersion};
  // Challenge data is copied only when the frame has a challenge; the page draws its Challenge
  // panel only when this field is set.
  if (frame.challenge) {
    const auto& c = *frame.challenge;
    ReportChallenge r;
    r.rule_set_name = c.rule_set_name;
    r.rule_set_version = c.rule_set_version;
    r.provenance = c.provenance;
    r.status = c.status;
    r.practice = c.practice;
    r.profit_target_pct = c.limits.profit_target_pct;
    r.daily_loss_pct = c.limits.daily_loss_pct;
    r.total_loss_pct = c.limits.total_loss_pct;
    r.min_trading_days = c.limits.min_trading_days;
    r.trading_days = c.trading_days;
    r.daily_floor = c.daily_floor;
    r.total_floor = c.total_floor;
    r.profit_pct = c.profit_pct;
    r.closest_daily_loss_pct = c.closest_daily_loss_pct;
    r.closest_total_loss_pct = c.closest_total_loss_pct;
    if (c.verdict) {
      r.verdict = ReportVerdict{c.verdict->rule, c.verdict->sim_time_msc, c.verdict->equity,
                                c.verdict->floor};
    }
    m.challenge = std::move(r);
  }
  m.session_start_msc = frame.session_start_msc;
  m.sim_time_msc = frame.sim_time_msc;
  m.initial_balance = frame.account.initial_balance;
  m.balance = frame.account.balance;
  m.equity = frame.account.equity;
  // The account keeps leverage unsigned; anything beyond the report's range reads "n/a".
  m.leverage = frame.account.leverage <= 0x7FFF'FFFFu
                   ? static_cast<std::int32_t>(frame.account.leverage)
                   : 0;
  return m;
}

std::expected<ExportedReport, std::string> read_checkpoint_for_export(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir) {
  // Path validation runs before any read, so a path outside the checkpoints folder fails with its
  // own sentence and no file is opened.
  auto path = validate_checkpoint_path(file_path, custom_dir, workspace_dir);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_checkpoint_bytes(*path);
  if (!bytes) return std::unexpected(std::string("Checkpoint not found"));
  auto frame = domain::read_state_frame(*bytes);
  // A read failure and a parse failure are told apart by their sentences.
  if (!frame) return std::unexpected(std::string("Checkpoint file could not be read"));
  const std::string stem = checkpoint_file_stem(*path);
  // One save stamp names the file and fills the page's "Last saved" line. The generation time
  // comes from the wall clock, so two exports of one save share a name but differ in their footer.
  const std::int64_t saved = checkpoint_save_stamp(*frame, *path);
  ExportedReport out;
  out.file_name = export_file_stem(stem, saved);
  out.page = render_checkpoint_report(report_model_of(*frame, stem, saved, wall_now_ms()));
  return out;
}

std::expected<std::optional<std::string>, std::string> save_checkpoint_report(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SaveDialogFn& save_dialog) {
  // The report is rendered before the folder or dialog is touched, so a bad checkpoint fails
  // without creating the reports folder or showing a dialog.
  auto report = read_checkpoint_for_export(file_path, custom_dir, workspace_dir);
  if (!report) return std::unexpected(std::move(report.error()));
  auto folder = ensure_reports_dir(custom_dir, workspace_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Checked after folder creation, so a missing dialog still leaves the reports folder in place.
  if (!save_dialog) return std::unexpected(std::string("No save dialog is available"));
  const auto chosen = save_dialog(SaveDialogRequest{"HTML", {"html"}, *folder, report->file_name});
  // Cancelling is a success without a path, not an error, and nothing is written.
  if (!chosen) return std::optional<std::string>{};
  // The chosen path is used as the dialog returned it; unlike the open path, it is not confined to
  // the reports folder.
  auto written = write_file_synced(*chosen, report->page, kReportTempExtension);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::string>(strip_verbatim_prefix(*chosen));
}

int spawn_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes char* const[] but does not write through it, so the const_cast only
  // satisfies the signature. The strings of `argv` must outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument vector must end with a null pointer.
  args.push_back(nullptr);
  // The program ignores SIGPIPE, and an ignored signal stays ignored across exec: the child gets
  // the default back, as any program started from a shell has it.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // No file actions are given, so the child inherits this process's standard streams. posix_spawnp
  // returns an error number instead of setting errno, hence the check of its result.
  const int spawned = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure answers -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also answers -1, the same value as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An empty SpawnFn counts as failure, and only exit status 0 counts as success, so every non-zero
// code of xdg-open reads as false.
bool open_with_default_handler(const fs::path& file, const SpawnFn& spawn) {
  // The path is one argument of its own: no shell ever sees it, so no character in a folder
  // name the page chose can run anything.
  return spawn && spawn({"xdg-open", file.native()}) == 0;
}

std::expected<std::string, std::string> open_checkpoint_report(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SpawnFn& spawn) {
  auto report = read_checkpoint_for_export(file_path, custom_dir, workspace_dir);
  if (!report) return std::unexpected(std::move(report.error()));
  auto folder = ensure_reports_dir(custom_dir, workspace_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The name depends only on stem and save stamp, so opening the same save again replaces the
  // earlier report of that name.
  const fs::path target = *folder / report->file_name;
  auto written = write_file_synced(target, report->page, kReportTempExtension);
  if (!written) return std::unexpected(std::move(written.error()));
  // The checks run after the write, on the entry that actually exists on disk, which is the one
  // the opener gets.
  auto canonical = check_report_target(target);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!open_with_default_handler(*canonical, spawn)) {
    return std::unexpected(std::string("The report could not be opened"));
  }
  // Answers the uncanonical target in display form, not the canonical path handed to the opener.
  return strip_verbatim_prefix(target);
}

}  // namespace velmora::checkpoints
