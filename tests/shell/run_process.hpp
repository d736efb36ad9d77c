/*
 * Spawns test programs in a chosen folder with environment overrides and default signal actions,
 * sending their output streams to tag-named files there. start_process returns at once with the
 * pid and the paths; wait_process reaps the child, reads both files and deletes them. run_process
 * chains the two for programs that end by themselves.
 */
#pragma once
// Runs a program with arguments and extra environment, capturing both output streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A started program whose output streams go to files in its folder.
struct RunningProcess {
  pid_t pid = -1;
  std::filesystem::path out_path, err_path;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program starts with every signal's default action, whatever the test runner ignores.
// `stdout_fd`, when given, is its standard output instead of a file.
inline RunningProcess start_process(const std::string& exe, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::filesystem::path& cwd, const std::string& tag = "",
                                    int stdout_fd = -1) {
  // The tag keeps files apart when several programs share one folder: tag "1" gives .stdout1 and
  // .stderr1.
  const auto out_path = cwd / (".stdout" + tag);
  const auto err_path = cwd / (".stderr" + tag);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    // A name counts as overridden only together with its = sign, so overriding APPDATA still keeps
    // an inherited APPDATA_X.
    for (const auto& [k, v] : env) overridden |= entry.starts_with(k + "=");
    if (!overridden) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers go into env_text's strings, so env_text must not grow from here on, or the
  // strings could move.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (stdout_fd >= 0) {
    // The copy made by dup2 stays open in the child across exec even when the given descriptor is
    // close-on-exec, as ClosedPipe's is.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  // Ignored dispositions survive exec while handled ones do not, so the full set is what undoes
  // the runner's ignores.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  RunningProcess p{-1, out_path, err_path};
  if (posix_spawn(&p.pid, exe.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0)
    p.pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

inline ProcessResult wait_process(const RunningProcess& p) {
  ProcessResult r;
  if (p.pid > 0) {
    int status = 0;
    waitpid(p.pid, &status, 0);
    // A program ended by a signal reports 128 plus the signal's number, as a shell would: SIGKILL
    // gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = slurp(p.out_path);
  r.err = slurp(p.err_path);
  // Removed so a later run with the same tag never reads this one's output; with stdout_fd given,
  // out_path was never written and out comes back empty.
  std::filesystem::remove(p.out_path);
  std::filesystem::remove(p.err_path);
  return r;
}

inline ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 const std::filesystem::path& cwd, int stdout_fd = -1) {
  return wait_process(start_process(exe, args, env, cwd, "", stdout_fd));
}

}  // namespace velmora::testing
