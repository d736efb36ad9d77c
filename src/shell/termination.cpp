#include "shell/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "common/panic.hpp"

namespace velmora::shell {
namespace {

std::atomic<int> g_signal_fd{-1};

// Async-signal-safe: one write, errno kept for the interrupted code.
void on_termination_signal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

// Whether SIGHUP was ignored when the program started (`nohup companion`): it stays ignored.
bool hangup_ignored_at_start() {
  static const bool ignored = [] {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }();
  return ignored;
}

}  // namespace

bool catch_termination_signals() {
  const bool keep_hangup_ignored = hangup_ignored_at_start();
  if (g_signal_fd.load() < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return false;
    g_signal_fd.store(fd);
  }
  // Installed again on every call: a library started since may have put its own in place.
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // other threads' system calls go on as if nothing happened
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sig == SIGHUP && keep_hangup_ignored) continue;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  // A mask blocked by whoever started us is inherited through exec; this thread (and the
  // threads it starts) should take the signals too.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return true;
}

void watch_termination_signals(std::function<void()> on_signal) {
  const int fd = g_signal_fd.load();
  if (fd < 0) return;
  std::thread([fd, on_signal = std::move(on_signal)] {
    common::set_thread_name("velmora-signals");
    for (;;) {
      std::uint64_t count = 0;
      const ssize_t n = ::read(fd, &count, sizeof count);
      if (n == static_cast<ssize_t>(sizeof count)) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the eventfd is broken: no signal can be told any more
    }
    on_signal();
  }).detach();
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works, only lower
}

}  // namespace velmora::shell
