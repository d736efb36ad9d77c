// The program's entry, run as a real process: argument rules, usage, vendor errors, exit
// codes, the start-up trace and the panic report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/panic.hpp"
#include "link/raw_peer.hpp"
#include "run_process.hpp"
#include "shell/bridge_port.hpp"
#include "shell/console.hpp"
#include "shell/instance_guard.hpp"
#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using velmora::testing::fresh_dir;
using velmora::testing::run_process;

const std::string kUsage =
    "Velmora Simulator Companion Tool\n"
    "Usage: companion download <SYMBOL> <YYYY-MM-DD> <YYYY-MM-DD> [OUTFILE.zelk]\n"
    "       companion coverage [DIR]\n"
    "Example: companion download EURUSD 2025-01-06 2025-01-07 test_eurusd.zelk\n"
    "Example: companion coverage ./data\n"
    "\n"
    "Vendor (Dukascopy) download path is disabled in this build. Use Velmora archives from the "
    "Data Center, or rebuild with --features vendor-download for the vendor CLI.\n";
const std::string kDownloadError =
    "[ERROR] Vendor (Dukascopy) download is not available in this build. Use Velmora archives or "
    "rebuild with --features vendor-download.\n";
const std::string kBenchmarkError =
    "[ERROR] Vendor (Dukascopy) benchmark is not available in this build. Rebuild with "
    "--features vendor-download.\n";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConsoleArguments, BlankArgumentsAreDroppedAndKeptOnesAreNotTrimmed) {
  const char* argv[] = {"companion", " ", " inspect ", "\t\u3000", "", "x"};
  EXPECT_EQ(console_arguments(6, argv), (std::vector<std::string>{"companion", " inspect ", "x"}));
}

TEST(Companion, ConsoleSubCommandTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"download", "EURUSD", "2025-01-06"}, 0, kUsage, ""},
      {{"download", "a", "b", "c"}, 1, "", kDownloadError},
      {{"DownLoad", "a", "b", "c", "d"}, 1, "", kDownloadError},
      {{"benchmark", "1", "2", "3"}, 1, "", kBenchmarkError},
      {{"benchmark", "1", "2"}, 0, kUsage, ""},
      {{"--focus"}, 0, kUsage, ""},
      {{"whatever", "1", "2", "3"}, 0, kUsage, ""},
      {{" ", "download", " ", "a", "", "b", "c"}, 1, "", kDownloadError},  // blanks don't count
  };
  const fs::path dir = fresh_dir("console");
  for (const auto& c : cases) {
    const auto r = run_process(COMPANION_EXE, c.args, {{"APPDATA", dir.string()}}, dir);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  fs::remove_all(dir);
}

TEST(Companion, TracesProcessStartInTheCommonFilesFolder) {
  const fs::path dir = fresh_dir("start");
  const auto r =
      run_process(COMPANION_EXE, {"--focus"}, {{"APPDATA", " " + dir.string() + " "}}, dir);
  EXPECT_EQ(r.exit_code, 0);
  const std::string trace =
      read_text(dir / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log");
  const std::regex line(R"(\d+ pid=\d+ process_start exe=\S*companion profile=release\n)");
  EXPECT_TRUE(std::regex_match(trace, line)) << trace;
  fs::remove_all(dir);
}

TEST(PanicReport, LineForm) {
  EXPECT_EQ(common::panic_line("main", "src/a.cpp:1:2", "boom", "disabled backtrace"),
            "[PANIC] thread=main location=src/a.cpp:1:2 message=boom backtrace=disabled backtrace");
}

TEST(PanicReport, FailuresOnEachKindOfThread) {
  struct Case {
    const char* mode;
    int exit_code;
    const char* pattern;
  } cases[] = {
      {"main-throw", 101,
       R"(\[PANIC\] thread=main location=\S+:\d+:\d+ message=boom on main backtrace=disabled backtrace\n)"},
      {"main-nontext", 101,
       R"(\[PANIC\] thread=main location=\S+:\d+:\d+ message=<no message> backtrace=disabled backtrace\n)"},
      {"worker", 0,
       R"(\[PANIC\] thread=<unnamed> location=\S*panic_probe.cpp:\d+:\d+ message=worker failed backtrace=disabled backtrace\n)"},
      {"named", 0,
       R"(\[PANIC\] thread=zelk-checkpoint-writer location=\S+:\d+:\d+ message=worker failed backtrace=disabled backtrace\n)"},
      {"segv", 101,
       R"(\[PANIC\] thread=main location=<SIGSEGV>:0:0 message=fatal signal SIGSEGV backtrace=disabled backtrace\n)"},
  };
  for (const auto& c : cases) {
    const fs::path dir = fresh_dir(std::string("panic-") + c.mode);
    const auto r = run_process(PANIC_PROBE_EXE, {c.mode},
                               {{"APPDATA", dir.string()}, {"VELMORA_BACKTRACE", "0"}}, dir);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.mode;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.pattern))) << c.mode << ": " << r.err;
    // The same line is appended to the panic log.
    EXPECT_EQ(read_text(dir / "MetaQuotes/Terminal/Common/Files/panic-diagnostics.log"), r.err)
        << c.mode;
    fs::remove_all(dir);
  }
}

TEST(PanicReport, BacktraceWhenEnabled) {
  const fs::path dir = fresh_dir("panic-bt");
  const auto r = run_process(PANIC_PROBE_EXE, {"worker"},
                             {{"APPDATA", dir.string()}, {"VELMORA_BACKTRACE", "1"}}, dir);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("disabled backtrace"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | "), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

using velmora::testing::start_process;
using velmora::testing::wait_process;

// A scratch folder that can serve as the runtime folder: this user's, mode 0700.
fs::path private_dir(const std::string& tag) {
  const fs::path dir = fresh_dir(tag);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// The soft and hard limits of open files of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  const std::string limits = read_text("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  if (!std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) return {};
  return {m[1].str(), m[2].str()};
}

// Waits (bounded) until the first instance prints its Workstation address.
bool wait_for_output(const fs::path& out, std::string_view text) {
  for (int i = 0; i < 600; ++i) {
    if (read_text(out).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WindowMode, OneInstancePerUserAndSignalsEndItLikeAClose) {
  const fs::path dir = private_dir("single");
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", dir.string()},
                                                             {"XDG_RUNTIME_DIR", dir.string()},
                                                             {"XDG_CONFIG_HOME", dir.string()},
                                                             {"VELMORA_HOST", "headless"}};
  // Started with a soft limit of open files below the hard one, which window mode lifts.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  rlimit lowered = inherited;
  lowered.rlim_cur = std::min<rlim_t>(inherited.rlim_max / 2, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // A blank argument is dropped: this is window mode.
  const auto first = start_process(COMPANION_EXE, {"  "}, env, dir, "1");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(wait_for_output(first.out_path, "Workstation: http://127.0.0.1:"))
      << read_text(first.err_path);
  const std::string address = read_text(first.out_path);
  const auto [soft, hard] = open_file_limits(first.pid);
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);

  // A second start in headless mode gives the user the first one's address again (the only way
  // to its windows); the first instance has its main window, so there is no warning.
  const auto second = run_process(COMPANION_EXE, {}, env, dir);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, address);
  EXPECT_EQ(second.err, "");

  // The set-up step started the terminal link: its socket is in the runtime folder, and a
  // terminal that connects hears a keep-alive first. It stays connected to the end.
  auto terminal = link::testing::RawPeer::connect_eventually(dir / "ZelkSimController.sock");
  ASSERT_TRUE(terminal);
  const auto keep_alive = terminal->read_exact(4);
  ASSERT_TRUE(keep_alive);
  EXPECT_EQ(*keep_alive, (std::vector<std::uint8_t>{0x53, 0x5A, 0x03, 0x00}));

  ::kill(first.pid, SIGTERM);
  const auto ended = wait_process(first);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const std::string trace =
      read_text(dir / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log");
  EXPECT_NE(trace.find(" singleton_exit reason=second_instance\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" client_connected pipe=\\\\.\\pipe\\ZelkSimController\n"),
            std::string::npos)
      << trace;
  EXPECT_TRUE(trace.ends_with(" process_exit reason=main_close\n")) << trace;
  fs::remove_all(dir);
}

// Every signal that ends the program runs the exit sequence: a clean exit, the close traced,
// and the terminal link's socket and endpoint file gone. SIGHUP is what the terminal window
// that started the program sends when it closes.
TEST(WindowMode, EachTerminationSignalRunsTheExitSequence) {
  const struct {
    const char* what;
    int sig;
  } signals[] = {{"term", SIGTERM}, {"ctrl-c", SIGINT}, {"hangup", SIGHUP}};
  for (const auto& s : signals) {
    SCOPED_TRACE(s.what);
    const fs::path dir = private_dir(std::string("signal-") + s.what);
    const auto p = start_process(COMPANION_EXE, {},
                                 {{"APPDATA", dir.string()},
                                  {"XDG_RUNTIME_DIR", dir.string()},
                                  {"XDG_CONFIG_HOME", dir.string()},
                                  {"VELMORA_HOST", "headless"}},
                                 dir);
    const fs::path socket = dir / "ZelkSimController.sock";
    const fs::path endpoint = dir / "ZelkSimController.endpoint";
    ASSERT_TRUE(wait_for_output(p.out_path, "Workstation: ")) << read_text(p.err_path);
    // A terminal served to the end: nothing of the link is traced after the exit.
    auto terminal = link::testing::RawPeer::connect_eventually(socket);
    ASSERT_TRUE(terminal) << read_text(p.err_path);
    ASSERT_TRUE(terminal->read_exact(4));  // its first keep-alive
    for (int i = 0; i < 600 && !fs::exists(endpoint); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(endpoint));

    ::kill(p.pid, s.sig);
    const auto ended = wait_process(p);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::string trace =
        read_text(dir / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log");
    EXPECT_TRUE(trace.ends_with(" process_exit reason=main_close\n")) << trace;
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(endpoint));
    fs::remove_all(dir);
  }
}

// A pipe whose reading end is already closed: a write to it fails.
struct ClosedPipe {
  int write_end = -1;
  ClosedPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      ::close(ends[0]);
      write_end = ends[1];
    }
  }
  ~ClosedPipe() {
    if (write_end >= 0) ::close(write_end);
  }
};

// `companion | true`: both the first start and a second one print a Workstation address into a
// pipe nobody reads. The write fails; the programs run on and end as they would otherwise.
TEST(WindowMode, AStandardOutputNobodyReadsEndsNothing) {
  const fs::path dir = private_dir("closedpipe");
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", dir.string()},
                                                             {"XDG_RUNTIME_DIR", dir.string()},
                                                             {"XDG_CONFIG_HOME", dir.string()},
                                                             {"VELMORA_HOST", "headless"}};
  const ClosedPipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  const auto first = start_process(COMPANION_EXE, {}, env, dir, "1", pipe.write_end);
  ASSERT_GT(first.pid, 0);
  // The set-up step has run once the terminal link answers, and a second start finds the
  // address the first publishes right before printing its own.
  auto terminal = link::testing::RawPeer::connect_eventually(dir / "ZelkSimController.sock");
  ASSERT_TRUE(terminal) << read_text(first.err_path);
  // A second start that finds no first instance would run on as one itself: it gets a bound.
  const auto second_start = [&](int stdout_fd) {
    const auto started = start_process(COMPANION_EXE, {}, env, dir, "2", stdout_fd);
    const auto running = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                 0 &&
             info.si_pid == 0;
    };
    for (int i = 0; i < 600 && running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(started.pid, SIGKILL);  // nothing when it has ended
    return wait_process(started);
  };
  std::string address;
  for (int i = 0; i < 20 && address.empty(); ++i) address = second_start(-1).out;
  EXPECT_TRUE(address.starts_with("Workstation: http://127.0.0.1:")) << address;

  const auto second = second_start(pipe.write_end);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");

  // The exit sequence runs on the loop after the set-up step, and so after the first's print.
  ::kill(first.pid, SIGTERM);
  const auto ended = wait_process(first);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  fs::remove_all(dir);
}

TEST(WindowMode, ASecondStartWarnsWhenTheFirstHasNoWindow) {
  const fs::path dir = private_dir("nowindow");
  auto holder = InstanceGuard::acquire(dir);  // a first instance that never shows a window
  ASSERT_EQ(holder.outcome(), InstanceGuard::Outcome::First);
  const auto started = std::chrono::steady_clock::now();
  const auto second = run_process(COMPANION_EXE, {},
                                  {{"APPDATA", dir.string()},
                                   {"XDG_RUNTIME_DIR", dir.string()},
                                   {"XDG_CONFIG_HOME", dir.string()}},
                                  dir);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err,
            "[WARN] Another instance of Companion is running without an accessible GUI window.\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(900));  // ten looks
  fs::remove_all(dir);
}

TEST(WindowMode, APlantedLockFileLeavesItUnguardedWithAWarning) {
  const fs::path dir = private_dir("plantedlock");
  const fs::path target = dir / "created-through-the-link";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "ZelkSimulatorCompanionMutex").c_str()), 0);
  const auto p = start_process(COMPANION_EXE, {},
                               {{"APPDATA", dir.string()},
                                {"XDG_RUNTIME_DIR", dir.string()},
                                {"XDG_CONFIG_HOME", dir.string()},
                                {"VELMORA_HOST", "headless"}},
                               dir);
  ASSERT_TRUE(wait_for_output(p.out_path, "Workstation: ")) << read_text(p.err_path);
  ::kill(p.pid, SIGTERM);
  const auto ended = wait_process(p);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.err, "[WARN] single-instance guard unavailable: the lock file " +
                           (dir / "ZelkSimulatorCompanionMutex").string() +
                           " is a symbolic link\n");
  EXPECT_FALSE(fs::exists(target));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

// With APPDATA blank both logs go to the shared temporary folder, where anybody can plant a link
// under their names: the lines are lost rather than appended to the link's target.
TEST(Diagnostics, LogsInTheTemporaryFolderAreNotWrittenThroughPlantedLinks) {
  const fs::path dir = fresh_dir("plantedlogs");
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const fs::path victim = dir / "victim";
  { std::ofstream(victim) << "precious\n"; }
  ASSERT_EQ(::symlink(victim.c_str(), (tmp / "velmora-ipc-trace.log").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "made").c_str(), (tmp / "panic-diagnostics.log").c_str()), 0);

  const auto r =
      run_process(PANIC_PROBE_EXE, {"main-throw"},
                  {{"APPDATA", "  "}, {"TMPDIR", tmp.string()}, {"VELMORA_BACKTRACE", "0"}}, dir);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("[PANIC] thread=main "), std::string::npos) << r.err;  // still reported
  EXPECT_EQ(read_text(victim), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "made"));
  fs::remove_all(dir);
}

TEST(Companion, ArchiveSubCommandsRunFromTheConsole) {
  const fs::path dir = fresh_dir("archivecli");
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", dir.string()}};
  const auto coverage = run_process(COMPANION_EXE, {"COVERAGE"}, env, dir);
  EXPECT_EQ(coverage.exit_code, 0);
  EXPECT_EQ(coverage.out, "[INFO] No .zelk archives found in '.'\n");

  { std::ofstream(dir / "bad.zelk") << "NOTANARCHIVEHEADER!!!!"; }
  const auto inspect = run_process(COMPANION_EXE, {"Inspect", "bad.zelk"}, env, dir);
  EXPECT_EQ(inspect.exit_code, 101);
  EXPECT_TRUE(std::regex_match(
      inspect.err,
      std::regex(
          R"(\[PANIC\] thread=main location=\S+:\d+:\d+ message=Failed to inspect archive: archive: bad magic backtrace=disabled backtrace\n)")))
      << inspect.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell

namespace velmora::shell {
namespace {

std::string port_of(const std::string& out) {
  std::smatch m;
  const std::regex url(R"(Workstation: http://127\.0\.0\.1:(\d+)/)");
  return std::regex_search(out, m, url) ? m[1].str() : "";
}

TEST(WindowMode, TheBridgeKeepsItsPortAcrossRestartsSoPageSettingsSurvive) {
  const fs::path dir = private_dir("port");
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", dir.string()},
                                                             {"XDG_RUNTIME_DIR", dir.string()},
                                                             {"XDG_CONFIG_HOME", dir.string()},
                                                             {"VELMORA_HOST", "headless"}};
  std::vector<std::string> ports;
  for (int run = 0; run < 2; ++run) {
    const auto p = start_process(COMPANION_EXE, {}, env, dir, std::to_string(run));
    ASSERT_TRUE(wait_for_output(p.out_path, "Workstation: ")) << read_text(p.err_path);
    ports.push_back(port_of(read_text(p.out_path)));
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_process(p).exit_code, 0);
  }
  ASSERT_FALSE(ports[0].empty());
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(read_text(dir / "velmora/bridge-port"), ports[0] + "\n");
  fs::remove_all(dir);
}

TEST(BridgePortFile, OnlyPlausiblePortsAreReused) {
  const fs::path dir = fresh_dir("portfile");
  const fs::path file = dir / "velmora/bridge-port";
  EXPECT_EQ(read_bridge_port(file), std::nullopt);
  write_bridge_port(file, 45123);
  EXPECT_EQ(read_bridge_port(file), 45123);
  for (const char* bad : {"80\n", "70000\n", "x\n", "-5\n"}) {
    std::ofstream(file) << bad;
    EXPECT_EQ(read_bridge_port(file), std::nullopt) << bad;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
