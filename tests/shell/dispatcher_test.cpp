/*
 * Tests the shell's command dispatcher and its argument reader. The tests cover the command
 * table's kinds and exact name matching, and how CommandArgs turns a payload key into a typed
 * value or a worded error. They also cover the once-only answer, the freezing of the handler
 * table, the answers left by throwing or silent handlers, and the refusal of any NUL in a text
 * argument. Each test builds a Dispatcher around a TaskSpawner of its own choosing, so pool tasks
 * run inline, on a joined thread, counted on the real pool, or held in a queue. The fixture puts a
 * real bridge in front of the dispatcher so that pages calling over the socket exercise the
 * per-page pool limit and the dropping of a closed page's calls.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "call_command.hpp"
#include "counted_pool.hpp"
#include "host/bridge.hpp"
#include "shell/archive_commands.hpp"
#include "support/temp_dir.hpp"
#include "tests/host/bridge_client.hpp"

namespace velmora::shell {
namespace {

// Records what the reply callback received: how many times it was called, plus the last ok flag
// and body. Tests use it to check that an invocation was answered exactly once.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string body;
};

// The reply writes into answer by reference, so answer must outlive every reply. That holds here
// because each spawner used with it finishes its task before invoke returns.
CommandInvocation call(std::string name, Payload payload, Answer& answer) {
  return velmora::testing::invocation(std::move(name), std::move(payload),
                                      [&answer](bool ok, std::string body) {
                                        ++answer.count;
                                        answer.ok = ok;
                                        answer.body = std::move(body);
                                      });
}

// Runs asynchronous commands at once on a separate thread, joined before returning.
TaskSpawner joined_thread_spawner() {
  // Joining straight after starting means the task ends before the spawner returns. The answer of
  // an asynchronous command is therefore in place when invoke returns, and the test's stack
  // captures stay valid.
  return [](std::function<void()> task) { std::thread(std::move(task)).join(); };
}

TEST(CommandTable, HasEveryCommandOnceWithItsKind) {
  int inline_count = 0, sync_count = 0, async_count = 0;
  for (const CommandInfo& c : command_table()) {
    // find_command must return this very entry's address, so a name listed twice would fail on its
    // later entry.
    EXPECT_EQ(find_command(c.name), &c);
    // Every command name is between 8 and 32 characters long.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 32u);
    // Inline: the dispatcher's own body on the host thread; synchronous: a subsystem's function
    // on the host thread; asynchronous: a task on the blocking pool.
    const bool on_host = c.kind == CommandKind::HostThread;
    const bool own = c.owner == CommandOwner::Dispatcher;
    inline_count += on_host && own;
    sync_count += on_host && !own;
    // A pool command owned by the dispatcher itself falls into none of the three tallies.
    async_count += c.kind == CommandKind::BlockingPool && !own;
  }
  // These counts pin the table's 66 counted entries, so adding a command or moving one between
  // kinds means updating them.
  EXPECT_EQ(inline_count, 8);
  EXPECT_EQ(sync_count, 22);
  EXPECT_EQ(async_count, 36);
}

TEST(Dispatcher, NamesMatchExactly) {
  Dispatcher d(joined_thread_spawner());
  // Each near miss differs from a real name only by case, a trailing space or a dropped letter, or
  // is empty or an unrelated word. None of them may match.
  for (const char* near_miss : {"get_Bars", "get_bars ", "get_bar", "", "Command"}) {
    Answer a;
    auto c = call(near_miss, Json::object(), a);
    // For an unknown name, invoke returns false and leaves the reply unanswered. The test then
    // answers it itself, as the host would, and the count of 1 shows the reply still works after
    // the dispatcher declined it.
    EXPECT_FALSE(d.invoke(c)) << near_miss;
    EXPECT_FALSE(c.reply.answered());  // left to the host's "Command {} not found"
    c.reply.reject("host answer");
    EXPECT_EQ(a.count, 1);
  }
  Answer a;
  // A known command with no handler is still claimed (true) and answered with a failure that names
  // it.
  auto c = call("get_bars", Json::object(), a);
  EXPECT_TRUE(d.invoke(c));
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "get_bars is not available in this build");
}

TEST(CommandArgs, ReadFailuresNameTheKeyAndCommand) {
  const std::string cmd = "get_checkpoint_trades";
  struct Case {
    Payload payload;
    std::string expected;
  } cases[] = {
      {Json::object(), "command get_checkpoint_trades missing required key filePath"},
      {Json::array(), "command get_checkpoint_trades missing required key filePath"},
      {Json{{"filePath", 5}},
       "invalid args `filePath` for command `get_checkpoint_trades`: invalid type: integer `5`, "
       "expected a string"},
      {Json{{"filePath", "a"}, {"offset", -1}},
       "invalid args `offset` for command `get_checkpoint_trades`: invalid value: integer `-1`, "
       "expected u64"},
      {Json{{"filePath", "a"}, {"offset", 1.5}},
       "invalid args `offset` for command `get_checkpoint_trades`: invalid type: floating point "
       "`1.5`, expected u64"},
      {Bytes{1, 2},
       "command get_checkpoint_trades expected a value for key filePath but the IPC call used a "
       "bytes payload"},
  };
  // Reads filePath and then offset as a handler would, stopping at the first failure, so each case
  // expects only the first error. An array payload reads as a missing key, just like an empty
  // object. A bytes payload gets its own message because it has no keys at all.
  for (const auto& c : cases) {
    const CommandArgs args(cmd, c.payload);
    std::string failure;
    if (auto path = args.required<std::string>("filePath"); !path) {
      failure = path.error();
    } else if (auto offset = args.optional<std::uint64_t>("offset"); !offset) {
      failure = offset.error();
    }
    EXPECT_EQ(failure, c.expected);
  }
}

TEST(CommandArgs, NullAndMissingOptionalsAreTheSame) {
  const Payload with_null = Json{{"defaultPath", nullptr}};
  const Payload without = Json::object();
  const Payload not_object = Json("text");
  // A null member, an absent member and a payload that is not an object all give success with no
  // value inside, so optional never fails on any of these.
  for (const Payload* p : {&with_null, &without, &not_object}) {
    auto v = CommandArgs("pick_folder", *p).optional<std::string>("defaultPath");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->has_value());
  }
}

TEST(CommandArgs, RangesOfTheIntegerTypes) {
  auto read_u32 = [](Json v) {
    return CommandArgs("x", Payload(Json{{"k", v}})).required<std::uint32_t>("k");
  };
  auto read_i32 = [](Json v) {
    return CommandArgs("x", Payload(Json{{"k", v}})).required<std::int32_t>("k");
  };
  // Boundaries: the largest u32 is accepted and one more is refused; the smallest i32 is accepted
  // and one past the largest i32 is refused.
  EXPECT_EQ(read_u32(4294967295u).value(), 4294967295u);
  EXPECT_FALSE(read_u32(4294967296u).has_value());
  EXPECT_EQ(read_i32(-2147483648LL).value(), -2147483648LL);
  EXPECT_FALSE(read_i32(2147483648LL).has_value());
  // A lone string is not taken as a one-element list. Unlike null or absent, a present value of
  // the wrong type makes optional fail.
  const auto list = CommandArgs("pick_file", Payload(Json{{"filterExt", "zelk"}}))
                        .optional<std::vector<std::string>>("filterExt");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(),
            "invalid args `filterExt` for command `pick_file`: invalid type: string \"zelk\", "
            "expected a sequence");
  // A list holding a non-string element fails as a whole, not element by element.
  const auto mixed = CommandArgs("x", Payload(Json{{"k", Json::array({"a", 1})}}))
                         .required<std::vector<std::string>>("k");
  EXPECT_FALSE(mixed.has_value());
}

// Arguments parsed from the call's text, as the bridge hands them over.
template <class T>
std::string arg_error(std::string_view args_text) {
  // Parsing the text keeps the number types the parser assigns, which the cases below depend on:
  // -0 arrives as an integer, while 2.0 and 1e21 arrive as floats.
  const Payload payload = Json::parse(args_text);
  const auto v = CommandArgs("x", payload).required<T>("k");
  // The "<no error>" marker lets successes and failures share one expected column.
  return v ? std::string("<no error>") : v.error();
}

// "-0" is the integer zero, as the record readers read it; found floats always show a decimal
// point.
TEST(CommandArgs, MinusZeroIsZeroAndFoundFloatsReadAsFloats) {
  // Integer -0 is accepted by every integer type and shown as `0`. The floats -0.0 and 2.0 are
  // refused even though they are whole. 18446744073709551616 parses as a float and is shown
  // rounded to the nearest double, 18446744073709552000.0. Large and tiny floats are printed in
  // plain decimal with a decimal point, never in exponent form.
  struct Case {
    std::string (*read)(std::string_view);
    const char* args;
    const char* error;
  } cases[] = {
      {arg_error<std::uint64_t>, R"({"k":-0})", "<no error>"},
      {arg_error<std::uint32_t>, R"({"k":-0})", "<no error>"},
      {arg_error<std::int64_t>, R"({"k":-0})", "<no error>"},
      {arg_error<std::int32_t>, R"({"k":-0})", "<no error>"},
      {arg_error<std::string>, R"({"k":-0})",
       "invalid args `k` for command `x`: invalid type: integer `0`, expected a string"},
      {arg_error<std::uint64_t>, R"({"k":-0.0})",
       "invalid args `k` for command `x`: invalid type: floating point `-0.0`, expected u64"},
      {arg_error<std::uint64_t>, R"({"k":0})", "<no error>"},
      {arg_error<std::uint64_t>, R"({"k":2.0})",
       "invalid args `k` for command `x`: invalid type: floating point `2.0`, expected u64"},
      {arg_error<std::uint64_t>, R"({"k":1e21})",
       "invalid args `k` for command `x`: invalid type: floating point "
       "`1000000000000000000000.0`, expected u64"},
      {arg_error<std::uint64_t>, R"({"k":18446744073709551616})",
       "invalid args `k` for command `x`: invalid type: floating point "
       "`18446744073709552000.0`, expected u64"},
      {arg_error<bool>, R"({"k":1e-7})",
       "invalid args `k` for command `x`: invalid type: floating point `0.0000001`, expected a "
       "boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.args), c.error) << c.args;

  // Read as int64, the integer -0 gives 0. Read as double, it gives zero with the sign bit clear,
  // so a minus sign on an integer zero never survives as -0.0.
  const Payload minus_zero = Json::parse(R"({"k":-0})");
  const auto i = CommandArgs("x", minus_zero).required<std::int64_t>("k");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(*i, 0);
  const auto f = CommandArgs("x", minus_zero).required<double>("k");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(*f == 0 && !std::signbit(*f));
}

TEST(Dispatcher, RunsEachKindAndAnswersOnce) {
  std::vector<std::string> spawned;
  // This spawner runs each task at once and logs it, so spawned shows whether a command went
  // through the pool: get_ipc_status stays on the host thread, while get_domain_state goes to the
  // pool.
  Dispatcher d([&](std::function<void()> task) {
    spawned.push_back("task");
    task();
  });
  ASSERT_TRUE(d.set_handler("get_ipc_status", [](CommandInvocation& c) { c.reply.resolve(true); }));
  ASSERT_TRUE(d.set_handler("get_domain_state", [](CommandInvocation& c) {
    c.reply.resolve(nullptr);
    // The reject after resolve is dropped, which is why the answer below has count 1, ok true and
    // body "null".
    c.reply.reject("second answer is ignored");
  }));
  // Before freezing, an unknown name is refused with false rather than with a throw.
  EXPECT_FALSE(d.set_handler("no_such_command", [](CommandInvocation&) {}));

  Answer inline_answer, async_answer;
  auto c1 = call("get_ipc_status", Json::object(), inline_answer);
  EXPECT_TRUE(d.invoke(c1));
  EXPECT_TRUE(spawned.empty());
  // The resolved value reaches the page as JSON text, so true arrives as "true".
  EXPECT_EQ(inline_answer.body, "true");

  auto c2 = call("get_domain_state", Json::object(), async_answer);
  EXPECT_TRUE(d.invoke(c2));
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(async_answer.count, 1);
  EXPECT_TRUE(async_answer.ok);
  EXPECT_EQ(async_answer.body, "null");
}

// Running tasks hold on to their handler, so no handler may change once calls can come in.
TEST(Dispatcher, SettingAHandlerOnceTheTableIsFrozenIsAProgrammingError) {
  struct Case {
    const char* what;
    std::function<void(Dispatcher&)> freeze;
  } cases[] = {
      {"frozen at the end of the set-up", [](Dispatcher& d) { d.freeze(); }},
      {"frozen by the first call",
       [](Dispatcher& d) {
         Answer a;
         auto c = call("chart_mode_available", Json::object(), a);
         d.invoke(c);
         // The freezing call is still answered normally; it has no handler, so it reports the
         // command as unavailable.
         EXPECT_EQ(a.body, "chart_mode_available is not available in this build");
       }},
  };
  // Freezing happens either through an explicit freeze() or through the first invoke. After either
  // one, set_handler throws logic_error for a name that already has a handler, for a known name
  // without one, and even for an unknown name, which before freezing only returned false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dispatcher d(joined_thread_spawner());
    ASSERT_TRUE(
        d.set_handler("get_ipc_status", [](CommandInvocation& c) { c.reply.resolve("set up"); }));
    EXPECT_FALSE(d.frozen());
    c.freeze(d);
    EXPECT_TRUE(d.frozen());
    EXPECT_THROW(
        d.set_handler("get_ipc_status", [](CommandInvocation& c) { c.reply.resolve("later"); }),
        std::logic_error);
    EXPECT_THROW(d.set_handler("get_bars", [](CommandInvocation&) {}), std::logic_error);
    EXPECT_THROW(d.set_handler("no_such_command", [](CommandInvocation&) {}), std::logic_error);
    // The table is as the set-up left it.
    for (const auto& [name, body] :
         {std::pair{"get_ipc_status", "\"set up\""},
          std::pair{"get_bars", "get_bars is not available in this build"}}) {
      Answer a;
      auto inv = call(name, Json::object(), a);
      EXPECT_TRUE(d.invoke(inv));
      // get_ipc_status keeps its set-up handler, whose resolved string arrives quoted, and
      // get_bars stays unavailable.
      EXPECT_EQ(a.body, body) << name;
    }
  }
}

TEST(Dispatcher, AFailingTaskStillAnswers) {
  Dispatcher d(joined_thread_spawner());
  // The return values are ignored because the table is unfrozen and the names are real commands.
  d.set_handler("get_saved_checkpoints",
                [](CommandInvocation&) { throw std::runtime_error("disk on fire"); });
  d.set_handler("get_sim_state", [](CommandInvocation&) { throw std::logic_error("bad state"); });
  d.set_handler("get_calendar_summary", [](CommandInvocation&) { /* forgets to answer */ });

  Answer a1, a2, a3;
  auto c1 = call("get_saved_checkpoints", Json::object(), a1);
  auto c2 = call("get_sim_state", Json::object(), a2);
  auto c3 = call("get_calendar_summary", Json::object(), a3);
  ::testing::internal::CaptureStderr();
  d.invoke(c1);
  d.invoke(c2);
  d.invoke(c3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each call is answered exactly once: a throw becomes "command X failed: <what()>", and a
  // handler that returns silently gets a failure saying it ended without an answer.
  EXPECT_EQ(a1.count, 1);
  EXPECT_EQ(a1.body, "command get_saved_checkpoints failed: disk on fire");
  EXPECT_EQ(a2.body, "command get_sim_state failed: bad state");
  EXPECT_EQ(a3.count, 1);
  EXPECT_FALSE(a3.ok);
  EXPECT_EQ(a3.body, "command get_calendar_summary ended without an answer");
  EXPECT_NE(err.find("[PANIC] thread=<unnamed> location="), std::string::npos) << err;
  EXPECT_NE(err.find("message=disk on fire"), std::string::npos) << err;
}

// Paths reach the system as C strings that end at the first NUL. Every command, whatever its
// handler reads, is refused before the handler runs when a text of its arguments holds one.
TEST(Dispatcher, ATextWithANulIsRefusedForEveryCommand) {
  using namespace std::string_literals;
  // The s literal keeps the embedded NUL; a plain C string literal would stop at it.
  const std::string passwd = "/etc/passwd\0.zelk"s;
  struct Case {
    const char* what;
    Json args;
    std::string key;
    std::string text;  // how the failure shows the text
  } cases[] = {
      {"a path", Json{{"filePath", passwd}}, "filePath", R"("/etc/passwd\u0000.zelk")"},
      {"after a good member", Json{{"dir", "/tmp"}, {"customDir", "x\0"s}}, "customDir",
       R"("x\u0000")"},
      {"in a list", Json{{"paths", {"a.json", "\0b.json"s}}}, "paths", R"("\u0000b.json")"},
      {"in a record", Json{{"intent", {{"SaveCheckpoint", {{"checkpoint_name", "n\0"s}}}}}},
       "intent", R"("n\u0000")"},
  };
  // Every command in the table gets a fresh dispatcher whose handler flags ran. This shows the
  // refusal comes before any handler, whatever that handler reads.
  for (const CommandInfo& info : command_table()) {
    const std::string name(info.name);
    bool ran = false;
    Dispatcher d(joined_thread_spawner());
    ASSERT_TRUE(d.set_handler(name, [&ran](CommandInvocation& c) {
      ran = true;
      c.reply.resolve(nullptr);
    }));
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      Answer a;
      auto inv = call(name, c.args, a);
      EXPECT_TRUE(d.invoke(inv));
      // ran is shared across the four cases and never reset, so it stays false only if none of
      // them reached the handler.
      EXPECT_FALSE(ran);
      EXPECT_EQ(a.count, 1);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, "invalid args `" + c.key + "` for command `" + name +
                            "`: invalid value: string " + c.text +
                            ", expected a text without NUL characters");
    }
    // The same call without the NUL runs.
    Answer a;
    // The same keys without a NUL let the handler run, so the refusals came from the NUL alone and
    // not from extra keys the command does not read.
    auto inv = call(name, Json{{"filePath", "/etc/passwd.zelk"}, {"paths", {"a", "b"}}}, a);
    EXPECT_TRUE(d.invoke(inv));
    EXPECT_TRUE(ran) << name;
    EXPECT_EQ(a.body, "null");
  }
}

// The fault as the user met it: the ".zelk" check passed on the whole text, the open used the
// part before the NUL.
TEST(Dispatcher, ANulPathNeverReachesTheArchiveReader) {
  Dispatcher d(joined_thread_spawner());
  // Registers the real archive commands, so a path that got through would reach the actual archive
  // reader.
  register_archive_commands(d);
  const auto dir = velmora::testing::fresh_dir("nulpath");
  { std::ofstream(dir / "plain") << "not an archive at all"; }
  Answer a;
  auto inv = call("get_archive_populated_days",
                  Json{{"filePath", (dir / "plain").string() + std::string(1, '\0') + ".zelk"}}, a);
  ASSERT_TRUE(d.invoke(inv));
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  // The answer has to be the argument refusal; an archive read error here would mean the reader
  // saw the path.
  EXPECT_TRUE(
      a.body.starts_with("invalid args `filePath` for command `get_archive_populated_days`: "))
      << a.body;
  std::filesystem::remove_all(dir);
}

// Pages calling through the real bridge, their calls run by the dispatcher.
class DispatcherBehindTheBridge : public ::testing::Test {
 protected:
  // Builds the dispatcher, lets the test register its handlers, then starts the bridge. Each page
  // call goes to invoke, and handed_ is counted only after invoke returns, so it counts calls the
  // dispatcher has taken, whether or not they are answered yet.
  void start(TaskSpawner spawn, std::function<void(Dispatcher&)> handlers) {
    dispatcher_ = std::make_unique<Dispatcher>(std::move(spawn));
    handlers(*dispatcher_);
    host::BridgeOptions options;
    options.on_command = [this](host::Invocation& call) {
      const bool known = dispatcher_->invoke(call);
      ++handed_;
      return known;
    };
    auto started = host::Bridge::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }

  std::unique_ptr<host::testing::Page> page(const std::string& label) {
    auto p = std::make_unique<host::testing::Page>();
    // Status 101 (Switching Protocols) means the socket upgrade succeeded. The path carries the
    // bridge's token and the window label, and the Origin header must be the bridge's own origin.
    EXPECT_EQ(p->open(bridge_->port(), "/" + bridge_->token() + "/bridge?window=" + label,
                      {{"Origin", bridge_->origin()}}),
              101u);
    // The bridge's first message greets the page with the window label it opened under.
    EXPECT_EQ(p->read(), (Json{{"kind", "hello"}, {"window", label}}));
    return p;
  }

  static void invoke(host::testing::Page& page, std::uint64_t id, const std::string& cmd) {
    // Each call carries an id that its answer echoes, which lets the flood test match answers to
    // calls.
    page.send({{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", Json::object()}});
  }

  // Waits (generously) until the dispatcher has been handed `n` calls in all.
  [[nodiscard]] bool wait_handed(std::size_t n) const {
    // Since handed_ rises only after invoke returns, reaching n means all n calls have already
    // been queued or run.
    return wait_until([&] { return handed_.load() >= n; });
  }
  [[nodiscard]] static bool wait_until(const std::function<bool()>& done) {
    // Polls every 5 ms for up to 30 s, and returns false on timeout so the caller can ASSERT on
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static Json answered(std::uint64_t id, Json value) {
    return {{"kind", "answer"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
  }

  // Atomic because the bridge's side writes it while the test thread polls it.
  std::atomic<std::size_t> handed_{0};
  // The bridge goes first: it calls into the dispatcher.
  std::unique_ptr<Dispatcher> dispatcher_;
  // Members are destroyed in reverse order of declaration, so bridge_ goes before dispatcher_.
  std::unique_ptr<host::Bridge> bridge_;
};

// One page floods the pool with slow network calls (they wait on a gate the test holds); another
// page's file command is still answered while every one of them waits.
TEST_F(DispatcherBehindTheBridge, OnePagesSlowCallsLeaveThePoolToTheOthers) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    // entered counts the slow handlers that have started, which is the number of pool slots the
    // flooding page actually got.
    std::size_t entered = 0;
  } gate;
  // CountedPool runs tasks on the real blocking pool and lets Opener wait for them to end.
  velmora::testing::CountedPool pool;
  start(pool.spawner(), [&gate](Dispatcher& d) {
    d.set_handler("archive_list_catalog", [&gate](CommandInvocation& c) {
      std::unique_lock lock(gate.lock);
      ++gate.entered;
      // wait_for releases the gate lock while waiting, so many slow handlers can be parked at
      // once; each gives up after 120 s.
      gate.changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate.open; });
      c.reply.resolve("slow");
    });
    d.set_handler("get_saved_checkpoints",
                  [](CommandInvocation& c) { c.reply.resolve(Json::array()); });
  });
  // Opens the gate and waits for every call before what they use goes, however the test ends.
  struct Opener {
    Gate& gate;
    velmora::testing::CountedPool& pool;
    // Opener is declared after gate and pool, so it is destroyed before them, even when an ASSERT
    // leaves the test early. It opens the gate and waits until no spawned task still runs, so no
    // handler touches gate or pool once they are gone.
    ~Opener() {
      {
        std::lock_guard lock(gate.lock);
        gate.open = true;
      }
      gate.changed.notify_all();
      EXPECT_TRUE(pool.wait_idle());
    }
  } opener{gate, pool};

  constexpr std::size_t kFlood = 200;  // more than the pool has threads
  auto chart = page("chart-1");
  auto main = page("main");
  for (std::size_t id = 1; id <= kFlood; ++id) invoke(*chart, id, "archive_list_catalog");
  // All 200 calls have been handed to the dispatcher before the main page makes its call.
  ASSERT_TRUE(wait_handed(kFlood));

  invoke(*main, 1, "get_saved_checkpoints");
  // The main page's answer arrives while every slow call is still parked, so the flood did not
  // take the whole pool.
  EXPECT_EQ(main->read(), answered(1, Json::array()));
  {
    std::lock_guard lock(gate.lock);
    EXPECT_FALSE(gate.open);
    // At most kMaxPoolCallsPerPage slow handlers ever started; the dispatcher held back the rest
    // of the chart page's calls instead of filling the pool with them.
    EXPECT_LE(gate.entered, kMaxPoolCallsPerPage);
  }

  // Once the gate opens, every call of the flood runs and is answered.
  {
    std::lock_guard lock(gate.lock);
    // Opener sets the flag again at the end, which is harmless.
    gate.open = true;
  }
  gate.changed.notify_all();
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < kFlood; ++i) {
    const Json answer = chart->read();
    EXPECT_EQ(answer["value"], "slow");
    ids.insert(answer["id"].get<std::uint64_t>());
  }
  // 200 answers carrying 200 distinct ids means every call of the flood was answered exactly once.
  EXPECT_EQ(ids.size(), kFlood);
}

// A page closes while its calls wait for the pool, on the pool's queue and the dispatcher's: when
// their turn comes none of them runs. The window's next page is served as before.
TEST_F(DispatcherBehindTheBridge, CallsOfAClosedPageThatHadNotStartedAreDroppedUnrun) {
  // The pool, held: its tasks run when the test says.
  struct HeldPool {
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    std::size_t handed = 0;
    // Pops a task under the lock but runs it outside, because a running task may hand over another
    // one and the spawner takes the same lock.
    std::optional<std::function<void()>> next() {
      std::lock_guard g(lock);
      if (tasks.empty()) return std::nullopt;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      return task;
    }
  } pool;
  std::atomic<int> ran{0};
  start(
      [&pool](std::function<void()> task) {
        std::lock_guard g(pool.lock);
        pool.tasks.push_back(std::move(task));
        // handed counts every task the dispatcher gave the pool, including those that later decide
        // not to run.
        ++pool.handed;
      },
      [&ran](Dispatcher& d) {
        d.set_handler("get_saved_checkpoints", [&ran](CommandInvocation& c) {
          ++ran;
          c.reply.resolve(Json::array());
        });
      });
  // Runs the held tasks, and those they hand over in turn, until none is left.
  const auto drain = [&pool] {
    while (auto task = pool.next()) (*task)();
  };

  // Eight more calls than the per-page limit, so some calls wait in the pool's queue and the extra
  // ones wait in the dispatcher's own.
  constexpr std::size_t kCalls = kMaxPoolCallsPerPage + 8;
  auto closing = page("chart-1");
  for (std::size_t id = 1; id <= kCalls; ++id) invoke(*closing, id, "get_saved_checkpoints");
  ASSERT_TRUE(wait_handed(kCalls));
  closing->close();
  closing.reset();
  // Waits until the bridge has dropped the connection, so the page is known to be closed before
  // any held task runs.
  ASSERT_TRUE(wait_until([&] { return bridge_->connection_count("chart-1") == 0; }));
  // Each held task finds its page closed and skips the handler. Ending it lets the dispatcher hand
  // over one of its waiting calls, which drain runs in turn.
  drain();
  EXPECT_EQ(ran.load(), 0);
  // Even the calls held in the dispatcher reached the pool, and were dropped only there.
  EXPECT_EQ(pool.handed, kCalls) << "every call had its turn";

  // A new page under the same label is served, so the slots the closed page held were given back.
  auto reloaded = page("chart-1");
  invoke(*reloaded, 1, "get_saved_checkpoints");
  ASSERT_TRUE(wait_handed(kCalls + 1));
  // The new call sits in the held pool until drain runs it.
  drain();
  EXPECT_EQ(reloaded->read(), answered(1, Json::array()));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velmora::shell
