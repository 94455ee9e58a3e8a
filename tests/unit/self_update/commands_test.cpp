// The hub's update commands against the loopback vendor stand-in: what the check answers for
// each published version, the exact progress messages of a download on a page's channel, the
// log lines, and every failure leaving the program file byte for byte as it was.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <semver/semver.hpp>

#include "commands/updater.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "page_view.hpp"
#include "vendor_standin/artifact.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = app_utilities::commands::updater;
using commands::UpdateResult;
using framework::updater::CheckerBuilder;
using framework::updater::PublicationDate;
using framework::updater::Settings;
using framework::updater::SpeedFloor;
using test_support::read_file;
using testing::ElementsAre;
using testing::ElementsAreArray;
using vendor_standin::Vendor;
using namespace std::chrono_literals;

// The program file's contents before any update; every failing case compares the installed file
// with these bytes, and the successful ones compare it with new_build().
constexpr std::string_view kOldBuild = "#!/bin/sh\necho 0.5.2\n";

// A new build's file: a script line and bytes that do not compress, so that its archive is
// some 12 KB and arrives in several pieces.
std::string new_build() { return "#!/bin/sh\necho 0.6.0, a new build\nexit 0\n" + test_support::binary_body(12'000); }

// Builds the exact text of one progress message, with the braces doubled for fmt; for example
// downloading(4096, 12345) gives
// {"type":"downloading","payload":{"downloaded":4096,"total":12345}}, while a missing total leaves
// the key out rather than writing null.
std::string downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return fmt::format(R"({{"type":"downloading","payload":{{"downloaded":{}}}}})", downloaded);
  return fmt::format(R"({{"type":"downloading","payload":{{"downloaded":{},"total":{}}}}})", downloaded, *total);
}
const std::string kFinished = R"({"type":"finished"})";

// The messages of a download in pieces of `piece` bytes that announces its size, or not.
std::vector<std::string> messages_for(std::size_t size, std::size_t piece, bool announced) {
  // The count grows by `piece` and is clamped to `size`; the loop ends only once it has passed
  // `size`, so the last count is exactly `size`. For size 10000 and piece 4096 the counts are
  // 4096, 8192, 10000 and the loop stops at 16384. For size 8192 the loop stops at 12288, so 8192
  // appears only once. For size 0 only "finished" is sent.
  std::vector<std::string> messages;
  for (std::size_t sent = piece; sent < size + piece; sent += piece) {
    messages.push_back(downloading(std::min(sent, size), announced ? std::optional<std::uint64_t>(size) : std::nullopt));
  }
  messages.push_back(kFinished);
  return messages;
}

// Each test gets a freshly started vendor, its own temporary install and staging folders, and a
// program file that holds the old build.
class UpdateCommands : public testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_log_capture();
    // ASSERT inside SetUp ends the test before its body runs, so no test body runs without a
    // vendor.
    auto started = Vendor::start();
    ASSERT_TRUE(started) << started.error();
    vendor_ = std::move(*started);
    // The program is written executable, as an installed build would be.
    test_support::write_file(program_, kOldBuild);
    fs::permissions(program_, fs::perms(0755));
    (void)test_support::take_log_lines();
  }

  // The hub's own updater as a build with this vendor's endpoint and key would make it, with
  // the floor under the transfers' speed set when one is given. `endpoint`: the vendor's path of
  // the release document.
  commands::UpdaterSource updater(std::string_view running = "0.5.2", std::optional<SpeedFloor> floor = std::nullopt,
                                  std::string_view endpoint = Vendor::kHubReleasePath) const {
    // Points the checker at this vendor's release document, and trusts its signing key. The third
    // field keeps its default.
    Settings settings{{vendor_->url(endpoint)}, vendor_->signing_key().public_key_base64(), {}};
    // The version is dereferenced without a check, so `running` must parse; the default matches
    // kOldBuild.
    CheckerBuilder builder(std::move(settings), *semver::parse(running));
    // The limits are replaced only when a floor is given. Callers without one keep the builder's
    // own limits, and the trickle and drag test relies on those.
    if (floor) builder.set_time_limits({.whole = 0ms, .connect = 30s, .floor = *floor});
    return builder;
  }

  // A new build of the program packed as the vendor publishes it.
  std::string new_build_archive(const std::string& contents = new_build()) {
    // The build is packed in the staging folder, so that nothing appears in the install folder
    // that expect_program_untouched lists.
    const fs::path file = staging_.path() / "tervalune-solmere-hub";
    test_support::write_file(file, contents);
    fs::permissions(file, fs::perms(0755));
    auto archive = vendor_standin::archive_file(file);
    // On failure the test is marked failed, and an empty archive comes back so the caller still
    // runs to the end.
    EXPECT_TRUE(archive) << archive.error();
    return archive.value_or("");
  }

  vendor_standin::Published publish(const std::string& version, std::string artifact,
                                    std::optional<std::string> notes = std::nullopt) {
    // Each call republishes the hub's release with its artifact and notes. A failed publish is
    // recorded, and an empty Published is returned.
    auto published = vendor_->publish_hub({.version = version,
                                           .artifact = vendor_standin::RawBytes{std::move(artifact)},
                                           .artifact_name = "tervalune-solmere-hub.tar.gz",
                                           .notes = std::move(notes)});
    EXPECT_TRUE(published) << published.error();
    return published.value_or(vendor_standin::Published{});
  }

  // Serves the published artifact again, delivered as given.
  void deliver(const vendor_standin::Published& published, vendor_standin::Delivery delivery) {
    // Only the delivery changes; the body stays the published artifact, so the signature still
    // matches.
    vendor_->set_response(published.artifact_path, {.body = published.artifact, .delivery = delivery});
  }

  std::expected<UpdateResult, std::string> download_and_install(std::shared_ptr<test_support::PageView> page = nullptr,
                                                                 std::optional<SpeedFloor> floor = std::nullopt) {
    // An empty page argument falls back to page_ as it stands at the time of the call, which lets
    // the failure loop swap page_ per case.
    framework::Channel channel(3, page ? page : page_);
    return commands::download_and_install_update(updater("0.5.2", floor), channel, program_);
  }

  void expect_program_untouched() const {
    // Untouched means the same bytes, and no file left beside the program in the install folder.
    EXPECT_EQ(read_file(program_), kOldBuild);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_.path())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("tervalune-solmere-hub"));
  }

  std::unique_ptr<Vendor> vendor_;
  test_support::TempFolder install_;
  test_support::TempFolder staging_;
  // program_ is built from install_, which is declared above it and so is already constructed;
  // reordering these fields would read a folder that does not exist yet.
  fs::path program_ = install_.path() / "tervalune-solmere-hub";
  // false marks a page that is still there; the test at 747 passes true for one that has gone.
  std::shared_ptr<test_support::PageView> page_ = std::make_shared<test_support::PageView>(false);
};

TEST_F(UpdateCommands, OnlyAGreaterVersionIsAnUpdateForBothCommands) {
  struct Case {
    std::string published;
    bool update;
  };
  // By semver ordering a pre-release ranks below its release, so 0.5.2-rc.1 is older than the
  // running 0.5.2, while 0.6.0-beta.1 is newer.
  const std::vector<Case> cases = {
      {"0.5.2", false}, {"0.5.1", false}, {"0.4.9", false}, {"0.5.2-rc.1", false},
      {"0.5.3", true},  {"0.6.0-beta.1", true}, {"1.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    publish(c.published, new_build_archive(), "Faster start");
    auto checked = commands::check_for_update(updater());
    ASSERT_TRUE(checked) << checked.error();
    if (c.update) {
      ASSERT_TRUE(*checked);
      // The check's answer keeps the notes given to publish and the vendor's publication date, in
      // the text form tested at 603.
      EXPECT_EQ(commands::to_json(**checked).text,
                R"({"version":")" + c.published + R"(","notes":"Faster start","pubDate":"2026-01-15 12:00:00.0 +00:00:00"})");
      continue;
    }
    // Without an update, installing must answer noUpdateAvailable, send no progress message and
    // leave the file alone.
    EXPECT_FALSE(*checked);
    const auto installed = download_and_install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, UpdateResult::NoUpdateAvailable);
    EXPECT_EQ(commands::to_json(*installed).text, R"("noUpdateAvailable")");
    EXPECT_THAT(page_->delivered(), ElementsAre());
    expect_program_untouched();
  }
  // No artifact was ever asked for.
  for (const auto& request : vendor_->requests()) EXPECT_EQ(request.path, Vendor::kHubReleasePath);
}

TEST_F(UpdateCommands, AReleaseWithoutNotesOrDateIsDescribedByItsVersionAlone) {
  const auto published = publish("0.6.0", new_build_archive());
  // A release document built by hand with only the version and the platform entry; the artifact
  // and its base64 signature are reused from a real publication.
  const nlohmann::json document = {
      {"version", "0.6.0"},
      {"platforms",
       {{Vendor::platform_key(),
         {{"url", vendor_->url(published.artifact_path)},
          {"signature", vendor_standin::base64(published.signature_file)}}}}}};
  vendor_->set_response(Vendor::kHubReleasePath, {.body = document.dump(), .content_type = "application/json"});
  auto checked = commands::check_for_update(updater());
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(*checked);
  EXPECT_EQ(commands::to_json(**checked).text, R"({"version":"0.6.0"})");
}

// The hub's own check, with the limits it is built with: a release document that trickles in
// a byte a second ends at the floor under the speed after half a minute, and one that arrives
// steadily above the floor but would take longer than a minute ends at the limit on the whole.
// Both run side by side, so the test takes a minute.
TEST_F(UpdateCommands, TheChecksOwnLimitsEndAReleaseDocumentThatTricklesOrDragsOnWithAText) {
  const auto published = publish("0.6.0", new_build_archive());
  vendor_->set_response("/trickle.json", {.body = published.release_document,
                                          .content_type = "application/json",
                                          .delivery = vendor_standin::Drip{.piece_bytes = 1, .interval = 1s}});
  // 4 KB a second, four times the floor, for some 75 seconds.
  auto dragging = nlohmann::json::parse(published.release_document);
  dragging["notes"] = std::string(300'000, 'n');
  vendor_->set_response("/drag.json", {.body = dragging.dump(),
                                       .content_type = "application/json",
                                       .delivery = vendor_standin::Drip{.piece_bytes = 1024, .interval = 250ms}});

  using Checked = std::expected<std::optional<commands::UpdateInfo>, std::string>;
  Checked trickled = std::unexpected(std::string("not run"));
  Checked dragged = trickled;
  // Each check runs on its own thread and writes its own result. The "not run" text above remains
  // if a thread never assigned.
  std::thread trickle([&] { trickled = commands::check_for_update(updater("0.5.2", std::nullopt, "/trickle.json")); });
  std::thread drag([&] { dragged = commands::check_for_update(updater("0.5.2", std::nullopt, "/drag.json")); });
  trickle.join();
  drag.join();

  ASSERT_FALSE(trickled) << "a document that trickles in was read";
  // No floor was passed, so the 1024 bytes a second over 30 seconds in this text come from the
  // builder's own limits.
  EXPECT_EQ(trickled.error(), "could not fetch the release document: error sending request for url (" +
                                  vendor_->url("/trickle.json") +
                                  "): Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds");
  ASSERT_FALSE(dragged) << "a document that takes longer than a minute was read";
  EXPECT_THAT(dragged.error(), testing::StartsWith("could not fetch the release document: error sending request for url (" +
                                                   vendor_->url("/drag.json") + "): Operation timed out after "));
}

TEST(PublicationDateText, KeepsTheOffsetAndTrimsTheFraction) {
  struct Case {
    PublicationDate date;
    std::string text;
  };
  // The fields are the date, the time, the nanoseconds and the offset in seconds. The hour is not
  // padded (8:05:09), trailing zeros of the fraction are dropped but one digit stays (0 gives .0,
  // 120000000 gives .12), 19800 seconds gives +05:30:00, -45 gives -00:00:45, and the year is
  // padded to four digits.
  const std::vector<Case> cases = {
      {{2025, 1, 31, 8, 5, 9, 0, 0}, "2025-01-31 8:05:09.0 +00:00:00"},
      {{2025, 1, 31, 18, 5, 9, 120'000'000, 7200}, "2025-01-31 18:05:09.12 +02:00:00"},
      {{2024, 2, 29, 23, 59, 58, 123'456'789, 19800}, "2024-02-29 23:59:58.123456789 +05:30:00"},
      {{2024, 12, 1, 0, 0, 0, 5, -(3 * 3600 + 30 * 60)}, "2024-12-01 0:00:00.000000005 -03:30:00"},
      {{999, 3, 4, 10, 11, 12, 100, -45}, "0999-03-04 10:11:12.0000001 -00:00:45"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::publication_date_text(c.date), c.text);
}

TEST_F(UpdateCommands, ADownloadInPiecesSendsEachCountThenFinishedAndInstallsTheNewBuild) {
  const std::string archive = new_build_archive();
  const auto published = publish("0.6.0", archive);
  constexpr std::size_t kPiece = 4096;
  // More than two pieces, so that the page sees at least three counts and the test exercises more
  // than one piece.
  ASSERT_GT(published.artifact.size(), 2 * kPiece);
  deliver(published, vendor_standin::Drip{.piece_bytes = kPiece, .interval = std::chrono::milliseconds(30)});

  // The download runs on this thread, so it has finished before the messages are read.
  const auto installed = download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, UpdateResult::Success);
  EXPECT_EQ(commands::to_json(*installed).text, R"("success")");
  // With a size announced, every count carries the total, and the last count equals the size.
  EXPECT_THAT(page_->delivered(), ElementsAreArray(messages_for(published.artifact.size(), kPiece, true)));
  EXPECT_EQ(read_file(program_), new_build());

  const auto lines = test_support::take_log_lines();
  const std::vector<std::string> expected_order = {"Starting update process", "Update available: 0.6.0",
                                                   "Downloaded 4096 bytes", "Update download finished",
                                                   "Update downloaded and installed successfully"};
  // Checks the log as a subsequence: `next` moves on only when the expected line appears in order,
  // and any lines in between are ignored.
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < expected_order.size() && line.find(expected_order[next]) != std::string::npos) ++next;
  }
  EXPECT_EQ(next, expected_order.size()) << testing::PrintToString(lines);
  // The last count logged is the whole artifact, whatever lines came between.
  EXPECT_THAT(test_support::lines_containing(lines, "Downloaded "),
              testing::Contains(testing::HasSubstr(fmt::format("Downloaded {} bytes", published.artifact.size()))));
}

TEST_F(UpdateCommands, ADownloadThatAnnouncesNoSizeSendsCountsWithoutATotal) {
  const auto published = publish("0.6.0", new_build_archive());
  // Chunked delivery announces no length, so no message may carry a total.
  deliver(published, vendor_standin::Chunked{});
  const auto installed = download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  const auto messages = page_->delivered();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), kFinished);
  std::uint64_t last = 0;
  // Every message except the last must be a count without a total, and each count must exceed the
  // one before.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const auto message = nlohmann::json::parse(messages[i]);
    EXPECT_EQ(message["type"], "downloading");
    EXPECT_FALSE(message["payload"].contains("total")) << messages[i];
    EXPECT_GT(message["payload"]["downloaded"].get<std::uint64_t>(), last);
    last = message["payload"]["downloaded"].get<std::uint64_t>();
  }
  // The counts end at the full artifact, just as they do when the size is announced.
  EXPECT_EQ(last, published.artifact.size());
}

TEST_F(UpdateCommands, NoUpdateLogsTheCheckAndAnswersWithoutAMessage) {
  publish("0.5.2", new_build_archive());
  auto checked = commands::check_for_update(updater());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(*checked);
  auto lines = test_support::take_log_lines();
  EXPECT_THAT(test_support::lines_containing(lines, "Checking for updates"), testing::SizeIs(1));
  EXPECT_THAT(test_support::lines_containing(lines, "No update available"), testing::SizeIs(1));

  // Compares the expected result with the plain value through its equality operator; a failure
  // would not equal NoUpdateAvailable.
  ASSERT_EQ(download_and_install(), UpdateResult::NoUpdateAvailable);
  lines = test_support::take_log_lines();
  EXPECT_THAT(test_support::lines_containing(lines, "Starting update process"), testing::SizeIs(1));
  EXPECT_THAT(test_support::lines_containing(lines, "No update available"), testing::SizeIs(1));
  // "Update available" also occurs inside "No update available", but lines_containing is given the
  // capital U, so only an update line would match.
  EXPECT_THAT(test_support::lines_containing(lines, "Update available"), testing::IsEmpty());
}

TEST_F(UpdateCommands, EveryFailureAnswersTheFacilitysTextAndLeavesTheProgramUntouched) {
  struct Case {
    std::string name;
    std::function<void(const vendor_standin::Published&)> serve;  // changes what the vendor serves
    std::string artifact;                                           // published (and signed) as it stands
    std::string message;                                            // the start of the answer's text
    // "finished" is sent once all the bytes have arrived, before they are checked. So a signature
    // or archive failure has it, and a broken transfer does not.
    bool finished;                                                  // whether "finished" was sent
    std::optional<SpeedFloor> floor = std::nullopt;
  };
  const std::string archive = new_build_archive();
  std::string tampered = archive;
  // Flips the lowest bit of the middle byte after the true archive was signed, so the signature no
  // longer covers the bytes served.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  const std::vector<Case> cases = {
      {"tampered",
       [&](const auto& published) { vendor_->set_response(published.artifact_path, {.body = tampered}); }, archive,
       "the signature does not verify: the bytes are not the ones signed", true},
      {"unsigned",
       [&](const auto& published) {
         auto document = nlohmann::json::parse(published.release_document);
         // An empty signature makes the parsed signature have no lines at all.
         document["platforms"][Vendor::platform_key()]["signature"] = "";
         vendor_->set_response(Vendor::kHubReleasePath, {.body = document.dump(), .content_type = "application/json"});
       },
       archive, "the signature has 0 lines instead of 4", true},
      {"not an archive", [](const auto&) {}, "MZ\x90 not the expected archive",
       "the update is not a usable gzip-compressed tar archive: ", true},
      {"stops mid-download",
       [&](const auto& published) {
         // The vendor sends half the bytes and then ends the connection.
         vendor_->set_response(published.artifact_path,
                               {.body = published.artifact, .delivery = vendor_standin::CutShort{.sent_bytes = published.artifact.size() / 2}});
       },
       archive, "error sending request for url (", false},
      // Ten bytes a second, never more than a tenth of a second without one, under a floor of
      // 1 KB a second: the floor's half minute is scaled down to a second (the end-to-end tests
      // run the hub's own).
      {"trickles",
       [&](const auto& published) {
         vendor_->set_response(published.artifact_path,
                               {.body = published.artifact,
                                .delivery = vendor_standin::Drip{.piece_bytes = 1, .interval = 100ms}});
       },
       archive, "error sending request for url (", false, SpeedFloor{.bytes_per_second = 1024, .period = 1s}},
      {"not found",
       [&](const auto& published) { vendor_->set_response(published.artifact_path, {.status = 404, .body = "gone"}); },
       archive, "Download request failed with status: `404 Not Found`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each case keeps an earlier case's messages out of this one; the empty page
    // argument below then selects it.
    page_ = std::make_shared<test_support::PageView>(false);
    c.serve(publish("0.6.0", c.artifact));
    const auto installed = download_and_install(nullptr, c.floor);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), testing::StartsWith(c.message));
    const auto messages = page_->delivered();
    EXPECT_EQ(!messages.empty() && messages.back() == kFinished, c.finished) << testing::PrintToString(messages);
    // Only the trickle case sets a floor, and its text shows the floor's scaled-down period of 1
    // second.
    if (c.floor) {
      EXPECT_THAT(installed.error(),
                  testing::EndsWith("): Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"));
    }
    if (c.name == "not found") {
      // A refused request sends nothing at all, not even a first count.
      EXPECT_THAT(messages, ElementsAre());
    }
    // Every failure, whether in the transfer, the signature or the unpacking, must leave the old
    // build as the only file in the install folder.
    expect_program_untouched();
  }
}

TEST_F(UpdateCommands, APageThatHasGoneStillGetsTheUpdateInstalled) {
  publish("0.6.0", new_build_archive());
  // true marks a page that has gone; progress messages to it are lost, but the install must not
  // depend on them.
  const auto gone = std::make_shared<test_support::PageView>(true);
  const auto installed = download_and_install(gone);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, UpdateResult::Success);
  EXPECT_EQ(read_file(program_), new_build());
}

TEST_F(UpdateCommands, OverlappingRunsEachReportOnTheirOwnChannelAndBothInstall) {
  const auto published = publish("0.6.0", new_build_archive());
  // Slow pieces keep both downloads running at the same time.
  deliver(published, vendor_standin::Drip{.piece_bytes = 4096, .interval = std::chrono::milliseconds(20)});
  const auto first_page = std::make_shared<test_support::PageView>(false);
  const auto second_page = std::make_shared<test_support::PageView>(false);
  std::expected<UpdateResult, std::string> first = std::unexpected(std::string("not run"));
  std::expected<UpdateResult, std::string> second = first;
  // Each run gets its own page and channel, so any message crossing into the other run's page
  // would break the exact sequences checked below.
  std::thread one([&] { first = download_and_install(first_page); });
  std::thread two([&] { second = download_and_install(second_page); });
  one.join();
  two.join();
  ASSERT_EQ(first, UpdateResult::Success);
  ASSERT_EQ(second, UpdateResult::Success);
  const auto expected = messages_for(published.artifact.size(), 4096, true);
  EXPECT_THAT(first_page->delivered(), ElementsAreArray(expected));
  EXPECT_THAT(second_page->delivered(), ElementsAreArray(expected));
  EXPECT_EQ(read_file(program_), new_build());
  // Each run fetched the artifact itself.
  EXPECT_EQ(vendor_->request_count(published.artifact_path), 2u);
}

}  // namespace
