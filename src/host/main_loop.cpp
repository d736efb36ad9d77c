/*
 * Keeps a mutex-guarded task queue: post() appends and wakes the loop, run() drains it on the
 * calling thread, and quit() sets the stopped flag that both ends run() and makes later posts
 * fail. run() works once; a second call, or one after quit(), returns the stored exit code at
 * once.
 */
#include "host/main_loop.hpp"

#include <exception>

#include "common/panic.hpp"

namespace velmora::host {
namespace {

void run_contained(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // The exception is reported and swallowed, so one failing task never ends run().
    common::report_panic(common::exception_message(std::current_exception()));
  }
}

}  // namespace

bool MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

int MainLoop::run(std::function<void()> first) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || stopped_) return exit_code_;
    running_ = true;
    // Recorded under the lock before `first` runs, so is_loop_thread(), and with it run_sync()
    // called from `first`, already sees this thread.
    loop_thread_ = std::this_thread::get_id();
  }
  if (first) run_contained(first);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      // Stopping wins over pending work: tasks still queued after quit() are never run, only
      // dropped below.
      if (stopped_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_contained(task);
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    loop_thread_ = {};
    dropped.swap(tasks_);
    code = exit_code_;
  }
  // Dropped outside the lock: a task's captures may post or wait in their destructors.
  dropped.clear();
  return code;
}

void MainLoop::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    exit_code_ = exit_code;
  }
  wake_.notify_all();
}

bool MainLoop::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool MainLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool MainLoop::is_loop_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

}  // namespace velmora::host
