// The install coordinator: one request per application (busy at once, never falsely), one
// installer slot served in order of arrival, and guards that give back exactly what they hold.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operations/coordinator/coordinator.hpp"

namespace {

namespace coordinator = tervalune_solmere_hub::operations::coordinator;
namespace error = tervalune_solmere_hub::operations::error;
using coordinator::InstallCoordinator;

// Waits (without a time limit of its own; ctest's applies) until `condition` holds.
template <class Condition>
void wait_until(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(InstallCoordinator, ASecondRequestForTheSameAppIsBusyAtOnce) {
  InstallCoordinator coordinator;
  auto first = coordinator.try_acquire("quennet");
  ASSERT_TRUE(first.has_value());

  auto second = coordinator.try_acquire("quennet");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "operation_already_in_progress");
  EXPECT_EQ(error::InstallErrorPayload::from(second.error()).message, "operation already in progress");

  // Other ids, letter case included, are other applications.
  EXPECT_TRUE(coordinator.try_acquire("Quennet").has_value());
  EXPECT_TRUE(coordinator.try_acquire("not-in-the-catalogue").has_value());

  first->release();
  EXPECT_TRUE(coordinator.try_acquire("quennet").has_value());
}

TEST(InstallCoordinator, GuardsGiveBackOnlyWhatTheyHold) {
  InstallCoordinator coordinator;
  {
    auto taken = coordinator.try_acquire("a");
    ASSERT_TRUE(taken.has_value());
    coordinator::AppLockGuard moved = std::move(*taken);
    // The moved-from guard holds nothing: losing it must not free the lock.
    taken = std::unexpected(error::Error{error::Cancelled{}});
    EXPECT_FALSE(coordinator.try_acquire("a").has_value());

    moved.release();
    auto next_holder = coordinator.try_acquire("a");
    ASSERT_TRUE(next_holder.has_value());
    moved.release();  // a second release must not free the next holder's lock
    EXPECT_FALSE(coordinator.try_acquire("a").has_value());
  }
  // Assigning over a held guard gives its lock back.
  auto a = coordinator.try_acquire("a");
  auto b = coordinator.try_acquire("b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  *a = std::move(*b);
  EXPECT_TRUE(coordinator.try_acquire("a").has_value());
  EXPECT_FALSE(coordinator.try_acquire("b").has_value());
}

// Every thread takes and gives back its own id over and over while all of them share the
// registry: an id nobody else holds must never be reported busy. On the shared id, at most
// one thread holds it at any time.
TEST(InstallCoordinator, UnderContentionBusyIsNeverFalseAndOneHolderAtATime) {
  InstallCoordinator coordinator;
  constexpr int kThreads = 12;
  constexpr int kRounds = 2000;
  std::atomic<int> false_busy{0};
  std::atomic<int> shared_holders{0};
  std::atomic<int> max_shared_holders{0};
  std::atomic<int> shared_taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own_id = "app-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        auto own = coordinator.try_acquire(own_id);
        if (!own) ++false_busy;
        if (auto shared = coordinator.try_acquire("shared")) {
          const int now = ++shared_holders;
          int seen = max_shared_holders.load();
          while (now > seen && !max_shared_holders.compare_exchange_weak(seen, now)) {
          }
          ++shared_taken;
          --shared_holders;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(false_busy.load(), 0);
  EXPECT_EQ(max_shared_holders.load(), 1);
  EXPECT_GT(shared_taken.load(), 0);
  // Everything was given back.
  EXPECT_TRUE(coordinator.try_acquire("shared").has_value());
}

TEST(InstallCoordinator, TheSlotServesWaitersInTheOrderTheyArrived) {
  InstallCoordinator coordinator;
  auto held = coordinator.acquire_native_slot();
  ASSERT_TRUE(held.has_value());

  constexpr std::size_t kWaiters = 16;
  std::mutex order_mutex;
  std::vector<std::size_t> served;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto permit = coordinator.acquire_native_slot();
      ASSERT_TRUE(permit.has_value());
      std::lock_guard lock(order_mutex);
      served.push_back(i);
    });
    // The next waiter starts only once this one is queued.
    wait_until([&] { return coordinator.native_slot().waiting() == i + 1; });
  }
  held->release();
  for (auto& thread : threads) thread.join();

  std::vector<std::size_t> arrival(kWaiters);
  for (std::size_t i = 0; i < kWaiters; ++i) arrival[i] = i;
  EXPECT_EQ(served, arrival);
  EXPECT_EQ(coordinator.native_slot().waiting(), 0u);
}

TEST(InstallCoordinator, OnlyOneRequestHoldsTheSlotUnderContention) {
  InstallCoordinator coordinator;
  constexpr int kThreads = 10;
  constexpr int kRounds = 500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto permit = coordinator.acquire_native_slot();
        if (!permit) continue;
        if (++inside != 1) ++overlaps;
        ++entries;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entries.load(), kThreads * kRounds);
}

// Two requests for different applications: the second gets its own lock and queues for the
// slot until the first request ends; a third request for the first application is busy
// meanwhile, and free once the first has ended.
TEST(InstallCoordinator, ARequestForAnotherAppWaitsForTheSlotUntilTheFirstEnds) {
  InstallCoordinator coordinator;
  std::optional<coordinator::AppLockGuard> first_lock;
  std::optional<coordinator::SlotPermit> first_slot;
  first_lock.emplace(std::move(coordinator.try_acquire("first").value()));
  first_slot.emplace(std::move(coordinator.acquire_native_slot().value()));

  std::atomic<bool> second_has_slot{false};
  std::thread second([&] {
    auto lock = coordinator.try_acquire("second");
    ASSERT_TRUE(lock.has_value());
    auto slot = coordinator.acquire_native_slot();
    ASSERT_TRUE(slot.has_value());
    second_has_slot = true;
  });
  wait_until([&] { return coordinator.native_slot().waiting() == 1; });
  EXPECT_FALSE(second_has_slot.load());
  EXPECT_FALSE(coordinator.try_acquire("first").has_value());

  // The end of the first request: slot first, then its lock.
  first_slot.reset();
  first_lock.reset();
  second.join();
  EXPECT_TRUE(second_has_slot.load());
  EXPECT_TRUE(coordinator.try_acquire("first").has_value());
  EXPECT_TRUE(coordinator.try_acquire("second").has_value());
}

}  // namespace
