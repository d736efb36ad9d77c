// WebDriver automation of the real windows, for the desktop acceptance tests. WebKitWebDriver
// starts the program with WEBKIT_INSPECTOR_SERVER set and connects through it; the program only
// accepts when the test also set VELMORA_AUTOMATION=1, so an ordinary start never opens its
// pages to another process.
#include <cstdlib>
#include <string_view>

#include "host/gtk/gtk_host_core.hpp"
#include "host/window_names.hpp"

namespace velmora::host {
namespace {

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

// The driver's first browsing context is the Workstation; the other windows are found by the
// driver as they open (their views are controlled by automation from the start).
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<GtkHost::Core*>(data);
  auto main = core->windows.find(kMainWindow);
  return main ? window_web_view(*main) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "companion");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool enable_automation(GtkHost::Core& core) {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (!env_is("VELMORA_AUTOMATION", "1") || server == nullptr || *server == '\0') return false;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The core outlives the context's use of it: both live until the process ends.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
  core.automation = true;
  return true;
}

}  // namespace velmora::host
