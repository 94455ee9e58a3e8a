/*
 * Maps every install error to a code, a stage, a retryable flag and a message, and turns it into
 * the payload and JSON rejection value the page receives. The first three come from one table
 * indexed by the error variant's alternative index, so each is a single lookup. The message comes
 * from the display overload that std::visit picks for the held alternative. to_rejection_value
 * walks the payload's described fields, so the JSON keys always match its record.
 */
#include "operations/error/error.hpp"

#include <fmt/format.h>

namespace tervalune_solmere_hub::operations::error {
namespace {

// One row of kTraits. The rows must follow the order of the Error variant's alternatives, because
// traits_of indexes by value.index(); a row out of place hands its code, stage and retryable flag
// to the wrong error.
struct KindTraits {
  std::string_view code;
  InstallStage stage;
  bool retryable;
};

// Indexed by Kind.
constexpr std::array<KindTraits, kKindCount> kTraits{{
    {"unknown_app", InstallStage::Resolve, false},
    {"release_unavailable", InstallStage::Resolve, false},
    {"release_resolution", InstallStage::Resolve, true},
    {"invalid_updater_signature", InstallStage::Download, false},
    {"unsupported_installer", InstallStage::Inspect, false},
    {"archive_extraction", InstallStage::Inspect, false},
    {"installer_mismatch", InstallStage::Inspect, false},
    {"cancelled", InstallStage::Execute, true},
    {"installer_busy", InstallStage::Execute, true},
    {"reboot_required", InstallStage::Execute, false},
    {"post_install_detection_failed", InstallStage::Execute, false},
    {"conflicting_installations", InstallStage::Execute, false},
    {"migration_unsupported", InstallStage::Execute, false},
    {"operation_already_in_progress", InstallStage::Execute, false},
    {"native_slot_acquire_failed", InstallStage::Execute, false},
    {"installer_forbidden_by_system_policy", InstallStage::Execute, true},
    {"installer_elevation_required", InstallStage::Execute, true},
    {"installer_access_denied", InstallStage::Execute, true},
    {"installer_exited_with_code", InstallStage::Execute, true},
    {"progress_emit", InstallStage::Execute, true},
    {"state", InstallStage::Persist, true},
}};

// value.index() is the held alternative's position, so for example the alternative at index 13
// reads the "operation_already_in_progress" row: stage Execute, not retryable.
const KindTraits& traits_of(const Error& error) { return kTraits[error.value.index()]; }

// There is one display overload per alternative; a new alternative without an overload makes the
// visit in to_string fail to compile.
std::string display(const UnknownApp& e) { return fmt::format("unknown catalogue app: {}", e.app_id); }
std::string display(const ReleaseUnavailable&) { return "release is unavailable"; }
std::string display(const ReleaseResolution& e) { return fmt::format("failed to resolve release: {}", e.detail); }
std::string display(const InvalidUpdaterSignature&) { return "artifact signature verification failed"; }
std::string display(const UnsupportedInstaller&) { return "unsupported installer format"; }
std::string display(const ArchiveExtraction& e) {
  return fmt::format("failed to extract installer from archive: {}", e.detail);
}
std::string display(const InstallerMismatch& e) {
  // Both kinds are printed by their serialised names, so the message shows the same text the JSON
  // would.
  return fmt::format("installer mismatch: expected {}, got {}", sjson::to_string(e.expected), sjson::to_string(e.found));
}
std::string display(const Cancelled&) { return "installation was cancelled"; }
std::string display(const InstallerBusy&) { return "another installation is already active"; }
std::string display(const RebootRequired&) { return "installation requires a reboot"; }
std::string display(const PostInstallDetectionFailed&) { return "installation completed but could not be confirmed"; }
std::string display(const ConflictingInstallations&) { return "multiple installations were detected"; }
std::string display(const MigrationUnsupported&) { return "installer migration is not supported for this app"; }
std::string display(const OperationAlreadyInProgress&) { return "operation already in progress"; }
std::string display(const NativeSlotAcquireFailed&) { return "failed to acquire native install slot"; }
// This and the next two messages carry the Windows error numbers and the steps to take, because
// the message is what the user reads on the page.
std::string display(const InstallerForbiddenBySystemPolicy&) {
  return "Windows blocked this installation (Windows Installer error 1625). Run the Hub as administrator, then retry "
         "the install. If it still fails, your organization's Windows policy is blocking software installation "
         "\u2014 contact your IT department and share this error code.";
}
std::string display(const InstallerElevationRequired&) {
  return "the installer requires administrator privileges (Windows error 740). Run the Hub as administrator, then "
         "retry the install.";
}
std::string display(const InstallerAccessDenied&) {
  return "Windows denied access to the installer (Windows error 5). Run the Hub as administrator, then retry. If it "
         "persists, contact your IT department.";
}
// The exit code is embedded so that the user can quote it to support.
std::string display(const InstallerExitedWithCode& e) {
  return fmt::format(
      "the installer exited with an unexpected code ({}). If the problem repeats, contact support with this code.",
      e.exit_code);
}
std::string display(const ProgressEmit& e) {
  return fmt::format("failed to emit install progress state to the frontend: {}", e.detail);
}
std::string display(const State& e) { return fmt::format("persistent state failed: {}", e.detail); }

// One JSON value per field of the payload's record, so the keys stay in its field table.
nlohmann::json generic_value(const std::string& text) { return text; }
// There is one overload per field type of the payload. A field of a new type needs its own
// overload here, or to_rejection_value fails to compile. The stage is written as its serialised
// name, and an absent optional becomes JSON null.
nlohmann::json generic_value(bool flag) { return flag; }
nlohmann::json generic_value(InstallStage stage) { return std::string(sjson::to_string(stage)); }
nlohmann::json generic_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view Error::code() const { return traits_of(*this).code; }

InstallStage Error::stage() const { return traits_of(*this).stage; }

bool Error::retryable() const { return traits_of(*this).retryable; }

std::string Error::to_string() const {
  return std::visit([](const auto& alternative) { return display(alternative); }, value);
}

InstallErrorPayload InstallErrorPayload::from(const Error& error) {
  // Message and flags are all derived from the error itself; the last field is always left empty
  // here.
  return InstallErrorPayload{std::string(error.code()), error.stage(), error.to_string(), error.retryable(),
                             std::nullopt};
}

InstallErrorPayload InstallErrorPayload::from(Error&& error) {
  // The Error is moved into a local and the const overload does the work, which leaves the
  // caller's Error moved-from.
  const Error consumed = std::move(error);
  return from(consumed);
}

// Gives, for example, "[state] persistent state failed: <detail>".
std::string InstallErrorPayload::to_string() const { return fmt::format("[{}] {}", code, message); }

nlohmann::json to_rejection_value(const InstallErrorPayload& payload) {
  nlohmann::json object = nlohmann::json::object();
  // A fold over the described fields: each key comes from the record's field table and each value
  // from generic_value of payload.*member, so no key is written by hand.
  std::apply([&](const auto&... fields) { ((object[std::string(fields.key)] = generic_value(payload.*(fields.member))), ...); },
             sjson::description_of<InstallErrorPayload>.fields);
  return object;
}

}  // namespace tervalune_solmere_hub::operations::error
