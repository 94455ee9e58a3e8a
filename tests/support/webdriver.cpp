#include "webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The key under which W3C WebDriver returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

bool succeeded(const nlohmann::json& reply) {
  return reply.contains("value") && !(reply["value"].is_object() && reply["value"].contains("error"));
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
  port_ = free_loopback_port();
  auto env = options.env;
  env["DISPLAY"] = options.display;
  driver_ = std::make_unique<Process>(Process::Options{
      {"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, {"WAYLAND_DISPLAY"}, options.output, {}});
  bool listening = eventually(
      [&] {
        httplib::Client client("127.0.0.1", port_);
        return static_cast<bool>(client.Get("/status"));
      },
      20s);
  if (!listening) {
    failure_ = "WebKitWebDriver did not start";
    return;
  }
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
  std::vector<std::string> found;
  if (!succeeded(reply) || !reply["value"].is_array()) return found;
  for (const auto& element : reply["value"]) {
    if (element.contains(kElementKey)) found.push_back(element[kElementKey].get<std::string>());
  }
  return found;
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

bool WebDriverSession::click(const std::string& element) {
  return succeeded(call("POST", "/session/" + session_id_ + "/element/" + element + "/click"));
}

bool WebDriverSession::click_when_ready(const std::string& css, const std::string& wanted,
                                        std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto element = wanted.empty() ? find_element(css) : find_element_with_text(css, wanted);
        return element && click(*element);
      },
      limit);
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
