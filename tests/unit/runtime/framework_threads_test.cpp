// The framework's thread rules: answers that cannot be lost (a request dropped unanswered,
// or held by a task that threw, rejects), scripts for a view delivered in batches that keep
// their order and survive a failing script, and jobs run on the main thread for a worker
// that waits, which fail instead of hanging once the main loop has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <jsc/jsc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <framework/app.hpp>
#include <framework/runtime.hpp>

#include "main_thread.hpp"
#include "script_batch.hpp"

// The script engine keeps pointers to some of its allocations in memory it manages itself,
// where the leak checker does not look, so they seem lost at exit; only those are let through.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk\n"; }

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

// Runs a batch's script in a script context whose global `ran` records what ran. One context
// serves the whole run, as the framework keeps its own: tearing the engine down trips the
// sanitizers inside the engine's library, which is not ours to check.
std::string run_in_script_context(const std::string& script) {
  static JSCContext* context = jsc_context_new();
  auto evaluate = [](const std::string& text) {
    JSCValue* value = jsc_context_evaluate(context, text.c_str(), static_cast<gssize>(text.size()));
    char* printed = jsc_value_to_string(value);
    std::string out = printed ? printed : "";
    g_free(printed);
    g_object_unref(value);
    return out;
  };
  evaluate("var ran = []; if (typeof console === 'undefined') var console = {error() {}};");
  evaluate(script);
  return evaluate("JSON.stringify(ran)");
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

// The main loop ends once per process, and for good: a test that ends it would change what
// every test after it in the same process sees. So this one runs in a process of its own, a
// fresh run of this program that runs only this test, and the others may run before or after
// it in any order.
TEST_F(MainThread, AfterTheLoopHasEndedWaitersAreReleasedAndNewCallsFailAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The worker's job is queued on the main loop, which nothing here iterates: once it is
        // queued the worker is waiting, and only the end of the loop can release it.
        const bool idle_before = !g_main_context_pending(nullptr);
        auto waiting =
            std::async(std::launch::async, [] { return AppHandle::run_on_main_thread_and_wait([] { return 1; }); });
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(1ms);
        const bool queued = idle_before && g_main_context_pending(nullptr);
        framework::detail::end_main_loop();
        std::string seen = "waiting: ";
        if (!queued) {
          seen += "its job was never seen queued";
        } else if (waiting.wait_for(10s) != std::future_status::ready) {
          seen += "not released";
        } else if (auto released = waiting.get(); released) {
          seen += "ran";
        } else {
          seen += released.error().message;
        }
        auto later = std::async(std::launch::async, [] { return AppHandle::run_on_main_thread_and_wait([] {}); });
        seen += "; later: ";
        if (later.wait_for(10s) != std::future_status::ready) {
          seen += "not answered";
        } else if (auto refused = later.get(); refused) {
          seen += "ran";
        } else {
          seen += refused.error().message;
        }
        std::fprintf(stderr, "[%s]\n", seen.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      testing::HasSubstr("[waiting: the main loop has ended; later: the main loop has ended]"));
}

}  // namespace
