#pragma once
// The one entry of every UI command: the table of command names and where each runs, and the
// dispatch that runs each call on the host thread or as a task and sees that it is answered once.
// A call is the bridge's own invocation and reply, handed through unchanged.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/bridge.hpp"
#include "shell/command_args.hpp"

namespace velmora::shell {

// Where a command runs.
enum class CommandKind {
  // On the thread that delivered the call (the host's event loop), before `invoke` returns.
  // The command answers then, or later from any thread (the open dialogs answer when closed).
  HostThread,
  // As a task on the runtime's blocking pool; `invoke` returns at once. File, folder, network
  // and archive work keeps the host thread free this way. A page has at most
  // `kMaxPoolCallsPerPage` of these running at once; its further ones wait their turn, in the
  // order they came. A call whose page has closed before the call started is dropped unrun.
  BlockingPool,
};

// Who carries a command's body. The dispatcher's own commands are the few that need nothing
// but a window, a cell or the engine's handles; every other one is a function of the subsystem
// that owns it. This says nothing about the thread: `CommandKind` does.
enum class CommandOwner { Dispatcher, Subsystem };

// How many BlockingPool calls of one page run at once: well below the pool's threads, so one
// page's slow calls (a flood of network requests) never take them all and another page's call
// still finds one.
inline constexpr std::size_t kMaxPoolCallsPerPage = 16;

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  CommandOwner owner;
};

// The 66 commands in table order.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive lookup; nothing is allocated.
const CommandInfo* find_command(std::string_view name);

// One call as the bridge hands it over: the window label, the command name, the payload and the
// reply. Answer with `reply.resolve` / `resolve_json` / `reject`; a reply dropped without an
// answer fails the call, so the page never waits forever. `reply.channel` opens the per-call
// channel a page passed as an argument ("__CHANNEL__:<N>").
using CommandInvocation = host::Invocation;

// The reader of a call's arguments.
inline CommandArgs args_of(const CommandInvocation& call) {
  return CommandArgs(call.command, call.payload);
}

using CommandHandler = std::function<void(CommandInvocation& call)>;
// Runs a task off the calling thread (the shared runtime's blocking pool).
using TaskSpawner = std::function<void(std::function<void()> task)>;

class Dispatcher {
 public:
  // `spawn_blocking` starts the tasks of the BlockingPool commands.
  explicit Dispatcher(TaskSpawner spawn_blocking);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Plugs a subsystem's implementation of a command in. False for a name not in the table.
  // Throws std::logic_error once the table is frozen: running tasks hold on to their handler.
  bool set_handler(std::string_view name, CommandHandler handler);

  // Ends the set-up: no handler is set or replaced afterwards. The first call freezes the table
  // too; window mode freezes it before the bridge accepts a connection.
  void freeze() { frozen_.store(true, std::memory_order_release); }
  bool frozen() const { return frozen_.load(std::memory_order_acquire); }

  // True when the name is a command (the call is then answered now or later); false leaves the
  // invocation untouched so the host can answer "Command {} not found". A call whose arguments
  // hold a text with a NUL character is refused here for every command, before it runs.
  bool invoke(CommandInvocation& call);

  // `invoke` as the bridge's command hook. The dispatcher must outlive the bridge.
  host::CommandHandler bridge_hook();

 private:
  // The BlockingPool calls of one page: how many are on the pool, and those waiting for a turn.
  struct PageCalls {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  void spawn_page_call(std::uint64_t page, std::function<void()> task);
  void page_call_ended(std::uint64_t page);

  TaskSpawner spawn_blocking_;
  std::vector<CommandHandler> handlers_;  // by table index
  std::atomic<bool> frozen_{false};
  std::mutex pages_mutex_;
  std::unordered_map<std::uint64_t, PageCalls> pages_;  // pages with calls on the pool
};

}  // namespace velmora::shell
