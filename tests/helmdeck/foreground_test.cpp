// The rules that tell the terminal's windows and programs from others, and the probe that
// answers for a desktop that cannot tell.
#include <gtest/gtest.h>

#include "host/foreground.hpp"

namespace velmora::host {
namespace {

TEST(ForegroundRules, TerminalWindowClasses) {
  struct Case {
    const char* name;
    bool terminal;
  } cases[] = {
      {"MetaQuotes::MetaTrader::5.00", true},
      {"AfxFrameOrView_MetaQuotes", true},
      {"MetaTrader", true},
      {"metaquotes", false},  // the names are case-sensitive
      {"terminal64.exe", true},  // Wine names the terminal's windows after its program
      {"Terminal64.EXE", true},
      {"terminal.exe", true},
      {"gnome-terminal-server", false},
      {"terminal64.exe.bak", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_terminal_class(c.name), c.terminal) << c.name;
}

TEST(ForegroundRules, TerminalProgramPaths) {
  struct Case {
    const char* path;
    bool terminal;
  } cases[] = {
      {"C:\\Program Files\\MetaTrader 5\\terminal64.exe", true},
      {"/home/u/.wine/drive_c/Program Files/MetaTrader 5/TERMINAL64.EXE", true},
      {"Z:\\apps\\terminal.exe", true},
      {"myterminal.exe", true},  // a plain suffix test, as documented
      {"/usr/lib/wine/wine64-preloader", false},
      {"/usr/bin/xterm", false},
      {"terminal64.exe ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_terminal_image(c.path), c.terminal) << c.path;
}

class Silent final : public ForegroundProbe {
 public:
  std::optional<bool> foreground_is_terminal_or_self() override { return answer; }
  std::optional<bool> answer;
};

TEST(ForegroundRules, FallbackAnswersTrueOnlyWhenTheDesktopCannotTell) {
  auto inner = std::make_unique<Silent>();
  Silent* silent = inner.get();
  FallbackForegroundProbe probe(std::move(inner));
  EXPECT_EQ(probe.foreground_is_terminal_or_self(), true);
  silent->answer = false;
  EXPECT_EQ(probe.foreground_is_terminal_or_self(), false);
  silent->answer = true;
  EXPECT_EQ(probe.foreground_is_terminal_or_self(), true);
}

}  // namespace
}  // namespace velmora::host
