#include "xdotool.hpp"

#include <thread>

#include "process.hpp"

namespace test_support {

std::optional<std::string> Xdotool::run(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  return capture(args, {{"DISPLAY", display_}});
}

std::optional<std::string> Xdotool::find_window(const std::string& title, std::chrono::milliseconds limit) const {
  std::optional<std::string> id;
  eventually(
      [&] {
        auto out = run({"search", "--onlyvisible", "--name", title});
        if (!out || out->empty()) return false;
        id = out->substr(0, out->find('\n'));
        return true;
      },
      limit);
  return id;
}

std::optional<std::string> Xdotool::focus_window(const std::string& title) const {
  auto id = find_window(title);
  if (id) run({"windowfocus", "--sync", *id});
  return id;
}

bool Xdotool::window_gone(const std::string& title, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        auto out = run({"search", "--onlyvisible", "--name", title});
        return !out || out->empty();
      },
      limit);
}

void Xdotool::choose_path(const std::filesystem::path& path) const {
  run({"key", "--clearmodifiers", "ctrl+l"});
  run({"type", "--delay", "30", path.string()});
  // The location bar may complete the name; the typed text is what counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run({"key", "Return"});
}

}  // namespace test_support
