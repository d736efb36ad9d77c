/*
 * Tests how the shell locates the terminal's common files folder. terminal_common_files_dir trims
 * an APPDATA-style value and appends the terminal's Common/Files path, or gives none for a blank
 * value. appdata_value falls back to XDG_DATA_HOME, then HOME/.local/share, only when APPDATA is
 * unset. workspace_dir computes and creates the folder from the current environment on every call.
 * ScopedEnv sets or unsets one variable for the length of a block.
 */
#include "shell/folders.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using velmora::testing::fresh_dir;
using velmora::testing::ScopedEnv;

TEST(TerminalCommonFilesDir, FollowsTheAppdataRules) {
  struct Case {
    std::optional<std::string_view> appdata;
    std::optional<fs::path> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"/home/u/AppData", fs::path("/home/u/AppData/MetaQuotes/Terminal/Common/Files")},
      {"  /x/y  ", fs::path("/x/y/MetaQuotes/Terminal/Common/Files")},
  };
  for (const auto& c : cases) {
    // value_or only supplies a label for the failure message when the value is unset.
    EXPECT_EQ(terminal_common_files_dir(c.appdata), c.expected) << c.appdata.value_or("<none>");
  }
}

TEST(AppdataValue, FallsBackToTheXdgDataFolderOnlyWhenUnset) {
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    EXPECT_EQ(appdata_value(), "/xdg/data");
  }
  {
    ScopedEnv appdata("APPDATA", "   ");  // set but blank: kept, so no common files folder
    EXPECT_EQ(appdata_value(), "   ");
    EXPECT_EQ(terminal_common_files_dir(appdata_value()), std::nullopt);
  }
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/trader");
    // With both APPDATA and XDG_DATA_HOME unset, HOME plus /.local/share is used.
    EXPECT_EQ(appdata_value(), "/home/trader/.local/share");
  }
}

TEST(WorkspaceDir, CreatesTheFolderAndFollowsAppdataChanges) {
  const fs::path root = fresh_dir("ws");
  const fs::path first = root / "a b";
  const fs::path second = root / "other";
  {
    // The path contains a space and is padded with spaces on both sides; the padding is trimmed,
    // but the inner space is kept.
    ScopedEnv appdata("APPDATA", "  " + first.string() + "  ");
    const auto ws = workspace_dir();
    ASSERT_TRUE(ws.has_value()) << ws.error();
    EXPECT_EQ(*ws, (first / "MetaQuotes/Terminal/Common/Files").string());
    EXPECT_TRUE(fs::is_directory(*ws));
  }
  {
    ScopedEnv appdata("APPDATA", second.string());
    // A new APPDATA value gives a new folder, so nothing is tied to the first value read.
    EXPECT_EQ(workspace_dir().value(), (second / "MetaQuotes/Terminal/Common/Files").string());
  }
  {
    // Restoring the first value answers the first folder again, computed anew.
    fs::remove_all(first);
    ScopedEnv appdata("APPDATA", "  " + first.string() + "  ");
    const auto ws = workspace_dir();
    EXPECT_EQ(*ws, (first / "MetaQuotes/Terminal/Common/Files").string());
    EXPECT_TRUE(fs::is_directory(*ws));
  }
  fs::remove_all(root);
}

TEST(WorkspaceDir, BlankAppdataMeansTheCurrentFolder) {
  ScopedEnv appdata("APPDATA", " ");
  // Unlike terminal_common_files_dir, which gives no folder for a blank value, workspace_dir falls
  // back to the current folder ".".
  EXPECT_EQ(workspace_dir().value(), ".");
}

TEST(WorkspaceDir, AFolderThatCannotBeCreatedAnswersItsErrorEveryTime) {
  const fs::path root = fresh_dir("wsfail");
  { std::ofstream(root / "file") << "x"; }  // a file where a folder must go
  ScopedEnv appdata("APPDATA", (root / "file").string());
  for (int i = 0; i < 2; ++i) {
    const auto ws = workspace_dir();
    ASSERT_FALSE(ws.has_value());
    // The error text includes the OS error number.
    EXPECT_NE(ws.error().find("(os error 20)"), std::string::npos) << ws.error();
  }
  fs::remove(root / "file");
  EXPECT_TRUE(workspace_dir().has_value());  // nothing was cached: it works once possible
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::shell
