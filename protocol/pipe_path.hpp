#pragma once
// Where the link's named pipe lives on Linux: a Unix-domain stream socket in a private folder
// of this user. Both ends map the pipe name through here, so they always meet.
//
//   "\\.\pipe\ZelkSimController"  ->  <runtime>/ZelkSimController.sock
//
// <runtime> is $XDG_RUNTIME_DIR when that is a folder of this user that nobody else can enter,
// else "velmora-<uid>" under the temporary folder (created 0700): the folder of the program's
// single-instance lock too. Beside the socket, "<name>.lock" is the lock file whose holder alone
// may bind the socket.
//
// POSIX only: the Windows build of the bridge library opens the named pipe itself.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/pipe_name.hpp"

namespace velmora::protocol {

// The per-user folder of the link's socket and lock, created when missing. Fails with a text
// when no private folder can be had (a folder of another user, open to others, or a link).
[[nodiscard]] std::expected<std::filesystem::path, std::string> link_runtime_dir();

// The socket of a pipe name: "\\.\pipe\X" gives <link_runtime_dir>/X.sock; an absolute path is
// used as given. Fails for an empty name, a name with "/" in it, "." or "..", or when the
// folder cannot be had; also when the path is too long for a socket address.
[[nodiscard]] std::expected<std::filesystem::path, std::string> pipe_socket_path(
    std::string_view pipe_name);

// "<dir>/X.lock" for "<dir>/X.sock".
std::filesystem::path pipe_lock_path(const std::filesystem::path& socket_path);

// Whether `dir` itself (not a link to it) is a folder of this user with no access for others;
// the reason when not.
[[nodiscard]] std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

}  // namespace velmora::protocol
