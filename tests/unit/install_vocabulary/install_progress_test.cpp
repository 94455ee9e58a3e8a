// Progress messages: each state's compact JSON with its members in order, and sending them
// on a channel whose page is there or has gone.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <framework/app.hpp>

#include "log_capture.hpp"
#include "page_view.hpp"
#include "operations/progress/emit.hpp"
#include "operations/progress/progress.hpp"

namespace {

namespace error = tervalune_solmere_hub::operations::error;
namespace progress = tervalune_solmere_hub::operations::progress;
namespace install = tervalune_solmere_hub::operations::install;
using error::InstallAction;
using error::InstallOutcome;
using error::InstallStage;
using progress::InstallOperationState;

// Unwraps the serializer result with value(), so every state handed to this helper is expected to
// serialize.
std::string compact(const InstallOperationState& state) { return progress::to_compact_json(state).value(); }

// Each row pairs one state with its exact compact text. States that carry no data write only the
// "state" member, and states with data add a "payload" object after it. The second downloading row
// uses the largest 64-bit value for both counts, so any trip through a floating point type would
// show up as rounded digits. The first downloading row shows that an empty total is written as
// null rather than left out.
TEST(InstallProgress, EachStateHasItsCompactForm) {
  const std::vector<std::pair<InstallOperationState, std::string>> cases{
      {{progress::ResolvingRelease{}}, R"({"state":"resolvingRelease"})"},
      {{progress::ReconcilingLocalState{}}, R"({"state":"reconcilingLocalState"})"},
      {{progress::Planning{InstallAction::MigrateInstaller}},
       R"({"state":"planning","payload":{"action":"migrateInstaller"}})"},
      {{progress::Downloading{0, std::nullopt}}, R"({"state":"downloading","payload":{"downloaded":0,"total":null}})"},
      {{progress::Downloading{18446744073709551615ull, 18446744073709551615ull}},
       R"({"state":"downloading","payload":{"downloaded":18446744073709551615,"total":18446744073709551615}})"},
      {{progress::DownloadVerified{}}, R"({"state":"downloadVerified"})"},
      {{progress::InspectingArtifact{}}, R"({"state":"inspectingArtifact"})"},
      {{progress::WaitingForInstallerSlot{}}, R"({"state":"waitingForInstallerSlot"})"},
      {{progress::WaitingForElevation{}}, R"({"state":"waitingForElevation"})"},
      {{progress::Installing{}}, R"({"state":"installing"})"},
      {{progress::InstallerExited{}}, R"({"state":"installerExited"})"},
      {{progress::VerifyingInstallation{}}, R"({"state":"verifyingInstallation"})"},
      {{progress::Persisting{}}, R"({"state":"persisting"})"},
      {{progress::Completed{InstallAction::DowngradeRequired, InstallOutcome::Completed}},
       R"({"state":"completed","payload":{"action":"downgradeRequired","outcome":"completed"}})"},
      {{progress::Failed{InstallStage::Download, "invalid_updater_signature", "artifact signature verification failed",
                         false}},
       R"({"state":"failed","payload":{"stage":"download","code":"invalid_updater_signature",)"
       R"("message":"artifact signature verification failed","retryable":false}})"},
  };
  // The loop checks every row, even after a mismatch, because EXPECT_EQ does not stop the test.
  for (const auto& [state, expected] : cases) EXPECT_EQ(compact(state), expected);
}

TEST(InstallProgress, AFailedMessageLeavesTheDiagnosticsPathOut) {
  // The stage, code, message and retryable flag are all taken from the error. Here an installer
  // exit code of 2 turns into stage "execute" with a retryable message that repeats the code.
  auto payload = error::InstallErrorPayload::from(error::Error{error::InstallerExitedWithCode{2}});
  // The diagnostics path is set on the payload only to show that the compact form never carries
  // it; the expected text below has no such member.
  payload.diagnostics_path = "/var/log/installer.log";
  EXPECT_EQ(compact(InstallOperationState::failed_from(payload)),
            R"({"state":"failed","payload":{"stage":"execute","code":"installer_exited_with_code","message":)"
            R"("the installer exited with an unexpected code (2). If the problem repeats, contact support with this )"
            R"(code.","retryable":true}})");
}

using test_support::PageView;

TEST(InstallProgress, EmitSendsTheMessagesInOrderAsWritten) {
  // The constructor flag picks the page's fate: false gives a page that is present and records
  // each message it is sent, while true (used below) gives one that has gone.
  auto page = std::make_shared<PageView>(false);
  // The channel number, 7 here, is the one that appears in any send error on this channel.
  framework::Channel channel(7, page);
  // ASSERT stops the test at the first failed send, so the delivery check below only ever runs
  // after all three messages were sent.
  ASSERT_TRUE(install::emit(channel, {progress::ResolvingRelease{}}).has_value());
  ASSERT_TRUE(install::emit(channel, {progress::Downloading{0, std::nullopt}}).has_value());
  ASSERT_TRUE(install::emit(channel, {progress::Completed{InstallAction::Update, InstallOutcome::RebootRequired}})
                  .has_value());
  // Messages arrive in send order, each in the same compact text that to_compact_json produces.
  EXPECT_EQ(page->delivered(),
            (std::vector<std::string>{
                R"({"state":"resolvingRelease"})",
                R"({"state":"downloading","payload":{"downloaded":0,"total":null}})",
                R"({"state":"completed","payload":{"action":"update","outcome":"rebootRequired"}})"}));
}

TEST(InstallProgress, EmitToAGonePageFailsWithTheChannelsReason) {
  // A page that has gone makes every send fail. The error text names the channel number (3) and
  // the web view `main`.
  framework::Channel channel(3, std::make_shared<PageView>(true));
  auto sent = install::emit(channel, {progress::Installing{}});
  ASSERT_FALSE(sent.has_value());
  // The channel's own reason is kept as the tail of an error of kind ProgressEmit, after a fixed
  // prefix. The error is marked retryable.
  EXPECT_EQ(sent.error().kind(), error::Kind::ProgressEmit);
  EXPECT_EQ(sent.error().to_string(),
            "failed to emit install progress state to the frontend: failed to send on channel 3: the web view `main` "
            "has gone");
  EXPECT_TRUE(sent.error().retryable());
}

TEST(InstallProgress, EmitFailedDeliversTheFailureOrWarnsOnceAndReturns) {
  // This failure payload is not retryable and reports stage "resolve", as the delivered text below
  // shows.
  const auto payload = error::InstallErrorPayload::from(error::Error{error::ReleaseUnavailable{}});

  auto page = std::make_shared<PageView>(false);
  // emit_failed returns nothing to check, so the only way to see the result on a present page is
  // what the page received.
  install::emit_failed(framework::Channel(1, page), payload);
  EXPECT_EQ(page->delivered(), (std::vector<std::string>{
                                   R"({"state":"failed","payload":{"stage":"resolve","code":"release_unavailable",)"
                                   R"("message":"release is unavailable","retryable":false}})"}));

  // Installs the log capture, then drains its lines. Without the drain, lines left by earlier
  // tests could be counted as warnings from the call below.
  test_support::ensure_log_capture();
  test_support::take_log_lines();
  // On a gone page the failure is not returned to the caller; it is logged instead.
  install::emit_failed(framework::Channel(4, std::make_shared<PageView>(true)), payload);
  const auto lines = test_support::take_log_lines();
  // The count is exactly one, so a repeated warning or a missing one both fail the test.
  const auto warnings = test_support::lines_containing(lines, "failed to emit Failed state to the frontend");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  // The warning carries the full chained error, prefix and channel reason together, as its error=
  // field.
  EXPECT_NE(warnings[0].find("error=failed to emit install progress state to the frontend: failed to send on channel 4"),
            std::string::npos)
      << warnings[0];
}

}  // namespace
