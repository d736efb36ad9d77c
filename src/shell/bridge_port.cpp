/*
 * Locates, reads and writes a small text file that holds the bridge's last port as one decimal
 * number and a newline. An empty path from bridge_port_file makes both the read and the write do
 * nothing.
 */
#include "shell/bridge_port.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "shell/folders.hpp"

namespace velmora::shell {

std::filesystem::path bridge_port_file() {
  const std::filesystem::path config = user_config_dir();
  return config.empty() ? config : config / "bridge-port";
}

std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  long port = 0;
  // A missing file, text that is not a number, or a value outside 1024 to 65535 (for example 80 or
  // 70000) gives no port.
  if (!(in >> port) || port < 1024 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

void write_bridge_port(const std::filesystem::path& file, std::uint16_t port) {
  // Skips the write when the file already holds this port, so an unchanged port costs one read.
  if (file.empty() || read_bridge_port(file) == port) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)common::atomic_write_file(file, std::to_string(port) + "\n");  // best effort
}

}  // namespace velmora::shell
