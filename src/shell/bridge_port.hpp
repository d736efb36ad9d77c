#pragma once
// The bridge's port is kept between runs: the pages' settings live in the web view's storage,
// which belongs to the page's origin (and so to the port).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::shell {

// Where the bridge's last port is kept ($XDG_CONFIG_HOME or ~/.config, "velmora/bridge-port");
// empty when neither is known.
std::filesystem::path bridge_port_file();
std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& file);
void write_bridge_port(const std::filesystem::path& file, std::uint16_t port);

}  // namespace velmora::shell
