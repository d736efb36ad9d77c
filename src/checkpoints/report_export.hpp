#pragma once
// Saving and opening the HTML report of a checkpoint: the report page and its default name
// ("{stem}-{save ms}.html"), the reports folder, the save through the platform's dialog and the
// open with the desktop's default handler. Every call reads the checkpoint afresh.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "checkpoints/report_html.hpp"
#include "checkpoints/trades_csv.hpp"
#include "domain/state_frame.hpp"

namespace velmora::checkpoints {

inline constexpr std::string_view kReportsFolderName = "reports";
inline constexpr std::string_view kAppVersion = "v1.0.0";
inline constexpr std::size_t kMaxExportStemScalars = 80;

// The base folder (a trimmed, absolute `custom_dir`, else the workspace folder) followed by
// "reports". Nothing is created or examined.
[[nodiscard]] std::expected<std::filesystem::path, std::string> reports_dir(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir);

// "{stem}-{ms}.{extension}": at most 80 characters of the stem, each one that is not an ASCII
// letter, digit, '-' or '_' turned into one '_'; "checkpoint" when empty; a Windows device name
// (CON, NUL, COM1 ...) gets a leading '_' so the name is the same on every platform.
std::string export_file_stem(std::string_view stem, std::int64_t ms,
                             std::string_view extension = "html");

// The report model of a parsed checkpoint; `file_stem` and `saved_msc` as the caller found
// them, `generated_msc` the wall clock.
ReportModel report_model_of(const domain::StateFrame& frame, std::string file_stem,
                            std::int64_t saved_msc, std::int64_t generated_msc);

struct ExportedReport {
  std::string page;
  std::string file_name;
};

// Checks the path (confined to the checkpoints folder of `custom_dir`), reads and parses the
// checkpoint (any schema that parses), renders the page and names it.
[[nodiscard]] std::expected<ExportedReport, std::string> read_checkpoint_for_export(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir);

// The body of `save_checkpoint_report`: the saved path (display form), none when the trader
// cancelled (nothing is written), or the failure sentence.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> save_checkpoint_report(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SaveDialogFn& save_dialog);

// Starts a program with an argument vector (argv[0] is looked up on PATH; no shell) and waits
// for it: its exit status, or -1 when it could not be started or did not exit normally.
using SpawnFn = std::function<int(const std::vector<std::string>& argv)>;
int spawn_and_wait(const std::vector<std::string>& argv);

// Opens a local file with the desktop's default handler: `xdg-open` and the path as its only
// argument. False when it could not be started or failed.
bool open_with_default_handler(const std::filesystem::path& file, const SpawnFn& spawn);

// The body of `open_checkpoint_report`: writes the page into the reports folder (replacing a
// report of the same name), checks the written file before anything is handed to the opener,
// opens it and answers its display path, or the failure sentence.
[[nodiscard]] std::expected<std::string, std::string> open_checkpoint_report(
    std::string_view file_path, const std::optional<std::string>& custom_dir,
    const WorkspaceDirFn& workspace_dir, const SpawnFn& spawn);

}  // namespace velmora::checkpoints
