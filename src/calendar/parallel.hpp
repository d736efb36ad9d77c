#pragma once
// Work split into parts that run side by side: the large calendar documents are read, checked
// and written a part per thread.
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::calendar {

// Calls `work(i)` for every i in [0, parts): a lone part on the calling thread, more each on a
// thread of its own while the calling thread waits (the parts then allocate from the allocator's
// per-thread pools alike; a part on the calling thread was measured the slowest), and on the
// calling thread any part no thread could be started for. Returns when every part is done; the
// first exception a part threw is thrown again here.
template <class F>
void run_parts(std::size_t parts, const F& work) {
  if (parts == 0) return;
  if (parts == 1) {
    work(0);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  const auto guarded = [&work, &errors](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::size_t started = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts);
    for (; started < parts; ++started) {
      try {
        threads.emplace_back(guarded, started);
      } catch (const std::system_error&) {
        break;
      }
    }
    for (std::size_t i = started; i < parts; ++i) guarded(i);
  }  // the threads are joined here
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace velmora::calendar
