// The asynchronous runtime: detached tasks on a multi-threaded worker pool, a separate pool
// for blocking work, timers, and a blocking wait from a thread outside the runtime.
//
// Tasks are plain functions that may block (network transfers, a semaphore, a file dialog);
// both pools grow when every thread is busy and shrink again when threads stay idle, so one
// long task never starves the others. Each task runs inside the span context that was current
// where it was spawned.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace framework::runtime {

class Runtime {
 public:
  // The process-wide runtime, created by its first use.
  static Runtime& get();

  // Runs `task` detached on a worker thread; nothing waits for it and nothing cancels it.
  // An exception that escapes `task` is logged (ERROR) and ends only that task.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its result.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    return submit(work, Pool::Blocking);
  }

  // Runs `work` as a task and blocks the calling thread until it ends; an exception from
  // `work` is rethrown here. Must not be called from inside a task of this runtime (the task
  // would hold a worker while waiting for another): doing so ends the process at once with a
  // message saying so, in every build type, rather than risking a silent deadlock.
  template <class F>
  auto block_on(F work) -> std::invoke_result_t<F> {
    if (on_runtime_thread()) refuse_block_on_inside_task();
    return submit(work, Pool::Workers).get();
  }

  // Runs `task` on a worker thread once `delay` has passed.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  // True on a thread owned by this runtime.
  static bool on_runtime_thread() noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  enum class Pool { Workers, Blocking };
  Runtime();
  ~Runtime();
  void post(Pool pool, std::function<void()> job);
  [[noreturn]] static void refuse_block_on_inside_task();

  template <class F>
  auto submit(F& work, Pool pool) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post(pool, [promise, work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::runtime
