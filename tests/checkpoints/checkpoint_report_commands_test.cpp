/*
 * Drives the checkpoint shell commands through a Dispatcher that runs each task inline, with every
 * outside effect injected: the workspace directory, process spawning, the running-session lookup
 * and the clock. Fixture registers the commands once in its constructor. Each test then sets
 * `running` or adds checkpoint files, calls commands by name, and reads back the JSON body or the
 * refusal text. The `spawned` vector records each argv, so opening a report is checked without
 * starting a program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/state_frame.hpp"
#include "frames.hpp"
#include "shell/call_command.hpp"
#include "shell/checkpoint_commands.hpp"
#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
// Fixed clock for now_ms. Trash names embed this value, and frame ages below are measured back
// from it.
constexpr std::int64_t kNow = 1'760'000'000'000;

struct Fixture {
  velmora::testing::TempDir base{"ckcmd"};
  fs::path checkpoints = base.path() / "checkpoints";
  // Starts as an answered lookup with no running session. Tests replace it to name a session, or
  // to model an engine that does not answer.
  RunningSessionAnswer running = std::optional<std::string>{};
  std::vector<std::vector<std::string>> spawned;
  // The executor runs each task at once on the calling thread, so a command's answer is ready when
  // call_command returns.
  Dispatcher d{[](std::function<void()> task) { task(); }};

  Fixture() {
    fs::create_directories(checkpoints);
    CheckpointServices s;
    s.workspace_dir = [this]() -> std::expected<std::string, std::string> {
      return base.path().string();
    };
    s.spawn = [this](const std::vector<std::string>& argv) {
      spawned.push_back(argv);
      return 0;
    };
    s.running_session = [this] { return running; };
    s.now_ms = [] { return kNow; };
    register_checkpoint_commands(d, std::move(s));
  }
  // Writes the frame in its pretty form under the checkpoints directory and returns the path,
  // replacing any file of that name.
  fs::path add(const std::string& name, domain::StateFrame frame) {
    const fs::path p = checkpoints / name;
    std::ofstream(p, std::ios::binary) << domain::write_state_frame_pretty(frame);
    return p;
  }
};

TEST(CheckpointReportCommands, ArgumentsAreStrict) {
  Fixture f;
  struct Case {
    const char* command;
    Json args;
  };
  // Each case breaks one rule. For minAgeDays: a fraction, a negative, one past the 32-bit
  // unsigned range, or a null. Then a missing or mistyped exclude list, a missing or non-string
  // paths list, restore under the wrong key, and non-string paths or directories.
  const Case cases[] = {
      {"plan_checkpoint_cleanup", {{"minAgeDays", 1.5}, {"excludePaths", Json::array()}}},
      {"plan_checkpoint_cleanup", {{"minAgeDays", -1}, {"excludePaths", Json::array()}}},
      {"plan_checkpoint_cleanup", {{"minAgeDays", 4'294'967'296}, {"excludePaths", Json::array()}}},
      {"plan_checkpoint_cleanup", {{"minAgeDays", nullptr}, {"excludePaths", Json::array()}}},
      {"plan_checkpoint_cleanup", {{"minAgeDays", 1}}},
      {"plan_checkpoint_cleanup", {{"minAgeDays", 1}, {"excludePaths", "a"}}},
      {"trash_checkpoints", Json::object()},
      {"trash_checkpoints", {{"paths", {1, 2}}}},
      {"restore_checkpoints", {{"paths", Json::array()}}},
      {"save_checkpoint_report", {{"filePath", 3}}},
      {"open_checkpoint_report", {{"filePath", "a"}, {"customDir", 5}}},
  };
  for (const auto& c : cases) {
    const auto r = velmora::testing::call_command(f.d, c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    // The window host's argument error names the command.
    EXPECT_NE(r.body.find(c.command), std::string::npos) << r.body;
  }
  // The largest 32-bit unsigned value is still in the accepted range.
  EXPECT_TRUE(velmora::testing::call_command(
                  f.d, "plan_checkpoint_cleanup",
                  {{"minAgeDays", 4'294'967'295}, {"excludePaths", Json::array()}})
                  .ok);
}

TEST(CheckpointReportCommands, PlanTrashAndRestoreRoundTrip) {
  Fixture f;
  auto old_frame = velmora::testing::session_frame("s-old");
  // Forty days before kNow, so both frames pass the 30-day minimum age used below.
  old_frame.captured_wall_msc = kNow - 40 * 86'400'000LL;
  f.add("untraded.json", old_frame);
  auto running_frame = velmora::testing::session_frame("s-run");
  running_frame.captured_wall_msc = kNow - 40 * 86'400'000LL;
  f.add("running.json", running_frame);
  // Marks s-run as the running session, so the plan leaves its file out and trash refuses it.
  f.running = std::optional<std::string>{"s-run"};

  const auto plan = velmora::testing::call_command(
      f.d, "plan_checkpoint_cleanup", {{"minAgeDays", 30}, {"excludePaths", Json::array()}});
  ASSERT_TRUE(plan.ok) << plan.body;
  const Json p = Json::parse(plan.body);
  ASSERT_EQ(p["candidates"].size(), 1u);
  EXPECT_EQ(p["candidates"][0]["file_name"], "untraded.json");
  EXPECT_EQ(p["active_excluded"], true);

  const std::string path = p["candidates"][0]["file_path"];
  const auto trashed = velmora::testing::call_command(
      f.d, "trash_checkpoints", {{"paths", {path, (f.checkpoints / "running.json").string()}}});
  ASSERT_TRUE(trashed.ok) << trashed.body;
  const Json t = Json::parse(trashed.body);
  ASSERT_EQ(t["moved"].size(), 1u);
  // The trash name is the stem, the kNow stamp, then the extension, placed in _trash under the
  // checkpoints directory.
  EXPECT_EQ(t["moved"][0]["trash_path"],
            (f.checkpoints / "_trash" / "untraded.1760000000000.json").string());
  EXPECT_EQ(t["refused"][0]["reason"], "This checkpoint belongs to the running session.");

  const auto restored = velmora::testing::call_command(
      f.d, "restore_checkpoints", {{"trashPaths", {t["moved"][0]["trash_path"]}}});
  ASSERT_TRUE(restored.ok) << restored.body;
  // The restored entry is named by the file stem, and the file is back at its old path.
  EXPECT_EQ(Json::parse(restored.body)["restored"][0]["name"], "untraded");
  EXPECT_TRUE(fs::exists(f.checkpoints / "untraded.json"));

  // An engine that does not answer: the plan goes on without it, the trash moves nothing.
  f.running = std::unexpected(std::string{kRunningSessionNoAnswer});
  const auto plan2 = velmora::testing::call_command(
      f.d, "plan_checkpoint_cleanup", {{"minAgeDays", 30}, {"excludePaths", Json::array()}});
  ASSERT_TRUE(plan2.ok);
  // With no answer nothing is known to be running, so both forty-day-old files become candidates.
  EXPECT_EQ(Json::parse(plan2.body)["candidates"].size(), 2u);
  const auto refused =
      velmora::testing::call_command(f.d, "trash_checkpoints", {{"paths", {path}}});
  // Trash refuses the whole call with the no-answer text, and the file is left where it was.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, kRunningSessionNoAnswer);
  EXPECT_TRUE(fs::exists(f.checkpoints / "untraded.json"));
}

TEST(CheckpointReportCommands, OpenReportUsesTheInjectedStarter) {
  Fixture f;
  const fs::path cp = f.add("a.json", velmora::testing::session_frame("s1", 1, 2));
  const auto r =
      velmora::testing::call_command(f.d, "open_checkpoint_report", {{"filePath", cp.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  // The report is written under the workspace's reports directory, named from the checkpoint stem
  // and a stamp.
  const fs::path report = f.base.path() / "reports" / "a-1750000000000.html";
  EXPECT_EQ(r.body, Json(report.string()).dump());
  ASSERT_EQ(f.spawned.size(), 1u);
  // The injected spawn receives the opener and the canonical report path; no program is launched.
  EXPECT_EQ(f.spawned[0], (std::vector<std::string>{"xdg-open", fs::canonical(report).string()}));
  // Without a save dialog the save is refused, and nothing is written.
  const auto s =
      velmora::testing::call_command(f.d, "save_checkpoint_report", {{"filePath", cp.string()}});
  EXPECT_FALSE(s.ok);
}

TEST(RunningSessionCheckpoint, NoEngineIsNoSession) {
  // With a 10 ms limit and no engine reachable, the answer is a success holding no session, not an
  // error.
  const auto r = running_session_checkpoint(std::chrono::milliseconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
