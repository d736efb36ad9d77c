#pragma once
// A terminal played by a script: the Expert Advisor's side of the link, through velmora_ipc's
// exports only. Each script line is one command; everything received and every result is
// printed as one line "<what> key=value ..." (texts in double quotes with C escapes), flushed at
// once, so a test can follow the output as it comes.
//
// Commands (words separated by blanks; `#` starts a comment):
//   connect [PIPE]              IpcConnect: "connect result=R error=E"
//   disconnect                  IpcDisconnect: "disconnected"
//   connected                   IpcIsConnected: "connected R"
//   version                     "version V"
//   poll                        every queue until empty, then every table whose revision or
//                               count changed: one line per record, item and staged order
//   wait WORD [MS]              the next line beginning with WORD that no earlier wait took
//                               (printed before or after this wait began), polling every 5 ms
//                               (default limit 10,000 ms); "timeout WORD" ends the script
//   wait_disconnected [MS]      until IpcIsConnected is 0: "link_down"; else "timeout link_down"
//   run MS                      polls for MS ms, acknowledging and sending state as set below
//   auto_ack [status=N] [session=S] [message=TEXT]
//                               from now on every polled launch request is answered at once
//                               (session 0: the request id's low 40 bits)
//   state_every MS              during waits and runs, a state every MS ms (0: off)
//   state [field=V ...]         IpcSendState: SimWireState fields by name (wire_version 3,
//                               speed 1, digits 5 unless given): "sent state result=R"
//   ack [request=ID] [session=S] [status=N] [message=TEXT]
//                               IpcSendLaunchAck; request defaults to the last polled one
//   export_ack [HEX]            IpcSendExportAck with these bytes (rest zero)
//   input [item_key=K] [value=V] [kind=N] [flag=F] [code=C]
//                               IpcSendTerminalInput
//   telemetry TEXT              IpcSendTelemetry with the rest of the line
//   sleep MS
//   echo TEXT                   prints TEXT
//   clock                       "clock ms=T", T a steady clock's milliseconds: the difference
//                               of two tells how long the commands between them took
//   exit [CODE]
#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tools {

class TerminalClient {
 public:
  TerminalClient(std::ostream& out, std::string default_pipe);

  // Runs one script line; false when the script must end (exit, or a wait that timed out).
  bool run_line(std::string_view line);
  int exit_code() const { return exit_code_; }

 private:
  void poll_all();
  bool wait_for(std::string_view word, std::chrono::milliseconds limit);
  void tick_automatic();
  void send_state(std::string_view fields);
  void print(const std::string& line);

  std::ostream& out_;
  std::string default_pipe_;
  int exit_code_ = 0;
  std::deque<std::string> unwaited_;  // lines printed after the line the last wait took

  std::uint64_t last_request_id_ = 0;
  std::optional<std::string> auto_ack_;  // the ack command's arguments
  std::chrono::milliseconds state_every_{0};
  std::chrono::steady_clock::time_point next_state_{};
  std::string state_fields_;

  struct Seen {
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int32_t count = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen deals_{}, calendar_{}, positions_{}, display_list_{};
};

}  // namespace velmora::tools
