/*
 * Decides whether a window class or program path names the terminal; both rules share one suffix
 * test on a lower-cased copy, so case is ignored only there.
 */
#include "host/foreground.hpp"

#include "common/text.hpp"

namespace velmora::host {
namespace {

bool ends_with_terminal_program(std::string_view text) {
  const std::string lower = common::to_lower_ascii(text);
  // Both suffixes are needed, because "terminal64.exe" does not end with "terminal.exe".
  return std::string_view(lower).ends_with("terminal64.exe") ||
         std::string_view(lower).ends_with("terminal.exe");
}

}  // namespace

bool is_terminal_class(std::string_view window_class) {
  if (window_class.find("MetaQuotes") != std::string_view::npos) return true;
  if (window_class.find("MetaTrader") != std::string_view::npos) return true;
  return ends_with_terminal_program(window_class);
}

bool is_terminal_image(std::string_view path) {
  return ends_with_terminal_program(path);
}

}  // namespace velmora::host
