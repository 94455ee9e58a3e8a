/*
 * Checks how spans put context on trace events: each event line is prefixed by the names and
 * fields of the spans open on its thread, outermost first and joined by colons. Every case writes
 * through a capture receiver that is installed once for the whole binary, and reads the result
 * back with take_lines. The fixture requires that no span is current when a case starts or ends.
 * Cases cover recording fields, spans that the filter turns off, carrying a span context to
 * another thread with ContextGuard or across task steps with TaskContextGuard, per-thread
 * isolation, and refusal of a second receiver.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <trace/trace.hpp>

#include "capture.hpp"

namespace {

using ::testing::ElementsAre;
using trace::Level;

// One target for every event here; the installed filter passes it down to Trace, as the last case
// checks.
constexpr const char* kTarget = "tervalune_solmere_hub::operations::install";

class TraceSpans : public ::testing::Test {
 protected:
  // Only one receiver may ever be installed, so the capture is shared by all cases, and taking its
  // lines first drops whatever earlier cases left.
  void SetUp() override {
    trace_test::ensure_capture_installed();
    trace_test::take_lines();
    ASSERT_EQ(trace::current_span(), nullptr);
  }
  // A span left current would leak into every later case on this thread, so each case must close
  // all it opens.
  void TearDown() override { EXPECT_EQ(trace::current_span(), nullptr); }
};

TEST_F(TraceSpans, EventsCarryTheEnclosingSpansOutermostFirst) {
  {
    // Level labels are padded to five characters, span fields appear in braces after the span
    // name, and event fields follow the message.
    TRACE_SPAN(outer, Level::Info, kTarget, "install_or_update", trace::display("app_id", "demo"));
    TRACE_INFO(kTarget, "Resolving");
    {
      // A Debug span is still enabled because the filter passes Debug for kTarget, so it shows as
      // ":download" after the outer span.
      TRACE_SPAN(inner, Level::Debug, kTarget, "download");
      TRACE_INFO(kTarget, "Downloading", trace::display("bytes", 42));
    }
    // trace::debug renders its value quoted, while trace::display renders it bare, as in the
    // expected "path=\"/tmp/x\"".
    TRACE_WARN(kTarget, "Done", trace::debug("path", "/tmp/x"));
  }
  TRACE_ERROR(kTarget, "After");
  EXPECT_THAT(trace_test::take_lines(),
              ElementsAre(" INFO install_or_update{app_id=demo}: Resolving\n",
                          " INFO install_or_update{app_id=demo}:download: Downloading bytes=42\n",
                          " WARN install_or_update{app_id=demo}: Done path=\"/tmp/x\"\n", "ERROR After\n"));
}

// A new field name is appended after the existing ones, and an existing name has its value
// replaced in place, so app_id keeps its first position and the span ends with two fields, not
// three.
TEST_F(TraceSpans, RecordAddsOrReplacesSpanFields) {
  TRACE_SPAN(span, Level::Info, kTarget, "get_app_status", trace::display("app_id", "demo"));
  span.record(trace::display("app", "Demo"));
  TRACE_INFO(kTarget, "one");
  span.record(trace::display("app_id", "other"));
  TRACE_INFO(kTarget, "two");
  EXPECT_THAT(trace_test::take_lines(), ElementsAre(" INFO get_app_status{app_id=demo app=Demo}: one\n",
                                                    " INFO get_app_status{app_id=other app=Demo}: two\n"));
  EXPECT_EQ(span.ref()->fields().size(), 2u);
}

TEST_F(TraceSpans, FilteredSpansAreDisabledAndLeaveTheContextAlone) {
  // Counts how many times field arguments are actually evaluated, which must stay zero for
  // anything filtered out.
  int rendered = 0;
  auto counted = [&rendered] {
    ++rendered;
    return trace::display("expensive", 1);
  };
  TRACE_SPAN(outer, Level::Info, kTarget, "outer");
  {
    // Target "quiet" is filtered below Warn, so this Info span is disabled and counted() is never
    // called.
    TRACE_SPAN(hidden, Level::Info, "quiet", "hidden", counted());
    EXPECT_FALSE(hidden.is_enabled());
    // Recording on a disabled span has no visible effect, and it never becomes current.
    hidden.record(trace::display("ignored", 1));
    EXPECT_EQ(trace::current_span(), outer.ref());
    // "quiet::loud" passes Info but not Debug, so the more specific target still turns this Debug
    // span off.
    trace::Span direct(Level::Debug, "quiet::loud", "direct");
    EXPECT_FALSE(direct.is_enabled());
    // Events are enabled per level: Warn passes on "quiet" while Info does not, and the line
    // carries only the enabled outer span.
    TRACE_WARN("quiet", "inside hidden");
    TRACE_INFO("quiet", "filtered out", counted());
    TRACE_INFO("quiet::loud", "more specific target");
  }
  EXPECT_EQ(rendered, 0);
  EXPECT_EQ(trace::current_span(), outer.ref());
  EXPECT_THAT(trace_test::take_lines(),
              ElementsAre(" WARN outer: inside hidden\n", " INFO outer: more specific target\n"));
}

// A default-constructed span is disabled, holds a null reference and does not touch the thread's
// context.
TEST_F(TraceSpans, DefaultSpanIsDisabled) {
  trace::Span span;
  EXPECT_FALSE(span.is_enabled());
  EXPECT_EQ(span.ref(), nullptr);
  EXPECT_EQ(trace::current_span(), nullptr);
}

TEST_F(TraceSpans, ContextGuardCarriesTheSpawnersSpansToAnotherThread) {
  trace::SpanRef captured;
  {
    TRACE_SPAN(span, Level::Info, kTarget, "launch_app", trace::display("app_id", "demo"));
    // The SpanRef keeps the span usable after its scope ends, so the worker can still log inside
    // it.
    captured = trace::current_span();
  }
  // The span has been left here, yet the queued work still runs inside it.
  TRACE_INFO(kTarget, "spawner after");
  std::thread worker([captured] {
    TRACE_INFO(kTarget, "worker before");
    {
      // The guard makes the captured span current on this thread only while the guard lives;
      // afterwards the worker's own empty context returns.
      trace::ContextGuard guard(captured);
      TRACE_INFO(kTarget, "task");
      // The step span is declared after the guard, so it closes before the guard restores the
      // context, and it nests under launch_app.
      TRACE_SPAN(step, Level::Debug, kTarget, "step");
      TRACE_DEBUG(kTarget, "task step");
    }
    TRACE_INFO(kTarget, "worker after");
    EXPECT_EQ(trace::current_span(), nullptr);
  });
  worker.join();
  EXPECT_THAT(trace_test::take_lines(),
              ElementsAre(" INFO spawner after\n", " INFO worker before\n", " INFO launch_app{app_id=demo}: task\n",
                          "DEBUG launch_app{app_id=demo}:step: task step\n", " INFO worker after\n"));
}

TEST_F(TraceSpans, ContextGuardRestoresTheThreadsOwnContext) {
  TRACE_SPAN(own, Level::Info, kTarget, "own");
  const auto own_context = trace::current_span();
  {
    // A null guard detaches the thread from its spans for the block, and the thread's own span
    // comes back at exit.
    trace::ContextGuard guard(nullptr);
    TRACE_INFO(kTarget, "detached");
  }
  EXPECT_EQ(trace::current_span(), own_context);
  TRACE_INFO(kTarget, "back");
  EXPECT_THAT(trace_test::take_lines(), ElementsAre(" INFO detached\n", " INFO own: back\n"));
}

TEST_F(TraceSpans, TaskContextGuardKeepsSpansOpenAcrossStepsOnDifferentThreads) {
  trace::SpanRef task_context;
  {
    TRACE_SPAN(spawner, Level::Info, kTarget, "spawner");
    task_context = trace::current_span();
  }
  // The span a step opens lives in the task's state, like a local of a suspended coroutine.
  std::unique_ptr<trace::Span> open_span;
  // Each step runs on a fresh thread under a TaskContextGuard over the same task context, and each
  // thread must end with no current span.
  auto run_step = [&](auto step) {
    std::thread thread([&] {
      {
        trace::TaskContextGuard guard(task_context);
        step();
      }
      EXPECT_EQ(trace::current_span(), nullptr);
      TRACE_INFO(kTarget, "thread after step");
    });
    thread.join();
  };
  run_step([&] {
    // The span is created inside a step but owned by the task's state, so it outlives the step and
    // its thread.
    open_span = std::make_unique<trace::Span>(Level::Info, kTarget, "download", std::vector<trace::Field>{});
    TRACE_INFO(kTarget, "step one");
  });
  // Step two, on another thread, still logs under download, so a span left open by one step is
  // carried to the next.
  run_step([&] { TRACE_INFO(kTarget, "step two"); });
  run_step([&] {
    // Closing the span in the last step leaves only the spawner span in the context.
    open_span.reset();
    TRACE_INFO(kTarget, "step three");
  });
  EXPECT_THAT(trace_test::take_lines(),
              ElementsAre(" INFO spawner:download: step one\n", " INFO thread after step\n",
                          " INFO spawner:download: step two\n", " INFO thread after step\n",
                          " INFO spawner: step three\n", " INFO thread after step\n"));
}

// Six threads each log 200 events inside their own span, for 1200 lines in total.
TEST_F(TraceSpans, ConcurrentThreadsEachSeeOnlyTheirOwnSpans) {
  constexpr int kThreads = 6;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      TRACE_SPAN(span, Level::Info, kTarget, "worker", trace::display("n", t));
      for (int i = 0; i < kEvents; ++i) TRACE_INFO(kTarget, "tick", trace::display("n", t));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = trace_test::take_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    // For " INFO worker{n=3}: tick n=3\n", rfind finds the last '=' and n becomes "3\n"; dropping
    // the newline gives the span's "3", so any line whose span and event numbers differ fails.
    const auto n = line.substr(line.rfind('=') + 1);
    EXPECT_EQ(line, " INFO worker{n=" + n.substr(0, n.size() - 1) + "}: tick n=" + n);
  }
}

TEST_F(TraceSpans, SecondReceiverIsRefused) {
  // The refused install leaves the first receiver and its filter in force.
  EXPECT_EQ(trace::install_receiver(trace::Filter::at(Level::Trace), {}), trace::InstallError::AlreadyInstalled);
  TRACE_DEBUG(kTarget, "still the first receiver");
  EXPECT_THAT(trace_test::take_lines(), ElementsAre("DEBUG still the first receiver\n"));
}

TEST_F(TraceSpans, EnabledFollowsTheInstalledFilter) {
  EXPECT_TRUE(trace::enabled(Level::Trace, kTarget));
  // "quiet::other" takes the "quiet" setting, which blocks Info, while "quiet::x" under
  // "quiet::loud" takes the Info setting of "quiet::loud"; Level::Off is never enabled.
  EXPECT_FALSE(trace::enabled(Level::Info, "quiet::other"));
  EXPECT_TRUE(trace::enabled(Level::Info, "quiet::loud::x"));
  EXPECT_FALSE(trace::enabled(Level::Off, kTarget));
}

}  // namespace
