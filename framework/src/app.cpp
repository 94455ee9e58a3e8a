#include "framework/app.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <trace/trace.hpp>

#include "framework/acl.hpp"
#include "window.hpp"

namespace framework {
namespace {

constexpr std::string_view kTarget = "framework::app";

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

std::string channel_script(std::uint32_t id, const nlohmann::json& message) {
  return fmt::format("window.__solmereIpc&&window.__solmereIpc.deliver({},{});", id, compact_json(message));
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Responder ----------------------------------------------------------------------------

Responder::Responder(Answer answer) : shared_(std::make_shared<Shared>()) { shared_->answer = std::move(answer); }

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

bool Channel::send(const nlohmann::json& message) const {
  return state_->webview && state_->webview->eval(channel_script(state_->id, message));
}

Channel::State::~State() {
  if (webview) webview->eval(fmt::format("window.__solmereIpc&&window.__solmereIpc.end({});", id));
}

// ---- AppHandle ----------------------------------------------------------------------------

void AppHandle::run_on_main_thread(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::restart() const {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // execv only returns on failure; there is nothing sensible left to run.
  std::perror("restart failed");
  ::_exit(1);
}

void AppHandle::dispatch(Request request) {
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

// ---- Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(Plugin plugin) {
  handle_->plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handle_->invoke_handler_ = std::move(handler);
  return *this;
}

Error Builder::run(Context context) {
  handle_->context_ = std::make_shared<Context>(std::move(context));
  if (auto error = gtk::initialise()) return *error;
  for (auto& plugin : handle_->plugins_) {
    if (plugin.setup) plugin.setup(*handle_);
  }
  if (handle_->context_->assets) handle_->context_->assets->setup();
  for (const auto& window : handle_->context_->config.windows) {
    if (!window.create) continue;
    if (auto error = gtk::create_window(handle_, window)) return *error;
  }
  TRACE_DEBUG(kTarget, "event loop starting");
  gtk::run_event_loop();
  // The loop ended (the last window closed): the process ends here; nothing after run().
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace framework
