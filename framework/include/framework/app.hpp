// The application builder and the handles that command handlers receive: managed state
// looked up by type, plugins registered in order, one invoke handler for the application's
// own commands, and run with the assembled context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/error.hpp"

namespace framework {

namespace acl {
class Authority;
}

// The web view a request came from. Thread-safe; outlives the view itself (operations on a
// view that has gone do nothing).
class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  // The label of the window that holds the view.
  virtual const std::string& window_label() const = 0;
  // The URL of the page the view shows now.
  virtual std::string url() const = 0;
  // Queues a script for the view's page on the main thread, after every script queued
  // before it. False when the view has gone.
  virtual bool eval(std::string script) = 0;
};
using WebviewRef = std::shared_ptr<Webview>;

// A value already serialised as compact JSON text, sent as it stands so that the members of
// records keep their declared order.
struct JsonText {
  std::string text;
};

// Compact JSON of a value; text that is not valid UTF-8 is written with U+FFFD rather than
// failing, so no answer or message is ever lost to a stray byte.
std::string compact_json(const nlohmann::json& value);

// Answers one request exactly once; later answers are ignored. Thread-safe.
class Responder {
 public:
  // `json_text` is the compact JSON of the result (ok) or of the rejection value.
  using Answer = std::function<void(bool ok, std::string json_text)>;
  Responder() = default;
  explicit Responder(Answer answer);

  void resolve(const nlohmann::json& value) { resolve(JsonText{compact_json(value)}); }
  void resolve(JsonText value);
  void reject(const nlohmann::json& error);
  bool answered() const;

 private:
  struct Shared {
    std::atomic<bool> done{false};
    Answer answer;
  };
  std::shared_ptr<Shared> shared_;
};

// One page-to-native call.
struct Request {
  std::string command;
  nlohmann::json args;  // normally a JSON object
  std::optional<std::vector<std::uint8_t>> bytes;  // set when the call sent a raw byte body
  WebviewRef webview;
  Responder responder;
};

class AppHandle;

// A progress channel that the page created and passed as an argument. Messages reach the
// page's one handler in the order sent; when the last copy is released the page is told.
class Channel {
 public:
  Channel(std::uint32_t id, WebviewRef webview);
  std::uint32_t id() const { return state_->id; }
  // False when the message could not be handed to the page (its view has gone).
  bool send(const nlohmann::json& message) const;

 private:
  struct State {
    State(std::uint32_t channel_id, WebviewRef view) : id(channel_id), webview(std::move(view)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();  // tells the page that no message follows
    std::uint32_t id;
    WebviewRef webview;
  };
  std::shared_ptr<State> state_;
};

// A plugin: a named command group ("plugin:<name>|<command>") with an optional set-up.
struct Plugin {
  std::string name;
  std::function<void(AppHandle&)> setup;
  // Handles one of the plugin's commands; `command` is the part after "|". Returns false
  // for a command the plugin does not have, which the framework then refuses.
  std::function<bool(AppHandle&, std::string_view command, Request& request)> invoke;
};

// The application's own commands. Returns false for a name it does not handle (the request
// is then unanswered and the framework refuses it as an unknown command).
using InvokeHandler = std::function<bool(AppHandle&, Request& request)>;

// Everything the framework needs to run, assembled once by the application.
struct Context {
  Config config;
  PackageInfo package_info;
  std::unique_ptr<Assets> assets;
  std::span<const std::uint8_t> default_window_icon;  // straight RGBA
  int default_window_icon_width = 0;
  int default_window_icon_height = 0;
  std::shared_ptr<const acl::Authority> authority;
};

// The running application as handlers see it.
class AppHandle {
 public:
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  const Config& config() const { return context_->config; }
  const PackageInfo& package_info() const { return context_->package_info; }
  const Context& context() const { return *context_; }

  // Queues `job` on the main thread.
  static void run_on_main_thread(std::function<void()> job);

  // Replaces the process with a new run of the same executable and arguments.
  [[noreturn]] void restart() const;

  // Dispatches one request: permission check, then the plugin or the invoke handler.
  void dispatch(Request request);

 private:
  friend class Builder;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_handler_;
  std::shared_ptr<Context> context_;
};

class Builder {
 public:
  Builder() = default;

  // Registers one shared value, found again by its type.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    handle_->managed_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
    return *this;
  }
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(InvokeHandler handler);

  // Builds the windows from the context and runs the event loop on this thread. Returns
  // only when the application cannot be built; when the loop ends, the process ends.
  Error run(Context context);

 private:
  std::shared_ptr<AppHandle> handle_ = std::make_shared<AppHandle>();
};

}  // namespace framework
