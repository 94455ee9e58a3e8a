// A receiver for this test binary that keeps the lines instead of printing them.
#pragma once

#include <string>
#include <vector>

namespace trace_test {

// Filter of the capture receiver: everything, except that the target "quiet" only lets
// WARN and ERROR through and "quiet::loud" up to INFO.
inline constexpr const char* kCaptureFilter = "trace,quiet=warn,quiet::loud=info";

// Installs the capture receiver on first use (without colours).
void ensure_capture_installed();

// The lines written since the last call, each without its timestamp and the space after it.
std::vector<std::string> take_lines();

}  // namespace trace_test
