// A window manager (openbox) on a test's private X server, as on a user's desktop: it frames,
// places and focuses the windows there.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "process.hpp"

namespace test_support {

class WindowManager {
 public:
  // Starts openbox on `display` with a configuration and cache folder of its own, and returns
  // once it manages the screen (it owns the selection WM_S0). Fails with its output when it
  // exits or does not take the screen within seconds.
  static std::expected<std::unique_ptr<WindowManager>, std::string> start(const std::string& display);

  ~WindowManager();

 private:
  WindowManager() = default;

  TempDir dir_;  // its home, configuration, cache and output
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
