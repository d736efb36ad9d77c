// A stand-in tray host for tests on a private session bus: owns org.kde.StatusNotifierWatcher,
// records the icons that register and the statuses they announce, and clicks their dbusmenu
// entries. Driven one line at a time over stdin; every command gets one line on stdout:
//   items              -> the number of registered icons
//   property NAME      -> the live icon's text property (empty when there is none)
//   menu               -> the visible entries' labels, one JSON array
//   click LABEL        -> "ok" or "fail"
//   statuses           -> the announced statuses, one JSON array
// It prints "ready" once the name is owned and ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/stand_in_tray_host.hpp"

namespace {

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_text(items[i]);
  return out + "]";
}

}  // namespace

int main() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    std::cerr << "tray_host: DBUS_SESSION_BUS_ADDRESS is not set\n";
    return 2;
  }
  std::unique_ptr<velmora::testing::StandInTrayHost> started;
  try {
    started = std::make_unique<velmora::testing::StandInTrayHost>(address);
  } catch (const std::runtime_error&) {
    std::cerr << "tray_host: cannot own org.kde.StatusNotifierWatcher\n";
    return 1;
  }
  auto& host = *started;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "items") {
      std::cout << host.items().size() << std::endl;
    } else if (cmd == "property") {
      std::cout << json_text(host.item_text_property(arg.c_str())) << std::endl;
    } else if (cmd == "menu") {
      std::vector<std::string> labels;
      for (const auto& [id, text] : host.menu()) labels.push_back(text);
      std::cout << json_list(labels) << std::endl;
    } else if (cmd == "click") {
      std::cout << (host.click(arg) ? "ok" : "fail") << std::endl;
    } else if (cmd == "statuses") {
      std::cout << json_list(host.statuses()) << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
