// The checkpoint writer: batches, coalescing of stale automatic saves, flushes, the fallback to
// inline saving, the completion's lines and events, and the engine's port.
#include "checkpoints/checkpoint_writer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/panic.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::optional<std::string>>;

// Generous: a loaded machine may take long, a working writer never needs it.
constexpr std::chrono::milliseconds kPatience{60'000};

// Reads the whole file as raw bytes; if the file cannot be opened the stream fails at once and the
// result is an empty string, which then fails to read as a frame.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A workspace folder, a record of every completion call and of every event.
class Workspace {
 public:
  // One completion invocation: the tag of the job it belonged to and the results it was given,
  // kept in the order they arrived.
  struct Call {
    std::string tag;
    std::vector<CheckpointWriteResult> results;
  };

  // Hands the writer a directory function that always succeeds with the temporary folder; it
  // captures a copy of the path rather than this.
  WorkspaceDirFn dir() const {
    return [path = dir_.path()] { return std::expected<std::string, std::string>(path.string()); };
  }
  // Checkpoints are expected in the fixed subfolder of the temporary workspace, which is what
  // files() scans.
  fs::path folder() const { return dir_.path() / kCheckpointsFolderName; }

  // The completion records the tag and results under the mutex because it runs on the writer
  // thread or an inline saver while the test thread reads calls(); it captures this, so the
  // Workspace must outlive every job it makes.
  CheckpointJob job(domain::StateFrame frame, Names names, std::string tag) {
    return {std::move(frame), std::move(names),
            [this, tag = std::move(tag)](std::vector<CheckpointWriteResult> results) {
              const std::lock_guard lock(mutex_);
              calls_.push_back({tag, std::move(results)});
            }};
  }

  // Events may also arrive from the writer thread, so they are appended under the same mutex as
  // the calls.
  CheckpointEventSink sink() {
    return [this](std::string_view event, std::string payload) {
      const std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
  }

  // Returns a copy so callers inspect a snapshot without holding the lock while completions keep
  // appending.
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Only the tags, in completion order; used for order checks and to print which jobs were
  // answered when a count is wrong.
  std::vector<std::string> tags() const {
    std::vector<std::string> tags;
    for (const Call& call : calls()) tags.push_back(call.tag);
    return tags;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

  // File name -> the frame it holds; every checkpoint in the folder must read back.
  std::map<std::string, domain::StateFrame> files() const {
    std::map<std::string, domain::StateFrame> found;
    // A workspace where nothing was written has no folder yet; that counts as no files instead of
    // letting the directory iterator throw.
    if (!fs::exists(folder())) return found;
    for (const auto& entry : fs::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      // The lock file lives beside the checkpoints but holds no frame, so it is left out of the
      // map.
      if (name == kCheckpointLockFileName) continue;
      auto frame = domain::read_state_frame(read_text(entry.path()));
      // An unreadable file fails the test without stopping the scan, so the remaining files are
      // still compared.
      if (!frame) {
        ADD_FAILURE() << name << " does not read: " << frame.error();
        continue;
      }
      found.emplace(name, std::move(*frame));
    }
    return found;
  }

 private:
  // Each Workspace owns a fresh temporary directory, so cases in one test never see each other's
  // files.
  velmora::testing::TempDir dir_{"ckwriter"};
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Runs the writer thread's body over messages that all wait before it starts, so each cycle's
// batch is known: everything up to the first flush, then the rest.
void run_writer_over(std::vector<CheckpointWriterMessage> messages, const WorkspaceDirFn& dir) {
  // The channel is unbounded, so every message can be queued before the body starts and try_send
  // is expected never to refuse.
  auto [sender, receiver] = common::make_unbounded_channel<CheckpointWriterMessage>();
  for (auto& message : messages) ASSERT_TRUE(sender.try_send(std::move(message)));
  { auto gone = std::move(sender); }  // closed once drained: the body returns
  // The sender is already gone, so the body sees the whole queue in its first cycle, drains it and
  // returns, which is what lets join finish.
  std::thread writer([&receiver, &dir] { checkpoint_writer_thread(std::move(receiver), dir); });
  writer.join();
}

// One job of the batch: session, revision, requested names.
struct JobSpec {
  std::string session;
  std::uint64_t revision;
  // A disengaged entry asks for the automatic save, a string for a file of that name; an empty
  // vector asks for nothing.
  Names names;
};

// One table row: the batch fed to the writer in order, the completion calls expected, and the
// files expected to remain afterwards.
struct CoalesceCase {
  std::string title;
  std::vector<JobSpec> jobs;
  // Completion calls in order: the job's index and the requested names it reported.
  std::vector<std::pair<std::string, Names>> calls;
  // Checkpoint file -> session and revision of the frame it holds.
  std::map<std::string, std::pair<std::string, std::uint64_t>> files;
};

TEST(CheckpointWriterBatch, OnlyTheNewestAutomaticSaveOfEachSessionIsWritten) {
  // The automatic save has no name of its own; its file is named after the session's persistent
  // id.
  const std::optional<std::string> automatic;
  const std::optional<std::string> named = "named";
  // Within one batch an automatic save is dropped when a later job of the same session also asks
  // for one: in the first row only job 2 is answered and s1_0.json holds revision 3, while jobs 0
  // and 1 get no call at all. A dropped automatic save leaves the job's named saves standing, as
  // job 0 of the second row shows. A named save does not cancel an automatic one, so s2_0.json
  // keeps revision 2. An empty id is never coalesced, all three write autosave_UNKNOWN.json and
  // revision 3 remains; a job with no requests gets no call.
  const std::vector<CoalesceCase> cases = {
      {"three automatic saves of one session",
       {{"s1_0", 1, {automatic}}, {"s1_0", 2, {automatic}}, {"s1_0", 3, {automatic}}},
       {{"2", {automatic}}},
       {{"s1_0.json", {"s1_0", 3}}}},
      {"automatic and named, then automatic",
       {{"s1_0", 1, {automatic, named}}, {"s1_0", 2, {automatic}}},
       {{"0", {named}}, {"1", {automatic}}},
       {{"named.json", {"s1_0", 1}}, {"s1_0.json", {"s1_0", 2}}}},
      {"two sessions interleaved",
       {{"s1_0", 1, {automatic}},
        {"s2_0", 1, {automatic}},
        {"s1_0", 2, {automatic}},
        {"s2_0", 2, {automatic}},
        {"s2_0", 3, {named}}},
       {{"2", {automatic}}, {"3", {automatic}}, {"4", {named}}},
       {{"s1_0.json", {"s1_0", 2}}, {"s2_0.json", {"s2_0", 2}}, {"named.json", {"s2_0", 3}}}},
      {"no persistent id: never coalesced",
       {{"", 1, {automatic}}, {"", 2, {automatic}}, {"", 3, {automatic}}},
       {{"0", {automatic}}, {"1", {automatic}}, {"2", {automatic}}},
       {{"autosave_UNKNOWN.json", {"", 3}}}},
      {"a job without requests",
       {{"s1_0", 1, {}}, {"s1_0", 2, {automatic}}},
       {{"1", {automatic}}},
       {{"s1_0.json", {"s1_0", 2}}}},
  };
  for (const CoalesceCase& c : cases) {
    SCOPED_TRACE(c.title);
    Workspace ws;
    std::vector<CheckpointWriterMessage> messages;
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      const JobSpec& spec = c.jobs[i];
      // The tag is the job's index as text, matching the first element of each expected call.
      messages.emplace_back(ws.job(velmora::testing::session_frame(spec.session, spec.revision),
                                   spec.names, std::to_string(i)));
    }
    run_writer_over(std::move(messages), ws.dir());

    const auto calls = ws.calls();
    // On a count mismatch the tags show which jobs were answered.
    ASSERT_EQ(calls.size(), c.calls.size()) << ::testing::PrintToString(ws.tags());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].tag, c.calls[i].first);
      Names reported;
      // Each result carries the requested name it answered, in request order, and none may carry
      // an error.
      for (const auto& r : calls[i].results) {
        reported.push_back(r.requested_name);
        // Google Test streams the message only when the expectation fails, that is only when error
        // is engaged, so the dereference never touches an empty optional.
        EXPECT_FALSE(r.error) << *r.error;
      }
      EXPECT_EQ(reported, c.calls[i].second) << "call " << i;
    }
    // Each file is reduced to the session id and revision of its frame so it can be compared with
    // the table.
    std::map<std::string, std::pair<std::string, std::uint64_t>> files;
    for (const auto& [name, frame] : ws.files()) {
      files[name] = {frame.persistent_session_id, frame.domain_revision};
    }
    EXPECT_EQ(files, c.files);
  }
}

TEST(CheckpointWriterBatch, AFlushIsAnsweredAfterTheJobsBeforeItAndBeforeTheJobsAfterIt) {
  Workspace ws;
  // The flush carries the reply sender; completions poll the matching receiver to learn whether
  // the answer has been sent yet.
  auto [reply, answer] = common::make_unbounded_channel<CheckpointFlushed>();
  std::mutex mutex;
  bool answered = false;
  std::vector<std::pair<std::string, bool>> seen;  // job tag, flush answered by then
  auto job = [&](const std::string& session) {
    CheckpointJob j = ws.job(velmora::testing::session_frame(session), {std::nullopt}, session);
    // This replaces the recording completion, so ws.calls() stays empty here and the order is read
    // from seen instead.
    j.completion = [&, session](std::vector<CheckpointWriteResult>) {
      const std::lock_guard lock(mutex);
      // Once the answer has been seen the short-circuit stops polling, so later completions keep
      // reporting true without needing another message.
      answered = answered || answer.try_receive().has_value();
      seen.emplace_back(session, answered);
    };
    return j;
  };
  std::vector<CheckpointWriterMessage> messages;
  messages.emplace_back(job("s1_0"));
  messages.emplace_back(job("s2_0"));
  messages.emplace_back(job("s3_0"));
  // The flush sits after s3_0, so s1_0 to s3_0 form one cycle's batch and s4_0 the next; the
  // answer must come between them.
  messages.emplace_back(CheckpointFlush{std::move(reply)});
  messages.emplace_back(job("s4_0"));
  run_writer_over(std::move(messages), ws.dir());

  const std::vector<std::pair<std::string, bool>> expected = {
      {"s1_0", false}, {"s2_0", false}, {"s3_0", false}, {"s4_0", true}};
  EXPECT_EQ(seen, expected);
  // Four distinct sessions leave nothing to coalesce, so all four automatic saves reach disk.
  EXPECT_EQ(ws.files().size(), 4u);
}

TEST(CheckpointWriterThread, WritesOnItsOwnNamedThreadAndConfirmsAFlush) {
  Workspace ws;
  std::ostringstream errors;
  // The real launcher is used, and the error stream must stay empty when the thread starts
  // normally.
  CheckpointWriter writer(ws.dir(), launch_detached_thread, &errors);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> threads;  // logical and system names
  for (int i = 0; i < 3; ++i) {
    CheckpointJob job = ws.job(velmora::testing::session_frame("s" + std::to_string(i) + "_0"),
                               {std::string("save ") + std::to_string(i)}, std::to_string(i));
    // The wrapper notes which thread runs the completion, then forwards the results to the
    // recording completion.
    job.completion = [&, inner = std::move(job.completion)](auto results) {
      // Linux thread names hold at most fifteen characters plus the terminator, which is why the
      // system name expected below is shorter than the logical name.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        const std::lock_guard lock(mutex);
        threads.emplace_back(common::current_thread_name(), name);
      }
      inner(std::move(results));
    };
    // An empty optional means the writer took the job; a value would be the job handed back for
    // the caller to save.
    EXPECT_FALSE(writer.submit(std::move(job)).has_value());
  }
  // True means every job submitted before the flush has been completed within the patience.
  ASSERT_TRUE(writer.flush(kPatience));
  EXPECT_EQ(ws.tags(), (std::vector<std::string>{"0", "1", "2"}));
  const std::pair<std::string, std::string> named = {"zelk-checkpoint-writer", "zelk-checkpoint"};
  // All three completions ran on the writer's own thread, under both the logical and the system
  // name.
  EXPECT_EQ(threads, (std::vector<std::pair<std::string, std::string>>(3, named)));
  EXPECT_EQ(ws.files().size(), 3u);
  EXPECT_EQ(errors.str(), "");
}

TEST(CheckpointWriterThread, AFlushWithNothingEverSentAnswersYesAndStartsNoThread) {
  Workspace ws;
  int launches = 0;
  // The launcher only counts its calls and otherwise starts the thread as usual.
  CheckpointWriter writer(ws.dir(), [&launches](std::function<void()> body) {
    ++launches;
    return launch_detached_thread(std::move(body));
  });
  // Nothing is pending, so even a zero timeout confirms at once, and no thread is started just to
  // answer.
  EXPECT_TRUE(writer.flush(std::chrono::milliseconds(0)));
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(writer.initialised());

  // The first submit starts the thread; two named saves of one session are both written, since
  // only automatic saves coalesce.
  EXPECT_FALSE(writer.submit(ws.job(velmora::testing::session_frame("s1_0"), {"a"}, "a")));
  EXPECT_FALSE(writer.submit(ws.job(velmora::testing::session_frame("s1_0"), {"b"}, "b")));
  EXPECT_TRUE(writer.flush(kPatience));
  EXPECT_EQ(launches, 1);  // once, with the first job
  EXPECT_EQ(ws.tags(), (std::vector<std::string>{"a", "b"}));
}

TEST(CheckpointWriterThread, AThreadThatCannotStartLeavesSavingToTheCaller) {
  Workspace ws;
  std::ostringstream errors;
  int launches = 0;
  // Held in a shared pointer because the same writer is later handed to make_checkpoint_port.
  auto writer = std::make_shared<CheckpointWriter>(
      ws.dir(),
      [&launches](std::function<void()>) -> std::expected<void, std::string> {
        ++launches;
        return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
      },
      &errors);

  // The job comes back whole and unanswered, every time; the reason is said once.
  for (int i = 0; i < 2; ++i) {
    auto back = writer->submit(ws.job(velmora::testing::session_frame("s1_0", 5), {"kept"}, "x"));
    // The job is returned intact, with its frame and names, so the caller can save it itself.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->frame, velmora::testing::session_frame("s1_0", 5));
    EXPECT_EQ(back->names, Names{"kept"});
  }
  // Only one launch is attempted across both submits; after the failure the writer does not try
  // again.
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(errors.str(),
            "[EngineLoop] checkpoint writer thread could not start: Resource temporarily "
            "unavailable (os error 11); checkpoints are saved inline\n");
  // No completion ran, because neither job was kept.
  EXPECT_TRUE(ws.calls().empty());
  // Nothing was handed over, so nothing is pending.
  EXPECT_TRUE(writer->flush(std::chrono::milliseconds(0)));

  // Through the port: the order comes back and the inline save writes and reports it.
  engine::CheckpointPort port = make_checkpoint_port(writer, ws.dir(), ws.sink());
  engine::CheckpointSaveOrder order{velmora::testing::session_frame("s1_0", 6, 3),
                                    {engine::CheckpointRequest{"inline save"}}};
  // The port passes the returned job back as the original order, with frame and requests
  // unchanged.
  auto back = port.submit(order);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->frame, order.frame);
  EXPECT_EQ(back->requests, order.requests);
  // write_inline saves on the calling thread; the name's space became an underscore in the file
  // name.
  port.write_inline(std::move(*back));
  const auto files = ws.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at("inline_save.json"), velmora::testing::session_frame("s1_0", 6, 3));
  EXPECT_EQ(ws.events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"sim://checkpoint-save", R"({"kind":"named","name":"inline save","file_name":)"
                                          R"("inline_save.json","ok":true,"error":null})"}}));
  // The inline save never went through the writer, so there is still nothing to wait for.
  EXPECT_TRUE(port.flush(std::chrono::milliseconds(0)));
}

TEST(CheckpointWriterThread, AWriterWhoseThreadEndedHandsJobsBackAndCannotConfirm) {
  Workspace ws;
  // The body is dropped unrun: the receiving end goes, as when the thread ended.
  CheckpointWriter writer(
      ws.dir(), [](std::function<void()>) -> std::expected<void, std::string> { return {}; });
  // With no receiver the send fails and the job comes back to the caller unanswered.
  auto back = writer.submit(ws.job(velmora::testing::session_frame("s1_0"), {std::nullopt}, "x"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names, Names{std::nullopt});
  // No thread will ever answer, so the flush reports false even with full patience.
  EXPECT_FALSE(writer.flush(kPatience));
  EXPECT_TRUE(ws.calls().empty());
}

TEST(CheckpointWriterThread, InlineSavesAndTheThreadNeverTakeOneNameTwice) {
  // Eight sessions save under one name at once, half through the thread and half inline: each
  // ends in a file of its own, none replaced by another session's.
  Workspace ws;
  auto writer = std::make_shared<CheckpointWriter>(ws.dir());
  engine::CheckpointPort port = make_checkpoint_port(writer, ws.dir(), ws.sink());
  // Every session asks for the same name, run1, so thread writes and inline writes compete for one
  // file name.
  auto order = [](const std::string& session) {
    return engine::CheckpointSaveOrder{velmora::testing::session_frame(session, 1, 20),
                                       {engine::CheckpointRequest{"run1"}}};
  };
  // The inline savers spin until go is set, so they start at about the same moment as the submits
  // below.
  std::atomic<bool> go{false};
  std::vector<std::thread> inline_savers;
  for (int i = 0; i < 4; ++i) {
    inline_savers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      port.write_inline(order("i" + std::to_string(i) + "_0"));
    });
  }
  go.store(true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(port.submit(order("w" + std::to_string(i) + "_0")).has_value());
  }
  for (auto& t : inline_savers) t.join();
  // The inline savers are joined first; the flush then confirms the thread's four jobs.
  ASSERT_TRUE(port.flush(kPatience));

  std::set<std::string> sessions;
  std::set<std::string> names;
  for (const auto& [name, frame] : ws.files()) {
    names.insert(name);
    sessions.insert(frame.persistent_session_id);
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"i0_0", "i1_0", "i2_0", "i3_0", "w0_0", "w1_0", "w2_0",
                                             "w3_0"}));
  // Eight distinct files: the first takes run1.json and the others get numeric suffixes 1 to 7,
  // whichever session reaches each name first.
  EXPECT_EQ(names,
            (std::set<std::string>{"run1.json", "run1_1.json", "run1_2.json", "run1_3.json",
                                   "run1_4.json", "run1_5.json", "run1_6.json", "run1_7.json"}));
  // One announcement for each of the eight named saves, from both paths.
  EXPECT_EQ(ws.events().size(), 8u);
}

TEST(CheckpointWriterPort, ACheckpointSubmittedThroughThePortReadsBackAsItsFrame) {
  Workspace ws;
  engine::CheckpointPort port =
      make_checkpoint_port(std::make_shared<CheckpointWriter>(ws.dir()), ws.dir(), ws.sink());
  const domain::StateFrame frame = velmora::testing::session_frame("s1700000000000_4", 9, 150);
  // An empty request is the automatic save, written under the persistent id; Week 1 is named and
  // becomes Week_1.json.
  EXPECT_FALSE(
      port.submit({frame, {engine::CheckpointRequest{}, engine::CheckpointRequest{"Week 1"}}})
          .has_value());
  ASSERT_TRUE(port.flush(kPatience));
  const auto files = ws.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("s1700000000000_4.json"), frame);
  EXPECT_EQ(files.at("Week_1.json"), frame);
  // The automatic save is quiet; the named one is announced.
  EXPECT_EQ(ws.events(), (std::vector<std::pair<std::string, std::string>>{
                             {"sim://checkpoint-save",
                              R"({"kind":"named","name":"Week 1","file_name":"Week_1.json",)"
                              R"("ok":true,"error":null})"}}));
}

TEST(CheckpointWriterPort, TheInstalledPortSavesIntoTheWorkspaceAndAnnouncesThroughTheSink) {
  Workspace ws;
  // Installs the process-wide port and sink, so this test must undo both before its assertions can
  // return early.
  install_checkpoint_writer_port(ws.dir());
  set_checkpoint_event_sink(ws.sink());
  const engine::CheckpointPort port = engine::checkpoint_port();
  ASSERT_TRUE(port.submit && port.write_inline && port.flush);
  const domain::StateFrame frame = velmora::testing::session_frame("s5_0", 2, 4);
  EXPECT_FALSE(port.submit({frame, {engine::CheckpointRequest{"via engine"}}}).has_value());
  // The result is kept so the globals below are reset before ASSERT_TRUE can end the test.
  const bool flushed = port.flush(kPatience);
  set_checkpoint_event_sink({});
  engine::install_checkpoint_port({});
  ASSERT_TRUE(flushed);
  EXPECT_EQ(ws.files(), (std::map<std::string, domain::StateFrame>{{"via_engine.json", frame}}));
  ASSERT_EQ(ws.events().size(), 1u);
  EXPECT_EQ(ws.events()[0].first, "sim://checkpoint-save");
}

TEST(CheckpointWriterPort, AFailureBeforeAnyFileIsChosenReachesTheErrorStreamAndTheWindows) {
  Workspace ws;
  // The directory function always fails, so no file can ever be chosen.
  const WorkspaceDirFn no_workspace = [] {
    return std::expected<std::string, std::string>(std::unexpected(std::string("APPDATA unset")));
  };
  engine::CheckpointPort port = make_checkpoint_port(
      std::make_shared<CheckpointWriter>(no_workspace), no_workspace, ws.sink());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(port.submit({velmora::testing::session_frame("s1_0"),
                            {engine::CheckpointRequest{}, engine::CheckpointRequest{"mine"}}})
                   .has_value());
  const bool flushed = port.flush(kPatience);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The flush still confirms: both jobs were completed, just with errors.
  ASSERT_TRUE(flushed);
  // One line for each request, the automatic one and the named one alike.
  EXPECT_EQ(errors,
            "[EngineLoop] checkpoint workspace unavailable: APPDATA unset\n"
            "[EngineLoop] checkpoint workspace unavailable: APPDATA unset\n");
  // Both failures are announced, the automatic one with an empty name, and neither has a file
  // name.
  EXPECT_EQ(ws.events(), (std::vector<std::pair<std::string, std::string>>{
                             {"sim://checkpoint-save",
                              R"({"kind":"auto","name":"","file_name":null,"ok":false,)"
                              R"("error":"checkpoint workspace unavailable: APPDATA unset"})"},
                             {"sim://checkpoint-save",
                              R"({"kind":"named","name":"mine","file_name":null,"ok":false,)"
                              R"("error":"checkpoint workspace unavailable: APPDATA unset"})"}}));
}

TEST(CheckpointWrittenReport, EachResultGivesItsLineAndEvent) {
  struct Case {
    std::string title;
    CheckpointWriteResult result;
    std::string line;   // on the error stream
    std::string event;  // payload, empty for none
  };
  // A successful automatic save gives neither line nor event. A failure always gives a line and an
  // event with file_name null; when a path was chosen the automatic name is the file stem, as
  // s1_0_2, and the line names the path. Without a path the line is the error alone and the name
  // is empty.
  const std::vector<Case> cases = {
      {"named success",
       {"My run", fs::path("/w/checkpoints/My_run.json"), std::nullopt},
       "",
       R"({"kind":"named","name":"My run","file_name":"My_run.json","ok":true,"error":null})"},
      {"automatic success",
       {std::nullopt, fs::path("/w/checkpoints/s1_0.json"), std::nullopt},
       "",
       ""},
      {"automatic failure with a path",
       {std::nullopt, fs::path("/w/checkpoints/s1_0_2.json"),
        "No space left on device (os error 28)"},
       "[EngineLoop] checkpoint write failed /w/checkpoints/s1_0_2.json: No space left on device "
       "(os error 28)\n",
       R"({"kind":"auto","name":"s1_0_2","file_name":null,"ok":false,)"
       R"j("error":"No space left on device (os error 28)"})j"},
      {"named failure with a path",
       {"x", fs::path("/w/checkpoints/x.json"), "Permission denied (os error 13)"},
       "[EngineLoop] checkpoint write failed /w/checkpoints/x.json: Permission denied (os error "
       "13)\n",
       R"({"kind":"named","name":"x","file_name":null,"ok":false,)"
       R"j("error":"Permission denied (os error 13)"})j"},
      {"automatic failure before a file was chosen",
       {std::nullopt, std::nullopt, "checkpoint dir unavailable: Read-only file system"},
       "[EngineLoop] checkpoint dir unavailable: Read-only file system\n",
       R"({"kind":"auto","name":"","file_name":null,"ok":false,)"
       R"("error":"checkpoint dir unavailable: Read-only file system"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::pair<std::string, std::string>> events;
    std::ostringstream errors;
    on_checkpoint_written(
        {c.result},
        [&events](std::string_view event, std::string payload) {
          events.emplace_back(std::string(event), std::move(payload));
        },
        errors);
    EXPECT_EQ(errors.str(), c.line);
    // An empty expected payload means the case must emit no event at all.
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(
          events,
          (std::vector<std::pair<std::string, std::string>>{{"sim://checkpoint-save", c.event}}));
    }
  }
}

TEST(CheckpointWrittenReport, AllLinesComeFirstAndAFailingWindowDoesNotStopTheOthers) {
  std::ostringstream errors;
  std::vector<std::string> kinds;
  on_checkpoint_written(
      {{"a", std::nullopt, "first"}, {std::nullopt, std::nullopt, "second"}, {"c", {}, {}}},
      [&](std::string_view, std::string payload) {
        // The first sink call throws; the reporter must still deliver the other two events.
        if (kinds.empty()) {
          kinds.push_back("thrown");
          throw std::runtime_error("window gone");
        }
        kinds.push_back(std::move(payload));
      },
      errors);
  // Both failure lines are written even though the first event threw.
  EXPECT_EQ(errors.str(), "[EngineLoop] first\n[EngineLoop] second\n");
  // The throw marker plus the two later payloads: no event was skipped after the failure.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2], R"({"kind":"named","name":"c","file_name":null,"ok":true,"error":null})");
}

TEST(CheckpointEventSink, EventsGoToTheCurrentSinkAndNowhereOnceCleared) {
  std::vector<std::string> seen;
  set_checkpoint_event_sink([&seen](std::string_view event, std::string payload) {
    seen.push_back(std::string(event) + " " + payload);
  });
  emit_checkpoint_event(kCheckpointSaveEvent, "{}");
  set_checkpoint_event_sink({});
  // With the sink cleared, the event is dropped without any error.
  emit_checkpoint_event(kCheckpointSaveEvent, "{\"late\":true}");
  EXPECT_EQ(seen, std::vector<std::string>{"sim://checkpoint-save {}"});
}

}  // namespace
}  // namespace velmora::checkpoints
