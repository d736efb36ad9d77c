/*
 * Tests the shell's command handlers through a Dispatcher whose task runner calls each task at
 * once on the calling thread, so any answer that needs no dialog is complete when invoke or run
 * returns. Picker commands hand a PickerRequest and a completion to the FilePicker, and the call
 * is answered only when that completion runs. The other cases check fixed answers, process-wide
 * cells that the test sets and resets, and a folder derived from APPDATA.
 */
#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "call_command.hpp"
#include "link/link_cells.hpp"
#include "shell/session_cells.hpp"
#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

// Keeps each dialog "open" until the test closes it with close().
class RecordingPicker : public FilePicker {
 public:
  // Stores the request and the completion without calling it, so the command stays unanswered
  // until close delivers an answer.
  void pick_folder(const PickerRequest& r, PickDone done) override {
    last = r;
    open = std::move(done);
  }
  void pick_file(const PickerRequest& r, PickDone done) override {
    last = r;
    open = std::move(done);
  }
  // The completion is taken out of open before it is called, so open tests false afterwards; the
  // answer reaches the command's reply through that completion.
  void close(std::optional<std::string> answer) { std::exchange(open, nullptr)(std::move(answer)); }
  PickerRequest last;
  PickDone open;
};

using Result = velmora::testing::CallResult;
constexpr auto run = velmora::testing::call_command;

TEST(PickerRequests, FiltersAndStartFolder) {
  // With no filter name, one extension list yields a single filter named Files; an empty or absent
  // list gives no filter at all, even when a name is given.
  const auto one = file_request(std::nullopt, std::nullopt, std::vector<std::string>{"zelk"});
  ASSERT_EQ(one.filters.size(), 1u);
  EXPECT_EQ(one.filters[0].name, "Files");
  EXPECT_EQ(one.filters[0].extensions, std::vector<std::string>{"zelk"});
  EXPECT_TRUE(file_request(std::nullopt, "Archives", std::vector<std::string>{}).filters.empty());
  EXPECT_TRUE(file_request(std::nullopt, "Archives", std::nullopt).filters.empty());
  // An empty start folder becomes none, while a path is passed on as given, whether or not it
  // exists.
  EXPECT_EQ(folder_request("").start_folder, std::nullopt);
  EXPECT_EQ(folder_request("/no/such/dir").start_folder, "/no/such/dir");
}

TEST(ShellCommands, PickersAnswerPathOrNullWhenTheDialogCloses) {
  RecordingPicker picker;
  // The runner calls each task inline, so invoke returns only after the handler has run.
  Dispatcher d([](std::function<void()> t) { t(); });
  register_shell_commands(d, picker);

  // The handler returns with the dialog still open; the call is answered when it closes.
  std::optional<Result> answer;
  CommandInvocation folder = velmora::testing::invocation("pick_folder", Payload(Json::object()),
                                                          [&answer](bool ok, std::string body) {
                                                            answer = Result{ok, std::move(body)};
                                                          });
  ASSERT_TRUE(d.invoke(folder));
  ASSERT_TRUE(picker.open);
  EXPECT_FALSE(answer.has_value());
  picker.close(std::nullopt);  // cancelled
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // A cancelled dialog still resolves the call successfully, with the JSON body null rather than
  // an error.
  EXPECT_EQ(answer->body, "null");

  answer.reset();
  CommandInvocation file = velmora::testing::invocation(
      "pick_file",
      Payload(Json{
          {"defaultPath", "/home"}, {"filterName", "Archives"}, {"filterExt", {"zelk", "part"}}}),
      [&answer](bool ok, std::string body) {
        answer = Result{ok, std::move(body)};
      });
  ASSERT_TRUE(d.invoke(file));
  // defaultPath, filterName and filterExt become the start folder and one named filter in the
  // request the picker receives.
  ASSERT_EQ(picker.last.filters.size(), 1u);
  EXPECT_EQ(picker.last.filters[0].name, "Archives");
  EXPECT_EQ(picker.last.start_folder, "/home");
  EXPECT_FALSE(answer.has_value());
  picker.close("/home/t/data");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // The chosen path comes back JSON-encoded, quotes included.
  EXPECT_EQ(answer->body, "\"/home/t/data\"");

  // filterExt given as one string instead of a list is rejected; rfind at position 0 checks that
  // the body starts with the message prefix.
  const Result bad = run(d, "pick_file", Json{{"filterExt", "zelk"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body.rfind("invalid args `filterExt` for command `pick_file`: ", 0), 0u)
      << bad.body;
}

TEST(ShellCommands, FixedAnswersAndSessionReads) {
  NoFilePicker picker;
  Dispatcher d([](std::function<void()> t) { t(); });
  register_shell_commands(d, picker);
  // Each command is asked twice, to show that its answer does not change between calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(d, "vendor_download_available", nullptr).body, "false");
    EXPECT_EQ(run(d, "chart_mode_available", nullptr).body, "true");
  }
  link::terminal_link_connected().store(true);
  EXPECT_EQ(run(d, "get_ipc_status", nullptr).body, "true");
  link::terminal_link_connected().store(false);
  EXPECT_EQ(run(d, "get_ipc_status", nullptr).body, "false");

  set_active_session_symbol("EURUSD");
  // A session id of 0 counts as no session, so the stored symbol is hidden and the answer is null;
  // the id is reset to 0 at the end so later tests start without a session.
  current_session_id().store(0);
  EXPECT_EQ(run(d, "get_active_session_symbol", nullptr).body, "null");
  current_session_id().store(12);
  EXPECT_EQ(run(d, "get_active_session_symbol", nullptr).body, "\"EURUSD\"");
  current_session_id().store(0);
}

TEST(ShellCommands, DefaultWorkspaceDirAnswersTheFolderOrItsError) {
  NoFilePicker picker;
  Dispatcher d([](std::function<void()> t) { t(); });
  register_shell_commands(d, picker);
  const auto dir = velmora::testing::fresh_dir("wscmd");
  {
    velmora::testing::ScopedEnv appdata("APPDATA", dir.string());
    const Result r = run(d, "get_default_workspace_dir", nullptr);
    EXPECT_TRUE(r.ok);
    // The answer is APPDATA joined with MetaQuotes/Terminal/Common/Files, encoded as a JSON
    // string.
    EXPECT_EQ(r.body, Json((dir / "MetaQuotes/Terminal/Common/Files").string()).dump());
  }
  { std::ofstream(dir / "blocker") << "x"; }
  velmora::testing::ScopedEnv appdata("APPDATA", (dir / "blocker").string());
  const Result r = run(d, "get_default_workspace_dir", nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find("(os error 20)"), std::string::npos) << r.body;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
