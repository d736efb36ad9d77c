/*
 * Tests write_checkpoint_file, which takes a frame with a list of requested names and answers one
 * CheckpointWriteResult per name through a completion that each test checks runs exactly once. The
 * CheckpointWriter fixture gives every test its own temporary workspace, and files land in that
 * workspace's checkpoints folder. Its write and save helpers feed jobs through a workspace
 * function. The cases cover the naming rule, a session replacing its own file while numbering past
 * other sessions' files, failures of a whole job or of one entry, the folder lock shared with
 * other processes, and concurrent writers; checkpoint_stem is also tested on its own.
 */
#include "checkpoints/checkpoint_files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoints/synced_file.hpp"
#include "common/files.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using domain::StateFrame;
using velmora::testing::session_frame;
using Names = std::vector<std::optional<std::string>>;

// Binary mode keeps the bytes exactly as written, so texts compare byte for byte; a file that
// cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_text(const fs::path& path, std::string_view text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller looks at the file.
  std::ofstream(path, std::ios::binary) << text;
}

// The session id of a checkpoint file, or "<unreadable>".
std::string session_of(const fs::path& path) {
  const auto frame = domain::read_state_frame(read_text(path));
  return frame ? frame->persistent_session_id : "<unreadable>";
}

std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  // Every entry counts, files and folders alike, so a test can prove that nothing but the expected
  // files and the lock file is left.
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class CheckpointWriter : public ::testing::Test {
 protected:
  // Every checkpoint and the lock file live in the checkpoints subfolder of the test's workspace.
  fs::path folder() const { return workspace_.path() / "checkpoints"; }

  WorkspaceDirFn workspace_fn() const {
    // Always succeeds with the temporary workspace; write falls back to it when no other workspace
    // function is given.
    return
        [dir = workspace_.path().string()] { return std::expected<std::string, std::string>(dir); };
  }

  // Runs one job and answers its results; the completion must be called exactly once.
  std::vector<CheckpointWriteResult> write(StateFrame frame, Names names,
                                           const WorkspaceDirFn& dir = {}) {
    std::vector<CheckpointWriteResult> results;
    // Counts completions; the check after the call expects the completion to have run, once,
    // before write_checkpoint_file returned.
    int calls = 0;
    write_checkpoint_file({std::move(frame), std::move(names),
                           [&](std::vector<CheckpointWriteResult> r) {
                             ++calls;
                             results = std::move(r);
                           }},
                          dir ? dir : workspace_fn());
    EXPECT_EQ(calls, 1);
    return results;
  }

  // Writes one checkpoint and answers the file name it went to.
  std::string save(const StateFrame& frame, std::optional<std::string> name) {
    const auto results = write(frame, {std::move(name)});
    EXPECT_EQ(results.size(), 1u);
    // Answers a placeholder instead of dereferencing a missing path, so the caller's name
    // comparison fails visibly.
    if (results.size() != 1 || !results[0].path) return "<no path>";
    EXPECT_FALSE(results[0].error) << *results[0].error;
    return results[0].path->filename().string();
  }

  // A checkpoint of another session under `file_name`.
  void plant(const std::string& file_name, const std::string& session) {
    // The folder may not exist yet when a test plants a file before its first write.
    fs::create_directories(folder());
    put_text(folder() / file_name, domain::write_state_frame_pretty(session_frame(session)));
  }

  velmora::testing::TempDir workspace_{"ckpt"};
};

StateFrame frame_without_id() {
  // An empty persistent session id, which the naming rule below treats as a frame with no id.
  return session_frame("");
}

TEST_F(CheckpointWriter, NamesFilesByTheNamingRule) {
  domain::VirtualPosition position;
  position.symbol = "EURUSD";
  StateFrame with_position = frame_without_id();
  with_position.symbol = "XAUUSD";  // the frame's own symbol is not used
  with_position.positions = {position};
  with_position.deals =
      domain::SharedList<domain::VirtualDeal>({velmora::testing::sample_deal(1, "GBPUSD")});
  StateFrame with_deal = frame_without_id();
  with_deal.deals =
      domain::SharedList<domain::VirtualDeal>({velmora::testing::sample_deal(1, "GBPUSD")});

  const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
  struct Case {
    const char* what;
    StateFrame frame;
    std::optional<std::string> name;
    std::string file;
  };
  // The automatic name prefers the session id, then the first position's symbol, then the first
  // deal's: with_position holds a GBPUSD deal and an EURUSD position and is named autosave_EURUSD.
  // Requested names turn dots, blanks, slashes and non-ASCII characters into one underscore each,
  // so "../x/.." gives ___x___, and they keep 64 characters: 60 a and 40 b keep four b.
  const Case cases[] = {
      {"automatic, session id", session_frame("s1734567890123_7"), std::nullopt,
       "s1734567890123_7.json"},
      {"automatic, first position", with_position, std::nullopt, "autosave_EURUSD.json"},
      {"automatic, first deal", with_deal, std::nullopt, "autosave_GBPUSD.json"},
      {"automatic, nothing", frame_without_id(), std::nullopt, "autosave_UNKNOWN.json"},
      {"dots and blanks", session_frame("s1_1"), "EURUSD.raw week 1", "EURUSD_raw_week_1.json"},
      {"100 characters keep 64", session_frame("s1_1"), hundred,
       std::string(60, 'a') + "bbbb.json"},
      {"two Japanese characters", session_frame("s1_1"), "\xE6\x97\xA5\xE6\x9C\xAC", "__.json"},
      {"64 is counted in characters, not bytes", session_frame("s1_1"),
       [] {
         // Seventy two-byte characters make 140 bytes; the cut keeps 64 characters, not 64 bytes,
         // so 64 underscores remain.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xC3\xA9";  // é
         return s;
       }(),
       std::string(64, '_') + ".json"},
      {"nothing trimmed", session_frame("s1_1"), " run1 ", "_run1_.json"},
      {"no way out of the folder", session_frame("s1_1"), "../x/..", "___x___.json"},
      {"invalid UTF-8 byte", session_frame("s1_1"), "a\xFFz", "a_z.json"},
      {"only the empty name", session_frame("s1_1"), "", "auto_checkpoint.json"},
      {"underscore names stay", session_frame("s1_1"), "_", "_.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so no file of an earlier case can push its name to a
    // numbered one.
    fs::remove_all(folder());
    const auto results = write(c.frame, {c.name});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].requested_name, c.name);  // as requested, not sanitised
    EXPECT_FALSE(results[0].error) << results[0].error.value_or("");
    ASSERT_TRUE(results[0].path);
    EXPECT_EQ(*results[0].path, folder() / c.file);
    EXPECT_TRUE(fs::is_regular_file(folder() / c.file));
  }
}

TEST_F(CheckpointWriter, WritesThePrettyFrameThatReadsBackEqual) {
  StateFrame frame = session_frame("s1_1", 5, 3);
  domain::VirtualPosition position;
  position.ticket = 9;
  position.symbol = "EURUSD";
  position.volume = 0.5;
  frame.positions = {position};
  frame.challenge = domain::ChallengeState{};
  frame.challenge->rule_set_id = "r1";
  // One automatic and one requested name in a single job: both files must hold the same pretty
  // text.
  const auto results = write(frame, {std::nullopt, "named"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.path);
    EXPECT_FALSE(r.error);
    const std::string text = read_text(*r.path);
    EXPECT_EQ(text, domain::write_state_frame_pretty(frame));
    EXPECT_EQ(text.substr(0, 20), "{\n  \"session_id\": 0,");
    EXPECT_EQ(text.back(), '}');  // no line break after the closing brace
    EXPECT_NE(text.find("\"pending_orders\": [],"), std::string::npos);
    const auto back = domain::read_state_frame(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, frame);
  }
  EXPECT_EQ(results[0].path->filename(), "s1_1.json");
  EXPECT_EQ(results[1].path->filename(), "named.json");
  // Only the two checkpoints and the lock file remain: no temporary file outlives a successful
  // write.
  EXPECT_EQ(folder_names(folder()), (std::set<std::string>{"s1_1.json", "named.json",
                                                           std::string(kCheckpointLockFileName)}));
}

TEST_F(CheckpointWriter, ASessionReplacesItsOwnFileAndNumbersPastOtherSessions) {
  // (saving session, file it must land in), in order, in one folder.
  plant("weekly.json", "s2_2");
  struct Step {
    const char* session;
    std::uint64_t revision;
    const char* file;
  };
  // Traced in order: weekly.json belongs to s2_2, so s1_1 and then s3_3 number past it to weekly_1
  // and weekly_2; each later save lands back in the file its session already holds.
  const Step steps[] = {
      {"s1_1", 1, "weekly_1.json"},  // weekly.json belongs to s2_2
      {"s1_1", 2, "weekly_1.json"},  // the same session again: replaced
      {"s3_3", 1, "weekly_2.json"},  // a third session
      {"s2_2", 7, "weekly.json"},    // the owner of the unnumbered name
      {"s1_1", 3, "weekly_1.json"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.session + std::string(" ") + s.file);
    EXPECT_EQ(save(session_frame(s.session, s.revision), "weekly"), s.file);
    // Reading the file back shows the revision of this save, so the file was replaced and not
    // merely found.
    EXPECT_EQ(*domain::read_state_frame(read_text(folder() / s.file)),
              session_frame(s.session, s.revision));
  }
  // Automatic checkpoints of one session keep one file.
  EXPECT_EQ(save(session_frame("s1734567890123_7", 1), std::nullopt), "s1734567890123_7.json");
  EXPECT_EQ(save(session_frame("s1734567890123_7", 2), std::nullopt), "s1734567890123_7.json");
  EXPECT_EQ(
      domain::read_state_frame(read_text(folder() / "s1734567890123_7.json"))->domain_revision, 2u);
}

TEST_F(CheckpointWriter, CandidatesThatAreNotThisSessionsCheckpointArePassedOver) {
  StateFrame newer = session_frame("s1_1");
  newer.schema_version = 2;
  StateFrame older = session_frame("s1_1");
  older.schema_version = 0;
  StateFrame padded = session_frame("s1_1 ");  // compared byte for byte
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool taken;  // the candidate counts as this session's own file and is replaced
  };
  // Damaged, empty, non-frame, schema 2, folder and a differently padded id all count as another's
  // file and push the save to weekly_1; schema 0 and compact text of s1_1 count as its own.
  const Case cases[] = {
      {"damaged", [](const fs::path& p) { put_text(p, "{\"session_id\": 1,"); }, false},
      {"empty", [](const fs::path& p) { put_text(p, ""); }, false},
      {"not JSON of a frame", [](const fs::path& p) { put_text(p, "[1, 2]"); }, false},
      {"schema 2", [&](const fs::path& p) { put_text(p, domain::write_state_frame(newer)); },
       false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
      {"another id", [&](const fs::path& p) { put_text(p, domain::write_state_frame(padded)); },
       false},
      {"schema 0 of this session",
       [&](const fs::path& p) { put_text(p, domain::write_state_frame(older)); }, true},
      {"this session, compact text",
       [](const fs::path& p) { put_text(p, domain::write_state_frame(session_frame("s1_1"))); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(folder() / "weekly.json");
    // A folder cannot be read as text, so the original bytes are only recorded for a file.
    const bool was_dir = fs::is_directory(folder() / "weekly.json");
    const std::string before = was_dir ? "" : read_text(folder() / "weekly.json");
    EXPECT_EQ(is_same_session_checkpoint(folder() / "weekly.json", "s1_1"), c.taken);
    EXPECT_EQ(save(session_frame("s1_1", 9), "weekly"), c.taken ? "weekly.json" : "weekly_1.json");
    // A candidate that was passed over must be left exactly as it was, folder or bytes.
    if (!c.taken) {
      EXPECT_EQ(fs::is_directory(folder() / "weekly.json"), was_dir);
      if (!was_dir) {
        EXPECT_EQ(read_text(folder() / "weekly.json"), before);
      }
    }
  }
  // A missing file is never this session's checkpoint.
  EXPECT_FALSE(is_same_session_checkpoint(folder() / "missing.json", "s1_1"));
}

TEST_F(CheckpointWriter, ASessionWithoutIdNeverReplacesAnotherSessionsFile) {
  domain::VirtualPosition position;
  position.symbol = "EURUSD";
  StateFrame automatic = frame_without_id();
  automatic.positions = {position};
  plant("weekly.json", "s9_9");
  plant("autosave_EURUSD.json", "s9_9");
  const std::string weekly = read_text(folder() / "weekly.json");
  const std::string autosave = read_text(folder() / "autosave_EURUSD.json");

  // With s9_9 holding both unnumbered names, the id-less saves go to the first numbered ones.
  EXPECT_EQ(save(frame_without_id(), "weekly"), "weekly_1.json");
  EXPECT_EQ(save(automatic, std::nullopt), "autosave_EURUSD_1.json");
  // Saves without id replace their own earlier file instead of piling up numbered ones.
  EXPECT_EQ(save(frame_without_id(), "weekly"), "weekly_1.json");
  EXPECT_EQ(save(automatic, std::nullopt), "autosave_EURUSD_1.json");
  // A name nobody holds is written unnumbered.
  EXPECT_EQ(save(frame_without_id(), "fresh"), "fresh.json");
  EXPECT_FALSE(fs::exists(folder() / "weekly_2.json"));

  // The other session's files keep their bytes.
  EXPECT_EQ(read_text(folder() / "weekly.json"), weekly);
  EXPECT_EQ(read_text(folder() / "autosave_EURUSD.json"), autosave);
}

TEST_F(CheckpointWriter, AStemWithEveryNameTakenFailsThatEntryOnly) {
  fs::create_directories(folder());
  plant("weekly.json", "s2_2");
  // Fills weekly_1 up to the highest allowed number; every thousandth file, such as weekly_5000,
  // is a real checkpoint of s3_3, and the rest hold the damaged text x.
  for (std::uint32_t n = 1; n <= kMaxNameNumber; ++n) {
    // Other sessions' files and damaged ones both count as not this session's.
    if (n % 1000 == 0) {
      plant("weekly_" + std::to_string(n) + ".json", "s3_3");
    } else {
      put_text(folder() / ("weekly_" + std::to_string(n) + ".json"), "x");
    }
  }
  // The write time of the last numbered file shows below that the failed entry did not touch it.
  const auto before = fs::last_write_time(folder() / "weekly_9999.json");
  const auto results = write(session_frame("s1_1"), {"weekly", "daily"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].path);
  EXPECT_EQ(results[0].error,
            "no free checkpoint name for \"weekly\": weekly.json and weekly_1.json to "
            "weekly_9999.json all hold checkpoints of other sessions");
  // The other name of the same job is still written.
  EXPECT_EQ(results[1].path, folder() / "daily.json");
  EXPECT_FALSE(results[1].error);
  EXPECT_EQ(session_of(folder() / "weekly.json"), "s2_2");
  EXPECT_EQ(session_of(folder() / "weekly_5000.json"), "s3_3");
  EXPECT_EQ(read_text(folder() / "weekly_9999.json"), "x");
  EXPECT_EQ(fs::last_write_time(folder() / "weekly_9999.json"), before);
  // No number past the limit is tried, and no temporary file of the failed entry is left.
  EXPECT_FALSE(fs::exists(folder() / "weekly_10000.json"));
  EXPECT_FALSE(fs::exists(folder() / "weekly.json.tmp"));
}

TEST_F(CheckpointWriter, JobWideFailuresAnswerEveryEntryOnce) {
  put_text(workspace_.path() / "plain-file", "x");
  // Each case fails before any file is chosen, so every entry must carry its own requested name,
  // no path and the one shared error.
  const WorkspaceDirFn unavailable = [] {
    return std::expected<std::string, std::string>(std::unexpected("no such folder"));
  };
  // A plain file where the workspace should be makes creating the checkpoints folder fail with the
  // system's ENOTDIR text.
  const WorkspaceDirFn file_as_workspace = [this] {
    return std::expected<std::string, std::string>((workspace_.path() / "plain-file").string());
  };
  struct Case {
    const char* what;
    WorkspaceDirFn dir;
    std::string error;
  };
  const Case cases[] = {
      {"workspace unavailable", unavailable, "checkpoint workspace unavailable: no such folder"},
      {"checkpoints folder cannot be made", file_as_workspace,
       "checkpoint dir unavailable: " + common::os_error_text(ENOTDIR)},
  };
  const Names names = {std::nullopt, "a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto results = write(session_frame("s1_1"), names, c.dir);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i], (CheckpointWriteResult{names[i], std::nullopt, c.error}));
    }
  }
  // A job without names still answers, with an empty list.
  EXPECT_TRUE(write(session_frame("s1_1"), {}).empty());
}

TEST_F(CheckpointWriter, AFailedEntryKeepsTheOldCheckpointAndTheOthersAreWritten) {
  EXPECT_EQ(save(session_frame("s1_1", 1), std::nullopt), "s1_1.json");
  const std::string old = read_text(folder() / "s1_1.json");
  // Something that is not ours in the temporary file's place: the write cannot start.
  fs::create_directories(folder() / "s1_1.json.tmp" / "keep");
  const auto results = write(session_frame("s1_1", 2), {std::nullopt, "other"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].path, folder() / "s1_1.json");
  EXPECT_EQ(results[0].error, common::os_error_text(EISDIR));  // the system's text alone
  EXPECT_EQ(read_text(folder() / "s1_1.json"), old);
  // The blocking folder and its content are left as found.
  EXPECT_TRUE(fs::exists(folder() / "s1_1.json.tmp" / "keep"));
  // The second entry of the same job still succeeds and holds revision 2.
  EXPECT_EQ(results[1].path, folder() / "other.json");
  EXPECT_FALSE(results[1].error);
  EXPECT_EQ(domain::read_state_frame(read_text(folder() / "other.json"))->domain_revision, 2u);
  // A leftover temporary file of an interrupted write is taken over and never listed.
  fs::remove_all(folder() / "s1_1.json.tmp");
  // The leftover holds 100,000 bytes, so a reuse that kept the old length would leave # characters
  // behind and spoil the read-back below.
  put_text(folder() / "s1_1.json.tmp", std::string(100'000, '#'));
  EXPECT_EQ(save(session_frame("s1_1", 3), std::nullopt), "s1_1.json");
  EXPECT_FALSE(fs::exists(folder() / "s1_1.json.tmp"));
  EXPECT_EQ(*domain::read_state_frame(read_text(folder() / "s1_1.json")), session_frame("s1_1", 3));
}

// A writer in another process holds the folder's lock while it picks a name and writes. The
// writer here must wait for it, then see the name taken, instead of both picking the free name
// and one replacing the other's checkpoint.
TEST_F(CheckpointWriter, AWriterInAnotherProcessIsWaitedForBeforeANameIsPicked) {
  fs::create_directories(folder());
  const fs::path lock_path = folder() / kCheckpointLockFileName;
  // O_CREAT lets the test take the lock before any writer has made the lock file.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // its own open file: conflicts like another process's

  std::atomic<bool> finished{false};
  std::vector<CheckpointWriteResult> results;
  // The writer runs on its own thread because it is expected to block on the lock held here.
  std::thread writer([&] {
    results = write(session_frame("s1_1"), {"shared"});
    finished = true;
  });
  // Nothing can finish while the lock is held; the pause only gives a wrong writer time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(fs::exists(folder() / "shared.json"));
  // While still holding the lock, the test plays the other process and writes shared.json for s2_2
  // through a synced write with the checkpoint temporary extension.
  ASSERT_TRUE(write_file_synced(folder() / "shared.json",
                                domain::write_state_frame_pretty(session_frame("s2_2")),
                                kCheckpointTempExtension));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // After the unlock the writer finishes and must find shared.json taken, so it takes shared_1.
  writer.join();

  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].path, folder() / "shared_1.json");
  EXPECT_EQ(session_of(folder() / "shared.json"), "s2_2");
  EXPECT_EQ(session_of(folder() / "shared_1.json"), "s1_1");
}

// The writer thread and the engine loop saving inline may write at once: each session must
// keep one file of a shared name, and none may take another's.
TEST_F(CheckpointWriter, ConcurrentWritersNeverShareOrLoseAName) {
  constexpr int kSessions = 4;
  constexpr int kSaves = 25;
  // One set of paths per session; each thread inserts only into its own set, so no lock is needed.
  std::vector<std::set<fs::path>> paths(kSessions);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 1; i <= kSaves; ++i) {
        const auto results =
            write(session_frame("s" + std::to_string(s) + "_1", static_cast<std::uint64_t>(i)),
                  {"shared"});
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0].error) << *results[0].error;
        paths[static_cast<std::size_t>(s)].insert(*results[0].path);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> all;
  for (int s = 0; s < kSessions; ++s) {
    // Every save of one session landed in one file, which holds that session's last revision, 25.
    ASSERT_EQ(paths[static_cast<std::size_t>(s)].size(), 1u) << "session " << s;
    const fs::path& p = *paths[static_cast<std::size_t>(s)].begin();
    all.insert(p);
    const auto frame = domain::read_state_frame(read_text(p));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->persistent_session_id, "s" + std::to_string(s) + "_1");
    EXPECT_EQ(frame->domain_revision, static_cast<std::uint64_t>(kSaves));
  }
  // Four sessions on one requested name take the unnumbered name and the first three numbers, in
  // whatever order they raced.
  EXPECT_EQ(all, (std::set<fs::path>{folder() / "shared.json", folder() / "shared_1.json",
                                     folder() / "shared_2.json", folder() / "shared_3.json"}));
}

TEST(CheckpointStem, CutsAndMapsToAscii) {
  // Each mapped character becomes one underscore whatever its byte length: the four-byte emoji
  // gives one, the three whitespace bytes give three, and the 64-character cut drops the trailing
  // CJK character entirely.
  const std::pair<std::string, std::string> cases[] = {
      {"EURUSD.raw week 1", "EURUSD_raw_week_1"},
      {"", "auto_checkpoint"},
      {"AZaz09-_", "AZaz09-_"},
      {"\t\n\r", "___"},
      {"\xF0\x9F\x98\x80", "_"},  // one character outside the BMP
      {std::string(64, 'x') + "\xE6\x97\xA5", std::string(64, 'x')},
  };
  for (const auto& [base, stem] : cases) EXPECT_EQ(checkpoint_stem(base), stem) << base;
}

}  // namespace
}  // namespace velmora::checkpoints
