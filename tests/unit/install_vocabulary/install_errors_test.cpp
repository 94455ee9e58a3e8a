// The operation errors as the page sees them: every kind's code, stage, retry flag and text;
// the payload built from an error, its log form and its rejection value; the enumerations'
// JSON strings and the strict reading of actions.
#include <gtest/gtest.h>

#include <framework/app.hpp>

#include "operations/error/error.hpp"

namespace {

namespace error = tervalune_solmere_hub::operations::error;
using error::Error;
using error::InstallAction;
using error::InstallErrorPayload;
using error::InstallerKind;
using error::InstallOutcome;
using error::InstallStage;

// One row of the expectation table pairs an error value with everything the page should see from
// it: its kind, wire code, stage as its JSON string, whether a retry is offered, and the rendered
// message.
struct KindCase {
  Error error;
  error::Kind kind;
  // code, stage and text are string_views over string literals in the static table, so they stay
  // valid for as long as the program runs.
  std::string_view code;
  std::string_view stage;
  bool retryable;
  std::string_view text;
};

// A function-local static is built once on first call, so both table-driven tests walk the same
// rows without rebuilding them.
const std::vector<KindCase>& kind_cases() {
  static const std::vector<KindCase> cases{
      {{error::UnknownApp{"quennet"}}, error::Kind::UnknownApp, "unknown_app", "resolve", false,
       "unknown catalogue app: quennet"},
      {{error::ReleaseUnavailable{}}, error::Kind::ReleaseUnavailable, "release_unavailable", "resolve", false,
       "release is unavailable"},
      {{error::ReleaseResolution{"updater check failed: 404"}}, error::Kind::ReleaseResolution, "release_resolution",
       "resolve", true, "failed to resolve release: updater check failed: 404"},
      {{error::InvalidUpdaterSignature{}}, error::Kind::InvalidUpdaterSignature, "invalid_updater_signature",
       "download", false, "artifact signature verification failed"},
      {{error::UnsupportedInstaller{}}, error::Kind::UnsupportedInstaller, "unsupported_installer", "inspect", false,
       "unsupported installer format"},
      {{error::ArchiveExtraction{"truncated gzip"}}, error::Kind::ArchiveExtraction, "archive_extraction", "inspect",
       false, "failed to extract installer from archive: truncated gzip"},
      {{error::InstallerMismatch{InstallerKind::MacApp, InstallerKind::Msi}}, error::Kind::InstallerMismatch,
       "installer_mismatch", "inspect", false, "installer mismatch: expected macapp, got msi"},
      {{error::Cancelled{}}, error::Kind::Cancelled, "cancelled", "execute", true, "installation was cancelled"},
      {{error::InstallerBusy{}}, error::Kind::InstallerBusy, "installer_busy", "execute", true,
       "another installation is already active"},
      {{error::RebootRequired{}}, error::Kind::RebootRequired, "reboot_required", "execute", false,
       "installation requires a reboot"},
      {{error::PostInstallDetectionFailed{}}, error::Kind::PostInstallDetectionFailed, "post_install_detection_failed",
       "execute", false, "installation completed but could not be confirmed"},
      {{error::ConflictingInstallations{}}, error::Kind::ConflictingInstallations, "conflicting_installations",
       "execute", false, "multiple installations were detected"},
      {{error::MigrationUnsupported{}}, error::Kind::MigrationUnsupported, "migration_unsupported", "execute", false,
       "installer migration is not supported for this app"},
      {{error::OperationAlreadyInProgress{}}, error::Kind::OperationAlreadyInProgress, "operation_already_in_progress",
       "execute", false, "operation already in progress"},
      {{error::NativeSlotAcquireFailed{}}, error::Kind::NativeSlotAcquireFailed, "native_slot_acquire_failed",
       "execute", false, "failed to acquire native install slot"},
      {{error::InstallerForbiddenBySystemPolicy{}}, error::Kind::InstallerForbiddenBySystemPolicy,
       "installer_forbidden_by_system_policy", "execute", true,
       "Windows blocked this installation (Windows Installer error 1625). Run the Hub as administrator, then retry the "
       "install. If it still fails, your organization's Windows policy is blocking software installation \xE2\x80\x94 "
       "contact your IT department and share this error code."},
      {{error::InstallerElevationRequired{}}, error::Kind::InstallerElevationRequired, "installer_elevation_required",
       "execute", true,
       "the installer requires administrator privileges (Windows error 740). Run the Hub as administrator, then retry "
       "the install."},
      {{error::InstallerAccessDenied{}}, error::Kind::InstallerAccessDenied, "installer_access_denied", "execute", true,
       "Windows denied access to the installer (Windows error 5). Run the Hub as administrator, then retry. If it "
       "persists, contact your IT department."},
      {{error::InstallerExitedWithCode{-1}}, error::Kind::InstallerExitedWithCode, "installer_exited_with_code",
       "execute", true,
       "the installer exited with an unexpected code (-1). If the problem repeats, contact support with this code."},
      {{error::ProgressEmit{"failed to send on channel 3: gone"}}, error::Kind::ProgressEmit, "progress_emit",
       "execute", true, "failed to emit install progress state to the frontend: failed to send on channel 3: gone"},
      {{error::State{"version mismatch: expected 1.2.0, detected 1.1.0"}}, error::Kind::State, "state", "persist",
       true, "persistent state failed: version mismatch: expected 1.2.0, detected 1.1.0"},
  };
  return cases;
}

TEST(InstallErrors, EveryKindHasItsCodeStageRetryFlagAndText) {
  // Tying the row count to kKindCount means a new kind without a row fails here instead of going
  // untested; ASSERT stops the test before the loop when the counts differ.
  ASSERT_EQ(kind_cases().size(), error::kKindCount);
  for (const KindCase& c : kind_cases()) {
    // SCOPED_TRACE labels every failure inside the loop with the row's code, because the
    // expectations alone would not say which kind failed.
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
    // The stage is compared through its JSON string rather than the enumerator, so the same
    // literal also pins the serialized name.
    EXPECT_EQ(sjson::to_string(c.error.stage()), c.stage);
    EXPECT_EQ(c.error.retryable(), c.retryable);
    // Kinds that carry data put it into the text. For example, InstallerMismatch{MacApp, Msi} must
    // read "expected macapp, got msi" and InstallerExitedWithCode{-1} must show "(-1)".
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(InstallErrors, ThePayloadCarriesTheKindsRowAndNoDiagnostics) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(std::string(c.code));
    // Building from a const reference leaves the shared row intact for the copy-and-move check
    // below.
    const InstallErrorPayload payload = InstallErrorPayload::from(c.error);
    EXPECT_EQ(payload.code, c.code);
    EXPECT_EQ(sjson::to_string(payload.stage), c.stage);
    EXPECT_EQ(payload.message, c.text);
    EXPECT_EQ(payload.retryable, c.retryable);
    // from() leaves diagnostics_path empty in every row; a caller sets it afterwards, as the
    // rejection test does with a log path.
    EXPECT_EQ(payload.diagnostics_path, std::nullopt);
    // Copying first and moving the copy checks that an rvalue argument yields a payload equal to
    // the one built from the const reference, without moving out of the static table.
    Error copy = c.error;
    EXPECT_EQ(InstallErrorPayload::from(std::move(copy)), payload);
  }
}

// The log form is the code in square brackets, one space, then the full message.
TEST(InstallErrors, ThePayloadLogsAsTheCodeInBracketsAndTheMessage) {
  // With code unknown_app and message "unknown catalogue app: no-such-app", the expected log line
  // is "[unknown_app] unknown catalogue app: no-such-app".
  const auto payload = InstallErrorPayload::from(Error{error::UnknownApp{"no-such-app"}});
  EXPECT_EQ(payload.to_string(), "[unknown_app] unknown catalogue app: no-such-app");
}

TEST(InstallErrors, TheRejectionValueHasItsKeysInAlphabeticalOrder) {
  const auto unavailable = InstallErrorPayload::from(Error{error::ReleaseUnavailable{}});
  // The whole compact string is compared, which pins alphabetical key order, camelCase key names
  // and an explicit null for a missing diagnostics path rather than a dropped key.
  EXPECT_EQ(framework::compact_json(error::to_rejection_value(unavailable)),
            R"({"code":"release_unavailable","diagnosticsPath":null,"message":"release is unavailable",)"
            R"("retryable":false,"stage":"resolve"})");

  // Exit code 1603 lands in the execute stage and is retryable; this case checks that a path set
  // after from() reaches the rejection value.
  auto with_log = InstallErrorPayload::from(Error{error::InstallerExitedWithCode{1603}});
  with_log.diagnostics_path = "/tmp/install.log";
  // Keys are read with at(), which throws on an absent key, so a missing diagnosticsPath fails the
  // test instead of comparing against an inserted null.
  const nlohmann::json value = error::to_rejection_value(with_log);
  EXPECT_EQ(value.at("diagnosticsPath"), "/tmp/install.log");
  EXPECT_EQ(value.at("retryable"), true);
  EXPECT_EQ(value.at("stage"), "execute");
}

TEST(InstallErrors, ThePayloadsOwnJsonFormKeepsTheRecordOrder) {
  const auto payload = InstallErrorPayload::from(Error{error::State{"disk full"}});
  // The payload's own JSON form keeps field declaration order (code, stage, message, retryable,
  // diagnosticsPath), unlike the alphabetical rejection value; value() unwraps the serializer's
  // result.
  EXPECT_EQ(sjson::to_compact(payload).value(),
            R"({"code":"state","stage":"persist","message":"persistent state failed: disk full",)"
            R"("retryable":true,"diagnosticsPath":null})");
}

TEST(InstallErrors, EnumerationsAreWrittenAsTheirStrings) {
  // Each listed stage must serialize as a quoted string of exactly its text. For example, Persist
  // becomes "\"persist\"".
  const std::vector<std::pair<InstallStage, std::string_view>> stages{
      {InstallStage::Resolve, "resolve"}, {InstallStage::Reconcile, "reconcile"}, {InstallStage::Plan, "plan"},
      {InstallStage::Download, "download"}, {InstallStage::Inspect, "inspect"}, {InstallStage::Execute, "execute"},
      {InstallStage::Detect, "detect"}, {InstallStage::Persist, "persist"}, {InstallStage::Journal, "journal"}};
  for (const auto& [stage, text] : stages) EXPECT_EQ(sjson::to_compact(stage).value(), "\"" + std::string(text) + "\"");

  // Outcome strings are camelCase, so AlreadyCurrent is written as "alreadyCurrent", unlike the
  // snake_case error codes.
  const std::vector<std::pair<InstallOutcome, std::string_view>> outcomes{
      {InstallOutcome::Completed, "completed"},         {InstallOutcome::AlreadyCurrent, "alreadyCurrent"},
      {InstallOutcome::RebootRequired, "rebootRequired"}, {InstallOutcome::Cancelled, "cancelled"},
      {InstallOutcome::InstallerBusy, "installerBusy"},   {InstallOutcome::Indeterminate, "indeterminate"}};
  for (const auto& [outcome, text] : outcomes) {
    EXPECT_EQ(sjson::to_compact(outcome).value(), "\"" + std::string(text) + "\"");
  }
}

TEST(InstallErrors, ActionsReadOnlyFromTheirExactStrings) {
  const std::vector<std::pair<std::string_view, InstallAction>> exact{
      {"install", InstallAction::Install},
      {"update", InstallAction::Update},
      {"repair", InstallAction::Repair},
      {"migrateInstaller", InstallAction::MigrateInstaller},
      {"reinstall", InstallAction::Reinstall},
      {"alreadyCurrent", InstallAction::AlreadyCurrent},
      {"downgradeRequired", InstallAction::DowngradeRequired}};
  // Each action must round-trip: parsing its quoted string yields the enumerator, and writing the
  // enumerator gives back the identical quoted string.
  for (const auto& [text, action] : exact) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    EXPECT_EQ(sjson::parse<InstallAction>(quoted), action) << text;
    EXPECT_EQ(sjson::to_compact(action).value(), quoted);
  }
  // Reading is exact. A capitalized name, the snake_case spelling and an empty string each produce
  // no value rather than a nearest match or a default action.
  for (std::string_view wrong : {R"("Install")", R"("AlreadyCurrent")", R"("migrate_installer")", R"("")"}) {
    EXPECT_FALSE(sjson::parse<InstallAction>(wrong).has_value()) << wrong;
  }
}

}  // namespace
