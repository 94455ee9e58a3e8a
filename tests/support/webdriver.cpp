#include "webdriver.hpp"

#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

namespace test_support {

std::optional<int> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound || address.sin_port == 0) return std::nullopt;
  return ntohs(address.sin_port);
}

namespace {

using namespace std::chrono_literals;

// The inodes of the sockets listening on `port` (any address, IPv4 or IPv6), from the
// kernel's tables of this network namespace.
std::set<std::string> listening_socket_inodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream lines(proc_file(::getpid(), table));
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The inodes of the sockets process `pid` holds open.
std::set<std::string> socket_inodes_of(int pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (std::filesystem::directory_iterator at("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && at != end; at.increment(error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(at->path(), link_error).string();
    if (!link_error && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Who is listening on the port handed to the driver.
enum class PortHolder { Nobody, TheDriver, AnotherProcess };

PortHolder holder_of(int port, int driver_pid) {
  const auto listening = listening_socket_inodes(port);
  if (listening.empty()) return PortHolder::Nobody;
  const auto owned = socket_inodes_of(driver_pid);
  for (const auto& inode : listening) {
    if (!owned.contains(inode)) return PortHolder::AnotherProcess;
  }
  return PortHolder::TheDriver;
}

// The key under which W3C WebDriver returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

bool succeeded(const nlohmann::json& reply) {
  return reply.contains("value") && !(reply["value"].is_object() && reply["value"].contains("error"));
}

// The element references in a list the driver returned, in its order.
std::vector<std::string> element_references(const nlohmann::json& list) {
  std::vector<std::string> found;
  if (!list.is_array()) return found;
  for (const auto& element : list) {
    if (element.is_object() && element.contains(kElementKey)) found.push_back(element[kElementKey].get<std::string>());
  }
  return found;
}

// One mouse's input: the given pointer steps, as the driver's actions request takes them.
nlohmann::json mouse_actions(const nlohmann::json& steps) {
  const nlohmann::json mouse = {
      {"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
  return {{"actions", nlohmann::json::array({mouse})}};
}

// A pointer move onto the element's centre.
nlohmann::json move_onto(const std::string& element) {
  return {{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, element}}}, {"x", 0}, {"y", 0}};
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : text) {
    auto index = alphabet.find(c);
    if (index == std::string::npos) continue;
    value = (value << 6) + static_cast<int>(index);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

WebDriverSession::WebDriverSession(const Options& options) {
  std::error_code error;
  binary_ = std::filesystem::canonical(options.binary, error);
  if (!start_driver(options)) return;
  nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", options.binary}, {"args", options.args}}}}}}}};
  auto reply = call("POST", "/session", capabilities);
  if (reply.contains("value") && reply["value"].contains("sessionId")) {
    session_id_ = reply["value"]["sessionId"].get<std::string>();
  } else {
    failure_ = "no session: " + reply.dump();
  }
}

// The port is only known to be free until it is closed here: a driver started beside this
// one may take it first. A driver that finds it taken exits; one that answers on it must be
// the process started here, or requests would reach (and sessions be made in) another
// test's driver. So the port counts only once the listening socket on it belongs to this
// driver, and a port lost to another process is given up for a new one.
bool WebDriverSession::start_driver(const Options& options) {
  constexpr int kAttempts = 5;
  auto env = options.env;
  env["DISPLAY"] = options.display;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto port = free_loopback_port();
    if (!port) {
      failure_ = "no free loopback port for WebKitWebDriver";
      continue;
    }
    driver_ = std::make_unique<Process>(Process::Options{
        {"WebKitWebDriver", "--port=" + std::to_string(*port)}, env, {"WAYLAND_DISPLAY"}, options.output, {}});
    PortHolder holder = PortHolder::Nobody;
    const bool settled = eventually(
        [&] {
          holder = holder_of(*port, driver_->pid());
          return holder != PortHolder::Nobody || driver_->wait_for(std::chrono::milliseconds(0));
        },
        60s);
    if (holder == PortHolder::TheDriver) {
      port_ = *port;
      return answers_status();
    }
    if (!settled) {
      failure_ = "WebKitWebDriver did not start";
      return false;
    }
    failure_ = holder == PortHolder::AnotherProcess
                   ? "port " + std::to_string(*port) + " was taken by another process than WebKitWebDriver"
                   : "WebKitWebDriver could not listen on port " + std::to_string(*port);
    driver_.reset();
  }
  failure_ += " (" + std::to_string(kAttempts) + " attempts)";
  return false;
}

// The driver listens before it serves: its first answer is awaited.
bool WebDriverSession::answers_status() {
  const bool answered = eventually(
      [&] {
        httplib::Client client("127.0.0.1", port_);
        return static_cast<bool>(client.Get("/status"));
      },
      60s);
  if (!answered) failure_ = "WebKitWebDriver did not answer on port " + std::to_string(port_);
  return answered;
}

WebDriverSession::~WebDriverSession() {
  // A program that no longer answers must not hold the test up for long: the driver and
  // everything below it are killed next in any case.
  if (!session_id_.empty()) call("DELETE", "/session/" + session_id_, nullptr, 5s);
}

std::optional<int> WebDriverSession::browser_pid() const {
  if (!driver_ || binary_.empty()) return std::nullopt;
  for (int pid : children_of(driver_->pid())) {
    if (executable_of(pid) == binary_) return pid;
  }
  return std::nullopt;
}

nlohmann::json WebDriverSession::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                      std::chrono::seconds read_limit) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(static_cast<time_t>(read_limit.count()), 0);
  httplib::Result result = method == "GET"      ? client.Get(path)
                           : method == "DELETE" ? client.Delete(path)
                                                : client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!result) return nlohmann::json{{"transport_error", httplib::to_string(result.error())}};
  auto parsed = nlohmann::json::parse(result->body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json{{"raw", result->body}} : parsed;
}

nlohmann::json WebDriverSession::execute_async(const std::string& body, const nlohmann::json& args) {
  std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  // Longer than any script limit a test sets, so the driver's own time-out is what ends a script.
  return call("POST", "/session/" + session_id_ + "/execute/async", {{"script", script}, {"args", args}},
              std::chrono::seconds(180));
}

std::string WebDriverSession::invoke(const std::string& cmd, const nlohmann::json& args) {
  auto reply = execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: arguments[0], args: arguments[1]})
      .then(r => done(r), e => done(JSON.stringify({threw: String(e)})));)",
                             nlohmann::json::array({cmd, args}));
  if (reply.contains("value") && reply["value"].is_string()) return reply["value"].get<std::string>();
  return reply.dump();
}

bool WebDriverSession::set_script_timeout(std::chrono::milliseconds limit) {
  auto reply = call("POST", "/session/" + session_id_ + "/timeouts", {{"script", limit.count()}});
  return reply.contains("value") && reply["value"].is_null();
}

bool WebDriverSession::navigate(const std::string& url) {
  auto reply = call("POST", "/session/" + session_id_ + "/url", {{"url", url}});
  return reply.contains("value") && reply["value"].is_null();
}

std::string WebDriverSession::current_url() {
  auto reply = call("GET", "/session/" + session_id_ + "/url");
  return reply.contains("value") && reply["value"].is_string() ? reply["value"].get<std::string>() : reply.dump();
}

std::string WebDriverSession::screenshot_png() {
  auto reply = call("GET", "/session/" + session_id_ + "/screenshot");
  if (!reply.contains("value") || !reply["value"].is_string()) return {};
  return base64_decode(reply["value"].get<std::string>());
}

nlohmann::json WebDriverSession::execute(const std::string& body, const nlohmann::json& args) {
  auto reply = call("POST", "/session/" + session_id_ + "/execute/sync", {{"script", body}, {"args", args}});
  return succeeded(reply) ? reply["value"] : nlohmann::json();
}

bool WebDriverSession::refresh() {
  return succeeded(call("POST", "/session/" + session_id_ + "/refresh"));
}

std::vector<std::string> WebDriverSession::find_elements(const std::string& css) {
  auto reply = call("POST", "/session/" + session_id_ + "/elements", {{"using", "css selector"}, {"value", css}});
  return succeeded(reply) ? element_references(reply["value"]) : std::vector<std::string>{};
}

std::optional<std::string> WebDriverSession::find_element(const std::string& css) {
  auto found = find_elements(css);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<std::string> WebDriverSession::find_element_with_text(const std::string& css, const std::string& wanted) {
  for (const auto& element : find_elements(css)) {
    if (text(element) == wanted) return element;
  }
  return std::nullopt;
}

std::vector<std::string> WebDriverSession::named_like(const std::string& css, const std::string& name) {
  // The driver answers a role or a name one element and one call at a time, which on a loaded
  // machine takes long enough for a wait to run out while it asks about every button of a
  // drawer before the dialog's. The page narrows the candidates first, in one call, to those
  // whose text, label or labelling element holds the name; the driver then decides.
  const auto reply = execute(R"(
      const [css, name] = arguments;
      const flat = (text) => (text ?? "").replace(/\s+/g, " ").trim();
      const roughName = (element) => {
        const label = element.getAttribute("aria-label");
        if (label) return flat(label);
        const by = element.getAttribute("aria-labelledby");
        if (by) return flat(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent).join(" "));
        return flat([element.textContent, element.getAttribute("title"), element.value].join(" "));
      };
      return [...document.querySelectorAll(css)].filter((element) => roughName(element).includes(name));)",
                             nlohmann::json::array({css, name}));
  return element_references(reply);
}

std::optional<std::string> WebDriverSession::find_by_role(const std::string& role, const std::string& name,
                                                         const std::string& within) {
  // Candidates by markup first, so that the driver is asked about few elements.
  const std::vector<std::string> markup = role == "button"   ? std::vector<std::string>{"button", "[role=\"button\"]"}
                                          : role == "dialog" ? std::vector<std::string>{"dialog", "[role=\"dialog\"]"}
                                                             : std::vector<std::string>{"[role=\"" + role + "\"]"};
  std::string css;
  for (const auto& kind : markup) css += (css.empty() ? "" : ", ") + (within.empty() ? kind : within + " " + kind);
  const std::string at = "/session/" + session_id_ + "/element/";
  for (const auto& element : named_like(css, name)) {
    auto computed_role = call("GET", at + element + "/computedrole");
    auto label = call("GET", at + element + "/computedlabel");
    if (succeeded(computed_role) && computed_role["value"] == role && succeeded(label) && label["value"] == name) {
      return element;
    }
  }
  return std::nullopt;
}

bool WebDriverSession::hover(const std::string& element) {
  const auto steps = nlohmann::json::array({move_onto(element)});
  return succeeded(call("POST", "/session/" + session_id_ + "/actions", mouse_actions(steps)));
}

bool WebDriverSession::drag_by(const std::string& element, int dx, int dy) {
  const nlohmann::json steps = nlohmann::json::array({
      move_onto(element),
      {{"type", "pointerDown"}, {"button", 0}},
      {{"type", "pointerMove"}, {"duration", 300}, {"origin", "pointer"}, {"x", dx}, {"y", dy}},
      {{"type", "pointerUp"}, {"button", 0}},
  });
  const auto reply = call("POST", "/session/" + session_id_ + "/actions", mouse_actions(steps));
  if (succeeded(reply)) return true;
  failure_ = "the driver refused the drag: " + reply.dump().substr(0, 400);
  return false;
}

bool WebDriverSession::click(const std::string& element) {
  const auto reply = call("POST", "/session/" + session_id_ + "/element/" + element + "/click");
  if (succeeded(reply)) return true;
  failure_ = "the driver refused the click: " + reply.dump().substr(0, 400);
  return false;
}

std::optional<nlohmann::json> WebDriverSession::rect(const std::string& element) {
  auto reply = call("GET", "/session/" + session_id_ + "/element/" + element + "/rect");
  if (!succeeded(reply)) return std::nullopt;
  return reply["value"];
}

bool WebDriverSession::moving_in(const std::string& element) {
  // A finite animation or transition running on the element or around it (a drawer sliding
  // in, a dialog zooming open); endless ones, such as a glowing edge, never settle. Asked in
  // the page's next frame: between frames the layout holds what the last frame drew, so an
  // animation that ran out since then still stands where that frame left it, mid-way, while
  // it already reads as finished. On a loaded machine frames come a few hundred ms apart, and
  // a click aimed there would land in the next frame's layout, on something else.
  const auto reply = execute_async(R"(
    const around = arguments[0];
    requestAnimationFrame(() => {
      for (let at = around; at; at = at.parentElement) {
        for (const animation of at.getAnimations()) {
          if (animation.playState === "running" && animation.effect?.getTiming().iterations !== Infinity) return done(true);
        }
      }
      done(false);
    });
    // A page that draws no frame is not known to stand still.
    setTimeout(() => done(true), 2000);)",
                                   nlohmann::json::array({{{kElementKey, element}}}));
  return !succeeded(reply) || reply["value"] != false;
}

bool WebDriverSession::click_once_still(const std::function<std::optional<std::string>()>& find,
                                        std::chrono::milliseconds limit) {
  // A control that is still sliding in (a drawer or a dialog opening) would take the click
  // where it was when the driver measured it, not where it is, and a click beside a dialog
  // closes it: click only once nothing around it is moving and two looks in a row find it in
  // the same place. Some controls never stand still by this measure (WebKit sometimes leaves
  // a finished opening animation reported as running, and a glowing edge can nudge a rect by
  // a fraction of a pixel), so after a few seconds the control is clicked as it is.
  const auto stillness_waited_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::optional<nlohmann::json> last_seen;
  std::string last_problem = "never looked";
  int looks = 0;
  const bool clicked = eventually(
      [&] {
        ++looks;
        auto element = find();
        if (!element) {
          last_problem = "not found";
          return false;
        }
        if (std::chrono::steady_clock::now() < stillness_waited_until) {
          auto seen = rect(*element);
          const bool still = seen && last_seen && *seen == *last_seen && !moving_in(*element);
          last_seen = seen;
          if (!still) {
            last_problem = "still moving";
            return false;
          }
        }
        if (click(*element)) return true;
        last_problem = failure_;
        return false;
      },
      limit);
  // Said on the test's output: a wait that ran out says nothing else of why.
  if (!clicked) {
    std::fprintf(stderr, "gave up clicking after %lld ms and %d looks: %s\n", static_cast<long long>(limit.count()), looks,
                 last_problem.c_str());
  }
  return clicked;
}

bool WebDriverSession::click_when_ready(const std::string& css, const std::string& wanted,
                                        std::chrono::milliseconds limit) {
  return click_once_still([&] { return wanted.empty() ? find_element(css) : find_element_with_text(css, wanted); },
                          limit);
}

bool WebDriverSession::click_role_when_ready(const std::string& role, const std::string& name,
                                             std::chrono::milliseconds limit, const std::string& within) {
  return click_once_still([&] { return find_by_role(role, name, within); }, limit);
}

bool WebDriverSession::type_when_ready(const std::string& css, const std::string& keys, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto element = find_element(css);
        return element && send_keys(*element, keys);
      },
      limit);
}

bool WebDriverSession::send_keys(const std::string& element, const std::string& keys) {
  return succeeded(call("POST", "/session/" + session_id_ + "/element/" + element + "/value", {{"text", keys}}));
}

std::string WebDriverSession::text(const std::string& element) {
  auto reply = call("GET", "/session/" + session_id_ + "/element/" + element + "/text");
  return succeeded(reply) && reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
}

std::optional<std::string> WebDriverSession::attribute(const std::string& element, const std::string& name) {
  auto reply = call("GET", "/session/" + session_id_ + "/element/" + element + "/attribute/" + name);
  if (!succeeded(reply) || !reply["value"].is_string()) return std::nullopt;
  return reply["value"].get<std::string>();
}

std::optional<std::string> WebDriverSession::alert_text() {
  auto reply = call("GET", "/session/" + session_id_ + "/alert/text");
  if (!succeeded(reply) || !reply["value"].is_string()) return std::nullopt;
  return reply["value"].get<std::string>();
}

bool WebDriverSession::accept_alert() {
  return succeeded(call("POST", "/session/" + session_id_ + "/alert/accept"));
}

bool WebDriverSession::dismiss_alert() {
  return succeeded(call("POST", "/session/" + session_id_ + "/alert/dismiss"));
}

}  // namespace test_support
