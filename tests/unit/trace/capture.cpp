/*
 * Collects trace output in memory instead of printing it. One receiver is installed once per
 * process, and it appends each line under a mutex. take_lines swaps out everything gathered so
 * far, checks that each line starts with a timestamp, and strips that prefix so tests can compare
 * fixed text.
 */
#include "capture.hpp"

#include <mutex>
#include <regex>
#include <stdexcept>

#include <trace/trace.hpp>

namespace trace_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

}  // namespace

void ensure_capture_installed() {
  // A function-local static runs the installation once, even across threads; if installing fails,
  // the first caller gets the exception.
  static const bool installed = [] {
    auto error = trace::install_receiver(*trace::Filter::parse(kCaptureFilter), {.colors = false},
                                         [](std::string_view line) {
                                           std::lock_guard lock(g_mutex);
                                           g_lines.emplace_back(line);
                                         });
    if (error) throw std::runtime_error("capture receiver could not be installed");
    return true;
  }();
  (void)installed;
}

std::vector<std::string> take_lines() {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_mutex);
    lines.swap(g_lines);
  }
  for (auto& line : lines) {
    if (!std::regex_search(line, stamp)) throw std::runtime_error("line without timestamp: " + line);
    // The 27-character timestamp the regex matched plus its trailing space.
    line.erase(0, 28);
  }
  return lines;
}

}  // namespace trace_test
