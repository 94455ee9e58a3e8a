// The vocabulary with which the application operations report failure and progress to the
// page: the operation error with its code, stage, retry flag and display text; the error
// payload the commands reject with; and the stage, action and outcome enumerations shared by
// progress messages, command results and the operation journal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "sjson/record.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::error {

// The journal stores the action, so its reader (exact strings, case-sensitive) lives with
// the journal record; the operations share that one type.
using InstallAction = state::schema::InstallAction;
using state::schema::InstallerKind;

// The pipeline step a failure belongs to.
enum class InstallStage : std::uint8_t { Resolve, Reconcile, Plan, Download, Inspect, Execute, Detect, Persist, Journal };

// How a finished request ended.
enum class InstallOutcome : std::uint8_t { Completed, AlreadyCurrent, RebootRequired, Cancelled, InstallerBusy, Indeterminate };

// ---- the operation error ----

// One alternative per kind, in the order of `Kind`; the order indexes the code, stage and
// retry tables.
struct UnknownApp {
  std::string app_id;
};
struct ReleaseUnavailable {};
struct ReleaseResolution {
  std::string detail;
};
struct InvalidUpdaterSignature {};
struct UnsupportedInstaller {};
struct ArchiveExtraction {
  std::string detail;
};
struct InstallerMismatch {
  InstallerKind expected;
  InstallerKind found;
};
struct Cancelled {};
struct InstallerBusy {};
struct RebootRequired {};
struct PostInstallDetectionFailed {};
struct ConflictingInstallations {};
struct MigrationUnsupported {};
struct OperationAlreadyInProgress {};
struct NativeSlotAcquireFailed {};
struct InstallerForbiddenBySystemPolicy {};
struct InstallerElevationRequired {};
struct InstallerAccessDenied {};
struct InstallerExitedWithCode {
  std::int32_t exit_code;
};
struct ProgressEmit {
  std::string detail;
};
struct State {
  std::string detail;
};

enum class Kind : std::uint8_t {
  UnknownApp,
  ReleaseUnavailable,
  ReleaseResolution,
  InvalidUpdaterSignature,
  UnsupportedInstaller,
  ArchiveExtraction,
  InstallerMismatch,
  Cancelled,
  InstallerBusy,
  RebootRequired,
  PostInstallDetectionFailed,
  ConflictingInstallations,
  MigrationUnsupported,
  OperationAlreadyInProgress,
  NativeSlotAcquireFailed,
  InstallerForbiddenBySystemPolicy,
  InstallerElevationRequired,
  InstallerAccessDenied,
  InstallerExitedWithCode,
  ProgressEmit,
  State,
};

inline constexpr std::size_t kKindCount = 21;

// The failure of an application operation. A plain value: returned, never thrown.
struct Error {
  using Variant = std::variant<UnknownApp, ReleaseUnavailable, ReleaseResolution, InvalidUpdaterSignature,
                               UnsupportedInstaller, ArchiveExtraction, InstallerMismatch, Cancelled, InstallerBusy,
                               RebootRequired, PostInstallDetectionFailed, ConflictingInstallations,
                               MigrationUnsupported, OperationAlreadyInProgress, NativeSlotAcquireFailed,
                               InstallerForbiddenBySystemPolicy, InstallerElevationRequired, InstallerAccessDenied,
                               InstallerExitedWithCode, ProgressEmit, State>;
  static_assert(std::variant_size_v<Variant> == kKindCount);

  Variant value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The machine-readable code, e.g. "unknown_app".
  std::string_view code() const;
  InstallStage stage() const;
  bool retryable() const;
  // The fixed English text with the carried value inserted.
  std::string to_string() const;
};

// ---- the payload the page sees ----

struct InstallErrorPayload {
  std::string code;
  InstallStage stage = InstallStage::Resolve;
  std::string message;
  bool retryable = false;
  std::optional<std::string> diagnostics_path;  // an installer log file, when there is one

  // code, stage and retry flag from the kind, the display text as message, no diagnostics.
  static InstallErrorPayload from(const Error& error);
  static InstallErrorPayload from(Error&& error);

  // The log form: "[<code>] <message>".
  std::string to_string() const;

  friend bool operator==(const InstallErrorPayload&, const InstallErrorPayload&) = default;
};

// The command's rejection value: a generic JSON object, so its keys reach the page in
// alphabetical order (code, diagnosticsPath, message, retryable, stage).
nlohmann::json to_rejection_value(const InstallErrorPayload& payload);

// ---- JSON forms ----

constexpr auto describe(std::type_identity<InstallStage>) {
  return sjson::enumeration<InstallStage>("InstallStage", {{"resolve", "Resolve"},
                                                           {"reconcile", "Reconcile"},
                                                           {"plan", "Plan"},
                                                           {"download", "Download"},
                                                           {"inspect", "Inspect"},
                                                           {"execute", "Execute"},
                                                           {"detect", "Detect"},
                                                           {"persist", "Persist"},
                                                           {"journal", "Journal"}});
}

constexpr auto describe(std::type_identity<InstallOutcome>) {
  return sjson::enumeration<InstallOutcome>("InstallOutcome", {{"completed", "Completed"},
                                                               {"alreadyCurrent", "AlreadyCurrent"},
                                                               {"rebootRequired", "RebootRequired"},
                                                               {"cancelled", "Cancelled"},
                                                               {"installerBusy", "InstallerBusy"},
                                                               {"indeterminate", "Indeterminate"}});
}

// Every key is always written; no diagnostics path is written as null.
constexpr auto describe(std::type_identity<InstallErrorPayload>) {
  using R = InstallErrorPayload;
  return sjson::record<R>("InstallErrorPayload", sjson::Absent::Null, sjson::field("code", &R::code),
                          sjson::field("stage", &R::stage), sjson::field("message", &R::message),
                          sjson::field("retryable", &R::retryable),
                          sjson::field("diagnosticsPath", &R::diagnostics_path).debug_as("diagnostics_path"));
}

using sjson::debug_name;
using sjson::debug_string;
using sjson::to_string;
using sjson::write_json;

}  // namespace tervalune_solmere_hub::operations::error
