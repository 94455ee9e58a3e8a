// The files of a built page folder, named as the page asks for them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace embed::tool {

struct DistFile {
  std::string path;               // relative to the folder, with a leading "/": "/assets/a.js"
  std::filesystem::path location;  // where it is on disk
};

// Every regular file below `root`, recursively, sorted by path (byte order).
Outcome<std::vector<DistFile>> list_dist_files(const std::filesystem::path& root);

Outcome<std::vector<unsigned char>> read_file_bytes(const std::filesystem::path& file);

}  // namespace embed::tool
