#pragma once
// A dispatcher's spawn for tests: runs each command task on the blocking pool and counts it, so a
// fixture can wait, before what the commands use goes, until no task of its own still runs (a
// command may go on with its work after it has answered).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/runtime.hpp"

namespace velmora::testing {

class CountedPool {
 public:
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      common::spawn_blocking([this, task = std::move(task)]() mutable {
        task();
        task = nullptr;  // what it held goes before the fixture may
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
      });
    };
  }

  // Waits (generously) until every task spawned here has ended.
  [[nodiscard]] bool wait_idle() {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::seconds(30), [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace velmora::testing
