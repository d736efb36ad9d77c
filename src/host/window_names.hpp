#pragma once
// The names the native side and the pages share: window labels, the pages they load and the
// events the native side emits. The pages spell the same texts, so a change here is a change
// of the wire.
#include <string_view>

namespace velmora::host {

// Window labels.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kControllerWindow = "controller";
inline constexpr std::string_view kChartWindow = "chart";

// Pages, relative to the asset root.
inline constexpr std::string_view kMainPage = "ui/index.html";
inline constexpr std::string_view kControllerPage = "ui/controller.html";

// Events. Payload of the window-state event: {"maximized": flag} of the main window.
inline constexpr std::string_view kMainWindowStateEvent = "main://window-state";

}  // namespace velmora::host
