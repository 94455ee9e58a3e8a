// Shared helpers of the install-state store tests: throw-away data folders, file helpers and
// a log receiver that keeps the lines (the common ones come from the unit test support).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "files.hpp"
#include "log_capture.hpp"

namespace state_test {

// TempFolder (standing in for the user's data folder), read_file, write_file and the log
// capture, under this namespace's name.
using namespace test_support;

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace state_test
