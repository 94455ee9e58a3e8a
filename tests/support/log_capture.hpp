// A log receiver for tests that keeps every line written in the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Installs (once per process) a receiver that lets every level through and keeps the lines
// without colours.
void ensure_log_capture();
// The lines written since the last call, without their timestamps and line breaks.
std::vector<std::string> take_log_lines();
// The lines that contain `text`.
std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text);

}  // namespace test_support
