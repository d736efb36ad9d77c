#include "shell/bridge_port.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "common/files.hpp"

namespace velmora::shell {

std::filesystem::path bridge_port_file() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "velmora" / "bridge-port";
}

std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  long port = 0;
  if (!(in >> port) || port < 1024 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

void write_bridge_port(const std::filesystem::path& file, std::uint16_t port) {
  if (file.empty() || read_bridge_port(file) == port) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)common::atomic_write_file(file, std::to_string(port) + "\n");  // best effort
}

}  // namespace velmora::shell
