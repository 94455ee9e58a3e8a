// The progress messages of one install request, as the page receives them on its channel:
// {"state":"<tag>"} for a step without data, {"state":"<tag>","payload":{...}} for one with
// data, compact, members in declared order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "operations/error/error.hpp"
#include "sjson/error.hpp"
#include "sjson/record.hpp"

namespace tervalune_solmere_hub::operations::progress {

using error::InstallAction;
using error::InstallOutcome;
using error::InstallStage;

struct ResolvingRelease {};
struct ReconcilingLocalState {};
struct Planning {
  InstallAction action = InstallAction::Install;
};
struct Downloading {
  std::uint64_t downloaded = 0;        // bytes received so far
  std::optional<std::uint64_t> total;  // the announced length; written as null when unknown
};
struct DownloadVerified {};
struct InspectingArtifact {};
struct WaitingForInstallerSlot {};
struct WaitingForElevation {};
struct Installing {};
struct InstallerExited {};
struct VerifyingInstallation {};
// Part of the vocabulary the page understands, though no install step sends it today.
struct Persisting {};
struct Completed {
  InstallAction action = InstallAction::Install;
  InstallOutcome outcome = InstallOutcome::Completed;
};
// A failure as the page sees it: the error payload without its diagnostics path.
struct Failed {
  InstallStage stage = InstallStage::Resolve;
  std::string code;
  std::string message;
  bool retryable = false;
};

struct InstallOperationState {
  using Variant = std::variant<ResolvingRelease, ReconcilingLocalState, Planning, Downloading, DownloadVerified,
                               InspectingArtifact, WaitingForInstallerSlot, WaitingForElevation, Installing,
                               InstallerExited, VerifyingInstallation, Persisting, Completed, Failed>;
  Variant value;

  // The "state" text: "resolvingRelease" ... "failed".
  std::string_view tag() const;
  // The failed state of a payload.
  static InstallOperationState failed_from(const error::InstallErrorPayload& payload);
};

// Compact JSON of one message.
sjson::Result<std::string> to_compact_json(const InstallOperationState& state);

// ---- payload records (declared order is the wire order) ----

constexpr auto describe(std::type_identity<Planning>) {
  return sjson::record<Planning>("Planning", sjson::Absent::Null, sjson::field("action", &Planning::action));
}

constexpr auto describe(std::type_identity<Downloading>) {
  return sjson::record<Downloading>("Downloading", sjson::Absent::Null,
                                    sjson::field("downloaded", &Downloading::downloaded),
                                    sjson::field("total", &Downloading::total));
}

constexpr auto describe(std::type_identity<Completed>) {
  return sjson::record<Completed>("Completed", sjson::Absent::Null, sjson::field("action", &Completed::action),
                                  sjson::field("outcome", &Completed::outcome));
}

constexpr auto describe(std::type_identity<Failed>) {
  return sjson::record<Failed>("Failed", sjson::Absent::Null, sjson::field("stage", &Failed::stage),
                               sjson::field("code", &Failed::code), sjson::field("message", &Failed::message),
                               sjson::field("retryable", &Failed::retryable));
}

using sjson::write_json;
void write_json(sjson::Writer& writer, const InstallOperationState& state);

}  // namespace tervalune_solmere_hub::operations::progress
