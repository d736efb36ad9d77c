#pragma once
// Which window is in front: the Helmdeck is shown only while this program or the MT5 terminal
// has the foreground. A back end asks the desktop; the rules that judge its answers are here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora::host {

// A window class (an X11 WM_CLASS string) of the terminal: it holds "MetaQuotes" or "MetaTrader"
// (case-sensitive), or, as Wine names the terminal's windows after its program, it ends with
// "terminal64.exe" or "terminal.exe" ignoring case.
bool is_terminal_class(std::string_view window_class);
// A program path (or argv[0]) of the terminal: lower-cased, it ends with "terminal64.exe" or
// "terminal.exe" (a plain suffix test: "myterminal.exe" passes too).
bool is_terminal_image(std::string_view path);

class ForegroundProbe {
 public:
  virtual ~ForegroundProbe() = default;
  // True when the window in front belongs to this process or to the terminal; none when the
  // desktop cannot tell (no window manager reports the active window). Any thread; the calls
  // are never made at the same time.
  [[nodiscard]] virtual std::optional<bool> foreground_is_terminal_or_self() = 0;
};

// Answers as `inner` does, and true when it cannot tell: without a window manager there is no
// foreground to follow, and the deck is better shown than lost during a session.
class FallbackForegroundProbe final : public ForegroundProbe {
 public:
  explicit FallbackForegroundProbe(std::unique_ptr<ForegroundProbe> inner)
      : inner_(std::move(inner)) {}
  std::optional<bool> foreground_is_terminal_or_self() override {
    std::optional<bool> answer = inner_ ? inner_->foreground_is_terminal_or_self() : std::nullopt;
    return answer.value_or(true);
  }

 private:
  std::unique_ptr<ForegroundProbe> inner_;
};

// A probe whose answer the owner sets (tests, and desktops without a foreground query).
class FixedForegroundProbe final : public ForegroundProbe {
 public:
  explicit FixedForegroundProbe(bool answer = true) : answer_(answer) {}
  void set(bool answer) { answer_.store(answer); }
  std::optional<bool> foreground_is_terminal_or_self() override { return answer_.load(); }

 private:
  std::atomic<bool> answer_;
};

}  // namespace velmora::host
