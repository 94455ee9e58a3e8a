// The whole embedding step: page folder + icon -> one generated C++ source.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "outcome.hpp"

namespace embed::tool {

struct Options {
  std::filesystem::path dist;    // the built page
  std::filesystem::path icon;    // 32 x 32 PNG
  std::filesystem::path output;  // the C++ source to write
  std::string cpp_namespace;     // where the source defines `embedded_table()`
};

struct Summary {
  std::size_t files = 0;
  std::size_t original_bytes = 0;
  std::size_t stored_bytes = 0;
};

// Writes the source through a temporary file beside it, so that a failed run never
// leaves a half-written source behind.
Outcome<Summary> generate(const Options& options);

}  // namespace embed::tool
