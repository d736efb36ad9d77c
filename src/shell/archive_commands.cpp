#include "shell/archive_commands.hpp"

#include "archive/console.hpp"
#include "archive/coverage.hpp"
#include "archive/download_bounds.hpp"
#include "common/panic.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

ConsoleCommands archive_console_commands() {
  ConsoleCommands commands;
  commands.inspect = [](std::span<const std::string> operands, std::ostream& out, std::ostream& err) {
    return archive::run_inspect_command(operands, out, err, workspace_dir,
                                        [](std::string_view message) { common::report_panic(message); });
  };
  commands.coverage = [](std::span<const std::string> operands, std::ostream& out, std::ostream& err) {
    return archive::run_coverage_command(operands, out, err);
  };
  return commands;
}

namespace {

void answer(CommandInvocation& c, const std::expected<nlohmann::ordered_json, std::string>& result) {
  if (!result) return c.reply.fail(result.error());
  c.reply.ok_json_text(result->dump());
}

}  // namespace

void register_archive_commands(Dispatcher& d) {
  d.set_handler("get_coverage_matrix", [](CommandInvocation& c) {
    auto dir = c.args().optional<std::string>("dir");
    if (!dir) return c.reply.fail(dir.error());
    answer(c, archive::get_coverage_matrix(*dir));
  });
  d.set_handler("get_coverage_summary_matrix", [](CommandInvocation& c) {
    auto dir = c.args().optional<std::string>("dir");
    if (!dir) return c.reply.fail(dir.error());
    answer(c, archive::get_coverage_summary_matrix(*dir));
  });
  d.set_handler("get_archive_populated_days", [](CommandInvocation& c) {
    auto path = c.args().required<std::string>("filePath");
    if (!path) return c.reply.fail(path.error());
    answer(c, archive::get_archive_populated_days(*path));
  });
  d.set_handler("get_download_bounds", [](CommandInvocation& c) {
    const auto args = c.args();
    auto symbol = args.required<std::string>("symbol");
    if (!symbol) return c.reply.fail(symbol.error());
    auto years = args.optional<std::uint32_t>("years");
    if (!years) return c.reply.fail(years.error());
    auto source = args.optional<std::string>("source");  // accepted, not used
    if (!source) return c.reply.fail(source.error());
    answer(c, archive::get_download_bounds(*symbol, *years, workspace_dir));
  });
}

}  // namespace velmora::shell
