/*
 * Turns framework requests into calls of app-id operations. Each run function reads the "appId"
 * argument, and the channel command also reads "progressChannel"; an argument that cannot be read
 * rejects the request with its error message, and otherwise the request is answered with the
 * operation's outcome. A successful outcome resolves the request and a failed one rejects it.
 */
#include "startup/wrappers.hpp"

namespace tervalune_solmere_hub::startup::wrappers {
namespace {

void answer(framework::Request& request, TextOutcome outcome) {
  if (outcome) {
    request.responder.resolve(std::move(*outcome));
  } else {
    request.responder.reject(std::move(outcome).error());
  }
}

void answer(framework::Request& request, PayloadOutcome outcome) {
  if (outcome) {
    request.responder.resolve(std::move(*outcome));
  } else {
    // A payload failure is rejected with the error's object member, not with the whole error as
    // the text outcome is.
    request.responder.reject(std::move(outcome).error().object);
  }
}

// Reads the application id, or answers the argument error and gives nothing.
std::optional<std::string> read_app_id(framework::Request& request) {
  auto app_id = framework::args::string_arg(request, "appId");
  if (!app_id) {
    request.responder.reject(app_id.error().message);
    return std::nullopt;
  }
  return std::move(*app_id);
}

}  // namespace

void run_id_command(framework::Request request, const IdOperation& operation) {
  auto app_id = read_app_id(request);
  // read_app_id has already rejected the request, so returning here keeps it from being answered
  // twice.
  if (!app_id) return;
  answer(request, operation(*app_id));
}

void run_handle_id_command(framework::AppHandle& app, framework::Request request, const HandleIdOperation& operation) {
  auto app_id = read_app_id(request);
  if (!app_id) return;
  answer(request, operation(app, *app_id));
}

void run_payload_id_command(framework::AppHandle& app, framework::Request request, const PayloadIdOperation& operation) {
  auto app_id = read_app_id(request);
  if (!app_id) return;
  answer(request, operation(app, *app_id));
}

void run_payload_channel_command(framework::AppHandle& app, framework::Request request,
                                 const PayloadChannelOperation& operation) {
  auto app_id = read_app_id(request);
  if (!app_id) return;
  // Read only after the app id, so a request lacking both is rejected for the app id alone.
  auto channel = framework::args::channel_arg(request, "progressChannel");
  if (!channel) {
    request.responder.reject(channel.error().message);
    return;
  }
  // The operation takes the only copy of the channel, so the page learns that it has ended
  // before the reply is handed over.
  auto outcome = operation(app, *app_id, std::move(*channel));
  answer(request, std::move(outcome));
}

}  // namespace tervalune_solmere_hub::startup::wrappers
