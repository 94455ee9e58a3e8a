// Windows of a test's private X server found and driven as a user would, through xdotool:
// a window looked up by its title, keys pressed and text typed into the focused one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Xdotool {
 public:
  explicit Xdotool(std::string display) : display_(std::move(display)) {}

  // xdotool's standard output; nothing when it fails (as it does when it finds no window).
  std::optional<std::string> run(std::vector<std::string> args) const;

  // The id of the first visible window titled `title`, once there is one.
  std::optional<std::string> find_window(const std::string& title,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The same window, focused for the keys that follow.
  std::optional<std::string> focus_window(const std::string& title) const;
  // True once no visible window is titled `title`.
  bool window_gone(const std::string& title, std::chrono::milliseconds limit) const;
  // Whether the window `window` (an id) is mapped and viewable.
  bool window_shown(const std::string& window) const;

  // Types `path` into the location bar of the GTK file dialog `dialog` (a window id) and,
  // once the bar holds it, presses Return; typed again while the bar shows something else, as
  // when the keys came before the bar was ready. True once the dialog has gone.
  bool choose_path(const std::string& dialog, const std::filesystem::path& path) const;

  // Presses and releases the right button at (x, y) of the window `window`.
  bool right_click(const std::string& window, int x, int y) const;
  // The mapped override-redirect windows: pop-up menus and tooltips drawn by the toolkit,
  // which no window manager sees and which have no title to look them up by.
  std::vector<std::string> popups() const;
  // A PNG picture of the whole screen, menus included.
  bool save_screen(const std::filesystem::path& png) const;

 private:
  // What the focused text field holds, read by selecting all of it and asking the X server for
  // the primary selection, which a GTK text field takes whenever it has a selection.
  std::optional<std::string> focused_field_text() const;

  std::string display_;
};

}  // namespace test_support
