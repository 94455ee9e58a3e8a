// The page both benchmark windows show: one loop of page-to-native round trips per row,
// timed in the page, the same for both; only `call` (how one call crosses) differs. Each
// row also asks the native side for its main thread's processor time before and after.
#pragma once

#include <time.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace bridge_bench {

inline constexpr std::size_t kLargeSize = 100 * 1024;

// Rows: request size, answer ("small" or "large"), calls in flight, number of calls.
inline constexpr std::string_view kRows = R"([
  {"label": "small request, small answer", "padding": 0, "answer": "small", "inFlight": 1, "count": 3000},
  {"label": "small request, small answer", "padding": 0, "answer": "small", "inFlight": 100, "count": 10000},
  {"label": "100 KB request, small answer", "padding": 102400, "answer": "small", "inFlight": 1, "count": 400},
  {"label": "100 KB request, small answer", "padding": 102400, "answer": "small", "inFlight": 100, "count": 1000},
  {"label": "small request, 100 KB answer", "padding": 0, "answer": "large", "inFlight": 1, "count": 400},
  {"label": "small request, 100 KB answer", "padding": 0, "answer": "large", "inFlight": 100, "count": 1000}
])";

// The calling thread's processor time in microseconds, as the text the page reads.
inline std::string thread_cpu_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::to_string(now.tv_sec * 1000000LL + now.tv_nsec / 1000);
}

// Rows whose label contains $BRIDGE_BENCH_ONLY (all when unset), as a script string literal.
inline std::string row_filter() {
  const char* only = std::getenv("BRIDGE_BENCH_ONLY");
  std::string literal = "'";
  for (const char* c = only ? only : ""; *c; ++c)
    if (*c != '\'' && *c != '\\') literal += *c;
  return literal + "'";
}

// `call_source` defines `async function call(cmd, args)` returning the command's value;
// `report_source` defines `function report(results)`.
inline std::string page_html(std::string_view call_source, std::string_view report_source) {
  return "<!doctype html><html><head><title>bridge bench</title></head><body><script>\n" + std::string(call_source) +
         "\n" + std::string(report_source) + "\nconst rows = " + std::string(kRows) + ".filter(row => row.label.includes(" +
         row_filter() + "));\nconst largeSize = " +
         std::to_string(kLargeSize) + R"(;
async function timeRow(row) {
  const args = row.padding ? {padding: 'p'.repeat(row.padding)} : {};
  const cmd = row.answer === 'large' ? 'plugin:bench|large' : 'plugin:bench|small';
  const expectedLength = row.answer === 'large' ? largeSize : 5;
  let started = 0, wrong = 0;
  async function worker() {
    while (started < row.count) {
      ++started;
      const value = await call(cmd, args);
      if (typeof value !== 'string' || value.length !== expectedLength) ++wrong;
    }
  }
  for (let i = 0; i < 20; ++i) await call(cmd, args);  // warm-up
  const cpuBefore = Number(await call('plugin:bench|cpu', {}));
  const begin = performance.now();
  await Promise.all(Array.from({length: row.inFlight}, worker));
  const seconds = (performance.now() - begin) / 1000;
  const cpuMicroseconds = Number(await call('plugin:bench|cpu', {})) - cpuBefore;
  return {label: row.label, inFlight: row.inFlight, callsPerSecond: row.count / seconds,
          mainThreadMsPerCall: cpuMicroseconds / 1000 / row.count, wrong};
}
(async () => {
  const results = [];
  try { for (const row of rows) results.push(await timeRow(row)); }
  catch (e) { results.push({error: String(e)}); }
  report(results);
})();
</script></body></html>)";
}

}  // namespace bridge_bench
