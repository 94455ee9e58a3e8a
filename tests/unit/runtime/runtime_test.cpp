// The task runtime: detached tasks on other threads inside their spawner's span context,
// results from the blocking pool and from block_on, delayed tasks in deadline order, and no
// starvation behind a task that blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <framework/runtime.hpp>
#include <trace/trace.hpp>

#include "log_capture.hpp"

namespace {

using framework::runtime::Runtime;
using namespace std::chrono_literals;

TEST(Runtime, SpawnedTasksRunElsewhereInsideTheSpawnersSpan) {
  test_support::ensure_log_capture();
  test_support::take_log_lines();
  std::promise<std::thread::id> ran_on;
  {
    TRACE_SPAN(span, trace::Level::Info, "runtime_test", "install_or_update", trace::display("app_id", "lumaro"));
    Runtime::get().spawn([&ran_on] {
      TRACE_INFO("runtime_test", "inside the task");
      ran_on.set_value(std::this_thread::get_id());
    });
  }
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_THAT(test_support::take_log_lines(),
              testing::Contains(testing::EndsWith("install_or_update{app_id=lumaro}: inside the task")));
}

TEST(Runtime, BlockOnAndTheBlockingPoolGiveTheirResults) {
  EXPECT_EQ(Runtime::get().block_on([] { return 6 * 7; }), 42);
  auto on_pool = Runtime::get().spawn_blocking([] { return Runtime::on_runtime_thread(); });
  ASSERT_EQ(on_pool.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(on_pool.get());
  EXPECT_FALSE(Runtime::on_runtime_thread());
}

TEST(Runtime, DelayedTasksFireInDeadlineOrder) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  for (auto [delay, id] : {std::pair{300, 3}, std::pair{100, 1}, std::pair{200, 2}}) {
    Runtime::get().spawn_after(std::chrono::milliseconds(delay), [&, id = id] {
      std::lock_guard lock(mutex);
      order.push_back(id);
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return order.size() == 3; }));
  EXPECT_THAT(order, testing::ElementsAre(1, 2, 3));
}

TEST(Runtime, ABlockedTaskDoesNotHoldUpTheOthers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // More blocked tasks than this machine has cores: the pool must grow past them.
  const unsigned blockers = std::max(2u, std::thread::hardware_concurrency()) * 2;
  for (unsigned i = 0; i < blockers; ++i) Runtime::get().spawn([released] { released.wait(); });
  std::promise<void> other;
  Runtime::get().spawn([&other] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

}  // namespace
