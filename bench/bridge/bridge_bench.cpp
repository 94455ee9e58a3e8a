// Page-to-native round trips through our framework's bridge beside the same round trips
// through a bare WebKit handler in a minimal window, run in turns in one run, printed side by
// side. Needs a display: run it under `xvfb-run -a`. Argument: the number of rounds (3).
// BRIDGE_BENCH_ONLY=<text> runs only the rows whose label contains the text.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "private_home.hpp"

namespace {

struct Row {
  std::string label;
  int in_flight = 0;
  std::vector<double> calls_per_second;  // one per round
  std::vector<double> main_thread_ms;    // processor time of the native main thread per call
};

// Runs one window program to its end and returns the results its page reported.
std::expected<nlohmann::json, std::string> run_window(const std::string& program) {
  FILE* pipe = ::popen(program.c_str(), "r");
  if (!pipe) return std::unexpected("cannot start " + program);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  auto line_start = out.rfind('[');
  if (status != 0 || line_start == std::string::npos)
    return std::unexpected(fmt::format("{} ended with status {} and no results", program, status));
  auto results = nlohmann::json::parse(out.substr(line_start), nullptr, false);
  if (results.is_discarded() || !results.is_array()) return std::unexpected(program + " reported: " + out);
  return results;
}

std::expected<void, std::string> add_round(std::vector<Row>& rows, const nlohmann::json& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& result = results[i];
    if (result.contains("error")) return std::unexpected(result["error"].dump());
    if (result.value("wrong", 0) != 0) return std::unexpected(fmt::format("wrong answers in row {}", i));
    if (rows.size() <= i) rows.push_back({result["label"], result["inFlight"], {}, {}});
    rows[i].calls_per_second.push_back(result["callsPerSecond"]);
    rows[i].main_thread_ms.push_back(result["mainThreadMsPerCall"]);
  }
  return {};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto home = bench::private_home("bridge-bench");
  std::vector<Row> bare_rows, hub_rows;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first so that neither always runs on a warmer machine.
    const bool bare_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare = (turn == 0) == bare_first;
      auto results = run_window(bare ? BARE_WINDOW : HUB_WINDOW);
      auto added = results ? add_round(bare ? bare_rows : hub_rows, *results)
                           : std::expected<void, std::string>(std::unexpected(results.error()));
      if (!added) {
        std::fprintf(stderr, "%s: %s\n", bare ? "bare window" : "framework window", added.error().c_str());
        return 1;
      }
    }
  }
  std::filesystem::remove_all(home);
  fmt::print("{:<30} {:>6} {:>12} {:>12} {:>6} {:>12} {:>12}\n", "round trip", "flight", "bare calls/s",
             "hub calls/s", "ratio", "bare main ms", "hub main ms");
  for (std::size_t i = 0; i < std::min(bare_rows.size(), hub_rows.size()); ++i) {
    const double bare = median(bare_rows[i].calls_per_second), hub = median(hub_rows[i].calls_per_second);
    fmt::print("{:<30} {:>6} {:>12.0f} {:>12.0f} {:>5.2f}x {:>12.3f} {:>12.3f}\n", bare_rows[i].label,
               bare_rows[i].in_flight, bare, hub, hub / bare, median(bare_rows[i].main_thread_ms),
               median(hub_rows[i].main_thread_ms));
  }
  fmt::print("(main ms: processor time of the native main thread per call)\n");
  fmt::print("(median of {} interleaved rounds)\n", rounds);
  return 0;
}
