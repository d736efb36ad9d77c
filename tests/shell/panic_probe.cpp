// A tiny program that fails in chosen ways, so tests can check the panic report end to end.
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/panic.hpp"
#include "shell/process.hpp"

int main(int argc, char** argv) {
  velmora::shell::start_process_diagnostics();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "main-throw") == 0) throw std::runtime_error("boom on main");
  if (std::strcmp(mode, "main-nontext") == 0) throw 42;
  if (std::strcmp(mode, "segv") == 0) std::raise(SIGSEGV);
  if (std::strcmp(mode, "worker") == 0 || std::strcmp(mode, "named") == 0) {
    const bool named = std::strcmp(mode, "named") == 0;
    std::thread t([named] {
      if (named) velmora::common::set_thread_name("zelk-checkpoint-writer");
      try {
        throw std::runtime_error("worker failed");
      } catch (...) {
        velmora::common::report_panic(velmora::common::exception_message(std::current_exception()));
      }
    });
    t.join();
    return 0;  // a failure on another thread ends that thread only
  }
  return 3;
}
