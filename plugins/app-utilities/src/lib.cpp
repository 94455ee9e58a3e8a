/*
 * Dispatches the plugin's commands by name and answers each through the request's responder.
 * get_app_version answers at once, and restart_app does not return. The other four move the
 * request into a task on the framework runtime and return true before that task answers. Each task
 * reads its arguments and runs the matching command. It then resolves with null or JSON, or
 * rejects with the failure's text. An unknown command name returns false.
 */
#include "lib.hpp"

#include <framework/command_args.hpp>
#include <framework/runtime.hpp>

#include "commands/app.hpp"
#include "commands/updater.hpp"
#include "commands/window.hpp"

namespace app_utilities {
namespace {

// Answers null on success and the failure's text otherwise.
void answer(framework::Responder& responder, const std::expected<void, std::string>& outcome) {
  if (outcome) {
    responder.resolve(nullptr);
  } else {
    responder.reject(outcome.error());
  }
}

void run_add_child_web_view(const framework::AppHandle& app, framework::Request& request) {
  auto title = framework::args::string_arg(request, "title");
  // Arguments are read in order, and the first failure is carried down the chain. So a missing
  // title is what gets reported, even when url and the rest are missing too.
  auto url = title ? framework::args::string_arg(request, "url") : std::unexpected(title.error());
  auto position = url ? framework::args::number_pair_arg(request, "position") : std::unexpected(url.error());
  auto size = position ? framework::args::number_pair_arg(request, "size") : std::unexpected(position.error());
  if (!size) {
    request.responder.reject(size.error().message);
    return;
  }
  answer(request.responder, commands::window::add_child_web_view(app, *request.webview, *title, *url, *position, *size));
}

void run_remove_child_web_view(const framework::AppHandle& app, framework::Request& request) {
  auto title = framework::args::string_arg(request, "title");
  if (!title) {
    request.responder.reject(title.error().message);
    return;
  }
  answer(request.responder, commands::window::remove_child_web_view(app, *request.webview, *title));
}

void run_check_for_update(const framework::AppHandle& app, framework::Request& request) {
  auto update = commands::updater::check_for_update(app);
  if (!update) {
    request.responder.reject(update.error());
  } else if (!*update) {
    // Having no update is answered with null, not with an error.
    request.responder.resolve(nullptr);
  } else {
    request.responder.resolve(commands::updater::to_json(**update));
  }
}

void run_download_and_install_update(const framework::AppHandle& app, framework::Request& request) {
  auto channel = framework::args::channel_arg(request, "progressChannel");
  if (!channel) {
    request.responder.reject(channel.error().message);
    return;
  }
  auto result = commands::updater::download_and_install_update(app, *channel);
  if (!result) {
    request.responder.reject(result.error());
    return;
  }
  request.responder.resolve(commands::updater::to_json(*result));
}

// Runs `command` as a task that answers the call when it ends; nothing waits for it.
void spawn_command(framework::AppHandle& app, framework::Request& request,
                   void (*command)(const framework::AppHandle&, framework::Request&)) {
  // The request is moved into the task, leaving the caller's object moved-from. app is captured by
  // reference, so it must outlive the task.
  framework::runtime::Runtime::get().spawn(
      [&app, request = std::move(request), command]() mutable { command(app, request); });
}

bool handle_command(framework::AppHandle& app, std::string_view command, framework::Request& request) {
  if (command == "get_app_version") {
    request.responder.resolve(commands::app::get_app_version(app));
    return true;
  }
  if (command == "restart_app") {
    // restart_app never returns, so this branch needs no return true.
    commands::app::restart_app(app);
  }
  if (command == "check_for_update") {
    spawn_command(app, request, run_check_for_update);
    return true;
  }
  if (command == "download_and_install_update") {
    spawn_command(app, request, run_download_and_install_update);
    return true;
  }
  if (command == "add_child_web_view") {
    spawn_command(app, request, run_add_child_web_view);
    return true;
  }
  if (command == "remove_child_web_view") {
    spawn_command(app, request, run_remove_child_web_view);
    return true;
  }
  return false;
}

}  // namespace

// The second member is null; only the name and the handler are given.
framework::Plugin init() { return framework::Plugin{"app-utilities", nullptr, handle_command}; }

}  // namespace app_utilities
