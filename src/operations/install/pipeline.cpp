#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <optional>
#include <system_error>

#include <disk/disk.hpp>
#include <host/host.hpp>
#include <sodium.h>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "operations/artifact/artifact.hpp"
#include "operations/common/common.hpp"
#include "operations/execution/execution.hpp"
#include "operations/install/install.hpp"
#include "operations/policy/policy.hpp"
#include "operations/progress/emit.hpp"
#include "operations/reconcile/reconcile.hpp"
#include "operations/uninstall/uninstall.hpp"
#include "state/journal.hpp"
#include "state/migration.hpp"

namespace tervalune_solmere_hub::operations::install {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::install";

namespace fs = std::filesystem;
using detection::ObservedInstallation;
using progress::InstallOperationState;
using state::schema::AppInstallEntry;
using state::migration::MigrationStrategy;
using state::schema::PendingInstallOperation;
using state::schema::PendingInstallPhase;

using Outcome = std::expected<InstallResult, InstallErrorPayload>;

error::Error state_error(std::string detail) { return error::Error{error::State{std::move(detail)}}; }

// Replaces the file with the bytes; the system's text on failure. The file only lives as
// long as the request, so it is not flushed to the storage device.
std::expected<void, std::string> write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  disk::WriteOptions options;
  options.create_mode = 0644;
  options.flush = false;
  if (const int error = disk::write_file(path, bytes, options); error != 0) {
    return std::unexpected(disk::system_text(error));
  }
  return {};
}

// A new random operation id; nothing when the system gives no randomness.
std::optional<state::schema::Uuid> new_operation_id() {
  std::array<std::uint8_t, 16> random{};
  if (sodium_init() < 0) return std::nullopt;
  randombytes_buf(random.data(), random.size());
  return state::schema::Uuid::from_random_bytes(random);
}

// The record of the id; none when apps.json cannot be read (the store logs why).
std::optional<AppInstallEntry> recorded_entry(std::string_view app_id, const state::persistence::DataDir& data_dir) {
  return state::persistence::load_install_entry(app_id, data_dir).value_or(std::nullopt);
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// The bundle test of every operation, on a path that names its last component plainly (no
// trailing separator, which would make a link at the path be followed).
bool has_bundle_extension(const std::string& recorded) {
  return !recorded.ends_with('/') && common::has_app_extension(recorded);
}

// A recorded install path is replaced (the bundle there deleted) only when it plainly names a
// bundle: absolute, ending in .app, no NUL byte (the system would stop reading the path there),
// and not a symbolic link (whose target could be anything).
std::expected<fs::path, error::Error> replaceable_target(const std::string& recorded) {
  const fs::path path(recorded);
  std::error_code error;
  const bool is_link = fs::is_symlink(fs::symlink_status(path, error));
  if (recorded.find('\0') != std::string::npos || !path.is_absolute() || !has_bundle_extension(recorded) || is_link) {
    return std::unexpected(state_error("failed to resolve install path: the recorded install path \"" +
                                       text::to_valid_utf8(recorded) + "\" is not an application bundle"));
  }
  return path;
}

// The failure an execution status stands for; nothing for the three success values.
std::optional<error::Error> execution_failure(const execution::InstallerExecutionResult& result) {
  using Status = execution::InstallerExecutionStatus;
  switch (result.status) {
    case Status::Success:
    case Status::Success1:
    case Status::Success2:
      return std::nullopt;
    case Status::Cancelled:
      return error::Error{error::Cancelled{}};
    case Status::InstallerBusy:
      return error::Error{error::InstallerBusy{}};
    case Status::ConflictingInstallations:
      return error::Error{error::ConflictingInstallations{}};
    case Status::ForbiddenBySystemPolicy:
      return error::Error{error::InstallerForbiddenBySystemPolicy{}};
    case Status::ExitedWithoutCode:
      return error::Error{error::InstallerExitedWithCode{-1}};
    case Status::ExitedWithUnexpectedCode:
      return error::Error{error::InstallerExitedWithCode{result.exit_code}};
  }
  return std::nullopt;
}

// One request from its lock to its answer.
class InstallRequest {
 public:
  InstallRequest(coordinator::InstallCoordinator& coordinator, const InstallSources& sources, std::string app_id,
                 framework::Channel channel)
      : coordinator_(coordinator), sources_(sources), app_id_(std::move(app_id)), channel_(std::move(channel)) {}

  Outcome run() {
    TRACE_INFO(kTarget, "Starting catalog install orchestrator", trace::display("app_id", app_id_));
    auto lock = coordinator_.try_acquire(app_id_);
    if (!lock) return reject(std::move(lock).error());
    // Another hub process on the same state folder may be installing the application. Only an
    // id of the catalogue is marked, so that ids in no catalogue leave no mark file behind;
    // the catalogue is asked first so that a busy answer still comes before any message.
    auto found = sources_.find_app(app_id_);
    if (found) {
      if (const auto state_folder = state::persistence::config_dir(sources_.data_dir)) {
        if (auto marked = lock->mark_across_processes(*state_folder, /*create_folder=*/true); !marked)
          return reject(std::move(marked).error());
      }
    }
    return run_locked(std::move(found));
  }

 private:
  // ---- answers ----

  std::unexpected<InstallErrorPayload> reject(error::Error error) {
    return std::unexpected(InstallErrorPayload::from(std::move(error)));
  }
  std::unexpected<InstallErrorPayload> fail(error::Error error) {
    return fail_with(InstallErrorPayload::from(std::move(error)));
  }
  std::unexpected<InstallErrorPayload> fail_with(InstallErrorPayload payload) {
    emit_failed(channel_, payload);
    return std::unexpected(std::move(payload));
  }
  // Sends one state; the error when the page could not take it.
  std::optional<error::Error> send(InstallOperationState::Variant state) {
    auto sent = emit(channel_, InstallOperationState{std::move(state)});
    if (!sent) return std::move(sent).error();
    return std::nullopt;
  }

  InstallResult result(InstallAction action, InstallOutcome outcome, InstallerKind kind) const {
    return InstallResult{app_id_, resolved_->version.to_string(), action, outcome, kind,
                         resolved_->release.download_url, true};
  }

  Outcome complete_early(InstallAction action, InstallOutcome outcome, InstallerKind kind) {
    if (auto failed = send(progress::Completed{action, outcome})) return reject(std::move(*failed));
    return result(action, outcome, kind);
  }

  // ---- steps ----

  Outcome run_locked(manifest::Result<manifest::AppEntry> found) {
    if (auto failed = send(progress::ResolvingRelease{})) return reject(std::move(*failed));
    if (!found) return fail(error::Error{error::UnknownApp{app_id_}});
    app_ = std::move(*found);
    auto resolved = sources_.resolve(*app_);
    if (!resolved) return fail(std::move(resolved).error());
    resolved_ = std::move(*resolved);
    TRACE_INFO(kTarget, "Release resolved", trace::display("app_id", app_id_),
               trace::display("version", resolved_->version.to_string()),
               trace::display("installer_hint", sjson::debug_name(resolved_->installer_hint)));
    return reconcile_and_plan();
  }

  Outcome reconcile_and_plan() {
    if (auto failed = send(progress::ReconcilingLocalState{})) return reject(std::move(*failed));
    auto entry = recorded_entry(app_id_, sources_.data_dir);
    auto detected = detection::macos::detect(*app_, sources_.roots);
    auto reconciled = reconcile::reconcile_app_installation(std::move(detected), std::move(entry));
    if (reconciled.outcome == reconcile::ReconcileOutcome::Conflict) {
      return fail(error::Error{error::ConflictingInstallations{}});
    }
    observed_ = std::move(reconciled.observed);
    const auto& version = resolved_->version;
    const InstallerKind hint = resolved_->installer_hint;
    const auto early = policy::plan_pre_download(observed_, version, hint);
    const InstallAction action =
        early ? *early : policy::determine_install_action(observed_, version, hint).value_or(InstallAction::Install);
    if (auto failed = send(progress::Planning{action})) return reject(std::move(*failed));
    if (!early) return download_and_inspect();
    const InstallOutcome outcome =
        action == InstallAction::AlreadyCurrent ? InstallOutcome::AlreadyCurrent : InstallOutcome::Completed;
    auto done = complete_early(action, outcome, hint);
    if (done) {
      TRACE_INFO(kTarget, "Install skipped", trace::display("app_id", app_id_),
                 trace::display("action", sjson::to_string(action)));
    }
    return done;
  }

  Outcome download_and_inspect() {
    if (auto failed = send(progress::Downloading{0, std::nullopt})) return reject(std::move(*failed));
    auto bytes = sources_.download(*resolved_, channel_);
    if (!bytes) return fail(std::move(bytes).error());
    bytes_ = std::move(*bytes);
    TRACE_INFO(kTarget, "Download complete", trace::display("app_id", app_id_), trace::display("bytes_len", bytes_.size()));
    if (auto failed = send(progress::DownloadVerified{})) return reject(std::move(*failed));
    if (auto failed = send(progress::InspectingArtifact{})) return reject(std::move(*failed));
    auto url = http::Url::parse(resolved_->release.download_url);
    if (!url) return fail(error::Error{error::ReleaseResolution{"invalid download URL: " + url.error()}});
    auto inspected = artifact::inspect_downloaded_artifact(bytes_, *url);
    if (!inspected) return fail(std::move(inspected).error());
    inspected_ = std::move(*inspected);
    TRACE_INFO(kTarget, "Artifact inspected", trace::display("app_id", app_id_),
               trace::display("installer_kind", sjson::debug_name(inspected_->installer_kind)));
    return decide_after_inspection();
  }

  Outcome decide_after_inspection() {
    action_ = policy::plan_post_download(observed_, resolved_->version, inspected_->installer_kind)
                  .value_or(InstallAction::Install);
    if (action_ == InstallAction::MigrateInstaller) return migrate();
    if (action_ == InstallAction::AlreadyCurrent) {
      return complete_early(InstallAction::AlreadyCurrent, InstallOutcome::AlreadyCurrent, inspected_->installer_kind);
    }
    return install_under_slot();
  }

  Outcome migrate() {
    const InstallerKind old_kind =
        observed_ && observed_->installer_kind ? *observed_->installer_kind : InstallerKind::Unknown;
    switch (state::migration::strategy_for(old_kind, resolved_->installer_hint, *app_)) {
      case MigrationStrategy::InPlace:
        return install_under_slot();
      case MigrationStrategy::UninstallThenInstall:
        return uninstall_then_install();
      case MigrationStrategy::DeferUntilUpdate:
        if (observed_ && observed_->version && semver::compare(*observed_->version, resolved_->version) == 0) {
          return complete_early(InstallAction::AlreadyCurrent, InstallOutcome::AlreadyCurrent, old_kind);
        }
        return install_under_slot();
      case MigrationStrategy::Unsupported:
        break;
    }
    return fail(error::Error{error::MigrationUnsupported{}});
  }

  Outcome uninstall_then_install() {
    // This edition installs nothing but bundles: an artifact it cannot install must not cost
    // the user the copy that works.
    if (inspected_->installer_kind != InstallerKind::MacApp) return fail(error::Error{error::UnsupportedInstaller{}});
    TRACE_INFO(kTarget, "Running uninstall-then-install migration", trace::display("app_id", app_id_));
    if (auto removed = sources_.uninstall(app_id_); !removed) {
      TRACE_WARN(kTarget, "Pre-migration uninstall failed, continuing", trace::display("app_id", app_id_),
                 trace::display("error", removed.error()));
    }
    return install_under_slot();
  }

  Outcome install_under_slot() {
    if (auto failed = send(progress::WaitingForInstallerSlot{})) return reject(std::move(*failed));
    auto permit = coordinator_.acquire_native_slot();
    if (!permit) return reject(std::move(permit).error());
    if (auto failed = send(progress::WaitingForElevation{})) return reject(std::move(*failed));
    auto folder = execution::ScratchFolder::create_in(sources_.temp_root);
    if (!folder) return fail(state_error("failed to create temp directory: " + folder.error()));
    // Destroyed before the permit and the lock: the folder goes first, then the slot.
    return stage_and_install(folder->path());
  }

  Outcome stage_and_install(const fs::path& folder) {
    std::vector<std::uint8_t> inner;
    std::span<const std::uint8_t> staged_bytes = bytes_;
    if (inspected_->archive_contents && inspected_->installer_kind != InstallerKind::MacApp) {
      auto extracted = artifact::extract_inner_installer(bytes_, *inspected_);
      if (!extracted) return fail(std::move(extracted).error());
      inner = std::move(*extracted);
      staged_bytes = inner;
    }
    const fs::path staged = folder / "staged-installer";
    if (auto written = write_bytes(staged, staged_bytes); !written) {
      return fail(state_error("failed to stage artifact: " + written.error()));
    }
    const auto operation_id = new_operation_id();
    if (!operation_id) return fail(state_error("journal record failed: no source of randomness for the operation id"));
    journal_entry_ = first_journal_entry(*operation_id);
    if (auto recorded = state::journal::record(*journal_entry_, sources_.data_dir); !recorded) {
      return fail(state_error("journal record failed: " + recorded.error().to_string()));
    }
    tell_phase_recorded(PendingInstallPhase::DownloadedAndVerified);
    record_phase(PendingInstallPhase::Staged);
    return install(staged);
  }

  // The entry as first recorded; later records change its phase and, while a swap is under way,
  // the swap's names and the new bundle's mode.
  PendingInstallOperation first_journal_entry(const state::schema::Uuid& operation_id) const {
    PendingInstallOperation entry;
    entry.operation_id = operation_id;
    entry.app_id = app_id_;
    entry.action = action_;
    entry.remote_version = resolved_->release.version;
    entry.installer_kind = inspected_->installer_kind;
    entry.artifact_url = resolved_->release.download_url;
    entry.started_at = iso8601_now();
    entry.phase = PendingInstallPhase::DownloadedAndVerified;
    return entry;
  }

  // Later journal phases are best effort: the first entry already tells recovery enough.
  void record_phase(PendingInstallPhase phase) {
    journal_entry_->phase = phase;
    if (state::journal::record(*journal_entry_, sources_.data_dir)) tell_phase_recorded(phase);
  }

  // The names of the bundle swap go into the journal before anything is made beside the
  // target, so that a start after a crash can finish or undo the swap. Unlike the later phases
  // this record is not best effort: without it a crash could leave a whole bundle at a hidden
  // name and, on a file system without a one-step exchange, the old bundle moved aside and
  // nothing at the target.
  std::expected<void, std::string> record_swap(const disk::tree_swap::SwapPaths& paths) {
    journal_entry_->target_path = paths.target.string();
    journal_entry_->staging_path = paths.staging.string();
    if (paths.aside) journal_entry_->aside_path = paths.aside->string();
    if (auto recorded = state::journal::record(*journal_entry_, sources_.data_dir); !recorded)
      return std::unexpected("journal record failed: " + recorded.error().to_string());
    return {};
  }

  // The new bundle's own mode goes into the journal with its folder before the swap makes it
  // writable for the move, so that a start after a crash gives it back to that folder; without
  // the record the mode is not changed and the install stops.
  std::expected<void, std::string> record_bundle_mode(const execution::BundleMode& own) {
    journal_entry_->bundle_mode = own.mode;
    journal_entry_->bundle_device = own.device;
    journal_entry_->bundle_inode = own.inode;
    if (auto recorded = state::journal::record(*journal_entry_, sources_.data_dir); !recorded)
      return std::unexpected("journal record failed: " + recorded.error().to_string());
    return {};
  }

  // The swap is over and left nothing behind; the next phase's record drops the names, so that
  // no later start takes another install's folders for this one's.
  void forget_swap() {
    journal_entry_->target_path.reset();
    journal_entry_->staging_path.reset();
    journal_entry_->aside_path.reset();
    journal_entry_->bundle_mode.reset();
    journal_entry_->bundle_device.reset();
    journal_entry_->bundle_inode.reset();
  }

  // The swap failed and the old bundle is back at the target with nothing beside it: its names
  // and the new bundle's mode leave the journal entry at once (best effort), so that no later
  // start takes the old bundle for the new one.
  void drop_undone_swap() {
    forget_swap();
    (void)state::journal::record(*journal_entry_, sources_.data_dir);
  }

  void tell_phase_recorded(PendingInstallPhase phase) const {
    if (sources_.on_phase_recorded) sources_.on_phase_recorded(phase);
  }

  std::expected<fs::path, error::Error> install_target() {
    auto entry = state::persistence::load_install_entry(app_id_, sources_.data_dir);
    if (!entry) return std::unexpected(state_error("failed to resolve install path: " + entry.error().to_string()));
    if (*entry && !text::trim_unicode_whitespace((*entry)->install_path).empty()) {
      return replaceable_target((*entry)->install_path);
    }
    if (!is_safe_bundle_name(app_->display_name)) {
      return std::unexpected(state_error("failed to resolve install path: the application name \"" +
                                         app_->display_name + "\" cannot be a bundle name"));
    }
    return macos::resolve_fresh_install_path(app_->display_name, sources_.roots);
  }

  Outcome install(const fs::path& staged) {
    if (auto failed = send(progress::Installing{})) return reject(std::move(*failed));
    auto target = install_target();
    if (!target) return fail(std::move(target).error());
    execution::InstallContext context{staged, *target, {}};
    context.swap_hooks.planned = [this](const disk::tree_swap::SwapPaths& paths) { return record_swap(paths); };
    context.swap_hooks.bundle_mode = [this](const execution::BundleMode& own) { return record_bundle_mode(own); };
    context.swap_hooks.undone = [this] { drop_undone_swap(); };
    context.swap_hooks.step = sources_.on_swap_step;
    auto executed = execution::execute_installer(inspected_->installer_kind, context);
    if (!executed) return fail(std::move(executed).error());
    forget_swap();
    auto outcome = std::move(*executed);
    if (inspected_->archive_contents) {
      outcome.archive_listing = artifact::render_archive_listing(*inspected_->archive_contents, outcome.installer_kind);
    }
    if (auto failed = send(progress::InstallerExited{})) return reject(std::move(*failed));
    record_phase(PendingInstallPhase::InstallerExited);
    if (auto refused = execution_failure(outcome)) {
      auto payload = InstallErrorPayload::from(std::move(*refused));
      enrich_error_payload_with_diagnostics(payload, outcome);
      return fail_with(std::move(payload));
    }
    return verify_and_record(*target, outcome.needs_reboot);
  }

  Outcome verify_and_record(const fs::path& target, bool needs_reboot) {
    if (auto failed = send(progress::VerifyingInstallation{})) return reject(std::move(*failed));
    record_phase(PendingInstallPhase::AwaitingDetection);
    auto verified = verify_installation(*app_, target, sources_.roots, sources_.detection_interval);
    if (!verified) return fail(std::move(verified).error());
    if (verified->version && semver::compare(*verified->version, resolved_->version) != 0) {
      return fail(state_error("version mismatch: expected " + resolved_->version.to_string() + ", detected " +
                              verified->version->to_string()));
    }
    AppInstallEntry record;
    record.app_id = app_id_;
    record.install_path = path_text(verified->path);
    record.installed_version = resolved_->version.to_string();
    record.schema_version = 2;
    record.installer_kind = verified->installer_kind;
    record.install_identity = verified->identity;
    record.artifact_url = resolved_->release.download_url;
    record.last_verified_at = iso8601_now();
    if (auto written = state::persistence::write_install_state_atomically(record, sources_.data_dir); !written) {
      return fail(state_error("failed to persist install state: " + written.error().to_string()));
    }
    record_phase(PendingInstallPhase::Persisting);
    (void)state::journal::remove(journal_entry_->operation_id, sources_.data_dir);
    const InstallOutcome outcome = needs_reboot ? InstallOutcome::RebootRequired : InstallOutcome::Completed;
    if (auto failed = send(progress::Completed{action_, outcome})) return reject(std::move(*failed));
    TRACE_INFO(kTarget, "Install completed", trace::display("app_id", app_id_),
               trace::display("version", resolved_->version.to_string()),
               trace::display("action", sjson::to_string(action_)));
    return result(action_, outcome, inspected_->installer_kind);
  }

  coordinator::InstallCoordinator& coordinator_;
  const InstallSources& sources_;
  std::string app_id_;
  framework::Channel channel_;
  std::optional<manifest::AppEntry> app_;
  std::optional<release::ResolvedCatalogRelease> resolved_;
  std::optional<ObservedInstallation> observed_;
  std::vector<std::uint8_t> bytes_;
  std::optional<artifact::InspectedArtifact> inspected_;
  InstallAction action_ = InstallAction::Install;
  std::optional<PendingInstallOperation> journal_entry_;
};

}  // namespace

std::string to_compact_json(const InstallResult& result) {
  // Plain texts, a flag and enumerations: the writer cannot fail on them.
  return sjson::to_compact(result).value_or("null");
}

InstallSources InstallSources::of_app(const framework::AppHandle& app) {
  InstallSources sources;
  sources.find_app = [](std::string_view id) { return manifest::get_app_config(id); };
  sources.data_dir = host::data_dir();
  sources.roots = detection::macos::SearchRoots::from_host();
  sources.resolve = [&app](const manifest::AppEntry& entry) { return release::resolve_catalog_release(app, entry); };
  sources.download = download_artifact;
  sources.uninstall = [](const std::string& app_id) -> std::expected<void, std::string> {
    return uninstall::uninstall_app(app_id);
  };
  std::error_code error;
  sources.temp_root = fs::temp_directory_path(error);
  return sources;
}

std::expected<InstallResult, InstallErrorPayload> install_or_update(const framework::AppHandle& app,
                                                                    const std::string& app_id,
                                                                    framework::Channel progress_channel) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "install_or_update", trace::display("app_id", app_id));
  auto coordinator = app.state<coordinator::InstallCoordinator>();
  // Registered at start-up before any window exists; only a broken build lacks it.
  if (!coordinator) {
    return std::unexpected(
        InstallErrorPayload::from(error::Error{error::State{"the install coordinator is not registered"}}));
  }
  const InstallSources sources = InstallSources::of_app(app);
  return install_or_update(*coordinator, sources, app_id, std::move(progress_channel));
}

std::expected<InstallResult, InstallErrorPayload> install_or_update(coordinator::InstallCoordinator& coordinator,
                                                                    const InstallSources& sources,
                                                                    const std::string& app_id,
                                                                    framework::Channel progress_channel) {
  InstallRequest request(coordinator, sources, app_id, std::move(progress_channel));
  return request.run();
}

}  // namespace tervalune_solmere_hub::operations::install
