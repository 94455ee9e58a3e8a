/*
 * Progress is sent by writing the state as compact JSON and handing the text to the channel. emit
 * reports either failure as ProgressEmit. emit_failed builds on emit for the final failure message
 * and only logs when that message cannot be delivered.
 */
#include "operations/progress/emit.hpp"

#include <trace/trace.hpp>

namespace tervalune_solmere_hub::operations::install {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::install";

error::Error progress_emit(std::string reason) { return error::Error{error::ProgressEmit{std::move(reason)}}; }

}  // namespace

std::expected<void, error::Error> emit(const framework::Channel& channel, progress::InstallOperationState state) {
  auto text = progress::to_compact_json(state);
  // Serialisation errors and send errors both become ProgressEmit; only their reason text tells
  // them apart.
  if (!text) return std::unexpected(progress_emit(text.error().to_string()));
  auto sent = channel.send_compact(framework::JsonText{std::move(*text)});
  if (!sent) return std::unexpected(progress_emit(std::move(sent.error().message)));
  return {};
}

void emit_failed(const framework::Channel& channel, const error::InstallErrorPayload& payload) {
  auto sent = emit(channel, progress::InstallOperationState::failed_from(payload));
  if (!sent) {
    TRACE_WARN(kTarget, "failed to emit Failed state to the frontend", trace::display("error", sent.error().to_string()));
  }
}

}  // namespace tervalune_solmere_hub::operations::install
