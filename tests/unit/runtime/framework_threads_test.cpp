// The framework's thread rules: answers that cannot be lost (a request dropped unanswered,
// or held by a task that threw, rejects), scripts for a view delivered in batches that keep
// their order and survive a failing script, and jobs run on the main thread for a worker
// that waits, which fail instead of hanging once the main loop has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <jsc/jsc.h>

#include <future>
#include <mutex>
#include <thread>

#include <framework/app.hpp>
#include <framework/runtime.hpp>

#include "main_thread.hpp"
#include "script_batch.hpp"

namespace {

using namespace std::chrono_literals;
using framework::AppHandle;
using framework::Responder;
using nlohmann::json;

// Every answer a responder gave, as (ok, parsed JSON).
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, json>> seen;
  std::promise<void> first;

  Responder responder() {
    return Responder([this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      seen.emplace_back(ok, json::parse(text));
      if (seen.size() == 1) first.set_value();
    });
  }
  std::vector<std::pair<bool, json>> taken() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

const std::pair<bool, json> kUnanswered{false, json(std::string(Responder::kUnansweredText))};

TEST(Responder, TheLastCopyGoingAwayUnansweredRejectsOnceAndAnAnswerStands) {
  struct Case {
    const char* name;
    std::function<void(Responder)> use;
    std::vector<std::pair<bool, json>> expected;
  };
  const std::vector<Case> table = {
      {"dropped", [](Responder) {}, {kUnanswered}},
      {"copies dropped", [](Responder r) { auto a = r, b = r; }, {kUnanswered}},
      {"resolved", [](Responder r) { r.resolve(json(1)); }, {{true, json(1)}}},
      {"rejected", [](Responder r) { r.reject("no"); }, {{false, json("no")}}},
      {"answered twice", [](Responder r) { r.resolve(json(1)); r.reject("late"); }, {{true, json(1)}}},
  };
  for (const auto& c : table) {
    Answers answers;
    c.use(answers.responder());
    EXPECT_EQ(answers.taken(), c.expected) << c.name;
  }
}

TEST(Responder, ATaskThatThrowsWhileHoldingTheRequestRejectsIt) {
  Answers answers;
  framework::runtime::Runtime::get().spawn([responder = answers.responder()] {
    if (!responder.answered()) throw std::runtime_error("failed half-way");
  });
  ASSERT_EQ(answers.first.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_THAT(answers.taken(), testing::ElementsAre(kUnanswered));
}

// Runs a batch's script in a fresh script context whose page records what ran.
std::string run_in_script_context(const std::string& script) {
  JSCContext* context = jsc_context_new();
  JSCValue* ignored = jsc_context_evaluate(context, "var ran = []; if (typeof console === 'undefined') var console = {error() {}};", -1);
  g_object_unref(ignored);
  JSCValue* result = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  g_object_unref(result);
  JSCValue* ran = jsc_context_evaluate(context, "JSON.stringify(ran)", -1);
  char* text = jsc_value_to_string(ran);
  std::string out = text;
  g_free(text);
  g_object_unref(ran);
  g_object_unref(context);
  return out;
}

TEST(ScriptBatch, AskForOneDeliveryPerBatchAndKeepOrderAcrossTakes) {
  framework::detail::ScriptBatch batch(200);
  EXPECT_FALSE(batch.take().has_value());
  EXPECT_TRUE(batch.add("ran.push(0);"));
  for (int i = 1; i < 30; ++i) EXPECT_FALSE(batch.add("ran.push(" + std::to_string(i) + ");")) << i;
  std::string all;
  int takes = 0;
  while (auto script = batch.take()) {
    ++takes;
    EXPECT_LE(script->size(), 200u);
    all += *script;
  }
  EXPECT_GT(takes, 1);   // 30 scripts do not fit in 200 bytes
  EXPECT_LT(takes, 30);  // but several share one evaluation
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add("ran.push(30);"));  // empty again: the next one asks for a delivery
  json expected = json::array();
  for (int i = 0; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(json::parse(run_in_script_context(all)), expected);
}

TEST(ScriptBatch, AFailingScriptOrALineCommentDoesNotStopTheOthers) {
  framework::detail::ScriptBatch batch;
  batch.add("ran.push('a');");
  batch.add("throw new Error('page handler failed');");
  batch.add("ran.push('b'); // trailing comment");
  batch.add("undefinedFunction();");
  batch.add("ran.push('c')");
  auto script = batch.take();
  ASSERT_TRUE(script.has_value());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(run_in_script_context(*script), R"(["a","b","c"])");
}

TEST(ScriptBatch, AScriptLongerThanTheLimitGoesAlone) {
  framework::detail::ScriptBatch batch(64);
  const std::string long_script = "ran.push('" + std::string(100, 'x') + "');";
  batch.add("ran.push(1);");
  batch.add(long_script);
  batch.add("ran.push(2);");
  auto first = batch.take(), second = batch.take(), third = batch.take();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(run_in_script_context(*first), "[1]");
  EXPECT_EQ(run_in_script_context(*second), "[\"" + std::string(100, 'x') + "\"]");
  EXPECT_EQ(run_in_script_context(*third), "[2]");
  EXPECT_FALSE(batch.take().has_value());
}

// The test's own thread plays the main thread, iterating the default main context.
class MainThread : public testing::Test {
 protected:
  void SetUp() override { framework::detail::claim_main_thread(); }

  // Iterates the main context until `done` is ready.
  template <class T>
  static void run_loop_until(std::future<T>& done) {
    while (done.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  }
};

TEST_F(MainThread, AWorkerGetsTheResultOfAJobRunOnTheMainThread) {
  const auto main_id = std::this_thread::get_id();
  auto worker = std::async(std::launch::async, [] {
    EXPECT_FALSE(AppHandle::on_main_thread());
    return AppHandle::run_on_main_thread_and_wait([] { return std::this_thread::get_id(); });
  });
  run_loop_until(worker);
  auto result = worker.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, main_id);
}

TEST_F(MainThread, OnTheMainThreadTheJobRunsAtOnce) {
  ASSERT_TRUE(AppHandle::on_main_thread());
  // Nothing iterates the loop here: queuing the job would wait forever.
  auto value = AppHandle::run_on_main_thread_and_wait([] { return std::string("direct"); });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "direct");
  auto nothing = AppHandle::run_on_main_thread_and_wait([] {});
  EXPECT_TRUE(nothing.has_value());
}

TEST_F(MainThread, AJobThatThrowsIsAnErrorValueForTheWaiterAndTheLoopGoesOn) {
  auto worker = std::async(std::launch::async, [] {
    return AppHandle::run_on_main_thread_and_wait([]() -> int { throw std::runtime_error("no dialog today"); });
  });
  run_loop_until(worker);
  auto result = worker.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the job on the main thread failed: no dialog today");

  std::promise<void> after;
  auto after_done = after.get_future();
  AppHandle::run_on_main_thread([] { throw 1; });
  AppHandle::run_on_main_thread([&after] { after.set_value(); });
  run_loop_until(after_done);
}

// Must stay the last test of this program: the main loop ends once per process.
TEST_F(MainThread, ZAfterTheLoopHasEndedWaitersAreReleasedAndNewCallsFailAtOnce) {
  auto waiting = std::async(std::launch::async, [] { return AppHandle::run_on_main_thread_and_wait([] { return 1; }); });
  // Whether the worker is already waiting or not, it must come back with the same error.
  std::this_thread::sleep_for(100ms);
  framework::detail::end_main_loop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto released = waiting.get();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message, "the main loop has ended");

  auto later = std::async(std::launch::async, [] { return AppHandle::run_on_main_thread_and_wait([] {}); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto refused = later.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the main loop has ended");
}

}  // namespace
