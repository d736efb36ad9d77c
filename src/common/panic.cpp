/*
 * Builds the panic line and writes it to standard error, and appends it to the log file when a
 * path was installed. Ordinary failures go through report_panic, which formats with fmt and falls
 * back to a fixed line if that throws. Fatal signals take a separate path that only copies text
 * into a fixed buffer. Both paths read globals that install_panic_report sets before installing
 * its handlers, so it must run first.
 */
#include "common/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"

namespace velmora::common {
namespace {

// Everything the signal handler reads is fixed-size and set before the handler is installed.
char g_log_path[4096] = {};
// Compared with the current thread's id to call an unnamed thread "main".
std::thread::id g_main_thread;
bool g_backtrace_enabled = false;
thread_local char t_thread_name[64] = {};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool backtrace_enabled_by_env() {
  const char* v = std::getenv("VELMORA_BACKTRACE");
  // Any non-empty value other than "0" enables it: "1" or "full" do, while an empty value or "0"
  // does not.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::string capture_backtrace() {
  if (!g_backtrace_enabled) return "disabled backtrace";
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (n <= 0) return "unsupported backtrace";
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "unsupported backtrace";
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Frames are joined with " | " so that the whole report stays on a single line.
    if (i > 0) out += " | ";
    out += symbols[i];
  }
  std::free(symbols);
  return out;
}

void write_all(int fd, const char* data, std::size_t len) {
  // Loops because write may accept fewer bytes than asked; an error or a zero-byte write abandons
  // the rest.
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

void emit_line(const char* line, std::size_t len) {
  write_all(STDERR_FILENO, line, len);
  write_all(STDERR_FILENO, "\n", 1);
  // An empty path means there is no log file, so only standard error gets the line.
  if (g_log_path[0] == '\0') return;
  // Without APPDATA the log lives in the shared temporary folder: never append through a link.
  const int fd = open_own_file(g_log_path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  write_all(fd, line, len);
  write_all(fd, "\n", 1);
  ::close(fd);
}

// Async-signal-safe appends for the signal path.
struct SignalBuffer {
  char data[1024];
  std::size_t len = 0;
  void add(const char* s) {
    while (*s != '\0' && len < sizeof data) data[len++] = *s++;
  }
  void add_uint(unsigned long v, unsigned base = 10) {
    char tmp[32];
    int n = 0;
    // Digits come out least significant first and are copied back reversed: 255 in base 16 fills
    // tmp with "ff", and 10 in base 10 fills it with "01", which is appended as "10".
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void on_fatal_signal(int sig) {
  SignalBuffer b;
  b.add("[PANIC] thread=");
  if (t_thread_name[0] != '\0') {
    b.add(t_thread_name);
  } else {
    b.add(std::this_thread::get_id() == g_main_thread ? "main" : "<unnamed>");
  }
  // The location field carries the signal name with line and column 0, so the line keeps the same
  // four fields as report_panic's.
  b.add(" location=<");
  b.add(signal_name(sig));
  b.add(">:0:0 message=fatal signal ");
  b.add(signal_name(sig));
  b.add(" backtrace=");
  if (g_backtrace_enabled) {
    void* frames[32];
    const int n = ::backtrace(frames, 32);
    for (int i = 0; i < n; ++i) {
      if (i > 0) b.add(" | ");
      b.add("0x");
      // Only raw hexadecimal addresses are written, because backtrace_symbols allocates.
      b.add_uint(reinterpret_cast<unsigned long>(frames[i]), 16);
    }
  } else {
    b.add("disabled backtrace");
  }
  emit_line(b.data, b.len);
  ::_exit(101);
}

[[noreturn]] void on_terminate() {
  const std::exception_ptr error = std::current_exception();
  report_panic(error ? exception_message(error) : "<no message>", std::source_location::current());
  // Threads and runtime tasks catch their own failures; what reaches here ends the process.
  std::_Exit(101);
}

}  // namespace

void install_panic_report(std::filesystem::path log_path) {
  g_main_thread = std::this_thread::get_id();
  g_backtrace_enabled = backtrace_enabled_by_env();
  const std::string& p = log_path.native();
  // A path longer than 4095 bytes is cut to its first 4095 bytes, so the log is written to that
  // shorter path.
  const std::size_t n = std::min(p.size(), sizeof g_log_path - 1);
  std::memcpy(g_log_path, p.data(), n);
  g_log_path[n] = '\0';
  if (g_backtrace_enabled) {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  }
  std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault inside the handler ends
  // the process instead of re-entering it.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

std::string panic_line(std::string_view thread, std::string_view location, std::string_view message,
                       std::string_view backtrace) {
  return fmt::format("[PANIC] thread={} location={} message={} backtrace={}", thread, location,
                     message, backtrace);
}

void report_panic(std::string_view message, const std::source_location& where) {
  try {
    const std::string location =
        fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
    const std::string line =
        panic_line(current_thread_name(), location, message.empty() ? "<no message>" : message,
                   capture_backtrace());
    emit_line(line.data(), line.size());
  } catch (...) {
    // Used when formatting throws, for example when memory runs out, so report_panic still writes
    // a line and never throws.
    static constexpr char kFallback[] =
        "[PANIC] thread=<unnamed> location=<unknown>:0:0 "
        "message=<no message> backtrace=disabled backtrace";
    emit_line(kFallback, sizeof kFallback - 1);
  }
}

std::string exception_message(std::exception_ptr error) {
  if (!error) return "<no message>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return *e.what() != '\0' ? std::string(e.what()) : "<no message>";
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : "<no message>";
  } catch (...) {
    return "<no message>";
  }
}

void set_thread_name(std::string_view name) {
  const std::size_t n = std::min(name.size(), sizeof t_thread_name - 1);
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
  char os_name[16];
  // The OS name holds at most 15 bytes plus the terminator: "blocking-worker" fits whole, while a
  // 20-byte name keeps only its first 15 bytes.
  const std::size_t m = std::min<std::size_t>(name.size(), 15);
  std::memcpy(os_name, name.data(), m);
  os_name[m] = '\0';
  ::pthread_setname_np(::pthread_self(), os_name);
}

std::string current_thread_name() {
  if (t_thread_name[0] != '\0') return t_thread_name;
  return std::this_thread::get_id() == g_main_thread ? "main" : "<unnamed>";
}

}  // namespace velmora::common
