// The application builder and the handles that command handlers receive: managed state
// looked up by type, plugins registered in order, one invoke handler for the application's
// own commands, and run with the assembled context.
//
// Threads. Builder::run makes its thread the main thread and runs the GTK main loop on it.
// Everything the loop delivers runs there: plugin set-up hooks, plugin command handlers,
// the invoke handler, and jobs queued with AppHandle::run_on_main_thread. These must return
// quickly and must never block (no network or disk waits, no Runtime::block_on, no waiting
// for a task): a command with slow work copies what it needs from its Request into a task
// (runtime::Runtime::spawn) and answers from there. Responder, Channel and Webview may be
// used from any thread. The AppHandle& given to set-up hooks and handlers lives until the
// process ends, so a detached task may keep the reference.
//
// Faults. An exception that escapes a handler, a task or a main-thread job stops at the
// framework's barrier: it is logged (ERROR), and the request it concerned is rejected. A
// request whose every copy is released without an answer rejects the page's call, so no
// promise in the page stays pending forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// Why a script or a channel message could not be handed to a view's page.
struct WebviewError {
  // "the web view `<label>` has gone"; for a channel message "channel <id> has no web view",
  // or "failed to send on channel <id>: " and the view's text.
  std::string message;
};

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
  // before it. Scripts queued close together may be run in one evaluation, each in a block
  // of its own, so an exception in one does not stop the next. Fails when the view has gone.
  virtual std::expected<void, WebviewError> eval(std::string script) = 0;
};
using WebviewRef = std::shared_ptr<Webview>;

// A point and an extent inside a window, in logical pixels (the toolkit's own units, before
// the monitor's scale factor).
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A web view to put into an existing window, over the window's own page. The label must be
// unique among all the application's web views; `url` is shown as it is (an outside address
// or the embedded page's). Every setting not named here is the framework's default.
struct ChildWebview {
  std::string label;
  std::string url;
  LogicalPosition position;
  LogicalSize size;
};

// A value already serialised as compact JSON text, sent as it stands so that the members of
// records keep their declared order.
struct JsonText {
  std::string text;
};

// Compact JSON of a value; text that is not valid UTF-8 is written with U+FFFD rather than
// failing, so no answer or message is ever lost to a stray byte.
std::string compact_json(const nlohmann::json& value);

// Answers one request exactly once; later answers are ignored. Thread-safe. Copies share
// the answer: when the last copy goes away unanswered (a handler or task that forgot, or one
// that threw), the request is rejected with kUnansweredText.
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

  static constexpr std::string_view kUnansweredText = "the command ended without an answer";

 private:
  struct Shared {
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    explicit Shared(Answer answer_to) : answer(std::move(answer_to)) {}
    ~Shared();  // rejects a request that was never answered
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
// page's one handler in the order sent (several sent close together arrive in one script
// evaluation); when the last copy is released the page is told, after the last message.
// Thread-safe.
class Channel {
 public:
  Channel(std::uint32_t id, WebviewRef webview);
  std::uint32_t id() const { return state_->id; }
  // Fails when the message could not be handed to the page (its view has gone).
  std::expected<void, WebviewError> send(const nlohmann::json& message) const;
  // The same for a message already written as compact JSON, so that the members of a record
  // reach the page in their declared order.
  std::expected<void, WebviewError> send_compact(const JsonText& message) const;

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

// A plugin: a named command group ("plugin:<name>|<command>") with an optional set-up. Both
// run on the main thread and must not block.
struct Plugin {
  std::string name;
  std::function<void(AppHandle&)> setup;
  // Handles one of the plugin's commands; `command` is the part after "|". Returns false
  // for a command the plugin does not have, which the framework then refuses.
  std::function<bool(AppHandle&, std::string_view command, Request& request)> invoke;
};

// The application's own commands, run on the main thread; must not block. Returns false for
// a name it does not handle (the request is then unanswered and the framework refuses it as
// an unknown command).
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

// The running application as handlers see it. Lives until the process ends.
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

  // Queues `job` on the main thread; returns at once.
  static void run_on_main_thread(std::function<void()> job);

  // Runs `job` on the main thread and waits for its result: for a worker thread that needs
  // something only the main thread may do (a dialog, a window). On the main thread itself
  // `job` runs at once. Fails, rather than waiting forever, when the main loop has ended,
  // and when `job` throws.
  template <class F>
  static auto run_on_main_thread_and_wait(F job) -> std::expected<std::invoke_result_t<F>, MainThreadError> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return wait_for_main_thread(std::move(job));
    } else {
      auto result = std::make_shared<std::optional<R>>();
      auto ran = wait_for_main_thread([result, job = std::move(job)]() mutable { result->emplace(job()); });
      if (!ran) return std::unexpected(std::move(ran.error()));
      return std::move(**result);
    }
  }

  // True on the main thread.
  static bool on_main_thread();

  // True when a plugin of that name was registered with the builder.
  bool has_plugin(std::string_view name) const;

  // Replaces the process with a new run of the executable this process started from (its
  // path as it was at start-up, so a file renamed over it since is what runs) with the same
  // arguments. Returns only when that could not be done.
  std::expected<void, Error> restart() const;

  // Dispatches one request: permission check, then the plugin or the invoke handler.
  void dispatch(Request request);

  // The application's web views, kept by label; the page of a window is the web view that
  // carries the window's label. Callable from any thread: what only the main thread may do
  // is done there while the caller waits.
  //
  // Adds `child` to the window `window_label`. Positions and sizes are rounded to whole
  // logical pixels; values beyond what the windowing system can place (a size below 0 or
  // above kMaxViewExtent, a position beyond ±kMaxViewExtent) are clamped to that range.
  // Fails with "a webview with label `<label>` already exists" when the label is taken, and
  // when the window has gone or the main loop has ended.
  std::expected<WebviewRef, Error> add_child_webview(std::string_view window_label, ChildWebview child) const;
  // Every web view whose window is `window_label`, the page's own included, in no particular
  // order.
  std::vector<WebviewRef> webviews_of_window(std::string_view window_label) const;
  // The web view with that label, if it is open.
  WebviewRef webview(std::string_view label) const;
  // Closes the web view and drops its label from the registry, so the label may be used
  // again. Fails with a text beginning "runtime error: " when the view has already gone or
  // the main loop has ended.
  std::expected<void, Error> close_webview(const Webview& view) const;

  // The largest position or size, in logical pixels, that a web view is given: X11 keeps
  // window coordinates and extents in 16 bits.
  static constexpr int kMaxViewExtent = 32767;

 private:
  friend class Builder;
  static std::expected<void, MainThreadError> wait_for_main_thread(std::move_only_function<void()> job);
  // The permission check, then the plugin or the invoke handler.
  void route(Request& request);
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
  // Queues `job` for the main thread, to run once the event loop runs, after the windows of
  // the configuration have been made: for work that must not hold the window back. Jobs run
  // in the order given. Like a set-up hook it must return quickly; slow work goes from there
  // to a task (runtime::Runtime::spawn).
  Builder& once_running(std::function<void(AppHandle&)> job);

  // Builds the windows from the context and runs the event loop on this thread, which
  // becomes the main thread. Returns only when the application cannot be built; when the
  // loop ends, the process ends.
  Error run(Context context);

 private:
  std::shared_ptr<AppHandle> handle_ = std::make_shared<AppHandle>();
  std::vector<std::function<void(AppHandle&)>> once_running_;
};

}  // namespace framework
