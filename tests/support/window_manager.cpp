/*
 * Starts openbox on a test's X display and waits until it owns WM_S0, checked through an
 * XConnection that lives only for the duration of start. If openbox exits first or never takes the
 * screen, start fails with its log; the destructor stops the process group.
 */
#include "window_manager.hpp"

#include <signal.h>

#include <chrono>

#include "x_window.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// Long enough for a start on a loaded two-core machine; an exit is reported at once.
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;

}  // namespace

std::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::start(const std::string& display) {
  auto x = XConnection::open(display);
  // The connection is used only for the WM_S0 check and closes when start returns.
  if (!x) return std::unexpected(x.error());
  std::unique_ptr<WindowManager> manager(new WindowManager());
  const auto home = manager->dir_.path();
  const auto output = home / "openbox.log";
  try {
    manager->process_ = std::make_unique<Process>(Process::Options{
        {"openbox", "--sm-disable"},
        {{"DISPLAY", display},
         {"HOME", home.string()},
         {"XDG_CONFIG_HOME", (home / "config").string()},
         {"XDG_CACHE_HOME", (home / "cache").string()},
         {"XDG_DATA_HOME", (home / "data").string()}},
        {"WAYLAND_DISPLAY"},
        output,
        output});
  } catch (const std::exception& error) {
    return std::unexpected("openbox did not start: " + std::string(error.what()));
  }
  // Set inside the check so that, after waiting, an exit can be told apart from a timeout.
  std::optional<int> exited;
  const bool managing = eventually(
      [&] {
        exited = manager->process_->wait_for(0ms);
        return exited || (*x)->selection_owned("WM_S0");
      },
      kStartLimit);
  // Checked before `managing`, which is also true when the check ended because openbox exited.
  if (exited) return std::unexpected("openbox exited (status " + std::to_string(*exited) + "):\n" + read_file(output));
  if (!managing) {
    return std::unexpected("openbox did not manage display " + display + " within " +
                           std::to_string(kStartLimit.count()) + " s:\n" + read_file(output));
  }
  return manager;
}

WindowManager::~WindowManager() {
  // Null when the Process constructor threw and start dropped the manager.
  if (!process_) return;
  // The whole group gets SIGTERM, then up to kStopLimit to exit.
  process_->kill_group(SIGTERM);
  process_->wait_for(kStopLimit);
}

}  // namespace test_support
