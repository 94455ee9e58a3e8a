// The wrappers of the asynchronous application commands: each runs as a detached task,
// reads the arguments in the order of its operation's parameters, runs the operation once
// and answers once. A wrapper adds no span, log line, lock or retry of its own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <framework/app.hpp>
#include <framework/command_args.hpp>
#include <nlohmann/json.hpp>

namespace tervalune_solmere_hub::startup::wrappers {

// The outcome of an operation that fails with a plain text; a success is its result as
// compact JSON text ("null" for none).
using TextOutcome = std::expected<framework::JsonText, std::string>;
// The outcome of an operation that fails with an error payload (a JSON object, whose
// members are written in alphabetical order).
struct Payload {
  nlohmann::json object;
};
using PayloadOutcome = std::expected<framework::JsonText, Payload>;

// `launch_app`: the application id only.
using IdOperation = std::function<TextOutcome(const std::string& app_id)>;
// `select_install_path` / `uninstall_app`: the application handle, then the id.
using HandleIdOperation = std::function<TextOutcome(framework::AppHandle& app, const std::string& app_id)>;
// `get_app_status` / `fetch_app_channel_info`.
using PayloadIdOperation = std::function<PayloadOutcome(framework::AppHandle& app, const std::string& app_id)>;
// `install_or_update`.
using PayloadChannelOperation =
    std::function<PayloadOutcome(framework::AppHandle& app, const std::string& app_id, framework::Channel channel)>;

// Each runs the whole wrapper on the calling thread; the router spawns it as a task.
void run_id_command(framework::Request request, const IdOperation& operation);
void run_handle_id_command(framework::AppHandle& app, framework::Request request, const HandleIdOperation& operation);
void run_payload_id_command(framework::AppHandle& app, framework::Request request, const PayloadIdOperation& operation);
void run_payload_channel_command(framework::AppHandle& app, framework::Request request,
                                 const PayloadChannelOperation& operation);

}  // namespace tervalune_solmere_hub::startup::wrappers
