// What logging costs where it is not written (the default "warn" filter) against an
// event that is formatted and handed to a sink that discards it.
#include <string>

#include <benchmark/benchmark.h>

#include <trace/trace.hpp>

namespace {

// One target for every event and span here, so all of them meet the same filter rule.
constexpr const char* kTarget = "tervalune_solmere_hub::operations::install";

// Info is below the "warn" filter installed in main, so this measures only the cost of the level
// test for an event that is dropped.
void BM_InfoEventFilteredOut(benchmark::State& state) {
  const std::string app_id = "demo-app";
  for (auto _ : state) {
    TRACE_INFO(kTarget, "Resolving release", trace::display("app_id", app_id), trace::display("attempt", 3));
  }
}
BENCHMARK(BM_InfoEventFilteredOut);

void BM_InfoSpanFilteredOut(benchmark::State& state) {
  const std::string app_id = "demo-app";
  for (auto _ : state) {
    // The span's level is also below the filter; is_enabled is passed to DoNotOptimize so that the
    // span and its test are not optimized away.
    TRACE_SPAN(span, trace::Level::Info, kTarget, "install_or_update", trace::display("app_id", app_id));
    benchmark::DoNotOptimize(span.is_enabled());
  }
}
BENCHMARK(BM_InfoSpanFilteredOut);

// Warn passes the filter, so each event is formatted and handed to the line sink set up in main.
void BM_WarnEventIntoNullSink(benchmark::State& state) {
  const std::string app_id = "demo-app";
  for (auto _ : state) {
    TRACE_WARN(kTarget, "Resolving release", trace::display("app_id", app_id), trace::display("attempt", 3));
  }
}
BENCHMARK(BM_WarnEventIntoNullSink);

void BM_WarnEventInsideSpansIntoNullSink(benchmark::State& state) {
  // Spans are created directly so that they exist although the filter is at "warn".
  auto outer = std::make_shared<trace::SpanData>(trace::Level::Info, kTarget, "install_or_update",
                                                 std::vector<trace::Field>{trace::display("app_id", "demo-app")},
                                                 nullptr);
  auto inner = std::make_shared<trace::SpanData>(trace::Level::Debug, kTarget, "download",
                                                 std::vector<trace::Field>{}, outer);
  // The guard keeps the inner span, with the outer one as its parent, as the current context while
  // it lives, so each event in the loop is emitted inside both spans.
  trace::ContextGuard guard(inner);
  for (auto _ : state) {
    TRACE_WARN(kTarget, "Resolving release", trace::display("attempt", 3));
  }
}
BENCHMARK(BM_WarnEventInsideSpansIntoNullSink);

}  // namespace

int main(int argc, char** argv) {
  // A true result from install_receiver ends the program with 1 before any benchmark runs. Colours
  // are on, so formatting includes them, and the sink touches each line so that its production is
  // not optimized away.
  if (trace::install_receiver(*trace::Filter::parse("warn"), {.colors = true}, [](std::string_view line) {
        benchmark::DoNotOptimize(line.data());
      })) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
