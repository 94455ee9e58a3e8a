#include "test_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <trace/trace.hpp>

namespace state_test {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hub-state-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
}  // namespace

void ensure_log_capture() {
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
    lines.swap(g_lines);
  }
  for (auto& line : lines) {
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ " and the line feed at the end.
    if (line.size() > 28) line.erase(0, 28);
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace state_test
