#include "framework/app.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <trace/trace.hpp>

#include "barrier.hpp"
#include "core/core_plugins.hpp"
#include "framework/acl.hpp"
#include "framework/updater.hpp"
#include "gtk/child_views.hpp"
#include "gtk/registry.hpp"
#include "gtk/window.hpp"
#include "main_thread.hpp"

namespace framework {
namespace {

// Requests, answers and channel messages of a few hundred kilobytes are made and freed
// over and over. With glibc's defaults each one is mapped afresh or the freed top of the
// heap is handed back to the system and faulted in again, which costs more than the work on
// the data; keeping up to 32 MiB of freed memory for reuse avoids that.
void keep_heap_for_reuse() {
  constexpr int kKeep = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kKeep);
  ::mallopt(M_TRIM_THRESHOLD, kKeep);
}

constexpr std::string_view kTarget = "framework::app";

// The executable's path as it was when the program was loaded, before anything could
// replace the file: the self-update reads it once for both. A self-update renames a new
// build over it; /proc/self/exe would still name the old, unlinked file, so a restart
// through it would run the old build again.
std::string executable_path_at_start() {
  auto path = updater::current_executable();
  return path ? path->string() : std::string();
}

// The process's own argument vector, read back from the kernel, so that a restart passes
// the same arguments without anyone having to keep them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string channel_script(std::uint32_t id, std::string_view compact_message) {
  return fmt::format("window.__solmereIpc&&window.__solmereIpc.deliver({},{});", id, compact_message);
}

// Descriptors other than the standard three must not leak into the new run: it would hold
// sockets and files open that nothing in it knows about.
void close_inherited_descriptors_on_exec() {
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: mark each open descriptor.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd < 3) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Signal state that exec passes on: ignored signals stay ignored and the mask stays as it
// is, so the new run would start deaf to what the old one had ignored or blocked. Kept so
// that it can be put back when exec fails.
struct SignalState {
  sigset_t mask;
  std::vector<std::pair<int, struct sigaction>> ignored;
};

SignalState reset_signals_for_exec() {
  SignalState saved;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
    saved.ignored.emplace_back(signal, current);
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &saved.mask);
  return saved;
}

void restore_signals(const SignalState& saved) {
  for (const auto& [signal, action] : saved.ignored) ::sigaction(signal, &action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
}

// Handlers and tasks may keep the AppHandle& they were given: once the application runs,
// its handle is never destroyed.
void keep_for_process_lifetime(std::shared_ptr<AppHandle> handle) {
  static auto* kept = new std::vector<std::shared_ptr<AppHandle>>();
  kept->push_back(std::move(handle));
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Responder ----------------------------------------------------------------------------

Responder::Responder(Answer answer) : shared_(std::make_shared<Shared>(std::move(answer))) {}

Responder::Shared::~Shared() {
  if (done.load() || !answer) return;
  (void)detail::run_guarded("unanswered request", [this] { answer(false, compact_json(kUnansweredText)); });
}

void Responder::resolve(JsonText value) {
  if (shared_ && !shared_->done.exchange(true)) shared_->answer(true, std::move(value.text));
}

void Responder::reject(const nlohmann::json& error) {
  if (shared_ && !shared_->done.exchange(true)) shared_->answer(false, compact_json(error));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

// ---- Channel ------------------------------------------------------------------------------

Channel::Channel(std::uint32_t id, WebviewRef webview)
    : state_(std::make_shared<State>(id, std::move(webview))) {}

std::expected<void, WebviewError> Channel::send(const nlohmann::json& message) const {
  return send_compact(JsonText{compact_json(message)});
}

std::expected<void, WebviewError> Channel::send_compact(const JsonText& message) const {
  if (!state_->webview) return std::unexpected(WebviewError{fmt::format("channel {} has no web view", state_->id)});
  auto queued = state_->webview->eval(channel_script(state_->id, message.text));
  if (!queued) {
    return std::unexpected(WebviewError{fmt::format("failed to send on channel {}: {}", state_->id, queued.error().message)});
  }
  return {};
}

Channel::State::~State() {
  if (webview) (void)webview->eval(fmt::format("window.__solmereIpc&&window.__solmereIpc.end({});", id));
}

// ---- AppHandle ----------------------------------------------------------------------------

void AppHandle::run_on_main_thread(std::function<void()> job) { detail::post_to_main_thread(std::move(job)); }

std::expected<void, MainThreadError> AppHandle::wait_for_main_thread(std::move_only_function<void()> job) {
  return detail::run_on_main_thread_and_wait(std::move(job));
}

bool AppHandle::on_main_thread() { return detail::on_main_thread(); }

std::expected<void, Error> AppHandle::restart() const {
  const std::string executable = executable_path_at_start();
  if (executable.empty()) {
    return std::unexpected(Error{"failed to restart the application", {"the executable's path was not known at start-up"}});
  }
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_inherited_descriptors_on_exec();
  SignalState saved = reset_signals_for_exec();
  ::execv(executable.c_str(), argv.data());
  int error = errno;
  restore_signals(saved);
  return std::unexpected(
      Error{"failed to restart the application", {fmt::format("{}: {}", executable, std::strerror(error))}});
}

bool AppHandle::has_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin.name == name) return true;
  }
  return false;
}

void AppHandle::dispatch(Request request) {
  // A copy of the answer that survives a handler that moved the request away and then threw.
  Responder responder = request.responder;
  const std::string command = request.command;
  auto handled = detail::run_guarded("command handler", [&] { route(request); });
  if (!handled) responder.reject(fmt::format("command {} failed: {}", command, handled.error().what));
}

void AppHandle::route(Request& request) {
  if (!context_->authority) {
    request.responder.reject(acl::not_allowed_text(request.command));
    return;
  }
  std::vector<std::string_view> registered;
  for (const auto& plugin : plugins_) registered.push_back(plugin.name);
  const std::string url = request.webview->url();
  acl::Invocation invocation{request.command, request.webview->window_label(), request.webview->label(),
                             acl::origin_from_uri(url)};
  auto verdict = context_->authority->check(invocation, registered);
  if (auto* refused = std::get_if<acl::Refused>(&verdict)) {
    request.responder.reject(refused->message);
    return;
  }
  auto& admitted = std::get<acl::Admitted>(verdict);
  if (admitted.target != acl::Admitted::Target::Plugin) {
    if (!invoke_handler_ || !invoke_handler_(*this, request))
      request.responder.reject(acl::command_not_found_text(request.command));
    return;
  }
  for (auto& plugin : plugins_) {
    if (plugin.name != admitted.plugin) continue;
    if (!plugin.invoke || !plugin.invoke(*this, admitted.command, request))
      request.responder.reject(acl::command_not_found_text(admitted.command));
    return;
  }
  request.responder.reject(acl::plugin_not_found_text(admitted.plugin));
}

std::expected<WebviewRef, Error> AppHandle::add_child_webview(std::string_view window_label, ChildWebview child) const {
  auto* self = const_cast<AppHandle*>(this);
  auto added = run_on_main_thread_and_wait(
      [self, window = std::string(window_label), child = std::move(child)] { return gtk::add_child_webview(*self, window, child); });
  if (!added) return std::unexpected(Error{fmt::format("runtime error: {}", added.error().message), {}});
  return std::move(*added);
}

std::vector<WebviewRef> AppHandle::webviews_of_window(std::string_view window_label) const {
  return gtk::webviews_of_window(window_label);
}

WebviewRef AppHandle::webview(std::string_view label) const { return gtk::find_webview(label); }

std::expected<void, Error> AppHandle::close_webview(const Webview& view) const {
  auto closed = run_on_main_thread_and_wait([label = view.label()] { return gtk::close_webview(label); });
  if (!closed) return std::unexpected(Error{fmt::format("runtime error: {}", closed.error().message), {}});
  return *closed;
}

// ---- Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(Plugin plugin) {
  handle_->plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handle_->invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::once_running(std::function<void(AppHandle&)> job) {
  once_running_.push_back(std::move(job));
  return *this;
}

Error Builder::run(Context context) {
  keep_heap_for_reuse();
  keep_for_process_lifetime(handle_);
  detail::claim_main_thread();
  handle_->context_ = std::make_shared<Context>(std::move(context));
  // The framework's own plugins come first; the application's follow in the order given.
  auto core = core::plugins();
  handle_->plugins_.insert(handle_->plugins_.begin(), std::make_move_iterator(core.begin()),
                           std::make_move_iterator(core.end()));
  if (auto error = gtk::initialise()) return *error;
  for (auto& plugin : handle_->plugins_) {
    if (!plugin.setup) continue;
    auto set_up = detail::run_guarded("plugin set-up", [&] { plugin.setup(*handle_); });
    if (!set_up) return Error{fmt::format("failed to set up the plugin {}", plugin.name), {set_up.error().what}};
  }
  if (handle_->context_->assets) handle_->context_->assets->setup();
  for (const auto& window : handle_->context_->config.windows) {
    if (!window.create) continue;
    if (auto error = gtk::create_window(handle_, window)) return *error;
  }
  // Queued now, they run once the loop below has started, after the windows.
  for (auto& job : once_running_) {
    detail::post_to_main_thread([handle = handle_, job = std::move(job)] { job(*handle); });
  }
  TRACE_DEBUG(kTarget, "event loop starting");
  gtk::run_event_loop();
  detail::end_main_loop();
  // The loop ended (the last window closed): the process ends here; nothing after run().
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace framework
