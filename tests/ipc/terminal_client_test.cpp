// The terminal client tool, as the launch tests will use it: a scripted Expert Advisor in its
// own process, against the program's pipe server in this one.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "library.hpp"
#include "link/link_fixture.hpp"
#include "link/pipe_server.hpp"
#include "protocol/records.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ipc {
namespace {

namespace proto = velmora::protocol;
namespace link = velmora::link;
using velmora::ipc::testing::eventually_true;

// Runs the tool with `script` and answers its exit status and everything it printed.
std::pair<int, std::string> run_tool(const std::string& pipe, const std::string& script) {
  // The pipe name and the script are each wrapped in single quotes on the shell command line, and
  // the tool's standard output is captured.
  const std::string command =
      std::string(TERMINAL_CLIENT) + " --pipe '" + pipe + "' -c '" + script + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {-1, ""};
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes when the tool closes its output or exits.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), out)) > 0;) text.append(buffer, n);
  // pclose waits for the tool to exit; a run that did not exit normally, or a failed popen,
  // reports -1.
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Points XDG_RUNTIME_DIR at a private temporary folder, where the pipe's socket is created.
// TearDown stops a started server before the base fixture's teardown runs.
class TerminalClientTool : public link::testing::LinkCellsTest {
 protected:
  // runtime_ is declared before xdg_, so the folder exists before the variable points at it and
  // outlives it on destruction.
  TerminalClientTool() : runtime_("ipc"), xdg_("XDG_RUNTIME_DIR", runtime_.path().string()) {}
  void TearDown() override {
    if (server_) server_->stop();
    LinkCellsTest::TearDown();
  }

  velmora::testing::TempDir runtime_;
  velmora::testing::ScopedEnv xdg_;
  std::unique_ptr<link::LinkServer> server_;
};

TEST_F(TerminalClientTool, AcknowledgesALaunchReportsItsStateAndPrintsWhatArrives) {
  // The test keeps the sending ends; the server gets the receiving ends and forwards what is sent
  // to the connected terminal.
  auto [tx, rx] = link::make_outbound_channels();
  link::LinkServerOptions options;
  options.pipe_name = "\\\\.\\pipe\\ToolIpc";
  server_ = link::LinkServer::start(std::move(options), std::move(rx));
  // Waiting for the pipe's trace means the tool cannot try to connect before the pipe exists.
  ASSERT_TRUE(wait_for_trace("pipe_create_ok pipe=\\\\.\\pipe\\ToolIpc"));

  // The tool runs on another thread because its script blocks on its waits until the server sends
  // a launch request, a command and deals.
  auto tool = std::async(std::launch::async, [] {
    return run_tool("\\\\.\\pipe\\ToolIpc",
                    "connect; wait launch_request 20000; ack status=0 session=4242;"
                    "state session_id=4242 bid=1.25 ask=1.5 playback_state=2;"
                    "input kind=3 code=32 value=0; telemetry all good;"
                    "wait command 20000; wait deals 20000; echo finished");
  });
  // Sending only after the tool is connected keeps the spec and launch request from going out with
  // no one to receive them.
  ASSERT_TRUE(eventually_true([] { return link::terminal_link_connected().load(); }));
  // 4242 matches the session in the tool's ack and state, and in the command sent later.
  link::current_session_id().store(4242);
  proto::SymbolSpecMessage spec;
  spec.request_id = 0x77;
  spec.digits = 5;
  proto::LaunchRequest launch;
  launch.request_id = 0x77;
  launch.symbol = "EURUSD";
  // The spec goes before the launch request, so the tool prints both. 0x77 shows up as request=119
  // in its output.
  ASSERT_TRUE(tx.symbol_spec.try_send(spec));
  ASSERT_TRUE(tx.launch_request.try_send(launch));

  ASSERT_TRUE(eventually_true([] {
    const auto ack = link::launch_ack_slot().load().value_or(std::nullopt);
    return ack && ack->request_id == 0x77 && ack->session_id == 4242 && ack->status == 0;
  }));
  ASSERT_TRUE(eventually_true([] {
    const auto state = link::latest_terminal_state().load().value_or(std::nullopt);
    return state && state->bid == 1.25 && state->playback_state == 2;
  }));
  ASSERT_TRUE(eventually_true([] { return link::terminal_input_queue().size() == 1; }));
  EXPECT_EQ(link::terminal_input_queue().pop_front()->code, 32u);

  // The command and the one-row deals table answer the script's last two waits, after which it
  // prints finished and exits.
  ASSERT_TRUE(tx.command.try_send(proto::PipeCommand{4242, 4, 0, 0, 0, 0}));
  ASSERT_TRUE(tx.deals.try_send(
      std::vector<proto::DealRow>{{1, 2, 3, 4, 1.5, 1.25, 0.1, -2.5, 0, 1, "EURUSD"}}));

  const auto [status, output] = tool.get();
  EXPECT_EQ(status, 0) << output;
  // Each expected line is looked for as a substring anywhere in the output, so their order is not
  // checked.
  for (const char* line : {
           "connect result=1 error=0\n",
           "symbol_spec request=119 ",
           "launch_request request=119 start=0 end=0 balance=0 constant=1 preload_days=0 "
           "leverage=0 chart_theme=0 symbol=\"EURUSD\"\n",
           "sent ack request=119 session=4242 status=0 result=1\n",
           "sent state result=1\n",
           "sent input result=1\n",
           "sent telemetry result=1\n",
           "command session=4242 cmd=4 auto_points=0 ticket=0 param1=0 param2=0\n",
           "deals session=4242 revision=1 count=1\n",
           "deal index=0 ticket=1 position=2 open_time=3 close_time=4 open_price=1.5 "
           "close_price=1.25 volume=0.1 profit=-2.5 type=0 reason=1 symbol=\"EURUSD\"\n",
           "finished\n",
       }) {
    EXPECT_NE(output.find(line), std::string::npos) << "missing: " << line << "\n" << output;
  }
}

TEST(TerminalClientScript, AWaitThatTimesOutEndsTheScriptWithExitCode3) {
  velmora::testing::TempDir runtime("ipc");
  velmora::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  // No server listens on this pipe, so connect prints result 0 with error 2. The 50 ms wait then
  // times out and ends the script with status 3 before echo runs.
  const auto [status, output] =
      run_tool("\\\\.\\pipe\\Nobody", "connect; wait command 50; echo not reached");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(output, "connect result=0 error=2\ntimeout command\n");
}

}  // namespace
}  // namespace velmora::ipc
