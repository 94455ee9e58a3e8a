// Small helpers shared by the asset tests: a temporary folder and file reads and writes.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace assets_test {

// Throw-away folders and whole-file writes come from the unit test support.
using TempDir = test_support::TempFolder;
using test_support::write_file;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& file) {
  const auto bytes = read_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// A test-name-safe form of a path: letters and digits kept, anything else as "_".
inline std::string name_of(std::size_t index, std::string_view text) {
  std::string name = "C" + std::to_string(index) + "_";
  for (const char c : text) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace assets_test
