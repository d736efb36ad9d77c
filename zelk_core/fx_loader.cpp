/*
 * Builds the process's FX table from the built-in image, then replaces it with a workspace file if
 * that file parses and is not older. Each outside dependency comes through FxLoadEnvironment; when
 * a hook is empty, standard output, standard error or the bounded file read is used instead.
 * FxTableHolder runs the load once under std::call_once. Later callers share that one immutable
 * table, whatever environment they pass.
 */
#include "zelk_core/fx_loader.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/files.hpp"
#include "common/text.hpp"

namespace zelk::core {
namespace {

// Flushes after every line so a warning appears at once, even on a buffered stream or a process
// that ends soon after.
void write_line(std::FILE* stream, std::string_view line) {
  fmt::print(stream, "{}\n", line);
  std::fflush(stream);
}

}  // namespace

FxRateTable load_fx_rate_table(const FxLoadEnvironment& env) {
  auto out_line = [&env](std::string_view line) {
    if (env.out_line) {
      env.out_line(line);
    } else {
      write_line(stdout, line);
    }
  };
  auto err_line = [&env](std::string_view line) {
    if (env.err_line) {
      env.err_line(line);
    } else {
      write_line(stderr, line);
    }
  };

  const std::span<const std::uint8_t> builtin_bytes =
      env.builtin ? *env.builtin : embedded_fx_table_bytes();
  FxRateTable builtin;
  if (auto parsed = parse_fx_table(builtin_bytes)) {
    builtin = std::move(*parsed);
  } else {
    err_line(fmt::format("[FX] embedded fx_usd_daily.bin is invalid ({}); using an empty table",
                         to_string(parsed.error())));
  }

  // A missing workspace hook, an error from it, or a blank folder text skips the override without
  // writing any message.
  if (!env.workspace_dir) return builtin;
  const std::expected<std::string, std::string> folder = env.workspace_dir();
  if (!folder || velmora::common::is_blank(*folder)) return builtin;

  const std::filesystem::path path = std::filesystem::path(*folder) / kFxFileName;
  const auto bytes =
      env.read_file ? env.read_file(path) : velmora::common::read_file(path, kFxMaxFileBytes);
  if (!bytes) return builtin;  // absent or unreadable: silently the built-in copy

  const std::string shown = velmora::common::path_text(path);
  auto workspace = parse_fx_table(*bytes);
  if (!workspace) {
    err_line(fmt::format("[FX] workspace override {} is invalid ({}); using the embedded table",
                         shown, to_string(workspace.error())));
    return builtin;
  }
  // An equal last_day counts as new enough. For example, workspace 20000 against embedded 20000 is
  // used, and 19999 is rejected. If the built-in image failed to parse, its last_day is 0, so any
  // valid workspace copy wins.
  if (workspace->last_day < builtin.last_day) {
    err_line(fmt::format(
        "[FX] workspace override {} is older than the embedded table (last_day {} < {}); using "
        "the embedded table",
        shown, workspace->last_day, builtin.last_day));
    return builtin;
  }
  out_line(
      fmt::format("[FX] using workspace override {} (last_day {})", shown, workspace->last_day));
  return std::move(*workspace);
}

SharedFxRateTable FxTableHolder::get(const FxLoadEnvironment& env) {
  std::call_once(once_,
                 [&] { table_ = std::make_shared<const FxRateTable>(load_fx_rate_table(env)); });
  return table_;
}

SharedFxRateTable shared_fx_rate_table(const FxLoadEnvironment& env) {
  static FxTableHolder holder;
  return holder.get(env);
}

}  // namespace zelk::core
