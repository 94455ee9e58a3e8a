// The task runtime: detached tasks on other threads inside their spawner's span context,
// results from the blocking pool and from block_on, delayed tasks in deadline order, no
// starvation behind a task that blocks, and the barriers: a throwing task ends only itself,
// block_on inside a task fails at once.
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

// Every job posted in one burst needs a thread of its own. A woken idle thread still counts
// as idle until it takes its job, so a pool that starts threads only when none is idle lets
// the burst's later jobs wait behind the blocked ones.
TEST(Runtime, ABurstOfBlockedTasksOnAnIdleThreadDoesNotHoldUpTheLastOne) {
  // At least one idle worker: the one that ran this.
  Runtime::get().block_on([] {});
  std::this_thread::sleep_for(50ms);  // lets it go back to waiting for work
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 8; ++i) Runtime::get().spawn([released] { released.wait(); });
    std::promise<void> last;
    Runtime::get().spawn([&last] { last.set_value(); });
    EXPECT_EQ(last.get_future().wait_for(10s), std::future_status::ready) << "round " << round;
  }
  release.set_value();
}

TEST(Runtime, AThrowingTaskIsLoggedAndTheOthersGoOn) {
  test_support::ensure_log_capture();
  test_support::take_log_lines();
  std::promise<void> thrown;
  auto thrown_future = thrown.get_future();
  // Tells when the throwing task's captures have been released.
  struct SignalOnRelease {
    explicit SignalOnRelease(std::promise<void>* to_signal) : promise(to_signal) {}
    ~SignalOnRelease() { promise->set_value(); }
    std::promise<void>* promise;
  };
  Runtime::get().spawn([guard = std::make_shared<SignalOnRelease>(&thrown)] {
    throw std::runtime_error("disk on fire");
  });
  Runtime::get().spawn([] { throw 7; });
  ASSERT_EQ(thrown_future.wait_for(10s), std::future_status::ready);
  std::promise<int> after;
  Runtime::get().spawn([&after] { after.set_value(42); });
  auto after_future = after.get_future();
  ASSERT_EQ(after_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after_future.get(), 42);
  std::vector<std::string> errors;
  for (int i = 0; i < 100 && errors.size() < 2; ++i) {
    for (auto& line : test_support::lines_containing(test_support::take_log_lines(), "fault barrier"))
      errors.push_back(line);
    if (errors.size() < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(errors, testing::UnorderedElementsAre(
                          testing::AllOf(testing::HasSubstr("ERROR"), testing::HasSubstr("error=disk on fire")),
                          testing::AllOf(testing::HasSubstr("ERROR"), testing::HasSubstr("not a std::exception"))));
}

TEST(Runtime, AnExceptionFromBlockOnsWorkReachesTheCaller) {
  EXPECT_THROW(Runtime::get().block_on([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
}

TEST(RuntimeDeathTest, BlockOnFromInsideATaskFailsAtOnceWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<void> never;
        Runtime::get().spawn([] { Runtime::get().block_on([] { return 1; }); });
        never.get_future().wait();
      },
      "block_on called from inside a runtime task");
}

}  // namespace
