// Sending progress messages on an install request's channel. These belong to the install
// operations (namespace operations::install) but sit with the message type they send.
#pragma once

#include <expected>

#include <framework/app.hpp>

#include "operations/error/error.hpp"
#include "operations/progress/progress.hpp"

namespace tervalune_solmere_hub::operations::install {

// Writes the state as compact JSON and hands it to the channel without waiting for the page.
// A message that cannot be written or that the channel refuses (its page has gone) gives
// ProgressEmit with the reason. Never retries, never logs: the caller decides.
std::expected<void, error::Error> emit(const framework::Channel& channel, progress::InstallOperationState state);

// Sends the failed state built from the payload (without its diagnostics path). A send that
// fails is logged as a warning and otherwise ignored: the command rejects with the payload
// whether or not the page saw the message.
void emit_failed(const framework::Channel& channel, const error::InstallErrorPayload& payload);

}  // namespace tervalune_solmere_hub::operations::install
