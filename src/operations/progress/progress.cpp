/*
 * Each message's state text comes from kTags, picked by the variant's alternative index.
 * write_json writes {"state":...} and adds a "payload" member only for alternatives that have a
 * describe record: Planning, Downloading, Completed and Failed. to_compact_json renders a state
 * through sjson::to_compact.
 */
#include "operations/progress/progress.hpp"

namespace tervalune_solmere_hub::operations::progress {
namespace {

// In the order of InstallOperationState::Variant.
constexpr std::array<std::string_view, std::variant_size_v<InstallOperationState::Variant>> kTags{
    "resolvingRelease", "reconcilingLocalState", "planning",       "downloading",     "downloadVerified",
    "inspectingArtifact", "waitingForInstallerSlot", "waitingForElevation", "installing", "installerExited",
    "verifyingInstallation", "persisting", "completed", "failed"};

}  // namespace

// index() selects the tag, so kTags must keep the variant's order. For example, Downloading is
// index 3, which gives "downloading".
std::string_view InstallOperationState::tag() const { return kTags[value.index()]; }

InstallOperationState InstallOperationState::failed_from(const error::InstallErrorPayload& payload) {
  // The payload's diagnostics path is left out; the four fields are copied in Failed's declared
  // order.
  return InstallOperationState{Failed{payload.stage, payload.code, payload.message, payload.retryable}};
}

// Only the states with data are described records; the others carry no "payload" member.
void write_json(sjson::Writer& writer, const InstallOperationState& state) {
  writer.begin_object();
  writer.key("state");
  writer.string(state.tag());
  std::visit(
      [&](const auto& data) {
        // Alternatives without a describe record skip this branch. Installing, for example, is
        // written as {"state":"installing"}.
        if constexpr (sjson::DescribedRecord<std::remove_cvref_t<decltype(data)>>) {
          writer.key("payload");
          write_json(writer, data);
        }
      },
      state.value);
  writer.end_object();
}

sjson::Result<std::string> to_compact_json(const InstallOperationState& state) { return sjson::to_compact(state); }

}  // namespace tervalune_solmere_hub::operations::progress
