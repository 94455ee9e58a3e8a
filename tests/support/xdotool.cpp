/*
 * Drives a test's X server through command-line tools (xdotool, xwininfo, xclip, ImageMagick's
 * import), each run by capture with DISPLAY set to this object's display. It finds windows by
 * title, sends keys and clicks, reads the focused field and lists pop-ups. Steps that must wait
 * give eventually a probe lambda and a limit. choose_path combines window_shown and
 * focused_field_text to retype a path until the dialog shows it.
 */
#include "xdotool.hpp"

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "process.hpp"

namespace test_support {

std::optional<std::string> Xdotool::run(std::vector<std::string> args) const {
  // args is taken by value, so prepending the program name leaves the caller's vector untouched.
  args.insert(args.begin(), "xdotool");
  return capture(args, {{"DISPLAY", display_}});
}

std::optional<std::string> Xdotool::find_window(const std::string& title, std::chrono::milliseconds limit) const {
  std::optional<std::string> id;
  eventually(
      [&] {
        auto out = run({"search", "--onlyvisible", "--name", title});
        if (!out || out->empty()) return false;
        // xdotool prints one id per line and only the first is kept; with no newline, find gives
        // npos and substr takes everything.
        id = out->substr(0, out->find('\n'));
        return true;
      },
      limit);
  return id;
}

std::optional<std::string> Xdotool::focus_window(const std::string& title) const {
  auto id = find_window(title);
  // The id is returned even if focusing failed.
  if (id) run({"windowfocus", "--sync", *id});
  return id;
}

bool Xdotool::window_gone(const std::string& title, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        auto out = run({"search", "--onlyvisible", "--name", title});
        // A failed run counts as gone, since a search that finds nothing fails.
        return !out || out->empty();
      },
      limit);
}

bool Xdotool::window_shown(const std::string& window) const {
  auto info = capture({"xwininfo", "-id", window}, {{"DISPLAY", display_}});
  return info && info->find("Map State: IsViewable") != std::string::npos;
}

std::optional<std::string> Xdotool::focused_field_text() const {
  if (!run({"key", "--clearmodifiers", "ctrl+a"})) return std::nullopt;
  // timeout ends xclip after 10 seconds so a read that never completes cannot stall the test.
  return capture({"timeout", "10", "xclip", "-o", "-selection", "primary"}, {{"DISPLAY", display_}});
}

bool Xdotool::choose_path(const std::string& dialog, const std::filesystem::path& path) const {
  // Keys that come before the dialog has made its location bar go to its file list instead.
  const bool typed = eventually(
      [&] {
        if (!window_shown(dialog)) return false;
        // Each try refocuses and reselects the bar's content, so the path replaces whatever an
        // earlier try left there.
        run({"windowfocus", "--sync", dialog});
        run({"key", "--clearmodifiers", "ctrl+l"});
        run({"key", "--clearmodifiers", "ctrl+a"});
        run({"type", "--delay", "30", path.string()});
        // The location bar may complete the name after the typed text; the typed text is what counts.
        const auto shown = focused_field_text();
        return shown && shown->starts_with(path.string());
      },
      std::chrono::seconds(60));
  if (!typed) return false;
  run({"key", "Return"});
  return eventually([&] { return !window_shown(dialog); }, std::chrono::seconds(30));
}

bool Xdotool::right_click(const std::string& window, int x, int y) const {
  return run({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y), "click", "3"})
      .has_value();
}

std::vector<std::string> Xdotool::popups() const {
  const std::map<std::string, std::string> env = {{"DISPLAY", display_}};
  std::vector<std::string> found;
  auto tree = capture({"xwininfo", "-root", "-children"}, env);
  if (!tree) return found;
  // Matches the indented child lines of the tree listing and captures the hex id before the next
  // space.
  static const std::regex child(R"(^\s+(0x[0-9a-f]+) )");
  std::istringstream lines(*tree);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, child)) continue;
    auto info = capture({"xwininfo", "-id", match[1].str()}, env);
    if (info && info->find("Map State: IsViewable") != std::string::npos &&
        info->find("Override Redirect State: yes") != std::string::npos) {
      found.push_back(match[1].str());
    }
  }
  return found;
}

bool Xdotool::save_screen(const std::filesystem::path& png) const {
  return capture({"import", "-window", "root", png.string()}, {{"DISPLAY", display_}}).has_value();
}

}  // namespace test_support
