/*
 * Connects the tick-archive functions to two front ends: console sub-commands that write to an
 * output and an error stream, and dispatcher handlers that take JSON arguments. Each dispatcher
 * handler checks its arguments first and rejects the call on the first failure, so the archive
 * function only runs with well-typed input. It then replies with the result as compact JSON or
 * with the error text. The download-bounds handler reads its arguments as one record, so its keys
 * and their presence come from the table in describe.
 */
#include "shell/archive_commands.hpp"

#include "archive/console.hpp"
#include "archive/coverage.hpp"
#include "archive/download_bounds.hpp"
#include "common/panic.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

ConsoleCommands archive_console_commands() {
  ConsoleCommands commands;
  commands.inspect = [](std::span<const std::string> operands, std::ostream& out,
                        std::ostream& err) {
    // Hands the archive code the workspace folder lookup and a callback that forwards a panic
    // message to common::report_panic.
    return archive::run_inspect_command(
        operands, out, err, workspace_dir,
        [](std::string_view message) { common::report_panic(message); });
  };
  commands.coverage = [](std::span<const std::string> operands, std::ostream& out,
                         std::ostream& err) {
    return archive::run_coverage_command(operands, out, err);
  };
  return commands;
}

namespace {

struct DownloadBoundsArgs {
  std::string symbol;
  std::optional<std::uint32_t> years;
  std::optional<std::string> source;  // accepted, not used
};

// The table read by CommandArgs::read: symbol is required, so a call without it gets the
// missing-key text; years and source stay empty when missing or null.
constexpr auto describe(std::type_identity<DownloadBoundsArgs>) {
  using R = DownloadBoundsArgs;
  return json::record<R>("DownloadBoundsArgs", json::member("symbol", &R::symbol),
                         json::member("years", &R::years, json::kOptional),
                         json::member("source", &R::source, json::kOptional));
}

// An error string rejects the call; a value is serialised compactly and resolves it.
template <class T>
bool answer(CommandInvocation& c, const std::expected<T, std::string>& result) {
  if (!result) return c.reply.reject(result.error());
  return c.reply.resolve_json(json::to_compact(*result));
}

}  // namespace

void register_archive_commands(Dispatcher& d) {
  d.set_handler("get_coverage_matrix", [](CommandInvocation& c) {
    // An absent or null dir passes on as an empty optional; only a present value of the wrong type
    // rejects.
    auto dir = args_of(c).optional<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    return answer(c, archive::get_coverage_matrix(*dir));
  });
  d.set_handler("get_coverage_summary_matrix", [](CommandInvocation& c) {
    auto dir = args_of(c).optional<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    return answer(c, archive::get_coverage_summary_matrix(*dir));
  });
  d.set_handler("get_archive_populated_days", [](CommandInvocation& c) {
    // filePath is required, unlike dir above, so a missing key rejects before any file is read.
    auto path = args_of(c).required<std::string>("filePath");
    if (!path) return c.reply.reject(path.error());
    return answer(c, archive::get_archive_populated_days(*path));
  });
  d.set_handler("get_download_bounds", [](CommandInvocation& c) {
    const auto args = args_of(c).read<DownloadBoundsArgs>();
    if (!args) return c.reply.reject(args.error());
    return answer(c, archive::get_download_bounds(args->symbol, args->years, workspace_dir));
  });
}

}  // namespace velmora::shell
