#include "main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "barrier.hpp"

namespace framework::detail {
namespace {

constexpr const char* kLoopEnded = "the main loop has ended";

// One call waiting for its job on the main thread.
struct WaitingCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<MainThreadError> failure;

  void finish(std::optional<MainThreadError> outcome) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    failure = std::move(outcome);
    finished.notify_all();
  }
};

// Which thread runs the loop and whether it has ended, and the calls waiting on it so
// that the end of the loop can release them. One per process: there is one main loop.
class MainLoop {
 public:
  static MainLoop& get() {
    static auto* loop = new MainLoop();  // never destroyed: tasks may still ask at exit
    return *loop;
  }

  void claim() {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  bool is_owner() {
    std::lock_guard lock(mutex_);
    return owner_ && *owner_ == std::this_thread::get_id();
  }

  // Registers a call; false when the loop has already ended.
  bool enlist(const std::shared_ptr<WaitingCall>& call) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    std::erase_if(waiting_, [](const auto& weak) { return weak.expired(); });
    waiting_.push_back(call);
    return true;
  }

  void end() {
    std::vector<std::weak_ptr<WaitingCall>> waiting;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      waiting.swap(waiting_);
    }
    for (auto& weak : waiting) {
      if (auto call = weak.lock()) call->finish(MainThreadError{kLoopEnded});
    }
  }

 private:
  std::mutex mutex_;
  std::optional<std::thread::id> owner_;
  bool ended_ = false;
  std::vector<std::weak_ptr<WaitingCall>> waiting_;
};

using Job = std::move_only_function<void()>;

// Runs `job` behind the barrier; what it threw becomes the caller's error.
std::optional<MainThreadError> run_job(Job& job) {
  auto ran = run_guarded("main-thread job", job);
  if (ran) return std::nullopt;
  return MainThreadError{"the job on the main thread failed: " + ran.error().what};
}

gboolean run_posted_job(gpointer data) {
  (void)run_guarded("main-thread job", *static_cast<Job*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

void claim_main_thread() { MainLoop::get().claim(); }

bool on_main_thread() { return MainLoop::get().is_owner(); }

void end_main_loop() { MainLoop::get().end(); }

void post_to_main_thread(Job job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_job, new Job(std::move(job)),
                  [](gpointer data) { delete static_cast<Job*>(data); });
}

std::expected<void, MainThreadError> run_on_main_thread_and_wait(Job job) {
  if (on_main_thread()) {
    if (auto failure = run_job(job)) return std::unexpected(std::move(*failure));
    return {};
  }
  auto call = std::make_shared<WaitingCall>();
  if (!MainLoop::get().enlist(call)) return std::unexpected(MainThreadError{kLoopEnded});
  // The queued job keeps the call alive: if the loop ends first, the job is never run.
  post_to_main_thread([call, job = std::move(job)]() mutable { call->finish(run_job(job)); });
  std::unique_lock lock(call->mutex);
  call->finished.wait(lock, [&] { return call->done; });
  if (call->failure) return std::unexpected(*call->failure);
  return {};
}

}  // namespace framework::detail
