/*
 * Works out everything a launch needs before it contacts the terminal: the workspace folder, the
 * MT5 folder rule, the USD conversion at the replay start, any trading-cost overrides, and a
 * checked tick archive covering the window. prepare_launch runs these steps in order, and the
 * first failure returns one sentence, while diagnostic lines go to the environment's error stream.
 * The job wrappers run the blocking work through run_blocking and turn a runtime failure into its
 * error text. validate_launch_archive announces the phase and builds the environment from the
 * launch services.
 */
#include "launch/preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "archive/archive_name.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "zelk_core/costs.hpp"
#include "zelk_core/error_codes.hpp"
#include "zelk_core/fx_table.hpp"
#include "zelk_core/instruments.hpp"

namespace velmora::launch {

namespace core = zelk::core;
namespace fs = std::filesystem;

namespace {

// Absent, empty or whitespace-only text answers nullopt; anything else answers a trimmed copy.
std::optional<std::string> trimmed_given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = common::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Links followed; a folder or anything else that is no regular file does not count.
bool names_regular_file(const fs::path& p) {
  // The error_code overload turns a missing or inaccessible path into a plain false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// "x.zelk" in any letter case, with at least one character before the point.
bool has_archive_extension(const fs::path& p) {
  // The last dot decides the extension. For example, "eu.2024.ZELK" passes and ".zelk" fails
  // because its dot is at position 0.
  const std::string name = p.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return common::iequals_ascii(std::string_view(name).substr(dot + 1), "zelk");
}

// The MT5 rule: a requested folder or archive outside the default folder passes only when the
// default folder's own candidates hold an existing archive file.
bool passes_mt5_rule(const PrepareRequest& r, const std::string& default_folder) {
  const fs::path folder(default_folder);
  bool inside = true;
  // Nothing requested counts as inside. A requested folder or archive must match the default
  // folder for the launch to stay inside.
  if (auto ws = trimmed_given(r.requested_workspace)) inside = same_path_lexically(folder, *ws);
  if (auto ar = trimmed_given(r.requested_archive)) {
    inside = inside && same_path_lexically(folder, *ar);
  }
  if (inside) return true;
  const auto candidates = find_symbol_archives(r.symbol, default_folder);
  // Outside requests pass only when some candidate archive in the default folder is an existing
  // regular file.
  return std::any_of(candidates.begin(), candidates.end(), names_regular_file);
}

// The cost-override candidates in order, without repeats.
std::vector<fs::path> cost_file_candidates(const std::optional<std::string>& workspace) {
  std::vector<fs::path> out;
  // The workspace copy is tried before the bare name, which resolves against the current
  // directory.
  if (workspace && !common::is_blank(*workspace)) {
    out.push_back(fs::path(*workspace) / core::kCostFileName);
  }
  const fs::path bare(core::kCostFileName);
  if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
  return out;
}

std::expected<void, std::string> apply_cost_overrides(core::ConversionContext& conversion,
                                                      const std::optional<std::string>& workspace,
                                                      const PrepareEnvironment& env) {
  const auto candidates = cost_file_candidates(workspace);
  // The first candidate that is a regular file wins; later ones are never read.
  const auto found = std::find_if(candidates.begin(), candidates.end(), names_regular_file);
  // No cost file is not an error: the built-in table stays and the coverage report is logged.
  if (found == candidates.end()) {
    env.err_line(fmt::format("[COSTS] no {} found ({}); using built-in table", core::kCostFileName,
                             kCostHint));
    env.err_line(core::cost_coverage_report());
    return {};
  }
  const std::string path = common::path_text(*found);
  const auto fail = [&env](std::string text) -> std::expected<void, std::string> {
    env.err_line("[LAUNCH ABORT] " + text);
    return std::unexpected(std::move(text));
  };
  // Reading is capped at kMaxCostFileBytes, which is 16 << 20 = 16,777,216 bytes.
  auto bytes = common::read_file(*found, kMaxCostFileBytes);
  if (!bytes) return fail(fmt::format("cost file {} unreadable: {}", path, bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // UTF-8 is validated before parsing, so a parse error always concerns JSON content rather than
  // bad bytes.
  if (!json::is_valid_utf8(text)) {
    return fail(fmt::format("cost file {} unreadable: stream did not contain valid UTF-8", path));
  }
  auto rows = core::load_cost_file(text);
  if (!rows) return fail(fmt::format("cost file {} is invalid: {}", path, rows.error().display()));
  // Overrides change the conversion in place, before the archive check reads its digits.
  core::apply_cost_rows(conversion, *rows);
  env.err_line(
      fmt::format("[COSTS] loaded {} override(s) from {} ({})", rows->size(), path, kCostHint));
  env.err_line(core::cost_coverage_report());
  return {};
}

}  // namespace

std::expected<LaunchPreparation, std::string> prepare_launch(const PrepareRequest& r,
                                                             const PrepareEnvironment& env) {
  // Also refused here, because prepare_launch can be reached without the launch's own check.
  if (names_broker_source(r.data_source)) return std::unexpected(std::string(kBrokerSourceRefused));
  // The symbol becomes part of archive file names: a separator or ".." in it must never reach
  // a path.
  if (auto name = archive::validate_archive_symbol(r.symbol); !name) {
    return std::unexpected(std::move(name.error()));
  }

  std::optional<std::string> default_folder;
  // An empty callback or a failed lookup leaves no default folder, and that failure is silent.
  if (env.workspace_dir) {
    if (auto dir = env.workspace_dir()) default_folder = std::move(*dir);
  }

  // The MT5 rule applies only in MT5 mode and only when a non-blank default folder is known.
  if (!r.chart_mode && default_folder && !common::is_blank(*default_folder) &&
      !passes_mt5_rule(r, *default_folder)) {
    return std::unexpected(std::string(
        "MetaTrader 5 requires archives inside the MT5 Common/Files folder. Reset the workspace "
        "folder to Default or launch in Chart Mode."));
  }

  std::optional<std::string> workspace = default_folder;
  std::optional<std::string> explicit_archive;
  // Only chart mode honours the requested folder and archive. MT5 mode always uses the default
  // folder.
  if (r.chart_mode) {
    if (auto requested = trimmed_given(r.requested_workspace)) workspace = std::move(requested);
    explicit_archive = trimmed_given(r.requested_archive);
  }

  const core::InstrumentSpec instrument = core::fallback_instrument(r.symbol);
  const core::SharedFxRateTable table = env.fx_table();
  // With no FX table, the rate lookup runs against an empty table and the conversion step reports
  // the missing rate.
  const core::FxRateTable empty;
  const core::DatedUsdRate rates =
      core::dated_usd_rate(instrument, table ? *table : empty, r.start_msc);
  auto conversion =
      core::resolve_usd_factor(instrument, rates.quote_factor, rates.base_rate, true, r.start_msc);
  if (!conversion) {
    env.err_line(fmt::format("[LAUNCH ABORT] no date-anchored rate for {}: {}", r.symbol,
                             core::engine_error_code_name(conversion.error())));
    return std::unexpected(fmt::format(
        "No date-anchored conversion rate for {} at the replay date ({}).", r.symbol, r.start_msc));
  }

  if (auto costs = apply_cost_overrides(*conversion, workspace, env); !costs) {
    return std::unexpected(std::move(costs.error()));
  }

  const auto digits = static_cast<std::int32_t>(conversion->digits);
  std::optional<LaunchArchive> selected;
  if (explicit_archive) {
    // Whatever the reason the chosen file cannot serve, the trader is told which file it was.
    const fs::path path(*explicit_archive);
    // An explicit archive must end in ".zelk", be a regular file and pass the archive check. Any
    // failure gives the same sentence naming the file, and the check's own error is dropped.
    if (has_archive_extension(path) && names_regular_file(path)) {
      if (auto checked = check_launch_archive({path}, r.symbol, r.start_msc, r.end_msc, digits)) {
        selected = std::move(*checked);
      }
    }
    if (!selected) {
      return std::unexpected(
          fmt::format("Selected archive file is missing or unreadable: {}", *explicit_archive));
    }
  } else {
    // Without an explicit file, the symbol's candidates in the workspace are checked, and the
    // check's error text is returned as it stands.
    auto checked = check_launch_archive(find_symbol_archives(r.symbol, workspace), r.symbol,
                                        r.start_msc, r.end_msc, digits);
    if (!checked) return std::unexpected(std::move(checked.error()));
    selected = std::move(*checked);
  }
  // Even a valid archive is refused when the replay window lies outside its tick data.
  if (auto outside = window_outside_archive_data(selected->tick_archive, r.start_msc, r.end_msc)) {
    return std::unexpected(std::move(*outside));
  }
  return LaunchPreparation{std::move(*conversion), std::move(*selected), std::move(workspace)};
}

common::Task<std::expected<LaunchPreparation, std::string>> prepare_launch_job(
    PrepareRequest request, PrepareEnvironment env) {
  // The lambda owns the moved request and environment, so nothing in it refers to this coroutine's
  // frame.
  auto job = [request = std::move(request), env = std::move(env)] {
    return prepare_launch(request, env);
  };
  // A job that ends by a fault yields the runtime's error text, which is passed on as the failure
  // sentence.
  auto outcome = co_await common::run_blocking(std::move(job));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

common::Task<std::expected<LaunchParameters, std::string>> resume_check_job(
    LaunchArguments args, std::function<std::expected<std::string, std::string>()> workspace_dir) {
  auto job = [args = std::move(args), workspace_dir = std::move(workspace_dir)] {
    return check_checkpoint_resume(args, workspace_dir);
  };
  auto outcome = co_await common::run_blocking(std::move(job));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

common::Task<std::expected<LaunchPreparation, std::string>> validate_launch_archive(
    const LaunchServices& services, std::uint64_t request_id, std::string_view target,
    PrepareRequest request) {
  emit_launch_progress(services, request_id, target, "validating_archive",
                       "Validating launch archive");
  // Copies the three service functions into the environment. request_id and target are used only
  // for the progress event.
  PrepareEnvironment env{.workspace_dir = services.workspace_dir,
                         .fx_table = services.fx_table,
                         .err_line = services.err_line};
  auto preparing = prepare_launch_job(std::move(request), std::move(env));
  co_return co_await std::move(preparing);
}

}  // namespace velmora::launch
