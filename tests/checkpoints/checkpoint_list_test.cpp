/*
 * Exercises the listing of a checkpoints folder. The tests cover which files list_checkpoints
 * picks up, how it orders valid and invalid entries, and what summary and JSON it builds for each.
 * They also check how its per-file summary cache is reused and pruned, and when an autosave is
 * marked superseded. Each test builds a fresh CheckpointWorkspace, writes files into its folder
 * with the shared helpers, and compares list_checkpoints(ws.base()) with the expected names and
 * fields. The equity-curve builder and the get_saved_checkpoints shell command are checked against
 * the same listing.
 */
#include "checkpoints/checkpoint_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_load.hpp"
#include "common/files.hpp"
#include "saved_checkpoints.hpp"
#include "shell/call_command.hpp"
#include "shell/checkpoint_commands.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CheckpointWorkspace;
using velmora::testing::session_frame;
using Json = nlohmann::json;

// Reduces a listing to its file names in order, so a whole ordering can be compared in a single
// EXPECT_EQ.
std::vector<std::string> names_of(const std::vector<CheckpointSummary>& list) {
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.file_name);
  return names;
}

// Linear search on the exact file name, case included. The returned pointer points into list, so
// it is only usable while that vector lives. nullptr means absent, which callers assert against
// before dereferencing.
const CheckpointSummary* find(const std::vector<CheckpointSummary>& list, std::string_view name) {
  for (const auto& s : list) {
    if (s.file_name == name) return &s;
  }
  return nullptr;
}

TEST(CheckpointList, AWorkspaceWithoutCheckpointsListsNothing) {
  velmora::testing::TempDir dir;
  // A bare temporary folder lists as an empty vector rather than failing.
  EXPECT_TRUE(list_checkpoints(dir.path()).empty());
}

TEST(CheckpointList, ListsValidNewestFirstThenInvalidByNameWithTheirReasons) {
  CheckpointWorkspace ws;
  // The three valid saves differ in their second session_frame argument. The expected order below
  // (50, then 20, then 1) is newest first and does not follow file-name order.
  ws.save(session_frame("old", 1), "zz-old");
  ws.save(session_frame("new", 50, 3), "aa-new");
  const fs::path upper = ws.save(session_frame("mid", 20), "mid");
  // The upper-case extension checks that the .json match ignores case; the file still lists as
  // valid.
  fs::rename(upper, ws.path_of("C.JSON"));
  // A .txt file and a directory named b.json are left out of the listing entirely. An empty
  // c.json, by contrast, is listed as invalid.
  velmora::testing::write_all(ws.path_of("a.txt"), "{}");
  fs::create_directories(ws.path_of("b.json"));
  velmora::testing::write_all(ws.path_of("c.json"), "");
  // A pinned modified time lets the test show that even an unreadable entry reports its file time
  // as saved_wall_msc.
  velmora::testing::set_mtime_ms(ws.path_of("c.json"), 1'600'000'000'123);
  ws.save_damaged("damaged");
  ws.save_newer("newer");
  ws.make_huge("huge.json");
  const fs::path latin = ws.save_non_utf8("latin");
  // outside.json sits in the base folder, beside the checkpoints folder, so it is not listed
  // itself. The link to it inside the folder is listed, but refused as outside.
  velmora::testing::write_all(ws.base() / "outside.json",
                              domain::write_state_frame_pretty(session_frame("o")));
  fs::create_symlink(ws.base() / "outside.json", ws.path_of("link.json"));

  const auto list = list_checkpoints(ws.base());
  const std::string latin_name = common::path_text(latin.filename());
  // Valid entries come first, newest first. Invalid entries follow in name order. The .txt file,
  // the b.json directory and outside.json do not appear.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"aa-new.json", "C.JSON", "zz-old.json",
                                                      "c.json", "damaged.json", "huge.json",
                                                      latin_name, "link.json", "newer.json"}));
  struct Case {
    std::string file;
    std::string reason;
  };
  const Case invalid[] = {
      {"c.json", "Empty file"},
      {"damaged.json", "Damaged or incompatible JSON"},
      {"newer.json",
       "Written by a newer version of Zelk (checkpoint schema 2; this build reads up to 1)."},
      {"huge.json",
       "Could not be read: the file holds 1073741825 bytes; checkpoints of up to 1073741824 "
       "bytes are read"},
      {latin_name, "The file name is not valid UTF-8; rename the file to use this checkpoint"},
      {"link.json", "Checkpoint is outside the checkpoints folder"},
  };
  // Every invalid entry must carry its exact reason and zeroed content fields: an empty symbol and
  // no deals.
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.file);
    const CheckpointSummary* s = find(list, c.file);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->is_valid);
    EXPECT_EQ(s->invalid_reason, c.reason);
    EXPECT_EQ(s->symbol, "");
    EXPECT_EQ(s->deals_count, 0u);
  }
  // Even an empty file gets its time from the file system and its session name from its file stem.
  EXPECT_EQ(find(list, "c.json")->saved_wall_msc, 1'600'000'000'123);
  EXPECT_EQ(find(list, "c.json")->session_name, "c");
}

TEST(CheckpointList, SummaryOfAValidCheckpoint) {
  CheckpointWorkspace ws;
  domain::StateFrame frame = session_frame("s17_1", 3'600'000, 3);
  // The padded symbol stored in the frame comes back trimmed in the summary.
  frame.symbol = "  EURUSD ";
  frame.challenge = zelk::core::challenge_state_new(zelk::core::challenge_rule_sets()[0],
                                                    frame.session_start_msc);
  const fs::path path = ws.save(frame, "s17_1");
  const auto list = list_checkpoints(ws.base());
  ASSERT_EQ(list.size(), 1u);
  const CheckpointSummary& s = list[0];
  EXPECT_EQ(s.file_path, path.string());
  EXPECT_EQ(s.session_name, "s17_1");
  EXPECT_EQ(s.symbol, "EURUSD");
  EXPECT_EQ(s.sim_start_str, "2023-11-14");
  EXPECT_EQ(s.saved_time_str, "2023-11-14 23:13:20");
  EXPECT_EQ(s.saved_wall_msc, frame.captured_wall_msc);
  EXPECT_EQ(s.duration_ms, 3'600'000);
  EXPECT_EQ(s.deals_count, 3u);
  // Three deals give four curve points: the starting balance, then one point per deal, as the
  // EquityCurve test traces.
  EXPECT_EQ(s.equity_curve.size(), 4u);
  EXPECT_TRUE(s.is_valid);
  ASSERT_TRUE(s.challenge);

  // The parsed object is used for content checks; the raw text is kept for key-order checks.
  const Json j = Json::parse(checkpoint_summaries_json(list))[0];
  // nlohmann sorts its keys; the text itself keeps the declared order.
  const std::string text = checkpoint_summaries_json(list);
  EXPECT_LT(text.find("\"file_path\""), text.find("\"file_name\""));
  EXPECT_LT(text.find("\"is_valid\""), text.find("\"challenge\""));
  // Absent optional fields are left out of the JSON altogether. The challenge's verdict fields, by
  // contrast, are written as null.
  EXPECT_FALSE(j.contains("invalid_reason"));
  EXPECT_FALSE(j.contains("superseded_by"));
  EXPECT_EQ(j["challenge"]["status"], "active");
  EXPECT_TRUE(j["challenge"]["verdict_rule"].is_null());
  EXPECT_TRUE(j["challenge"]["verdict_time_msc"].is_null());
  EXPECT_EQ(j["performance_stats"]["total_trades"], 3);
}

TEST(CheckpointList, DatesOutsideTheSupportedYearsAreEmpty) {
  CheckpointWorkspace ws;
  domain::StateFrame frame = session_frame("far");
  frame.session_start_msc = 0;
  // A start of 0 and a clock at INT64_MAX give empty date strings and a duration of 0, not a
  // difference spanning that range.
  frame.sim_time_msc = INT64_MAX;
  ws.save(frame, "far");
  const auto list = list_checkpoints(ws.base());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sim_start_str, "");
  EXPECT_EQ(list[0].saved_time_str, "");
  EXPECT_EQ(list[0].duration_ms, 0);
}

// A text editor may save a checkpoint the trader edited with a UTF-8 byte-order mark in front:
// the file is still the same checkpoint to the list, the resume and the same-session test.
TEST(CheckpointList, AnEditedCheckpointWithAByteOrderMarkIsStillValid) {
  CheckpointWorkspace ws;
  domain::StateFrame frame = session_frame("s9_1", 1000);
  frame.symbol = "EURUSD";
  const fs::path path = ws.save(frame, "edited");
  // Prepends the three mark bytes to the saved text, leaving the JSON after them unchanged.
  velmora::testing::write_all(path, "\xEF\xBB\xBF" + velmora::testing::read_all(path));

  const auto list = list_checkpoints(ws.base());
  ASSERT_EQ(list.size(), 1u);
  // On failure, the reason is printed so the refused case can be seen.
  EXPECT_TRUE(list[0].is_valid) << list[0].invalid_reason.value_or("");
  EXPECT_EQ(list[0].persistent_session_id, "s9_1");
  // Loading by name and the same-session test must both read past the mark, as the listing does.
  const auto loaded = load_checkpoint_by_name(ws.folder(), "edited", "EURUSD");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->persistent_session_id, "s9_1");
  EXPECT_TRUE(is_same_session_checkpoint(path, "s9_1"));

  // Only a mark at the very start is passed over.
  velmora::testing::write_all(path, " \xEF\xBB\xBF" + velmora::testing::read_all(path).substr(3));
  // The new modified time, together with the size that grew by one byte, keeps the cache from
  // answering with the earlier valid summary.
  velmora::testing::set_mtime_ms(path, 1'700'000'000'000);
  EXPECT_FALSE(list_checkpoints(ws.base())[0].is_valid);
}

TEST(CheckpointList, CacheReadsOnlyChangedFilesAndForgetsDeletedOnes) {
  CheckpointWorkspace ws;
  CheckpointWorkspace other;
  const fs::path a = ws.save(session_frame("a", 1), "a");
  const fs::path b = ws.save(session_frame("b", 2), "b");
  // Listing the other workspace first puts its entry into the shared cache. The end of the test
  // can then show that pruning one folder leaves another folder's entries alone.
  other.save(session_frame("o", 1), "o");
  list_checkpoints(other.base());
  ASSERT_EQ(list_checkpoints(ws.base()).size(), 2u);

  // Same size and modified time: the cached summary is answered without reading the file.
  const auto stamp = file_stamp(a);
  std::string text = velmora::testing::read_all(a);
  // The replacement has the same length ("a" becomes "A"), so the file size stays the same.
  text.replace(text.find("\"a\""), 3, "\"A\"");
  velmora::testing::write_all(a, text);
  // Restoring the old modified time makes both size and time match the cached stamp. The listing
  // therefore still answers with the stale id "a".
  velmora::testing::set_mtime_ms(a, stamp->modified_ms);
  EXPECT_EQ(find(list_checkpoints(ws.base()), "a.json")->persistent_session_id, "a");
  // A new modified time makes it read again.
  velmora::testing::set_mtime_ms(a, stamp->modified_ms + 1000);
  EXPECT_EQ(find(list_checkpoints(ws.base()), "a.json")->persistent_session_id, "A");

  // One process-wide cache, looked up by path, modified time and size, shared by every folder that
  // is listed.
  auto& cache = CheckpointNameCache::instance();
  const auto b_stamp = file_stamp(b);
  ASSERT_TRUE(cache.lookup(ws.path_of("b.json"), b_stamp->modified_ms, b_stamp->size));
  fs::remove(b);
  // Relisting ws after the removal drops the entry of the file that is gone.
  list_checkpoints(ws.base());
  EXPECT_FALSE(cache.lookup(ws.path_of("b.json"), b_stamp->modified_ms, b_stamp->size));
  const auto o_stamp = file_stamp(other.path_of("o.json"));
  // The other workspace's entry survives, because only the folder being listed is pruned.
  EXPECT_TRUE(cache.lookup(other.path_of("o.json"), o_stamp->modified_ms, o_stamp->size));
}

TEST(CheckpointList, MarksAutosavesSupersededByTheirSessionsFile) {
  struct Case {
    const char* what;
    std::int64_t named_time;
    const char* expected;  // superseded_by of autosave_EURUSD, "" for none
  };
  // The autosave sits at a clock of 1000. It is superseded when the session's own file is at the
  // same clock or later (1000, 5000), and not at 999.
  const Case cases[] = {
      {"same time", 1000, "s17_1"},
      {"later", 5000, "s17_1"},
      {"earlier", 999, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckpointWorkspace ws;
    domain::StateFrame autosave = session_frame("s17_1");
    autosave.sim_time_msc = 1000;
    ws.save(autosave, "autosave_EURUSD");
    domain::StateFrame named = session_frame("s17_1");
    named.sim_time_msc = c.named_time;
    // Saved under the session id by the writer's own rule for automatic checkpoints.
    checkpoints::write_checkpoint_file(
        {named, {std::nullopt}, [](std::vector<CheckpointWriteResult>) {}}, ws.workspace_fn());
    const auto list = list_checkpoints(ws.base());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(find(list, "autosave_EURUSD.json")->superseded_by.value_or(""), c.expected);
    // The session's own file is never marked, whatever the clocks.
    EXPECT_FALSE(find(list, "s17_1.json")->superseded_by);
  }
}

TEST(EquityCurve, ThinsToTheRequestedPointsAndSkipsNonFiniteResults) {
  const auto three = velmora::testing::deals_of(3);
  // 60 is the point budget; three deals stay well under it, so no thinning happens.
  auto [curve3, net3] = build_summary_equity_curve(three, 10000, 60);
  ASSERT_EQ(curve3.size(), 4u);
  // The first point is placed at the first deal's open time, holding the starting balance.
  EXPECT_EQ(curve3[0], (EquityPoint{three[0].open_time_msc, 10000}));
  EXPECT_NEAR(net3, three[0].net_pnl() + three[1].net_pnl() + three[2].net_pnl(), 1e-9);

  const auto many = velmora::testing::deals_of(1000);
  // A thousand deals are thinned to exactly 60 points. The last point still lands on the final
  // close and carries the full net result.
  auto [curve, net] = build_summary_equity_curve(many, 10000, 60);
  ASSERT_EQ(curve.size(), 60u);
  EXPECT_EQ(curve.back().t_msc, many.back().close_time_msc);
  EXPECT_DOUBLE_EQ(curve.back().equity, 10000 + net);

  // A starting balance of 0 yields no curve and a net of 0, even with deals present.
  EXPECT_TRUE(build_summary_equity_curve(many, 0, 60).first.empty());
  EXPECT_EQ(build_summary_equity_curve(many, 0, 60).second, 0);

  auto odd = velmora::testing::deals_of(2);
  // A NaN profit on the second deal makes its point repeat the previous equity, and the net result
  // leaves that deal out.
  odd[1].profit = std::numeric_limits<double>::quiet_NaN();
  auto [curve2, net2] = build_summary_equity_curve(odd, 100, 60);
  ASSERT_EQ(curve2.size(), 3u);
  EXPECT_EQ(curve2[2].equity, curve2[1].equity);
  EXPECT_DOUBLE_EQ(net2, odd[0].net_pnl());
}

TEST(CheckpointListCommand, AnswersTheListOrTheFolderRefusal) {
  CheckpointWorkspace ws;
  ws.save(session_frame("cmd", 1, 1), "cmd");
  // The executor runs each task inline, so call_command returns with the answer already in hand.
  shell::Dispatcher d([](std::function<void()> task) { task(); });
  // Only the workspace function is supplied; the other dependencies are left empty.
  shell::register_checkpoint_commands(d, {ws.workspace_fn(), {}, {}, {}, {}});
  const auto listed = velmora::testing::call_command(d, "get_saved_checkpoints", Json::object());
  ASSERT_TRUE(listed.ok) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)[0]["file_name"], "cmd.json");
  const auto custom = velmora::testing::call_command(d, "get_saved_checkpoints",
                                                     {{"customDir", ws.base().string()}});
  // An absolute customDir that names the same base folder answers the same body as no customDir.
  EXPECT_EQ(custom.body, listed.body);
  const auto relative =
      velmora::testing::call_command(d, "get_saved_checkpoints", {{"customDir", "rel"}});
  EXPECT_FALSE(relative.ok);
  // A relative customDir is refused with the shared kCustomDirNotAbsolute text, and the list is
  // not returned.
  EXPECT_EQ(relative.body, kCustomDirNotAbsolute);
}

}  // namespace
}  // namespace velmora::checkpoints
