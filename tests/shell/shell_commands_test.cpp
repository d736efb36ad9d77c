#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include "link/link_cells.hpp"
#include "shell/session_cells.hpp"
#include "call_command.hpp"
#include "temp_env.hpp"

namespace velmora::shell {
namespace {

class RecordingPicker : public FilePicker {
 public:
  std::optional<std::string> pick_folder(const PickerRequest& r) override {
    last = r;
    return answer;
  }
  std::optional<std::string> pick_file(const PickerRequest& r) override {
    last = r;
    return answer;
  }
  PickerRequest last;
  std::optional<std::string> answer;
};

using Result = velmora::testing::CallResult;
constexpr auto run = velmora::testing::call_command;

TEST(PickerRequests, FiltersAndStartFolder) {
  const auto one = file_request(std::nullopt, std::nullopt, std::vector<std::string>{"zelk"});
  ASSERT_EQ(one.filters.size(), 1u);
  EXPECT_EQ(one.filters[0].name, "Files");
  EXPECT_EQ(one.filters[0].extensions, std::vector<std::string>{"zelk"});
  EXPECT_TRUE(file_request(std::nullopt, "Archives", std::vector<std::string>{}).filters.empty());
  EXPECT_TRUE(file_request(std::nullopt, "Archives", std::nullopt).filters.empty());
  EXPECT_EQ(folder_request("").start_folder, std::nullopt);
  EXPECT_EQ(folder_request("/no/such/dir").start_folder, "/no/such/dir");
}

TEST(ShellCommands, PickersAnswerPathOrNull) {
  RecordingPicker picker;
  Dispatcher d([](std::function<void()> t) { t(); });
  register_shell_commands(d, picker);

  EXPECT_EQ(run(d, "pick_folder", Json::object()).body, "null");  // cancelled
  picker.answer = "/home/t/data";
  const Result chosen = run(d, "pick_file", Json{{"defaultPath", "/home"}, {"filterName", "Archives"},
                                                 {"filterExt", {"zelk", "part"}}});
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.body, "\"/home/t/data\"");
  ASSERT_EQ(picker.last.filters.size(), 1u);
  EXPECT_EQ(picker.last.filters[0].name, "Archives");
  EXPECT_EQ(picker.last.start_folder, "/home");

  const Result bad = run(d, "pick_file", Json{{"filterExt", "zelk"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body.rfind("invalid args `filterExt` for command `pick_file`: ", 0), 0u) << bad.body;
}

TEST(ShellCommands, FixedAnswersAndSessionReads) {
  NoFilePicker picker;
  Dispatcher d([](std::function<void()> t) { t(); });
  register_shell_commands(d, picker);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(d, "vendor_download_available", nullptr).body, "false");
    EXPECT_EQ(run(d, "chart_mode_available", nullptr).body, "true");
  }
  link::terminal_link_connected().store(true);
  EXPECT_EQ(run(d, "get_ipc_status", nullptr).body, "true");
  link::terminal_link_connected().store(false);
  EXPECT_EQ(run(d, "get_ipc_status", nullptr).body, "false");

  set_active_session_symbol("EURUSD");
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
