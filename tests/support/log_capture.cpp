/*
 * Collects every log line the process writes into one shared list. ensure_log_capture installs a
 * trace receiver once per process, and that receiver appends each line under a mutex.
 * take_log_lines empties the list and trims the lines it took. lines_containing filters a batch
 * that has already been taken.
 */
#include "log_capture.hpp"

#include <cctype>
#include <mutex>
#include <stdexcept>

#include <trace/trace.hpp>

namespace test_support {
namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// "YYYY-MM-DDTHH:MM:SS.ffffffZ ": '#' stands for a digit.
constexpr std::string_view kTimestampShape = "####-##-##T##:##:##.######Z ";

bool starts_with_timestamp(std::string_view line) {
  if (line.size() < kTimestampShape.size()) return false;
  for (std::size_t i = 0; i < kTimestampShape.size(); ++i) {
    const char expected = kTimestampShape[i];
    // '#' accepts any digit, and every other position must match exactly, so a line with a letter
    // where a digit belongs keeps its prefix.
    const bool matches = expected == '#' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == expected;
    if (!matches) return false;
  }
  return true;
}

void strip_timestamp_and_line_breaks(std::string& line) {
  if (starts_with_timestamp(line)) line.erase(0, kTimestampShape.size());
  while (!line.empty() && line.back() == '\n') line.pop_back();
}

}  // namespace

void ensure_log_capture() {
  // The static initialiser runs once even when first calls are concurrent; if it throws, the next
  // call tries again.
  static const bool installed = [] {
    auto error = trace::install_receiver(trace::Filter::at(trace::Level::Trace), {.colors = false},
                                         [](std::string_view line) {
                                           std::lock_guard lock(g_lines_mutex);
                                           g_lines.emplace_back(line);
                                         });
    if (error) throw std::runtime_error("log capture could not be installed");
    return true;
  }();
  (void)installed;
}

std::vector<std::string> take_log_lines() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_lines_mutex);
    // Swapping under the lock leaves the shared list empty, so each line is returned by one call
    // only, and the trimming runs outside the lock.
    lines.swap(g_lines);
  }
  for (auto& line : lines) strip_timestamp_and_line_breaks(line);
  return lines;
}

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace test_support
