/*
 * Tests moving checkpoints into the "_trash" subfolder and back. move_checkpoints_to_trash takes
 * the checkpoints folder, a list of paths, an optional running session id and a stamp. It moves
 * each accepted file to "<name>.<stamp>.json" in the trash and reports what moved, what was
 * refused and why, and the bytes freed. restore_checkpoints_from_trash reverses this, and
 * restore_base gives the name with the stamp removed. Both calls accept an optional hook that gets
 * the move's target path before the move, letting tests put a file there to show it is never
 * replaced.
 */
#include "checkpoints/trash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoints/synced_file.hpp"
#include "domain/state_frame.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
// A fixed stamp makes trash names predictable, such as "a.1700000000000.json" for "a.json".
constexpr std::int64_t kStamp = 1'700'000'000'000;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh base with an empty checkpoints folder; the trash folder is left uncreated so a test can
// check whether a call creates it.
struct Folders {
  testing::TempDir base{"trash"};
  fs::path folder = base.path() / "checkpoints";
  fs::path trash = folder / "_trash";
  Folders() { fs::create_directories(folder); }
};

TEST(RestoreBase, NeedsABaseAndDigitsAfterTheLastFullStop) {
  // The base is everything before the last full stop, and it may itself contain full stops.
  EXPECT_EQ(restore_base("a.b.1700000000000"), "a.b");
  EXPECT_EQ(restore_base("autosave_EURUSD.0"), "autosave_EURUSD");
  // Refused: a non-digit after the stop, nothing after it, nothing before it, no stop at all, an
  // empty string, a minus sign, and a trailing space.
  for (const char* bad : {"x.17000a", "x.", ".1700000000000", "x", "", "x.-1", "x.1 "}) {
    EXPECT_EQ(restore_base(bad), std::nullopt) << bad;
  }
}

TEST(RenameNoReplace, NeverReplacesAnExistingTarget) {
  testing::TempDir dir;
  const fs::path from = dir.path() / "a.json";
  const fs::path to = dir.path() / "b.json";
  write(from, "old");
  write(to, "newer");
  // The move fails with TargetExists and both files keep their content; once the target is
  // removed, the same call succeeds.
  const auto moved = rename_no_replace(from, to);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, MoveError::TargetExists);
  EXPECT_EQ(read(from), "old");
  EXPECT_EQ(read(to), "newer");
  fs::remove(to);
  EXPECT_TRUE(rename_no_replace(from, to));
  EXPECT_EQ(read(to), "old");
  EXPECT_FALSE(fs::exists(from));
}

TEST(TrashCheckpoints, MovesAndRefusesPathByPath) {
  Folders f;
  write(f.folder / "autosave_EURUSD.json", "12345");
  // Upper-case ".JSON" is accepted, and its trash name ends in lower-case ".json".
  write(f.folder / "A.JSON", "ab");
  write(f.folder / ".json", "x");
  write(f.folder / "notes.txt", "x");
  write(f.folder / "a.json.bak", "x");
  fs::create_directories(f.folder / "dir.json");
  fs::create_directories(f.trash);
  write(f.trash / "old.1.json", "x");
  testing::TempDir elsewhere;
  write(elsewhere.path() / "stray.json", "x");
  fs::create_directories(elsewhere.path() / "checkpoints");
  write(elsewhere.path() / "checkpoints" / "other.json", "x");

  const std::string ok = (f.folder / "autosave_EURUSD.json").string();
  // Refusals come in input order, one per path; the repeated path is moved once and not refused
  // the second time.
  const std::vector<std::string> paths = {
      ok,
      ok,  // repeated: handled once, reported once
      (f.folder / "A.JSON").string(),
      (f.folder / "missing.json").string(),
      (f.folder / "dir.json").string(),
      (f.folder / ".json").string(),
      (f.folder / "notes.txt").string(),
      (f.folder / "a.json.bak").string(),
      (f.trash / "old.1.json").string(),
      (elsewhere.path() / "stray.json").string(),
      (elsewhere.path() / "checkpoints" / "other.json").string(),
      "",
  };
  const auto result = move_checkpoints_to_trash(f.folder, paths, std::nullopt, kStamp);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->moved.size(), 2u);
  EXPECT_EQ(result->moved[0],
            (TrashedCheckpoint{ok, (f.trash / "autosave_EURUSD.1700000000000.json").string(),
                               "autosave_EURUSD", 5}));
  EXPECT_EQ(result->moved[1].trash_path, (f.trash / "A.1700000000000.json").string());
  EXPECT_EQ(result->moved[1].name, "A");
  // freed_bytes is the sum of the moved files' sizes: 5 bytes plus 2 bytes.
  EXPECT_EQ(result->freed_bytes, 7u);
  // A file already in the trash, and files in other folders, even one also named "checkpoints",
  // are outside the folder. An empty path is not found, and a bare ".json" counts as not a .json
  // file.
  const std::vector<RefusedPath> expected = {
      {paths[3], "Checkpoint not found"},
      {paths[4], "Checkpoint is not a file"},
      {paths[5], "Checkpoint file must be a .json file"},
      {paths[6], "Checkpoint file must be a .json file"},
      {paths[7], "Checkpoint file must be a .json file"},
      {paths[8], "Checkpoint is outside the checkpoints folder"},
      {paths[9], "Checkpoint is outside the checkpoints folder"},
      {paths[10], "Checkpoint is outside the checkpoints folder"},
      {paths[11], "Checkpoint not found"},
  };
  EXPECT_EQ(result->refused, expected);
  EXPECT_EQ(read(f.trash / "autosave_EURUSD.1700000000000.json"), "12345");
  EXPECT_FALSE(fs::exists(f.folder / "autosave_EURUSD.json"));
  // Only the opening of the JSON text is checked.
  EXPECT_EQ(trash_result_json(*result).substr(0, 21), R"({"moved":[{"original_)");
}

// A link is no checkpoint of its own: neither the trash nor the restore moves what it names,
// which is another checkpoint; the link and its target both stay where they are.
TEST(TrashAndRestore, ALinkIsRefusedAndItsTargetStays) {
  Folders f;
  write(f.folder / "good.json", "12345");
  fs::create_symlink("good.json", f.folder / "linkin.json");
  fs::create_symlink(f.folder / "good.json", f.folder / "absolute.json");
  fs::create_directories(f.trash);
  write(f.trash / "kept.1700000000000.json", "ab");
  fs::create_symlink(f.trash / "kept.1700000000000.json", f.trash / "via.1700000000001.json");

  const std::vector<std::string> links = {(f.folder / "linkin.json").string(),
                                          (f.folder / "absolute.json").string()};
  // Relative and absolute links alike are refused as not a file, so nothing is moved through them
  // to good.json.
  const auto trashed = move_checkpoints_to_trash(f.folder, links, std::nullopt, kStamp);
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(trashed->moved.empty());
  EXPECT_EQ(trashed->freed_bytes, 0u);
  EXPECT_EQ(trashed->refused, (std::vector<RefusedPath>{{links[0], "Checkpoint is not a file"},
                                                        {links[1], "Checkpoint is not a file"}}));
  EXPECT_EQ(read(f.folder / "good.json"), "12345");
  EXPECT_TRUE(fs::is_symlink(f.folder / "linkin.json"));
  EXPECT_FALSE(fs::exists(f.trash / "good.1700000000000.json"));
  EXPECT_FALSE(fs::exists(f.trash / "linkin.1700000000000.json"));

  const std::string via = (f.trash / "via.1700000000001.json").string();
  // A link inside the trash is refused on restore too, and neither its target nor a restored copy
  // appears.
  const auto restored = restore_checkpoints_from_trash(f.folder, {via});
  EXPECT_TRUE(restored.restored.empty());
  EXPECT_EQ(restored.refused, (std::vector<RefusedPath>{{via, "Checkpoint is not a file"}}));
  EXPECT_EQ(read(f.trash / "kept.1700000000000.json"), "ab");
  EXPECT_FALSE(fs::exists(f.folder / "kept.json"));
  EXPECT_FALSE(fs::exists(f.folder / "via.json"));
}

TEST(TrashCheckpoints, FiveHundredPathsAtMost) {
  Folders f;
  write(f.folder / "a.json", "x");
  std::vector<std::string> paths(501, (f.folder / "a.json").string());
  const auto refused = move_checkpoints_to_trash(f.folder, paths, std::nullopt, kStamp);
  // Over the limit the whole call fails and nothing moves.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many paths (max 500)");
  EXPECT_TRUE(fs::exists(f.folder / "a.json"));
  paths.pop_back();
  const auto accepted = move_checkpoints_to_trash(f.folder, paths, std::nullopt, kStamp);
  ASSERT_TRUE(accepted);
  // 500 copies of the same path collapse into a single move with no refusals.
  EXPECT_EQ(accepted->moved.size(), 1u);
  EXPECT_TRUE(accepted->refused.empty());
}

TEST(TrashCheckpoints, NoTrashFolderWhenEveryPathIsRefused) {
  Folders f;
  const auto result =
      move_checkpoints_to_trash(f.folder, {(f.folder / "x.json").string()}, std::nullopt, kStamp);
  ASSERT_TRUE(result);
  // Every path was refused, so the trash folder was never made.
  EXPECT_FALSE(fs::exists(f.trash));
}

TEST(TrashCheckpoints, KeepsTheRunningSessionsCheckpoint) {
  Folders f;
  // Named after the running session, and a file that stores its id under another name.
  write(f.folder / "s17_3.json", "not even a frame");
  auto frame = testing::session_frame("s17_3");
  write(f.folder / "renamed.json", domain::write_state_frame_pretty(frame));
  write(f.folder / "other.json", domain::write_state_frame_pretty(testing::session_frame("s9")));
  const std::vector<std::string> paths = {(f.folder / "s17_3.json").string(),
                                          (f.folder / "renamed.json").string(),
                                          (f.folder / "other.json").string()};
  // "s17_3" is the running session. Its checkpoint is kept whether matched by file name, even when
  // the content is no frame, or by the id stored in a frame under another name.
  const auto result = move_checkpoints_to_trash(f.folder, paths, "s17_3", kStamp);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->moved.size(), 1u);
  EXPECT_EQ(result->moved[0].name, "other");
  EXPECT_EQ(result->refused, (std::vector<RefusedPath>{
                                 {paths[0], "This checkpoint belongs to the running session."},
                                 {paths[1], "This checkpoint belongs to the running session."}}));
}

TEST(TrashCheckpoints, ATakenTrashNameIsRefused) {
  Folders f;
  write(f.folder / "a.json", "new");
  fs::create_directories(f.trash);
  // The trash name for a.json at kStamp is already taken.
  write(f.trash / "a.1700000000000.json", "old");
  const auto result =
      move_checkpoints_to_trash(f.folder, {(f.folder / "a.json").string()}, std::nullopt, kStamp);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->refused.size(), 1u);
  EXPECT_EQ(result->refused[0].reason, "A trashed checkpoint already uses this name.");
  // Neither file is touched when the trash name is taken.
  EXPECT_EQ(read(f.trash / "a.1700000000000.json"), "old");
  EXPECT_EQ(read(f.folder / "a.json"), "new");
}

TEST(RestoreCheckpoints, MovesBackAndRefusesPathByPath) {
  Folders f;
  write(f.folder / "taken.json", "newer");
  write(f.folder / "live.json", "x");
  fs::create_directories(f.trash);
  write(f.trash / "a.b.1700000000000.json", "ab");
  write(f.trash / "taken.5.json", "older");
  write(f.trash / "x.17000a.json", "x");
  write(f.trash / "x..json", "x");
  write(f.trash / ".1700000000000.json", "x");
  // The stamp after the last full stop is removed, so "a.b.1700000000000.json" comes back as
  // "a.b.json"; repeating that path gives only one restore.
  const std::vector<std::string> paths = {
      (f.trash / "a.b.1700000000000.json").string(),
      (f.trash / "a.b.1700000000000.json").string(),
      (f.trash / "taken.5.json").string(),
      (f.trash / "x.17000a.json").string(),
      (f.trash / "x..json").string(),
      (f.trash / ".1700000000000.json").string(),
      (f.folder / "live.json").string(),
  };
  const auto result = restore_checkpoints_from_trash(f.folder, paths);
  ASSERT_EQ(result.restored.size(), 1u);
  EXPECT_EQ(result.restored[0],
            (RestoredCheckpoint{paths[0], (f.folder / "a.b.json").string(), "a.b"}));
  EXPECT_EQ(read(f.folder / "a.b.json"), "ab");
  // A live file of the same name is never replaced. Names without a valid stamp are not trashed
  // checkpoints, and a path in the checkpoints folder itself, outside the trash, is refused.
  const std::vector<RefusedPath> expected = {
      {paths[2], "A newer checkpoint already uses this name."},
      {paths[3], "Not a trashed checkpoint."},
      {paths[4], "Not a trashed checkpoint."},
      {paths[5], "Not a trashed checkpoint."},
      {paths[6], "Checkpoint is outside the checkpoints folder"},
  };
  EXPECT_EQ(result.refused, expected);
  EXPECT_EQ(read(f.folder / "taken.json"), "newer");
  EXPECT_EQ(read(f.trash / "taken.5.json"), "older");
}

TEST(RestoreCheckpoints, WithoutATrashFolderTheFolderIsNotFound) {
  Folders f;
  testing::TempDir elsewhere;
  write(elsewhere.path() / "a.1.json", "x");
  // Without a "_trash" folder, the reason given is the missing folder, even for a path that lies
  // elsewhere.
  const auto result =
      restore_checkpoints_from_trash(f.folder, {(elsewhere.path() / "a.1.json").string()});
  ASSERT_EQ(result.refused.size(), 1u);
  EXPECT_EQ(result.refused[0].reason, "Checkpoint folder not found");
}

// An autosave of the same name may land between the restore's test that the name is free and
// its move. The autosave's file must survive and the trashed file stay in the trash: a plain
// rename would replace the newer file with the older one.
TEST(TrashAndRestore, RoundTripLosesNothingWhenAnAutosaveTakesTheName) {
  Folders f;
  const fs::path live = f.folder / "autosave_EURUSD.json";
  write(live, "original");
  const auto trashed = move_checkpoints_to_trash(f.folder, {live.string()}, std::nullopt, kStamp);
  ASSERT_TRUE(trashed);
  ASSERT_EQ(trashed->moved.size(), 1u);
  const std::string trash_path = trashed->moved[0].trash_path;

  // The hook writes an autosave at the restore target, between the check that the name is free and
  // the move.
  const auto autosave = [](const fs::path& target) {
    ASSERT_TRUE(write_file_synced(target, "autosave", kCheckpointTempExtension));
  };
  // The third argument is the hook; with it, the move finds the name taken and is refused.
  const auto refused = restore_checkpoints_from_trash(f.folder, {trash_path}, autosave);
  EXPECT_TRUE(refused.restored.empty());
  EXPECT_EQ(refused.refused,
            (std::vector<RefusedPath>{{trash_path, "A newer checkpoint already uses this name."}}));
  // The newer autosave is kept, and the trashed original stays in the trash.
  EXPECT_EQ(read(live), "autosave");
  EXPECT_EQ(read(trash_path), "original");

  // Once the name is free again the same trashed file comes back unchanged.
  fs::remove(live);
  // With no hook the name is free, so the original moves back and nothing is left at the trash
  // path.
  const auto restored = restore_checkpoints_from_trash(f.folder, {trash_path});
  ASSERT_EQ(restored.restored.size(), 1u);
  EXPECT_EQ(read(live), "original");
  EXPECT_FALSE(fs::exists(trash_path));
}

// The same window on the way into the trash: another trash of the same name and moment.
TEST(TrashAndRestore, TrashNeverReplacesAFileThatTakesTheTrashName) {
  Folders f;
  write(f.folder / "a.json", "live");
  // This hook creates a file at the trash target before the move, as another trash of the same
  // name and stamp would.
  const auto taken = [](const fs::path& target) {
    std::ofstream(target, std::ios::binary) << "other";
  };
  const auto result = move_checkpoints_to_trash(f.folder, {(f.folder / "a.json").string()},
                                                std::nullopt, kStamp, taken);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->refused.size(), 1u);
  EXPECT_EQ(result->refused[0].reason, "A trashed checkpoint already uses this name.");
  // The live file stays put, and the file that took the trash name keeps its content.
  EXPECT_EQ(read(f.folder / "a.json"), "live");
  EXPECT_EQ(read(f.trash / "a.1700000000000.json"), "other");
}

}  // namespace
}  // namespace velmora::checkpoints
