#pragma once
// The link over loopback TCP, for the Windows build when the named pipe is absent: the MT5
// terminal under Wine, whose companion serves a Unix socket that Wine cannot open. The endpoint
// file (protocol/link_endpoint.hpp) lies in the Linux runtime folder, which Wine passes on as
// XDG_RUNTIME_DIR and shows under a DOS drive; on real Windows there is none and nothing here
// is used.
#include <string>

#include "pipe.hpp"

namespace velmora::ipc {

// Opens the link of `pipe_name` ("\\.\pipe\X" only) through the endpoint file "X.endpoint":
// both ends prove they know the file's secret over fresh nonces (protocol/link_endpoint.hpp),
// and the secret itself is never sent. The connection, or a Windows error: 2 when there is no
// such file or nothing listens at its port (a companion that was killed), 231 when companion
// serves another terminal or is between two, 1397 (ERROR_MUTUAL_AUTH_FAILED) when the program
// at the port did not prove it knows the secret (not companion: something that took the port of
// a companion that is gone), 5 when companion refused this terminal's proof or the file is
// readable by other users, 121 when the answer did not come within 250 ms. Every failure but
// 2 and 231 is told on the error stream here, as an ExplainedError. `none` is what the caller
// answers when there is no endpoint file at all.
OpenResult open_tcp_link(const std::string& pipe_name, std::int32_t none);

}  // namespace velmora::ipc
