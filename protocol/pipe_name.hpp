#pragma once
// The name of the link's pipe, as both ends and every platform spell it. On Windows it is the
// named pipe's path; elsewhere pipe_path.hpp maps it onto a Unix socket.
#include <optional>
#include <string_view>

namespace velmora::protocol {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// The pipe of the program and its terminal.
inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\ZelkSimController";

// The last component of "\\.\pipe\X" (or of a bare "X"); none when it is empty, "." or "..",
// or holds '/', '\' or a zero byte.
constexpr std::optional<std::string_view> pipe_leaf_name(std::string_view pipe_name) {
  std::string_view name = pipe_name;
  if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace velmora::protocol
