#pragma once
// Work split into parts that run side by side: the large calendar documents are read, checked
// and written a part per thread.
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::calendar {

// Calls `work(i)` for every i in [0, parts), part 0 on the calling thread and each other part on
// a thread of its own (on the calling thread, after part 0, when no thread can be started).
// Returns when every part is done; the first exception a part threw is thrown again here.
template <class F>
void run_parts(std::size_t parts, const F& work) {
  if (parts == 0) return;
  std::vector<std::exception_ptr> errors(parts);
  const auto guarded = [&work, &errors](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::size_t started = 1;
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
    guarded(0);
    for (std::size_t i = started; i < parts; ++i) guarded(i);
  }  // the threads are joined here
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace velmora::calendar
