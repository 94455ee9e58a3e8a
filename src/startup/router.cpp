/*
 * Turns the hub's nine commands into one invoke handler. The handler looks the command name up in
 * a table built once from an `Operations` set and passes the request to that command's route.
 * `get_apps`, `set_app_order` and `get_system_diagnostics` are answered on the calling thread; the
 * other six are moved into detached runtime tasks that run the matching wrapper. Commands whose
 * operation is empty never enter the table. `available_operations` binds all nine to the
 * operations modules and converts their results into compact JSON text, a text rejection or a
 * payload rejection.
 */
#include "startup/router.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <framework/command_args.hpp>
#include <framework/runtime.hpp>

#include "manifest/app_list.hpp"
#include "manifest/model.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/launch/launch.hpp"
#include "operations/order/order.hpp"
#include "operations/download/channel_info.hpp"
#include "operations/install/install.hpp"
#include "operations/status/diagnostics.hpp"
#include "operations/status/status.hpp"
#include "operations/uninstall/uninstall.hpp"

namespace tervalune_solmere_hub::startup::router {
namespace {

using framework::AppHandle;
using framework::Request;

// What a command does with a request; an empty one stands for a command without its operation.
using Route = std::function<void(AppHandle&, Request&)>;
using CommandTable = std::map<std::string, Route, std::less<>>;

// ---- how a command runs -------------------------------------------------------------------

// Answered at once on the calling thread, by `answer` with the operation.
template <class Operation, class Answer>
Route synchronous(Operation operation, Answer answer) {
  // An empty operation gives an empty route, which `command_table` then leaves out.
  if (!operation) return nullptr;
  // The operation is moved into the route once; each request then calls it in place, with no copy
  // per call.
  return [operation = std::move(operation), answer](AppHandle& app, Request& request) {
    answer(app, request, operation);
  };
}

// Moves the whole request into a detached task that runs `wrapper` with the operation;
// argument reading happens there.
template <class Operation, class Wrapper>
Route task(Operation operation, Wrapper wrapper) {
  if (!operation) return nullptr;
  return [operation = std::move(operation), wrapper](AppHandle& app, Request& request) {
    // The request is moved into the task, so the caller's `Request` is left moved-from once this
    // returns. The handle is captured by reference, so it must outlive the task. The operation is
    // copied into every task.
    framework::runtime::Runtime::get().spawn(
        [&app, operation, wrapper, request = std::move(request)]() mutable { wrapper(app, std::move(request), operation); });
  };
}

// A task that reads the application id, runs the operation and answers.
Route task_with_id(wrappers::IdOperation operation) {
  // The id-only operation takes no handle, so this adapter drops it to fit the common wrapper
  // signature.
  return task(std::move(operation), [](AppHandle&, Request request, const wrappers::IdOperation& op) {
    wrappers::run_id_command(std::move(request), op);
  });
}
Route task_with_id(wrappers::HandleIdOperation operation) {
  return task(std::move(operation), wrappers::run_handle_id_command);
}
Route task_with_id(wrappers::PayloadIdOperation operation) {
  return task(std::move(operation), wrappers::run_payload_id_command);
}

// A task that reads the application id and the progress channel, runs the operation and answers.
Route task_with_channel(wrappers::PayloadChannelOperation operation) {
  return task(std::move(operation), wrappers::run_payload_channel_command);
}

// ---- the synchronous answers --------------------------------------------------------------

void answer_apps(AppHandle&, Request& request, const AppListOperation& get_apps) {
  auto apps = get_apps();
  if (apps) {
    request.responder.resolve(std::move(*apps));
  } else {
    request.responder.reject(apps.error());
  }
}

void answer_set_app_order(AppHandle&, Request& request, const AppOrderOperation& set_app_order) {
  // A missing or malformed `order` argument is rejected with the argument error's message before
  // the order store is called.
  auto order = framework::args::string_list_arg(request, "order");
  if (!order) {
    request.responder.reject(order.error().message);
    return;
  }
  // An empty optional means the store accepted the order, and the command then resolves to JSON
  // null.
  if (auto failure = set_app_order(*order)) {
    request.responder.reject(*failure);
  } else {
    request.responder.resolve(nullptr);
  }
}

void answer_diagnostics(AppHandle& app, Request& request, const DiagnosticsOperation& get_system_diagnostics) {
  // Diagnostics has no failure path here: the command always resolves with whatever JSON the
  // operation returns.
  request.responder.resolve(get_system_diagnostics(app));
}

// ---- the hub's commands -------------------------------------------------------------------

CommandTable command_table(const Operations& ops) {
  // Every entry is built, even for unset operations; the loop below keeps only the routes that are
  // set.
  const std::pair<std::string, Route> commands[] = {
      {"get_apps", synchronous(ops.get_apps, answer_apps)},
      {"set_app_order", synchronous(ops.set_app_order, answer_set_app_order)},
      {"get_system_diagnostics", synchronous(ops.get_system_diagnostics, answer_diagnostics)},
      {"launch_app", task_with_id(ops.launch_app)},
      {"select_install_path", task_with_id(ops.select_install_path)},
      {"uninstall_app", task_with_id(ops.uninstall_app)},
      {"get_app_status", task_with_id(ops.get_app_status)},
      {"fetch_app_channel_info", task_with_id(ops.fetch_app_channel_info)},
      {"install_or_update", task_with_channel(ops.install_or_update)},
  };
  CommandTable table;
  // Names are distinct, so `emplace` never meets a duplicate. A skipped name is missing from the
  // table, and the handler returns false for it.
  for (const auto& [name, route] : commands)
    if (route) table.emplace(name, route);
  return table;
}

// Success as the JSON null, failure as its text.
wrappers::TextOutcome null_or_text(std::expected<void, std::string> outcome) {
  // For example, a successful launch yields the text "null", while a failure passes its message
  // through unchanged as the rejection.
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return framework::JsonText{"null"};
}

wrappers::TextOutcome launch_app(const std::string& app_id) {
  return null_or_text(operations::launch::launch_app(app_id));
}

wrappers::TextOutcome select_install_path(AppHandle& app, const std::string& app_id) {
  auto chosen = operations::launch::select_install_path(app, app_id);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  // The outer expected carries failure, the inner optional carries whether a value was chosen. An
  // empty choice answers JSON null, and a chosen value is serialised compactly.
  if (!chosen->has_value()) return framework::JsonText{"null"};
  return framework::JsonText{framework::compact_json(**chosen)};
}

wrappers::TextOutcome uninstall_app(AppHandle& app, const std::string& app_id) {
  auto coordinator = app.state<operations::coordinator::InstallCoordinator>();
  // Registered at start-up before any command can arrive; its absence is a programming error.
  if (!coordinator) std::abort();
  return null_or_text(operations::uninstall::uninstall_app_exclusively(*coordinator, app_id));
}

std::expected<framework::JsonText, std::string> get_apps_reply() {
  auto apps = manifest::get_apps();
  if (!apps) return std::unexpected(std::move(apps).error());
  return framework::JsonText{manifest::to_reply_json(*apps)};
}

// The success of a payload command as compact JSON, or its rejection value.
template <class T>
wrappers::PayloadOutcome payload_outcome(std::expected<T, operations::error::InstallErrorPayload> outcome,
                                         std::string (*to_json)(const T&)) {
  // The install error payload becomes the rejection value and is wrapped in `Payload`, so the
  // wrapper rejects with a JSON object rather than with text.
  if (!outcome) return std::unexpected(wrappers::Payload{operations::error::to_rejection_value(outcome.error())});
  return framework::JsonText{to_json(*outcome)};
}

std::string channel_info_json(const operations::download::AppChannelInfo& info) {
  // Plain texts and an enumeration: the writer cannot fail on them.
  return sjson::to_compact(info).value_or("null");
}

std::string install_result_json(const operations::install::InstallResult& result) {
  return operations::install::to_compact_json(result);
}

std::string app_status_json(const operations::status::AppStatus& status) {
  return operations::status::to_compact_json(status);
}

}  // namespace

Operations available_operations() {
  Operations available;
  available.get_apps = get_apps_reply;
  // The lambda adapts the order operation's call to the `AppOrderOperation` signature.
  available.set_app_order = [](const std::vector<std::string>& order) { return operations::order::set_app_order(order); };
  available.get_system_diagnostics = operations::status::get_system_diagnostics;
  available.get_app_status = [](AppHandle& app, const std::string& app_id) {
    return payload_outcome(operations::status::get_app_status(app, app_id), app_status_json);
  };
  available.install_or_update = [](AppHandle& app, const std::string& app_id, framework::Channel channel) {
    // The channel is moved on to the install so it can report progress; the result is serialised
    // only after the install returns.
    return payload_outcome(operations::install::install_or_update(app, app_id, std::move(channel)), install_result_json);
  };
  available.fetch_app_channel_info = [](AppHandle& app, const std::string& app_id) {
    return payload_outcome(operations::download::fetch_app_channel_info(app, app_id), channel_info_json);
  };
  available.launch_app = launch_app;
  available.select_install_path = select_install_path;
  available.uninstall_app = uninstall_app;
  return available;
}

framework::InvokeHandler make_handler(Operations operations) {
  // The table is built once, when the handler is made, and is owned by the handler; later changes
  // to `operations` have no effect. Lookup is an exact match on the whole command name.
  return [table = command_table(operations)](AppHandle& app, Request& request) {
    auto command = table.find(request.command);
    // Returning false leaves the request to the framework, which refuses it as an unknown command.
    if (command == table.end()) return false;
    // For task routes this returns right after spawning, so true means the command was accepted,
    // not that it was answered.
    command->second(app, request);
    return true;
  };
}

}  // namespace tervalune_solmere_hub::startup::router
