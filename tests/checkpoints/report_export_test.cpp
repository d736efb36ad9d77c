/*
 * Tests the export layer that turns a checkpoint file into a safely named HTML report, picks the
 * reports folder, and saves or opens that report. Each test builds a Workspace: a temporary base
 * folder with a checkpoints subfolder, plus a WorkspaceDirFn that answers the base path. Frames
 * from frames.hpp are written into it as pretty JSON. Save and open run through injected
 * callbacks, a save dialog and a SpawnFn, which record what they were asked, so no window or real
 * opener starts. Only the spawn_and_wait tests start real processes.
 */
#include "checkpoints/report_export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/state_frame.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

// Truncates any old content. A failure to open is silent, so a test that needs the file relies on
// a later read or assertion to notice.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Answers an empty string for a missing file, because a stream that failed to open yields no
// characters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File names come back sorted so they can be compared with a fixed vector. A missing folder sets
// the error_code and gives an empty list instead of throwing, which is how tests check that
// nothing was written.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters: checkpoints and reports are built from base, so base must be declared
// first.
struct Workspace {
  testing::TempDir base{"report"};
  fs::path checkpoints = base.path() / "checkpoints";
  fs::path reports = base.path() / "reports";
  WorkspaceDirFn workspace = [this]() -> std::expected<std::string, std::string> {
    return base.path().string();
  };
  // Only the checkpoints folder is created. Reports stays a bare path, so a test can see whether
  // an export created it or left it alone.
  Workspace() { fs::create_directories(checkpoints); }
  // Answers the full path of the written file, which is the form the export functions take.
  fs::path add(const std::string& name, const domain::StateFrame& frame) {
    const fs::path p = checkpoints / name;
    write(p, domain::write_state_frame_pretty(frame));
    return p;
  }
};

// The cases pin the stem rules. At most 80 characters are kept before "-ms". Each non-ASCII
// character or unsafe character becomes one underscore: é gives one, and a/../b gives four.
// Reserved device names such as nul, con and LPT9 get a leading underscore, but COM10 does not. An
// empty stem becomes checkpoint. A negative time keeps its minus sign after the dash, as in "--7".
TEST(ExportFileStem, KeepsASafePortableName) {
  struct Case {
    std::string stem;
    std::int64_t ms;
    std::string name;
  };
  const Case cases[] = {
      {"autosave_EURUSD", 1'718'000'000'000, "autosave_EURUSD-1718000000000.html"},
      {std::string(100, 'a'), 1, std::string(80, 'a') + "-1.html"},
      {std::string(79, 'a') + "é" + "bbb", 1, std::string(79, 'a') + "_-1.html"},
      {"Ünïcode name", 5, "_n_code_name-5.html"},
      {"nul", 5, "_nul-5.html"},
      {"con", 5, "_con-5.html"},
      {"COM10", 5, "COM10-5.html"},
      {"LPT9", 5, "_LPT9-5.html"},
      {"##", 5, "__-5.html"},
      {"", 5, "checkpoint-5.html"},
      {"a/../b", -7, "a____b--7.html"},
      {"漢字", 0, "__-0.html"},
  };
  // The stem is streamed as the failure message so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(export_file_stem(c.stem, c.ms), c.name) << c.stem;
}

// A custom folder that is unset or only whitespace falls back to workspace/reports. A set folder
// is trimmed, must be absolute, and gets its own reports subfolder, so " /x/y " gives
// /x/y/reports. A relative folder fails. A failing workspace function passes its error through
// unchanged.
TEST(ReportsDir, UsesTheWorkspaceForABlankCustomFolder) {
  Workspace w;
  EXPECT_EQ(reports_dir(std::nullopt, w.workspace), w.reports);
  EXPECT_EQ(reports_dir("  \t", w.workspace), w.reports);
  EXPECT_EQ(reports_dir(" /x/y ", w.workspace), fs::path("/x/y/reports"));
  EXPECT_FALSE(reports_dir("relative/dir", w.workspace));
  const WorkspaceDirFn none = []() -> std::expected<std::string, std::string> {
    return std::unexpected("workspace unavailable");
  };
  EXPECT_EQ(reports_dir(std::nullopt, none).error(), "workspace unavailable");
}

// The name is the checkpoint stem plus the frame's captured_wall_msc, which session_frame fixes at
// 1'750'000'000'000. The page shows the stem as its heading and that stamp as the last-saved line.
TEST(ReadCheckpointForExport, NamesByTheSaveStampOrTheFileTime) {
  Workspace w;
  auto frame = testing::session_frame("s17_3", 1, 3);
  const fs::path stamped = w.add("autosave_EURUSD.json", frame);
  const auto report = read_checkpoint_for_export(stamped.string(), std::nullopt, w.workspace);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->file_name, "autosave_EURUSD-1750000000000.html");
  EXPECT_NE(report->page.find("<h1 class=\"doc-title\">autosave_EURUSD</h1>"), std::string::npos);
  EXPECT_NE(report->page.find("Last saved (UTC): 2025-06-15 15:06:40 UTC"), std::string::npos);

  // No save stamp: the file's modified time names and dates it. A newer schema still reports.
  frame.captured_wall_msc = 0;
  // A schema version above the current one does not stop the export.
  frame.schema_version = 99;
  const fs::path unstamped = w.add("old.json", frame);
  // Both the access and modified times are set to 1'600'000'000 s plus 123'000'000 ns, which is
  // the 1'600'000'000'123 ms expected in the name.
  struct timespec times[2] = {{1'600'000'000, 123'000'000}, {1'600'000'000, 123'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, unstamped.c_str(), times, 0), 0);
  const auto old = read_checkpoint_for_export(unstamped.string(), std::nullopt, w.workspace);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->file_name, "old-1600000000123.html");
}

// Each failure has its own message. outside.json is a valid frame but lies beside the checkpoints
// folder rather than inside it. In the last case the folder error wins over the broken file.
TEST(ReadCheckpointForExport, Failures) {
  Workspace w;
  write(w.checkpoints / "broken.json", "{not json");
  write(w.base.path() / "outside.json",
        domain::write_state_frame_pretty(testing::session_frame("x")));
  struct Case {
    std::string path;
    std::optional<std::string> custom_dir;
    std::string error;
  };
  const Case cases[] = {
      {(w.checkpoints / "missing.json").string(), std::nullopt, "Checkpoint not found"},
      {(w.checkpoints / "broken.json").string(), std::nullopt, "Checkpoint file could not be read"},
      {(w.base.path() / "outside.json").string(), std::nullopt,
       "Checkpoint is outside the checkpoints folder"},
      {(w.checkpoints / "broken.json").string(), "rel", "The folder must be an absolute path."},
  };
  for (const auto& c : cases) {
    const auto r = read_checkpoint_for_export(c.path, c.custom_dir, w.workspace);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

// Cancelling answers success with no path and writes nothing. The dialog is asked once, for HTML,
// with the workspace reports folder as the starting folder and the export name as the proposal.
TEST(SaveCheckpointReport, CancelWritesNothingAndAChoiceIsWritten) {
  Workspace w;
  const fs::path cp = w.add("a.json", testing::session_frame("s1", 1, 2));
  std::vector<SaveDialogRequest> asked;
  const auto cancel = [&](const SaveDialogRequest& r) -> std::optional<fs::path> {
    asked.push_back(r);
    return std::nullopt;
  };
  const auto cancelled = save_checkpoint_report(cp.string(), std::nullopt, w.workspace, cancel);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, std::nullopt);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].filter_name, "HTML");
  EXPECT_EQ(asked[0].extensions, std::vector<std::string>{"html"});
  EXPECT_EQ(asked[0].start_folder, w.reports);
  EXPECT_EQ(asked[0].proposed_name, "a-1750000000000.html");
  EXPECT_TRUE(names_in(w.reports).empty());

  // The chosen path may lie outside the reports folder; the answer is exactly that path.
  const fs::path chosen = w.base.path() / "mine.html";
  const auto choose = [&](const SaveDialogRequest&) -> std::optional<fs::path> { return chosen; };
  const auto saved = save_checkpoint_report(cp.string(), std::nullopt, w.workspace, choose);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, chosen.string());
  EXPECT_TRUE(read(chosen).starts_with("<!DOCTYPE html>\n"));
  // The report is staged under a .tmp name beside the target, and that name must be gone after the
  // save.
  EXPECT_FALSE(fs::exists(w.base.path() / "mine.html.tmp"));
}

TEST(OpenCheckpointReport, WritesIntoReportsAndOpensWithAnArgumentVector) {
  Workspace w;
  // A folder name a shell would act on: it must reach the opener as one plain argument.
  const fs::path custom = w.base.path() / "x; touch pwned $(id)";
  // The checkpoint lies under the custom folder's checkpoints subfolder, so the same custom folder
  // governs both the read and the reports location.
  fs::create_directories(custom / "checkpoints");
  const fs::path cp = custom / "checkpoints" / "a.json";
  write(cp, domain::write_state_frame_pretty(testing::session_frame("s1", 1, 2)));
  std::vector<std::vector<std::string>> calls;
  const SpawnFn spawn = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return 0;
  };
  const auto first = open_checkpoint_report(cp.string(), custom.string(), w.workspace, spawn);
  ASSERT_TRUE(first) << first.error();
  const fs::path expected = custom / "reports" / "a-1750000000000.html";
  EXPECT_EQ(*first, expected.string());
  ASSERT_EQ(calls.size(), 1u);
  // The opener receives the canonical report path as its own vector element, so the shell
  // characters in the folder name stay literal.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", fs::canonical(expected).string()}));
  // Twice for the unchanged checkpoint: the same name, replaced.
  write(expected, "stale");
  const auto second = open_checkpoint_report(cp.string(), custom.string(), w.workspace, spawn);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(read(expected).starts_with("<!DOCTYPE html>"));
  // Replacing the same name leaves exactly one report, with no extra or temporary file beside it.
  EXPECT_EQ(names_in(custom / "reports"), std::vector<std::string>{"a-1750000000000.html"});
  // Had the folder name passed through a shell, touch would have created this file in the base
  // folder.
  EXPECT_FALSE(fs::exists(w.base.path() / "pwned"));

  // A nonzero exit from the opener becomes an error, even though the report was already written.
  const SpawnFn failing = [](const std::vector<std::string>&) { return 4; };
  const auto refused = open_checkpoint_report(cp.string(), custom.string(), w.workspace, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The report could not be opened");
}

// A regular file where the reports folder should be makes the folder unusable. That is reported as
// the folder not being found.
TEST(OpenCheckpointReport, ARefusedReportsFolderIsReported) {
  Workspace w;
  const fs::path cp = w.add("a.json", testing::session_frame("s1"));
  write(w.reports, "a file where the folder should be");
  const SpawnFn spawn = [](const std::vector<std::string>&) { return 0; };
  const auto r = open_checkpoint_report(cp.string(), std::nullopt, w.workspace, spawn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Reports folder not found");
}

// Exit codes pass through unchanged. A program that cannot be started and an empty argument vector
// both answer -1.
TEST(SpawnAndWait, StartsWithoutAShell) {
  EXPECT_EQ(spawn_and_wait({"true"}), 0);
  EXPECT_EQ(spawn_and_wait({"false"}), 1);
  EXPECT_EQ(spawn_and_wait({"velmora-no-such-program-here"}), -1);
  EXPECT_EQ(spawn_and_wait({}), -1);
  // The argument is handed over verbatim: a shell would have expanded it.
  testing::TempDir dir;
  // The file name contains $(echo x) literally, so it exists only if no shell expanded it.
  const std::string marker = (dir.path() / "$(echo x)").string();
  EXPECT_EQ(spawn_and_wait({"touch", marker}), 0);
  EXPECT_TRUE(fs::exists(marker));
}

// The program ignores SIGPIPE; what it starts has the signal's default action again (a shell
// cannot undo an ignore it inherited), so a child writing into a pipe nobody reads ends.
TEST(SpawnAndWait, TheChildHasTheDefaultBrokenPipeAction) {
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // SIGPIPE is ignored in this process first, and the old action is kept so it can be restored
  // afterwards.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  // The child shell sends itself SIGPIPE. An answer of -1 means the signal ended it before exit 3,
  // which shows the ignore was not inherited.
  EXPECT_EQ(spawn_and_wait({"sh", "-c", "kill -PIPE $$; exit 3"}), -1) << "ended by the signal";
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace velmora::checkpoints
