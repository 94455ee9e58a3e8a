#include "startup/router.hpp"

#include <cstdlib>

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

void set_app_order(const Operations& operations, Request& request) {
  auto order = framework::args::string_list_arg(request, "order");
  if (!order) {
    request.responder.reject(order.error().message);
    return;
  }
  if (auto failure = operations.set_app_order(*order)) {
    request.responder.reject(*failure);
  } else {
    request.responder.resolve(nullptr);
  }
}

// Moves the whole request into a detached task; argument reading happens there.
template <class Run>
void spawn_task(Request& request, Run run) {
  framework::runtime::Runtime::get().spawn([request = std::move(request), run = std::move(run)]() mutable {
    run(std::move(request));
  });
}

// Handles one request; false when the name is not a command with an operation.
bool route(AppHandle& app, Request& request, const Operations& ops) {
  const std::string& name = request.command;
  switch (name.size()) {
    case 8:
      if (name == "get_apps" && ops.get_apps) {
        auto apps = ops.get_apps();
        if (auto* error = std::get_if<std::string>(&apps)) {
          request.responder.reject(*error);
        } else {
          request.responder.resolve(std::move(std::get<framework::JsonText>(apps)));
        }
        return true;
      }
      return false;
    case 10:
      if (name == "launch_app" && ops.launch_app) {
        spawn_task(request, [op = ops.launch_app](Request r) { wrappers::run_id_command(std::move(r), op); });
        return true;
      }
      return false;
    case 13:
      if (name == "uninstall_app" && ops.uninstall_app) {
        spawn_task(request, [&app, op = ops.uninstall_app](Request r) {
          wrappers::run_handle_id_command(app, std::move(r), op);
        });
        return true;
      }
      if (name == "set_app_order" && ops.set_app_order) {
        set_app_order(ops, request);
        return true;
      }
      return false;
    case 14:
      if (name == "get_app_status" && ops.get_app_status) {
        spawn_task(request, [&app, op = ops.get_app_status](Request r) {
          wrappers::run_payload_id_command(app, std::move(r), op);
        });
        return true;
      }
      return false;
    case 17:
      if (name == "install_or_update" && ops.install_or_update) {
        spawn_task(request, [&app, op = ops.install_or_update](Request r) {
          wrappers::run_payload_channel_command(app, std::move(r), op);
        });
        return true;
      }
      return false;
    case 19:
      if (name == "select_install_path" && ops.select_install_path) {
        spawn_task(request, [&app, op = ops.select_install_path](Request r) {
          wrappers::run_handle_id_command(app, std::move(r), op);
        });
        return true;
      }
      return false;
    case 22:
      if (name == "fetch_app_channel_info" && ops.fetch_app_channel_info) {
        spawn_task(request, [&app, op = ops.fetch_app_channel_info](Request r) {
          wrappers::run_payload_id_command(app, std::move(r), op);
        });
        return true;
      }
      if (name == "get_system_diagnostics" && ops.get_system_diagnostics) {
        request.responder.resolve(ops.get_system_diagnostics(app));
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Success as the JSON null, failure as its text.
wrappers::TextOutcome null_or_text(std::expected<void, std::string> outcome) {
  if (!outcome) return std::move(outcome).error();
  return framework::JsonText{"null"};
}

wrappers::TextOutcome launch_app(const std::string& app_id) {
  return null_or_text(operations::launch::launch_app(app_id));
}

wrappers::TextOutcome select_install_path(AppHandle& app, const std::string& app_id) {
  auto chosen = operations::launch::select_install_path(app, app_id);
  if (!chosen) return std::move(chosen).error();
  if (!chosen->has_value()) return framework::JsonText{"null"};
  return framework::JsonText{framework::compact_json(**chosen)};
}

wrappers::TextOutcome uninstall_app(AppHandle& app, const std::string& app_id) {
  auto coordinator = app.state<operations::coordinator::InstallCoordinator>();
  // Registered at start-up before any command can arrive; its absence is a programming error.
  if (!coordinator) std::abort();
  return null_or_text(operations::uninstall::uninstall_app_exclusively(*coordinator, app_id));
}

std::variant<framework::JsonText, std::string> get_apps_reply() {
  auto apps = manifest::get_apps();
  if (auto* error = std::get_if<std::string>(&apps)) return *error;
  return framework::JsonText{manifest::to_reply_json(std::get<std::vector<manifest::AppEntry>>(apps))};
}

// The success of a payload command as compact JSON, or its rejection value.
template <class T>
wrappers::PayloadOutcome payload_outcome(std::expected<T, operations::error::InstallErrorPayload> outcome,
                                         std::string (*to_json)(const T&)) {
  if (!outcome) return wrappers::Payload{operations::error::to_rejection_value(outcome.error())};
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
  available.set_app_order = [](const std::vector<std::string>& order) { return operations::order::set_app_order(order); };
  available.get_system_diagnostics = operations::status::get_system_diagnostics;
  available.get_app_status = [](AppHandle& app, const std::string& app_id) {
    return payload_outcome(operations::status::get_app_status(app, app_id), app_status_json);
  };
  available.install_or_update = [](AppHandle& app, const std::string& app_id, framework::Channel channel) {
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
  return [operations = std::move(operations)](AppHandle& app, Request& request) {
    return route(app, request, operations);
  };
}

}  // namespace tervalune_solmere_hub::startup::router
