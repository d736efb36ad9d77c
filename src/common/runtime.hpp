#pragma once
// The shared asynchronous runtime: one multi-threaded pool of tasks for the whole process,
// created on first use, and a separate pool of threads for blocking work (files, network).
//
// A failure (exception) escaping a task, a blocking job or a thread started here is caught at
// that boundary and written as a panic line with the location of the spawn call; only that
// task ends. The result forms turn such a failure into the text "task failed: <message>", so
// that a command can still answer.
//
// Beware of g++ 12 in coroutines: a lambda or a brace-initialised aggregate created inside an
// expression that holds co_await is destroyed twice (its captures or members are freed twice).
// Name such an object first and move it in:
//   auto job = [path] { return read_file(path); };   // not inline in the co_await line
//   auto outcome = co_await run_blocking(std::move(job));
//   EngineRequest request{intent, std::move(reply)};
//   co_await requests.send(std::move(request));
// Structured bindings, plain constructor calls and named objects are not affected.
#include <boost/asio/any_io_executor.hpp>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/oneshot.hpp"
#include "common/panic.hpp"
#include "common/wait.hpp"

namespace velmora::common {

template <class T>
using TaskResult = std::expected<T, std::string>;

// "task failed: <message>" for a failure caught at a task boundary.
std::string task_failure_text(std::exception_ptr failure);

// The executor of the runtime's task pool (the runtime starts here on first use).
boost::asio::any_io_executor runtime_executor();

// Runs a detached task.
void spawn(Task<void> task, std::source_location where = std::source_location::current());

// The same for a callable returning the task (a coroutine lambda): the callable is kept alive
// for as long as the task runs, so its captures stay valid.
template <class F>
requires std::invocable<F&>
void spawn(F make_task, std::source_location where = std::source_location::current());

// Runs a task and hands its outcome to the returned one-shot: the value, or the failure text.
template <class T>
OneshotReceiver<TaskResult<T>> spawn_with_result(
    Task<T> task, std::source_location where = std::source_location::current());

// Runs a job on the blocking pool without waiting for it.
void spawn_blocking(std::move_only_function<void()> job,
                    std::source_location where = std::source_location::current());

// Runs a job on the blocking pool and waits for its result without blocking the task's thread.
template <class F, class R = std::invoke_result_t<F&>>
Task<TaskResult<R>> run_blocking(F job,
                                 std::source_location where = std::source_location::current());

// Runs a task on the runtime and blocks the calling thread until it ends. For the main thread and
// dedicated threads only: on a runtime thread it would hold a worker hostage.
template <class T>
[[nodiscard]] TaskResult<T> block_on(Task<T> task,
                                     std::source_location where = std::source_location::current());

// Starts a named dedicated thread whose failure is reported like a task's.
std::jthread start_thread(std::string name, std::move_only_function<void()> body,
                          std::source_location where = std::source_location::current());

// ---- implementation ----

namespace detail {

void post_blocking(std::move_only_function<void()> job);

template <class F>
Task<void> hold_and_run(F make_task) {
  co_await make_task();
}

template <class T>
Task<void> run_to_reply(Task<T> task, OneshotSender<TaskResult<T>> reply,
                        std::source_location where) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      reply.send(TaskResult<T>());
    } else {
      reply.send(TaskResult<T>(co_await std::move(task)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    report_panic(exception_message(failure), where);
    reply.send(std::unexpected(task_failure_text(failure)));
  }
}

}  // namespace detail

template <class F>
requires std::invocable<F&>
void spawn(F make_task, std::source_location where) {
  spawn(detail::hold_and_run(std::move(make_task)), where);
}

template <class T>
OneshotReceiver<TaskResult<T>> spawn_with_result(Task<T> task, std::source_location where) {
  auto [reply, result] = make_oneshot<TaskResult<T>>();
  spawn(detail::run_to_reply(std::move(task), std::move(reply), where), where);
  return std::move(result);
}

template <class F, class R>
Task<TaskResult<R>> run_blocking(F job, std::source_location where) {
  auto slot = make_oneshot<TaskResult<R>>();
  auto result = std::move(slot.second);
  detail::post_blocking([job = std::move(job), reply = std::move(slot.first), where]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        reply.send(TaskResult<R>());
      } else {
        reply.send(TaskResult<R>(job()));
      }
    } catch (...) {
      const auto failure = std::current_exception();
      report_panic(exception_message(failure), where);
      reply.send(std::unexpected(task_failure_text(failure)));
    }
  });
  auto outcome = co_await result.receive();
  if (!outcome) co_return std::unexpected(std::string("task failed: job dropped"));
  co_return std::move(*outcome);
}

template <class T>
[[nodiscard]] TaskResult<T> block_on(Task<T> task, std::source_location where) {
  auto result = spawn_with_result(std::move(task), where);
  auto outcome = result.blocking_receive();
  if (!outcome) return std::unexpected(std::string("task failed: task dropped"));
  return std::move(*outcome);
}

}  // namespace velmora::common
