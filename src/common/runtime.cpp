#include "common/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace velmora::common {

namespace net = boost::asio;

namespace {

// Threads for blocking jobs, started as jobs arrive and ended after a while without work, so a
// long download or scan never holds up the next command's job.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 128;
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  void run() {
    set_thread_name("blocking-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // Jobs catch their own failures; this is the last line for one that does not.
      try {
        job();
      } catch (...) {
        report_panic(exception_message(std::current_exception()));
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

class Runtime {
 public:
  Runtime()
      : workers_(std::max(2u, std::thread::hardware_concurrency())),
        io_(static_cast<int>(workers_)),
        work_(net::make_work_guard(io_)) {
    for (unsigned i = 0; i < workers_; ++i) std::thread([this] { run(); }).detach();
  }

  net::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }

 private:
  void run() {
    set_thread_name("runtime-worker");
    for (;;) {
      // Tasks catch their own failures; a plain handler that throws is reported here and the
      // worker goes on.
      try {
        io_.run();
        return;
      } catch (...) {
        report_panic(exception_message(std::current_exception()));
      }
    }
  }

  unsigned workers_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  BlockingPool blocking_;
};

// Created on first use and kept for the life of the process: tasks may still run while static
// objects are destroyed at exit, so the runtime is never torn down under them.
Runtime& the_runtime() {
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

}  // namespace

std::string task_failure_text(std::exception_ptr failure) {
  return "task failed: " + exception_message(failure);
}

net::any_io_executor runtime_executor() {
  return the_runtime().executor();
}

void spawn(Task<void> task, std::source_location where) {
  net::co_spawn(the_runtime().executor(), std::move(task), [where](std::exception_ptr failure) {
    if (failure) report_panic(exception_message(failure), where);
  });
}

void spawn_blocking(std::move_only_function<void()> job, std::source_location where) {
  detail::post_blocking([job = std::move(job), where]() mutable {
    try {
      job();
    } catch (...) {
      report_panic(exception_message(std::current_exception()), where);
    }
  });
}

std::jthread start_thread(std::string name, std::move_only_function<void()> body,
                          std::source_location where) {
  return std::jthread([name = std::move(name), body = std::move(body), where]() mutable {
    set_thread_name(name);
    try {
      body();
    } catch (...) {
      report_panic(exception_message(std::current_exception()), where);
    }
  });
}

namespace detail {

void post_blocking(std::move_only_function<void()> job) {
  the_runtime().blocking().submit(std::move(job));
}

}  // namespace detail

}  // namespace velmora::common
