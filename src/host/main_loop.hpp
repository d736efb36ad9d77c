#pragma once
// The host's main loop: one thread runs every piece of window work, one task at a time, in the
// order it was posted. Other threads hand work over with post() or wait for it with run_sync().
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmora::host {

inline constexpr const char* kLoopStoppedText = "the host main loop has stopped";

class MainLoop {
 public:
  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues a task; false (and the task is dropped) once the loop has stopped.
  bool post(std::function<void()> task);

  // Runs tasks on the calling thread until quit(); returns the exit code given to quit().
  // `first` runs before anything else, then the tasks posted before run() in their order. A task
  // that throws is contained: the failure is reported and the loop goes on.
  int run(std::function<void()> first = {});

  // Ends run() after the task that is running now; later posts are refused, queued tasks dropped.
  void quit(int exit_code = 0);

  bool running() const;
  bool stopped() const;
  // True on the thread that is inside run().
  bool is_loop_thread() const;

  // Runs `fn` on the loop thread and waits for its result. On the loop thread itself it runs at
  // once (no deadlock). Fails when the loop has stopped or stops before the task ran.
  template <class F>
  [[nodiscard]] auto run_sync(F&& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    if (is_loop_thread()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    }
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    bool posted = post([promise, f = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!posted) return std::unexpected(std::string(kLoopStoppedText));
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::future_error&) {
      // The task was dropped unrun because the loop stopped.
      return std::unexpected(std::string(kLoopStoppedText));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("task failed on the host main loop"));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id loop_thread_{};
  bool running_ = false;
  bool stopped_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::host
