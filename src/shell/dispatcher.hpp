#pragma once
// The one entry of every UI command: the table of command names and kinds, and the dispatch
// that runs each call inline, synchronously or as a task and sees that it is answered once.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host/bridge.hpp"
#include "shell/command_args.hpp"

namespace velmora::shell {

enum class CommandKind { Inline, Synchronous, Asynchronous };

// The answer handle of one call, consumed by exactly one answer from any thread. A call
// dropped without an answer is answered with a failure, so the page never waits forever.
class Reply {
 public:
  // Receives the JSON text of a success, or the failure text.
  using Sink = std::function<void(bool ok, std::string body)>;

  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(const Json& value) { ok_json_text(value.dump()); }
  void ok_json_text(std::string json_text) { answer(true, std::move(json_text)); }
  void fail(std::string text) { answer(false, std::move(text)); }
  bool answered() const;
  void set_command(std::string_view name);
  // Gives the call up without answering (the host answers it itself).
  void dismiss();

 private:
  struct State;
  void answer(bool ok, std::string body);
  std::shared_ptr<State> state_;
};

struct CommandInvocation {
  std::string name;
  Payload payload;
  std::string window_label;  // the window whose page made the call
  Reply reply;
  // Opens the per-call channel a page passed as an argument ("__CHANNEL__:<N>").
  std::function<std::expected<host::ChannelSender, std::string>(std::string_view reference)>
      open_channel{};

  CommandArgs args() const { return CommandArgs(name, payload); }
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// The 66 commands in table order.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive lookup; nothing is allocated.
const CommandInfo* find_command(std::string_view name);

using CommandHandler = std::function<void(CommandInvocation& call)>;
// Runs a task off the calling thread (the shared runtime's workers or its blocking pool).
using TaskSpawner = std::function<void(std::function<void()> task)>;

class Dispatcher {
 public:
  explicit Dispatcher(TaskSpawner spawn_async);

  // Plugs a subsystem's implementation of a command in. False for a name not in the table.
  bool set_handler(std::string_view name, CommandHandler handler);

  // True when the name is a command (the call is then answered now or later); false leaves the
  // invocation untouched so the host can answer "Command {} not found". A call whose arguments
  // hold a text with a NUL character is refused here for every command, before it runs.
  bool invoke(CommandInvocation& call);

 private:
  TaskSpawner spawn_async_;
  std::vector<CommandHandler> handlers_;  // by table index
};

}  // namespace velmora::shell
