/*
 * Runs the update check and the update install for the page, turning the framework's release into
 * UpdateInfo and results into compact JSON. Both commands go through checked_release, which builds
 * the checker from the given source, checks once and logs the outcome; any failure becomes the
 * error's text. The install then needs the executable source, downloads with callbacks that total
 * the bytes and report progress on the channel, and installs over that executable. The AppHandle
 * overloads only supply the app's checker builder and the current executable.
 */
#include "commands/updater.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <trace/trace.hpp>

namespace app_utilities::commands::updater {
namespace {

constexpr std::string_view kTarget = "app_utilities::commands::updater";

using framework::updater::Release;

// Indent -1 gives one-line JSON; error_handler_t::replace swaps invalid UTF-8 for U+FFFD instead
// of throwing.
framework::JsonText compact(const nlohmann::ordered_json& value) {
  return framework::JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

// pub_date stays empty when the release has no date.
UpdateInfo info_of(const Release& release) {
  UpdateInfo info{.version = release.version, .notes = release.notes, .pub_date = std::nullopt};
  if (release.pub_date) info.pub_date = publication_date_text(*release.pub_date);
  return info;
}

// The nanoseconds as nine digits without their trailing zeros, keeping at least one.
std::string fraction_text(std::uint32_t nanosecond) {
  // Example: 120000000 ns formats as "120000000" and trims to "12"; 0 ns stays "0".
  std::string digits = fmt::format("{:09}", nanosecond);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// Splits the magnitude into hours, minutes and seconds: 7200 gives "+02:00:00", -19800 gives
// "-05:30:00". Zero counts as positive.
std::string offset_text(std::int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = std::labs(static_cast<long>(offset_seconds));
  return fmt::format("{}{:02}:{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
}

// Checks with the updater, logging what was found.
std::expected<std::optional<Release>, std::string> checked_release(UpdaterSource updater) {
  // Source, build and check can fail in turn, each with its error's to_string text.
  if (!updater) return std::unexpected(updater.error().to_string());
  auto checker = std::move(*updater).build();
  if (!checker) return std::unexpected(checker.error().to_string());
  auto found = checker->check();
  if (!found) return std::unexpected(found.error().to_string());
  if (!*found) {
    TRACE_INFO(kTarget, "No update available");
  } else {
    TRACE_INFO(kTarget, fmt::format("Update available: {}", (*found)->version));
  }
  return std::move(*found);
}

void send_downloading(const framework::Channel& progress, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // total is left out when the size is unknown, giving e.g.
  // {"type":"downloading","payload":{"downloaded":4096}}.
  nlohmann::ordered_json payload = {{"downloaded", downloaded}};
  if (total) payload["total"] = *total;
  // A page that has gone, or closed its channel, does not stop the update.
  (void)progress.send_compact(compact({{"type", "downloading"}, {"payload", payload}}));
}

void send_finished(const framework::Channel& progress) { (void)progress.send_compact(compact({{"type", "finished"}})); }

}  // namespace

framework::JsonText to_json(const UpdateInfo& info) {
  nlohmann::ordered_json object = {{"version", info.version}};
  if (info.notes) object["notes"] = *info.notes;
  if (info.pub_date) object["pubDate"] = *info.pub_date;
  return compact(object);
}

framework::JsonText to_json(UpdateResult result) {
  // compact of a plain string yields a quoted JSON string such as "success".
  return compact(result == UpdateResult::Success ? "success" : "noUpdateAvailable");
}

std::string publication_date_text(const framework::updater::PublicationDate& date) {
  // Unlike the other fields, the hour is not zero-padded. Example: hour 9, minute 5, second 3,
  // 500000000 ns and offset 0 end in "9:05:03.5 +00:00:00".
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", date.year, date.month, date.day, date.hour, date.minute,
                     date.second, fraction_text(date.nanosecond), offset_text(date.offset_seconds));
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(UpdaterSource updater) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "check_for_update");
  TRACE_INFO(kTarget, "Checking for updates");
  auto release = checked_release(std::move(updater));
  if (!release) return std::unexpected(std::move(release).error());
  if (!*release) return std::nullopt;
  return info_of(**release);
}

std::expected<UpdateResult, std::string> download_and_install_update(UpdaterSource updater,
                                                                     const framework::Channel& progress,
                                                                     const ExecutableSource& executable) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "download_and_install_update");
  TRACE_INFO(kTarget, "Starting update process");
  auto release = checked_release(std::move(updater));
  if (!release) return std::unexpected(std::move(release).error());
  // With no release nothing is downloaded and the executable source is never examined, so a failed
  // one only matters when there is an update.
  if (!*release) return UpdateResult::NoUpdateAvailable;
  if (!executable) return std::unexpected(executable.error().to_string());

  std::uint64_t downloaded = 0;
  // downloaded is captured by reference, so each piece adds to a running total: pieces of 1000 and
  // 500 bytes report 1000, then 1500.
  const framework::updater::PieceCallback on_piece = [&](std::size_t piece_bytes, std::optional<std::uint64_t> total) {
    downloaded += piece_bytes;
    send_downloading(progress, downloaded, total);
    TRACE_DEBUG(kTarget, fmt::format("Downloaded {} bytes", downloaded));
  };
  const framework::updater::FinishedCallback on_finished = [&] {
    send_finished(progress);
    TRACE_INFO(kTarget, "Update download finished");
  };
  auto installed = framework::updater::download_and_install(**release, on_piece, on_finished, *executable);
  if (!installed) return std::unexpected(installed.error().to_string());
  TRACE_INFO(kTarget, "Update downloaded and installed successfully");
  return UpdateResult::Success;
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const framework::AppHandle& app) {
  return check_for_update(framework::updater::CheckerBuilder::for_app(app));
}

std::expected<UpdateResult, std::string> download_and_install_update(const framework::AppHandle& app,
                                                                     const framework::Channel& progress) {
  return download_and_install_update(framework::updater::CheckerBuilder::for_app(app), progress,
                                     framework::updater::current_executable());
}

}  // namespace app_utilities::commands::updater
