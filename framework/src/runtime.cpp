#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <trace/trace.hpp>

#include "barrier.hpp"

namespace framework::detail {

std::unexpected<Escaped> report_escaped(std::string_view barrier, std::string what) noexcept {
  try {
    TRACE_ERROR("framework::runtime", "exception stopped at a fault barrier", trace::display("barrier", barrier),
                trace::display("error", what));
  } catch (...) {
    // Logging itself failed; the value still tells the caller what happened.
  }
  return std::unexpected(Escaped{std::move(what)});
}

}  // namespace framework::detail

namespace framework::runtime {
namespace {

thread_local bool t_on_runtime_thread = false;

// A pool of detached threads that grows while every thread is busy (up to a limit) and lets
// a thread go after it has stayed idle for a while.
class ElasticPool {
 public:
  ElasticPool(std::size_t max_threads, std::chrono::seconds idle_timeout)
      : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ready_.notify_one();
    // Every queued job needs an idle thread of its own: an idle thread that has been woken
    // but has not yet taken its job is still counted idle, so compare with the queue.
    if (queue_.size() <= idle_ || threads_ >= max_threads_) return;
    // Counted only once it exists: a thread that could not be made must not hold a place
    // below the limit for ever. The new thread waits for this lock before it counts itself
    // idle. Without it the job waits for a thread that is running or for the next post.
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    ++threads_;
  }

 private:
  void work() {
    t_on_runtime_thread = true;
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      bool got = ready_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_and_release(std::move(job));
      lock.lock();
    }
  }

  // The job's captures are released here, outside the pool's lock: releasing them may answer
  // a request or post another job. A throwing task ends only itself; whatever request it
  // held is rejected when its last copy of the answer goes away with the captures.
  static void run_and_release(std::function<void()> job) {
    (void)detail::run_guarded("runtime task", job);
  }

  const std::size_t max_threads_;
  const std::chrono::seconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// One thread that fires delayed jobs in deadline order.
class TimerThread {
 public:
  explicit TimerThread(std::function<void(std::function<void()>)> fire) : fire_(std::move(fire)) {
    std::thread([this] { loop(); }).detach();
  }

  void schedule(std::chrono::steady_clock::time_point when, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.emplace(when, std::move(job));
    changed_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto next = jobs_.begin();
      if (changed_.wait_until(lock, next->first) == std::cv_status::no_timeout) continue;
      next = jobs_.begin();
      if (next->first > std::chrono::steady_clock::now()) continue;
      auto job = std::move(next->second);
      jobs_.erase(next);
      lock.unlock();
      fire_(std::move(job));
      lock.lock();
    }
  }

  std::function<void(std::function<void()>)> fire_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
};

std::size_t worker_limit() {
  std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(64, cores * 4);
}

}  // namespace

struct Runtime::Impl {
  ElasticPool workers{worker_limit(), std::chrono::seconds(10)};
  ElasticPool blocking{512, std::chrono::seconds(10)};
  TimerThread timers{[this](std::function<void()> job) { workers.post(std::move(job)); }};
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}
Runtime::~Runtime() = default;

Runtime& Runtime::get() {
  // Deliberately never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::post(Pool pool, std::function<void()> job) {
  auto with_context = [context = trace::current_span(), job = std::move(job)]() mutable {
    trace::ContextGuard guard(context);
    job();
  };
  (pool == Pool::Workers ? impl_->workers : impl_->blocking).post(std::move(with_context));
}

void Runtime::spawn(std::function<void()> task) { post(Pool::Workers, std::move(task)); }

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto with_context = [context = trace::current_span(), task = std::move(task)]() mutable {
    trace::ContextGuard guard(context);
    task();
  };
  impl_->timers.schedule(std::chrono::steady_clock::now() + delay, std::move(with_context));
}

bool Runtime::on_runtime_thread() noexcept { return t_on_runtime_thread; }

void Runtime::refuse_block_on_inside_task() {
  static constexpr const char* kMessage =
      "block_on called from inside a runtime task: a task must not wait for another task to end";
  TRACE_ERROR("framework::runtime", kMessage);
  std::fprintf(stderr, "%s\n", kMessage);
  std::abort();
}

}  // namespace framework::runtime
