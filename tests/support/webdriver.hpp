// A small W3C WebDriver client for WebKitWebDriver, enough to start the hub (or another
// framework program) as the "browser", run scripts in its page and take screenshots.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace test_support {

// A loopback port that was free a moment ago, or nothing when none could be had. Another
// process may take it before anyone binds it.
std::optional<int> free_loopback_port();

class WebDriverSession {
 public:
  struct Options {
    std::string display;
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // for the driver and so for the program it starts
    std::filesystem::path output;            // the driver's (and the program's) standard output
  };

  explicit WebDriverSession(const Options& options);
  // Ends the session, then the driver and everything it started (the program included).
  ~WebDriverSession();

  bool ok() const { return !session_id_.empty(); }
  const std::string& failure() const { return failure_; }

  // Runs `body` as an asynchronous script: it receives `done` and must call it once.
  nlohmann::json execute_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // Sends {cmd, args} through the page's script message handler and returns the reply
  // envelope as the page saw it, as JSON text (member order preserved).
  std::string invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // How long a script may run before the driver gives up on it (the driver's default: 30 s).
  bool set_script_timeout(std::chrono::milliseconds limit);
  bool navigate(const std::string& url);
  std::string current_url();
  // The page as PNG bytes.
  std::string screenshot_png();
  // Runs `body` as a synchronous script and returns the reply's value (null on failure).
  nlohmann::json execute(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // Reloads the current page.
  bool refresh();

  // Elements by CSS selector, as the driver's element references.
  std::vector<std::string> find_elements(const std::string& css);
  std::optional<std::string> find_element(const std::string& css);
  // The first element matching `css` whose rendered text is exactly `text`.
  std::optional<std::string> find_element_with_text(const std::string& css, const std::string& text);
  // The first element with this role whose accessible name is exactly `name`, as the web
  // view's accessibility tree gives them (roles "button", "dialog", "tab" and the like);
  // only inside elements matching the CSS selector `within`, when one is given.
  std::optional<std::string> find_by_role(const std::string& role, const std::string& name,
                                          const std::string& within = "");
  // A real pointer click at the element's centre; false when the driver refused it.
  bool click(const std::string& element);
  // Moves the pointer over the element's centre.
  bool hover(const std::string& element);
  // Presses the pointer at the element's centre, moves it by (dx, dy) over a moment, and lets go.
  bool drag_by(const std::string& element, int dx, int dy);
  // Clicks the first element matching `css` (and, when given, showing exactly `text`) as soon
  // as it stands still and takes the click: drawers and dialogs slide and fade in first. The
  // limits here are caps that a passing test never reaches; on a busy machine a page can take
  // seconds to draw what it would draw in a moment.
  bool click_when_ready(const std::string& css, const std::string& text = "",
                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Clicks the first element with this role and accessible name once it stands still and takes
  // the click.
  bool click_role_when_ready(const std::string& role, const std::string& name,
                             std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& within = "");
  // Types into the element once it takes keys.
  bool type_when_ready(const std::string& css, const std::string& keys,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool send_keys(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  std::optional<std::string> attribute(const std::string& element, const std::string& name);

  // The open native alert or confirmation dialog, if any.
  std::optional<std::string> alert_text();
  bool accept_alert();
  bool dismiss_alert();

  // The process id of the program under test: the driver's child that runs the binary.
  std::optional<int> browser_pid() const;

 private:
  // The element's place and size on the page, as the driver sees it now.
  std::optional<nlohmann::json> rect(const std::string& element);
  // Whether a finite animation or transition runs on the element or one around it.
  bool moving_in(const std::string& element);
  // The elements matching `css` whose text, label or labelling element holds `name`: the
  // candidates worth asking the driver about a role and name.
  std::vector<std::string> named_like(const std::string& css, const std::string& name);
  // Clicks what `find` finds once it has stopped moving.
  bool click_once_still(const std::function<std::optional<std::string>()>& find, std::chrono::milliseconds limit);

  // Starts WebKitWebDriver on a loopback port that it, and no other process, listens on.
  bool start_driver(const Options& options);
  bool answers_status();
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      std::chrono::seconds read_limit = std::chrono::seconds(60));

  std::filesystem::path binary_;
  std::unique_ptr<Process> driver_;
  int port_ = 0;
  std::string session_id_;
  std::string failure_;
};

}  // namespace test_support
